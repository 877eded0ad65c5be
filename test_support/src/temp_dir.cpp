/*
 * Gives tests directories and files of their own and puts things back afterwards. A TempDir makes
 * its directory on construction, writes files below it and removes the whole tree when destroyed.
 * One such directory lives until the process ends and holds the settings and cache that the
 * environment points to. A SpoiledFile changes a file for its own lifetime, working from a copy it
 * keeps.
 */
#include "test_support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

fs::path fresh_dir(std::string_view prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in `tmpl` itself, so the string returned below is the directory's
    // real name.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary directory from " + tmpl);
    return tmpl;
}

TempDir::TempDir(std::string_view prefix) : path_(fresh_dir(prefix)) {}

const fs::path& settings_and_cache_dir(std::string_view prefix) {
    // Made on the first call only: a later call gets the same directory, whatever prefix it
    // passes.
    static const TempDir dir(prefix);
    static const bool set = [] {
        fs::create_directories(dir / "config" / "orvanite");
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("ORVANITE_CACHE_DIR", (dir / "cache").c_str(), 1);
        return true;
    }();
    (void)set;
    return dir.path();
}

TempDir::~TempDir() {
    // Errors go to `ec` and are dropped, since a throw from a destructor would end the test
    // program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& name, std::string_view contents) const {
    fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
    return p;
}

fs::path TempDir::write(const fs::path& name, std::span<const uint8_t> contents) const {
    return write(name, std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()));
}

std::string slurp(const fs::path& path) {
    // Through operator<<, which turns a read error into a failed stream
    // instead of an exception: the file of a process that ends meanwhile
    // (under /proc) reads as what was read before the error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

SpoiledFile::SpoiledFile(fs::path file, mode_t mode, fs::path kept) : file_(std::move(file)), kept_(std::move(kept)) {
    fs::copy_file(file_, kept_, fs::copy_options::overwrite_existing);
    // Mode 0 stands for no permission bits at all: it asks for a symbolic link to the kept copy in
    // the file's place.
    if (mode == 0) {
        fs::remove(file_);
        fs::create_symlink(kept_, file_);
    } else {
        fs::permissions(file_, fs::perms(mode));
    }
}

SpoiledFile::~SpoiledFile() {
    std::error_code ec;
    // The link must go first: copying onto it would reach the kept copy itself. Removal also lets
    // copy_file work without an overwrite option.
    fs::remove(file_, ec);
    fs::copy_file(kept_, file_, ec);
    fs::permissions(file_, fs::perms(0644), ec);
}

} // namespace test_support
