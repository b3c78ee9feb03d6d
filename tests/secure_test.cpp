// Secure transport: plain and TLS reads and writes with their error rows, the
// non-blocking handshake against an in-process TLS server, server and host
// verification, the client certificate callback and the Diffie-Hellman
// parameter sources.
#include "kl_connect.h"
#include "kl_io.h"
#include "kl_secure.h"
#include "kl_testing.h"
#include "test_conn.h"
#include "tls_peer.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <thread>
#include <utility>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The library finds the SSL files under the real user's home directory; this
// program wraps the user lookup at link time to point it at a test folder.
namespace {
// Home directory the wrapped user lookup reports; empty leaves the real one.
std::string gHome;
// When set, the user lookup reports success with no entry.
bool gNoUser = false;
// The client SSL object whose SSL_write calls are counted, and the count.
std::atomic<SSL *> gCountedSsl{nullptr};
std::atomic<int> gSslWrites{0};
// OpenSSL's object constructors fail, as they do when memory runs out; per
// thread, so that the in-process TLS server goes on.
thread_local bool gFailSslNew = false;
thread_local bool gFailContextNew = false;

// Queues the malloc-failure reason that a real allocation failure would leave, so the library's
// text reads "malloc failure", and returns nullptr for the failing constructor.
std::nullptr_t outOfMemory() {
    ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
    return nullptr;
}
}  // namespace

extern "C" int __real_SSL_write(SSL *ssl, const void *buf, int num);
// Stands in for SSL_write through the linker's wrap option; it counts only calls on gCountedSsl
// and then forwards every call.
extern "C" int __wrap_SSL_write(SSL *ssl, const void *buf, int num) {
    if (ssl == gCountedSsl) ++gSslWrites;
    return __real_SSL_write(ssl, buf, num);
}
extern "C" SSL *__real_SSL_new(SSL_CTX *ctx);
extern "C" SSL *__wrap_SSL_new(SSL_CTX *ctx) {
    return gFailSslNew ? outOfMemory() : __real_SSL_new(ctx);
}
extern "C" SSL_CTX *__real_SSL_CTX_new(const SSL_METHOD *method);
extern "C" SSL_CTX *__wrap_SSL_CTX_new(const SSL_METHOD *method) {
    return gFailContextNew ? outOfMemory() : __real_SSL_CTX_new(method);
}

extern "C" int __real_getpwuid_r(uid_t uid, passwd *pwd, char *buf, size_t buflen, passwd **result);
// With gNoUser the lookup succeeds without an entry; otherwise the real entry gets its home
// pointed at gHome's buffer, which must stay unchanged while the library uses it.
extern "C" int __wrap_getpwuid_r(uid_t uid, passwd *pwd, char *buf, size_t buflen,
                                 passwd **result) {
    if (gNoUser) {
        *result = nullptr;
        return 0;
    }
    int rc = __real_getpwuid_r(uid, pwd, buf, buflen, result);
    if (rc == 0 && *result != nullptr && !gHome.empty()) pwd->pw_dir = gHome.data();
    return rc;
}

namespace {

using kltest::AfterHandshake;
using kltest::CertNames;
using kltest::Identity;
using kltest::TlsServer;
using kltest::TlsServerOptions;
namespace fs = std::filesystem;

// Limit in milliseconds for each poll and for a whole handshake.
constexpr int kWaitMs = 10000;

using kltest::ConnPtr;

std::string errorText(const KXconn *conn) {
    return conn->errorText.text;
}

// SIGPIPE deliveries seen by the handler the tests install.
volatile sig_atomic_t gSigpipes = 0;
// Does nothing but bump a volatile sig_atomic_t, which is all a signal handler may safely touch
// here.
void countSigpipe(int, siginfo_t *, void *) {
    gSigpipes = gSigpipes + 1;
}

// Installs a counting SIGPIPE handler with distinctive flags and checks at
// the end that nothing changed it.
class SigpipeWatch {
  public:
    // SA_SIGINFO, SA_RESTART and SIGUSR2 in the mask mark this handler, so expectUntouched can
    // tell if the library replaced or changed it.
    SigpipeWatch() {
        struct sigaction act {};
        act.sa_sigaction = countSigpipe;
        act.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&act.sa_mask);
        sigaddset(&act.sa_mask, SIGUSR2);
        sigaction(SIGPIPE, &act, &previous_);
        gSigpipes = 0;
    }
    // Puts back whatever handler was there before the test.
    ~SigpipeWatch() { sigaction(SIGPIPE, &previous_, nullptr); }
    void expectUntouched() const {
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        EXPECT_EQ(now.sa_sigaction, countSigpipe);
        EXPECT_EQ(now.sa_flags & (SA_SIGINFO | SA_RESTART), SA_SIGINFO | SA_RESTART);
        EXPECT_TRUE(sigismember(&now.sa_mask, SIGUSR2));
        EXPECT_EQ(gSigpipes, 0);
    }

  private:
    struct sigaction previous_ {};
};

// True only when poll reports the fd ready within kWaitMs; a timeout or an error gives false.
bool waitFd(int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, kWaitMs) == 1;
}

// Both ends of a TCP connection on loopback: {client, server}, or -1s.
std::pair<int, int> loopbackPair() {
    // The zeroed address has port 0, so bind picks a free port and getsockname reads it back for
    // the connect. The listener is closed either way; on any failure one or both ends stay -1.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int client = -1, server = -1;
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            server = accept(listener, nullptr, nullptr);
    }
    close(listener);
    return {client, server};
}

// ---------------------------------------------------------------------------
// Plain sockets

class PlainTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        // Non-blocking pair: fds_[0] becomes the connection's socket, fds_[1] is the test's end.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
        conn_.reset(makeEmptyKXconn());
        ASSERT_NE(conn_, nullptr);
        conn_->socketFd = fds_[0];
    }
    void TearDown() override {
        // Tests that close the peer set it to -1 so it is not closed twice.
        if (fds_[1] >= 0) close(fds_[1]);
    }
    int fds_[2] = {-1, -1};
    ConnPtr conn_;
};

TEST_F(PlainTransport, MovesBytesBothWaysAndKeepsTheSystemCallRows) {
    ASSERT_EQ(klsecure_write(conn_.get(), "hello", 5), 5);
    char buf[16];
    ASSERT_EQ(recv(fds_[1], buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    errno = 0;
    // With nothing to read, the non-blocking socket gives -1 and the read leaves errno at EAGAIN.
    EXPECT_EQ(klsecure_read(conn_.get(), buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);

    ASSERT_EQ(send(fds_[1], "abc", 3, 0), 3);
    EXPECT_EQ(klsecure_read(conn_.get(), buf, sizeof buf), 3);

    close(fds_[1]);
    fds_[1] = -1;
    EXPECT_EQ(klsecure_read(conn_.get(), buf, sizeof buf), 0);  // end of file
    // No TLS was set up, so the connection has no SSL object.
    EXPECT_EQ(KLgetssl(conn_.get()), nullptr);
}

TEST_F(PlainTransport, WriteToClosedPeerGivesEpipeWithoutSignal) {
    SigpipeWatch watch;
    close(fds_[1]);
    fds_[1] = -1;
    errno = 0;
    // Writing to a closed peer fails with EPIPE; the watch then checks that no SIGPIPE arrived and
    // that the handler is as installed.
    EXPECT_EQ(klsecure_write(conn_.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    watch.expectUntouched();
}

TEST(PlainTransportTcp, ResetByPeerGivesEconnreset) {
    auto [client, server] = loopbackPair();
    ASSERT_GE(server, 0);
    // Linger on with a zero timeout makes close send a reset instead of an orderly end.
    linger hard{1, 0};
    setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(server);

    ConnPtr conn(makeEmptyKXconn());
    conn->socketFd = client;
    // Waits until the reset has arrived, so the read sees it instead of EAGAIN.
    ASSERT_TRUE(waitFd(client, POLLIN));
    char buf[8];
    errno = 0;
    EXPECT_EQ(klsecure_read(conn.get(), buf, sizeof buf), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(KLgetssl, NullConnectionGivesNull) {
    EXPECT_EQ(KLgetssl(nullptr), nullptr);
}

TEST(SSLerrmessage, EmptyQueueAndCodeWithoutReason) {
    ERR_clear_error();
    EXPECT_STREQ(SSLerrmessage(), "No SSL error reported");
    // A user-library code has no reason text, so SSLerrmessage falls back to the number and takes
    // the code off the queue.
    ERR_raise(ERR_LIB_USER, 77);
    unsigned long code = ERR_peek_error();
    EXPECT_EQ(std::string(SSLerrmessage()), "SSL error code " + std::to_string(code));
    EXPECT_EQ(ERR_peek_error(), 0UL);  // the code was taken off the queue
}

// ---------------------------------------------------------------------------
// TLS: a fresh context and a fresh home directory for every test

// One authority and the server certificates the tests present.
struct Pki {
    // strangerServer is signed by otherCa, so a root list holding only ca refuses it; both servers
    // name localhost and 127.0.0.1.
    Identity ca = kltest::makeCa("Test Root");
    Identity otherCa = kltest::makeCa("Other Root");
    Identity server =
        kltest::makeCert(ca, CertNames{"localhost", {"localhost"}, {"127.0.0.1"}, {}});
    Identity strangerServer =
        kltest::makeCert(otherCa, CertNames{"localhost", {"localhost"}, {"127.0.0.1"}, {}});
    Identity client = kltest::makeCert(ca, CertNames{"client", {}, {}, {}});
    Identity otherClient = kltest::makeCert(ca, CertNames{"other client", {}, {}, {}});
};

const Pki &pki() {
    static const Pki *made = new Pki;  // made once; the keys cost time
    return *made;
}

class Tls : public ::testing::Test {
  protected:
    // Each test gets a fresh temporary home with its own folder; gHome must be set before any
    // connection runs, because the wrapped user lookup reads it.
    void SetUp() override {
        char pattern[] = "/tmp/kl_secure_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        gHome = pattern;
        gNoUser = false;
        fs::create_directory(dir());
    }
    void TearDown() override {
        fs::remove_all(gHome);
        gHome.clear();
        gNoUser = false;
    }

    // The folder under the home where the tests place root.crt, orvane.crt, orvane.key and the dh
    // files.
    static std::string dir() { return gHome + "/.orvane"; }
    static std::string file(const char *name) { return dir() + "/" + name; }

    static void trust(const Identity &ca) {
        ASSERT_TRUE(kltest::writeCertPem(file("root.crt"), ca.cert.get()));
    }
    // 0600 by default; cases pass looser modes to reach the permission refusal.
    static void installClientCert(const Identity &id, mode_t keyMode = 0600) {
        ASSERT_TRUE(kltest::writeCertPem(file("orvane.crt"), id.cert.get()));
        ASSERT_TRUE(kltest::writeKeyPem(file("orvane.key"), id.key.get()));
        ASSERT_EQ(chmod(file("orvane.key").c_str(), keyMode), 0);
    }

    // A connection on a fresh socket to the server, asking for the host.
    static ConnPtr connectTo(const TlsServer &server, const char *host = "localhost",
                             const char *hostaddr = nullptr) {
        ConnPtr conn(makeEmptyKXconn());
        conn->socketFd = server.connectClient();
        // Either name may be left unset, so a case can match by address alone.
        if (host != nullptr) conn->hostName = strdup(host);
        if (hostaddr != nullptr) conn->hostAddress = strdup(hostaddr);
        return conn;
    }

    // Sets up the context and drives the handshake by poll until it ends.
    static KXpollStatus handshake(KXconn *conn) {
        // klsecure_initialize has to succeed before the first klsecure_open_client. Each step that
        // asks to read or write waits on the socket, and the loop ends on any other status or at
        // the deadline.
        if (klsecure_initialize(conn) != 0) return KXPOLL_FAILED;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            KXpollStatus step = klsecure_open_client(conn);
            if (step != KXPOLL_READING && step != KXPOLL_WRITING) return step;
            if (std::chrono::steady_clock::now() > deadline ||
                !waitFd(conn->socketFd, step == KXPOLL_READING ? POLLIN : POLLOUT)) {
                ADD_FAILURE() << "handshake did not end";
                return KXPOLL_FAILED;
            }
        }
    }

    // Reads until something other than "nothing for now" comes back.
    static ssize_t readSome(KXconn *conn, char *buf, size_t len) {
        // A 0 from klsecure_read means nothing yet, so it waits for the socket and tries again, up
        // to 100 times; data or -1 is returned at once.
        for (int i = 0; i < 100; ++i) {
            ssize_t n = klsecure_read(conn, buf, len);
            if (n != 0) return n;
            if (!waitFd(conn->socketFd, POLLIN)) break;
        }
        ADD_FAILURE() << "read did not end";
        return 0;
    }
};

TEST_F(Tls, WithoutRootListAnyServerIsAcceptedAndDataFlows) {
    TlsServer server(pki().strangerServer, {});
    // With no root.crt the stranger's certificate and a host it does not name both pass.
    ConnPtr conn = connectTo(server, "some.other.host");
    ASSERT_EQ(handshake(conn.get()), KXPOLL_OK) << errorText(conn.get());
    EXPECT_EQ(KLgetssl(conn.get()), conn->sslHandle);
    EXPECT_NE(conn->peerCert, nullptr);
    EXPECT_STREQ(conn->peerCommonName, "localhost");
    EXPECT_STREQ(conn->peerSubject, "/CN=localhost");

    ASSERT_EQ(klsecure_write(conn.get(), "ping", 4), 4);
    char buf[16];
    ASSERT_EQ(readSome(conn.get(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    klsecure_close(conn.get());
    EXPECT_EQ(KLgetssl(conn.get()), nullptr);
    EXPECT_EQ(conn->peerCert, nullptr);
    EXPECT_STREQ(conn->peerCommonName, "localhost");  // kept after close
}

// Bytes OpenSSL holds decrypted count as readable though the socket is
// empty; an SSL read that finds nothing is "nothing for now", never a loss.
TEST_F(Tls, BufferedReaderSeesBytesHeldInsideSsl) {
    TlsServer server(pki().server, {});
    ConnPtr conn = connectTo(server);
    ASSERT_EQ(handshake(conn.get()), KXPOLL_OK) << errorText(conn.get());
    ASSERT_EQ(klsecure_write(conn.get(), "ping", 4), 4);
    char first;
    ASSERT_EQ(readSome(conn.get(), &first, 1), 1);
    // One of the four bytes is read; the other three sit decrypted inside SSL while the socket
    // itself is empty, as the zero-timeout poll shows.
    ASSERT_EQ(SSL_pending(conn->sslHandle), 3);
    pollfd p{conn->socketFd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 0);
    EXPECT_EQ(klReadReady(conn.get()), 1);

    const KXconnStatus status = conn->connStatus;
    EXPECT_EQ(klReadData(conn.get()), 1);
    EXPECT_EQ(std::string(conn->inBuf, static_cast<size_t>(conn->inFilled)), "ing");
    // The second read finds nothing and returns 0 without failing the connection or closing its
    // socket.
    EXPECT_EQ(klReadData(conn.get()), 0);
    EXPECT_EQ(conn->connStatus, status);
    EXPECT_GE(conn->socketFd, 0);
    klsecure_close(conn.get());
}

TEST_F(Tls, NegotiatesBothEndsOfTheVersionRange) {
    // Each pass fixes the server to a single version, so the handshake must reach both ends of the
    // client's range.
    for (int version : {TLS1_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        TlsServerOptions options;
        options.minVersion = options.maxVersion = version;
        TlsServer server(pki().server, options);
        ConnPtr conn = connectTo(server);
        ASSERT_EQ(handshake(conn.get()), KXPOLL_OK) << errorText(conn.get());
        EXPECT_EQ(SSL_version(KLgetssl(conn.get())), version);
    }
}

TEST_F(Tls, RootListDecidesWhichServersPass) {
    trust(pki().ca);
    {
        TlsServer server(pki().server, {});
        ConnPtr conn = connectTo(server);
        ASSERT_EQ(handshake(conn.get()), KXPOLL_OK) << errorText(conn.get());
    }
    {
        TlsServer server(pki().strangerServer, {});
        ConnPtr conn = connectTo(server);
        EXPECT_EQ(handshake(conn.get()), KXPOLL_FAILED);
        EXPECT_EQ(errorText(conn.get()), "SSL error: certificate verify failed\n");
        // A failed handshake leaves neither an SSL object nor a peer certificate behind.
        EXPECT_EQ(KLgetssl(conn.get()), nullptr);
        EXPECT_EQ(conn->peerCert, nullptr);
    }
    // Once the list is gone, a later connection verifies nothing: what an
    // earlier one loaded stayed with that connection.
    fs::remove(file("root.crt"));
    {
        TlsServer server(pki().strangerServer, {});
        ConnPtr conn = connectTo(server);
        EXPECT_EQ(handshake(conn.get()), KXPOLL_OK);
        EXPECT_EQ(errorText(conn.get()), "");
    }
}

TEST_F(Tls, VerifiedCertificateMustNameTheHost) {
    trust(pki().ca);
    struct Case {
        const char *host;
        const char *hostaddr;
        bool passes;
        const char *text;
    } cases[] = {
        {"localhost", nullptr, true, ""},
        {nullptr, "127.0.0.1", true, ""},
        {"127.0.0.1", "127.0.0.1", true, ""},
        {"db.example.com", "127.0.0.1", false,
         "server certificate for \"localhost\" does not match host name \"db.example.com\"\n"},
        {nullptr, "127.0.0.2", false,
         "server certificate for \"localhost\" does not match host name \"127.0.0.2\"\n"},
        {"LOCALHOST", nullptr, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host ? c.host : c.hostaddr);
        TlsServer server(pki().server, {});
        ConnPtr conn = connectTo(server, c.host, c.hostaddr);
        EXPECT_EQ(handshake(conn.get()), c.passes ? KXPOLL_OK : KXPOLL_FAILED);
        EXPECT_EQ(errorText(conn.get()), c.text);
        EXPECT_EQ(KLgetssl(conn.get()) != nullptr, c.passes);
    }
}

TEST_F(Tls, SetupFailures) {
    // The SSL object cannot be made.
    {
        ConnPtr conn(makeEmptyKXconn());
        // Only this thread's SSL_new fails, and only until it is reset right after.
        gFailSslNew = true;
        EXPECT_EQ(klsecure_initialize(conn.get()), -1);
        gFailSslNew = false;
        EXPECT_EQ(errorText(conn.get()), "could not establish SSL connection: malloc failure\n");
        EXPECT_EQ(KLgetssl(conn.get()), nullptr);
    }
    // A root list that holds no certificate.
    {
        // A root list with no certificate in it fails setup; the text names the file and then the
        // OpenSSL reason.
        FILE *f = fopen(file("root.crt").c_str(), "w");
        fputs("not a certificate\n", f);
        fclose(f);
        ConnPtr conn(makeEmptyKXconn());
        EXPECT_EQ(klsecure_initialize(conn.get()), -1);
        std::string expected = "could not read root certificate list (" + file("root.crt") + "): ";
        EXPECT_EQ(errorText(conn.get()).rfind(expected, 0), 0u) << errorText(conn.get());
    }
}

// The context is made once per process: when that fails, every SSL
// connection fails with the reason. A fresh process shows it.
TEST(SslContext, OneFailureToMakeItFailsEverySslConnection) {
    // The threadsafe style runs the child as a fresh process, so no SSL context has been made in
    // it yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            gFailContextNew = true;
            for (int attempt = 0; attempt < 2; ++attempt) {
                ConnPtr conn(makeEmptyKXconn());
                // Both attempts must fail with the same text and no SSL object; exit code 1 or 2
                // names the attempt that did not.
                if (klsecure_initialize(conn.get()) != -1 ||
                    errorText(conn.get()) != "could not create SSL context: malloc failure\n" ||
                    KLgetssl(conn.get()) != nullptr)
                    _exit(1 + attempt);
            }
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// What one connection's root.crt decides stays with that connection: later
// connections of the process verify, trust and present the client
// certificate only as their own root.crt says.
TEST_F(Tls, EachConnectionVerifiesByItsOwnRootList) {
    installClientCert(pki().client);
    struct Case {
        const char *name;
        const Identity *trusted;  // nullptr: no root.crt
        const Identity *server;
        bool passes;
        bool presentsCert;
    } cases[] = {
        {"own root", &pki().ca, &pki().server, true, true},
        {"no root.crt any more", nullptr, &pki().strangerServer, true, false},
        {"only the other root", &pki().otherCa, &pki().server, false, false},
        {"the other root's server", &pki().otherCa, &pki().strangerServer, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no root.crt and installs only the one it names.
        fs::remove(file("root.crt"));
        if (c.trusted != nullptr) trust(*c.trusted);
        TlsServerOptions options;
        options.requestClientCert = true;
        TlsServer server(*c.server, options);
        ConnPtr conn = connectTo(server);
        ASSERT_EQ(handshake(conn.get()), c.passes ? KXPOLL_OK : KXPOLL_FAILED)
            << errorText(conn.get());
        if (!c.passes) {
            EXPECT_EQ(errorText(conn.get()), "SSL error: certificate verify failed\n");
            continue;
        }
        ASSERT_EQ(klsecure_write(conn.get(), "x", 1), 1);
        char buf[4];
        ASSERT_EQ(readSome(conn.get(), buf, sizeof buf), 1);
        EXPECT_EQ(server.clientPresentedCert(), c.presentsCert);
    }
}

TEST_F(Tls, UnknownUserSwitchesVerificationOnWithoutRoots) {
    // With no user entry there is no folder to read roots from, yet verification is on, so the
    // server cannot be verified.
    gNoUser = true;
    TlsServer server(pki().server, {});
    ConnPtr conn = connectTo(server);
    EXPECT_EQ(handshake(conn.get()), KXPOLL_FAILED);
    EXPECT_EQ(errorText(conn.get()), "SSL error: certificate verify failed\n");
}

TEST_F(Tls, HandshakeFailuresFreeTheSslObject) {
    // A peer that speaks no TLS.
    {
        TlsServerOptions options;
        options.speakTls = false;
        TlsServer server(pki().server, options);
        ConnPtr conn = connectTo(server);
        EXPECT_EQ(handshake(conn.get()), KXPOLL_FAILED);
        EXPECT_EQ(errorText(conn.get()).rfind("SSL error: ", 0), 0u) << errorText(conn.get());
        EXPECT_EQ(KLgetssl(conn.get()), nullptr);
    }
    // A peer that ends its side before the handshake (and sends no reset).
    {
        auto [client, server] = loopbackPair();
        ASSERT_GE(server, 0);
        // A half-close sends no reset; the client meets end of file during the handshake, reported
        // as EOF detected.
        shutdown(server, SHUT_WR);
        ConnPtr conn(makeEmptyKXconn());
        conn->socketFd = client;
        EXPECT_EQ(handshake(conn.get()), KXPOLL_FAILED);
        EXPECT_EQ(errorText(conn.get()), "SSL SYSCALL error: EOF detected\n");
        EXPECT_EQ(KLgetssl(conn.get()), nullptr);
        close(server);
    }
}

TEST_F(Tls, PeerNamesAreCutToTheirFields) {
    // 400 characters of organization push the subject past its 256-character field, and the
    // 60-character common name is cut to 31.
    std::string organization(200, 'o');
    std::string commonName(60, 'c');
    Identity longNames =
        kltest::makeCert(pki().ca, CertNames{commonName, {}, {}, organization + organization});
    TlsServer server(longNames, {});
    ConnPtr conn = connectTo(server);
    ASSERT_EQ(handshake(conn.get()), KXPOLL_OK) << errorText(conn.get());
    EXPECT_EQ(strlen(conn->peerSubject), 256u);
    // The organization comes first in the subject, so the cut falls inside it.
    EXPECT_EQ(std::string(conn->peerSubject, 3), "/O=");
    EXPECT_EQ(std::string(conn->peerCommonName), commonName.substr(0, 31));
}

// What a read or a write gives once the server has done its part.
TEST_F(Tls, ReadErrorRows) {
    struct Case {
        AfterHandshake after;
        const char *text;  // nullptr: the text before stays
    } cases[] = {
        {AfterHandshake::kCloseNotify, nullptr},
        {AfterHandshake::kDrop, "SSL SYSCALL error: EOF detected\n"},
        {AfterHandshake::kReset, "SSL SYSCALL error: Connection reset by peer\n"},
        {AfterHandshake::kGarbage, "SSL error: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.after));
        TlsServerOptions options;
        options.after = c.after;
        TlsServer server(pki().server, options);
        ConnPtr conn = connectTo(server);
        ASSERT_EQ(handshake(conn.get()), KXPOLL_OK) << errorText(conn.get());
        // Marker text: a case with nullptr text expects it untouched.
        printfKLExpBuffer(&conn->errorText, "before");
        char buf[64];
        errno = 0;
        // Every way of ending reads as -1 with ECONNRESET, a clean close_notify too.
        EXPECT_EQ(readSome(conn.get(), buf, sizeof buf), -1);
        EXPECT_EQ(errno, ECONNRESET);
        if (c.text == nullptr)
            EXPECT_EQ(errorText(conn.get()), "before");
        else
            EXPECT_EQ(errorText(conn.get()).rfind(c.text, 0), 0u) << errorText(conn.get());
        klsecure_close(conn.get());  // never a close_notify after a fatal error
    }
}

TEST_F(Tls, WriteToVanishedServerFailsWithoutSignal) {
    TlsServerOptions options;
    options.after = AfterHandshake::kReset;
    TlsServer server(pki().server, options);
    ConnPtr conn = connectTo(server);
    ASSERT_EQ(handshake(conn.get()), KXPOLL_OK) << errorText(conn.get());
    // Waits until the server has reset; writes are retried because the first ones may still land
    // in socket buffers.
    server.join();
    SigpipeWatch watch;
    ssize_t result = 0;
    for (int i = 0; i < 50 && result >= 0; ++i) {
        result = klsecure_write(conn.get(), "data", 4);
        if (result >= 0) usleep(10000);
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    EXPECT_EQ(errorText(conn.get()).rfind("SSL SYSCALL error: ", 0), 0u) << errorText(conn.get());
    klsecure_close(conn.get());
    watch.expectUntouched();
}

TEST_F(Tls, CopyInToAServerThatFailsAndGoes) {
    // The server reads about 20 KB of COPY data, sends a FATAL error and
    // goes with the rest unread. Whether the rest still fit into the socket
    // buffers or a call failed (with a text), the error is the command's
    // result, the loss follows, and the connection shows as failed.
    TlsServerOptions options;
    options.after = AfterHandshake::kReplyThenDrop;
    options.replyAfter = 20000;
    options.reply = kltest::Wire{true}.error("terminating connection", 'E', "FATAL");
    TlsServer server(pki().server, options);
    ConnPtr conn = connectTo(server);
    ASSERT_EQ(handshake(conn.get()), KXPOLL_OK) << errorText(conn.get());
    // Puts the connection straight into COPY IN on protocol 3, as if a COPY command had been
    // answered.
    conn->protoVersion = kProtocol3;
    conn->connStatus = KXCONN_READY;
    conn->queryState = KXQUERY_COPY_IN;
    const std::string row = "1\tsome text of a row\n";
    int rc = 1;
    // Up to 30000 rows of 21 bytes, 630000 bytes, far beyond the 20000 the server reads, stopping
    // at the first result other than 1.
    for (int i = 0; i < 30000 && rc == 1; ++i)
        rc = KLputCopyData(conn.get(), row.data(), static_cast<int>(row.size()));
    if (rc == 1) rc = KLputCopyEnd(conn.get(), nullptr);
    if (rc != 1) {
        EXPECT_EQ(rc, -1);
        const std::string why = KLerrorMessage(conn.get());
        EXPECT_TRUE(!why.empty() && why.back() == '\n') << why;
    }
    std::vector<std::string> texts;
    // Results are drained until nullptr; ten of them means the loop would not end.
    while (kltest::ResultPtr res{KLgetResult(conn.get())}) {
        texts.emplace_back(KLresultErrorMessage(res.get()));
        ASSERT_LT(texts.size(), 10u) << "KLgetResult never returned NULL";
    }
    // First the server's FATAL error, then the library's own report of the lost connection.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "FATAL:  terminating connection\n");
    EXPECT_EQ(texts[1].rfind("server closed the connection unexpectedly\n", 0), 0u) << texts[1];
    EXPECT_EQ(KLstatus(conn.get()), KXCONN_FAILED);
}

TEST_F(Tls, BlockedWriteReturnsZeroAndResumesFromAMovedBuffer) {
    TlsServerOptions options;
    options.after = AfterHandshake::kHoldThenSink;
    TlsServer server(pki().server, options);
    ConnPtr conn = connectTo(server);
    ASSERT_EQ(handshake(conn.get()), KXPOLL_OK) << errorText(conn.get());

    // A repeating alphabet, so bytes resent from a wrong offset would show in the final
    // comparison.
    std::string payload(16384, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string sent;
    ssize_t result = 0;
    // The server holds off reading, so writes succeed until the buffers fill and one returns 0.
    for (int i = 0;
         i < 10000 && (result = klsecure_write(conn.get(), payload.data(), payload.size())) > 0;
         ++i)
        sent.append(payload, 0, static_cast<size_t>(result));
    ASSERT_EQ(result, 0) << errorText(conn.get());

    // The server starts reading.
    server.release();
    // The same bytes again, from another address, as the I/O layer retries.
    std::string moved = payload;
    for (int i = 0;
         i < 1000 && (result = klsecure_write(conn.get(), moved.data(), moved.size())) == 0; ++i)
        ASSERT_TRUE(waitFd(conn->socketFd, POLLOUT));
    ASSERT_GT(result, 0) << errorText(conn.get());
    // Only what the retry wrote is added to what was sent before.
    sent.append(moved, 0, static_cast<size_t>(result));

    // Closing outright would reset the connection: the client never read the
    // server's session tickets.
    klsecure_close(conn.get());
    shutdown(conn->socketFd, SHUT_WR);
    server.join();
    EXPECT_EQ(server.bytesReceived(), sent.size());
    EXPECT_TRUE(server.received() == sent);
}

// A blocking send whose SSL_write needs the server's part of a new handshake
// waits until the socket is readable, instead of going round while it is
// writable.
TEST_F(Tls, BlockingSendWaitsForTheHandshakeItNeeds) {
    TlsServerOptions options;
    // Renegotiation exists only up to TLS 1.2, so the server is capped there.
    options.maxVersion = TLS1_2_VERSION;
    options.after = AfterHandshake::kRenegotiateThenSink;
    TlsServer server(pki().server, options);
    ConnPtr conn = connectTo(server);
    ASSERT_EQ(handshake(conn.get()), KXPOLL_OK) << errorText(conn.get());
    // The request arrives; the client answers it and waits for the server.
    ASSERT_TRUE(waitFd(conn->socketFd, POLLIN));
    char buf[16];
    // The read answers the renegotiation request and returns 0, leaving the SSL object inside a
    // handshake.
    ASSERT_EQ(klsecure_read(conn.get(), buf, sizeof buf), 0);
    ASSERT_TRUE(SSL_in_init(conn->sslHandle));

    const std::string payload(40000, 'x');
    // Queues the 40000 bytes as one 'd' message in the output buffer without sending them.
    ASSERT_EQ(klPutMessage('d', payload.data(), payload.size(), conn.get(), INT32_MAX), 0);
    gCountedSsl = conn->sslHandle;
    gSslWrites = 0;
    // The server resumes the handshake only after 300 ms; a flush spinning on writability would
    // call SSL_write many times meanwhile.
    std::thread releaser([&server] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server.release();
    });
    EXPECT_EQ(klFlush(conn.get()), 0) << errorText(conn.get());
    releaser.join();
    gCountedSsl = nullptr;
    // Fewer than 20 counted calls show the flush waited instead of looping.
    EXPECT_LT(gSslWrites.load(), 20);
    EXPECT_FALSE(SSL_in_init(conn->sslHandle));

    klsecure_close(conn.get());
    shutdown(conn->socketFd, SHUT_WR);
    server.join();
    EXPECT_EQ(server.bytesReceived(), payload.size() + 1);
}

// ---------------------------------------------------------------------------
// Client certificate

TEST_F(Tls, ClientCertificateDuringHandshake) {
    trust(pki().ca);  // the callback is installed with verification only
    struct Case {
        const char *name;
        bool installCert, installKey;
        mode_t keyMode;
        KXpollStatus status;
        bool presented;
        std::string text;
    } cases[] = {
        {"none", false, false, 0600, KXPOLL_OK, false, ""},
        {"present", true, true, 0600, KXPOLL_OK, true, ""},
        {"key missing", true, false, 0600, KXPOLL_OK, false,
         "certificate present, but not private key (" + file("orvane.key") + ")\n"},
        {"key readable by group", true, true, 0640, KXPOLL_FAILED, false,
         "unrecognized SSL error code\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file("orvane.crt"));
        fs::remove(file("orvane.key"));
        if (c.installCert) installClientCert(pki().client, c.keyMode);
        // Removing only the key leaves the certificate in place, as the key-missing case needs.
        if (!c.installKey) fs::remove(file("orvane.key"));
        TlsServerOptions options;
        options.requestClientCert = true;
        TlsServer server(pki().server, options);
        ConnPtr conn = connectTo(server);
        EXPECT_EQ(handshake(conn.get()), c.status);
        EXPECT_EQ(errorText(conn.get()), c.text);
        if (c.status == KXPOLL_OK) {
            // The server has judged the certificate once data flows.
            ASSERT_EQ(klsecure_write(conn.get(), "x", 1), 1);
            char buf[4];
            ASSERT_EQ(readSome(conn.get(), buf, sizeof buf), 1);
            EXPECT_EQ(server.clientPresentedCert(), c.presented);
        }
    }
}

// The callback's own texts and results, called as OpenSSL calls it.
class ClientCertCallback : public Tls {
  protected:
    void SetUp() override {
        Tls::SetUp();
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        conn_.reset(makeEmptyKXconn());
        // The connection is stored at ex-data index 0 of the SSL object, so the callback can run
        // against conn_ without any handshake.
        SSL_set_ex_data(ssl_, 0, conn_.get());
    }
    void TearDown() override {
        X509_free(cert_);
        EVP_PKEY_free(key_);
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        Tls::TearDown();
    }
    // Calls client_cert_cb directly, with slots for the certificate and key it may hand back.
    int call() { return client_cert_cb(ssl_, &cert_, &key_); }
    static void writeText(const std::string &path, const char *text) {
        FILE *f = fopen(path.c_str(), "w");
        fputs(text, f);
        fclose(f);
    }

    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    ConnPtr conn_;
    X509 *cert_ = nullptr;
    EVP_PKEY *key_ = nullptr;
};

TEST_F(ClientCertCallback, SuppliesAMatchingPair) {
    installClientCert(pki().client);
    EXPECT_EQ(call(), 1);
    EXPECT_NE(cert_, nullptr);
    EXPECT_NE(key_, nullptr);
    EXPECT_EQ(errorText(conn_.get()), "");
}

TEST_F(ClientCertCallback, RefusalsDropEverything) {
    std::string key = file("orvane.key");
    std::string cert = file("orvane.crt");
    struct Case {
        const char *name;
        void (*prepare)();
        int result;
        std::string textStart;
    } cases[] = {
        {"no certificate", [] {}, 0, ""},
        {"key missing",
         [] {
             installClientCert(pki().client);
             fs::remove(file("orvane.key"));
         },
         0, "certificate present, but not private key (" + key + ")\n"},
        {"key open to others", [] { installClientCert(pki().client, 0604); }, -1,
         "private key (" + key + ") has wrong permissions\n"},
        {"key is a directory",
         [] {
             installClientCert(pki().client);
             fs::remove(file("orvane.key"));
             fs::create_directory(file("orvane.key"));
             chmod(file("orvane.key").c_str(), 0700);
         },
         -1, "private key (" + key + ") has wrong permissions\n"},
        {"key owned by another user",
         [] {
             installClientCert(pki().client);
             // Giving the file to another uid needs privilege; without it the assert fails.
             ASSERT_EQ(chown(file("orvane.key").c_str(), getuid() + 4242, static_cast<gid_t>(-1)),
                       0);
         },
         -1, "private key (" + key + ") has wrong permissions\n"},
        {"key of another certificate",
         [] {
             installClientCert(pki().client);
             ASSERT_TRUE(kltest::writeKeyPem(file("orvane.key"), pki().otherClient.key.get()));
         },
         -1, "certificate/private key mismatch (" + key + "): "},
        {"certificate unreadable",
         [] {
             installClientCert(pki().client);
             writeText(file("orvane.crt"), "garbage\n");
         },
         -1, "could not read certificate (" + cert + "): "},
        {"key unreadable",
         [] {
             installClientCert(pki().client);
             writeText(file("orvane.key"), "garbage\n");
         },
         -1, "could not read private key (" + key + "): "},
        {"no user entry", [] { gNoUser = true; }, -1, "could not get user information\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder with the user lookup restored.
        fs::remove_all(dir());
        fs::create_directory(dir());
        gNoUser = false;
        c.prepare();
        // Cleared so each case's text stands alone.
        resetKLExpBuffer(&conn_->errorText);
        EXPECT_EQ(call(), c.result);
        // On every refusal both slots stay empty, and the OpenSSL error queue is left clear.
        EXPECT_EQ(cert_, nullptr);
        EXPECT_EQ(key_, nullptr);
        EXPECT_EQ(errorText(conn_.get()).rfind(c.textStart, 0), 0u) << errorText(conn_.get());
        if (c.textStart.empty()) {
            EXPECT_EQ(errorText(conn_.get()), "");
        }
        EXPECT_EQ(ERR_peek_error(), 0UL);
    }
}

// ---------------------------------------------------------------------------
// Diffie-Hellman parameters

struct DhFree {
    void operator()(DH *params) const { DH_free(params); }
};
using DhPtr = std::unique_ptr<DH, DhFree>;

// DH_size counts bytes, so a 256-byte prime gives 2048 bits; nullptr gives 0.
int bits(const DH *params) {
    return params == nullptr ? 0 : DH_size(params) * 8;
}

class DhParams : public Tls {
  protected:
    // Writes dh<keylength>.pem with the given prime and generator 2; the name's length may differ
    // from the prime's, so the loader's check can be tested.
    static void writeDh(int keylength, const BIGNUM *prime) {
        DhPtr params(DH_new());
        BIGNUM *g = BN_new();
        BN_set_word(g, 2);
        DH_set0_pqg(params.get(), BN_dup(prime), nullptr, g);
        std::string path = file(("dh" + std::to_string(keylength) + ".pem").c_str());
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(PEM_write_DHparams(f, params.get()), 1);
        fclose(f);
    }
};

TEST_F(DhParams, FileLoaderRefusesShortAndBrokenPrimes) {
    EXPECT_EQ(load_dh_file(1024), nullptr);  // no file

    BIGNUM *composite = BN_new();  // 2^1023 + 1 is divisible by 3
    BN_set_bit(composite, 1023);
    BN_add_word(composite, 1);
    writeDh(1024, composite);
    EXPECT_EQ(load_dh_file(1024), nullptr);
    BN_free(composite);

    BIGNUM *shortPrime = BN_new();
    // A 256-bit safe prime: too short for dh512.pem, but accepted as dh256.pem, where name and
    // length agree.
    ASSERT_EQ(BN_generate_prime_ex(shortPrime, 256, 1, nullptr, nullptr, nullptr), 1);
    writeDh(512, shortPrime);
    EXPECT_EQ(load_dh_file(512), nullptr);
    writeDh(256, shortPrime);
    DhPtr loaded(load_dh_file(256));
    EXPECT_EQ(bits(loaded.get()), 256);
    BN_free(shortPrime);

    // 14 counts the NUL after the 13-character text.
    EXPECT_EQ(load_dh_buffer("no parameters", 14), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0UL);  // the loaders leave no errors behind
}

// One story, in order: the caches live as long as the process, so this runs
// once per process (not under --gtest_repeat).
TEST_F(DhParams, CallbackCachesStandardLengthsAndGeneratesOthers) {
    // A dh512.pem too short for its name gives way to the built-in group.
    BIGNUM *shortPrime = BN_new();
    ASSERT_EQ(BN_generate_prime_ex(shortPrime, 256, 1, nullptr, nullptr, nullptr), 1);
    writeDh(512, shortPrime);
    BN_free(shortPrime);
    for (int length : {512, 1024, 2048, 4096}) {
        SCOPED_TRACE(length);
        DH *first = tmp_dh_cb(nullptr, 0, length);
        EXPECT_EQ(bits(first), length);
        // Each standard length is cached, so the second request returns the same pointer.
        EXPECT_EQ(tmp_dh_cb(nullptr, 0, length), first);
    }

    // Other lengths without a file: fresh parameters at every request.
    DH *generated = tmp_dh_cb(nullptr, 0, 768);
    ASSERT_EQ(bits(generated), 768);
    BIGNUM *firstPrime = BN_dup(DH_get0_p(generated));
    // A second request for 768 generates anew, so the two primes differ.
    generated = tmp_dh_cb(nullptr, 0, 768);
    ASSERT_EQ(bits(generated), 768);
    EXPECT_NE(BN_cmp(firstPrime, DH_get0_p(generated)), 0);
    BN_free(firstPrime);

    // A file for such a length fills the shared slot once.
    writeDh(768, DH_get0_p(generated));
    DH *slot = tmp_dh_cb(nullptr, 0, 768);
    EXPECT_EQ(BN_cmp(DH_get0_p(slot), DH_get0_p(generated)), 0);
    fs::remove(file("dh768.pem"));
    // 700 bits need no more than the slot's 768, so the slot still serves them with the file gone.
    EXPECT_EQ(tmp_dh_cb(nullptr, 0, 700), slot);  // still good enough, no reload

    DH *longer = tmp_dh_cb(nullptr, 0, 800);  // the slot is too short: generated
    EXPECT_EQ(bits(longer), 800);
    EXPECT_EQ(tmp_dh_cb(nullptr, 0, 100000), nullptr);  // beyond what can be generated
}

}  // namespace
