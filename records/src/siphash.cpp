// SipHash-1-3: one compression round per block, three finalisation rounds.
#include "siphash.hpp"

#include <cstring>

namespace records {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

} // namespace

// With the key (0, 0) the initial words are the bare constants.
SipHasher13::SipHasher13()
    : v0_(0x736f6d6570736575ULL), v1_(0x646f72616e646f6dULL), v2_(0x6c7967656e657261ULL), v3_(0x7465646279746573ULL) {}

void SipHasher13::write(const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    length_ += size;
    std::size_t i = 0;
    auto take = [&](uint64_t m) {
        v3_ ^= m;
        sip_round(v0_, v1_, v2_, v3_);
        v0_ ^= m;
    };
    for (; ntail_ != 0 && i < size; i++) {
        tail_ |= static_cast<uint64_t>(p[i]) << (8 * ntail_);
        if (++ntail_ == 8) {
            take(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
    // Whole blocks straight from the bytes: the pages of a document are
    // hashed as they arrive, hundreds of kilobytes a keystroke in a long paragraph.
    for (; size - i >= 8; i += 8) {
        uint64_t m = 0;
        for (int b = 7; b >= 0; b--) m = (m << 8) | p[i + static_cast<std::size_t>(b)];
        take(m);
    }
    for (; i < size; i++) tail_ |= static_cast<uint64_t>(p[i]) << (8 * ntail_++);
}

void SipHasher13::write_u64_le(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
    write(b, 8);
}

uint64_t SipHasher13::finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    uint64_t b = (static_cast<uint64_t>(length_ & 0xff) << 56) | tail_;
    v3 ^= b;
    sip_round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 3; i++) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

} // namespace records
