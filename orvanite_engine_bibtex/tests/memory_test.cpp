// The memory bound of a BibTeX job: what counts against it, how a store
// grows near it, and that a job whose data fits finishes while one whose
// data does not is stopped.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "heap_meter.hpp"
#include "test_support/child_memory.hpp"
#include "mem_io.hpp"

using namespace orvanite::bibtex;
using namespace orvanite::bibtex::testing;

namespace {

// ------------------------------------------------------------ growth rule

struct GrowthCase {
    const char *name;
    size_t cap, size, need;
    uint64_t room;
    size_t grown;  // 0: refused
};

void PrintTo(const GrowthCase &c, std::ostream *os) { *os << c.name; }

class Growth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(Growth, doubles_far_from_the_bound_and_takes_half_of_what_is_left_near_it) {
    const GrowthCase &c = GetParam();
    EXPECT_EQ(grown_capacity(c.cap, c.size, c.need, c.room), c.grown);
}

INSTANTIATE_TEST_SUITE_P(Stores, Growth,
                         ::testing::Values(GrowthCase{"fits_already", 100, 50, 100, 0, 100},
                                           GrowthCase{"far_from_the_bound", 100, 100, 101, 1000, 200},
                                           GrowthCase{"a_need_past_the_double", 100, 100, 500, 1000, 500},
                                           // Half of what is left once the old block goes:
                                           // (100 + 200) / 2.
                                           GrowthCase{"near_the_bound", 100, 100, 101, 200, 150},
                                           // Never less than the need, up to all that is left.
                                           GrowthCase{"need_of_all_that_is_left", 100, 100, 220, 220, 220},
                                           GrowthCase{"need_past_what_is_left", 100, 100, 221, 220, 0},
                                           // The new block is taken beside the old one: it
                                           // must fit in what is left by itself.
                                           GrowthCase{"new_block_beside_the_old", 100, 100, 101, 150, 125},
                                           GrowthCase{"no_room_beside_the_old", 100, 100, 101, 100, 0},
                                           // Reserved is what counts: a store with room
                                           // reserved but not held grows from its capacity.
                                           GrowthCase{"reserved_but_not_held", 200, 50, 201, 1000, 400},
                                           GrowthCase{"nothing_left", 100, 100, 101, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ whole jobs

const std::string all_aux = "\\citation{*}\n\\bibstyle{t}\n\\bibdata{db}\n";
// Sorted by key, each entry's key and note in the bibliography.
const std::string listing_bst = "ENTRY{note}{}{label}\n"
                                "FUNCTION{misc}{ cite$ write$ newline$ note write$ newline$ }\n"
                                "READ\n"
                                "FUNCTION{presort}{ cite$ 'sort.key$ := cite$ 'label := }\n"
                                "ITERATE{presort}\nSORT\nITERATE{call.type$}\n";

std::string key(size_t i) {
    std::string k = std::to_string(i);
    return "k" + std::string(8 - k.size(), '0') + k;
}
// Each entry's note is its own, so that no two share a string; it ends in
// no space, which the reader would drop.
std::string note(size_t i, size_t bytes) {
    std::string n = key(i) + " ";
    while (n.size() < bytes) n += n.substr(0, std::min(n.size(), bytes - n.size()));
    if (n.back() == ' ') n.back() = '.';
    return n;
}

// The text with its line breaks (long notes are broken into lines) and other
// white space read as single spaces.
std::string words(const std::string &text) {
    std::string out;
    for (char ch : text) {
        bool space = ch == ' ' || ch == '\n';
        if (!space) out += ch;
        else if (!out.empty() && out.back() != ' ') out += ' ';
    }
    return out;
}

struct FitCase {
    const char *name;
    size_t entries, note_bytes;
    uint64_t bound_mib;
    bool finishes;
};

void PrintTo(const FitCase &c, std::ostream *os) { *os << c.name; }

class Fit : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fit, a_job_finishes_when_what_it_stores_fits_the_bound) {
    const FitCase &c = GetParam();
    MemIo io;
    std::string bib, expected;
    // Written in reverse, so that the bibliography's order is the sort's.
    for (size_t i = c.entries; i-- > 0;) bib += "@misc{" + key(i) + ", note = {" + note(i, c.note_bytes) + "}}\n";
    for (size_t i = 0; i < c.entries; ++i) expected += key(i) + " " + note(i, c.note_bytes) + " ";
    io.files["t.aux"] = all_aux;
    io.files["t.bst"] = listing_bst;
    io.files["db.bib"] = std::move(bib);
    orvanite::BibtexLimits limits;
    limits.memory = c.bound_mib << 20;
    MemRun r = run_job(io, "t.aux", 2, limits);
    if (c.finishes) {
        EXPECT_EQ(r.history, 0u) << io.outputs["t.blg"];
        EXPECT_EQ(r.stopped, "");
        const std::string got = words(io.outputs["t.bbl"]);
        const size_t at = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
        EXPECT_TRUE(got == expected) << "the bibliography holds every entry in order; it differs at byte " << at << ": "
                                     << got.substr(at > 40 ? at - 40 : 0, 120);
    } else {
        EXPECT_EQ(r.history, 3u);
        EXPECT_EQ(r.stopped, "the style `t.bst` was stopped: it needed more than " + std::to_string(c.bound_mib) +
                                 " MiB of memory");
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, Fit,
                         ::testing::Values(
                             // Fields of 60 % of the bound: the pool reserving twice what it
                             // holds would pass the bound.
                             FitCase{"long_fields_of_most_of_the_bound", 9600, 1000, 16, true},
                             // Many short entries: their sort keys and labels take what they
                             // hold, not the longest entry string each.
                             FitCase{"many_short_entries", 60000, 100, 32, true},
                             FitCase{"fields_past_the_bound", 20000, 1000, 16, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Under a limit on the address space (`ulimit -v`) below the bound, the
// pool's room for the whole bound cannot be reserved: the pool then grows as
// the other tables do, so that a job whose data fits the limit finishes with
// the bibliography it makes without one, and a style that grows past the
// limit is stopped as any refused allocation stops it. Each case runs in a
// child whose limit leaves the given headroom above what the process has
// mapped when it starts the job.
TEST(AddressLimit, a_job_takes_only_the_address_space_it_fills) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer maps more address space than any of these limits";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizer maps more address space than any of these limits";
#endif
#endif
    if (!std::ifstream("/proc/self/statm")) GTEST_SKIP() << "needs /proc/self/statm for the address space in use";
    enum Outcome { Finished = 10, WrongBibliography, StoppedBySystem, StoppedOtherwise };
    struct Case {
        const char *name;
        size_t entries, note_bytes;
        const char *grow;  // a style function that grows a string without end, or none
        uint64_t headroom_mib;
        Outcome outcome;
    };
    const Case cases[] = {
        {"one_entry_in_64_mib", 1, 100, nullptr, 64, Finished},
        {"one_entry_in_200_mib", 1, 100, nullptr, 200, Finished},
        // 8 MB of fields: the pool's last block is taken beside the one
        // before it.
        {"fields_of_8_mb_in_64_mib", 8000, 1000, nullptr, 64, Finished},
        {"a_string_doubled_without_end_in_64_mib", 1, 100, "s { #1 #1 = } { duplicate$ * } while$", 64,
         StoppedBySystem},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemIo io;
        std::string bib, expected;
        for (size_t i = c.entries; i-- > 0;) bib += "@misc{" + key(i) + ", note = {" + note(i, c.note_bytes) + "}}\n";
        for (size_t i = 0; i < c.entries; ++i) expected += key(i) + " " + note(i, c.note_bytes) + " ";
        io.files["t.aux"] = all_aux;
        io.files["t.bst"] = c.grow ? std::string("ENTRY{note}{}{}\nSTRINGS{s}\nFUNCTION{misc}{ }\nREAD\n"
                                                 "FUNCTION{grow}{ \"xxxxxxxxxxxxxxxx\" 's := ") +
                                         c.grow + " }\nEXECUTE{grow}\n"
                                   : listing_bst;
        io.files["db.bib"] = std::move(bib);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(c.headroom_mib) << 20);
            const struct rlimit lowered = {limit, limit};
            if (pages <= 0 || setrlimit(RLIMIT_AS, &lowered) != 0) _exit(1);
            MemRun r = run_job(io, "t.aux");
            if (r.history == 0 && r.stopped.empty())
                _exit(words(io.outputs["t.bbl"]) == expected ? Finished : WrongBibliography);
            _exit(r.stopped == "the style `t.bst` was stopped: it needed more memory than the system could give"
                      ? StoppedBySystem
                      : StoppedOtherwise);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), c.outcome);
    }
}

// Styles that fill the literal stack or the string pool step by step are
// stopped at the bound, having held no more than it in resident memory: a
// store that grows takes its new block beside the old one only where both
// fit. Measured in a child, whose peak the kernel keeps; a sanitizer's
// allocator, which holds freed blocks back, would measure itself.
TEST(Bound, holds_in_resident_memory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks resident";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks resident";
#endif
#endif
    struct Case {
        const char *name, *grow;
    };
    const Case cases[] = {
        {"stack", "{ #1 #1 = } { s duplicate$ } while$"},
        {"pool", "s { #1 #1 = } { duplicate$ * } while$"},
        {"pool_and_stack", "s { #1 #1 = } { duplicate$ duplicate$ swap$ * #7 int.to.str$ * } while$"},
    };
    const uint64_t bound_mib = 48;
    const long idle = test_support::peak_kib_of_child([] {}).value_or(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string stopped;
        const long kib = test_support::peak_kib_of_child([&] {
                             MemIo io;
                             io.files["t.aux"] = all_aux;
                             io.files["db.bib"] = "@misc{a, note = {n}}\n";
                             io.files["t.bst"] = std::string("ENTRY{note}{}{}\nSTRINGS{s}\nFUNCTION{misc}{ }\nREAD\n"
                                                             "FUNCTION{grow}{ \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\" 's := ") +
                                                 c.grow + " }\nEXECUTE{grow}\n";
                             orvanite::BibtexLimits limits;
                             limits.memory = bound_mib << 20;
                             MemRun r = run_job(io, "t.aux", 2, limits);
                             if (r.stopped.find("of memory") == std::string::npos) std::abort();
                         }).value_or(-1);
        ASSERT_GT(kib, 0) << "the job was not stopped by the memory bound";
        EXPECT_LE(kib - idle, long(bound_mib << 10) + 4096);
    }
}

// ------------------------------------------------------------ the store list

// What the bound counts is every store: after a job that filled the pool,
// the name table, the cite and entry tables, the string globals, the
// literal stack and the name formatter's copies, the heap the run's record
// holds is the blocks of the list of stores. A store missing from the list
// would show here as heap the list does not account for; the smallest of
// them (a byte per cite, the stack of a few thousand values, the separators
// of one long name) hold a few KiB each, above the tolerance.
TEST(StoreList, accounts_for_the_heap_a_job_holds) {
    MemIo io;
    // The second name, which the style formats, of 1,500 first names.
    std::string bib, long_names = "Ann Author and";
    for (size_t i = 0; i < 1500; ++i) long_names += " F" + std::to_string(i);
    long_names += " von Other";
    for (size_t i = 0; i < 3000; ++i)
        bib += "@misc{" + key(i) + ", author = {" + (i == 7 ? long_names : "Ann " + key(i) + " Author and Bob von Other") +
               "}, note = {" + note(i, 300) + "}}\n";
    io.files["t.aux"] = all_aux;
    io.files["t.bst"] = "ENTRY{author note}{n}{label}\nINTEGERS{g}\nSTRINGS{s}\n"
                        "FUNCTION{misc}{ author #2 \"{vv~}{ll}{, f.}\" format.name$ \"u\" change.case$ 's := "
                        "s note * purify$ write$ newline$ author num.names$ 'n := }\nREAD\n"
                        "FUNCTION{presort}{ cite$ 'sort.key$ := cite$ 'label := }\n"
                        "FUNCTION{deep}{ #0 'g := { g #4000 < } { g g #1 + 'g := } while$ "
                        "{ g #0 > } { pop$ g #1 - 'g := } while$ }\n"
                        "EXECUTE{deep}\nITERATE{presort}\nSORT\nITERATE{call.type$}\n";
    io.files["db.bib"] = std::move(bib);
    heap_mark();
    auto b = std::make_unique<Bibtex>();
    b->io = &io;
    bibtex_main(*b, "t.aux");
    ASSERT_EQ(b->history, 0u) << io.outputs["t.blg"];
    // Each store's block as the allocator gave it, so that only what no
    // store holds is left over; none for one kept in place (a short string).
    auto block_of = [](const auto &v) -> int64_t {
        const auto *at = reinterpret_cast<const char *>(v.data());
        if (v.capacity() == 0 ||
            (at >= reinterpret_cast<const char *>(&v) && at < reinterpret_cast<const char *>(&v + 1)))
            return 0;
        return int64_t(malloc_usable_size(const_cast<char *>(at)));
    };
    int64_t listed = 0, smallest = INT64_MAX, written = block_of(io.terminal);
    for_each_store(*b, [&](const auto &v, StoreUse) {
        const int64_t block = block_of(v);
        listed += block;
        if (&v == (const void *)&b->cites.found || &v == (const void *)&b->lit_stack ||
            &v == (const void *)&b->tok_seps)
            smallest = std::min(smallest, block);
    });
    for (const auto &[name, text] : io.outputs) written += block_of(text);
    const int64_t held = heap_held_since_mark() - written - int64_t(malloc_usable_size(b.get()));
    EXPECT_GT(listed, int64_t(1) << 20);
    const int64_t tolerance = 1 << 10;
    EXPECT_GT(smallest, tolerance) << "the job must fill the small stores past the tolerance";
    EXPECT_NEAR(double(held), double(listed), double(tolerance));
}

}  // namespace
