// Small file helpers the swiftleaf tests share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "test_support/temp_dir.hpp"

namespace swiftleaf_test {

namespace fs = std::filesystem;

inline const fs::path kBin = ORVANITE_BINARY_DIR;

// Single-quoted for a shell command line.
inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

using test_support::slurp;

// Every entry below `dir` with its size, to show that a run left a
// directory as it was.
inline std::map<std::string, uintmax_t> listing(const fs::path& dir) {
    std::map<std::string, uintmax_t> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        out[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? e.file_size() : 0;
    return out;
}

} // namespace swiftleaf_test
