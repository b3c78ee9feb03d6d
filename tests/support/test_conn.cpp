/*
 * Builds connection objects for tests without the library's connect. openTestConn marks a fresh
 * object ready on a scripted peer's descriptor. startUpOn connects to the test server over
 * loopback and runs start-up with the library's own packet builders and readers. driveWithPoll
 * runs a poll function the way an application loop would. The other helpers clear the KX
 * environment, list the descriptors a child would inherit and collect notice texts through the
 * connection's notice receiver.
 */
#include "test_conn.h"

#include "kl_io.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace kltest {

// Nothing is sent or read here: the object only takes the descriptor, the protocol and the query
// state, and the test scripts every byte after that.
ConnPtr openTestConn(ScriptedPeer &peer, uint32_t protoVersion, KXqueryState queryState) {
    ConnPtr conn(makeEmptyKXconn());
    if (conn == nullptr) {
        ADD_FAILURE() << "makeEmptyKXconn failed";
        return conn;
    }
    conn->socketFd = peer.takeClientFd();
    conn->protoVersion = protoVersion;
    conn->connStatus = KXCONN_READY;
    conn->queryState = queryState;
    return conn;
}

KXpollStatus driveWithPoll(KXconn *conn, KXpollStatus (*pollFn)(KXconn *)) {
    // Starting as WRITING waits for the socket to be writable before the first pollFn call. Each
    // round waits up to 5 s in the direction the last status asked for, and a timeout gives
    // KXPOLL_FAILED. After 100 rounds the last status is returned even if it is still in progress.
    KXpollStatus status = KXPOLL_WRITING;
    for (int i = 0; i < 100 && (status == KXPOLL_READING || status == KXPOLL_WRITING); ++i) {
        pollfd p{KLsocket(conn), static_cast<short>(status == KXPOLL_READING ? POLLIN : POLLOUT),
                 0};
        if (poll(&p, 1, 5000) != 1) return KXPOLL_FAILED;
        status = pollFn(conn);
    }
    return status;
}

namespace {

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // As the library's own connect does: a message's tail never waits for
    // the acknowledgement of its head.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Reads the authentication request, which must say "accepted".
bool readAuthOk(KXconn *conn) {
    // Each pass rewinds to the start of the unconsumed input and tries to parse the whole message.
    // If bytes are missing, it waits, reads more and tries again. Under protocol 3 a 4-byte length
    // follows the type byte. Older versions have no length, so it keeps its default of 8 and only
    // the code decides.
    for (;;) {
        klInputRewind(conn);
        char type;
        int length = 8, code = -1;
        bool v3 = klProtocolMajor(conn->protoVersion) >= 3;
        if (klGetc(&type, conn) == 0 && (!v3 || klGetInt(&length, 4, conn) == 0) &&
            klGetInt(&code, 4, conn) == 0) {
            // The message is consumed whether or not it says accepted.
            klInputConsume(conn);
            return type == 'R' && length == 8 && code == 0;
        }
        if (klWait(true, false, conn) != 0 || klReadData(conn) < 0) return false;
    }
}

bool runSetup(KXconn *conn) {
    // Starts the library's set-up state machine at its first option. READING waits for input and
    // polls again; any status other than OK counts as failure.
    conn->setenvState = SETENV_SEND_OPTION;
    conn->setenvNext = EnvironmentOptions;
    for (;;) {
        switch (klSetenvPoll(conn)) {
            case KXPOLL_OK:
                return true;
            case KXPOLL_READING:
                if (klWait(true, false, conn) != 0) return false;
                break;
            default:
                return false;
        }
    }
}

}  // namespace

ConnPtr startUpOn(const TestServer &server, uint32_t protoVersion) {
    ConnPtr conn(makeEmptyKXconn());
    conn->socketFd = connectTo(server.port());
    conn->protoVersion = protoVersion;
    conn->userName = strdup("tester");
    conn->databaseName = strdup("main");
    int length = 0;
    char *packet = klProtocolMajor(protoVersion) >= 3
                       ? klBuildStartupPacket3(conn.get(), &length, EnvironmentOptions)
                       : klBuildStartupPacket2(conn.get(), &length, EnvironmentOptions);
    int sent = klPacketSend(conn.get(), 0, packet, static_cast<size_t>(length));
    free(packet);
    if (sent != 0 || !readAuthOk(conn.get())) {
        ADD_FAILURE() << "start-up failed: " << KLerrorMessage(conn.get());
        return nullptr;
    }
    conn->connStatus = KXCONN_READY;
    // BUSY lets KLgetResult read the start-up messages that follow authentication. Any result it
    // returns counts as a test failure, and the loop ends when it returns NULL.
    conn->queryState = KXQUERY_BUSY;
    while (KXresult *res = KLgetResult(conn.get())) {
        ADD_FAILURE() << "start-up result: " << KLresultErrorMessage(res);
        KLclear(res);
    }
    // Only protocol 2 and older need the set-up commands; for protocol 3 start-up ends here.
    if (klProtocolMajor(protoVersion) <= 2 && !runSetup(conn.get())) {
        ADD_FAILURE() << "set-up failed: " << KLerrorMessage(conn.get());
        return nullptr;
    }
    return conn;
}

void clearConnectionEnvironment(bool keepHome) {
    std::vector<std::string> names;
    // Names are collected first, because unsetenv changes environ while it is being walked. Any
    // name starting with KX matches.
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (strncmp(*entry, "KX", 2) != 0) continue;
        const char *eq = strchr(*entry, '=');
        if (eq != nullptr) names.emplace_back(*entry, static_cast<size_t>(eq - *entry));
    }
    for (const std::string &name : names) unsetenv(name.c_str());
    // HOME points to a path meant not to exist, so no file is picked up from the real home
    // directory.
    if (!keepHome) setenv("HOME", "/nonexistent", 1);
}

std::set<int> inheritableDescriptors() {
    std::set<int> found;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return found;
    }
    while (const dirent *entry = readdir(dir)) {
        const int fd = atoi(entry->d_name);
        // Skips "." and "..", and also the descriptor opendir holds, which would otherwise list
        // itself. A descriptor whose flags cannot be read is not counted.
        if (entry->d_name[0] == '.' || fd == dirfd(dir)) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.insert(fd);
    }
    closedir(dir);
    return found;
}

NoticeLog::NoticeLog(KXconn *conn) {
    // The log itself is the callback argument, so it must outlive every notice the connection
    // raises.
    KLsetNoticeReceiver(conn, receive, this);
}

void NoticeLog::receive(void *arg, const KXresult *res) {
    static_cast<NoticeLog *>(arg)->texts_.emplace_back(KLresultErrorMessage(res));
}

}  // namespace kltest
