/*
 * A thread started in the constructor plays the turns in order: for each it receives the request
 * through the peer, keeps the bytes, then sends the answer's chunks with 1 ms between them.
 */
#include "responder.h"

#include <chrono>

namespace kltest {

Responder::Responder(ScriptedPeer &peer, std::vector<Turn> turns)
    : thread_([this, &peer, turns = std::move(turns)] {
          for (const Turn &turn : turns) {
              requests_.push_back(peer.receive(turn.requestSize));
              for (size_t i = 0; i < turn.chunks.size(); ++i) {
                  if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  peer.send(turn.chunks[i]);
              }
          }
      }) {}

Responder::~Responder() {
    if (thread_.joinable()) thread_.join();
}

const std::vector<std::string> &Responder::requests() {
    // Joining first means requests_ is read only after the thread has stopped writing to it.
    if (thread_.joinable()) thread_.join();
    return requests_;
}

}  // namespace kltest
