// The two older printers byte for byte.
#include "libkl.h"
#include "test_result.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kltest::captured;
using kltest::makeTable;

// Two columns and two rows whose values differ in width: "1" and "22", "ann" and "bo".
ResultHandle people() {
    return makeTable({"id", "name"}, {{"1", "ann"}, {"22", "bo"}});
}

// `captured` runs the printer on a stream and returns what it wrote.
std::string printTuples(const KXresult *res, int names, int terse, int width) {
    return captured([&](FILE *out) { KLprintTuples(res, out, names, terse, width); });
}

std::string displayTuples(const KXresult *res, int fill, const char *sep, int header, int quiet) {
    return captured([&](FILE *out) { KLdisplayTuples(res, out, fill, sep, header, quiet); });
}

// The same 29-dash line appears in every bordered case below, whether the width is 0 or 5.
const std::string kBorder(29, '-');

TEST(PrintTuples, BorderedTerseAndFixedWidth) {
    const ResultHandle res = people();
    const struct {
        int names, terse, width;
        std::string output;
    } cases[] = {
        {1, 0, 0,
         kBorder + "\n| id| name|\n" + kBorder + "\n| 1| ann|\n" + kBorder + "\n| 22| bo|\n" +
             kBorder + "\n"},
        {1, 0, 5,
         kBorder + "\n| id   | name |\n" + kBorder + "\n| 1    | ann  |\n" + kBorder +
             "\n| 22   | bo   |\n" + kBorder + "\n"},
        {1, 1, 0, " id name\n 1 ann\n 22 bo\n"},
        {0, 1, 0, " 1 ann\n 22 bo\n"},
        {0, 0, 0, kBorder + "\n| 1| ann|\n" + kBorder + "\n| 22| bo|\n" + kBorder + "\n"},
        {1, 1, 2, " id name\n 1  ann\n 22 bo\n"},  // wider values are written whole
        {1, 1, -3, " id name\n 1 ann\n 22 bo\n"},
    };
    // On failure, the three numbers are printed run together to identify the case.
    for (const auto &c : cases)
        EXPECT_EQ(printTuples(res.get(), c.names, c.terse, c.width), c.output)
            << c.names << c.terse << c.width;
}

TEST(PrintTuples, EmptyResultsAndMissingTexts) {
    EXPECT_EQ(printTuples(makeTable({"id", "name"}, {}).get(), 1, 0, 0),
              kBorder + "\n| id| name|\n" + kBorder + "\n");
    // A result with no columns prints nothing, even with names asked for.
    ResultHandle noColumns(KLmakeEmptyKXresult(nullptr, KXRES_COMMAND_OK));
    EXPECT_EQ(printTuples(noColumns.get(), 1, 0, 0), "");
    EXPECT_EQ(printTuples(nullptr, 1, 0, 0), "");
    // A missing name and a NULL value both print as empty, leaving a single space per line.
    EXPECT_EQ(printTuples(makeTable({nullptr}, {{nullptr}}).get(), 1, 1, 0), " \n \n");
}

TEST(DisplayTuples, FilledAndPlain) {
    const ResultHandle res = people();
    // Each field is padded to one more than its widest text, then followed by the separator, a
    // space when none is given. For example, "id" and "22" are 2 wide, giving "id " plus the
    // space; "name" gives 5 dashes.
    EXPECT_EQ(displayTuples(res.get(), 1, nullptr, 1, 0),
              "id  name  \n--- ----- \n1   ann   \n22  bo    \n\nQuery returned 2 rows.\n");
    // Without filling, the second heading line holds only separators.
    EXPECT_EQ(displayTuples(res.get(), 0, ",", 1, 0),
              "id,name,\n,,\n1,ann,\n22,bo,\n\nQuery returned 2 rows.\n");
    // Without a header and with quiet set, only the rows are printed, with no count line.
    EXPECT_EQ(displayTuples(res.get(), 0, "|", 0, 1), "1|ann|\n22|bo|\n");
}

TEST(DisplayTuples, CountsAndEdges) {
    // A single row is reported in the singular.
    EXPECT_EQ(displayTuples(makeTable({"n"}, {{"7"}}).get(), 0, nullptr, 0, 0),
              "7 \n\nQuery returned 1 row.\n");
    // A NULL counts as empty, also in the widths; a missing name too.
    EXPECT_EQ(displayTuples(makeTable({nullptr, "b"}, {{nullptr, "xyz"}}).get(), 1, "|", 1, 1),
              " |b   |\n-|----|\n |xyz |\n");
    ResultHandle noColumns(KLmakeEmptyKXresult(nullptr, KXRES_COMMAND_OK));
    // With no columns, the two heading lines and the row area are empty, and the count is 0.
    EXPECT_EQ(displayTuples(noColumns.get(), 1, nullptr, 1, 0), "\n\n\nQuery returned 0 rows.\n");

    testing::internal::CaptureStdout();
    // A null stream writes to standard output, captured here.
    KLdisplayTuples(makeTable({"n"}, {{"7"}}).get(), nullptr, 0, nullptr, 0, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "7 \n");
}

}  // namespace
