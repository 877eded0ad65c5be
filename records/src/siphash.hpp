// SipHash-1-3 with the all-zero 128-bit key and a 64-bit result: the keyed
// hash behind structural keys of .tex files, the keys of image and font
// inputs and the chained page hashes. Its values are stored in state files
// and compared across runs, so the byte stream fed to it is part of the file
// format: every write continues one stream, with no padding between writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace records {

class SipHasher13 {
public:
    SipHasher13();
    void write(const void* data, std::size_t size);
    void write(std::string_view text) { write(text.data(), text.size()); }
    void write_u8(uint8_t b) { write(&b, 1); }
    void write_u64_le(uint64_t v);
    uint64_t finish() const;

private:
    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0; // bytes of the unfinished 8-byte block, little-endian
    std::size_t ntail_ = 0;
    std::size_t length_ = 0;
};

} // namespace records
