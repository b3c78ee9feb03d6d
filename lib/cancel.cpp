// The cancel request: a second, short-lived socket to the server that
// carries one packet naming the server process and its cancel key. It
// allocates nothing and touches nothing of the connection but its error
// text, so that it may run while the connection is busy. Under a
// connect_timeout its connect and its wait for the server's close each end
// at that limit: it is the call made when the server has stopped answering.
#include "kl_connect.h"
#include "kl_port.h"
#include "kl_records.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint32_t kCancelRequestCode = 1234u << 16 | 5678u;
constexpr size_t kCancelPacketSize = 16;
constexpr size_t kErrnoTextSize = 256;

// Writes the pieces over the buffer's text inside the block it already has,
// cut to fit; length matches what is held.
void setErrorInPlace(KLExpBufferData &buf, std::initializer_list<const char *> pieces) {
    if (buf.text == nullptr || buf.capacity == 0) return;
    size_t held = 0;
    for (const char *piece : pieces) {
        const size_t room = buf.capacity - 1 - held;
        const size_t n = strnlen(piece, room);
        memcpy(buf.text + held, piece, n);
        held += n;
    }
    buf.text[held] = '\0';
    buf.length = static_cast<unsigned int>(held);
}

void failureText(KXconn *conn, const char *what, int errnum) {
    char reason[kErrnoTextSize];
    setErrorInPlace(conn->errorText, {"KLrequestCancel() -- ", what, " failed: ",
                                      klStrerror(errnum, reason, sizeof reason), "\n"});
}

// The end of one wait on the monotonic clock; none without a limit.
class Deadline {
  public:
    explicit Deadline(int seconds)
        : limited_(seconds > 0), end_(Clock::now() + std::chrono::seconds(seconds)) {}
    bool limited() const { return limited_; }
    // Milliseconds left, rounded up, as poll takes them: -1 waits without limit.
    int remainingMs() const {
        if (!limited_) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }

  private:
    using Clock = std::chrono::steady_clock;
    bool limited_;
    Clock::time_point end_;
};

// Waits until the socket is ready for the events: 0, ETIMEDOUT once the
// deadline has passed, or the error number of the failed wait.
int awaitReady(int fd, short events, const Deadline &deadline) {
    for (;;) {
        pollfd pfd{fd, events, 0};
        const int ready = poll(&pfd, 1, deadline.remainingMs());
        if (ready > 0) return 0;
        if (ready == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
}

// A full listen queue of a local socket refuses a non-blocking connect at
// once, where TCP would wait for room: the connect is tried again this often
// until the limit. An overloaded server is when a cancel is sent.
constexpr int kFullQueueRetryMs = 10;

// connect() on the socket: 0, or -1 with errno. A local socket's full queue
// is waited out within the limit; after it, ETIMEDOUT.
int connectWithin(int fd, const sockaddr *addr, socklen_t len, const Deadline &deadline) {
    for (;;) {
        if (connect(fd, addr, len) == 0) return 0;
        if (errno != EAGAIN || !deadline.limited()) return -1;
        const int left = deadline.remainingMs();
        if (left == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        poll(nullptr, 0, std::min(left, kFullQueueRetryMs));
    }
}

// 0, or the error number of the failed connect. A limited connect runs on a
// non-blocking socket; an unlimited one that a signal interrupted goes on in
// the background, where calling connect again would only say so. Both end
// in the writable wait.
int connectSocket(int fd, const KXconn *conn, const Deadline &deadline) {
    const auto *addr = reinterpret_cast<const sockaddr *>(&conn->serverAddr);
    if (connectWithin(fd, addr, conn->serverAddrLen, deadline) == 0) return 0;
    if (errno != EINTR && errno != EINPROGRESS) return errno;
    if (const int err = awaitReady(fd, POLLOUT, deadline)) return err;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
}

// 0 when the whole packet was taken, else an error number; never raises
// SIGPIPE.
int sendPacket(int fd, const KXconn *conn) {
    const uint32_t packet[4] = {htonl(kCancelPacketSize), htonl(kCancelRequestCode),
                                htonl(static_cast<uint32_t>(conn->serverPid)),
                                htonl(static_cast<uint32_t>(conn->cancelKey))};
    static_assert(sizeof packet == kCancelPacketSize);
    ssize_t sent;
    do {
        sent = send(fd, packet, sizeof packet, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return errno;
    return static_cast<size_t>(sent) == sizeof packet ? 0 : EIO;  // a short send has no errno
}

// The server closes the socket once it has read the packet; whatever
// recv returns but an interruption ends the wait. 0, or ETIMEDOUT when the
// deadline passed first.
int awaitClose(int fd, const Deadline &deadline) {
    if (deadline.limited() && awaitReady(fd, POLLIN, deadline) == ETIMEDOUT) return ETIMEDOUT;
    char byte;
    while (recv(fd, &byte, 1, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

}  // namespace

int KLrequestCancel(KXconn *conn) {
    const int savedErrno = errno;
    if (conn == nullptr) return 0;
    if (conn->socketFd < 0) {
        setErrorInPlace(conn->errorText, {"KLrequestCancel() -- connection is not open\n"});
        errno = savedErrno;
        return 0;
    }

    const int limit = klConnectTimeout(conn);
    const int fd = socket(conn->serverAddr.ss_family,
                          SOCK_STREAM | SOCK_CLOEXEC | (limit > 0 ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        // The one path that leaves errno as the failure set it.
        failureText(conn, "socket()", errno);
        return 0;
    }
    const char *failed = nullptr;
    int err = connectSocket(fd, conn, Deadline(limit));
    if (err != 0) {
        failed = "connect()";
    } else if ((err = sendPacket(fd, conn)) != 0) {
        failed = "send()";
    } else if ((err = awaitClose(fd, Deadline(limit))) != 0) {
        failed = "recv()";
    }
    if (failed != nullptr) failureText(conn, failed, err);
    close(fd);
    errno = savedErrno;
    return failed == nullptr ? 1 : 0;
}
