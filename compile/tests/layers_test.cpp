// The compile's in-memory outputs, bundle cache, project layer and state
// file, each on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <iomanip>
#include <sstream>
#include <string>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "inputs.hpp"
#include "messages.hpp"
#include "orvanite/app_dirs.hpp"
#include "orvanite/cache_layout.hpp"
#include "orvanite/staged_file.hpp"
#include "outputs.hpp"
#include "publish.hpp"
#include "references.hpp"
#include "records/chapter_files.hpp"
#include "test_support/child_memory.hpp"
#include "test_support/skipped_cases.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using orvanite::DigestData;
using records::InputKey;

namespace {

// Ends a test that blocks (SIGALRM) instead of letting it hang; disarmed
// when the test returns, however it returns.
struct Deadline {
    explicit Deadline(unsigned seconds) { ::alarm(seconds); }
    ~Deadline() { ::alarm(0); }
};

orvanite::NoopStatusBackend quiet;

DigestData digest_of(std::string_view s) {
    return orvanite::digest::of_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

void write_through(velotype::Outputs& out, const std::string& name, const std::string& text) {
    auto h = out.output_open_name(name);
    ASSERT_TRUE(h.is_ok());
    ASSERT_TRUE(h.value().write_all(text));
    (void)std::move(h.value()).into_name_digest();
}

std::string read_all(orvanite::InputHandle& h) {
    std::string s;
    uint8_t buf[256];
    for (;;) {
        auto n = h.read(buf);
        if (!n || *n == 0) break;
        s.append(reinterpret_cast<char*>(buf), *n);
    }
    return s;
}

using test_support::slurp;

TEST(Outputs, serves_generated_files_and_replaces_on_open) {
    velotype::Outputs out(std::nullopt);
    write_through(out, "./doc.aux", "\\relax\n");
    auto in = out.input_open_name("doc.aux", quiet);
    ASSERT_TRUE(in.is_ok());
    EXPECT_EQ(read_all(in.value()), "\\relax\n");
    // Opening replaces the file at once, before anything is written.
    auto h = out.output_open_name("doc.aux");
    ASSERT_TRUE(h.is_ok());
    EXPECT_TRUE(out.generated().at("doc.aux").data.empty());
    EXPECT_TRUE(out.input_open_name("other.toc", quiet).is_not_available());
}

// A run's terminal output, held until the run is over, goes to standard
// output then; a run that stopped inside a line has that line ended, so
// that the next note or error starts one of its own.
TEST(Outputs, a_released_run_ends_the_line_it_left_open) {
    velotype::Outputs out(std::nullopt);
    testing::internal::CaptureStdout();
    for (const char* run : {"[1] (t.aux)", "[1]\n"}) {
        auto h = out.output_open_stdout();
        ASSERT_TRUE(h.is_ok());
        ASSERT_TRUE(h.value().write_all(run));
        out.release_terminal();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[1] (t.aux)\n[1]\n");
}

// What a pass asked of the outputs, read and wrote, as the decision after
// it sees it: whether the outputs held each name, what was read, what they
// hold now.
TEST(Outputs, a_pass_reads_are_what_it_asked_read_and_wrote) {
    velotype::Outputs out(std::nullopt);
    // Pass 1: doc.aux and doc.toc are asked for and missing; doc.aux is
    // written with content, doc.toc empty.
    out.start_pass();
    EXPECT_TRUE(out.input_open_name("doc.aux", quiet).is_not_available());
    EXPECT_TRUE(out.input_open_name("doc.toc", quiet).is_not_available());
    write_through(out, "doc.aux", "A");
    write_through(out, "doc.toc", "");
    auto reads = out.take_reads({}, {{"doc.aux", digest_of("A")}, {"doc.toc", digest_of("")}});
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].name, "doc.aux");
    EXPECT_FALSE(reads[0].own);
    EXPECT_EQ(reads[0].now, digest_of("A"));
    EXPECT_TRUE(records::reads_changed(reads));
    // Pass 2 reads both as written; doc.aux is written anew, doc.toc not.
    out.start_pass();
    ASSERT_TRUE(out.input_open_name("doc.aux", quiet).is_ok());
    ASSERT_TRUE(out.input_open_name("./doc.toc", quiet).is_ok());
    std::map<std::string, DigestData> inputs = {
        {"doc.aux", digest_of("A")}, {"doc.toc", digest_of("")}, {"chapter.tex", digest_of("x")}};
    reads = out.take_reads(inputs, {{"doc.aux", digest_of("B")}});
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].own, digest_of("A"));
    EXPECT_EQ(reads[0].now, digest_of("B"));
    EXPECT_EQ(reads[1].own, digest_of(""));
    EXPECT_EQ(reads[1].now, digest_of(""));
    out.drop_generated(inputs);
    EXPECT_EQ(inputs.size(), 1u); // generated names are not project inputs
    // What BibTeX asks between passes is not the next pass's.
    (void)out.input_open_name("refs.bib", quiet);
    out.start_pass();
    EXPECT_TRUE(out.take_reads({}, {}).empty());
}

TEST(Outputs, bibtex_take_and_saved_files) {
    velotype::Outputs out(std::nullopt);
    write_through(out, "a.aux", "\\bibdata");
    write_through(out, "b.aux", "x\\bibdata{refs}");
    write_through(out, "c.aux", "\\bibstyle{plain}");
    EXPECT_TRUE(out.needs_bibtex("a.aux"));
    EXPECT_TRUE(out.needs_bibtex("b.aux"));
    EXPECT_FALSE(out.needs_bibtex("c.aux"));
    EXPECT_FALSE(out.needs_bibtex("d.aux"));
    write_through(out, "a.pdf", "%PDF");
    EXPECT_TRUE(out.take("a.pdf"));
    EXPECT_FALSE(out.take("a.pdf"));

    records::Auxiliary saved;
    saved.files["doc.aux"] = "saved";
    velotype::Outputs seeded(saved);
    auto h = seeded.input_open_name("doc.aux", quiet);
    ASSERT_TRUE(h.is_ok());
    EXPECT_TRUE(h.value().read_only());
    EXPECT_EQ(read_all(h.value()), "saved");
}

TEST(Messages, buffers_warnings_with_one_cause_line) {
    velotype::Messages m;
    orvanite::Error e = orvanite::Error::msg("root").context("middle").context("top");
    m.warning("careful");
    m.error("broken", e);
    EXPECT_EQ(m.buffer(), "warning: careful\nerror: broken\ncaused by: top: middle: root\n");
    velotype::Driver d({});
    d.event_input_closed("x.tex", digest_of("1"), quiet);
    d.event_input_closed("x.tex", digest_of("2"), quiet);
    d.event_input_closed("y.tex", std::nullopt, quiet);
    d.event_output_closed("o.aux", digest_of("1"));
    d.event_output_closed("o.aux", digest_of("2"));
    EXPECT_EQ(d.inputs.at("x.tex"), digest_of("1"));
    EXPECT_FALSE(d.inputs.count("y.tex"));
    EXPECT_EQ(d.outputs.at("o.aux"), digest_of("2"));
}

TEST(LockFile, parses_unsigned_seconds) {
    EXPECT_EQ(velotype::parse_unsigned_seconds("1700000000\n"), 1700000000u);
    EXPECT_EQ(velotype::parse_unsigned_seconds(" +12 "), 12u);
    for (const char* bad : {"", "+", "-1", "1 2", "12a", "99999999999999999999"})
        EXPECT_FALSE(velotype::parse_unsigned_seconds(bad)) << bad;
}

// A cache laid out in a temporary directory with a lock of a given age.
class CacheLayer : public ::testing::Test {
protected:
    static fs::path root() { return test_support::settings_and_cache_dir("velotype-cache"); }
    void SetUp() override {
        fs::remove_all(root() / "cache");
        fs::remove(root() / "config" / "orvanite" / "config.toml");
        bundles = root() / "cache" / "bundles";
        fs::create_directories(bundles / "hashes");
        fs::create_directories(bundles / "data" / std::string(64, 'b'));
        std::ofstream(bundles / "hashes" / orvanite::app_dirs::sanitize(orvanite::default_bundle_url()))
            << std::string(64, 'b') << "\n";
        set_lock_age(10);
        set_index("small.sty 1\nbig.sty 2\nmissing.sty 3\n");
        std::ofstream(data() / "small.sty") << "small";
        std::ofstream(data() / "big.sty") << std::string(2 * 1024 * 1024 + 1, 'x');
    }
    fs::path data() { return bundles / "data" / std::string(64, 'b'); }
    void set_lock_age(long long age) {
        fs::path lock = bundles / "hashes" / orvanite::app_dirs::sanitize(orvanite::default_bundle_url());
        lock.replace_extension("lock");
        long long now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        std::ofstream(lock) << (now - age) << "\n";
    }
    // An index of this build's layout with the lines of `text`.
    void set_index(const std::string& text) {
        std::ofstream(data().string() + ".index") << records::IndexNames::header() << text;
    }
    fs::path bundles;
};

TEST_F(CacheLayer, accepts_fresh_cache_only) {
    EXPECT_TRUE(velotype::Cache::open());
    set_lock_age(604790); // a few seconds of slack for the clock
    EXPECT_TRUE(velotype::Cache::open());
    set_lock_age(604802);
    EXPECT_FALSE(velotype::Cache::open());
    set_lock_age(-1000); // in the future
    EXPECT_TRUE(velotype::Cache::open());
    set_index("a.sty 1\n\nb.sty 2\n");
    EXPECT_FALSE(velotype::Cache::open());
    set_index("a.sty\n");
    EXPECT_FALSE(velotype::Cache::open());
    set_index("a.sty 1"); // no final line feed
    EXPECT_TRUE(velotype::Cache::open());
    // An index of another layout is refused, naming both.
    std::ofstream(data().string() + ".index") << "a.sty 1\n";
    auto other = velotype::Cache::open();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().full_message(),
              "the support-file index is of layout 1, and this program reads layout 2");
    set_index("a.sty 1\n");
    std::ofstream(root() / "config" / "orvanite" / "config.toml") << "";
    EXPECT_FALSE(velotype::Cache::open());
}

// A cache that other users could change is refused with the reason, which
// the compile gives when it hands over; other lacks are "not ready".
TEST_F(CacheLayer, refuses_a_cache_others_can_write_with_the_reason) {
    for (const fs::path& dir : {root() / "cache", bundles / "hashes", data()}) {
        fs::permissions(dir, fs::perms(0777));
        auto refused = velotype::Cache::open();
        fs::permissions(dir, fs::perms(0755));
        ASSERT_FALSE(refused) << dir;
        EXPECT_EQ(refused.error().io_kind(), orvanite::IoKind::PermissionDenied) << dir;
        EXPECT_NE(
            refused.error().message().find("`" + dir.string() + "` is not used: it can be written by other users"),
            std::string::npos)
            << refused.error().message();
    }
    EXPECT_TRUE(velotype::Cache::open());
    set_lock_age(604802);
    auto stale = velotype::Cache::open();
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "the support-file cache is not ready");
}

// A file of the cache that others could change is not read: the lock or
// the index refuses the whole cache with the reason; a bundle file or the
// format fails the compile, which hands over. So does a link in a file's
// place, which could lead anywhere. The owner rule is app_dirs' table; a
// file writable by the user's own group needs an account whose group
// nobody else is in.
TEST_F(CacheLayer, refuses_files_others_can_write) {
    fs::path lock = bundles / "hashes" / orvanite::app_dirs::sanitize(orvanite::default_bundle_url());
    lock.replace_extension("lock");
    const fs::path index = data().string() + ".index";
    const fs::path format = root() / "cache" / "formats" /
                            (std::string(64, 'b') + "-latex-" + std::to_string(orvanite::kFormatSerial) + ".fmt");
    fs::create_directories(format.parent_path());
    std::ofstream(format) << "fmt";
    enum Fails { AtOpen, AtRead, Never };
    struct Case {
        fs::path file;
        mode_t mode; // 0: a link to a copy of the file in its place
        Fails fails;
        bool own_group = false; // writable by the user's own group
    } cases[] = {
        {lock, 0666, AtOpen},
        {lock, 0646, AtOpen},
        {index, 0666, AtOpen},
        {index, 0664, Never, true},
        {data() / "small.sty", 0666, AtRead},
        {data() / "small.sty", 0, AtRead},
        {format, 0606, AtRead},
        {format, 0, AtRead},
    };
    test_support::SkippedCases skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string() + " " + std::to_string(c.mode));
        if (c.own_group && !skipped.runs_with_own_group(c.file.filename().string() + " writable by its group"))
            continue;
        test_support::SpoiledFile spoiled(c.file, c.mode, root() / "kept");
        auto cache = velotype::Cache::open();
        if (c.fails == AtOpen) {
            ASSERT_FALSE(cache);
            EXPECT_EQ(cache.error().io_kind(), orvanite::IoKind::PermissionDenied);
            std::ostringstream mode;
            mode << std::oct << std::setw(4) << std::setfill('0') << c.mode;
            EXPECT_EQ(cache.error().message(),
                      "the cache file `" + c.file.string() + "` is not used: it can be written by other users (mode " +
                          mode.str() +
                          "), so what compiles read from it could be changed. Make it writable by its owner alone "
                          "(chmod go-w '" +
                          c.file.string() + "'), or set ORVANITE_CACHE_DIR to a directory of your own.");
        } else {
            ASSERT_TRUE(cache) << cache.error().message();
            const bool failed = c.file == format ? cache->input_open_format("latex", quiet).is_err()
                                                 : cache->input_open_name("small.sty", quiet).is_err();
            EXPECT_EQ(failed, c.fails == AtRead);
            EXPECT_EQ(cache->failed(), c.fails == AtRead);
        }
    }
    EXPECT_TRUE(velotype::Cache::open());
    if (skipped.any()) GTEST_SKIP() << skipped.message();
}

// The cache is read where it was checked. Named through a link in a folder
// anyone can write, the link may be pointed elsewhere once the check has
// passed: the compile goes on reading the cache it checked.
TEST_F(CacheLayer, reads_the_cache_it_checked_when_a_link_to_it_is_pointed_elsewhere) {
    const fs::path shared = root() / "shared", planted = root() / "planted";
    fs::remove_all(shared);
    fs::remove_all(planted);
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(0777));
    fs::copy(root() / "cache", planted, fs::copy_options::recursive);
    std::ofstream(planted / "bundles" / "data" / std::string(64, 'b') / "small.sty") << "other";
    fs::create_directory_symlink(root() / "cache", shared / "cache");
    setenv("ORVANITE_CACHE_DIR", (shared / "cache").c_str(), 1);
    auto cache = velotype::Cache::open();
    setenv("ORVANITE_CACHE_DIR", (root() / "cache").c_str(), 1);
    ASSERT_TRUE(cache) << cache.error().message();
    fs::remove(shared / "cache");
    fs::create_directory_symlink(planted, shared / "cache");
    auto small = cache->input_open_name("small.sty", quiet);
    ASSERT_TRUE(small.is_ok());
    EXPECT_EQ(read_all(small.value()), "small");
    fs::remove_all(shared);
    fs::remove_all(planted);
}

// An index far longer than any bundle's (sparse, so it costs nothing to
// make) is a cache that is not ready: it is not read whole, and the
// compile hands over.
TEST_F(CacheLayer, refuses_a_huge_index_without_reading_it) {
    fs::resize_file(data().string() + ".index", 3ull << 30);
    auto kib = test_support::peak_kib_of_child([] {
        auto cache = velotype::Cache::open();
        if (cache || cache.error().message() != "the support-file cache is not ready") ::_exit(1);
    });
    ASSERT_TRUE(kib) << "refused, without an abort";
    EXPECT_LT(*kib, 256 * 1024);
}

TEST_F(CacheLayer, serves_packages_records_names_and_flags_failures) {
    auto cache = velotype::Cache::open();
    ASSERT_TRUE(cache);
    EXPECT_TRUE(cache->input_open_name("notlisted.sty", quiet).is_not_available());
    EXPECT_EQ(cache->dependencies().at("notlisted.sty"), InputKey::missing());
    auto small = cache->input_open_name("small.sty", quiet);
    ASSERT_TRUE(small.is_ok());
    EXPECT_EQ(read_all(small.value()), "small");
    EXPECT_EQ(cache->budget(), velotype::Cache::kPackageBudget - 5);
    auto big = cache->input_open_name("big.sty", quiet);
    ASSERT_TRUE(big.is_ok()); // streamed, budget unchanged
    EXPECT_EQ(cache->budget(), velotype::Cache::kPackageBudget - 5);
    EXPECT_FALSE(cache->failed());
    EXPECT_TRUE(cache->input_open_name("missing.sty", quiet).is_err());
    EXPECT_TRUE(cache->failed());
    // Held in memory: the file on disk may change, the bytes do not.
    std::ofstream(data() / "small.sty") << "changed";
    auto again = cache->input_open_name("small.sty", quiet);
    EXPECT_EQ(read_all(again.value()), "small");
}

// A FIFO in place of the lock, the index, a bundle file or the format must
// not stall the compile, and a huge lock is not read whole: each counts as
// a missing or malformed entry.
TEST_F(CacheLayer, treats_special_and_oversized_entries_as_missing) {
    Deadline deadline(60); // a regression would block
    fs::path lock = bundles / "hashes" / orvanite::app_dirs::sanitize(orvanite::default_bundle_url());
    lock.replace_extension("lock");
    fs::path index = data().string() + ".index";
    auto fifo_in_place = [](const fs::path& p) {
        fs::remove_all(p);
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    };
    fifo_in_place(lock);
    EXPECT_FALSE(velotype::Cache::open());
    fs::remove(lock);
    set_lock_age(10);
    // The number, then 64 MiB of nothing (sparse): only the first bytes
    // are read, and they are not a lock.
    fs::resize_file(lock, 64 << 20);
    EXPECT_FALSE(velotype::Cache::open());
    set_lock_age(10);
    fifo_in_place(index);
    EXPECT_FALSE(velotype::Cache::open());
    fs::remove(index);
    set_index("small.sty 1\nbig.sty 2\nfolder.sty 3\n");

    auto cache = velotype::Cache::open();
    ASSERT_TRUE(cache);
    fifo_in_place(data() / "small.sty");
    EXPECT_TRUE(cache->input_open_name("small.sty", quiet).is_err());
    EXPECT_TRUE(cache->failed());
    auto second = velotype::Cache::open();
    ASSERT_TRUE(second);
    fs::create_directories(data() / "folder.sty");
    EXPECT_TRUE(second->input_open_name("folder.sty", quiet).is_err());
    EXPECT_TRUE(second->failed());
    auto third = velotype::Cache::open();
    ASSERT_TRUE(third);
    fs::path format = root() / "cache" / "formats" /
                      (std::string(64, 'b') + "-latex-" + std::to_string(orvanite::kFormatSerial) + ".fmt");
    fs::create_directories(format.parent_path());
    fifo_in_place(format);
    EXPECT_TRUE(third->input_open_format("latex", quiet).is_err());
    EXPECT_TRUE(third->failed());
}

TEST(ProjectLayer, remembers_misses_and_keys_chapters) {
    fs::path dir = test_support::fresh_dir("velotype-project");
    velotype::Project project(dir);
    EXPECT_TRUE(project.input_open_name("late.tex", quiet).is_not_available());
    std::ofstream(dir / "late.tex") << "x";
    EXPECT_TRUE(project.input_open_name("late.tex", quiet).is_not_available());

    std::ofstream(dir / "chap.tex") << "Words.\n\\emph{x}\n";
    auto k = velotype::project_key(dir, "chap.tex", digest_of("Words.\n\\emph{x}\n"));
    EXPECT_EQ(k.kind(), InputKey::Kind::File);
    EXPECT_EQ(velotype::project_key(dir, "chap.tex", digest_of("edited")), InputKey::unsupported());
    EXPECT_EQ(velotype::project_key(dir, "CHAP.TEX", digest_of("")), InputKey::unsupported());
    EXPECT_EQ(velotype::project_key(dir, "fig.png", digest_of("p")).kind(), InputKey::Kind::File);
    EXPECT_EQ(velotype::project_key(dir, "my.sty", digest_of("p")), InputKey::unsupported());
    std::ofstream(dir / "huge.tex") << std::string(2 * 1024 * 1024, 'a');
    EXPECT_TRUE(velotype::chapter(dir, "huge.tex", std::nullopt));
    std::ofstream(dir / "huge.tex", std::ios::app) << "a";
    EXPECT_FALSE(velotype::chapter(dir, "huge.tex", std::nullopt));
    fs::remove_all(dir);
}

// What an earlier compile kept in the output directory is read back only
// as the .aux of a chapter inside it, and only from folders that are the
// output directory's own: never through a link.
TEST(ReadBackLayer, serves_only_the_kept_aux_of_chapters_in_folders_of_its_own) {
    fs::path dir = test_support::fresh_dir("velotype-readback");
    fs::create_directories(dir / "out" / "chap");
    fs::create_directories(dir / "elsewhere");
    for (const char* name : {"out/chap/two.aux", "out/main.aux", "out/notes.tex", "up.aux", "elsewhere/three.aux"})
        std::ofstream(dir / name) << "\\relax\n";
    fs::create_directory_symlink("../elsewhere", dir / "out" / "linked");
    fs::create_symlink("../../elsewhere/three.aux", dir / "out" / "chap" / "three.aux");
    records::ChapterReadBack kept(dir / "out", "main");
    EXPECT_TRUE(kept.input_open_name("chap/two.aux", quiet).is_ok());
    for (const char* name : {"main.aux", "notes.tex", "../up.aux", "chap/one.aux", "linked/three.aux",
                             "chap/three.aux", "/etc/passwd.aux"})
        EXPECT_TRUE(kept.input_open_name(name, quiet).is_not_available()) << name;
    EXPECT_EQ(kept.text("chap/two.aux"), "\\relax\n");
    EXPECT_FALSE(kept.text("../up.aux"));
    EXPECT_FALSE(kept.text("linked/three.aux"));
    fs::remove_all(dir);
}

// The output directory changes only when every file could be written. A
// file size limit stands in for a full disk: writes past it fail with EFBIG
// (SIGXFSZ ignored), for root as well, without any special file system.
TEST(Publish, changes_nothing_unless_every_file_is_written) {
    fs::path dir = test_support::fresh_dir("velotype-publish");
    std::ofstream(dir / "doc.pdf") << "old pdf";
    std::ofstream(dir / "doc.toc") << "old toc";
    const std::string pdf(64 * 1024, 'p');
    const std::vector<velotype::OutputFile> files = {{"doc.aux", "new aux"}, {"doc.toc", "new toc"}, {"doc.pdf", pdf}};

    // In a child, so that the limit binds that process alone.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        ::_exit(velotype::publish(dir, files) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the PDF cannot be written under the limit";
    auto names = [&] {
        std::set<std::string> n;
        for (const auto& e : fs::directory_iterator(dir)) n.insert(e.path().filename().string());
        return n;
    };
    EXPECT_EQ(names(), (std::set<std::string>{"doc.pdf", "doc.toc"})) << "no new file, no temporary left";
    EXPECT_EQ(slurp(dir / "doc.pdf"), "old pdf");
    EXPECT_EQ(slurp(dir / "doc.toc"), "old toc");

    // Without a limit all three arrive, with the permissions of a plain
    // create.
    mode_t mask = ::umask(022);
    ASSERT_TRUE(velotype::publish(dir, files));
    ::umask(mask);
    EXPECT_EQ(names(), (std::set<std::string>{"doc.aux", "doc.pdf", "doc.toc"}));
    EXPECT_EQ(slurp(dir / "doc.aux"), "new aux");
    EXPECT_EQ(slurp(dir / "doc.pdf"), pdf);
    struct stat st;
    ASSERT_EQ(::stat((dir / "doc.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // A directory that cannot take the files is an error, not a crash.
    EXPECT_FALSE(velotype::publish(dir / "absent", files));
    fs::remove_all(dir);
}

// A run killed while it writes its outputs (by a file size limit here,
// SIGXFSZ, as by SIGKILL) leaves its temporaries behind; a later run that
// publishes into the directory removes them once they have stayed
// unchanged for a while.
TEST(Publish, removes_the_temporaries_of_a_run_killed_while_writing) {
    test_support::TempDir dir("velotype-publish-killed");
    const std::string pdf(64 * 1024, 'p');
    const std::vector<velotype::OutputFile> files = {{"doc.aux", "new aux"}, {"doc.toc", "new toc"}, {"doc.pdf", pdf}};
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit limit = {4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        ::_exit(velotype::publish(dir.path(), files) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path());
    ASSERT_EQ(left.size(), 3u) << "the killed run's temporaries";
    for (const auto& p : left) {
        auto then = fs::last_write_time(p) - orvanite::leftover_quiet_time - std::chrono::minutes(1);
        fs::last_write_time(p, then);
    }
    ASSERT_TRUE(velotype::publish(dir.path(), files));
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"doc.aux", "doc.pdf", "doc.toc"}));
}

TEST(StateFile, round_trips_and_rejects_malformed_files) {
    fs::path dir = test_support::fresh_dir("velotype-state");
    fs::path input = dir / "main.tex";
    records::Auxiliary aux;
    aux.input = input;
    aux.source = InputKey::file(18446744073709551615ull);
    aux.dependencies = {{"fig.png", InputKey::file(3)}, {"x.sty", InputKey::missing()}};
    aux.files = {{"main.aux", "\\relax \"quoted\"\n"}};
    DigestData bundle = digest_of("bundle");
    fs::path state = dir / "state.json";
    ASSERT_TRUE(velotype::References::save(state, bundle, aux));
    std::ifstream in(state);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.rfind("{\"bundle\":\"" + bundle.to_string() + "\",\"input\":", 0), 0u) << text;
    EXPECT_NE(text.find("\"source\":{\"File\":18446744073709551615},\"dependencies\":{\"fig.png\":{\"File\":3},\"x."
                        "sty\":\"Missing\"}"),
              std::string::npos)
        << text;
    auto loaded = velotype::References::load(state, input, bundle);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, aux);
    EXPECT_FALSE(velotype::References::load(state, input, digest_of("other bundle")));

    struct Case {
        std::string json;
        bool ok;
    };
    std::string head = "{\"bundle\":\"b\",\"input\":\"i\",\"source\":\"Missing\",\"dependencies\":{}";
    const Case cases[] = {
        {head + ",\"files\":{}}", true},
        {head + ",\"files\":{},\"extra\":1}", true},
        {head + "}", false},
        {head + ",\"files\":{},\"files\":{}}", false},
        {"{\"bundle\":\"b\",\"input\":\"i\",\"source\":\"Other\",\"dependencies\":{},\"files\":{}}", false},
        {"[1]", false},
        {"{", false},
    };
    for (const auto& c : cases) EXPECT_EQ(velotype::References::from_json(c.json).has_value(), c.ok) << c.json;

    // A record that is not reusable removes the state file.
    aux.dependencies["refs.bib"] = InputKey::unsupported();
    ASSERT_TRUE(velotype::References::save(state, bundle, aux));
    EXPECT_FALSE(fs::exists(state));
    // Oversized files are ignored.
    std::ofstream(state) << std::string(velotype::References::kMaxSize + 1, ' ');
    EXPECT_FALSE(velotype::References::load(state, input, bundle));
    fs::remove_all(dir);
}

} // namespace
