// The plain status reporter: one line per message on the terminal streams,
// followed by the attached error's chain.
#include "orvanite/status.hpp"

#include <string>

namespace orvanite {

namespace {

// Prefix, text and newline are joined first and handed over in one fwrite. The text goes in
// unchanged, so a newline inside it starts a line without the prefix.
void put_line(std::FILE* stream, std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size() + 2);
    line.append(prefix);
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
}

} // namespace

// At verbosity 0 a note returns before anything is written, and its attached error goes with it;
// warnings and errors ignore verbosity.
void PlainStatusBackend::report(MessageKind kind, std::string_view message, const Error* error) {
    if (kind == MessageKind::Note && verbosity_ == 0) return;
    std::FILE* err = err_ ? err_ : stderr;
    std::FILE* out = out_ ? out_ : stdout;
    switch (kind) {
    case MessageKind::Note: put_line(notes_to_stderr_ ? err : out, "note: ", message); break;
    case MessageKind::Warning: put_line(err, "warning: ", message); break;
    case MessageKind::Error: put_line(err, "error: ", message); break;
    }
    if (kind == MessageKind::Note) std::fflush(notes_to_stderr_ ? err : out);
    if (error) {
        // Keep the order of lines across the two streams readable.
        std::fflush(out);
        // The walk starts at the error itself, not at its cause, because the line above carried
        // only the message: an error e caused by f gives two "caused by: " lines.
        for (const Error* e = error; e; e = e->cause()) put_line(err, "caused by: ", e->message());
    }
    std::fflush(err);
}

void PlainStatusBackend::report_error(const Error& error) {
    std::FILE* err = err_ ? err_ : stderr;
    for (const Error* e = &error; e; e = e->cause())
        put_line(err, e == &error ? "error: " : "caused by: ", e->message());
    std::fflush(err);
}

void PlainStatusBackend::note_highlighted(std::string_view before, std::string_view highlighted,
                                          std::string_view after) {
    // Joined without any markup and passed through report, so verbosity and the choice of stream
    // apply here too.
    std::string text(before);
    text += highlighted;
    text += after;
    report(MessageKind::Note, text, nullptr);
}

void PlainStatusBackend::dump_error_logs(std::span<const uint8_t> output) {
    std::FILE* err = err_ ? err_ : stderr;
    // Written by length with no prefix or added newline, so zero bytes pass through, and verbosity
    // is not consulted.
    std::fwrite(output.data(), 1, output.size(), err);
    std::fflush(err);
}

} // namespace orvanite
