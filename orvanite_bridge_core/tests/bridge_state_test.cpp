// The per-run bridge state: handle numbering, the open-by-kind search, gzip
// inputs and outputs, close events with digests, and the launcher's
// treatment of aborted runs.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <thread>

#include "test_hooks.hpp"

using namespace bridge_test;

namespace {

// Drives a bridge state through recording doubles: a test fills the in-memory files, opens and
// closes handles through the state, then compares the names asked for, the status messages and the
// close events. State tests build a fresh Fixture for each run, so handle numbers start again and
// no record carries over. The launcher tests make their own hooks and status, because there the
// launcher supplies the state to a callback. The two gzip helpers pack inputs and unpack outputs.
std::string gzip_text(std::string_view text) {
    auto target = std::make_shared<std::vector<uint8_t>>();
    GzipSink sink(std::make_unique<MemorySink>(target));
    (void)sink.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    (void)sink.finish();
    // Copied out only after finish, since a deflate stream can hold bytes back until it is ended.
    // The vector is shared with the sink, so it can still be read here.
    return std::string(target->begin(), target->end());
}

std::string gunzip_text(const std::string& packed) {
    GzipSource src(std::make_unique<MemorySource>(packed));
    std::string out;
    uint8_t buf[256];
    for (;;) {
        auto n = src.read(buf);
        // A read error and the end of the data both return what was unpacked so far, so a damaged
        // stream shows up as a text mismatch in the caller.
        if (!n || *n == 0) return out;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
}

// The state is built from the other two members, so they must be declared before it: members are
// initialised in declaration order and destroyed in reverse.
struct Fixture {
    RecordingHooks hooks;
    RecordingStatus status;
    CoreBridgeState state{hooks, status};
};

} // namespace

TEST(BridgeState, handle_numbers_start_at_one_and_are_never_reused) {
    Fixture f;
    f.hooks.memory.files = {{"a.tex", "a"}, {"b.tex", "b"}, {"c.tex", "c"}};
    EXPECT_EQ(f.state.input_open("a.tex", InputFormat::Tex, false), 1u);
    EXPECT_EQ(f.state.input_open("b.tex", InputFormat::Tex, false), 2u);
    EXPECT_FALSE(f.state.input_close(1));
    // Closing handle 1 does not free its number, so the third open gives 3 and a stale 1 cannot
    // reach another file.
    EXPECT_EQ(f.state.input_open("c.tex", InputFormat::Tex, false), 3u);
    EXPECT_EQ(f.state.output_open("x.log", false), 1u); // outputs count on their own
    EXPECT_EQ(f.state.output_open("y.log", false), 2u);
    // 0 is the failure result, which is why numbering starts at 1.
    EXPECT_EQ(f.state.input_open("missing", InputFormat::Tex, false), 0u);
}

TEST(BridgeState, bare_name_first_then_each_suffix) {
    struct Case {
        std::map<std::string, std::string> files;
        const char* name;
        InputFormat format;
        const char* found; // null: nothing found
    };
    // The rows fix the search order. The bare name wins over a suffixed one, .sty comes before
    // .cls, and "foo.tex" is taken as it stands although "foo.tex.tex" exists. The MiscFonts row
    // shows that .tex is not tried for that kind.
    const Case cases[] = {
        {{{"foo", "bare"}, {"foo.tex", "tex"}}, "foo", InputFormat::Tex, "foo"},
        {{{"foo.tex", "tex"}}, "foo", InputFormat::Tex, "foo.tex"},
        {{{"foo.sty", "sty"}, {"foo.cls", "cls"}}, "foo", InputFormat::Tex, "foo.sty"},
        {{{"foo.tex.tex", "double"}, {"foo.tex", "single"}}, "foo.tex", InputFormat::Tex, "foo.tex"},
        {{{"x.vf", "vf"}}, "x", InputFormat::Ovf, "x.vf"},
        {{{"font.OTF", "otf"}}, "font", InputFormat::OpenType, "font.OTF"},
        {{{"map.tex", "t"}}, "map", InputFormat::MiscFonts, nullptr},
        {{}, "foo", InputFormat::Tex, nullptr},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.hooks.memory.files = {c.files.begin(), c.files.end()};
        std::size_t n = f.state.input_open(c.name, c.format, false);
        if (!c.found) {
            EXPECT_EQ(n, 0u) << c.name;
            continue;
        }
        ASSERT_NE(n, 0u) << c.name;
        // The last name asked for being the one found proves that the search stops at its first
        // hit.
        EXPECT_EQ(f.hooks.memory.asked.back(), c.found);
        // Names that miss on the way to a hit must not produce a warning.
        EXPECT_TRUE(f.status.messages.empty());
    }
}

TEST(BridgeState, format_files_use_the_format_operation_and_carry_no_path) {
    Fixture f;
    f.hooks.memory.files = {{"somefile.tex", "x"}, {"latex.fmt", "FMT"}};
    ASSERT_EQ(f.state.input_open("somefile", InputFormat::Tex, false), 1u);
    // The first open has to leave a path behind, or the later check that the format open cleared
    // it would prove nothing.
    ASSERT_TRUE(f.state.last_input_abspath());
    ASSERT_EQ(f.state.input_open("latex", InputFormat::Format, false), 2u);
    EXPECT_EQ(f.hooks.memory.asked_format, (std::vector<std::string>{"latex", "latex.fmt"}));
    EXPECT_FALSE(f.state.last_input_abspath());
}

TEST(BridgeState, provider_error_ends_the_search_with_a_warning) {
    Fixture f;
    f.hooks.memory.files = {{"sub/x.tex", "x"}};
    // "sub/x.tex" exists, so the open would succeed if the search went on past the refused bare
    // name. A refusal differs from a missing file in that it stops the search.
    f.hooks.memory.failing = {"sub/x"};
    // The "./" is dropped before the provider is asked, and the warning uses the shortened name as
    // well.
    EXPECT_EQ(f.state.input_open("sub/./x", InputFormat::Tex, false), 0u);
    EXPECT_EQ(f.hooks.memory.asked, (std::vector<std::string>{"sub/x"}));
    ASSERT_EQ(f.status.messages.size(), 1u);
    EXPECT_EQ(f.status.messages[0].kind, MessageKind::Warning);
    EXPECT_EQ(f.status.messages[0].message, "open of input sub/x failed");
    EXPECT_EQ(f.status.messages[0].chain, (std::vector<std::string>{"provider refused sub/x"}));
}

TEST(BridgeState, gzip_input_is_named_as_asked_and_digests_plain_bytes) {
    Fixture f;
    f.hooks.memory.files = {{"a/b.tex", gzip_text("decompressed text")}};
    std::size_t n = f.state.input_open("a/./b", InputFormat::Tex, true);
    ASSERT_EQ(n, 1u);
    // Five of the 17 unpacked bytes are read, yet the digest expected below covers all 17, so
    // closing has to take in the unread rest.
    uint8_t buf[5];
    ASSERT_TRUE(f.state.input_read(n, buf));
    EXPECT_EQ(std::string(buf, buf + 5), "decom");
    EXPECT_FALSE(f.state.input_close(n));
    ASSERT_EQ(f.hooks.inputs_closed.size(), 1u);
    // The event gives the normalised name that was asked for, "a/b", and not "a/b.tex", under
    // which the file was found.
    EXPECT_EQ(f.hooks.inputs_closed[0].first, "a/b");
    EXPECT_EQ(f.hooks.inputs_closed[0].second, sha("decompressed text"));
}

TEST(BridgeState, truncated_gzip_input_fails_at_close_but_still_reports) {
    Fixture f;
    std::string packed = gzip_text("some text that compresses");
    // A gzip stream ends in an 8-byte trailer holding checksum and length. Cutting 6 bytes leaves
    // 2 of it, so the compressed text is whole but cannot be verified.
    f.hooks.memory.files = {{"t.tex", packed.substr(0, packed.size() - 6)}};
    std::size_t n = f.state.input_open("t", InputFormat::Tex, true);
    ASSERT_EQ(n, 1u);
    // A true result means the close failed. Nothing was read before, so the damage comes to light
    // only while closing.
    EXPECT_TRUE(f.state.input_close(n));
    ASSERT_EQ(f.status.messages.size(), 1u);
    EXPECT_EQ(f.status.messages[0].message, "error closing out input t");
    ASSERT_EQ(f.hooks.inputs_closed.size(), 1u);
    EXPECT_EQ(f.hooks.inputs_closed[0].first, "t");
}

TEST(BridgeState, close_reports_digest_only_for_read_inputs) {
    Fixture f;
    f.hooks.memory.files = {{"read.tex", "0123456789"}, {"unread.tex", "abc"}};
    std::size_t read = f.state.input_open("read", InputFormat::Tex, false);
    std::size_t unread = f.state.input_open("unread", InputFormat::Tex, false);
    uint8_t half[5];
    ASSERT_TRUE(f.state.input_read(read, half));
    EXPECT_FALSE(f.state.input_close(read));
    EXPECT_FALSE(f.state.input_close(unread));
    ASSERT_EQ(f.hooks.inputs_closed.size(), 2u);
    // Reading 5 of 10 bytes is enough to get a digest of the whole file. The plain input is
    // reported under its found name, suffix included.
    EXPECT_EQ(f.hooks.inputs_closed[0], std::make_pair(std::string("read.tex"), std::optional(sha("0123456789"))));
    // An input that was opened but not read is still reported, with an empty digest.
    EXPECT_EQ(f.hooks.inputs_closed[1], std::make_pair(std::string("unread.tex"), std::optional<DigestData>()));
}

TEST(BridgeState, gzip_output_digests_bytes_before_compression) {
    Fixture f;
    std::size_t n = f.state.output_open("./out/doc.synctex.gz", true);
    ASSERT_EQ(n, 1u);
    std::string text = "SyncTeX Version:1\n";
    EXPECT_FALSE(
        f.state.output_write(n, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    EXPECT_FALSE(f.state.output_close(n));
    ASSERT_EQ(f.hooks.outputs_closed.size(), 1u);
    EXPECT_EQ(f.hooks.outputs_closed[0].first, "out/doc.synctex.gz");
    // The digest is that of the text as written, while the stored bytes are the packed form, which
    // the next check unpacks.
    EXPECT_EQ(f.hooks.outputs_closed[0].second, sha(text));
    EXPECT_EQ(gunzip_text(f.hooks.memory.output("out/doc.synctex.gz")), text);
}

TEST(BridgeState, failed_output_open_warns_with_normalised_name) {
    Fixture f;
    f.hooks.memory.failing = {"x/y.log"};
    EXPECT_EQ(f.state.output_open("x//y.log", false), 0u);
    ASSERT_EQ(f.status.messages.size(), 1u);
    EXPECT_EQ(f.status.messages[0].message, "open of output x/y.log failed");
    f.hooks.memory.stdout_available = false;
    EXPECT_EQ(f.state.output_open_stdout(), 0u);
    // A refused standard output gives 0 without a message, so the count stays at the 1 left by the
    // failed file open.
    EXPECT_EQ(f.status.messages.size(), 1u);
}

TEST(Launcher, replaces_aborted_error_with_the_abort_message_and_drops_open_handles) {
    RecordingHooks hooks;
    RecordingStatus status;
    hooks.memory.files = {{"in.tex", "abc"}};
    auto result = CoreBridgeLauncher(hooks, status).with_global_lock([&](CoreBridgeState& state) -> Expected<int> {
        EXPECT_EQ(state.input_open("in", InputFormat::Tex, false), 1u);
        EXPECT_EQ(state.output_open("left-open.txt", false), 1u);
        // Put a known text in the C side's abort buffer, as an abort would.
        (void)ovbc_global_engine_enter(to_c(state));
        ovstub_issue_warning("%s", "the real abort reason");
        ovbc_global_engine_exit();
        return EngineAbortedError::new_abort_indicator();
    });
    ASSERT_FALSE(result);
    // The error keeps its type and only its text is replaced, so callers can still tell an abort
    // from other failures.
    ASSERT_TRUE(result.error().is<EngineAbortedError>());
    EXPECT_EQ(result.error().message(), "the real abort reason");
    // Handles left open by an aborted run are dropped without close events, so a partial output is
    // not reported as finished.
    EXPECT_TRUE(hooks.inputs_closed.empty());
    EXPECT_TRUE(hooks.outputs_closed.empty());

    // An error that is not the abort indicator comes back with its own text.
    auto other = CoreBridgeLauncher(hooks, status).with_global_lock([](CoreBridgeState&) -> Expected<int> {
        return Error::msg("plain failure");
    });
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "plain failure");
    auto fine = CoreBridgeLauncher(hooks, status).with_global_lock([](CoreBridgeState&) -> Expected<int> { return 7; });
    ASSERT_TRUE(fine);
    EXPECT_EQ(*fine, 7);
}

TEST(Launcher, engine_runs_are_serialised_across_threads) {
    RecordingHooks hooks;
    RecordingStatus status;
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                (void)CoreBridgeLauncher(hooks, status).with_global_lock([&](CoreBridgeState&) -> Expected<void> {
                    // fetch_add returns the count before the addition, so anything but 0 means
                    // that another run is inside the lock.
                    if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
                    // Yielding while counted as inside gives the other threads a chance to overlap
                    // if the lock did not hold them back.
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                    return {};
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlap.load(), 0);
}
