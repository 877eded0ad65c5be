// `orvanite -X bundle cat`: filling, checking and repairing the per-user
// cache from a small bundle source.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::slurp;

// The first line of every index this build writes.
const std::string kIndexLayout = " orvanite index layout 2\n";

class BundleCat : public ::testing::Test {
protected:
    void SetUp() override {
        root = test_support::fresh_dir("orvanite-cache");
        fs::create_directories(root / "source");
        std::ofstream(root / "source" / "article.cls") << "\\ProvidesClass{article}\n";
        std::ofstream(root / "source" / "cmr10.tfm") << "tfm";
        std::ofstream(root / "source" / ".stamp") << "hidden";
    }
    void TearDown() override { fs::remove_all(root); }

    // Runs `orvanite -X bundle ARGS` against this test's source and cache.
    // `shell` comes first on the command line (a umask, say).
    std::pair<int, std::string> cat(const std::string& args, const std::string& shell = "") {
        // Bounded, so that a command stuck on a FIFO fails the test.
        std::string cmd = shell + "timeout 120 env ORVANITE_BUNDLE_DIR='" + (root / "source").string() +
                          "' ORVANITE_CACHE_DIR='" + (root / "cache").string() + "' '" + ORVANITE_BINARY_DIR +
                          "/orvanite/orvanite' -X bundle " + args + " 2>'" + (root / "err").string() + "'";
        std::string out;
        std::FILE* p = ::popen(cmd.c_str(), "r");
        std::array<char, 512> buf;
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        int raw = ::pclose(p);
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
    }

    fs::path hashes() { return root / "cache" / "bundles" / "hashes"; }
    fs::path digest_file() {
        for (auto& e : fs::directory_iterator(hashes()))
            if (e.path().extension() == ".tar") return e.path();
        return {};
    }
    std::string digest() {
        std::string d = slurp(digest_file());
        return d.substr(0, d.find('\n'));
    }

    fs::path root;
};

TEST_F(BundleCat, fills_the_cache_and_prints_the_file) {
    auto [status, out] = cat("cat article.cls");
    ASSERT_EQ(status, 0) << slurp(root / "err");
    EXPECT_EQ(out, "\\ProvidesClass{article}\n");
    std::string d = digest();
    ASSERT_EQ(d.size(), 64u);
    fs::path data = root / "cache" / "bundles" / "data" / d;
    EXPECT_TRUE(fs::is_regular_file(data / "article.cls"));
    EXPECT_FALSE(fs::exists(data / "cmr10.tfm")); // listed, not fetched
    EXPECT_EQ(slurp(fs::path(data.string() + ".index")), kIndexLayout + "article.cls 24\ncmr10.tfm 3\n");
    fs::path lock = digest_file();
    lock.replace_extension("lock");
    long long when = std::stoll(slurp(lock));
    EXPECT_LE(std::abs(when - static_cast<long long>(std::time(nullptr))), 60);
}

// A source file whose name is not UTF-8 cannot be listed: the warning that
// says so comes when the index is made (again for a changed source), not on
// every run that reads the index.
TEST_F(BundleCat, warns_of_names_it_leaves_out_once_per_index) {
    std::ofstream(root / "source" / "caf\xE9.sty") << "latin-1 name";
    const std::string warning = "warning: 1 file in the bundle source `" + (root / "source").string() +
                                "` left out: its name is not UTF-8 (first: `caf\xEF\xBF\xBD.sty`)\n";
    struct Step {
        const char* change; // a file added to the source first, or none
        std::size_t warnings;
    };
    for (const Step& step : {Step{nullptr, 1}, Step{nullptr, 0}, Step{nullptr, 0}, Step{"new.sty", 1}}) {
        if (step.change) std::ofstream(root / "source" / step.change) << "new";
        ASSERT_EQ(cat("cat article.cls").first, 0) << slurp(root / "err");
        std::string err = slurp(root / "err");
        std::size_t n = 0;
        for (std::size_t at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1)) n++;
        EXPECT_EQ(n, step.warnings) << err;
        EXPECT_EQ(err.size(), n * warning.size()) << err;
    }
}

TEST_F(BundleCat, refuses_unlisted_names_and_directories) {
    for (const char* name : {"missing.sty", "tex/article.cls", "../source/article.cls", ".stamp"}) {
        auto [status, out] = cat(std::string("cat '") + name + "'");
        EXPECT_EQ(status, 1) << name;
        EXPECT_EQ(out, "") << name;
        EXPECT_NE(slurp(root / "err").find("error: "), std::string::npos) << name;
    }
    EXPECT_EQ(cat("list").first, 2);
}

TEST_F(BundleCat, changed_source_gets_new_digest_and_repairs_corruption) {
    ASSERT_EQ(cat("cat article.cls").first, 0);
    std::string first = digest();
    std::ofstream(root / "source" / "new.sty") << "new";
    ASSERT_EQ(cat("cat new.sty").first, 0);
    std::string second = digest();
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::is_regular_file(root / "cache" / "bundles" / "data" / second / "new.sty"));

    // A digest one digit short and an index line without a space are
    // rebuilt, not trusted.
    std::ofstream(digest_file()) << second.substr(1) << "\n";
    fs::path index = root / "cache" / "bundles" / "data" / (second + ".index");
    std::ofstream(index) << "article.cls\n";
    ASSERT_EQ(cat("cat cmr10.tfm").first, 0) << slurp(root / "err");
    EXPECT_EQ(digest(), second);
    EXPECT_EQ(slurp(index), kIndexLayout + "article.cls 24\ncmr10.tfm 3\nnew.sty 3\n");
}

// A run lists the support files only when the source directory has changed
// since the last listing. A file added or removed is seen at once; a file
// edited in place changes no time of the directory, and is seen after
// `bundle check` or once the directory is touched. A check file or an index
// that is not as the last listing left it is not trusted.
TEST_F(BundleCat, lists_the_source_again_only_when_it_may_have_changed) {
    const fs::path source = root / "source";
    // The source as it is long after its last change: a listing of a
    // directory changed moments ago is not recorded, as a change within the
    // same tick of the file clock would not show.
    auto settle = [&] {
        struct timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = std::time(nullptr) - 3600;
        times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    };
    auto index = [&] { return slurp(root / "cache" / "bundles" / "data" / (digest() + ".index")); };
    auto edit = [&](const std::string& bytes) { std::ofstream(source / "cmr10.tfm") << bytes; };
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* args;
        const char* index;
    } steps[] = {
        {"the first run lists", settle, "cat article.cls", "article.cls 24\ncmr10.tfm 3\n"},
        {"an edit in place is not seen", [&] { edit("tfm-edited"); }, "cat article.cls",
         "article.cls 24\ncmr10.tfm 3\n"},
        {"until bundle check lists anew", nullptr, "check", "article.cls 24\ncmr10.tfm 10\n"},
        {"or the directory is touched",
         [&] {
             edit("tfm!!");
             ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), nullptr, 0), 0);
         },
         "cat article.cls", "article.cls 24\ncmr10.tfm 5\n"},
        {"a check file of another version is rebuilt",
         [&] {
             settle();
             ASSERT_EQ(cat("cat article.cls").first, 0);
             edit("tfm-7b!");
             fs::path check = root / "cache" / "bundles" / "checks" / digest_file().filename();
             ASSERT_TRUE(fs::is_regular_file(check));
             std::ofstream(check) << "orvanite source check 0\n";
         },
         "cat article.cls", "article.cls 24\ncmr10.tfm 7\n"},
        {"an index changed by hand is rewritten",
         [&] {
             ASSERT_EQ(cat("cat article.cls").first, 0);
             std::ofstream(root / "cache" / "bundles" / "data" / (digest() + ".index")) << "article.cls 24\n";
         },
         "cat article.cls", "article.cls 24\ncmr10.tfm 7\n"},
        {"a file added is seen", [&] { std::ofstream(source / "new.sty") << "new"; }, "cat new.sty",
         "article.cls 24\ncmr10.tfm 7\nnew.sty 3\n"},
        {"a file removed is seen",
         [&] {
             settle();
             ASSERT_EQ(cat("cat article.cls").first, 0);
             fs::remove(source / "new.sty");
         },
         "cat article.cls", "article.cls 24\ncmr10.tfm 7\n"},
        {"the tree paths the layout recorded are carried, those it cannot be are not",
         [&] {
             std::ofstream(source / ".fetch-tex-data-paths")
                 << "article.cls tex/latex/base/article.cls\narticle.cls tex/latex/old/article.cls\n"
                    "cmr10.tfm /abs/cmr10.tfm\ngone.sty tex/latex/gone/gone.sty\n";
             ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), nullptr, 0), 0);
         },
         "cat article.cls", "article.cls 24 tex/latex/base/article.cls tex/latex/old/article.cls\ncmr10.tfm 7\n"},
    };
    for (const Step& step : steps) {
        if (step.change) step.change();
        auto [status, out] = cat(step.args);
        ASSERT_EQ(status, 0) << step.what << ": " << slurp(root / "err");
        EXPECT_EQ(index(), kIndexLayout + step.index) << step.what;
        if (std::string(step.args) == "check") {
            EXPECT_EQ(out, "2 support files listed from `" + source.string() + "`\n") << step.what;
        }
    }
    EXPECT_NE(cat("cat new.sty").first, 0);
}

// A support folder of links (as package managers build one): a link's
// target replaced by another file of the same size and time changes nothing
// in the folder, but it changes the folder the target lies in, which the
// check file watches too (one status call per such folder); the file's
// identity gives the cache a new digest, whose copy is the new file.
TEST_F(BundleCat, a_folder_of_links_serves_a_target_replaced_behind_a_link) {
    const fs::path source = root / "source", targets = root / "targets";
    fs::create_directories(targets);
    for (const char* name : {"article.cls", "cmr10.tfm"}) {
        fs::rename(source / name, targets / name);
        fs::create_symlink(targets / name, source / name);
    }
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = std::time(nullptr) - 3600;
    times[1].tv_nsec = 0;
    for (const fs::path& dir : {source, targets}) ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
    auto served = cat("cat cmr10.tfm");
    ASSERT_EQ(served.first, 0) << slurp(root / "err");
    EXPECT_EQ(served.second, "tfm");
    const std::string first = digest();
    const fs::path check = root / "cache" / "bundles" / "checks" / digest_file().filename();
    // Built in steps: gcc 12 warns falsely of an overlapping copy in the
    // concatenation of a literal, a path's string and another literal.
    std::string listed = " ";
    listed += targets.string();
    listed += '\n';
    EXPECT_NE(slurp(check).find(listed), std::string::npos) << slurp(check);

    // Same size, same modification time, another file, renamed into place.
    std::ofstream(targets / "next") << "TFM";
    struct stat old;
    ASSERT_EQ(::stat((targets / "cmr10.tfm").c_str(), &old), 0);
    struct timespec same[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (targets / "next").c_str(), same, 0), 0);
    fs::rename(targets / "next", targets / "cmr10.tfm");
    served = cat("cat cmr10.tfm");
    ASSERT_EQ(served.first, 0) << slurp(root / "err");
    EXPECT_EQ(served.second, "TFM");
    EXPECT_NE(digest(), first);
    EXPECT_EQ(slurp(root / "cache" / "bundles" / "data" / digest() / "cmr10.tfm"), "TFM");
}

// FIFOs in place of the digest file, the lock, the index and a fetched
// file, and a huge index, are replaced by regular files; none of them
// stalls the command.
TEST_F(BundleCat, replaces_fifos_and_huge_files_in_the_cache) {
    ASSERT_EQ(cat("cat article.cls").first, 0) << slurp(root / "err");
    std::string d = digest();
    fs::path lock = digest_file();
    lock.replace_extension("lock");
    fs::path index = root / "cache" / "bundles" / "data" / (d + ".index");
    fs::path fetched = root / "cache" / "bundles" / "data" / d / "article.cls";
    for (const fs::path& p : {digest_file(), lock, index, fetched}) {
        fs::remove(p);
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    }
    auto [status, out] = cat("cat article.cls");
    ASSERT_EQ(status, 0) << slurp(root / "err");
    EXPECT_EQ(out, "\\ProvidesClass{article}\n");
    for (const fs::path& p : {digest_file(), lock, index, fetched}) EXPECT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_EQ(digest(), d);

    // An index of 64 MiB (sparse) is rewritten after reading no more than
    // the index it should be.
    fs::resize_file(index, 64 << 20);
    ASSERT_EQ(cat("cat cmr10.tfm").first, 0) << slurp(root / "err");
    EXPECT_EQ(slurp(index), kIndexLayout + "article.cls 24\ncmr10.tfm 3\n");
}

// A cache that other users can write to is not filled or read: the
// command fails and says why and how to fix it.
TEST_F(BundleCat, refuses_a_cache_others_can_write) {
    ASSERT_EQ(cat("cat article.cls").first, 0) << slurp(root / "err");
    fs::permissions(root / "cache", fs::perms(0777));
    auto [status, out] = cat("cat cmr10.tfm");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    std::string err = slurp(root / "err");
    EXPECT_NE(err.find("is not used: it can be written by other users (mode 0777)"), std::string::npos) << err;
    EXPECT_NE(err.find("chmod go-w '" + (root / "cache").string() + "'"), std::string::npos) << err;
    fs::permissions(root / "cache", fs::perms(0755));
    EXPECT_EQ(cat("cat cmr10.tfm").first, 0) << slurp(root / "err");
}

// Every entry of the cache with what would show that it was written:
// inode, modification time, mode.
std::map<std::string, std::string> snapshot(const fs::path& cache) {
    std::map<std::string, std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(cache)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        seen[e.path().string()] = std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                                  std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_mode);
    }
    return seen;
}

// A cache that may not be written (a shared one of root's, or the user's
// own after chmod -R a-w) serves what it holds and changes nothing; what
// it lacks is an error that says what to do. Tests run as root, whom no
// mode stops: the cache goes by the modes, for root too.
TEST_F(BundleCat, serves_from_a_read_only_cache_and_says_what_it_lacks) {
    ASSERT_EQ(cat("cat article.cls").first, 0) << slurp(root / "err");
    ASSERT_EQ(std::system(("chmod -R a-w '" + (root / "cache").string() + "'").c_str()), 0);
    const auto before = snapshot(root / "cache");
    struct Case {
        const char* args;
        const char* added_source; // a file added to the source first
        int status;
        const char* lacks;
    } cases[] = {
        {"cat article.cls", nullptr, 0, nullptr},
        {"cat cmr10.tfm", nullptr, 1, "this support file (`cmr10.tfm`)"},
        {"cat article.cls", "new.sty", 1, "the digest of the support files as they are now"},
    };
    for (const auto& c : cases) {
        if (c.added_source) std::ofstream(root / "source" / c.added_source) << "new";
        auto [status, out] = cat(c.args);
        if (c.added_source) fs::remove(root / "source" / c.added_source);
        std::string err = slurp(root / "err");
        EXPECT_EQ(status, c.status) << c.args << err;
        if (c.lacks) {
            EXPECT_NE(err.find("the cache is read-only at `"), std::string::npos) << err;
            EXPECT_NE(err.find(std::string("does not hold ") + c.lacks), std::string::npos) << err;
            EXPECT_NE(err.find("or set ORVANITE_CACHE_DIR to a directory of your own"), std::string::npos) << err;
        } else {
            EXPECT_EQ(out, "\\ProvidesClass{article}\n");
        }
        EXPECT_EQ(snapshot(root / "cache"), before) << c.args;
    }
    ASSERT_EQ(std::system(("chmod -R u+w '" + (root / "cache").string() + "'").c_str()), 0);
}

// What the command writes into the cache nobody else can write, whatever
// the umask; a file of the cache that others could change is replaced
// rather than served.
TEST_F(BundleCat, makes_the_cache_private_and_replaces_files_others_can_write) {
    auto others_can_write = [&] {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(root / "cache"))
            if ((fs::symlink_status(e.path()).permissions() & (fs::perms::group_write | fs::perms::others_write)) !=
                fs::perms::none)
                found.push_back(e.path().string());
        return found;
    };
    ASSERT_EQ(cat("cat article.cls", "umask 0; ").first, 0) << slurp(root / "err");
    EXPECT_EQ(others_can_write(), std::vector<std::string>{});
    const std::string d = digest();
    const fs::path data = root / "cache" / "bundles" / "data" / d;
    for (const fs::path& p : {digest_file(), fs::path(data.string() + ".index"), data / "article.cls"})
        fs::permissions(p, fs::perms(0666));
    auto [status, out] = cat("cat article.cls", "umask 0; ");
    ASSERT_EQ(status, 0) << slurp(root / "err");
    EXPECT_EQ(out, "\\ProvidesClass{article}\n");
    EXPECT_EQ(others_can_write(), std::vector<std::string>{});
}

// With XDG_CACHE_HOME on a sticky folder that others share (a /tmp), the
// cache that is not there yet is made there, writable by the user alone,
// and used; the shared folder is left as it is.
TEST_F(BundleCat, makes_its_cache_in_a_shared_sticky_folder) {
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    std::string cmd = "umask 0; timeout 120 env -u ORVANITE_CACHE_DIR XDG_CACHE_HOME='" + shared.string() +
                      "' ORVANITE_BUNDLE_DIR='" + (root / "source").string() + "' '" + ORVANITE_BINARY_DIR +
                      "/orvanite/orvanite' -X bundle cat article.cls >/dev/null 2>'" + (root / "err").string() + "'";
    for (int run = 0; run < 2; run++) EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(root / "err");
    EXPECT_EQ(fs::status(shared / "orvanite").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(shared).permissions(), fs::perms(01777));
}

// A main file that is not UTF-8 is compiled, not refused: see
// compile_e2e_test.cpp.
TEST_F(BundleCat, compile_refuses_missing_main_files) {
    auto compile = [&](const std::string& main) {
        std::string cmd = "cd '" + root.string() + "' && ORVANITE_BUNDLE_DIR='" + (root / "source").string() +
                          "' ORVANITE_CACHE_DIR='" + (root / "cache").string() + "' '" + ORVANITE_BINARY_DIR +
                          "/orvanite/orvanite' -X compile " + main + " --outdir out 2>'" + (root / "err").string() +
                          "'";
        int raw = std::system(cmd.c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    EXPECT_EQ(compile("missing.tex"), 1);
    EXPECT_NE(slurp(root / "err").find("cannot find the main file `missing.tex`"), std::string::npos)
        << slurp(root / "err");
}

} // namespace
