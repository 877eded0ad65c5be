// The content hash, the main document and the SyncTeX reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "swiftleaf/doc.hpp"

using namespace swiftleaf;
namespace fs = std::filesystem;

TEST(ContentHash, known_values_and_separators) {
    EXPECT_EQ(hash({}), 0xcbf29ce484222325ULL);
    EXPECT_EQ(hash({""}), 0xaf64724c8602eb6eULL);
    EXPECT_EQ(hash({"abc"}), 0xfc182483ee0806dcULL);
    EXPECT_NE(hash({"a", "bc"}), hash({"ab", "c"}));
    EXPECT_NE(hash({"a", "bc"}), hash({"abc"}));
}

TEST(Document, opens_by_canonical_path_and_needs_utf8) {
    fs::path dir = fs::temp_directory_path() / ("swiftleaf-doc-" + std::to_string(::getpid()));
    fs::create_directories(dir / "real");
    std::ofstream(dir / "real" / "main.tex") << "\\documentclass{article}\n";
    fs::create_symlink(dir / "real" / "main.tex", dir / "link.tex");
    auto d = Doc::open(dir / "link.tex");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->dir, fs::canonical(dir / "real"));
    EXPECT_EQ(d->name, "main.tex");
    std::ofstream(dir / "bad.tex", std::ios::binary) << "\xff";
    EXPECT_FALSE(Doc::open(dir / "bad.tex"));
    EXPECT_FALSE(Doc::open(dir / "missing.tex"));
    fs::remove_all(dir);
}

TEST(SyncReader, pages_hold_sorted_main_file_lines) {
    Sync s;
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
