// COPY IN against a server that fails it. A connection on a socket pair
// sends a COPY FROM STDIN, and a peer in a thread of its own plays the
// server while the input's COPY IN calls run: it starts the COPY (or two in
// one query), reads every byte the library sends, answers each end, and at
// the point the input picks it fails: it sends an error, closes, resets (a
// close with the client's bytes unread), shuts its sending side, or stops
// reading for a moment. The socket buffers are small, so that a blocking
// call waits on the peer.
//
// Input: a flags byte, an event byte, a threshold byte, then one byte per
// call (the first kMaxCalls).
//   flags:     bit 0 protocol 2.0 instead of 3.0; bit 1 an extended query
//              (3.0 only); bit 2 two COPYs in the query (not extended);
//              bit 3 non-blocking once the COPY has started; bit 4 socket
//              buffers of 16 KiB instead of 4 KiB.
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
//              KLsetnonblocking on and off, 9 KLisBusy, 10-15 KLputCopyData;
//              bits 4-7 the size of the data (kDataSizes).
//
// After the calls, KLgetResult until NULL (a COPY still open is ended
// first), then KLfinish. Besides what every harness checks:
//   - every call returns: past kPeerDeadline the peer names the stuck one;
//   - the results end within kFinalResults; KLgetResult says COPY IN only
//     while a COPY the peer began has not ended (by the caller, or by the
//     library when it could not go on), and at most
//     kCopyInOnFailedConnection times in a row once the connection failed;
//   - the peer receives at most one end of each COPY and no data behind it;
//   - each failure leaves a text ending in a newline: -1 from KLputCopyData,
//     KLputCopyEnd or a retried KLendcopy, 1 from a KLendcopy not pending,
//     0 from KLconsumeInput, -1 from KLflush, a fatal result; a 2.0 COPY
//     that KLendcopy failed is over; only a non-blocking connection finds
//     no room for data or leaves some unsent;
//   - an error the peer sent whole shows in a result or a notice. A socket
//     pair keeps what the peer sent readable after it resets (TCP would drop
//     it), so this holds however the peer ends.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>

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
constexpr auto kThreadStartSettles = std::chrono::milliseconds(20);
constexpr char kCommand[] = "copy t from stdin";
constexpr char kTwoCommands[] = "copy t from stdin; copy u from stdin";
constexpr char kFailReason[] = "stopped by the caller";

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

struct Plan {
    klfuzz::PeerPlan peer;
    bool nonBlocking;
    int socketBuffer;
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
    return {peer, (flags & 8) != 0, (flags & 16) != 0 ? kLargeSocketBuffer : kSmallSocketBuffer};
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
    void checkHeard(const std::vector<std::string> &errors) const;

  private:
    static void receive(void *arg, const KXresult *res);
    void putData(int size);
    void putEnd(const char *reason);
    bool putEndLine();
    void endcopy();
    void getResult();
    void consumeInput();
    void flush();
    ExecStatusType take(KXresult *res);
    void checkCopyIn(ExecStatusType status);
    void observe();
    void expectText(const char *call, int rc) const;
    bool inCopy() const { return conn_->queryState == KXQUERY_COPY_IN; }

    KXconn *conn_;
    CopyInPeer &peer_;
    const Plan &plan_;
    // The texts of every result and notice.
    std::string heard_;
    // Off while a result is read: its accessors' complaints about the
    // harness's probes outside it are no word of the server.
    bool listening_ = true;
    int64_t dataLeft_ = kMaxDataBytes;
    bool wasInCopy_ = false;
    int copiesEnded_ = 0;
    int copyInOnFailed_ = 0;
};

void Client::receive(void *arg, const KXresult *res) {
    klfuzz::readingReceiver(nullptr, res);
    auto *client = static_cast<Client *>(arg);
    if (client->listening_) client->heard_ += KLresultErrorMessage(res);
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
    const int code = byte & 15;
    switch (code < kCallCount ? static_cast<Call>(code) : Call::kPutData) {
        case Call::kPutData:
            putData(kDataSizes[byte >> 4]);
            break;
        case Call::kPutEnd:
            putEnd(nullptr);
            break;
        case Call::kPutFail:
            putEnd(kFailReason);
            break;
        case Call::kEndcopy:
            endcopy();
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
    klfuzz::drainNotifications(conn_);
    observe();
}

// KLgetResult until NULL; a COPY still open is ended, as an application
// ends one it no longer feeds.
void Client::finish() {
    for (int i = 0; i < kFinalResults; ++i) {
        peer_.enter("KLgetResult");
        KXresult *res = KLgetResult(conn_);
        observe();
        if (res == nullptr) return;
        if (take(res) != KXRES_COPY_IN) continue;
        putEnd(nullptr);
        observe();
    }
    KLFUZZ_CHECK(false, "KLgetResult has not said NULL after " + std::to_string(kFinalResults) +
                            " results; the connection says: " + KLerrorMessage(conn_));
}

void Client::checkHeard(const std::vector<std::string> &errors) const {
    for (const std::string &error : errors)
        KLFUZZ_CHECK(heard_.find(error) != std::string::npos,
                     "the peer's error \"" + error +
                         "\" is in no result and no notice; they said: \"" + heard_ + "\"");
}

void Client::putData(int size) {
    const int count = static_cast<int>(std::min<int64_t>(size, dataLeft_));
    dataLeft_ -= count;
    const std::string &data = copyData();
    peer_.enter("KLputCopyData");
    const int rc =
        KLputCopyData(conn_, data.data() + data.size() - static_cast<size_t>(count), count);
    KLFUZZ_CHECK(rc >= -1 && rc <= 1, "KLputCopyData returned " + std::to_string(rc));
    KLFUZZ_CHECK(rc != 0 || conn_->nonBlocking, "KLputCopyData found no room while blocking");
    if (rc == -1) expectText("KLputCopyData", rc);
}

void Client::putEnd(const char *reason) {
    peer_.enter("KLputCopyEnd");
    const int rc = KLputCopyEnd(conn_, reason);
    KLFUZZ_CHECK(rc == 1 || rc == -1, "KLputCopyEnd returned " + std::to_string(rc));
    if (rc == -1) expectText("KLputCopyEnd", rc);
}

// The 2.0 end line, put as data: false when there was no room for it yet.
bool Client::putEndLine() {
    peer_.enter("KLputCopyData");
    const int rc = KLputCopyData(conn_, klfuzz::kCopyEndLine.data(),
                                 static_cast<int>(klfuzz::kCopyEndLine.size()));
    if (rc == -1) expectText("KLputCopyData", rc);
    return rc != 0;
}

void Client::endcopy() {
    const bool wasInCopy = inCopy();
    const bool retry = conn_->endcopyPending != 0 && conn_->queryState != KXQUERY_IDLE;
    // An end line that is not queued leaves the peer waiting for the data.
    if (wasInCopy && !plan_.peer.v3 && !putEndLine()) return;
    peer_.enter("KLendcopy");
    const int rc = KLendcopy(conn_);
    KLFUZZ_CHECK(rc == 0 || rc == 1 || (rc == -1 && retry),
                 "KLendcopy returned " + std::to_string(rc) + (retry ? " on a retry" : ""));
    // A 1 that leaves the end pending asks to be called again; any other is a failure.
    const bool failed = rc == -1 || (rc == 1 && conn_->endcopyPending == 0);
    if (failed) expectText("KLendcopy", rc);
    if (!plan_.peer.v3 && wasInCopy && failed)
        KLFUZZ_CHECK(!inCopy(),
                     "KLendcopy said a 2.0 COPY failed, and left it in progress "
                     "instead of resetting the connection");
}

void Client::getResult() {
    peer_.enter("KLgetResult");
    KXresult *res = KLgetResult(conn_);
    observe();
    if (res != nullptr)
        take(res);
    else
        copyInOnFailed_ = 0;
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
}

void Client::expectText(const char *call, int rc) const {
    const std::string text = KLerrorMessage(conn_);
    KLFUZZ_CHECK(
        !text.empty() && text.back() == '\n',
        std::string(call) + " failed (" + std::to_string(rc) + ") with the text \"" + text + "\"");
}

// ---------------------------------------------------------------------------

struct SocketPair {
    int peer;
    int client;
};

// Small buffers, so that a blocking send waits for the peer; the library's
// end non-blocking, as the connect code leaves a socket.
SocketPair openSocketPair(int bufferBytes) {
    int fds[2];
    KLFUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, strerror(errno));
    for (const int fd : fds)
        for (const int option : {SO_SNDBUF, SO_RCVBUF})
            setsockopt(fd, SOL_SOCKET, option, &bufferBytes, sizeof bufferBytes);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    return {fds[0], fds[1]};
}

// A failed 2.0 COPY resets the connection: the new one is looked for in the
// scratch directory, where nothing listens, so that it fails at once.
KXconn *openCopyConnection(int fd, const Plan &plan) {
    KXconn *conn = klfuzz::openConnection(fd, plan.peer.v3 ? kProtocol3 : kProtocol2);
    conn->socketDir = strdup(klfuzz::scratchDirectory().c_str());
    return conn;
}

// Made before the first input.
klfuzz::PeerThread *peerThread = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    klfuzz::prepareProcess();
    (void)copyData();
    peerThread = new klfuzz::PeerThread;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // libFuzzer starts a thread of its own right before the first input, and
    // a thread's start frees memory its creation took: the first input lets
    // that pass before it counts the heap.
    static bool first = true;
    if (std::exchange(first, false)) std::this_thread::sleep_for(kThreadStartSettles);
    klfuzz::InputScope scope(size, {0, kConstantBytes, true});
    {
        klfuzz::InputReader in(data, size);
        const Plan plan = readPlan(in);
        const std::string_view calls = in.take(kMaxCalls);
        const SocketPair sockets = openSocketPair(plan.socketBuffer);
        CopyInPeer peer(sockets.peer, plan.peer);
        peerThread->start(peer);
        KXconn *conn = openCopyConnection(sockets.client, plan);
        Client client(conn, peer, plan);
        client.start();
        for (const char byte : calls) client.call(static_cast<uint8_t>(byte));
        client.finish();
        klfuzz::checkConnection(conn, peer.bytesSent());
        peer.enter("KLfinish");
        KLfinish(conn);
        peerThread->finish(peer);
        client.checkHeard(peer.errorsSent());
    }
    scope.finish();
    return 0;
}
