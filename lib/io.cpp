// Buffered socket I/O: the input and output buffers of a connection, message
// framing, reading and sending through the secure transport, waiting on the
// socket, and the protocol trace.
#include "kl_io.h"

#include "kl_buffer.h"
#include "kl_escape.h"
#include "kl_result.h"
#include "kl_secure.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kGrowStep = 8192;
constexpr int kReadReserve = 8192;
constexpr int kReadMinimum = 100;
// While a stream fills every read, the input buffer doubles up to this size,
// so that one read takes what the socket holds.
constexpr int32_t kStreamBufferSize = 1 << 20;

constexpr const char kLostConnection[] =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.";

// Doubling first, then 8192-byte steps when the doubled block cannot be had.
// The old block and its contents stay when both fail.
bool growBuffer(char *&block, int32_t &size, int64_t needed) {
    if (needed < 0 || needed > kMaxConnBufferSize) return false;
    if (needed <= size) return true;
    int64_t doubled = std::max<int64_t>(size, 1);
    while (doubled < needed) doubled *= 2;
    if (doubled <= kMaxConnBufferSize) {
        if (void *grown = realloc(block, static_cast<size_t>(doubled))) {
            block = static_cast<char *>(grown);
            size = static_cast<int32_t>(doubled);
            return true;
        }
    }
    int64_t stepped = size;
    while (stepped < needed) stepped += kGrowStep;
    if (stepped > kMaxConnBufferSize) return false;
    if (void *grown = realloc(block, static_cast<size_t>(stepped))) {
        block = static_cast<char *>(grown);
        size = static_cast<int32_t>(stepped);
        return true;
    }
    return false;
}

// Moves the unconsumed bytes to the front of the input buffer.
void compactInput(KXconn *conn) {
    if (conn->inConsumed >= conn->inFilled) {
        klInputReset(conn);
        return;
    }
    if (conn->inConsumed == 0) return;
    memmove(conn->inBuf, conn->inBuf + conn->inConsumed,
            static_cast<size_t>(conn->inFilled - conn->inConsumed));
    conn->inFilled -= conn->inConsumed;
    conn->inParsePos -= conn->inConsumed;
    conn->inConsumed = 0;
}

// A read filled all the free space, so the socket likely holds more: the
// buffer doubles, up to kStreamBufferSize. Only bytes that arrived make it
// grow. False when it stays as it is.
bool growForStream(KXconn *conn) {
    if (conn->inBufSize >= kStreamBufferSize) return false;
    return growBuffer(conn->inBuf, conn->inBufSize,
                      std::min<int64_t>(int64_t{conn->inBufSize} * 2, kStreamBufferSize));
}

int connectionLost(KXconn *conn) {
    klSetErrorText(&conn->errorText, "%s", kLostConnection);
    klDropConnection(conn);
    conn->lossUnreported = 1;
    return -1;
}

// A read that failed with err (not EINTR, EAGAIN): -1 with its text.
int readFailed(KXconn *conn, int err) {
    if (err == ECONNRESET) return connectionLost(conn);
    klSetErrnoText(&conn->errorText, "could not receive data from server: %s", err);
    return -1;
}

// The select() answer the poll result stands for: one for each of the read,
// write and exception sets that would hold the socket.
int countReadySets(short revents, bool forRead, bool forWrite) {
    int count = 0;
    if (forRead && (revents & (POLLIN | POLLHUP | POLLERR))) ++count;
    if (forWrite && (revents & (POLLOUT | POLLERR))) ++count;
    if (revents & POLLPRI) ++count;
    return count;
}

// poll() in place of select(), so that any descriptor number works.
int klSocketPoll(int sock, bool forRead, bool forWrite, time_t finish_time) {
    if (!forRead && !forWrite) return 0;
    pollfd pfd{};
    pfd.fd = sock;
    pfd.events = static_cast<short>(POLLPRI | (forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0));
    int timeout_ms = -1;
    if (finish_time != static_cast<time_t>(-1)) {
        time_t now = time(nullptr);
        int64_t seconds = finish_time > now ? static_cast<int64_t>(finish_time - now) : 0;
        timeout_ms = static_cast<int>(std::min<int64_t>(seconds * 1000, INT_MAX));
    }
    int rc = poll(&pfd, 1, timeout_ms);
    if (rc <= 0) return rc;
    if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return countReadySets(pfd.revents, forRead, forWrite);
}

int klSocketCheck(KXconn *conn, bool forRead, bool forWrite, time_t finish_time) {
    if (conn == nullptr) return -1;
    if (conn->socketFd < 0) {
        klSetErrorText(&conn->errorText, "socket not open");
        return -1;
    }
    // Input the socket cannot show: bytes SSL holds, or a failure a read met
    // after bytes and kept for the next read.
    if (forRead && (klsecure_pending(conn) > 0 || conn->readFailure != 0)) return 1;
    int result;
    do {
        result = klSocketPoll(conn->socketFd, forRead, forWrite, finish_time);
    } while (result < 0 && errno == EINTR);
    if (result < 0) klSetErrnoText(&conn->errorText, "select() failed: %s", errno);
    return result;
}

// Lets a blocking send that made no headway go on. A write that waits for
// the server's bytes (SSL in a handshake) waits until they come and takes
// them in: the socket being writable means nothing to it. Any other first
// reads what the server sent meanwhile, so that a server blocked on its own
// output can go on, and then waits until the socket is readable or writable.
bool awaitSendProgress(KXconn *conn, bool needsInput) {
    if (needsInput) return klWait(true, false, conn) == 0 && klReadData(conn) >= 0;
    return klReadData(conn) >= 0 && klWait(true, true, conn) == 0;
}

// Sends the first len committed bytes; the unsent rest moves to the front.
int klSendSome(KXconn *conn, int len) {
    if (conn->socketFd < 0) {
        klSetErrorText(&conn->errorText, "connection not open");
        return -1;
    }
    int32_t sentTotal = 0;
    int result = 0;
    while (len > 0) {
        bool needsInput = false;
        ssize_t sent =
            klsecure_write(conn, conn->outBuf + sentTotal, static_cast<size_t>(len), &needsInput);
        if (sent < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) {
                if (err == EPIPE || err == ECONNRESET)
                    klSetErrorText(&conn->errorText, "%s", kLostConnection);
                else
                    klSetErrnoText(&conn->errorText, "could not send data to server: %s", err);
                conn->outCommitted = conn->outMsgLimit = 0;
                conn->outLenPos = -1;
                return -1;
            }
            sent = 0;
        }
        sentTotal += static_cast<int32_t>(sent);
        len -= static_cast<int>(sent);
        if (len > 0) {
            if (conn->nonBlocking) {
                result = 1;
                break;
            }
            // A send that took bytes may take more at once: only one that
            // made no headway waits.
            if (sent == 0 && !awaitSendProgress(conn, needsInput)) {
                result = -1;
                break;
            }
        }
    }
    if (sentTotal > 0) {
        // A message being built beyond the committed bytes moves along too.
        memmove(conn->outBuf, conn->outBuf + sentTotal,
                static_cast<size_t>(conn->outMsgLimit - sentTotal));
        conn->outCommitted -= sentTotal;
        conn->outMsgLimit -= sentTotal;
        if (conn->outLenPos >= 0) conn->outLenPos -= sentTotal;
    }
    return result;
}

void traceLine(KXconn *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void traceLine(KXconn *conn, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vfprintf(conn->traceStream, fmt, args);
    va_end(args);
}

// Read first: while a result streams the socket is rarely empty, and a wait
// before every read would double the system calls.
int awaitAndRead(KXconn *conn) {
    if (conn->socketFd >= 0) {
        const int n = klReadData(conn);
        if (n != 0) return n;
    }
    if (klWait(true, false, conn) != 0) return -1;
    return klReadData(conn);
}

int traceWidth(size_t len) {
    return static_cast<int>(std::min<size_t>(len, INT_MAX));
}

}  // namespace

void klCloseSocket(KXconn *conn) {
    klsecure_close(conn);
    if (conn->socketFd >= 0) close(conn->socketFd);
    conn->socketFd = -1;
    conn->readFailure = 0;
    conn->lossUnreported = 0;
    klEncodingClosed(&conn->openEncoding);
}

void klDropConnection(KXconn *conn) {
    klCloseSocket(conn);
    conn->connStatus = KXCONN_FAILED;
}

// ---------------------------------------------------------------------------
// Positions in the input buffer

void klResetBuffers(KXconn *conn) {
    klInputReset(conn);
    conn->outCommitted = 0;
}

// ---------------------------------------------------------------------------
// Reading the input buffer

void klTraceGetc(KXconn *conn, char c) {
    traceLine(conn, "From backend> %c\n", c);
}

const char *klGetsInPlace(KXconn *conn, int32_t end) {
    const char *start = klInputCursor(conn);
    const void *nul = memchr(start, '\0', static_cast<size_t>(klInputLeft(conn, end)));
    if (nul == nullptr) return nullptr;
    conn->inParsePos += static_cast<int32_t>(static_cast<const char *>(nul) - start + 1);
    if (conn->traceStream) traceLine(conn, "From backend> \"%s\"\n", start);
    return start;
}

int klGets(KLExpBuffer buf, KXconn *conn, int32_t end) {
    const char *text = klGetsInPlace(conn, end);
    if (text == nullptr) return EOF;
    resetKLExpBuffer(buf);
    appendBinaryKLExpBuffer(buf, text, static_cast<unsigned int>(strlen(text)));
    return 0;
}

int klGetnchar(char *s, size_t len, KXconn *conn, int32_t end) {
    if (len > static_cast<size_t>(klInputLeft(conn, end))) return EOF;
    if (len > 0) memcpy(s, klInputCursor(conn), len);
    conn->inParsePos += static_cast<int32_t>(len);
    if (conn->traceStream) klTraceGetnchar(conn, s, len);
    return 0;
}

int klGetIntUnsupported(KXconn *conn, size_t bytes) {
    klInternalNotice(&conn->noticeHandlers, "integer of size %lu not supported by klGetInt",
                     static_cast<unsigned long>(bytes));
    return EOF;
}

int klGetSecretInt(int *result, KXconn *conn, int32_t end) {
    if (klInputLeft(conn, end) < 4) return EOF;
    *result = klDecode32(klInputCursor(conn));
    conn->inParsePos += 4;
    if (conn->traceStream) traceLine(conn, "From backend (#4)> ********\n");
    return 0;
}

void klTraceGetInt(KXconn *conn, size_t bytes, int value) {
    traceLine(conn, "From backend (#%lu)> %d\n", static_cast<unsigned long>(bytes), value);
}

void klTraceGetnchar(KXconn *conn, const char *s, size_t len) {
    traceLine(conn, "From backend (%lu)> %.*s\n", static_cast<unsigned long>(len), traceWidth(len),
              s);
}

// ---------------------------------------------------------------------------
// Building messages in the output buffer

int klPutMsgStart(char msg_type, bool force_len, KXconn *conn) {
    int64_t end = conn->outCommitted;
    if (msg_type != 0) ++end;
    int32_t lenPos = -1;
    if (force_len || klProtocolMajor(conn->protoVersion) > 2) {
        lenPos = static_cast<int32_t>(end);
        end += 4;
    }
    if (klCheckOutBufferSpace(end, conn) != 0) return EOF;
    if (msg_type != 0) conn->outBuf[conn->outCommitted] = msg_type;
    conn->outLenPos = lenPos;
    conn->outMsgLimit = static_cast<int32_t>(end);
    if (conn->traceStream) traceLine(conn, "To backend> Msg %c\n", msg_type != 0 ? msg_type : ' ');
    return 0;
}

namespace {

// The output buffer size that len bytes at offset from need. A count no
// buffer can hold asks for more than the limit, so it fails like the growth
// it would need.
int64_t outputEnd(int64_t from, size_t len) {
    return len > static_cast<size_t>(kMaxConnBufferSize) ? kMaxConnBufferSize + 1
                                                         : from + static_cast<int64_t>(len);
}

// Commits the message built so far and sends once sendFrom bytes wait.
int commitMessage(KXconn *conn, int32_t sendFrom) {
    conn->outCommitted = conn->outMsgLimit;
    if (conn->outCommitted < sendFrom) return 0;
    // A retried SSL write must offer at least what the stalled one did, so
    // over SSL everything committed goes.
    int toSend = klsecure_active(conn) ? conn->outCommitted
                                       : conn->outCommitted - conn->outCommitted % kSendChunk;
    return klSendSome(conn, toSend) < 0 ? EOF : 0;
}

}  // namespace

int klPutMsgBytes(const void *buf, size_t len, KXconn *conn) {
    if (klCheckOutBufferSpace(outputEnd(conn->outMsgLimit, len), conn) != 0) return EOF;
    if (len > 0) memcpy(conn->outBuf + conn->outMsgLimit, buf, len);
    conn->outMsgLimit += static_cast<int32_t>(len);
    return 0;
}

int klPutc(char c, KXconn *conn) {
    if (klPutMsgBytes(&c, 1, conn) != 0) return EOF;
    if (conn->traceStream) traceLine(conn, "To backend> %c\n", c);
    return 0;
}

int klPuts(const char *s, KXconn *conn) {
    if (klPutMsgBytes(s, strlen(s) + 1, conn) != 0) return EOF;
    if (conn->traceStream) traceLine(conn, "To backend> '%s'\n", s);
    return 0;
}

int klPutnchar(const char *s, size_t len, KXconn *conn) {
    if (klPutMsgBytes(s, len, conn) != 0) return EOF;
    if (conn->traceStream) traceLine(conn, "To backend> %.*s\n", traceWidth(len), s);
    return 0;
}

int klPutInt(int value, size_t bytes, KXconn *conn) {
    char b[4];
    auto u = static_cast<uint32_t>(value);
    if (bytes == 2) {
        b[0] = static_cast<char>(u >> 8);
        b[1] = static_cast<char>(u);
    } else if (bytes == 4) {
        klEncode32(b, u);
    } else {
        klInternalNotice(&conn->noticeHandlers, "integer of size %lu not supported by klPutInt",
                         static_cast<unsigned long>(bytes));
        return EOF;
    }
    if (klPutMsgBytes(b, bytes, conn) != 0) return EOF;
    if (conn->traceStream)
        traceLine(conn, "To backend (%lu#)> %d\n", static_cast<unsigned long>(bytes), value);
    return 0;
}

int klPutMsgEnd(KXconn *conn, int32_t sendFrom) {
    if (conn->traceStream)
        traceLine(conn, "To backend> Msg complete, length %u\n",
                  static_cast<unsigned>(conn->outMsgLimit - conn->outCommitted));
    if (conn->outLenPos >= 0)
        klEncode32(conn->outBuf + conn->outLenPos,
                   static_cast<uint32_t>(conn->outMsgLimit - conn->outLenPos));
    return commitMessage(conn, sendFrom);
}

int klPutMessageSlow(char msg_type, const char *body, size_t len, KXconn *conn, int32_t sendFrom) {
    if (conn->traceStream)
        return klPutMsgStart(msg_type, false, conn) == 0 && klPutnchar(body, len, conn) == 0
                   ? klPutMsgEnd(conn, sendFrom)
                   : EOF;
    const bool lengthWord = klProtocolMajor(conn->protoVersion) > 2;
    const int64_t end =
        outputEnd(conn->outCommitted + klMessageHeadSize(msg_type, lengthWord), len);
    if (end > conn->outBufSize && klCheckOutBufferSpace(end, conn) != 0) return EOF;
    char *p = klWriteMessageHead(conn->outBuf + conn->outCommitted, msg_type, len, lengthWord);
    if (len > 0) memcpy(p, body, len);
    conn->outLenPos = -1;
    conn->outMsgLimit = static_cast<int32_t>(end);
    return commitMessage(conn, sendFrom);
}

// ---------------------------------------------------------------------------
// Buffer growth

int klCheckOutBufferSpace(int64_t bytes_needed, KXconn *conn) {
    if (growBuffer(conn->outBuf, conn->outBufSize, bytes_needed)) return 0;
    klSetErrorText(&conn->errorText, "cannot allocate memory for output buffer");
    return EOF;
}

int klCheckInBufferSpace(int64_t bytes_needed, KXconn *conn) {
    if (growBuffer(conn->inBuf, conn->inBufSize, bytes_needed)) return 0;
    klSetErrorText(&conn->errorText, "cannot allocate memory for input buffer");
    return EOF;
}

// ---------------------------------------------------------------------------
// Transfer

int klReadData(KXconn *conn) {
    if (conn->socketFd < 0) {
        klSetErrorText(&conn->errorText, "connection not open");
        return -1;
    }
    if (conn->readFailure != 0) return readFailed(conn, std::exchange(conn->readFailure, 0));
    compactInput(conn);
    if (conn->inBufSize - conn->inFilled < kReadReserve &&
        klCheckInBufferSpace(int64_t{conn->inFilled} + kReadReserve, conn) != 0 &&
        conn->inBufSize - conn->inFilled < kReadMinimum)
        return -1;

    bool gotData = false;
    for (;;) {
        const size_t room = static_cast<size_t>(conn->inBufSize - conn->inFilled);
        ssize_t n = klsecure_read(conn, conn->inBuf + conn->inFilled, room);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return gotData ? 1 : 0;
            if (!gotData) return readFailed(conn, err);
            // The bytes read go to the caller first; the next read reports
            // the failure, after the caller has parsed what came before it.
            conn->readFailure = err;
            return 1;
        }
        if (n == 0) {
            if (gotData) return 1;
            break;
        }
        conn->inFilled += static_cast<int32_t>(n);
        // A short read took all the socket had; a full one leaves more behind,
        // which a grown buffer takes in the same call.
        if (static_cast<size_t>(n) < room || !growForStream(conn)) return 1;
        gotData = true;
    }

    // Nothing read. Under SSL that means nothing for now; on a plain socket
    // a readable socket that gives no bytes is closed.
    if (klsecure_active(conn)) return 0;
    int ready = klReadReady(conn);
    if (ready == 0) return 0;
    if (ready != 1) return connectionLost(conn);
    for (;;) {
        ssize_t n = klsecure_read(conn, conn->inBuf + conn->inFilled,
                                  static_cast<size_t>(conn->inBufSize - conn->inFilled));
        if (n > 0) {
            conn->inFilled += static_cast<int32_t>(n);
            return 1;
        }
        if (n == 0) return connectionLost(conn);
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return 0;
        return readFailed(conn, err);
    }
}

int klAwaitInput(KXconn *conn) {
    // A loss met earlier is this wait's failure: nothing more can arrive.
    if (conn->socketFd < 0 && conn->lossUnreported != 0) {
        conn->lossUnreported = 0;
        klSetErrorText(&conn->errorText, "%s", kLostConnection);
        return -1;
    }
    const int n = awaitAndRead(conn);
    if (n < 0) conn->lossUnreported = 0;  // said now
    return n;
}

void klShrinkInBuffer(KXconn *conn) {
    if (conn->inBufSize <= kInitialBufferSize ||
        conn->inFilled - conn->inConsumed > kInitialBufferSize)
        return;
    compactInput(conn);
    if (void *smaller = realloc(conn->inBuf, kInitialBufferSize)) {
        conn->inBuf = static_cast<char *>(smaller);
        conn->inBufSize = kInitialBufferSize;
    }
}

void klShrinkOutBuffer(KXconn *conn) {
    if (conn->outBufSize <= kInitialBufferSize || conn->outMsgLimit > kInitialBufferSize) return;
    if (void *smaller = realloc(conn->outBuf, kInitialBufferSize)) {
        conn->outBuf = static_cast<char *>(smaller);
        conn->outBufSize = kInitialBufferSize;
    }
}

int klFlush(KXconn *conn) {
    if (conn->traceStream) fflush(conn->traceStream);
    if (conn->outCommitted > 0) return klSendSome(conn, conn->outCommitted);
    return 0;
}

int klPacketSend(KXconn *conn, char pack_type, const void *buf, size_t buf_len) {
    if (klPutMsgStart(pack_type, true, conn) != 0 ||
        klPutnchar(static_cast<const char *>(buf), buf_len, conn) != 0 || klPutMsgEnd(conn) != 0 ||
        klFlush(conn) != 0)
        return EOF;
    return 0;
}

// ---------------------------------------------------------------------------
// Waiting

int klWait(bool forRead, bool forWrite, KXconn *conn) {
    return klWaitTimed(forRead, forWrite, conn, static_cast<time_t>(-1));
}

int klWaitTimed(bool forRead, bool forWrite, KXconn *conn, time_t finish_time) {
    int result = klSocketCheck(conn, forRead, forWrite, finish_time);
    if (result < 0) return EOF;
    if (result == 0) {
        klSetErrorText(&conn->errorText, "timeout expired");
        return EOF;
    }
    return 0;
}

int klReadReady(KXconn *conn) {
    return klSocketCheck(conn, true, false, 0);
}

int klWriteReady(KXconn *conn) {
    return klSocketCheck(conn, false, true, 0);
}
