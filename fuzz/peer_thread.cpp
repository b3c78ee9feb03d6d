#include "peer_thread.h"

#include <thread>
#include <utility>

#include "harness.h"

namespace klfuzz {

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

void ServedPeer::awaitStop() {
    std::unique_lock lock(mutex_);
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
        ServedPeer *peer = std::exchange(peer_, nullptr);
        lock.unlock();
        peer->run();
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
}

}  // namespace klfuzz
