// Signal handlers with one set of semantics on every platform: the handler
// stays installed and interrupted system calls restart. Also the guard that
// ignores SIGPIPE for the length of one call.
#include "kl_port.h"

#include <cerrno>
#include <csignal>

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

SigpipeIgnored::SigpipeIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    installed_ = sigaction(SIGPIPE, &ignore, &saved_) == 0;
}

SigpipeIgnored::~SigpipeIgnored() {
    if (installed_) sigaction(SIGPIPE, &saved_, nullptr);
}
