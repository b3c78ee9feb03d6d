/*
 * Wraps a scripted peer and an already started connection into a test session. The parser is
 * picked from the protocol major version: v3 for major 3 or above, otherwise v2. deliver sends
 * bytes and pumps them, and take collects a result and parses on. forEverySplit reruns a check on
 * a fresh session for each split of a reply.
 */
#include "peer_session.h"

#include "kl_io.h"
#include "kl_protocol.h"
#include "kl_result.h"

#include <gtest/gtest.h>

namespace kltest {

namespace {

ConnPtr openOn(ScriptedPeer &peer, uint32_t version, KXqueryState state, int bufferBytes) {
    if (bufferBytes > 0) peer.shrinkBuffers(bufferBytes);
    return openTestConn(peer, version, state);
}

}  // namespace

// Members initialise in declaration order, so peer exists before openOn uses it, and conn exists
// before notices reads it.
PeerSession::PeerSession(uint32_t version, KXqueryState state, ScriptedPeer::Transport transport,
                         int bufferBytes)
    : peer(transport),
      conn(openOn(peer, version, state, bufferBytes)),
      notices(conn.get()),
      wire{klProtocolMajor(version) >= 3} {}

void PeerSession::parse() {
    if (wire.v3)
        klParseInput3(conn.get());
    else
        klParseInput2(conn.get());
}

void PeerSession::pump() {
    // Reads until klReadData returns zero or less, so everything that has arrived is buffered
    // before the single parse.
    while (klReadData(conn.get()) > 0) {
    }
    parse();
}

void PeerSession::deliver(const std::string &bytes) {
    peer.send(bytes);
    pump();
}

ResultPtr PeerSession::take() {
    ResultPtr res(klPrepareAsyncResult(conn.get()));
    // Marking the connection busy again lets the following parse go on with the command.
    conn->queryState = KXQUERY_BUSY;
    parse();
    return res;
}

void forEverySplit(uint32_t version, const std::string &reply,
                   const std::function<void(PeerSession &)> &check, KXqueryState state,
                   const std::function<void(PeerSession &)> &setup) {
    const auto deliveries = everySplit(reply);
    for (size_t i = 0; i < deliveries.size(); ++i) {
        SCOPED_TRACE("delivery " + std::to_string(i) + " of " + std::to_string(deliveries.size()));
        PeerSession s(version, state);
        if (setup) setup(s);
        for (const std::string &chunk : deliveries[i]) s.deliver(chunk);
        check(s);
        // HasFailure covers the whole test, so any failure so far ends the loop.
        if (testing::Test::HasFailure()) return;
    }
}

}  // namespace kltest
