// The server's side of blocking calls against a scripted peer: a thread that
// waits for each request, keeps its bytes and answers it, the answer split
// into chunks sent a moment apart, so that the library reads them apart.
#ifndef KLTEST_RESPONDER_H
#define KLTEST_RESPONDER_H

#include "scripted_peer.h"

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace kltest {

struct Turn {
    size_t requestSize;               // bytes the library sends first
    std::vector<std::string> chunks;  // then the answer, piece by piece
};

class Responder {
  public:
    Responder(ScriptedPeer &peer, std::vector<Turn> turns);
    ~Responder();
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

    // Waits until every turn is played; what the library sent, turn by turn
    // (short when it sent less than expected within 5 s).
    const std::vector<std::string> &requests();

  private:
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kltest

#endif  // KLTEST_RESPONDER_H
