// The start-up exchange: KLconnectStart and KLconnectPoll (and KLresetStart
// with KLresetPoll) against a scripted listener that answers each thing the
// library sends with the next piece of the input.
//
// Input: a flags byte, then pieces, each a 2-byte big-endian length and that
// many bytes (the last one may be cut short).
//   flags: bit 0 local socket instead of TCP; bits 1-2 the SSL mode
//          (disable, allow, prefer, require); bit 3 a reset once connected;
//          bit 4 protocol trace; bit 5 notices to a receiver of our own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace {

// What the library keeps of the server's bytes, per byte, plus what one
// connection attempt costs: buffers, and the SSL objects of a handshake.
constexpr int64_t kBytesPerByte = 32;
constexpr int64_t kConstantBytes = 4 << 20;
// Polls before the harness gives up on a start-up that does not end.
constexpr int kMaxRounds = 2000;
constexpr int kQuietMs = 1;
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

// The server's side: every connection the library opens is accepted (a new
// one replaces the old, as a retry abandons its socket), and each time the
// library has sent something the next piece goes back. After the last piece
// the stream ends.
class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}
    ~ScriptedServer() { drop(); }
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    void serve() {
        for (int listener : {tcpListener, localListener}) {
            const int accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (accepted < 0) continue;
            drop();
            fd_ = accepted;
        }
        if (fd_ < 0) return;
        char buf[4096];
        const ssize_t got = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0) drop();  // the library closed this socket
        if (got <= 0 || next_ >= pieces_.size()) return;
        const std::string_view piece = pieces_[next_++];
        for (size_t done = 0; done < piece.size();) {
            const ssize_t n =
                send(fd_, piece.data() + done, piece.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
            sent_ += static_cast<size_t>(n);
        }
        if (next_ == pieces_.size()) shutdown(fd_, SHUT_WR);
    }

    // Nothing more will come: the library must see the end.
    void endStream() {
        next_ = pieces_.size();
        if (fd_ >= 0) shutdown(fd_, SHUT_WR);
    }

    int fd() const { return fd_; }
    size_t sent() const { return sent_; }

  private:
    void drop() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    std::vector<std::string_view> pieces_;
    size_t next_ = 0;
    int fd_ = -1;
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
        if (poll(fds, std::size(fds), 0) == 0 && poll(fds, std::size(fds), kQuietMs) == 0) {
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

        ScriptedServer server(readPieces(in));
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
