// Base: escaping of strings and bytes for SQL literals (escape). Calls only
// the character rules. Keeps one process-wide record: how many open
// connections use each client encoding, by whose characters KLescapeString
// reads its input.
#ifndef KL_ESCAPE_H
#define KL_ESCAPE_H

#include <cstdint>

// A connection's entry in that record; zero-initialised it holds none.
struct KXopenEncoding {
    bool open;
    int32_t encoding;  // the one counted, while open
};

// A connection became ready in this client encoding: counts it (moving an
// entry it still holds).
void klEncodingOpened(KXopenEncoding *entry, int encoding);
// Its client encoding changed: moves the count when the entry is open.
void klEncodingChanged(KXopenEncoding *entry, int encoding);
// Its socket closed (finished, reset, dropped or freed): removes the count
// once.
void klEncodingClosed(KXopenEncoding *entry);

#endif  // KL_ESCAPE_H
