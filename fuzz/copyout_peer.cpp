#include "copyout_peer.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "harness.h"
#include "reconnect_server.h"
#include "wire.h"

namespace klfuzz {

namespace {

// How long the peer waits for the socket before it looks at the clock.
constexpr int kPollMs = 50;
// The largest length word of a message after the command.
constexpr size_t kMaxMessage = 4095;

}  // namespace

CopyOutPeer::CopyOutPeer(int fd, const CopyOutPlan &plan) : fd_(fd), plan_(plan) {}

void CopyOutPeer::run() {
    if (readCommand() && sendAll(fd_, plan_.first)) {
        if (plan_.pauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(plan_.pauseMs));
        if (plan_.end == PeerEnd::kServe) {
            if (sendAll(fd_, plan_.second)) {
                doneSending_ = true;
                serve();
            }
        }
    }
    // Done once the end of the connection is out too.
    closeSocket();
    doneSending_ = true;
    std::string().swap(in_);
    awaitStop();
}

// The command, all of it but its last byte when the peer is to reset.
bool CopyOutPeer::readCommand() {
    const size_t wanted = plan_.commandBytes - (plan_.end == PeerEnd::kReset ? 1 : 0);
    char buffer[256];
    for (size_t have = 0; have < wanted;) {
        watch();
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, kPollMs) <= 0) continue;
        const ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, wanted - have), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

// Answers follow-up queries until the client closes.
void CopyOutPeer::serve() {
    char buffer[4096];
    for (;;) {
        watch();
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, kPollMs) <= 0) continue;
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return;
        in_.append(buffer, static_cast<size_t>(n));
        takeQueries();
    }
}

void CopyOutPeer::takeQueries() {
    ClientMessage message;
    while (takeClientMessage(in_, plan_.v3, kMaxMessage, "after the COPY OUT command", message)) {
        if (message.type == 'X') continue;
        KLFUZZ_CHECK(message.type == 'Q',
                     "the library sent a message '" + std::string(1, message.type) +
                         "' after its COPY OUT command, while the harness is in " + call());
        (void)sendAll(fd_, followUpAnswer(plan_.v3));
    }
}

void CopyOutPeer::closeSocket() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
}

}  // namespace klfuzz
