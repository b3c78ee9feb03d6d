// The connect state machine step by step against a peer in the test itself:
// the test listens, accepts the library's socket and plays the server, so it
// sees every byte the library sends and delivers every reply in pieces.
#include "kl_connect.h"
#include "kl_io.h"
#include "kl_result.h"
#include "scripted_peer.h"
#include "test_conn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

using kltest::be32;
using kltest::cstr;
using kltest::everySplit;
using kltest::msg3;

namespace {

// Upper bound, in milliseconds, on every wait for a socket, so a stalled connect fails the test
// instead of hanging it.
constexpr int kWaitMs = 5000;

using Conn = kltest::AppConnPtr;

// Move-only owner of a descriptor that closes it on destruction; -1 means nothing is owned.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd &&other) noexcept : fd(other.fd) { other.fd = -1; }
    // Swapping hands the old descriptor to the source, which closes it when it is destroyed; this
    // is how `peer2 = Fd()` below closes the peer's end.
    Fd &operator=(Fd &&other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// True only when poll reports the one descriptor ready before the timeout; a timeout (0) or an
// error (-1) gives false, and a hang-up or error condition also counts as ready.
bool waitFor(int fd, short events, int timeoutMs = kWaitMs) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

// Sends until every byte is out, waiting for writability before each send. A failed ASSERT here
// returns from sendAll only, and the caller goes on.
void sendAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ASSERT_TRUE(waitFor(fd, POLLOUT));
        // MSG_NOSIGNAL turns a write to a socket the library already closed into an error instead
        // of a SIGPIPE.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

// Exactly n bytes, or fewer when the library stops sending within the wait.
std::string receive(int fd, size_t n, int timeoutMs = kWaitMs) {
    std::string out;
    while (out.size() < n && waitFor(fd, POLLIN, timeoutMs)) {
        char buf[4096];
        // Each read is capped at the bytes still missing, so bytes past n stay in the socket for
        // the next receive.
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        // Zero means the library closed its end and a negative value is an error; either ends the
        // read with what was collected.
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// Everything already sent, without waiting.
std::string receiveAvailable(int fd) {
    std::string out;
    char buf[4096];
    ssize_t got;
    // MSG_DONTWAIT makes recv return -1 once the buffer is empty, and 0 on a closed end, so the
    // loop never blocks.
    while ((got = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        out.append(buf, static_cast<size_t>(got));
    return out;
}

// A listening socket on 127.0.0.1, or a local one in a private directory.
class Listener {
  public:
    // With local set, binds a Unix socket named <dir>/.s.KXSQL.6543 in a fresh mkdtemp directory,
    // the path the library builds from host=<dir> port=6543. Otherwise binds the loopback address
    // with port 0, so the kernel picks a free port, which getsockname then reads back.
    explicit Listener(bool local = false) {
        if (local) {
            char templ[] = "/tmp/kxmachine.XXXXXX";
            dir_ = mkdtemp(templ);
            port_ = 6543;
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            snprintf(un.sun_path, sizeof un.sun_path, "%s/.s.KXSQL.%d", dir_.c_str(), port_);
            fd_ = Fd(socket(AF_UNIX, SOCK_STREAM, 0));
            EXPECT_EQ(bind(fd_.fd, reinterpret_cast<sockaddr *>(&un), sizeof un), 0);
        } else {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof in;
            fd_ = Fd(socket(AF_INET, SOCK_STREAM, 0));
            EXPECT_EQ(bind(fd_.fd, reinterpret_cast<sockaddr *>(&in), len), 0);
            EXPECT_EQ(getsockname(fd_.fd, reinterpret_cast<sockaddr *>(&in), &len), 0);
            port_ = ntohs(in.sin_port);
        }
        // The backlog of 8 lets the kernel complete a connect before accept is called; the timeout
        // test relies on this for a server that never answers.
        EXPECT_EQ(listen(fd_.fd, 8), 0);
    }
    ~Listener() {
        // Only the local form made a directory; removing it also removes the socket file.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // The next connection the library made, or -1 after the wait.
    Fd accept() {
        // Returns an empty Fd (-1) when no connection arrives within kWaitMs.
        if (!waitFor(fd_.fd, POLLIN)) return Fd();
        return Fd(::accept(fd_.fd, nullptr, nullptr));
    }
    int port() const { return port_; }
    const std::string &dir() const { return dir_; }
    // Builds a conninfo string for this listener; more is appended after a space, as in
    // tcp("sslmode=disable user=u").
    std::string tcp(const std::string &more) const {
        return "host=127.0.0.1 port=" + std::to_string(port_) + " " + more;
    }
    std::string localSocket(const std::string &more) const {
        return "host=" + dir_ + " port=" + std::to_string(port_) + " " + more;
    }

  private:
    Fd fd_;
    std::string dir_;
    int port_ = 0;
};

// Waits as the last poll result asks (bounded), then polls again.
KXpollStatus step(KXconn *conn, KXpollStatus last) {
    // Only READING and WRITING ask for a wait; for any other status the poll runs again at once. A
    // socket that never becomes ready is recorded as a non-fatal failure and the poll still runs.
    if (last == KXPOLL_READING || last == KXPOLL_WRITING) {
        short events = last == KXPOLL_READING ? POLLIN : POLLOUT;
        if (!waitFor(KLsocket(conn), events)) ADD_FAILURE() << "the socket never became ready";
    }
    return KLconnectPoll(conn);
}

// Polls until the library waits for the server (or is done).
KXpollStatus driveUntilReading(KXconn *conn, KXpollStatus last = KXPOLL_WRITING) {
    // Starts as if the last status were WRITING, so the first round waits for writability. It
    // stops at the first status other than WRITING or after 10 rounds, and returns that last
    // status.
    for (int i = 0; i < 10 && last == KXPOLL_WRITING; ++i) last = step(conn, last);
    return last;
}

std::string errorText(KXconn *conn) {
    return KLerrorMessage(conn);
}

// Lowercase hex of the MD5 digest, high nibble first: 16 digest bytes become 32 characters.
std::string md5Hex(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// The 3.0 start-up packet the library must send: a version word, user and database as
// NUL-terminated name/value pairs, and a closing NUL, behind a length that counts its own 4 bytes.
// For user "u" and db "d" the body is 4+5+2+9+2+1 = 23 bytes and the packet is 27.
std::string startup3(const std::string &user, const std::string &db) {
    std::string body = be32(0x00030000) + cstr("user") + cstr(user) + cstr("database") + cstr(db) +
                       std::string(1, '\0');
    return be32(static_cast<int>(body.size()) + 4) + body;
}

// The 8-byte packet the library must send first when it negotiates SSL: length 8 followed by the
// request code.
const std::string kSslRequest = be32(8) + be32(80877103);
// The server's messages after a successful authentication under 3.0.
const std::string kReady3 = msg3('R', be32(0)) + msg3('S', cstr("server_version") + cstr("7.4.8")) +
                            msg3('K', be32(77) + be32(1234)) + msg3('Z', "I");

class ConnectMachine : public ::testing::Test {
  protected:
    // Runs before each test, so settings taken from the environment cannot change what the library
    // sends.
    void SetUp() override { kltest::clearConnectionEnvironment(); }

    // Starts a connect and accepts it; the library then waits to write.
    Conn start(const std::string &conninfo, Fd &peer) {
        // The library connects inside KLconnectStart, so the listener can accept right after it
        // returns, before any poll.
        Conn conn(KLconnectStart(conninfo.c_str()));
        EXPECT_NE(conn, nullptr);
        EXPECT_NE(KLstatus(conn.get()), KXCONN_FAILED) << errorText(conn.get());
        peer = listener_.accept();
        EXPECT_GE(peer.fd, 0);
        return conn;
    }

    // Starts a connect over TCP and reads its start-up packet; the library
    // then waits for the server's answer.
    Conn startUntilAuth(Fd &peer) {
        // sslmode=disable makes the start-up packet the first thing written, with no SSL request
        // before it.
        Conn conn = start(listener_.tcp("sslmode=disable user=u dbname=d"), peer);
        EXPECT_EQ(driveUntilReading(conn.get()), KXPOLL_READING);
        EXPECT_EQ(receive(peer.fd, startup3("u", "d").size()), startup3("u", "d"));
        return conn;
    }

    // Answers the start-up packet with reply; the start must then fail with text.
    void expectStartFails(const std::string &reply, const std::string &text) {
        // Each call uses its own connection and peer; both close when the function returns.
        Fd peer;
        Conn conn = startUntilAuth(peer);
        sendAll(peer.fd, reply);
        // A single poll after the whole reply must already give FAILED.
        EXPECT_EQ(step(conn.get(), KXPOLL_READING), KXPOLL_FAILED);
        EXPECT_EQ(KLstatus(conn.get()), KXCONN_FAILED);
        EXPECT_EQ(errorText(conn.get()), text);
        // The library must not write anything in answer to a refused or malformed reply.
        EXPECT_EQ(receiveAvailable(peer.fd), "");  // nothing answered
    }

    Listener listener_;
};

// ---------------------------------------------------------------------------
// Start-up and authentication

struct AuthCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char *name;
    std::string request;  // the server's authentication request
    std::string answer;   // exactly what the library must send back
};

// crypt_r with zeroed work space gives the hash for the two-character salt that the crypt request
// carries ("xy" below).
std::string cryptAnswer(const char *password, const char *salt) {
    crypt_data work{};
    return crypt_r(password, salt, &work);
}

TEST_F(ConnectMachine, AnswersEachAuthenticationRequestAndBecomesReadyOnEverySplit) {
    // Built with an explicit length because the salt holds a NUL and a high byte, so the library
    // has to treat it as four raw bytes.
    const std::string salt("\x01\x00\xfe\x04", 4);
    // The expected md5 answer: hash the password followed by the user name, hash that hex text
    // followed by the salt, and prefix "md5".
    const std::string md5 = "md5" + md5Hex(md5Hex("secretalice") + salt);
    const std::string crypted = cryptAnswer("secret", "xy");
    // "trust" sends no request and expects no answer, so only the ready messages are delivered for
    // it.
    const AuthCase cases[] = {
        {"trust", "", ""},
        {"password", msg3('R', be32(3)), msg3('p', cstr("secret"))},
        {"crypt", msg3('R', be32(4) + "xy"), msg3('p', cstr(crypted))},
        {"md5", msg3('R', be32(5) + salt), msg3('p', cstr(md5))},
    };
    for (const AuthCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each delivery is a sequence of chunks sent one at a time, with a poll after each one, so
        // the library must keep partial messages between polls.
        for (const auto &delivery : everySplit(c.request + kReady3)) {
            Fd peer;
            Conn conn =
                start(listener_.tcp("sslmode=disable user=alice dbname=db password=secret"), peer);
            ASSERT_EQ(driveUntilReading(conn.get()), KXPOLL_READING);
            EXPECT_EQ(receive(peer.fd, startup3("alice", "db").size()), startup3("alice", "db"));
            KXpollStatus last = KXPOLL_READING;
            std::string answered;
            for (const std::string &chunk : delivery) {
                // Every chunk except the last must leave the library still waiting for the server.
                ASSERT_EQ(last, KXPOLL_READING) << errorText(conn.get());
                sendAll(peer.fd, chunk);
                last = step(conn.get(), last);
                // Collects whatever the library wrote after each poll, so the answer is checked
                // byte for byte whichever chunk completed the request.
                answered += receiveAvailable(peer.fd);
            }
            ASSERT_EQ(last, KXPOLL_OK) << errorText(conn.get());
            EXPECT_EQ(KLstatus(conn.get()), KXCONN_READY);
            EXPECT_EQ(answered, c.answer);
            EXPECT_STREQ(KLparameterStatus(conn.get(), "server_version"), "7.4.8");
            EXPECT_EQ(KLbackendPID(conn.get()), 77);
            EXPECT_EQ(conn->addrList, nullptr);  // released once authenticated
            EXPECT_EQ(errorText(conn.get()), "");
        }
    }
}

// The reply here is an old-style error: 'E', text and a NUL, with no length word.
TEST_F(ConnectMachine, ProtocolTwoAnswersWithoutTypeByte) {
    // After the old-style error the same address is tried again under 2.0.
    Fd peer;
    Conn conn = start(listener_.tcp("sslmode=disable user=bob dbname=db password=pw"), peer);
    ASSERT_EQ(driveUntilReading(conn.get()), KXPOLL_READING);
    receive(peer.fd, startup3("bob", "db").size());
    sendAll(peer.fd, "EFATAL:  unsupported frontend protocol\n" + std::string(1, '\0'));
    // The inner step reads the error and begins the new attempt; the drive then continues until
    // the 2.0 start-up has been written.
    ASSERT_EQ(driveUntilReading(conn.get(), step(conn.get(), KXPOLL_READING)), KXPOLL_READING)
        << errorText(conn.get());

    Fd second = listener_.accept();
    // The 2.0 start-up is a fixed 296 bytes; the test checks the length and version header, the
    // database at offset 8 and the user at offset 72.
    std::string packet = receive(second.fd, 296);
    ASSERT_EQ(packet.size(), 296u);
    EXPECT_EQ(packet.substr(0, 8), be32(296) + be32(0x00020000));
    EXPECT_EQ(packet.substr(8, 3), std::string("db\0", 3));
    EXPECT_EQ(packet.substr(72, 4), std::string("bob\0", 4));
    EXPECT_EQ(conn->protoVersion, kProtocol2);

    // Under 2.0 an authentication request has no length word, just 'R' and the code.
    sendAll(second.fd, "R" + be32(3));
    EXPECT_EQ(step(conn.get(), KXPOLL_READING), KXPOLL_READING);
    // The 2.0 password answer has no type byte: length 7 counts its own 4 bytes plus "pw" and its
    // NUL.
    EXPECT_EQ(receive(second.fd, 7), be32(7) + cstr("pw"));
    // Accepted and ready: the set-up commands begin with the version query.
    sendAll(second.fd, "R" + be32(0) + "Z");
    KXpollStatus last = step(conn.get(), KXPOLL_READING);
    EXPECT_EQ(last, KXPOLL_WRITING) << errorText(conn.get());
    EXPECT_EQ(KLstatus(conn.get()), KXCONN_ENV_SETUP);
    // After the write the library waits to read the query's reply.
    EXPECT_EQ(step(conn.get(), last), KXPOLL_READING);
    EXPECT_EQ(receiveAvailable(second.fd), "Q" + cstr("begin; select version(); end"));
}

TEST_F(ConnectMachine, OldStyleErrorIsReadWholeOnEverySplit) {
    const std::string text = "FATAL:  old server";
    // The error is delivered split every way to check that the library reads the text up to its
    // NUL whatever the chunks are.
    for (const auto &delivery : everySplit("E" + cstr(text))) {
        Fd peer;
        Conn conn = startUntilAuth(peer);
        KXpollStatus last = KXPOLL_READING;
        for (const std::string &chunk : delivery) {
            ASSERT_EQ(last, KXPOLL_READING);
            sendAll(peer.fd, chunk);
            // The last step reads the end of the text and starts a new attempt under 2.0.
            last = step(conn.get(), last);
        }
        // The whole text was taken, and the next attempt is under way on a new socket.
        EXPECT_EQ(errorText(conn.get()), text + "\n");
        // The newline in the expected text comes from the library, not from the server's bytes.
        EXPECT_EQ(conn->protoVersion, kProtocol2);
        EXPECT_NE(KLstatus(conn.get()), KXCONN_FAILED);
        Fd second = listener_.accept();
        EXPECT_GE(second.fd, 0);
    }
}

// Each case answers the start-up packet with one reply that must end the start with exactly that
// text.
TEST_F(ConnectMachine, RefusedRequestsFailWithTheirTexts) {
    const struct {
        std::string reply;
        std::string text;
    } cases[] = {
        {msg3('R', be32(2)), "Kerberos 5 authentication not supported\n"},
        {msg3('R', be32(7)), "authentication method 7 not supported\n"},
        {msg3('R', be32(3)), "fe_sendauth: no password supplied\n"},
        {"X" + be32(8) + be32(0), "expected authentication request from server, but received X\n"},
        {std::string(1, '\0') + be32(8) + be32(0),
         "expected authentication request from server, but received \\0\n"},
        {"R" + be32(7) + "abc", "expected authentication request from server, but received R\n"},
        {"R" + be32(101) + std::string(97, '\0'),
         "expected authentication request from server, but received R\n"},
        // A salt that the length leaves out is not taken from beyond the message.
        {msg3('R', be32(5)), "expected authentication request from server, but received R\n"},
        {msg3('E', "SFATAL" + std::string(1, '\0') + "Mno such user" + std::string(2, '\0')),
         "FATAL:  no such user\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        expectStartFails(c.reply, c.text);
    }
}

// 'R', length 100, code 0 and 92 filler bytes is an authentication success of length 4+4+92 = 100.
// kReady3.substr(9) drops the 9-byte 'R' message (1 type, 4 length, 4 code) that it replaces.
TEST_F(ConnectMachine, RequestLengthLimitsAreInclusive) {
    // Length 100 is a request: its extra bytes are skipped with it.
    Fd peer;
    Conn conn = startUntilAuth(peer);
    sendAll(peer.fd, "R" + be32(100) + be32(0) + std::string(92, 'x') + kReady3.substr(9));
    EXPECT_EQ(step(conn.get(), KXPOLL_READING), KXPOLL_OK) << errorText(conn.get());

    // An 'E' of length 30008 is a 3.0 error, not an old-style text.
    Fd peer2;
    // A second connection, so the large error starts from a fresh state.
    Conn conn2 = start(listener_.tcp("sslmode=disable user=u dbname=d"), peer2);
    ASSERT_EQ(driveUntilReading(conn2.get()), KXPOLL_READING);
    receive(peer2.fd, startup3("u", "d").size());
    // 1 + 30001 + 2 = 30004 body bytes; with the 4 length bytes the message's length field is
    // 30008.
    const std::string body = "M" + std::string(30001, 'y') + std::string(2, '\0');
    ASSERT_EQ(body.size() + 4, 30008u);
    sendAll(peer2.fd, msg3('E', body));
    KXpollStatus last = KXPOLL_READING;
    // Up to 100 polls, because 30 KB may take several reads, each ending in READING until the
    // whole message is in.
    for (int i = 0; i < 100 && last == KXPOLL_READING; ++i) last = step(conn2.get(), last);
    EXPECT_EQ(last, KXPOLL_FAILED);
    EXPECT_EQ(conn2->protoVersion, kProtocol3);
    // The error has no severity field, so the text is the message field alone followed by a
    // newline.
    EXPECT_EQ(errorText(conn2.get()), std::string(30001, 'y') + "\n");
}

// Authentication succeeds in both cases; what follows it decides the failure.
TEST_F(ConnectMachine, ErrorOrStrayResultAfterAuthenticationFailsTheStart) {
    const struct {
        std::string reply;
        std::string text;
    } cases[] = {
        {msg3('R', be32(0)) +
             msg3('E', "SFATAL" + std::string(1, '\0') + "Mdb gone" + std::string(2, '\0')) +
             msg3('Z', "I"),
         "FATAL:  db gone\n"},
        {msg3('R', be32(0)) + msg3('I') + msg3('Z', "I"),
         "unexpected message from server during startup\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        expectStartFails(c.reply, c.text);
    }
}

// ---------------------------------------------------------------------------
// SSL negotiation

struct SslCase {
    // The sslmode value given in conninfo for this case.
    const char *mode;
    // The single byte the server sends in reply to the SSL request.
    char answer;
    // After the answer: the start-up follows on the same socket ("same"), on
    // a new one under 2.0 ("retry2"), or the start fails with this text.
    std::string outcome;
};

TEST_F(ConnectMachine, SslAnswersByMode) {
    const std::string notSupported = "server does not support SSL, but SSL was required\n";
    // Under "require" neither 'N' nor 'E' lets the start go on; under "prefer" 'N' goes on over
    // the same socket and 'E' goes on under 2.0 on a new one.
    const SslCase cases[] = {
        {"prefer", 'N', "same"},
        {"require", 'N', notSupported},
        {"prefer", 'E', "retry2"},
        {"require", 'E', notSupported},
        {"prefer", 'X', "received invalid response to SSL negotiation: X\n"},
        {"prefer", '\0', "received invalid response to SSL negotiation: \\0\n"},
    };
    for (const SslCase &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.answer);
        char *traceText = nullptr;
        size_t traceSize = 0;
        // The trace buffer is only valid after fclose; its text is read then and freed after.
        FILE *trace = open_memstream(&traceText, &traceSize);
        Fd peer;
        Conn conn = start(listener_.tcp(std::string("user=u dbname=d sslmode=") + c.mode), peer);
        KLtrace(conn.get(), trace);
        ASSERT_EQ(driveUntilReading(conn.get()), KXPOLL_READING);
        EXPECT_EQ(receive(peer.fd, 8), kSslRequest);
        sendAll(peer.fd, std::string(1, c.answer));
        // One step reads the answer byte; the drive then lets the library write whatever comes
        // next.
        KXpollStatus last = driveUntilReading(conn.get(), step(conn.get(), KXPOLL_READING));
        // Tracing is switched off before the stream is closed, so the library never writes to a
        // closed FILE.
        KLuntrace(conn.get());
        fclose(trace);
        const bool traced =
            std::string(traceText).find(
                "Hubkeeper reports error, attempting fallback to pre-7.0.\n") != std::string::npos;
        free(traceText);
        // The fallback line must appear in the trace for an 'E' answer and only for it.
        EXPECT_EQ(traced, c.answer == 'E');
        if (c.outcome == "same") {
            EXPECT_EQ(last, KXPOLL_READING);
            EXPECT_EQ(receive(peer.fd, startup3("u", "d").size()), startup3("u", "d"));
            // After 'N' the library records that SSL is not to be tried again on this connection.
            EXPECT_EQ(conn->sslAllowed, 0);
        } else if (c.outcome == "retry2") {
            EXPECT_EQ(last, KXPOLL_READING) << errorText(conn.get());
            Fd second = listener_.accept();
            // Only the first 8 bytes of the 2.0 packet are read: its length 296 and the version
            // word.
            EXPECT_EQ(receive(second.fd, 8), be32(296) + be32(0x00020000));
        } else {
            EXPECT_EQ(last, KXPOLL_FAILED);
            EXPECT_EQ(errorText(conn.get()), c.outcome);
        }
    }
}

TEST_F(ConnectMachine, SslAnswerMissingOrNeverSentEndsTheAttempt) {
    // Polled before the byte is there: the receive fails at once.
    Fd peer;
    Conn conn = start(listener_.tcp("user=u dbname=d sslmode=prefer"), peer);
    ASSERT_EQ(driveUntilReading(conn.get()), KXPOLL_READING);
    // Polled with no wait: the answer byte has not been sent, and the receive failing must end the
    // attempt at once rather than wait again.
    EXPECT_EQ(KLconnectPoll(conn.get()), KXPOLL_FAILED);
    EXPECT_EQ(errorText(conn.get())
                  .rfind("could not receive server response to SSL negotiation "
                         "packet: ",
                         0),
              0u)
        << errorText(conn.get());

    // The server closes instead of answering: no second wait on the same end.
    Fd peer2;
    Conn conn2 = start(listener_.tcp("user=u dbname=d sslmode=require"), peer2);
    ASSERT_EQ(driveUntilReading(conn2.get()), KXPOLL_READING);
    EXPECT_EQ(receive(peer2.fd, 8), kSslRequest);  // read, so that the close is no reset
    // Moving an empty Fd in closes the peer's end through the swap in operator=.
    peer2 = Fd();
    EXPECT_EQ(step(conn2.get(), KXPOLL_READING), KXPOLL_FAILED);
    EXPECT_NE(errorText(conn2.get()).find("server closed the connection"), std::string::npos);
}

// Under "allow" the first attempt asks for no SSL; a refusal there makes the second attempt send
// the SSL request.
TEST_F(ConnectMachine, AllowTriesPlainFirstThenSslOnce) {
    Fd peer;
    Conn conn = start(listener_.tcp("user=u dbname=d sslmode=allow"), peer);
    ASSERT_EQ(driveUntilReading(conn.get()), KXPOLL_READING);
    EXPECT_EQ(receive(peer.fd, startup3("u", "d").size()), startup3("u", "d"));
    sendAll(peer.fd,
            msg3('E', "SFATAL" + std::string(1, '\0') + "Mplain refused" + std::string(2, '\0')));
    ASSERT_EQ(driveUntilReading(conn.get(), step(conn.get(), KXPOLL_READING)), KXPOLL_READING);
    // The first attempt's error result must not remain when the second attempt begins.
    EXPECT_EQ(conn->pendingResult, nullptr);  // the first attempt's error is gone

    Fd second = listener_.accept();
    EXPECT_EQ(receive(second.fd, 8), kSslRequest);
    sendAll(second.fd, "N");
    ASSERT_EQ(driveUntilReading(conn.get(), step(conn.get(), KXPOLL_READING)), KXPOLL_READING);
    receive(second.fd, startup3("u", "d").size());
    sendAll(second.fd,
            msg3('E', "SFATAL" + std::string(1, '\0') + "Mstill refused" + std::string(2, '\0')));
    // No third attempt: the error after SSL was tried ends the start.
    EXPECT_EQ(step(conn.get(), KXPOLL_READING), KXPOLL_FAILED);
    // Only the second attempt's error text is left.
    EXPECT_EQ(errorText(conn.get()), "FATAL:  still refused\n");
}

// ---------------------------------------------------------------------------
// Local sockets, addresses and failures

TEST_F(ConnectMachine, LocalSocketNeverAsksForSsl) {
    Listener local(true);
    // sslmode=require is given on purpose: over a Unix socket the library still sends the start-up
    // packet first, with no SSL request.
    Conn conn(KLconnectStart(local.localSocket("user=u dbname=d sslmode=require").c_str()));
    ASSERT_NE(KLstatus(conn.get()), KXCONN_FAILED) << errorText(conn.get());
    // Accepted before any poll, since the Unix-socket connect completes in KLconnectStart.
    Fd peer = local.accept();
    ASSERT_EQ(driveUntilReading(conn.get()), KXPOLL_READING);
    EXPECT_EQ(receive(peer.fd, startup3("u", "d").size()), startup3("u", "d"));
    EXPECT_EQ(conn->serverAddr.ss_family, AF_UNIX);
}

TEST_F(ConnectMachine, FailureTextsNameWhatWasTried) {
    // The directory exists but holds only the socket for port 6543, so port 1 names a missing file
    // and the connect fails with ENOENT.
    Listener unused(true);
    const std::string missingSocket = unused.dir() + "/.s.KXSQL.1";
    const struct {
        std::string conninfo;
        std::string text;
    } cases[] = {
        {"host=127.0.0.1 port=1",
         "could not connect to server: Connection refused\n\tIs the server running on host "
         "\"127.0.0.1\" and accepting\n\tTCP/IP connections on port 1?\n"},
        // The address wins over the name, and names the host in the text.
        {"hostaddr=127.0.0.1 host=no.such.host.invalid port=1",
         "could not connect to server: Connection refused\n\tIs the server running on host "
         "\"127.0.0.1\" and accepting\n\tTCP/IP connections on port 1?\n"},
        {"host=" + unused.dir() + " port=1",
         "could not connect to server: No such file or directory\n\tIs the server running "
         "locally and accepting\n\tconnections on Unix domain socket \"" +
             missingSocket + "\"?\n"},
        {"hostaddr=not-an-address",
         "could not translate host name \"not-an-address\" to address: "},
        // Past the resolver's 107 characters, below the name's 127.
        {"host=/" + std::string(100, 'd') + " port=5432",
         "could not translate Unix-domain socket path \"/" + std::string(100, 'd') +
             "/.s.KXSQL.5432\" to address: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conninfo);
        // KLconnectdb runs the whole blocking connect, so the status is final when it returns.
        Conn conn(KLconnectdb(c.conninfo.c_str()));
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(KLstatus(conn.get()), KXCONN_FAILED);
        // Resolver texts are the resolver's own; the rest is exact.
        EXPECT_EQ(errorText(conn.get()).substr(0, c.text.size()), c.text);
        // Every failure text, resolver ones included, ends with a newline.
        EXPECT_EQ(errorText(conn.get()).back(), '\n');
    }
}

TEST_F(ConnectMachine, PollOnFinishedOrMissingConnectionsTouchesNothing) {
    // Calls on a null handle return failure or do nothing and must not crash.
    EXPECT_EQ(KLconnectPoll(nullptr), KXPOLL_FAILED);
    EXPECT_EQ(KLresetPoll(nullptr), KXPOLL_FAILED);
    EXPECT_EQ(KLresetStart(nullptr), 0);
    KLreset(nullptr);
    KLfinish(nullptr);

    Fd peer;
    Conn conn = startUntilAuth(peer);
    sendAll(peer.fd, kReady3);
    ASSERT_EQ(step(conn.get(), KXPOLL_READING), KXPOLL_OK);
    // A notice arrives after the connection is ready.
    sendAll(peer.fd, msg3('N', "Mnot read" + std::string(2, '\0')));
    // Polling a ready connection returns OK without reading, which the next check shows by the
    // notice's bytes still waiting on the socket.
    EXPECT_EQ(KLconnectPoll(conn.get()), KXPOLL_OK);
    EXPECT_TRUE(waitFor(KLsocket(conn.get()), POLLIN, 0));  // still unread

    // Forces a state value the poll does not handle.
    conn->connStatus = static_cast<KXconnStatus>(9);
    EXPECT_EQ(KLconnectPoll(conn.get()), KXPOLL_FAILED);
    EXPECT_EQ(errorText(conn.get()),
              "invalid connection state, probably indicative of memory corruption\n");
    // A second poll gives FAILED again.
    EXPECT_EQ(KLconnectPoll(conn.get()), KXPOLL_FAILED);
}

// ---------------------------------------------------------------------------
// Terminate and reset

TEST_F(ConnectMachine, FinishSendsTerminateOnlyWhenReady) {
    const struct {
        uint32_t version;
        std::string terminate;
    } cases[] = {{kProtocol3, "X" + be32(4)}, {kProtocol2, "X"}};
    for (const auto &c : cases) {
        Fd peer;
        Conn conn = startUntilAuth(peer);
        sendAll(peer.fd, kReady3);
        ASSERT_EQ(step(conn.get(), KXPOLL_READING), KXPOLL_OK);
        // Only the version is changed, to select which terminate form is written on close.
        conn->protoVersion = c.version;
        // Releasing the handle finishes the connection; the peer then reads the terminate and the
        // close (at most 16 bytes, 1 second).
        conn.reset();
        EXPECT_EQ(receive(peer.fd, 16, 1000), c.terminate);
    }
    Fd peer;
    Conn notReady = startUntilAuth(peer);
    notReady.reset();
    // A connection closed before it is ready sends no terminate.
    EXPECT_EQ(receive(peer.fd, 16, 1000), "");
}

TEST_F(ConnectMachine, ResetStartsOverCleanWithTheSameOptions) {
    Fd peer;
    // "prefer" so that the SSL request, answered by 'N', is part of the first connection.
    Conn conn = start(listener_.tcp("sslmode=prefer user=u dbname=d"), peer);
    ASSERT_EQ(driveUntilReading(conn.get()), KXPOLL_READING);
    receive(peer.fd, 8);
    sendAll(peer.fd, "N");
    ASSERT_EQ(driveUntilReading(conn.get(), step(conn.get(), KXPOLL_READING)), KXPOLL_READING);
    receive(peer.fd, startup3("u", "d").size());
    sendAll(peer.fd, kReady3);
    ASSERT_EQ(step(conn.get(), KXPOLL_READING), KXPOLL_OK);
    // Input that a reset must not carry over to the new connection.
    sendAll(peer.fd, msg3('N', "Mstale" + std::string(2, '\0')));
    ASSERT_TRUE(waitFor(KLsocket(conn.get()), POLLIN));
    // Reads the notice into the library's input buffer, so the reset has buffered input to drop.
    ASSERT_EQ(klReadData(conn.get()), 1);
    // Non-blocking mode is switched on before the reset, and the reset must switch it off again.
    ASSERT_EQ(KLsetnonblocking(conn.get(), 1), 0);

    // The reset sends the terminate on the old socket and connects anew with the same options.
    ASSERT_EQ(KLresetStart(conn.get()), 1) << errorText(conn.get());
    EXPECT_EQ(KLisnonblocking(conn.get()), 0);
    EXPECT_EQ(receive(peer.fd, 16, 1000), "X" + be32(4));
    Fd second = listener_.accept();
    // After 'N' under "prefer" the reset asks for no SSL at all.
    KXpollStatus last = driveUntilReading(conn.get());
    ASSERT_EQ(last, KXPOLL_READING);
    EXPECT_EQ(receive(second.fd, startup3("u", "d").size()), startup3("u", "d"));
    sendAll(second.fd, kReady3);
    // The new connection becomes ready, and with nothing written back the stale notice was not
    // handled on it.
    EXPECT_EQ(KLresetPoll(conn.get()), KXPOLL_OK);
    EXPECT_EQ(receiveAvailable(second.fd), "");
}

// ---------------------------------------------------------------------------
// The blocking connect's deadline

TEST_F(ConnectMachine, TimeoutOfOneSecondWaitsTwo) {
    // The server accepts (the backlog does) and never answers.
    const time_t before = time(nullptr);
    // A monotonic clock, so changes to the wall clock cannot alter the measured wait.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    // connect_timeout=1 with a server that accepts through the backlog and never sends anything.
    Conn conn(KLconnectdb(listener_.tcp("sslmode=disable connect_timeout=1").c_str()));
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    EXPECT_EQ(KLstatus(conn.get()), KXCONN_FAILED);
    // The full text is compared: the timeout is the only failure here.
    EXPECT_EQ(errorText(conn.get()), "timeout expired\n");
    const double waited = static_cast<double>(end.tv_sec - start.tv_sec) +
                          static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    // A deadline of two whole seconds from a whole-second clock: more than one.
    EXPECT_GT(waited, 1.0) << "started at " << before;
}

}  // namespace
