// Structural keys, ordinary-LaTeX classification, auxiliary records, the
// decision to run BibTeX again and the one-shot compilers' decision after a
// pass; the hash they are keyed by.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include "records/auxiliary.hpp"
#include "records/bibtex_inputs.hpp"
#include "records/chapter_files.hpp"
#include "records/compile_passes.hpp"
#include "records/structural.hpp"
#include "../src/siphash.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using records::Auxiliary;
using records::InputKey;

namespace {

// Function-local statics make the folder once, on the first call, and all tests in this process
// share it. Tests below add clash.aux and bib-lines to it, so a new test must choose names the
// others don't rely on being absent, such as missing.tex, main.aux or main.toc.
fs::path project_dir() {
    static const test_support::TempDir dir("swiftleaf-records");
    // The initialiser of a static runs a single time, so the two files are written once however
    // often the function is called. It has to follow dir, which it writes through.
    static const bool written = [] {
        dir.write("chapter.tex", "Text.\n");
        dir.write("data.csv", "1,2\n");
        return true;
    }();
    (void)written;
    return dir.path();
}

// Its values are stored in state files: they are pinned, and a stream fed
// in pieces of any length, words among them, hashes as it does whole.
TEST(SipHash, keeps_its_values_however_the_stream_is_split) {
    auto whole = [](std::string_view s) {
        records::SipHasher13 h;
        h.write(s);
        return h.finish();
    };
    EXPECT_EQ(whole(""), 0xd1fba762150c532cull);
    EXPECT_EQ(whole("a"), 0x407448d2b89b1813ull);
    EXPECT_EQ(whole("abcdefgh"), 0x3f7b849c0b8e35eaull);
    const std::string text = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(whole(text), 0x8df676d3d00c451eull);
    // The two cut points a <= b give three pieces, any of which may be empty. For the 43-character
    // text that is 44 * 45 / 2 = 990 splits, so pieces shorter than, equal to and longer than a
    // word at every offset are tried. ASSERT stops at the first bad split instead of reporting
    // hundreds.
    for (std::size_t a = 0; a <= text.size(); a++)
        for (std::size_t b = a; b <= text.size(); b++) {
            records::SipHasher13 h;
            h.write(text.substr(0, a));
            h.write(text.substr(a, b - a));
            h.write(text.substr(b));
            ASSERT_EQ(h.finish(), 0x8df676d3d00c451eull) << a << " " << b;
        }
    records::SipHasher13 word, bytes;
    // The lowest byte of the word, 0x01, goes in first, so the word must hash as the bytes 1 to 8
    // in ascending order, whatever the byte order of the machine.
    word.write_u64_le(0x0807060504030201ull);
    const uint8_t le[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    bytes.write(le, 8);
    EXPECT_EQ(word.finish(), bytes.finish());
}

TEST(Structural, classifies_ordinary_latex) {
    struct Case {
        const char* text;
        bool ordinary;
    };
    // The \input rows depend on the project folder: chapter is found with .tex added, data.csv is
    // refused although it exists, and missing is refused because no such file is there. The scan
    // doesn't skip comments, so a refused command after % still counts. An empty name after a
    // trailing comma, an unclosed argument and a lone final backslash each make the text not
    // ordinary.
    const Case cases[] = {
        {"", true},
        {"plain prose, no commands", true},
        {"\\documentclass[11pt]{article}", true},
        {"\\documentclass{memoir}", false},
        {"\\usepackage[utf8]{inputenc}", true},
        {"\\usepackage{amsmath, amssymb}", true},
        {"\\usepackage{amsmath,}", false},
        {"\\usepackage[\\foo]{url}", false},
        {"\\usepackage{tikz}", false},
        {"\\input{chapter}", true},
        {"\\input{chapter.tex}", true},
        {"\\input{data.csv}", false},
        {"\\input{/abs/x}", false},
        {"\\input{missing}", false},
        {"\\begin {itemize}\\item x\\end{itemize}", true},
        {"\\begin{itemize*}", false},
        {"a ^^ b", false},
        {"% \\makeatletter in a comment", false},
        {"\\' \\~ \\\\ \\%", true},
        {"\\\"", false},
        {"\\^", false},
        {"\\@", false},
        {"ends with \\", false},
        {"\\emph{x} \\frac{a}{b} \\section{S}", true},
        {"\\begin{document", false},
    };
    for (const auto& c : cases) EXPECT_EQ(records::ordinary_latex(c.text, project_dir()), c.ordinary) << c.text;
}

// Wraps a body in a minimal article and returns its key, or nothing where the text has none. The
// body must end with its own newline, or its last line would run into \end{document}. The final
// false says that this is a main file, which needs \begin{document}.
std::optional<uint64_t> body_key(const std::string& body) {
    return records::program("\\documentclass{article}\n\\begin{document}\n" + body + "\\end{document}\n",
                              project_dir(), false);
}

TEST(Structural, keys_follow_markup_not_prose) {
    // Two absent keys compare equal, so the equalities below would hold for no good reason if this
    // text had no key at all.
    ASSERT_TRUE(body_key("Hello, world.\n"));
    EXPECT_EQ(body_key("Hello, world.\n"), body_key("Goodbye!\n"));
    EXPECT_EQ(body_key("Hello \\emph{x}\n"), body_key("Bye \\emph{x}\n"));
    // The argument of a command is part of the markup: x and y differ here, although words outside
    // commands don't count.
    EXPECT_NE(body_key("Hello \\emph{x}\n"), body_key("Hello \\emph{y}\n"));
    // Blank and prose-only lines write nothing at all.
    EXPECT_EQ(body_key("A.\n\nB.\n"), body_key("A.\n"));
    // Prose on a line with a command is reduced to the fact that it is there: one word or two give
    // the same key, while the next check shows that no prose at all gives another.
    EXPECT_EQ(body_key("\\par Text.\n"), body_key("\\par Other words\n"));
    EXPECT_NE(body_key("\\par Text.\n"), body_key("\\par\n"));
    // Line endings: CRLF loses both characters.
    EXPECT_EQ(
        records::program("\\documentclass{article}\r\n\\begin{document}\r\n\\emph{x}\r\n", project_dir(), false),
        records::program("\\documentclass{article}\n\\begin{document}\n\\emph{x}\n", project_dir(), false));
    // The preamble is taken as it is, trailing spaces included.
    EXPECT_NE(records::program("\\documentclass{article} \n\\begin{document}\n", project_dir(), false),
              records::program("\\documentclass{article}\n\\begin{document}\n", project_dir(), false));
}

TEST(Structural, absent_keys) {
    EXPECT_FALSE(records::program("", project_dir(), false)); // no \begin{document}
    // With true the text is taken as an included one, for which \begin{document} isn't required.
    // The same empty text has no key as a main file and has one here.
    EXPECT_TRUE(records::program("", project_dir(), true));
    EXPECT_FALSE(records::program("\xff\n", project_dir(), true)); // not UTF-8
    // A text that ordinary_latex refuses gets no key either, so nothing can be matched by
    // structure once such a package is loaded.
    EXPECT_FALSE(records::program("\\usepackage{tikz}\n", project_dir(), true));
    // The empty included text hashes zero bytes; a prose-only one writes none either.
    EXPECT_EQ(records::program("", project_dir(), true), records::program("Just words.\n", project_dir(), true));
}

// A name keeps its key only while each record of it agrees. Here a.png is recorded twice with 7
// and stays 7, while b.tex is first missing and then a file with key 1, which leaves no single
// state to compare with later.
TEST(InputKeys, record_turns_conflicts_unsupported) {
    std::map<std::string, InputKey> deps;
    InputKey::record(InputKey::file(7), deps, "a.png");
    InputKey::record(InputKey::file(7), deps, "a.png");
    EXPECT_EQ(deps.find("a.png")->second, InputKey::file(7));
    InputKey::record(InputKey::missing(), deps, "b.tex");
    InputKey::record(InputKey::file(1), deps, "b.tex");
    EXPECT_EQ(deps.find("b.tex")->second, InputKey::unsupported());
    // Unsupported is final: recording the first key again doesn't bring it back, so the result
    // doesn't depend on which of the conflicting reads comes last.
    InputKey::record(InputKey::missing(), deps, "b.tex");
    EXPECT_EQ(deps.find("b.tex")->second, InputKey::unsupported());
}

TEST(InputKeys, other_inputs_by_extension) {
    // Extensions are matched by case, so .PNG is refused. The bare name png, which has no dot, is
    // still accepted as a file further down.
    EXPECT_EQ(InputKey::other("figure.PNG", "abc"), InputKey::unsupported());
    EXPECT_EQ(InputKey::other("refs.bib", "abc").kind(), InputKey::Kind::Unsupported);
    EXPECT_EQ(InputKey::other("png", "abc").kind(), InputKey::Kind::File);
    // The name only decides whether the input is supported. The key itself comes from the
    // contents, so a.pdf and b.pdf with the same bytes are equal and one changed byte makes them
    // differ.
    EXPECT_EQ(InputKey::other("a.pdf", "abc"), InputKey::other("b.pdf", "abc"));
    EXPECT_NE(InputKey::other("a.pdf", "abc"), InputKey::other("a.pdf", "abd"));
    // The two description encodings differ, and absent differs from zero.
    EXPECT_NE(InputKey::other("a.otf", std::optional<uint64_t>{}),
              InputKey::other("a.otf", std::optional<uint64_t>{0}));
    // For fonts the caller passes a number, or none, in place of the contents. The key follows
    // that value alone, so 5 gives the same key under .otf and .ttf.
    EXPECT_EQ(InputKey::other("a.otf", std::optional<uint64_t>{5}),
              InputKey::other("b.ttf", std::optional<uint64_t>{5}));
}

Auxiliary sample(const fs::path& input) {
    std::map<std::string, InputKey> deps{{"fig.png", InputKey::file(3)}, {"main.aux", InputKey::missing()}};
    auto aux = Auxiliary::collect(input, InputKey::file(9), deps,
                                  {{"main.aux", "\\relax\n"}, {"main.log", std::string(3 << 20, 'x')}});
    // ASSERT can't be used in a function that returns a value, so a failure is noted here and an
    // empty record is returned, which keeps the caller from dereferencing an empty optional.
    EXPECT_TRUE(aux);
    return aux ? *aux : Auxiliary{};
}

TEST(AuxiliaryRecords, collect_keeps_intermediates_and_drops_them_from_inputs) {
    fs::path input = project_dir() / "main.tex";
    Auxiliary aux = sample(input);
    EXPECT_EQ(aux.files.size(), 1u); // the 3 MiB log is skipped, not counted
    // main.aux was recorded as a missing input, but the compile generated it itself. Were it kept
    // as a dependency, the record would demand that a file it supplies be absent.
    EXPECT_FALSE(aux.dependencies.count("main.aux"));
    EXPECT_TRUE(aux.reusable());

    const std::map<std::string, InputKey> none;
    // One generated file whose name doesn't belong to the main file refuses the whole record; it
    // isn't merely left out. The next line shows that the main name may also stand inside a longer
    // one, as in acs-main.bib and mainNotes.bib.
    EXPECT_FALSE(Auxiliary::collect(input, InputKey::file(1), none, {{"other.aux", "x"}}));
    EXPECT_TRUE(Auxiliary::collect(input, InputKey::file(1), none, {{"acs-main.bib", "x"}, {"mainNotes.bib", "y"}}));
    EXPECT_FALSE(Auxiliary::collect(input, InputKey::file(1), none, {{"main.aux", "\xff"}}));
    // The kept files share one limit, with the bound itself allowed: 1,048,576 + 1,048,576 bytes
    // are accepted, and a single byte more refuses the record. The 3 MiB log in sample would be
    // far over it, which is why skipping it matters there.
    std::string half(1 << 20, 'a');
    EXPECT_TRUE(Auxiliary::collect(input, InputKey::file(1), none, {{"main.aux", half}, {"main.toc", half}}));
    EXPECT_FALSE(Auxiliary::collect(input, InputKey::file(1), none, {{"main.aux", half}, {"main.toc", half + "a"}}));
    // A generated file that also lies on disk next to the main file.
    std::ofstream(project_dir() / "clash.aux") << "";
    // The main file is clash.tex here so that the generated name fits it, leaving the copy on disk
    // as the one reason to refuse. A separate name also keeps main.aux out of the shared folder.
    EXPECT_FALSE(Auxiliary::collect(project_dir() / "clash.tex", InputKey::file(1), none, {{"clash.aux", "x"}}));
}

// Collecting is wider than reusing: each record here is collected, but only the ones with a main
// .aux, an ordinary .bbl if there is one, and no unsupported input may be reused.
TEST(AuxiliaryRecords, reusable_needs_aux_keys_and_ordinary_bibliography) {
    fs::path input = project_dir() / "main.tex";
    const std::map<std::string, InputKey> none;
    auto toc_only = Auxiliary::collect(input, InputKey::file(1), none, {{"main.toc", "x"}});
    ASSERT_TRUE(toc_only);
    EXPECT_FALSE(toc_only->reusable());
    auto plain_bbl = Auxiliary::collect(
        input, InputKey::file(1), none,
        {{"main.aux", "x"}, {"main.bbl", "\\begin{thebibliography}{1}\\bibitem{a} A.\\end{thebibliography}"}});
    ASSERT_TRUE(plain_bbl);
    EXPECT_TRUE(plain_bbl->reusable());
    auto odd_bbl = Auxiliary::collect(input, InputKey::file(1), none,
                                      {{"main.aux", "x"}, {"main.bbl", "\\providecommand{\\natexlab}"}});
    ASSERT_TRUE(odd_bbl);
    EXPECT_FALSE(odd_bbl->reusable());
    // A .toc beside the .aux is enough to rule out reuse, although collect keeps both.
    auto toc = Auxiliary::collect(input, InputKey::file(1), none, {{"main.aux", "x"}, {"main.toc", "y"}});
    EXPECT_FALSE(toc->reusable());
    Auxiliary unsupported = sample(input);
    // The sample is reusable as it stands, so this one added input is what changes the answer.
    unsupported.dependencies.insert_or_assign("refs.bib", InputKey::unsupported());
    EXPECT_FALSE(unsupported.reusable());
}

TEST(AuxiliaryRecords, matches_current_project) {
    fs::path input = project_dir() / "main.tex";
    Auxiliary aux = sample(input);
    // Two more facts to hold against the project: a source that must still have key 42 and a style
    // file that must still be absent.
    aux.dependencies.insert_or_assign("chapter.tex", InputKey::file(42));
    aux.dependencies.insert_or_assign("later.sty", InputKey::missing());
    bool later_exists = false;
    std::optional<uint64_t> chapter_key = 42;
    // Both callbacks read the local variables by reference, so the assignments below change the
    // project they describe without building new callbacks.
    auto exists = [&](const std::string& n) { return n == "fig.png" || (n == "later.sty" && later_exists); };
    auto tex_key = [&](const std::string&) { return chapter_key; };
    // fig.png was recorded with key 3 and still matches while tex_key answers 42 for every name,
    // so the picture isn't compared through tex_key.
    EXPECT_TRUE(aux.matches(InputKey::file(9), exists, tex_key));
    EXPECT_FALSE(aux.matches(InputKey::file(8), exists, tex_key));
    later_exists = true;
    // A file that was missing during the compile and exists now could be picked up by a new one,
    // so the record no longer applies.
    EXPECT_FALSE(aux.matches(InputKey::file(9), exists, tex_key));
    // Each fact is put back before the next is changed, so that every refusal has one cause.
    later_exists = false;
    chapter_key = 43;
    EXPECT_FALSE(aux.matches(InputKey::file(9), exists, tex_key));
    chapter_key = 42;
    for (const char* outside : {"../x.tex", "/abs/x.tex", "a/../../x.png"}) {
        Auxiliary a = aux;
        a.dependencies.insert_or_assign(outside, InputKey::file(42));
        EXPECT_FALSE(a.matches(
            InputKey::file(9), [](const std::string&) { return true; }, tex_key))
            << outside;
    }
    // Only later.sty is left as a miss. The sample's missing main.aux was dropped from the
    // dependencies when the record was collected.
    EXPECT_EQ(aux.misses().size(), 1u);
}

TEST(AuxiliaryRecords, equality_compares_paths_by_component) {
    Auxiliary a = sample(project_dir() / "main.tex");
    Auxiliary b = a;
    // A doubled separator adds no component to a filesystem path, so the two inputs are equal
    // although their strings differ. The file contents are compared as well, as the changed
    // main.aux shows.
    b.input = project_dir().string() + "//main.tex";
    EXPECT_EQ(a, b);
    b.files["main.aux"] = "other";
    EXPECT_FALSE(a == b);
}

TEST(AuxiliaryRecords, keeps_the_aux_of_chapters_the_main_aux_reads) {
    struct Case {
        const char* name;
        bool chapter;
    };
    // The second argument of chapter_aux is the main file's name without extension. Only the
    // top-level main.aux is taken as the main one, so chap/main.aux is a chapter's. Names must be
    // relative and already in plain form: an empty, "." or ".." component is refused even where
    // the path would stay inside the project, as in a/../b.aux.
    const Case cases[] = {
        {"intro.aux", true},  {"chap/two.aux", true}, {"main.aux", false},   {"main.toc", false},
        {".aux", false},      {"../up.aux", false},   {"/abs/x.aux", false}, {"chap//x.aux", false},
        {"./chap.aux", false}, {"a/../b.aux", false}, {"chap/main.aux", true},
    };
    for (const auto& c : cases) EXPECT_EQ(records::chapter_aux(c.name, "main"), c.chapter) << c.name;

    fs::path input = project_dir() / "main.tex";
    std::map<std::string, InputKey> none;
    // The \@input line is what admits chap/two.aux below. With the same text, chap/one.aux isn't
    // named and the whole record is refused.
    const std::string main_aux = "\\relax\n\\@input{chap/two.aux}\n";
    auto kept = Auxiliary::collect(input, InputKey::file(1), none, {{"main.aux", main_aux}, {"chap/two.aux", "x"}});
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->reusable());
    // Only a chapter the main .aux reads; biblatex's files too, which no
    // later compile may be seeded with.
    EXPECT_FALSE(Auxiliary::collect(input, InputKey::file(1), none, {{"main.aux", main_aux}, {"chap/one.aux", "x"}}));
    auto blx = Auxiliary::collect(input, InputKey::file(1), none,
                                  {{"main.aux", "x"}, {"main-blx.bib", "@Comment{}"}, {"main.run.xml", "<x/>"}});
    ASSERT_TRUE(blx);
    EXPECT_FALSE(blx->reusable());
}

TEST(BibtexInputs, runs_bibtex_while_what_it_reads_changes) {
    using records::BibtexState;
    using records::BibtexStep;
    struct Case {
        const char* what;
        BibtexState state;
        BibtexStep step;
    };
    // The state reads: a database is named, key of the last finished run, key of the inputs now,
    // key of an unfinished run, retry spent. A finished key equal to the present one skips. A
    // spent retry blocks only the inputs it was spent on: with unfinished key 3, inputs 3 skip and
    // inputs 4 run.
    const Case cases[] = {
        {"no database named", {false, std::nullopt, 1, std::nullopt, false}, BibtexStep::Skip},
        {"first run", {true, std::nullopt, 1, std::nullopt, false}, BibtexStep::Run},
        {"inputs as last run", {true, 1, 1, std::nullopt, false}, BibtexStep::Skip},
        {"inputs changed (an entry set's members cited)", {true, 1, 2, std::nullopt, false}, BibtexStep::Run},
        {"changed, but no database named any more", {false, 1, 2, std::nullopt, false}, BibtexStep::Skip},
        {"unfinished run, tried again once", {true, std::nullopt, 3, 3, false}, BibtexStep::Run},
        {"unfinished run, retry spent", {true, std::nullopt, 3, 3, true}, BibtexStep::Skip},
        {"unfinished on other inputs", {true, std::nullopt, 4, 3, true}, BibtexStep::Run},
        {"finished run beside an older unfinished one", {true, 4, 4, 3, true}, BibtexStep::Skip},
    };
    for (const auto& c : cases) EXPECT_EQ(records::bibtex_step(c.state), c.step) << c.what;
}

TEST(BibtexInputs, key_follows_citations_into_chapter_aux_files) {
    std::map<std::string, std::string> files = {
        {"main.aux", "\\relax\n\\citation{set}\n\\bibdata{refs}\n\\@input{chap/one.aux}\n\\newlabel{x}{{1}{1}}\n"},
        {"chap/one.aux", "\\relax\n\\citation{a}\r\n"},
    };
    // Returns the text of a file, or no text and a reason. It holds files by reference, so the
    // edits below are seen by the next call.
    auto lookup = [&files](const std::string& name) -> records::AuxText {
        if (auto f = files.find(name); f != files.end()) return {f->second, {}};
        return {std::nullopt, "absent"};
    };
    // The second argument, the databases and styles read, stays empty here, so a changed key can
    // only come from the .aux lines.
    auto key = [&] { return records::bibtex_key(records::bibtex_lines({"main.aux"}, lookup), {}); };
    // Each file opens with a \@file marker, and a chapter's lines go in where its \@input stands.
    // Lines BibTeX has no use for, here \relax and \newlabel, are left out, and the carriage
    // return after \citation{a} is dropped.
    EXPECT_EQ(records::bibtex_lines({"main.aux"}, lookup),
              (std::vector<std::string>{"\\@file{main.aux}", "\\citation{set}", "\\bibdata{refs}",
                                        "\\@file{chap/one.aux}", "\\citation{a}"}));
    uint64_t before = key();
    files["main.aux"] += "\\newlabel{y}{{2}{1}}\n";
    EXPECT_EQ(key(), before) << "labels do not concern BibTeX";
    files["chap/one.aux"] += "\\citation{b}\n";
    EXPECT_NE(key(), before) << "a member of the set cited in the next pass";
    // With no .aux lines on either side, the recorded state of refs.bib alone must change the key,
    // so an edited database causes a new run.
    EXPECT_NE(records::bibtex_key({}, {{"refs.bib", "1"}}), records::bibtex_key({}, {{"refs.bib", "2"}}));
}

// The decision after a compile's pass, from what the pass read and wrote.
// "own" is what the pass read of the compile's own outputs (none: it read
// a source or a kept file, or found nothing), "now" what they hold after
// it. The live session's rows ("live:") give what its pass read by the
// content keys of what it holds (none: it held nothing), and what the
// pass or BibTeX wrote there after.
TEST(CompilePasses, after_a_pass_the_compile_reruns_while_a_read_is_stale) {
    using records::CompileStep;
    using records::PassRead;
    using orvanite::DigestData;
    auto d = [](std::string_view text) {
        return orvanite::digest::of_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                                   text.size()));
    };
    // The digest of zero bytes is a value and differs from an empty optional, which means no file.
    // The rows rely on that: none found and then an empty file written is Done for own outputs,
    // but the same in a live session is Rerun.
    const DigestData a = d("A"), b = d("B"), empty = DigestData::of_nothing();
    struct Case {
        const char* what;
        int passes;
        bool bibtex_due, bibtex_ran, from_state, reproduces;
        std::vector<PassRead> reads;
        CompileStep step;
        std::vector<records::HeldRead> held = {};
        bool new_bibliography = false;
    };
    // A read is stale when what was read differs from what is held now, unless the pass had
    // written the file before reading it. Stale gives Rerun while passes remain and TooMany at
    // pass 5. BibTeX that is due and hasn't run comes first, even from a saved state. After that a
    // saved state is judged by whether it was reproduced: its row with a read and b written is
    // Done, where the same read in a plain compile would be Rerun.
    const Case cases[] = {
        {"nothing read", 1, false, false, false, false, {}, CompileStep::Done},
        {"first .aux: none found, written", 1, false, false, false, false, {{"main.aux", {}, a}}, CompileStep::Rerun},
        {"none found, written empty (a .lof of no figures)", 1, false, false, false, false,
         {{"main.lof", {}, empty}}, CompileStep::Done},
        {"none found, nothing written", 1, false, false, false, false, {{"main.toc", {}, {}}}, CompileStep::Done},
        {"read as written, written the same", 2, false, false, false, false, {{"main.aux", a, a}}, CompileStep::Done},
        {"read, then written anew", 2, false, false, false, false, {{"main.aux", a, b}}, CompileStep::Rerun},
        // \includeonly{chap/two} with the output folder apart: the chapter's
        // .aux was written by pass 1 before anything read it, read by pass 2
        // (with the first chapter's number from the kept file) and changed.
        {"a chapter .aux an earlier pass wrote, changed", 2, false, false, false, false,
         {{"main.aux", a, a}, {"chap/one.aux", {}, {}}, {"chap/two.aux", a, b}}, CompileStep::Rerun},
        // A scratch file written, read back and written anew in the same
        // pass (the examples of a package manual): each read shows what the
        // pass itself had just written.
        {"a scratch file written, read back, written anew", 2, false, false, false, false,
         {{"main.aux", a, a}, {"scratch.out", a, b, true}}, CompileStep::Done},
        {"a scratch file written twice the same", 2, false, false, false, false,
         {{"main.aux", a, a}, {"scratch.out", a, a, true}}, CompileStep::Done},
        {"a scratch file, in the first pass", 1, false, false, false, false,
         {{"main.aux", {}, a}, {"scratch.out", a, b, true}}, CompileStep::Rerun},
        {"a file an earlier pass wrote, read, then written anew", 2, false, false, false, false,
         {{"main.aux", a, a}, {"notes.out", a, b}}, CompileStep::Rerun},
        {"a kept chapter .aux, not written", 2, false, false, false, false,
         {{"main.aux", a, a}, {"chap/one.aux", {}, {}}}, CompileStep::Done},
        {"a kept chapter .aux, written by this compile", 2, false, false, false, false,
         {{"main.aux", a, a}, {"chap/one.aux", {}, b}}, CompileStep::Rerun},
        // LaTeX's PDF management looks at the transcript TeX is writing.
        {"its own transcript, read while written", 2, false, false, false, false,
         {{"main.aux", a, a}, {"main.log", {}, b}, {"main.xdv", a, b}}, CompileStep::Done},
        {"stale at the last pass", 5, false, false, false, false, {{"main.aux", a, b}}, CompileStep::TooMany},
        {"BibTeX due", 1, true, false, false, false, {}, CompileStep::Bibtex},
        {"BibTeX ran: its bibliography is read next", 1, true, true, false, false, {}, CompileStep::Rerun},
        {"BibTeX ran at the last pass", 5, true, true, false, false, {}, CompileStep::TooMany},
        {"from a saved state, reproduced", 1, false, false, true, true, {{"main.aux", a, b}}, CompileStep::Done},
        {"from a saved state, not reproduced", 1, false, false, true, false, {}, CompileStep::Retry},
        {"from a saved state, BibTeX first", 1, true, false, true, true, {}, CompileStep::Bibtex},
        {"live: first .aux: none found, written", 1, false, false, false, false, {}, CompileStep::Rerun,
         {{"doc.aux", {}, 1}}},
        // An empty file the session holds is served as a file, not as a
        // missing one.
        {"live: none held, written empty", 1, false, false, false, false, {}, CompileStep::Rerun,
         {{"doc.lof", {}, 2}}},
        {"live: none held, nothing written", 1, false, false, false, false, {}, CompileStep::Done,
         {{"doc.toc", {}, {}}}},
        {"live: read as held, written the same", 2, false, false, false, false, {}, CompileStep::Done,
         {{"doc.aux", 1, 1}, {"doc.toc", 3, {}}}},
        {"live: read, then written anew", 2, false, false, false, false, {}, CompileStep::Rerun,
         {{"doc.aux", 1, 1}, {"doc.toc", 3, 4}}},
        {"live: BibTeX left another bibliography", 2, false, false, false, false, {}, CompileStep::Rerun,
         {{"doc.aux", 1, 1}}, true},
        {"live: stale at the last pass", 5, false, false, false, false, {}, CompileStep::TooMany,
         {{"doc.aux", 1, 2}}},
        {"live: another bibliography at the last pass", 5, false, false, false, false, {}, CompileStep::TooMany,
         {}, true},
    };
    for (const auto& c : cases) {
        records::CompilePass p;
        p.passes = c.passes;
        // The limit is the same for all rows, so a row with 5 passes stands at its last one and a
        // row with 1 or 2 can still rerun.
        p.max_passes = 5;
        p.bibtex_due = c.bibtex_due;
        p.bibtex_ran = c.bibtex_ran;
        p.from_saved_state = c.from_state;
        p.reproduces_saved = c.reproduces;
        p.reads = c.reads;
        p.held_reads = c.held;
        p.bibliography_changed = c.new_bibliography;
        EXPECT_EQ(records::after_compile_pass(p), c.step) << c.what;
    }

    // The facts from the engine's events: a name the outputs held is read
    // from them; one not written again holds what was read.
    // A name the pass wrote before it read it is marked so only where the
    // outputs answered the read.
    auto reads = records::pass_reads(
        {{"main.aux", true}, {"main.toc", true}, {"chap/one.aux", false}, {"scratch.out", true}},
        {{"main.aux", a}, {"main.toc", a}, {"chap/one.aux", b}, {"scratch.out", a}},
        {{"main.aux", b}, {"scratch.out", b}}, {"scratch.out", "chap/one.aux"});
    // The result is in name order, not in the order the reads were given, and the indexes below
    // depend on it. ASSERT keeps them from going past the end.
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].name, "chap/one.aux");
    // The flag passed with this name is false, so the outputs didn't answer the read and the
    // digest b passed for it is ignored. For the same reason it isn't marked as written first,
    // although it is in that list.
    EXPECT_FALSE(reads[0].own) << "read from a kept file, not the compile's own";
    EXPECT_FALSE(reads[0].now);
    EXPECT_FALSE(reads[0].written_first);
    // Read as a and holding b afterwards: this is the pair that after_compile_pass takes as stale.
    EXPECT_EQ(reads[1].own, a);
    EXPECT_EQ(reads[1].now, b);
    EXPECT_FALSE(reads[1].written_first);
    EXPECT_EQ(reads[2].own, a);
    EXPECT_EQ(reads[2].now, a);
    EXPECT_EQ(reads[3].name, "scratch.out");
    EXPECT_TRUE(reads[3].written_first);
}

// BibTeX's inputs as both compilers record them: the databases and styles
// by what was read, restamped by what the compile's own outputs hold now;
// the .aux lines from the compile's own files, else the kept chapter files,
// else the project's.
TEST(CompilePasses, bibtex_inputs_are_read_and_restamped_from_the_compile_outputs) {
    auto d = [](std::string_view text) {
        return orvanite::digest::of_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                                   text.size()));
    };
    auto read = records::bibtex_read_map(
        {{"main.aux", d("x")}, {"refs.bib", d("r")}, {"plain.bst", std::nullopt}, {"/abs/other.bib", d("o")}});
    // main.aux is left out, since its lines enter the key separately through bibtex_aux_lines. A
    // file read without a digest stays in the map with an empty string, so the fact that it was
    // read isn't lost.
    EXPECT_EQ(read, (std::map<std::string, std::string>{
                        {"/abs/other.bib", d("o").to_string()}, {"plain.bst", ""}, {"refs.bib", d("r").to_string()}}));
    // The callback has an answer for every name, so an entry that stays as it was shows that
    // restamping passed it over, not that there was nothing to put in.
    auto now = records::bibtex_restamp(read, [&](const std::string& name) -> std::optional<orvanite::DigestData> {
        return d("written " + name);
    });
    EXPECT_EQ(now["refs.bib"], d("written refs.bib").to_string()) << "a database the document writes";
    EXPECT_EQ(now["plain.bst"], "") << "read without a digest";
    EXPECT_EQ(now["/abs/other.bib"], d("o").to_string()) << "not one of the compile's own";

    fs::path dir = project_dir() / "bib-lines";
    // out and project are side by side, so ../up.aux leads to the same existing file from either
    // one. Its absence from the result can't be put down to a file that isn't there.
    fs::create_directories(dir / "out" / "chap");
    fs::create_directories(dir / "project" / "back");
    std::ofstream(dir / "out" / "chap" / "one.aux") << "\\citation{kept}\n";
    std::ofstream(dir / "project" / "back" / "two.aux") << "\\citation{beside}\n";
    std::ofstream(dir / "up.aux") << "\\citation{never}\n"; // not a chapter's: out of the project
    records::ChapterReadBack kept(dir / "out", "main");
    // Only main.aux comes from the compile's own files. Returning nothing for the other names
    // sends the lookup on to the kept chapter files and then to the project.
    auto own = [](const std::string& name) -> std::optional<std::string> {
        if (name == "main.aux")
            return "\\citation{own}\n\\@input{chap/one.aux}\n\\@input{back/two.aux}\n\\@input{../up.aux}\n";
        return std::nullopt;
    };
    // chap/one.aux is found among the kept files and back/two.aux only in the project. ../up.aux
    // leaves its marker and an empty line, and its \citation{never} doesn't get in: the name still
    // counts in the inputs, but the text outside the project isn't read.
    EXPECT_EQ(records::bibtex_aux_lines("main.aux", own, &kept, dir / "project"),
              (std::vector<std::string>{"\\@file{main.aux}", "\\citation{own}", "\\@file{chap/one.aux}",
                                        "\\citation{kept}", "\\@file{back/two.aux}", "\\citation{beside}",
                                        "\\@file{../up.aux}", ""}));
}

} // namespace
