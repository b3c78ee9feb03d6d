// Test-only: results built in memory as the parsers build them, for the
// printers and anything else that only reads results.
#ifndef KLTEST_TEST_RESULT_H
#define KLTEST_TEST_RESULT_H

#include "kl_records.h"
#include "kl_result.h"

#include <string>
#include <vector>

namespace kltest {

// A KXRES_TUPLES_OK result with text columns; a nullptr name makes a column
// without a name and a nullptr value a NULL. Encoding: the result's client
// encoding.
ResultHandle makeTable(const std::vector<const char *> &names,
                       const std::vector<std::vector<const char *>> &rows, int encoding = 0);

// Everything written to a memory stream by fn(stream).
template <class Fn>
std::string captured(Fn &&fn);

}  // namespace kltest

#include <cstdio>
#include <cstdlib>

template <class Fn>
std::string kltest::captured(Fn &&fn) {
    char *data = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    fn(stream);
    fclose(stream);
    std::string text(data, size);
    free(data);
    return text;
}

#endif  // KLTEST_TEST_RESULT_H
