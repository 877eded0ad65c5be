// The `orvanite` program: our stand-in for the outside Orvanite compiler.
// `orvanite -X <engine> ARGS...` hands ARGS to one engine command; the
// commands live in cmd_<engine>.cpp and are built in when present.
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "host.hpp"

#ifdef ORVANITE_HAVE_TEX
int orvanite_cmd_tex(int argc, char** argv);
#endif
#ifdef ORVANITE_HAVE_BIBTEX
int orvanite_cmd_bibtex(int argc, char** argv);
#endif
#ifdef ORVANITE_HAVE_PDF
int orvanite_cmd_pdf(int argc, char** argv);
#endif
int orvanite_cmd_bundle(int argc, char** argv);
int orvanite_cmd_compile(int argc, char** argv);

namespace {

struct Command {
    const char* name;
    const char* summary;
    int (*run)(int, char**);
};

// Used only where a command is left out of this build.
[[maybe_unused]] int (*const no_command)(int, char**) = nullptr;

const Command commands[] = {
#ifdef ORVANITE_HAVE_TEX
    {"tex", "typeset a TeX/LaTeX document into XDV", orvanite_cmd_tex},
#else
    {"tex", "typeset a TeX/LaTeX document into XDV", no_command},
#endif
#ifdef ORVANITE_HAVE_BIBTEX
    {"bibtex", "build a bibliography (.bbl) from an .aux file", orvanite_cmd_bibtex},
#else
    {"bibtex", "build a bibliography (.bbl) from an .aux file", no_command},
#endif
#ifdef ORVANITE_HAVE_PDF
    {"pdf", "convert an XDV file to PDF", orvanite_cmd_pdf},
#else
    {"pdf", "convert an XDV file to PDF", no_command},
#endif
    {"bundle", "fetch a support file into the cache, or list them anew (`bundle cat NAME`, `bundle check`)",
     orvanite_cmd_bundle},
    {"compile", "compile a LaTeX project to PDF with reruns and BibTeX", orvanite_cmd_compile},
};

void print_help(std::FILE* out) {
    std::fputs("usage: orvanite -X <command> [ARGS...]\n"
               "       orvanite --help\n"
               "\n"
               "Commands:\n",
               out);
    for (const auto& c : commands)
        std::fprintf(out, "  %-8s %s%s\n", c.name, c.summary, c.run ? "" : " (not built in)");
    std::fputs("\nRun `orvanite -X <command> --help` for the options of a command.\n", out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        print_help(stdout);
        return orvanite::exit_success;
    }
    if (argc < 3 || std::strcmp(argv[1], "-X") != 0) {
        print_help(stderr);
        return orvanite::exit_usage;
    }
    std::string_view wanted = argv[2];
    for (const auto& c : commands) {
        if (wanted != c.name) continue;
        if (!c.run) {
            std::fprintf(stderr, "error: the %s engine is not built into this orvanite\n", c.name);
            return orvanite::exit_usage;
        }
        // The command sees its own name as argv[0], then its arguments.
        std::vector<char*> args(argv + 2, argv + argc);
        args.push_back(nullptr);
        // An allocation the system refuses outside the engines' runs (which
        // end on it with an error of their own) ends the command with the
        // same words.
        try {
            return c.run(argc - 2, args.data());
        } catch (const std::bad_alloc&) {
            orvanite::print_error_chain(orvanite::out_of_memory_error());
            return orvanite::exit_failure;
        }
    }
    std::fprintf(stderr, "error: unknown command `%s`; run `orvanite --help` for the list\n", argv[2]);
    return orvanite::exit_usage;
}
