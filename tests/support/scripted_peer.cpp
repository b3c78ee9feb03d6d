/*
 * Gives tests the server end of a connected stream pair: either an AF_UNIX socketpair or a
 * loopback TCP connection, whose other end the library takes through takeClientFd. Sends and reads
 * poll the server descriptor with time limits and report problems as gtest failures instead of
 * returning errors. closeWrite, reset and awaitDelivery control how the connection ends.
 * everySplit lists the ways one reply can be cut into chunks.
 */
#include "scripted_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kltest {

// Example: "abc" gives {"abc"}, {"a","bc"}, {"ab","c"} and {"a","b","c"}. A single byte gives only
// {"x"}, because the byte-at-a-time list would repeat the whole. An empty string gives {""}.
std::vector<std::vector<std::string>> everySplit(const std::string &bytes) {
    std::vector<std::vector<std::string>> deliveries{{bytes}};
    for (size_t k = 1; k < bytes.size(); ++k)
        deliveries.push_back({bytes.substr(0, k), bytes.substr(k)});
    std::vector<std::string> single;
    for (char c : bytes) single.emplace_back(1, c);
    if (bytes.size() > 1) deliveries.push_back(single);
    return deliveries;
}

namespace {

void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Binding port 0 lets the kernel pick a free port, which getsockname reads back into addr before
// the connect. A failed ASSERT returns only from this function, leaving any descriptor not yet set
// at -1.
void makeTcpPair(int &server, int &client) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), len), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), len), 0);
    server = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(server, 0);
    int one = 1;
    // TCP_NODELAY on both ends keeps small chunks from being held back and merged.
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

ScriptedPeer::ScriptedPeer(Transport transport) {
    if (transport == Transport::kTcp) {
        makeTcpPair(fd_, clientFd_);
    } else {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        fd_ = fds[0];
        clientFd_ = fds[1];
    }
    // Only the library's end is non-blocking; the peer's own calls use poll and MSG_DONTWAIT
    // instead.
    if (clientFd_ >= 0) setNonBlocking(clientFd_);
}

ScriptedPeer::~ScriptedPeer() {
    if (fd_ >= 0) close(fd_);
    if (clientFd_ >= 0) close(clientFd_);
}

int ScriptedPeer::takeClientFd() {
    int fd = clientFd_;
    clientFd_ = -1;
    return fd;
}

void ScriptedPeer::send(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd pfd{fd_, POLLOUT, 0};
        if (poll(&pfd, 1, 5000) != 1) {
            ADD_FAILURE() << "scripted peer could not send " << bytes.size() << " bytes";
            return;
        }
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A short write trims the sent prefix and loops. EAGAIN or EINTR retries after another
        // poll.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) {
            ADD_FAILURE() << "scripted peer send failed: errno " << errno;
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Stops early on timeout, end of file or error, so the result may be shorter than n. Each recv
// asks for no more than is still missing, so bytes beyond n stay queued for a later call.
std::string ScriptedPeer::receive(size_t n, int timeoutMs) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) != 1) break;
        ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

std::string ScriptedPeer::receiveAvailable() {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t got = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        // Returns at the first empty queue (EAGAIN), end of file or error.
        if (got <= 0) return out;
        out.append(buf, static_cast<size_t>(got));
    }
}

void ScriptedPeer::closeWrite() {
    shutdown(fd_, SHUT_WR);
}

void ScriptedPeer::reset() {
    // Linger on with a zero timeout makes close discard unsent data and send a reset instead of an
    // orderly close.
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd_);
    fd_ = -1;
}

void ScriptedPeer::awaitDelivery(int timeoutMs) {
    // Over loopback a byte is acknowledged once it is in the receiver's queue.
    for (int waited = 0; waited <= timeoutMs; ++waited) {
        int unacknowledged = 0;
        // SIOCOUTQ counts bytes the receiver has not yet acknowledged. If the ioctl fails, the
        // loop stops and the test fails.
        if (ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) break;
        if (unacknowledged == 0) return;
        // A poll with no descriptors just sleeps 1 ms, so timeoutMs roughly equals the number of
        // checks.
        poll(nullptr, 0, 1);
    }
    ADD_FAILURE() << "the library did not take the bytes sent within " << timeoutMs << " ms";
}

void ScriptedPeer::shrinkBuffers(int bytes) {
    for (int fd : {fd_, clientFd_}) {
        if (fd < 0) continue;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
}

}  // namespace kltest
