/*
 * Exercises the result object: construction with and without a connection, the neutral answers
 * every accessor gives a NULL result, the block allocator that carves small requests out of a
 * shared head block and gives big ones a block of their own, the growing row pointer array, column
 * and cell access with out-of-range notices, the command tag readers, error fields and texts,
 * library notices, and the connection helpers that save, hand over and drop a pending result. Each
 * result is held in a ResultPtr so that KLclear frees its whole block chain at scope end. Notices
 * are collected by record_notice, which listen installs as a result's own receiver.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kl_connect.h"
#include "kl_result.h"

namespace {

using ResultPtr = std::unique_ptr<KXresult, decltype(&KLclear)>;

// Results made without conn have no notice handlers, so bad accesses on them stay silent; with
// conn they take the connection's handlers.
ResultPtr make_result(ExecStatusType status, KXconn *conn = nullptr) {
    return ResultPtr(KLmakeEmptyKXresult(conn, status), KLclear);
}

// What a notice receiver saw of one notice.
struct Notice {
    std::string text;  // the error text
    std::string message;
    std::string severity;
    // Code of the first field in the result's error list, or '-' when the list is empty; since the
    // list is newest first, this is the field saved last.
    char newestField;
    ExecStatusType status;
};

// arg must point to a std::vector<Notice>. A missing M or S field becomes "(none)", so a
// std::string is never built from nullptr.
void record_notice(void *arg, const KXresult *res) {
    const char *message = KLresultErrorField(res, 'M');
    const char *severity = KLresultErrorField(res, 'S');
    static_cast<std::vector<Notice> *>(arg)->push_back(
        {KLresultErrorMessage(res), message != nullptr ? message : "(none)",
         severity != nullptr ? severity : "(none)",
         res->errorFields != nullptr ? res->errorFields->fieldCode : '-', KLresultStatus(res)});
}

// Sets only this result's handlers; the vector must outlive every call on res that can raise a
// notice.
void listen(KXresult *res, std::vector<Notice> *notices) {
    res->resultHandlers.noticeReceiver = record_notice;
    res->resultHandlers.receiverArg = notices;
}

// A result with text columns and rows, built as the parsers build one;
// nullptr stands for a NULL value. Column i has table 100 + i, table column
// i + 1, type 25 + i, size -1 - i and modifier 4 + i.
ResultPtr make_table(std::vector<const char *> names, std::vector<std::vector<const char *>> rows) {
    ResultPtr res = make_result(KXRES_TUPLES_OK);
    int n = static_cast<int>(names.size());
    res->columnCount = n;
    // The descriptors are taken from the result's own aligned blocks, so KLclear releases them
    // along with everything else.
    res->columns =
        static_cast<KXcolumnDesc *>(klResultAlloc(res.get(), n * sizeof(KXcolumnDesc), true));
    // Worked for i = 1: table 101, table column 2, format 0, type 26, size -2 and modifier 5, the
    // values ColumnsAndCells reads back.
    for (int i = 0; i < n; i++)
        res->columns[i] = {klResultStrdup(res.get(), names[i]),
                           static_cast<ObjectId>(100 + i),
                           i + 1,
                           0,
                           static_cast<ObjectId>(25 + i),
                           -1 - i,
                           4 + i};
    for (const auto &values : rows) {
        auto *row =
            static_cast<KXcellValue *>(klResultAlloc(res.get(), n * sizeof(KXcellValue), true));
        for (int i = 0; i < n; i++) {
            // A NULL cell gets length -1 and points at the result's shared emptyValue; the
            // accessors then give "" and length 0 for it. Other values are copied into the
            // result's blocks with their strlen.
            row[i] = values[i] == nullptr ? KXcellValue{-1, &res->emptyValue}
                                          : KXcellValue{static_cast<int32_t>(strlen(values[i])),
                                                        klResultStrdup(res.get(), values[i])};
        }
        // klAddTuple returns 1 on success and stores only the pointer, so the row itself must live
        // in the result's storage.
        EXPECT_EQ(klAddTuple(res.get(), row), 1);
    }
    return res;
}

// Every block begins with a pointer to the next one; memcpy reads it without relying on the block
// start's alignment.
char *next_block(const char *block) {
    char *next;
    memcpy(&next, block, sizeof next);
    return next;
}

// Counts blocks by following those leading pointers from blockHead until nullptr.
int chain_length(const KXresult *res) {
    int n = 0;
    for (const char *b = res->blockHead; b != nullptr; b = next_block(b)) n++;
    return n;
}

// Usable bytes of a standard block once its leading next pointer is taken off; the expected
// blockSpace values below are measured from it.
constexpr int32_t kSmallSpace = static_cast<int32_t>(kResultBlockSize - sizeof(char *));

// ---------------------------------------------------------------------------
// Construction and the NULL result

TEST(Result, NewResultWithoutConnectionIsEmpty) {
    ResultPtr res = make_result(KXRES_COMMAND_OK);
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_COMMAND_OK);
    EXPECT_EQ(KLntuples(res.get()), 0);
    EXPECT_EQ(KLnfields(res.get()), 0);
    // A new result's tag reads as an empty string, while a NULL result's KLcmdStatus gives
    // nullptr.
    EXPECT_STREQ(KLcmdStatus(res.get()), "");
    EXPECT_STREQ(KLresultErrorMessage(res.get()), "");
    EXPECT_EQ(res->errorFields, nullptr);
    EXPECT_EQ(res->resultHandlers.noticeReceiver, nullptr);
    EXPECT_EQ(res->resultHandlers.noticeProcessor, nullptr);
    EXPECT_EQ(res->resultEncoding, 0);
    EXPECT_EQ(res->blockHead, nullptr);
    EXPECT_EQ(res->rows, nullptr);
}

// Each accessor must take a NULL result without crashing and give its neutral answer: fatal
// status, empty texts, zero counts, -1 for a name lookup, and 1 from KLgetisnull, so the missing
// cell reads as a null.
TEST(Result, NullResultAnswersEveryAccessor) {
    EXPECT_EQ(KLresultStatus(nullptr), KXRES_FATAL_ERROR);
    EXPECT_STREQ(KLresultErrorMessage(nullptr), "");
    EXPECT_EQ(KLresultErrorField(nullptr, 'M'), nullptr);
    EXPECT_EQ(KLntuples(nullptr), 0);
    EXPECT_EQ(KLnfields(nullptr), 0);
    EXPECT_EQ(KLbinaryTuples(nullptr), 0);
    EXPECT_EQ(KLfname(nullptr, 0), nullptr);
    EXPECT_EQ(KLfnumber(nullptr, "a"), -1);
    EXPECT_EQ(KLftable(nullptr, 0), 0u);
    EXPECT_EQ(KLftablecol(nullptr, 0), 0);
    EXPECT_EQ(KLfformat(nullptr, 0), 0);
    EXPECT_EQ(KLftype(nullptr, 0), 0u);
    EXPECT_EQ(KLfsize(nullptr, 0), 0);
    EXPECT_EQ(KLfmod(nullptr, 0), 0);
    EXPECT_EQ(KLcmdStatus(nullptr), nullptr);
    EXPECT_STREQ(KLoidStatus(nullptr), "");
    EXPECT_EQ(KLoidValue(nullptr), 0u);
    EXPECT_STREQ(KLcmdTuples(nullptr), "");
    EXPECT_EQ(KLgetvalue(nullptr, 0, 0), nullptr);
    EXPECT_EQ(KLgetlength(nullptr, 0, 0), 0);
    EXPECT_EQ(KLgetisnull(nullptr, 0, 0), 1);
    // KLclear must accept nullptr and do nothing.
    KLclear(nullptr);
}

// Every code within the enum maps to its kxresStatus entry; 8 and -1 lie outside the table and get
// the fixed invalid text.
TEST(Result, StatusNames) {
    for (int s = KXRES_EMPTY_QUERY; s <= KXRES_FATAL_ERROR; s++)
        EXPECT_STREQ(KLresStatus(static_cast<ExecStatusType>(s)), kxresStatus[s]);
    EXPECT_STREQ(kxresStatus[KXRES_TUPLES_OK], "KXRES_TUPLES_OK");
    EXPECT_STREQ(kxresStatus[KXRES_NONFATAL_ERROR], "KXRES_NONFATAL_ERROR");
    EXPECT_STREQ(KLresStatus(static_cast<ExecStatusType>(8)), "invalid ExecStatusType code");
    EXPECT_STREQ(KLresStatus(static_cast<ExecStatusType>(-1)), "invalid ExecStatusType code");
}

// ---------------------------------------------------------------------------
// Block storage

TEST(ResultBlocks, ZeroByteRequestUsesNoSpace) {
    ResultPtr res = make_result(KXRES_TUPLES_OK);
    // A zero-byte request, aligned or not, gets the address of the result's emptyValue, and no
    // block is made for it.
    EXPECT_EQ(klResultAlloc(res.get(), 0, false), &res->emptyValue);
    EXPECT_EQ(klResultAlloc(res.get(), 0, true), &res->emptyValue);
    EXPECT_EQ(res->blockHead, nullptr);
    // A NULL result gets nullptr.
    EXPECT_EQ(klResultAlloc(nullptr, 8, true), nullptr);
}

TEST(ResultBlocks, AlignedRequestSkipsToTheNextBoundary) {
    ResultPtr res = make_result(KXRES_TUPLES_OK);
    auto *text = static_cast<char *>(klResultAlloc(res.get(), 10, false));
    // The first request makes the head block; its space starts right after the block's next
    // pointer.
    EXPECT_EQ(text, res->blockHead + sizeof(char *));
    auto *record = static_cast<char *>(klResultAlloc(res.get(), 8, true));
    EXPECT_EQ(record - text, 16);  // 10 bytes, then 6 skipped to the 8-byte boundary
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record) % kResultAlign, 0u);
    // Used so far: 10 + 6 skipped + 8 = 24 bytes of kSmallSpace.
    EXPECT_EQ(res->blockSpace, kSmallSpace - 24);
    EXPECT_EQ(klResultAlloc(res.get(), 3, false), record + 8);  // unaligned: no skip
}

TEST(ResultBlocks, LargeRequestOnAFreshResultLeavesNoSpaceInTheHead) {
    ResultPtr res = make_result(KXRES_TUPLES_OK);
    // 1024 bytes on a result with no blocks get a block of their own that becomes the head with no
    // free space, so the next small request has to open a new block.
    auto *big = static_cast<char *>(klResultAlloc(res.get(), 1024, false));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(res->blockHead, big - sizeof(char *));
    EXPECT_EQ(res->blockSpace, 0);
    // The one-byte request opens a fresh standard head in front of the big block, leaving
    // kSmallSpace - 1, and the chain now holds two blocks.
    klResultAlloc(res.get(), 1, true);
    EXPECT_NE(res->blockHead, big - sizeof(char *));
    EXPECT_EQ(res->blockSpace, kSmallSpace - 1);
    EXPECT_EQ(chain_length(res.get()), 2);
}

// Leaves 100 bytes free in a head block and returns the start of its space.
char *fill_head_but_100(KXresult *res) {
    // 1000 + (kSmallSpace - 1100) = kSmallSpace - 100 bytes used, both unaligned, so nothing is
    // skipped and exactly 100 bytes stay free.
    auto *first = static_cast<char *>(klResultAlloc(res, 1000, false));
    klResultAlloc(res, kSmallSpace - 1100, false);
    EXPECT_EQ(res->blockSpace, 100);
    return first;
}

// With 100 bytes free in the head, only a request below the threshold gives
// them up.
TEST(ResultBlocks, OwnBlockKeepsTheHeadsFreeSpace) {
    ResultPtr res = make_result(KXRES_TUPLES_OK);
    char *first = fill_head_but_100(res.get());
    char *head = res->blockHead;

    // 1024 bytes get their own block, linked right behind the head, so the head and its 100 free
    // bytes stay current.
    auto *big = static_cast<char *>(klResultAlloc(res.get(), 1024, false));
    EXPECT_EQ(res->blockHead, head);
    EXPECT_EQ(next_block(head), big - sizeof(char *));
    EXPECT_EQ(res->blockSpace, 100);
    // The next 100 bytes start at offset 1000 + kSmallSpace - 1100 from first and fill the head
    // exactly.
    EXPECT_EQ(klResultAlloc(res.get(), 100, false), first + kSmallSpace - 100);
    EXPECT_EQ(res->blockSpace, 0);

    ResultPtr other = make_result(KXRES_TUPLES_OK);
    fill_head_but_100(other.get());
    head = other->blockHead;
    // 1023 bytes fall below the cutoff: the 100 free bytes are given up, and a fresh standard head
    // takes the request with the old head behind it.
    klResultAlloc(other.get(), 1023, false);
    EXPECT_NE(other->blockHead, head);
    EXPECT_EQ(next_block(other->blockHead), head);
    EXPECT_EQ(other->blockSpace, kSmallSpace - 1023);
}

// Requests of INT_MAX bytes or more give nullptr before any block is made, SIZE_MAX with alignment
// as well.
TEST(ResultBlocks, RequestPastIntMaxFailsAsOutOfMemory) {
    ResultPtr res = make_result(KXRES_TUPLES_OK);
    EXPECT_EQ(klResultAlloc(res.get(), size_t{INT_MAX}, false), nullptr);
    EXPECT_EQ(klResultAlloc(res.get(), SIZE_MAX, true), nullptr);
    EXPECT_EQ(res->blockHead, nullptr);
}

// Chains of every shape for KLclear to release; the sanitize build's leak
// and double-free checks see whether each block went exactly once.
TEST(ResultBlocks, ClearReleasesEveryChain) {
    const struct {
        const char *what;
        std::vector<size_t> requests;
    } cases[] = {
        {"no block", {}},
        {"one block of its own", {1500}},
        {"small blocks", std::vector<size_t>(300, 100)},
        {"own blocks behind heads", {100, 2000, 700, 1024, 1023, 4096, 50, 1024, 3000}},
    };
    // Each case gets a fresh result; a row is added after every block so the row array grows
    // beside the chain, and KLclear at the end of each pass must free both.
    for (const auto &c : cases) {
        ResultPtr res = make_result(KXRES_TUPLES_OK);
        KXcellValue cell{};
        for (size_t n : c.requests) {
            ASSERT_NE(klResultAlloc(res.get(), n, true), nullptr) << c.what;
            ASSERT_EQ(klAddTuple(res.get(), &cell), 1);
        }
    }
}

// ---------------------------------------------------------------------------
// Rows

TEST(ResultRows, PointerArrayGrowsFrom128ByDoubling) {
    ResultPtr res = make_result(KXRES_TUPLES_OK);
    // The cells live outside the result; the test checks only which pointers are stored.
    KXcellValue cells[600];
    const struct {
        int rows;
        int capacity;
    } steps[] = {{1, 128}, {128, 128}, {129, 256}, {256, 256}, {257, 512}, {513, 1024}};
    for (const auto &step : steps) {
        while (res->rowCount < step.rows)
            ASSERT_EQ(klAddTuple(res.get(), &cells[res->rowCount]), 1);
        EXPECT_EQ(res->rowCapacity, step.capacity) << "after " << step.rows << " rows";
    }
    // Growing keeps every earlier pointer in its place and order.
    for (int i = 0; i < res->rowCount; i++) ASSERT_EQ(res->rows[i], &cells[i]);
}

// The slot count never wraps: a full array at INT_MAX slots is out of memory.
TEST(ResultRows, NoRowPastIntMax) {
    ResultPtr res = make_result(KXRES_TUPLES_OK);
    // Both counts are forced to the limit with no array behind them; doubling cannot go past
    // INT_MAX, so klAddTuple returns 0 and leaves all three fields as they were.
    res->rowCount = INT_MAX;
    res->rowCapacity = INT_MAX;
    KXcellValue cell;
    EXPECT_EQ(klAddTuple(res.get(), &cell), 0);
    EXPECT_EQ(res->rowCount, INT_MAX);
    EXPECT_EQ(res->rowCapacity, INT_MAX);
    EXPECT_EQ(res->rows, nullptr);
    // Puts back counts that match the absent array before KLclear runs.
    res->rowCount = res->rowCapacity = 0;
}

// ---------------------------------------------------------------------------
// Accessors

TEST(ResultAccess, ColumnsAndCells) {
    ResultPtr res = make_table({"id", "name"}, {{"1", "one"}, {"2", nullptr}});
    EXPECT_EQ(KLntuples(res.get()), 2);
    EXPECT_EQ(KLnfields(res.get()), 2);
    EXPECT_STREQ(KLfname(res.get(), 1), "name");
    // The expected numbers follow make_table's pattern for column 1.
    EXPECT_EQ(KLftable(res.get(), 1), 101u);
    EXPECT_EQ(KLftablecol(res.get(), 1), 2);
    EXPECT_EQ(KLfformat(res.get(), 1), 0);
    EXPECT_EQ(KLftype(res.get(), 1), 26u);
    EXPECT_EQ(KLfsize(res.get(), 1), -2);
    EXPECT_EQ(KLfmod(res.get(), 1), 5);
    EXPECT_STREQ(KLgetvalue(res.get(), 0, 1), "one");
    EXPECT_EQ(KLgetlength(res.get(), 0, 1), 3);
    EXPECT_EQ(KLgetisnull(res.get(), 0, 1), 0);
    // A NULL value.
    EXPECT_STREQ(KLgetvalue(res.get(), 1, 1), "");
    EXPECT_EQ(KLgetlength(res.get(), 1, 1), 0);
    EXPECT_EQ(KLgetisnull(res.get(), 1, 1), 1);
}

TEST(ResultAccess, BadIndexesRaiseNoticesThroughTheResultsHandlers) {
    ResultPtr res = make_table({"a", "b"}, {{"x", "y"}, {"x", "y"}, {"x", "y"}});
    // none has one column and no rows, so its row range prints as 0..-1.
    ResultPtr none = make_table({"a"}, {});
    std::vector<Notice> notices;
    listen(res.get(), &notices);
    listen(none.get(), &notices);
    // Turns a nullptr answer into "NULL" so each case can compare strings.
    auto show = [](const char *p) { return p != nullptr ? std::string(p) : "NULL"; };

    const struct {
        std::function<std::string()> call;
        std::string answer;
        std::string notice;
    } cases[] = {
        {[&] { return show(KLgetvalue(res.get(), 3, 0)); }, "NULL",
         "row number 3 is out of range 0..2"},
        {[&] { return std::to_string(KLgetisnull(res.get(), 0, 2)); }, "1",
         "column number 2 is out of range 0..1"},
        {[&] { return std::to_string(KLgetlength(res.get(), -1, 0)); }, "0",
         "row number -1 is out of range 0..2"},
        {[&] { return show(KLgetvalue(none.get(), 0, 0)); }, "NULL",
         "row number 0 is out of range 0..-1"},
        {[&] { return show(KLfname(res.get(), 2)); }, "NULL",
         "column number 2 is out of range 0..1"},
        {[&] { return std::to_string(KLftype(res.get(), -1)); }, "0",
         "column number -1 is out of range 0..1"},
        {[&] { return std::to_string(KLfmod(res.get(), 5)); }, "0",
         "column number 5 is out of range 0..1"},
    };
    // Each bad index must give the neutral answer and raise exactly one notice at nonfatal status,
    // whose full text ends in a newline and whose M field does not.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.notice);
        notices.clear();
        EXPECT_EQ(c.call(), c.answer);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].text, c.notice + "\n");
        EXPECT_EQ(notices[0].message, c.notice);
        EXPECT_EQ(notices[0].status, KXRES_NONFATAL_ERROR);
    }

    // A result made without a connection has no receiver: bad indexes are silent.
    ResultPtr silent = make_table({"a"}, {});
    // Row 0 of an empty table and column 1 of a one-column table are both out of range, yet
    // nothing is recorded since this result has no receiver.
    EXPECT_EQ(KLgetvalue(silent.get(), 0, 0), nullptr);
    EXPECT_EQ(KLfname(silent.get(), 1), nullptr);
}

TEST(ResultAccess, ColumnAccessorsWithoutDescriptorsAnswerZero) {
    // The count claims a column while columns is null; the accessors still answer as for a missing
    // column, and the count is put back before KLclear.
    ResultPtr res = make_result(KXRES_TUPLES_OK);
    res->columnCount = 1;
    EXPECT_EQ(KLfname(res.get(), 0), nullptr);
    EXPECT_EQ(KLftype(res.get(), 0), 0u);
    EXPECT_EQ(KLfnumber(res.get(), "a"), -1);
    res->columnCount = 0;
}

// Unquoted letters fold to lower case, so FOO and Foo find "foo"; quoted text keeps its case, a
// doubled quote inside stands for one quote, and an unclosed quote still counts. Worked: "Fo"O is
// quoted Fo plus folded o, which is "Foo", column 1.
TEST(ResultAccess, ColumnNumberByNameFoldsUnquotedLetters) {
    ResultPtr res = make_table({"foo", "Foo", "a\"b", "x y"}, {});
    std::vector<Notice> notices;
    listen(res.get(), &notices);
    const struct {
        const char *name;
        int column;
    } cases[] = {
        {"foo", 0},     {"FOO", 0},        {"Foo", 0},      {"\"foo\"", 0}, {"\"Foo\"", 1},
        {"\"Fo\"O", 1}, {"\"a\"\"b\"", 2}, {"\"a\"\"b", 2},  // unclosed
        {"X Y", 3},     {"\"X Y", -1},     {"bar", -1},     {"", -1},       {nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "NULL");
        EXPECT_EQ(KLfnumber(res.get(), c.name), c.column);
    }
    // Name lookups raise no notices, not even for nullptr or an empty name.
    EXPECT_TRUE(notices.empty());
}

TEST(ResultAccess, CommandTagReaders) {
    const std::string digits30(30, '7');  // more than the 23 an object id text keeps
    // Each row gives the tag, what KLoidStatus, KLoidValue and KLcmdTuples return, and whether a
    // could-not-interpret notice follows. Worked: "INSERT 12x 1" shows the digits "12" but value
    // 0, and so does 4294967296, one past the largest 32-bit id.
    const struct {
        std::string tag;
        std::string oidStatus;
        ObjectId oidValue;
        const char *tuples;
        bool notice;
    } cases[] = {
        {"INSERT 16385 1", "16385", 16385, "1", false},
        {"INSERT 0 12", "0", 0, "12", false},
        {"INSERT 16385", "16385", 16385, "", true},
        {"INSERT 4294967295 1", "4294967295", 4294967295u, "1", false},
        {"INSERT 4294967296 1", "4294967296", 0, "1", false},  // not an object id
        {"INSERT -1 1", "", 0, "1", false},
        {"INSERT 12x 1", "12", 0, "1", false},
        {"INSERT " + digits30, std::string(23, '7'), 0, "", true},
        {"INSERT " + std::string(32, '1'), std::string(23, '1'), 0, "", true},  // 39 chars
        {"UPDATE 7", "", 0, "7", false},
        {"DELETE 3", "", 0, "3", false},
        {"FETCH 0", "", 0, "0", false},
        {"MOVE 5", "", 0, "5", false},
        {"UPDATE ", "", 0, "", true},
        {"SELECT", "", 0, "", false},
        {"", "", 0, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        ResultPtr res = make_result(KXRES_COMMAND_OK);
        std::vector<Notice> notices;
        listen(res.get(), &notices);
        // The tag has to fit in commandTag together with its NUL.
        ASSERT_LT(c.tag.size(), sizeof res->commandTag);
        strcpy(res->commandTag, c.tag.c_str());
        // The field behind the tag reads as "1": a reader that ran past the
        // tag's NUL would find a count there.
        res->allBinary = '1';
        EXPECT_EQ(std::string(KLoidStatus(res.get())), c.oidStatus);
        EXPECT_EQ(KLoidValue(res.get()), c.oidValue);
        EXPECT_STREQ(KLcmdTuples(res.get()), c.tuples);
        ASSERT_EQ(notices.size(), c.notice ? 1u : 0u);
        if (c.notice) {
            EXPECT_EQ(notices[0].text, "could not interpret result from server: " + c.tag + "\n");
        }
        // Reading the tag leaves it as it was.
        EXPECT_STREQ(KLcmdStatus(res.get()), c.tag.c_str());
    }
}

// ---------------------------------------------------------------------------
// Error texts and fields

TEST(ResultErrors, FieldsAreFoundNewestFirst) {
    // Each saved field goes in front of the list, so the later M hides the older one while S is
    // still found.
    ResultPtr res = make_result(KXRES_FATAL_ERROR);
    klSaveMessageField(res.get(), 'M', "old");
    klSaveMessageField(res.get(), 'S', "ERROR");
    klSaveMessageField(res.get(), 'M', "new");
    EXPECT_STREQ(KLresultErrorField(res.get(), 'M'), "new");
    EXPECT_STREQ(KLresultErrorField(res.get(), 'S'), "ERROR");
    EXPECT_EQ(KLresultErrorField(res.get(), 'D'), nullptr);
    // Every field record must sit on a kResultAlign boundary.
    for (KXerrorField *f = res->errorFields; f != nullptr; f = f->nextField)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % kResultAlign, 0u);
}

TEST(ResultErrors, SetAndCatenate) {
    ResultPtr res = make_result(KXRES_FATAL_ERROR);
    klCatenateResultError(res.get(), "first\n");
    EXPECT_STREQ(KLresultErrorMessage(res.get()), "first\n");
    klCatenateResultError(res.get(), "second\n");
    EXPECT_STREQ(KLresultErrorMessage(res.get()), "first\nsecond\n");
    // nullptr appends nothing.
    klCatenateResultError(res.get(), nullptr);
    EXPECT_STREQ(KLresultErrorMessage(res.get()), "first\nsecond\n");
    // Setting an empty text drops the stored error to nullptr instead of keeping an empty string.
    klSetResultError(res.get(), "");
    EXPECT_EQ(res->resultError, nullptr);
    klSetResultError(res.get(), "again\n");
    EXPECT_STREQ(KLresultErrorMessage(res.get()), "again\n");
    // After nullptr the message reads as "".
    klSetResultError(res.get(), nullptr);
    EXPECT_STREQ(KLresultErrorMessage(res.get()), "");
    // Both setters ignore a NULL result.
    klSetResultError(nullptr, "x");
    klCatenateResultError(nullptr, "x");
}

// ---------------------------------------------------------------------------
// Library notices

TEST(LibraryNotice, LongTextIsCutAt1023Characters) {
    std::vector<Notice> notices;
    KXnoticeHandlers hooks{record_notice, &notices, nullptr, nullptr};
    std::string text(2000, 'n');
    // The 2000 characters pass through the %s format and are cut to 1023 before the newline is
    // added.
    klInternalNotice(&hooks, "%s", text.c_str());
    ASSERT_EQ(notices.size(), 1u);
    std::string cut(1023, 'n');
    EXPECT_EQ(notices[0].text, cut + "\n");
    EXPECT_EQ(notices[0].message, cut);
    // The notice carries severity NOTICE, saved last, so S heads the field list.
    EXPECT_EQ(notices[0].severity, "NOTICE");
    EXPECT_EQ(notices[0].newestField, 'S');
    EXPECT_EQ(notices[0].status, KXRES_NONFATAL_ERROR);
}

TEST(LibraryNotice, NothingHappensWithoutAReceiver) {
    // Only the receiver is called directly; with none, the processor set here must never be
    // reached.
    KXnoticeHandlers hooks{nullptr, nullptr,
                           [](void *, const char *) { ADD_FAILURE() << "processor called"; },
                           nullptr};
    klInternalNotice(&hooks, "dropped %d", 1);
}

// ---------------------------------------------------------------------------
// Results on a connection

// Redirects standard error into a temporary file while it lives.
class StderrCapture {
  public:
    // dup keeps the real standard error so the destructor can put it back; the flush before each
    // swap keeps buffered output on its own side.
    StderrCapture() : file_(tmpfile()) {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        fclose(file_);
    }
    // Flushes, then reads the file from its start, so each call returns everything captured so
    // far.
    std::string text() {
        fflush(stderr);
        std::string out;
        char chunk[256];
        rewind(file_);
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, file_)) > 0;) out.append(chunk, n);
        return out;
    }

  private:
    FILE *file_;
    int saved_ = -1;
};

class ConnResult : public testing::Test {
  protected:
    // The connection is made in the member initializer; SetUp stops the test when that gave
    // nullptr.
    void SetUp() override { ASSERT_NE(conn, nullptr); }
    void TearDown() override { freeKXconn(conn); }
    // Replaces the connection's error text with text.
    void set_error(const char *text) { printfKLExpBuffer(&conn->errorText, "%s", text); }

    KXconn *conn = makeEmptyKXconn();
};

// A result made on the connection copies its handlers, receiver argument and encoding; only a
// fatal status copies the error text, and an empty text leaves resultError nullptr.
TEST_F(ConnResult, NewResultCopiesHandlersEncodingAndForErrorsTheErrorText) {
    int arg;
    conn->noticeHandlers.receiverArg = &arg;
    conn->clientEncoding = 6;
    set_error("boom\n");
    ResultPtr fatal = make_result(KXRES_FATAL_ERROR, conn);
    EXPECT_STREQ(KLresultErrorMessage(fatal.get()), "boom\n");
    EXPECT_EQ(fatal->resultEncoding, 6);
    EXPECT_EQ(fatal->resultHandlers.noticeReceiver, conn->noticeHandlers.noticeReceiver);
    EXPECT_EQ(fatal->resultHandlers.receiverArg, &arg);
    EXPECT_EQ(fatal->resultHandlers.noticeProcessor, conn->noticeHandlers.noticeProcessor);

    // The temporary ResultPtr frees its result at the end of the statement.
    EXPECT_EQ(make_result(KXRES_COMMAND_OK, conn)->resultError, nullptr);
    set_error("");
    EXPECT_EQ(make_result(KXRES_FATAL_ERROR, conn)->resultError, nullptr);
}

// klSaveErrorResult turns the pending result into a fatal one holding the connection's text and
// drops the pending row; a fatal result that already has text gets the next text appended.
TEST_F(ConnResult, SaveErrorResultJoinsFatalErrorsAndReplacesOthers) {
    KXcellValue cell;
    conn->pendingResult = KLmakeEmptyKXresult(conn, KXRES_TUPLES_OK);
    conn->pendingRow = &cell;
    set_error("first\n");
    klSaveErrorResult(conn);
    ASSERT_NE(conn->pendingResult, nullptr);
    EXPECT_EQ(conn->pendingResult->execStatus, KXRES_FATAL_ERROR);
    EXPECT_EQ(conn->pendingRow, nullptr);
    EXPECT_STREQ(KLresultErrorMessage(conn->pendingResult), "first\n");

    KXresult *joined = conn->pendingResult;
    set_error("second\n");
    klSaveErrorResult(conn);
    EXPECT_EQ(conn->pendingResult, joined);
    EXPECT_STREQ(KLresultErrorMessage(joined), "first\nsecond\n");

    // A fatal result without text is replaced, not joined.
    klClearAsyncResult(conn);
    // Made without the connection, so it carries no text and is replaced instead.
    conn->pendingResult = KLmakeEmptyKXresult(nullptr, KXRES_FATAL_ERROR);
    set_error("third\n");
    klSaveErrorResult(conn);
    EXPECT_STREQ(KLresultErrorMessage(conn->pendingResult), "third\n");
}

// A pending result is handed over as it is, leaving nothing pending, and the connection's text is
// replaced by the result's own text, or cleared when it has none.
TEST_F(ConnResult, PrepareAsyncResultHandsOverAndReplacesTheErrorText) {
    conn->connStatus = KXCONN_READY;
    KXcellValue cell;
    KXresult *pending = KLmakeEmptyKXresult(conn, KXRES_COMMAND_OK);
    conn->pendingResult = pending;
    conn->pendingRow = &cell;
    set_error("stale\n");
    ResultPtr handed(klPrepareAsyncResult(conn), KLclear);
    EXPECT_EQ(handed.get(), pending);
    EXPECT_EQ(conn->pendingResult, nullptr);
    EXPECT_EQ(conn->pendingRow, nullptr);
    EXPECT_STREQ(KLerrorMessage(conn), "");

    set_error("bad\n");
    conn->pendingResult = KLmakeEmptyKXresult(conn, KXRES_FATAL_ERROR);
    set_error("other\n");
    ResultPtr failed(klPrepareAsyncResult(conn), KLclear);
    // The fatal result took "bad" when it was made, so that replaces "other".
    EXPECT_STREQ(KLerrorMessage(conn), "bad\n");

    // Nothing pending: a fatal result with the connection's text, which stays.
    set_error("lost\n");
    ResultPtr made(klPrepareAsyncResult(conn), KLclear);
    ASSERT_NE(made.get(), nullptr);
    EXPECT_EQ(KLresultStatus(made.get()), KXRES_FATAL_ERROR);
    EXPECT_STREQ(KLresultErrorMessage(made.get()), "lost\n");
    EXPECT_STREQ(KLerrorMessage(conn), "lost\n");
}

TEST_F(ConnResult, AFailedConnectionKeepsItsTextThroughResultsWithoutOne) {
    // What the server sent before it went away is still handed over.
    conn->connStatus = KXCONN_FAILED;
    set_error("server closed the connection unexpectedly\n");
    conn->pendingResult = KLmakeEmptyKXresult(conn, KXRES_COMMAND_OK);
    ResultPtr done(klPrepareAsyncResult(conn), KLclear);
    // A result without text leaves a failed connection's text in place, and klClearErrorText keeps
    // it too while the connection is failed.
    EXPECT_STREQ(KLerrorMessage(conn), "server closed the connection unexpectedly\n");
    klClearErrorText(conn);
    EXPECT_STREQ(KLerrorMessage(conn), "server closed the connection unexpectedly\n");
    // A result with a text still replaces it: the server's last words say more.
    set_error("FATAL:  terminating\n");
    conn->pendingResult = KLmakeEmptyKXresult(conn, KXRES_FATAL_ERROR);
    set_error("server closed the connection unexpectedly\n");
    ResultPtr fatal(klPrepareAsyncResult(conn), KLclear);
    EXPECT_STREQ(KLerrorMessage(conn), "FATAL:  terminating\n");
}

TEST_F(ConnResult, ClearAsyncResultDropsThePendingResult) {
    KXcellValue cell;
    conn->pendingResult = KLmakeEmptyKXresult(conn, KXRES_TUPLES_OK);
    conn->pendingRow = &cell;
    klClearAsyncResult(conn);
    EXPECT_EQ(conn->pendingResult, nullptr);
    EXPECT_EQ(conn->pendingRow, nullptr);
}

// The default handlers copied from a connection write a library notice to
// standard error as its text and one newline.
TEST_F(ConnResult, BadIndexNoticeReachesStandardErrorThroughTheDefaultHandlers) {
    ResultPtr res = make_result(KXRES_TUPLES_OK, conn);
    StderrCapture captured;
    // Row 0 of a result with no rows: the default handlers print the notice text followed by one
    // newline.
    EXPECT_EQ(KLgetvalue(res.get(), 0, 0), nullptr);
    EXPECT_EQ(captured.text(), "row number 0 is out of range 0..-1\n");
}

}  // namespace
