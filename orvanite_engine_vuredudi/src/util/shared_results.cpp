/* Results shared between a converter and the copies forked from it. A
 * resident converter is forked into many short-lived copies that each write
 * a whole PDF again, mostly with the same compressed font programs and the
 * same ToUnicode maps as the copy before. What one copy works out it keeps
 * here, in memory every copy forked afterwards shares, and the next copy
 * takes it by key instead of working it out again. Keys cover everything a
 * result depends on, so a hit gives exactly the bytes the copy would make.
 *
 * A slot goes empty -> being written -> ready; its bytes are in place
 * before it becomes ready, and a reader takes only ready slots, so a copy
 * killed half-way leaves at worst a slot nobody reads. Room is never given
 * back, so bytes once found stay valid: when the area is full the store
 * just stops taking new results. */
#include "vdd_utils.h"

#include <string.h>
#include <sys/mman.h>

#include <atomic>

namespace {

constexpr size_t kSlots = 8192;
constexpr size_t kProbes = 16;

struct SharedSlot {
    std::atomic<uint32_t> state; /* 0 empty, 1 being written, 2 ready */
    uint64_t key[2];
    uint64_t offset;
    uint64_t length;
};

struct SharedResults {
    std::atomic<uint64_t> used;
    uint64_t capacity;
    SharedSlot slots[kSlots];
    unsigned char *data() { return reinterpret_cast<unsigned char *>(this + 1); }
};

SharedResults *shared = nullptr;

} // namespace

int vdd_share_results(size_t data_bytes) {
    static_assert(std::atomic<uint64_t>::is_always_lock_free,
                  "the slots are shared between processes");
    if (shared)
        return 0;
    void *area = mmap(nullptr, sizeof(SharedResults) + data_bytes, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return -1;
    /* A fresh anonymous mapping is zero: every slot is empty. */
    shared = static_cast<SharedResults *>(area);
    shared->capacity = data_bytes;
    return 0;
}

int vdd_sharing_results(void) { return shared != nullptr; }

size_t vdd_shared_results_used(void) {
    return shared ? (size_t)shared->used.load(std::memory_order_relaxed) : 0;
}

const unsigned char *vdd_shared_result(const uint64_t key[2], size_t *length) {
    if (!shared)
        return nullptr;
    for (size_t p = 0; p < kProbes; p++) {
        SharedSlot &s = shared->slots[(key[0] + p) % kSlots];
        uint32_t state = s.state.load(std::memory_order_acquire);
        if (state == 0)
            return nullptr;
        if (state != 2 || s.key[0] != key[0] || s.key[1] != key[1])
            continue;
        *length = s.length;
        return shared->data() + s.offset;
    }
    return nullptr;
}

void vdd_keep_shared_result(const uint64_t key[2], const unsigned char *bytes, size_t length) {
    if (!shared)
        return;
    /* A result too large for the room left is not kept, and leaves the room
     * to smaller ones. */
    uint64_t offset = shared->used.load(std::memory_order_relaxed);
    do {
        if (offset > shared->capacity || length > shared->capacity - offset)
            return;
    } while (
        !shared->used.compare_exchange_weak(offset, offset + length, std::memory_order_relaxed));
    if (length > 0)
        memcpy(shared->data() + offset, bytes, length);
    for (size_t p = 0; p < kProbes; p++) {
        SharedSlot &s = shared->slots[(key[0] + p) % kSlots];
        uint32_t empty = 0;
        if (!s.state.compare_exchange_strong(empty, 1, std::memory_order_acq_rel))
            continue;
        s.key[0] = key[0];
        s.key[1] = key[1];
        s.offset = offset;
        s.length = length;
        s.state.store(2, std::memory_order_release);
        return;
    }
}

vdd_shared_work::vdd_shared_work(const void *record, size_t size, uint64_t salt)
    : shared_(record && shared), warnings_(vdd_warnings_issued) {
    if (shared_)
        vdd_content_key(static_cast<const unsigned char *>(record), size, salt, key_);
}

const unsigned char *vdd_shared_work::find(size_t *length) const {
    return shared_ ? vdd_shared_result(key_, length) : nullptr;
}

void vdd_shared_work::keep(const unsigned char *bytes, size_t length) const {
    if (shared_ && vdd_warnings_issued == warnings_)
        vdd_keep_shared_result(key_, bytes, length);
}
