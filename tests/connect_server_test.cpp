// Connecting end to end against the bundled test server: every
// authentication method under both protocols and both transports, the SSL
// modes against each answer to the SSL request, the fallback to protocol 2.0
// with its set-up commands, the non-blocking connect, resets, Terminate and
// the connect time-out.
#include "kl_connect.h"
#include "kl_io.h"
#include "kl_result.h"
#include "kl_secure.h"
#include "test_server.h"
#include "tls_peer.h"
#include "test_conn.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using kltest::driveWithPoll;
using kltest::TestServer;
using kltest::TestServerOptions;

using Conn = kltest::AppConnPtr;
using Result = kltest::ResultPtr;

// Fixture for every test that connects to a TestServer. Tests set KX* variables with setenv and
// never unset them, so SetUp clears the connection environment first; otherwise one test's KXHOST
// or KXDATESTYLE would feed the next test's conninfo defaults.
class ConnectServer : public ::testing::Test {
  protected:
    void SetUp() override { kltest::clearConnectionEnvironment(); }

    // Builds a TCP conninfo for the loopback address and the server's port. The `more` text is
    // appended verbatim, so callers quote values themselves, for example password='pw one' for a
    // value with a space.
    static std::string tcp(const TestServer &server, const std::string &more) {
        return "host=127.0.0.1 port=" + std::to_string(server.port()) + " dbname=db " + more;
    }
    // Builds the same conninfo with host set to the server's socket directory instead of an
    // address, so the connection goes over the local transport; the port is still passed.
    static std::string local(const TestServer &server, const std::string &more) {
        return "host=" + server.socketDir() + " port=" + std::to_string(server.port()) +
               " dbname=db " + more;
    }
};

// The connection answers a query: it really is ready. A program run
// meanwhile would not inherit its socket.
void expectWorks(KXconn *conn) {
    // Status is checked first and fatally, so a failed connect reports its error text and skips
    // the socket and query checks.
    ASSERT_EQ(KLstatus(conn), KXCONN_READY) << KLerrorMessage(conn);
    // The socket must be absent from the descriptors a started program would inherit, so it is
    // expected to be closed on exec.
    EXPECT_EQ(kltest::inheritableDescriptors().count(KLsocket(conn)), 0u);
    // A real round trip: the server's answer 42 shows that the query went out and the result came
    // back.
    Result res(KLexec(conn, "select 6 * 7"));
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_TUPLES_OK) << KLerrorMessage(conn);
    EXPECT_STREQ(KLgetvalue(res.get(), 0, 0), "42");
}

// What the server recorded on its n-th connection once it ends with the
// suffix, or all of it after a bounded wait: the server records as it reads.
std::string recordedEndingWith(const TestServer &server, int n, const std::string &suffix) {
    std::string bytes;
    // Polls the recording up to 500 times, 10 ms apart, about 5 s in all. On time-out it returns
    // whatever was recorded, and the caller's own checks then report the mismatch.
    for (int i = 0; i < 500; ++i) {
        bytes = server.received(n);
        // The size test comes first so substr never gets a start past the end; an empty suffix
        // matches on the first pass.
        if (bytes.size() >= suffix.size() && bytes.substr(bytes.size() - suffix.size()) == suffix)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return bytes;
}

// ---------------------------------------------------------------------------
// Authentication

TEST_F(ConnectServer, EveryMethodUnderBothProtocolsOverBothTransports) {
    // Entries read as user:method:password and pair with the users table below; the trusted user
    // has no password, so it connects with password=''.
    const TestServerOptions base{.users = {"plain:password:pw one", "crypted:crypt:pw two",
                                           "hashed:md5:pw three", "trusted:trust"}};
    const struct {
        const char *user;
        const char *password;
    } users[] = {
        {"plain", "pw one"}, {"crypted", "pw two"}, {"hashed", "pw three"}, {"trusted", ""}};
    // The whole matrix runs against a 3.0 server and a 2.0-only server: 4 users times 2 transports
    // times 2 protocols, 16 connections in all.
    for (bool protocol2 : {false, true}) {
        TestServerOptions options = base;
        options.protocol2Only = protocol2;
        TestServer server(options);
        ASSERT_TRUE(server.ok()) << server.error();
        for (const auto &u : users) {
            for (bool viaTcp : {true, false}) {
                SCOPED_TRACE(std::string(u.user) + (protocol2 ? " 2.0" : " 3.0") +
                             (viaTcp ? " tcp" : " local"));
                // The password is quoted because "pw one" and the others contain spaces.
                const std::string more =
                    std::string("user=") + u.user + " password='" + u.password + "'";
                Conn conn(KLconnectdb((viaTcp ? tcp(server, more) : local(server, more)).c_str()));
                expectWorks(conn.get());
                // Against the protocol2Only server the client must have fallen back to 2,
                // otherwise it stays on 3.
                EXPECT_EQ(KLprotocolVersion(conn.get()), protocol2 ? 2 : 3);
            }
        }
    }
}

TEST_F(ConnectServer, WrongOrMissingPasswordFailsWithoutShowingIt) {
    for (bool protocol2 : {false, true}) {
        // Both users share the password "right", so for each method only the wrong-password path
        // varies.
        TestServer server(
            {.users = {"hashed:md5:right", "plain:password:right"}, .protocol2Only = protocol2});
        ASSERT_TRUE(server.ok()) << server.error();
        for (const char *user : {"hashed", "plain"}) {
            SCOPED_TRACE(std::string(user) + (protocol2 ? " 2.0" : " 3.0"));
            Conn conn(KLconnectdb(
                tcp(server, std::string("user=") + user + " password=Wr0ngSecret").c_str()));
            EXPECT_EQ(KLstatus(conn.get()), KXCONN_FAILED);
            const std::string text = KLerrorMessage(conn.get());
            EXPECT_NE(text, "");
            // The error text must be present and must not echo the password that was sent.
            EXPECT_EQ(text.find("Wr0ngSecret"), std::string::npos) << text;

            // With no password at all, the text is the same fixed line for both methods and both
            // protocols.
            Conn none(KLconnectdb(tcp(server, std::string("user=") + user).c_str()));
            EXPECT_STREQ(KLerrorMessage(none.get()), "fe_sendauth: no password supplied\n");
        }
    }
}

TEST_F(ConnectServer, UnsupportedRequestCodeIsRefused) {
    // defaultAuth "2" makes the server ask for authentication request code 2, which the client
    // names in its refusal.
    TestServer server({.defaultAuth = "2"});
    ASSERT_TRUE(server.ok()) << server.error();
    // sslmode=disable keeps an SSL exchange from coming before the authentication request.
    Conn conn(KLconnectdb(tcp(server, "user=u sslmode=disable").c_str()));
    EXPECT_STREQ(KLerrorMessage(conn.get()), "Kerberos 5 authentication not supported\n");
}

// ---------------------------------------------------------------------------
// SSL modes against the server's three answers

class ConnectSsl : public ConnectServer {
  protected:
    // Runs once for all ConnectSsl tests. dir_ keeps the CA-signed certificate and key until
    // TearDownTestSuite removes the directory.
    static void SetUpTestSuite() {
        // The SSL files live under the real user's home; a root.crt there
        // would make the test's certificates fail verification.
        if (passwd *pw = getpwuid(getuid())) {
            struct stat st;
            // Only records whether ~/.orvane/root.crt exists. Tests that expect an SSL connection
            // without verification skip when it does.
            homeHasRootCert_ =
                stat((std::string(pw->pw_dir) + "/.orvane/root.crt").c_str(), &st) == 0;
        }
        // mkdtemp rewrites the XXXXXX of templ in place, so templ must be a writable array; dir_
        // copies the result before templ goes out of scope.
        char templ[] = "/tmp/kxssl.XXXXXX";
        dir_ = mkdtemp(templ);
        kltest::Identity ca = kltest::makeCa("test ca");
        kltest::Identity cert = kltest::makeCert(ca, {"127.0.0.1", {}, {"127.0.0.1"}, ""});
        ASSERT_TRUE(kltest::writeCertPem(dir_ + "/server.crt", cert.cert.get()));
        ASSERT_TRUE(kltest::writeKeyPem(dir_ + "/server.key", cert.key.get()));
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    // Options for a server whose reply to the SSL request is `answer` ("on", "off" or "error" in
    // these tests), using the suite's certificate and key.
    static TestServerOptions serverAnswering(const std::string &answer) {
        return {.ssl = answer, .sslCert = dir_ + "/server.crt", .sslKey = dir_ + "/server.key"};
    }

    static inline std::string dir_;
    static inline bool homeHasRootCert_ = false;
};

TEST_F(ConnectSsl, ModesAgainstEachAnswer) {
    if (homeHasRootCert_) GTEST_SKIP() << "a root.crt in the user's home would verify the server";
    const std::string required = "server does not support SSL, but SSL was required\n";
    // kSsl means the connection works over SSL on 3.0, kPlain3 means it works without SSL on 3.0,
    // kPlain2 means it works without SSL after falling back to 2.0, and kFails means it fails with
    // the `required` text.
    enum Outcome { kSsl, kPlain3, kPlain2, kFails };
    // Per the table, disable and allow give plain 3.0 for every answer. Prefer and require use SSL
    // on "on". On "error", prefer falls back to 2.0 and require fails, and require also fails on
    // "off".
    const struct {
        const char *answer;
        const char *mode;
        Outcome outcome;
    } cases[] = {
        {"on", "disable", kPlain3}, {"off", "disable", kPlain3}, {"error", "disable", kPlain3},
        {"on", "allow", kPlain3},   {"off", "allow", kPlain3},   {"error", "allow", kPlain3},
        {"on", "prefer", kSsl},     {"off", "prefer", kPlain3},  {"error", "prefer", kPlain2},
        {"on", "require", kSsl},    {"off", "require", kFails},  {"error", "require", kFails},
    };
    // One server per answer. The filter below picks the four cases for that answer, so each server
    // sees each mode once.
    for (const char *answer : {"on", "off", "error"}) {
        TestServer server(serverAnswering(answer));
        ASSERT_TRUE(server.ok()) << server.error();
        for (const auto &c : cases) {
            if (std::string(c.answer) != answer) continue;
            SCOPED_TRACE(std::string(c.answer) + " " + c.mode);
            Conn conn(KLconnectdb(tcp(server, std::string("user=u sslmode=") + c.mode).c_str()));
            if (c.outcome == kFails) {
                EXPECT_EQ(KLstatus(conn.get()), KXCONN_FAILED);
                EXPECT_EQ(KLerrorMessage(conn.get()), required);
                continue;
            }
            expectWorks(conn.get());
            // KLgetssl is non-null exactly when an SSL connection is expected.
            EXPECT_EQ(KLgetssl(conn.get()) != nullptr, c.outcome == kSsl);
            EXPECT_EQ(KLprotocolVersion(conn.get()), c.outcome == kPlain2 ? 2 : 3);
        }
    }
}

TEST_F(ConnectSsl, ResetNeverConnectsWithAnSslModeThatFailedItsCheck) {
    TestServerOptions options = serverAnswering("off");
    options.record = true;
    TestServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    // The check on the sslmode value is case-sensitive, so "Require" is rejected before any
    // connect is tried.
    const std::string invalid = "invalid sslmode value: \"Require\"\n";
    Conn conn(KLconnectdb(tcp(server, "user=u sslmode=Require").c_str()));
    EXPECT_EQ(KLerrorMessage(conn.get()), invalid);
    // KLreset after a failed option check leaves the status failed with the same message, and
    // KLresetStart refuses with 0.
    KLreset(conn.get());
    EXPECT_EQ(KLstatus(conn.get()), KXCONN_FAILED);
    EXPECT_EQ(KLerrorMessage(conn.get()), invalid);
    EXPECT_EQ(KLresetStart(conn.get()), 0);
    // The connection is released and the server stopped first, so the recording is final; an empty
    // first recording means no attempt was made.
    conn.reset();
    server.stop();
    EXPECT_EQ(server.received(1), "");  // no attempt reached the server
}

TEST_F(ConnectSsl, ResetOfAnSslConnectionNegotiatesAgain) {
    if (homeHasRootCert_) GTEST_SKIP() << "a root.crt in the user's home would verify the server";
    TestServer server(serverAnswering("on"));
    ASSERT_TRUE(server.ok()) << server.error();
    // After the reset the connection must negotiate SSL again under require; the check after it
    // confirms the SSL object is back.
    Conn conn(KLconnectdb(tcp(server, "user=u sslmode=require").c_str()));
    expectWorks(conn.get());
    KLreset(conn.get());
    expectWorks(conn.get());
    EXPECT_NE(KLgetssl(conn.get()), nullptr);
}

TEST_F(ConnectSsl, PreferRetriesWithoutSslOnceWhenTheSslAttemptIsRejected) {
    if (homeHasRootCert_) GTEST_SKIP() << "a root.crt in the user's home would verify the server";
    TestServerOptions options = serverAnswering("on");
    options.users = {"u:password:right"};
    options.record = true;
    TestServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    // The wrong password fails the SSL attempt at authentication. prefer then retries once without
    // SSL, and that attempt fails too.
    Conn conn(KLconnectdb(tcp(server, "user=u password=wrong sslmode=prefer").c_str()));
    EXPECT_EQ(KLstatus(conn.get()), KXCONN_FAILED);
    // The attempt left on the connection is the plain one, so it carries no SSL.
    EXPECT_EQ(KLgetssl(conn.get()), nullptr);
    conn.reset();
    server.stop();
    // The SSL attempt, then one plain attempt on a new connection, no third.
    EXPECT_EQ(server.received(1).substr(0, 8), std::string("\0\0\0\x08\x04\xd2\x16\x2f", 8));
    // Bytes 4 to 7 of the second connection's startup packet carry the protocol version, here 3.0;
    // nothing must arrive on a third connection.
    EXPECT_EQ(server.received(2).substr(4, 4), std::string("\0\3\0\0", 4));
    EXPECT_EQ(server.received(3), "");
}

// ---------------------------------------------------------------------------
// Protocol 2.0 fallback and set-up

TEST_F(ConnectServer, OldServerGetsProtocolTwoAndTheSetUpCommands) {
    // The server accepts only 2.0, so the client's 3.0 startup is refused and it connects a second
    // time with 2.0.
    TestServer server({.protocol2Only = true, .record = true});
    ASSERT_TRUE(server.ok()) << server.error();
    // These values must reach the server as SET commands: "it's" gets its quote doubled and
    // "Default" goes out as the keyword DEFAULT, as the expected commands show.
    setenv("KXDATESTYLE", "it's", 1);
    setenv("KXGEQO", "Default", 1);
    Conn conn(KLconnectdb(tcp(server, "user=u sslmode=disable").c_str()));
    expectWorks(conn.get());
    EXPECT_EQ(KLprotocolVersion(conn.get()), 2);
    EXPECT_STREQ(KLparameterStatus(conn.get(), "server_version"), "7.4.8");
    EXPECT_NE(KLparameterStatus(conn.get(), "client_encoding"), nullptr);
    // Releasing the connection sends the 2.0 Terminate that the last check looks for.
    conn.reset();

    // The first connection tried 3.0; the second one ran the set-up.
    const std::string first = server.received(1);
    // Guards substr(4, 4), which reads the version field of the startup packet.
    ASSERT_GE(first.size(), 8u);
    EXPECT_EQ(first.substr(4, 4), std::string("\0\3\0\0", 4));
    // Waits for the trailing "X", because the server records while it reads.
    const std::string second = recordedEndingWith(server, 2, "X");
    // The test treats the first 296 bytes of the second recording as the startup packet and looks
    // for commands only after them.
    ASSERT_GE(second.size(), 296u);
    EXPECT_EQ(second.substr(4, 4), std::string("\0\2\0\0", 4));
    const std::string commands = second.substr(296);
    // Each query goes out as 'Q', its text and a NUL. The search appends the NUL, so a command
    // does not match inside a longer one.
    const std::string expected[] = {"QSET datestyle = 'it''s'", "QSET geqo = DEFAULT",
                                    "Qbegin; select version(); end", "Qselect kx_client_encoding()",
                                    "Qselect 6 * 7"};
    // `at` moves to each match, so the commands must appear in this order. A missing one is
    // reported but leaves `at` unchanged, so the later ones are still searched for.
    size_t at = 0;
    for (const std::string &command : expected) {
        size_t found = commands.find(command + std::string(1, '\0'), at);
        EXPECT_NE(found, std::string::npos) << command;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(commands.substr(commands.size() - 1), "X");  // the 2.0 Terminate
}

// ---------------------------------------------------------------------------
// Non-blocking connect, reset and Terminate

TEST_F(ConnectServer, NonBlockingConnectAndResetsOverBothTransports) {
    // An md5 user takes the password exchange through the polling path, and recording lets the
    // Terminates be checked at the end.
    TestServer server({.users = {"u:md5:pw"}, .record = true});
    ASSERT_TRUE(server.ok()) << server.error();
    // Each transport opens three server connections: the initial connect, KLresetStart, and
    // KLreset.
    int connections = 0;
    for (bool viaTcp : {true, false}) {
        SCOPED_TRACE(viaTcp ? "tcp" : "local");
        const std::string more = "user=u password=pw";
        // KLconnectStart returns before the handshake is done, so the status must be neither
        // failed nor ready yet.
        Conn conn(KLconnectStart((viaTcp ? tcp(server, more) : local(server, more)).c_str()));
        ASSERT_NE(KLstatus(conn.get()), KXCONN_FAILED) << KLerrorMessage(conn.get());
        EXPECT_NE(KLstatus(conn.get()), KXCONN_READY);
        // driveWithPoll carries the handshake on with the given poll function and must end in
        // KXPOLL_OK.
        ASSERT_EQ(driveWithPoll(conn.get(), KLconnectPoll), KXPOLL_OK)
            << KLerrorMessage(conn.get());
        expectWorks(conn.get());

        const int firstPid = KLbackendPID(conn.get());
        ASSERT_EQ(KLresetStart(conn.get()), 1) << KLerrorMessage(conn.get());
        ASSERT_EQ(driveWithPoll(conn.get(), KLresetPoll), KXPOLL_OK) << KLerrorMessage(conn.get());
        expectWorks(conn.get());

        KLreset(conn.get());
        expectWorks(conn.get());
        // A full reset must reach a new backend process, so the PID differs from the one taken
        // before the two resets.
        EXPECT_NE(KLbackendPID(conn.get()), firstPid);
        conn.reset();
        connections += 3;
    }
    // Every connection ended with the 3.0 Terminate.
    for (int n = 1; n <= connections; ++n) {
        // 'X' followed by the length 4 is the 3.0 Terminate; each connection must end with it.
        const std::string bytes = recordedEndingWith(server, n, std::string("X\0\0\0\4", 5));
        ASSERT_GE(bytes.size(), 5u) << n;
        EXPECT_EQ(bytes.substr(bytes.size() - 5), std::string("X\0\0\0\4", 5)) << n;
    }
}

TEST_F(ConnectServer, SetdbLoginFillsWhatItIsNotGivenFromTheEnvironment) {
    TestServer server({.users = {"envuser:password:envpw"}});
    ASSERT_TRUE(server.ok()) << server.error();
    setenv("KXHOST", "127.0.0.1", 1);
    setenv("KXPORT", std::to_string(server.port()).c_str(), 1);
    setenv("KXUSER", "envuser", 1);
    setenv("KXPASSWORD", "envpw", 1);
    // Null and empty arguments both count as not given here: host, port, user and password all
    // come from the KX* variables, or the connect would not work.
    Conn conn(KLsetdbLogin(nullptr, "", nullptr, "", "mydb", nullptr, ""));
    expectWorks(conn.get());
    EXPECT_STREQ(KLdb(conn.get()), "mydb");
    EXPECT_STREQ(KLuser(conn.get()), "envuser");

    // Arguments win over the environment.
    Conn wrong(KLsetdbLogin(nullptr, nullptr, nullptr, nullptr, "mydb", nullptr, "not it"));
    EXPECT_EQ(KLstatus(wrong.get()), KXCONN_FAILED);
}

// ---------------------------------------------------------------------------
// The connect time-out against a server that never answers

TEST_F(ConnectServer, NoTimeoutMeansNoLimit) {
    // "0", "-1" and the unparsable "abc" must each mean no limit at all.
    for (const char *timeout : {"0", "-1", "abc"}) {
        SCOPED_TRACE(timeout);
        // The script makes the server read the startup packet and then stall, never answering.
        TestServer server({.script = "read-startup\nstall\n"});
        ASSERT_TRUE(server.ok()) << server.error();
        const std::string conninfo =
            tcp(server, std::string("user=u sslmode=disable connect_timeout=") + timeout);
        // The connect blocks, so it runs on another thread. conninfo is captured by reference and
        // stays alive until get() below.
        auto connecting = std::async(std::launch::async,
                                     [&conninfo] { return Conn(KLconnectdb(conninfo.c_str())); });
        // Longer than any limit these values could be mistaken for.
        EXPECT_EQ(connecting.wait_for(std::chrono::milliseconds(1200)),
                  std::future_status::timeout);
        // Stopping the server closes its end, which must end the blocked connect with a failure
        // other than a time-out.
        server.stop();  // the server goes, and the connect ends with it
        ASSERT_EQ(connecting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        Conn conn = connecting.get();
        EXPECT_EQ(KLstatus(conn.get()), KXCONN_FAILED);
        EXPECT_STRNE(KLerrorMessage(conn.get()), "timeout expired\n");
    }
}

}  // namespace
