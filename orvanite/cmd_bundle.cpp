// `orvanite -X bundle cat NAME`: puts one bundle file into the cache's data
// directory and writes its bytes to standard output. Exit 0 only when the
// file is there. `orvanite -X bundle check`: lists the bundle source anew,
// for files edited in place, which change no time of the directory.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cache.hpp"
#include "host.hpp"
#include "orvanite/io.hpp"

int orvanite_cmd_bundle(int argc, char** argv) {
    const char* usage = "usage: orvanite -X bundle cat NAME\n       orvanite -X bundle check\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s\n"
                    "cat: copies the support file NAME from the bundle source into the cache and\n"
                    "writes its bytes to standard output.\n"
                    "check: lists the bundle source anew, which a run does only when the source\n"
                    "directory has changed: after editing a file of it in place.\n",
                    usage);
        return orvanite::exit_success;
    }
    const bool check = argc == 2 && std::strcmp(argv[1], "check") == 0;
    if (!check && (argc != 3 || std::strcmp(argv[1], "cat") != 0)) {
        std::fputs(usage, stderr);
        return orvanite::exit_usage;
    }
    orvanite::PlainStatusBackend status;
    auto cache = orvanite::OrvaniteCache::prepare(false, status, check);
    if (!cache) {
        orvanite::print_error_chain(cache.error());
        return orvanite::exit_failure;
    }
    if (check) {
        std::printf("%zu support files listed from `%s`\n", cache->listed().value_or(0), cache->source().c_str());
        return std::fflush(stdout) == 0 ? orvanite::exit_success : orvanite::exit_failure;
    }
    auto file = cache->fetch(argv[2]);
    if (!file) {
        orvanite::print_error_chain(file.error());
        return orvanite::exit_failure;
    }
    // The bytes written are those of the file that was checked, read
    // through its descriptor, not whatever its name leads to now.
    orvanite::FileSource in(file->release());
    uint8_t buf[65536];
    for (;;) {
        auto n = in.read(buf);
        if (!n) {
            orvanite::print_error_chain(
                n.error().context("cannot read the support file `" + std::string(argv[2]) + "`"));
            return orvanite::exit_failure;
        }
        if (*n == 0) break;
        if (std::fwrite(buf, 1, *n, stdout) != *n) return orvanite::exit_failure;
    }
    return std::fflush(stdout) == 0 ? orvanite::exit_success : orvanite::exit_failure;
}
