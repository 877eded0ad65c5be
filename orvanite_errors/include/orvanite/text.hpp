// UTF-8 helpers for text that arrives as raw bytes (C strings from the
// engines, names from files): invalid sequences become U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvanite/error.hpp"

namespace orvanite {

// Decodes one scalar value at `text[*index]` and advances the index; an
// invalid or cut sequence yields U+FFFD and advances by one byte (or by the
// length of the maximal invalid prefix). Requires *index < text.size().
uint32_t next_utf8_scalar(std::string_view text, std::size_t* index);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, uint32_t scalar);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The text as a C string for an engine entry; a NUL inside it would cut the
// name short, so it is refused.
Expected<std::string> to_c_string(std::string_view text);

} // namespace orvanite
