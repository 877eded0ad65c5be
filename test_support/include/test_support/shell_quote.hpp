// A file name or argument quoted for a POSIX shell command line, as the
// tests and benchmarks that run programs through std::system or popen build
// their commands.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

// `p` in single quotes; a single quote inside it is closed, escaped and
// reopened ('\''), so that any name stays one word.
std::string shell_quote(const std::filesystem::path& p);

}  // namespace test_support
