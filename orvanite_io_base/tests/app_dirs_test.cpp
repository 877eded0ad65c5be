// Per-user directories and the file-name-safe form of text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orvanite/app_dirs.hpp"
#include "test_support/env_guard.hpp"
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
