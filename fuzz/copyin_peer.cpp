/*
 * Plays the server's half of a COPY FROM STDIN on one socket. run polls and hands each received
 * chunk to take3 or take2, which split it into messages: by their length words under 3.0, or by
 * the query's NUL and the end line under 2.0. Those parsers call the client-side handlers, which
 * in turn drive the server-side ones that send COPY starts, completions, errors and ready answers
 * through reply. The plan's single event fires when atTrigger matches. All positions are offsets
 * into the whole received stream, so a COPY start only claims client bytes that arrive after it
 * was sent.
 */
#include "copyin_peer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "harness.h"
#include "reconnect_server.h"

namespace klfuzz {

namespace {

// How long the peer waits for the socket before it looks at the clock.
constexpr int kPollMs = 50;
// What the peer keeps of a message other than data: a CopyFail's reason.
constexpr size_t kMaxBody = 256;

}  // namespace

std::string peerErrorText(const PeerPlan &plan) {
    return "peer failed COPY " + std::to_string(plan.eventCopy);
}

std::string copyFailText(const char *reason) {
    return std::string("COPY from stdin failed: ") + reason;
}

// The plan is held by reference, so it must outlive the peer.
CopyInPeer::CopyInPeer(int fd, const PeerPlan &plan) : fd_(fd), plan_(plan), wire_{plan.v3} {}

void CopyInPeer::run() {
    // The loop ends only once the socket is closed: by the client's end of stream, a receive
    // error, a reset event, or the close that follows a close event.
    while (fd_ >= 0) {
        watch();
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, kPollMs) > 0) readAvailable();
        // After a close event the peer reads once more, so queued bytes are taken rather than left
        // unread as with a reset, and only then closes.
        if (closeWhenRead_ && fd_ >= 0) {
            readAvailable();
            closeSocket();
        }
    }
    awaitStop();
}

std::string CopyInPeer::where() const {
    return " at byte " + std::to_string(messageAt_) + ", while the harness is in " + call();
}

void CopyInPeer::readAvailable() {
    while (fd_ >= 0) {
        // Non-blocking, so queued bytes are drained and EAGAIN returns to polling; zero bytes
        // means the client closed.
        const ssize_t n = recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            closeSocket();
            return;
        }
        // The stream offset of this chunk's first byte: after 100 bytes, a 30-byte chunk spans
        // offsets 100 to 129.
        const uint64_t at = received_;
        received_ += static_cast<uint64_t>(n);
        // After a Terminate the bytes still count toward received_, but they are not parsed.
        if (terminated_) continue;
        if (plan_.v3)
            take3(buffer_, static_cast<size_t>(n), at);
        else
            take2(buffer_, static_cast<size_t>(n), at);
    }
}

// ---------------------------------------------------------------------------
// Protocol 3.0: messages framed by their length words, data counted as it
// comes.

void CopyInPeer::take3(const char *bytes, size_t count, uint64_t at) {
    while (count > 0 && fd_ >= 0 && !terminated_) {
        size_t used;
        // The header is the type byte and a 4-byte big-endian length, and it may be split across
        // chunks, so headerHave_ keeps the part already copied.
        if (headerHave_ < sizeof header_) {
            if (headerHave_ == 0) messageAt_ = at;
            used = std::min(sizeof header_ - headerHave_, count);
            memcpy(header_ + headerHave_, bytes, used);
            headerHave_ += used;
            if (headerHave_ == sizeof header_) beginMessage3();
        } else {
            used = static_cast<size_t>(std::min<int64_t>(bodyLeft_, static_cast<int64_t>(count)));
            bodyLeft_ -= static_cast<int64_t>(used);
            if (header_[0] == 'd')
                clientData(used);
            else
                body_.append(bytes, std::min(used, kMaxBody - std::min(kMaxBody, body_.size())));
        }
        bytes += used;
        count -= used;
        at += used;
        // A message of length 4 has no body, so it ends in the same pass that completes its
        // header.
        if (headerHave_ == sizeof header_ && bodyLeft_ == 0) endMessage3();
    }
}

void CopyInPeer::beginMessage3() {
    // The length counts itself but not the type byte, hence the minus 4.
    const uint32_t length = kltest::readBe32(header_ + 1);
    KLFUZZ_CHECK(length >= 4 && length <= INT32_MAX, "a message '" + std::string(1, header_[0]) +
                                                         "' of length " + std::to_string(length) +
                                                         where());
    bodyLeft_ = length - 4;
    body_.clear();
    // A message belongs to a COPY according to where its first byte sits in the stream, not when
    // it is parsed.
    enterStartedCopy(messageAt_);
    if (header_[0] == 'd') expectInCopy("CopyData");
    if (header_[0] == 'c') expectInCopy("CopyDone");
    if (header_[0] == 'f') expectInCopy("CopyFail");
}

void CopyInPeer::endMessage3() {
    headerHave_ = 0;
    switch (header_[0]) {
        case 'P':
        case 'B':
        case 'D':
            // The extended query's parts before its Execute.
            KLFUZZ_CHECK(!queryStarted_, "an extended query's part after the query" + where());
            break;
        case 'Q':
        case 'E':
            startQuery();
            break;
        case 'S':
            clientSync();
            break;
        case 'd':
            break;
        case 'c':
            clientEnd(nullptr);
            break;
        case 'f':
            // A reason cut at kMaxBody, or holding a NUL, is read only up to that point.
            clientEnd(body_.c_str());
            break;
        case 'X':
            terminated_ = true;
            break;
        default:
            KLFUZZ_CHECK(false, "a message of type '" + std::string(1, header_[0]) + "'" + where());
    }
}

// ---------------------------------------------------------------------------
// Protocol 2.0: the query, then raw data up to the end line.

void CopyInPeer::take2(const char *bytes, size_t count, uint64_t at) {
    for (size_t used = 0; used < count && fd_ >= 0 && !terminated_;) {
        // Each step records the current offset, which enterStartedCopy compares against the COPY
        // start's offset.
        messageAt_ = at + used;
        if (inQueryText_) {
            used += queryText2(bytes + used, count - used);
            continue;
        }
        enterStartedCopy(messageAt_);
        if (clientInCopy_) {
            used += copyData2(bytes + used, count - used);
            continue;
        }
        outsideCopy2(bytes[used++]);
    }
}

size_t CopyInPeer::queryText2(const char *bytes, size_t count) {
    const void *nul = memchr(bytes, '\0', count);
    // The query text may span chunks; without a NUL the whole chunk is text and inQueryText_ stays
    // set.
    if (nul == nullptr) return count;
    inQueryText_ = false;
    startQuery();
    return static_cast<size_t>(static_cast<const char *>(nul) - bytes) + 1;
}

// The data up to and with the end line: the bytes taken.
size_t CopyInPeer::copyData2(const char *bytes, size_t count) {
    size_t used = 0;
    bool ended = false;
    while (used < count && !ended) {
        // The end line counts only from a line start; a partial match left over from the previous
        // chunk continues through endLineHave_.
        if (atLineStart_ || endLineHave_ > 0) {
            if (bytes[used] == kCopyEndLine[endLineHave_]) {
                ++used;
                ended = ++endLineHave_ == kCopyEndLine.size();
                continue;
            }
            // On a mismatch the partial match is dropped, and this byte is scanned as ordinary
            // data.
            endLineHave_ = 0;
        }
        const void *newline = memchr(bytes + used, '\n', count - used);
        atLineStart_ = newline != nullptr;
        used = atLineStart_ ? static_cast<size_t>(static_cast<const char *>(newline) - bytes) + 1
                            : count;
    }
    // The end line's own bytes are counted as data too.
    clientData(used);
    if (ended) {
        endLineHave_ = 0;
        clientEnd(nullptr);
    }
    return used;
}

void CopyInPeer::outsideCopy2(char byte) {
    if (byte == 'Q' && (!queryStarted_ || !queryRunning_)) {
        inQueryText_ = true;
        return;
    }
    if (byte == 'X') {
        terminated_ = true;
        return;
    }
    // Reached only with clientInCopy_ false, so this check always fails and names the stray byte.
    expectInCopy("the data byte '" + std::string(1, byte) + "'");
}

// ---------------------------------------------------------------------------
// The client's COPYs

void CopyInPeer::enterStartedCopy(uint64_t at) {
    // Bytes already on their way before the start was sent stay outside it: with the start sent at
    // offset 500, a message beginning at 480 is not in the COPY.
    if (nextCopy_ < 0 || at < nextCopyFrom_) return;
    clientCopy_ = std::exchange(nextCopy_, -1);
    clientInCopy_ = true;
    atLineStart_ = true;
    endLineHave_ = 0;
}

void CopyInPeer::expectInCopy(const std::string &what) const {
    KLFUZZ_CHECK(clientInCopy_,
                 what +
                     (clientCopy_ < 0 ? " before the COPY began"
                                      : " after the end of COPY " + std::to_string(clientCopy_)) +
                     where());
}

void CopyInPeer::clientData(size_t count) {
    copyData_ += static_cast<int64_t>(count);
    // eventDone_ limits this to one firing, at the first chunk that brings the total to the
    // threshold; that chunk may overshoot it.
    if (queryRunning_ && atTrigger(PeerTrigger::kAfterData, clientCopy_) &&
        copyData_ >= plan_.threshold)
        fire();
}

// The client's first end of its COPY; a server that has ended the command
// ignores it.
void CopyInPeer::clientEnd(const char *reason) {
    clientInCopy_ = false;
    if (!queryRunning_ || silent_) return;
    // An event that ends the command replaces the usual answer to the end.
    if (atTrigger(PeerTrigger::kAtEnd, clientCopy_) && !fire()) return;
    if (reason != nullptr) {
        sendError(copyFailText(reason));
        finishQuery();
        return;
    }
    reply(wire_.complete("COPY 1"));
    // With two COPYs in one query, the first's completion is followed at once by the second's
    // start.
    if (clientCopy_ + 1 < plan_.copies)
        startCopy(clientCopy_ + 1);
    else
        finishQuery();
}

void CopyInPeer::clientSync() {
    KLFUZZ_CHECK(plan_.extended, "a Sync after a simple query" + where());
    // Only a Sync arriving after finishQuery brings the ready answer; any other Sync gets none.
    if (std::exchange(swallowSync_, false)) return;
    if (std::exchange(awaitingSync_, false)) reply(wire_.ready());
}

// ---------------------------------------------------------------------------
// The server's side

void CopyInPeer::startQuery() {
    if (queryStarted_) {
        followUp();
        return;
    }
    // Only the first query runs COPYs; every later one is a follow-up.
    queryStarted_ = queryRunning_ = true;
    // Parse and Bind are done; a COPY describes no rows.
    if (plan_.extended) reply(kltest::msg3('1') + kltest::msg3('2') + kltest::msg3('n'));
    startCopy(0);
}

// A query after the COPY command: the harness's follow-up, answered once the
// command is over; a peer that is closing says nothing.
void CopyInPeer::followUp() {
    // A silent peer skips the check, because reply drops its answer anyway.
    KLFUZZ_CHECK(silent_ || (!queryRunning_ && !awaitingSync_ && !clientInCopy_),
                 "a second command while the first is running" + where());
    reply(followUpAnswer(plan_.v3));
}

void CopyInPeer::startCopy(int copy) {
    copyData_ = 0;
    if (atTrigger(PeerTrigger::kInsteadOfStart, copy) && !fire()) return;
    // Counted even when the send below fails.
    ++copyStarts_;
    const std::string start =
        plan_.v3 ? kltest::msg3('G', std::string(1, '\0') + kltest::be16(1) + kltest::be16(0))
                 : std::string("G");
    if (!reply(start)) return;
    // From here on, the client's bytes may belong to this COPY, as enterStartedCopy checks.
    nextCopy_ = copy;
    nextCopyFrom_ = received_;
    swallowSync_ = plan_.extended;
    if (atTrigger(PeerTrigger::kAtStart, copy)) fire();
}

void CopyInPeer::finishQuery() {
    queryRunning_ = false;
    // Under the extended protocol the ready answer waits for the client's Sync.
    if (plan_.extended)
        awaitingSync_ = true;
    else
        reply(wire_.ready());
}

bool CopyInPeer::atTrigger(PeerTrigger trigger, int copy) const {
    return !eventDone_ && plan_.trigger == trigger && plan_.eventCopy == copy;
}

// The input's event: true when the command goes on as usual after it.
bool CopyInPeer::fire() {
    eventDone_ = true;
    eventFired_ = true;
    const PeerEvent event = plan_.event;
    if (event == PeerEvent::kAnswer) return true;
    if (event == PeerEvent::kStall) {
        // At least one millisecond, even when stallMs is zero.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(plan_.stallMs, 1)));
        return true;
    }
    if (event == PeerEvent::kError) sendError(peerErrorText(plan_));
    // A server that ends the connection says FATAL.
    if ((event == PeerEvent::kErrorClose || event == PeerEvent::kErrorReset) &&
        sendError(peerErrorText(plan_), "FATAL"))
        fatalSent_ = true;
    if (event == PeerEvent::kError) {
        finishQuery();
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(plan_.stallMs));
    queryRunning_ = false;
    silent_ = true;
    // Resets close at once with the client's bytes unread; a plain close leaves run to read them
    // first.
    if (event == PeerEvent::kErrorReset || event == PeerEvent::kReset)
        closeSocket();
    else if (event == PeerEvent::kHalfClose)
        shutdown(fd_, SHUT_WR);
    else
        closeWhenRead_ = true;
    return false;
}

// Sends all of it unless closing; true when it went whole.
bool CopyInPeer::reply(const std::string &bytes) {
    // Once silent or closed, nothing is sent, and false reads to callers like a failed send.
    return !silent_ && fd_ >= 0 && sendAll(fd_, bytes);
}

bool CopyInPeer::sendError(const std::string &text, const char *severity) {
    if (!reply(wire_.error(text.c_str(), 'E', severity))) return false;
    // Only errors that went out whole are recorded.
    errorsSent_.push_back(text);
    return true;
}

void CopyInPeer::closeSocket() {
    // A second close is a no-op; fire, readAvailable and run can each reach here.
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
}

}  // namespace klfuzz
