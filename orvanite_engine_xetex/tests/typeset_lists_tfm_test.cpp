// TFM loading: real metric files from the texdata bundle, and small built
// files for each check the loader makes on outside input. Expected metric
// values are those TeX reports for the Computer Modern fonts (cmr10's quad
// is 10.00002pt, its "A" 7.50002pt wide; cmbx10's quad, worked out by hand
// from the file with the same scaled-word rule, 11.49994pt).
#include "typeset_lists_harness.h"

namespace {

using ovtest::TfmBuilder;

TEST(TypesetListsTfm, loads_metrics_of_real_fonts)
{
    REQUIRE_TEXDATA();
    auto r =
        ovtest::run_lists("\\font\\tenrm=cmr10 \\font\\tenit=cmti10 \\font\\tenbf=cmbx10 \\font\\big=cmr10 at 12pt "
                          "\\font\\huge=cmr10 scaled 2000\n"
                          "\\message{[quad:\\the\\fontdimen6\\tenrm][A:\\the\\fontcharwd\\tenrm`A]"
                          "[slant:\\the\\fontdimen1\\tenit][bfquad:\\the\\fontdimen6\\tenbf]"
                          "[at:\\fontname\\big][scaled:\\fontname\\huge][params:\\the\\fontdimen7\\tenrm]}");
    std::string log = ovtest::unwrapped(r.log);
    for (const char *want : {"[quad:10.00002pt]", "[A:7.50002pt]", "[slant:0.25pt]", "[bfquad:11.49994pt]",
                             "[at:cmr10 at 12.0pt]", "[scaled:cmr10 at 20.0pt]", "[params:1.11111pt]"})
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << r.log;
    EXPECT_EQ(r.exit_code, 0) << r.log;
}

TEST(TypesetListsTfm, reports_missing_metric_file)
{
    REQUIRE_TEXDATA();
    auto r = ovtest::run_lists("\\font\\x=nosuchfont10 \\message{[\\fontname\\x]}");
    std::string log = ovtest::unwrapped(r.log);
    EXPECT_NE(log.find("! Font \\x=nosuchfont10 not loadable: Metric (TFM) file or installed font not found."),
              std::string::npos)
        << r.log;
    EXPECT_NE(log.find("[nullfont]"), std::string::npos) << r.log;
    EXPECT_EQ(r.exit_code, 1);
}

// Each case breaks one rule of the format; the loader must refuse the file
// as a whole with the bad-metric error, and the run must go on.
TEST(TypesetListsTfm, rejects_bad_metric_files)
{
    REQUIRE_TEXDATA();
    auto cmr10 = ovtest::read_bytes(ovtest::texdata_dir() + "/cmr10.tfm");
    ASSERT_GT(cmr10.size(), 200u);

    auto valid = [] {
        TfmBuilder b;
        b.chars = {TfmBuilder::word(1, 0, 0, 0), TfmBuilder::word(1, 0, 0, 0)};
        return b;
    };
    std::vector<std::pair<const char *, std::vector<uint8_t>>> cases;
    cases.push_back({"truncated", std::vector<uint8_t>(cmr10.begin(), cmr10.begin() + 200)});
    cases.push_back({"headeronly", std::vector<uint8_t>(cmr10.begin(), cmr10.begin() + 24)});
    cases.push_back({"empty", {}});
    {
        auto b = valid();
        b.lf_adjust = 1; // the length disagrees with the tables
        cases.push_back({"badlength", b.bytes()});
    }
    {
        auto b = valid();
        b.chars[0] = TfmBuilder::word(2, 0, 0, 0); // width index past the table
        cases.push_back({"widthindex", b.bytes()});
    }
    {
        auto b = valid();
        b.chars[0] = TfmBuilder::word(1, 0, 2, 'B'); // A -> B -> A: a cycle of larger variants
        b.chars[1] = TfmBuilder::word(1, 0, 2, 'A');
        cases.push_back({"charcycle", b.bytes()});
    }
    {
        auto b = valid();
        b.chars[0] = TfmBuilder::word(1, 0, 1, 5); // ligature program past the table
        cases.push_back({"ligindex", b.bytes()});
    }
    {
        auto b = valid();
        b.chars[0] = TfmBuilder::word(1, 0, 1, 0);
        b.ligkern = {TfmBuilder::word(128, 'B', 128, 3)}; // kern past the kern table
        b.kerns = {0};
        cases.push_back({"kernindex", b.bytes()});
    }
    {
        auto b = valid();
        b.widths[0] = 1u << 20; // the first width must be zero
        cases.push_back({"firstwidth", b.bytes()});
    }
    {
        auto b = valid();
        b.header[1] = 0x80000000u; // design size with the sign bit
        cases.push_back({"designsize", b.bytes()});
    }
    {
        auto b = valid();
        b.header = {0}; // no design size
        cases.push_back({"shortheader", b.bytes()});
    }
    {
        auto b = valid();
        b.bc = 'A';
        b.ec = 300; // past 255
        cases.push_back({"bigec", b.bytes()});
    }
    {
        auto b = valid();
        b.widths[1] = 0x7F000000; // a fix_word whose first byte is neither 0 nor 255
        cases.push_back({"bigwidth", b.bytes()});
    }
    {
        auto b = valid();
        b.exten = {TfmBuilder::word(0, 0, 0, 'Z')}; // repeated piece that does not exist
        b.chars[0] = TfmBuilder::word(1, 0, 3, 0);
        cases.push_back({"extensible", b.bytes()});
    }

    std::string body;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (auto &c : cases) {
        files.push_back({std::string(c.first) + ".tfm", c.second});
        body += std::string("\\font\\x=") + c.first + " \\message{[" + c.first + ":\\fontname\\x]}\n";
    }
    auto r = ovtest::run_lists(body, files);
    std::string log = ovtest::unwrapped(r.log);
    for (auto &c : cases) {
        std::string err = std::string("! Font \\x=") + c.first + " not loadable: Bad metric (TFM) file.";
        EXPECT_NE(log.find(err), std::string::npos) << c.first << "\n" << r.log;
        EXPECT_NE(log.find(std::string("[") + c.first + ":nullfont]"), std::string::npos) << c.first;
    }
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
}

TEST(TypesetListsTfm, loads_small_fonts_and_fills_missing_parameters)
{
    REQUIRE_TEXDATA();
    TfmBuilder b;
    b.chars = {TfmBuilder::word(1, 0, 0, 0), TfmBuilder::word(1, 0, 0, 0)};
    b.params = {0, 1u << 18, 0}; // three parameters only
    TfmBuilder empty;
    empty.bc = 256;
    empty.ec = 255;
    auto r = ovtest::run_lists("\\font\\x=small \\font\\e=emptyfont "
                               "\\message{[p3:\\the\\fontdimen3\\x][p7:\\the\\fontdimen7\\x]"
                               "[wd:\\the\\fontcharwd\\x`B][e:\\fontname\\e]}",
                               {{"small.tfm", b.bytes()}, {"emptyfont.tfm", empty.bytes()}});
    std::string log = ovtest::unwrapped(r.log);
    for (const char *want : {"[p3:0.0pt]", "[p7:0.0pt]", "[wd:5.0pt]", "[e:emptyfont]"})
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << r.log;
    EXPECT_EQ(r.exit_code, 0) << r.log;
}

// A ligature program that turns the pair A B into A B again would send the
// character loop round forever; the run must finish.
TEST(TypesetListsTfm, survives_looping_ligature_program)
{
    REQUIRE_TEXDATA();
    TfmBuilder b;
    b.chars = {TfmBuilder::word(1, 0, 1, 0), TfmBuilder::word(1, 0, 1, 1)};
    b.ligkern = {TfmBuilder::word(128, 'B', 1, 'A'),  // A B: LIG/ keeps A, keeps B
                 TfmBuilder::word(128, 'A', 3, 'B')}; // B A: /LIG/ inserts B between
    auto r = ovtest::run_lists("\\font\\x=loop \\x \\setbox0\\hbox{ABAB}\\showbox0", {{"loop.tfm", b.bytes()}});
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.out << r.err;
    EXPECT_NE(r.log.find("> \\box0=\n\\hbox("), std::string::npos) << r.log;
}

TEST(TypesetListsTfm, reports_characters_missing_from_font)
{
    REQUIRE_TEXDATA();
    auto r = ovtest::run_lists("\\tracinglostchars=1 \\font\\tenrm=cmr10 \\tenrm "
                               "\\setbox0\\hbox{a\\char\"2014 b}\\message{[\\the\\wd0]}");
    std::string log = ovtest::unwrapped(r.log);
    EXPECT_NE(log.find("Missing character: There is no \xE2\x80\x94 (\"2014) in font cmr10!"), std::string::npos)
        << r.log;
    // a and b are still set: 5.00002pt + 5.55557pt
    EXPECT_NE(log.find("[10.55559pt]"), std::string::npos) << r.log;
    EXPECT_EQ(r.exit_code, 0) << r.log;
}

} // namespace
