// PDF conversion through the converter child, on real XDV made by our TeX
// engine from a few pages of plain TeX in cmr10: checked PDFs, snapshots at
// page boundaries, resumption after an edit compared with a fresh
// conversion, and dead snapshots.
#include "swiftleaf/live/paper.hpp"
#include "swiftleaf/live/chan.hpp"
#include "swiftleaf/live/child.hpp"
#include "swiftleaf/live/written_pages.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <unistd.h>

#include "orvanite/app_dirs.hpp"
#include "records/bundle.hpp"

#include "support.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using swiftleaf::Paper;
using records::Sheet;

using namespace swiftleaf_test;

namespace {

const std::string kDigest(64, 'b');

std::string sh(const std::string& cmd, int* status = nullptr) {
    Shell r = run_shell(cmd);
    if (status) *status = r.status;
    return r.out;
}

// The XDV of one document with its reader and sheets (which borrow from
// both, so the whole stays in place).
struct Typeset {
    std::string xdv;
    records::FontStore store{nullptr};
    records::Reader reader;
    std::vector<records::Sheet> sheets;

    std::span<const uint8_t> bytes() const {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xdv.data()), xdv.size());
    }
    std::span<const uint8_t> preamble() const { return bytes().first(reader.starts().at(0)); }
};

// The converter needs cmr10 and pdftex.map: a bundle cache whose data
// directory is the TeX support data, with a stand-in format file.
class PaperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* texdata = std::getenv("ORVANITE_TEXDATA");
        if (!texdata || !fs::exists(fs::path(texdata) / "cmr10.pfb") || !fs::exists(fs::path(texdata) / "pdftex.map"))
            return;
        root = test_support::fresh_dir("swiftleaf-paper");
        fs::create_directories(root / "config");
        fs::path cache = root / "cache";
        fs::create_directories(cache / "bundles" / "hashes");
        fs::create_directories(cache / "bundles" / "data");
        fs::create_directories(cache / "formats");
        std::ofstream(cache / "bundles" / "hashes" / orvanite::app_dirs::sanitize(orvanite::default_bundle_url()))
            << kDigest << "\n";
        fs::create_directory_symlink(fs::absolute(texdata), cache / "bundles" / "data" / kDigest);
        std::ofstream(cache / "bundles" / "data" / (kDigest + ".index")) << records::IndexNames::header() << "pdftex.map 1\ncmr10.pfb 1\nlmroman10-regular.otf 1\nlmr10.pfb 1\nlm-ec.enc 1\n";
        std::ofstream(cache / "formats" / (kDigest + "-latex-" + std::to_string(orvanite::kFormatSerial) + ".fmt"))
            << "not needed by the converter";
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("ORVANITE_CACHE_DIR", cache.c_str(), 1);
        ::unsetenv("EMBERSET_FORMAT");
        ::unsetenv("SWIFTLEAF_PDF_LOG");
        fs::copy_file(fs::path(texdata) / "cmr10.tfm", root / "cmr10.tfm");
        if (fs::exists(fs::path(texdata) / "ec-lmr10.tfm"))
            fs::copy_file(fs::path(texdata) / "ec-lmr10.tfm", root / "ec-lmr10.tfm");
        if (fs::exists(fs::path(texdata) / "lmroman10-regular.otf"))
            fs::copy_file(fs::path(texdata) / "lmroman10-regular.otf", root / "lmroman10-regular.otf");
        fs::create_directories(root / "project");
    }
    static void TearDownTestSuite() {
        if (!root.empty()) fs::remove_all(root);
    }

    void SetUp() override {
        if (root.empty()) GTEST_SKIP() << "needs ORVANITE_TEXDATA with cmr10 and pdftex.map";
        bundle = records::Bundle::open();
        ASSERT_TRUE(bundle->files()) << "the test bundle is not found";
    }

    // Typesets one page per text with our engine.
    std::unique_ptr<Typeset> typeset(const std::string& name, const std::vector<std::string>& pages,
                                     const std::string& font = "\\font\\tenrm=cmr10 \\tenrm") {
        std::string tex = "\\catcode`\\{=1 \\catcode`\\}=2 " + font + "\n";
        for (const auto& p : pages) tex += "\\shipout\\hbox{" + p + "}\n";
        tex += "\\end\n";
        std::ofstream(root / (name + ".tex")) << tex;
        int status = -1;
        std::string out = sh("cd " + shell_quote(root) + " && " + shell_quote(fs::path(ORVANITE_BINARY_DIR) / "orvanite" / "orvanite") +
                                 " -X tex --ini --outdir . " + name + ".tex 2>&1",
                             &status);
        EXPECT_EQ(status, 0) << out;
        auto t = std::make_unique<Typeset>();
        t->xdv = slurp(root / (name + ".xdv"));
        t->reader.feed(t->bytes(), t->store);
        EXPECT_EQ(t->reader.pages().size(), pages.size());
        t->sheets = t->reader.sheets(t->bytes(), pages.size());
        return t;
    }

    std::unique_ptr<Paper> paper() {
        return std::make_unique<Paper>(fs::path(ORVANITE_BINARY_DIR) / "emberset" / "emberset", bundle,
                                       root / "project");
    }

    std::optional<std::string> fresh(const Typeset& t) { return paper()->pdf(t.preamble(), t.sheets, false); }

    // qpdf accepts the PDF; its text, page by page.
    std::string check(const std::string& pdf, const std::string& name) {
        fs::path p = root / (name + ".pdf");
        std::ofstream(p, std::ios::binary) << pdf;
        int status = -1;
        std::string out = sh("qpdf --check " + shell_quote(p) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        return sh("pdftotext " + shell_quote(p) + " -");
    }

    static std::vector<std::string> five(const std::string& fourth = "Page four of the paper") {
        return {"Page one of the paper", "Page two of the paper", "Page three of the paper", fourth,
                "Page last of the paper"};
    }

    static inline fs::path root;
    std::shared_ptr<records::Bundle> bundle;
};

// Every process below ours.
std::set<pid_t> descendants() {
    std::map<pid_t, pid_t> parent;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::string stat = slurp(fs::path("/proc") / e->d_name / "stat");
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            parent[pid] = ppid;
        }
        ::closedir(d);
    }
    std::set<pid_t> out{::getpid()};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, ppid] : parent)
            if (out.count(ppid) && !out.count(pid)) grew = out.insert(pid).second || grew;
    }
    out.erase(::getpid());
    return out;
}

TEST_F(PaperTest, converts_sheets_to_a_checked_pdf) {
    auto doc = typeset("five", five());
    auto p = paper();
    auto pdf = p->pdf(doc->preamble(), doc->sheets, false);
    ASSERT_TRUE(pdf);
    std::string text = check(*pdf, "five");
    std::size_t at = 0;
    for (const auto& page : five()) {
        auto found = text.find(page, at);
        EXPECT_NE(found, std::string::npos) << page << " in order in\n" << text;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(sh("qpdf --show-npages " + shell_quote(root / "five.pdf")), "5\n");
    EXPECT_EQ(p->snapshot_count(), 5u); // one before each page
    // A conversion with no snapshots starts its own child and agrees.
    auto q = paper();
    q->set_no_snapshots(true);
    EXPECT_EQ(q->pdf(doc->preamble(), doc->sheets, false), pdf);
    EXPECT_EQ(q->snapshot_count(), 0u);
    EXPECT_EQ(q->pdf(doc->preamble(), doc->sheets, false), pdf);
}

TEST_F(PaperTest, resumes_after_the_last_unchanged_page_like_a_fresh_conversion) {
    auto a = typeset("a", five());
    auto b = typeset("b", five("Page four was edited"));
    auto p = paper();
    auto first = p->pdf(a->preamble(), a->sheets, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(p->snapshot_count(), 6u);

    // Same sheets again: resumed after the last page, only the postamble.
    EXPECT_EQ(p->pdf(a->preamble(), a->sheets, true), first);
    EXPECT_EQ(p->snapshot_count(), 6u);

    // The fourth page changed: resumed before it, and no snapshot taken on
    // the way after it (the next keystroke there changes that page again).
    auto edited = p->pdf(b->preamble(), b->sheets, false);
    ASSERT_TRUE(edited);
    EXPECT_EQ(p->snapshot_count(), 4u);
    EXPECT_EQ(p->last_timing().snapshots, 0u);
    EXPECT_EQ(edited, fresh(*b));
    EXPECT_NE(check(*edited, "edited").find("Page four was edited"), std::string::npos);
    // Typed on across the page break, the next key changes only the last
    // page; the one after it may change the fourth again: still none.
    std::vector<std::string> on = five("Page four was edited");
    on.back() = "Page last, edited";
    auto c = typeset("c", on);
    EXPECT_EQ(p->pdf(c->preamble(), c->sheets, false), fresh(*c));
    EXPECT_EQ(p->last_timing().from_page, 3u);
    EXPECT_EQ(p->last_timing().snapshots, 0u);
    // Building ahead, once the reply is out, takes them.
    p->snapshots(b->preamble(), b->sheets, [] { return false; });
    EXPECT_EQ(p->snapshot_count(), 6u);
    EXPECT_EQ(p->pdf(b->preamble(), b->sheets, true), edited);
    EXPECT_EQ(p->last_timing().from_page, 5u);

    // And back again.
    EXPECT_EQ(p->pdf(a->preamble(), a->sheets, false), first);
}

// An OpenType font's copies share the glyphs they copy out of it: what
// one close takes from another still gives the bytes of a fresh
// conversion, whichever glyphs each page uses.
// Copies close the fonts again and again, taking what earlier copies kept
// of them: an OpenType font and a Type 1 font with an encoding file (the
// plain pages cover one with its own encoding).
TEST_F(PaperTest, fonts_resume_like_a_fresh_conversion) {
    const std::pair<std::string, std::string> fonts[] = {
        {"otf", "\\font\\lm=\"[lmroman10-regular.otf]\" \\lm"},
        {"enc", "\\font\\ec=ec-lmr10 \\ec"},
    };
    for (const auto& [name, setup] : fonts) {
        auto a = typeset(name + "-a", five(), setup);
        auto b = typeset(name + "-b", five("Page four, quickly edited"), setup);
        const auto pdf_a = fresh(*a), pdf_b = fresh(*b);
        ASSERT_TRUE(pdf_a && pdf_b) << name;
        EXPECT_NE(check(*pdf_b, name + "-b").find("quickly edited"), std::string::npos) << name;
        auto p = paper();
        ASSERT_TRUE(p->pdf(a->preamble(), a->sheets, true)) << name;
        for (int i = 0; i < 4; i++) {
            const auto& d = i % 2 ? *a : *b;
            EXPECT_EQ(p->pdf(d.preamble(), d.sheets, false), i % 2 ? pdf_a : pdf_b) << name << " " << i;
        }
    }
}

// A finished copy waits, its last write unanswered, while a thread reads
// which pages it wrote: at most one at a time, counted among the Paper's
// processes, and ended (and reaped) with the rest.
TEST_F(PaperTest, holds_at_most_one_finished_copy_and_ends_it_with_the_rest) {
    auto a = typeset("held", five());
    auto b = typeset("held-b", five("Page four was edited"));
    const auto pdf_a = fresh(*a), pdf_b = fresh(*b);
    auto p = paper();
    ASSERT_TRUE(p->pdf(a->preamble(), a->sheets, true));
    for (int i = 0; i < 6; i++) {
        const auto& d = i % 2 ? *a : *b;
        EXPECT_EQ(p->pdf(d.preamble(), d.sheets, false), i % 2 ? pdf_a : pdf_b) << i;
        // Each snapshot, one spare copy and one held copy at the most.
        EXPECT_LE(p->processes(), p->snapshot_count() + 2) << i;
    }
    p->stop();
    EXPECT_EQ(p->processes(), 0u);
    EXPECT_TRUE(eventually([] { return descendants().empty(); })) << descendants().size() << " processes left";
}

// After an edit the engine may give a font number to another font than it
// did before (here: cmr10 at 20pt, then at 5pt, both the second font
// loaded). The snapshot before the edited page has read the old page's
// definition; the new one replaces it, so that the edited page is drawn in
// its own font, as in a fresh conversion.
TEST_F(PaperTest, a_font_number_given_to_another_font_after_an_edit_draws_the_new_font) {
    auto big = typeset("big", five("{\\font\\other=cmr10 at 20pt \\other Page four}"));
    auto small = typeset("small", five("{\\font\\other=cmr10 at 5pt \\other Page four}"));
    auto p = paper();
    auto first = p->pdf(big->preamble(), big->sheets, true);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first == fresh(*big));
    auto edited = p->pdf(small->preamble(), small->sheets, false);
    ASSERT_TRUE(edited);
    EXPECT_EQ(p->snapshot_count(), 4u) << "resumed before the fourth page";
    EXPECT_TRUE(edited == fresh(*small)) << "the fourth page is drawn in the old font";
    EXPECT_TRUE(p->pdf(big->preamble(), big->sheets, false) == first) << "and back again";
}

// A document of many more pages than a converter line may keep snapshots
// (one per page would be a process per page): built ahead, converted after
// an edit deep inside it, and back, the line keeps within its bound and
// resumes close to the edited page, with the PDFs of fresh conversions.
TEST_F(PaperTest, keeps_the_snapshots_of_a_long_document_within_their_bound) {
    std::vector<std::string> pages;
    for (int i = 1; i <= 300; i++) pages.push_back("Page " + std::to_string(i) + " of the long paper");
    std::vector<std::string> edited = pages;
    edited[199] = "Page 200, edited";
    auto a = typeset("long", pages);
    auto b = typeset("long-edited", edited);
    auto p = paper();
    auto bounded = [&](const char* when) {
        EXPECT_LE(p->snapshot_count(), swiftleaf::max_paper_snapshots) << when;
        EXPECT_LE(p->processes(), swiftleaf::max_paper_snapshots + 2) << when;
        EXPECT_TRUE(eventually([&] { return descendants().size() <= p->processes(); }, std::chrono::seconds(5)))
            << when << ": " << descendants().size() << " processes for " << p->processes();
    };
    p->snapshots(a->preamble(), a->sheets, [] { return false; });
    bounded("built ahead");
    EXPECT_EQ(p->pdf(b->preamble(), b->sheets, false), fresh(*b));
    EXPECT_LE(p->last_timing().from_page, 199u);
    EXPECT_GE(p->last_timing().from_page + 300 / 16, 199u) << "resumed far in front of the edited page";
    bounded("after the edit");
    p->snapshots(b->preamble(), b->sheets, [] { return false; });
    EXPECT_EQ(p->pdf(a->preamble(), a->sheets, true), fresh(*a));
    bounded("and back");
}

TEST_F(PaperTest, builds_snapshots_ahead_until_told_to_stop) {
    auto a = typeset("ahead", five());
    auto p = paper();
    int asked = 0;
    p->snapshots(a->preamble(), a->sheets, [&] { return ++asked == 3; });
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(p->snapshot_count(), 2u); // stopped before feeding the third page
    p->snapshots(a->preamble(), a->sheets, [] { return false; });
    EXPECT_EQ(p->snapshot_count(), 6u);
    asked = 0;
    p->snapshots(a->preamble(), a->sheets, [&] { return ++asked > 0; });
    EXPECT_EQ(asked, 0) << "nothing left to do";
    EXPECT_EQ(p->pdf(a->preamble(), a->sheets, false), fresh(*a));
    // Told that the pages before the fourth stay (a keystroke kept them),
    // the Paper makes the copy there while TeX would typeset: the edited
    // sheets are converted from it without a fork, as a fresh conversion
    // converts them, with one spare and one finished copy at the most.
    auto b = typeset("ahead-b", five("Page four was edited"));
    p->expect_page(3);
    EXPECT_EQ(p->pdf(b->preamble(), b->sheets, false), fresh(*b));
    EXPECT_EQ(p->last_timing().from_page, 3u);
    EXPECT_FALSE(p->last_timing().forked) << "the copy was made ahead";
    EXPECT_LE(p->processes(), p->snapshot_count() + 2);
}

// A line started before there are pages (a learn starts it with its
// document) and set up on a first page while TeX goes on converts as a
// fresh line does: also when set up on another pass's first page of the
// same setting, and whether or not its set-up requests were answered
// meanwhile. One set up on another setting or preamble is not used.
TEST_F(PaperTest, a_line_started_and_set_up_ahead_converts_like_a_fresh_one) {
    auto a = typeset("early-a", five());
    std::vector<std::string> retitled = five();
    retitled.front() = "Page one of an earlier pass";
    auto earlier = typeset("early-earlier", retitled);
    std::vector<std::string> sized = five();
    sized.front() = "\\special{pdf:pagesize width 10cm height 10cm}" + sized.front();
    auto other_setting = typeset("early-sized", sized);
    ASSERT_NE(other_setting->sheets[0].setting, a->sheets[0].setting);
    std::string other_preamble(reinterpret_cast<const char*>(a->preamble().data()), a->preamble().size());
    other_preamble.back() ^= 1; // the comment, which becomes the PDF's creator
    const auto want = fresh(*a);
    ASSERT_TRUE(want);
    struct Case {
        const char* name;
        const Typeset* set_up_on; // none: started only
        bool other_preamble;
        int tends;
    } cases[] = {
        {"started only", nullptr, false, 0},
        {"set up, its requests waiting", a.get(), false, 0},
        {"set up and answered meanwhile", a.get(), false, 200},
        {"set up on an earlier pass's first page", earlier.get(), false, 200},
        {"set up on another setting", other_setting.get(), false, 200},
        {"set up on another preamble", a.get(), true, 200},
    };
    for (const Case& c : cases) {
        auto p = paper();
        p->start_line();
        EXPECT_EQ(p->processes(), 1u) << c.name;
        if (c.set_up_on) {
            auto preamble = c.other_preamble
                                ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(other_preamble.data()),
                                                           other_preamble.size())
                                : c.set_up_on->preamble();
            EXPECT_FALSE(p->set_up_done()) << c.name;
            p->set_up(preamble, c.set_up_on->sheets[0]);
            EXPECT_TRUE(p->set_up_done()) << c.name;
            for (int i = 0; i < c.tends; i++) {
                p->tend();
                std::this_thread::yield();
            }
        }
        EXPECT_EQ(p->pdf(a->preamble(), a->sheets, false), want) << c.name;
        EXPECT_EQ(p->snapshot_count(), 5u) << c.name;
        EXPECT_EQ(p->pdf(a->preamble(), a->sheets, false), want) << c.name << ", resumed";
    }
}

// Built ahead in two parts (a learn builds up to the pages its editor shows
// before it answers, the rest after), the snapshots lie where building all
// at once puts them, and conversions after each part are fresh ones.
TEST_F(PaperTest, building_ahead_in_parts_spaces_the_snapshots_as_at_once) {
    std::vector<std::string> pages;
    for (int i = 1; i <= 20; i++) pages.push_back("Page " + std::to_string(i) + " of twenty");
    auto a = typeset("parts-a", pages);
    pages[14] = "Page 15, edited";
    auto b = typeset("parts-b", pages);
    const auto edited = fresh(*b);
    ASSERT_TRUE(edited);
    auto whole = paper();
    whole->snapshots(a->preamble(), a->sheets, [] { return false; });
    auto first = paper(), parts = paper();
    for (Paper* p : {first.get(), parts.get()}) {
        p->snapshots(a->preamble(), a->sheets, [] { return false; }, 8);
        // The whole document's grid (every third page here) up to the
        // eighth, the pages just after the first, and the eighth itself.
        EXPECT_EQ(p->snapshot_count(), 7u) << "pages 0-4, 6 and 8";
    }
    parts->snapshots(a->preamble(), a->sheets, [] { return false; });
    EXPECT_EQ(parts->snapshot_count(), whole->snapshot_count() + 1) << "those, and the one where the first part ended";
    for (Paper* p : {whole.get(), first.get(), parts.get()}) EXPECT_EQ(p->pdf(b->preamble(), b->sheets, false), edited);
    EXPECT_EQ(first->last_timing().from_page, 8u) << "an edit past the first part goes on from its end";
}

// Built ahead while a pass commits its pages (a learn's last pass), on the
// line set up on its first page: each page is fed once the converter has
// finished the one before, never waited for. Building ahead at the pass's
// end then goes on with that line, its snapshots where building at once
// puts them. The line ends, with nothing of it in what follows, when the
// pages it was fed changed (the pass was not the last) or a PDF is waited
// for meanwhile.
TEST_F(PaperTest, building_ahead_as_the_pages_arrive_goes_on_at_the_pass_end_as_at_once) {
    std::vector<std::string> pages;
    for (int i = 1; i <= 20; i++) pages.push_back("Page " + std::to_string(i) + " of twenty");
    auto a = typeset("arrive-a", pages);
    std::vector<std::string> earlier = pages;
    earlier[5] = "Page 6 of an earlier pass";
    auto e = typeset("arrive-earlier", earlier);
    pages[14] = "Page 15, edited";
    auto b = typeset("arrive-b", pages);
    const auto edited = fresh(*b), unedited = fresh(*a);
    ASSERT_TRUE(edited && unedited);
    auto at_once = paper();
    at_once->snapshots(a->preamble(), a->sheets, [] { return false; }, 8);
    enum class Then { BuildAhead, WaitForPdf };
    // Where the line went on, building ahead takes only the snapshot after
    // the eighth page; one resumed in front of the changed page takes those
    // of the pages just after it, as after any resumption.
    struct Case {
        const char* name;
        const Typeset* arrived;
        Then then;
        std::size_t more; // snapshots beyond building at once
    } cases[] = {
        {"the pages of the last pass", a.get(), Then::BuildAhead, 0},
        {"a pass whose sixth page changed after", e.get(), Then::BuildAhead, 2},
        {"a PDF waited for meanwhile", a.get(), Then::WaitForPdf, 0},
    };
    for (const Case& c : cases) {
        auto p = paper();
        p->start_line();
        p->set_up(c.arrived->preamble(), c.arrived->sheets[0]);
        ASSERT_TRUE(eventually([&] {
            p->tend();
            return p->wants_arriving(1, 20);
        })) << c.name << ": the line was never set up";
        auto arrive = [&](std::size_t n) {
            p->snapshots_arriving(c.arrived->preamble(), std::span(c.arrived->sheets).first(n), 20);
        };
        for (std::size_t n = 1; n <= 8; n++) arrive(n);
        EXPECT_TRUE(eventually([&] {
            arrive(8);
            return !p->wants_arriving(8, 20);
        })) << c.name << ": the pages arrived were never converted";
        EXPECT_EQ(p->processes(), p->snapshot_count() + 1) << c.name << ": the snapshots and the parked line";
        if (c.then == Then::WaitForPdf) {
            EXPECT_EQ(p->pdf(b->preamble(), b->sheets, false), edited) << c.name;
            EXPECT_LE(p->processes(), p->snapshot_count() + 2) << c.name;
            continue;
        }
        p->snapshots(a->preamble(), a->sheets, [] { return false; }, 8);
        EXPECT_EQ(p->snapshot_count(), at_once->snapshot_count() + c.more) << c.name;
        p->snapshots(a->preamble(), a->sheets, [] { return false; });
        EXPECT_EQ(p->pdf(b->preamble(), b->sheets, false), edited) << c.name;
        EXPECT_EQ(p->pdf(a->preamble(), a->sheets, true), unedited) << c.name << ", and back";
    }
}

// Built ahead the first time on a line, with the editor showing the fourth
// page: a copy in front of it converts that page and closes a PDF nobody
// reads, so the copy that the first edit there resumes is ready, made with
// the pages such a conversion writes in its list; the snapshots after it
// and the line's PDF bytes stay as they were.
TEST_F(PaperTest, building_ahead_the_first_time_readies_the_copy_for_the_shown_page) {
    auto a = typeset("shown-a", five());
    auto b = typeset("shown-b", five("Page four was edited"));
    auto p = paper();
    p->show_pages(swiftleaf::PageSpan{3, 3});
    p->snapshots(a->preamble(), a->sheets, [] { return false; });
    EXPECT_EQ(p->snapshot_count(), 6u);
    EXPECT_GT(p->prefault_ranges(), 0u);
    EXPECT_EQ(p->pdf(b->preamble(), b->sheets, false), fresh(*b));
    EXPECT_EQ(p->last_timing().from_page, 3u);
    EXPECT_FALSE(p->last_timing().forked) << "no copy was ready in front of the shown page";
    EXPECT_EQ(p->pdf(a->preamble(), a->sheets, true), fresh(*a));
}

// Conversions of edits on one page: none makes a copy while its PDF is
// made; the one that the next resumes is asked once the PDF is out, and the
// next conversion resumes it without a fork. The finished copies' page maps
// are read now and then, not after every conversion.
TEST_F(PaperTest, a_conversion_resumes_the_copy_asked_once_the_last_pdf_was_out) {
    auto p = paper();
    auto a = typeset("next-a", five());
    ASSERT_EQ(p->pdf(a->preamble(), a->sheets, true), fresh(*a));
    p->prepare_next(true);
    const std::size_t conversions = swiftleaf::kRescanAfter + 4;
    for (std::size_t k = 0; k < conversions; k++) {
        auto b = typeset("next-b", five("Page four, edit " + std::to_string(k % 2)));
        p->expect_page(3);
        EXPECT_EQ(p->pdf(b->preamble(), b->sheets, false), fresh(*b)) << k;
        EXPECT_EQ(p->last_timing().from_page, 3u);
        EXPECT_FALSE(p->last_timing().forked) << "conversion " << k << " found no copy ready";
        // Its snapshots and, while its page map is read, the finished copy.
        EXPECT_LE(p->processes(), p->snapshot_count() + 1) << "conversion " << k << " made a copy";
        p->prepare_next();
    }
    EXPECT_GE(p->scans(), 1u);
    // The copy of the first snapshot (the whole PDF) and of the one at page
    // four, read once each, and that one again after `kRescanAfter`.
    EXPECT_LE(p->scans(), 3u) << "read the page map of nearly every finished copy";
}

// Keystrokes in a paragraph that runs over pages two to five: TeX resumes
// on page two each time (the edit keeps one page), while the pages up to
// the fourth come out unchanged. From the second keystroke on, the copy
// asked while TeX typesets is the one the conversion resumes, made where
// the last keystroke's conversion resumed; an edit kept elsewhere, or whose
// last conversion resumed in front of it, gets its copy in front of the
// pages it kept.
TEST_F(PaperTest, a_keystroke_kept_as_the_last_one_finds_its_copy_where_that_one_converted) {
    struct Case {
        std::size_t kept;
        std::optional<swiftleaf::paper::KeyResume> last;
        std::size_t page;
    };
    const Case cases[] = {
        {1, std::nullopt, 1},
        {1, swiftleaf::paper::KeyResume{1, 3}, 3},
        {1, swiftleaf::paper::KeyResume{1, 1}, 1},
        {2, swiftleaf::paper::KeyResume{1, 3}, 2},
        {3, swiftleaf::paper::KeyResume{3, 1}, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(swiftleaf::paper::spare_page(c.kept, c.last), c.page) << c.kept;

    auto p = paper();
    auto a = typeset("kept-a", five());
    ASSERT_EQ(p->pdf(a->preamble(), a->sheets, true), fresh(*a));
    p->prepare_next(true);
    for (std::size_t k = 0; k < 4; k++) {
        auto b = typeset("kept-b", five("Page four, edit " + std::to_string(k % 2)));
        p->expect_page(1);
        EXPECT_EQ(p->pdf(b->preamble(), b->sheets, false), fresh(*b)) << k;
        EXPECT_EQ(p->last_timing().from_page, 3u);
        if (k > 0) {
            EXPECT_FALSE(p->last_timing().forked) << "conversion " << k << " found no copy ready";
            EXPECT_LE(p->processes(), p->snapshot_count() + 1) << "conversion " << k << " made a copy";
        }
        p->prepare_next();
    }
}

// An abandon test that turns true part way (the program's input ended)
// ends a conversion that is making a PDF, at any exchange, the converter's
// start included: no PDF, no converter left; the next conversion is whole.
TEST_F(PaperTest, an_abandoned_conversion_ends_its_line_at_once) {
    auto a = typeset("abandon", five());
    for (int after : {0, 1, 4, 9}) {
        auto p = paper();
        int asked = 0;
        p->set_abandon([&] { return asked++ == after; });
        EXPECT_FALSE(p->pdf(a->preamble(), a->sheets, false)) << after;
        EXPECT_EQ(asked, after + 1);
        EXPECT_EQ(p->processes(), 0u) << after;
        p->set_abandon({});
        EXPECT_EQ(p->pdf(a->preamble(), a->sheets, false), fresh(*a)) << after;
    }
}

TEST_F(PaperTest, a_changed_setting_starts_a_new_converter) {
    auto a = typeset("setting", five());
    auto p = paper();
    ASSERT_TRUE(p->pdf(a->preamble(), a->sheets, true));
    EXPECT_EQ(p->snapshot_count(), 6u);
    std::vector<records::Sheet> other = a->sheets;
    for (auto& s : other) s.setting ^= 1;
    auto pdf = p->pdf(a->preamble(), other, false);
    EXPECT_EQ(pdf, fresh(*a));
    EXPECT_EQ(p->snapshot_count(), 5u);
}

// Belongs to the children's start, but needs this suite's bundle.
TEST_F(PaperTest, a_child_gets_the_format_of_an_available_bundle) {
    fs::path script = root / "engine.sh";
    std::ofstream(script) << "#!/bin/sh\necho \"$EMBERSET_FORMAT\" > record\n"
                          << "printf " << emberset::engine_greeting << " >&3\nexec cat <&3 >/dev/null\n";
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("EMBERSET_FORMAT", "/overridden.fmt", 1);
    {
        auto c = swiftleaf::live::start(script, bundle, root, {"main.tex"}, "SWIFTLEAF_ENGINE_LOG", nullptr);
        ASSERT_TRUE(c) << c.error().full_message();
        c->chan = swiftleaf::Chan(-1);
        EXPECT_EQ(c->child.wait(), 0);
    }
    ::unsetenv("EMBERSET_FORMAT");
    EXPECT_EQ(slurp(root / "record"), root.string() + "/cache/formats/" + kDigest + "-latex-" +
                                          std::to_string(orvanite::kFormatSerial) + ".fmt\n");
}

TEST_F(PaperTest, a_failed_conversion_reports_and_keeps_the_snapshots) {
    auto a = typeset("broken", five());
    auto p = paper();
    auto first = p->pdf(a->preamble(), a->sheets, true);
    ASSERT_TRUE(first);
    // A last page that is no page at all.
    const std::vector<uint8_t> garbage = {0xFF, 0xFF, 0xFF};
    std::vector<records::Sheet> broken = a->sheets;
    broken.back().bytes = garbage;
    broken.back().hash ^= 1;
    EXPECT_FALSE(p->pdf(a->preamble(), broken, false));
    ASSERT_FALSE(p->messages().empty());
    EXPECT_EQ(p->messages().back().first, 2u);
    EXPECT_EQ(p->messages().back().second.rfind("vuredudi failed: ", 0), 0u) << p->messages().back().second;
    EXPECT_EQ(p->snapshot_count(), 5u);
    EXPECT_EQ(p->pdf(a->preamble(), a->sheets, false), first);
    EXPECT_TRUE(p->messages().empty());
}

TEST_F(PaperTest, dead_snapshots_give_no_pdf_and_the_next_conversion_starts_over) {
    auto a = typeset("dead", five());
    auto b = typeset("dead-b", five("Page four was edited"));
    auto p = paper();
    auto first = p->pdf(a->preamble(), a->sheets, true);
    ASSERT_TRUE(first);
    for (pid_t pid : descendants()) ::kill(pid, SIGKILL);
    EXPECT_FALSE(p->pdf(b->preamble(), b->sheets, false));
    EXPECT_EQ(p->snapshot_count(), 0u);
    EXPECT_EQ(p->pdf(b->preamble(), b->sheets, false), fresh(*b));
    p->stop();
    EXPECT_EQ(p->snapshot_count(), 0u);
    EXPECT_EQ(p->kept_pdf_bytes(), 0u);
}

} // namespace
