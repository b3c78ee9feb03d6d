// The start-up exchange: KLconnectStart and KLconnectPoll (and KLresetStart
// with KLresetPoll) against a scripted listener that answers each thing the
// library sends with the next piece of the input.
//
// Input: a flags byte, then pieces, each a 2-byte big-endian length and that
// many bytes (the last one may be cut short).
//   flags: bit 0 local socket instead of TCP; bits 1-2 the SSL mode
//          (disable, allow, prefer, require); bit 3 a reset once connected;
//          bit 4 protocol trace; bit 5 notices to a receiver of our own;
//          bit 6 the server speaks TLS: it answers an SSL request with 'S'
//          and a handshake, and the pieces then travel inside TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "kl_secure.h"
#include "tls_peer.h"

namespace {

// What the library keeps of the server's bytes, per byte, plus what one
// connection attempt costs: buffers, and the SSL objects of a handshake.
constexpr int64_t kBytesPerByte = 32;
constexpr int64_t kConstantBytes = 4 << 20;
// Polls before the harness gives up on a start-up that does not end.
constexpr int kMaxRounds = 2000;
// A stream is over once nothing moves for this long: loopback delivers at
// once, and most inputs end in such a wait.
constexpr timespec kQuiet{0, 100'000};
constexpr const char *kSslModes[] = {"disable", "allow", "prefer", "require"};

int tcpListener = -1;
int localListener = -1;
int listenPort = 0;

void listenOnce() {
    tcpListener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    KLFUZZ_CHECK(tcpListener >= 0 &&
                     bind(tcpListener, reinterpret_cast<sockaddr *>(&in), len) == 0 &&
                     listen(tcpListener, 16) == 0 &&
                     getsockname(tcpListener, reinterpret_cast<sockaddr *>(&in), &len) == 0,
                 "TCP listener");
    listenPort = ntohs(in.sin_port);

    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof un.sun_path, "%s/.s.KXSQL.%d", klfuzz::scratchDirectory().c_str(),
             listenPort);
    localListener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    KLFUZZ_CHECK(localListener >= 0 &&
                     bind(localListener, reinterpret_cast<sockaddr *>(&un), sizeof un) == 0 &&
                     listen(localListener, 16) == 0,
                 "local listener");
}

std::vector<std::string_view> readPieces(klfuzz::InputReader &in) {
    std::vector<std::string_view> pieces;
    while (in.remaining() > 0) pieces.push_back(in.take(in.word()));
    return pieces;
}

// The SSL request: a length of 8 and the request code.
constexpr char kSslRequest[] = {0, 0, 0, 8, 0x04, static_cast<char>(0xd2), 0x16, 0x2f};

// The server's TLS context, for connections that ask for SSL while the
// input says the server speaks it; made once per process.
SSL_CTX *serverContext = nullptr;

void makeServerContext() {
    const kltest::Identity ca = kltest::makeCa("fuzz authority");
    const kltest::Identity server = kltest::makeCert(ca, {"localhost", {"localhost"}, {}, ""});
    serverContext = SSL_CTX_new(TLS_server_method());
    KLFUZZ_CHECK(serverContext != nullptr, "server TLS context");
    // The library offers TLS 1.0 and up; the server takes what it is offered.
    SSL_CTX_set_security_level(serverContext, 0);
    SSL_CTX_set_min_proto_version(serverContext, TLS1_VERSION);
    KLFUZZ_CHECK(SSL_CTX_use_certificate(serverContext, server.cert.get()) == 1 &&
                     SSL_CTX_use_PrivateKey(serverContext, server.key.get()) == 1,
                 "server TLS context");
}

// The server's side: every connection the library opens is accepted (a new
// one replaces the old, as a retry abandons its socket), and each time the
// library has sent something the next piece goes back. After the last piece
// the stream ends. A server that speaks TLS answers an SSL request itself
// with 'S' and a handshake, and then serves the pieces inside TLS.
class ScriptedServer {
  public:
    ScriptedServer(std::vector<std::string_view> pieces, bool speaksTls)
        : pieces_(std::move(pieces)), speaksTls_(speaksTls) {}
    ~ScriptedServer() { drop(); }
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    void serve() {
        for (int listener : {tcpListener, localListener}) {
            const int accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (accepted < 0) continue;
            drop();
            fd_ = accepted;
            fresh_ = true;
            // Each piece leaves at once: Nagle's wait for an acknowledgement
            // would outlast the wait that ends a quiet stream.
            const int on = 1;
            (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        if (fd_ < 0 || !handshake()) return;
        char buf[4096];
        const ssize_t got = receive(buf, sizeof buf);
        if (got == 0) drop();  // the library closed this socket
        if (got <= 0) return;
        if (fresh_ && speaksTls_ &&
            std::string_view(buf, static_cast<size_t>(got)) ==
                std::string_view(kSslRequest, sizeof kSslRequest)) {
            startTls();
            return;
        }
        fresh_ = false;
        if (next_ >= pieces_.size()) return;
        transmit(pieces_[next_++]);
        if (next_ == pieces_.size()) endStream();
    }

    // Nothing more will come: the library must see the end.
    void endStream() {
        next_ = pieces_.size();
        if (fd_ < 0) return;
        if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) (void)SSL_shutdown(ssl_);
        shutdown(fd_, SHUT_WR);
    }

    int fd() const { return fd_; }
    size_t sent() const { return sent_; }

  private:
    void startTls() {
        (void)!send(fd_, "S", 1, MSG_NOSIGNAL);
        fresh_ = false;
        ssl_ = SSL_new(serverContext);
        KLFUZZ_CHECK(ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1, "server TLS object");
        SSL_set_accept_state(ssl_);
    }

    // Goes on with a handshake under way; true once there is none (left).
    bool handshake() {
        if (ssl_ == nullptr || SSL_is_init_finished(ssl_)) return true;
        const int rc = SSL_do_handshake(ssl_);
        if (rc == 1) return true;
        const int error = SSL_get_error(ssl_, rc);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) drop();
        return false;
    }

    // What the library sent: a count, 0 at its end, -1 when nothing is there.
    ssize_t receive(char *buf, size_t size) {
        if (ssl_ == nullptr) return recv(fd_, buf, size, MSG_DONTWAIT);
        const int n = SSL_read(ssl_, buf, static_cast<int>(size));
        if (n > 0) return n;
        const int error = SSL_get_error(ssl_, n);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? -1 : 0;
    }

    void transmit(std::string_view piece) {
        for (size_t done = 0; done < piece.size();) {
            const ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, piece.data() + done,
                                                          static_cast<int>(piece.size() - done))
                                              : send(fd_, piece.data() + done, piece.size() - done,
                                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
            sent_ += static_cast<size_t>(n);
        }
    }

    void drop() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        ssl_ = nullptr;
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    std::vector<std::string_view> pieces_;
    const bool speaksTls_;
    size_t next_ = 0;
    int fd_ = -1;
    bool fresh_ = false;  // nothing read yet on this connection
    SSL *ssl_ = nullptr;
    size_t sent_ = 0;
};

bool finished(KXpollStatus status) {
    return status == KXPOLL_OK || status == KXPOLL_FAILED;
}

// Polls the connection as an application would, waiting only for what it
// asks, until it is ready or has failed.
KXpollStatus drive(KXconn *conn, ScriptedServer &server, KXpollStatus (*poller)(KXconn *)) {
    KXpollStatus last = KLstatus(conn) == KXCONN_FAILED ? KXPOLL_FAILED : KXPOLL_WRITING;
    for (int round = 0; round < kMaxRounds && !finished(last); ++round) {
        server.serve();
        const short wanted = last == KXPOLL_READING ? POLLIN : POLLOUT;
        KLFUZZ_CHECK(KLsocket(conn) >= 0, "a wait asked for without a socket");
        pollfd fds[] = {{KLsocket(conn), wanted, 0},
                        {tcpListener, POLLIN, 0},
                        {localListener, POLLIN, 0},
                        {server.fd(), POLLIN, 0}};
        if (poll(fds, std::size(fds), 0) == 0 &&
            ppoll(fds, std::size(fds), &kQuiet, nullptr) == 0) {
            server.endStream();
            continue;
        }
        if (fds[0].revents != 0) last = poller(conn);
    }
    KLFUZZ_CHECK(finished(last), "the start-up never ended");
    KLFUZZ_CHECK((last == KXPOLL_OK) == (KLstatus(conn) == KXCONN_READY),
                 "the poll result and the status disagree");
    return last;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    klfuzz::prepareProcess();
    listenOnce();
    makeServerContext();
    // Settings the start-up packet and the 2.0 set-up send.
    setenv("KXDATESTYLE", "ISO", 1);
    setenv("KXGEQO", "on", 1);
    // The process-wide SSL context, made once before any input is measured.
    KXconn *conn = makeEmptyKXconn();
    (void)klsecure_initialize(conn);
    freeKXconn(conn);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    klfuzz::InputScope scope(size, {kBytesPerByte, kConstantBytes, false});
    {
        klfuzz::InputReader in(data, size);
        const uint8_t flags = in.byte();
        const bool local = (flags & 1) != 0;
        const char *sslMode = kSslModes[(flags >> 1) & 3];
        const std::string conninfo =
            (local ? "host=" + klfuzz::scratchDirectory() : std::string("hostaddr=127.0.0.1")) +
            " port=" + std::to_string(listenPort) +
            " user=alice dbname=db password=secret sslmode=" + sslMode;

        ScriptedServer server(readPieces(in), (flags & 64) != 0);
        KXconn *conn = KLconnectStart(conninfo.c_str());
        KLFUZZ_CHECK(conn != nullptr, "no connection object");
        if ((flags & 16) != 0) KLtrace(conn, klfuzz::traceSink());
        if ((flags & 32) != 0)
            KLsetNoticeReceiver(conn, klfuzz::readingReceiver, nullptr);
        else
            KLsetNoticeProcessor(conn, klfuzz::quietProcessor, nullptr);

        KXpollStatus status = drive(conn, server, KLconnectPoll);
        if (status == KXPOLL_OK && (flags & 8) != 0) {
            if (KLresetStart(conn) == 1)
                status = drive(conn, server, KLresetPoll);
            else
                KLFUZZ_CHECK(KLstatus(conn) == KXCONN_FAILED, "a reset that did not start");
        }
        klfuzz::drainNotifications(conn);
        klfuzz::checkConnection(conn, server.sent());
        KLfinish(conn);
    }
    scope.finish();
    return 0;
}
