// Query execution (exec): sending commands and collecting their results,
// notifications and the settings that run a command. Calls the parsers of
// the connection's protocol, buffered I/O and the result layer; the public
// functions are in libkl.h, these are shared with the layers above.
#ifndef KL_EXEC_H
#define KL_EXEC_H

#include "kl_records.h"

#include <cstddef>

// After a failed send: reads what the server still sent and parses it.
void klHandleSendFailure(KXconn *conn);
// Writes text into dst with each single quote and backslash doubled, the
// inside of an SQL string literal; returns its length. NULL dst only counts.
size_t klQuoteLiteral(char *dst, const char *text, size_t textLen);

#endif  // KL_EXEC_H
