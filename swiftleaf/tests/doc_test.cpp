// The content hash, the main document and the SyncTeX reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "records/doc.hpp"
#include "swiftleaf/live/project_files.hpp"
#include "test_support/temp_dir.hpp"

using namespace swiftleaf;
namespace fs = std::filesystem;

TEST(ContentHash, known_values_and_separators) {
    EXPECT_EQ(records::hash({}), 0xcbf29ce484222325ULL);
    EXPECT_EQ(records::hash({""}), 0xaf64724c8602eb6eULL);
    EXPECT_EQ(records::hash({"abc"}), 0xfc182483ee0806dcULL);
    EXPECT_NE(records::hash({"a", "bc"}), records::hash({"ab", "c"}));
    EXPECT_NE(records::hash({"a", "bc"}), records::hash({"abc"}));
}

TEST(Document, opens_by_canonical_path_and_needs_utf8) {
    fs::path dir = test_support::fresh_dir("swiftleaf-doc");
    fs::create_directories(dir / "real");
    std::ofstream(dir / "real" / "main.tex") << "\\documentclass{article}\n";
    fs::create_symlink(dir / "real" / "main.tex", dir / "link.tex");
    auto d = records::Doc::open(dir / "link.tex");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->dir, fs::canonical(dir / "real"));
    EXPECT_EQ(d->name, "main.tex");
    std::ofstream(dir / "bad.tex", std::ios::binary) << "\xff";
    EXPECT_FALSE(records::Doc::open(dir / "bad.tex"));
    EXPECT_FALSE(records::Doc::open(dir / "missing.tex"));
    fs::remove_all(dir);
}

TEST(SyncReader, pages_hold_sorted_main_file_lines) {
    records::Sync s;
    std::string data = "SyncTeX Version:1\nInput:2:/home/u/doc/xmain.tex\nInput:1:/home/u/doc/main.tex\n"
                       "{1\nh1,12:0,0:0,0\nx1,+12,0:0,0\nh2,5:1,1\nk1,7:1,1\nk1,3:1,1\nk1,7:1,1\nk1,:1\nqq1,9:2\n}1\n"
                       "{2\nh1,9:0,0\nh1,12:0,0\n}2\n{3";
    s.feed(data.substr(0, 40), "main.tex");
    s.feed(data, "main.tex");
    ASSERT_EQ(s.pages().size(), 2u);
    EXPECT_EQ(s.pages()[0], (std::vector<uint64_t>{3, 7, 12}));
    EXPECT_EQ(s.pages()[1], (std::vector<uint64_t>{9, 12}));
    EXPECT_EQ(s.page_of_line(0, 2, 7), 0u);
    EXPECT_EQ(s.page_of_line(0, 2, 8), 1u);
    EXPECT_EQ(s.page_of_line(0, 2, 13), std::nullopt);
    EXPECT_EQ(s.page_of_line(0, 1, 8), std::nullopt); // limited to the committed pages
    s.feed(data + "\n}3\n", "main.tex");
    EXPECT_EQ(s.pages().size(), 3u);
}

// The page that shows a change, on four pages of a main file (tag 1) that
// \include's a chapter (tag 2) at its line 4, the chapter's second
// paragraph typed as one line (its line 5) that runs over pages 2 and 3:
// the chapter's page boxes carry the line after it (6), where it ends.
// Then a Beamer frame (lines 8 to 12) shown in three overlays, each of
// which carries only the frame's last line, where its body was read, and
// the next frame's page.
TEST(SyncReader, finds_the_page_that_shows_a_change_in_any_file) {
    records::Sync s;
    s.feed("SyncTeX Version:1\nInput:1:main.tex\nInput:2:./chap.tex\n"
           "{1\ng1,2:0,0\ng1,3:0,0\nh1,4:0,0\n}1\n"
           "{2\ng2,1:0,0\ng2,3:0,0\ng2,5:0,0\n(2,6:0,0:0,0,0\n}2\n"
           "{3\ng2,5:0,0\n(2,6:0,0:0,0,0\n}3\n"
           "{4\ng2,5:0,0\ng2,7:0,0\nh1,4:0,0\ng1,6:0,0\n}4\n"
           "{5\ng1,12:0,0\nh1,12:0,0\n}5\n{6\ng1,12:0,0\n}6\n{7\ng1,12:0,0\n}7\n{8\ng1,14:0,0\n}8\n",
           "main.tex");
    ASSERT_EQ(std::vector<uint32_t>(s.tags_of("./chap.tex").begin(), s.tags_of("./chap.tex").end()),
              std::vector<uint32_t>{2});
    const std::vector<uint64_t> before = {10, 20, 30, 40};
    // Built field by field: gcc 12 takes the tags of a braced SyncChange in
    // a braced table for uninitialised.
    auto change = [](bool main, std::initializer_list<uint32_t> tags, uint64_t line,
                     std::optional<uint64_t> read_at, std::optional<std::size_t> shown_until) {
        records::SyncChange c;
        c.main = main;
        c.tags.assign(tags.begin(), tags.end());
        c.line = line;
        c.read_at = read_at;
        c.shown_until = shown_until;
        return c;
    };
    const struct Case {
        const char* what;
        records::SyncChange change;
        std::vector<uint64_t> now;
        std::optional<std::size_t> page;
        std::size_t start;
    } cases[] = {
        {"a main line, its own page", change(true, {}, 2, std::nullopt, std::nullopt), {11, 21, 31, 41}, 0, 0},
        {"only from the start page on", change(true, {}, 2, std::nullopt, std::nullopt), {11, 21, 31, 41}, 3, 1},
        {"a main line followed there by its next line only, which ended it before", change(true, {}, 3, std::nullopt, 0), {11, 21, 31, 41}, 0, 0},
        {"the \\include line's page shows nothing of the chapter", change(false, {2}, 3, 4, std::nullopt), {10, 21, 31, 41}, 1, 0},
        {"a chapter line at the end of the chapter", change(false, {2}, 7, 4, std::nullopt), {10, 20, 30, 41}, 3, 0},
        {"past the chapter's last record: main text after the \\include", change(false, {2}, 9, 4, std::nullopt), {10, 20, 30, 41}, 3, 0},
        {"a chapter never read: main text after the line that reads it", change(false, {}, 1, 4, std::nullopt), {10, 20, 30, 41}, 3, 0},
        {"a line run over pages before the edit: its last page", change(false, {2}, 5, 4, 3), {10, 21, 31, 41}, 3, 0},
        {"a line run over pages, not all of them there yet", change(false, {2}, 5, 4, 3), {10, 21, 31}, {}, 0},
        {"a line that ended on its first page before the edit, run on now", change(false, {2}, 5, 4, 1), {10, 21, 31, 41}, 3, 0},
        {"a line that ended on its first page before the edit, the next page not there", change(false, {2}, 5, 4, 1), {10, 21}, 1, 0},
        {"a page that shows the line as before is passed, the next one's line followed", change(false, {2}, 3, 4, std::nullopt), {10, 20, 31, 41}, 3, 0},
        {"a file read twice, by both tags", change(false, {3, 2}, 1, 4, std::nullopt), {10, 21, 31, 41}, 1, 0},
        {"a line after everything", change(true, {}, 7, std::nullopt, std::nullopt), {11, 21, 31, 41}, {}, 0},
        {"a line in a Beamer frame: every overlay", change(true, {}, 10, std::nullopt, 6), {11, 21, 31, 41, 51, 61, 71, 81}, 6, 0},
        {"a frame's overlays not all there yet", change(true, {}, 10, std::nullopt, 6), {11, 21, 31, 41, 51, 61}, {}, 0},
        {"a frame's last overlay there, the next page not yet", change(true, {}, 10, std::nullopt, 6), {11, 21, 31, 41, 51, 61, 71}, 6, 0},
        {"a frame's last line", change(true, {}, 12, std::nullopt, 6), {11, 21, 31, 41, 51, 61, 71, 81}, 6, 0},
        {"an overlay more than before", change(true, {}, 10, std::nullopt, 5), {11, 21, 31, 41, 51, 61, 71, 81}, 6, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.page_of_change(c.change, c.start, c.now.size(), c.now, before), c.page) << c.what;
    // Where a change showed before an edit: the end of the first run of
    // pages that carry it (the \include line on page 4 is no part of it).
    EXPECT_EQ(s.last_page_of({false, {2}, 5, std::nullopt, std::nullopt}), 3u);
    EXPECT_EQ(s.last_page_of({true, {}, 4, std::nullopt, std::nullopt}), 0u);
    EXPECT_EQ(s.last_page_of({true, {}, 9, std::nullopt, std::nullopt}), 6u);
    EXPECT_EQ(s.last_page_of({true, {}, 15, std::nullopt, std::nullopt}), std::nullopt);
}

// Names of project files, however an editor or a document spells them,
// for a project opened as it is and through a linked folder.
TEST(ProjectNames, are_keyed_relative_to_the_resolved_project) {
    fs::path dir = test_support::fresh_dir("swiftleaf-names");
    fs::create_directories(dir / "proj" / "sub");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "proj", dir / "link");
    fs::create_directory_symlink(dir / "elsewhere", dir / "proj" / "out");
    const std::string real = (dir / "proj").string(), link = (dir / "link").string();
    using Name = std::optional<std::string>;
    const struct {
        std::string project, name;
        Name key;
    } cases[] = {
        {real, "chap.tex", "chap.tex"},
        {real, "./sub/../chap.tex", "chap.tex"},
        {real, "sub/chap.tex", "sub/chap.tex"},
        {real, real + "/chap.tex", "chap.tex"},
        {real, "../proj/chap.tex", "chap.tex"},
        {real, link + "/sub/chap.tex", "sub/chap.tex"},
        {link, real + "/chap.tex", "chap.tex"},
        {link, "../proj/chap.tex", "chap.tex"},
        {link, "../link/chap.tex", "chap.tex"},
        {real, "../chap.tex", std::nullopt},
        {real, "../elsewhere/chap.tex", std::nullopt},
        {real, "out/../../chap.tex", std::nullopt},
        {real, (dir / "elsewhere" / "chap.tex").string(), std::nullopt},
        {real, "sub/", std::nullopt},
        {real, ".", std::nullopt},
        {real, "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(project_name(c.project, project_root(c.project), c.name), c.key) << c.project << " " << c.name;
    fs::remove_all(dir);
}
