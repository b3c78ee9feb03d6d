// The server of the COPY IN harness: a peer on its own thread that plays a
// server through a COPY FROM STDIN (or two in one query) under either
// protocol, reads every byte the library sends, answers each end, and fails
// the COPY where its plan says. It checks that no COPY is ended twice and
// that no data follows an end. Once the query is over it answers the
// harness's follow-up query.
#ifndef KLFUZZ_COPYIN_PEER_H
#define KLFUZZ_COPYIN_PEER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "copy_session.h"
#include "peer_thread.h"
#include "wire.h"

namespace klfuzz {

// What the peer does at its trigger.
enum class PeerEvent : uint8_t {
    kAnswer,      // nothing: it answers as a server does
    kStall,       // reads nothing for a moment, then goes on
    kError,       // fails the command with an error, as a server does
    kErrorClose,  // sends a FATAL, as a server that ends does, then closes
    kErrorReset,  // sends a FATAL, then resets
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

// The text of the error the peer sends at its event, and of the one it
// answers a CopyFail with.
std::string peerErrorText(const PeerPlan &plan);
std::string copyFailText(const char *reason);

class CopyInPeer final : public ServedPeer {
  public:
    // Serves the socket fd, which it closes.
    CopyInPeer(int fd, const PeerPlan &plan);

    void run() override;
    // COPY starts sent, counted before the client can see them.
    int copyStarts() const { return copyStarts_.load(); }
    // The event has happened.
    bool eventFired() const { return eventFired_.load(); }
    // The event's FATAL has gone out whole, and the client may read it.
    bool fatalSent() const { return fatalSent_.load(); }
    // The texts of the errors that went out whole; read once run() is over.
    const std::vector<std::string> &errorsSent() const { return errorsSent_; }

  private:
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
    void followUp();
    void startCopy(int copy);
    void finishQuery();
    bool atTrigger(PeerTrigger trigger, int copy) const;
    bool fire();
    bool reply(const std::string &bytes);
    bool sendError(const std::string &text, const char *severity = "ERROR");
    void closeSocket();

    int fd_;
    const PeerPlan &plan_;
    const kltest::Wire wire_;
    std::atomic<int> copyStarts_{0};
    std::atomic<bool> eventFired_{false};
    std::atomic<bool> fatalSent_{false};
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

}  // namespace klfuzz

#endif  // KLFUZZ_COPYIN_PEER_H
