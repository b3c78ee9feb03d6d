// The split-delivery harness: a connection on a scripted peer, as if the
// start-up had finished, fed reply bytes and parsed with its protocol, and
// a runner that checks a reply once for every way it can arrive.
#ifndef KLTEST_PEER_SESSION_H
#define KLTEST_PEER_SESSION_H

#include "scripted_peer.h"
#include "test_conn.h"
#include "wire.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kltest {

struct PeerSession {
    ScriptedPeer peer;
    ConnPtr conn;
    NoticeLog notices;
    Wire wire;

    // bufferBytes > 0 shrinks the socket buffers of both ends.
    explicit PeerSession(uint32_t version = kProtocol3, KXqueryState state = KXQUERY_BUSY,
                         ScriptedPeer::Transport transport = ScriptedPeer::Transport::kSocketPair,
                         int bufferBytes = 0);

    KXconn *get() { return conn.get(); }
    KXconn *operator->() { return conn.get(); }
    // Parses what is buffered with the connection's protocol.
    void parse();
    // Reads everything that has arrived, then parses.
    void pump();
    void deliver(const std::string &bytes);
    // What collecting a result does: hand it over, go on with the command,
    // parse what follows.
    ResultPtr take();
    // Every received byte has been consumed.
    bool allConsumed() const { return conn->inConsumed == conn->inFilled; }
};

// Runs check on a fresh session for every way the reply can arrive
// (everySplit); setup
// runs on each session before the bytes do. Stops at the first failure.
void forEverySplit(uint32_t version, const std::string &reply,
                   const std::function<void(PeerSession &)> &check,
                   KXqueryState state = KXQUERY_BUSY,
                   const std::function<void(PeerSession &)> &setup = nullptr);

}  // namespace kltest

#endif  // KLTEST_PEER_SESSION_H
