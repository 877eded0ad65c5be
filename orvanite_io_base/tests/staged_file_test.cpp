// Files replaced in one step, the permissions and names their temporaries
// get, and what killed runs leave behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "orvanite/host_env.hpp"
#include "orvanite/staged_file.hpp"
#include "orvanite/text.hpp"
#include "test_support/skipped_cases.hpp"
#include "test_support/temp_dir.hpp"

namespace {
// Every call of umask in this program. Setting the mask to learn it changes
// it, for that moment, for every thread that creates a file or a folder.
std::atomic<int> umask_calls{0};
} // namespace

// Stands in for the C library's umask in this program, the library under
// test included, and does the same.
extern "C" mode_t umask(mode_t mask) noexcept {
    umask_calls++;
    return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace fs = std::filesystem;
using test_support::slurp;
using test_support::TempDir;

namespace {

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(dir)) n.insert(e.path().filename().string());
    return n;
}

// The id of a process that has ended.
long dead_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Sets an entry's own modification time (not a link's target's).
void age(const fs::path& p, std::chrono::seconds by) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - by.count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Whether a folder was refused, checking that it was exactly when
// `refusal` is given, and for the reason it names.
bool refused(const orvanite::Expected<orvanite::OwnFolder>& folder, const char* refusal) {
    if (!refusal) {
        EXPECT_TRUE(folder) << folder.error().full_message();
        return !folder;
    }
    EXPECT_FALSE(folder);
    if (folder) return true;
    EXPECT_NE(folder.error().full_message().find(refusal), std::string::npos) << folder.error().full_message();
    return true;
}

} // namespace

// A writer that named its temporary after its process id could be made to
// write through a link planted under that name.
TEST(StagedFile, replaces_the_target_without_writing_through_a_planted_link) {
    TempDir dir("staged-file");
    auto victim = dir.write("victim", "precious");
    fs::path target = dir / "doc.pdf";
    dir.write("doc.pdf", "old");
    fs::create_symlink(victim, dir / ("doc.pdf.tmp-" + std::to_string(::getpid())));
    fs::create_symlink(victim, dir / (".doc.pdf.tmp-" + std::to_string(::getpid())));
    ASSERT_TRUE(orvanite::write_atomically(target, "new"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(names(dir.path()).size(), 4u) << "no temporary left";

    auto from = dir.write("from", std::string(200000, 'c'));
    ASSERT_TRUE(orvanite::copy_atomically(from, target));
    EXPECT_EQ(slurp(target), std::string(200000, 'c'));
    EXPECT_FALSE(orvanite::copy_atomically(dir / "absent", target));
    EXPECT_FALSE(orvanite::copy_atomically(dir.path(), target)) << "a directory is no file to copy";
    EXPECT_EQ(slurp(target), std::string(200000, 'c'));
    EXPECT_EQ(names(dir.path()).size(), 5u);
}

// A file in a folder below a root goes only through folders of the
// root's own: one missing is made, a link or a file in the way is refused
// with its reason, and so is a name that is not below the root. A link at
// the file's own name is replaced.
TEST(StagedFile, writes_below_a_root_only_through_folders_of_its_own) {
    TempDir dir("own-folder");
    fs::create_directories(dir / "root" / "real");
    fs::create_directories(dir / "away");
    dir.write("away/one.aux", "theirs");
    fs::create_directory_symlink(dir / "away", dir / "root" / "linked");
    dir.write("root/plain", "mine");
    fs::create_symlink(dir / "away" / "one.aux", dir / "root" / "real" / "one.aux");
    const fs::path root = dir / "root";
    const struct {
        const char* folder;
        const char* refusal; // none: the file is written there
    } cases[] = {
        {"", nullptr},
        {"real", nullptr},
        {"made/on/the/way", nullptr},
        {"linked", "is a symbolic link"},
        {"real/../linked", "is not a name below"},
        {"plain", "is not a folder"},
        {"plain/deeper", "is not a folder"},
        {"/abs", "is not a name below"},
        {"..", "is not a name below"},
        {"real//x", "is not a name below"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto folder = orvanite::OwnFolder::open(root, c.folder);
        if (refused(folder, c.refusal)) continue;
        auto staged = orvanite::StagedFile::create(*folder, "one.aux");
        ASSERT_TRUE(staged);
        ASSERT_TRUE(staged->write("ours"));
        ASSERT_TRUE(staged->place());
        fs::path written = root / c.folder / "one.aux";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written)));
        EXPECT_EQ(slurp(written), "ours");
        EXPECT_EQ(names(written.parent_path()).count("one.aux"), 1u);
    }
    EXPECT_EQ(slurp(dir / "away" / "one.aux"), "theirs");
    EXPECT_EQ(names(dir / "away").size(), 1u);
    EXPECT_EQ(slurp(dir / "root" / "plain"), "mine");
    EXPECT_FALSE(orvanite::OwnFolder::open(root, "absent", orvanite::OwnFolder::Make::Nothing));
    EXPECT_FALSE(fs::exists(root / "absent"));
    EXPECT_FALSE(orvanite::StagedFile::create(*orvanite::OwnFolder::open(root, "real"), "a/b"));
}

// An output folder named on a command line: what stands of it is the
// author's, links and all; what is made of it never goes through a link.
TEST(OwnFolder, makes_the_missing_folders_of_a_path_and_none_through_a_link) {
    TempDir dir("own-folder-make");
    fs::create_directories(dir / "real");
    fs::create_directories(dir / "away");
    fs::create_directory_symlink(dir / "away", dir / "named-link");
    fs::create_symlink(dir / "nowhere", dir / "real" / "dangling");
    dir.write("real/plain", "mine");
    const struct {
        std::string path; // below the temporary folder
        const char* refusal; // none: the folder is there afterwards
        const char* lands;   // where it is then, below the temporary folder
    } cases[] = {
        {"real", nullptr, "real"},
        {"real/new/deeper", nullptr, "real/new/deeper"},
        {"real/./dotted/", nullptr, "real/dotted"},
        {"named-link/made", nullptr, "away/made"},
        {"real/dangling/out", "is a symbolic link", nullptr},
        {"real/plain/out", "is not a folder", nullptr},
        {"real/missing/../out", "is not a name below", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto folder = orvanite::OwnFolder::make(dir / c.path);
        if (refused(folder, c.refusal)) continue;
        struct stat held, there;
        ASSERT_EQ(::fstat(folder->fd(), &held), 0);
        ASSERT_EQ(::lstat((dir / c.lands).c_str(), &there), 0);
        EXPECT_EQ(held.st_ino, there.st_ino);
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(names(dir / "away"), (std::set<std::string>{"made"}));
}

// A removal in an author's folder takes only a regular file judged ours,
// and only while the name still names it.
TEST(OwnFolder, removes_only_a_regular_file_judged_its_own) {
    TempDir dir("own-folder-remove");
    fs::create_directories(dir / "f");
    const fs::path file = dir / "f" / "state";
    const struct {
        const char* what;
        std::function<void()> put; // what stands at the name
        std::function<void()> meanwhile; // while the judge looks
        bool removed;
    } cases[] = {
        {"ours", [&] { dir.write("f/state", "ours"); }, [] {}, true},
        {"not ours", [&] { dir.write("f/state", "theirs"); }, [] {}, false},
        {"nothing there", [] {}, [] {}, false},
        {"a link to ours", [&] {
             dir.write("f/target", "ours");
             fs::create_symlink("target", file);
         }, [] {}, false},
        {"a folder", [&] { fs::create_directory(file); }, [] {}, false},
        {"ours, then another file in its place", [&] { dir.write("f/state", "ours"); },
         [&] {
             fs::remove(file);
             dir.write("f/state", "theirs");
         },
         false},
        {"ours, then a link in its place", [&] { dir.write("f/state", "ours"); },
         [&] {
             fs::rename(file, dir / "f" / "target");
             fs::create_symlink("target", file);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "f");
        fs::create_directories(dir / "f");
        c.put();
        bool there = fs::exists(fs::symlink_status(file));
        auto folder = orvanite::OwnFolder::open(dir / "f", "");
        ASSERT_TRUE(folder);
        bool removed = folder->remove_own("state", [&](int fd, const struct stat&) {
            char text[8] = {};
            bool ours = ::read(fd, text, sizeof text) == 4 && std::string_view(text, 4) == "ours";
            c.meanwhile();
            return ours;
        });
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(fs::exists(fs::symlink_status(file)), there && !c.removed);
        if (fs::exists(dir / "f" / "target")) {
            EXPECT_EQ(slurp(dir / "f" / "target"), "ours");
        }
    }
    fs::remove(file);
    dir.write("f/state", "ours");
    EXPECT_TRUE(orvanite::remove_own_file(file, [](int, const struct stat&) { return true; }));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(orvanite::remove_own_file(dir / "absent" / "state", [](int, const struct stat&) { return true; }));
}

// Only what a run of ours that is gone left, and nobody touched for a
// while, is removed: names that carry our tag, never names a person chose.
TEST(StagedFile, removes_only_quiet_leftovers_of_dead_runs_of_this_user) {
    TempDir dir("staged-leftovers");
    const std::string dead = std::to_string(dead_pid());
    const std::string alive = std::to_string(::getpid());
    // A name our temporaries get: prefix, tag, process id, six letters.
    auto ours = [](const std::string& prefix, const std::string& pid, const std::string& letters) {
        return prefix + "q8Ovx3-" + pid + "-" + letters;
    };
    const auto old =
        std::chrono::duration_cast<std::chrono::seconds>(orvanite::leftover_quiet_time) + std::chrono::seconds(60);
    struct Case {
        std::string name;
        enum Kind { File, Dir, Link } kind;
        bool aged;
        bool foreign; // owned by another user
        bool removed;
    } cases[] = {
        {ours(".doc.pdf.part-", dead, "Ab3xYz"), Case::File, true, false, true},
        {ours(".doc.aux.part-", dead, "Zz9Q0a"), Case::File, true, false, true},
        {ours("orvanite-compile-", dead, "Ab3xYz"), Case::Dir, true, false, true},
        {ours(".doc.pdf.part-", alive, "Ab3xYz"), Case::File, true, false, false}, // its run is alive
        {ours(".doc.pdf.part-", dead, "Cd4eFg"), Case::File, false, false, false}, // changed lately
        {ours(".doc.pdf.part-", dead, "Hi5jKl"), Case::Link, true, false, false},  // not what we make
        {ours(".doc.pdf.part-", dead, "Mn6oPq"), Case::File, true, true, false},   // another user's
        {ours(".doc.pdf.part-", dead, "Ab3xYz7"), Case::File, true, false, false}, // not mkstemp's six
        {ours(".doc.pdf.part-", dead, "Ab3x_z"), Case::File, true, false, false},
        {ours("doc.pdf.part-", dead, "Ab3xYz"), Case::File, true, false, false}, // no leading dot
        {ours(".part-", dead, "Ab3xYz"), Case::File, true, false, false},        // no target name
        {".doc.pdf.q8Ovx3-Ab3xYz", Case::File, true, false, false},              // no process id
        {"orvanite-compile-q8Ovx3-Ab3xYz", Case::Dir, true, false, false},
        {ours("orvanite-compile-", alive, "Ab3xYz"), Case::Dir, true, false, false},
        {ours("orvanite-compile-", dead, "Ab3xYz") + ".tex", Case::File, true, false, false},
        // Names a person may choose: the shape without our tag.
        {".chapter1.part-" + dead + "-backup", Case::File, true, false, false},
        {"orvanite-compile-" + dead + "-backup", Case::Dir, true, false, false},
        {".doc.pdf.part-q8Ovx4-" + dead + "-Ab3xYz", Case::File, true, false, false},
        // What runs left before names carried the tag: not ours for certain.
        {".doc.pdf.part-" + dead + "-Ab3xYz", Case::File, true, false, false},
        {"orvanite-compile-" + dead + "-Ab3xYz", Case::Dir, true, false, false},
    };
    // Another user is played by uid 4242, which only root may give a file.
    test_support::SkippedCases skipped;
    std::vector<const Case*> made;
    for (const auto& c : cases) {
        if (c.foreign && !skipped.runs_as_root("another user's " + c.name)) continue;
        fs::path p = dir / c.name;
        if (c.kind == Case::Dir) dir.write(c.name + "/inner/work.aux", "aux");
        else if (c.kind == Case::Link) fs::create_symlink(dir / "elsewhere", p);
        else dir.write(c.name, "partial");
        if (c.foreign) {
            ASSERT_EQ(::lchown(p.c_str(), 4242, 4242), 0);
        }
        if (c.aged) age(p, old);
        made.push_back(&c);
    }
    orvanite::remove_staged_leftovers(dir.path());
    orvanite::remove_leftovers(dir.path(), "orvanite-compile-");
    for (const Case* c : made) EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c->name)), c->removed) << c->name;
    if (skipped.any()) GTEST_SKIP() << skipped.message();
}

// The names our temporaries get are the names clean-up takes for ours.
TEST(StagedFile, leftover_names_are_the_names_temporaries_get) {
    TempDir dir("staged-names");
    auto staged = orvanite::StagedFile::create(dir / "doc.pdf");
    ASSERT_TRUE(staged);
    auto made = names(dir.path());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(orvanite::staged_leftover_pid(*made.begin()), ::getpid()) << *made.begin();
    std::string work = orvanite::temp_template("orvanite-compile-");
    ASSERT_EQ(work.substr(work.size() - 6), "XXXXXX");
    work.replace(work.size() - 6, 6, "Ab3xYz");
    EXPECT_EQ(orvanite::leftover_pid(work, "orvanite-compile-"), ::getpid()) << work;
    EXPECT_EQ(orvanite::leftover_pid(work, "orvanite-dump-"), std::nullopt);
}

// Staging learns the mask without ever setting it, and gives the file what
// a plain create under that mask gives.
TEST(StagedFile, takes_the_mask_without_setting_it) {
    TempDir dir("staged-mask");
    const auto outer = static_cast<mode_t>(::syscall(SYS_umask, 0));
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(0), mode_t(077)}) {
        umask_calls = 0;
        ::umask(mask);
        ASSERT_EQ(umask_calls.exchange(0), 1) << "calls of umask are not seen";
        EXPECT_EQ(orvanite::file_creation_mask(), mask);
        fs::path target = dir / ("doc" + std::to_string(mask) + ".pdf");
        ASSERT_TRUE(orvanite::write_atomically(target, "new"));
        EXPECT_EQ(umask_calls, 0) << "the mask was set to learn it";
        EXPECT_EQ(::syscall(SYS_umask, mask), static_cast<long>(mask)) << "the mask changed";
        struct stat st;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << std::oct << mask;
    }
    ::syscall(SYS_umask, outer);
}

// A target whose name is nearly as long as a name may be still gets its
// temporary, and clean-up still knows that temporary for ours.
TEST(StagedFile, temporaries_of_the_longest_names_fit_and_are_known_for_ours) {
    TempDir dir("staged-long");
    // n CJK characters after `s` (built by appending: gcc 12 takes
    // "x" + std::string for an overlapping copy and warns)
    auto cjk = [](int n, std::string s = "") {
        for (int i = 0; i < n; i++) s += "\xe6\x96\x87"; // 文
        return s;
    };
    const std::string targets[] = {
        "doc.pdf",
        std::string(NAME_MAX, 'a'),
        std::string(NAME_MAX - 30, 'b'),
        cjk(80) + ".pdf", // 244 bytes
        // 253 and 254 bytes: wherever the cut falls, inside a character
        // for some lengths of the process id
        cjk(84, "x"),
        cjk(84, "xy"),
    };
    for (const auto& name : targets) {
        auto staged = orvanite::StagedFile::create(dir / name);
        ASSERT_TRUE(staged) << name.size() << ": " << staged.error().full_message();
        auto made = names(dir.path());
        ASSERT_EQ(made.size(), 1u);
        const std::string temp = *made.begin();
        EXPECT_LE(temp.size(), std::size_t(NAME_MAX)) << temp;
        EXPECT_EQ(orvanite::staged_leftover_pid(temp), ::getpid()) << temp;
        EXPECT_TRUE(orvanite::is_valid_utf8(temp)) << temp;
        const std::string kept = temp.substr(1, temp.rfind(".part-") - 1);
        EXPECT_EQ(name.substr(0, kept.size()), kept) << temp;
        // Only as much of the name gives way as the length asks.
        if (name.size() + 30 <= NAME_MAX) EXPECT_EQ(kept, name);
        else EXPECT_GE(temp.size(), std::size_t(NAME_MAX) - 2) << temp;
        ASSERT_TRUE(staged->write("whole"));
        ASSERT_TRUE(staged->place());
        EXPECT_EQ(slurp(dir / name), "whole");
        fs::remove(dir / name);
    }
    // A name no file can have fails, and leaves nothing behind.
    EXPECT_FALSE(orvanite::write_atomically(dir / cjk(85, "x"), "whole")); // 256 bytes
    EXPECT_TRUE(names(dir.path()).empty());
}
