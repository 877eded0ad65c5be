// The main document as a live session loads it from disk, and the SyncTeX
// reader that tells which main-file lines lie on each shipped page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanite/error.hpp"

namespace swiftleaf {

// 64-bit FNV-1a over byte strings, each followed by one byte 0xFF.
uint64_t hash(const std::vector<std::string_view>& parts);

struct Doc {
    std::filesystem::path dir;
    std::string name;
    std::string text;
    std::map<std::string, std::shared_ptr<const std::string>> files;

    static orvanite::Expected<Doc> open(const std::filesystem::path& path);
};

class Sync {
public:
    // Decodes the complete lines added since the last call.
    void feed(std::string_view data, std::string_view main);
    const std::vector<std::vector<uint64_t>>& pages() const { return pages_; }
    // The first page from `start` (below `limit`) that shows `line` or only
    // lines after it.
    std::optional<std::size_t> page_of_line(std::size_t start, std::size_t limit, uint64_t line) const;

private:
    std::vector<std::vector<uint64_t>> pages_;
    std::optional<std::vector<uint64_t>> open_;
    std::optional<uint32_t> main_tag_;
    std::size_t consumed_ = 0;
};

} // namespace swiftleaf
