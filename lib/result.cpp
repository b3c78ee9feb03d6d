// The result object: block storage, construction, the result under
// construction on a connection, the library's own notices, and the
// accessors applications read results with.
#include "kl_result.h"

#include "kl_buffer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

// Each result keeps its strings and fields in a chain of malloc'd blocks linked through their
// first word. klResultAlloc carves pieces from these blocks, and KLclear frees them all at once;
// the row pointer array is grown separately by klGrowRows. A connection builds one result at a
// time in pendingResult: klSaveErrorResult turns it into an error, and klPrepareAsyncResult
// detaches it and copies its error text to the connection. Library notices are built as nonfatal
// results with 'M' and 'S' fields and passed to the notice receiver. The accessors check their
// indices, report a bad one as such a notice, and return a zero value; KLresStatus indexes the
// name table below by status value.
const char *const kxresStatus[] = {"KXRES_EMPTY_QUERY",    "KXRES_COMMAND_OK", "KXRES_TUPLES_OK",
                                   "KXRES_COPY_OUT",       "KXRES_COPY_IN",    "KXRES_BAD_RESPONSE",
                                   "KXRES_NONFATAL_ERROR", "KXRES_FATAL_ERROR"};

namespace {

// Each block starts with a link word to the next older block.
constexpr size_t kLinkSize = sizeof(char *);
// Bytes of a standard block left for data once its link word is taken.
constexpr int32_t kSmallBlockSpace = static_cast<int32_t>(kResultBlockSize - kLinkSize);
// Row pointer array: first size, and the most slots it may ever have.
constexpr int32_t kFirstRowCapacity = 128;
// klGrowRows doubles the capacity until it passes half of this limit, then jumps straight to the
// limit.
constexpr int32_t kMaxRowCapacity = INT_MAX;
// vsnprintf cuts notice text off at this size less one, keeping the NUL.
constexpr size_t kNoticeSize = 1024;
// Room for up to 23 object id digits plus the NUL.
constexpr size_t kOidStatusSize = 24;

// Fixed text returned through char * results; callers must not write to it.
char *const kEmptyText = const_cast<char *>("");

// Returns the block that this block's link word points to, or nullptr at the oldest end of the
// chain.
char *next_block(char *block) {
    char *next;
    memcpy(&next, block, kLinkSize);
    return next;
}

void set_next_block(char *block, char *next) {
    memcpy(block, &next, kLinkSize);
}

// The chain runs newest first, and the newest blocks lie at the top of the
// heap: freeing them first would hand the top back to the system block by
// block. The links are reversed in place (no allocation) and the blocks go
// oldest first, so the allocator merges them as they come.
void free_blocks_oldest_first(char *block) {
    // First pass reverses the links. A chain C->B->A becomes A->B->C, and oldest ends at A.
    char *oldest = nullptr;
    while (block != nullptr) {
        char *next = next_block(block);
        set_next_block(block, oldest);
        oldest = block;
        block = next;
    }
    // Each link is read before the block holding it is freed.
    while (oldest != nullptr) {
        char *newer = next_block(oldest);
        free(oldest);
        oldest = newer;
    }
}

// Slow path of klResultAlloc: the request does not fit in the head block.
[[gnu::noinline]] void *alloc_new_block(KXresult *res, size_t n) {
    // A large request gets a block of exactly its own size rather than taking most of a standard
    // block.
    if (n >= kResultOwnBlockThreshold) {
        // Keeps kLinkSize + n within INT_MAX, so the malloc size cannot wrap.
        if (n > INT_MAX - kLinkSize) return nullptr;  // same answer as out of memory
        auto *block = static_cast<char *>(malloc(kLinkSize + n));
        if (block == nullptr) return nullptr;
        if (res->blockHead != nullptr) {
            // Behind the head, so the head keeps its free space.
            set_next_block(block, next_block(res->blockHead));
            // The new block is linked into the chain so that KLclear still frees it, but no later
            // carving touches it.
            set_next_block(res->blockHead, block);
        } else {
            // A head with no free space: the next small request starts a fresh block.
            set_next_block(block, nullptr);
            // Offset and space 0 make the next carve fail, so the next small request allocates a
            // standard block.
            res->blockHead = block;
            res->blockOffset = 0;
            res->blockSpace = 0;
        }
        return block + kLinkSize;
    }
    // A fresh standard block becomes the head. Whatever space the old head had left is no longer
    // carved from.
    auto *block = static_cast<char *>(malloc(kResultBlockSize));
    if (block == nullptr) return nullptr;
    set_next_block(block, res->blockHead);
    res->blockHead = block;
    // Example with an 8-byte link and n = 40: the data spans offsets 8 to 48, the next carve
    // starts at 48, and blockSpace becomes kSmallBlockSpace - 40.
    res->blockOffset = static_cast<int32_t>(kLinkSize + n);
    res->blockSpace = static_cast<int32_t>(kSmallBlockSpace - n);
    return block + kLinkSize;
}

}  // namespace

// Returns 1 after switching rows to a larger array. Returns 0 when the capacity is already at the
// limit or realloc fails; on failure realloc leaves the old array, so rows and rowCapacity stay as
// they were.
int klGrowRows(KXresult *res) {
    int32_t capacity = res->rowCapacity;
    if (capacity >= kMaxRowCapacity) return 0;
    // Examples: 0 becomes 128 and 128 becomes 256. Any capacity above 1073741823 (INT_MAX / 2)
    // becomes INT_MAX.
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

namespace {

// Returns 1 for an existing column. A bad index is reported through the result's notice hooks and
// gives 0; with no columns the notice shows the range 0..-1. A null result gives 0 with no notice.
int check_field_number(const KXresult *res, int column) {
    if (res == nullptr) return 0;
    if (column < 0 || column >= res->columnCount) {
        klInternalNotice(&res->resultHandlers, "column number %d is out of range 0..%d", column,
                         res->columnCount - 1);
        return 0;
    }
    return 1;
}

// The row is checked first, so a bad row and a bad column together produce only the row notice.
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
    // Value is the field's type with const and reference removed, so a bad index or a result
    // without descriptors yields 0 or nullptr.
    if (!check_field_number(res, column) || res->columns == nullptr) return Value{};
    return res->columns[column].*Field;
}

// The rows array is indexed only after both checks pass.
const KXcellValue *checked_cell(const KXresult *res, int row, int column) {
    if (!check_tuple_field_number(res, row, column)) return nullptr;
    return &res->rows[row][column];
}

// Folds a column name the way the server folds an identifier: lower case
// outside double quotes, a doubled quote inside them stands for one quote.
void fold_column_name(const char *name, char *out) {
    // The output is never longer than the input, so a buffer of strlen + 1 is enough. Trace: input
    // Ab"Cd""e" gives abCd"e. Letters outside quotes go to lower case, the quoted part keeps its
    // case, and the doubled quote becomes one.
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

// An INSERT tag carries an object id, then a blank, then the row count.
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

// calloc zeroes every field, so the result starts with no rows, columns, blocks or error. With a
// connection it copies the notice hooks and encoding, and for a status past KXRES_COPY_IN it also
// takes the connection's current error text.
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

// Everything handed out from the blocks, such as error text, fields and names, becomes invalid
// here. A null result is ignored.
void KLclear(KXresult *res) {
    if (res == nullptr) return;
    free_blocks_oldest_first(res->blockHead);
    free(res->rows);
    free(res);
}

void *klResultAlloc(KXresult *res, size_t nBytes, bool aligned) {
    if (res == nullptr) return nullptr;
    // Zero-byte requests all share the result's emptyValue member and use no block space.
    if (nBytes == 0) return &res->emptyValue;
    if (aligned) klResultAlignHead(res);
    if (void *space = klResultCarveHead(res, nBytes)) return space;
    return alloc_new_block(res, nBytes);
}

char *klResultStrdup(KXresult *res, const char *str) {
    // str must not be null. The copy lasts until KLclear.
    size_t size = strlen(str) + 1;
    auto *copy = static_cast<char *>(klResultAlloc(res, size, false));
    if (copy != nullptr) memcpy(copy, str, size);
    return copy;
}

void klSetResultError(KXresult *res, const char *msg) {
    if (res == nullptr) return;
    // A null or empty msg clears the error. Block memory is never freed piece by piece, so the old
    // text stays allocated until KLclear.
    res->resultError = (msg == nullptr || *msg == '\0') ? nullptr : klResultStrdup(res, msg);
}

void klCatenateResultError(KXresult *res, const char *msg) {
    if (res == nullptr || msg == nullptr) return;
    KLlocalBuffer joined;
    if (res->resultError != nullptr) appendKLExpBufferStr(joined.get(), res->resultError);
    appendKLExpBufferStr(joined.get(), msg);
    // The joined text is copied into the result's own blocks, so it does not depend on the scratch
    // buffer.
    klSetResultError(res, joined.get()->text);
}

// The node holds its text inline after its header, and a failed allocation drops the field without
// a trace. Fields are pushed in front of the list, so KLresultErrorField finds the newest field
// with a given code.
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
    // pendingRow is reset together with the freed result.
    conn->pendingRow = nullptr;
}

void klSaveErrorResult(KXconn *conn) {
    KXresult *pending = conn->pendingResult;
    // An error result already under construction keeps its status and gets the connection's text
    // added at its end. Any other pending result is discarded and replaced by a fatal error
    // carrying that text.
    if (klHoldsError(pending)) {
        klCatenateResultError(pending, conn->errorText.text);
        return;
    }
    klClearAsyncResult(conn);
    conn->pendingResult = KLmakeEmptyKXresult(conn, KXRES_FATAL_ERROR);
}

KXresult *klPrepareAsyncResult(KXconn *conn) {
    KXresult *res = conn->pendingResult;
    // With nothing pending, the caller gets a fresh fatal error built from the connection's text.
    // Either way the caller now owns the returned result.
    if (res == nullptr) return KLmakeEmptyKXresult(conn, KXRES_FATAL_ERROR);
    conn->pendingResult = nullptr;
    conn->pendingRow = nullptr;
    if (res->resultError == nullptr) {
        klClearErrorText(conn);
        return res;
    }
    // The connection's error text is replaced by the result's, so both report the same message.
    resetKLExpBuffer(&conn->errorText);
    appendKLExpBufferStr(&conn->errorText, res->resultError);
    return res;
}

void klClearErrorText(KXconn *conn) {
    // Results the server sent before it went away may still be handed over.
    if (conn->connStatus != KXCONN_FAILED) resetKLExpBuffer(&conn->errorText);
}

namespace {

__attribute__((format(printf, 2, 0))) ResultHandle makeNotice(const KXnoticeHandlers *hooks,
                                                              const char *fmt, va_list args) {
    // Without a receiver nothing is formatted or allocated, and klInternalNotice ends there.
    if (hooks->noticeReceiver == nullptr) return nullptr;
    char text[kNoticeSize];
    // A negative return means the format failed; text that is too long is only cut off.
    if (vsnprintf(text, sizeof text, fmt, args) < 0) return nullptr;

    // The result is built without a connection and then given the caller's hooks, so
    // klDeliverNotice reaches the same receiver.
    ResultHandle res(KLmakeEmptyKXresult(nullptr, KXRES_NONFATAL_ERROR));
    if (res == nullptr) return nullptr;
    res->resultHandlers = *hooks;
    klSaveMessageField(res.get(), 'M', text);
    klSaveMessageField(res.get(), 'S', "NOTICE");
    size_t len = strlen(text);
    // The error message is the text plus a newline. For text "x" (len 1), 3 bytes are written:
    // 'x', '\n', '\0'.
    auto *error = static_cast<char *>(klResultAlloc(res.get(), len + 2, false));
    if (error != nullptr) {
        memcpy(error, text, len);
        error[len] = '\n';
        error[len + 1] = '\0';
        res->resultError = error;
    }
    return res;
}

}  // namespace

ResultHandle klMakeNotice(const KXnoticeHandlers *hooks, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ResultHandle res = makeNotice(hooks, fmt, args);
    va_end(args);
    return res;
}

void klInternalNotice(const KXnoticeHandlers *hooks, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ResultHandle res = makeNotice(hooks, fmt, args);
    va_end(args);
    klDeliverNotice(std::move(res));
}

void klDeliverNotice(ResultHandle notice) {
    if (notice == nullptr) return;
    const KXnoticeHandlers &hooks = notice->resultHandlers;
    // The hooks come from the notice itself. The receiver is called with its registered argument.
    if (hooks.noticeReceiver != nullptr) hooks.noticeReceiver(hooks.receiverArg, notice.get());
}

ExecStatusType KLresultStatus(const KXresult *res) {
    // A null result reads as a fatal error.
    return res != nullptr ? res->execStatus : KXRES_FATAL_ERROR;
}

char *KLresStatus(ExecStatusType status) {
    constexpr unsigned int kCount = sizeof kxresStatus / sizeof kxresStatus[0];
    // The cast to unsigned sends a negative status into the bounds check too.
    if (static_cast<unsigned int>(status) >= kCount)
        return const_cast<char *>("invalid ExecStatusType code");
    return const_cast<char *>(kxresStatus[status]);
}

char *KLresultErrorMessage(const KXresult *res) {
    // Never returns null: a result without an error gives empty text.
    return res != nullptr && res->resultError != nullptr ? res->resultError : kEmptyText;
}

char *KLresultErrorField(const KXresult *res, int fieldcode) {
    if (res == nullptr) return nullptr;
    // Walks newest first and returns the first field with the matching code. Its text lasts until
    // KLclear.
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

// Folding means Foo matches column foo, while "Foo" matches only Foo. Returns the first matching
// index. Returns -1 for no match, a null result, a null or empty name, no descriptors, or failed
// allocation.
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
    // Per thread: the text outlives the result, and no other thread's call
    // overwrites it.
    thread_local char oidText[kOidStatusSize];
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
    // For INSERT 0 5, strtoul stops at the blank and end points at it, so the id is 0.
    unsigned long oid = strtoul(res->commandTag + kInsertPrefix.size(), &end, 10);
    // unsigned long is wider than an object id here: the range check is ours too.
    if ((*end != ' ' && *end != '\0') || errno == ERANGE || oid > UINT32_MAX) return 0;
    return static_cast<ObjectId>(oid);
}

// Returns a pointer into commandTag where the row count starts. For INSERT 0 5 the blank is found
// at index 8 and count is 9, giving "5". For DELETE 3, count is 7, giving "3". Any other tag gives
// empty text with no notice.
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
    // A tag that ends right after its prefix or its object id has no count, for example a bare
    // "DELETE ".
    if (count == tag.size()) {
        klInternalNotice(&res->resultHandlers, "could not interpret result from server: %s",
                         res->commandTag);
        return kEmptyText;
    }
    return res->commandTag + count;
}

char *KLgetvalue(const KXresult *res, int tup_num, int field_num) {
    const KXcellValue *cell = checked_cell(res, tup_num, field_num);
    // A bad index gives nullptr, not empty text.
    return cell != nullptr ? cell->cellData : nullptr;
}

int KLgetlength(const KXresult *res, int tup_num, int field_num) {
    const KXcellValue *cell = checked_cell(res, tup_num, field_num);
    // A null cell is stored with length -1 and reads as length 0, as does a bad index.
    return cell != nullptr && cell->cellLength != -1 ? cell->cellLength : 0;
}

int KLgetisnull(const KXresult *res, int tup_num, int field_num) {
    const KXcellValue *cell = checked_cell(res, tup_num, field_num);
    // A bad index also counts as null and gives 1.
    return cell == nullptr || cell->cellLength == -1 ? 1 : 0;
}
