// Several threads, each with connections of its own, plain and SSL, to the
// bundled server, while the application raises SIGPIPE with its own handler
// installed; a server that goes away while an SSL connection writes; and
// what the process shares and what each thread keeps. The test command also
// runs this program under ThreadSanitizer.
#include "kl_records.h"
#include "kl_testing.h"
#include "libkl.h"
#include "test_conn.h"
#include "test_server.h"
#include "tls_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The library finds root.crt under the real user's home directory; this
// program wraps the user lookup at link time to point it at a test folder.
namespace {
std::string gHome;
}  // namespace

extern "C" int __real_getpwuid_r(uid_t uid, passwd *pwd, char *buf, size_t buflen, passwd **result);
extern "C" int __wrap_getpwuid_r(uid_t uid, passwd *pwd, char *buf, size_t buflen,
                                 passwd **result) {
    int rc = __real_getpwuid_r(uid, pwd, buf, buflen, result);
    if (rc == 0 && *result != nullptr && !gHome.empty()) pwd->pw_dir = gHome.data();
    return rc;
}

namespace {

using kltest::AppConnPtr;
using kltest::ResultPtr;
using kltest::TestServer;
using kltest::TestServerOptions;
namespace fs = std::filesystem;

constexpr int kThreads = 4;
constexpr int kRounds = 4;
constexpr int kCopyRows = 2000;
constexpr size_t kLargeObjectSize = 64 * 1024;

// The bundled server with SSL, and a home whose root.crt trusts its
// certificate's authority and which holds a client certificate the server
// asks for: SSL connections verify the server and present the certificate.
// The home goes with the object.
class SslServer {
  public:
    SslServer() {
        char pattern[] = "/tmp/kl_threads_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string orvane = dir_ + "/.orvane/";
        fs::create_directory(orvane);
        kltest::Identity ca = kltest::makeCa("thread test root");
        kltest::Identity cert = kltest::makeCert(ca, {"127.0.0.1", {}, {"127.0.0.1"}, ""});
        kltest::Identity client = kltest::makeCert(ca, {"u", {}, {}, ""});
        if (!kltest::writeCertPem(orvane + "root.crt", ca.cert.get()) ||
            !kltest::writeCertPem(orvane + "orvane.crt", client.cert.get()) ||
            !kltest::writeKeyPem(orvane + "orvane.key", client.key.get()) ||
            chmod((orvane + "orvane.key").c_str(), 0600) != 0 ||
            !kltest::writeCertPem(dir_ + "/server.crt", cert.cert.get()) ||
            !kltest::writeKeyPem(dir_ + "/server.key", cert.key.get()))
            return;
        gHome = dir_;
        server_ = std::make_unique<TestServer>(TestServerOptions{.ssl = "on",
                                                                 .sslCert = dir_ + "/server.crt",
                                                                 .sslKey = dir_ + "/server.key",
                                                                 .sslCa = orvane + "root.crt",
                                                                 .requireClientCert = true});
    }
    ~SslServer() {
        server_.reset();
        gHome.clear();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    SslServer(const SslServer &) = delete;
    SslServer &operator=(const SslServer &) = delete;

    bool ok() const { return server_ != nullptr && server_->ok(); }
    TestServer &server() { return *server_; }
    std::string conninfo(bool ssl) const {
        return "host=127.0.0.1 dbname=orvane user=u port=" + std::to_string(server_->port()) +
               (ssl ? " sslmode=require" : " sslmode=disable");
    }

  private:
    std::string dir_;
    std::unique_ptr<TestServer> server_;
};

// ---------------------------------------------------------------------------
// The workload: one connection's queries, COPY in both directions and a
// large object. Each step returns what went wrong, or "".

std::string failure(const char *step, KXconn *conn) {
    return std::string(step) + ": " + KLerrorMessage(conn);
}

std::string runCommand(KXconn *conn, const std::string &sql) {
    ResultPtr res(KLexec(conn, sql.c_str()));
    return KLresultStatus(res.get()) == KXRES_COMMAND_OK ? "" : failure(sql.c_str(), conn);
}

std::string copyRows(const std::string &table) {
    std::string rows;
    for (int i = 0; i < kCopyRows; ++i) rows += std::to_string(i) + "\t" + table + " row\n";
    return rows;
}

std::string copyIn(KXconn *conn, const std::string &table) {
    ResultPtr started(KLexec(conn, ("copy " + table + " from stdin").c_str()));
    if (KLresultStatus(started.get()) != KXRES_COPY_IN) return failure("copy in", conn);
    const std::string rows = copyRows(table);
    constexpr size_t kPiece = 4096;
    for (size_t at = 0; at < rows.size(); at += kPiece) {
        const int n = static_cast<int>(std::min(kPiece, rows.size() - at));
        if (KLputCopyData(conn, rows.data() + at, n) != 1) return failure("copy data", conn);
    }
    if (KLputCopyEnd(conn, nullptr) != 1) return failure("copy end", conn);
    ResultPtr done(KLgetResult(conn));
    if (KLresultStatus(done.get()) != KXRES_COMMAND_OK) return failure("copy in result", conn);
    ResultPtr none(KLgetResult(conn));
    return none == nullptr ? "" : "copy in: a second result";
}

std::string query(KXconn *conn, const std::string &table) {
    ResultPtr res(KLexec(conn, ("select count(*), sum(id) from " + table).c_str()));
    if (KLresultStatus(res.get()) != KXRES_TUPLES_OK) return failure("select", conn);
    const std::string count = KLgetvalue(res.get(), 0, 0);
    const std::string sum = KLgetvalue(res.get(), 0, 1);
    const std::string expected = std::to_string(kCopyRows * (kCopyRows - 1) / 2);
    if (count != std::to_string(kCopyRows) || sum != expected)
        return "select gave " + count + " rows, sum " + sum;
    return "";
}

std::string copyOut(KXconn *conn, const std::string &table) {
    ResultPtr started(KLexec(conn, ("copy " + table + " to stdout").c_str()));
    if (KLresultStatus(started.get()) != KXRES_COPY_OUT) return failure("copy out", conn);
    std::string rows;
    char *row = nullptr;
    int n;
    while ((n = KLgetCopyData(conn, &row, 0)) > 0) {
        rows.append(row, static_cast<size_t>(n));
        KLfreemem(row);
    }
    if (n != -1) return failure("copy out data", conn);
    ResultPtr done(KLgetResult(conn));
    if (KLresultStatus(done.get()) != KXRES_COMMAND_OK) return failure("copy out result", conn);
    return rows == copyRows(table) ? "" : "copy out gave other rows";
}

std::string largeObject(KXconn *conn) {
    if (std::string err = runCommand(conn, "begin"); !err.empty()) return err;
    const ObjectId oid = lo_creat(conn, LO_READ | LO_WRITE);
    const int fd = oid == 0 ? -1 : lo_open(conn, oid, LO_READ | LO_WRITE);
    if (fd < 0) return failure("lo_open", conn);
    std::string data(kLargeObjectSize, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    const int size = static_cast<int>(data.size());
    if (lo_write(conn, fd, data.data(), size) != size) return failure("lo_write", conn);
    if (lo_lseek(conn, fd, 0, SEEK_SET) != 0) return failure("lo_lseek", conn);
    std::string back(data.size(), '\0');
    if (lo_read(conn, fd, back.data(), size) != size) return failure("lo_read", conn);
    if (back != data) return "lo_read gave other bytes";
    if (lo_close(conn, fd) != 0 || lo_unlink(conn, oid) != 1) return failure("lo_close", conn);
    return runCommand(conn, "commit");
}

std::string oneConnection(const SslServer &server, bool ssl, const std::string &table) {
    AppConnPtr conn(KLconnectdb(server.conninfo(ssl).c_str()));
    KXconn *c = conn.get();
    if (KLstatus(c) != KXCONN_READY) return failure("connect", c);
    if ((KLgetssl(c) != nullptr) != ssl) return "connected with the other transport";
    for (auto step : {runCommand(c, "create table " + table + " (id integer, name text)"),
                      copyIn(c, table), query(c, table), copyOut(c, table), largeObject(c)})
        if (!step.empty()) return step;
    return "";
}

// Every connection of one thread, in turn; the first failure ends it. Half
// the threads start with SSL, so that first SSL connections meet.
std::string worker(const SslServer &server, int thread) {
    for (int round = 0; round < kRounds; ++round) {
        const bool sslFirst = (thread + round) % 2 == 0;
        for (bool ssl : {sslFirst, !sslFirst}) {
            const std::string table = "t" + std::to_string(thread) + "_" + std::to_string(round) +
                                      (ssl ? "_ssl" : "_plain");
            if (std::string err = oneConnection(server, ssl, table); !err.empty())
                return table + ": " + err;
        }
    }
    return "";
}

// ---------------------------------------------------------------------------
// The application's SIGPIPE handler

std::atomic<int> gSigpipes{0};
static_assert(std::atomic<int>::is_always_lock_free);

void countSigpipe(int) {
    gSigpipes.fetch_add(1);
}

// Installs the counting handler with distinctive flags; puts back what was
// there before when it goes.
class ApplicationHandler {
  public:
    ApplicationHandler() {
        struct sigaction act {};
        act.sa_handler = countSigpipe;
        act.sa_flags = SA_RESTART;
        sigemptyset(&act.sa_mask);
        sigaddset(&act.sa_mask, SIGUSR2);
        sigaction(SIGPIPE, &act, &previous_);
        gSigpipes = 0;
    }
    ~ApplicationHandler() { sigaction(SIGPIPE, &previous_, nullptr); }
    ApplicationHandler(const ApplicationHandler &) = delete;
    ApplicationHandler &operator=(const ApplicationHandler &) = delete;

    static bool stillInstalled() {
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        return now.sa_handler == countSigpipe && (now.sa_flags & SA_RESTART) != 0 &&
               sigismember(&now.sa_mask, SIGUSR2);
    }

  private:
    struct sigaction previous_ {};
};

void setSigpipeBlocked(bool blocked) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe, nullptr);
}

// Waits until the handler has run count times; false after a long while.
bool handlerReached(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (gSigpipes.load() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

// The main thread raises SIGPIPE at the process, one signal at a time, while
// the workers run: it holds the signal back itself, so the workers take
// them, inside the library's calls. Every signal must reach the handler.
TEST(Threads, ConnectionsOfTheirOwnWhileTheApplicationRaisesSigpipe) {
    kltest::clearConnectionEnvironment();
    SslServer server;
    ASSERT_TRUE(server.ok());
    ApplicationHandler handler;
    setSigpipeBlocked(true);

    std::vector<std::string> results(kThreads);
    std::atomic<int> running{kThreads};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            setSigpipeBlocked(false);  // the mask came from the main thread
            start.arrive_and_wait();
            results[static_cast<size_t>(t)] = worker(server, t);
            running.fetch_sub(1);
        });
    int raised = 0;
    int lost = 0;
    while (running.load() > 0) {
        kill(getpid(), SIGPIPE);
        ++raised;
        if (!handlerReached(raised - lost)) ++lost;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (std::thread &thread : threads) thread.join();
    // A signal still on its way, once no worker is left, comes to this thread.
    setSigpipeBlocked(false);
    handlerReached(raised);

    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(results[static_cast<size_t>(t)], "") << "thread " << t;
    EXPECT_GT(raised, 0);
    EXPECT_EQ(gSigpipes.load(), raised);
    EXPECT_TRUE(ApplicationHandler::stillInstalled());
}

// Whether every thread of the process has stopped (state 'T'): a stop
// signal takes effect only when each thread next runs.
bool allThreadsStopped(pid_t pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code failed;
    for (const auto &task : fs::directory_iterator(tasks, failed)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t name = line.rfind(')');
        if (name == std::string::npos || name + 2 >= line.size() || line[name + 2] != 'T')
            return false;
    }
    return !failed;
}

// Stops the process and waits (bounded) until none of its threads runs.
bool stopProcess(pid_t pid) {
    kill(pid, SIGSTOP);
    for (int i = 0; i < 5000; ++i) {
        if (allThreadsStopped(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// SIGPIPE at its default action ends the process. An SSL connection whose
// server has gone must give the lost-connection text when it writes, never
// the signal. The server dies with bytes unread, so that the connection is
// reset; a read reports the reset once, and the write after it meets EPIPE.
TEST(Threads, SslServerThatGoesAwayDuringAWriteGivesTheTextNotTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kltest::clearConnectionEnvironment();
            signal(SIGPIPE, SIG_DFL);
            SslServer server;
            if (!server.ok()) _exit(2);
            AppConnPtr conn(KLconnectdb(server.conninfo(true).c_str()));
            KXconn *c = conn.get();
            if (KLstatus(c) != KXCONN_READY || KLgetssl(c) == nullptr ||
                !runCommand(c, "create table gone (id integer, name text)").empty())
                _exit(3);
            ResultPtr copy(KLexec(c, "copy gone from stdin"));
            if (KLresultStatus(copy.get()) != KXRES_COPY_IN) _exit(4);
            // Stopped before the row goes, so that the server dies with it unread.
            if (!stopProcess(server.server().pid())) _exit(9);
            if (KLputCopyData(c, "1\tone\n", 6) != 1 || KLflush(c) != 0) _exit(5);
            kill(server.server().pid(), SIGKILL);
            server.server().stop();
            char byte;
            if (recv(KLsocket(c), &byte, 1, MSG_PEEK) != -1 || errno != ECONNRESET) _exit(6);
            if (KLputCopyEnd(c, nullptr) != -1) _exit(7);
            const std::string text = KLerrorMessage(c);
            conn.reset();
            _exit(text.rfind("server closed the connection unexpectedly\n", 0) == 0 ? 0 : 8);
        },
        testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// What the process shares and what each thread keeps

// Threads that ask at once for the same standard Diffie-Hellman group all
// get the one cached set.
TEST(Threads, DiffieHellmanCacheIsFilledOnce) {
    std::vector<dh_st *> got(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            got[t] = tmp_dh_cb(nullptr, 0, 2048);
        });
    for (std::thread &thread : threads) thread.join();
    ASSERT_NE(got[0], nullptr);
    for (dh_st *params : got) EXPECT_EQ(params, got[0]);
}

// The text KLoidStatus returns stays as it was while another thread asks
// about another result.
TEST(Threads, OidStatusTextBelongsToTheThreadThatAsked) {
    struct ResultFree {
        void operator()(KXresult *res) const { KLclear(res); }
    };
    auto insertResult = [](const char *tag) {
        std::unique_ptr<KXresult, ResultFree> res(KLmakeEmptyKXresult(nullptr, KXRES_COMMAND_OK));
        snprintf(res->commandTag, sizeof res->commandTag, "%s", tag);
        return res;
    };
    auto first = insertResult("INSERT 111 1");
    auto second = insertResult("INSERT 22222 1");
    const char *mine = KLoidStatus(first.get());
    first.reset();  // the text outlives the result
    std::string theirs;
    std::thread([&] { theirs = KLoidStatus(second.get()); }).join();
    EXPECT_EQ(theirs, "22222");
    EXPECT_STREQ(mine, "111");
}

}  // namespace
