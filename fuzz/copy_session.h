// What the COPY harnesses with a peer share: the socket pair the library and
// the peer talk over, the reconnection server a reset finds, the texts a
// failed COPY call may carry, and the follow-up query after a sequence.
#ifndef KLFUZZ_COPY_SESSION_H
#define KLFUZZ_COPY_SESSION_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "peer_thread.h"
#include "reconnect_server.h"

namespace klfuzz {

// The end of COPY data under protocol 2.0, a line of its own.
constexpr std::string_view kCopyEndLine = "\\.\n";

// The library's text for a connection that ended under it.
constexpr std::string_view kLossText =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.\n";
// The beginnings of the library's texts for input it cannot frame.
constexpr std::string_view kSyncLossText = "lost synchronization with server";
constexpr std::string_view kUnexpectedText = "unexpected response from server";
constexpr std::string_view kNoCopyText = "no COPY in progress\n";
constexpr std::string_view kResettingText =
    "lost synchronization with server, resetting connection\n";

struct SocketPair {
    int peer;
    int client;
};

// Once per process, before the first input: prepareProcess(), the
// reconnection server in the scratch directory, and the peers' thread.
void prepareCopySessions();
// On the first input only: libFuzzer starts a thread of its own right before
// it, and a thread's start frees memory its creation took, which must pass
// before the input counts the heap.
void settleBeforeFirstInput();
// An input's start: the socket pair, with small buffers, so that a blocking
// send waits for the other end; and the reconnection server ready for the
// protocol.
SocketPair beginSession(bool v3, int socketBuffer);
// Starts the peer on its thread, and gives the library the other end as a
// connection whose start-up has finished and whose reset finds the
// reconnection server.
KXconn *startPeer(ServedPeer &peer, int clientFd, bool v3);
// An input's end: the connection holds no more than the peer sent, the
// library lets it go, and the peer and the reconnection server are done
// with it.
void endSession(KXconn *conn, ServedPeer &peer);

// A reset is under way: only KLresetPoll may go on with it.
bool resetting(const KXconn *conn);
// Polls a reset under way to its end, waiting on the socket between polls.
void finishReset(KXconn *conn, ServedPeer &peer);

// The failure a failed KLendcopy reports, which one of its notices carries
// too. Under 2.0 the reset takes the connection's text, so the failure is
// the notice before the reset's, and the reset has started (non-blocking)
// or reached the server that answers.
std::string failedEndText(KXconn *conn, const std::vector<std::string> &notices, bool v3,
                          bool nonBlocking);

// A text the library fails a COPY call with when the connection fails under
// it: the loss, a failed send or receive, input it cannot frame.
bool isConnectionFailureText(std::string_view text);
bool contains(std::string_view text, std::string_view part);

// The query after the sequence: it must succeed when the connection is
// good (mustSucceed says why it is), else it may fail, and then the
// connection is failed and says why. KLgetResult says NULL after it.
void followUp(KXconn *conn, ServedPeer &peer, const char *mustSucceed);

}  // namespace klfuzz

#endif  // KLFUZZ_COPY_SESSION_H
