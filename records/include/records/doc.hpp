// The main document as a live session loads it from disk, and the SyncTeX
// reader that tells which main-file lines lie on each shipped page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanite/error.hpp"

namespace records {

// 64-bit FNV-1a over byte strings, each followed by one byte 0xFF.
uint64_t hash(const std::vector<std::string_view>& parts);

struct Doc {
    std::filesystem::path dir;
    std::string name;
    std::string text;
    std::map<std::string, std::shared_ptr<const std::string>> files;

    static orvanite::Expected<Doc> open(const std::filesystem::path& path);
};

// Where a change ends: a line of the main text, or of a file it reads (by
// the SyncTeX tags that file was read under), with the main-text line that
// read it: a page showing main text after that line lies past the file.
struct SyncChange {
    bool main = true;
    std::vector<uint32_t> tags;
    uint64_t line = 0;
    std::optional<uint64_t> read_at;
    // The last page that showed the line before the edit.
    std::optional<std::size_t> shown_until;
};

class Sync {
public:
    // Decodes the complete lines added since the last call.
    void feed(std::string_view data, std::string_view main);
    // Per closed page, the main-file lines on it, ascending.
    const std::vector<std::vector<uint64_t>>& pages() const { return pages_; }
    // About what the closed pages take of memory, kept as they come.
    std::size_t held() const { return held_; }
    // The tags of the inputs the engine named so, in the order read.
    std::span<const uint32_t> tags_of(const std::string& path) const;
    // The first page from `start` (below `limit`) that shows `line` or only
    // lines after it.
    std::optional<std::size_t> page_of_line(std::size_t start, std::size_t limit, uint64_t line) const;
    // The last page from `start` (below `limit`) that can show the change.
    // The first page that can is one that shows its line, or only lines
    // after it, or main text past the line that read its file; a page that
    // shows the line but equals the page shown before the edit (`now` and
    // `before`, page hashes) is passed. From there the answer follows the
    // consecutive pages that carry the line the change shows under (a line
    // run over pages, the overlays of a Beamer frame) to the last of them,
    // and waits for the next page while that one is the last there and
    // the run went on further before the edit (`shown_until`).
    std::optional<std::size_t> page_of_change(const SyncChange& change, std::size_t start, std::size_t limit,
                                              std::span<const uint64_t> now, std::span<const uint64_t> before) const;
    // Where the change showed before an edit: the last page of the run the
    // search above finds from the first page, among all pages read.
    std::optional<std::size_t> last_page_of(const SyncChange& change) const;

private:
    // The lines of the change's file on a page: the main file's as stored,
    // another's gathered into `merged`.
    const std::vector<uint64_t>& lines_of(const SyncChange& change, std::size_t page,
                                          std::vector<uint64_t>& merged) const;
    // Whether the change's file has `line` on the page.
    bool carries(const SyncChange& change, std::size_t page, uint64_t line, std::vector<uint64_t>& merged) const;
    std::vector<std::vector<uint64_t>> pages_;
    // Per closed page, (tag, line) of every record of another file than
    // the main one, ascending.
    std::vector<std::vector<std::pair<uint32_t, uint64_t>>> others_;
    std::map<std::string, std::vector<uint32_t>> tags_;
    std::optional<std::vector<uint64_t>> open_;
    std::vector<std::pair<uint32_t, uint64_t>> open_others_;
    std::optional<uint32_t> main_tag_;
    std::size_t consumed_ = 0;
    std::size_t held_ = 0;
};

} // namespace records
