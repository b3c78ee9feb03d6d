// A hostile or broken server: valid replies of both protocols and of the
// start-up exchange, damaged at random (fixed seeds) and delivered to a real
// connection. Whatever arrives, every call returns, a failure leaves a text,
// results are sound and freed, and the input buffer stays in proportion to
// what was sent. A failing case prints its seed and bytes; replay it alone
// with KL_HOSTILE_SEED=<seed>.
#include "kl_connect.h"
#include "kl_io.h"
#include "kl_protocol.h"
#include "kl_result.h"
#include "scripted_peer.h"
#include "test_conn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using kltest::be16;
using kltest::be32;
using kltest::binaryValue2;
using kltest::cstr;
using kltest::msg3;
using kltest::textValue2;
using kltest::value3;

namespace {

using Rng = std::mt19937;
using Script = std::vector<std::string>;  // one server message per entry

// The one seed to run, from KL_HOSTILE_SEED; 0 runs every case.
uint32_t replaySeed() {
    const char *text = getenv("KL_HOSTILE_SEED");
    return text != nullptr ? static_cast<uint32_t>(strtoul(text, nullptr, 10)) : 0;
}

std::string hexDump(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// ---------------------------------------------------------------------------
// A watchdog: a call that never returns is a failure with its seed, not a hang.

volatile sig_atomic_t currentSeed = 0;

void reportSeed() {
    char text[64];
    int n =
        snprintf(text, sizeof text, "\nfailed on seed %u\n", static_cast<unsigned>(currentSeed));
    if (n > 0) (void)!write(STDERR_FILENO, text, static_cast<size_t>(n));
}

// A hang or a crash names its seed before the process ends.
void onFatalSignal(int signo) {
    reportSeed();
    signal(signo, SIG_DFL);
    if (signo == SIGALRM) signo = SIGABRT;
    raise(signo);
}

class Watchdog {
  public:
    explicit Watchdog(uint32_t seed) {
        currentSeed = static_cast<sig_atomic_t>(seed);
        signal(SIGALRM, onFatalSignal);
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_set_death_callback(reportSeed);
#else
        signal(SIGSEGV, onFatalSignal);
        signal(SIGBUS, onFatalSignal);
#endif
        alarm(20);
    }
    ~Watchdog() {
        alarm(0);
    }
};

template <typename Case>
void forEachSeed(uint32_t first, int count, Case runCase) {
    for (int i = 0; i < count; ++i) {
        const uint32_t seed = first + static_cast<uint32_t>(i);
        if (replaySeed() != 0 && seed != replaySeed()) continue;
        SCOPED_TRACE("seed " + std::to_string(seed));
        Watchdog watchdog(seed);
        runCase(seed);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "first failing seed: " << seed;
            return;
        }
    }
}

void quietReceiver(void *, const KXresult *) {}

const kltest::Wire kWire3{true};
const kltest::Wire kWire2{false};

// ---------------------------------------------------------------------------
// Valid replies

std::string fields3(const char *severity, const char *text) {
    return "S" + cstr(severity) + "C" + cstr("42P01") + "M" + cstr(text) + "D" + cstr("detail") +
           "H" + cstr("hint") + "P" + cstr("7") + "W" + cstr("context") + "F" + cstr("file.c") +
           "L" + cstr("12") + "R" + cstr("routine") + std::string(1, '\0');
}

std::vector<Script> replies3() {
    const std::string rowDesc = msg3('T', be16(3) + kWire3.column({"id", 23, 0, 1234, 1, 4}) +
                                              kWire3.column({"blob", 17, 1, 1234, 1, 4}) +
                                              kWire3.column({"txt", 25, 0, 1234, 1, 4}));
    const std::string row1 =
        msg3('D', be16(3) + value3("1") + value3(std::string("\0\x01\xff", 3)) + be32(-1));
    const std::string row2 = msg3('D', be16(3) + be32(-1) + value3("") + value3("hello"));
    const std::string ready = msg3('Z', "I");
    return {
        {rowDesc, row1, row2, msg3('C', cstr("SELECT")), ready},
        {msg3('N', fields3("NOTICE", "note")), msg3('S', cstr("client_encoding") + cstr("UNICODE")),
         msg3('S', cstr("server_version") + cstr("7.4.8")), msg3('K', be32(42) + be32(99)),
         msg3('A', be32(7) + cstr("chan") + cstr("extra")), msg3('C', cstr("INSERT 17 1")), ready},
        {msg3('E', fields3("ERROR", "relation does not exist")), msg3('Z', "E")},
        {msg3('1'), msg3('2'), msg3('n'), msg3('I'), msg3('3'), ready},
        {msg3('G', std::string(1, '\0') + be16(2) + be16(0) + be16(0))},
        {msg3('H', std::string(1, '\1') + be16(1) + be16(1)), msg3('d', "data\n"), msg3('c'),
         msg3('C', cstr("COPY")), ready},
        {rowDesc, row1, msg3('C', cstr("SELECT")), rowDesc, row2, msg3('C', cstr("SELECT")),
         msg3('T', be16(0)), msg3('D', be16(0)), msg3('C', cstr("SELECT")), ready},
    };
}

std::vector<Script> replies2() {
    const std::string rowDesc =
        "T" + be16(3) + kWire2.column({"a"}) + kWire2.column({"b"}) + kWire2.column({"c"});
    const std::string row = "D" + std::string(1, '\xa0') + textValue2("one") + textValue2("three");
    const std::string binRow = "B" + std::string(1, '\xe0') + binaryValue2(std::string("\0\1", 2)) +
                               binaryValue2("") + binaryValue2("xyz");
    return {
        {"P" + cstr("blank"), rowDesc, row, binRow, "C" + cstr("SELECT"), "Z"},
        {"N" + cstr("NOTICE:  careful\nsecond line"), "A" + be32(9) + cstr("chan"),
         "K" + be32(1) + be32(2), "C" + cstr("BEGIN"), "Z"},
        {"E" + cstr("ERROR:  no such table\n"), "Z"},
        {"I" + std::string(1, '\0'), "C" + cstr("*ABORT STATE*"), "Z"},
        {"P" + cstr("blank"), "G"},
        {"P" + cstr("blank"), "H", "data\n\\.\n"},
        {rowDesc, row, "C" + cstr("SELECT"), "T" + be16(0), "D", "C" + cstr("SELECT"), "Z"},
    };
}

// ---------------------------------------------------------------------------
// Damage

int pick(Rng &rng, int n) {
    return static_cast<int>(rng() % static_cast<uint32_t>(n));
}

// Overwrites bytes at offset with value, clipped at the end.
void overwrite(std::string &bytes, size_t offset, const std::string &value) {
    for (size_t i = 0; i < value.size() && offset + i < bytes.size(); ++i)
        bytes[offset + i] = value[i];
}

// Lengths and counts that break assumptions: zero, negative, just past the
// limits, and the largest values their words can hold.
std::string extremeWord(Rng &rng, int width) {
    static const int k32[] = {0,  1,     3,     4,          5,         -1,
                              -2, 30001, 65536, 0x7fffffff, INT32_MIN, 0x40000000};
    static const int k16[] = {0, 1, 0x7fff, 0x8000, 0xffff, 0xfffe};
    return width == 4 ? be32(k32[pick(rng, std::size(k32))]) : be16(k16[pick(rng, std::size(k16))]);
}

// One random change to the message list; lengthWords: messages carry a
// protocol 3.0 length word at offset 1.
void damageOnce(Script &script, const Script &donor, Rng &rng, bool lengthWords) {
    if (script.empty()) script.push_back("Z");
    std::string &msg = script[static_cast<size_t>(pick(rng, static_cast<int>(script.size())))];
    const size_t at = static_cast<size_t>(pick(rng, static_cast<int>(script.size())));
    switch (pick(rng, 10)) {
        case 0:  // flip a byte
            if (!msg.empty())
                msg[static_cast<size_t>(pick(rng, static_cast<int>(msg.size())))] ^=
                    static_cast<char>(1 + pick(rng, 255));
            break;
        case 1:  // shrink or grow the length word
            if (lengthWords && msg.size() >= 5) {
                uint32_t len = 0;
                for (int i = 1; i <= 4; ++i) len = (len << 8) | static_cast<unsigned char>(msg[i]);
                overwrite(msg, 1,
                          be32(static_cast<int>(len + static_cast<uint32_t>(pick(rng, 9) - 4))));
            } else {
                overwrite(msg, static_cast<size_t>(pick(rng, static_cast<int>(msg.size()) + 1)),
                          extremeWord(rng, 4));
            }
            break;
        case 2:  // an extreme length word or count anywhere
            overwrite(msg,
                      lengthWords && pick(rng, 2) == 0
                          ? 1
                          : static_cast<size_t>(pick(rng, static_cast<int>(msg.size()) + 1)),
                      extremeWord(rng, 4));
            break;
        case 3:  // a huge or odd 16-bit count right after the header
            overwrite(msg, lengthWords ? 5 : 1, extremeWord(rng, 2));
            break;
        case 4:  // truncate a message
            msg.resize(static_cast<size_t>(pick(rng, static_cast<int>(msg.size()) + 1)));
            break;
        case 5:  // duplicate a message
            script.insert(script.begin() + static_cast<long>(at), msg);
            break;
        case 6:  // drop a message
            script.erase(script.begin() + static_cast<long>(at));
            break;
        case 7:  // splice in a message of another reply
            if (!donor.empty())
                script.insert(
                    script.begin() + static_cast<long>(at),
                    donor[static_cast<size_t>(pick(rng, static_cast<int>(donor.size())))]);
            break;
        case 8: {  // an unknown message type
            std::string body(static_cast<size_t>(pick(rng, 12)), 'x');
            char type = static_cast<char>(pick(rng, 256));
            script.insert(script.begin() + static_cast<long>(at),
                          lengthWords ? msg3(type, body) : std::string(1, type) + body);
            break;
        }
        default:  // grow a message with trailing bytes
            msg += std::string(static_cast<size_t>(1 + pick(rng, 8)),
                               static_cast<char>(pick(rng, 256)));
            break;
    }
}

std::string damaged(const std::vector<Script> &corpus, Rng &rng, bool lengthWords) {
    Script script = corpus[static_cast<size_t>(pick(rng, static_cast<int>(corpus.size())))];
    const Script &donor = corpus[static_cast<size_t>(pick(rng, static_cast<int>(corpus.size())))];
    for (int n = 1 + pick(rng, 3); n > 0; --n) damageOnce(script, donor, rng, lengthWords);
    std::string bytes;
    for (const std::string &msg : script) bytes += msg;
    return bytes;
}

// ---------------------------------------------------------------------------
// Invariants

// The input buffer never grows far beyond what the server sent.
void expectBufferInProportion(const KXconn *conn, size_t sent) {
    EXPECT_LE(static_cast<size_t>(conn->inBufSize), 4 * sent + 2 * kInitialBufferSize)
        << "input buffer of " << conn->inBufSize << " bytes after " << sent << " bytes";
}

// Every cell a result offers can be read whole.
void expectSoundResult(const KXresult *res) {
    const int rows = KLntuples(res);
    const int columns = KLnfields(res);
    ASSERT_GE(rows, 0);
    ASSERT_GE(columns, 0);
    // COPY results describe formats only: their columns have no names.
    for (int c = 0; c < columns && KLresultStatus(res) == KXRES_TUPLES_OK; ++c) {
        ASSERT_NE(KLfname(res, c), nullptr);
    }
    (void)KLfnumber(res, "blob");
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const char *value = KLgetvalue(res, r, c);
            ASSERT_NE(value, nullptr);
            const int length = KLgetlength(res, r, c);
            ASSERT_GE(length, 0);
            ASSERT_EQ(value[length], '\0');
        }
    }
    if (KLresultStatus(res) == KXRES_FATAL_ERROR) {
        EXPECT_STRNE(KLresultErrorMessage(res), "");
    }
    (void)KLcmdTuples(const_cast<KXresult *>(res));
    (void)KLoidValue(res);
}

void drainNotifications(KXconn *conn) {
    while (KXnotification *notify = KLnotifies(conn)) KLfreeNotify(notify);
}

void expectEndedCleanly(KXconn *conn) {
    if (KLstatus(conn) == KXCONN_FAILED) {
        EXPECT_STRNE(KLerrorMessage(conn), "");
    }
}

// ---------------------------------------------------------------------------
// Queries on a ready connection

// Sends the bytes in random pieces, letting the library read and parse
// between them, then ends the stream.
void deliverInPieces(kltest::ScriptedPeer &peer, KXconn *conn, const std::string &bytes, Rng &rng) {
    size_t done = 0;
    while (done < bytes.size() && KLstatus(conn) != KXCONN_FAILED) {
        size_t piece = std::min(bytes.size() - done, static_cast<size_t>(1 + pick(rng, 64)));
        peer.send(std::string_view(bytes).substr(done, piece));
        done += piece;
        pollfd pfd{KLsocket(conn), POLLIN, 0};
        if (KLsocket(conn) >= 0 && poll(&pfd, 1, 1000) == 1) (void)KLconsumeInput(conn);
        (void)KLisBusy(conn);
        drainNotifications(conn);
    }
    peer.closeWrite();
}

void runQueryCase(uint32_t seed, uint32_t version, const std::vector<Script> &corpus) {
    Rng rng(seed);
    const bool v3 = version == kProtocol3;
    const std::string bytes = damaged(corpus, rng, v3);
    SCOPED_TRACE("reply " + hexDump(bytes));
    kltest::ScriptedPeer peer;
    kltest::ConnPtr conn = kltest::openTestConn(peer, version);
    ASSERT_NE(conn, nullptr);
    KLsetNoticeReceiver(conn.get(), quietReceiver, nullptr);

    const bool useExec = pick(rng, 2) == 0;
    if (useExec) {
        peer.send(bytes);
        peer.closeWrite();
        kltest::ResultPtr res(KLexec(conn.get(), "select 1"));
        // NULL without a failure: the server ended the command without a result.
        if (res == nullptr) {
            expectEndedCleanly(conn.get());
        } else {
            expectSoundResult(res.get());
        }
    } else {
        ASSERT_EQ(KLsendQuery(conn.get(), "select 1"), 1);
        deliverInPieces(peer, conn.get(), bytes, rng);
    }
    // Whatever is left comes out as results until the command ends; a
    // COPY state stays, as only the COPY functions could end it.
    for (int i = 0; i < 1000; ++i) {
        kltest::ResultPtr res(KLgetResult(conn.get()));
        if (res == nullptr) break;
        expectSoundResult(res.get());
        const ExecStatusType status = KLresultStatus(res.get());
        if (status == KXRES_COPY_IN || status == KXRES_COPY_OUT) break;
    }
    drainNotifications(conn.get());
    expectEndedCleanly(conn.get());
    expectBufferInProportion(conn.get(), bytes.size());
    // A second command on what is left never hangs either.
    kltest::ResultPtr again(KLexec(conn.get(), "select 2"));
    if (again != nullptr) expectSoundResult(again.get());
}

TEST(Hostile, DamagedProtocolThreeRepliesToQueries) {
    const std::vector<Script> corpus = replies3();
    forEachSeed(1000, 1500, [&](uint32_t seed) { runQueryCase(seed, kProtocol3, corpus); });
}

TEST(Hostile, DamagedProtocolTwoRepliesToQueries) {
    const std::vector<Script> corpus = replies2();
    forEachSeed(5000, 1500, [&](uint32_t seed) { runQueryCase(seed, kProtocol2, corpus); });
}

// ---------------------------------------------------------------------------
// The start-up exchange

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(-1); }
    void reset(int f) {
        if (fd >= 0) close(fd);
        fd = f;
    }
};

int listenLoopback(int &port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&in), len) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&in), &len) != 0)
        return -1;
    port = ntohs(in.sin_port);
    return fd;
}

// The server's side of one start-up, one reply per request the library
// makes (the SSL request, the start-up packet, a password, a set-up query).
struct Startup {
    const char *sslMode;
    std::vector<Script> replies;
    bool lengthWords;
};

// A 2.0 start-up after the old-style error: accepted, then the set-up's
// version query; the encoding query's answer is the caller's.
const std::string kOldError = "E" + cstr("FATAL:  unsupported frontend protocol");
const std::string kReady2 = "R" + be32(0) + "K" + be32(5) + be32(6) + "Z";
const std::string kVersion2 = "C" + cstr("BEGIN") + "P" + cstr("blank") + "T" + be16(1) +
                              kWire2.column({"version"}) + "D" + std::string(1, '\x80') +
                              textValue2("Orvane 7.4.8 on x86") + "C" + cstr("SELECT") + "C" +
                              cstr("COMMIT") + "Z";

std::vector<Startup> startups() {
    const std::string salt("\x01\x02\x03\x04", 4);
    const Script ready3 = {msg3('R', be32(0)), msg3('S', cstr("client_encoding") + cstr("UNICODE")),
                           msg3('S', cstr("server_version") + cstr("7.4.8")),
                           msg3('K', be32(77) + be32(1234)), msg3('Z', "I")};
    const Script md5 = {msg3('R', be32(5) + salt)};
    const Script refused = {msg3('E', fields3("FATAL", "password authentication failed")),
                            msg3('R', be32(2))};
    const Script ready2 = {kReady2};
    const Script version2 = {kVersion2};
    const Script encoding2 = {"P" + cstr("blank"), "T" + be16(1) + kWire2.column({"enc"}),
                              "D" + std::string(1, '\x80') + textValue2("LATIN1"),
                              "C" + cstr("SELECT"), "Z"};
    const Script oldError = {kOldError};
    return {
        {"disable", {ready3}, true},
        {"disable", {md5, ready3}, true},
        {"disable", {{msg3('R', be32(3))}, ready3}, true},
        {"disable", {refused}, true},
        {"prefer", {{"N"}, md5, ready3}, true},
        {"prefer", {{"S"}, {"garbage that is no handshake"}}, true},
        {"require", {{"N"}}, true},
        {"prefer", {{"E"}, ready2, version2, encoding2}, false},
        {"disable", {oldError, {"R" + be32(5) + salt}, ready2, version2, encoding2}, false},
        {"disable", {oldError, {"E" + cstr("FATAL:  no such user\n")}}, false},
    };
}

// The SSL answer is one bare byte; everything else follows the protocol.
bool hasLengthWords(const Startup &startup, size_t reply) {
    return startup.lengthWords && (reply > 0 || strcmp(startup.sslMode, "disable") == 0);
}

class StartupDriver {
  public:
    StartupDriver(const std::vector<std::string> &replies, int listener)
        : replies_(replies), listener_(listener) {}

    // Answers whatever the library sent since the last call; after the last
    // reply the stream ends, so a library still waiting sees the end.
    void serve() {
        int accepted = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
        if (accepted >= 0) server_.reset(accepted);  // a retry abandons the old socket
        if (server_.fd < 0) return;
        char buf[4096];
        ssize_t got = recv(server_.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0) server_.reset(-1);  // the library closed this socket
        if (got <= 0 || next_ > replies_.size()) return;
        if (next_ < replies_.size()) {
            const std::string &reply = replies_[next_];
            sent_ += reply.size();
            (void)!send(server_.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        if (++next_ >= replies_.size()) shutdown(server_.fd, SHUT_WR);
    }

    // The library waits for more than the script holds: the stream ends.
    void endStream() {
        if (server_.fd >= 0) shutdown(server_.fd, SHUT_WR);
        next_ = replies_.size() + 1;
    }

    int fd() const { return server_.fd; }
    size_t sent() const { return sent_; }

  private:
    const std::vector<std::string> &replies_;
    int listener_;
    Fd server_;
    size_t next_ = 0;
    size_t sent_ = 0;
};

// Connects through the listener, answering with the replies, and checks how
// the start-up ended; returns that poll result.
KXpollStatus runStartup(const std::vector<std::string> &replies, const char *sslMode, int listener,
                        int port) {
    const std::string conninfo = "hostaddr=127.0.0.1 port=" + std::to_string(port) +
                                 " user=alice dbname=db password=secret sslmode=" + sslMode;
    KXconn *conn = KLconnectStart(conninfo.c_str());
    if (conn == nullptr) {
        ADD_FAILURE() << "no connection object";
        return KXPOLL_FAILED;
    }
    StartupDriver driver(replies, listener);
    KXpollStatus last = KXPOLL_WRITING;
    int quietRounds = 0;
    for (int round = 0;
         round < 2000 && quietRounds < 20 && last != KXPOLL_OK && last != KXPOLL_FAILED; ++round) {
        driver.serve();
        pollfd pfds[3] = {
            {KLsocket(conn), static_cast<short>(last == KXPOLL_READING ? POLLIN : POLLOUT), 0},
            {listener, POLLIN, 0},
            {driver.fd(), POLLIN, 0}};
        if (poll(pfds, 3, 100) == 0) {
            driver.endStream();
            ++quietRounds;
            continue;
        }
        if (pfds[0].revents != 0) last = KLconnectPoll(conn);
    }
    EXPECT_TRUE(last == KXPOLL_OK || last == KXPOLL_FAILED) << "the start-up never ended";
    if (last == KXPOLL_OK) {
        EXPECT_EQ(KLstatus(conn), KXCONN_READY);
    } else {
        EXPECT_EQ(KLstatus(conn), KXCONN_FAILED);
        EXPECT_STRNE(KLerrorMessage(conn), "");
    }
    expectBufferInProportion(conn, driver.sent());
    KLfinish(conn);
    return last;
}

void runStartupCase(uint32_t seed, const std::vector<Startup> &all, int listener, int port) {
    Rng rng(seed);
    const Startup &startup = all[static_cast<size_t>(pick(rng, static_cast<int>(all.size())))];
    // Messages of a running command may arrive in the start-up too.
    static const std::vector<Script> donors3 = replies3();
    static const std::vector<Script> donors2 = replies2();
    const std::vector<Script> &donors = startup.lengthWords ? donors3 : donors2;
    std::vector<std::string> replies;
    const int damagedReply = pick(rng, static_cast<int>(startup.replies.size()));
    for (size_t i = 0; i < startup.replies.size(); ++i) {
        Script script = startup.replies[i];
        if (static_cast<int>(i) == damagedReply)
            for (int n = 1 + pick(rng, 2); n > 0; --n)
                damageOnce(script,
                           donors[static_cast<size_t>(pick(rng, static_cast<int>(donors.size())))],
                           rng, hasLengthWords(startup, i));
        std::string bytes;
        for (const std::string &msg : script) bytes += msg;
        replies.push_back(bytes);
    }
    std::string dump;
    for (const std::string &reply : replies) dump += "| " + hexDump(reply);
    SCOPED_TRACE(std::string("ssl ") + startup.sslMode + " replies " + dump);
    runStartup(replies, startup.sslMode, listener, port);
}

class HostileStartUp : public ::testing::Test {
  protected:
    void SetUp() override {
        kltest::clearConnectionEnvironment();
        listener_.reset(listenLoopback(port_));
        ASSERT_GE(listener_.fd, 0);
    }

    Fd listener_;
    int port_ = 0;
};

TEST_F(HostileStartUp, DamagedStartUpExchanges) {
    const std::vector<Startup> all = startups();
    forEachSeed(9000, 600, [&](uint32_t seed) { runStartupCase(seed, all, listener_.fd, port_); });
}

// Regressions found by the cases above, as exact bytes.

TEST_F(HostileStartUp, SetUpAnswerTheParserGivesUpOnFailsTheStartUp) {
    // An unknown message type drops the connection in the middle of the set-up.
    Watchdog watchdog(0);
    const std::vector<std::string> replies = {kOldError, kReady2, kVersion2,
                                              "P" + cstr("blank") + "\xe1"};
    EXPECT_EQ(runStartup(replies, "disable", listener_.fd, port_), KXPOLL_FAILED);
}

TEST_F(HostileStartUp, CopyAnswerToTheEncodingQueryFailsTheStartUp) {
    // Only the COPY functions could end it, so the set-up can never finish.
    Watchdog watchdog(0);
    const std::vector<std::string> replies = {kOldError, kReady2, kVersion2,
                                              "P" + cstr("blank") + "G"};
    EXPECT_EQ(runStartup(replies, "disable", listener_.fd, port_), KXPOLL_FAILED);
}

TEST_F(HostileStartUp, RowWithoutDescriptionInTheSetUpFailsWithItsText) {
    // The input goes with the connection; the failure must still say why.
    Watchdog watchdog(0);
    const std::vector<std::string> replies = {
        kOldError, kReady2, kVersion2,
        "P" + cstr("blank") + "D\x80" + be32(10) + "LATIN1" + "C" + cstr("SELECT") + "Z"};
    EXPECT_EQ(runStartup(replies, "disable", listener_.fd, port_), KXPOLL_FAILED);
}

TEST(HostileQuery, ColumnNumberOfACopyResultIsNotFound) {
    kltest::ScriptedPeer peer;
    kltest::ConnPtr conn = kltest::openTestConn(peer);
    peer.send(msg3('H', std::string(1, '\0') + be16(2) + be16(0) + be16(0)));
    kltest::ResultPtr res(KLexec(conn.get(), "copy t to stdout"));
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_COPY_OUT);
    EXPECT_EQ(KLnfields(res.get()), 2);
    EXPECT_EQ(KLfnumber(res.get(), "a"), -1);
}

}  // namespace
