// The server of the COPY IN harness: a peer on its own thread that plays a
// server through a COPY FROM STDIN (or two in one query) under either
// protocol, reads every byte the library sends, answers each end, and fails
// the COPY where its plan says. It checks that no COPY is ended twice and
// that no data follows an end.
#ifndef KLFUZZ_COPYIN_PEER_H
#define KLFUZZ_COPYIN_PEER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace klfuzz {

// What the peer does at its trigger.
enum class PeerEvent : uint8_t {
    kAnswer,      // nothing: it answers as a server does
    kStall,       // reads nothing for a moment, then goes on
    kError,       // fails the command with an error, as a server does
    kErrorClose,  // sends an error, then closes
    kErrorReset,  // sends an error, then resets
    kClose,       // reads what has come, then closes: the client sees the end
    kReset,       // closes with the client's bytes unread: ECONNRESET, EPIPE
    kHalfClose,   // shuts its sending side and reads on
};

// When, in the COPY the plan names.
enum class PeerTrigger : uint8_t {
    kInsteadOfStart,  // in place of the COPY's start
    kAtStart,         // right after the COPY's start
    kAfterData,       // once the threshold of data has come
    kAtEnd,           // on the COPY's end, in place of the answer
};

struct PeerPlan {
    bool v3;
    bool extended;
    int copies;  // COPYs in the query: 1, or 2 (simple queries)
    PeerEvent event;
    PeerTrigger trigger;
    int eventCopy;
    // The length of a stall, or the wait, reading nothing, before a close.
    int stallMs;
    int64_t threshold;  // COPY data before an event after data
};

// The end of COPY data under protocol 2.0, a line of its own.
constexpr std::string_view kCopyEndLine = "\\.\n";

// Every input is over within this; longer, a call is stuck.
constexpr auto kPeerDeadline = std::chrono::seconds(5);

class CopyInPeer {
  public:
    // Serves the socket fd, which it closes.
    CopyInPeer(int fd, const PeerPlan &plan);
    CopyInPeer(const CopyInPeer &) = delete;
    CopyInPeer &operator=(const CopyInPeer &) = delete;

    // Serves until the client's end of the stream, then waits for stop().
    // Past kPeerDeadline it names the call the harness is stuck in.
    void run();
    void stop();
    // The call the harness is in, for that report.
    void enter(const char *call) { call_.store(call); }
    // COPY starts sent, counted before the client can see them.
    int copyStarts() const { return copyStarts_.load(); }
    size_t bytesSent() const { return bytesSent_.load(); }
    // The texts of the errors that went out whole; read once run() is over.
    const std::vector<std::string> &errorsSent() const { return errorsSent_; }

  private:
    void watch() const;
    std::string where() const;
    void readAvailable();
    void take3(const char *bytes, size_t count, uint64_t at);
    void beginMessage3();
    void endMessage3();
    void take2(const char *bytes, size_t count, uint64_t at);
    size_t queryText2(const char *bytes, size_t count);
    size_t copyData2(const char *bytes, size_t count);
    void outsideCopy2(char byte);

    // The client's side: which COPY its bytes belong to.
    void enterStartedCopy(uint64_t at);
    void expectInCopy(const std::string &what) const;
    void clientData(size_t count);
    void clientEnd(const char *reason);
    void clientSync();

    // The server's side.
    void startQuery();
    void startCopy(int copy);
    void finishQuery();
    bool atTrigger(PeerTrigger trigger, int copy) const;
    bool fire();
    bool reply(const std::string &bytes);
    void sendError(const std::string &text);
    void closeSocket();

    int fd_;
    const PeerPlan &plan_;
    const kltest::Wire wire_;
    const std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::atomic<const char *> call_{"the start"};
    std::atomic<int> copyStarts_{0};
    std::atomic<size_t> bytesSent_{0};
    std::vector<std::string> errorsSent_;

    char buffer_[16384];
    uint64_t received_ = 0;
    bool terminated_ = false;  // the client said goodbye

    bool queryStarted_ = false;
    bool queryRunning_ = false;
    bool awaitingSync_ = false;
    // The extended query's own Sync, which the COPY it started takes.
    bool swallowSync_ = false;
    bool eventDone_ = false;
    bool silent_ = false;  // closing: no more replies
    bool closeWhenRead_ = false;
    int64_t copyData_ = 0;

    int clientCopy_ = -1;
    bool clientInCopy_ = false;
    // A COPY start sent: the client's bytes from this offset on may be its.
    int nextCopy_ = -1;
    uint64_t nextCopyFrom_ = 0;

    char header_[5] = {};
    size_t headerHave_ = 0;
    uint64_t messageAt_ = 0;
    int64_t bodyLeft_ = 0;
    std::string body_;

    bool inQueryText_ = false;
    bool atLineStart_ = true;
    size_t endLineHave_ = 0;
};

// The thread the peers run in, one for the process: a thread per input
// would leave the C library's blocks of each thread behind it.
class PeerThread {
  public:
    PeerThread();
    void start(CopyInPeer &peer);
    // Stops the peer and waits until it is done.
    void finish(CopyInPeer &peer);

  private:
    [[noreturn]] void serve();

    std::mutex mutex_;
    std::condition_variable changed_;
    CopyInPeer *peer_ = nullptr;
    bool running_ = false;
    bool started_ = false;
};

}  // namespace klfuzz

#endif  // KLFUZZ_COPYIN_PEER_H
