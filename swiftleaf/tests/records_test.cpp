// Structural keys, ordinary-LaTeX classification, auxiliary records and
// the decision to run BibTeX again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include "swiftleaf/auxiliary.hpp"
#include "swiftleaf/bibtex_inputs.hpp"
#include "swiftleaf/structural.hpp"

namespace fs = std::filesystem;
using swiftleaf::Auxiliary;
using swiftleaf::InputKey;

namespace {

// The static is set by a lambda that runs on the first call, so the tests in this process share
// one directory. The process id in the name keeps parallel runs apart, and remove_all clears what
// an earlier process with the same id may have left. Tests may add files here, so pick names that
// no other case expects to be absent.
fs::path project_dir() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("swiftleaf-records-" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        // chapter.tex is what lets \input{chapter} and \input{chapter.tex} count as ordinary
        // below. data.csv exists too, yet \input{data.csv} is expected to fail, so being on disk
        // is not enough.
        std::ofstream(d / "chapter.tex") << "Text.\n";
        std::ofstream(d / "data.csv") << "1,2\n";
        return d;
    }();
    return dir;
}

TEST(Structural, classifies_ordinary_latex) {
    struct Case {
        const char* text;
        bool ordinary;
    };
    // The strings are C++ escaped: "\\\"" is a backslash and a quote. Accents are not treated
    // alike, since \' and \~ pass while \" and \^ do not. A command after % still counts, and one
    // unknown package or an empty name after a comma spoils the whole text.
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
    // EXPECT_EQ does not stop the loop, so a failing row prints its text and the later rows still
    // run.
    for (const auto& c : cases) EXPECT_EQ(swiftleaf::ordinary_latex(c.text, project_dir()), c.ordinary) << c.text;
}

// Wraps a body in a fixed preamble so that two keys can differ only through the body. The body
// must bring its own final newline, or \end{document} would join its last line.
std::optional<uint64_t> body_key(const std::string& body) {
    return swiftleaf::program("\\documentclass{article}\n\\begin{document}\n" + body + "\\end{document}\n",
                              project_dir(), false);
}

TEST(Structural, keys_follow_markup_not_prose) {
    // Two empty optionals compare equal, so without this check the equalities below could pass
    // with no key computed at all.
    ASSERT_TRUE(body_key("Hello, world.\n"));
    EXPECT_EQ(body_key("Hello, world.\n"), body_key("Goodbye!\n"));
    EXPECT_EQ(body_key("Hello \\emph{x}\n"), body_key("Bye \\emph{x}\n"));
    // The argument of a command is part of the key: x against y changes it, although the prose
    // before the command does not.
    EXPECT_NE(body_key("Hello \\emph{x}\n"), body_key("Hello \\emph{y}\n"));
    // Blank and prose-only lines write nothing at all.
    EXPECT_EQ(body_key("A.\n\nB.\n"), body_key("A.\n"));
    // After markup the words themselves are dropped, but whether any follow is kept: "Text." and
    // "Other words" agree, while a bare \par differs from both.
    EXPECT_EQ(body_key("\\par Text.\n"), body_key("\\par Other words\n"));
    EXPECT_NE(body_key("\\par Text.\n"), body_key("\\par\n"));
    // Line endings: CRLF loses both characters.
    EXPECT_EQ(
        swiftleaf::program("\\documentclass{article}\r\n\\begin{document}\r\n\\emph{x}\r\n", project_dir(), false),
        swiftleaf::program("\\documentclass{article}\n\\begin{document}\n\\emph{x}\n", project_dir(), false));
    // The preamble is taken as it is, trailing spaces included.
    EXPECT_NE(swiftleaf::program("\\documentclass{article} \n\\begin{document}\n", project_dir(), false),
              swiftleaf::program("\\documentclass{article}\n\\begin{document}\n", project_dir(), false));
}

TEST(Structural, absent_keys) {
    // The last argument tells whether the text is an included one. With false a missing
    // \begin{document} gives no key; with true the same empty text has one.
    EXPECT_FALSE(swiftleaf::program("", project_dir(), false)); // no \begin{document}
    EXPECT_TRUE(swiftleaf::program("", project_dir(), true));
    // The byte 0xff cannot occur in valid UTF-8, so this input is refused even as included text.
    EXPECT_FALSE(swiftleaf::program("\xff\n", project_dir(), true)); // not UTF-8
    EXPECT_FALSE(swiftleaf::program("\\usepackage{tikz}\n", project_dir(), true));
    // The empty included text hashes zero bytes; a prose-only one writes none either.
    EXPECT_EQ(swiftleaf::program("", project_dir(), true), swiftleaf::program("Just words.\n", project_dir(), true));
}

// Recording the same key twice leaves it alone. Two different keys for one name, here missing and
// then file(1), turn the entry into unsupported, and recording missing again does not bring it
// back.
TEST(InputKeys, record_turns_conflicts_unsupported) {
    std::map<std::string, InputKey> deps;
    InputKey::record(InputKey::file(7), deps, "a.png");
    InputKey::record(InputKey::file(7), deps, "a.png");
    EXPECT_EQ(deps.find("a.png")->second, InputKey::file(7));
    InputKey::record(InputKey::missing(), deps, "b.tex");
    InputKey::record(InputKey::file(1), deps, "b.tex");
    EXPECT_EQ(deps.find("b.tex")->second, InputKey::unsupported());
    InputKey::record(InputKey::missing(), deps, "b.tex");
    EXPECT_EQ(deps.find("b.tex")->second, InputKey::unsupported());
}

TEST(InputKeys, other_inputs_by_extension) {
    // The extension is matched without regard to case, since .PNG is still recognised as an image
    // that "abc" cannot be. Below, a file named just "png" has no extension and gets an ordinary
    // file key.
    EXPECT_EQ(InputKey::other("figure.PNG", "abc"), InputKey::unsupported());
    EXPECT_EQ(InputKey::other("refs.bib", "abc").kind(), InputKey::Kind::Unsupported);
    EXPECT_EQ(InputKey::other("png", "abc").kind(), InputKey::Kind::File);
    // The name does not enter the key: equal bytes under a.pdf and b.pdf agree, and a single
    // changed byte separates them.
    EXPECT_EQ(InputKey::other("a.pdf", "abc"), InputKey::other("b.pdf", "abc"));
    EXPECT_NE(InputKey::other("a.pdf", "abc"), InputKey::other("a.pdf", "abd"));
    // The two description encodings differ, and absent differs from zero.
    EXPECT_NE(InputKey::other("a.otf", std::optional<uint64_t>{}),
              InputKey::other("a.otf", std::optional<uint64_t>{0}));
    // The argument is spelled as an optional to choose the overload taking a number instead of
    // file contents. The value 5 gives one key under both font extensions.
    EXPECT_EQ(InputKey::other("a.otf", std::optional<uint64_t>{5}),
              InputKey::other("b.ttf", std::optional<uint64_t>{5}));
}

// Builds the record that several tests start from. EXPECT_TRUE is used because ASSERT_TRUE needs a
// function returning void; on failure an empty Auxiliary is returned, so the caller goes on
// without dereferencing an empty optional.
Auxiliary sample(const fs::path& input) {
    // main.aux is both a missing input and a generated file, as when a compile looks for it before
    // writing it. collect has to drop it from the dependencies, which the next test checks.
    std::map<std::string, InputKey> deps{{"fig.png", InputKey::file(3)}, {"main.aux", InputKey::missing()}};
    auto aux = Auxiliary::collect(input, InputKey::file(9), deps,
                                  {{"main.aux", "\\relax\n"}, {"main.log", std::string(3 << 20, 'x')}});
    EXPECT_TRUE(aux);
    return aux ? *aux : Auxiliary{};
}

TEST(AuxiliaryRecords, collect_keeps_intermediates_and_drops_them_from_inputs) {
    fs::path input = project_dir() / "main.tex";
    Auxiliary aux = sample(input);
    EXPECT_EQ(aux.files.size(), 1u); // the 3 MiB log is skipped, not counted
    EXPECT_FALSE(aux.dependencies.count("main.aux"));
    EXPECT_TRUE(aux.reusable());

    const std::map<std::string, InputKey> none;
    // One generated file whose name is not tied to main makes the whole collection fail, rather
    // than being left out.
    EXPECT_FALSE(Auxiliary::collect(input, InputKey::file(1), none, {{"other.aux", "x"}}));
    // For .bib files the main name may stand at the end or the start of a longer name.
    EXPECT_TRUE(Auxiliary::collect(input, InputKey::file(1), none, {{"acs-main.bib", "x"}, {"mainNotes.bib", "y"}}));
    EXPECT_FALSE(Auxiliary::collect(input, InputKey::file(1), none, {{"main.aux", "\xff"}}));
    // 1 << 20 is 1,048,576 bytes, so two such files make 2,097,152 and are accepted. One byte more
    // refuses the collection, whereas the oversized log above is merely skipped.
    std::string half(1 << 20, 'a');
    EXPECT_TRUE(Auxiliary::collect(input, InputKey::file(1), none, {{"main.aux", half}, {"main.toc", half}}));
    EXPECT_FALSE(Auxiliary::collect(input, InputKey::file(1), none, {{"main.aux", half}, {"main.toc", half + "a"}}));
    // A generated file that also lies on disk next to the main file.
    std::ofstream(project_dir() / "clash.aux") << "";
    // The file on disk is empty while the generated one holds "x", so the name alone causes the
    // refusal.
    EXPECT_FALSE(Auxiliary::collect(project_dir() / "clash.tex", InputKey::file(1), none, {{"clash.aux", "x"}}));
}

TEST(AuxiliaryRecords, reusable_needs_aux_keys_and_ordinary_bibliography) {
    fs::path input = project_dir() / "main.tex";
    const std::map<std::string, InputKey> none;
    // Collecting and reusing are separate questions: a lone .toc is collected, but without the
    // main .aux the record cannot be reused.
    auto toc_only = Auxiliary::collect(input, InputKey::file(1), none, {{"main.toc", "x"}});
    ASSERT_TRUE(toc_only);
    EXPECT_FALSE(toc_only->reusable());
    auto plain_bbl = Auxiliary::collect(
        input, InputKey::file(1), none,
        {{"main.aux", "x"}, {"main.bbl", "\\begin{thebibliography}{1}\\bibitem{a} A.\\end{thebibliography}"}});
    ASSERT_TRUE(plain_bbl);
    EXPECT_TRUE(plain_bbl->reusable());
    // \providecommand is enough to make the .bbl more than an ordinary bibliography. The record is
    // still collected; only reuse is denied.
    auto odd_bbl = Auxiliary::collect(input, InputKey::file(1), none,
                                      {{"main.aux", "x"}, {"main.bbl", "\\providecommand{\\natexlab}"}});
    ASSERT_TRUE(odd_bbl);
    EXPECT_FALSE(odd_bbl->reusable());
    // A .toc blocks reuse even with the main .aux beside it.
    auto toc = Auxiliary::collect(input, InputKey::file(1), none, {{"main.aux", "x"}, {"main.toc", "y"}});
    EXPECT_FALSE(toc->reusable());
    // The sample is reusable as it stands, so the single unsupported dependency added here is what
    // changes the answer.
    Auxiliary unsupported = sample(input);
    unsupported.dependencies.insert_or_assign("refs.bib", InputKey::unsupported());
    EXPECT_FALSE(unsupported.reusable());
}

TEST(AuxiliaryRecords, matches_current_project) {
    fs::path input = project_dir() / "main.tex";
    Auxiliary aux = sample(input);
    // The exists lambda below answers false for chapter.tex, and the match still succeeds, so .tex
    // entries are judged by tex_key. fig.png has key 3, not 42, and is judged by existence alone.
    aux.dependencies.insert_or_assign("chapter.tex", InputKey::file(42));
    aux.dependencies.insert_or_assign("later.sty", InputKey::missing());
    bool later_exists = false;
    std::optional<uint64_t> chapter_key = 42;
    // Both lambdas capture by reference, so changing later_exists or chapter_key alters the
    // project seen by the next matches call. Each is reset before the other changes, which leaves
    // one cause per failure.
    auto exists = [&](const std::string& n) { return n == "fig.png" || (n == "later.sty" && later_exists); };
    auto tex_key = [&](const std::string&) { return chapter_key; };
    EXPECT_TRUE(aux.matches(InputKey::file(9), exists, tex_key));
    EXPECT_FALSE(aux.matches(InputKey::file(8), exists, tex_key));
    later_exists = true;
    EXPECT_FALSE(aux.matches(InputKey::file(9), exists, tex_key));
    later_exists = false;
    chapter_key = 43;
    EXPECT_FALSE(aux.matches(InputKey::file(9), exists, tex_key));
    chapter_key = 42;
    // Here every file exists and the key 42 agrees, so only the path can cause the refusal. The
    // last one enters a, returns to the root, then climbs one level above it.
    for (const char* outside : {"../x.tex", "/abs/x.tex", "a/../../x.png"}) {
        Auxiliary a = aux;
        a.dependencies.insert_or_assign(outside, InputKey::file(42));
        EXPECT_FALSE(a.matches(
            InputKey::file(9), [](const std::string&) { return true; }, tex_key))
            << outside;
    }
    // Of fig.png, chapter.tex and later.sty, only later.sty is recorded as missing; main.aux was
    // dropped by collect.
    EXPECT_EQ(aux.misses().size(), 1u);
}

TEST(AuxiliaryRecords, equality_compares_paths_by_component) {
    Auxiliary a = sample(project_dir() / "main.tex");
    Auxiliary b = a;
    // Path comparison goes by element, so the doubled separator makes no difference, while a plain
    // string comparison would see two inputs.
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
    // The whole relative path is compared with the main name, so main.aux is no chapter but
    // chap/main.aux is. Paths not in plain form are refused even if they would stay inside, as
    // a/../b.aux does.
    const Case cases[] = {
        {"intro.aux", true},  {"chap/two.aux", true}, {"main.aux", false},   {"main.toc", false},
        {".aux", false},      {"../up.aux", false},   {"/abs/x.aux", false}, {"chap//x.aux", false},
        {"./chap.aux", false}, {"a/../b.aux", false}, {"chap/main.aux", true},
    };
    for (const auto& c : cases) EXPECT_EQ(swiftleaf::chapter_aux(c.name, "main"), c.chapter) << c.name;

    fs::path input = project_dir() / "main.tex";
    std::map<std::string, InputKey> none;
    // The \@input line is what admits chap/two.aux; chap/one.aux, which it does not name, is
    // refused below.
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
    using swiftleaf::BibtexState;
    using swiftleaf::BibtexStep;
    struct Case {
        const char* what;
        BibtexState state;
        BibtexStep step;
    };
    // Reading each state in order: database named, key of the last finished run, key of the
    // present inputs, key of an unfinished run, retry spent. A spent retry counts only for the
    // same inputs: 3 against 3 skips, 4 against 3 runs.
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
    for (const auto& c : cases) EXPECT_EQ(swiftleaf::bibtex_step(c.state), c.step) << c.what;
}

TEST(BibtexInputs, key_follows_citations_into_chapter_aux_files) {
    std::map<std::string, std::string> files = {
        {"main.aux", "\\relax\n\\citation{set}\n\\bibdata{refs}\n\\@input{chap/one.aux}\n\\newlabel{x}{{1}{1}}\n"},
        {"chap/one.aux", "\\relax\n\\citation{a}\r\n"},
    };
    // Captures files by reference, so the edits further down are seen the next time the lines are
    // gathered.
    auto lookup = [&files](const std::string& name) -> swiftleaf::AuxText {
        if (auto f = files.find(name); f != files.end()) return {f->second, {}};
        return {std::nullopt, "absent"};
    };
    auto key = [&] { return swiftleaf::bibtex_key(swiftleaf::bibtex_lines({"main.aux"}, lookup), {}); };
    // The chapter's lines are placed where \@input stood, behind a \@file marker. \relax and
    // \newlabel are left out, and the carriage return after \citation{a} is gone.
    EXPECT_EQ(swiftleaf::bibtex_lines({"main.aux"}, lookup),
              (std::vector<std::string>{"\\@file{main.aux}", "\\citation{set}", "\\bibdata{refs}",
                                        "\\@file{chap/one.aux}", "\\citation{a}"}));
    uint64_t before = key();
    files["main.aux"] += "\\newlabel{y}{{2}{1}}\n";
    EXPECT_EQ(key(), before) << "labels do not concern BibTeX";
    files["chap/one.aux"] += "\\citation{b}\n";
    EXPECT_NE(key(), before) << "a member of the set cited in the next pass";
    // With no .aux lines at all, a change in what is paired with refs.bib must still change the
    // key.
    EXPECT_NE(swiftleaf::bibtex_key({}, {{"refs.bib", "1"}}), swiftleaf::bibtex_key({}, {{"refs.bib", "2"}}));
}

} // namespace
