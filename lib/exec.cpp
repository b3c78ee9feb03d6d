// Query execution: the simple and extended senders, collecting results
// synchronously and asynchronously, notifications and the settings that run
// a command.
#include "kl_exec.h"

#include "kl_buffer.h"
#include "kl_encnames.h"
#include "kl_escape.h"
#include "kl_io.h"
#include "kl_list.h"
#include "kl_protocol.h"
#include "kl_result.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int kMaxParams = 65535;
// "set client_encoding to '...'" is built in this many bytes, and the quoted
// name may take at most kMaxEncodingLiteral of them.
constexpr size_t kEncodingCommandSize = 128;
constexpr size_t kMaxEncodingLiteral = 100;

// Common precondition of the three senders.
bool KLsendQueryStart(KXconn *conn) {
    if (conn == nullptr) return false;
    resetKLExpBuffer(&conn->errorText);
    if (conn->connStatus != KXCONN_READY) {
        klSetErrorText(&conn->errorText, "no connection to the server");
        return false;
    }
    if (conn->queryState != KXQUERY_IDLE) {
        klSetErrorText(&conn->errorText, "another command is already in progress");
        return false;
    }
    // Nothing is pending while idle; whatever a broken exchange left goes.
    klClearAsyncResult(conn);
    klCopyEndTaken(conn);
    return true;
}

int sendFailed(KXconn *conn) {
    klHandleSendFailure(conn);
    return 0;
}

// Refuses what would make a malformed Bind: a count that does not fit its
// int16, or a binary value whose length is not known.
bool checkParams(KXconn *conn, int nParams, const char *const *values, const int *lengths,
                 const int *formats) {
    if (nParams < 0 || nParams > kMaxParams) {
        klSetErrorText(&conn->errorText, "number of parameters must be between 0 and %d",
                       kMaxParams);
        return false;
    }
    if (values == nullptr || formats == nullptr) return true;
    for (int i = 0; i < nParams; ++i) {
        if (values[i] == nullptr || formats[i] == 0) continue;
        if (lengths == nullptr) {
            klSetErrorText(&conn->errorText,
                           "parameter %d is binary but no parameter lengths were given", i + 1);
            return false;
        }
        if (lengths[i] < 0) {
            klSetErrorText(&conn->errorText, "parameter %d has a negative length", i + 1);
            return false;
        }
    }
    return true;
}

bool putParse(KXconn *conn, const char *command, int nParams, const ObjectId *types) {
    const int nTypes = nParams > 0 && types != nullptr ? nParams : 0;
    if (klPutMsgStart('P', false, conn) != 0 || klPuts("", conn) != 0 ||
        klPuts(command, conn) != 0 || klPutInt(nTypes, 2, conn) != 0)
        return false;
    for (int i = 0; i < nTypes; ++i)
        if (klPutInt(static_cast<int>(types[i]), 4, conn) != 0) return false;
    return klPutMsgEnd(conn) == 0;
}

// A NULL value is the length -1 alone; a binary value goes by the caller's
// length, a text value by its C length. A text value longer than a length
// word can say fails in klPutnchar, as no buffer can hold it.
bool putParamValue(KXconn *conn, const char *value, const int *binaryLength) {
    if (value == nullptr) return klPutInt(-1, 4, conn) == 0;
    size_t length = binaryLength != nullptr ? static_cast<size_t>(*binaryLength) : strlen(value);
    return klPutInt(static_cast<int>(length), 4, conn) == 0 && klPutnchar(value, length, conn) == 0;
}

bool putBind(KXconn *conn, const char *stmtName, int nParams, const char *const *values,
             const int *lengths, const int *formats, int resultFormat) {
    const int nFormats = nParams > 0 && formats != nullptr ? nParams : 0;
    if (klPutMsgStart('B', false, conn) != 0 || klPuts("", conn) != 0 ||
        klPuts(stmtName, conn) != 0 || klPutInt(nFormats, 2, conn) != 0)
        return false;
    for (int i = 0; i < nFormats; ++i)
        if (klPutInt(formats[i], 2, conn) != 0) return false;
    if (klPutInt(nParams, 2, conn) != 0) return false;
    for (int i = 0; i < nParams; ++i) {
        const char *value = values != nullptr ? values[i] : nullptr;
        bool binary = formats != nullptr && formats[i] != 0;
        if (!putParamValue(conn, value, binary && value != nullptr ? &lengths[i] : nullptr))
            return false;
    }
    return klPutInt(1, 2, conn) == 0 && klPutInt(resultFormat, 2, conn) == 0 &&
           klPutMsgEnd(conn) == 0;
}

bool putDescribePortal(KXconn *conn) {
    return klPutMsgStart('D', false, conn) == 0 && klPutc('P', conn) == 0 &&
           klPuts("", conn) == 0 && klPutMsgEnd(conn) == 0;
}

bool putExecute(KXconn *conn) {
    return klPutMsgStart('E', false, conn) == 0 && klPuts("", conn) == 0 &&
           klPutInt(0, 4, conn) == 0 && klPutMsgEnd(conn) == 0;
}

bool putSync(KXconn *conn) {
    return klPutMsgStart('S', false, conn) == 0 && klPutMsgEnd(conn) == 0;
}

// Builds and sends Parse (with a command text), Bind, Describe, Execute, Sync.
int KLsendQueryGuts(KXconn *conn, const char *command, const char *stmtName, int nParams,
                    const ObjectId *types, const char *const *values, const int *lengths,
                    const int *formats, int resultFormat) {
    if (klProtocolMajor(conn->protoVersion) <= 2) {
        klSetErrorText(&conn->errorText, "function requires at least protocol version 3.0");
        return 0;
    }
    if (!checkParams(conn, nParams, values, lengths, formats)) return 0;
    bool built = (command == nullptr || putParse(conn, command, nParams, types)) &&
                 putBind(conn, stmtName, nParams, values, lengths, formats, resultFormat) &&
                 putDescribePortal(conn) && putExecute(conn) && putSync(conn);
    if (!built) return sendFailed(conn);
    conn->extendedQuery = 1;
    if (klFlush(conn) < 0) return sendFailed(conn);
    conn->queryState = KXQUERY_BUSY;
    return 1;
}

// Drains what earlier commands left; false when the connection cannot take
// a new command.
bool KLexecStart(KXconn *conn) {
    if (conn == nullptr) return false;
    const bool v3 = klProtocolMajor(conn->protoVersion) >= 3;
    while (KXresult *res = KLgetResult(conn)) {
        ExecStatusType status = res->execStatus;
        KLclear(res);
        if (status == KXRES_COPY_IN) {
            if (!v3) {
                klSetErrorText(&conn->errorText, "COPY IN state must be terminated first");
                return false;
            }
            if (KLputCopyEnd(conn, "COPY terminated by new KLexec") < 0) return false;
        } else if (status == KXRES_COPY_OUT) {
            if (!v3) {
                klSetErrorText(&conn->errorText, "COPY OUT state must be terminated first");
                return false;
            }
            // The parser skips the rest of the data up to the command's end.
            klLeaveCopy(conn);
        }
        if (conn->connStatus == KXCONN_FAILED) return false;
    }
    return true;
}

// The texts of a run of errors, gathered in one growing buffer and given to
// the run's result, and to the connection, once the run is over: a flood of
// errors costs memory and time in proportion to its texts, where a copy of
// the whole joined text per error would cost their square.
class ErrorRun {
  public:
    // The next error's text joins the run that began with first's.
    void join(const KXresult *first, const char *next) {
        if (!running_) {
            resetKLExpBuffer(text_.get());
            appendKLExpBufferStr(text_.get(), KLresultErrorMessage(first));
            running_ = true;
        }
        if (next != nullptr) appendKLExpBufferStr(text_.get(), next);
    }
    // A result that is not joined ends the run.
    void end() { running_ = false; }
    // The result of a run that is still going gets the joined text.
    void finish(KXresult *res, KXconn *conn) {
        if (!running_) return;
        klSetResultError(res, text_.text());
        printfKLExpBuffer(&conn->errorText, "%s", KLresultErrorMessage(res));
    }

  private:
    KLlocalBuffer text_;
    bool running_ = false;
};

// The last result of the command; a run of errors comes back as one.
KXresult *KLexecFinish(KXconn *conn) {
    KXresult *held = nullptr;
    ErrorRun run;
    while (KXresult *res = KLgetResult(conn)) {
        if (held != nullptr && held->execStatus == KXRES_FATAL_ERROR &&
            res->execStatus == KXRES_FATAL_ERROR) {
            run.join(held, res->resultError);
            KLclear(res);
        } else {
            run.end();
            KLclear(held);
            held = res;
        }
        if (held->execStatus == KXRES_COPY_IN || held->execStatus == KXRES_COPY_OUT ||
            conn->connStatus == KXCONN_FAILED)
            break;
    }
    run.finish(held, conn);
    return held;
}

// Sends what the command has queued and waits for the server: false, with
// the text, when neither can go on. A closed connection takes nothing, and
// what it has to say comes from the wait. A flush that had something to send
// may have waited and read what the server sent meanwhile, which may
// complete a result; after a failed send, what the server sent before it is
// read first. A result it completes goes out before the failure.
bool awaitCommandInput(KXconn *conn) {
    if (conn->socketFd >= 0 && klOutputQueued(conn) > 0) {
        if (!klFlushAll(conn)) {
            klHandleSendFailure(conn);
            return conn->queryState != KXQUERY_BUSY;
        }
        klParseInput(conn);
        if (conn->queryState != KXQUERY_BUSY) return true;
    }
    return klAwaitInput(conn) >= 0;
}

// A COPY on a closed connection can never be ended by the server: its
// command goes on to what the server sent before the loss, and then to the
// loss. A COPY IN ends at once; a COPY OUT once no row and no end of its
// data is left to read, so that rows that arrived are still read.
void endCopyOfClosedConnection(KXconn *conn) {
    if (conn->socketFd >= 0) return;
    if (conn->queryState == KXQUERY_COPY_IN) klLeaveCopy(conn);
    klEndStalledCopyOut(conn);
}

// A closed connection whose loss has been said, by a wait or by a result
// the library made when it gave the connection up, has nothing more to give.
bool nothingMoreCanCome(const KXconn *conn) {
    return conn->socketFd < 0 && conn->lossUnreported == 0;
}

// A COPY state answers with its pending COPY result, or with a new one.
KXresult *copyResult(KXconn *conn, ExecStatusType status) {
    if (conn->pendingResult != nullptr && conn->pendingResult->execStatus == status)
        return klPrepareAsyncResult(conn);
    return KLmakeEmptyKXresult(conn, status);
}

// The next result of the command, or NULL when it is over.
KXresult *nextResult(KXconn *conn) {
    endCopyOfClosedConnection(conn);
    klParseInput(conn);
    while (conn->queryState == KXQUERY_BUSY) {
        if (nothingMoreCanCome(conn)) {
            conn->queryState = KXQUERY_IDLE;
            break;
        }
        if (!awaitCommandInput(conn)) {
            klSaveErrorResult(conn);
            conn->queryState = KXQUERY_IDLE;
            return klPrepareAsyncResult(conn);
        }
        klParseInput(conn);
    }
    switch (conn->queryState) {
        case KXQUERY_IDLE:
            // The command is over: what a long answer made the input buffer take goes back.
            klShrinkInBuffer(conn);
            return nullptr;
        case KXQUERY_READY: {
            KXresult *res = klPrepareAsyncResult(conn);
            conn->queryState = KXQUERY_BUSY;
            return res;
        }
        case KXQUERY_COPY_IN:
            return copyResult(conn, KXRES_COPY_IN);
        case KXQUERY_COPY_OUT:
            return copyResult(conn, KXRES_COPY_OUT);
        default:
            klSetErrorText(&conn->errorText, "unexpected asyncStatus: %d",
                           static_cast<int>(conn->queryState));
            return KLmakeEmptyKXresult(conn, KXRES_FATAL_ERROR);
    }
}

}  // namespace

size_t klQuoteLiteral(char *dst, const char *text, size_t textLen) {
    size_t len = 0;
    for (char ch : std::string_view(text, textLen)) {
        const bool doubled = ch == '\'' || ch == '\\';
        if (dst != nullptr) {
            dst[len] = ch;
            if (doubled) dst[len + 1] = ch;
        }
        len += doubled ? 2 : 1;
    }
    return len;
}

void klLeaveCopy(KXconn *conn) {
    const KXresult *pending = conn->pendingResult;
    if (pending != nullptr &&
        (pending->execStatus == KXRES_COPY_IN || pending->execStatus == KXRES_COPY_OUT))
        klClearAsyncResult(conn);
    conn->queryState = KXQUERY_BUSY;
}

void klParseInput(KXconn *conn) {
    const bool copying = klInCopy(conn);
    if (klProtocolMajor(conn->protoVersion) <= 2)
        klParseInput2(conn);
    else
        klParseInput3(conn);
    // In a COPY the parsers read only what may come between its rows: only
    // input that cannot be framed ends it, and the caller still has to.
    if (copying && !klInCopy(conn)) klCopyEndedByFailure(conn);
}

bool klFlushAll(KXconn *conn) {
    for (;;) {
        const int rc = klFlush(conn);
        if (rc <= 0) return rc == 0;
        // A server blocked on its own output reads nothing until it can
        // write: what it sent meanwhile is taken in while the data waits.
        if (klWait(true, true, conn) != 0 || klReadData(conn) < 0) return false;
    }
}

void klHandleSendFailure(KXconn *conn) {
    // The server may have said why before it went away. A closed socket has
    // nothing more, and the text of the failure stays.
    while (conn->socketFd >= 0 && klReadData(conn) > 0) {
    }
    klParseInput(conn);
}

int KLsendQuery(KXconn *conn, const char *query) {
    if (!KLsendQueryStart(conn)) return 0;
    if (query == nullptr) {
        klSetErrorText(&conn->errorText, "command string is a null pointer");
        return 0;
    }
    if (klPutMsgStart('Q', false, conn) != 0 || klPuts(query, conn) != 0 || klPutMsgEnd(conn) != 0)
        return sendFailed(conn);
    conn->extendedQuery = 0;
    if (klFlush(conn) < 0) return sendFailed(conn);
    conn->queryState = KXQUERY_BUSY;
    return 1;
}

int KLsendQueryParams(KXconn *conn, const char *command, int nParams, const ObjectId *paramTypes,
                      const char *const *paramValues, const int *paramLengths,
                      const int *paramFormats, int resultFormat) {
    if (!KLsendQueryStart(conn)) return 0;
    if (command == nullptr) {
        klSetErrorText(&conn->errorText, "command string is a null pointer");
        return 0;
    }
    return KLsendQueryGuts(conn, command, "", nParams, paramTypes, paramValues, paramLengths,
                           paramFormats, resultFormat);
}

int KLsendQueryPrepared(KXconn *conn, const char *stmtName, int nParams,
                        const char *const *paramValues, const int *paramLengths,
                        const int *paramFormats, int resultFormat) {
    if (!KLsendQueryStart(conn)) return 0;
    if (stmtName == nullptr) {
        klSetErrorText(&conn->errorText, "statement name is a null pointer");
        return 0;
    }
    return KLsendQueryGuts(conn, nullptr, stmtName, nParams, nullptr, paramValues, paramLengths,
                           paramFormats, resultFormat);
}

int KLconsumeInput(KXconn *conn) {
    if (conn == nullptr) return 0;
    if (conn->nonBlocking && klFlush(conn) < 0) return 0;
    return klReadData(conn) < 0 ? 0 : 1;
}

int KLisBusy(KXconn *conn) {
    if (conn == nullptr) return 0;
    klParseInput(conn);
    // A failure already met makes KLgetResult return at once.
    const bool failed = conn->socketFd < 0 || conn->readFailure != 0;
    return conn->queryState == KXQUERY_BUSY && !failed ? 1 : 0;
}

KXresult *KLgetResult(KXconn *conn) {
    if (conn == nullptr) return nullptr;
    KXresult *res = nextResult(conn);
    // Whatever this call hands over, the caller's COPY is over: its result,
    // or something after it.
    klCopyEndTaken(conn);
    return res;
}

KXresult *KLexec(KXconn *conn, const char *query) {
    if (!KLexecStart(conn) || !KLsendQuery(conn, query)) return nullptr;
    return KLexecFinish(conn);
}

KXresult *KLexecParams(KXconn *conn, const char *command, int nParams, const ObjectId *paramTypes,
                       const char *const *paramValues, const int *paramLengths,
                       const int *paramFormats, int resultFormat) {
    if (!KLexecStart(conn) || !KLsendQueryParams(conn, command, nParams, paramTypes, paramValues,
                                                 paramLengths, paramFormats, resultFormat))
        return nullptr;
    return KLexecFinish(conn);
}

KXresult *KLexecPrepared(KXconn *conn, const char *stmtName, int nParams,
                         const char *const *paramValues, const int *paramLengths,
                         const int *paramFormats, int resultFormat) {
    if (!KLexecStart(conn) || !KLsendQueryPrepared(conn, stmtName, nParams, paramValues,
                                                   paramLengths, paramFormats, resultFormat))
        return nullptr;
    return KLexecFinish(conn);
}

KXnotification *KLnotifies(KXconn *conn) {
    if (conn == nullptr) return nullptr;
    klParseInput(conn);
    DLElem *elem = DLRemHead(conn->notifyQueue);
    if (elem == nullptr) return nullptr;
    auto *notify = static_cast<KXnotification *>(elem->value);
    DLFreeElem(elem);
    return notify;
}

int KLsetnonblocking(KXconn *conn, int arg) {
    if (conn == nullptr || conn->connStatus == KXCONN_FAILED) return -1;
    const uint8_t wanted = arg != 0 ? 1 : 0;
    if (wanted == conn->nonBlocking) return 0;
    // Queued output goes out in the mode it was queued in.
    if (klFlush(conn) != 0) return -1;
    conn->nonBlocking = wanted;
    return 0;
}

int KLisnonblocking(const KXconn *conn) {
    return conn != nullptr && conn->nonBlocking ? 1 : 0;
}

int KLflush(KXconn *conn) {
    return conn != nullptr ? klFlush(conn) : EOF;
}

void KLfreemem(void *ptr) {
    free(ptr);
}

void KLfreeNotify(KXnotification *notify) {
    KLfreemem(notify);
}

int KLsetClientEncoding(KXconn *conn, const char *encoding) {
    if (conn == nullptr || conn->connStatus != KXCONN_READY || encoding == nullptr) return -1;
    std::string_view name(encoding);
    // Byte-wise quoting is safe only for ASCII: in some client encodings a
    // multibyte character can end in a quote or backslash byte.
    if (std::ranges::any_of(name, [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
        klSetErrorText(&conn->errorText, "invalid encoding name \"%s\"", encoding);
        return -1;
    }
    if (klQuoteLiteral(nullptr, name.data(), name.size()) > kMaxEncodingLiteral) return -1;
    char command[kEncodingCommandSize] = "set client_encoding to '";
    char *end = command + strlen(command);
    end += klQuoteLiteral(end, name.data(), name.size());
    memcpy(end, "'", 2);

    KXresult *res = KLexec(conn, command);
    if (res == nullptr) return -1;
    const bool ok = res->execStatus == KXRES_COMMAND_OK;
    if (ok) {
        conn->clientEncoding = kx_char_to_encoding(encoding);
        klEncodingChanged(&conn->openEncoding, conn->clientEncoding);
    }
    KLclear(res);
    return ok ? 0 : -1;
}
