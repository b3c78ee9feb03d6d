// COPY: bulk data to the server (COPY IN) and from it (COPY OUT) under both
// protocols, through the current calls and the older line-oriented ones.
// What is sent passes through the put functions; COPY OUT rows are copied
// once, straight from the input buffer into the caller's memory.
#include "kl_exec.h"

#include "kl_buffer.h"
#include "kl_io.h"
#include "kl_protocol.h"
#include "kl_result.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The end of the data under protocol 2.0, in both directions.
constexpr std::string_view kEndMarker = "\\.\n";
// Room for a message's type and length word, assumed under both protocols.
constexpr int kMessageOverhead = 5;
// COPY IN data queued before it is sent, as much as the input buffer takes
// from a stream; the output buffer gives the space back at the end.
constexpr int32_t kCopyBatch = 1024 * 1024;
// What the server said during COPY IN (a notice, an error, the end of the
// connection) is read whenever this much more data has been queued.
constexpr int32_t kCopyCheckEvery = 64 * 1024;
// Commits a message without sending it.
constexpr int32_t kQueueOnly = INT32_MAX;
// Results of the COPY OUT readers: besides a byte count, the end of the
// data, a failure, or no complete row or line buffered yet.
constexpr int kEndOfData = -1;
constexpr int kFailed = -2;
constexpr int kNeedInput = -3;
// A row, or a line of data, stands next.
constexpr int kRowFound = 0;

bool isV3(const KXconn *conn) {
    return klProtocolMajor(conn->protoVersion) >= 3;
}

int noCopy(KXconn *conn, int failure) {
    klSetErrorText(&conn->errorText, "no COPY in progress");
    return failure;
}

bool copyFailed(const KXconn *conn) {
    return conn->copyFailure.length > 0;
}

int keepCopyFailure(KXconn *conn, int failure) {
    klCopyEndedByFailure(conn);
    return failure;
}

// The failure that ended the caller's COPY is the connection's text again.
void sayCopyFailure(KXconn *conn) {
    printfKLExpBuffer(&conn->errorText, "%s", conn->copyFailure.text);
}

// A COPY call outside its COPY state: the failure that ended the caller's
// COPY, while the caller has not ended it; else there is no COPY.
int notInCopy(KXconn *conn, int failure) {
    if (!copyFailed(conn)) return noCopy(conn, failure);
    sayCopyFailure(conn);
    return failure;
}

// Reads, waiting first only when nothing has arrived; false on failure.
bool awaitInput(KXconn *conn) {
    return klAwaitInput(conn) >= 0;
}

// The caller's bytes as COPY data: a 'd' message under 3.0, raw under 2.0.
// Every row passes here: it costs no call.
__attribute__((always_inline)) inline bool putData(KXconn *conn, const char *bytes, size_t count,
                                                   int32_t sendFrom = kSendChunk) {
    return klPutMessage(isV3(conn) ? 'd' : 0, bytes, count, conn, sendFrom) == 0;
}

// A protocol 3.0 message of no body, or of one string, queued only: the
// flush that follows sends it, so that building fails only for want of
// memory, and a COPY never stays open because its end could not go out.
bool putMessage3(KXconn *conn, char type, const char *text = nullptr) {
    return klPutMsgStart(type, false, conn) == 0 && (text == nullptr || klPuts(text, conn) == 0) &&
           klPutMsgEnd(conn, kQueueOnly) == 0;
}

// COPY done, or COPY fail with the reason; a COPY started by an extended
// query waits for a Sync besides.
bool putCopyEnd3(KXconn *conn, const char *errormsg) {
    bool built = errormsg != nullptr ? putMessage3(conn, 'f', errormsg) : putMessage3(conn, 'c');
    return built && (conn->extendedQuery == 0 || putMessage3(conn, 'S'));
}

// Whether the queue growing from before to after bytes passes a multiple of
// kCopyCheckEvery.
bool passesCopyCheck(int64_t before, int64_t after) {
    return static_cast<uint64_t>(before) / kCopyCheckEvery !=
           static_cast<uint64_t>(after) / kCopyCheckEvery;
}

// The server ends a COPY IN early only with an error. The error stays at the
// head of the input for the parser, which reads it once the COPY is ended;
// its text becomes the connection's now. True when it is there, or when the
// input can no longer be framed.
bool serverFailedCopyIn(KXconn *conn) {
    klInputRewind(conn);
    if (klInputLeft(conn, klInputEnd(conn)) == 0) return false;
    char id;
    int32_t end = klInputEnd(conn);
    if (isV3(conn)) {
        switch (klFrameMessage3(conn, &id, &end)) {
            case KLframe::kIncomplete:
                return false;
            case KLframe::kLost:
                return true;
            case KLframe::kComplete:
                break;
        }
    } else if (klGetc(&id, conn) != 0) {
        return false;
    }
    KLmessage msg{conn, end, nullptr};
    const bool failed =
        id == 'E' &&
        (isV3(conn) ? klGetErrorNotice3(msg, false) : klGetErrorNotice2(msg, false)) == 0 &&
        msg.notice != nullptr;
    if (failed) printfKLExpBuffer(&conn->errorText, "%s", KLresultErrorMessage(msg.notice.get()));
    klInputRewind(conn);
    return failed;
}

// The connection's text, a failure, is the command's result, ready to hand out.
void failureIsTheResult(KXconn *conn) {
    klSaveErrorResult(conn);
    conn->queryState = KXQUERY_READY;
}

// The command of a COPY that failed goes on to what the server sent before
// the failure, its error first, whose text becomes the connection's. On a
// closed connection nothing more can come: a command that did not end there
// ends with the failure as its result, in the text of the wait that fails.
void commandFailed(KXconn *conn) {
    klHandleSendFailure(conn);
    if (conn->socketFd >= 0 || conn->queryState != KXQUERY_BUSY) return;
    (void)klAwaitInput(conn);  // fails at once on a closed connection
    failureIsTheResult(conn);
}

// Data or the end of a COPY IN could not go out, or the connection is gone:
// what was queued is lost, so the COPY can never end as the caller meant. It
// is over, and its command ends as a failed one.
int copyInFailed(KXconn *conn) {
    klLeaveCopy(conn);
    commandFailed(conn);
    return -1;
}

// Reads what the server sent during COPY IN: false, with the text, when the
// COPY cannot go on. A failed send, or a read that closed the connection,
// ends it; the server's error, or a read that failed on an open socket,
// leaves it for the caller to end.
bool takeServerInput(KXconn *conn) {
    if (conn->nonBlocking && klFlush(conn) < 0) {
        copyInFailed(conn);
        return false;
    }
    if (klReadData(conn) < 0) {
        if (conn->socketFd < 0) copyInFailed(conn);
        return false;
    }
    klParseInput(conn);
    return conn->queryState == KXQUERY_COPY_IN && !serverFailedCopyIn(conn);
}

// The bytes up to offset are done with.
void consumeTo(KXconn *conn, int32_t offset) {
    klInputSkipTo(conn, offset);
    klInputConsume(conn);
}

// A copy of the bytes with a NUL behind them, for the caller to free; NULL
// (with the text) when memory runs out.
char *newRow(KXconn *conn, const char *bytes, int32_t length) {
    auto *copy = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (copy == nullptr) {
        klSetErrorText(&conn->errorText, "out of memory");
        return nullptr;
    }
    memcpy(copy, bytes, static_cast<size_t>(length));
    copy[length] = '\0';
    return copy;
}

// Once a 2.0 line reader has met the end marker, what is buffered is the
// command's: later reader calls answer with the end of the data and leave
// the input alone.
bool dataEnded2(const KXconn *conn) {
    return conn->copyLine == KXcopyLine::kEnded;
}

// The whole 2.0 line (newline included) that starts the unread input, within
// its first limit bytes; empty while its newline is not there.
std::string_view lineAhead2(KXconn *conn, int32_t limit = INT32_MAX) {
    klInputRewind(conn);
    const char *in = klInputCursor(conn);
    const auto avail = static_cast<size_t>(std::min(klInputLeft(conn, klInputEnd(conn)), limit));
    const void *newline = memchr(in, '\n', avail);
    if (newline == nullptr) return {};
    return {in, static_cast<size_t>(static_cast<const char *>(newline) - in + 1)};
}

// A COPY OUT reader would find a row, or the end of the data, in what is
// buffered.
bool copyOutDataBuffered(KXconn *conn) {
    if (!isV3(conn)) return dataEnded2(conn) || !lineAhead2(conn).empty();
    klInputRewind(conn);
    char id;
    int32_t end;
    return klFrameMessage3(conn, &id, &end) == KLframe::kComplete;
}

// A COPY OUT reader found nothing more to read and could not wait for more.
// An open connection may still bring it; on a closed one the COPY is over
// once its buffered rows are read, and the failure is its command's result.
// A COPY the library ended stays the caller's to end.
int copyOutFailed(KXconn *conn, int failure) {
    if (conn->socketFd >= 0) return failure;
    if (klEndStalledCopyOut(conn)) failureIsTheResult(conn);
    return conn->queryState == KXQUERY_COPY_OUT ? failure : keepCopyFailure(conn, failure);
}

// ---------------------------------------------------------------------------
// Protocol 3.0 rows

// A complete 'd' message in the input buffer.
struct RowView {
    const char *bytes;
    int32_t length;
    int32_t end;
};

// Frames the next row: kRowFound, kEndOfData, kFailed or kNeedInput.
// Notices, notifications and parameter reports before it are taken where
// they stand, so that no row behind them is lost; any other complete message
// ends the data.
int nextRow3(KXconn *conn, RowView &row) {
    for (;;) {
        char id;
        int32_t end;
        switch (klFrameMessage3(conn, &id, &end)) {
            case KLframe::kIncomplete:
                return kNeedInput;
            case KLframe::kLost:
                return kFailed;
            case KLframe::kComplete:
                break;
        }
        if (id == 'd') {
            row = {klInputCursor(conn), klInputLeft(conn, end), end};
            return kRowFound;
        }
        if (!klIsAsyncMessage3(id)) return kEndOfData;
        // In the COPY OUT state the parser reads exactly these and stops at
        // the next row; a broken one leaves the state.
        klParseInput3(conn);
        if (conn->queryState != KXQUERY_COPY_OUT) return kFailed;
    }
}

void finishRow3(KXconn *conn, const RowView &row) {
    consumeTo(conn, row.end);
    conn->copyRowOffset = 0;
}

// The next row in a new allocation: its length, kEndOfData, kFailed or
// kNeedInput.
int takeRow3(KXconn *conn, char **buffer) {
    for (;;) {
        RowView row;
        const int head = nextRow3(conn, row);
        if (head != kRowFound) return head;
        if (row.length == 0) {  // an empty row carries nothing to hand out
            finishRow3(conn, row);
            continue;
        }
        *buffer = newRow(conn, row.bytes, row.length);
        if (*buffer == nullptr) return kFailed;  // the row stays for a later call
        finishRow3(conn, row);
        return row.length;
    }
}

// As much of the current row as fits, from where the last piece ended: the
// bytes stored (0 for an empty row, which is consumed), kEndOfData, kFailed
// or kNeedInput. The row is consumed with its last piece.
int rowPiece3(KXconn *conn, char *buffer, int size) {
    RowView row;
    if (const int head = nextRow3(conn, row); head != kRowFound) return head;
    const int32_t offset = std::clamp(conn->copyRowOffset, 0, row.length);
    const int32_t remaining = row.length - offset;
    if (remaining > size) {
        memcpy(buffer, row.bytes + offset, static_cast<size_t>(size));
        conn->copyRowOffset = offset + size;
        return size;
    }
    memcpy(buffer, row.bytes + offset, static_cast<size_t>(remaining));
    finishRow3(conn, row);
    return remaining;
}

// Rows that arrived before the connection closed are read all the same.
int getline3(KXconn *conn, char *line, int size) {
    if (conn->queryState != KXQUERY_COPY_OUT || conn->copyBinary != 0) {
        klSetErrorText(&conn->errorText, "KLgetline: not doing text COPY OUT");
        return EOF;
    }
    int n;
    // An empty row is consumed and carries nothing: the next is looked for
    // in the buffer before waiting.
    while ((n = rowPiece3(conn, line, size - 1)) == 0 || n == kNeedInput) {
        if (n == kNeedInput && !awaitInput(conn)) {
            *line = '\0';
            return copyOutFailed(conn, EOF);
        }
    }
    if (n == kFailed) {
        *line = '\0';
        return copyOutFailed(conn, EOF);
    }
    if (n == kEndOfData) {
        // The line a protocol 2.0 server ends its data with.
        memcpy(line, "\\.", 3);
        return 0;
    }
    if (line[n - 1] == '\n') {
        line[n - 1] = '\0';
        return 0;
    }
    line[n] = '\0';
    return 1;
}

// ---------------------------------------------------------------------------
// Protocol 2.0 lines

// The whole line at the head of the input is the end marker: one of its own.
bool isEndMarker2(const KXconn *conn, std::string_view line) {
    return conn->copyLine == KXcopyLine::kStart && line == kEndMarker;
}

// Consumes the whole line at the head of the input; a line starts after it,
// or after the end marker the command's messages.
void finishLine2(KXconn *conn, std::string_view line, bool endMarker) {
    consumeTo(conn, klInputPosition(conn) + static_cast<int32_t>(line.size()));
    conn->copyLine = endMarker ? KXcopyLine::kEnded : KXcopyLine::kStart;
}

// The next whole line (newline included) in a new allocation: its length,
// kEndOfData at the end marker, kFailed or kNeedInput.
int takeLine2(KXconn *conn, char **buffer) {
    if (dataEnded2(conn)) return kEndOfData;
    const std::string_view line = lineAhead2(conn);
    if (line.empty()) return kNeedInput;
    const bool endMarker = isEndMarker2(conn, line);
    if (!endMarker &&
        (*buffer = newRow(conn, line.data(), static_cast<int32_t>(line.size()))) == nullptr)
        return kFailed;
    finishLine2(conn, line, endMarker);
    return endMarker ? kEndOfData : static_cast<int>(line.size());
}

// A line, or as much of it as fits: the bytes stored (newline included),
// kEndOfData at the end marker, kNeedInput while the line is incomplete, or
// 0 when the buffer is too small to take a piece of it. A piece of a longer
// line keeps its last 3 bytes in the input, so that an end marker is never
// split from the start of its line.
int linePiece2(KXconn *conn, char *buffer, int size) {
    if (dataEnded2(conn)) return kEndOfData;
    if (const std::string_view line = lineAhead2(conn, size); !line.empty()) {
        const bool endMarker = isEndMarker2(conn, line);
        memcpy(buffer, line.data(), line.size());
        finishLine2(conn, line, endMarker);
        return endMarker ? kEndOfData : static_cast<int>(line.size());
    }
    if (klInputLeft(conn, klInputEnd(conn)) < size) return kNeedInput;
    if (size <= 3) return 0;
    memcpy(buffer, klInputCursor(conn), static_cast<size_t>(size - 3));
    consumeTo(conn, klInputPosition(conn) + size - 3);
    conn->copyLine = KXcopyLine::kMiddle;
    return size - 3;
}

// At the start of a line, KLgetline takes the end marker whole, whatever
// room the caller gave, and answers with the line "\\." as under 3.0:
// kEndOfData (again on every later call), kRowFound when a data line
// follows, or kFailed.
int endMarkerAhead2(KXconn *conn) {
    if (dataEnded2(conn)) return kEndOfData;
    if (conn->copyLine == KXcopyLine::kMiddle) return kRowFound;
    for (;;) {
        klInputRewind(conn);
        const std::string_view ahead(
            klInputCursor(conn),
            std::min(static_cast<size_t>(klInputLeft(conn, klInputEnd(conn))), kEndMarker.size()));
        if (!kEndMarker.starts_with(ahead)) return kRowFound;
        if (ahead.size() == kEndMarker.size()) {
            finishLine2(conn, ahead, true);
            return kEndOfData;
        }
        if (!awaitInput(conn)) return kFailed;
    }
}

// Reads whatever the state, up to the newline (consumed, not stored) or
// until one byte of room is left; what arrived before the connection closed
// is read all the same.
int getline2(KXconn *conn, char *line, int size) {
    const bool inCopy = conn->queryState == KXQUERY_COPY_OUT;
    if (inCopy) {
        switch (endMarkerAhead2(conn)) {
            case kEndOfData:
                memcpy(line, "\\.", 3);
                return 0;
            case kFailed:
                return copyOutFailed(conn, EOF);
            default:
                break;
        }
    }
    int stored = 0;
    for (;;) {
        klInputRewind(conn);
        const char *in = klInputCursor(conn);
        const int32_t avail = klInputLeft(conn, klInputEnd(conn));
        int32_t taken = 0;
        bool ended = false;
        while (taken < avail && stored < size - 1) {
            const char c = in[taken++];
            if (c == '\n') {
                ended = true;
                break;
            }
            line[stored++] = c;
        }
        consumeTo(conn, klInputPosition(conn) + taken);
        line[stored] = '\0';
        if (inCopy && taken > 0) conn->copyLine = ended ? KXcopyLine::kStart : KXcopyLine::kMiddle;
        if (ended) return 0;
        if (stored == size - 1) return 1;
        if (!awaitInput(conn)) return inCopy ? copyOutFailed(conn, EOF) : EOF;
    }
}

// ---------------------------------------------------------------------------
// Ending a COPY

// A failure text goes to the notice receiver besides; the connection's text
// keeps its newline.
void noticeErrorText(KXconn *conn) {
    std::string_view text(conn->errorText.text != nullptr ? conn->errorText.text : "");
    if (text.empty()) return;
    if (text.back() == '\n') text.remove_suffix(1);
    klInternalNotice(&conn->noticeHandlers, "%.*s", static_cast<int>(text.size()), text.data());
}

// Collects the command's result: true when it completed. Anything else is a
// failure, which says what came when the server gave no reason.
bool commandCompleted(KXconn *conn) {
    ResultHandle res(KLgetResult(conn));
    const ExecStatusType status = KLresultStatus(res.get());
    if (status == KXRES_COMMAND_OK) return true;
    if (*KLerrorMessage(conn) == '\0')
        klSetErrorText(&conn->errorText, "COPY ended with %s",
                       res == nullptr ? "no result" : KLresStatus(status));
    return false;
}

// Whether a non-blocking end returns before its result: while the end is
// unsent or the result has not arrived, under either protocol.
bool endNotDone(KXconn *conn, int flushed) {
    return flushed != 0 || KLisBusy(conn);
}

// The command a COPY ended has failed: its text goes to the notice receiver
// besides. A 2.0 connection is reset: nothing shows where the server is.
void endcopyFailed(KXconn *conn) {
    noticeErrorText(conn);
    if (isV3(conn)) return;
    klInternalNotice(&conn->noticeHandlers,
                     "lost synchronization with server, resetting connection");
    if (conn->nonBlocking)
        KLresetStart(conn);
    else
        KLreset(conn);
}

// How far a non-blocking end has come, after the flush that sent it: 1
// not done (marked, so that the next call only finishes it), 0 the command
// completed, -1 it failed. What the server said before a failure comes
// first, as far as it has arrived: the call does not wait.
int finishNonBlockingEnd(KXconn *conn, int flushed) {
    const bool failed = flushed < 0 || (conn->socketFd >= 0 && klReadData(conn) < 0);
    if (failed) {
        commandFailed(conn);
    } else if (endNotDone(conn, flushed)) {
        conn->endcopyPending = 1;
        return 1;
    }
    conn->endcopyPending = 0;
    if ((!failed || conn->queryState == KXQUERY_READY) && commandCompleted(conn)) return 0;
    endcopyFailed(conn);
    return -1;
}

// Sends the end of a COPY. A closed connection sends nothing: what it has to
// say comes with the command's result.
int flushEnd(KXconn *conn) {
    return conn->socketFd >= 0 ? klFlush(conn) : 0;
}

// A non-blocking KLendcopy that returned 1 before its command ended, called
// again: it only goes on sending the end and collecting the result.
int finishEndcopy(KXconn *conn) {
    klClearErrorText(conn);
    return finishNonBlockingEnd(conn, flushEnd(conn));
}

// KLendcopy for a COPY the library ended on a failure: the failed end. The
// command's result is collected unless that would wait on a non-blocking
// connection; the text is the server's error that result carries, else the
// failure's.
int endFailedCopy(KXconn *conn) {
    KLlocalBuffer failure;
    appendKLExpBufferStr(failure.get(), conn->copyFailure.text);
    klCopyEndTaken(conn);
    ResultHandle res(conn->nonBlocking && KLisBusy(conn) ? nullptr : KLgetResult(conn));
    if (res == nullptr || KLresultStatus(res.get()) != KXRES_FATAL_ERROR)
        printfKLExpBuffer(&conn->errorText, "%s", failure.text());
    endcopyFailed(conn);
    return 1;
}

// Most rows of a COPY need nothing but a place in the batch: the connection
// is open, the buffer has room, and the batch neither passes a check of what
// the server said nor fills up.
bool onlyQueues(const KXconn *conn, int nbytes) {
    const int64_t before = klOutputQueued(conn);
    const int64_t after = before + kMessageOverhead + nbytes;
    return nbytes > 0 && conn->socketFd >= 0 && after < kCopyBatch &&
           int64_t{klOutputRoom(conn)} - kMessageOverhead >= nbytes &&
           !passesCopyCheck(before, after);
}

// The caller's bytes as COPY IN data, once the COPY is known to be open:
// the rows that need more than a place in the batch. Out of line, so that
// the common row saves no registers for it.
__attribute__((noinline)) int putCopyData(KXconn *conn, const char *buffer, int nbytes) {
    const int64_t queued = int64_t{klOutputQueued(conn)} + kMessageOverhead + nbytes;
    // Rows gather into a batch before they go: a system call per 8192 bytes
    // would cost more than the rows. What the server said meanwhile is read
    // every kCopyCheckEvery bytes, when the call queues nothing, and on a
    // closed connection; a read per row would be a system call per row.
    if (nbytes <= 0 || conn->socketFd < 0 || passesCopyCheck(klOutputQueued(conn), queued)) {
        if (!takeServerInput(conn)) return -1;
    }
    if (nbytes <= 0) return 1;
    if (int64_t{klOutputRoom(conn)} - kMessageOverhead < nbytes) {
        if (queued > kCopyBatch && klFlush(conn) < 0) return copyInFailed(conn);
        if (klCheckOutBufferSpace(int64_t{klOutputQueued(conn)} + kMessageOverhead + nbytes,
                                  conn) != 0)
            return conn->nonBlocking ? 0 : -1;
    }
    // The room is there: only sending can fail now.
    return putData(conn, buffer, static_cast<size_t>(nbytes), kCopyBatch) ? 1 : copyInFailed(conn);
}

}  // namespace

void klCopyEndedByFailure(KXconn *conn) {
    printfKLExpBuffer(&conn->copyFailure, "%s", conn->errorText.text);
}

void klCopyEndTaken(KXconn *conn) {
    conn->endcopyPending = 0;
    resetKLExpBuffer(&conn->copyFailure);
}

bool klEndStalledCopyOut(KXconn *conn) {
    if (conn->socketFd >= 0 || conn->queryState != KXQUERY_COPY_OUT) return false;
    // Framing what is buffered may find it cannot be framed, which ends the COPY too.
    if (copyOutDataBuffered(conn) || conn->queryState != KXQUERY_COPY_OUT) return false;
    klLeaveCopy(conn);
    klInputDiscard(conn);
    return true;
}

// ---------------------------------------------------------------------------
// COPY IN

int KLputCopyData(KXconn *conn, const char *buffer, int nbytes) {
    if (conn == nullptr) return -1;
    if (conn->queryState != KXQUERY_COPY_IN) return notInCopy(conn, -1);
    if (onlyQueues(conn, nbytes)) {
        (void)putData(conn, buffer, static_cast<size_t>(nbytes), kQueueOnly);  // cannot fail
        return 1;
    }
    const int rc = putCopyData(conn, buffer, nbytes);
    return rc < 0 && conn->queryState != KXQUERY_COPY_IN ? keepCopyFailure(conn, rc) : rc;
}

int KLputCopyEnd(KXconn *conn, const char *errormsg) {
    if (conn == nullptr) return -1;
    if (conn->queryState != KXQUERY_COPY_IN) {
        if (!copyFailed(conn)) return noCopy(conn, -1);
        // The caller's end of the COPY the library ended: its failure, once.
        sayCopyFailure(conn);
        klCopyEndTaken(conn);
        return -1;
    }
    if (isV3(conn)) {
        if (!putCopyEnd3(conn, errormsg)) return -1;
    } else {
        if (errormsg != nullptr) {
            klSetErrorText(&conn->errorText, "function requires at least protocol version 3.0");
            return -1;
        }
        if (!putData(conn, kEndMarker.data(), kEndMarker.size(), kQueueOnly)) return -1;
    }
    klCopyEndTaken(conn);
    klLeaveCopy(conn);
    klClearErrorText(conn);
    const int flushed = klFlush(conn);
    klShrinkOutBuffer(conn);
    return flushed < 0 ? copyInFailed(conn) : 1;
}

int KLputnbytes(KXconn *conn, const char *buffer, int nbytes) {
    return KLputCopyData(conn, buffer, nbytes) == 1 ? 0 : EOF;
}

int KLputline(KXconn *conn, const char *string) {
    if (string == nullptr) return EOF;
    const size_t length = strlen(string);
    if (length > static_cast<size_t>(INT32_MAX)) return EOF;
    return KLputnbytes(conn, string, static_cast<int>(length));
}

// ---------------------------------------------------------------------------
// COPY OUT

int KLgetCopyData(KXconn *conn, char **buffer, int async) {
    *buffer = nullptr;
    if (conn == nullptr) return -2;
    if (conn->queryState != KXQUERY_COPY_OUT) return notInCopy(conn, kFailed);
    for (;;) {
        const int rc = isV3(conn) ? takeRow3(conn, buffer) : takeLine2(conn, buffer);
        if (rc == kEndOfData) klLeaveCopy(conn);
        if (rc == kFailed) return copyOutFailed(conn, kFailed);
        if (rc != kNeedInput) return rc;
        // Without waiting, "not yet" holds only while more can come.
        if (async != 0 && conn->socketFd >= 0) return 0;
        if (!awaitInput(conn)) return copyOutFailed(conn, kFailed);
    }
}

int KLgetlineAsync(KXconn *conn, char *buffer, int bufsize) {
    if (conn == nullptr || buffer == nullptr || bufsize < 1) return -1;
    if (conn->queryState != KXQUERY_COPY_OUT) return copyFailed(conn) ? notInCopy(conn, -1) : -1;
    const int rc =
        isV3(conn) ? rowPiece3(conn, buffer, bufsize) : linePiece2(conn, buffer, bufsize);
    if (rc == kNeedInput) {
        // Nothing more can come to a closed connection: the wait fails at once.
        if (conn->socketFd >= 0 || awaitInput(conn)) return 0;
        return copyOutFailed(conn, -1);
    }
    if (rc == kFailed) return copyOutFailed(conn, -1);
    return rc < 0 ? -1 : rc;
}

int KLgetline(KXconn *conn, char *string, int length) {
    if (string == nullptr || length <= 0) return EOF;
    *string = '\0';
    if (length <= 2 || conn == nullptr) return EOF;
    if (conn->queryState != KXQUERY_COPY_OUT && copyFailed(conn)) return notInCopy(conn, EOF);
    return isV3(conn) ? getline3(conn, string, length) : getline2(conn, string, length);
}

// ---------------------------------------------------------------------------
// The end of either direction, for the older calls

int KLendcopy(KXconn *conn) {
    if (conn == nullptr) return 0;
    // A retry after a non-blocking call that returned early finishes that
    // call's end, unless the command is over (its result taken otherwise).
    if (conn->endcopyPending != 0 && conn->queryState != KXQUERY_IDLE) return finishEndcopy(conn);
    conn->endcopyPending = 0;
    if (!klInCopy(conn)) return copyFailed(conn) ? endFailedCopy(conn) : noCopy(conn, 1);
    // Under 2.0 the caller has sent the end marker with the data.
    if (isV3(conn) && conn->queryState == KXQUERY_COPY_IN && !putCopyEnd3(conn, nullptr)) return 1;
    // The COPY is over for the caller once its end is queued: no row may
    // follow the end, and a retry must not queue a second one.
    klCopyEndTaken(conn);
    klLeaveCopy(conn);
    klClearErrorText(conn);
    const int flushed = flushEnd(conn);
    if (conn->nonBlocking) return finishNonBlockingEnd(conn, flushed) == 0 ? 0 : 1;
    // A blocking connection collects the result even after a failed flush.
    if (commandCompleted(conn)) return 0;
    endcopyFailed(conn);
    return 1;
}
