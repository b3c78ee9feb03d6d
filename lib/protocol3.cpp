// Protocol 3.0: parsing the server's messages into results, notices,
// notifications and connection state.
//
// A message is parsed only once it is complete, and its readers read only up
// to the end of its body. A reader that needs more than the body holds
// therefore finds the input short, and that is reported at once as a length
// disagreement instead of reading on into the next message or waiting for
// data that will never come.
#include "kl_protocol.h"

#include "kl_buffer.h"
#include "kl_io.h"
#include "kl_result.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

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

void skipBody(const KLmessage &m) {
    klInputSkipTo(m.conn, m.end);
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

// Out of memory while storing a message: the result under construction gives
// way to an error result and the rest of the body is skipped. The message
// counts as read (0).
int outOfMemory(const KLmessage &m) {
    klReportOutOfMemory(m.conn);
    skipBody(m);
    return 0;
}

Step asStep(int rc) {
    return rc == 0 ? Step::kRead : Step::kShort;
}

// The readers of a body: each takes its bytes only up to the body's end.
// Strings stay where they stand in the input buffer, NUL-terminated, so that
// no copy can be cut short.
const char *getString(const KLmessage &m) {
    return klGetsInPlace(m.conn, m.end);
}

int getInt32(int *value, const KLmessage &m) {
    return klGetInt(value, 4, m.conn, m.end);
}

// Reads an int16 and sign-extends it.
int getInt16(int *value, const KLmessage &m) {
    if (klGetInt(value, 2, m.conn, m.end) != 0) return EOF;
    *value = static_cast<int16_t>(static_cast<uint16_t>(*value));
    return 0;
}

// The count of a row description or COPY start, read unsigned.
int getCount(int *value, const KLmessage &m) {
    return klGetInt(value, 2, m.conn, m.end);
}

void handleSyncLoss(KXconn *conn, char id, int msgLength) {
    klReportError(conn, "lost synchronization with server: got message type \"%s\", length %d",
                  klByteText(id).text, msgLength);
    conn->queryState = KXQUERY_READY;
    klDropConnection(conn);
    // Nothing behind the loss can be framed; dropping it keeps a caller that
    // asks again from seeing the same loss again.
    klInputReset(conn);
}

int getRowDescriptions(const KLmessage &m) {
    KXconn *conn = m.conn;
    ResultHandle result(KLmakeEmptyKXresult(conn, KXRES_TUPLES_OK));
    if (result == nullptr) return outOfMemory(m);
    int nfields;
    if (getCount(&nfields, m) != 0 ||
        int64_t{nfields} * (kColumnFixedBytes + 1) > klInputLeft(conn, m.end))
        return EOF;
    if (!klSetColumns(result.get(), nfields)) return outOfMemory(m);
    result->allBinary = nfields > 0 ? 1 : 0;
    for (int i = 0; i < nfields; ++i) {
        int tableOid, tableColumn, typeOid, typeSize, typeModifier, format;
        const char *name = getString(m);
        if (name == nullptr || getInt32(&tableOid, m) != 0 || getInt16(&tableColumn, m) != 0 ||
            getInt32(&typeOid, m) != 0 || getInt16(&typeSize, m) != 0 ||
            getInt32(&typeModifier, m) != 0 || getInt16(&format, m) != 0)
            return EOF;
        KXcolumnDesc &column = result->columns[i];
        column.columnName = klResultStrdup(result.get(), name);
        if (column.columnName == nullptr) return outOfMemory(m);
        column.tableOid = static_cast<ObjectId>(tableOid);
        column.tableColumn = tableColumn;
        column.columnFormat = format;
        column.typeOid = static_cast<ObjectId>(typeOid);
        column.typeSize = typeSize;
        column.typeModifier = typeModifier;
        if (format != 1) result->allBinary = 0;
    }
    conn->pendingResult = result.release();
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
int getAnotherTuple(const KLmessage &m) {
    KXconn *conn = m.conn;
    KXresult *result = conn->pendingResult;
    const int nfields = result->columnCount;
    const char *const start = klInputCursor(conn);
    const char *p = start;
    const char *const end = p + klInputLeft(conn, m.end);
    const bool traced = conn->traceStream != nullptr;

    if (end - p < 2) return EOF;
    int count = be16(p);
    p += 2;
    if (traced) klTraceGetInt(conn, 2, count);
    if (count != nfields) {
        klReportError(conn, "unexpected field count in D message");
        skipBody(m);
        return 0;
    }
    const int64_t valueBytes = rowValueBytes(result, p, end);
    if (valueBytes < 0) return EOF;
    // A row of no columns still gets one cell, so the row pointer is valid.
    const size_t cellBytes = static_cast<size_t>(std::max(nfields, 1)) * sizeof(KXcellValue);
    auto *row = static_cast<KXcellValue *>(
        klResultAlloc(result, cellBytes + static_cast<size_t>(valueBytes), true));
    if (row == nullptr) return outOfMemory(m);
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
    if (!klAddTuple(result, row)) return outOfMemory(m);
    conn->pendingRow = nullptr;
    klInputSkipTo(conn, klInputPosition(conn) + static_cast<int32_t>(p - start));
    return 0;
}

// Reads the fields of an 'E' or 'N' body into the result (or past them, when
// res is NULL). EOF when the body ends first.
int readMessageFields(const KLmessage &m, KXresult *res) {
    for (;;) {
        char code;
        if (klGetc(&code, m.conn, m.end) != 0) return EOF;
        if (code == '\0') return 0;
        const char *text = getString(m);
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

int getParameterStatus(const KLmessage &m) {
    const char *name = getString(m);
    const char *value = name != nullptr ? getString(m) : nullptr;
    if (value == nullptr) return EOF;
    klSaveParameterStatus(m.conn, name, value);
    return 0;
}

int getNotify(const KLmessage &m) {
    int senderPid;
    if (getInt32(&senderPid, m) != 0) return EOF;
    const char *name = getString(m);
    const char *extra = name != nullptr ? getString(m) : nullptr;
    if (extra == nullptr) return EOF;
    klQueueNotification(m.conn, senderPid, name, extra);
    return 0;
}

int getCopyStart(const KLmessage &m, ExecStatusType copytype) {
    KXconn *conn = m.conn;
    ResultHandle result(KLmakeEmptyKXresult(conn, copytype));
    if (result == nullptr) return outOfMemory(m);
    char format;
    int nfields;
    if (klGetc(&format, conn, m.end) != 0 || getCount(&nfields, m) != 0 ||
        int64_t{nfields} * 2 > klInputLeft(conn, m.end))
        return EOF;
    conn->copyBinary = static_cast<uint8_t>(format);
    result->allBinary = static_cast<signed char>(format);
    if (!klSetColumns(result.get(), nfields)) return outOfMemory(m);
    for (int i = 0; i < nfields; ++i)
        if (getInt16(&result->columns[i].columnFormat, m) != 0) return EOF;
    klClearAsyncResult(conn);
    conn->pendingResult = result.release();
    return 0;
}

Step readCommandComplete(const KLmessage &m) {
    KXconn *conn = m.conn;
    const char *tag = getString(m);
    if (tag == nullptr) return Step::kShort;
    if (!klEnsurePendingResult(conn, KXRES_COMMAND_OK)) return asStep(outOfMemory(m));
    klSetCommandTag(conn->pendingResult, tag);
    conn->queryState = KXQUERY_READY;
    return Step::kRead;
}

Step readDataRow(const KLmessage &m) {
    const KXresult *result = m.conn->pendingResult;
    if (result != nullptr && result->execStatus == KXRES_TUPLES_OK)
        return asStep(getAnotherTuple(m));
    // Rows after an error are dropped until the command ends.
    if (result == nullptr || result->execStatus != KXRES_FATAL_ERROR)
        klReportError(m.conn,
                      "server sent data (\"D\" message) without prior row description "
                      "(\"T\" message)");
    skipBody(m);
    return Step::kRead;
}

// The messages of a running command.
Step readWhileBusy(KLmessage &m, char id) {
    KXconn *conn = m.conn;
    switch (id) {
        case 'C':
            return readCommandComplete(m);
        case 'E':
            if (klGetErrorNotice3(m, true) != 0) return Step::kShort;
            conn->queryState = KXQUERY_READY;
            return Step::kRead;
        case 'Z':
            // The command is over: nothing more can complete a pending result.
            klClearAsyncResult(conn);
            conn->queryState = KXQUERY_IDLE;
            if (klGetReadyForQuery3(m) != 0) {
                conn->transStatus = KXTX_UNKNOWN;
                return Step::kShort;
            }
            return Step::kRead;
        case 'I':
            if (!klEnsurePendingResult(conn, KXRES_EMPTY_QUERY)) return asStep(outOfMemory(m));
            conn->queryState = KXQUERY_READY;
            return Step::kRead;
        case '1':
        case '2':
        case '3':
        case 'c':
            return Step::kRead;
        case 'K':
            return asStep(klGetBackendKeyData(m));
        case 'T':
            if (conn->pendingResult != nullptr) {
                // The next result starts once the application took this one.
                conn->queryState = KXQUERY_READY;
                return Step::kStop;
            }
            return asStep(getRowDescriptions(m));
        case 'n':
            if (!klEnsurePendingResult(conn, KXRES_COMMAND_OK)) return asStep(outOfMemory(m));
            return Step::kRead;
        case 'D':
            return readDataRow(m);
        case 'G':
            if (getCopyStart(m, KXRES_COPY_IN) != 0) return Step::kShort;
            conn->queryState = KXQUERY_COPY_IN;
            return Step::kRead;
        case 'H':
            if (getCopyStart(m, KXRES_COPY_OUT) != 0) return Step::kShort;
            conn->queryState = KXQUERY_COPY_OUT;
            conn->copyRowOffset = 0;
            return Step::kRead;
        case 'd':
            skipBody(m);
            return Step::kRead;
        default:
            klReportError(conn,
                          "unexpected response from server; first received character was \"%s\"",
                          klByteText(id).text);
            skipBody(m);
            conn->queryState = KXQUERY_READY;
            return Step::kRead;
    }
}

Step readMessage(KLmessage &m, char id) {
    KXconn *conn = m.conn;
    if (klIsAsyncMessage3(id)) return asStep(klReadAsyncMessage3(m, id));
    switch (conn->queryState) {
        case KXQUERY_BUSY:
            return readWhileBusy(m, id);
        case KXQUERY_IDLE:
            if (id == 'E') return asStep(klGetErrorNotice3(m, false));
            m.notice = klMakeNotice(&conn->noticeHandlers,
                                    "message type 0x%02x arrived from server while idle",
                                    static_cast<unsigned char>(id));
            skipBody(m);
            return Step::kRead;
        default:
            return Step::kStop;
    }
}

// A body that disagrees with its length word. While a command runs it becomes
// the command's error; otherwise an error result would be handed to no one
// (or replace a finished one), so it goes out as a notice.
ResultHandle reportLengthDisagreement(KXconn *conn, char id, KXqueryState stateBefore) {
    static constexpr char kText[] =
        "Message contents do not agree with length in message type \"%s\"";
    if (stateBefore == KXQUERY_BUSY && id != 'Z') {
        klSetErrorText(&conn->errorText, kText, klByteText(id).text);
        klSaveErrorResult(conn);
        conn->queryState = KXQUERY_READY;
        return nullptr;
    }
    return klMakeNotice(&conn->noticeHandlers, kText, klByteText(id).text);
}

}  // namespace

// ---------------------------------------------------------------------------
// The message loop

KLframe klFrameMessage3(KXconn *conn, char *id, int32_t *end) {
    klInputRewind(conn);
    int msgLength;
    if (klGetc(id, conn) != 0 || klGetInt(&msgLength, 4, conn) != 0) return KLframe::kIncomplete;
    if (msgLength < 4 || (msgLength > kMaxShortMessage && !mayBeLong(*id))) {
        handleSyncLoss(conn, *id, msgLength);
        return KLframe::kLost;
    }
    const int bodyLength = msgLength - 4;
    const int32_t arrived = klInputLeft(conn, klInputEnd(conn));
    if (arrived < bodyLength) {
        // Room for the whole message, but no more ahead of what has arrived
        // than the data already here: a length word alone never buys a
        // large block.
        int64_t need = int64_t{klInputParsed(conn)} + bodyLength;
        int64_t received = int64_t{klInputParsed(conn)} + arrived;
        int64_t target =
            need > kMaxConnBufferSize ? need : std::min(need, 2 * received + kReadReserve);
        if (klCheckInBufferSpace(target, conn) != 0) {
            handleSyncLoss(conn, *id, bodyLength);
            return KLframe::kLost;
        }
        return KLframe::kIncomplete;
    }
    *end = klInputPosition(conn) + bodyLength;
    return KLframe::kComplete;
}

void klParseInput3(KXconn *conn) {
    for (;;) {
        char id;
        int32_t end;
        if (klFrameMessage3(conn, &id, &end) != KLframe::kComplete) return;
        KLmessage msg{conn, end, nullptr};
        const KXqueryState stateBefore = conn->queryState;
        const Step step = readMessage(msg, id);
        if (step == Step::kStop) return;
        const bool disagrees = step == Step::kShort || klInputPosition(conn) != msg.end;
        ResultHandle lengthNotice =
            disagrees ? reportLengthDisagreement(conn, id, stateBefore) : nullptr;
        klInputSkipTo(conn, msg.end);
        klInputConsume(conn);
        // Receivers run only now, with the message consumed.
        if (msg.notice != nullptr) klDeliverNotice(std::move(msg.notice));
        if (lengthNotice != nullptr) klDeliverNotice(std::move(lengthNotice));
    }
}

// ---------------------------------------------------------------------------
// Readers shared with the connect steps, COPY and the fast path

bool klIsAsyncMessage3(char id) {
    return id == 'A' || id == 'N' || id == 'S';
}

int klReadAsyncMessage3(KLmessage &msg, char id) {
    switch (id) {
        case 'A':
            return getNotify(msg);
        case 'N':
            return klGetErrorNotice3(msg, false);
        default:
            return getParameterStatus(msg);
    }
}

int klGetReadyForQuery3(KLmessage &msg) {
    char status;
    if (klGetc(&status, msg.conn, msg.end) != 0) return EOF;
    switch (status) {
        case 'I':
            msg.conn->transStatus = KXTX_IDLE;
            break;
        case 'T':
            msg.conn->transStatus = KXTX_IN_BLOCK;
            break;
        case 'E':
            msg.conn->transStatus = KXTX_IN_FAILED_BLOCK;
            break;
        default:
            msg.conn->transStatus = KXTX_UNKNOWN;
            break;
    }
    return 0;
}

int klGetErrorNotice3(KLmessage &msg, bool isError) {
    KXconn *conn = msg.conn;
    // Made as an empty-query result so that no connection error text is copied.
    ResultHandle res(KLmakeEmptyKXresult(conn, KXRES_EMPTY_QUERY));
    if (readMessageFields(msg, res.get()) != 0) return EOF;
    if (res == nullptr) {
        // No memory for the result: a notice is dropped, an error still ends
        // the command.
        if (isError) klReportOutOfMemory(conn);
        return 0;
    }
    res->execStatus = isError ? KXRES_FATAL_ERROR : KXRES_NONFATAL_ERROR;

    KLlocalBuffer text;
    composeErrorText(text.get(), res.get(), conn->errVerbosity);
    const char *composed = text.text();
    klSetResultError(res.get(), composed);
    if (isError) {
        klClearAsyncResult(conn);
        conn->pendingResult = res.release();
        printfKLExpBuffer(&conn->errorText, "%s", composed);
    } else {
        msg.notice = std::move(res);
    }
    return 0;
}
