// The cancel request: the exact packet over TCP and a local socket, the
// failure texts with errno kept, the time limit against a stalled server,
// and end to end a slow statement of the bundled server that ends with the
// server's cancel error.
#include "kl_records.h"
#include "scripted_peer.h"
#include "test_conn.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kltest::be32;
using kltest::ConnPtr;
using kltest::TestServer;
using kltest::TestServerOptions;

constexpr int kMarkErrno = 4242;  // no call sets this by itself

std::string errorText(const KXconn *conn) {
    return std::string(conn->errorText.text, conn->errorText.length);
}

// A connection object that looks open (its socket is one end of a pair) and
// names the given server address.
ConnPtr openLookingConn(const sockaddr_storage &addr, socklen_t addrLen) {
    ConnPtr conn(makeEmptyKXconn());
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    conn->socketFd = fds[0];
    conn->serverAddr = addr;
    conn->serverAddrLen = addrLen;
    return conn;
}

// A listening socket on the loopback address or in a directory of its own.
class Listener {
  public:
    Listener(int family, int backlog) : fd_(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (family == AF_UNIX) {
            char dir[] = "/tmp/klcancelXXXXXX";
            EXPECT_NE(mkdtemp(dir), nullptr);
            dir_ = dir;
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            snprintf(un.sun_path, sizeof un.sun_path, "%s/.s.KXSQL.1", dir);
            memcpy(&addr_, &un, sizeof un);
            addrLen_ = sizeof un;
        } else {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            memcpy(&addr_, &in, sizeof in);
            addrLen_ = sizeof in;
        }
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr_), addrLen_), 0) << strerror(errno);
        EXPECT_EQ(listen(fd_, backlog), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&addr_), &addrLen_), 0);
    }
    ~Listener() {
        close();
        if (!dir_.empty()) {
            unlink((dir_ + "/.s.KXSQL.1").c_str());
            rmdir(dir_.c_str());
        }
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Stops listening: what waits on it ends.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    const sockaddr_storage &addr() const { return addr_; }
    socklen_t addrLen() const { return addrLen_; }

  private:
    int fd_;
    std::string dir_;
    sockaddr_storage addr_{};
    socklen_t addrLen_ = sizeof addr_;
};

// A server that accepts one cancel socket, reads the packet and closes.
class CancelListener {
  public:
    explicit CancelListener(int family) : listener_(family, 1), thread_([this] { serve(); }) {}
    ~CancelListener() { served(); }

    const sockaddr_storage &addr() const { return listener_.addr(); }
    socklen_t addrLen() const { return listener_.addrLen(); }
    // What arrived on the cancel socket, once it was closed.
    std::string packet() {
        served();
        return packet_;
    }
    // The descriptors a program run would have inherited while the cancel
    // socket was open.
    std::set<int> inheritableWhileOpen() {
        served();
        return inheritable_;
    }

  private:
    void served() {
        if (thread_.joinable()) thread_.join();
    }
    void serve() {
        pollfd pfd{listener_.fd(), POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1) return;
        const int peer = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        inheritable_ = kltest::inheritableDescriptors();
        char buf[64];
        while (packet_.size() < 16) {
            pollfd in{peer, POLLIN, 0};
            if (poll(&in, 1, 10000) != 1) break;
            const ssize_t n = recv(peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            packet_.append(buf, static_cast<size_t>(n));
        }
        close(peer);
    }

    Listener listener_;
    std::thread thread_;
    std::string packet_;
    std::set<int> inheritable_;
};

TEST(Cancel, NullOrClosedConnectionSendsNothing) {
    errno = kMarkErrno;
    EXPECT_EQ(KLrequestCancel(nullptr), 0);
    EXPECT_EQ(errno, kMarkErrno);

    ConnPtr conn(makeEmptyKXconn());
    errno = kMarkErrno;
    EXPECT_EQ(KLrequestCancel(conn.get()), 0);
    EXPECT_EQ(errno, kMarkErrno);
    EXPECT_EQ(errorText(conn.get()), "KLrequestCancel() -- connection is not open\n");
}

TEST(Cancel, SendsTheKeyPacketAndWaitsForTheClose) {
    const struct {
        int family;
        int pid;
        int key;
        const char *timeout;  // connect_timeout, or none
    } cases[] = {
        {AF_INET, 0x01020304, -2, nullptr},
        {AF_UNIX, 77, 0x7FFFFFFF, nullptr},
        {AF_INET, 0, 0, nullptr},  // no key data from the server yet
        {AF_INET, 5, 6, "10"},
        {AF_UNIX, 5, 6, "10"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.family == AF_UNIX ? "local socket" : "TCP") +
                     (c.timeout != nullptr ? " with a time limit" : ""));
        CancelListener listener(c.family);
        ConnPtr conn = openLookingConn(listener.addr(), listener.addrLen());
        conn->serverPid = c.pid;
        conn->cancelKey = c.key;
        conn->queryState = KXQUERY_BUSY;
        if (c.timeout != nullptr) conn->timeoutText = strdup(c.timeout);
        const std::set<int> inheritable = kltest::inheritableDescriptors();
        errno = kMarkErrno;
        EXPECT_EQ(KLrequestCancel(conn.get()), 1) << errorText(conn.get());
        EXPECT_EQ(errno, kMarkErrno);
        EXPECT_EQ(listener.packet(), be32(16) + be32(80877102) + be32(c.pid) + be32(c.key));
        EXPECT_EQ(conn->queryState, KXQUERY_BUSY);
        EXPECT_EQ(errorText(conn.get()), "");
        // The cancel socket is closed on exec.
        EXPECT_EQ(listener.inheritableWhileOpen(), inheritable);
    }
}

// Connections that fill the listener's queue (backlog 0), as long as it
// takes them; the caller closes them.
std::vector<int> fillQueue(const Listener &listener, int family) {
    std::vector<int> fillers;
    while (fillers.size() < 16) {
        const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers.push_back(fd);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&listener.addr()), listener.addrLen()) ==
            0)
            continue;
        pollfd pfd{fd, POLLOUT, 0};
        if (errno != EINPROGRESS || poll(&pfd, 1, 200) == 0) break;  // no longer taken
    }
    return fillers;
}

// A server that stops answering cancel requests: under connect_timeout the
// connect and the wait for the close each end at the limit (1 counts as 2).
// The listener never accepts: with its queue full a connect waits (over a
// local socket by trying again), with room in it the connect is done and
// nobody ever closes.
TEST(Cancel, TimeLimitEndsEachWaitOnAStalledServer) {
    struct Outcome {
        int rc;
        int errnum;
        std::chrono::steady_clock::duration took;
    };
    const struct {
        int family;
        bool queueFull;
        const char *text;
    } cases[] = {
        {AF_INET, true, "connect() failed: Connection timed out"},
        {AF_INET, false, "recv() failed: Connection timed out"},
        {AF_UNIX, false, "recv() failed: Connection timed out"},
        {AF_UNIX, true, "connect() failed: Connection timed out"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.family == AF_UNIX ? "local socket" : "TCP") +
                     (c.queueFull ? ", queue full" : ", never closed"));
        Listener listener(c.family, 0);
        const std::vector<int> fillers =
            c.queueFull ? fillQueue(listener, c.family) : std::vector<int>{};
        ConnPtr conn = openLookingConn(listener.addr(), listener.addrLen());
        conn->timeoutText = strdup("1");
        auto cancel = std::async(std::launch::async, [&conn] {
            errno = kMarkErrno;
            const auto start = std::chrono::steady_clock::now();
            const int rc = KLrequestCancel(conn.get());
            return Outcome{rc, errno, std::chrono::steady_clock::now() - start};
        });
        if (cancel.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the cancel request still waits after 30 s";
            listener.close();  // lets it go
        }
        const Outcome out = cancel.get();
        for (int fd : fillers) close(fd);
        EXPECT_EQ(out.rc, 0);
        EXPECT_EQ(out.errnum, kMarkErrno);
        EXPECT_EQ(errorText(conn.get()), std::string("KLrequestCancel() -- ") + c.text + "\n");
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(out.took).count(), 1990);
    }
}

TEST(Cancel, AFullLocalQueueIsWaitedOutWithinTheLimit) {
    // An overloaded server accepts only after a while: under connect_timeout
    // the cancel gets in then and is delivered, as it is without a limit.
    Listener listener(AF_UNIX, 0);
    std::vector<int> fillers = fillQueue(listener, AF_UNIX);
    ConnPtr conn = openLookingConn(listener.addr(), listener.addrLen());
    conn->serverPid = 77;
    conn->cancelKey = 88;
    conn->timeoutText = strdup("10");
    auto cancel = std::async(std::launch::async, [&conn] { return KLrequestCancel(conn.get()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Accepting makes room; the queued fillers send nothing, the cancel its packet.
    std::string packet;
    for (int accepted = 0; accepted < 32 && packet.empty(); ++accepted) {
        pollfd pending{listener.fd(), POLLIN, 0};
        if (poll(&pending, 1, 5000) != 1) break;
        const int peer = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        pollfd in{peer, POLLIN, 0};
        char buf[16];
        if (poll(&in, 1, 100) == 1 && recv(peer, buf, sizeof buf, MSG_WAITALL) == 16)
            packet.assign(buf, sizeof buf);
        close(peer);
    }
    EXPECT_EQ(cancel.get(), 1) << errorText(conn.get());
    EXPECT_EQ(packet, be32(16) + be32(80877102) + be32(77) + be32(88));
    for (int fd : fillers) close(fd);
}

TEST(Cancel, SocketFailureKeepsItsErrno) {
    sockaddr_storage addr{};
    addr.ss_family = AF_MAX + 7;
    ConnPtr conn = openLookingConn(addr, sizeof addr);
    errno = kMarkErrno;
    EXPECT_EQ(KLrequestCancel(conn.get()), 0);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    EXPECT_EQ(errorText(conn.get()), std::string("KLrequestCancel() -- socket() failed: ") +
                                         strerror(EAFNOSUPPORT) + "\n");
}

TEST(Cancel, TextIsCutToTheBufferItHas) {
    sockaddr_storage addr{};
    addr.ss_family = AF_MAX + 7;
    ConnPtr conn = openLookingConn(addr, sizeof addr);
    // The block holds more, but the text must keep to what the buffer says.
    conn->errorText.capacity = 30;
    EXPECT_EQ(KLrequestCancel(conn.get()), 0);
    EXPECT_EQ(conn->errorText.length, 29u);
    EXPECT_STREQ(conn->errorText.text, "KLrequestCancel() -- socket()");
}

// ---------------------------------------------------------------------------
// End to end

struct Finish {
    void operator()(KXconn *conn) const { KLfinish(conn); }
};
using Conn = std::unique_ptr<KXconn, Finish>;

class CancelServer : public ::testing::Test {
  protected:
    void SetUp() override { kltest::clearConnectionEnvironment(); }

    static std::string tcp(const TestServer &server) {
        return "host=127.0.0.1 dbname=db port=" + std::to_string(server.port());
    }
    static std::string local(const TestServer &server) {
        return "host=" + server.socketDir() + " dbname=db port=" + std::to_string(server.port());
    }
};

// Runs a slow statement, cancels it and checks how it ended. The server
// forgets a cancel that arrives before it has started the statement, so
// the request is repeated while the statement runs.
void cancelSlowStatement(const std::string &conninfo) {
    Conn conn(KLconnectdb(conninfo.c_str()));
    ASSERT_EQ(KLstatus(conn.get()), KXCONN_READY) << KLerrorMessage(conn.get());
    ASSERT_EQ(KLsendQuery(conn.get(), "select kx_sleep(60)"), 1) << KLerrorMessage(conn.get());
    for (int attempt = 0; attempt < 100 && KLisBusy(conn.get()); ++attempt) {
        errno = kMarkErrno;
        ASSERT_EQ(KLrequestCancel(conn.get()), 1) << KLerrorMessage(conn.get());
        EXPECT_EQ(errno, kMarkErrno);
        pollfd pfd{KLsocket(conn.get()), POLLIN, 0};
        poll(&pfd, 1, 100);
        ASSERT_EQ(KLconsumeInput(conn.get()), 1) << KLerrorMessage(conn.get());
    }
    kltest::ResultPtr res(KLgetResult(conn.get()));
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
    EXPECT_NE(std::string(KLresultErrorMessage(res.get()))
                  .find("canceling statement due to user request"),
              std::string::npos)
        << KLresultErrorMessage(res.get());
    if (KLprotocolVersion(conn.get()) >= 3) {
        EXPECT_STREQ(KLresultErrorField(res.get(), 'C'), "57014");
    }
    EXPECT_EQ(KLgetResult(conn.get()), nullptr);

    // The connection goes on.
    kltest::ResultPtr next(KLexec(conn.get(), "select 1"));
    EXPECT_EQ(KLresultStatus(next.get()), KXRES_TUPLES_OK) << KLerrorMessage(conn.get());
}

TEST_F(CancelServer, SlowStatementEndsWithTheCancelError) {
    TestServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    {
        SCOPED_TRACE("TCP");
        cancelSlowStatement(tcp(server));
    }
    {
        SCOPED_TRACE("TCP with a time limit");
        cancelSlowStatement(tcp(server) + " connect_timeout=10");
    }
    {
        SCOPED_TRACE("local socket");
        cancelSlowStatement(local(server));
    }
    TestServer old(TestServerOptions{.protocol2Only = true});
    ASSERT_TRUE(old.ok()) << old.error();
    SCOPED_TRACE("protocol 2.0");
    cancelSlowStatement(tcp(old));
}

TEST_F(CancelServer, ServerThatNoLongerAnswers) {
    const struct {
        bool localSocket;
        int errnum;
    } cases[] = {{false, ECONNREFUSED}, {true, ENOENT}};
    for (const auto &c : cases) {
        TestServer server;
        ASSERT_TRUE(server.ok()) << server.error();
        Conn conn(KLconnectdb((c.localSocket ? local(server) : tcp(server)).c_str()));
        ASSERT_EQ(KLstatus(conn.get()), KXCONN_READY) << KLerrorMessage(conn.get());
        server.stop();
        errno = kMarkErrno;
        EXPECT_EQ(KLrequestCancel(conn.get()), 0);
        EXPECT_EQ(errno, kMarkErrno);
        EXPECT_EQ(errorText(conn.get()), std::string("KLrequestCancel() -- connect() failed: ") +
                                             strerror(c.errnum) + "\n");
    }
}

}  // namespace
