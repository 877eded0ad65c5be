// The plain status reporter's lines on the two terminal streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "orvanite/status.hpp"

using namespace orvanite;

namespace {

// Reads back everything written so far. The stream stands at its end after the writes, so without
// the rewind nothing would be read; the flush comes before the switch from writing to reading.
std::string contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

// A chain of two: the context becomes the outer message "e", and "f" is its cause.
Error e_caused_by_f() { return Error::msg("f").context("e"); }

} // namespace

TEST(PlainStatus, lines_per_kind_and_verbosity) {
    struct Case {
        const char* what;
        unsigned verbosity;
        bool notes_to_stderr;
        MessageKind kind;
        // When set, the two-link chain is attached; otherwise report gets a null error.
        bool with_error;
        // Both streams are compared whole, so an empty string here means that nothing may reach
        // that stream.
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"warning with a chain", 1, false, MessageKind::Warning, true, "", "warning: x\ncaused by: e\ncaused by: f\n"},
        {"error without a cause", 1, false, MessageKind::Error, false, "", "error: x\n"},
        {"quiet note drops its error too", 0, false, MessageKind::Note, true, "", ""},
        {"note to stdout, chain to stderr", 1, false, MessageKind::Note, true, "note: x\n",
         "caused by: e\ncaused by: f\n"},
        {"note to stderr when asked", 1, true, MessageKind::Note, false, "", "note: x\n"},
        {"warnings ignore verbosity", 0, false, MessageKind::Warning, false, "", "warning: x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New files for each case keep one case's lines out of the next one's comparison.
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        PlainStatusBackend status(c.verbosity, c.notes_to_stderr, out, err);
        Error e = e_caused_by_f();
        status.report(c.kind, "x", c.with_error ? &e : nullptr);
        EXPECT_EQ(contents(out), c.out);
        EXPECT_EQ(contents(err), c.err);
        std::fclose(out);
        std::fclose(err);
    }
}

TEST(PlainStatus, report_error_prints_error_then_causes) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // Verbosity 0 silences notes in report, yet the error must still come out here. The first link
    // gets "error: " and only the later ones "caused by: ".
    PlainStatusBackend status(0, false, out, err);
    status.report_error(e_caused_by_f());
    EXPECT_EQ(contents(err), "error: e\ncaused by: f\n");
    EXPECT_EQ(contents(out), "");
    std::fclose(out);
    std::fclose(err);
}

TEST(AnnotatedMessage, displays_as_its_message_alone) {
    Error e = AnnotatedMessage("m", {"first note", "second note"});
    EXPECT_EQ(e.message(), "m");
    // The notes do not show in the message and are reached only through the concrete type; the
    // assertion stops the test before a null pointer is dereferenced below.
    ASSERT_NE(e.as<AnnotatedMessage>(), nullptr);
    EXPECT_EQ(e.as<AnnotatedMessage>()->notes().size(), 2u);
}
