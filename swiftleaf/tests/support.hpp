// Small file helpers the swiftleaf tests share.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "test_support/temp_dir.hpp"
#include "test_support/shell_quote.hpp"

namespace swiftleaf_test {

namespace fs = std::filesystem;

inline const fs::path kBin = ORVANITE_BINARY_DIR;

using test_support::shell_quote;

using test_support::slurp;

// Every entry below `dir` with its size, to show that a run left a
// directory as it was.
inline std::map<std::string, uintmax_t> listing(const fs::path& dir) {
    std::map<std::string, uintmax_t> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        out[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? e.file_size() : 0;
    return out;
}

// Asks `done` until it holds or `limit` has passed; false when it never
// held. For what another process does a moment later, never as a fixed wait.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What a shell command wrote on standard output, and its exit status (-1
// when it did not exit normally or could not be started).
struct Shell {
    int status = -1;
    std::string out;
};

inline Shell run_shell(const std::string& cmd) {
    Shell r;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int raw = ::pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// `text` with the first occurrence of `from` replaced by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// plain.bst with a function that counts down from `count` once the
// database is read: a BibTeX run that stays at work for a while after it
// has opened the database.
inline std::string slow_plain_style(int count) {
    std::string style = slurp(fs::path(std::getenv("ORVANITE_TEXDATA")) / "plain.bst");
    std::size_t read = style.find("\nREAD\n");
    if (read == std::string::npos) return style;
    return style.insert(read + 6, "FUNCTION{slow}{ #" + std::to_string(count) +
                                      " { duplicate$ #0 > } { #1 - } while$ pop$ }\nEXECUTE{slow}\n");
}

} // namespace swiftleaf_test
