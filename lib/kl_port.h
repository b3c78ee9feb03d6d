// Base: portability (klsignal, thread, path) and the owning handles for what
// the library allocates in C style. Calls only the C library and POSIX.
#ifndef KL_PORT_H
#define KL_PORT_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

struct passwd;
struct hostent;

// ASCII only, whatever the process locale says.
constexpr bool klIsAsciiLetter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

using klsigfunc = void (*)(int);
// Installs the handler; returns the previous one, or SIG_ERR with errno set.
klsigfunc klsignal(int signo, klsigfunc func);

// Holds SIGPIPE back from the calling thread while it writes to a reader
// that may have gone (a pager that quit), so that such a write fails with
// EPIPE; the thread's mask comes back when the guard ends. No signal's
// action changes and no other thread is affected. A thread that held SIGPIPE
// back already keeps doing so, and the guard then does nothing.
class SigpipeHeld {
  public:
    SigpipeHeld();
    ~SigpipeHeld();
    SigpipeHeld(const SigpipeHeld &) = delete;
    SigpipeHeld &operator=(const SigpipeHeld &) = delete;
    // After a write failed: takes the SIGPIPE it raised for this thread.
    void takeRaised();

  private:
    sigset_t saved_{};
    bool held_ = false;
};

// The system's text for errnum, cut to buflen - 1 bytes; buflen 0 leaves buf
// untouched. Returns buf.
char *klStrerror(int errnum, char *strerrbuf, size_t buflen);
// 0 and *result set to the entry, which lives in resultbuf and buffer; -1 and
// *result NULL when there is none (or buffer is too small).
int klGetpwuid(uid_t user_id, passwd *resultbuf, char *buffer, size_t buflen, passwd **result);
// 0, *result set and *herrno the resolver's code; -1 and *result NULL with the
// code in h_errno (*herrno untouched). The entry lives in resultbuf and buffer.
int klGethostbyname(const char *name, hostent *resultbuf, char *buffer, size_t buflen,
                    hostent **result, int *herrno);

// Owning handles for blocks from malloc and for C streams.
struct KLfreeDeleter {
    void operator()(void *block) const { free(block); }
};
template <class T>
using MallocHandle = std::unique_ptr<T, KLfreeDeleter>;
struct KLfileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, KLfileCloser>;

// Owns a file descriptor (or -1): closed when the handle goes, unless closed
// before through reset(), which tells whether that close succeeded.
class FdHandle {
  public:
    explicit FdHandle(int fd) : fd_(fd) {}
    ~FdHandle() { reset(); }
    FdHandle(const FdHandle &) = delete;
    FdHandle &operator=(const FdHandle &) = delete;
    int get() const { return fd_; }
    // The result of close(), 0 when none was open.
    int reset() {
        const int fd = fd_;
        fd_ = -1;
        return fd >= 0 ? close(fd) : 0;
    }

  private:
    int fd_;
};

#endif  // KL_PORT_H
