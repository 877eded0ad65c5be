// Status reporting: the interface through which engines and hosts report
// notes, warnings and errors, and two reporters: the plain one that prints to
// the terminal streams, and one that drops everything.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "orvanite/error.hpp"

namespace orvanite {

enum class MessageKind : int { Note = 0, Warning = 1, Error = 2 };

class StatusBackend {
public:
    virtual ~StatusBackend() = default;
    // A message of a kind, optionally with an error (and its causes).
    virtual void report(MessageKind kind, std::string_view message, const Error* error) = 0;
    virtual void report_error(const Error& error) = 0;
    virtual void note_highlighted(std::string_view before, std::string_view highlighted, std::string_view after) = 0;
    virtual void dump_error_logs(std::span<const uint8_t> output) = 0;

    // Shorthands over `report`.
    void note(std::string_view message) { report(MessageKind::Note, message, nullptr); }
    void warning(std::string_view message, const Error* error = nullptr) {
        report(MessageKind::Warning, message, error);
    }
    void warning(std::string_view message, const Error& error) { report(MessageKind::Warning, message, &error); }
    void error(std::string_view message, const Error* error = nullptr) { report(MessageKind::Error, message, error); }
    void error(std::string_view message, const Error& error) { report(MessageKind::Error, message, &error); }
};

// Notes on standard output (or standard error), warnings and errors on
// standard error, each error followed by "caused by:" lines for its chain.
class PlainStatusBackend final : public StatusBackend {
public:
    static constexpr unsigned normal_verbosity = 1;
    explicit PlainStatusBackend(unsigned verbosity = normal_verbosity, bool notes_to_stderr = false)
        : verbosity_(verbosity), notes_to_stderr_(notes_to_stderr) {}
    // Streams other than the process's own (tests, captured logs).
    PlainStatusBackend(unsigned verbosity, bool notes_to_stderr, std::FILE* out, std::FILE* err)
        : verbosity_(verbosity), notes_to_stderr_(notes_to_stderr), out_(out), err_(err) {}

    void report(MessageKind kind, std::string_view message, const Error* error) override;
    void report_error(const Error& error) override;
    void note_highlighted(std::string_view before, std::string_view highlighted, std::string_view after) override;
    void dump_error_logs(std::span<const uint8_t> output) override;

private:
    unsigned verbosity_;
    bool notes_to_stderr_;
    std::FILE* out_ = nullptr; // null: the process's stdout
    std::FILE* err_ = nullptr; // null: the process's stderr
};

class NoopStatusBackend final : public StatusBackend {
public:
    void report(MessageKind, std::string_view, const Error*) override {}
    void report_error(const Error&) override {}
    void note_highlighted(std::string_view, std::string_view, std::string_view) override {}
    void dump_error_logs(std::span<const uint8_t>) override {}
};

} // namespace orvanite
