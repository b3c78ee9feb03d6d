// The server of the COPY OUT harness with a peer: on its own thread it reads
// the client's command, sends what its plan says (a COPY OUT cut short where
// the plan fails it), pauses, and then either sends the rest and answers the
// harness's follow-up query, or ends the connection: a close, or a reset (a
// close with a byte of the command unread, ECONNRESET for the client).
#ifndef KLFUZZ_COPYOUT_PEER_H
#define KLFUZZ_COPYOUT_PEER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "peer_thread.h"

namespace klfuzz {

// What the peer does once the first part of its bytes is out.
enum class PeerEnd : uint8_t {
    kServe,  // sends the second part, then answers follow-up queries
    kClose,
    kReset,
};

struct CopyOutPlan {
    bool v3;
    size_t commandBytes;  // what the client sends for its command
    std::string first;    // sent at once
    int pauseMs;          // then a pause
    PeerEnd end;
    std::string second;  // sent after the pause when serving
};

class CopyOutPeer final : public ServedPeer {
  public:
    // Serves the socket fd, which it closes.
    CopyOutPeer(int fd, const CopyOutPlan &plan);

    void run() override;
    // Everything the peer will send has gone out, or it has ended the connection.
    bool doneSending() const { return doneSending_.load(); }

  private:
    bool readCommand();
    void serve();
    void takeQueries();
    void closeSocket();

    int fd_;
    const CopyOutPlan &plan_;
    std::atomic<bool> doneSending_{false};
    std::string in_;
};

}  // namespace klfuzz

#endif  // KLFUZZ_COPYOUT_PEER_H
