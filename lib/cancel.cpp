// The cancel request: a second, short-lived socket to the server that
// carries one packet naming the server process and its cancel key. It
// allocates nothing and touches nothing of the connection but its error
// text, so that it may run while the connection is busy.
#include "kl_connect.h"
#include "kl_port.h"
#include "kl_records.h"

#include <arpa/inet.h>
#include <cerrno>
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

// A connect that a signal interrupted goes on in the background; calling
// connect again would only say so. Waits for it and returns its outcome,
// 0 or an error number.
int finishConnect(int fd) {
    pollfd pfd{fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&pfd, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return errno;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
}

// 0, or the error number of the failed connect.
int connectSocket(int fd, const KXconn *conn) {
    const auto *addr = reinterpret_cast<const sockaddr *>(&conn->serverAddr);
    if (connect(fd, addr, conn->serverAddrLen) == 0) return 0;
    if (errno != EINTR) return errno;
    return finishConnect(fd);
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
// recv returns but an interruption ends the wait.
void awaitClose(int fd) {
    char byte;
    while (recv(fd, &byte, 1, 0) < 0 && errno == EINTR) {
    }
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

    const int fd = socket(conn->serverAddr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // The one path that leaves errno as the failure set it.
        failureText(conn, "socket()", errno);
        return 0;
    }
    const char *failed = nullptr;
    int err = connectSocket(fd, conn);
    if (err != 0) {
        failed = "connect()";
    } else if ((err = sendPacket(fd, conn)) != 0) {
        failed = "send()";
    } else {
        awaitClose(fd);
    }
    if (failed != nullptr) failureText(conn, failed, err);
    close(fd);
    errno = savedErrno;
    return failed == nullptr ? 1 : 0;
}
