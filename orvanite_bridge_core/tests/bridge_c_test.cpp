// The C interface as the engines use it: runs through a C entry with the
// abort protocol, the stubs' edge cases and the ovbc_ return codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "test_hooks.hpp"

using namespace bridge_test;

extern "C" {
// Calls the body with its context inside a registered run and returns the body's result, or 3 if
// the body left by the long jump.
int test_engine_entry(ov_core_bridge_state* state, int (*body)(void*), void* context);
int body_copy(void* context);
int body_abort(void* context);
int body_bad_whence(void* context);
int body_fprintf(void* context);
int body_long_abort(void* context);
}

namespace {

// Runs a C body the way the engines' hosts do: entry status 3 means aborted.
Expected<int> run_engine(RecordingHooks& hooks, StatusBackend& status, int (*body)(void*), void* context = nullptr) {
    // The launcher supplies the state, so these tests go through the same locking and error
    // handling as a host would.
    return CoreBridgeLauncher(hooks, status).with_global_lock([&](CoreBridgeState& state) -> Expected<int> {
        int history = test_engine_entry(to_c(state), body, context);
        // Status 3 is reserved: a body returning 3 by itself would be taken for an abort. The
        // indicator carries no details, but the tests below find the engine's message in the final
        // error.
        if (history == 3) return EngineAbortedError::new_abort_indicator();
        return history;
    });
}

// A bare state for calling the ovbc_ functions directly. It is not registered as the current run,
// so a test that uses ovstub_ calls must enter and exit by itself.
struct Fixture {
    RecordingHooks hooks;
    RecordingStatus status;
    // Must stay after hooks and status: the state keeps pointers to both, and members are built in
    // declaration order and destroyed in reverse.
    CoreBridgeState state{hooks, status};
    ov_core_bridge_state* c() { return to_c(state); }
};

} // namespace

// Two runs share the same hooks, to show that an abort leaves nothing behind that disturbs the
// next run.
TEST(EngineRun, abort_comes_back_as_engine_aborted_error_and_next_run_works) {
    RecordingHooks hooks;
    RecordingStatus status;
    hooks.memory.files = {{"in.tex", "hello"}};
    // A writable array, because the context parameter is a non-const void pointer and a string
    // literal would not convert.
    char reason[] = "capacity exceeded";
    auto aborted = run_engine(hooks, status, body_abort, reason);
    ASSERT_FALSE(aborted);
    ASSERT_TRUE(aborted.error().is<EngineAbortedError>());
    EXPECT_EQ(aborted.error().message(), "fatal: capacity exceeded");
    // The run must be unregistered after the jump too; otherwise a later abort would jump into a
    // dead frame.
    EXPECT_EQ(_ovbc_get_core_state(), nullptr);
    EXPECT_TRUE(hooks.inputs_closed.empty()); // handles left open give no events

    auto copied = run_engine(hooks, status, body_copy);
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, 0);
    EXPECT_EQ(hooks.memory.output("out.txt"), "hello");
    ASSERT_EQ(hooks.inputs_closed.size(), 1u);
    EXPECT_EQ(hooks.inputs_closed[0].second, sha("hello"));
    ASSERT_EQ(hooks.outputs_closed.size(), 1u);
    EXPECT_EQ(hooks.outputs_closed[0].second, sha("hello"));
    // Also covers the first run: an abort is handed back as an error value and adds no status
    // message.
    EXPECT_TRUE(status.messages.empty());
}

// A whence of 3 lies outside the values 0, 1 and 2 used for start, current position and end.
// ovstub_input_seek answers the internal-error flag with a long jump, so the run ends as aborted.
TEST(EngineRun, invalid_whence_reports_and_leaves_the_run) {
    RecordingHooks hooks;
    RecordingStatus status;
    hooks.memory.files = {{"in.tex", "x"}};
    auto r = run_engine(hooks, status, body_bad_whence);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<EngineAbortedError>());
    ASSERT_EQ(status.messages.size(), 1u);
    EXPECT_EQ(status.messages[0].kind, MessageKind::Error);
    EXPECT_EQ(status.messages[0].message,
              "serious internal bug: unexpected \"whence\" parameter to fseek() wrapper: 3");
    // The message stands alone because no lower-level error caused it.
    EXPECT_TRUE(status.messages[0].chain.empty());
}

// Covers both 1,024-byte buffers, the one for printing and the one for messages; each keeps one
// byte for the terminator. Cutting a printed text is no error, so the first run succeeds.
TEST(EngineRun, long_texts_are_cut_at_1023_bytes) {
    RecordingHooks hooks;
    RecordingStatus status;
    int written = 0;
    ASSERT_TRUE(run_engine(hooks, status, body_fprintf, &written));
    EXPECT_EQ(written, 1023);
    EXPECT_EQ(hooks.memory.output("long.txt"), std::string(1023, 'x'));

    auto r = run_engine(hooks, status, body_long_abort);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string(1023, 'y'));
}

TEST(BridgeC, reading_edge_cases) {
    Fixture f;
    f.hooks.memory.files = {{"four.tex", "abcd"}};
    // "four" does not exist as such and is found as "four.tex" through the suffix list.
    ov_input_handle h = ovbc_input_open(f.c(), "four", OV_INPUT_FORMAT_TEX, 0);
    ASSERT_EQ(h, 1u);
    uint8_t buf[10];
    // Four bytes cannot fill ten, so the exact read fails. The partial read further down accepts
    // the same request.
    EXPECT_EQ(ovbc_input_read(f.c(), h, buf, 10), -1);
    ASSERT_EQ(f.status.messages.size(), 1u);
    EXPECT_EQ(f.status.messages[0].message, "10-byte read failed");
    EXPECT_EQ(f.status.messages[0].chain, (std::vector<std::string>{"failed to fill whole buffer"}));
    f.status.messages.clear();

    // An absolute seek, so the following steps do not depend on where the failed read left the
    // position.
    EXPECT_EQ(ovbc_input_seek(f.c(), h, 2, 0, nullptr), 2u);
    EXPECT_EQ(ovbc_input_getc(f.c(), h), 'c');
    EXPECT_EQ(ovbc_input_ungetc(f.c(), h, 'c'), 0);
    // The 'c' from the line above is still pushed back, so this second byte is refused. The read
    // below returns "cd", which shows that the first one survived.
    EXPECT_EQ(ovbc_input_ungetc(f.c(), h, 'z'), -1);
    ASSERT_EQ(f.status.messages.size(), 1u);
    EXPECT_EQ(f.status.messages[0].message, "ungetc() failed");
    EXPECT_EQ(ovbc_input_read_partial(f.c(), h, buf, 10), 2);
    EXPECT_EQ(std::string(buf, buf + 2), "cd");
    EXPECT_EQ(ovbc_input_getc(f.c(), h), -1); // end of data: no message
    EXPECT_EQ(ovbc_input_read_partial(f.c(), h, buf, 10), 0);
    // Still the one ungetc message: reaching the end of the data adds none.
    EXPECT_EQ(f.status.messages.size(), 1u);
    EXPECT_EQ(ovbc_input_get_size(f.c(), h), 4u);

    int internal = 0;
    // Whence 1 counts from the current position, here 4, so the target would be -6.
    EXPECT_EQ(ovbc_input_seek(f.c(), h, -10, 1, &internal), 0u);
    EXPECT_EQ(internal, 0); // a failed seek is reported but the run goes on
    EXPECT_EQ(f.status.messages.back().message, "input seek failed");
    EXPECT_EQ(f.status.messages.back().kind, MessageKind::Error);
    EXPECT_EQ(ovbc_input_close(f.c(), h), 0);
    // Closing handle 0 is accepted at this level, whereas CoreBridgeState::input_close(0) would
    // end the process.
    EXPECT_EQ(ovbc_input_close(f.c(), 0), 0);
}

TEST(BridgeC, modification_time_and_size_of_streams_that_lack_them) {
    Fixture f;
    // Shared with the sink, so the compressed bytes can still be read after the sink is gone.
    auto target = std::make_shared<std::vector<uint8_t>>();
    {
        GzipSink sink(std::make_unique<MemorySink>(target));
        (void)sink.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("zz"), 2));
        (void)sink.finish();
    }
    f.hooks.memory.files = {{"g.tex", std::string(target->begin(), target->end())}};
    ov_input_handle h = ovbc_input_open(f.c(), "g", OV_INPUT_FORMAT_TEX, 1);
    ASSERT_NE(h, 0u);
    // A stream without a modification time gives 1 and, unlike the size query below, no message.
    EXPECT_EQ(ovbc_input_get_mtime(f.c(), h), 1);
    EXPECT_TRUE(f.status.messages.empty());
    EXPECT_EQ(ovbc_input_get_size(f.c(), h), 0u);
    ASSERT_EQ(f.status.messages.size(), 1u);
    EXPECT_EQ(f.status.messages[0].message, "failed to get the size of an input");
    EXPECT_EQ(f.status.messages[0].chain, (std::vector<std::string>{"cannot obtain the size of this stream"}));
}

// The return value counts the terminating zero. 0 means no path is known, -1 a path that is not
// UTF-8 and -2 a buffer that is too small.
TEST(BridgeC, last_input_abspath_buffer_rules) {
    Fixture f;
    char buf[64];
    EXPECT_EQ(ovbc_get_last_input_abspath(f.c(), buf, sizeof buf), 0);
    f.hooks.memory.files = {{"a", "x"}};
    ASSERT_NE(ovbc_input_open(f.c(), "a", OV_INPUT_FORMAT_TEX, 0), 0u); // path "/mem/a", 6 bytes
    // "/mem/a" is 6 bytes and needs 7 with its terminator, so 6 fails and 7 just fits.
    EXPECT_EQ(ovbc_get_last_input_abspath(f.c(), buf, 6), -2);
    EXPECT_EQ(ovbc_get_last_input_abspath(f.c(), buf, 7), 7);
    EXPECT_STREQ(buf, "/mem/a");
    // Names are decoded before they are asked for: the invalid byte became
    // U+FFFD, nothing was found and the last path is unchanged.
    f.hooks.memory.files = {{std::string("bad\xff"), "x"}};
    // This kind has no suffixes, so a single name is asked for and asked.back() is that name, not
    // a variant with a suffix.
    EXPECT_EQ(ovbc_input_open(f.c(), "bad\xff", OV_INPUT_FORMAT_TEX_AS_NAMED, 0), 0u);
    EXPECT_EQ(f.hooks.memory.asked.back(), "bad\xEF\xBF\xBD");
    EXPECT_EQ(ovbc_get_last_input_abspath(f.c(), buf, sizeof buf), 7);
    // A path that is not UTF-8 cannot be handed out.
    f.hooks.memory.primary = "x";
    f.hooks.memory.primary_path = "/mem/\xff";
    ASSERT_NE(ovbc_input_open_primary(f.c()), 0u);
    EXPECT_EQ(ovbc_get_last_input_abspath(f.c(), buf, sizeof buf), -1);
}

TEST(BridgeC, primary_input_open_and_its_failures) {
    Fixture f;
    // A failed open takes no handle number, which is why the successful one below is still 1.
    EXPECT_EQ(ovbc_input_open_primary(f.c()), 0u);
    ASSERT_EQ(f.status.messages.size(), 1u);
    EXPECT_EQ(f.status.messages[0].message, "primary input not available (?!)");
    EXPECT_EQ(f.status.messages[0].kind, MessageKind::Error);
    f.hooks.memory.primary = "\\bye";
    ov_input_handle h = ovbc_input_open_primary(f.c());
    ASSERT_EQ(h, 1u);
    char buf[32];
    EXPECT_EQ(ovbc_get_last_input_abspath(f.c(), buf, sizeof buf), 17);
    // Only one byte is read before the close, yet the digest below covers the whole text, because
    // closing scans the remainder.
    EXPECT_EQ(ovbc_input_getc(f.c(), h), '\\');
    EXPECT_EQ(ovbc_input_close(f.c(), h), 0);
    ASSERT_EQ(f.hooks.inputs_closed.size(), 1u);
    EXPECT_EQ(f.hooks.inputs_closed[0].first, "");
    EXPECT_EQ(f.hooks.inputs_closed[0].second, sha("\\bye"));
}

TEST(BridgeC, md5_of_data_and_files) {
    Fixture f;
    uint8_t digest[16];
    ASSERT_EQ(ovbc_get_data_md5(reinterpret_cast<const uint8_t*>("abc"), 3, digest), 0);
    EXPECT_EQ(bytes_to_hex(digest), "900150983cd24fb0d6963f7d28e17f72");

    f.hooks.memory.files = {{"doc.tex", "abc"}};
    std::memset(digest, 0, sizeof digest);
    // "./doc" reaches "doc.tex", so the name goes through normalization and the suffix search like
    // any other open.
    ASSERT_EQ(ovbc_get_file_md5(f.c(), "./doc", digest), 0);
    EXPECT_EQ(bytes_to_hex(digest), "900150983cd24fb0d6963f7d28e17f72");
    // The MD5 call opens and closes a real input, so the hooks see a close event. That event
    // carries its own digest, not the MD5.
    ASSERT_EQ(f.hooks.inputs_closed.size(), 1u);
    EXPECT_EQ(f.hooks.inputs_closed[0].second, sha("abc"));
    EXPECT_FALSE(f.state.last_input_abspath()); // not changed by an MD5 open

    // A missing file and a failing one both return 1; the second also leaves a message.
    EXPECT_EQ(ovbc_get_file_md5(f.c(), "nothing", digest), 1);
    EXPECT_TRUE(f.status.messages.empty());
    f.hooks.memory.failing = {"broken"};
    EXPECT_EQ(ovbc_get_file_md5(f.c(), "broken", digest), 1);
    ASSERT_EQ(f.status.messages.size(), 1u);
    EXPECT_EQ(f.status.messages[0].message, "error trying to open file \"broken\" for MD5 calculation");
}

TEST(BridgeC, shell_escape_is_always_refused) {
    Fixture f;
    // The command arrives as UTF-16 units and is reported as UTF-8: 0xE9 becomes the two bytes C3
    // A9.
    const uint16_t command[] = {'l', 's', ' ', 0xE9};
    EXPECT_EQ(ovbc_shell_escape(f.c(), command, 4), 1);
    ASSERT_EQ(f.status.messages.size(), 1u);
    EXPECT_EQ(f.status.messages[0].kind, MessageKind::Error);
    EXPECT_EQ(f.status.messages[0].message, "forbidden to execute shell-escape command \"ls \xC3\xA9\"");
    // 0xD800 is the first half of a surrogate pair and 'b' cannot be its second half, so decoding
    // fails with -1, where a refused command gives 1.
    const uint16_t lone[] = {'a', 0xD800, 'b'};
    EXPECT_EQ(ovbc_shell_escape(f.c(), lone, 3), -1);
    EXPECT_EQ(f.status.messages.back().message, "command was not valid UTF-16");
    EXPECT_FALSE(f.status.messages.back().chain.empty());
}

TEST(BridgeC, diagnostics_and_issued_messages) {
    Fixture f;
    (void)ovbc_global_engine_enter(f.c());
    // Begin and append work without a state. Finishing delivers the message, so the order of the
    // finish calls sets the order in status.messages.
    ov_diagnostic* d = ovbc_diag_begin_error();
    ovbc_diag_append(d, "doc.tex:3: Undefined control sequence");
    ovstub_diag_printf(d, " (%d)", 42);
    ovstub_diag_finish(d);
    ovstub_issue_warning("%s %d", "count", 7);
    // The engine prints a character's UTF-8 bytes one call each; the
    // diagnostic carries the character, and a lone byte becomes U+FFFD.
    ov_diagnostic* w = ovbc_diag_begin_warning();
    // E1 BA 9E is one character split over three calls. Decoding each piece alone would give three
    // replacement characters.
    for (const char* piece : {"There is no ", "\xE1", "\xBA", "\x9E", " (U+1E9E)", "\xFF"}) ovbc_diag_append(w, piece);
    ovstub_diag_finish(w);
    ovbc_global_engine_exit();
    ASSERT_EQ(f.status.messages.size(), 3u);
    EXPECT_EQ(f.status.messages[2].message, "There is no \xE1\xBA\x9E (U+1E9E)\xEF\xBF\xBD");
    EXPECT_EQ(f.status.messages[0].kind, MessageKind::Error);
    EXPECT_EQ(f.status.messages[0].message, "doc.tex:3: Undefined control sequence (42)");
    EXPECT_EQ(f.status.messages[1].kind, MessageKind::Warning);
    EXPECT_EQ(f.status.messages[1].message, "count 7");
}

// putc returns the byte written and write the count, while flush and close return 0 on success.
TEST(BridgeC, output_calls_and_return_codes) {
    Fixture f;
    ov_output_handle h = ovbc_output_open(f.c(), "o.txt", 0);
    ASSERT_EQ(h, 1u);
    EXPECT_EQ(ovbc_output_putc(f.c(), h, 'A'), 'A');
    EXPECT_EQ(ovbc_output_write(f.c(), h, "BC", 2), 2u);
    EXPECT_EQ(ovbc_output_flush(f.c(), h), 0);
    EXPECT_EQ(ovbc_output_close(f.c(), h), 0);
    EXPECT_EQ(ovbc_output_close(f.c(), 0), 0);
    EXPECT_EQ(f.hooks.memory.output("o.txt"), "ABC");
    // Handle 1 is closed by now, but its number is not given out again, so the next output is 2.
    EXPECT_EQ(ovbc_output_open_stdout(f.c()), 2u);
}

TEST(BridgeC, allocation_family_never_returns_null) {
    void* a = xmalloc(0);
    void* b = xmalloc(0);
    ASSERT_NE(a, nullptr);
    // Two empty requests get different blocks, because each asks malloc for 1 byte.
    EXPECT_NE(a, b);
    auto* zeroed = static_cast<unsigned char*>(xcalloc(0, 8));
    // Reading 8 bytes is within bounds: a count of 0 is raised to 1, which leaves one element of 8
    // bytes.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(zeroed[i], 0);
    void* grown = xrealloc(nullptr, 16);
    ASSERT_NE(grown, nullptr);
    std::memset(grown, 1, 16);
    // Shrinking to 0 keeps a 1-byte block, so the pointer still has to be freed below.
    grown = xrealloc(grown, 0);
    ASSERT_NE(grown, nullptr);
    char* copy = xstrdup("text");
    EXPECT_STREQ(copy, "text");
    std::free(a);
    std::free(b);
    std::free(zeroed);
    std::free(grown);
    std::free(copy);
}

TEST(BridgeCDeath, invalid_handles_end_the_process) {
    // Starts the test program afresh for each death check instead of just forking it, which
    // matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Fixture f;
            ovbc_input_getc(f.c(), 0);
        },
        "valid handle");
    EXPECT_DEATH(
        {
            Fixture f;
            ovbc_input_getc(f.c(), 5);
        },
        "open input handle");
    // Depends on earlier tests having unregistered their state, since the current state is one
    // global for the process.
    EXPECT_DEATH(CoreBridgeState::with_global_state([](CoreBridgeState&) { return 0; }),
                 "Currently within an engine context in C");
    // No entry to jump back to: the process stops with the message.
    EXPECT_DEATH(_ov_abort("stray %s", "abort"), "stray abort");
}

TEST(BridgeC, with_global_state_finds_the_registered_run) {
    Fixture f;
    (void)ovbc_global_engine_enter(f.c());
    // Comparing addresses shows that the callback gets the registered object itself, not a copy.
    CoreBridgeState* seen = CoreBridgeState::with_global_state([](CoreBridgeState& s) { return &s; });
    ovbc_global_engine_exit();
    EXPECT_EQ(seen, &f.state);
}
