/*
 * Runs each ServedPeer on one detached thread that lives as long as the process, handing peers
 * over through a mutex-guarded pointer and condition variable. The harness calls start() to hand a
 * peer in and finish() to stop it and wait until its run() has returned; serve() takes one peer at
 * a time and clears running_ after each. A peer's deadline is fixed when it is constructed, and
 * sendAll() and awaitStop() check it through watch(), so a harness stuck in a library call fails
 * the input, naming the call last given to enter().
 */
#include "peer_thread.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <utility>

#include "harness.h"

namespace klfuzz {

namespace {

// How long a peer waits for room in the socket before it looks at the clock.
constexpr int kSendWaitMs = 50;

}  // namespace

ServedPeer::ServedPeer() : deadline_(std::chrono::steady_clock::now() + kPeerDeadline) {}

void ServedPeer::stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stopped_.notify_one();
}

void ServedPeer::watch() const {
    KLFUZZ_CHECK(std::chrono::steady_clock::now() <= deadline_,
                 "the input is still running after " + std::to_string(kPeerDeadline.count()) +
                     " s; the harness is in " + call_.load());
}

bool ServedPeer::sendAll(int fd, std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n =
            send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            bytesSent_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;  // the client is gone
        // Only a full socket gets here; the deadline is checked before each wait, so a client that
        // never reads fails the input rather than hanging it.
        watch();
        pollfd pfd{fd, POLLOUT, 0};
        poll(&pfd, 1, kSendWaitMs);
    }
    return true;
}

void ServedPeer::awaitStop() {
    std::unique_lock lock(mutex_);
    // wait_until returns false only when the deadline passed with no stop(); watch() then fails
    // the input.
    if (!stopped_.wait_until(lock, deadline_, [this] { return stopping_; })) watch();
}

// Waits until the thread runs: its start frees what its creation took,
// which no input must be charged with.
PeerThread::PeerThread() {
    std::thread([this] { serve(); }).detach();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
}

void PeerThread::start(ServedPeer &peer) {
    std::lock_guard lock(mutex_);
    peer_ = &peer;
    running_ = true;
    changed_.notify_all();
}

void PeerThread::finish(ServedPeer &peer) {
    peer.stop();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !running_; });
}

void PeerThread::serve() {
    {
        std::lock_guard lock(mutex_);
        started_ = true;
        changed_.notify_all();
    }
    for (;;) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return peer_ != nullptr; });
        // Clearing peer_ makes the next wait block until start() hands in another peer; run() is
        // called unlocked so that stop() and finish() are not held up.
        ServedPeer *peer = std::exchange(peer_, nullptr);
        lock.unlock();
        peer->run();
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
}

}  // namespace klfuzz
