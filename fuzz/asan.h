// KLFUZZ_ASAN is defined in a build under AddressSanitizer, by either compiler.
#ifndef KLFUZZ_ASAN_H
#define KLFUZZ_ASAN_H

#if defined(__SANITIZE_ADDRESS__)
#define KLFUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KLFUZZ_ASAN 1
#endif
#endif

#endif  // KLFUZZ_ASAN_H
