// Signal handlers with one set of semantics on every platform: the handler
// stays installed and interrupted system calls restart. Also the guard that
// holds SIGPIPE back from one thread for the length of one call.
#include "kl_port.h"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace {

sigset_t sigpipeOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

klsigfunc klsignal(int signo, klsigfunc func) {
    // Callers put back whatever an earlier call returned; a failed one must
    // not install SIG_ERR as a handler.
    if (func == SIG_ERR) {
        errno = EINVAL;
        return SIG_ERR;
    }
    struct sigaction act {};
    struct sigaction old {};
    act.sa_handler = func;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    if (sigaction(signo, &act, &old) < 0) return SIG_ERR;
    return old.sa_handler;
}

SigpipeHeld::SigpipeHeld() {
    const sigset_t pipe = sigpipeOnly();
    held_ = pthread_sigmask(SIG_BLOCK, &pipe, &saved_) == 0 && !sigismember(&saved_, SIGPIPE);
}

SigpipeHeld::~SigpipeHeld() {
    if (held_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void SigpipeHeld::takeRaised() {
    sigset_t pending;
    if (!held_ || sigpending(&pending) != 0 || !sigismember(&pending, SIGPIPE)) return;
    // The signal a failed write raised belongs to this thread and is taken
    // before one sent to the whole process, which stays pending.
    const sigset_t pipe = sigpipeOnly();
    const timespec noWait{};
    while (sigtimedwait(&pipe, nullptr, &noWait) < 0 && errno == EINTR) {
    }
}
