// What the COPY harnesses with a peer share: the socket pair the library and
// the peer talk over, the reconnection server a reset finds, the texts a
// failed COPY call may carry, and the follow-up query after a sequence.
#ifndef KLFUZZ_COPY_SESSION_H
#define KLFUZZ_COPY_SESSION_H

#include <string>
#include <string_view>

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

// Small buffers, so that a blocking send waits for the other end; the
// library's end non-blocking, as the connect code leaves a socket.
SocketPair openSocketPair(int bufferBytes);

// Once per process, before the first input: prepareProcess(), and the
// reconnection server in the scratch directory.
void prepareCopySessions();
ReconnectServer &reconnectServer();

// A connection on fd, as if its start-up had finished, whose reset finds the
// reconnection server.
KXconn *openPeerConnection(int fd, bool v3);

// A reset is under way: only KLresetPoll may go on with it.
bool resetting(const KXconn *conn);
// Polls a reset under way to its end, waiting on the socket between polls.
void finishReset(KXconn *conn, ServedPeer &peer);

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
