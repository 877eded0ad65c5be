// The structural key of a .tex text and the test for ordinary LaTeX.
//
// A saved auxiliary record is reused only for documents written in a small,
// fixed vocabulary (ordinary LaTeX), and it keys their .tex inputs by
// structure: the preamble as it is, and of each body line only what follows
// its leading prose. Typing prose keeps the key; touching markup changes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace records {

// Whether `text` uses only the ordinary vocabulary. `\input{x}` is ordinary
// only when x.tex is a regular file in `project_dir`.
bool ordinary_latex(std::string_view text, const std::filesystem::path& project_dir);

// The structural key of a file's bytes, or none when they are not UTF-8, not
// ordinary LaTeX, or (for a main file) have no `\begin{document}` line.
std::optional<uint64_t> program(std::string_view bytes, const std::filesystem::path& project_dir, bool body_from_start);

bool valid_utf8(std::string_view bytes);

} // namespace records
