// swiftleaf: the live-preview and test tool. The command word picks the
// request server (serve), the corpus suite (suite), the replay of an editing
// session (live) or the XDV comparison (xdvcmp).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "swiftleaf/live/patience.hpp"
#include "swiftleaf/live/pass_output.hpp"
#include "swiftleaf/service/commands.hpp"
#include "swiftleaf/service/serve.hpp"
#include "records/xdv.hpp"

namespace {

using swiftleaf::commands::kUsage;

// Takes the argument after the first one equal to `name`, whatever it looks like, even another
// option. An absent name and a name that stands last both give nullopt, so callers can't tell them
// apart.
std::optional<std::string> option(int argc, char** argv, const char* name) {
    for (int i = 0; i < argc; i++)
        if (std::strcmp(argv[i], name) == 0)
            return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
    return std::nullopt;
}

// The shortest decimal form that reads back to the same double, with a
// fractional part always shown.
std::string shortest(double v) {
    char buf[64];
    // Tries ever more significant digits until the text reads back equal; 17 are enough for any
    // finite double. NaN equals nothing, itself included, so it runs through every precision and
    // keeps the last text.
    for (int precision = 1; precision <= 17; precision++) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    std::string s = buf;
    // A bare integer gets a fraction: 2 prints as "2" and becomes "2.0". A form with an exponent
    // stays as it is, so 100000, which already reads back from "1e+05", is returned like that.
    if (s.find_first_of(".eE") == std::string::npos && s != "inf" && s != "-inf" && s != "nan") s += ".0";
    return s;
}

// Status 2 means too few arguments and 1 a file that can't be opened. A finished comparison
// returns 0 even when the documents differ, so callers must read the printed counts.
int xdvcmp(int argc, char** argv) {
    if (argc < 4) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    auto bundle = records::Bundle::open();
    records::FontStore store(bundle);
    records::Xdv docs[2];
    for (int k = 0; k < 2; k++) {
        std::ifstream in(argv[2 + k], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "read xdv: %s: %s\n", argv[2 + k], std::strerror(errno));
            return 1;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        docs[k] = records::xdv::parse(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), store);
    }
    if (auto line = option(argc, argv, "--line")) {
        char* end = nullptr;
        double y = std::strtod(line->c_str(), &end);
        // The whole word must be a finite number. With anything else, such as "12pt", the option
        // is passed over and the full comparison below runs.
        if (end != line->c_str() && *end == '\0' && std::isfinite(y)) {
            const char* labels[2] = {"a", "b"};
            for (int k = 0; k < 2; k++)
                for (const auto& page : docs[k].pages) {
                    std::vector<records::XGlyph> row;
                    // Positions are integers in 1/65536 of the unit `--line` is given in: a stored
                    // 655360 is 10.0, and 10.005 still finds it. The tolerance is needed because a
                    // typed decimal seldom hits a stored position exactly.
                    for (const auto& g : page.glyphs)
                        if (std::fabs(g.y / 65536.0 - y) < 0.01) row.push_back(g);
                    std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
                    for (std::size_t i = 0; i < row.size() && i < 4; i++) {
                        const auto& f = docs[k].fonts[row[i].font];
                        std::fprintf(stderr, "%s: x %.3f %s %d gid %u\n", labels[k], row[i].x / 65536.0, f.stem.c_str(),
                                     f.size, row[i].glyph);
                    }
                }
            return 0;
        }
    }
    auto sa = records::marks(docs[0], std::nullopt), sb = records::marks(docs[1], std::nullopt);
    // Both lines must make the same test. On equal sizes it gives `sa` here and `sb` below; with
    // differing tests both names could refer to one set, which would then be counted against
    // itself.
    const auto& small = sa.size() <= sb.size() ? sa : sb;
    const auto& large = sa.size() <= sb.size() ? sb : sa;
    std::size_t both = 0;
    for (const auto& m : small) both += large.count(m);
    std::printf("pages %zu / %zu, glyphs %zu / %zu, identical %zu\n", docs[0].pages.size(), docs[1].pages.size(),
                sa.size(), sb.size(), both);
    // Puts the summary ahead of the stderr lines when both streams go to the same place and stdout
    // is buffered.
    std::fflush(stdout);
    int shown = 0;
    for (const auto& m : sa) {
        if (sb.count(m)) continue;
        // Eight differences are printed; the ninth ends the loop.
        if (shown++ == 8) break;
        std::optional<std::pair<int32_t, int32_t>> nearest;
        int32_t best = 0;
        for (const auto& c : sb) {
            if (c.page != m.page || c.key != m.key) continue;
            // Distance is the sum of the horizontal and vertical offsets, and on a tie the first
            // candidate stays. The offset kept is b minus a: x 65536 in a and 98304 in b at equal
            // y prints as Some((0.5, 0.0)).
            int32_t dist = std::abs(c.x - m.x) + std::abs(c.y - m.y);
            if (!nearest || dist < best) {
                nearest = std::make_pair(c.x - m.x, c.y - m.y);
                best = dist;
            }
        }
        std::string where =
            nearest ? "Some((" + shortest(nearest->first / 65536.0) + ", " + shortest(nearest->second / 65536.0) + "))"
                    : std::string("None");
        std::fprintf(stderr, "p%zu %.3f,%.3f nearest %s\n", m.page, m.x / 65536.0, m.y / 65536.0, where.c_str());
    }
    return 0;
}

} // namespace

static int swiftleaf_main(int argc, char** argv) {
    // Every command runs live sessions over engine children: a setting of
    // theirs that is not taken is said once, at the start.
    std::vector<std::string> complaints;
    (void)swiftleaf::pass_memory_limit(&complaints);
    (void)swiftleaf::live::wait_limit(&complaints);
    for (const auto& c : complaints) std::fprintf(stderr, "swiftleaf: %s\n", c.c_str());
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return swiftleaf::serve::serve(swiftleaf::engine());
    if (argc >= 2 && std::strcmp(argv[1], "suite") == 0) return swiftleaf::commands::suite(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "live") == 0) return swiftleaf::commands::live(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "xdvcmp") == 0) return xdvcmp(argc, argv);
    // A missing or unknown command word ends here, with status 0.
    std::fputs(kUsage, stderr);
    return 0;
}

int main(int argc, char** argv) {
    // What the system refuses outside the work a command answers for
    // (which says it in its reply) ends the program with the same words.
    try {
        return swiftleaf_main(argc, argv);
    } catch (const std::bad_alloc&) {
        // The copy into a std::string gives %s a terminated text, and the temporary lives until
        // the call returns.
        std::fprintf(stderr, "swiftleaf: %s\n", std::string(orvanite::kOutOfMemory).c_str());
        return 1;
    }
}
