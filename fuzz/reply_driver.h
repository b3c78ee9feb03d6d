// The server's replies to queries, under either protocol: a connection on a
// socket pair is fed the input as the server's side and driven through the
// synchronous, asynchronous and extended calls.
#ifndef KLFUZZ_REPLY_DRIVER_H
#define KLFUZZ_REPLY_DRIVER_H

#include <cstddef>
#include <cstdint>

namespace klfuzz {

// Input: a flags byte, a delivery byte, then the bytes the server sends.
//   flags:    bits 0-1 how the command runs (KLexec, asynchronous, the
//             extended calls synchronously, or asynchronously); bit 2 the
//             extended calls run a prepared statement; bit 3 a full close
//             after the last byte instead of a half close; bit 4
//             non-blocking; bits 5-6 error verbosity; bit 7 protocol trace.
//   delivery: as readDelivery (harness.h) reads it; the pieces matter to
//             the asynchronous runs.
void fuzzReplies(const uint8_t *data, size_t size, uint32_t protoVersion);

}  // namespace klfuzz

#endif  // KLFUZZ_REPLY_DRIVER_H
