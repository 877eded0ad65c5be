// The host of the engine commands: where inputs are found, where outputs
// may go, and how a failed run becomes an exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

// The host is part of the program, not of a library; build it in here.
#include "host.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvanite;
namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

using test_support::slurp;

} // namespace

// No write leaves the output directory, nor goes through a link in it,
// wherever that link leads.
TEST(DirectoryOutputIo, writes_below_its_root_and_refuses_to_leave_it) {
    TempDir tmp;
    TempDir outside;
    fs::create_directories(tmp.path() / "out" / "real");
    // Both links are directories on the way to a file. The target "real" is relative, so it
    // resolves from the link's own directory and stays inside out, while "escape" leads to another
    // tree. Having both shows that the link itself is refused, not only where it leads.
    fs::create_directory_symlink(outside.path(), tmp.path() / "out" / "escape");
    fs::create_directory_symlink("real", tmp.path() / "out" / "within");
    // This link dangles: theirs.log is never created. An open that followed it would create the
    // file in the outside directory, where the emptiness check below would see it.
    fs::create_symlink(outside.path() / "theirs.log", tmp.path() / "out" / "linked.log");
    // Opening a FIFO for writing normally blocks until a reader appears, so a host that merely
    // opened this name could hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((tmp.path() / "out" / "fifo.log").c_str(), 0600), 0);
    DirectoryOutputIo io(tmp.path() / "out");

    // No chapters directory exists yet, so this open also has to create the missing parent.
    auto ok = io.output_open_name("chapters/one.aux");
    ASSERT_TRUE(ok.is_ok());
    ASSERT_TRUE(ok.value().write_all(std::string_view("\\relax\n")));
    (void)std::move(ok.value()).into_name_digest();
    EXPECT_EQ(slurp(tmp.path() / "out/chapters/one.aux"), "\\relax\n");

    // The wording depends on where the link sits. A link among the directories of a name reports
    // "is a symbolic link"; a last component that is a link or a FIFO gets the same "is forbidden"
    // as an empty, absolute or climbing name.
    const struct {
        std::string name;
        const char* refusal;
    } cases[] = {
        {"../x.log", "is forbidden"},
        {"a/../../x.log", "is forbidden"},
        {(outside.path() / "abs.log").string(), "is forbidden"},
        {"", "is forbidden"},
        {"escape/x.log", "is a symbolic link"},
        {"within/x.log", "is a symbolic link"},
        {"linked.log", "is forbidden"},
        {"fifo.log", "is forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = io.output_open_name(c.name);
        ASSERT_TRUE(r.is_err());
        EXPECT_NE(r.error().full_message().find(c.refusal), std::string::npos) << r.error().full_message();
    }
    // A refusal must also leave nothing behind. An empty outside directory rules out x.log through
    // "escape", abs.log by its absolute name and theirs.log through the dangling link.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "out" / "real"));
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "out" / "linked.log"));
    // Both climbing names lead here: "../x.log" directly, and "a/../../x.log" once "a/.." cancels
    // out.
    EXPECT_FALSE(fs::exists(tmp.path() / "x.log"));
}

TEST(DirectoryOutputIo, replacing_outputs_appear_only_when_closed) {
    TempDir tmp;
    tmp.write("out/doc.pdf", "earlier");
    DirectoryOutputIo io(tmp.path() / "out", true);
    // Lists whatever is in out, so a leftover temporary file would show up too. Directory order is
    // unspecified, which does no harm here because each expected list has a single entry.
    auto names = [&] {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(tmp.path() / "out")) v.push_back(e.path().filename().string());
        return v;
    };
    {
        // Dropped unclosed, as at the end of a failed run.
        auto h = io.output_open_name("doc.pdf");
        ASSERT_TRUE(h.is_ok());
        ASSERT_TRUE(h.value().write_all(std::string_view("%PDF-partial")));
        // Even flushed bytes must not reach doc.pdf while the handle is open, so the next line
        // still reads the earlier content.
        ASSERT_TRUE(h.value().flush());
        EXPECT_EQ(slurp(tmp.path() / "out/doc.pdf"), "earlier");
    }
    EXPECT_EQ(slurp(tmp.path() / "out/doc.pdf"), "earlier");
    EXPECT_EQ(names(), std::vector<std::string>{"doc.pdf"});

    auto h = io.output_open_name("doc.pdf");
    ASSERT_TRUE(h.is_ok());
    ASSERT_TRUE(h.value().write_all(std::string_view("%PDF-new")));
    (void)std::move(h.value()).into_name_digest();
    EXPECT_EQ(slurp(tmp.path() / "out/doc.pdf"), "%PDF-new");
    EXPECT_EQ(names(), std::vector<std::string>{"doc.pdf"});
    struct stat st;
    ASSERT_EQ(::stat((tmp.path() / "out/doc.pdf").c_str(), &st), 0);
    // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process: a file created by another thread in between would get the wrong mode.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // The finished file must have the mode of an ordinarily created one, not the 0600 that mkstemp
    // gives a temporary file. With a mask of 022 that is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    // A new file that is never closed leaves nothing.
    {
        auto fresh = io.output_open_name("fresh.pdf");
        ASSERT_TRUE(fresh.is_ok());
    }
    EXPECT_EQ(names(), std::vector<std::string>{"doc.pdf"});
}

// Without replacing, an output is there from the moment it is opened (a
// TeX run may look for a file it has not closed yet), and a run that fails
// keeps what it wrote (the log of a run that stopped).
TEST(DirectoryOutputIo, an_output_is_there_once_opened_and_keeps_what_was_written) {
    TempDir tmp;
    tmp.write("out/doc.log", "earlier");
    DirectoryOutputIo io(tmp.path() / "out");
    {
        auto h = io.output_open_name("sub/doc.tmp");
        ASSERT_TRUE(h.is_ok());
        EXPECT_TRUE(fs::is_regular_file(tmp.path() / "out/sub/doc.tmp"));
        auto log = io.output_open_name("doc.log");
        ASSERT_TRUE(log.is_ok());
        // Opening has already emptied the earlier log, before anything is written to it.
        EXPECT_EQ(slurp(tmp.path() / "out/doc.log"), "");
        ASSERT_TRUE(log.value().write_all(std::string_view("This is the log")));
        // The handle is then dropped without into_name_digest, as in a run that stops, and the
        // text must survive that.
        ASSERT_TRUE(log.value().flush());
    }
    EXPECT_EQ(slurp(tmp.path() / "out/doc.log"), "This is the log");
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(tmp.path() / "out")) (void)e, ++entries;
    // The two entries are doc.log and the directory sub. The iterator does not descend, so
    // sub/doc.tmp is not counted, and a temporary file beside the log would make three.
    EXPECT_EQ(entries, 2u);
}

// What the run wrote comes before what lay beside the document: a compile
// reads its own new .aux, not one an earlier compile left there.
TEST(OrvaniteHost, looks_in_outdir_then_input_dir_then_bundles_in_order) {
    TempDir tmp;
    auto main_tex = tmp.write("doc/main.tex", "main");
    tmp.write("doc/local.sty", "from input dir");
    tmp.write("doc/main.aux", "stale, beside the document");
    tmp.write("out/main.aux", "from outdir");
    tmp.write("b1/local.sty", "bundle one");
    tmp.write("b1/only.cls", "bundle one cls");
    tmp.write("b2/only.cls", "bundle two cls");
    tmp.write("b2/deep.def", "bundle two def");
    tmp.write("secret.txt", "outside");
    OrvaniteHostOptions options;
    options.primary_input = main_tex;
    // The order of this list is the search order: only.cls is in both bundles and must come from
    // b1, while deep.def is only in b2 and shows that the search goes on past the first.
    options.bundles = {tmp.path() / "b1", tmp.path() / "b2"};
    options.outdir = tmp.path() / "out";
    OrvaniteHost host(options);

    auto result = host.launcher().with_global_lock([&](CoreBridgeState& s) -> Expected<std::vector<std::string>> {
        std::vector<std::string> seen;
        // Handle 0 means nothing was found. Otherwise the buffer takes its size from
        // input_get_size before the read, and the handle is closed so that the input shows up in
        // inputs_closed.
        auto read = [&](std::size_t n) {
            if (n == 0) return std::string("<none>");
            std::string text(static_cast<std::size_t>(s.input_get_size(n)), '\0');
            (void)s.input_read(n, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
            s.input_close(n);
            return text;
        };
        seen.push_back(read(s.input_open_primary()));
        // The bare name finds local.sty, so the host tries suffixes for the TeX format; "only" and
        // "deep" below reach a .cls and a .def the same way.
        seen.push_back(read(s.input_open("local", InputFormat::Tex, false)));
        seen.push_back(read(s.input_open("main.aux", InputFormat::Tex, false)));
        seen.push_back(read(s.input_open("only", InputFormat::Tex, false)));
        seen.push_back(read(s.input_open("deep", InputFormat::Tex, false)));
        // From doc, this climbs to secret.txt in the temporary root. Inputs beside the document
        // may climb, unlike outputs and bundle names.
        seen.push_back(read(s.input_open("../secret.txt", InputFormat::Tex, false)));
        std::size_t out = s.output_open("main.log", false);
        s.output_write(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("log"), 3));
        s.output_close(out);
        return seen;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (std::vector<std::string>{"main", "from input dir", "from outdir", "bundle one cls",
                                                 "bundle two def", "outside"}));
    EXPECT_EQ(slurp(tmp.path() / "out/main.log"), "log");
    ASSERT_EQ(host.outputs_closed().size(), 1u);
    // The primary input was closed first and is recorded under an empty name.
    EXPECT_EQ(host.inputs_closed().front().first, "");
    // Which file each named open found, and whether the run's own
    // directory had it.
    std::vector<std::pair<std::string, bool>> read;
    for (const auto& r : host.inputs_read()) {
        read.emplace_back(r.name, r.from_outdir);
        // Reads as an implication: an entry marked from_outdir must be the very file out/main.aux,
        // compared by file identity and not by name.
        EXPECT_TRUE(r.file == *entry_id(tmp.path() / "out/main.aux") || !r.from_outdir) << r.name;
    }
    // Six inputs were opened but five are listed, as the primary one is left out. Names are
    // recorded with the suffix that matched, so "local" appears as "local.sty".
    EXPECT_EQ(read, (std::vector<std::pair<std::string, bool>>{{"local.sty", false},
                                                               {"main.aux", true},
                                                               {"only.cls", false},
                                                               {"deep.def", false},
                                                               {"../secret.txt", false}}));
}

TEST(OrvaniteHost, bundles_refuse_names_that_climb_out) {
    TempDir tmp;
    tmp.write("bundle/inner/a.tex", "a");
    tmp.write("bundle/private.tex", "private");
    fs::create_directories(tmp.path() / "work");
    OrvaniteHostOptions options;
    // The bundle's root is inner, so private.tex lies one level above it. From work, "../private"
    // leads to the temporary root, which has no such file, so only a bundle that let the name
    // climb could supply it.
    options.bundles = {tmp.path() / "bundle/inner"};
    options.outdir = tmp.path() / "work";
    options.input_dir = tmp.path() / "work";
    OrvaniteHost host(options);
    testing::internal::CaptureStderr();
    auto r = host.launcher().with_global_lock([&](CoreBridgeState& s) -> Expected<std::size_t> {
        return s.input_open("../private", InputFormat::Tex, false);
    });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    // The refusal is silent: the caller sees handle 0, as for any file not found, and nothing is
    // printed.
    EXPECT_EQ(err, "");
}

TEST(OrvaniteHost, an_outdir_elsewhere_does_not_hide_inputs_beside_the_document) {
    // The output directory's provider refuses names that climb out of it;
    // the input's own directory still has them, with and without suffix.
    TempDir tmp;
    auto main_tex = tmp.write("doc/main.tex", "main");
    tmp.write("lib/inner.tex", "inner");
    tmp.write("refs.bib", "refs");
    auto absolute = tmp.write("abs/chapter.tex", "absolute");
    OrvaniteHostOptions options;
    options.primary_input = main_tex;
    options.outdir = tmp.path() / "build";
    OrvaniteHost host(options);
    testing::internal::CaptureStderr();
    auto result = host.launcher().with_global_lock([&](CoreBridgeState& s) -> Expected<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto read = [&](std::size_t n) {
            if (n == 0) return std::string("<none>");
            std::string text(static_cast<std::size_t>(s.input_get_size(n)), '\0');
            (void)s.input_read(n, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
            s.input_close(n);
            return text;
        };
        seen.push_back(read(s.input_open("../lib/inner", InputFormat::Tex, false)));
        seen.push_back(read(s.input_open("../refs", InputFormat::Bib, false)));
        // Dropping the suffix makes the host add .tex to an absolute name as well.
        std::string abs_bare = (absolute.parent_path() / "chapter").string();
        seen.push_back(read(s.input_open(abs_bare, InputFormat::Tex, false)));
        return seen;
    });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (std::vector<std::string>{"inner", "refs", "absolute"}));
    // Only the refusal's wording is ruled out here; other output on stderr would not fail the
    // test.
    EXPECT_EQ(err.find("forbidden"), std::string::npos) << err;
}

TEST(OrvaniteHost, exit_code_prints_the_error_chain) {
    OrvaniteHost host(OrvaniteHostOptions{});
    testing::internal::CaptureStderr();
    // context wraps the first error, so the outermost message is printed first and the cause
    // follows on its own line.
    int code = host.exit_code(Expected<int>(Error::msg("disk full").context("cannot write out.xdv")));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, exit_failure);
    EXPECT_EQ(err, "error: cannot write out.xdv\ncaused by: disk full\n");
    EXPECT_EQ(host.exit_code(Expected<int>(0)), exit_success);
}
