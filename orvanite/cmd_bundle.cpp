// `orvanite -X bundle cat NAME`: puts one bundle file into the cache's data
// directory and writes its bytes to standard output. Exit 0 only when the
// file is there.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "cache.hpp"
#include "host.hpp"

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
    auto path = cache->fetch(argv[2]);
    if (!path) {
        orvanite::print_error_chain(path.error());
        return orvanite::exit_failure;
    }
    std::ifstream in(*path, std::ios::binary);
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        std::fwrite(buf, 1, static_cast<std::size_t>(in.gcount()), stdout);
    }
    return std::fflush(stdout) == 0 ? orvanite::exit_success : orvanite::exit_failure;
}
