// Result printing (print, oldprint): results written to streams in the
// layouts of KLprint and of the two older printers. Sits on the result
// object and reads it through its records and accessors; calls the
// character length rules and the SIGPIPE guard.
#ifndef KL_PRINT_H
#define KL_PRINT_H

#include "libkl.h"

#include <cstdint>

// What KLprint's pager decision looks at besides the options.
struct KLpagerFacts {
    bool toStdout;      // the stream is standard output
    bool stdinIsTty;    // standard input is a terminal
    bool stdoutIsTty;   // standard output is a terminal
    const char *pager;  // PAGER, or NULL
};

// True when the output of rows x columns, lineWidth bytes a line, goes
// through the pager: wanted, possible, and estimated not to fit 24 x 80.
bool klWantPager(const KLprintOptions &po, int rows, int columns, int64_t lineWidth,
                 const KLpagerFacts &facts);

#endif  // KL_PRINT_H
