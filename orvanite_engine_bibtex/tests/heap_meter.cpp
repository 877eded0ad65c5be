// Every form of the global operator new and delete, over malloc and free,
// counting the bytes held (as the allocator gives them). All forms are
// replaced together, so that no allocation is taken by one family and
// released by the other (a sanitizer's runtime brings its own).
#include "heap_meter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

// The constructors are constexpr, so all three are set before any dynamic initializer runs, and
// allocations made during start-up are counted too.
std::atomic<uint64_t> held{0}, peak{0}, base{0};

// An align of 0 asks for ordinary alignment. Failure comes back as null with nothing counted, and
// the caller chooses between throwing and passing the null on.
void *take(std::size_t n, std::size_t align = 0) {
    // malloc(0) may return null, which would be taken for a failure.
    if (n == 0) n = 1;
    // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
    // 128.
    void *p =
        align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
    if (!p) return nullptr;
    // fetch_add returns the total from before, so the block is added again.
    uint64_t now = held.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    uint64_t top = peak.load();
    // A failed exchange reloads top, so the loop ends once another thread has stored a peak at
    // least as high.
    while (now > top && !peak.compare_exchange_weak(top, now)) {}
    return p;
}

void *take_or_throw(std::size_t n, std::size_t align = 0) {
    void *p = take(n, align);
    if (!p) throw std::bad_alloc();
    return p;
}

void give(void *p) noexcept {
    if (!p) return;
    // The size is read before the free, while the block is still valid, and by the same measure
    // take() added.
    held.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

namespace orvanite::bibtex::testing {

void heap_mark() {
    base = held.load();
    // The peak drops to the new base, so the difference starts at zero.
    peak = base.load();
}

uint64_t heap_peak_since_mark() { return peak.load() - base.load(); }

// Signed, because blocks older than the mark may be freed after it: 1000 bytes then and 600 now
// give -400.
int64_t heap_held_since_mark() { return int64_t(held.load()) - int64_t(base.load()); }

}  // namespace orvanite::bibtex::testing

void *operator new(std::size_t n) { return take_or_throw(n); }
void *operator new[](std::size_t n) { return take_or_throw(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return take(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return take(n); }
void *operator new(std::size_t n, std::align_val_t a) { return take_or_throw(n, std::size_t(a)); }
void *operator new[](std::size_t n, std::align_val_t a) { return take_or_throw(n, std::size_t(a)); }
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return take(n, std::size_t(a));
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return take(n, std::size_t(a));
}
void operator delete(void *p) noexcept { give(p); }
void operator delete[](void *p) noexcept { give(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { give(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { give(p); }
// The size passed in is ignored, since the count uses the allocator's own figure.
void operator delete(void *p, std::size_t) noexcept { give(p); }
void operator delete[](void *p, std::size_t) noexcept { give(p); }
// Memory from aligned_alloc is released by free like any other, so the alignment isn't needed.
void operator delete(void *p, std::align_val_t) noexcept { give(p); }
void operator delete[](void *p, std::align_val_t) noexcept { give(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { give(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { give(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { give(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { give(p); }
