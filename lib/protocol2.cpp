// Protocol 2.0: parsing the server's messages into results, notices,
// notifications and connection state.
//
// 2.0 messages carry no length: a message is complete only when every field
// could be read, and one the parser cannot use cannot be skipped alone, so
// in those cases every byte received so far is discarded.
#include "kl_protocol.h"

#include "kl_buffer.h"
#include "kl_io.h"
#include "kl_port.h"
#include "kl_result.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

constexpr char kSeverityEnd[] = ":  ";
constexpr size_t kLocalBitmapSize = 64;
// Bytes of one column of a row description after its name: type, size, modifier.
constexpr int kColumnFixedBytes = 10;

// Input dropped while a command runs may have held the command's end, which
// nothing can find again; the connection is given up so that no caller waits
// for that end forever.
void discardCommandInput(KXconn *conn) {
    klInputDiscard(conn);
    klDropConnection(conn);
}

// A row, result or text that cannot be stored ends the command with an
// out-of-memory error; what follows it cannot be framed, so the input goes.
int failStorage(KXconn *conn) {
    klReportOutOfMemory(conn);
    conn->queryState = KXQUERY_READY;
    discardCommandInput(conn);
    return EOF;
}

int getRowDescriptions(const KLmessage &m) {
    KXconn *conn = m.conn;
    ResultHandle res(KLmakeEmptyKXresult(conn, KXRES_TUPLES_OK));
    if (res == nullptr) return failStorage(conn);
    int nfields;
    // The column array waits until the columns it describes have arrived.
    if (klGetInt(&nfields, 2, conn, m.end) != 0 ||
        int64_t{nfields} * (kColumnFixedBytes + 1) > klInputLeft(conn, m.end))
        return EOF;
    if (!klSetColumns(res.get(), nfields)) return failStorage(conn);
    for (int i = 0; i < nfields; ++i) {
        int typeOid, typeSize, typeModifier;
        const char *name = klGetsInPlace(conn, m.end);
        if (name == nullptr || klGetInt(&typeOid, 4, conn, m.end) != 0 ||
            klGetInt(&typeSize, 2, conn, m.end) != 0 ||
            klGetInt(&typeModifier, 4, conn, m.end) != 0)
            return EOF;
        KXcolumnDesc &column = res->columns[i];
        column.columnName = klResultStrdup(res.get(), name);
        if (column.columnName == nullptr) return failStorage(conn);
        column.typeOid = static_cast<ObjectId>(typeOid);
        column.typeSize = static_cast<int16_t>(static_cast<uint16_t>(typeSize));
        column.typeModifier = typeModifier;
    }
    conn->pendingResult = res.release();
    return 0;
}

// The row under construction, made when a row starts; it survives an
// incomplete message so that a retry reuses its cells and value buffers.
KXcellValue *startRow(KXconn *conn, bool binary) {
    if (conn->pendingRow != nullptr) return conn->pendingRow;
    KXresult *res = conn->pendingResult;
    size_t bytes = static_cast<size_t>(res->columnCount) * sizeof(KXcellValue);
    auto *row = static_cast<KXcellValue *>(klResultAlloc(res, bytes, true));
    if (row == nullptr) return nullptr;
    memset(row, 0, bytes);
    if (binary && res->columns != nullptr)
        for (int i = 0; i < res->columnCount; ++i) res->columns[i].columnFormat = 1;
    conn->pendingRow = row;
    return row;
}

// Reads one non-NULL value into its cell. A value is allocated only once
// all its bytes have arrived, so a length claim alone never buys memory.
int getValue(const KLmessage &m, KXcellValue &cell, bool binary) {
    KXconn *conn = m.conn;
    int lengthWord;
    if (klGetInt(&lengthWord, 4, conn, m.end) != 0) return EOF;
    int64_t length = int64_t{lengthWord} - (binary ? 0 : 4);
    if (length < 0) length = 0;
    // A value no input buffer can hold together with its row never arrives.
    if (int64_t{klInputParsed(conn)} + length >= kMaxConnBufferSize) return failStorage(conn);
    if (length > klInputLeft(conn, m.end)) return EOF;
    if (cell.cellData == nullptr) {
        cell.cellData = static_cast<char *>(
            klResultAlloc(conn->pendingResult, static_cast<size_t>(length) + 1, binary));
        if (cell.cellData == nullptr) return failStorage(conn);
    }
    cell.cellLength = static_cast<int32_t>(length);
    klGetnchar(cell.cellData, static_cast<size_t>(length), conn, m.end);
    cell.cellData[length] = '\0';
    return 0;
}

int getAnotherTuple(const KLmessage &m, bool binary) {
    KXconn *conn = m.conn;
    KXresult *res = conn->pendingResult;
    const int nfields = res->columnCount;
    res->allBinary = binary ? 1 : 0;
    // No cells for a row whose bitmap has not arrived.
    const size_t bitmapSize = (static_cast<size_t>(nfields) + 7) / 8;
    if (bitmapSize > static_cast<size_t>(klInputLeft(conn, m.end))) return EOF;
    KXcellValue *row = startRow(conn, binary);
    if (row == nullptr) return failStorage(conn);
    unsigned char localBitmap[kLocalBitmapSize];
    MallocHandle<unsigned char> heapBitmap;
    unsigned char *bitmap = localBitmap;
    if (bitmapSize > kLocalBitmapSize) {
        heapBitmap.reset(static_cast<unsigned char *>(malloc(bitmapSize)));
        if (heapBitmap == nullptr) return failStorage(conn);
        bitmap = heapBitmap.get();
    }
    klGetnchar(reinterpret_cast<char *>(bitmap), bitmapSize, conn, m.end);

    for (int i = 0; i < nfields; ++i) {
        KXcellValue &cell = row[i];
        if ((bitmap[i / 8] & (0x80 >> (i % 8))) == 0) {
            cell.cellLength = -1;
            cell.cellData = &res->emptyValue;
        } else if (getValue(m, cell, binary) != 0) {
            return EOF;
        }
    }
    if (!klAddTuple(res, row)) return failStorage(conn);
    conn->pendingRow = nullptr;
    return 0;
}

// Splits the text into severity, primary message and detail. The text is
// changed in place: it is the reader's own copy.
void saveMessageFields(KXresult *res, char *text) {
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == '\n') text[--len] = '\0';
    char *rest = text;
    if (char *separator = strstr(text, kSeverityEnd)) {
        *separator = '\0';
        klSaveMessageField(res, 'S', text);
        rest = separator + strlen(kSeverityEnd);
    }
    char *newline = strchr(rest, '\n');
    if (newline == nullptr) {
        klSaveMessageField(res, 'M', rest);
        return;
    }
    *newline = '\0';
    klSaveMessageField(res, 'M', rest);
    char *detail = newline + 1;
    while (*detail == ' ' || (*detail >= '\t' && *detail <= '\r')) ++detail;
    klSaveMessageField(res, 'D', detail);
}

// The transaction status a command tag implies; other tags leave it.
void checkXactStatus(KXconn *conn, const char *tag) {
    static constexpr struct {
        std::string_view tag;
        KXtransStatus status;
    } kTags[] = {{"BEGIN", KXTX_IN_BLOCK},
                 {"COMMIT", KXTX_IDLE},
                 {"ROLLBACK", KXTX_IDLE},
                 {"START TRANSACTION", KXTX_IN_BLOCK},
                 {"*ABORT STATE*", KXTX_IN_FAILED_BLOCK}};
    for (const auto &entry : kTags) {
        if (entry.tag == tag) {
            conn->transStatus = entry.status;
            return;
        }
    }
}

int readCommandComplete(const KLmessage &m) {
    KXconn *conn = m.conn;
    const char *tag = klGetsInPlace(conn, m.end);
    if (tag == nullptr) return EOF;
    if (!klEnsurePendingResult(conn, KXRES_COMMAND_OK)) return failStorage(conn);
    klSetCommandTag(conn->pendingResult, tag);
    checkXactStatus(conn, tag);
    conn->queryState = KXQUERY_READY;
    return 0;
}

int readEmptyQuery(KLmessage &m) {
    KXconn *conn = m.conn;
    char follower;
    if (klGetc(&follower, conn, m.end) != 0) return EOF;
    if (follower != '\0')
        m.notice = klMakeNotice(
            &conn->noticeHandlers,
            "unexpected character %c following empty query response (\"I\" message)", follower);
    if (!klEnsurePendingResult(conn, KXRES_EMPTY_QUERY)) return failStorage(conn);
    conn->queryState = KXQUERY_READY;
    return 0;
}

// A row needs the row description it belongs to.
int readDataRow(KLmessage &m, char id) {
    KXconn *conn = m.conn;
    bool binary = id == 'B';
    if (conn->pendingResult != nullptr) return getAnotherTuple(m, binary);
    const char *text = binary ? "server sent binary data (\"B\" message) without prior row "
                                "description (\"T\" message)"
                              : "server sent data (\"D\" message) without prior row description "
                                "(\"T\" message)";
    m.notice = klMakeNotice(&conn->noticeHandlers, "%s", text);
    // The connection is given up with the input, so the command ends here,
    // with the same text as its error.
    klReportError(conn, "%s", text);
    conn->queryState = KXQUERY_READY;
    discardCommandInput(conn);
    return EOF;
}

// The messages of a running command: 0 read, EOF stop (incomplete, left for
// a later state, or input discarded).
int readWhileBusy(KLmessage &m, char id) {
    KXconn *conn = m.conn;
    switch (id) {
        case 'C':
            return readCommandComplete(m);
        case 'E':
            if (klGetErrorNotice2(m, true) != 0) return EOF;
            conn->queryState = KXQUERY_READY;
            return 0;
        case 'Z':
            // The command is over: nothing more can complete a pending result.
            klClearAsyncResult(conn);
            conn->queryState = KXQUERY_IDLE;
            return 0;
        case 'I':
            return readEmptyQuery(m);
        case 'K':
            return klGetBackendKeyData(m);
        case 'P':
            return klGetsInPlace(conn, m.end) != nullptr ? 0 : EOF;
        case 'T':
            if (conn->pendingResult != nullptr) {
                // The next result starts once the application took this one.
                conn->queryState = KXQUERY_READY;
                return EOF;
            }
            return getRowDescriptions(m);
        case 'D':
        case 'B':
            return readDataRow(m, id);
        case 'G':
            conn->queryState = KXQUERY_COPY_IN;
            return 0;
        case 'H':
            klStartCopyOut(conn);
            return 0;
        default:
            klReportError(conn,
                          "unexpected response from server; first received character was \"%s\"",
                          klByteText(id).text);
            conn->queryState = KXQUERY_READY;
            discardCommandInput(conn);
            return EOF;
    }
}

// One message: 0 read, EOF stop (incomplete, left for a later state, or
// input discarded).
int readMessage(KLmessage &m, char id) {
    KXconn *conn = m.conn;
    if (id == 'A') return klGetNotify2(m);
    if (id == 'N') return klGetErrorNotice2(m, false);
    switch (conn->queryState) {
        case KXQUERY_BUSY:
            return readWhileBusy(m, id);
        case KXQUERY_IDLE:
            if (id == 'E') return klGetErrorNotice2(m, false);
            m.notice = klMakeNotice(&conn->noticeHandlers,
                                    "message type 0x%02x arrived from server while idle",
                                    static_cast<int>(static_cast<signed char>(id)));
            klInputDiscard(conn);
            return EOF;
        default:
            return EOF;  // left unread until the result or the COPY is taken
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The message loop

void klParseInput2(KXconn *conn) {
    for (;;) {
        // COPY OUT data are raw lines for the COPY functions.
        if (conn->queryState == KXQUERY_COPY_OUT) return;
        klInputRewind(conn);
        char id;
        if (klGetc(&id, conn) != 0) return;
        KLmessage msg{conn, klInputEnd(conn), nullptr};
        const int rc = readMessage(msg, id);
        if (rc == 0) klInputConsume(conn);
        // Receivers run only now, with the message consumed or the input dropped.
        if (msg.notice != nullptr) klDeliverNotice(std::move(msg.notice));
        if (rc != 0) return;
    }
}

int klGetNotify2(KLmessage &msg) {
    int senderPid;
    if (klGetInt(&senderPid, 4, msg.conn, msg.end) != 0) return EOF;
    const char *name = klGetsInPlace(msg.conn, msg.end);
    if (name == nullptr) return EOF;
    klQueueNotification(msg.conn, senderPid, name, nullptr);  // 2.0 sends no extra text
    return 0;
}

int klGetErrorNotice2(KLmessage &msg, bool isError) {
    KXconn *conn = msg.conn;
    KLlocalBuffer text;
    if (klGets(text.get(), conn, msg.end) != 0) return EOF;
    // Every error text ends in a newline, also when the server left it off.
    klEndErrorText(text.get());

    // Made as an empty-query result so that no connection error text is copied.
    ResultHandle res(KLmakeEmptyKXresult(conn, KXRES_EMPTY_QUERY));
    if (res != nullptr && text.get()->text != nullptr)
        res->resultError = klResultStrdup(res.get(), text.get()->text);
    if (res == nullptr || res->resultError == nullptr) return isError ? failStorage(conn) : 0;
    res->execStatus = isError ? KXRES_FATAL_ERROR : KXRES_NONFATAL_ERROR;
    saveMessageFields(res.get(), text.get()->text);

    if (isError) {
        klClearAsyncResult(conn);
        printfKLExpBuffer(&conn->errorText, "%s", res->resultError);
        conn->pendingResult = res.release();
        if (conn->transStatus == KXTX_IN_BLOCK) conn->transStatus = KXTX_IN_FAILED_BLOCK;
    } else {
        msg.notice = std::move(res);
    }
    return 0;
}
