/*
 * Gathers a compile's diagnostics as text and records the digests of closed files. Notes, warnings
 * and errors all go through report, which report_error and note_highlighted call, while
 * dump_error_logs appends raw bytes to the same buffer. first_error reads that buffer back line by
 * line, so it depends on the prefix report writes.
 */
#include "messages.hpp"

namespace velotype {

void Messages::report(orvanite::MessageKind kind, std::string_view message, const orvanite::Error* error) {
    if (kind == orvanite::MessageKind::Note) {
        orvanite::PlainStatusBackend plain;
        plain.report(kind, message, error);
        return;
    }
    buffer_ += kind == orvanite::MessageKind::Warning ? "warning: " : "error: ";
    buffer_ += message;
    buffer_ += '\n';
    if (error) buffer_ += "caused by: " + error->full_message(": ") + "\n";
}

std::optional<std::string> Messages::first_error() const {
    static constexpr std::string_view prefix = "error: ";
    for (std::size_t at = 0; at < buffer_.size();) {
        std::size_t end = buffer_.find('\n', at);
        // A last line without a newline ends at the buffer's end; `end + 1` then exceeds size()
        // and stops the loop.
        if (end == std::string::npos) end = buffer_.size();
        std::string_view line = std::string_view(buffer_).substr(at, end - at);
        // With "warning: a\nerror: b\n" the second line starts at 11 and gives "b".
        if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
        at = end + 1;
    }
    return std::nullopt;
}

void Messages::report_error(const orvanite::Error& error) {
    report(orvanite::MessageKind::Error, "an error occurred", &error);
}

void Messages::note_highlighted(std::string_view before, std::string_view highlighted, std::string_view after) {
    std::string text(before);
    text += highlighted;
    text += after;
    report(orvanite::MessageKind::Note, text, nullptr);
}

void Messages::dump_error_logs(std::span<const uint8_t> output) {
    buffer_.append(reinterpret_cast<const char*>(output.data()), output.size());
}

void Messages::note_now(std::string_view text) {
    orvanite::PlainStatusBackend plain;
    plain.note(text);
}

void Driver::event_output_closed(std::string name, orvanite::DigestData digest) { outputs[std::move(name)] = digest; }

void Driver::event_input_closed(std::string name, std::optional<orvanite::DigestData> digest,
                                orvanite::StatusBackend&) {
    // An input closed without a digest takes no entry, so a later close of that name with one
    // still counts.
    if (name.empty() || !digest) return;
    inputs.emplace(std::move(name), *digest);
}

} // namespace velotype
