// COPY OUT from a server that fails it. A connection on a socket pair sends
// a COPY TO STDOUT, and a peer in a thread of its own plays the server: it
// starts the COPY, sends its rows, the end of the data, the command's
// completion and its end, and fails at the point the input picks: it closes,
// resets (a close with a byte of the command unread), sends a FATAL and
// closes or resets, sends an error and goes on, sends bytes that cannot be
// framed and closes, or stalls. The rows are read with KLgetCopyData
// (waiting or not), KLgetline or KLgetlineAsync into a buffer of a chosen
// size, on a blocking or a non-blocking connection. Once the data have
// ended, a few more reader calls may follow, as a loop written against the
// header makes them. The COPY ends as its interface says: the KLgetResult
// loop, or KLendcopy. A follow-up query runs last; a connection that a
// failed 2.0 end reset finds the reconnection server, which answers it.
//
// Input: a flags byte, a fault byte, the cut (two bytes, big-endian), the
// number of rows, one byte per row, then two bytes that may be left out
// (as zeros): the calls after the end, and the extras.
//   flags: bit 0 protocol 2.0 instead of 3.0; bits 1-2 the reader (Reader);
//          bits 3-5 the line buffer's size (kLineSizes; at least 3 for
//          KLgetline); bit 6 non-blocking; bit 7 socket buffers of 4 KiB
//          instead of 64 KiB, so that the peer waits for the reader.
//   fault: bits 0-2 what the peer does (Fault); bits 3-4 the pause before
//          it goes on or ends the connection (kPauseMs); bits 5-7 the type
//          of the 3.0 message that cannot be framed (kGarbageTypes).
//   cut:   where in the server's bytes the fault comes, modulo their length
//          plus one. An error, a FATAL or garbage goes in at the start of
//          the message (2.0: or line) the cut falls in; under 2.0 an error
//          or a FATAL in the data goes after its end, where that protocol
//          can tell it from a row. 2.0 garbage in the data is a line that
//          never ends; elsewhere a message of an unknown type. 3.0 garbage
//          is a message length below 4.
//   rows:  bits 0-5 the count (at most kMaxRows); bit 6 KLnotifies after
//          each call of the reader, which parses what has arrived; bit 7
//          all the peer sends is read (KLconsumeInput) before the first
//          KLgetResult, the end of the connection included; then a byte per
//          row: bits 0-3 its size (kRowSizes), bit 4 a notice before it
//          (3.0).
//   after: bits 0-1 the number of reader calls after the end of the data;
//          bits 2-3, 4-5 and 6-7 the reader of each, counted on from the
//          chosen one in Reader's order (0: that reader). Once the COPY is
//          over a KLgetline is left out: under 2.0 it reads any input.
//   extras: bit 0 a notice after the end of the data.
//
// Besides what every harness checks, read against what the peer sent (the
// bytes that went out whole, parsed as the library must parse them; a
// socket pair keeps what the peer sent readable after it resets):
//   - KLgetResult hands out COPY OUT when its start arrived whole and rows
//     or the end of the data follow it;
//   - every row that arrived whole is delivered once, in order, and a line
//     that never ended only in part (under 2.0, KLgetlineAsync with 3 bytes
//     or fewer cannot take a longer line: those readers may stop at one);
//   - the reader ends with the end of the data when that arrived, else with
//     a failure whose text ends in a newline and names the peer's FATAL
//     when it arrived whole, else a failure of the connection; called again,
//     it fails the same way, never with "no COPY in progress";
//   - a reader called after the end of the data answers at once as at that
//     end, under both protocols: KLgetlineAsync -1, KLgetline 0 with "\\.",
//     KLgetCopyData -1 and the COPY is over (once over, -2 with "no COPY in
//     progress"); it neither waits, nor reads, nor ends the command, and
//     leaves the buffered input as it was;
//   - a reader that does not wait says "nothing yet" only while more can
//     come: not on a closed connection, nor twice once all the peer sent
//     has been read;
//   - no COPY state outlives a closed connection once the reader has ended;
//   - the command's result: KXRES_COMMAND_OK (KLendcopy 0) when, and only
//     when, its completion arrived whole and nothing after it that cannot be
//     framed, whatever reader calls followed the end of the data; no
//     result after it when the command's end followed and no error came;
//     else a fatal error; a failed KLendcopy
//     gives its text to the notice receiver and, under 2.0, resets the
//     connection (blocking: to the reconnection server, KXCONN_READY);
//     every fatal result names the peer's error or a failure of the
//     connection; after the results, NULL;
//   - input that cannot be framed: its error is handed out at most once,
//     no "socket not open" follows, and KLerrorMessage keeps the reason;
//   - every loop ends: at most kMaxSteps calls, and past kPeerDeadline the
//     peer names the stuck call;
//   - the follow-up query succeeds on a peer that never failed the
//     connection and after a reset; otherwise it may fail, on a failed
//     connection with a text; KLgetResult says NULL after it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "copy_session.h"
#include "copyout_peer.h"
#include "harness.h"
#include "wire.h"

namespace {

using klfuzz::contains;
using klfuzz::CopyOutPeer;
using klfuzz::PeerEnd;
using kltest::be16;
using kltest::be32;
using kltest::msg3;

constexpr int kLineSizes[8] = {1, 2, 3, 4, 7, 16, 100, 8192};
// KLgetline needs room for a byte and its NUL besides the newline.
constexpr int kLeastGetlineSize = 3;
// 2.0's KLgetlineAsync cannot take a longer line into this few bytes.
constexpr int kMostShortLineBuffer = 3;
constexpr int kRowSizes[16] = {0,   1,   2,    3,    5,    10,   30,    61,
                               100, 300, 1000, 4000, 8191, 8192, 20000, 70000};
constexpr size_t kMaxRows = 48;
// The rows of one input, more than a socket buffer and little enough to
// keep an input fast; rows beyond it are left out (beyond an eighth of it
// for a line buffer of a few bytes).
constexpr size_t kMaxRowBytes = 80 << 10;
constexpr int kPauseMs[4] = {0, 1, 2, 5};
constexpr char kGarbageTypes[8] = {'d', 'c', 'C', 'Z', 'E', 'H', 'N', 'A'};
constexpr int kSmallSocketBuffer = 4096;
constexpr int kLargeSocketBuffer = 65536;
// Calls of a reader, a byte at a time at worst.
constexpr int kMaxSteps = 1 << 20;
// The command's results: its end, an error, the loss.
constexpr int kMaxResults = 8;
// A reader that does not wait waits this long for the socket between calls.
constexpr int kWaitMs = 20;
// "Nothing yet" this many times in a row once all the peer sent has been read.
constexpr int kMaxIdleReads = 2;
constexpr int64_t kConstantBytes = 16 << 20;
constexpr char kCommand[] = "copy t to stdout";
constexpr char kPeerError[] = "peer failed the COPY OUT";

enum class Reader : uint8_t { kCopyData, kCopyDataAsync, kGetline, kGetlineAsync };
constexpr int kReaders = 4;

enum class Fault : uint8_t {
    kNone,
    kStall,       // pauses, then goes on
    kClose,       // closes
    kReset,       // closes with a byte of the command unread
    kFatalClose,  // sends a FATAL, then closes
    kFatalReset,  // sends a FATAL, then resets
    kError,       // fails the command with an error, and goes on
    kGarbage,     // sends what cannot be framed, then closes
};

// The server's bytes for the command, and where its messages (and, under
// 2.0, the lines of its data) begin.
struct Script {
    std::string bytes;
    std::vector<size_t> starts;
    // Under 2.0 the data: from after the COPY start to after its end line.
    size_t dataFrom = 0;
    size_t dataTo = 0;
};

struct Plan {
    bool v3;
    Reader reader;
    int lineSize;
    bool nonBlocking;
    int socketBuffer;
    Fault fault;
    bool notifies;
    bool readFirst;
    klfuzz::CopyOutPlan peer;
    std::vector<Reader> afterEnd;
};

bool isLineReader(Reader reader) {
    return reader == Reader::kGetline || reader == Reader::kGetlineAsync;
}

std::string rowText(size_t index, int size) {
    static const std::string letters = [] {
        std::string text(static_cast<size_t>(kRowSizes[15]), 'a');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        return text;
    }();
    std::string row = std::to_string(index) + "\t";
    row.append(letters, 0, static_cast<size_t>(size));
    return row + "\n";
}

Script buildScript(bool v3, std::string_view rowBytes, size_t rowLimit, bool noticeAfterData) {
    const kltest::Wire wire{v3};
    Script script;
    std::string &bytes = script.bytes;
    auto start = [&] { script.starts.push_back(bytes.size()); };
    start();
    bytes += v3 ? msg3('H', std::string(1, '\0') + be16(1) + be16(0)) : std::string("H");
    script.dataFrom = bytes.size();
    size_t rowTotal = 0;
    size_t count = 0;
    for (const char spec : rowBytes) {
        const std::string row = rowText(count, kRowSizes[spec & 15]);
        if (rowTotal + row.size() > rowLimit) break;
        rowTotal += row.size();
        if (v3 && (spec & 16) != 0) {
            start();
            bytes += wire.notice("between the rows");
        }
        start();
        bytes += v3 ? msg3('d', row) : row;
        ++count;
    }
    start();
    bytes += v3 ? msg3('c') : std::string(klfuzz::kCopyEndLine);
    script.dataTo = bytes.size();
    if (noticeAfterData) {
        start();
        bytes += wire.notice("after the data");
    }
    start();
    bytes += wire.complete("COPY " + std::to_string(count));
    start();
    bytes += wire.ready();
    start();
    return script;
}

Plan readPlan(klfuzz::InputReader &in) {
    const uint8_t flags = in.byte();
    const uint8_t fault = in.byte();
    const uint16_t cutWord = in.word();
    const uint8_t rowsByte = in.byte();
    const size_t rows = std::min<size_t>(rowsByte & 63, kMaxRows);
    const bool v3 = (flags & 1) == 0;
    const auto reader = static_cast<Reader>((flags >> 1) & 3);
    int lineSize = kLineSizes[(flags >> 3) & 7];
    if (reader == Reader::kGetline) lineSize = std::max(lineSize, kLeastGetlineSize);
    Plan plan{v3,
              reader,
              lineSize,
              (flags & 64) != 0,
              (flags & 128) != 0 ? kSmallSocketBuffer : kLargeSocketBuffer,
              static_cast<Fault>(fault & 7),
              (rowsByte & 64) != 0,
              (rowsByte & 128) != 0,
              {},
              {}};

    std::string rowBytes(in.take(rows));
    rowBytes.resize(rows, '\0');
    const uint8_t after = in.byte();
    for (int i = 0; i < (after & 3); ++i) {
        const int offset = (after >> (2 + 2 * i)) & 3;
        plan.afterEnd.push_back(
            static_cast<Reader>((static_cast<int>(reader) + offset) % kReaders));
    }
    const bool noticeAfterData = (in.byte() & 1) != 0;
    // A reader that takes a byte or two at a time would spend long on the
    // larger rows.
    const bool byBytes = reader != Reader::kCopyData && reader != Reader::kCopyDataAsync &&
                         lineSize <= kLineSizes[3];
    const Script script =
        buildScript(v3, rowBytes, byBytes ? kMaxRowBytes / 8 : kMaxRowBytes, noticeAfterData);
    const std::string &bytes = script.bytes;
    const size_t cut = cutWord % (bytes.size() + 1);
    // The start of the message or line the cut falls in.
    const size_t start = *(std::upper_bound(script.starts.begin(), script.starts.end(), cut) - 1);
    const bool inData = !v3 && start >= script.dataFrom && start < script.dataTo;
    const kltest::Wire wire{v3};

    klfuzz::CopyOutPlan &peer = plan.peer;
    peer.v3 = v3;
    peer.commandBytes = (v3 ? 5 : 1) + sizeof kCommand;
    peer.pauseMs = kPauseMs[(fault >> 3) & 3];
    peer.end = PeerEnd::kServe;
    switch (plan.fault) {
        case Fault::kNone:
            peer.first = bytes;
            break;
        case Fault::kStall:
            peer.first = bytes.substr(0, cut);
            peer.second = bytes.substr(cut);
            break;
        case Fault::kClose:
        case Fault::kReset:
            peer.first = bytes.substr(0, cut);
            peer.end = plan.fault == Fault::kClose ? PeerEnd::kClose : PeerEnd::kReset;
            break;
        case Fault::kFatalClose:
        case Fault::kFatalReset:
        case Fault::kError: {
            const size_t at = inData ? script.dataTo : start;
            const bool fatal = plan.fault != Fault::kError;
            peer.first =
                bytes.substr(0, at) + wire.error(kPeerError, 'E', fatal ? "FATAL" : "ERROR");
            if (!fatal) peer.first += wire.ready();
            if (fatal)
                peer.end = plan.fault == Fault::kFatalClose ? PeerEnd::kClose : PeerEnd::kReset;
            break;
        }
        case Fault::kGarbage: {
            const std::string garbage =
                v3 ? std::string(1, kGarbageTypes[fault >> 5]) + be32(static_cast<int>(cut % 4))
                : inData ? std::string("garbage")
                         : std::string("!");
            peer.first = bytes.substr(0, start) + garbage;
            peer.end = PeerEnd::kClose;
            break;
        }
    }
    return plan;
}

// ---------------------------------------------------------------------------
// What arrived whole, read as the library must read it

struct Expected {
    std::string sent;  // what the peer sends, all of it
    // The whole rows, in sent.
    std::vector<std::string_view> rows;
    // Under 2.0, the start of a line that never ended.
    std::string partial;
    bool started = false;    // the COPY OUT start
    bool dataEnd = false;    // what ends the reader's data
    bool completed = false;  // the command's completion, after the data
    bool errorWhole = false;
    bool fatal = false;
    bool ended = false;       // the command's end ('Z')
    bool endedLast = false;   // and nothing after it
    bool unframable = false;  // input the library cannot frame, during the command
};

// Under 3.0 the data end at CopyDone, or at any message but a row, a
// notice, a notification or a parameter report: the reader stops there.
void expect3(Expected &out) {
    const std::string &sent = out.sent;
    bool inCopy = false;
    for (size_t at = 0; at + 5 <= sent.size();) {
        const char type = sent[at];
        const uint32_t length = kltest::readBe32(sent.data() + at + 1);
        if (length < 4) {
            out.unframable = !out.ended;
            break;
        }
        if (sent.size() - at - 1 < length) break;
        const std::string_view body = std::string_view(sent).substr(at + 5, length - 4);
        at += 1 + length;
        const bool async = type == 'N' || type == 'A' || type == 'S';
        if (type == 'H') {
            out.started = inCopy = true;
            continue;
        }
        if (inCopy && type == 'd') {
            out.rows.push_back(body);
            continue;
        }
        if (inCopy && !async) {
            inCopy = false;
            out.dataEnd = true;
        }
        if (type == 'C' && out.dataEnd) out.completed = true;
        if (type == 'E') {
            out.errorWhole = true;
            out.fatal = contains(body, "FATAL");
        }
        if (type == 'Z') {
            out.ended = true;
            out.endedLast = at == sent.size();
        }
    }
}

// Under 2.0 the data are lines up to the end line; outside them, messages
// whose texts end at a NUL.
void expect2(Expected &out) {
    const std::string &sent = out.sent;
    bool inCopy = false;
    for (size_t at = 0; at < sent.size();) {
        if (inCopy) {
            const size_t newline = sent.find('\n', at);
            if (newline == std::string::npos) {
                out.partial = sent.substr(at);
                break;
            }
            const std::string_view line = std::string_view(sent).substr(at, newline + 1 - at);
            at = newline + 1;
            if (line == klfuzz::kCopyEndLine) {
                inCopy = false;
                out.dataEnd = true;
            } else {
                out.rows.push_back(line);
            }
            continue;
        }
        const char type = sent[at];
        if (type == 'H' || type == 'Z') {
            ++at;
            out.started = out.started || type == 'H';
            inCopy = type == 'H';
            out.ended = out.ended || type == 'Z';
            if (type == 'Z') out.endedLast = at == sent.size();
            continue;
        }
        if (type != 'C' && type != 'E' && type != 'N' && type != 'P') {
            out.unframable = !out.ended;
            break;
        }
        const size_t nul = sent.find('\0', at);
        if (nul == std::string::npos) break;
        if (type == 'C' && out.dataEnd) out.completed = true;
        if (type == 'E') {
            out.errorWhole = true;
            out.fatal = sent.compare(at + 1, 5, "FATAL") == 0;
        }
        at = nul + 1;
    }
}

void expectFrom(const Plan &plan, Expected &out) {
    const klfuzz::CopyOutPlan &peer = plan.peer;
    out.sent = peer.first + (peer.end == PeerEnd::kServe ? peer.second : "");
    if (plan.v3)
        expect3(out);
    else
        expect2(out);
}

// The start of some bytes, for a report.
std::string shown(std::string_view bytes) {
    std::string out;
    for (const char c : bytes.substr(0, 60)) {
        if (c >= ' ' && c <= '~') {
            out += c;
            continue;
        }
        char escaped[5];
        snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
        out += escaped;
    }
    return out;
}

template <typename Row>
size_t totalSize(const std::vector<Row> &rows) {
    size_t total = 0;
    for (const Row &row : rows) total += row.size();
    return total;
}

// The delivered rows are the whole rows, or the first of them.
bool sameRows(const std::vector<std::string> &delivered, const std::vector<std::string_view> &whole,
              bool prefix) {
    if (delivered.size() > whole.size() || (!prefix && delivered.size() != whole.size()))
        return false;
    return std::equal(delivered.begin(), delivered.end(), whole.begin());
}

// ---------------------------------------------------------------------------
// The library's side

// How one call of the reader went.
enum class Got { kData, kNothingYet, kEnd, kFailed };

class Client {
  public:
    Client(KXconn *conn, CopyOutPeer &peer, const Plan &plan, const Expected &expected)
        : conn_(conn),
          peer_(peer),
          plan_(plan),
          expected_(expected),
          line_(new char[static_cast<size_t>(plan.lineSize)]) {
        KLsetNoticeReceiver(conn, receive, this);
    }

    void run();

  private:
    static void receive(void *arg, const KXresult *res);
    void readFirst();
    bool startCopy();
    void readAll();
    Got read();
    Got copyData(bool async);
    Got getline();
    Got getlineAsync();
    void readAfterEnd();
    void callAfterEnd(Reader reader);
    std::string unread() const;
    const char *readerName() const;
    bool allRead() const;
    void consumeInput();
    void checkDelivery() const;
    void checkReaderFailure();
    void endCopy();
    void endcopy();
    void takeResults(bool afterCopy, const ExecStatusType *first);
    void checkUnframable() const;
    void checkFailureText(const char *what, const std::string &text, bool namesFatal) const;
    bool shortLineBuffer() const {
        return !plan_.v3 && plan_.reader == Reader::kGetlineAsync &&
               plan_.lineSize <= kMostShortLineBuffer;
    }
    bool inCopy() const {
        return conn_->queryState == KXQUERY_COPY_OUT || conn_->queryState == KXQUERY_COPY_IN;
    }

    KXconn *conn_;
    CopyOutPeer &peer_;
    const Plan &plan_;
    const Expected &expected_;
    std::unique_ptr<char[]> line_;  // exactly lineSize bytes
    std::vector<std::string> rows_;
    std::string pending_;  // a row or line not yet whole
    std::vector<std::string> notices_;
    std::vector<std::string> results_;  // the texts of the fatal results
    Got outcome_ = Got::kNothingYet;
    // A 2.0 KLgetlineAsync with a short buffer stopped at a line it cannot take.
    bool stuck_ = false;
    std::string failure_;
    bool commandOk_ = false;
    // The data ended, and KLgetCopyData, which ends the COPY there, has said so.
    bool copyOver_ = false;
    bool resetSeen_ = false;
    std::string endcopyText_;
};

void Client::receive(void *arg, const KXresult *res) {
    klfuzz::readingReceiver(nullptr, res);
    static_cast<Client *>(arg)->notices_.emplace_back(KLresultErrorMessage(res));
}

void Client::run() {
    if (plan_.nonBlocking) (void)KLsetnonblocking(conn_, 1);
    peer_.enter("KLsendQuery");
    KLFUZZ_CHECK(KLsendQuery(conn_, kCommand) == 1,
                 std::string("the command was not sent: ") + KLerrorMessage(conn_));
    if (plan_.readFirst) readFirst();
    if (startCopy()) {
        readAll();
        checkDelivery();
        if (outcome_ == Got::kFailed) checkReaderFailure();
        if (!stuck_)
            KLFUZZ_CHECK(outcome_ != Got::kEnd || expected_.dataEnd,
                         std::string(readerName()) + " ended the data, whose end never arrived");
        // The line readers leave the end of the data to KLendcopy, which
        // ends the COPY; KLgetCopyData ends it itself.
        const bool endLeftToEndcopy =
            outcome_ == Got::kEnd &&
            (plan_.reader == Reader::kGetline || plan_.reader == Reader::kGetlineAsync);
        if (conn_->socketFd < 0 && !stuck_ && !endLeftToEndcopy)
            KLFUZZ_CHECK(!inCopy(), std::string("a COPY state on a closed connection after ") +
                                        readerName() + " ended");
        if (outcome_ == Got::kEnd) readAfterEnd();
        endCopy();
    }
    checkUnframable();
    const char *mustSucceed =
        resetSeen_ ? "a failed 2.0 end reset the connection to a server that answers"
        : plan_.peer.end == PeerEnd::kServe && !expected_.unframable && !stuck_
            ? "the peer never failed the connection"
            : nullptr;
    klfuzz::followUp(conn_, peer_, mustSucceed);
}

// Reads all the peer sends, the end of the connection included, before the
// results are collected.
void Client::readFirst() {
    for (int i = 0; i < kMaxSteps && KLsocket(conn_) >= 0 && !allRead(); ++i) {
        pollfd pfd{KLsocket(conn_), POLLIN, 0};
        poll(&pfd, 1, kWaitMs);
        consumeInput();
    }
}

// The command's results up to its COPY OUT: true when that came.
bool Client::startCopy() {
    for (int i = 0; i < kMaxResults; ++i) {
        peer_.enter("KLgetResult");
        KXresult *res = KLgetResult(conn_);
        if (plan_.notifies) klfuzz::drainNotifications(conn_);
        if (res == nullptr) {
            KLFUZZ_CHECK(!expected_.started || (expected_.rows.empty() && !expected_.dataEnd),
                         "KLgetResult never said COPY OUT, though its start arrived and " +
                             std::to_string(expected_.rows.size()) + " rows" +
                             (expected_.dataEnd ? " and the end of the data" : "") +
                             " after it; the connection says \"" + KLerrorMessage(conn_) + "\"");
            return false;
        }
        const ExecStatusType status = KLresultStatus(res);
        if (status == KXRES_FATAL_ERROR) {
            results_.emplace_back(KLresultErrorMessage(res));
            checkFailureText("a result", results_.back(), false);
        }
        klfuzz::takeResult(res);
        if (status == KXRES_COPY_OUT) {
            KLFUZZ_CHECK(expected_.started, "COPY OUT though its start never arrived whole");
            return true;
        }
        KLFUZZ_CHECK(status == KXRES_FATAL_ERROR,
                     std::string("a result ") + KLresStatus(status) + " before the COPY OUT");
    }
    KLFUZZ_CHECK(false,
                 "KLgetResult has not said NULL after " + std::to_string(kMaxResults) + " results");
    return false;
}

const char *nameOf(Reader reader) {
    switch (reader) {
        case Reader::kCopyData:
        case Reader::kCopyDataAsync:
            return "KLgetCopyData";
        case Reader::kGetline:
            return "KLgetline";
        case Reader::kGetlineAsync:
            return "KLgetlineAsync";
    }
    return "";
}

const char *Client::readerName() const {
    return nameOf(plan_.reader);
}

Got Client::read() {
    switch (plan_.reader) {
        case Reader::kCopyData:
        case Reader::kCopyDataAsync:
            return copyData(plan_.reader == Reader::kCopyDataAsync);
        case Reader::kGetline:
            return getline();
        case Reader::kGetlineAsync:
            return getlineAsync();
    }
    return Got::kEnd;
}

Got Client::copyData(bool async) {
    char *row = nullptr;
    const int n = KLgetCopyData(conn_, &row, async ? 1 : 0);
    const std::unique_ptr<char, void (*)(void *)> owned(row, KLfreemem);
    KLFUZZ_CHECK(n >= -2, "KLgetCopyData returned " + std::to_string(n));
    KLFUZZ_CHECK((n > 0) == (row != nullptr), "a row and its length disagree");
    KLFUZZ_CHECK(n != 0 || async, "KLgetCopyData waiting said nothing yet");
    if (n > 0) {
        KLFUZZ_CHECK(row[n] == '\0', "a row not followed by a NUL");
        rows_.emplace_back(row, static_cast<size_t>(n));
        return Got::kData;
    }
    return n == 0 ? Got::kNothingYet : n == -1 ? Got::kEnd : Got::kFailed;
}

// The pieces of a line come with 1; the last one with 0, without its newline.
Got Client::getline() {
    const int rc = KLgetline(conn_, line_.get(), plan_.lineSize);
    KLFUZZ_CHECK(rc >= -1 && rc <= 1, "KLgetline returned " + std::to_string(rc));
    KLFUZZ_CHECK(memchr(line_.get(), '\0', static_cast<size_t>(plan_.lineSize)) != nullptr,
                 "a line without its NUL");
    if (rc == -1) return Got::kFailed;
    pending_ += line_.get();
    if (rc == 1) return Got::kData;
    // The end of the data comes as this line under both protocols.
    if (pending_ == "\\.") {
        pending_.clear();
        return Got::kEnd;
    }
    rows_.push_back(std::exchange(pending_, {}) + "\n");
    return Got::kData;
}

// Pieces of rows or lines, newlines and all; -1 for the end and for a failure.
Got Client::getlineAsync() {
    const int n = KLgetlineAsync(conn_, line_.get(), plan_.lineSize);
    KLFUZZ_CHECK(n >= -1 && n <= plan_.lineSize, "KLgetlineAsync returned " + std::to_string(n));
    if (n == 0) return Got::kNothingYet;
    if (n < 0)
        return expected_.dataEnd && sameRows(rows_, expected_.rows, false) && pending_.empty()
                   ? Got::kEnd
                   : Got::kFailed;
    pending_.append(line_.get(), static_cast<size_t>(n));
    for (size_t newline; (newline = pending_.find('\n')) != std::string::npos;) {
        rows_.push_back(pending_.substr(0, newline + 1));
        pending_.erase(0, newline + 1);
    }
    return Got::kData;
}

// The reader calls after the end of the data, as a loop that calls once more
// makes them: each answers as at that end, at once, and leaves the command
// and its input as they were.
void Client::readAfterEnd() {
    copyOver_ = !isLineReader(plan_.reader);
    for (const Reader reader : plan_.afterEnd) {
        if (copyOver_ && reader == Reader::kGetline) continue;
        const std::string name = nameOf(reader);
        const std::string input = unread();
        const int socket = KLsocket(conn_);
        const KXqueryState state = conn_->queryState;
        peer_.enter(nameOf(reader));
        callAfterEnd(reader);
        KLFUZZ_CHECK(unread() == input, name + " after the end of the data took input: \"" +
                                            shown(input) + "\" became \"" + shown(unread()) +
                                            "\"; the connection says \"" + KLerrorMessage(conn_) +
                                            "\"");
        KLFUZZ_CHECK(KLsocket(conn_) == socket,
                     name + " after the end of the data ended the connection: \"" +
                         KLerrorMessage(conn_) + "\"");
        if (isLineReader(reader) || state != KXQUERY_COPY_OUT)
            KLFUZZ_CHECK(conn_->queryState == state,
                         name + " after the end of the data changed the command's state from " +
                             std::to_string(state) + " to " + std::to_string(conn_->queryState) +
                             ": \"" + KLerrorMessage(conn_) + "\"");
        // What KLnotifies parses then is the command's, and no longer the COPY's.
        if (plan_.notifies) klfuzz::drainNotifications(conn_);
    }
}

void Client::callAfterEnd(Reader reader) {
    switch (reader) {
        case Reader::kCopyData:
        case Reader::kCopyDataAsync: {
            char *row = nullptr;
            const int n = KLgetCopyData(conn_, &row, reader == Reader::kCopyDataAsync ? 1 : 0);
            KLfreemem(row);
            const std::string text = KLerrorMessage(conn_);
            if (copyOver_) {
                KLFUZZ_CHECK(n == -2 && row == nullptr && text == klfuzz::kNoCopyText,
                             "KLgetCopyData after the COPY it ended returned " + std::to_string(n) +
                                 " with \"" + text + "\"");
                return;
            }
            KLFUZZ_CHECK(n == -1 && row == nullptr,
                         "KLgetCopyData after the end of the data returned " + std::to_string(n) +
                             " with \"" + text + "\"");
            KLFUZZ_CHECK(!inCopy(), "KLgetCopyData ended the data, and the COPY goes on");
            copyOver_ = true;
            return;
        }
        case Reader::kGetline: {
            // Room for the end line, whatever the reader's buffer.
            const int size = std::max(plan_.lineSize, kLeastGetlineSize);
            const std::unique_ptr<char[]> line(new char[static_cast<size_t>(size)]);
            const int rc = KLgetline(conn_, line.get(), size);
            const std::string got(line.get(), strnlen(line.get(), static_cast<size_t>(size)));
            KLFUZZ_CHECK(rc == 0 && got == "\\.", "KLgetline after the end of the data returned " +
                                                      std::to_string(rc) + " with the line \"" +
                                                      shown(got) + "\"; the connection says \"" +
                                                      KLerrorMessage(conn_) + "\"");
            return;
        }
        case Reader::kGetlineAsync: {
            const int n = KLgetlineAsync(conn_, line_.get(), plan_.lineSize);
            KLFUZZ_CHECK(n == -1, "KLgetlineAsync after the end of the data returned " +
                                      std::to_string(n) + "; the connection says \"" +
                                      KLerrorMessage(conn_) + "\"");
            return;
        }
    }
}

// What the library has buffered and not yet taken.
std::string Client::unread() const {
    if (conn_->inBuf == nullptr || conn_->inFilled <= conn_->inConsumed) return {};
    return std::string(conn_->inBuf + conn_->inConsumed,
                       static_cast<size_t>(conn_->inFilled - conn_->inConsumed));
}

// All the peer will send has come, and the library has read it.
bool Client::allRead() const {
    if (!peer_.doneSending()) return false;
    pollfd pfd{KLsocket(conn_), POLLIN, 0};
    return pfd.fd >= 0 && poll(&pfd, 1, 0) == 0;
}

void Client::consumeInput() {
    peer_.enter("KLconsumeInput");
    if (KLconsumeInput(conn_) != 0) return;
    const std::string text = KLerrorMessage(conn_);
    KLFUZZ_CHECK(klfuzz::endsInNewline(text), "KLconsumeInput failed with \"" + text + "\"");
}

void Client::readAll() {
    int idle = 0;
    for (int i = 0; i < kMaxSteps; ++i) {
        peer_.enter(readerName());
        const bool closedBefore = KLsocket(conn_) < 0;
        const Got got = read();
        if (plan_.notifies) klfuzz::drainNotifications(conn_);
        if (got == Got::kEnd || got == Got::kFailed) {
            outcome_ = got;
            return;
        }
        if (got == Got::kData) {
            idle = 0;
            continue;
        }
        // Nothing yet: only while more can come.
        const bool closed = closedBefore && KLsocket(conn_) < 0;
        idle = allRead() ? idle + 1 : 0;
        if (closed || idle >= kMaxIdleReads) {
            stuck_ = shortLineBuffer();
            KLFUZZ_CHECK(stuck_, std::string(readerName()) + " said nothing yet " +
                                     (closed ? "on a closed connection"
                                             : "though all the peer sent has been read") +
                                     ", after " + std::to_string(rows_.size()) + " rows");
            return;
        }
        // Once all has been read there is nothing to wait for.
        pollfd pfd{KLsocket(conn_), POLLIN, 0};
        if (idle == 0) poll(&pfd, 1, kWaitMs);
        consumeInput();
    }
    KLFUZZ_CHECK(false, std::string(readerName()) + " has not ended after " +
                            std::to_string(kMaxSteps) + " calls");
}

void Client::checkDelivery() const {
    const size_t whole = expected_.rows.size();
    KLFUZZ_CHECK(sameRows(rows_, expected_.rows, stuck_),
                 std::string(readerName()) + " delivered " + std::to_string(rows_.size()) +
                     " rows (" + std::to_string(totalSize(rows_)) + " bytes) where " +
                     std::to_string(whole) + " (" + std::to_string(totalSize(expected_.rows)) +
                     " bytes) arrived whole" +
                     (stuck_ ? ", stopping at a line it cannot take" : ""));
    if (stuck_) return;
    // A line that never ended comes in part at most, only under 2.0.
    KLFUZZ_CHECK(expected_.partial.compare(0, pending_.size(), pending_) == 0 &&
                     pending_.size() <= expected_.partial.size(),
                 "a part of a row that never arrived: \"" + pending_.substr(0, 40) + "\"");
    if (outcome_ == Got::kFailed)
        KLFUZZ_CHECK(!expected_.dataEnd, std::string(readerName()) +
                                             " failed though the end of the data arrived: \"" +
                                             KLerrorMessage(conn_) + "\"");
}

// A failed reader: its text, and the same failure when it is called again.
void Client::checkReaderFailure() {
    failure_ = KLerrorMessage(conn_);
    const std::string name = readerName();
    KLFUZZ_CHECK(klfuzz::endsInNewline(failure_),
                 name + " failed with the text \"" + failure_ + "\"");
    KLFUZZ_CHECK(failure_ != klfuzz::kNoCopyText,
                 name + " said \"no COPY in progress\" in its COPY");
    checkFailureText(readerName(), failure_, true);
    peer_.enter(readerName());
    const size_t rows = rows_.size();
    const Got again = read();
    KLFUZZ_CHECK(again == Got::kFailed && rows_.size() == rows,
                 name + " called again after its failure did not fail again");
    const std::string text = KLerrorMessage(conn_);
    KLFUZZ_CHECK(text == failure_, name + " failed with \"" + failure_ +
                                       "\", and called again, with \"" + text + "\"");
}

// A failure's text names the peer's error or a failure of the connection;
// when namesFatal, the peer's FATAL if that arrived whole.
void Client::checkFailureText(const char *what, const std::string &text, bool namesFatal) const {
    const bool peers = contains(text, kPeerError);
    if (namesFatal && expected_.errorWhole && expected_.fatal)
        KLFUZZ_CHECK(peers, std::string(what) + " failed with \"" + text +
                                "\", not the peer's FATAL, which arrived whole");
    KLFUZZ_CHECK(peers || klfuzz::isConnectionFailureText(text),
                 std::string(what) +
                     " failed with a text that names neither the peer's error nor a failure of "
                     "the connection: \"" +
                     text + "\"");
}

void Client::endCopy() {
    if (isLineReader(plan_.reader) && !copyOver_) {
        endcopy();
        takeResults(true, nullptr);
        return;
    }
    // Input that cannot be framed after the completion may take the
    // completion's place: the connection is given up with that error.
    const ExecStatusType first = expected_.completed ? KXRES_COMMAND_OK : KXRES_FATAL_ERROR;
    takeResults(true, stuck_ || (expected_.completed && expected_.unframable) ? nullptr : &first);
}

// The older interface's end: KLendcopy, again while a non-blocking end is
// pending.
void Client::endcopy() {
    const bool nonBlocking = conn_->nonBlocking != 0;
    const size_t noticesBefore = notices_.size();
    peer_.enter("KLendcopy");
    int rc = KLendcopy(conn_);
    for (int i = 0; i < kMaxSteps && rc == 1 && conn_->endcopyPending != 0; ++i) {
        pollfd pfd{KLsocket(conn_), POLLIN, 0};
        if (pfd.fd >= 0) poll(&pfd, 1, kWaitMs);
        rc = KLendcopy(conn_);
    }
    KLFUZZ_CHECK(rc >= -1 && rc <= 1, "KLendcopy returned " + std::to_string(rc));
    KLFUZZ_CHECK(rc != 1 || conn_->endcopyPending == 0, "KLendcopy still pending");
    if (rc == 0) {
        KLFUZZ_CHECK(expected_.completed,
                     "KLendcopy said the COPY completed, though its "
                     "completion never arrived");
        commandOk_ = true;
        return;
    }
    std::string said;
    for (size_t i = noticesBefore; i < notices_.size(); ++i) said += notices_[i];
    if (!stuck_ && !expected_.unframable)
        KLFUZZ_CHECK(!expected_.completed, "KLendcopy failed though the completion arrived: \"" +
                                               std::string(KLerrorMessage(conn_)) +
                                               "\"; notices \"" + said + "\"");
    const std::vector<std::string> notices(notices_.begin() + static_cast<ptrdiff_t>(noticesBefore),
                                           notices_.end());
    endcopyText_ = klfuzz::failedEndText(conn_, notices, plan_.v3, nonBlocking);
    if (!plan_.v3) resetSeen_ = true;
    KLFUZZ_CHECK(klfuzz::endsInNewline(endcopyText_),
                 "KLendcopy failed with \"" + endcopyText_ + "\"");
    KLFUZZ_CHECK(endcopyText_ != klfuzz::kNoCopyText,
                 "KLendcopy said \"no COPY in progress\" for the caller's COPY OUT");
    if (!stuck_ && !contains(endcopyText_, "COPY ended with "))
        checkFailureText("KLendcopy", endcopyText_, true);
}

// KLgetResult until NULL, and once more; first, when given, is the status of
// the first result.
void Client::takeResults(bool afterCopy, const ExecStatusType *first) {
    // A reset under way is for the follow-up to finish.
    if (klfuzz::resetting(conn_)) return;
    // The server ended the command after its completion, and said nothing
    // else: what comes after its end may be handed out with it.
    const bool completedAlone = expected_.completed && expected_.endedLast &&
                                !expected_.errorWhole && !expected_.unframable && !stuck_;
    for (int i = 0; i <= kMaxResults; ++i) {
        KLFUZZ_CHECK(i < kMaxResults, "KLgetResult has not said NULL after " +
                                          std::to_string(kMaxResults) + " results");
        peer_.enter("KLgetResult");
        KXresult *res = KLgetResult(conn_);
        klfuzz::drainNotifications(conn_);
        if (res == nullptr) {
            KLFUZZ_CHECK(i > 0 || first == nullptr,
                         std::string("no result for the COPY after ") + readerName() + " ended");
            break;
        }
        const ExecStatusType status = KLresultStatus(res);
        const std::string text = KLresultErrorMessage(res);
        klfuzz::takeResult(res);
        if (i == 0 && first != nullptr)
            KLFUZZ_CHECK(status == *first, std::string("the COPY's result is ") +
                                               KLresStatus(status) + " where " +
                                               KLresStatus(*first) + " was due: \"" + text + "\"");
        KLFUZZ_CHECK(status != KXRES_COMMAND_OK || (expected_.completed && !commandOk_),
                     "a KXRES_COMMAND_OK without the completion");
        KLFUZZ_CHECK(!completedAlone || status == KXRES_COMMAND_OK,
                     std::string("a result ") + KLresStatus(status) +
                         " besides the completion of a COPY the server ended: \"" + text + "\"");
        if (afterCopy)
            KLFUZZ_CHECK(
                !klfuzz::isCopyStatus(status),
                std::string("KLgetResult said ") + KLresStatus(status) + " after the COPY ended");
        commandOk_ = commandOk_ || status == KXRES_COMMAND_OK;
        if (status == KXRES_FATAL_ERROR) {
            results_.push_back(text);
            checkFailureText("a result", text, false);
        }
    }
    peer_.enter("KLgetResult");
    KXresult *again = KLgetResult(conn_);
    KLclear(again);
    KLFUZZ_CHECK(again == nullptr, "a result after NULL");
}

// Input the library cannot frame ends the connection with one error, which
// the connection keeps.
void Client::checkUnframable() const {
    if (!expected_.unframable || stuck_) return;
    const std::string_view reason = plan_.v3 ? klfuzz::kSyncLossText : klfuzz::kUnexpectedText;
    int told = 0;
    std::string all;
    for (const std::string &text : results_) {
        told += contains(text, reason) ? 1 : 0;
        all += text;
        KLFUZZ_CHECK(
            !contains(text, "socket not open"),
            "a \"socket not open\" result after input that cannot be framed: \"" + all + "\"");
    }
    KLFUZZ_CHECK(told <= 1, "the error of input that cannot be framed handed out " +
                                std::to_string(told) + " times: \"" + all + "\"");
    if (resetSeen_) {
        KLFUZZ_CHECK(contains(endcopyText_, reason) || told == 1,
                     "input that cannot be framed, and neither a result nor KLendcopy says so: \"" +
                         all + "\", \"" + endcopyText_ + "\"");
        return;
    }
    const std::string text = KLerrorMessage(conn_);
    KLFUZZ_CHECK(contains(text, reason),
                 "after input that cannot be framed the connection says \"" + text +
                     "\"; the results said \"" + all + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    klfuzz::prepareCopySessions();
    (void)rowText(0, 0);  // makes the letters every input shares
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    klfuzz::settleBeforeFirstInput();
    klfuzz::InputScope scope(size, {0, kConstantBytes, true});
    {
        klfuzz::InputReader in(data, size);
        const Plan plan = readPlan(in);
        Expected expected;
        expectFrom(plan, expected);
        const klfuzz::SocketPair sockets = klfuzz::beginSession(plan.v3, plan.socketBuffer);
        CopyOutPeer peer(sockets.peer, plan.peer);
        KXconn *conn = klfuzz::startPeer(peer, sockets.client, plan.v3);
        {
            Client client(conn, peer, plan, expected);
            client.run();
        }
        klfuzz::endSession(conn, peer);
    }
    scope.finish();
    return 0;
}
