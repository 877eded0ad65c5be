// Bundle and format lookup over a cache laid out in a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "orvanite/app_dirs.hpp"
#include "orvanite/host_env.hpp"
#include "records/bundle.hpp"
#include "test_support/child_memory.hpp"
#include "test_support/skipped_cases.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using records::Bundle;

namespace {

// Ends a test that blocks (SIGALRM) instead of letting it hang; disarmed
// when the test returns, however it returns.
struct Deadline {
    explicit Deadline(unsigned seconds) { ::alarm(seconds); }
    ~Deadline() { ::alarm(0); }
};

const std::string kDigest(64, 'a');

// A stand-in program at `p`, with the mode given.
void place_program(const fs::path& p, mode_t mode = 0755) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
}

// One cache and one configuration directory for the whole process: the
// configuration directory is looked up once per process.
class BundleLookup : public ::testing::Test {
protected:
    static fs::path root() { return test_support::settings_and_cache_dir("swiftleaf-bundle"); }

    void SetUp() override {
        fs::path r = root();
        fs::remove_all(r / "cache");
        fs::remove(r / "config" / "orvanite" / "config.toml");
        unsetenv("EMBERSET_FORMAT");
        unsetenv("VELOTYPE_ORVANITE_BIN");
        unsetenv("ORVANITE_BUNDLE_RELAY");
        cache = r / "cache";
        fs::create_directories(cache / "bundles" / "hashes");
        fs::create_directories(cache / "bundles" / "data" / kDigest);
        fs::create_directories(cache / "formats");
        write(digest_file(orvanite::default_bundle_url()), kDigest + "\n");
        write(cache / "formats" / (kDigest + "-latex-" + std::to_string(orvanite::kFormatSerial) + ".fmt"), "fmt");
        write(data() / "article.cls", "cls");
        write(data() / "unlisted.sty", "sty");
        write(fs::path(data().string() + ".index"), records::IndexNames::header() +
                                                      "article.cls 1 2\nfetched.sty 3\r\nno-space-line\nnever.sty 4\n"
                                                      "han56.pgf 3 tex/latex/pgfornament-han/han/han56.pgf\n");
    }

    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    fs::path digest_file(const std::string& url) {
        return cache / "bundles" / "hashes" / orvanite::app_dirs::sanitize(url);
    }
    fs::path data() { return cache / "bundles" / "data" / kDigest; }

    fs::path cache;
};

// The name set of an index: the text before each line's first space, kept
// as slices of the text. A line without a space is passed over by the live
// tool and makes the index unusable for velotype-compile.
TEST(IndexNames, names_are_the_text_before_the_first_space) {
    using records::IndexNames;
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::set<std::string>> skipped, malformed; // none: no index
    } cases[] = {
        {"sizes and more after the name", "a.sty 1\nb.cls 2 3\n", {{"a.sty", "b.cls"}}, {{"a.sty", "b.cls"}}},
        {"no final line feed", "a.sty 1\nb.cls 2", {{"a.sty", "b.cls"}}, {{"a.sty", "b.cls"}}},
        {"duplicates and an empty name", "a 1\n 2\na 3\n", {{"a", ""}}, {{"a", ""}}},
        {"a line without a space", "a 1\nnospace\nb 2\n", {{"a", "b"}}, std::nullopt},
        {"an empty line", "a 1\n\nb 2\n", {{"a", "b"}}, std::nullopt},
        {"no lines", "", {{}}, std::nullopt},
    };
    for (const Case& c : cases) {
        for (auto rule : {IndexNames::Unnamed::Skipped, IndexNames::Unnamed::Malformed}) {
            const auto& expected = rule == IndexNames::Unnamed::Skipped ? c.skipped : c.malformed;
            auto set = IndexNames::parse(c.text, rule);
            ASSERT_EQ(set.has_value(), expected.has_value()) << c.what;
            if (!set) continue;
            auto names = set->names();
            EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), *expected) << c.what;
            EXPECT_EQ(set->size(), expected->size()) << c.what;
            for (const char* absent : {"a.st", "a.sty 1", "nospace", "x"})
                EXPECT_EQ(set->contains(absent), expected->count(absent) == 1) << c.what << ": " << absent;
        }
    }
}

// A name with a folder finds the base name whose tree path it ends, at a
// folder boundary; plain names are found as ever, and the layout line names
// nothing.
TEST(IndexNames, names_with_a_folder_end_a_tree_path_of_their_base_name) {
    using records::IndexNames;
    const std::string text = IndexNames::header() +
                             "han56.pgf 1545 tex/latex/pgfornament-han/han/han56.pgf\n"
                             "pgfhan56.pgf 9 tex/generic/pgfornament/pgfhan/pgfhan56.pgf\n"
                             "a.sty 3 tex/latex/a/a.sty tex/latex/b/x/a.sty\n"
                             "old.sty 4\n";
    struct Case {
        const char* name;
        const char* base; // none: not found
    } cases[] = {
        {"han56.pgf", "han56.pgf"},
        {"han/han56.pgf", "han56.pgf"},
        {"pgfornament-han/han/han56.pgf", "han56.pgf"},
        {"tex/latex/pgfornament-han/han/han56.pgf", "han56.pgf"},
        {"x/a.sty", "a.sty"}, // the second path of the name
        {"b/x/a.sty", "a.sty"},
        {"an/han56.pgf", nullptr}, // not at a folder boundary
        {"pgfhan/han56.pgf", nullptr},
        {"other/han56.pgf", nullptr},
        {"han/../han/han56.pgf", nullptr},
        {"./han/han56.pgf", nullptr},
        {"han//han56.pgf", nullptr},
        {"/han/han56.pgf", nullptr},
        {"old/old.sty", nullptr}, // a line of the old layout has no paths
        {"old.sty", "old.sty"},
        {"", nullptr},
        {"han/", nullptr},
    };
    // The same lines in the order orvanite writes them (by name), which are
    // searched where they lie, answer as those in another order.
    const std::string by_name = IndexNames::header() + "a.sty 3 tex/latex/a/a.sty tex/latex/b/x/a.sty\n"
                                                       "han56.pgf 1545 tex/latex/pgfornament-han/han/han56.pgf\n"
                                                       "old.sty 4\n"
                                                       "pgfhan56.pgf 9 tex/generic/pgfornament/pgfhan/pgfhan56.pgf";
    for (const std::string& index : {text, by_name})
        for (auto rule : {IndexNames::Unnamed::Skipped, IndexNames::Unnamed::Malformed}) {
            auto set = IndexNames::parse(index, rule);
            ASSERT_TRUE(set);
            EXPECT_EQ(set->size(), 4u);
            for (const Case& c : cases) {
                auto base = set->resolve(c.name);
                ASSERT_EQ(base.has_value(), c.base != nullptr) << c.name << " in\n" << index;
                if (base) {
                    EXPECT_EQ(*base, c.base) << c.name;
                }
                for (const char* absent : {"a", "a.stz", "zz.sty", "han56.pgf 1545"})
                    EXPECT_FALSE(set->contains(absent)) << absent;
            }
        }
    EXPECT_EQ(IndexNames::layout(text), IndexNames::kLayout);
    EXPECT_EQ(IndexNames::layout("a.sty 3\n"), 1);
    EXPECT_EQ(IndexNames::layout(" orvanite index layout 7\na 1\n"), 7);
    EXPECT_EQ(IndexNames::layout(" orvanite index layout x\n"), 0);
}

// An index far denser than one name per 32 bytes grows its set; a set moved
// away keeps answering from the text it holds, in the order of the numbers
// (read into a table) as in the order of the names (searched in place).
TEST(IndexNames, dense_indexes_grow_and_moved_sets_keep_their_names) {
    std::vector<std::string> lines;
    for (int i = 0; i < 5000; i++) lines.push_back(std::to_string(i) + " 1\n");
    std::vector<std::string> sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& order : {lines, sorted}) {
        std::string text;
        for (const auto& l : order) text += l;
        auto parsed = records::IndexNames::parse(text, records::IndexNames::Unnamed::Malformed);
        ASSERT_TRUE(parsed);
        records::IndexNames moved = std::move(*parsed);
        text.assign(text.size(), 'x');
        EXPECT_EQ(moved.size(), 5000u);
        for (int i = 0; i < 5000; i++) ASSERT_TRUE(moved.contains(std::to_string(i))) << i;
        EXPECT_FALSE(moved.contains("5000"));
        EXPECT_FALSE(moved.contains(""));
        EXPECT_FALSE(moved.contains("00"));
        auto names = moved.names();
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 5000u);
    }
}

TEST_F(BundleLookup, finds_default_bundle_and_format) {
    auto b = records::find_preview_bundle();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data_dir, data());
    EXPECT_EQ(b->format_file,
              cache / "formats" / (kDigest + "-latex-" + std::to_string(orvanite::kFormatSerial) + ".fmt"));
    EXPECT_EQ(b->lock_file().extension(), ".lock");
    auto files = Bundle::open()->files();
    ASSERT_TRUE(files);
    auto names = files->names.names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"article.cls", "fetched.sty", "han56.pgf", "never.sty"}));
}

TEST_F(BundleLookup, answers_nothing_for_a_broken_cache) {
    write(digest_file(orvanite::default_bundle_url()), std::string(63, 'a'));
    EXPECT_FALSE(records::find_preview_bundle());
    SetUp();
    setenv("EMBERSET_FORMAT", (root() / "nowhere.fmt").c_str(), 1);
    EXPECT_FALSE(records::find_preview_bundle());
    unsetenv("EMBERSET_FORMAT");
    write(root() / "config" / "orvanite" / "config.toml", "default_bundles = []\n");
    EXPECT_FALSE(records::find_preview_bundle());
    write(root() / "config" / "orvanite" / "config.toml", "default_bundles = [ { url = 7 } ]\n");
    EXPECT_FALSE(records::find_preview_bundle());
    write(root() / "config" / "orvanite" / "config.toml", "default_bundles = [ { url = \"https://x/b.tar\" } ]\n");
    EXPECT_FALSE(records::find_preview_bundle()); // no digest file for that URL
    write(digest_file("https://x/b.tar"), "  " + kDigest + "\n");
    EXPECT_TRUE(records::find_preview_bundle());
}

// A cache that other users could change gives no files, and says why; the
// same cache made private again is found.
TEST_F(BundleLookup, refuses_a_cache_others_can_write_and_says_why) {
    for (const fs::path& dir : {cache, cache / "bundles" / "hashes", data(), cache / "formats"}) {
        fs::permissions(dir, fs::perms(0777));
        auto bundle = Bundle::open();
        EXPECT_FALSE(bundle->files()) << dir;
        const std::string named = dir.string();
        EXPECT_NE(bundle->refusal().find("`" + named + "` is not used: it can be written by other users"),
                  std::string::npos)
            << bundle->refusal();
        EXPECT_FALSE(records::find_preview_bundle()) << dir;
        fs::permissions(dir, fs::perms(0755));
        EXPECT_TRUE(bundle->files()) << dir;
        EXPECT_EQ(bundle->refusal(), "");
    }
    write(digest_file(orvanite::default_bundle_url()), std::string(63, 'a'));
    auto bundle = Bundle::open();
    EXPECT_FALSE(bundle->files());
    EXPECT_EQ(bundle->refusal(), "") << "a broken cache is not a refused one";
}

// A file of the cache that other users could change is not used: the
// digest, the index or the format refuses the cache and says why; a bundle
// file is fetched again rather than given (the compiler replaces it). A
// link in a file's place is as good as missing. Tests run as root, who
// owns every file: the owner rule is app_dirs' table.
TEST_F(BundleLookup, refuses_cache_files_others_can_write) {
    const fs::path format =
        cache / "formats" / (kDigest + "-latex-" + std::to_string(orvanite::kFormatSerial) + ".fmt");
    const fs::path index = data().string() + ".index";
    setenv("VELOTYPE_ORVANITE_BIN", "/nonexistent/orvanite", 1);
    struct Case {
        fs::path file;
        mode_t mode; // 0: a link to a copy of the file in its place
        bool refused; // the cache as a whole, with the reason
    } cases[] = {
        {digest_file(orvanite::default_bundle_url()), 0666, true},
        {index, 0646, true},
        {format, 0606, true},
        {format, 0, false},
        {data() / "article.cls", 0666, false},
        {data() / "article.cls", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string() + " " + std::to_string(c.mode));
        test_support::SpoiledFile spoiled(c.file, c.mode, root() / "kept");
        auto bundle = Bundle::open();
        const bool whole = c.file.parent_path() != data();
        EXPECT_EQ(!bundle->files(), whole);
        if (c.refused) {
            EXPECT_NE(bundle->refusal().find("the cache file `" + c.file.string() +
                                             "` is not used: it can be written by other users"),
                      std::string::npos)
                << bundle->refusal();
        } else {
            EXPECT_EQ(bundle->refusal(), "");
        }
        if (!whole) {
            EXPECT_FALSE(bundle->path("article.cls"));
            EXPECT_FALSE(bundle->read("article.cls"));
            EXPECT_EQ(bundle->fetch_failures(), 2u) << "fetched again, once for each";
        }
    }
    unsetenv("VELOTYPE_ORVANITE_BIN");
    EXPECT_TRUE(Bundle::open()->path("article.cls"));
}

// An index far longer than any bundle's (sparse) gives no files, and is
// not read whole: a live session must not take gigabytes for it.
TEST_F(BundleLookup, refuses_a_huge_index_without_reading_it) {
    fs::resize_file(data().string() + ".index", 3ull << 30);
    auto kib = test_support::peak_kib_of_child([] {
        if (Bundle::open()->files()) ::_exit(1);
    });
    ASSERT_TRUE(kib) << "no files, without an abort";
    EXPECT_LT(*kib, 256 * 1024);
}

TEST_F(BundleLookup, paths_fetch_only_listed_names) {
    // A stand-in compiler that records its call and places the file.
    fs::path script = root() / "fake-orvanite";
    write(script, "#!/bin/sh\necho \"$@\" >> " + (root() / "calls").string() +
                      "\n"
                      "case \"$4\" in fetched.sty|han56.pgf) echo fetched > " +
                      data().string() + "/$4;; esac\nexit 0\n");
    ::chmod(script.c_str(), 0755);
    fs::remove(root() / "calls");
    setenv("VELOTYPE_ORVANITE_BIN", script.c_str(), 1);
    auto bundle = Bundle::open();
    EXPECT_FALSE(bundle->path("tex/latex.sty"));
    EXPECT_FALSE(bundle->path(""));
    EXPECT_EQ(bundle->path("unlisted.sty"), data() / "unlisted.sty");
    EXPECT_EQ(bundle->path("fetched.sty"), data() / "fetched.sty");
    EXPECT_FALSE(bundle->path("never.sty"));        // fetch ran, file still absent
    EXPECT_FALSE(bundle->path("not-in-index.sty")); // nothing runs
    // A name with a folder is the file of the tree whose path it ends,
    // fetched and kept under its base name.
    EXPECT_EQ(bundle->path("han/han56.pgf"), data() / "han56.pgf");
    EXPECT_FALSE(bundle->path("other/han56.pgf"));
    EXPECT_FALSE(bundle->path("../han/han56.pgf"));
    std::ifstream calls(root() / "calls");
    std::string all((std::istreambuf_iterator<char>(calls)), {});
    EXPECT_EQ(all, "-X bundle cat fetched.sty\n-X bundle cat never.sty\n-X bundle cat han56.pgf\n");
    // Misses are remembered for the life of the bundle.
    EXPECT_FALSE(bundle->read("later.sty"));
    write(data() / "later.sty", "x");
    EXPECT_FALSE(bundle->read("later.sty"));
    EXPECT_EQ(*bundle->read("article.cls"), "cls");
}

// An index of another layout gives no files, and the refusal names both
// layouts.
TEST_F(BundleLookup, refuses_an_index_of_another_layout_naming_both) {
    write(fs::path(data().string() + ".index"), "article.cls 1\n");
    auto bundle = Bundle::open();
    EXPECT_FALSE(bundle->files());
    EXPECT_NE(bundle->refusal().find("is of layout 1, and this program reads layout 2"), std::string::npos)
        << bundle->refusal();
}

TEST_F(BundleLookup, notices_a_changed_selection) {
    auto bundle = Bundle::open();
    EXPECT_FALSE(bundle->selection_changed()); // never loaded
    ASSERT_TRUE(bundle->files());
    EXPECT_FALSE(bundle->selection_changed());
    fs::remove(fs::path(data().string() + ".index"));
    EXPECT_TRUE(bundle->selection_changed());
}

// Cache entries that are no regular file, or far too long for what they
// hold, read as missing or malformed; none of them can stall a lookup.
TEST_F(BundleLookup, treats_special_and_oversized_entries_as_unreadable) {
    Deadline deadline(60); // a regression would block
    auto fifo_in_place = [](const fs::path& p) {
        fs::remove_all(p);
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    };
    fs::path config = root() / "config" / "orvanite" / "config.toml";
    fs::path index = data().string() + ".index";
    for (fs::path entry : {digest_file(orvanite::default_bundle_url()), index, config}) {
        SetUp();
        fifo_in_place(entry);
        EXPECT_FALSE(Bundle::open()->files()) << entry;
        fs::remove(entry);
    }
    // A digest file with the digest and then 64 MiB of white space (sparse
    // zeros would do as well): only its first bytes are read.
    SetUp();
    fs::resize_file(digest_file(orvanite::default_bundle_url()), 64 << 20);
    EXPECT_FALSE(records::find_preview_bundle());

    // A FIFO or a directory under a bundle file's name is not read; the
    // fetch that runs for it fails here.
    SetUp();
    setenv("VELOTYPE_ORVANITE_BIN", "/bin/false", 1);
    fifo_in_place(data() / "article.cls");
    fs::remove(data() / "unlisted.sty");
    fs::create_directories(data() / "unlisted.sty");
    auto bundle = Bundle::open();
    EXPECT_FALSE(bundle->read("article.cls"));
    EXPECT_FALSE(bundle->read("unlisted.sty"));
    unsetenv("VELOTYPE_ORVANITE_BIN");

    fs::path dir = root() / "reads";
    fs::create_directories(dir);
    fifo_in_place(dir / "fifo");
    EXPECT_FALSE(orvanite::read_whole_file(dir / "fifo"));
    EXPECT_FALSE(orvanite::read_whole_file(dir));
    write(dir / "four", "four");
    EXPECT_EQ(orvanite::read_whole_file(dir / "four", 4), "four");
    EXPECT_FALSE(orvanite::read_whole_file(dir / "four", 3));
}

TEST(BundleDirs, cache_dir_from_environment) {
    setenv("SWIFTLEAF_CACHE", "rel/cache", 1);
    EXPECT_EQ(records::bundle::cache_dir(), fs::path("rel/cache"));
    unsetenv("SWIFTLEAF_CACHE");
}

// The places are tried in order over one laid-out installation; each step
// adds a candidate ahead of those before it, or spoils one.
TEST(BundleDirs, finds_the_outside_compiler_in_order) {
    using records::bundle::find_orvanite;
    fs::path root = test_support::fresh_dir("swiftleaf-find");
    fs::path self = root / "build" / "swiftleaf" / "swiftleaf";
    fs::path tree = root / "build" / "orvanite" / "orvanite";
    fs::path beside = root / "build" / "swiftleaf" / "orvanite";
    fs::path copy = root / "tool" / "bin" / "orvanite";
    unsetenv("VELOTYPE_ORVANITE_BIN");
    place_program(self);
    EXPECT_EQ(find_orvanite(self, copy), fs::path("orvanite")); // the search path
    place_program(tree, 0644);
    EXPECT_EQ(find_orvanite(self, copy), fs::path("orvanite")); // not executable
    ::chmod(tree.c_str(), 0755);
    EXPECT_EQ(find_orvanite(self, copy), tree);
    fs::create_directories(beside); // a directory is no program
    EXPECT_EQ(find_orvanite(self, copy), tree);
    fs::remove(beside);
    place_program(beside);
    EXPECT_EQ(find_orvanite(self, copy), beside);
    EXPECT_EQ(find_orvanite(fs::path(), copy), fs::path("orvanite")); // own path unknown
    place_program(copy);
    EXPECT_EQ(find_orvanite(self, copy), copy);
    EXPECT_EQ(find_orvanite(self), beside); // velotype-compile has no private copy
    setenv("VELOTYPE_ORVANITE_BIN", "", 1);
    EXPECT_EQ(find_orvanite(self, copy), fs::path("")); // set counts, even empty
    setenv("VELOTYPE_ORVANITE_BIN", "/elsewhere/orvanite", 1);
    EXPECT_EQ(find_orvanite(self), fs::path("/elsewhere/orvanite"));
    unsetenv("VELOTYPE_ORVANITE_BIN");
    fs::remove_all(root);
}

// The private copy of the outside compiler in the tool cache is run only
// when nobody but the user can change it or the folders it lies in: with
// XDG_CACHE_HOME on a shared /tmp, another user could have put it there.
// It is run by its resolved path. Another user is played by uid 4242,
// which only root may give a file.
TEST(BundleDirs, runs_a_private_compiler_only_when_nobody_else_can_change_it) {
    const fs::path root = test_support::fresh_dir("swiftleaf-private");
    const fs::path shared = root / "shared", tool = shared / "swiftleaf", bin = tool / "bin";
    const fs::path program = bin / "orvanite", elsewhere = root / "elsewhere" / "orvanite";
    unsetenv("VELOTYPE_ORVANITE_BIN");
    setenv("SWIFTLEAF_CACHE", tool.c_str(), 1);
    const fs::path fallback = records::bundle::find_orvanite(records::bundle::running_program());
    struct Case {
        const char* name;
        std::function<void()> spoil;
        bool taken;
        bool needs_root = false;
    } cases[] = {
        {"private", [] {}, true},
        {"shared sticky folder above", [&] { fs::permissions(shared, fs::perms(01777)); }, true},
        {"tool cache of another user", [&] { ASSERT_EQ(::chown(tool.c_str(), 4242, 4242), 0); }, false, true},
        {"tool cache anyone can write", [&] { fs::permissions(tool, fs::perms(0777)); }, false},
        {"bin anyone can write", [&] { fs::permissions(bin, fs::perms(0777)); }, false},
        {"folder above anyone can write", [&] { fs::permissions(shared, fs::perms(0777)); }, false},
        {"program anyone can write", [&] { fs::permissions(program, fs::perms(0777)); }, false},
        {"program of another user", [&] { ASSERT_EQ(::chown(program.c_str(), 4242, 4242), 0); }, false, true},
        {"link to a private program",
         [&] {
             place_program(elsewhere);
             fs::remove(program);
             fs::create_symlink(elsewhere, program);
         },
         true},
        {"link to a program in a folder anyone can write",
         [&] {
             place_program(elsewhere);
             fs::permissions(elsewhere.parent_path(), fs::perms(0777));
             fs::remove(program);
             fs::create_symlink(elsewhere, program);
         },
         false},
    };
    test_support::SkippedCases skipped;
    for (const auto& c : cases) {
        if (c.needs_root && !skipped.runs_as_root(c.name)) continue;
        fs::remove_all(root);
        place_program(program);
        c.spoil();
        const fs::path expected = c.taken ? fs::canonical(program) : fallback;
        EXPECT_EQ(records::Bundle::open()->compiler(), expected) << c.name;
    }
    unsetenv("SWIFTLEAF_CACHE");
    fs::remove_all(root);
    if (skipped.any()) GTEST_SKIP() << skipped.message();
}

// The engine of the live preview is found the same way, under its own name
// and setting, so that a build tree runs without any.
TEST(BundleDirs, finds_the_engine_as_it_finds_the_outside_compiler) {
    using records::bundle::find_engine;
    fs::path root = test_support::fresh_dir("swiftleaf-engine");
    fs::path self = root / "build" / "swiftleaf" / "swiftleaf";
    fs::path tree = root / "build" / "emberset" / "emberset";
    fs::path beside = root / "build" / "swiftleaf" / "emberset";
    unsetenv("SWIFTLEAF_ENGINE");
    place_program(self);
    EXPECT_EQ(find_engine(self), fs::path("emberset")); // the search path
    place_program(tree);
    EXPECT_EQ(find_engine(self), tree);
    place_program(beside);
    EXPECT_EQ(find_engine(self), beside);
    setenv("SWIFTLEAF_ENGINE", "/elsewhere/emberset", 1);
    EXPECT_EQ(find_engine(self), fs::path("/elsewhere/emberset"));
    unsetenv("SWIFTLEAF_ENGINE");
    fs::remove_all(root);
}

// A compiler that cannot be started is told apart from one that ran and
// failed: only the first is counted, with the program's name in the reason.
TEST_F(BundleLookup, tells_when_the_compiler_cannot_be_started) {
    struct Case {
        std::string program;
        bool counted;
    };
    fs::path plain = root() / "not-executable";
    write(plain, "#!/bin/sh\nexit 0\n");
    ::chmod(plain.c_str(), 0644);
    fs::path failing = root() / "failing-orvanite";
    write(failing, "#!/bin/sh\nexit 3\n");
    ::chmod(failing.c_str(), 0755);
    const Case cases[] = {
        {(root() / "no-such-orvanite").string(), true},
        {plain.string(), true},
        {"", true},
        {failing.string(), false},
    };
    for (const auto& c : cases) {
        setenv("VELOTYPE_ORVANITE_BIN", c.program.c_str(), 1);
        auto bundle = Bundle::open();
        EXPECT_FALSE(bundle->path("fetched.sty")) << c.program;
        EXPECT_FALSE(bundle->path("never.sty")) << c.program;
        EXPECT_EQ(bundle->fetch_failures(), c.counted ? 2u : 0u) << c.program;
        if (c.counted) {
            EXPECT_NE(bundle->fetch_failure().find("`" + c.program + "`"), std::string::npos)
                << bundle->fetch_failure();
        }
    }
    unsetenv("VELOTYPE_ORVANITE_BIN");
}

} // namespace
