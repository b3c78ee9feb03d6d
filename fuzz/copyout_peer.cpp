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
constexpr size_t kMaxMessage = 4096;

}  // namespace

CopyOutPeer::CopyOutPeer(int fd, const CopyOutPlan &plan) : fd_(fd), plan_(plan) {}

void CopyOutPeer::run() {
    if (readCommand() && send(plan_.first)) {
        if (plan_.pauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(plan_.pauseMs));
        if (plan_.end == PeerEnd::kServe) {
            if (send(plan_.second)) {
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

// Sends all of it; false when the client has gone.
bool CopyOutPeer::send(std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n =
            ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            bytesSent_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        watch();
        pollfd pfd{fd_, POLLOUT, 0};
        poll(&pfd, 1, kPollMs);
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
    while (!in_.empty()) {
        const char type = in_[0];
        size_t length;
        if (plan_.v3) {
            if (in_.size() < 5) return;
            length = 1 + kltest::readBe32(in_.data() + 1);
            KLFUZZ_CHECK(length >= 5 && length <= kMaxMessage,
                         "a message '" + std::string(1, type) + "' of length " +
                             std::to_string(length - 1) + " after the COPY OUT command");
        } else if (type == 'Q') {
            const size_t nul = in_.find('\0');
            if (nul == std::string::npos) return;
            length = nul + 1;
        } else {
            length = 1;
        }
        if (in_.size() < length) return;
        in_.erase(0, length);
        if (type == 'X') continue;
        KLFUZZ_CHECK(type == 'Q', "the library sent a message '" + std::string(1, type) +
                                      "' after its COPY OUT command, while the harness is in " +
                                      call());
        (void)send(followUpAnswer(plan_.v3));
    }
}

void CopyOutPeer::closeSocket() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
}

}  // namespace klfuzz
