#include "heap_meter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "asan.h"

#if defined(KLFUZZ_ASAN)
// The sanitizer allocator's interface; not every compiler ships its header.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *));
size_t __sanitizer_get_allocated_size(const volatile void *p);
int __sanitizer_get_ownership(const volatile void *p);
}
#else
#include <malloc.h>
#endif

namespace {

// Plain atomics rather than anything that could allocate: the counters are
// updated from inside the allocator.
std::atomic<int64_t> inUse{0};
std::atomic<int64_t> peak{0};

void count(int64_t delta) {
    const int64_t now = inUse.fetch_add(delta, std::memory_order_relaxed) + delta;
    int64_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

namespace klfuzz {

int64_t heapInUse() {
    return inUse.load(std::memory_order_relaxed);
}

int64_t heapPeak() {
    return peak.load(std::memory_order_relaxed);
}

void resetHeapPeak() {
    peak.store(inUse.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace klfuzz

#if defined(KLFUZZ_ASAN)

namespace {

void onMalloc(const volatile void * /*ptr*/, size_t size) {
    count(static_cast<int64_t>(size));
}

// Called before the block is released, so its size can still be asked.
void onFree(const volatile void *ptr) {
    if (ptr != nullptr && __sanitizer_get_ownership(ptr))
        count(-static_cast<int64_t>(__sanitizer_get_allocated_size(ptr)));
}

// Installed before main, so that nothing is missed that main later frees.
[[maybe_unused]] const int installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);

}  // namespace

#else

// The C library's own allocator under its internal names; replacing the
// public names is the documented way to interpose it.
extern "C" {
void *__libc_malloc(size_t size);
void __libc_free(void *ptr);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

namespace {

void *counted(void *block) {
    if (block != nullptr) count(static_cast<int64_t>(malloc_usable_size(block)));
    return block;
}

void uncount(void *block) {
    if (block != nullptr) count(-static_cast<int64_t>(malloc_usable_size(block)));
}

}  // namespace

extern "C" {

void *malloc(size_t size) {
    return counted(__libc_malloc(size));
}

void free(void *ptr) {
    uncount(ptr);
    __libc_free(ptr);
}

void *calloc(size_t n, size_t size) {
    return counted(__libc_calloc(n, size));
}

void *realloc(void *ptr, size_t size) {
    const int64_t before = ptr != nullptr ? static_cast<int64_t>(malloc_usable_size(ptr)) : 0;
    void *grown = __libc_realloc(ptr, size);
    // A failed realloc keeps the old block; a realloc to 0 may free it.
    if (grown != nullptr) {
        count(static_cast<int64_t>(malloc_usable_size(grown)) - before);
    } else if (size == 0 && ptr != nullptr) {
        count(-before);
    }
    return grown;
}

void *memalign(size_t alignment, size_t size) {
    return counted(__libc_memalign(alignment, size));
}

void *aligned_alloc(size_t alignment, size_t size) {
    return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *block = counted(__libc_memalign(alignment, size));
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

void *valloc(size_t size) {
    return counted(__libc_valloc(size));
}

void *pvalloc(size_t size) {
    return counted(__libc_pvalloc(size));
}

}  // extern "C"

#endif
