// A scripted server for protocol tests: the other end of the library's socket.
// It replies with exact bytes and records exactly what the library sends.
#ifndef KLTEST_SCRIPTED_PEER_H
#define KLTEST_SCRIPTED_PEER_H

#include "wire.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kltest {

// The ways one reply may arrive: whole, split in two at every byte boundary,
// and one byte at a time. Each delivery is a list of chunks.
std::vector<std::vector<std::string>> everySplit(const std::string &bytes);

class ScriptedPeer {
  public:
    enum class Transport {
        kSocketPair,  // AF_UNIX socketpair
        kTcp,         // loopback TCP, so that reset() can send a real reset
    };

    explicit ScriptedPeer(Transport transport = Transport::kSocketPair);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    // The library's end of the connection (non-blocking). Whoever takes it
    // closes it; a connection object does so when it is freed.
    int takeClientFd();

    // Writes all bytes; fails the test if they cannot go out within 5 s.
    void send(std::string_view bytes);
    // Up to n bytes the library sent, waiting at most timeoutMs for them.
    std::string receive(size_t n, int timeoutMs = 5000);
    // Everything the library has sent and nobody received yet; no waiting.
    std::string receiveAvailable();

    // End of file for the library; the peer can still read.
    void closeWrite();
    // Closes abruptly: a TCP reset (use Transport::kTcp).
    void reset();
    // Waits until every byte sent is in the library's socket, so that a
    // reset that follows drops none of them (Transport::kTcp); fails the
    // test after timeoutMs.
    void awaitDelivery(int timeoutMs = 5000);
    // Small socket buffers on both ends, to make a sender meet back-pressure
    // (call it before takeClientFd).
    void shrinkBuffers(int bytes);

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    int clientFd_ = -1;
};

}  // namespace kltest

#endif  // KLTEST_SCRIPTED_PEER_H
