// Buffered I/O: the get and put functions, framing, buffer growth, reading,
// sending and waiting, against a scripted peer.
#include "kl_io.h"
#include "kl_result.h"
#include "kl_testing.h"
#include "scripted_peer.h"
#include "test_conn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kltest;

namespace {

// Text expected in the error buffer when the peer ends the stream, resets the connection or is
// gone during a send; the same three lines are compared in each of those tests.
const char kLost[] =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.\n";

// Each test gets a fresh scripted peer, a connection opened against it, and a log of the notices
// that connection raises. Members initialise in declaration order, so peer exists before conn is
// opened on it and notices attaches to an existing connection; destruction runs the other way.
struct IoTest : testing::Test {
    ScriptedPeer peer;
    ConnPtr conn = openTestConn(peer);
    NoticeLog notices{conn.get()};

    // Puts bytes into the input buffer as if they had been read.
    void buffer(const std::string &bytes) {
        // Appends after inFilled and leaves inConsumed and inParsePos alone, so the get functions
        // find the bytes at the current parse position; callers keep the bytes small enough for
        // the buffer.
        memcpy(conn->inBuf + conn->inFilled, bytes.data(), bytes.size());
        conn->inFilled += static_cast<int32_t>(bytes.size());
    }
    // Only bytes before outCommitted count, so a message that is started but not ended never shows
    // up here.
    std::string committed() const { return std::string(conn->outBuf, conn->outCommitted); }
    std::string error() const { return conn->errorText.text; }
};

// Captures what the trace stream receives.
struct TraceCapture {
    char *text = nullptr;
    size_t size = 0;
    // open_memstream fills in text and size when the stream is flushed or closed, so finish closes
    // it first, copies the bytes, then frees the allocation; finish is called once per capture.
    FILE *stream = open_memstream(&text, &size);
    std::string finish() {
        fclose(stream);
        std::string out(text, size);
        free(text);
        return out;
    }
};

// A read failure no real socket gives on demand: armed with an errno for a
// socket, the next read that finds that socket empty fails with it instead.
struct InjectedReadFailure {
    // A descriptor of -1 matches no socket, so the default state is disarmed.
    int fd = -1;
    int err = 0;
} injectedReadFailure;

}  // namespace

extern "C" ssize_t __real_recv(int fd, void *buf, size_t len, int flags);
// With the linker's --wrap=recv, every recv call lands here and __real_recv is the real one. The
// injected errno replaces only EAGAIN on the armed socket, so queued data is still delivered
// first, and arming is cleared after one use.
extern "C" ssize_t __wrap_recv(int fd, void *buf, size_t len, int flags) {
    const ssize_t n = __real_recv(fd, buf, len, flags);
    if (n < 0 && errno == EAGAIN && fd == injectedReadFailure.fd) {
        errno = injectedReadFailure.err;
        injectedReadFailure = {};
    }
    return n;
}

// ---------------------------------------------------------------------------
// Reading the input buffer

TEST_F(IoTest, GetFunctionsTakeExactlyWhatIsBuffered) {
    // Fifteen bytes: 'x', a 2-byte integer, a 4-byte integer, "abc" with its NUL, then "tail". The
    // literal is split after \xfe because a following "abc" would otherwise be read as more hex
    // digits.
    buffer(
        std::string("x\xff\xfe\xff\xff\xff\xfe"
                    "abc\0tail",
                    15));
    char c;
    int value;
    ASSERT_EQ(klGetc(&c, conn.get()), 0);
    EXPECT_EQ(c, 'x');
    ASSERT_EQ(klGetInt(&value, 2, conn.get()), 0);
    // ff fe is read big-endian as 0xfffe = 65534.
    EXPECT_EQ(value, 65534);  // unsigned, no sign extension
    ASSERT_EQ(klGetInt(&value, 4, conn.get()), 0);
    // ff ff ff fe is 0xfffffffe, which as a 32-bit int is -2.
    EXPECT_EQ(value, -2);
    ASSERT_EQ(klGets(&conn->scratchBuffer, conn.get()), 0);
    EXPECT_STREQ(conn->scratchBuffer.text, "abc");

    // "tail" has no NUL: nothing is taken and the text stays.
    const int32_t pos = conn->inParsePos;
    // With no NUL before the end of the buffer, klGets fails without moving the parse position or
    // touching the target.
    EXPECT_EQ(klGets(&conn->scratchBuffer, conn.get()), EOF);
    EXPECT_EQ(conn->inParsePos, pos);
    EXPECT_STREQ(conn->scratchBuffer.text, "abc");

    char four[5] = {};
    // "tail" leaves four bytes: five characters fail, the 4-byte integer takes all four, a count
    // of zero still succeeds at the end, and klGetc then finds nothing.
    EXPECT_EQ(klGetnchar(four, 5, conn.get()), EOF);  // only 4 buffered
    EXPECT_EQ(klGetInt(&value, 4, conn.get()), 0);    // but an int32 fits
    EXPECT_EQ(klGetnchar(four, 0, conn.get()), 0);
    EXPECT_EQ(klGetc(&c, conn.get()), EOF);
    EXPECT_EQ(conn->inConsumed, 0);  // the get functions never consume
    EXPECT_TRUE(notices.texts().empty());
}

TEST_F(IoTest, UnsupportedIntegerSizesRaiseANotice) {
    buffer("abcdefgh");
    int value = 7;
    // Size 3 is refused before anything is read: the result stays 7, the parse position stays 0,
    // and a notice is raised rather than an error.
    EXPECT_EQ(klGetInt(&value, 3, conn.get()), EOF);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(conn->inParsePos, 0);
    ASSERT_EQ(klPutMsgStart('X', false, conn.get()), 0);
    const int32_t limit = conn->outMsgLimit;
    // An unsupported size writes nothing, so the end of the message being built does not move.
    EXPECT_EQ(klPutInt(1, 8, conn.get()), EOF);
    EXPECT_EQ(conn->outMsgLimit, limit);
    EXPECT_EQ(notices.texts(),
              (std::vector<std::string>{"integer of size 3 not supported by klGetInt\n",
                                        "integer of size 8 not supported by klPutInt\n"}));
}

// ---------------------------------------------------------------------------
// Building messages

TEST_F(IoTest, FramingFollowsTheProtocolVersion) {
    struct Case {
        uint32_t version;
        char type;
        bool force;
        std::string wire;
    } cases[] = {
        {kProtocol3, 'Q', false, "Q" + be32(15) + cstr("0123456789")},
        {kProtocol3, 0, false, be32(15) + cstr("0123456789")},
        {kProtocol2, 'Q', false, "Q" + cstr("0123456789")},
        {kProtocol2, 0, false, cstr("0123456789")},
        {kProtocol2, 0, true, be32(15) + cstr("0123456789")},
    };
    // outCommitted is reset so each case compares only its own message. The length word counts
    // itself plus the body: 4 + 11 ("0123456789" and its NUL) = 15, with no type byte. Protocol 2
    // writes no length unless force is set, and type 0 writes no type byte.
    for (const Case &c : cases) {
        conn->protoVersion = c.version;
        conn->outCommitted = 0;
        ASSERT_EQ(klPutMsgStart(c.type, c.force, conn.get()), 0);
        ASSERT_EQ(klPuts("0123456789", conn.get()), 0);
        ASSERT_EQ(klPutMsgEnd(conn.get()), 0);
        EXPECT_EQ(committed(), c.wire);
    }
}

TEST_F(IoTest, PutFunctionsAndAnAbandonedMessage) {
    ASSERT_EQ(klPutMsgStart('B', false, conn.get()), 0);
    ASSERT_EQ(klPutc('c', conn.get()), 0);
    // Only the low 16 bits, 0x5678, are written.
    ASSERT_EQ(klPutInt(0x12345678, 2, conn.get()), 0);  // the low 16 bits
    ASSERT_EQ(klPutInt(-2, 4, conn.get()), 0);
    ASSERT_EQ(klPutnchar("ab\0d", 4, conn.get()), 0);
    ASSERT_EQ(klPutMsgBytes("secret", 6, conn.get()), 0);
    ASSERT_EQ(klPutMsgEnd(conn.get()), 0);
    // 4 for the length word plus 1 + 2 + 4 + 4 + 6 body bytes gives 21; the type byte is outside
    // the count.
    const std::string first = "B" + be32(4 + 1 + 2 + 4 + 4 + 6) + "c" + be16(0x5678) + be32(-2) +
                              std::string("ab\0d", 4) + "secret";
    EXPECT_EQ(committed(), first);

    // A message that is not ended is never committed; the next one overwrites it.
    ASSERT_EQ(klPutMsgStart('X', false, conn.get()), 0);
    ASSERT_EQ(klPuts("lost", conn.get()), 0);
    // Starting again writes from outCommitted, so the unended 'X' message is overwritten, and 'S'
    // with no body has length 4.
    ASSERT_EQ(klPutMsgStart('S', false, conn.get()), 0);
    ASSERT_EQ(klPutMsgEnd(conn.get()), 0);
    EXPECT_EQ(committed(), first + "S" + be32(4));
}

TEST_F(IoTest, TraceLines) {
    TraceCapture trace;
    KLtrace(conn.get(), trace.stream);
    // The trace reports the type byte too: 1 + 4 + 1 + 4 ("sel" and NUL) + 2 + 2 + 8 = 22.
    // klPutMsgBytes adds to that length but writes no trace line of its own. The 2-byte put traces
    // the value passed, 70000, not the truncated bytes.
    klPutMsgStart('Q', false, conn.get());
    klPutc('c', conn.get());
    klPuts("sel", conn.get());
    klPutnchar("xyz", 2, conn.get());
    klPutInt(70000, 2, conn.get());
    klPutMsgBytes("password", 8, conn.get());
    klPutMsgEnd(conn.get());
    klPutMsgStart(0, true, conn.get());
    klPutMsgEnd(conn.get());
    // Ten bytes: 'K', "ab" with its NUL, a 2-byte 7, then "wxyz"; after three of those letters are
    // taken, one is left for the second klGetnchar.
    buffer(std::string("Kab\0\x00\x07wxyz", 10));
    char c;
    int value;
    char bytes[3];
    klGetc(&c, conn.get());
    klGets(&conn->scratchBuffer, conn.get());
    klGetInt(&value, 2, conn.get());
    klGetnchar(bytes, 3, conn.get());
    klGetnchar(bytes, 3, conn.get());  // fails: no line
    KLuntrace(conn.get());
    EXPECT_EQ(trace.finish(),
              "To backend> Msg Q\n"
              "To backend> c\n"
              "To backend> 'sel'\n"
              "To backend> xy\n"
              "To backend (2#)> 70000\n"
              "To backend> Msg complete, length 22\n"
              "To backend> Msg  \n"
              "To backend> Msg complete, length 4\n"
              "From backend> K\n"
              "From backend> \"ab\"\n"
              "From backend (#2)> 7\n"
              "From backend (3)> wxy\n");
}

TEST_F(IoTest, WholeChunksGoOutAsSoonAsTheyAreCommitted) {
    struct Case {
        int total;
        int sent;
    } cases[] = {{8191, 0}, {8192, 8192}, {20000, 16384}};
    for (const Case &c : cases) {
        conn->outCommitted = 0;
        // The body is the total less the type byte and the 4-byte length word, and the length word
        // counts total - 1.
        const std::string body(static_cast<size_t>(c.total - 5), 'b');
        ASSERT_EQ(klPutMsgStart('d', false, conn.get()), 0);
        ASSERT_EQ(klPutnchar(body.data(), body.size(), conn.get()), 0);
        ASSERT_EQ(klPutMsgEnd(conn.get()), 0);
        EXPECT_EQ(conn->outCommitted, c.total - c.sent);
        const std::string wire = "d" + be32(c.total - 1) + body;
        EXPECT_EQ(peer.receive(static_cast<size_t>(c.sent), 100), wire.substr(0, c.sent));
        EXPECT_EQ(committed(), wire.substr(static_cast<size_t>(c.sent)));
    }
}

// ---------------------------------------------------------------------------
// Buffer growth

TEST_F(IoTest, BuffersGrowByDoublingAndRefuseImpossibleSizes) {
    // 16384 fits the current input buffer as is; one byte more doubles it to 32768. 70000 doubles
    // the output buffer to 131072, the first doubled size that is at least 70000.
    ASSERT_EQ(klCheckInBufferSpace(16384, conn.get()), 0);
    EXPECT_EQ(conn->inBufSize, 16384);
    ASSERT_EQ(klCheckInBufferSpace(16385, conn.get()), 0);
    EXPECT_EQ(conn->inBufSize, 32768);
    ASSERT_EQ(klCheckOutBufferSpace(70000, conn.get()), 0);
    EXPECT_EQ(conn->outBufSize, 131072);

    buffer("keep");
    // A negative need, one past INT32_MAX and 2^40 are all refused with an error text while the
    // existing buffer and its contents stay. The error buffer is reset before each need so each
    // comparison sees only that call's text.
    for (int64_t need : {int64_t{-1}, int64_t{INT32_MAX} + 1, int64_t{1} << 40}) {
        resetKLExpBuffer(&conn->errorText);
        EXPECT_EQ(klCheckInBufferSpace(need, conn.get()), EOF);
        EXPECT_EQ(error(), "cannot allocate memory for input buffer\n");
        EXPECT_EQ(klCheckOutBufferSpace(need, conn.get()), EOF);
        EXPECT_EQ(error(), "cannot allocate memory for output buffer\n");
    }
    EXPECT_EQ(conn->inBufSize, 32768);
    EXPECT_EQ(std::string(conn->inBuf, 4), "keep");

    // A put whose count no buffer can hold fails the same way.
    ASSERT_EQ(klPutMsgStart('d', false, conn.get()), 0);
    // 2^33 bytes can never fit, so the put fails before copying.
    EXPECT_EQ(klPutnchar("x", size_t{1} << 33, conn.get()), EOF);
    EXPECT_EQ(error(), "cannot allocate memory for output buffer\n");
}

TEST_F(IoTest, MessagesLargerThanTheBufferGoOutWhole) {
    std::string big(100000, 'q');
    // The 100005 bytes (100000 body, type byte, length word) exceed the socket buffers, so the
    // reader drains them concurrently to let the blocking send finish.
    std::thread reader([&] { EXPECT_EQ(peer.receive(100005).size(), 100005u); });
    EXPECT_EQ(klPacketSend(conn.get(), 'd', big.data(), big.size()), 0);
    reader.join();
    EXPECT_EQ(conn->outCommitted, 0);
}

// ---------------------------------------------------------------------------
// Reading from the socket

TEST_F(IoTest, ReadDataCompactsAndReportsWhatArrived) {
    // klReadData gives 0 when nothing arrived and 1 when bytes did; klWait first makes sure the
    // peer's bytes are readable.
    EXPECT_EQ(klReadData(conn.get()), 0);  // nothing yet
    peer.send("0123456789");
    ASSERT_EQ(klWait(true, false, conn.get()), 0);
    ASSERT_EQ(klReadData(conn.get()), 1);
    EXPECT_EQ(conn->inFilled, 10);

    // Before the read appends, the four consumed bytes are dropped by moving "456789" to the
    // front, and the parse position shifts by the same 4, from 6 to 2.
    conn->inConsumed = 4;
    conn->inParsePos = 6;
    peer.send("ab");
    ASSERT_EQ(klWait(true, false, conn.get()), 0);
    ASSERT_EQ(klReadData(conn.get()), 1);
    EXPECT_EQ(std::string(conn->inBuf, static_cast<size_t>(conn->inFilled)), "456789ab");
    EXPECT_EQ(conn->inConsumed, 0);
    EXPECT_EQ(conn->inParsePos, 2);

    // All consumed: the offsets start over.
    conn->inConsumed = conn->inParsePos = conn->inFilled;
    EXPECT_EQ(klReadData(conn.get()), 0);
    EXPECT_EQ(conn->inFilled, 0);
    EXPECT_EQ(conn->inParsePos, 0);
}

TEST_F(IoTest, ReadDataOnAClosedConnection) {
    peer.send("last");
    peer.closeWrite();
    ASSERT_EQ(klWait(true, false, conn.get()), 0);
    // The first read returns the bytes sent before the close; the second finds the end of stream
    // and fails the connection.
    EXPECT_EQ(klReadData(conn.get()), 1);
    EXPECT_EQ(klReadData(conn.get()), -1);
    EXPECT_EQ(error(), kLost);
    EXPECT_EQ(conn->connStatus, KXCONN_FAILED);
    EXPECT_EQ(conn->socketFd, -1);
    EXPECT_EQ(std::string(conn->inBuf, 4), "last");  // what arrived stays

    EXPECT_EQ(klReadData(conn.get()), -1);
    EXPECT_EQ(error(), "connection not open\n");
    // With nothing queued, flush succeeds even without a socket; the 5-byte 'X' message (type plus
    // length word) makes it fail while keeping the queue.
    EXPECT_EQ(klFlush(conn.get()), 0);  // nothing queued
    klPutMsgStart('X', false, conn.get());
    klPutMsgEnd(conn.get());
    EXPECT_EQ(klFlush(conn.get()), -1);
    EXPECT_EQ(error(), "connection not open\n");
    EXPECT_EQ(conn->outCommitted, 5);  // the queue stays
    EXPECT_EQ(klWait(true, false, conn.get()), EOF);
    EXPECT_EQ(error(), "socket not open\n");
}

TEST(IoReset, ReadDataAfterAResetMarksTheConnectionFailed) {
    // TCP transport, so the reset reaches this side as a connection reset.
    ScriptedPeer peer(ScriptedPeer::Transport::kTcp);
    ConnPtr conn = openTestConn(peer);
    peer.reset();
    ASSERT_EQ(klWait(true, false, conn.get()), 0);
    EXPECT_EQ(klReadData(conn.get()), -1);
    EXPECT_STREQ(conn->errorText.text, kLost);
    EXPECT_EQ(conn->connStatus, KXCONN_FAILED);
    EXPECT_EQ(conn->socketFd, -1);
}

TEST(IoReset, BytesReadBeforeAFailureGoToTheCallerFirst) {
    // Reads that fill the buffer go on in the same call; a failure behind
    // them waits for the next call, with its own text. Below one read, at
    // one full read and at four growing ones.
    enum class Failure { kReset, kEnd, kOther };
    // Each size is read with each of three failures behind it: a reset, an end of stream, and an
    // injected ETIMEDOUT.
    for (size_t size : {1000, 16384, 131072}) {
        for (Failure failure : {Failure::kReset, Failure::kEnd, Failure::kOther}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, failure " +
                         std::to_string(static_cast<int>(failure)));
            ScriptedPeer peer(ScriptedPeer::Transport::kTcp);
            ConnPtr conn = openTestConn(peer);
            const int receiveBuffer = 1 << 20;
            // A 1 MiB receive buffer lets the kernel hold every byte before the failure happens.
            setsockopt(conn->socketFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
            std::string bytes;
            // Letters in a repeating cycle, so bytes that end up out of place change the
            // comparison.
            for (size_t i = 0; i < size; ++i) bytes += static_cast<char>('a' + i % 26);
            peer.send(bytes);
            // Waiting for delivery before the failure puts all the bytes ahead of it.
            peer.awaitDelivery();
            if (failure == Failure::kReset) peer.reset();
            if (failure == Failure::kEnd) peer.closeWrite();
            if (failure == Failure::kOther) injectedReadFailure = {conn->socketFd, ETIMEDOUT};

            ASSERT_EQ(klWait(true, false, conn.get()), 0);
            EXPECT_EQ(klReadData(conn.get()), 1);
            EXPECT_TRUE(std::string(conn->inBuf, static_cast<size_t>(conn->inFilled)) == bytes);
            // A failure kept for the next read ends a wait for input at once,
            // also where the socket stays open and silent.
            if (conn->readFailure != 0) {
                EXPECT_EQ(klReadReady(conn.get()), 1);
            }
            EXPECT_EQ(klReadData(conn.get()), -1);
            if (failure == Failure::kOther) {
                // An injected error leaves the connection ready and the socket open; the next read
                // then finds it empty and returns 0.
                EXPECT_STREQ(conn->errorText.text,
                             "could not receive data from server: Connection timed out\n");
                EXPECT_EQ(conn->connStatus, KXCONN_READY);  // the socket stays for the caller
                EXPECT_EQ(klReadData(conn.get()), 0);
            } else {
                EXPECT_STREQ(conn->errorText.text, kLost);
                EXPECT_EQ(conn->connStatus, KXCONN_FAILED);
                EXPECT_EQ(conn->socketFd, -1);
            }
            // Cleared here as well, because an armed failure that never fired would otherwise hit
            // a later socket given the same descriptor.
            injectedReadFailure = {};
        }
    }
}

// ---------------------------------------------------------------------------
// Sending

TEST_F(IoTest, FlushAgainstAPeerThatStopsReading) {
    // Two million bytes are more than the socket buffers hold while the peer is not reading, so a
    // non-blocking flush returns 1 with data still queued.
    const std::string payload(2000000, 'p');
    conn->nonBlocking = 1;
    ASSERT_EQ(klPutMsgStart('d', false, conn.get()), 0);
    ASSERT_EQ(klPutnchar(payload.data(), payload.size(), conn.get()), 0);
    ASSERT_EQ(klPutMsgEnd(conn.get()), 0);  // data left queued is no failure
    EXPECT_EQ(klFlush(conn.get()), 1);
    ASSERT_GT(conn->outCommitted, 0);
    const std::string wire = "d" + be32(2000004) + payload;
    const size_t sentSoFar = wire.size() - static_cast<size_t>(conn->outCommitted);
    // The unsent tail of the message is moved to the start of the output buffer.
    EXPECT_EQ(committed(), wire.substr(sentSoFar));  // the rest sits at the front

    // Blocking: the flush waits until the peer reads again.
    conn->nonBlocking = 0;
    std::string received;
    // The reader starts 50 ms late so the blocking flush is already waiting when reading resumes.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        received = peer.receive(wire.size());
    });
    EXPECT_EQ(klFlush(conn.get()), 0);
    reader.join();
    EXPECT_EQ(conn->outCommitted, 0);
    EXPECT_EQ(received, wire);
}

TEST_F(IoTest, SendToAClosedPeerDropsTheQueue) {
    ScriptedPeer closed;
    ConnPtr c = openTestConn(closed);
    closed.reset();  // the peer is gone: EPIPE, and no SIGPIPE
    ASSERT_EQ(klPutMsgStart('Q', false, c.get()), 0);
    ASSERT_EQ(klPuts("select 1", c.get()), 0);
    ASSERT_EQ(klPutMsgEnd(c.get()), 0);
    // The failed send empties the queue but neither closes the socket nor changes the status.
    EXPECT_EQ(klFlush(c.get()), -1);
    EXPECT_STREQ(c->errorText.text, kLost);
    EXPECT_EQ(c->outCommitted, 0);
    EXPECT_EQ(c->connStatus, KXCONN_READY);  // left to the caller
    EXPECT_GE(c->socketFd, 0);
}

// ---------------------------------------------------------------------------
// Waiting

TEST_F(IoTest, WaitWorksOnHighDescriptorNumbers) {
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Descriptor 1500 lies above FD_SETSIZE, which is 1024 on glibc, so the soft limit is raised
    // to 2048 when the hard limit allows and the test is skipped otherwise.
    if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
        limit.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 2048) GTEST_SKIP() << "descriptor limit below 2048";
    const int high = dup2(conn->socketFd, 1500);
    ASSERT_EQ(high, 1500);
    // The original descriptor is closed, so 1500 is the only one the connection holds.
    close(conn->socketFd);
    conn->socketFd = high;

    EXPECT_EQ(klReadReady(conn.get()), 0);
    EXPECT_EQ(klWriteReady(conn.get()), 1);
    // A deadline already past times out at once, with the error text set.
    EXPECT_EQ(klWaitTimed(true, false, conn.get(), time(nullptr) - 1), EOF);
    EXPECT_EQ(error(), "timeout expired\n");
    peer.send("x");
    // Input is already pending, so the wait returns well before the 5-second deadline, and a wait
    // for input and output together succeeds as well.
    EXPECT_EQ(klWaitTimed(true, false, conn.get(), time(nullptr) + 5), 0);
    EXPECT_EQ(klWait(true, true, conn.get()), 0);
    EXPECT_EQ(klReadReady(conn.get()), 1);
    EXPECT_EQ(klReadData(conn.get()), 1);
}

TEST_F(IoTest, TimedWaitExpires) {
    // With nothing sent, a deadline one second ahead is reached and the wait reports the timeout.
    EXPECT_EQ(klWaitTimed(true, false, conn.get(), time(nullptr) + 1), EOF);
    EXPECT_EQ(error(), "timeout expired\n");
}
