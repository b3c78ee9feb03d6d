// kxtestd: the bundled test server. Listens on 127.0.0.1 and on a local
// socket, serves each connection on its own thread, stops on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "config.h"
#include "database.h"
#include "registry.h"
#include "script.h"
#include "session.h"
#include "tls.h"

using namespace kxtestd;

namespace {

// Live connections, so that a stop can end them. Their threads are joined,
// not detached: a thread still exiting while the process exits races with the
// TLS library's per-thread cleanup.
struct Connections {
    // Guards fds, which serve changes from worker threads while stopConnections walks it from the
    // main thread.
    std::mutex mutex;
    // Sockets still being served; stopConnections shuts these down to break reads that are blocked
    // on them.
    std::set<int> fds;
};
Connections gConnections;

// serve sets done as its very last step, so a Worker marked done is joined without a long wait.
struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
};
// std::list keeps each Worker at a fixed address, so the done pointer handed to its thread stays
// valid while other entries are added or erased.
std::list<Worker> gWorkers;  // touched by the main thread only

// With all false, joins only threads that have finished serving; with all true, joins every
// thread, waiting for each to return.
void reapWorkers(bool all) {
    for (auto it = gWorkers.begin(); it != gWorkers.end();) {
        if (all || it->done) {
            it->thread.join();
            it = gWorkers.erase(it);
        } else {
            ++it;
        }
    }
}

struct Listeners {
    int tcp = -1;
    int local = -1;
    int port = 0;
    std::string localPath;
};

bool fail(const std::string &message) {
    fprintf(stderr, "kxtestd: %s\n", message.c_str());
    return false;
}

// Binds TCP on the loopback address and reads the bound port back with getsockname, so a
// configured port of 0 yields the port the kernel chose, and the local socket name then carries
// that port. An empty socketDir leaves only the TCP listener.
bool openListeners(const Config &config, Listeners &l) {
    l.tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l.tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(config.port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    if (l.tcp < 0 || bind(l.tcp, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0 ||
        listen(l.tcp, 128) != 0 || getsockname(l.tcp, reinterpret_cast<sockaddr *>(&in), &len) != 0)
        return fail(std::string("cannot listen on 127.0.0.1: ") + strerror(errno));
    l.port = ntohs(in.sin_port);
    if (config.socketDir.empty()) return true;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    l.localPath = config.socketDir + "/.s.KXSQL." + std::to_string(l.port);
    // sun_path must also hold the terminating zero, hence the >= check.
    if (l.localPath.size() >= sizeof un.sun_path)
        return fail("socket path too long: " + l.localPath);
    memcpy(un.sun_path, l.localPath.c_str(), l.localPath.size() + 1);
    struct stat st;
    // Only a leftover socket file is removed; any other file at that path makes the bind below
    // fail.
    if (lstat(l.localPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(l.localPath.c_str());  // left behind by a server that died
    l.local = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.local < 0 || bind(l.local, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0 ||
        listen(l.local, 128) != 0) {
        l.localPath.clear();
        return fail(std::string("cannot listen on the local socket: ") + strerror(errno));
    }
    return true;
}

void serve(int fd, int number, const Config &config, const ServerDatabase &database, SSL_CTX *tls,
           const Script *script, std::atomic<bool> *done) {
    if (script) {
        Backend wake;
        registry::add(&wake);
        {
            // The inner scope ends the channel before the backend leaves the registry.
            Channel channel(fd, wake.wakeFd, config, number);
            // Connection numbers start at 1, so connection n plays entry n - 1, and numbers past
            // the last entry replay the last one: with two entries, connection 5 plays the second.
            const auto &steps = (*script)[std::min<size_t>(number - 1, script->size() - 1)];
            playScript(steps, channel, wake.wakeFd);
        }
        registry::remove(&wake);
    } else {
        Session session(fd, config, database, tls, number);
        session.run();
    }
    {
        // The fd is closed while the lock is held, so stopConnections never shuts down a
        // descriptor number that was already closed and reused.
        std::lock_guard lock(gConnections.mutex);
        gConnections.fds.erase(fd);
        close(fd);
    }
    *done = true;
}

void acceptOne(int listener, int number, const Config &config, const ServerDatabase &database,
               SSL_CTX *tls, const Script *script) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one,
               sizeof one);  // fails harmlessly on local sockets
    {
        std::lock_guard lock(gConnections.mutex);
        gConnections.fds.insert(fd);
    }
    // Finished threads are joined on each accept, so gWorkers does not grow with every past
    // connection.
    reapWorkers(false);
    Worker &w = gWorkers.emplace_back();
    w.thread = std::thread(serve, fd, number, std::cref(config), std::cref(database), tls, script,
                           &w.done);
}

void stopConnections() {
    // Waking the backends and shutting down the sockets unblocks the workers before the joins,
    // which would otherwise wait on idle peers.
    registry::stopAll();
    {
        std::lock_guard lock(gConnections.mutex);
        for (int fd : gConnections.fds) shutdown(fd, SHUT_RDWR);
    }
    reapWorkers(true);
}

}  // namespace

int main(int argc, char **argv) {
    Config config;
    if (auto message = parseCommandLine(argc, argv, config)) {
        // Help text goes to stdout with status 0; any other message is an error, with status 2.
        bool help = message->rfind("usage:", 0) == 0;
        fputs(message->c_str(), help ? stdout : stderr);
        return help ? 0 : 2;
    }
    // A write to a peer that has gone then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // threads inherit the mask
    // With the stop signals blocked before any thread starts and read through signalfd, the poll
    // loop sees a stop as an ordinary readable descriptor.
    int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);

    std::string error;
    Script script;
    if (!config.scriptPath.empty() && !loadScript(config.scriptPath, script, error))
        return fail(error), 1;
    ServerDatabase database;
    if (config.scriptPath.empty() && !database.create(config.dbPath, error))
        return fail("cannot create the database: " + error), 1;
    SSL_CTX *tls = nullptr;
    if (config.ssl == SslAnswer::Yes && !(tls = makeServerTls(config, error)))
        return fail(error), 1;
    Listeners listeners;
    if (!openListeners(config, listeners)) return 1;

    printf("kxtestd ready port=%d socket=%s pid=%d\n", listeners.port, listeners.localPath.c_str(),
           static_cast<int>(getpid()));
    fflush(stdout);

    // With a script, every connection replays it and the database is never created; without one,
    // each connection gets a Session.
    const Script *scriptPtr = config.scriptPath.empty() ? nullptr : &script;
    // number grows on every accept attempt, including ones where accept4 fails.
    int number = 0;
    for (;;) {
        pollfd fds[3] = {
            {signals, POLLIN, 0}, {listeners.tcp, POLLIN, 0}, {listeners.local, POLLIN, 0}};
        // Without a local listener only the first two entries are polled.
        if (poll(fds, listeners.local >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event on the signal descriptor ends the loop; the signal itself is never read.
        if (fds[0].revents) break;
        for (int i = 1; i < 3; ++i)
            if (fds[i].revents & POLLIN)
                acceptOne(fds[i].fd, ++number, config, database, tls, scriptPtr);
    }
    // Listeners close before the connections stop, so no new connection arrives during the joins,
    // and the local socket file is removed.
    close(listeners.tcp);
    if (listeners.local >= 0) {
        close(listeners.local);
        unlink(listeners.localPath.c_str());
    }
    stopConnections();
    SSL_CTX_free(tls);
    return 0;
}
