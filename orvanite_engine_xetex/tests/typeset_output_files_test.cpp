/* The files a run writes besides the pages: \openout/\write/\closeout
 * streams (deferred to shipout or \immediate), the terminal and log streams,
 * output names confined to the output directory, the SyncTeX file, and the
 * XDV file read back by the converter. */
#include "scan_harness.h"
#include "typeset_output_xdv_reader.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

// INITEX starts with no category codes for braces or "#", so each document written for it must set
// them first. The plain TeX test goes without this prefix, since loading plain sets them.
const char *kPre = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n";

// std::getline drops the line feed, so text that ends in one yields no empty last element, and
// ls.back() is the last real line.
std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

TEST(TypesetOutputFiles, writes_streams_at_shipout_and_immediately)
{
    // An immediate write expands on the spot, while \count0 is still 0, hence "first 0". The
    // \write3 in the box waits for \shipout, so stream 3 must stay open until after it; closed
    // earlier, the page line would go to the terminal and log instead.
    auto r = ovtest::run_tex(std::string(kPre) +
                             "\\immediate\\openout3=notes.txt\n"
                             "\\immediate\\write3{first \\the\\count0}\n"
                             "\\count0=5 \\def\\x{early}\n"
                             "\\shipout\\hbox{\\write3{page \\the\\count0: \\x}}\n"
                             "\\def\\x{late}\n"
                             "\\immediate\\closeout3\n"
                             "\\immediate\\openout4=plain\\immediate\\write4{tex}\\immediate\\closeout4\n"
                             "\\immediate\\write16{to-terminal}\\immediate\\write-1{log-only}\n"
                             "\\end\n");
    EXPECT_EQ(r.exit_code, 0) << r.log;
    // The deferred \write expands when the page is shipped: \count0 is 5 and
    // \x is still "early" then.
    EXPECT_EQ(ovtest::read_file(r.dir / "notes.txt"), "first 0\npage 5: early\n");
    // The document names this file just "plain"; a name without an extension gets ".tex".
    EXPECT_EQ(ovtest::read_file(r.dir / "plain.tex"), "tex\n");
    EXPECT_NE(r.log.find("\\openout3 = `notes.txt'."), std::string::npos) << r.log;
    EXPECT_NE(r.out.find("to-terminal"), std::string::npos) << r.out;
    EXPECT_NE(r.log.find("to-terminal"), std::string::npos);
    // Stream 16 writes to both terminal and log, a negative stream to the log alone, so "log-only"
    // must be missing here and present in the log.
    EXPECT_EQ(r.out.find("log-only"), std::string::npos) << r.out;
    EXPECT_NE(r.log.find("log-only"), std::string::npos);
}

TEST(TypesetOutputFiles, refuses_a_name_outside_the_output_directory)
{
    auto r = ovtest::run_tex(std::string(kPre) + "\\immediate\\openout1=../escaped.txt\n"
                                                 "\\immediate\\write1{still here}\n"
                                                 "\\message{[after]}\n\\end\n");
    // A refused \openout leaves stream 1 closed, so the \write1 that follows falls back to the
    // log, where "still here" is looked for. The error does not stop the run, as "[after]" shows,
    // but it does turn the exit code to 1.
    EXPECT_NE(r.log.find("! I can't write on file `../escaped.txt'."), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[after]"), std::string::npos);
    EXPECT_NE(r.log.find("still here"), std::string::npos);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(std::filesystem::exists(r.dir.parent_path() / "escaped.txt"));
}

TEST(TypesetOutputFiles, reports_an_unbalanced_write)
{
    // A \write whose text closes more groups than it opens.
    // Stored unexpanded it is balanced; expanded, \iffalse hides the "{".
    auto r2 = ovtest::run_tex(std::string(kPre) + "\\shipout\\hbox{\\write-1{a\\iffalse{\\fi}b}}\n\\end\n");
    // The text is expanded at \shipout, not when \write is read. The first "}" left unmatched then
    // ends it after "a", and the remaining "b" is what TeX reports as unbalanced.
    EXPECT_NE(r2.log.find("! Unbalanced write command"), std::string::npos) << r2.log;
    EXPECT_EQ(r2.exit_code, 1);
}

TEST(TypesetOutputFiles, writes_a_synctex_file_with_consistent_checkpoints)
{
    ovtest::TexOptions opt;
    opt.extra_args = {"--synctex"};
    auto r = ovtest::run_tex(
        std::string(kPre) + "\\shipout\\vbox{\\hbox{\\vrule width 2pt height 1pt\\kern 3pt\\hskip 4pt}\\kern 1pt}\n"
                            "\\end\n",
        opt);
    EXPECT_EQ(r.exit_code, 0) << r.log;
    std::string s = ovtest::read_file(r.dir / "job.synctex");
    auto ls = lines_of(s);
    // The checks below index up to ls[10], so a short file has to end the test here.
    ASSERT_GE(ls.size(), 12u) << s;
    EXPECT_EQ(ls[0], "SyncTeX Version:1");
    EXPECT_EQ(ls[1].rfind("Input:1:", 0), 0u);
    EXPECT_NE(ls[1].find("job.tex"), std::string::npos);
    EXPECT_EQ(ls[2], "Output:pdf");
    EXPECT_EQ(ls[3], "Magnification:1000");
    EXPECT_EQ(ls[4], "Unit:1");
    EXPECT_EQ(ls[5], "X Offset:0");
    EXPECT_EQ(ls[6], "Y Offset:0");
    EXPECT_EQ(ls[7], "Content:");
    EXPECT_EQ(ls[8][0], '!');
    EXPECT_EQ(ls[9], "{1");
    EXPECT_EQ(ls[10][0], '[');
    EXPECT_NE(s.find("\n(1,"), std::string::npos) << s;
    EXPECT_NE(s.find("\nr1,2:"), std::string::npos) << s;
    EXPECT_NE(s.find("\n}1\n"), std::string::npos);
    EXPECT_NE(s.find("\nPostamble:\nCount:"), std::string::npos);
    EXPECT_EQ(ls.back(), "Post scriptum:");

    // Each checkpoint counts the bytes since the previous checkpoint line began.
    size_t prev = 0;
    // The byte offset at which the current line starts. It has to be read before the loop adds the
    // line's own length.
    size_t pos = 0;
    bool first = true;
    for (const auto &l : ls) {
        if (!l.empty() && l[0] == '!') {
            long n = std::strtol(l.c_str() + 1, nullptr, 10);
            // With checkpoints starting at bytes 120 and 200, the lines must read "!120" and
            // "!80": the first counts from the start of the file, later ones from the line before
            // them that began with "!".
            EXPECT_EQ((size_t) n, pos - (first ? 0 : prev)) << l;
            prev = pos;
            first = false;
        }
        // The extra byte is the line feed that lines_of removed; without it each count would drift
        // by one per line.
        pos += l.size() + 1;
    }
}

// An input's path longer than a message line is recorded whole: its
// "Input:" record keeps its end and its line feed, and names the file.
TEST(TypesetOutputFiles, writes_a_synctex_input_record_longer_than_a_message_line)
{
    ovtest::TexOptions opt;
    opt.dir = ovtest::fresh_dir();
    // Six nested names of 200 bytes, each with its separator, add 1206 bytes to the path, which is
    // why the record must exceed 1200. One name that long would break the usual 255-byte limit on
    // a file name.
    for (int i = 0; i < 6; i++)
        opt.dir /= std::string(200, static_cast<char>('a' + i));
    std::filesystem::create_directories(opt.dir);
    opt.extra_args = {"--synctex"};
    auto r = ovtest::run_tex(std::string(kPre) + "\\shipout\\hbox{}\\end\n", opt);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto ls = lines_of(ovtest::read_file(opt.dir / "job.synctex"));
    ASSERT_GE(ls.size(), 3u);
    EXPECT_GT(ls[1].size(), 1200u);
    EXPECT_EQ(ls[1].rfind("Input:1:", 0), 0u) << ls[1].substr(0, 40);
    EXPECT_EQ(ls[1].substr(ls[1].size() - 8), "/job.tex");
    // If the long record had lost its line feed, this line would have run on into ls[1].
    EXPECT_EQ(ls[2], "Output:pdf");
}

// A line break in a file name would cut the one-line records that name the
// file, and the second half would read as a record of its own.
TEST(TypesetOutputFiles, refuses_file_names_that_hold_a_line_break)
{
    ovtest::TexOptions opt;
    opt.dir = ovtest::fresh_dir();
    opt.extra_args = {"--synctex"};
    // The files really exist under the names the document asks for, so a missing "[read]" means
    // that the name was refused, not that no file was found.
    for (const char *name : {"x\nInput:7:forged.tex", "c\rd.tex", "x\nInput:8:forged.txt"})
        std::ofstream(opt.dir / name) << "\\message{[read]}\n";
    // "^^J" stands for character 10 only once "^" has category 7. Character 13 normally ends the
    // line, so it is made an ordinary character inside a group, and \xdef carries the finished
    // name out of it. With \newlinechar=10 a raw character 10 in a message would start a new line,
    // which the last loop would catch.
    auto r = ovtest::run_tex(std::string(kPre) +
                                 "\\catcode`\\^=7 \\newlinechar=10\n"
                                 "\\input{x^^JInput:7:forged}\n"
                                 "{\\catcode13=12 \\xdef\\crname{c^^Md}}\\input{\\crname}\n"
                                 "\\openin1={x^^JInput:8:forged.txt}\\message{[eof:\\ifeof1 T\\else F\\fi]}\n"
                                 "\\immediate\\openout2={w^^JInput:9:forged.txt}\\immediate\\write2{text}\n"
                                 "\\shipout\\hbox{}\\end\n",
                             opt);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.log.find("[read]"), std::string::npos) << r.log;
    // A refused \openin leaves the stream unopened, just as a missing file does, so \ifeof is
    // true.
    EXPECT_NE(r.log.find("[eof:T]"), std::string::npos) << r.log;
    EXPECT_FALSE(std::filesystem::exists(opt.dir / "w\nInput:9:forged.txt"));
    for (const char *shown :
         {"! File name `x^^JInput:7:forged' holds a line break.", "! File name `c^^Md' holds",
          "! File name `x^^JInput:8:forged.txt' holds", "! File name `w^^JInput:9:forged.txt' holds"})
        EXPECT_NE(r.log.find(shown), std::string::npos) << shown << "\n" << r.log;
    std::string sync = ovtest::read_file(opt.dir / "job.synctex");
    // An unfinished or empty file would pass the loop below without proving anything, so the
    // closing section must be there first.
    ASSERT_NE(sync.find("Post scriptum:"), std::string::npos) << sync;
    // Record 1 is the job file itself. A line in the SyncTeX file, the log or either output stream
    // that starts with "Input:" and another number could only come from a name printed raw.
    for (const auto *text : {&sync, &r.log, &r.out, &r.err})
        for (const auto &l : lines_of(*text))
            EXPECT_FALSE(l.rfind("Input:", 0) == 0 && l.rfind("Input:1:", 0) != 0) << l;
}

// The path of an input also holds the directory it lies in: there a line
// break switches SyncTeX off rather than cutting an "Input:" line.
TEST(TypesetOutputFiles, writes_no_synctex_file_for_a_path_holding_a_line_break)
{
    ovtest::TexOptions opt;
    // Here the break lies in the directory while the file name is plain job.tex, so no name is
    // refused and the run still ends with exit code 0.
    opt.dir = ovtest::fresh_dir() / "d\nInput:7:forged";
    std::filesystem::create_directories(opt.dir);
    opt.extra_args = {"--synctex"};
    auto r = ovtest::run_tex(std::string(kPre) + "\\shipout\\hbox{}\\end\n", opt);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(opt.dir / "job.synctex"));
    EXPECT_NE(r.err.find("SyncTeX was switched off: the path of an input file holds a line break"), std::string::npos)
        << r.err;
}

TEST(TypesetOutputFiles, writes_no_synctex_file_without_the_switch)
{
    auto r = ovtest::run_tex(std::string(kPre) + "\\shipout\\hbox{}\\end\n");
    EXPECT_EQ(r.exit_code, 0) << r.log;
    EXPECT_FALSE(std::filesystem::exists(r.dir / "job.synctex"));
}

TEST(TypesetOutputFiles, converter_reads_a_rules_and_specials_page)
{
    auto r = ovtest::run_tex(std::string(kPre) +
                             "\\shipout\\vbox{\\hrule width 100pt height 2pt\\kern 10pt"
                             "\\hbox{\\special{pdf:literal 0 0 m 10 10 l S}\\vrule width 20pt height 5pt}}\n"
                             "\\shipout\\hbox{\\vrule width 50pt height 50pt}\n\\end\n");
    ASSERT_EQ(r.exit_code, 0) << r.log;
    std::string pdf = (r.dir / "job.pdf").string();
    // The program is run a second time, now as the converter, on the XDV file the first run left
    // behind. Its output is thrown away, so the exit status alone decides.
    std::string cmd = ovtest::shell_quote(ovtest::orvanite_program()) + " -X pdf -o " + ovtest::shell_quote(pdf) + " " +
                      ovtest::shell_quote((r.dir / "job.xdv").string()) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(std::filesystem::exists(pdf));
    // qpdf and pdfinfo are optional: "command -v" succeeds only where the tool is installed, and
    // elsewhere its check is passed over.
    if (std::system("command -v qpdf >/dev/null 2>&1") == 0) {
        std::string check = "qpdf --check " + ovtest::shell_quote(pdf) + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(check.c_str()), 0);
    }
    // A pipeline returns the status of its last command, so the result is 0 only when grep finds
    // the page count.
    std::string info = "pdfinfo " + ovtest::shell_quote(pdf) + " 2>/dev/null | grep -q 'Pages: *2'";
    if (std::system("command -v pdfinfo >/dev/null 2>&1") == 0) {
        EXPECT_EQ(std::system(info.c_str()), 0);
    }
}

TEST(TypesetOutputFiles, ships_a_plain_tex_document)
{
    const char *data = std::getenv("ORVANITE_TEXDATA");
    if (data == nullptr)
        GTEST_SKIP() << "ORVANITE_TEXDATA not set";
    // The first run loads plain and dumps it as plainfmt.fmt. The second starts from that format
    // in the same directory, so it cannot go ahead unless the dump succeeded.
    ovtest::TexOptions ini;
    ini.job = "plainfmt";
    ini.extra_args = {"--bundle", data};
    auto f = ovtest::run_tex("\\input plain \\dump\n", ini);
    ASSERT_EQ(f.exit_code, 0) << f.out << f.err;

    ovtest::TexOptions opt;
    opt.ini = false;
    opt.job = "doc";
    opt.dir = f.dir;
    opt.format = (f.dir / "plainfmt.fmt").string();
    opt.extra_args = {"--bundle", data, "--synctex"};
    auto r = ovtest::run_tex("\\immediate\\openout1=notes\n"
                             "\\immediate\\write1{Hello from \\jobname}\n"
                             "Hello world, a paragraph of plain \\TeX.\n"
                             "\\write1{page \\the\\pageno}\\special{pdf:literal 0 0 m 1 1 l S}\n"
                             "\\vfill\\eject\nSecond page.\n\\bye\n",
                             opt);
    ASSERT_EQ(r.exit_code, 0) << r.log;
    // The deferred write is expanded when the output routine ships the first page, with \pageno
    // still 1, so it follows the immediate line in the file.
    EXPECT_EQ(ovtest::read_file(r.dir / "notes.tex"), "Hello from doc\npage 1\n");
    auto x = xdvtest::decode(ovtest::read_file(r.dir / "doc.xdv"));
    ASSERT_EQ(x.error, "");
    EXPECT_EQ(x.total_pages, 2);
    ASSERT_EQ(x.pages.size(), 2u);
    // Plain TeX keeps \pageno in \count0, the first of the counts stored with each page.
    EXPECT_EQ(x.pages[1].counts[0], 2);
    bool cmr10 = false, literal = false;
    for (const auto &op : x.post_fonts)
        cmr10 = cmr10 || op.text == "cmr10";
    for (const auto &op : x.pages[0].ops)
        literal = literal || op.text == "pdf:literal 0 0 m 1 1 l S";
    EXPECT_TRUE(cmr10);
    EXPECT_TRUE(literal);
    // The pointer at the end of the file must lead back to the start of the postamble, since a
    // reader finds the postamble from there.
    EXPECT_EQ(x.post_post_ptr, (int32_t) x.post_offset);
    std::string sync = ovtest::read_file(r.dir / "doc.synctex");
    EXPECT_NE(sync.find("Input:1:"), std::string::npos);
    EXPECT_NE(sync.find("\n{1\n"), std::string::npos);
    EXPECT_NE(sync.find("\n}2\n"), std::string::npos);
    EXPECT_NE(sync.find("Post scriptum:"), std::string::npos);
}

} // namespace
