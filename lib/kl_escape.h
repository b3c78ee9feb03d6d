// Base: escaping of strings and bytes for SQL literals (escape). Calls only
// the character length rules. Keeps one process-wide value: the client
// encoding by whose characters KLescapeString walks its input.
#ifndef KL_ESCAPE_H
#define KL_ESCAPE_H

// Records the client encoding of the connection established or switched
// last; SQL_ASCII until the first connection is ready.
void klNoteClientEncoding(int encoding);

#endif  // KL_ESCAPE_H
