// emberset driven over its channel by a small driver: the command line,
// the greeting, BibTeX over the channel with real styles, TeX passes with
// "RERN", and snapshots forked mid-document and resumed with edited text.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver.hpp"
#include "emberset/wire.hpp"
#include "records/xdv.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using emberset::DriverChan;
using emberset::Message;
using emberset_driver::Child;
using emberset_driver::Driver;
using emberset_driver::slurp;
using emberset_driver::start;
using emberset_driver::wait_status;

namespace {

// Ends a test that blocks (SIGALRM) instead of letting it hang; disarmed
// when the test returns, however it returns.
struct Deadline {
    explicit Deadline(unsigned seconds) { ::alarm(seconds); }
    ~Deadline() { ::alarm(0); }
};

std::string orvanite() { return emberset_driver::orvanite(); }

class Emberset : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::fresh_dir("emberset");
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path make_format() {
        fs::path format = emberset_driver::make_format(dir);
        EXPECT_FALSE(format.empty());
        return format;
    }
    fs::path dir;
};

TEST_F(Emberset, command_line_and_missing_format) {
    Child none = start({}, {}, dir / "err");
    EXPECT_EQ(wait_status(none.pid), 2);
    EXPECT_EQ(slurp(dir / "err"), "usage: emberset [--compile | --pdf | --bibtex] <file>\n");
    for (const char* mode : {"doc.tex", "--compile"}) {
        Child c = start({mode}, {}, dir / "err");
        EXPECT_EQ(wait_status(c.pid), 1) << mode;
        EXPECT_EQ(slurp(dir / "err"), "emberset: no Orvanite LaTeX format in its cache (run orvanite once)\n");
        EXPECT_FALSE(c.chan.u32().has_value()) << "nothing on the channel";
    }
}

// The engine greets with its wire version. A driver that answers with
// another version's greeting stops it with a message naming both; any other
// answer stops it as a broken greeting.
TEST_F(Emberset, refuses_a_driver_of_another_wire_version) {
    const struct {
        const char* answer;
        const char* message;
    } cases[] = {
        {"MARBLEGAPS01", "emberset: driver handshake: the driver speaks wire version 01, this engine 02\n"},
        {"MARBLEGAPS99", "emberset: driver handshake: the driver speaks wire version 99, this engine 02\n"},
        {"MARBLEGAPC02", "emberset: driver handshake\n"}, // the engine's own greeting
        {"MARBLEGAPS0x", "emberset: driver handshake\n"},
        {"HELLO WORLD!", "emberset: driver handshake\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Child a = start({"--bibtex", "x.aux"}, {}, dir / "err");
        ASSERT_EQ(*a.chan.bytes(12), "MARBLEGAPC02");
        Message m;
        ASSERT_TRUE(a.chan.send(m.raw(c.answer)));
        EXPECT_EQ(wait_status(a.pid), 101);
        EXPECT_EQ(slurp(dir / "err"), c.message);
    }
}

// The drivers' own library refuses an engine of another version alike.
TEST_F(Emberset, driver_library_refuses_an_engine_of_another_wire_version) {
    const struct {
        const char* greeting;
        const char* message;
    } cases[] = {
        {"MARBLEGAPC01", "engine handshake: the engine speaks wire version 01, this driver 02"},
        {"MARBLEGAPS02", "engine handshake"}, // the driver's own greeting
        {"MARBLEGAP", "engine handshake"},    // ends before its greeting does
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.greeting);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        DriverChan engine(sv[0]);
        ASSERT_EQ(::write(sv[1], c.greeting, std::strlen(c.greeting)), static_cast<ssize_t>(std::strlen(c.greeting)));
        ::close(sv[1]);
        auto r = engine.handshake();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full_message(), c.message);
    }
}

TEST_F(Emberset, broken_driver_ends_the_engine_in_order) {
    // A driver that goes away mid-conversation ends the engine with 0.
    Child b = start({"--bibtex", "x.aux"}, {});
    ASSERT_TRUE(b.chan.handshake());
    ASSERT_TRUE(b.chan.request());
    b.chan = DriverChan(-1);
    EXPECT_EQ(wait_status(b.pid), 0);
}

TEST_F(Emberset, bibtex_over_the_channel_with_a_real_style) {
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    if (!texdata || !fs::exists(fs::path(texdata) / "plain.bst")) GTEST_SKIP() << "needs ORVANITE_TEXDATA";
    Child c = start({"--bibtex", "doc.aux"}, {});
    ASSERT_TRUE(c.chan.handshake());
    Driver d;
    d.texts["doc.aux"] = "\\citation{knuth}\n\\bibstyle{plain}\n\\bibdata{refs}\n";
    d.texts["refs.bib"] =
        "@book{knuth, author={Donald E. Knuth}, title={The {\\TeX}book}, publisher={Addison-Wesley}, year=1984}\n";
    d.local["plain.bst"] = (fs::path(texdata) / "plain.bst").string();
    auto end = d.serve(c.chan);
    EXPECT_EQ(end.kind, Driver::End::Kind::Exit) << d.fault;
    EXPECT_EQ(wait_status(c.pid), 0);
    EXPECT_NE(d.outputs["doc.bbl"].find("\\bibitem{knuth}"), std::string::npos) << d.outputs["doc.bbl"];
    EXPECT_NE(d.outputs["doc.blg"].find("plain.bst"), std::string::npos);
    EXPECT_TRUE(d.told.empty()) << d.told.front();
}

TEST_F(Emberset, passes_rerun_and_snapshots_resume_with_edited_text) {
    fs::path format = make_format();
    std::string original = "\\greet{one}\n\\greet{two}\n\\greet{three}\n\\end\n";
    std::string edited = "\\greet{one}\n\\greet{TWO}\n\\greet{three}\n\\end\n";
    // A fresh run over the edited text, for comparison.
    std::string fresh_log;
    {
        Child c = start({"doc.tex"}, {{"EMBERSET_FORMAT", format.string()}, {"SOURCE_DATE_EPOCH", "0"}});
        ASSERT_TRUE(c.chan.handshake());
        Driver d;
        d.texts["doc.tex"] = edited;
        auto end = d.serve(c.chan);
        ASSERT_EQ(end.kind, Driver::End::Kind::Pass) << d.fault;
        EXPECT_TRUE(end.ok);
        fresh_log = d.outputs["doc.log"];
        EXPECT_NE(fresh_log.find("hello TWO"), std::string::npos) << fresh_log;
        // "RERN" runs another pass in the same process with the same result.
        Message rern;
        rern.u32(emberset::RERN).u32(0);
        (void)c.chan.send(rern);
        end = d.serve(c.chan);
        ASSERT_EQ(end.kind, Driver::End::Kind::Pass) << d.fault;
        EXPECT_EQ(d.outputs["doc.log"], fresh_log);
        ::kill(c.pid, SIGKILL);
        wait_status(c.pid);
    }
    // A snapshot taken at the first read of the main text, then resumed.
    Child parent = start({"doc.tex"}, {{"EMBERSET_FORMAT", format.string()}, {"SOURCE_DATE_EPOCH", "0"}});
    ASSERT_TRUE(parent.chan.handshake());
    Driver d;
    d.texts["doc.tex"] = original;
    bool forked = false;
    d.want_fork = [&](const std::string& name, uint32_t) { return name == "doc.tex" && !forked && (forked = true); };
    auto fork = d.serve(parent.chan);
    ASSERT_EQ(fork.kind, Driver::End::Kind::Fork) << d.fault;
    ASSERT_GE(fork.child_fd, 0);
    EXPECT_EQ(fork.generation, 1u);
    // The paused copy is the fork's child; the started engine runs on.
    DriverChan snapshot(fork.child_fd);
    auto running_end = d.serve(parent.chan);
    ASSERT_EQ(running_end.kind, Driver::End::Kind::Pass);
    EXPECT_NE(d.outputs["doc.log"].find("hello two"), std::string::npos);
    // Resume the snapshot with the edited text: end the running engine,
    // and run a copy of the snapshot; the snapshot stays for another edit.
    d.texts["doc.tex"] = edited;
    ::kill(parent.pid, SIGKILL);
    wait_status(parent.pid);
    for (int round = 0; round < 2; round++) {
        DriverChan copy = emberset_driver::resume(snapshot);
        auto resumed = d.serve(copy);
        ASSERT_EQ(resumed.kind, Driver::End::Kind::Pass) << "round " << round << " " << d.fault;
        EXPECT_EQ(d.outputs["doc.log"], fresh_log) << "round " << round;
        d.outputs.clear();
    }
}

TEST_F(Emberset, resumed_snapshots_give_the_xdv_of_a_fresh_run) {
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    if (!texdata) GTEST_SKIP() << "needs ORVANITE_TEXDATA";
    fs::path format = emberset_driver::typesetting_format(dir, texdata);
    ASSERT_FALSE(format.empty());
    std::string lines[] = {"\\page{The first page of words.}\n", "\\page{A second page follows it.}\n",
                           "\\page{And a third page ends the text.}\n", "\\end\n"};
    std::string original = lines[0] + lines[1] + lines[2] + lines[3];
    std::map<std::string, std::string> env{{"EMBERSET_FORMAT", format.string()}, {"SOURCE_DATE_EPOCH", "0"}};
    auto serve_fonts = [&](Driver& d) { d.local["cmr10.tfm"] = (fs::path(texdata) / "cmr10.tfm").string(); };
    // Fork at each line start in turn, edit the line after the fork, and
    // compare with a fresh run over the edited text.
    for (std::size_t at = 1; at < 3; at++) {
        std::string edited = original;
        std::size_t pos = 0;
        for (std::size_t k = 0; k < at; k++) pos += lines[k].size();
        edited.replace(pos + 7, 1, "X"); // inside the edited line's text

        Child fresh = start({"doc.tex"}, env);
        ASSERT_TRUE(fresh.chan.handshake());
        Driver f;
        serve_fonts(f);
        f.texts["doc.tex"] = edited;
        ASSERT_EQ(f.serve(fresh.chan).kind, Driver::End::Kind::Pass);
        ::kill(fresh.pid, SIGKILL);
        wait_status(fresh.pid);

        Child parent = start({"doc.tex"}, env);
        ASSERT_TRUE(parent.chan.handshake());
        Driver d;
        serve_fonts(d);
        // Serve the main text a line at a time, so that reads start at lines.
        d.texts["doc.tex"] = original;
        bool forked = false;
        d.want_fork = [&](const std::string& name, uint32_t position) {
            if (name != "doc.tex" || forked || position != pos) return false;
            return forked = true;
        };
        d.line_at_a_time = true;
        auto fork = d.serve(parent.chan);
        ASSERT_EQ(fork.kind, Driver::End::Kind::Fork) << "fork at line " << at;
        DriverChan snapshot(fork.child_fd);
        ASSERT_EQ(d.serve(parent.chan).kind, Driver::End::Kind::Pass);
        d.texts["doc.tex"] = edited;
        // Output written before the fork stays; what the engine wrote after
        // it goes.
        d.outputs = d.before_fork;
        ::kill(parent.pid, SIGKILL);
        wait_status(parent.pid);
        DriverChan copy = emberset_driver::resume(snapshot);
        ASSERT_EQ(d.serve(copy).kind, Driver::End::Kind::Pass);
        EXPECT_EQ(d.outputs["doc.xdv"], f.outputs["doc.xdv"]) << "fork at line " << at;
        EXPECT_FALSE(f.outputs["doc.xdv"].empty());
    }
}

TEST_F(Emberset, streams_a_growing_xdv_file_into_a_pdf) {
    // Two pages of rules, the second in a page size of its own (200pt is
    // 199.25bp), made by our engine.
    std::ofstream(dir / "rules.tex")
        << "\\catcode`\\{=1 \\catcode`\\}=2\n"
           "\\shipout\\hbox{\\vrule width 20pt height 10pt}\n"
           "\\shipout\\hbox{\\special{pdf:pagesize width 200pt height 100pt}\\vrule width 5pt height 5pt}\n"
           "\\end\n";
    std::string cmd =
        "cd '" + dir.string() + "' && '" + orvanite() + "' -X tex --ini --outdir . rules.tex >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string xdv = slurp(dir / "rules.xdv");
    records::FontStore store(nullptr);
    records::Reader reader;
    reader.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xdv.data()), xdv.size()), store);
    ASSERT_EQ(reader.pages().size(), 2u);
    // The stream: preamble, the first page twice, the second page, the postamble.
    std::size_t p0 = reader.starts()[0], p1 = reader.starts()[1], post = reader.pos();
    std::string stream = xdv.substr(0, p1) + xdv.substr(p0, p1 - p0) + xdv.substr(p1);
    (void)post;

    Child c = start({"--pdf", "rules.xdv"}, {});
    ASSERT_TRUE(c.chan.handshake());
    Driver d;
    d.texts["rules.xdv"] = stream;
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    if (texdata) d.local["pdftex.map"] = (fs::path(texdata) / "pdftex.map").string();
    auto end = d.serve(c.chan);
    EXPECT_EQ(end.kind, Driver::End::Kind::Exit) << d.fault;
    EXPECT_EQ(wait_status(c.pid), 0);
    for (const auto& t : d.told) ADD_FAILURE() << "told: " << t;
    std::ofstream(dir / "streamed.pdf", std::ios::binary) << d.outputs["rules.pdf"];
    std::string check = "qpdf --check '" + (dir / "streamed.pdf").string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0);
    std::string pages = "test \"$(qpdf --show-npages '" + (dir / "streamed.pdf").string() + "')\" = 2";
    EXPECT_EQ(std::system(pages.c_str()), 0);
    std::string mediabox =
        "qpdf --qdf '" + (dir / "streamed.pdf").string() + "' - | grep -a -A5 MediaBox | grep -q '^ *199.25$'";
    EXPECT_EQ(std::system(mediabox.c_str()), 0) << "the second page keeps its own size";
}

// A local file is held whole whatever its size: a small one is read, one
// of a megabyte or more is mapped. A database of each kind, with an entry
// at its very start and one in its last bytes, gives a bibliography with
// both.
TEST_F(Emberset, local_files_of_any_size_are_read_to_their_last_byte) {
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    if (!texdata || !fs::exists(fs::path(texdata) / "plain.bst")) GTEST_SKIP() << "needs ORVANITE_TEXDATA";
    const std::string first = "@book{first, author={Ada First}, title={Before}, publisher={P}, year=1990}\n";
    const std::string last = "@book{last, author={Zed Last}, title={After}, publisher={P}, year=1991}";
    for (std::size_t filler_lines : {std::size_t(0), std::size_t(40000)}) {
        std::string bib = first;
        for (std::size_t i = 0; i < filler_lines; i++) bib += "a line of commentary between the entries\n";
        bib += last;
        const fs::path file = dir / ("refs-" + std::to_string(filler_lines) + ".bib");
        std::ofstream(file, std::ios::binary) << bib;
        Child c = start({"--bibtex", "doc.aux"}, {});
        ASSERT_TRUE(c.chan.handshake());
        Driver d;
        d.texts["doc.aux"] = "\\citation{*}\n\\bibstyle{plain}\n\\bibdata{refs}\n";
        d.local["refs.bib"] = file.string();
        d.local["plain.bst"] = (fs::path(texdata) / "plain.bst").string();
        auto end = d.serve(c.chan);
        EXPECT_EQ(end.kind, Driver::End::Kind::Exit) << bib.size() << ": " << d.fault;
        EXPECT_EQ(wait_status(c.pid), 0);
        const std::string& bbl = d.outputs["doc.bbl"];
        auto a = bbl.find("\\bibitem{first}"), z = bbl.find("\\bibitem{last}");
        EXPECT_NE(a, std::string::npos) << bib.size() << ": " << bbl;
        EXPECT_NE(z, std::string::npos) << bib.size() << ": " << bbl;
        EXPECT_LT(a, z) << bib.size();
        EXPECT_NE(bbl.find("Zed Last"), std::string::npos) << bib.size();
    }
}

// Local paths the driver names that are no regular file, and counts the
// driver announces but never sends. The engine must not wait for a writer
// of a FIFO, must not take a directory's size for a byte count, and must
// not allocate an announced block before its bytes arrive.
TEST_F(Emberset, odd_local_paths_and_announced_blocks_end_in_order) {
    Deadline deadline(120); // a regression would block
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
    for (const char* local : {"folder", "fifo"}) {
        Child c = start({"--bibtex", "doc.aux"}, {}, dir / "err");
        ASSERT_TRUE(c.chan.handshake());
        Driver d;
        d.local["doc.aux"] = (dir / local).string();
        auto end = d.serve(c.chan);
        EXPECT_EQ(end.kind, Driver::End::Kind::Exit) << local << ": " << d.fault;
        EXPECT_EQ(wait_status(c.pid), 0) << local << ": " << slurp(dir / "err");
        EXPECT_NE(d.outputs["<stdout>"].find("I couldn't open file name `doc.aux`"), std::string::npos) << local;
        ASSERT_FALSE(d.told.empty()) << local;
        EXPECT_NE(d.told.front().find("not a regular file"), std::string::npos) << local << ": " << d.told.front();
    }

    // An "OPEN" that announces 512 MiB of path, then the driver goes away:
    // the engine ends with 0, having held about what arrived.
    Child c = start({"--bibtex", "doc.aux"}, {}, dir / "err");
    ASSERT_TRUE(c.chan.handshake());
    // Outputs opened first are accepted; the first input gets the lie.
    for (int k = 0; k < 10; k++) {
        auto tag = c.chan.request();
        ASSERT_TRUE(tag && (*tag == emberset::OPRD || *tag == emberset::OPWR));
        (void)c.chan.u32();
        (void)c.chan.name();
        (void)c.chan.u32();
        if (*tag == emberset::OPRD) break;
        Message accepted;
        accepted.u32(emberset::OPEN).block("");
        ASSERT_TRUE(c.chan.send(accepted));
    }
    Message open;
    open.u32(emberset::OPEN).u32(512u << 20).raw("file:");
    ASSERT_TRUE(c.chan.send(open));
    c.chan = DriverChan(-1);
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(c.pid, &status, 0, &usage), c.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir / "err");
    EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "peak resident kilobytes";
}

} // namespace
