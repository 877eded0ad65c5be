/* The format file end to end: \dump in INITEX writes JOB.fmt, a format run
 * loads it and sees the same macros, registers, codes and token lists; a
 * damaged, truncated, foreign or missing format is refused with the
 * loader's message and a non-zero exit; \dump inside a group is fatal. */
#include "scan_harness.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvanite/xetex_format.hpp"

namespace {

const char *kState = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\~=13\n"
                     "\\def\\greet#1#2.{Hello #1 and #2}\\long\\def\\lng#1{(#1)}\n"
                     "\\count42=1234 \\dimen7=-3.5pt \\skip3=1pt plus 2fil minus 1fill \\muskip2=4mu\n"
                     "\\count3000=99 \\toks400={sparse}\\countdef\\big=5000 \\big=-17\n"
                     "\\toks5={abc}\\everyjob={\\message{[everyjob]}}\n"
                     "\\def~{tilde}\\let\\L=\\greet \\chardef\\cd=`\\Z \\mathchardef\\md=\"7161\n"
                     "\\sfcode`\\.=3000 \\lccode`\\Q=`\\q \\mathcode`\\x=\"8000 \\delcode`\\(=\"028300\n"
                     "\\parshape 2 1pt 2pt 3pt 4pt \\interlinepenalties 2 100 200\n"
                     "\\fontdimen9\\nullfont=2.5pt \\hyphenchar\\nullfont=`\\=\n"
                     "\\escapechar=`\\! \\newlinechar=-1\n";

const char *kCheck =
    "\\message{[\\greet A B.][\\lng x][\\the\\count42][\\the\\dimen7][\\the\\skip3][\\the\\muskip2]"
    "[\\the\\count3000][\\the\\toks400][\\the\\big][\\the\\toks5][~][\\L a b.][\\number\\cd][\\number\\md]"
    "[\\the\\sfcode`\\.][\\the\\lccode`\\Q][\\the\\mathcode`\\x][\\the\\delcode`\\(]"
    "[\\the\\parshapedimen4][\\the\\interlinepenalties2][\\the\\fontdimen9\\nullfont]"
    "[\\the\\hyphenchar\\nullfont][\\the\\escapechar]}\n";

const char *kExpected =
    "[Hello A and  B][(x)][1234][-3.5pt][1.0pt plus 2.0fil minus 1.0fill][4.0mu][99][sparse][-17][abc]"
    "[tilde][Hello a and  b][90][29025][3000][113][32768][164608][4.0pt][200][2.5pt][61][33]";

std::filesystem::path dump_format(const std::string &job)
{
    ovtest::TexOptions opt;
    opt.job = job;
    auto r = ovtest::run_tex(std::string(kState) + kCheck + "\\dump\n", opt);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(ovtest::unwrapped(r.log).find(kExpected), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Beginning to dump on file " + job + ".fmt"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(" (preloaded format=" + job + " 0.0.0)"), std::string::npos) << r.log;
    return r.dir / (job + ".fmt");
}

ovtest::TexRun run_with_format(const std::filesystem::path &fmt, const std::string &body)
{
    ovtest::TexOptions opt;
    opt.ini = false;
    opt.format = fmt.string();
    return ovtest::run_tex(body, opt);
}

TEST(scan_format, a_loaded_format_has_the_dumped_state)
{
    auto fmt = dump_format("plainish");
    ASSERT_TRUE(std::filesystem::exists(fmt));
    auto r = run_with_format(fmt, std::string(kCheck) + "\\dump\n");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string log = ovtest::unwrapped(r.log);
    EXPECT_NE(log.find(kExpected), std::string::npos) << r.log;
    EXPECT_NE(log.find("[everyjob]"), std::string::npos) << "\\everyjob runs at the start of a format run";
    EXPECT_NE(r.log.find("(\\dump is performed only by INITEX)"), std::string::npos) << r.log;
    // a format run takes its dates from the build date (SOURCE_DATE_EPOCH=0: 1970)
    auto d = run_with_format(fmt, "\\message{[\\the\\year/\\the\\month/\\the\\day]}\\end\n");
    EXPECT_NE(d.log.find("[1970/1/1]"), std::string::npos) << d.log;
}

std::string read_bytes(const std::filesystem::path &p) { return ovtest::read_file(p); }

void write_bytes(const std::filesystem::path &p, const std::string &bytes)
{
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

TEST(scan_format, damaged_formats_are_refused_with_the_loaders_message)
{
    auto good = read_bytes(dump_format("base"));
    ASSERT_GT(good.size(), 1000u);
    auto dir = ovtest::fresh_dir();

    struct Damage {
        const char *name;
        std::string bytes;
        const char *message;
    };
    std::string wrong_magic = good;
    wrong_magic[0] = 'X';
    std::string old_serial = good;
    old_serial[7] = (char) (orvanite::kFormatSerial - 1);
    std::string bad_hash_high = good;
    bad_hash_high[8] = 0x7F;
    std::string wrong_version = "is of the wrong version: expected " + std::to_string(orvanite::kFormatSerial) +
                                ", found " + std::to_string(orvanite::kFormatSerial - 1);
    const Damage damages[] = {
        {"truncated", good.substr(0, 1000), "could not undump"},
        {"truncated_late", good.substr(0, good.size() - 3), "could not undump 1 4-byte item(s)"},
        // the middle falls in the run of distinct math codes, megabytes long
        {"truncated_in_a_long_run", good.substr(0, good.size() / 2), "8-byte item(s)"},
        {"wrong_magic", wrong_magic, "error: fatal format file error"},
        {"old_serial", old_serial, wrong_version.c_str()},
        {"bad_hash_high", bad_hash_high, "error: fatal format file error"},
        {"empty", "", "could not undump"},
    };
    for (const auto &d : damages) {
        auto path = dir / (std::string(d.name) + ".fmt");
        write_bytes(path, d.bytes);
        auto r = run_with_format(path, "\\message{loaded}\\end\n");
        EXPECT_EQ(r.exit_code, 3) << d.name << r.out << r.err;
        EXPECT_NE(r.err.find(d.message), std::string::npos) << d.name << ": " << r.err;
    }
    auto r = run_with_format(dir / "missing.fmt", "\\end\n");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("cannot open the format file \"missing.fmt\""), std::string::npos) << r.err;
}

// Formats whose stored pointers lead out of memory or into a loop, or
// whose string table runs backwards, are refused as a whole when loaded,
// before anything follows them.
TEST(scan_format, formats_with_links_out_of_bounds_are_refused)
{
    ovtest::TexOptions opt;
    opt.job = "marked";
    auto dumped = ovtest::run_tex("\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\^=7\n"
                                  "\\def\\marker{\\message{[marker ok]}^^^^1234}\\dump\n",
                                  opt);
    ASSERT_EQ(dumped.exit_code, 0) << dumped.out << dumped.err;
    auto good = read_bytes(dumped.dir / "marked.fmt");
    // The marker's last token: its link (null) then its value, a character
    // U+1234 of category 12, each big-endian.
    const std::string last_token("\xF0\x00\x00\x01\x01\x80\x12\x34", 8);
    size_t at = good.find(last_token);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(good.find(last_token, at + 1), std::string::npos);
    auto with_link = [&](const char *link) {
        std::string bytes = good;
        bytes.replace(at, 4, std::string(link, 4));
        return bytes;
    };
    auto be32 = [](const std::string &b, size_t off) {
        return (uint32_t) (uint8_t) b[off] << 24 | (uint32_t) (uint8_t) b[off + 1] << 16 |
               (uint32_t) (uint8_t) b[off + 2] << 8 | (uint8_t) b[off + 3];
    };
    // The string starts follow nine header words; moving one start to the
    // end of the pool keeps it in range but makes the next string's length
    // negative.
    std::string backwards = good;
    {
        uint32_t pool_ptr = be32(good, 28), str_ptr = be32(good, 32);
        size_t entry = 36 + 4 * (size_t) (str_ptr - 65535 - 3);
        for (int k = 0; k < 4; k++)
            backwards[entry + k] = (char) (pool_ptr >> (24 - 8 * k));
    }
    struct Damage {
        const char *name;
        std::string bytes;
    };
    const Damage damages[] = {
        {"link_all_ones", with_link("\xFF\xFF\xFF\xFF")},
        {"link_past_memory", with_link("\x7F\xFF\xFF\xFF")},
        {"link_below_memory", with_link("\x80\x00\x00\x00")},
        {"link_into_a_fixed_list_head", with_link("\x00\x4C\x4B\x3F")},
        {"string_starts_decrease", backwards},
    };
    auto dir = ovtest::fresh_dir();
    write_bytes(dir / "good.fmt", good);
    auto ok = run_with_format(dir / "good.fmt", "\\marker\\end\n");
    EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
    EXPECT_NE(ok.log.find("[marker ok]"), std::string::npos) << ok.log;
    for (const auto &d : damages) {
        auto path = dir / (std::string(d.name) + ".fmt");
        write_bytes(path, d.bytes);
        auto r = run_with_format(path, "\\marker\\end\n");
        EXPECT_EQ(r.exit_code, 3) << d.name << r.out << r.err;
        EXPECT_NE(r.err.find("error: fatal format file error"), std::string::npos) << d.name << ": " << r.err;
    }
}

TEST(scan_format, dump_inside_a_group_is_fatal)
{
    auto r = ovtest::run_tex("\\begingroup\\dump\n");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.log.find("! You can't dump inside a group."), std::string::npos) << r.log;
    EXPECT_NE(r.err.find("error: \\dump inside a group"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(r.dir / "job.fmt"));
}

} // namespace

namespace {

TEST(scan_format, inputs_come_from_the_input_directory_then_bundles_in_order)
{
    auto b1 = ovtest::fresh_dir(), b2 = ovtest::fresh_dir();
    write_bytes(b1 / "first.tex", "\\message{[first from b1]}");
    write_bytes(b2 / "first.tex", "\\message{[first from b2]}");
    write_bytes(b2 / "second.tex", "\\message{[second from b2]}");
    ovtest::TexOptions opt;
    opt.extra_args = {"--bundle", b1.string(), "--bundle", b2.string()};
    opt.dir = ovtest::fresh_dir();
    write_bytes(opt.dir / "second.tex", "\\message{[second beside the input]}");
    auto r = ovtest::run_tex("\\catcode`\\{=1 \\catcode`\\}=2 \\input first \\input second \\end\n", opt);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.log.find("[first from b1]"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[second beside the input]"), std::string::npos) << r.log;
}

} // namespace

namespace {

// Node memory filled and freed in one size stays free memory for the other
// sizes and for the format: a box of 300,000 kerns thrown away, then one of
// 300,000 rules, must leave room for a token list that fits after the rules
// alone, and a format dumped after them records the usage of one dumped
// without them.
const char *kLoops = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n"
                     "\\def\\fill#1{\\count1=0 \\setbox0\\hbox{\\loop{#1}}\\setbox0\\box1 }\n"
                     "\\def\\loop#1{#1\\advance\\count1 1 \\ifnum\\count1<300000 \\expandafter\\loop\\fi{#1}}\n"
                     "\\def\\double{\\edef\\x{\\x\\x}\\advance\\count2 1 }\\def\\x{x}\\count2=0\n";

std::string usage_at_dump(const std::string &log)
{
    size_t at = log.find("current usage is ");
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
}

TEST(scan_format, freed_nodes_of_one_size_serve_the_others)
{
    // 2^21 tokens after the rules fill the rest of the memory but fit; a
    // further doubling does not, and stops where it stops after the rules
    // alone, with the same message.
    const std::string grow = "\\double\\double\\double\\double\\double\\double\\double"
                             "\\double\\double\\double\\double\\double\\double\\double"
                             "\\double\\double\\double\\double\\double\\double\\double"
                             "\\message{[doubled \\the\\count2]}";
    struct Case {
        const char *name;
        std::string prelude;
        std::string then;
        std::string expect;
    };
    const Case cases[] = {
        {"rules", "\\fill{\\vrule}", grow + "\\end\n", "[doubled 21]"},
        {"kerns-then-rules", "\\fill{\\kern1pt}\\fill{\\vrule}", grow + "\\end\n", "[doubled 21]"},
        {"kerns-then-rules-overflow", "\\fill{\\kern1pt}\\fill{\\vrule}", grow + "\\double\\double\\end\n",
         "main memory size=5000000]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ovtest::run_tex(std::string(kLoops) + c.prelude + c.then);
        std::string log = ovtest::unwrapped(r.log);
        EXPECT_NE(log.find(c.expect), std::string::npos) << r.log;
    }
    // the usage a format records does not count the freed nodes
    auto bare = ovtest::run_tex(std::string(kLoops) + "\\dump\n");
    auto filled = ovtest::run_tex(std::string(kLoops) + "\\fill{\\kern1pt}\\fill{\\vrule}\\dump\n");
    EXPECT_NE(usage_at_dump(bare.log), "") << bare.log;
    EXPECT_EQ(usage_at_dump(filled.log), usage_at_dump(bare.log)) << filled.log;
}

} // namespace

namespace {

struct LimitedRun {
    bool signalled = false; // ended by a signal (an abort)
    int exit_code = -1;
    std::string err;
};

// A format run over `dir`/one.tex in a child whose address space is held
// to `kib` KiB.
LimitedRun run_under_address_limit(const std::filesystem::path &dir, const std::filesystem::path &fmt, long kib)
{
    const std::string program = ovtest::orvanite_program();
    const std::string format = fmt.string(), err_file = (dir / "stderr.txt").string();
    pid_t pid = ::fork();
    if (pid == 0) {
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = (rlim_t) kib * 1024;
        int null = ::open("/dev/null", O_RDWR);
        int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null < 0 || err < 0 || ::chdir(dir.c_str()) != 0 || ::setrlimit(RLIMIT_AS, &lim) != 0)
            ::_exit(120);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err, 2);
        ::execl(program.c_str(), program.c_str(), "-X", "tex", "--format", format.c_str(), "one.tex", (char *) nullptr);
        ::_exit(121);
    }
    LimitedRun r;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return r;
    r.signalled = WIFSIGNALED(status);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = ovtest::read_file(dir / "stderr.txt");
    return r;
}

// Under an address-space limit a run either finishes or ends with the
// engine's own error for a refused allocation, wherever the refusal falls:
// in the tables it allocates itself or in the containers of the format
// check, which throw. The limits swept are those just below the least one
// a run needs, where the check's allocations are the ones refused.
TEST(scan_format, a_run_short_of_address_space_ends_with_out_of_memory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here";
#endif
#endif
    ovtest::TexOptions opt;
    opt.job = "tiny";
    auto dumped = ovtest::run_tex("\\catcode`\\{=1 \\catcode`\\}=2 \\dump\n", opt);
    ASSERT_EQ(dumped.exit_code, 0) << dumped.out << dumped.err;
    const std::filesystem::path fmt = dumped.dir / "tiny.fmt";
    const std::filesystem::path dir = ovtest::fresh_dir();
    {
        std::ofstream(dir / "one.tex") << "\\relax\\end\n";
    }
    ASSERT_FALSE(run_under_address_limit(dir, fmt, 4L << 20).signalled);

    // the least limit (in steps of 64 KiB) under which the run finishes
    const long step = 64;
    long fails = 16L << 10, passes = 4L << 20;
    ASSERT_NE(run_under_address_limit(dir, fmt, fails).exit_code, 0);
    ASSERT_EQ(run_under_address_limit(dir, fmt, passes).exit_code, 0);
    while (passes - fails > step) {
        long mid = (fails + (passes - fails) / 2) / step * step;
        if (mid <= fails)
            mid = fails + step;
        LimitedRun r = run_under_address_limit(dir, fmt, mid);
        ASSERT_FALSE(r.signalled) << mid << " KiB: " << r.err;
        (r.exit_code == 0 ? passes : fails) = mid;
    }

    int out_of_memory = 0;
    for (long kib = passes - step; kib > passes - (4L << 10); kib -= 2 * step) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        LimitedRun r = run_under_address_limit(dir, fmt, kib);
        ASSERT_FALSE(r.signalled) << r.err;
        if (r.exit_code == 0)
            continue;
        EXPECT_EQ(r.exit_code, 3) << r.err;
        EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
        out_of_memory += r.err.find("error: out of memory\n") != std::string::npos;
    }
    // the sweep reached a refusal inside the check's containers
    EXPECT_GT(out_of_memory, 0);
}

} // namespace
