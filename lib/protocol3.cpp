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
#include <string_view>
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

// What the rows of one result share, worked out once per run of rows rather
// than per value.
struct RowLayout {
    const KXresult *result = nullptr;
    bool anyBinary = false;  // binary values sit on the alignment boundary
};

void describeRows(RowLayout &layout, const KXresult *result) {
    if (layout.result == result) return;
    layout.result = result;
    layout.anyBinary = std::any_of(result->columns, result->columns + result->columnCount,
                                   [](const KXcolumnDesc &c) { return c.columnFormat != 0; });
}

char *alignUp(char *p) {
    const auto address = reinterpret_cast<uintptr_t>(p);
    return p + ((kResultAlign - address % kResultAlign) % kResultAlign);
}

// Bytes the values of a row take when stored behind its cells: each value
// with its NUL, binary values on the alignment boundary; p moves past the
// values. -1 when the lengths do not fit in the body (the length words of
// all columns are set aside first, as fillRow does).
template <bool kAnyBinary>
int64_t rowValueBytes(const KXresult *result, const char *&p, const char *end) {
    const int nfields = result->columnCount;
    ptrdiff_t left = (end - p) - 4 * ptrdiff_t{nfields};
    if (left < 0) return -1;
    size_t total = 0;
    for (int i = 0; i < nfields; ++i) {
        const int32_t vlen = klDecode32(p);
        p += 4;
        if (vlen == -1) continue;
        const size_t len = vlen < 0 ? 0 : static_cast<size_t>(vlen);
        if (len > static_cast<size_t>(left)) return -1;
        left -= static_cast<ptrdiff_t>(len);
        p += len;
        if constexpr (kAnyBinary)
            if (result->columns[i].columnFormat != 0)
                total = (total + kResultAlign - 1) & ~(kResultAlign - 1);
        total += len + 1;
    }
    return static_cast<int64_t>(total);
}

int64_t rowValueBytes(const RowLayout &layout, const KXresult *result, const char *&p,
                      const char *end) {
    return layout.anyBinary ? rowValueBytes<true>(result, p, end)
                            : rowValueBytes<false>(result, p, end);
}

// Copies a value without a call when it is short: two overlapping moves of
// the widest size that fits cover it exactly, whatever its length.
template <size_t kWidth>
inline void copyPair(char *to, const char *from, size_t len) {
    char head[kWidth], tail[kWidth];
    memcpy(head, from, kWidth);
    memcpy(tail, from + len - kWidth, kWidth);
    memcpy(to, head, kWidth);
    memcpy(to + len - kWidth, tail, kWidth);
}

inline void copyValue(char *to, const char *from, size_t len) {
    // Unsigned differences: each test is one range.
    if (len - 8 <= 8) {
        copyPair<8>(to, from, len);
    } else if (len - 4 <= 3) {
        copyPair<4>(to, from, len);
    } else if (len - 17 <= 15) {
        copyPair<16>(to, from, len);
    } else if (len > 32) {
        memcpy(to, from, len);
    } else if (len > 0) {
        to[0] = from[0];
        to[len / 2] = from[len / 2];
        to[len - 1] = from[len - 1];
    }
}

// Fills the cells of a row and its values behind them (each with its NUL) in
// one pass over the body from p to end, moving p past the values. Returns
// the end of the values, or NULL when the lengths do not fit in the body.
// The length words of all columns are set aside first, so a value can take
// only bytes that no length word needs: the values then never take more than
// the body less 3 bytes a column (plus alignment), the bound the fast path
// carves.
template <bool kTraced, bool kAnyBinary>
char *fillRow(KXconn *conn, KXresult *result, KXcellValue *row, char *out, const char *&body,
              const char *end) {
    // A local cursor: the stores of the values could alias one in memory.
    const char *p = body;
    const int nfields = result->columnCount;
    ptrdiff_t left = (end - p) - 4 * ptrdiff_t{nfields};
    if (left < 0) return nullptr;
    for (int i = 0; i < nfields; ++i) {
        const int32_t vlen = klDecode32(p);
        p += 4;
        if constexpr (kTraced) klTraceGetInt(conn, 4, vlen);
        size_t len = 0;
        if (vlen >= 0) {
            len = static_cast<size_t>(vlen);
            if (len > static_cast<size_t>(left)) return nullptr;
            left -= vlen;
        } else if (vlen == -1) {
            row[i] = {-1, &result->emptyValue};
            continue;
        }
        if constexpr (kAnyBinary)
            if (result->columns[i].columnFormat != 0) out = alignUp(out);
        copyValue(out, p, len);
        out[len] = '\0';
        if constexpr (kTraced) klTraceGetnchar(conn, p, len);
        row[i] = {static_cast<int32_t>(len), out};
        p += len;
        out += len + 1;
    }
    body = p;
    return out;
}

template <bool kTraced>
char *fillRow(const RowLayout &layout, KXconn *conn, KXresult *result, KXcellValue *row, char *out,
              const char *&p, const char *end) {
    return layout.anyBinary ? fillRow<kTraced, true>(conn, result, row, out, p, end)
                            : fillRow<kTraced, false>(conn, result, row, out, p, end);
}

// A row of no columns still gets one cell, so the row pointer is valid.
size_t rowCellBytes(const KXresult *result) {
    return static_cast<size_t>(std::max(result->columnCount, 1)) * sizeof(KXcellValue);
}

// The common row, untraced. When its body's upper bound fits in the head
// block, its cells and values are carved as that bound and filled in one
// pass, and the spare bytes go back; each value takes its bytes and a NUL in
// place of its 4-byte length, so without NULLs and binary padding the bound
// is exact. Otherwise the body is measured and the row takes exactly what
// it needs. A wrong column count, a body the values do not use up exactly
// or a lack of memory gives false, for getAnotherTuple to report; each such
// report discards the result, so what was carved for the row is of no
// account.
bool addRow(const RowLayout &layout, KXconn *conn, KXresult *result, const char *p,
            const char *end) {
    const int64_t nfields = result->columnCount;
    if (end - p < 2 || klDecode16(p) != nfields) return false;
    p += 2;
    const size_t cellBytes = rowCellBytes(result);
    const int64_t bodyLeft = end - p;
    if (bodyLeft >= 4 * nfields) {
        const int64_t bound =
            bodyLeft - 3 * nfields + (layout.anyBinary ? nfields * int64_t{kResultAlign - 1} : 0);
        klResultAlignHead(result);
        if (auto *row = static_cast<KXcellValue *>(
                klResultCarveHead(result, cellBytes + static_cast<size_t>(bound)))) {
            char *const values = reinterpret_cast<char *>(row) + cellBytes;
            const char *valuesEnd = fillRow<false>(layout, conn, result, row, values, p, end);
            if (valuesEnd == nullptr || p != end) return false;
            klResultUncarveHead(result, static_cast<size_t>(values + bound - valuesEnd));
            return klAddTuple(result, row) != 0;
        }
    }
    const char *measured = p;
    const int64_t valueBytes = rowValueBytes(layout, result, measured, end);
    if (valueBytes < 0 || measured != end) return false;
    auto *row = static_cast<KXcellValue *>(
        klResultAlloc(result, cellBytes + static_cast<size_t>(valueBytes), true));
    if (row == nullptr) return false;
    fillRow<false>(layout, conn, result, row, reinterpret_cast<char *>(row) + cellBytes, p, end);
    return klAddTuple(result, row) != 0;
}

// Every row addRow leaves, and every row while tracing: the body is measured
// first, so that the row takes exactly the bytes it needs and a trace shows
// nothing of a row whose body is short.
int getAnotherTuple(const KLmessage &m, RowLayout &layout) {
    KXconn *conn = m.conn;
    KXresult *result = conn->pendingResult;
    const int nfields = result->columnCount;
    const char *const start = klInputCursor(conn);
    const char *p = start;
    const char *const end = p + klInputLeft(conn, m.end);
    const bool traced = conn->traceStream != nullptr;

    if (end - p < 2) return EOF;
    const int count = klDecode16(p);
    p += 2;
    if (traced) klTraceGetInt(conn, 2, count);
    if (count != nfields) {
        klReportError(conn, "unexpected field count in D message");
        skipBody(m);
        return 0;
    }
    describeRows(layout, result);
    const char *measured = p;
    const int64_t valueBytes = rowValueBytes(layout, result, measured, end);
    if (valueBytes < 0) return EOF;
    const size_t cellBytes = rowCellBytes(result);
    auto *row = static_cast<KXcellValue *>(
        klResultAlloc(result, cellBytes + static_cast<size_t>(valueBytes), true));
    if (row == nullptr) return outOfMemory(m);
    char *values = reinterpret_cast<char *>(row) + cellBytes;
    if (traced)
        fillRow<true>(layout, conn, result, row, values, p, end);
    else
        fillRow<false>(layout, conn, result, row, values, p, end);
    if (!klAddTuple(result, row)) return outOfMemory(m);
    klInputSkipTo(conn, klInputPosition(conn) + static_cast<int32_t>(p - start));
    return 0;
}

// A run of rows at the start of the unread input, taken as long as they have
// arrived whole and addRow takes them: the message loop's work for them
// without its dispatch. Whatever else comes is left to the loop.
void readRows(KXconn *conn, RowLayout &layout) {
    KXresult *result = conn->pendingResult;
    describeRows(layout, result);
    for (;;) {
        const char *p = klInputCursor(conn);
        const int32_t left = klInputLeft(conn, klInputEnd(conn));
        if (left < 5 || p[0] != 'D') return;
        const int32_t length = klDecode32(p + 1);
        if (length < 4 || length - 4 > left - 5) return;
        if (!addRow(layout, conn, result, p + 5, p + 1 + length)) return;
        klInputSkipTo(conn, klInputPosition(conn) + 1 + length);
        klInputConsume(conn);
    }
}

// Rows may be taken by readRows: a command runs, untraced, and its result
// takes rows.
bool rowsMayFollow(const KXconn *conn) {
    const KXresult *result = conn->pendingResult;
    return conn->queryState == KXQUERY_BUSY && conn->traceStream == nullptr && result != nullptr &&
           result->execStatus == KXRES_TUPLES_OK;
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

Step readDataRow(const KLmessage &m, RowLayout &layout) {
    const KXresult *result = m.conn->pendingResult;
    if (result != nullptr && result->execStatus == KXRES_TUPLES_OK)
        return asStep(getAnotherTuple(m, layout));
    // Rows after an error are dropped until the command ends.
    if (result == nullptr || result->execStatus != KXRES_FATAL_ERROR)
        klReportError(m.conn,
                      "server sent data (\"D\" message) without prior row description "
                      "(\"T\" message)");
    skipBody(m);
    return Step::kRead;
}

// An error found in the command's replies (a row without a description, an
// unexpected message) waits for the command tag that closes it. A message
// that would replace it, end the command or raise an error of its own hands
// it over first: no error is lost, and a run of them costs no more than
// their texts.
bool handsOverPendingError(const KXconn *conn, char id) {
    const KXresult *pending = conn->pendingResult;
    if (pending == nullptr || pending->execStatus != KXRES_FATAL_ERROR) return false;
    static constexpr std::string_view kMayFollow = "CIDdn123cK";
    return kMayFollow.find(id) == std::string_view::npos;
}

// The messages of a running command.
Step readWhileBusy(KLmessage &m, char id, RowLayout &layout) {
    KXconn *conn = m.conn;
    if (handsOverPendingError(conn, id)) {
        conn->queryState = KXQUERY_READY;
        return Step::kStop;
    }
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
            return readDataRow(m, layout);
        case 'G':
            if (getCopyStart(m, KXRES_COPY_IN) != 0) return Step::kShort;
            conn->queryState = KXQUERY_COPY_IN;
            return Step::kRead;
        case 'H':
            if (getCopyStart(m, KXRES_COPY_OUT) != 0) return Step::kShort;
            klStartCopyOut(conn);
            return Step::kRead;
        case 'd':
            skipBody(m);
            return Step::kRead;
        default:
            // As a row without a description: the command's result becomes
            // this error, which drops the rest of its rows and takes its tag.
            klReportError(conn,
                          "unexpected response from server; first received character was \"%s\"",
                          klByteText(id).text);
            skipBody(m);
            return Step::kRead;
    }
}

Step readMessage(KLmessage &m, char id, RowLayout &layout) {
    KXconn *conn = m.conn;
    if (klIsAsyncMessage3(id)) return asStep(klReadAsyncMessage3(m, id));
    switch (conn->queryState) {
        case KXQUERY_BUSY:
            return readWhileBusy(m, id, layout);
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
    RowLayout layout;
    for (;;) {
        klInputRewind(conn);
        if (rowsMayFollow(conn)) readRows(conn, layout);
        char id;
        int32_t end;
        if (klFrameMessage3(conn, &id, &end) != KLframe::kComplete) return;
        KLmessage msg{conn, end, nullptr};
        const KXqueryState stateBefore = conn->queryState;
        // Only a run of rows shares a layout: any other message may change the result.
        if (id != 'D') layout = {};
        const Step step = readMessage(msg, id, layout);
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
