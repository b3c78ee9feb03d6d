// COPY IN against a server that fails it. A connection on a socket pair
// sends a COPY FROM STDIN, and a peer in a thread of its own plays the
// server while the input's COPY IN calls run: it starts the COPY (or two in
// one query), reads every byte the library sends, answers each end, and at
// the point the input picks it fails: it sends an error, or a FATAL and
// closes or resets (a close with the client's bytes unread), closes, resets,
// shuts its sending side, or stops reading for a moment. The socket buffers
// are small, so that a blocking call waits on the peer. After the calls a
// follow-up query runs; a connection that a failed 2.0 end reset finds the
// reconnection server, which answers it.
//
// Input: a flags byte, an event byte, a threshold byte, then one byte per
// call (the first kMaxCalls).
//   flags:     bit 0 protocol 2.0 instead of 3.0; bit 1 an extended query
//              (3.0 only); bit 2 two COPYs in the query (not extended);
//              bit 3 non-blocking once the COPY has started; bit 4 socket
//              buffers of 16 KiB instead of 4 KiB; bit 5 the older calls
//              besides (call codes 10-15).
//   event:     bits 0-2 what the peer does (PeerEvent); bits 3-4 when
//              (PeerTrigger); bit 5 in the second COPY rather than the
//              first; bits 6-7 how long it stalls (kStallMs): the length of
//              a stall, or the wait, reading nothing, before it closes.
//   threshold: for an event after data, the COPY data the peer takes first,
//              in units of kThresholdUnit (the byte plus one).
//   call:      bits 0-3 the call (Call): 0 KLputCopyData, 1 KLputCopyEnd,
//              2 KLputCopyEnd with a reason, 3 KLendcopy (under 2.0 after
//              the end line, put as data as that protocol's callers do),
//              4 KLgetResult, 5 KLconsumeInput, 6 KLflush, 7 and 8
//              KLsetnonblocking on and off, 9 KLisBusy; 10-15 KLputCopyData,
//              or with flags bit 5 the older calls (OldCall): 10 KLputline,
//              11 KLputnbytes, 12 KLputline and 13 KLputnbytes of the end
//              line "\.\n" (2.0's end; data under 3.0), 14 KLendcopy alone,
//              15 KLputline of the end line, then KLendcopy; bits 4-7 the
//              size of the data (kDataSizes).
// A caller that has put the 2.0 end line puts nothing more in that COPY, and
// a 2.0 KLendcopy in a COPY whose end line is not put puts it first (with
// KLputnbytes for the older calls): the peer would otherwise wait for data.
// While a reset is under way every call is a KLresetPoll.
//
// After the calls, KLgetResult until NULL (a COPY still open is ended
// first), the follow-up query, then KLfinish. Besides what every harness
// checks:
//   - every call returns: past kPeerDeadline the peer names the stuck one;
//   - the results end within kFinalResults; KLgetResult says COPY IN only
//     while a COPY the peer began has not ended (by the caller, or by the
//     library when it could not go on), and at most
//     kCopyInOnFailedConnection times in a row once the connection failed;
//   - the peer receives at most one end of each COPY and no data behind it;
//   - each failure leaves a text ending in a newline: -1 from a put,
//     KLputCopyEnd or a retried KLendcopy, 1 from a KLendcopy not pending,
//     0 from KLconsumeInput, -1 from KLflush, a fatal result; only a
//     non-blocking connection finds no room for data or leaves some unsent;
//   - the caller's COPY is open from the COPY IN result (or a put in the
//     COPY) until its KLputCopyEnd, KLendcopy or KLgetResult. While it is,
//     a failed put, KLputCopyEnd or KLendcopy never says "no COPY in
//     progress", even when the library has ended the COPY; its text names
//     the peer's FATAL when that had come whole before the call, and is
//     otherwise the peer's error, the end of the COPY the peer refused, or a
//     failure of the connection (isConnectionFailureText); KLendcopy may
//     also say "COPY ended with ...". A 2.0 KLputCopyEnd with a reason is
//     refused (it needs 3.0) before anything else;
//   - a failed KLendcopy gives its text to the notice receiver; under 2.0,
//     followed by the notice that the connection is reset, and the COPY is
//     over: blocking, the reset has reached the reconnection server
//     (KXCONN_READY); non-blocking, it is under way;
//   - the follow-up query succeeds after such a reset, and on a peer that
//     never failed the connection; otherwise it may fail, on a failed
//     connection with a text; KLgetResult says NULL after it;
//   - an error the peer sent whole shows in a result or a notice. A socket
//     pair keeps what the peer sent readable after it resets (TCP would drop
//     it), so this holds however the peer ends.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "copy_session.h"
#include "copyin_peer.h"
#include "harness.h"

namespace {

using klfuzz::CopyInPeer;
using klfuzz::PeerEvent;
using klfuzz::PeerTrigger;

constexpr size_t kMaxCalls = 64;
constexpr int kDataSizes[16] = {0,     1,     7,     100,   1000,   4095,   8192,   8193,
                                16000, 40000, 65536, 65537, 100000, 200000, 300000, 400000};
// All the data of an input: more than a batch (1 MiB), so that one is sent
// whole, and little enough to keep an input fast.
constexpr int64_t kMaxDataBytes = 2 << 20;
constexpr int kStallMs[4] = {0, 2, 6, 20};
constexpr int64_t kThresholdUnit = 2048;
constexpr int kSmallSocketBuffer = 4096;
constexpr int kLargeSocketBuffer = 16384;
// Two COPYs, each with its COPY IN result and its end's, an error and a
// lost connection.
constexpr int kFinalResults = 8;
// A COPY start parsed before the loss of the connection is told once, and
// once more when the caller asks again right away.
constexpr int kCopyInOnFailedConnection = 2;
// The output buffer takes all the data while the peer reads nothing, and
// doubles as it grows.
constexpr int64_t kConstantBytes = 12 << 20;
constexpr char kCommand[] = "copy t from stdin";
constexpr char kTwoCommands[] = "copy t from stdin; copy u from stdin";
constexpr char kFailReason[] = "stopped by the caller";
constexpr uint8_t kOlderCallsFlag = 32;

enum class Call : uint8_t {
    kPutData,
    kPutEnd,
    kPutFail,
    kEndcopy,
    kGetResult,
    kConsumeInput,
    kFlush,
    kNonBlocking,
    kBlocking,
    kIsBusy,
};
constexpr int kCallCount = 10;

// The older calls, with flags bit 5.
enum class OldCall : uint8_t {
    kPutline = kCallCount,
    kPutnbytes,
    kPutlineEnd,
    kPutnbytesEnd,
    kEndcopyAlone,
    kPutlineEndcopy,
};

// How a COPY's end line goes out, or how KLendcopy puts it under 2.0.
enum class Put : uint8_t { kCopyData, kPutline, kPutnbytes };

struct Plan {
    klfuzz::PeerPlan peer;
    bool nonBlocking;
    int socketBuffer;
    bool olderCalls;
};

Plan readPlan(klfuzz::InputReader &in) {
    const uint8_t flags = in.byte();
    const uint8_t event = in.byte();
    const bool v3 = (flags & 1) == 0;
    const bool extended = v3 && (flags & 2) != 0;
    const klfuzz::PeerPlan peer = {v3,
                                   extended,
                                   (flags & 4) != 0 && !extended ? 2 : 1,
                                   static_cast<PeerEvent>(event & 7),
                                   static_cast<PeerTrigger>((event >> 3) & 3),
                                   (event >> 5) & 1,
                                   kStallMs[event >> 6],
                                   (in.byte() + 1) * kThresholdUnit};
    return {peer, (flags & 8) != 0, (flags & 16) != 0 ? kLargeSocketBuffer : kSmallSocketBuffer,
            (flags & kOlderCallsFlag) != 0};
}

// Lines of small letters: no line of it is an end line, and every tail of it
// ends a line, so that a 2.0 end line put after it starts a line.
const std::string &copyData() {
    static const std::string data = [] {
        std::string text(static_cast<size_t>(kDataSizes[15]), '\n');
        for (size_t i = 0; i + 1 < text.size(); ++i)
            if (i % 61 != 60) text[i] = static_cast<char>('a' + i % 26);
        return text;
    }();
    return data;
}

// ---------------------------------------------------------------------------
// The library's side

class Client {
  public:
    Client(KXconn *conn, CopyInPeer &peer, const Plan &plan)
        : conn_(conn), peer_(peer), plan_(plan) {
        KLsetNoticeReceiver(conn, receive, this);
    }

    void start();
    void call(uint8_t byte);
    void finish();
    void followUp();
    void checkHeard(const std::vector<std::string> &errors) const;

  private:
    static void receive(void *arg, const KXresult *res);
    void oldCall(OldCall call, int size);
    void putData(Put how, int size);
    int put(Put how, const char *bytes, int count);
    void putEnd(const char *reason);
    // The 2.0 end line, put by the caller: false when there was no room for it yet.
    bool putEndLine(Put how);
    void endcopy(Put endLine);
    void getResult();
    void consumeInput();
    void flush();
    ExecStatusType take(KXresult *res);
    void checkCopyIn(ExecStatusType status);
    void observe();
    void expectText(const char *call, int rc) const;
    void checkFailure(const char *call, const std::string &text, bool copyWasOpen,
                      bool fatalBefore) const;
    void checkFailedEnd(size_t noticesBefore, bool copyWasOpen, bool fatalBefore, bool nonBlocking);
    bool inCopy() const { return conn_->queryState == KXQUERY_COPY_IN; }
    // A caller that has put the 2.0 end line puts nothing more in its COPY.
    bool endLineOut() const { return endLinePut_ && inCopy(); }
    bool peerHealthy() const;

    KXconn *conn_;
    CopyInPeer &peer_;
    const Plan &plan_;
    // The texts of every result and notice.
    std::string heard_;
    // The notices, one by one.
    std::vector<std::string> notices_;
    // Off while a result is read: its accessors' complaints about the
    // harness's probes outside it are no word of the server.
    bool listening_ = true;
    int64_t dataLeft_ = kMaxDataBytes;
    bool wasInCopy_ = false;
    int copiesEnded_ = 0;
    int copyInOnFailed_ = 0;
    // The caller's COPY is open: it has been told of it, or has put data,
    // and has not ended it since.
    bool callerCopy_ = false;
    bool endLinePut_ = false;
    // A failed 2.0 end has reset the connection.
    bool resetSeen_ = false;
};

void Client::receive(void *arg, const KXresult *res) {
    klfuzz::readingReceiver(nullptr, res);
    auto *client = static_cast<Client *>(arg);
    if (!client->listening_) return;
    client->heard_ += KLresultErrorMessage(res);
    client->notices_.emplace_back(KLresultErrorMessage(res));
}

void Client::start() {
    peer_.enter("KLsendQuery");
    const char *command = plan_.peer.copies == 2 ? kTwoCommands : kCommand;
    const int sent = plan_.peer.extended ? KLsendQueryParams(conn_, command, 0, nullptr, nullptr,
                                                             nullptr, nullptr, 0)
                                         : KLsendQuery(conn_, command);
    KLFUZZ_CHECK(sent == 1, std::string("the command was not sent: ") + KLerrorMessage(conn_));
    getResult();
    if (plan_.nonBlocking) (void)KLsetnonblocking(conn_, 1);
}

void Client::call(uint8_t byte) {
    // A caller drives a reset under way to its end before anything else.
    if (klfuzz::resetting(conn_)) {
        peer_.enter("KLresetPoll");
        (void)KLresetPoll(conn_);
        observe();
        return;
    }
    const int code = byte & 15;
    if (plan_.olderCalls && code >= kCallCount) {
        oldCall(static_cast<OldCall>(code), kDataSizes[byte >> 4]);
    } else {
        switch (code < kCallCount ? static_cast<Call>(code) : Call::kPutData) {
            case Call::kPutData:
                putData(Put::kCopyData, kDataSizes[byte >> 4]);
                break;
            case Call::kPutEnd:
                if (!endLineOut()) putEnd(nullptr);
                break;
            case Call::kPutFail:
                if (!endLineOut()) putEnd(kFailReason);
                break;
            case Call::kEndcopy:
                endcopy(Put::kCopyData);
                break;
            case Call::kGetResult:
                getResult();
                break;
            case Call::kConsumeInput:
                consumeInput();
                break;
            case Call::kFlush:
                flush();
                break;
            case Call::kNonBlocking:
            case Call::kBlocking:
                peer_.enter("KLsetnonblocking");
                (void)KLsetnonblocking(conn_, code == static_cast<int>(Call::kNonBlocking) ? 1 : 0);
                break;
            case Call::kIsBusy:
                peer_.enter("KLisBusy");
                (void)KLisBusy(conn_);
                break;
        }
    }
    klfuzz::drainNotifications(conn_);
    observe();
}

void Client::oldCall(OldCall call, int size) {
    switch (call) {
        case OldCall::kPutline:
            putData(Put::kPutline, size);
            break;
        case OldCall::kPutnbytes:
            putData(Put::kPutnbytes, size);
            break;
        case OldCall::kPutlineEnd:
            (void)putEndLine(Put::kPutline);
            break;
        case OldCall::kPutnbytesEnd:
            (void)putEndLine(Put::kPutnbytes);
            break;
        case OldCall::kEndcopyAlone:
            endcopy(Put::kPutnbytes);
            break;
        case OldCall::kPutlineEndcopy:
            if (putEndLine(Put::kPutline)) endcopy(Put::kPutline);
            break;
    }
}

// KLgetResult until NULL; a COPY still open is ended, as an application
// ends one it no longer feeds: with KLendcopy once its 2.0 end line is out.
void Client::finish() {
    for (int i = 0; i < kFinalResults; ++i) {
        // The follow-up drives a reset under way to its end.
        if (klfuzz::resetting(conn_)) return;
        peer_.enter("KLgetResult");
        KXresult *res = KLgetResult(conn_);
        callerCopy_ = inCopy();
        observe();
        if (res == nullptr) return;
        if (take(res) != KXRES_COPY_IN) continue;
        callerCopy_ = true;
        if (endLineOut())
            endcopy(Put::kPutline);
        else
            putEnd(nullptr);
        observe();
    }
    KLFUZZ_CHECK(false, "KLgetResult has not said NULL after " + std::to_string(kFinalResults) +
                            " results; the connection says: " + KLerrorMessage(conn_));
}

bool Client::peerHealthy() const {
    const PeerEvent event = plan_.peer.event;
    return !peer_.eventFired() || event == PeerEvent::kAnswer || event == PeerEvent::kStall ||
           event == PeerEvent::kError;
}

void Client::followUp() {
    callerCopy_ = false;
    const char *mustSucceed = resetSeen_
                                  ? "a failed 2.0 end reset the connection to a server that answers"
                              : peerHealthy() ? "the peer never failed the connection"
                                              : nullptr;
    klfuzz::followUp(conn_, peer_, mustSucceed);
}

void Client::checkHeard(const std::vector<std::string> &errors) const {
    for (const std::string &error : errors)
        KLFUZZ_CHECK(heard_.find(error) != std::string::npos,
                     "the peer's error \"" + error +
                         "\" is in no result and no notice; they said: \"" + heard_ + "\"");
}

void Client::putData(Put how, int size) {
    if (endLineOut()) return;
    const int count = static_cast<int>(std::min<int64_t>(size, dataLeft_));
    dataLeft_ -= count;
    const std::string &data = copyData();
    (void)put(how, data.data() + data.size() - static_cast<size_t>(count), count);
}

// Puts count bytes (a string's tail, for KLputline) by the call how names:
// as KLputCopyData says, 1 put, 0 no room, -1 failed. The older calls say
// EOF for no room too, which only a non-blocking COPY still open can mean.
int Client::put(Put how, const char *bytes, int count) {
    // A put in a COPY makes it the caller's, whatever the put meets.
    callerCopy_ = callerCopy_ || inCopy();
    const bool copyWasOpen = callerCopy_;
    const bool fatalBefore = peer_.fatalSent();
    const char *name = how == Put::kCopyData  ? "KLputCopyData"
                       : how == Put::kPutline ? "KLputline"
                                              : "KLputnbytes";
    peer_.enter(name);
    int rc;
    if (how == Put::kCopyData) {
        rc = KLputCopyData(conn_, bytes, count);
        KLFUZZ_CHECK(rc >= -1 && rc <= 1, "KLputCopyData returned " + std::to_string(rc));
        KLFUZZ_CHECK(rc != 0 || conn_->nonBlocking, "KLputCopyData found no room while blocking");
    } else {
        const int old =
            how == Put::kPutline ? KLputline(conn_, bytes) : KLputnbytes(conn_, bytes, count);
        KLFUZZ_CHECK(old == 0 || old == EOF,
                     std::string(name) + " returned " + std::to_string(old));
        rc = old == 0 ? 1 : conn_->nonBlocking && inCopy() ? 0 : -1;
    }
    if (rc >= 0) {
        callerCopy_ = true;
        return rc;
    }
    checkFailure(name, KLerrorMessage(conn_), copyWasOpen, fatalBefore);
    return rc;
}

void Client::putEnd(const char *reason) {
    const bool copyWasOpen = callerCopy_ || inCopy();
    const bool fatalBefore = peer_.fatalSent();
    peer_.enter("KLputCopyEnd");
    const int rc = KLputCopyEnd(conn_, reason);
    callerCopy_ = inCopy();
    KLFUZZ_CHECK(rc == 1 || rc == -1, "KLputCopyEnd returned " + std::to_string(rc));
    if (rc == -1) checkFailure("KLputCopyEnd", KLerrorMessage(conn_), copyWasOpen, fatalBefore);
}

bool Client::putEndLine(Put how) {
    if (endLineOut()) return true;
    const int rc =
        put(how, klfuzz::kCopyEndLine.data(), static_cast<int>(klfuzz::kCopyEndLine.size()));
    if (rc == 1 && !plan_.peer.v3) endLinePut_ = true;
    return rc != 0;
}

void Client::endcopy(Put endLine) {
    const bool wasInCopy = inCopy();
    const bool retry = conn_->endcopyPending != 0 && conn_->queryState != KXQUERY_IDLE;
    // An end line that is not queued leaves the peer waiting for the data.
    if (wasInCopy && !plan_.peer.v3 && !putEndLine(endLine)) return;
    const bool copyWasOpen = callerCopy_ || wasInCopy || retry;
    const bool fatalBefore = peer_.fatalSent();
    const size_t noticesBefore = notices_.size();
    // A reset makes the connection blocking again.
    const bool nonBlocking = conn_->nonBlocking != 0;
    peer_.enter("KLendcopy");
    const int rc = KLendcopy(conn_);
    callerCopy_ = inCopy();
    endLinePut_ = false;
    KLFUZZ_CHECK(rc == 0 || rc == 1 || (rc == -1 && retry),
                 "KLendcopy returned " + std::to_string(rc) + (retry ? " on a retry" : ""));
    // A 1 that leaves the end pending asks to be called again; any other is a failure.
    const bool failed = rc == -1 || (rc == 1 && conn_->endcopyPending == 0);
    if (!failed) return;
    if (copyWasOpen)
        checkFailedEnd(noticesBefore, copyWasOpen, fatalBefore, nonBlocking);
    else
        expectText("KLendcopy", rc);
}

// A KLendcopy that ended a COPY and failed.
void Client::checkFailedEnd(size_t noticesBefore, bool copyWasOpen, bool fatalBefore,
                            bool nonBlocking) {
    const std::vector<std::string> said(notices_.begin() + static_cast<ptrdiff_t>(noticesBefore),
                                        notices_.end());
    checkFailure("KLendcopy", klfuzz::failedEndText(conn_, said, plan_.peer.v3, nonBlocking),
                 copyWasOpen, fatalBefore);
    if (plan_.peer.v3) return;
    KLFUZZ_CHECK(!inCopy(),
                 "KLendcopy said a 2.0 COPY failed, and left it in progress "
                 "instead of resetting the connection");
    resetSeen_ = true;
}

void Client::getResult() {
    peer_.enter("KLgetResult");
    KXresult *res = KLgetResult(conn_);
    callerCopy_ = inCopy();
    observe();
    if (res != nullptr) {
        if (take(res) == KXRES_COPY_IN) callerCopy_ = true;
    } else {
        copyInOnFailed_ = 0;
    }
}

void Client::consumeInput() {
    peer_.enter("KLconsumeInput");
    if (KLconsumeInput(conn_) == 0) expectText("KLconsumeInput", 0);
}

void Client::flush() {
    peer_.enter("KLflush");
    const int rc = KLflush(conn_);
    KLFUZZ_CHECK(rc >= -1 && rc <= 1, "KLflush returned " + std::to_string(rc));
    KLFUZZ_CHECK(rc != 1 || conn_->nonBlocking, "KLflush left data while blocking");
    if (rc == -1) expectText("KLflush", rc);
}

ExecStatusType Client::take(KXresult *res) {
    heard_ += KLresultErrorMessage(res);
    listening_ = false;
    const ExecStatusType status = klfuzz::takeResult(res);
    listening_ = true;
    checkCopyIn(status);
    return status;
}

void Client::checkCopyIn(ExecStatusType status) {
    if (status != KXRES_COPY_IN) {
        copyInOnFailed_ = 0;
        return;
    }
    KLFUZZ_CHECK(peer_.copyStarts() > copiesEnded_, "KLgetResult said COPY IN after all " +
                                                        std::to_string(copiesEnded_) +
                                                        " COPYs the peer began had ended");
    if (KLstatus(conn_) != KXCONN_FAILED) {
        copyInOnFailed_ = 0;
        return;
    }
    KLFUZZ_CHECK(++copyInOnFailed_ <= kCopyInOnFailedConnection,
                 "KLgetResult said COPY IN " + std::to_string(copyInOnFailed_) +
                     " times in a row on a failed connection: " + KLerrorMessage(conn_));
}

// Counts a COPY that has left the COPY IN state since the last look: ended
// by the caller, or by the library when it could not go on.
void Client::observe() {
    if (wasInCopy_ && !inCopy()) ++copiesEnded_;
    wasInCopy_ = inCopy();
    if (!inCopy()) endLinePut_ = false;
}

void Client::expectText(const char *call, int rc) const {
    const std::string text = KLerrorMessage(conn_);
    KLFUZZ_CHECK(klfuzz::endsInNewline(text), std::string(call) + " failed (" + std::to_string(rc) +
                                                  ") with the text \"" + text + "\"");
}

// The text of a failed COPY call: see the invariants above.
void Client::checkFailure(const char *call, const std::string &text, bool copyWasOpen,
                          bool fatalBefore) const {
    const std::string name(call);
    KLFUZZ_CHECK(klfuzz::endsInNewline(text), name + " failed with the text \"" + text + "\"");
    // A reason 2.0 cannot send is refused before anything else.
    const bool refused =
        name == "KLputCopyEnd" && text == "function requires at least protocol version 3.0\n";
    if (!copyWasOpen || (refused && !plan_.peer.v3)) return;
    KLFUZZ_CHECK(text != klfuzz::kNoCopyText,
                 name +
                     " said \"no COPY in progress\" while the caller's COPY was still the "
                     "caller's to end; the connection is " +
                     (conn_->socketFd < 0 ? "closed" : "open"));
    const std::string peerText = klfuzz::peerErrorText(plan_.peer);
    if (fatalBefore)
        KLFUZZ_CHECK(klfuzz::contains(text, peerText),
                     name + " failed with \"" + text + "\" although the peer's FATAL \"" +
                         peerText + "\" had come whole before the call");
    const bool known = klfuzz::contains(text, peerText) ||
                       klfuzz::contains(text, klfuzz::copyFailText(kFailReason)) ||
                       klfuzz::isConnectionFailureText(text) ||
                       (name == "KLendcopy" && text.rfind("COPY ended with ", 0) == 0);
    KLFUZZ_CHECK(known, name +
                            " failed with a text that names neither the peer's error nor a "
                            "failure of the connection: \"" +
                            text + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    klfuzz::prepareCopySessions();
    (void)copyData();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    klfuzz::settleBeforeFirstInput();
    klfuzz::InputScope scope(size, {0, kConstantBytes, true});
    {
        klfuzz::InputReader in(data, size);
        const Plan plan = readPlan(in);
        const std::string_view calls = in.take(kMaxCalls);
        const klfuzz::SocketPair sockets = klfuzz::beginSession(plan.peer.v3, plan.socketBuffer);
        CopyInPeer peer(sockets.peer, plan.peer);
        KXconn *conn = klfuzz::startPeer(peer, sockets.client, plan.peer.v3);
        Client client(conn, peer, plan);
        client.start();
        for (const char byte : calls) client.call(static_cast<uint8_t>(byte));
        client.finish();
        client.followUp();
        klfuzz::endSession(conn, peer);
        client.checkHeard(peer.errorsSent());
    }
    scope.finish();
    return 0;
}
