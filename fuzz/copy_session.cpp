/*
 * Sets up and tears down fuzzing sessions in which the library talks through a Unix socket pair to
 * a served peer. The peer runs on one shared PeerThread, and a ReconnectServer in the scratch
 * directory answers resets. prepareCopySessions must run once before anything else; each input
 * then calls beginSession, startPeer, its own work and endSession. finishReset drives a reset
 * under way to its end by polling, and followUp checks that the connection either still answers a
 * known query or has failed with a text. failedEndText checks what a failed KLendcopy reported,
 * with different rules for protocol 3 and 2.0.
 */
#include "copy_session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <utility>

namespace klfuzz {

namespace {

// Polls of a reset before the harness gives up on it; the watchdog names a
// poll that never comes back.
constexpr int kMaxResetPolls = 100000;
// The wait per poll; with kMaxResetPolls this bounds a reset at about 1000 seconds of waiting.
constexpr int kResetWaitMs = 10;
constexpr auto kThreadStartSettles = std::chrono::milliseconds(20);

// Created by prepareCopySessions and never freed; the session functions dereference it, so they
// need that call first.
ReconnectServer *server = nullptr;
// The peers' thread, one for the process.
PeerThread *peerThread = nullptr;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The library's end non-blocking, as the connect code leaves a socket.
SocketPair openSocketPair(int bufferBytes) {
    int fds[2];
    KLFUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, strerror(errno));
    // Both buffer sizes are set on both ends; setsockopt failures are not checked.
    for (const int fd : fds)
        for (const int option : {SO_SNDBUF, SO_RCVBUF})
            setsockopt(fd, SOL_SOCKET, option, &bufferBytes, sizeof bufferBytes);
    // Only fds[1], the library's end, becomes non-blocking; fds[0] stays blocking for the peer.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    return {fds[0], fds[1]};
}

KXconn *openPeerConnection(int fd, bool v3) {
    KXconn *conn = openConnection(fd, v3 ? kProtocol3 : kProtocol2);
    // The options a connect leaves, which a reset checks again.
    conn->socketDir = strdup(scratchDirectory().c_str());
    conn->sslModeText = strdup("prefer");
    return conn;
}

}  // namespace

void prepareCopySessions() {
    prepareProcess();
    server = new ReconnectServer(scratchDirectory());
    peerThread = new PeerThread;
}

void settleBeforeFirstInput() {
    static bool first = true;
    // std::exchange returns the old flag and clears it, so only the first call sleeps.
    if (std::exchange(first, false)) std::this_thread::sleep_for(kThreadStartSettles);
}

SocketPair beginSession(bool v3, int socketBuffer) {
    // The server is prepared for the protocol version before the socket pair is made.
    server->prepare(v3);
    return openSocketPair(socketBuffer);
}

KXconn *startPeer(ServedPeer &peer, int clientFd, bool v3) {
    peerThread->start(peer);
    return openPeerConnection(clientFd, v3);
}

void endSession(KXconn *conn, ServedPeer &peer) {
    // The connection is checked against the bytes the peer has sent before it is finished.
    checkConnection(conn, peer.bytesSent());
    // peer.enter names the library call in progress, so the watchdog can report a call that never
    // returns.
    peer.enter("KLfinish");
    KLfinish(conn);
    peerThread->finish(peer);
    server->settle();
}

bool resetting(const KXconn *conn) {
    // Any status other than READY or FAILED counts as a reset still under way.
    const KXconnStatus status = KLstatus(conn);
    return status != KXCONN_READY && status != KXCONN_FAILED;
}

void finishReset(KXconn *conn, ServedPeer &peer) {
    // Stops when KLresetPoll reports OK or FAILED, when the status leaves the reset, or after
    // kMaxResetPolls rounds.
    for (int i = 0; i < kMaxResetPolls && resetting(conn); ++i) {
        peer.enter("KLresetPoll");
        const KXpollStatus status = KLresetPoll(conn);
        if (status == KXPOLL_OK || status == KXPOLL_FAILED) break;
        pollfd pfd{KLsocket(conn), static_cast<short>(status == KXPOLL_WRITING ? POLLOUT : POLLIN),
                   0};
        KLFUZZ_CHECK(pfd.fd >= 0, "a reset under way without a socket");
        // The poll result is ignored: a timeout or event only leads to the next KLresetPoll.
        poll(&pfd, 1, kResetWaitMs);
    }
    KLFUZZ_CHECK(!resetting(conn), "a reset not over after " + std::to_string(kMaxResetPolls) +
                                       " polls; status " + std::to_string(KLstatus(conn)));
}

std::string failedEndText(KXconn *conn, const std::vector<std::string> &notices, bool v3,
                          bool nonBlocking) {
    std::string said;
    for (const std::string &notice : notices) said += notice;
    if (v3) {
        // With protocol 3 the connection's error text must equal one of the notices.
        std::string text = KLerrorMessage(conn);
        KLFUZZ_CHECK(std::find(notices.begin(), notices.end(), text) != notices.end(),
                     "KLendcopy failed with \"" + text +
                         "\" and gave it to no notice; the notices: \"" + said + "\"");
        return text;
    }
    // With 2.0 the reset notice must be present and not first, because the failure notice comes
    // before it; that earlier notice is returned.
    const auto resetting = std::find(notices.begin(), notices.end(), kResettingText);
    KLFUZZ_CHECK(resetting != notices.end() && resetting != notices.begin(),
                 "a failed 2.0 KLendcopy without the failure and the reset in its notices: \"" +
                     said + "\"; the connection says \"" + KLerrorMessage(conn) + "\"");
    const KXconnStatus status = KLstatus(conn);
    // A non-blocking call only has to start the reset; a blocking one must have reached READY.
    if (nonBlocking)
        KLFUZZ_CHECK(status != KXCONN_FAILED,
                     std::string("a failed non-blocking 2.0 KLendcopy whose reset did not "
                                 "start: ") +
                         KLerrorMessage(conn));
    else
        KLFUZZ_CHECK(status == KXCONN_READY,
                     "a failed 2.0 KLendcopy whose reset did not reach the server that answers "
                     "(status " +
                         std::to_string(status) + "): " + KLerrorMessage(conn));
    return *(resetting - 1);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Failure texts are recognised by substring, or by prefix for the send and receive errors.
bool isConnectionFailureText(std::string_view text) {
    return contains(text, kLossText) || contains(text, kSyncLossText) ||
           contains(text, kUnexpectedText) || startsWith(text, "could not send data to server: ") ||
           startsWith(text, "could not receive data from server: ");
}

void followUp(KXconn *conn, ServedPeer &peer, const char *mustSucceed) {
    if (resetting(conn)) finishReset(conn, peer);
    peer.enter("KLexec");
    KXresult *res = KLexec(conn, kFollowUpQuery);
    inspectResult(res);
    // Success needs exactly one row of one column holding kFollowUpValue.
    const bool succeeded = res != nullptr && KLresultStatus(res) == KXRES_TUPLES_OK &&
                           KLntuples(res) == 1 && KLnfields(res) == 1 &&
                           strcmp(KLgetvalue(res, 0, 0), kFollowUpValue) == 0;
    const std::string said = res == nullptr                           ? "no result"
                             : KLresultStatus(res) == KXRES_TUPLES_OK ? "rows"
                                                                      : KLresultErrorMessage(res);
    KLclear(res);
    // A failure is allowed only when mustSucceed is null, the connection is FAILED and its error
    // text ends in a newline.
    if (!succeeded) {
        const std::string text = KLerrorMessage(conn);
        KLFUZZ_CHECK(mustSucceed == nullptr, "the follow-up query failed (" + said + ") although " +
                                                 (mustSucceed != nullptr ? mustSucceed : "") +
                                                 "; the connection says \"" + text + "\"");
        KLFUZZ_CHECK(KLstatus(conn) == KXCONN_FAILED,
                     "the follow-up query failed (" + said +
                         ") on a connection that is not failed: \"" + text + "\"");
        KLFUZZ_CHECK(endsInNewline(text),
                     "the follow-up query failed without a text: \"" + text + "\"");
    }
    peer.enter("KLgetResult");
    // KLexec must have consumed every result, so KLgetResult must now give null.
    KXresult *after = KLgetResult(conn);
    const std::string afterText = after != nullptr ? KLresStatus(KLresultStatus(after)) : "";
    KLclear(after);
    KLFUZZ_CHECK(after == nullptr, "a result (" + afterText + ") after the follow-up query");
}

}  // namespace klfuzz
