// Protocol 3.0: parsing the server's messages into results, notices,
// notifications and connection state, and building the start-up packet.
//
// A message is parsed only once it is complete, and its readers run with the
// visible input narrowed to its body (inFilled = end of body). A reader that
// needs more than the body holds therefore finds the input short, and that is
// reported at once as a length disagreement instead of reading on into the
// next message or waiting for data that will never come.
#include "kl_int.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr int kMaxShortMessage = 30000;
// Fixed bytes after the name of one column of a row description.
constexpr int kColumnFixedBytes = 18;
constexpr int kReadReserve = 8192;

// The types whose messages may exceed kMaxShortMessage bytes.
bool mayBeLong(char type) {
    switch (type) {
        case 'T':
        case 'D':
        case 'd':
        case 'V':
        case 'E':
        case 'N':
        case 'A':
            return true;
        default:
            return false;
    }
}

// How reading one message ended.
enum class Step {
    kRead,   // read; the length check decides whether it is consumed
    kShort,  // a reader needed more than the body holds
    kStop,   // left unread until the query state changes
};

// Narrows the visible input to one message body for the readers.
class BodyLimit {
  public:
    BodyLimit(KXconn *conn, int32_t bodyEnd) : conn_(conn), filled_(conn->inFilled) {
        conn->inFilled = bodyEnd;
    }
    ~BodyLimit() { conn_->inFilled = filled_; }
    BodyLimit(const BodyLimit &) = delete;
    BodyLimit &operator=(const BodyLimit &) = delete;

  private:
    KXconn *conn_;
    int32_t filled_;
};

int32_t available(const KXconn *conn) {
    return conn->inFilled - conn->inParsePos;
}

void skipBody(KXconn *conn) {
    conn->inParsePos = conn->inFilled;
}

uint16_t be16(const char *p) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

int32_t be32(const char *p) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) |
                                (uint32_t{u[2]} << 8) | u[3]);
}

// Sets the connection's error text and turns it into the pending error result.
void reportError(KXconn *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void reportError(KXconn *conn, const char *fmt, ...) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    printfKLExpBuffer(&conn->errorText, "%s", text);
    klSaveErrorResult(conn);
}

// Out of memory while storing a message: the result under construction gives
// way to an error result and the rest of the body is skipped. The message
// counts as read (0).
int outOfMemory(KXconn *conn) {
    klClearAsyncResult(conn);
    reportError(conn, "out of memory for query result\n");
    skipBody(conn);
    return 0;
}

Step asStep(int rc) {
    return rc == 0 ? Step::kRead : Step::kShort;
}

// Makes the pending result when there is none; false when out of memory.
bool ensurePendingResult(KXconn *conn, ExecStatusType status) {
    if (conn->pendingResult == nullptr) conn->pendingResult = KLmakeEmptyKXresult(conn, status);
    return conn->pendingResult != nullptr;
}

// Reads a string (traced like any) and returns it where it stands, NUL-terminated
// in the input buffer, so that no copy can be cut short; NULL when the NUL is
// not there. Valid until the input buffer is read into again.
const char *getString(KXconn *conn) {
    const int32_t start = conn->inParsePos;
    if (klGets(&conn->scratchBuffer, conn) != 0) return nullptr;
    return conn->inBuf + start;
}

// Reads an int16 and sign-extends it.
int getInt16(int *value, KXconn *conn) {
    if (klGetInt(value, 2, conn) != 0) return EOF;
    *value = static_cast<int16_t>(static_cast<uint16_t>(*value));
    return 0;
}

// Gives the result count zeroed column descriptors; false when out of memory.
bool setColumns(KXresult *res, int count) {
    res->columnCount = count;
    if (count == 0) return true;
    size_t bytes = static_cast<size_t>(count) * sizeof(KXcolumnDesc);
    res->columns = static_cast<KXcolumnDesc *>(klResultAlloc(res, bytes, true));
    if (res->columns == nullptr) return false;
    memset(res->columns, 0, bytes);
    return true;
}

void handleSyncLoss(KXconn *conn, char id, int msgLength) {
    printfKLExpBuffer(&conn->errorText,
                      "lost synchronization with server: got message type \"%c\", length %d\n", id,
                      msgLength);
    klSaveErrorResult(conn);
    conn->queryState = KXQUERY_READY;
    klDropConnection(conn);
    // Nothing behind the loss can be framed; dropping it keeps a caller that
    // asks again from seeing the same loss again.
    conn->inConsumed = conn->inParsePos = conn->inFilled = 0;
}

int getRowDescriptions(KXconn *conn) {
    KXresult *result = KLmakeEmptyKXresult(conn, KXRES_TUPLES_OK);
    if (result == nullptr) return outOfMemory(conn);
    int nfields;
    if (klGetInt(&nfields, 2, conn) != 0 ||
        int64_t{nfields} * (kColumnFixedBytes + 1) > available(conn)) {
        KLclear(result);
        return EOF;
    }
    if (!setColumns(result, nfields)) {
        KLclear(result);
        return outOfMemory(conn);
    }
    result->allBinary = nfields > 0 ? 1 : 0;
    for (int i = 0; i < nfields; ++i) {
        int tableOid, tableColumn, typeOid, typeSize, typeModifier, format;
        const char *name = getString(conn);
        if (name == nullptr || klGetInt(&tableOid, 4, conn) != 0 ||
            getInt16(&tableColumn, conn) != 0 || klGetInt(&typeOid, 4, conn) != 0 ||
            getInt16(&typeSize, conn) != 0 || klGetInt(&typeModifier, 4, conn) != 0 ||
            getInt16(&format, conn) != 0) {
            KLclear(result);
            return EOF;
        }
        KXcolumnDesc &column = result->columns[i];
        column.columnName = klResultStrdup(result, name);
        if (column.columnName == nullptr) {
            KLclear(result);
            return outOfMemory(conn);
        }
        column.tableOid = static_cast<ObjectId>(tableOid);
        column.tableColumn = tableColumn;
        column.columnFormat = format;
        column.typeOid = static_cast<ObjectId>(typeOid);
        column.typeSize = typeSize;
        column.typeModifier = typeModifier;
        if (format != 1) result->allBinary = 0;
    }
    conn->pendingResult = result;
    return 0;
}

size_t alignUp(size_t offset) {
    return (offset + kResultAlign - 1) & ~(kResultAlign - 1);
}

// Bytes the values of a row take when stored behind its cells: each value
// with its NUL, binary values on the alignment boundary. -1 when a value
// length runs past the body.
int64_t rowValueBytes(const KXresult *result, const char *p, const char *end) {
    size_t total = 0;
    for (int i = 0; i < result->columnCount; ++i) {
        if (end - p < 4) return -1;
        int32_t vlen = be32(p);
        p += 4;
        if (vlen == -1) continue;
        if (vlen < 0) vlen = 0;
        if (vlen > end - p) return -1;
        p += vlen;
        if (result->columns[i].columnFormat != 0) total = alignUp(total);
        total += static_cast<size_t>(vlen) + 1;
    }
    return static_cast<int64_t>(total);
}

// The hot path. The body is checked once, then the row's cells and values
// are carved from the result's blocks in one piece and filled in one pass.
int getAnotherTuple(KXconn *conn, int msgLength) {
    KXresult *result = conn->pendingResult;
    const int nfields = result->columnCount;
    const char *p = conn->inBuf + conn->inParsePos;
    const char *const end = p + msgLength;
    const bool traced = conn->traceStream != nullptr;

    if (end - p < 2) return EOF;
    int count = be16(p);
    p += 2;
    if (traced) klTraceGetInt(conn, 2, count);
    if (count != nfields) {
        reportError(conn, "unexpected field count in D message\n");
        skipBody(conn);
        return 0;
    }
    const int64_t valueBytes = rowValueBytes(result, p, end);
    if (valueBytes < 0) return EOF;
    // A row of no columns still gets one cell, so the row pointer is valid.
    const size_t cellBytes = static_cast<size_t>(std::max(nfields, 1)) * sizeof(KXcellValue);
    auto *row = static_cast<KXcellValue *>(
        klResultAlloc(result, cellBytes + static_cast<size_t>(valueBytes), true));
    if (row == nullptr) return outOfMemory(conn);
    conn->pendingRow = row;

    char *const values = reinterpret_cast<char *>(row) + cellBytes;
    size_t offset = 0;
    for (int i = 0; i < nfields; ++i) {
        int32_t vlen = be32(p);
        p += 4;
        if (traced) klTraceGetInt(conn, 4, vlen);
        if (vlen == -1) {
            row[i] = {-1, &result->emptyValue};
            continue;
        }
        if (vlen < 0) vlen = 0;
        if (result->columns[i].columnFormat != 0) offset = alignUp(offset);
        char *value = values + offset;
        memcpy(value, p, static_cast<size_t>(vlen));
        value[vlen] = '\0';
        if (traced) klTraceGetnchar(conn, p, static_cast<size_t>(vlen));
        p += vlen;
        offset += static_cast<size_t>(vlen) + 1;
        row[i] = {vlen, value};
    }
    if (!klAddTuple(result, row)) return outOfMemory(conn);
    conn->pendingRow = nullptr;
    conn->inParsePos = static_cast<int32_t>(p - conn->inBuf);
    return 0;
}

// Reads the fields of an 'E' or 'N' body into the result (or past them, when
// res is NULL). EOF when the body ends first.
int readMessageFields(KXconn *conn, KXresult *res) {
    for (;;) {
        char code;
        if (klGetc(&code, conn) != 0) return EOF;
        if (code == '\0') return 0;
        const char *text = getString(conn);
        if (text == nullptr) return EOF;
        if (res != nullptr) klSaveMessageField(res, code, text);
    }
}

void composeErrorText(KLExpBuffer text, const KXresult *res, KXverbosity verbosity) {
    auto field = [res](char code) { return KLresultErrorField(res, code); };
    resetKLExpBuffer(text);
    if (const char *v = field('S')) appendKLExpBuffer(text, "%s:  ", v);
    if (verbosity == KXVERB_VERBOSE)
        if (const char *v = field('C')) appendKLExpBuffer(text, "%s: ", v);
    if (const char *v = field('M')) appendKLExpBufferStr(text, v);
    if (const char *v = field('P')) appendKLExpBuffer(text, " at character %s", v);
    appendKLExpBufferChar(text, '\n');
    if (verbosity != KXVERB_TERSE) {
        if (const char *v = field('D')) appendKLExpBuffer(text, "DETAIL:  %s\n", v);
        if (const char *v = field('H')) appendKLExpBuffer(text, "HINT:  %s\n", v);
        if (const char *v = field('W')) appendKLExpBuffer(text, "CONTEXT:  %s\n", v);
    }
    if (verbosity == KXVERB_VERBOSE) {
        const char *routine = field('R');
        const char *file = field('F');
        const char *line = field('L');
        if (routine || file || line) {
            appendKLExpBufferStr(text, "LOCATION:  ");
            if (routine) appendKLExpBuffer(text, "%s, ", routine);
            if (file && line) appendKLExpBuffer(text, "%s:%s", file, line);
            appendKLExpBufferChar(text, '\n');
        }
    }
}

int getParameterStatus(KXconn *conn) {
    const char *name = getString(conn);
    const char *value = name != nullptr ? getString(conn) : nullptr;
    if (value == nullptr) return EOF;
    klSaveParameterStatus(conn, name, value);
    return 0;
}

int getNotify(KXconn *conn) {
    int senderPid;
    if (klGetInt(&senderPid, 4, conn) != 0) return EOF;
    const char *name = getString(conn);
    const char *extra = name != nullptr ? getString(conn) : nullptr;
    if (extra == nullptr) return EOF;
    size_t nameSize = strlen(name) + 1;
    size_t extraSize = strlen(extra) + 1;
    auto *notify =
        static_cast<KXnotification *>(malloc(sizeof(KXnotification) + nameSize + extraSize));
    if (notify == nullptr) return 0;  // dropped, like any allocation failure here
    notify->name = reinterpret_cast<char *>(notify + 1);
    memcpy(notify->name, name, nameSize);
    notify->senderPid = senderPid;
    notify->extra = notify->name + nameSize;
    memcpy(notify->extra, extra, extraSize);
    DLAddTail(conn->notifyQueue, DLNewElem(notify));
    return 0;
}

int getCopyStart(KXconn *conn, ExecStatusType copytype) {
    KXresult *result = KLmakeEmptyKXresult(conn, copytype);
    if (result == nullptr) return outOfMemory(conn);
    char format;
    int nfields;
    if (klGetc(&format, conn) != 0 || klGetInt(&nfields, 2, conn) != 0 ||
        int64_t{nfields} * 2 > available(conn)) {
        KLclear(result);
        return EOF;
    }
    conn->copyBinary = static_cast<uint8_t>(format);
    result->allBinary = static_cast<signed char>(format);
    if (!setColumns(result, nfields)) {
        KLclear(result);
        return outOfMemory(conn);
    }
    for (int i = 0; i < nfields; ++i) {
        if (getInt16(&result->columns[i].columnFormat, conn) != 0) {
            KLclear(result);
            return EOF;
        }
    }
    klClearAsyncResult(conn);
    conn->pendingResult = result;
    return 0;
}

int getReadyForQuery(KXconn *conn) {
    char status;
    if (klGetc(&status, conn) != 0) return EOF;
    switch (status) {
        case 'I':
            conn->transStatus = KXTX_IDLE;
            break;
        case 'T':
            conn->transStatus = KXTX_IN_BLOCK;
            break;
        case 'E':
            conn->transStatus = KXTX_IN_FAILED_BLOCK;
            break;
        default:
            conn->transStatus = KXTX_UNKNOWN;
            break;
    }
    return 0;
}

Step readCommandComplete(KXconn *conn) {
    const char *tag = getString(conn);
    if (tag == nullptr) return Step::kShort;
    if (!ensurePendingResult(conn, KXRES_COMMAND_OK)) return asStep(outOfMemory(conn));
    strncpy(conn->pendingResult->commandTag, tag, kCommandTagSize - 1);
    conn->pendingResult->commandTag[kCommandTagSize - 1] = '\0';
    conn->queryState = KXQUERY_READY;
    return Step::kRead;
}

Step readDataRow(KXconn *conn, int bodyLength) {
    const KXresult *result = conn->pendingResult;
    if (result != nullptr && result->execStatus == KXRES_TUPLES_OK)
        return getAnotherTuple(conn, bodyLength) == 0 ? Step::kRead : Step::kShort;
    // Rows after an error are dropped until the command ends.
    if (result == nullptr || result->execStatus != KXRES_FATAL_ERROR)
        reportError(conn,
                    "server sent data (\"D\" message) without prior row description "
                    "(\"T\" message)\n");
    skipBody(conn);
    return Step::kRead;
}

// The messages of a running command.
Step readWhileBusy(KXconn *conn, char id, int bodyLength) {
    switch (id) {
        case 'C':
            return readCommandComplete(conn);
        case 'E':
            if (klGetErrorNotice3(conn, true) != 0) return Step::kShort;
            conn->queryState = KXQUERY_READY;
            return Step::kRead;
        case 'Z':
            // The command is over: nothing more can complete a pending result.
            klClearAsyncResult(conn);
            conn->queryState = KXQUERY_IDLE;
            if (getReadyForQuery(conn) != 0) {
                conn->transStatus = KXTX_UNKNOWN;
                return Step::kShort;
            }
            return Step::kRead;
        case 'I':
            if (!ensurePendingResult(conn, KXRES_EMPTY_QUERY)) return asStep(outOfMemory(conn));
            conn->queryState = KXQUERY_READY;
            return Step::kRead;
        case '1':
        case '2':
        case '3':
        case 'c':
            return Step::kRead;
        case 'K':
            return asStep(klGetBackendKeyData(conn));
        case 'T':
            if (conn->pendingResult != nullptr) {
                // The next result starts once the application took this one.
                conn->queryState = KXQUERY_READY;
                return Step::kStop;
            }
            return asStep(getRowDescriptions(conn));
        case 'n':
            if (!ensurePendingResult(conn, KXRES_COMMAND_OK)) return asStep(outOfMemory(conn));
            return Step::kRead;
        case 'D':
            return readDataRow(conn, bodyLength);
        case 'G':
            if (getCopyStart(conn, KXRES_COPY_IN) != 0) return Step::kShort;
            conn->queryState = KXQUERY_COPY_IN;
            return Step::kRead;
        case 'H':
            if (getCopyStart(conn, KXRES_COPY_OUT) != 0) return Step::kShort;
            conn->queryState = KXQUERY_COPY_OUT;
            conn->copyRowOffset = 0;
            return Step::kRead;
        case 'd':
            skipBody(conn);
            return Step::kRead;
        default:
            reportError(
                conn, "unexpected response from server; first received character was \"%c\"\n", id);
            skipBody(conn);
            conn->queryState = KXQUERY_READY;
            return Step::kRead;
    }
}

Step readMessage(KXconn *conn, char id, int bodyLength) {
    // Notifications, notices and parameter reports are read wherever they stand.
    switch (id) {
        case 'A':
            return asStep(getNotify(conn));
        case 'N':
            return asStep(klGetErrorNotice3(conn, false));
        case 'S':
            return asStep(getParameterStatus(conn));
        default:
            break;
    }
    switch (conn->queryState) {
        case KXQUERY_BUSY:
            return readWhileBusy(conn, id, bodyLength);
        case KXQUERY_IDLE:
            if (id == 'E') return asStep(klGetErrorNotice3(conn, false));
            klInternalNotice(&conn->noticeHandlers,
                             "message type 0x%02x arrived from server while idle",
                             static_cast<unsigned char>(id));
            skipBody(conn);
            return Step::kRead;
        default:
            return Step::kStop;
    }
}

// A body that disagrees with its length word. While a command runs it becomes
// the command's error; otherwise an error result would be handed to no one
// (or replace a finished one), so it goes out as a notice.
void reportLengthDisagreement(KXconn *conn, char id, KXqueryState stateBefore) {
    static constexpr char kText[] =
        "Message contents do not agree with length in message type \"%c\"";
    if (stateBefore == KXQUERY_BUSY && id != 'Z') {
        printfKLExpBuffer(&conn->errorText, kText, id);
        appendKLExpBufferChar(&conn->errorText, '\n');
        klSaveErrorResult(conn);
        conn->queryState = KXQUERY_READY;
    } else {
        klInternalNotice(&conn->noticeHandlers, kText, id);
    }
}

// The settings the environment asks for, copied once: measuring the body and
// writing it must see the same values even if the environment changes between.
class EnvSnapshot {
  public:
    explicit EnvSnapshot(const KXenvOption *options) {
        while (options != nullptr && options[rows_].envName != nullptr) ++rows_;
        values_ = static_cast<char **>(calloc(rows_ + 1, sizeof(char *)));
        if (values_ == nullptr) return;
        for (size_t i = 0; i < rows_; ++i) {
            const char *value = getenv(options[i].envName);
            if (value == nullptr || strcasecmp(value, "default") == 0) continue;
            values_[i] = strdup(value);
            if (values_[i] == nullptr) failed_ = true;
        }
    }
    ~EnvSnapshot() {
        if (values_ == nullptr) return;
        for (size_t i = 0; i < rows_; ++i) free(values_[i]);
        free(values_);
    }
    EnvSnapshot(const EnvSnapshot &) = delete;
    EnvSnapshot &operator=(const EnvSnapshot &) = delete;

    bool ok() const { return values_ != nullptr && !failed_; }
    // The value to send for row i, or NULL when the row is not sent.
    const char *value(size_t i) const { return values_[i]; }
    size_t rows() const { return rows_; }

  private:
    size_t rows_ = 0;
    char **values_ = nullptr;
    bool failed_ = false;
};

// Writes the start-up body into buf when given; returns its length either way.
size_t build_startup_packet(const KXconn *conn, char *buf, const KXenvOption *options,
                            const EnvSnapshot &env) {
    size_t len = 0;
    auto put = [&](const void *bytes, size_t n) {
        if (buf != nullptr) memcpy(buf + len, bytes, n);
        len += n;
    };
    auto putPair = [&](const char *name, const char *value) {
        put(name, strlen(name) + 1);
        put(value, strlen(value) + 1);
    };
    const uint32_t version = conn->protoVersion;
    const unsigned char versionBytes[4] = {
        static_cast<unsigned char>(version >> 24), static_cast<unsigned char>(version >> 16),
        static_cast<unsigned char>(version >> 8), static_cast<unsigned char>(version)};
    put(versionBytes, sizeof versionBytes);
    if (conn->userName && conn->userName[0]) putPair("user", conn->userName);
    if (conn->databaseName && conn->databaseName[0]) putPair("database", conn->databaseName);
    if (conn->optionText && conn->optionText[0]) putPair("options", conn->optionText);
    for (size_t i = 0; i < env.rows(); ++i) {
        if (env.value(i) != nullptr) putPair(options[i].settingName, env.value(i));
    }
    put("", 1);
    return len;
}

}  // namespace

// ---------------------------------------------------------------------------
// The message loop

void klParseInput3(KXconn *conn) {
    for (;;) {
        conn->inParsePos = conn->inConsumed;
        char id;
        int msgLength;
        if (klGetc(&id, conn) != 0 || klGetInt(&msgLength, 4, conn) != 0) return;
        if (msgLength < 4 || (msgLength > kMaxShortMessage && !mayBeLong(id))) {
            handleSyncLoss(conn, id, msgLength);
            return;
        }
        const int bodyLength = msgLength - 4;
        if (available(conn) < bodyLength) {
            // Room for the whole message, but no more ahead of what has
            // arrived than the data already here: a length word alone never
            // buys a large block.
            int64_t need = int64_t{conn->inParsePos} - conn->inConsumed + bodyLength;
            int64_t received = int64_t{conn->inFilled} - conn->inConsumed;
            int64_t target =
                need > kMaxConnBufferSize ? need : std::min(need, 2 * received + kReadReserve);
            if (klCheckInBufferSpace(target, conn) != 0) handleSyncLoss(conn, id, bodyLength);
            return;
        }
        const int32_t msgEnd = conn->inParsePos + bodyLength;
        const KXqueryState stateBefore = conn->queryState;
        Step step;
        {
            BodyLimit limit(conn, msgEnd);
            step = readMessage(conn, id, bodyLength);
        }
        if (step == Step::kStop) return;
        if (step == Step::kShort || conn->inParsePos != msgEnd)
            reportLengthDisagreement(conn, id, stateBefore);
        conn->inConsumed = msgEnd;
    }
}

// ---------------------------------------------------------------------------
// Shared readers

int klGetErrorNotice3(KXconn *conn, bool isError) {
    // Made as an empty-query result so that no connection error text is copied.
    KXresult *res = KLmakeEmptyKXresult(conn, KXRES_EMPTY_QUERY);
    if (readMessageFields(conn, res) != 0) {
        KLclear(res);
        return EOF;
    }
    if (res == nullptr) {
        // No memory for the result: a notice is dropped, an error still ends
        // the command.
        if (isError) {
            klClearAsyncResult(conn);
            reportError(conn, "out of memory for query result\n");
        }
        return 0;
    }
    res->execStatus = isError ? KXRES_FATAL_ERROR : KXRES_NONFATAL_ERROR;

    KLExpBufferData text;
    initKLExpBuffer(&text);
    composeErrorText(&text, res, conn->errVerbosity);
    const char *composed = text.text != nullptr ? text.text : "";
    klSetResultError(res, composed);
    if (isError) {
        klClearAsyncResult(conn);
        conn->pendingResult = res;
        printfKLExpBuffer(&conn->errorText, "%s", composed);
    } else {
        if (res->resultHandlers.noticeReceiver != nullptr)
            res->resultHandlers.noticeReceiver(res->resultHandlers.receiverArg, res);
        KLclear(res);
    }
    termKLExpBuffer(&text);
    return 0;
}

int klGetBackendKeyData(KXconn *conn) {
    int pid, key;
    if (klGetInt(&pid, 4, conn) != 0) return EOF;
    // The cancel key is a secret: the trace shows only that it arrived.
    FILE *trace = conn->traceStream;
    conn->traceStream = nullptr;
    const int rc = klGetInt(&key, 4, conn);
    conn->traceStream = trace;
    if (rc != 0) return EOF;
    if (trace != nullptr) fprintf(trace, "From backend (#4)> ********\n");
    conn->serverPid = pid;
    conn->cancelKey = key;
    return 0;
}

void klSaveParameterStatus(KXconn *conn, const char *name, const char *value) {
    if (conn->traceStream != nullptr)
        fprintf(conn->traceStream, "klSaveParameterStatus: '%s' = '%s'\n", name, value);

    for (KXserverParam **link = &conn->serverParams; *link != nullptr; link = &(*link)->nextParam) {
        if (strcmp((*link)->paramName, name) == 0) {
            KXserverParam *old = *link;
            *link = old->nextParam;
            free(old);
            break;
        }
    }
    size_t nameSize = strlen(name) + 1;
    size_t valueSize = strlen(value) + 1;
    auto *param =
        static_cast<KXserverParam *>(malloc(sizeof(KXserverParam) + nameSize + valueSize));
    if (param != nullptr) {
        param->paramName = reinterpret_cast<char *>(param + 1);
        memcpy(param->paramName, name, nameSize);
        param->paramValue = param->paramName + nameSize;
        memcpy(param->paramValue, value, valueSize);
        param->nextParam = conn->serverParams;
        conn->serverParams = param;
    }

    if (strcmp(name, "client_encoding") == 0) {
        conn->clientEncoding = kx_char_to_encoding(value);
        if (conn->connStatus == KXCONN_READY) klNoteClientEncoding(conn->clientEncoding);
    } else if (strcmp(name, "server_version") == 0) {
        // "%d.%d.%d" read without overflow: a number out of range ends the read.
        long parts[3] = {0, 0, 0};
        int count = 0;
        const char *p = value;
        while (count < 3) {
            char *endp;
            errno = 0;
            long number = strtol(p, &endp, 10);
            if (endp == p || errno == ERANGE || number < INT_MIN || number > INT_MAX) break;
            parts[count++] = number;
            p = endp;
            if (count < 3 && *p++ != '.') break;
        }
        int64_t version = int64_t{parts[0]} * 10000 + int64_t{parts[1]} * 100 + parts[2];
        conn->serverVersionNum = count >= 2 && version >= INT32_MIN && version <= INT32_MAX
                                     ? static_cast<int32_t>(version)
                                     : 0;
    }
}

// ---------------------------------------------------------------------------
// Start-up packet

char *klBuildStartupPacket3(KXconn *conn, int *packetlen, const KXenvOption *options) {
    const EnvSnapshot env(options);
    if (!env.ok()) {
        *packetlen = 0;
        return nullptr;
    }
    size_t len = build_startup_packet(conn, nullptr, options, env);
    *packetlen = static_cast<int>(std::min<size_t>(len, INT_MAX));
    if (len > INT_MAX) return nullptr;
    auto *packet = static_cast<char *>(malloc(len));
    if (packet == nullptr) return nullptr;
    build_startup_packet(conn, packet, options, env);
    return packet;
}
