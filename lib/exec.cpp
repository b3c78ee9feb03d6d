// Results and query execution.
#include "kl_int.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

// ===========================================================================
// Result objects: block storage, construction, notices and accessors
// ===========================================================================

const char *const kxresStatus[] = {"KXRES_EMPTY_QUERY",    "KXRES_COMMAND_OK", "KXRES_TUPLES_OK",
                                   "KXRES_COPY_OUT",       "KXRES_COPY_IN",    "KXRES_BAD_RESPONSE",
                                   "KXRES_NONFATAL_ERROR", "KXRES_FATAL_ERROR"};

namespace {

// Each block starts with a link word to the next older block.
constexpr size_t kLinkSize = sizeof(char *);
constexpr int32_t kSmallBlockSpace = static_cast<int32_t>(kResultBlockSize - kLinkSize);
// Row pointer array: first size, and the most slots it may ever have.
constexpr int32_t kFirstRowCapacity = 128;
constexpr int32_t kMaxRowCapacity = INT_MAX;
constexpr size_t kNoticeSize = 1024;
constexpr size_t kOidStatusSize = 24;

// Fixed text returned through char * results; callers must not write to it.
char *const kEmptyText = const_cast<char *>("");

char *next_block(char *block) {
    char *next;
    memcpy(&next, block, kLinkSize);
    return next;
}

void set_next_block(char *block, char *next) {
    memcpy(block, &next, kLinkSize);
}

// Slow path of klResultAlloc: the request does not fit in the head block.
[[gnu::noinline]] void *alloc_new_block(KXresult *res, size_t n) {
    if (n >= kResultOwnBlockThreshold) {
        if (n > INT_MAX - kLinkSize) return nullptr;  // same answer as out of memory
        auto *block = static_cast<char *>(malloc(kLinkSize + n));
        if (block == nullptr) return nullptr;
        if (res->blockHead != nullptr) {
            // Behind the head, so the head keeps its free space.
            set_next_block(block, next_block(res->blockHead));
            set_next_block(res->blockHead, block);
        } else {
            // A head with no free space: the next small request starts a fresh block.
            set_next_block(block, nullptr);
            res->blockHead = block;
            res->blockOffset = 0;
            res->blockSpace = 0;
        }
        return block + kLinkSize;
    }
    auto *block = static_cast<char *>(malloc(kResultBlockSize));
    if (block == nullptr) return nullptr;
    set_next_block(block, res->blockHead);
    res->blockHead = block;
    res->blockOffset = static_cast<int32_t>(kLinkSize + n);
    res->blockSpace = static_cast<int32_t>(kSmallBlockSpace - n);
    return block + kLinkSize;
}

[[gnu::noinline]] int grow_rows(KXresult *res) {
    int32_t capacity = res->rowCapacity;
    if (capacity >= kMaxRowCapacity) return 0;
    int32_t grown = capacity <= 0                    ? kFirstRowCapacity
                    : capacity > kMaxRowCapacity / 2 ? kMaxRowCapacity
                                                     : capacity * 2;
    auto *rows = static_cast<KXcellValue **>(
        realloc(res->rows, static_cast<size_t>(grown) * sizeof(KXcellValue *)));
    if (rows == nullptr) return 0;
    res->rows = rows;
    res->rowCapacity = grown;
    return 1;
}

int check_field_number(const KXresult *res, int column) {
    if (res == nullptr) return 0;
    if (column < 0 || column >= res->columnCount) {
        klInternalNotice(&res->resultHandlers, "column number %d is out of range 0..%d", column,
                         res->columnCount - 1);
        return 0;
    }
    return 1;
}

int check_tuple_field_number(const KXresult *res, int row, int column) {
    if (res == nullptr) return 0;
    if (row < 0 || row >= res->rowCount) {
        klInternalNotice(&res->resultHandlers, "row number %d is out of range 0..%d", row,
                         res->rowCount - 1);
        return 0;
    }
    return check_field_number(res, column);
}

// One field of a column descriptor, or its zero value for a bad index.
template <auto Field>
auto column_field(const KXresult *res, int column) {
    using Value = std::remove_cvref_t<decltype(std::declval<KXcolumnDesc &>().*Field)>;
    if (!check_field_number(res, column) || res->columns == nullptr) return Value{};
    return res->columns[column].*Field;
}

const KXcellValue *checked_cell(const KXresult *res, int row, int column) {
    if (!check_tuple_field_number(res, row, column)) return nullptr;
    return &res->rows[row][column];
}

// Folds a column name the way the server folds an identifier: lower case
// outside double quotes, a doubled quote inside them stands for one quote.
void fold_column_name(const char *name, char *out) {
    bool quoted = false;
    for (const char *p = name; *p != '\0'; p++) {
        char ch = *p;
        if (quoted) {
            if (ch != '"')
                *out++ = ch;
            else if (p[1] == '"')
                *out++ = *++p;
            else
                quoted = false;
        } else if (ch == '"') {
            quoted = true;
        } else {
            *out++ = isupper(static_cast<unsigned char>(ch)) ? static_cast<char>(ch + 32) : ch;
        }
    }
    *out = '\0';
}

constexpr std::string_view kInsertPrefix = "INSERT ";
// Tags whose row count stands right behind their prefix.
constexpr std::string_view kCountPrefixes[] = {"DELETE ", "UPDATE ", "FETCH ", "MOVE "};

// The tag as written, never read past its NUL or its array.
std::string_view tag_view(const KXresult *res) {
    return {res->commandTag, strnlen(res->commandTag, kCommandTagSize)};
}

bool is_insert_tag(const KXresult *res) {
    return res != nullptr && tag_view(res).starts_with(kInsertPrefix);
}

bool is_digit(char ch) {
    return ch >= '0' && ch <= '9';
}

}  // namespace

KXresult *KLmakeEmptyKXresult(KXconn *conn, ExecStatusType status) {
    auto *res = static_cast<KXresult *>(calloc(1, sizeof(KXresult)));
    if (res == nullptr) return nullptr;
    res->execStatus = status;
    if (conn != nullptr) {
        res->resultHandlers = conn->noticeHandlers;
        res->resultEncoding = conn->clientEncoding;
        if (status > KXRES_COPY_IN) klSetResultError(res, conn->errorText.text);
    }
    return res;
}

void KLclear(KXresult *res) {
    if (res == nullptr) return;
    for (char *block = res->blockHead; block != nullptr;) {
        char *next = next_block(block);
        free(block);
        block = next;
    }
    free(res->rows);
    free(res);
}

void *klResultAlloc(KXresult *res, size_t nBytes, bool aligned) {
    if (res == nullptr) return nullptr;
    if (nBytes == 0) return &res->emptyValue;
    if (aligned) {
        // The head block's end is aligned, so the padding never exceeds the free space.
        int32_t pad = -res->blockOffset & static_cast<int32_t>(kResultAlign - 1);
        res->blockOffset += pad;
        res->blockSpace -= pad;
    }
    if (nBytes <= static_cast<size_t>(res->blockSpace)) {
        char *space = res->blockHead + res->blockOffset;
        res->blockOffset += static_cast<int32_t>(nBytes);
        res->blockSpace -= static_cast<int32_t>(nBytes);
        return space;
    }
    return alloc_new_block(res, nBytes);
}

char *klResultStrdup(KXresult *res, const char *str) {
    size_t size = strlen(str) + 1;
    auto *copy = static_cast<char *>(klResultAlloc(res, size, false));
    if (copy != nullptr) memcpy(copy, str, size);
    return copy;
}

void klSetResultError(KXresult *res, const char *msg) {
    if (res == nullptr) return;
    res->resultError = (msg == nullptr || *msg == '\0') ? nullptr : klResultStrdup(res, msg);
}

void klCatenateResultError(KXresult *res, const char *msg) {
    if (res == nullptr || msg == nullptr) return;
    KLExpBufferData joined;
    initKLExpBuffer(&joined);
    if (res->resultError != nullptr) appendKLExpBufferStr(&joined, res->resultError);
    appendKLExpBufferStr(&joined, msg);
    klSetResultError(res, joined.text);
    termKLExpBuffer(&joined);
}

int klAddTuple(KXresult *res, KXcellValue *row) {
    if (res->rowCount >= res->rowCapacity && !grow_rows(res)) return 0;
    res->rows[res->rowCount++] = row;
    return 1;
}

void klSaveMessageField(KXresult *res, char code, const char *value) {
    size_t textSize = strlen(value) + 1;
    auto *field = static_cast<KXerrorField *>(
        klResultAlloc(res, offsetof(KXerrorField, fieldText) + textSize, true));
    if (field == nullptr) return;
    field->fieldCode = code;
    memcpy(field->fieldText, value, textSize);
    field->nextField = res->errorFields;
    res->errorFields = field;
}

void klClearAsyncResult(KXconn *conn) {
    KLclear(conn->pendingResult);
    conn->pendingResult = nullptr;
    conn->pendingRow = nullptr;
}

void klSaveErrorResult(KXconn *conn) {
    KXresult *pending = conn->pendingResult;
    if (pending != nullptr && pending->execStatus == KXRES_FATAL_ERROR &&
        pending->resultError != nullptr) {
        klCatenateResultError(pending, conn->errorText.text);
        return;
    }
    klClearAsyncResult(conn);
    conn->pendingResult = KLmakeEmptyKXresult(conn, KXRES_FATAL_ERROR);
}

KXresult *klPrepareAsyncResult(KXconn *conn) {
    KXresult *res = conn->pendingResult;
    if (res == nullptr) return KLmakeEmptyKXresult(conn, KXRES_FATAL_ERROR);
    conn->pendingResult = nullptr;
    conn->pendingRow = nullptr;
    resetKLExpBuffer(&conn->errorText);
    appendKLExpBufferStr(&conn->errorText, KLresultErrorMessage(res));
    return res;
}

void klInternalNotice(const KXnoticeHandlers *hooks, const char *fmt, ...) {
    if (hooks->noticeReceiver == nullptr) return;

    char text[kNoticeSize];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n < 0) return;

    KXresult *res = KLmakeEmptyKXresult(nullptr, KXRES_NONFATAL_ERROR);
    if (res == nullptr) return;
    res->resultHandlers = *hooks;
    klSaveMessageField(res, 'M', text);
    klSaveMessageField(res, 'S', "NOTICE");
    size_t len = strlen(text);
    auto *error = static_cast<char *>(klResultAlloc(res, len + 2, false));
    if (error != nullptr) {
        memcpy(error, text, len);
        error[len] = '\n';
        error[len + 1] = '\0';
        res->resultError = error;
    }
    hooks->noticeReceiver(hooks->receiverArg, res);
    KLclear(res);
}

ExecStatusType KLresultStatus(const KXresult *res) {
    return res != nullptr ? res->execStatus : KXRES_FATAL_ERROR;
}

char *KLresStatus(ExecStatusType status) {
    constexpr unsigned int kCount = sizeof kxresStatus / sizeof kxresStatus[0];
    if (static_cast<unsigned int>(status) >= kCount)
        return const_cast<char *>("invalid ExecStatusType code");
    return const_cast<char *>(kxresStatus[status]);
}

char *KLresultErrorMessage(const KXresult *res) {
    return res != nullptr && res->resultError != nullptr ? res->resultError : kEmptyText;
}

char *KLresultErrorField(const KXresult *res, int fieldcode) {
    if (res == nullptr) return nullptr;
    for (KXerrorField *field = res->errorFields; field != nullptr; field = field->nextField)
        if (field->fieldCode == fieldcode) return field->fieldText;
    return nullptr;
}

int KLntuples(const KXresult *res) {
    return res != nullptr ? res->rowCount : 0;
}

int KLnfields(const KXresult *res) {
    return res != nullptr ? res->columnCount : 0;
}

int KLbinaryTuples(const KXresult *res) {
    return res != nullptr ? res->allBinary : 0;
}

char *KLfname(const KXresult *res, int field_num) {
    return column_field<&KXcolumnDesc::columnName>(res, field_num);
}

int KLfnumber(const KXresult *res, const char *field_name) {
    if (res == nullptr || field_name == nullptr || *field_name == '\0' || res->columns == nullptr)
        return -1;
    auto *folded = static_cast<char *>(malloc(strlen(field_name) + 1));
    if (folded == nullptr) return -1;
    fold_column_name(field_name, folded);
    int found = -1;
    for (int i = 0; i < res->columnCount; i++) {
        // A COPY result's columns have formats but no names.
        const char *name = res->columns[i].columnName;
        if (name != nullptr && strcmp(folded, name) == 0) {
            found = i;
            break;
        }
    }
    free(folded);
    return found;
}

ObjectId KLftable(const KXresult *res, int field_num) {
    return column_field<&KXcolumnDesc::tableOid>(res, field_num);
}

int KLftablecol(const KXresult *res, int field_num) {
    return column_field<&KXcolumnDesc::tableColumn>(res, field_num);
}

int KLfformat(const KXresult *res, int field_num) {
    return column_field<&KXcolumnDesc::columnFormat>(res, field_num);
}

ObjectId KLftype(const KXresult *res, int field_num) {
    return column_field<&KXcolumnDesc::typeOid>(res, field_num);
}

int KLfsize(const KXresult *res, int field_num) {
    return column_field<&KXcolumnDesc::typeSize>(res, field_num);
}

int KLfmod(const KXresult *res, int field_num) {
    return column_field<&KXcolumnDesc::typeModifier>(res, field_num);
}

char *KLcmdStatus(KXresult *res) {
    return res != nullptr ? res->commandTag : nullptr;
}

char *KLoidStatus(const KXresult *res) {
    static char oidText[kOidStatusSize];
    if (!is_insert_tag(res)) return kEmptyText;
    const char *digits = res->commandTag + kInsertPrefix.size();
    size_t n = 0;
    while (n < kOidStatusSize - 1 && is_digit(digits[n])) n++;
    memcpy(oidText, digits, n);
    oidText[n] = '\0';
    return oidText;
}

ObjectId KLoidValue(const KXresult *res) {
    if (!is_insert_tag(res)) return 0;
    char *end;
    errno = 0;
    unsigned long oid = strtoul(res->commandTag + kInsertPrefix.size(), &end, 10);
    // unsigned long is wider than an object id here: the range check is ours too.
    if ((*end != ' ' && *end != '\0') || errno == ERANGE || oid > UINT32_MAX) return 0;
    return static_cast<ObjectId>(oid);
}

char *KLcmdTuples(KXresult *res) {
    if (res == nullptr) return kEmptyText;
    std::string_view tag = tag_view(res);
    size_t count;
    if (tag.starts_with(kInsertPrefix)) {
        // Skip the object id; one that runs to the end of the tag leaves no count.
        size_t blank = tag.find(' ', kInsertPrefix.size());
        count = blank == std::string_view::npos ? tag.size() : blank + 1;
    } else {
        const auto *prefix = std::ranges::find_if(
            kCountPrefixes, [tag](std::string_view p) { return tag.starts_with(p); });
        if (prefix == std::end(kCountPrefixes)) return kEmptyText;
        count = prefix->size();
    }
    if (count == tag.size()) {
        klInternalNotice(&res->resultHandlers, "could not interpret result from server: %s",
                         res->commandTag);
        return kEmptyText;
    }
    return res->commandTag + count;
}

char *KLgetvalue(const KXresult *res, int tup_num, int field_num) {
    const KXcellValue *cell = checked_cell(res, tup_num, field_num);
    return cell != nullptr ? cell->cellData : nullptr;
}

int KLgetlength(const KXresult *res, int tup_num, int field_num) {
    const KXcellValue *cell = checked_cell(res, tup_num, field_num);
    return cell != nullptr && cell->cellLength != -1 ? cell->cellLength : 0;
}

int KLgetisnull(const KXresult *res, int tup_num, int field_num) {
    const KXcellValue *cell = checked_cell(res, tup_num, field_num);
    return cell == nullptr || cell->cellLength == -1 ? 1 : 0;
}

// ===========================================================================
// Query execution
// ===========================================================================

// Ends a COPY IN under protocol 3.0; weak, so that the library links before
// the COPY module is there.
extern "C" int KLputCopyEnd(KXconn *conn, const char *errormsg) __attribute__((weak));

namespace {

constexpr int kMaxParams = 65535;
// "set client_encoding to '...'" is built in this many bytes, and the quoted
// name may take at most kMaxEncodingLiteral of them.
constexpr size_t kEncodingCommandSize = 128;
constexpr size_t kMaxEncodingLiteral = 100;

void parseInput(KXconn *conn) {
    if (klProtocolMajor(conn->protoVersion) <= 2)
        klParseInput2(conn);
    else
        klParseInput3(conn);
}

// Common precondition of the three senders.
bool KLsendQueryStart(KXconn *conn) {
    if (conn == nullptr) return false;
    resetKLExpBuffer(&conn->errorText);
    if (conn->connStatus != KXCONN_READY) {
        printfKLExpBuffer(&conn->errorText, "no connection to the server\n");
        return false;
    }
    if (conn->queryState != KXQUERY_IDLE) {
        printfKLExpBuffer(&conn->errorText, "another command is already in progress\n");
        return false;
    }
    // Nothing is pending while idle; whatever a broken exchange left goes.
    klClearAsyncResult(conn);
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
        printfKLExpBuffer(&conn->errorText, "number of parameters must be between 0 and %d\n",
                          kMaxParams);
        return false;
    }
    if (values == nullptr || formats == nullptr) return true;
    for (int i = 0; i < nParams; ++i) {
        if (values[i] == nullptr || formats[i] == 0) continue;
        if (lengths == nullptr) {
            printfKLExpBuffer(&conn->errorText,
                              "parameter %d is binary but no parameter lengths were given\n",
                              i + 1);
            return false;
        }
        if (lengths[i] < 0) {
            printfKLExpBuffer(&conn->errorText, "parameter %d has a negative length\n", i + 1);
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
        printfKLExpBuffer(&conn->errorText, "function requires at least protocol version 3.0\n");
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

// Flushes, waiting for the socket to take more while a non-blocking
// connection leaves data queued. False on failure.
bool flushAll(KXconn *conn) {
    for (;;) {
        int rc = klFlush(conn);
        if (rc <= 0) return rc == 0;
        if (klWait(false, true, conn) != 0) return false;
    }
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
            if (!v3 || KLputCopyEnd == nullptr) {
                printfKLExpBuffer(&conn->errorText, "COPY IN state must be terminated first\n");
                return false;
            }
            if (KLputCopyEnd(conn, "COPY terminated by new KLexec") < 0) return false;
        } else if (status == KXRES_COPY_OUT) {
            if (!v3) {
                printfKLExpBuffer(&conn->errorText, "COPY OUT state must be terminated first\n");
                return false;
            }
            // The parser skips the rest of the data up to the command's end.
            conn->queryState = KXQUERY_BUSY;
        }
        if (conn->connStatus == KXCONN_FAILED) return false;
    }
    return true;
}

// The last result of the command; a run of errors comes back as one.
KXresult *KLexecFinish(KXconn *conn) {
    KXresult *held = nullptr;
    while (KXresult *res = KLgetResult(conn)) {
        if (held != nullptr && held->execStatus == KXRES_FATAL_ERROR &&
            res->execStatus == KXRES_FATAL_ERROR) {
            klCatenateResultError(held, res->resultError);
            KLclear(res);
            printfKLExpBuffer(&conn->errorText, "%s", KLresultErrorMessage(held));
        } else {
            KLclear(held);
            held = res;
        }
        if (held->execStatus == KXRES_COPY_IN || held->execStatus == KXRES_COPY_OUT ||
            conn->connStatus == KXCONN_FAILED)
            break;
    }
    return held;
}

// A COPY state answers with its pending COPY result, or with a new one.
KXresult *copyResult(KXconn *conn, ExecStatusType status) {
    if (conn->pendingResult != nullptr && conn->pendingResult->execStatus == status)
        return klPrepareAsyncResult(conn);
    return KLmakeEmptyKXresult(conn, status);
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

void klHandleSendFailure(KXconn *conn) {
    // The server may have said why before it went away.
    while (klReadData(conn) > 0) {
    }
    parseInput(conn);
}

int KLsendQuery(KXconn *conn, const char *query) {
    if (!KLsendQueryStart(conn)) return 0;
    if (query == nullptr) {
        printfKLExpBuffer(&conn->errorText, "command string is a null pointer\n");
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
        printfKLExpBuffer(&conn->errorText, "command string is a null pointer\n");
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
        printfKLExpBuffer(&conn->errorText, "statement name is a null pointer\n");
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
    parseInput(conn);
    return conn->queryState == KXQUERY_BUSY ? 1 : 0;
}

KXresult *KLgetResult(KXconn *conn) {
    if (conn == nullptr) return nullptr;
    parseInput(conn);
    while (conn->queryState == KXQUERY_BUSY) {
        if (!flushAll(conn) || klWait(true, false, conn) != 0 || klReadData(conn) < 0) {
            klSaveErrorResult(conn);
            conn->queryState = KXQUERY_IDLE;
            return klPrepareAsyncResult(conn);
        }
        parseInput(conn);
    }
    switch (conn->queryState) {
        case KXQUERY_IDLE:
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
            printfKLExpBuffer(&conn->errorText, "unexpected asyncStatus: %d\n",
                              static_cast<int>(conn->queryState));
            return KLmakeEmptyKXresult(conn, KXRES_FATAL_ERROR);
    }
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
    parseInput(conn);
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
        printfKLExpBuffer(&conn->errorText, "invalid encoding name \"%s\"\n", encoding);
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
        klNoteClientEncoding(conn->clientEncoding);
    }
    KLclear(res);
    return ok ? 0 : -1;
}
