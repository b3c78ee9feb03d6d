// Heap accounting for the fuzz harnesses and the memory tests: the bytes the
// process holds on the heap, and the most it held since the last reset.
//
// Under AddressSanitizer the sanitizer's allocation hooks count; elsewhere
// this file replaces the C library's allocation functions with counting
// forwarders. Either way every allocation of the process is seen, whoever
// makes it (the library, the C and C++ runtimes, OpenSSL).
#ifndef KLFUZZ_HEAP_METER_H
#define KLFUZZ_HEAP_METER_H

#include <cstdint>

namespace klfuzz {

// Usable bytes of every live heap block.
int64_t heapInUse();
// The highest heapInUse() since the last resetHeapPeak().
int64_t heapPeak();
// Starts a new peak at the present use.
void resetHeapPeak();

}  // namespace klfuzz

#endif  // KLFUZZ_HEAP_METER_H
