/* Input files end to end: encodings and byte-order marks, line ends,
 * \read and \readline, \input nesting and \endinput, normalisation, and
 * the runs that must stop (missing files, exhausted input, overflowing
 * input stacks) with TeX's own messages and a non-zero exit. */
#include "scan_harness.h"

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

const char *kPreamble = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\^=7\n";

// Binary mode keeps CR, LF and zero bytes exactly as given, which the line-end and UTF-16 cases
// depend on. Text with embedded zeros must come as a std::string built with its length, since a
// plain literal would stop at the first zero. The directory must already exist; the stream closes
// on return, so the file is complete before TeX starts.
void write_bytes(const std::filesystem::path &p, const std::string &bytes)
{
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

// The name serves twice, as the stem of the file and as the label in the message, so it must be
// unique and hold no space, which would end the file name after \openin.
struct ReadCase {
    const char *name;
    std::string bytes;  // content of NAME.txt
    // Must leave the result in \x. It may still test \ifeof1, because stream 1 is closed only
    // after the message.
    const char *reads;  // commands run after \openin1=NAME.txt
    const char *expect; // what \message{[NAME:\meaning\x]} must show
};

TEST(input_files, reads_encodings_and_line_ends)
{
    // Some literals are split after a hex escape because a following letter such as a or A would
    // be read as one more hex digit. Trailing spaces of a line are removed but a tab is not, and a
    // run of spaces gives one token, as spaces_then_tab shows. \read goes on over lines until
    // braces balance, and an unmatched } ends it, so a}b yields just a. After the last line one
    // more \read yields an empty line, hence \par, and only then is \ifeof true.
    const ReadCase cases[] = {
        {"bom8",
         "\xEF\xBB\xBF"
         "abc\n",
         "\\read1 to\\x", "macro:->abc "},
        {"bom16le",
         std::string("\xFF\xFE"
                     "a\0b\0\n\0",
                     8),
         "\\read1 to\\x", "macro:->ab "},
        {"nobom16be", std::string("\0a\0b\0\n", 6), "\\read1 to\\x", "macro:->ab "},
        // A pair, a lone low surrogate, and a high surrogate before an A.
        {"utf16_surrogates",
         std::string("\xFF\xFE\x3D\xD8\x00\xDE\x00\xDC\x00\xD8"
                     "A\0\n\0",
                     14),
         "\\read1 to\\x",
         "macro:->\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD"
         "A "},
        {"crlf", "a\r\nb\r\n", "\\read1 to\\y\\read1 to\\x", "macro:->b "},
        {"cr_only", "a\rb\r", "\\read1 to\\y\\read1 to\\x", "macro:->b "},
        {"one_byte", "z", "\\read1 to\\x", "macro:->z "},
        {"tab_kept", "a\t  \n", "\\read1 to\\x", "macro:->a^^I "},
        {"spaces_then_tab", "a  \t\n", "\\read1 to\\x", "macro:->a ^^I "},
        {"stray_continuation", "\x85\n", "\\read1 to\\x", "macro:->^^85 "},
        {"bad_utf8", "\xC3(\n", "\\read1 to\\x", "macro:->\xEF\xBF\xBD( "},
        {"braces_span_lines", "{a\nb}\n", "\\read1 to\\x", "macro:->{a b} "},
        {"unmatched_brace", "a}b\nc\n", "\\read1 to\\x", "macro:->a"},
        {"readline", "a b\n", "\\readline1 to\\x", "macro:->a b^^M"},
        {"after_last_line", "a\n", "\\read1 to\\y\\read1 to\\x\\message{[eof:\\ifeof1 T\\else F\\fi]}",
         "macro:->\\par "},
        {"nfc", "e\xCC\x81\n", "\\XeTeXinputnormalization=1 \\read1 to\\x\\XeTeXinputnormalization=0 ",
         "macro:->\xC3\xA9 "},
    };
    auto dir = ovtest::fresh_dir();
    std::string src = kPreamble;
    for (const auto &c : cases) {
        write_bytes(dir / (std::string(c.name) + ".txt"), c.bytes);
        src += std::string("\\openin1=") + c.name + ".txt " + c.reads + "\\message{[" + c.name +
               ":\\meaning\\x]}\\closein1\n";
    }
    // No line end here: the size must be exactly 3, and the digest of the file must equal that of
    // the text abc. The dump of 2 bytes from offset 1 covers b and c, hence 6263.
    write_bytes(dir / "abc.txt", "abc");
    src += "\\openin2=nosuch.txt \\message{[missing:\\ifeof2 T\\else F\\fi]}\n";
    src += "\\message{[size:\\filesize{abc.txt}][dump:\\filedump offset 1 length 2 {abc.txt}]"
           "[md5:\\mdfivesum file {abc.txt}][md5text:\\mdfivesum{abc}]}\n\\end\n";
    ovtest::TexOptions opt;
    opt.dir = dir;
    auto r = ovtest::run_tex(src, opt);
    ASSERT_FALSE(r.log.empty()) << r.out << r.err;
    std::string log = ovtest::unwrapped(r.log);
    for (const auto &c : cases) {
        // With the closing bracket in the searched text, a lost final space or a surplus token
        // fails the case, not just a wrong beginning.
        std::string want = std::string("[") + c.name + ":" + c.expect + "]";
        EXPECT_NE(log.find(want), std::string::npos) << "case " << c.name << " wants " << want;
    }
    EXPECT_NE(log.find("[eof:T]"), std::string::npos);
    EXPECT_NE(log.find("[missing:T]"), std::string::npos);
    EXPECT_NE(log.find("[size:3][dump:6263]"), std::string::npos) << r.log;
    EXPECT_NE(log.find("[md5:900150983CD24FB0D6963F7D28E17F72][md5text:900150983CD24FB0D6963F7D28E17F72]"),
              std::string::npos)
        << r.log;
    // Only the C3 28 sequence is invalid; the stray 0x85 passes silently.
    EXPECT_NE(log.find("Invalid UTF-8 byte or sequence"), std::string::npos) << r.log;
    // Equal first and last positions mean a single warning. The check before it is needed too,
    // because both searches would return npos if there were none.
    EXPECT_EQ(log.find("Invalid UTF-8 byte or sequence"), log.rfind("Invalid UTF-8 byte or sequence"));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(input_files, inputs_nested_files_and_endinput)
{
    auto dir = ovtest::fresh_dir();
    // \endinput takes effect only when the current line is used up, so the message after it on the
    // same line still runs while the second line is not read.
    write_bytes(dir / "sub.tex", "\\message{[sub]}\\endinput\\message{[same line]}\n\\message{[never]}\n");
    write_bytes(dir / "empty.tex", "");
    ovtest::TexOptions opt;
    opt.dir = dir;
    // \everyeof is set before both files and emptied after them, so an [eof] in the log can come
    // only from sub.tex or empty.tex.
    auto r =
        ovtest::run_tex(std::string(kPreamble) + "\\everyeof{\\message{[eof]}}\\input sub \\input empty \\everyeof{}\n"
                                                 "\\message{[\\jobname]}\\end\n",
                        opt);
    std::string log = ovtest::unwrapped(r.log);
    // \endinput finishes the line but skips \everyeof; the empty file gets it.
    EXPECT_NE(log.find("[sub]"), std::string::npos) << r.log;
    EXPECT_NE(log.find("[same line]"), std::string::npos) << r.log;
    EXPECT_EQ(log.find("[never]"), std::string::npos);
    EXPECT_NE(log.find("[eof]"), std::string::npos) << r.log;
    EXPECT_EQ(log.find("[eof]"), log.rfind("[eof]")) << r.log;
    EXPECT_NE(log.find("(sub"), std::string::npos) << r.out;
    EXPECT_NE(log.find("[job]"), std::string::npos);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(input_files, scans_quoted_braced_and_area_names)
{
    auto dir = ovtest::fresh_dir();
    // The dot in the directory name matters: a suffix may be looked for only after the last slash,
    // otherwise dir.d/in would seem to have one and .tex would not be added.
    std::filesystem::create_directories(dir / "dir.d");
    write_bytes(dir / "my file.tex", "\\message{[quoted]}");
    write_bytes(dir / "myfile.tex", "\\message{[braced]}");
    write_bytes(dir / "dir.d" / "in.tex", "\\message{[area]}");
    // Leaves a group open at the end of the file, which \tracingnesting=1 reports as a warning;
    // the job closes the group with \endgroup right after.
    write_bytes(dir / "nest.tex", "\\begingroup\n");
    ovtest::TexOptions opt;
    opt.dir = dir;
    auto r = ovtest::run_tex(std::string(kPreamble) +
                                 "\\input \"my file\" \\input{my file}\\input{\"my file\"}\\input dir.d/in\n"
                                 "\\tracingnesting=1 \\input nest \\endgroup\\end\n",
                             opt);
    std::string log = ovtest::unwrapped(r.log);
    EXPECT_NE(log.find("[quoted]"), std::string::npos) << r.log;
    EXPECT_NE(log.find("[braced]"), std::string::npos) << r.log;
    // Inside braces an unquoted space is dropped; a quoted one is kept.
    size_t quoted = 0;
    for (size_t at = log.find("[quoted]"); at != std::string::npos; at = log.find("[quoted]", at + 1))
        quoted++;
    EXPECT_EQ(quoted, 2u) << r.log;
    EXPECT_NE(log.find("[area]"), std::string::npos) << r.log;
    EXPECT_NE(log.find("end of file when semi simple group (level 1) entered at line 1 is incomplete"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// A character beyond U+FFFF takes two units of the string pool; it belongs
// to the name in every form, never ends it.
TEST(input_files, keeps_characters_beyond_the_basic_plane_in_file_names)
{
    struct WriteCase {
        const char *open; // what follows \immediate\openout1=
        const char *file; // the file it must write
    };
    const WriteCase writes[] = {
        {"\"job\xF0\x9F\x98\x80notes.txt\"", "job\xF0\x9F\x98\x80notes.txt"},
        {"w\xF0\x9F\x98\x80x.txt ", "w\xF0\x9F\x98\x80x.txt"},
        {"w\xF0\x9F\x98\x80y ", "w\xF0\x9F\x98\x80y.tex"},
        {"{w\xF0\x9F\x98\x80z.txt}", "w\xF0\x9F\x98\x80z.txt"},
    };
    // Each reads r😀s.tex (or d😀t.txt); the names cut at the emoji exist too.
    const char *reads[] = {
        "\\input r\xF0\x9F\x98\x80s ",
        "\\input \"r\xF0\x9F\x98\x80s\" ",
        "\\input{r\xF0\x9F\x98\x80s}",
        "\\openin1=\"d\xF0\x9F\x98\x80t.txt\" \\read1 to\\x \\x\\closein1 ",
    };
    auto dir = ovtest::fresh_dir();
    // A scanner that stopped at the emoji would ask for r or d, find r.tex or d.tex and print
    // [cut], so the two short names act as decoys.
    write_bytes(dir / "r\xF0\x9F\x98\x80s.tex", "\\message{[whole]}");
    write_bytes(dir / "r.tex", "\\message{[cut]}");
    write_bytes(dir / "d\xF0\x9F\x98\x80t.txt", "\\message{[whole]}\n");
    write_bytes(dir / "d.tex", "\\message{[cut]}\n");
    std::string source = kPreamble;
    // An output file receives its own name as content, so a mix-up shows in the comparison below.
    // \immediate is needed because \openout and \write otherwise wait until a page is shipped out,
    // and this job ships none.
    for (const auto &w : writes)
        source += std::string("\\immediate\\openout1=") + w.open + "\\immediate\\write1{" + w.file +
                  "}\\immediate\\closeout1\n";
    for (const char *r : reads)
        source += std::string(r) + "\n";
    source += "\\end\n";
    ovtest::TexOptions opt;
    opt.dir = dir;
    auto r = ovtest::run_tex(source, opt);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The first output name begins with job: cut at the emoji, it would become job.tex and
    // overwrite the program itself.
    EXPECT_EQ(ovtest::read_file(dir / "job.tex"), source);
    for (const auto &w : writes)
        EXPECT_EQ(ovtest::read_file(dir / w.file), std::string(w.file) + "\n") << w.open;
    std::string log = ovtest::unwrapped(r.log);
    size_t whole = 0;
    for (size_t at = log.find("[whole]"); at != std::string::npos; at = log.find("[whole]", at + 1))
        whole++;
    EXPECT_EQ(whole, std::size(reads)) << r.log;
    EXPECT_EQ(log.find("[cut]"), std::string::npos) << r.log;
}

struct StopCase {
    const char *name;
    const char *source;  // the job's text; null: run on a primary input that does not exist
    const char *message; // expected in the terminal output, on standard error or in the log
    bool overflow;       // a capacity: the log has the help text, the host the overflow abort
};

// Every run that must stop, in one table: capacities, missing inputs,
// exhausted input and the other fatal conditions.
TEST(input_files, stops_runs_that_cannot_go_on)
{
    // The recursive macros are shaped to fill one particular store. In input_stack the x after \a
    // keeps each level unfinished, whereas in main_memory \a comes last, so finished levels are
    // dropped and only the text collected by \edef grows. In parameter_stack a call holds three
    // arguments, so 10000 entries run out after about 3333 calls, before the 5000 input levels do.
    // text_levels works because the program is itself job.tex.
    const StopCase cases[] = {
        {"input_stack", "\\def\\a{\\a x}\\a", "! TeX capacity exceeded, sorry [input stack size=5000].", true},
        {"parameter_stack", "\\def\\a#1#2#3{\\a123x}\\a123",
         "! TeX capacity exceeded, sorry [parameter stack size=10000].", true},
        {"main_memory", "\\def\\a{xx\\a}\\edef\\b{\\a}", "! TeX capacity exceeded, sorry [main memory size=5000000].",
         true},
        {"expansion_depth", "\\def\\a{\\number\\a}\\a", "! TeX capacity exceeded, sorry [expansion depth=10000].",
         true},
        {"expression_depth", "\\def\\a{\\numexpr(\\a}\\count1=\\a",
         "! TeX capacity exceeded, sorry [expansion depth=10000].", true},
        {"save_stack", "\\def\\a{\\begingroup\\a}\\a", "! TeX capacity exceeded, sorry [save size=80000].", true},
        {"text_levels", "\\input job ", "! TeX capacity exceeded, sorry [text input levels=15].", true},
        {"missing_input", "\\input nosuchfile ", "failed to open input file", false},
        {"missing_primary", nullptr, "nothere.tex", false},
        {"device_input", "\\input /dev/zero ", "failed to open input file", false},
        {"no_end", "\\message{x}", "*** (job aborted, no legal \\end found)", false},
        {"margin_kern_void", "\\message{\\leftmarginkern0}", "a non-empty hbox expected", false},
        {"read_closed", "\\read5 to\\x", "terminal input forbidden", false},
        {"runaway_argument", "\\def\\a#1{}\\a{\\par", "Runaway argument", false},
    };
    for (const auto &c : cases) {
        ovtest::TexRun r;
        if (c.source) {
            r = ovtest::run_tex(std::string(kPreamble) + c.source + "\n");
        } else {
            // run_tex supplies a job file, so the case without one starts the program itself. No
            // log is collected here; the message has to come from the terminal output or standard
            // error.
            auto dir = ovtest::fresh_dir();
            std::string cmd = "cd " + ovtest::shell_quote(dir.string()) + " && SOURCE_DATE_EPOCH=0 " +
                              ovtest::shell_quote(ovtest::orvanite_program()) +
                              " -X tex --ini --outdir out nothere.tex >out.txt 2>err.txt";
            int status = std::system(cmd.c_str());
            // std::system returns a wait status, not the exit code. Anything but a normal exit
            // becomes -1, which cannot pass for the 3 expected below.
            r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            r.out = ovtest::read_file(dir / "out.txt");
            r.err = ovtest::read_file(dir / "err.txt");
        }
        std::string all = ovtest::unwrapped(r.out + r.err + r.log);
        EXPECT_NE(all.find(ovtest::unwrapped(c.message)), std::string::npos) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(r.exit_code, 3) << c.name << r.out << r.err;
        if (c.overflow) {
            EXPECT_NE(r.log.find(c.message), std::string::npos) << c.name << "\n" << r.log.substr(0, 2000);
            EXPECT_NE(r.log.find("If you really absolutely need more capacity,\n"
                                 "you can ask a wizard to enlarge me."),
                      std::string::npos)
                << c.name;
            EXPECT_NE(r.err.find("error: halted on overflow()"), std::string::npos) << c.name << r.err;
        }
    }
}

// Only regular files are inputs: a device has no end (closing a file digests
// the rest of it) and a named pipe would block the open; both read as
// missing files.
TEST(input_files, devices_and_pipes_are_missing_files)
{
    ovtest::TexOptions opt;
    opt.dir = ovtest::fresh_dir();
    // Nothing opens the pipe for writing, so a plain open for reading would wait forever and hang
    // the test. The program asks for pipe and reaches pipe.tex through the added suffix.
    ASSERT_EQ(::mkfifo((opt.dir / "pipe.tex").c_str(), 0600), 0);
    auto r = ovtest::run_tex(std::string(kPreamble) +
                                 "\\openin1=/dev/zero \\message{[zero:\\ifeof1 T\\else F\\fi]}\\closein1\n"
                                 "\\openin2=pipe \\message{[pipe:\\ifeof2 T\\else F\\fi]}\\closein2\n"
                                 "\\openin3=/dev/urandom \\message{[random:\\ifeof3 T\\else F\\fi]}\\closein3\n"
                                 "\\end\n",
                             opt);
    EXPECT_NE(r.log.find("[zero:T]"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[pipe:T]"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[random:T]"), std::string::npos) << r.log;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// With the outputs in another directory, files beside the document are
// still found by relative and absolute names, with or without suffix.
TEST(input_files, an_output_directory_elsewhere_keeps_neighbouring_inputs)
{
    auto dir = ovtest::fresh_dir();
    std::filesystem::create_directories(dir / "doc");
    std::filesystem::create_directories(dir / "lib");
    std::ofstream(dir / "lib/inner.tex") << "\\message{[inner]}\n";
    std::ofstream(dir / "lib/other.tex") << "\\message{[other]}\n";
    // Three forms of name: relative without suffix, absolute without suffix, relative with suffix.
    // The absolute path is not quoted, so the scratch directory must contain no space.
    std::ofstream(dir / "doc/main.tex") << std::string(kPreamble) + "\\input ../lib/inner \\input " +
                                               (dir / "lib/other").string() + " \\input ../lib/inner.tex \\end\n";
    // The run starts in doc, so ../lib and ../build lie beside it. Input from /dev/null gives a
    // terminal read an immediate end of file instead of a wait.
    std::string cmd = "cd " + ovtest::shell_quote((dir / "doc").string()) + " && SOURCE_DATE_EPOCH=0 " +
                      ovtest::shell_quote(ovtest::orvanite_program()) +
                      " -X tex --ini --outdir ../build main.tex </dev/null >out.txt 2>err.txt";
    int status = std::system(cmd.c_str());
    std::string err = ovtest::read_file(dir / "doc/err.txt");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << ovtest::read_file(dir / "doc/out.txt") << err;
    std::string log = ovtest::read_file(dir / "build/main.log");
    EXPECT_NE(log.find("[inner]"), std::string::npos) << log;
    EXPECT_NE(log.find("[other]"), std::string::npos) << log;
    EXPECT_EQ(err.find("forbidden"), std::string::npos) << err;
}

TEST(input_files, refuses_a_line_longer_than_the_buffer)
{
    // The 200001 letters alone exceed the buffer of 200000, so the result does not depend on the
    // length of the commands around them.
    auto r = ovtest::run_tex(std::string(kPreamble) + "\\message{" + std::string(200001, 'a') + "}\\end\n");
    EXPECT_NE(r.err.find("unable to read an entire line (buf_size=200000)"), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 3);
}

TEST(input_files, coda_tokens_run_once_when_input_is_exhausted)
{
    // The job text has no \end outside the stored tokens. When it runs out, they run and their
    // \end finishes the job normally, hence status 0.
    auto r = ovtest::run_tex(std::string(kPreamble) + "\\OrvaniteCodaTokens{\\message{[coda]}\\end}\n");
    EXPECT_NE(r.log.find("[coda]"), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    // Here the stored tokens hold no \end, so the input runs out a second time. Running them again
    // would loop forever; the job aborts with status 3 instead.
    auto again = ovtest::run_tex(std::string(kPreamble) + "\\OrvaniteCodaTokens{\\message{[coda]}}\n");
    EXPECT_NE(again.out.find("no legal \\end found"), std::string::npos) << again.out;
    EXPECT_EQ(again.exit_code, 3);
}

} // namespace
