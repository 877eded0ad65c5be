// UTF-8 decoding with replacement of invalid sequences.
#include "orvanite/text.hpp"

#include <cstring>

namespace orvanite {

// Converts between UTF-8 bytes and scalar values, and checks text for engine use. The decoder
// reports a bad sequence as U+FFFD and still moves the index forward, which lets the loops in
// is_valid_utf8 and from_utf8_lossy end on any input. Lossy conversion validates first and
// re-encodes through append_utf8 only when that fails.
uint32_t next_utf8_scalar(std::string_view text, std::size_t* index) {
    std::size_t i = *index;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        *index = i + 1;
        return c;
    }
    int extra;
    uint32_t value;
    uint32_t minimum;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. For C3 A9 the
    // lead gives 3, and the next byte makes it 3 * 64 + 41 = 233, U+00E9.
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        value = c & 0x1F;
        minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        value = c & 0x0F;
        minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        value = c & 0x07;
        minimum = 0x10000;
    } else {
        *index = i + 1;
        return 0xFFFD;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
        if (j >= text.size()) {
            *index = j;
            return 0xFFFD;
        }
        unsigned char d = static_cast<unsigned char>(text[j]);
        if ((d & 0xC0) != 0x80) {
            *index = j; // the byte that broke the sequence starts the next one
            return 0xFFFD;
        }
        value = (value << 6) | (d & 0x3F);
    }
    *index = j;
    // The index is already past the whole sequence here, so ED A0 80, which decodes to the
    // surrogate D800, costs three bytes and yields one replacement.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
    return value;
}

// Does not check its argument: surrogates and values above 0x10FFFF must be kept out by the
// caller, as the decoder does.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Most text is ASCII (a bundle's index of names, checked whole at
        // every start, is all of it): eight bytes at a time, while none of
        // them has its high bit set.
        for (uint64_t word; i + 8 <= bytes.size(); i += 8) {
            // Copied because the position may not be aligned for a 64-bit read. Byte order is
            // irrelevant, as the mask is the same in every byte.
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
        }
        if (i == bytes.size()) break;
        std::size_t before = i;
        uint32_t cp = next_utf8_scalar(bytes, &i);
        // U+FFFD may also be genuine text, so it counts as an error unless the bytes consumed are
        // exactly its own encoding.
        if (cp == 0xFFFD && !(i - before == 3 && bytes.substr(before, 3) == "\xEF\xBF\xBD")) return false;
    }
    return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) append_utf8(out, next_utf8_scalar(bytes, &i));
    return out;
}

Expected<std::string> to_c_string(std::string_view text) {
    // Searches the whole view, so a NUL in last place is refused too.
    auto nul = text.find('\0');
    if (nul != std::string_view::npos)
        return Error::msg("nul byte found in provided data at position: " + std::to_string(nul));
    return std::string(text);
}

} // namespace orvanite
