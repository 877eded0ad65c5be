// The settling loop's decision after a pass, case by case: a seeded run is
// judged by its seed before anything else, a lost engine or a failed build
// finishes, a build that wrote a .bcf wants Biber, a pass TeX gave up on
// stands, changed fonts restart, and only then is the pass judged (more
// passes, settled, warm pass, idle).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "swiftleaf/live/live.hpp"
#include "live/live_private.hpp"

using namespace swiftleaf;

namespace {

// Facts from the names of the ones that hold; "more" and "no_more" give
// the answer to whether another pass is needed, absent otherwise.
PassFacts facts(const std::string& names) {
    PassFacts f;
    std::istringstream in(names);
    for (std::string n; in >> n;) {
        if (n == "seeded") f.seeded = true;
        else if (n == "reproduced") f.seed_reproduced = true;
        else if (n == "engine") f.engine = true;
        else if (n == "ended") f.pass_ended = true;
        else if (n == "settled") f.settled = true;
        else if (n == "failed") f.failed = true;
        else if (n == "compile") f.compile = true;
        else if (n == "bcf") f.wrote_bcf = true;
        else if (n == "fonts_changed") f.fonts_changed = true;
        else if (n == "merge_tools") f.merge_tools = true;
        else if (n == "warm") f.warm = true;
        else if (n == "preloaded") f.preload_fonts = true;
        else if (n == "more") f.more = true;
        else if (n == "no_more") f.more = false;
        else ADD_FAILURE() << "unknown fact " << n;
    }
    return f;
}

std::string describe(const AfterPass& a) {
    static const char* const names[] = {"StartOver", "RestartForFonts", "Judge", "NextPass", "WarmPass", "Idle",
                                        "Done"};
    std::string s = names[static_cast<int>(a.step)];
    if (a.settle) s += " settle";
    if (a.needs_biber) s += " needs_biber";
    if (a.merge_tools) s += " merge_tools";
    return s;
}

TEST(AfterPass, decides_each_ended_pass) {
    struct Case {
        const char* facts;
        const char* expected;
    };
    const Case cases[] = {
        // The seed is judged first, whatever else holds.
        {"seeded engine ended warm", "StartOver"},
        {"seeded warm", "StartOver"},
        {"seeded engine ended settled failed compile bcf fonts_changed merge_tools no_more", "StartOver"},
        {"seeded reproduced engine ended warm", "WarmPass settle"},
        {"seeded reproduced engine ended warm preloaded", "Idle settle"},
        {"seeded reproduced engine ended fonts_changed merge_tools", "Done settle"},
        // Finished as it stands: the engine is lost, the document settled,
        // or the build failed.
        {"fonts_changed warm", "Done"},
        {"warm more", "Done"},
        {"engine ended settled warm preloaded", "Idle"},
        {"engine ended settled warm", "WarmPass"},
        {"engine ended settled", "Done"},
        {"engine ended failed compile bcf fonts_changed", "Done"},
        {"engine ended failed compile warm", "WarmPass"},
        // A build that wrote a .bcf wants Biber; a live session goes on.
        {"engine ended compile bcf fonts_changed merge_tools", "Done needs_biber"},
        {"engine ended compile bcf warm preloaded", "Done needs_biber"},
        {"engine ended bcf", "Judge"},
        // A pass TeX gave up on stands as it is: its fonts are only those up
        // to the error, and another pass would stop there again.
        {"engine ended failed fonts_changed warm preloaded", "Idle settle"},
        {"engine ended failed fonts_changed merge_tools warm", "WarmPass settle"},
        {"engine ended failed more", "Done settle"},
        // Changed fonts restart before the pass is judged.
        {"engine ended fonts_changed warm preloaded", "RestartForFonts"},
        {"engine ended fonts_changed no_more", "RestartForFonts"},
        // Judged: first asked for, then decided with the answer.
        {"engine ended merge_tools warm", "Judge"},
        {"engine ended merge_tools warm more", "NextPass merge_tools"},
        {"engine ended warm preloaded more", "NextPass"},
        {"engine ended merge_tools warm no_more", "WarmPass settle merge_tools"},
        {"engine ended warm preloaded no_more", "Idle settle"},
        {"engine ended merge_tools no_more", "Done settle merge_tools"},
        {"engine ended compile warm no_more", "WarmPass settle"},
        {"engine ended failed compile merge_tools more", "Done"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(after_pass(facts(c.facts))), c.expected) << c.facts;
}

} // namespace
