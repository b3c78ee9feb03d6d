// The peers of the COPY harnesses: servers played on a thread of their own,
// one input at a time, while the harness makes the library's calls. A peer
// is also the input's watchdog: past kPeerDeadline it names the call the
// harness is stuck in.
#ifndef KLFUZZ_PEER_THREAD_H
#define KLFUZZ_PEER_THREAD_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace klfuzz {

// Every input is over within this; longer, a call is stuck.
constexpr auto kPeerDeadline = std::chrono::seconds(5);

class ServedPeer {
  public:
    ServedPeer();
    ServedPeer(const ServedPeer &) = delete;
    ServedPeer &operator=(const ServedPeer &) = delete;

    // Serves until the client's end of the stream, then waits for stop().
    virtual void run() = 0;
    void stop();
    // The call the harness is in, for the report of a stuck one.
    void enter(const char *call) { call_.store(call); }
    // The bytes that have gone out to the client.
    size_t bytesSent() const { return bytesSent_.load(); }

  protected:
    ~ServedPeer() = default;
    // Fails the input once it is past its deadline.
    void watch() const;
    // After the client's end of the stream: only a harness stuck in a call
    // keeps the stop from coming, and watch() says where.
    void awaitStop();
    const char *call() const { return call_.load(); }
    // Sends all of bytes on fd, waiting while the socket is full; false once
    // the client has gone.
    bool sendAll(int fd, std::string_view bytes);

  private:
    const std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::atomic<const char *> call_{"the start"};
    std::atomic<size_t> bytesSent_{0};
};

// The thread the peers run in, one for the process: a thread per input
// would leave the C library's blocks of each thread behind it.
class PeerThread {
  public:
    PeerThread();
    void start(ServedPeer &peer);
    // Stops the peer and waits until it is done.
    void finish(ServedPeer &peer);

  private:
    [[noreturn]] void serve();

    std::mutex mutex_;
    std::condition_variable changed_;
    ServedPeer *peer_ = nullptr;
    bool running_ = false;
    bool started_ = false;
};

}  // namespace klfuzz

#endif  // KLFUZZ_PEER_THREAD_H
