// Per-user directories and the file-name-safe form of text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orvanite/app_dirs.hpp"
#include "test_support/env_guard.hpp"
#include "test_support/skipped_cases.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvanite;
namespace fs = std::filesystem;

TEST(AppDirs, sanitize_table) {
    const std::pair<const char*, const char*> cases[] = {
        {"a:b/c.d", "a,58,b,47,c.d"},
        {".x", ",46,x"},
        {"x.y", "x.y"},
        {" ", " "},
        {"\xC3\xA9", ",233,"},
        {"", ""},
        {"A_z-9", "A_z-9"},
        {"https://example.org/b", "https,58,,47,,47,example.org,47,b"},
        {"\xF0\x9F\x98\x80", ",128512,"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(app_dirs::sanitize(in), out) << in;
}

TEST(AppDirs, cache_override_creates_the_directory) {
    test_support::TempDir tmp("ovdirs");
    const fs::path& base = tmp.path();
    fs::path root = base / "not" / "yet";
    test_support::EnvGuard env;
    env.set("ORVANITE_CACHE_DIR", root);
    auto dir = app_dirs::get_user_cache_dir("formats");
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, root / "formats");
    EXPECT_TRUE(fs::is_directory(*dir));

    // A file in the way is an error, not a crash.
    std::ofstream(base / "file") << "x";
    env.set("ORVANITE_CACHE_DIR", base / "file");
    auto blocked = app_dirs::get_user_cache_dir("bundles");
    EXPECT_FALSE(blocked);
}

TEST(AppDirs, platform_cache_is_not_created) {
    test_support::EnvGuard env;
    env.unset("ORVANITE_CACHE_DIR");
    auto dir = app_dirs::get_user_cache_dir("formats-probe-never-created");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->filename(), "formats-probe-never-created");
    EXPECT_FALSE(fs::exists(*dir));
    auto config = app_dirs::get_user_config();
    ASSERT_TRUE(config);
}

// Whether others than the user could change a directory, from its owner
// and mode; `above` is a directory above the cache, which may be sticky.
TEST(AppDirs, others_can_change_a_directory_they_own_or_may_write) {
    const uid_t me = 1000;
    struct Case {
        uid_t owner;
        mode_t mode;
        bool group_only_me;
        bool above;
        const char* why; // nullptr: only the user can change it
    } cases[] = {
        {me, 0700, false, false, nullptr},
        {me, 0755, false, false, nullptr},
        {0, 0755, false, false, nullptr}, // root's
        {1001, 0755, false, false, "belongs to another user (uid 1001)"},
        {1001, 0700, false, true, "belongs to another user (uid 1001)"},
        {me, 0777, false, false, "can be written by other users (mode 0777)"},
        {me, 0757, false, false, "can be written by other users (mode 0757)"},
        {me, 0775, false, false, "can be written by the users of its group (gid 50, mode 0775)"},
        {me, 0775, true, false, nullptr}, // a group of the user's own
        {me, 0777, true, false, "can be written by other users (mode 0777)"},
        {0, 01777, false, true, nullptr},                                      // /tmp above the cache
        {0, 01777, false, false, "can be written by other users (mode 1777)"}, // not as the cache itself
        {0, 0777, false, true, "can be written by other users (mode 0777)"},
    };
    for (const auto& c : cases) {
        auto why = app_dirs::others_can_change({c.owner, 50, c.mode}, me, c.group_only_me, c.above);
        EXPECT_EQ(why.value_or("-"), c.why ? c.why : "-") << c.owner << " " << std::oct << c.mode;
    }
}

// A cache directory that other users can write to is refused with a message
// that names it and says what to do; so is one below such a directory
// that is not sticky. The owner rule is the table above; a group others
// are in is played by one the system does not know, which only root may
// give the directory.
TEST(AppDirs, cache_others_can_write_is_refused) {
    test_support::SkippedCases skipped;
    test_support::TempDir tmp("trusted-dirs");
    fs::path root = tmp.path() / "cache";
    test_support::EnvGuard env;
    env.set("ORVANITE_CACHE_DIR", root);
    ASSERT_TRUE(app_dirs::get_user_cache_dir("bundles"));
    ASSERT_TRUE(app_dirs::check_trusted_dir(root / "bundles" / "not" / "there")) << "missing parts are not looked at";

    fs::permissions(root, fs::perms(0777));
    auto refused = app_dirs::get_user_cache_dir("bundles");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().io_kind(), IoKind::PermissionDenied);
    EXPECT_EQ(refused.error().message(),
              "the cache directory `" + root.string() +
                  "` is not used: it can be written by other users (mode 0777), so the files compiles read from it "
                  "could be replaced. Make it writable by its owner alone (chmod go-w '" +
                  root.string() + "'), or set ORVANITE_CACHE_DIR to a directory of your own.");
    fs::permissions(root, fs::perms(0755));
    // Writable by its group: the user's own group, but not a group the
    // system does not know.
    fs::permissions(root / "bundles", fs::perms(0770));
    if (skipped.runs_with_own_group("writable by a group of the user's own")) {
        EXPECT_TRUE(app_dirs::get_user_cache_dir("bundles"));
    }
    if (skipped.runs_as_root("writable by a group of others")) {
        ASSERT_EQ(::chown((root / "bundles").c_str(), static_cast<uid_t>(-1), 4242), 0);
        EXPECT_FALSE(app_dirs::get_user_cache_dir("bundles"));
    }

    fs::permissions(root / "bundles", fs::perms(0755));
    fs::permissions(tmp.path(), fs::perms(0777));
    auto above = app_dirs::check_trusted_dir(root / "bundles");
    ASSERT_FALSE(above);
    const std::string where = tmp.path().string();
    EXPECT_NE(above.error().message().find("`" + where + "`, a directory above it, can be written"),
              std::string::npos)
        << above.error().message();
    fs::permissions(tmp.path(), fs::perms(01777));
    EXPECT_TRUE(app_dirs::check_trusted_dir(root / "bundles")) << "sticky: others cannot replace the cache";
    fs::permissions(tmp.path(), fs::perms(0700));
    if (skipped.any()) GTEST_SKIP() << skipped.message();
}

// A cache not made yet below a sticky folder that others share (/tmp as
// XDG_CACHE_HOME) is accepted: that folder lies above the cache. As the
// cache itself it is refused, and never with advice to change its mode,
// which would break it for everyone else; the user's own folder gets it.
TEST(AppDirs, sticky_folders_are_above_the_cache_and_are_never_advised_to_change) {
    test_support::TempDir tmp("trusted-sticky");
    const fs::path shared = tmp.path() / "shared", own = tmp.path() / "own";
    fs::create_directories(shared);
    fs::create_directories(own);
    fs::permissions(shared, fs::perms(01777));
    fs::permissions(own, fs::perms(0777));
    EXPECT_TRUE(app_dirs::check_trusted_dir(shared / "orvanite" / "bundles"));
    EXPECT_TRUE(app_dirs::check_trusted_dir(shared / "orvanite"));
    struct Case {
        fs::path dir;
        bool advised;
    } cases[] = {{shared, false}, {own, true}};
    for (const auto& c : cases) {
        auto refused = app_dirs::check_trusted_dir(c.dir);
        ASSERT_FALSE(refused) << c.dir;
        const std::string& text = refused.error().message();
        EXPECT_EQ(text.find("chmod") != std::string::npos, c.advised) << text;
        EXPECT_NE(text.find("et ORVANITE_CACHE_DIR to a directory of your own."), std::string::npos) << text;
    }
    fs::permissions(shared, fs::perms(0700));
}

// The cache is made so that nobody else can write to it, whatever the
// umask: a cache made under umask 0 is then accepted.
TEST(AppDirs, the_cache_is_made_writable_by_the_user_alone) {
    test_support::TempDir tmp("trusted-made");
    test_support::EnvGuard env;
    env.set("ORVANITE_CACHE_DIR", tmp.path() / "made" / "cache");
    mode_t old = ::umask(0);
    auto dir = app_dirs::get_user_cache_dir("formats");
    ::umask(old);
    ASSERT_TRUE(dir) << dir.error().message();
    for (const fs::path& d : {tmp.path() / "made", tmp.path() / "made" / "cache", *dir})
        EXPECT_EQ(fs::status(d).permissions(), fs::perms(0755)) << d;
}

// A cache named through a link is given resolved: every later read goes
// to the directory that was checked, even when the link, in a folder
// anyone can write, is pointed elsewhere after the check.
TEST(AppDirs, the_cache_is_given_as_it_was_checked) {
    test_support::TempDir tmp("trusted-link");
    const fs::path shared = tmp.path() / "shared", own = tmp.path() / "own";
    fs::create_directories(shared);
    fs::create_directories(own / "bundles");
    fs::permissions(shared, fs::perms(0777));
    fs::create_directory_symlink(own, shared / "cache");
    test_support::EnvGuard env;
    env.set("ORVANITE_CACHE_DIR", shared / "cache");
    auto dir = app_dirs::get_user_cache_dir("bundles");
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, fs::canonical(own / "bundles"));
    auto resolved = app_dirs::trusted_dir(shared / "cache" / "bundles" / "not-yet");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, fs::canonical(own / "bundles") / "not-yet");
}

// A file of the cache is used only when it is a plain file that nobody but
// the user (or root) can change; it is judged on the descriptor that is
// read, never through a link. Another user is played by uid and gid 4242,
// which only root may give a file.
TEST(AppDirs, cache_files_others_could_change_are_refused) {
    test_support::TempDir tmp("trusted-files");
    const fs::path f = tmp.path() / "article.cls";
    enum Kind { File, Link, Fifo };
    // What a case needs of the account that runs it.
    enum Needs { Anyone, OwnGroup, Root };
    struct Case {
        const char* name;
        Kind kind;
        mode_t mode;
        gid_t group;   // -1: as created (the account's own group)
        uid_t owner;   // -1: as created
        IoKind error;  // Other: read
        const char* why;
        Needs needs;
    } cases[] = {
        {"private", File, 0644, gid_t(-1), uid_t(-1), IoKind::Other, nullptr, Anyone},
        {"read-only", File, 0444, gid_t(-1), uid_t(-1), IoKind::Other, nullptr, Anyone},
        {"writable by the user's own group", File, 0664, gid_t(-1), uid_t(-1), IoKind::Other, nullptr, OwnGroup},
        {"writable by all", File, 0666, gid_t(-1), uid_t(-1), IoKind::PermissionDenied,
         "can be written by other users (mode 0666)", Anyone},
        {"writable by others only", File, 0602, gid_t(-1), uid_t(-1), IoKind::PermissionDenied,
         "can be written by other users (mode 0602)", Anyone},
        {"writable by a group of others", File, 0664, 4242, uid_t(-1), IoKind::PermissionDenied,
         "can be written by the users of its group (gid 4242", Root},
        {"of another user", File, 0644, gid_t(-1), 4242, IoKind::PermissionDenied, "belongs to another user (uid 4242)",
         Root},
        {"a link", Link, 0644, gid_t(-1), uid_t(-1), IoKind::NotFound, nullptr, Anyone},
        {"a FIFO", Fifo, 0644, gid_t(-1), uid_t(-1), IoKind::NotFound, nullptr, Anyone},
    };
    const fs::path kept = tmp.write("kept.cls", "\\ProvidesClass{article}");
    test_support::SkippedCases skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs == Root && !skipped.runs_as_root(c.name)) continue;
        if (c.needs == OwnGroup && !skipped.runs_with_own_group(c.name)) continue;
        fs::remove(f);
        if (c.kind == Link) fs::create_symlink(kept, f);
        else if (c.kind == Fifo) ASSERT_EQ(::mkfifo(f.c_str(), c.mode), 0);
        else tmp.write("article.cls", "\\ProvidesClass{article}");
        if (c.kind == File) {
            ASSERT_EQ(::chown(f.c_str(), c.owner, c.group), 0);
            fs::permissions(f, fs::perms(c.mode));
        }
        auto text = app_dirs::read_cache_file(f, 1024);
        if (c.error == IoKind::Other) {
            ASSERT_TRUE(text) << text.error().message();
            EXPECT_EQ(*text, "\\ProvidesClass{article}");
            continue;
        }
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().io_kind(), c.error);
        if (c.why) {
            EXPECT_NE(text.error().message().find(c.why), std::string::npos) << text.error().message();
        }
    }
    if (skipped.any()) GTEST_SKIP() << skipped.message();
}

// What a caller reads of a cache file is the file that was judged, even
// when another one is put under its name after the check; the descriptor
// closes with the last owner, once.
TEST(AppDirs, a_cache_file_is_read_as_it_was_checked) {
    test_support::TempDir tmp("checked-file");
    const fs::path f = tmp.write("article.cls", "checked");
    auto file = app_dirs::open_cache_file(f);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->size(), 7u);
    const fs::path other = tmp.write("other.cls", "put there by someone else");
    fs::permissions(other, fs::perms(0666));
    fs::rename(other, f);
    app_dirs::CacheFile moved = std::move(*file);
    EXPECT_EQ(file->fd(), -1);
    auto text = moved.read(1024);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "checked");
    EXPECT_FALSE(app_dirs::read_cache_file(f, 1024)) << "the new file is judged on its own";

    int fd = moved.release();
    EXPECT_EQ(moved.fd(), -1);
    EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "a released descriptor stays open for its new owner";
    ::close(fd);
}
