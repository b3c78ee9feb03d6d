/*
 * Builds a tuples result directly in memory through the library's result allocation calls, the way
 * a parser fills one, so printing code can run without a server.
 */
#include "test_result.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kltest {

ResultHandle makeTable(const std::vector<const char *> &names,
                       const std::vector<std::vector<const char *>> &rows, int encoding) {
    ResultHandle res(KLmakeEmptyKXresult(nullptr, KXRES_TUPLES_OK));
    res->resultEncoding = encoding;
    const auto n = static_cast<int>(names.size());
    res->columnCount = n;
    // Descriptors and cells come from klResultAlloc on the result itself, and nothing here frees
    // them.
    res->columns =
        static_cast<KXcolumnDesc *>(klResultAlloc(res.get(), n * sizeof(KXcolumnDesc), true));
    for (int j = 0; j < n; ++j) {
        res->columns[j] = KXcolumnDesc{};
        res->columns[j].columnName =
            names[j] != nullptr ? klResultStrdup(res.get(), names[j]) : nullptr;
        res->columns[j].typeOid = 25;
        res->columns[j].typeSize = -1;
    }
    for (const auto &values : rows) {
        EXPECT_EQ(values.size(), names.size());
        auto *row =
            static_cast<KXcellValue *>(klResultAlloc(res.get(), n * sizeof(KXcellValue), true));
        for (int j = 0; j < n; ++j) {
            // A NULL is length -1 pointing at the result's shared emptyValue. Any other value is
            // copied, with strlen as its length, so "ab" has length 2.
            row[j] = values[j] == nullptr ? KXcellValue{-1, &res->emptyValue}
                                          : KXcellValue{static_cast<int32_t>(strlen(values[j])),
                                                        klResultStrdup(res.get(), values[j])};
        }
        // A row of the wrong width or a failed add only records a test failure, and the loop goes
        // on.
        EXPECT_EQ(klAddTuple(res.get(), row), 1);
    }
    return res;
}

}  // namespace kltest
