// `orvanite -X bundle cat NAME`: puts one bundle file into the cache's data
// directory and writes its bytes to standard output. Exit 0 only when the
// file is there.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cache.hpp"
#include "host.hpp"
#include "orvanite/io.hpp"

int orvanite_cmd_bundle(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts("usage: orvanite -X bundle cat NAME\n\n"
                  "Copies the support file NAME from the bundle source into the cache and\n"
                  "writes its bytes to standard output.");
        return orvanite::exit_success;
    }
    if (argc != 3 || std::strcmp(argv[1], "cat") != 0) {
        std::fputs("usage: orvanite -X bundle cat NAME\n", stderr);
        return orvanite::exit_usage;
    }
    orvanite::PlainStatusBackend status;
    auto cache = orvanite::OrvaniteCache::prepare(false, status);
    if (!cache) {
        orvanite::print_error_chain(cache.error());
        return orvanite::exit_failure;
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
