// Fast-path calls: a server function called directly by its object id under
// both protocols. The exchange runs inside the call on an idle connection:
// it sends one function-call message and reads the replies itself, up to the
// server's ready-for-query, with the parsers' readers for what may stand
// between them. A reply that makes no sense is still read to that end, so
// that the next call does not take it for its own.
#include "kl_exec.h"

#include "kl_buffer.h"
#include "kl_io.h"
#include "kl_protocol.h"
#include "kl_result.h"

#include <cstdarg>
#include <cstdint>
#include <string_view>
#include <utility>

namespace {

// The argument count travels in an int16 under protocol 3.0.
constexpr int kMaxArgs = 65535;
// Readers' result besides 0 and EOF: the input could not be framed and the
// connection was given up.
constexpr int kUnframed = -2;

// One exchange: where the value goes and how the call stands so far.
struct Call {
    KXconn *conn;
    void *resultBuf;
    int capacity;  // -1: not known
    int *resultLen;
    bool resultIsInt;
    bool v3;
    ExecStatusType status = KXRES_FATAL_ERROR;
    // The library's own errors about this reply, joined to the call's result
    // once the reply is over: a reply of many bad messages costs their texts,
    // where a copy of the joined text per error would cost their square.
    KLlocalBuffer errors{};
};

void callError(Call &call, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void callError(Call &call, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    klVSetErrorText(&call.conn->errorText, fmt, args);
    va_end(args);
    appendKLExpBufferStr(call.errors.get(), call.conn->errorText.text);
}

// A server's error replaces the call's result, and with it the errors so far.
void serverErrorTaken(Call &call) {
    resetKLExpBuffer(call.errors.get());
}

// The errors gathered join the call's result in the order they were found. A
// failure that ends the call (a loss of synchronisation, a lost connection)
// joined it as it happened, after them: its text, the connection's, stays last.
void settleErrors(Call &call, bool failureJoined) {
    if (call.errors.get()->length == 0) return;
    KXconn *conn = call.conn;
    KXresult *res = conn->pendingResult;
    std::string_view before = klHoldsError(res) ? res->resultError : "";
    const std::string_view failure = failureJoined ? conn->errorText.text : "";
    if (before.ends_with(failure)) before.remove_suffix(failure.size());
    KLlocalBuffer joined;
    appendBinaryKLExpBuffer(joined.get(), before.data(), before.size());
    appendKLExpBufferStr(joined.get(), call.errors.text());
    appendBinaryKLExpBuffer(joined.get(), failure.data(), failure.size());
    resetKLExpBuffer(call.errors.get());
    if (klHoldsError(res)) {
        klSetResultError(res, joined.text());
        return;
    }
    resetKLExpBuffer(&conn->errorText);
    appendKLExpBufferStr(&conn->errorText, joined.text());
    klSaveErrorResult(conn);
}

// How a pass over the buffered replies ended.
enum class Pass { kNeedInput, kDone, kBroken };

// A NULL argument (-1) exists under 3.0 only, where an integer has 2 or 4
// bytes; 2.0 sends every integer in 4.
bool validLength(const KLfnArg &arg, bool v3) {
    if (v3 && arg.argLength == -1) return true;
    if (v3 && arg.isInteger) return arg.argLength == 2 || arg.argLength == 4;
    return arg.argLength >= 0;
}

bool checkArgs(KXconn *conn, const KLfnArg *args, int nargs, bool v3) {
    if (nargs < 0 || nargs > kMaxArgs || (nargs > 0 && args == nullptr)) {
        klSetErrorText(&conn->errorText, "number of function arguments must be between 0 and %d",
                       kMaxArgs);
        return false;
    }
    for (int i = 0; i < nargs; ++i) {
        if (!validLength(args[i], v3)) {
            klSetErrorText(&conn->errorText, "function argument %d has an invalid length %d", i + 1,
                           args[i].argLength);
            return false;
        }
    }
    return true;
}

bool putArg(KXconn *conn, const KLfnArg &arg, bool v3) {
    // The length word says what follows: under 2.0 an integer's 4 bytes.
    const int length = arg.isInteger && !v3 ? 4 : arg.argLength;
    if (klPutInt(length, 4, conn) != 0) return false;
    if (length == -1) return true;
    if (arg.isInteger) return klPutInt(arg.u.intValue, static_cast<size_t>(length), conn) == 0;
    return klPutnchar(arg.u.argBytes, static_cast<size_t>(length), conn) == 0;
}

// Under 3.0 every argument and the result are binary (format code 1); 2.0
// opens the message with a string nobody reads.
bool putCall(KXconn *conn, ObjectId fnid, const KLfnArg *args, int nargs, bool v3) {
    const auto id = static_cast<int>(fnid);
    bool ok = klPutMsgStart('F', false, conn) == 0 &&
              (v3 ? klPutInt(id, 4, conn) == 0 && klPutInt(1, 2, conn) == 0 &&
                        klPutInt(1, 2, conn) == 0 && klPutInt(nargs, 2, conn) == 0
                  : klPuts(" ", conn) == 0 && klPutInt(id, 4, conn) == 0 &&
                        klPutInt(nargs, 4, conn) == 0);
    for (int i = 0; ok && i < nargs; ++i) ok = putArg(conn, args[i], v3);
    return ok && (!v3 || klPutInt(1, 2, conn) == 0) && klPutMsgEnd(conn) == 0;
}

bool sizeAsked(const Call &call, int length) {
    if (call.resultIsInt) return length == 2 || length == 4;
    return call.capacity < 0 || length <= call.capacity;
}

// Reads a value of length bytes (0 or more) into the caller's buffer: 0, or
// EOF when they are not all there. A value of another size than the one
// asked for is skipped and becomes the call's error.
int readValue(Call &call, const KLmessage &m, int length) {
    KXconn *conn = call.conn;
    if (length > klInputLeft(conn, m.end)) return EOF;
    if (!sizeAsked(call, length)) {
        if (call.resultIsInt)
            callError(call, "protocol error: integer result of %d bytes", length);
        else
            callError(call, "function result of %d bytes does not fit the buffer of %d bytes",
                      length, call.capacity);
        klInputSkipTo(conn, klInputPosition(conn) + length);
        return 0;
    }
    if (call.resultIsInt)
        klGetInt(static_cast<int *>(call.resultBuf), static_cast<size_t>(length), conn, m.end);
    else
        klGetnchar(static_cast<char *>(call.resultBuf), static_cast<size_t>(length), conn, m.end);
    *call.resultLen = length;
    call.status = KXRES_COMMAND_OK;
    return 0;
}

// ---------------------------------------------------------------------------
// Protocol 3.0 replies

// 'V': the length (-1: a NULL value, the buffer untouched), then the value.
int readV3(Call &call, const KLmessage &m) {
    int length;
    if (klGetInt(&length, 4, call.conn, m.end) != 0 || length < -1) return EOF;
    if (length >= 0) return readValue(call, m, length);
    *call.resultLen = -1;
    call.status = KXRES_COMMAND_OK;
    return 0;
}

Pass readReplies3(Call &call) {
    KXconn *conn = call.conn;
    for (;;) {
        char id;
        int32_t end;
        switch (klFrameMessage3(conn, &id, &end)) {
            case KLframe::kIncomplete:
                return Pass::kNeedInput;
            case KLframe::kLost:
                return Pass::kBroken;
            case KLframe::kComplete:
                break;
        }
        KLmessage msg{conn, end, nullptr};
        int rc = 0;
        if (klIsAsyncMessage3(id)) {
            rc = klReadAsyncMessage3(msg, id);
        } else if (id == 'V') {
            rc = readV3(call, msg);
        } else if (id == 'E') {
            rc = klGetErrorNotice3(msg, true);
            if (rc == 0) serverErrorTaken(call);
        } else if (id == 'Z') {
            rc = klGetReadyForQuery3(msg);
        } else {
            callError(call, "protocol error: id=0x%x", static_cast<unsigned char>(id));
            klInputSkipTo(conn, end);
        }
        if (rc != 0 || klInputPosition(conn) != end)
            callError(call, "Message contents do not agree with length in message type \"%c\"", id);
        klInputSkipTo(conn, end);
        klInputConsume(conn);
        // Receivers run only now, with the message consumed.
        if (msg.notice != nullptr) klDeliverNotice(std::move(msg.notice));
        if (id == 'Z') return Pass::kDone;
    }
}

// ---------------------------------------------------------------------------
// Protocol 2.0 replies

// Input that cannot be framed hides where the reply ends: it is dropped with
// the connection, as the parser drops it while a command runs.
int giveUp(KXconn *conn, char byte) {
    klReportError(conn, "protocol error: id=0x%x", static_cast<unsigned char>(byte));
    klInputDiscard(conn);
    klDropConnection(conn);
    return kUnframed;
}

// 'V': either 'G', the length and the value, then '0'; or '0' at once.
int readV2(Call &call, const KLmessage &m) {
    KXconn *conn = call.conn;
    char next;
    if (klGetc(&next, conn, m.end) != 0) return EOF;
    if (next == 'G') {
        int length;
        if (klGetInt(&length, 4, conn, m.end) != 0) return EOF;
        if (length < 0) return giveUp(conn, next);
        // The value acts only once the whole reply is there: it is read again from its type.
        if (int64_t{length} + 1 > klInputLeft(conn, m.end)) return EOF;
        readValue(call, m, length);
        klGetc(&next, conn, m.end);
    }
    if (next != '0') return giveUp(conn, next);
    call.status = KXRES_COMMAND_OK;
    return 0;
}

Pass readReplies2(Call &call) {
    KXconn *conn = call.conn;
    for (;;) {
        klInputRewind(conn);
        char id;
        if (klGetc(&id, conn) != 0) return Pass::kNeedInput;
        KLmessage msg{conn, klInputEnd(conn), nullptr};
        int rc;
        switch (id) {
            case 'V':
                rc = readV2(call, msg);
                break;
            case 'E':
            case 'N':
                rc = klGetErrorNotice2(msg, id == 'E');
                if (rc == 0 && id == 'E') serverErrorTaken(call);
                break;
            case 'A':
                rc = klGetNotify2(msg);
                break;
            case 'Z':
                rc = 0;
                break;
            default:
                rc = giveUp(conn, id);
                break;
        }
        if (rc == kUnframed) return Pass::kBroken;
        if (rc != 0) return Pass::kNeedInput;  // read again from its type once more has arrived
        klInputConsume(conn);
        if (msg.notice != nullptr) klDeliverNotice(std::move(msg.notice));
        if (id == 'Z') return Pass::kDone;
    }
}

// ---------------------------------------------------------------------------
// The exchange

KXresult *exchange(Call &call) {
    KXconn *conn = call.conn;
    for (;;) {
        switch (call.v3 ? readReplies3(call) : readReplies2(call)) {
            case Pass::kDone:
                settleErrors(call, false);
                // An error wins over a value that came before it.
                if (conn->pendingResult != nullptr) return klPrepareAsyncResult(conn);
                return KLmakeEmptyKXresult(conn, call.status);
            case Pass::kBroken:
                settleErrors(call, true);
                conn->queryState = KXQUERY_IDLE;
                return klPrepareAsyncResult(conn);
            case Pass::kNeedInput:
                break;
        }
        if (klAwaitInput(conn) < 0) {
            klSaveErrorResult(conn);
            settleErrors(call, true);
            return klPrepareAsyncResult(conn);
        }
    }
}

}  // namespace

KXresult *klFunctionCall(KXconn *conn, ObjectId fnid, void *resultBuf, int capacity, int *resultLen,
                         bool resultIsInt, const KLfnArg *args, int nargs) {
    *resultLen = 0;
    if (conn == nullptr) return nullptr;
    resetKLExpBuffer(&conn->errorText);
    if (conn->socketFd < 0 || conn->queryState != KXQUERY_IDLE || conn->pendingResult != nullptr) {
        klSetErrorText(&conn->errorText, "connection in wrong state");
        return nullptr;
    }
    const bool v3 = klProtocolMajor(conn->protoVersion) >= 3;
    if (!checkArgs(conn, args, nargs, v3)) return nullptr;
    // The call blocks until it is over, also on a non-blocking connection:
    // a message left half sent would be answered after the call gave up.
    if (!putCall(conn, fnid, args, nargs, v3) || !klFlushAll(conn)) {
        klHandleSendFailure(conn);
        return nullptr;
    }
    Call call{conn, resultBuf, capacity, resultLen, resultIsInt, v3};
    return exchange(call);
}

KXresult *KLfn(KXconn *conn, ObjectId fnid, int *result_buf, int *result_len, int result_is_int,
               const KLfnArg *args, int nargs) {
    return klFunctionCall(conn, fnid, result_buf, -1, result_len, result_is_int != 0, args, nargs);
}
