// Providers: default answers, the stack's order, the file-system providers
// and their refusal of paths that leave the root, and name normalisation.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <utility>

#include "orvanite/io.hpp"
#include "orvanite/status.hpp"
#include "test_support/recording_status.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvanite;
namespace fs = std::filesystem;

namespace {

using test_support::RecordingStatus;
using test_support::TempDir;

// Answers from a fixed table: a text for a handle, "!" for an error.
class TableIo final : public IoProvider {
public:
    // The label goes into handle names and error texts, so a test can see which provider gave the
    // answer.
    TableIo(std::string label, std::map<std::string, std::string> files)
        : label_(std::move(label)), files_(std::move(files)) {}
    // Takes in each name before the lookup, misses included. An empty list therefore proves that
    // the provider was not reached.
    std::vector<std::string> asked;
    OpenResult<InputHandle> input_open_name(std::string_view name, StatusBackend&) override {
        asked.emplace_back(name);
        auto it = files_.find(std::string(name));
        // The three possible answers: not available lets a stack go on to the next provider, an
        // error ends the search, and a handle is the result.
        if (it == files_.end()) return NotAvailable{};
        if (it->second == "!") return Error::msg(label_ + " failed");
        return InputHandle(label_ + ":" + std::string(name), std::make_unique<MemorySource>(it->second));
    }

private:
    std::string label_;
    std::map<std::string, std::string> files_;
};

// A read error ends the loop just like the end of data, so a failure shows up as text that is too
// short in the caller's comparison.
std::string read_all(InputHandle& h) {
    std::string out;
    uint8_t buf[64];
    for (;;) {
        auto n = h.read(buf);
        if (!n || *n == 0) return out;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
}

} // namespace

TEST(NormalizeTexPath, table) {
    // A ".." removes the part before it. In "a/../../b" the first one removes "a" and the second
    // finds nothing, so it stays and gives "../b". An absolute name that climbs above the root,
    // such as "/a/../..", comes back unchanged, and a relative name that cancels out becomes ".".
    const std::pair<const char*, const char*> cases[] = {
        {"a//b/./c/", "a/b/c"},
        {"./x", "x"},
        {"a/../../b", "../b"},
        {"../../a", "../../a"},
        {"a/..", "."},
        {"/", "/"},
        {"/a/./b/../c", "/a/c"},
        {"/..", "/.."},
        {"/a/../..", "/a/../.."},
        {"", ""},
        {"plain.tex", "plain.tex"},
        {"//a", "/a"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(normalize_tex_path(in), out) << "input: " << in;
}

TEST(NormalizeTexPath, results_are_stable_and_clean) {
    // Random names over the parts that matter: normalising twice changes
    // nothing, and a changed result has no "." or empty parts and keeps
    // ".." only at its start.
    const char* parts[] = {"", ".", "..", "a", "b.tex", "dir"};
    std::mt19937 rng(3);
    for (int round = 0; round < 5000; ++round) {
        std::string name;
        int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            // Joining with slashes lets the empty part do its work: in front it makes the name
            // absolute ("" and "a" give "/a"), in the middle it doubles a slash.
            if (i) name += '/';
            name += parts[rng() % std::size(parts)];
        }
        std::string once = normalize_tex_path(name);
        EXPECT_EQ(normalize_tex_path(once), once) << name;
        // Absolute names that climb above the root are returned as they came and may keep "." or
        // empty parts, so the checks below do not apply to them.
        if (once == name && name.rfind("/", 0) == 0 && name.find("..") != std::string::npos) continue; // above root
        // These short results would trip the loop: "." is itself a forbidden part, and the other
        // two yield an empty one.
        if (once == "." || once == "/" || once.empty()) continue;
        bool leading = true;
        // Skips the leading slash of an absolute name, which would otherwise count as an empty
        // first part.
        std::size_t start = once[0] == '/' ? 1 : 0;
        // The bound includes the size so that a trailing slash is noticed: for "a/" start becomes
        // 2, the part is empty and the check fails.
        while (start <= once.size()) {
            std::size_t slash = once.find('/', start);
            std::string part = once.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            EXPECT_FALSE(part.empty() || part == ".") << name << " -> " << once;
            // Once an ordinary part has been seen, a later ".." could have cancelled it, so none
            // may follow.
            if (part != "..") leading = false;
            else EXPECT_TRUE(leading) << name << " -> " << once;
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
}

TEST(IoStack, asks_in_order_and_first_answer_wins) {
    RecordingStatus status;
    // Both tables know "shared", but the first answers it with an error. The search must not cover
    // that up with the second provider's file.
    TableIo first("first", {{"shared", "!"}, {"only-first", "1"}});
    TableIo second("second", {{"shared", "2"}, {"only-second", "2"}});
    IoStack stack({&first, &second});

    auto err = stack.input_open_name("shared", status);
    ASSERT_TRUE(err.is_err());
    EXPECT_EQ(err.error().message(), "first failed");
    EXPECT_EQ(second.asked.size(), 0u); // an error stops the search

    // The first provider's "not available" is what passes the name on; the label in the handle
    // name shows who served it.
    auto from_second = stack.input_open_name("only-second", status);
    ASSERT_TRUE(from_second.is_ok());
    EXPECT_EQ(from_second.value().name(), "second:only-second");

    EXPECT_TRUE(stack.input_open_name("nowhere", status).is_not_available());
    IoStack empty({});
    EXPECT_TRUE(empty.input_open_name("x", status).is_not_available());
    EXPECT_TRUE(empty.output_open_name("x").is_not_available());
    EXPECT_TRUE(empty.input_open_primary(status).is_not_available());

    // The format and abspath operations fall back to the named open.
    auto fmt = stack.input_open_format("only-first", status);
    ASSERT_TRUE(fmt.is_ok());
    auto with_path = stack.input_open_name_with_abspath("only-first", status);
    ASSERT_TRUE(with_path.is_ok());
    // A provider that does not know about paths leaves the field empty instead of making one up.
    EXPECT_FALSE(with_path.value().abspath.has_value());
}

TEST(IoStack, a_refused_input_name_is_asked_of_the_next_provider) {
    // A confined provider refuses a name that climbs out of its root; the
    // provider after it still serves the name, and when nobody has it the
    // answer is "not available", so the bridge goes on to the suffixed forms.
    TempDir dir;
    dir.write("lib/inner.tex", "inner");
    fs::create_directories(dir.path() / "out");
    fs::create_directories(dir.path() / "doc");
    RecordingStatus status;
    // From both roots, "out" and "doc", the name "../lib/inner.tex" leads to the same existing
    // file. The providers differ in the last flag, which lets the second one serve names outside
    // its root.
    FilesystemIo confined(dir.path() / "out", false, false);
    FilesystemIo trusting(dir.path() / "doc", false, true);
    IoStack stack({&confined, &trusting});

    // Asked directly, the confined provider answers with a PathForbidden error. The stack treats
    // that one error as a miss and goes on, while other errors still end the search.
    auto found = stack.input_open_name("../lib/inner.tex", status);
    ASSERT_TRUE(found.is_ok());
    EXPECT_EQ(read_all(found.value()), "inner");
    EXPECT_TRUE(stack.input_open_name_with_abspath("../lib/inner.tex", status).is_ok());
    EXPECT_TRUE(stack.input_open_format("../lib/inner.tex", status).is_ok());
    EXPECT_TRUE(stack.input_open_name("../lib/inner", status).is_not_available());
    IoStack alone({&confined});
    EXPECT_TRUE(alone.input_open_name("../lib/inner.tex", status).is_not_available());
    // The warning about paths is for absolute names; a relative one that climbs out does not cause
    // it.
    EXPECT_TRUE(status.messages.empty());
}

TEST(IoProvider, write_format_is_refused_everywhere) {
    RecordingStatus status;
    TableIo one("one", {});
    IoStack stack({&one});
    const uint8_t data[] = {1, 2};
    // The list type is spelled out because the two addresses have different types and would not
    // deduce to a common one.
    for (IoProvider* p : std::initializer_list<IoProvider*>{&one, &stack}) {
        auto r = p->write_format("x.fmt", data, status);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "this I/O layer cannot save format files");
    }
}

TEST(FilesystemIo, opens_below_root_and_passes_missing_files_on) {
    TempDir dir;
    dir.write("sub/a.tex", "alpha");
    dir.write("plainfile", "x");
    RecordingStatus status;
    FilesystemIo io(dir.path(), false, false);

    auto found = io.input_open_name_with_abspath("sub/a.tex", status);
    ASSERT_TRUE(found.is_ok());
    EXPECT_EQ(found.value().handle.name(), "sub/a.tex");
    EXPECT_EQ(found.value().handle.origin(), origin_filesystem);
    ASSERT_TRUE(found.value().abspath);
    EXPECT_TRUE(found.value().abspath->is_absolute());
    EXPECT_EQ(read_all(found.value().handle), "alpha");

    // In order: no such file, a directory, a path that runs through a plain file, and missing
    // folders. The system reports these differently, but for a search they are alike and must not
    // stop it as errors.
    for (const char* missing : {"sub/none.tex", "sub", "plainfile/below", "nothing/at/all"})
        EXPECT_TRUE(io.input_open_name(missing, status).is_not_available()) << missing;

    // The last argument lists full paths to hide. The file is there and was opened above, so the
    // miss comes from the list alone.
    FilesystemIo hiding(dir.path(), false, false, {dir.path() / "sub/a.tex"});
    EXPECT_TRUE(hiding.input_open_name("sub/a.tex", status).is_not_available());
    EXPECT_TRUE(status.messages.empty());
}

TEST(FilesystemIo, only_regular_files_are_inputs) {
    // A device or a pipe has no end, and opening a pipe would wait for a
    // writer: both are missing files, whatever way they are named.
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.tex").c_str(), 0600), 0);
    // What counts is the file behind the link; judged by the link itself, the endless device would
    // get through.
    fs::create_symlink("/dev/zero", dir.path() / "zero.tex");
    RecordingStatus status;
    // Names outside the root are allowed here, so the refusals below come from the kind of file
    // and not from where it lies.
    FilesystemIo trusting(dir.path(), false, true);
    for (const char* name : {"pipe.tex", "zero.tex", "/dev/zero", "/dev/null"})
        EXPECT_TRUE(trusting.input_open_name(name, status).is_not_available()) << name;
    // The primary input is opened by its own provider without a root, so that one needs the same
    // check on the kind of file.
    FilesystemPrimaryInputIo pipe(dir.path() / "pipe.tex");
    EXPECT_TRUE(pipe.input_open_primary(status).is_not_available());
    FilesystemPrimaryInputIo zero("/dev/zero");
    EXPECT_TRUE(zero.input_open_primary(status).is_not_available());
}

// A confined provider refuses names that leave its root, and links that
// lead out of it unless it follows its links (a data folder built as a link
// farm): names that climb out stay refused either way.
TEST(FilesystemIo, confined_provider_refuses_paths_that_leave_its_root) {
    // A separate folder, so that the targets of the outward links are not even near the tested
    // root.
    TempDir outside;
    auto secret = outside.write("secret.txt", "do not read");
    TempDir dir;
    dir.write("root/inside.tex", "fine");
    dir.write("root/sub/other.tex", "also fine");
    dir.write("sibling.tex", "next door");
    fs::create_symlink(secret, dir.path() / "root/link-out");
    fs::create_symlink(dir.path() / "root/inside.tex", dir.path() / "root/link-in");
    fs::create_directory_symlink(outside.path(), dir.path() / "root/dir-out");
    RecordingStatus status;
    FilesystemIo confined(dir.path() / "root", false, false);
    FilesystemIo following(dir.path() / "root", false, false, {}, FilesystemIo::Links::Followed);

    struct Case {
        std::string name;
        bool confined_opens, following_opens;
    };
    // "a/../../sibling.tex" comes down to "../sibling.tex" and climbs out, though no "a" exists;
    // "sub/../inside.tex" comes down to "inside.tex" and stays in. The two outward links are where
    // the providers part: their names look harmless, and just the target lies outside. "link-in"
    // is a link too, but ends below the root, so both open it.
    const Case cases[] = {
        {"../sibling.tex", false, false},  {"a/../../sibling.tex", false, false}, {secret.string(), false, false},
        {"link-out", false, true},         {"dir-out/secret.txt", false, true},   {"link-in", true, true},
        {"sub/../inside.tex", true, true},
    };
    for (const auto& c : cases) {
        for (auto [io, opens] : {std::pair{&confined, c.confined_opens}, std::pair{&following, c.following_opens}}) {
            SCOPED_TRACE(c.name + (io == &confined ? " (confined)" : " (following links)"));
            auto r = io->input_open_name(c.name, status);
            if (opens) {
                EXPECT_TRUE(r.is_ok());
                continue;
            }
            // A refusal is an error and not a miss, even for files that exist; a caller can tell
            // the two apart by the case of the error.
            ASSERT_TRUE(r.is_err());
            EXPECT_TRUE(r.error().is<OrvaniteIoError>());
            EXPECT_EQ(r.error().as<OrvaniteIoError>()->which(), OrvaniteIoError::Case::PathForbidden);
        }
    }
    auto abs = confined.input_open_name(secret.string(), status);
    EXPECT_EQ(abs.error().message(), "access to the path `" + secret.string() + "` is forbidden");
}

TEST(FilesystemIo, absolute_names_when_allowed_warn_once) {
    TempDir dir;
    auto file = dir.write("abs.tex", "abs");
    RecordingStatus status;
    // The root does not exist, so the file can be reached by its absolute name and in no other
    // way.
    FilesystemIo io("/nonexistent-root", false, true);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(io.input_open_name(file.string(), status).is_ok());
    // Three opens, one message: the provider remembers that it has warned.
    ASSERT_EQ(status.messages.size(), 1u);
    EXPECT_EQ(status.messages[0].kind, MessageKind::Warning);
    EXPECT_EQ(status.messages[0].message,
              "accessing absolute path `" + file.string() + "`; build may not be reproducible in other environments");
    EXPECT_TRUE(status.messages[0].chain.empty());
}

TEST(FilesystemPrimaryInputIo, opens_the_file_under_the_empty_name) {
    TempDir dir;
    auto file = dir.write("main.tex", "\\relax");
    RecordingStatus status;
    // Takes the path of one file, not a folder to search in.
    FilesystemPrimaryInputIo io(file);
    auto r = io.input_open_primary_with_abspath(status);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value().handle.name(), "");
    // The primary input takes part in the digests, unlike a read-only handle, which gives none at
    // close.
    EXPECT_FALSE(r.value().handle.read_only());
    EXPECT_EQ(*r.value().abspath, file);
    // Even the file's real name is not served here: this provider answers the primary request and
    // leaves named files to others.
    EXPECT_TRUE(io.input_open_name("main.tex", status).is_not_available());
    FilesystemPrimaryInputIo missing(dir.path() / "none.tex");
    // A missing main file is reported as not available, so a stack can still ask the next
    // provider.
    EXPECT_TRUE(missing.input_open_primary(status).is_not_available());
}
