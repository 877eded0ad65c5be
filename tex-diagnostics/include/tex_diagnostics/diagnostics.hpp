// Diagnostics from the text a TeX compile prints: TeX's "! ..." errors with
// their "l.N" context lines, LaTeX and package warnings, "file:line:"
// messages, one-line "error:"/"warning:"/"info:" messages, and the file
// parentheses that tell which file a message came from. Only the last TeX
// run's diagnostics are kept (with those from outside any run before it);
// a report that arrives twice (TeX's own and the host's relay of it) is
// kept once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tex_diagnostics {

enum class Severity { Error, Warning, Info };

struct TexDiagnostic {
    Severity severity;
    std::string message;
    std::optional<std::string> file;
    std::optional<uint32_t> line;
    std::optional<uint32_t> column;
    friend bool operator==(const TexDiagnostic&, const TexDiagnostic&) = default;
};

// Whether TeX can open a file by the name a transcript shows it under
// ("chap" for a chapter \input without its extension): the caller knows the
// project's files. Names with an extension of letters and digits
// ("article.cls", "./main.tex") are taken as files without asking.
using Openable = std::function<bool(std::string_view name)>;

class TexDiagnostics {
public:
    explicit TexDiagnostics(Openable opens = {});
    ~TexDiagnostics();
    void line(std::string_view text);
    std::vector<TexDiagnostic> finish() &&;

private:
    struct Location {
        std::optional<std::string> file;
        std::optional<uint32_t> line, column;
    };
    std::vector<TexDiagnostic>& target() { return in_run_ ? run_ : diagnostics_; }
    void record(TexDiagnostic d);
    // Whether "(" + `name` is TeX opening a file: a name TeX can open.
    bool opens(std::string_view name);
    // Moves the file stack by the open and close marks of `T`.
    void walk_files(std::string_view T);

    Openable opens_;
    std::unordered_map<std::string, bool> asked_; // the caller's answers, each name asked once
    // The next line goes on with a text TeX displays (a runaway argument,
    // the rest of a context line): its parentheses are no files.
    bool display_next_ = false;
    // Whether the message of the report that continues already holds its
    // "on input line": the first one stands.
    bool continued_line_found_ = false;

    std::optional<std::size_t> last_;
    // The prefix of the continuation lines of the package or class report
    // recorded last ("(babel)"), while they may follow.
    std::string continues_;
    // The file TeX closed last: the one a "File ended" report is about.
    std::optional<std::string> closed_;
    std::vector<TexDiagnostic> diagnostics_, run_;
    std::vector<std::optional<std::string>> files_;
    std::optional<Location> location_;
    // A relayed report whose line held its place and nothing else: its
    // text is the next line, unless that line is a report or a note of its
    // own; then, or at the end, it stands as written.
    struct Placed {
        Severity severity;
        Location place;
        std::string written;
    };
    // Records the pending place-only report with `text`, or as written.
    void flush_placed(std::optional<std::string_view> text);
    std::optional<Placed> placed_;
    std::size_t mark_ = 0;
    bool in_run_ = false;
    bool had_run_ = false;
};

std::vector<TexDiagnostic> parse_tex_diagnostics(std::string_view text, const Openable& opens = {});

// The project-relative name of an existing project file that `name` (as
// written in the text) refers to, or nothing.
std::optional<std::string> project_file(const std::filesystem::path& root, const std::filesystem::path& base,
                                        std::string_view name);

// Gives the errors TeX reports without a line the place in the main file
// where they began: a package, class or file that was not found gets the
// line that loads it, and an argument still open at the end of the file
// gets the line where its runaway text starts. An error a package raises
// while it processes its options is the document's: it gets the line of
// the \usepackage that gave them. `log` is the text the
// diagnostics were parsed from; `name` and `text` are the main file's name
// (as the diagnostics should show it) and content. Diagnostics that name
// another file (a chapter the main file \input's or \include's) are placed
// in it when `source`, given the name as the log shows it ("chap"), finds
// it: the diagnostic then names the file as `source` does ("chap.tex");
// otherwise they are left alone.
struct SourceFile {
    std::string name;
    std::string text;
};
using SourceText = std::function<std::optional<SourceFile>(std::string_view file)>;
void locate_in_main(std::vector<TexDiagnostic>& diagnostics, std::string_view log, std::string_view name,
                    std::string_view text, const SourceText& source = {});

// The names `source` finds, as the names TeX can open (none without it);
// `source` must outlive the result.
Openable opened_sources(const SourceText& source);

// The names TeX may have read a source file under that a transcript names
// `shown` ("chap" gives "chap" and "chap.tex"; "./" is left out).
std::vector<std::string> source_names(std::string_view shown);

// A source file of the project directory `root` as a transcript names it,
// read when it is at most `limit` bytes; only a name inside the project
// (relative, without "..") is read.
std::optional<SourceFile> project_source(const std::filesystem::path& root, std::string_view shown,
                                         std::size_t limit);

// The errors of a TeX transcript, each once, as a compiler names the error
// a compile stopped on: "main.tex:2: LaTeX Error: File `x.sty' not found.",
// placed by `locate_in_main` where the transcript gives no line, the file
// without a leading "./".
std::vector<std::string> placed_errors(std::string_view log, std::string_view main_name, std::string_view main_text,
                                       const SourceText& source = {});
// The first of them; none when the transcript reports no error.
std::optional<std::string> first_error(std::string_view log, std::string_view main_name, std::string_view main_text,
                                       const SourceText& source = {});

std::optional<uint32_t> parse_u32_capture(std::optional<std::string_view> group);

} // namespace tex_diagnostics
