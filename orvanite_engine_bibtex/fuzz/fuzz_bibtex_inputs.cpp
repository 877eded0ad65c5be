// Fuzz target: whole BibTeX jobs whose .aux and .bib files are arbitrary
// bytes (the input split at its first 0x01 byte), run with a fixed style
// that sends every field through the name, case, purify, width and prefix
// built-ins. The style has no loops, so every input must end in a .bbl or a
// report, never in a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mem_io.hpp"

namespace {

const char *const style = R"(ENTRY{author title}{}{label}
FUNCTION{show}
{ duplicate$ missing$
    { pop$ "" }
    { duplicate$ num.names$ int.to.str$ swap$
      duplicate$ #1 "{ff~}{vv~}{ll}{, jj}" format.name$ swap$
      duplicate$ #2 "{f.~}{vv{ }}{ll{ }}{jj}" format.name$ swap$
      duplicate$ "t" change.case$ swap$
      duplicate$ purify$ swap$
      duplicate$ width$ int.to.str$ swap$
      duplicate$ text.length$ int.to.str$ swap$
      #3 text.prefix$ * * * * * * *
      add.period$ #2 #50 substring$
    }
  if$
}
FUNCTION{article}
{ cite$ write$ type$ write$
  author show write$ title show write$ crossref show write$
  newline$
}
FUNCTION{default.type}{ article }
MACRO{jan}{"January"}
READ
ITERATE{call.type$}
FUNCTION{pre}{ preamble$ write$ newline$ }
EXECUTE{pre}
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t split = input.find('\x01');
    orvanite::bibtex::testing::MemIo io;
    io.files["f.bst"] = style;
    io.files["f.aux"] = split == std::string::npos ? input : input.substr(0, split);
    io.files["d.bib"] = split == std::string::npos ? std::string() : input.substr(split + 1);
    (void)orvanite::bibtex::testing::run_job(io, "f.aux");
    // Shows what one input did when replaying a case by hand.
    if (std::getenv("BIBTEX_FUZZ_SHOW"))
        std::printf("%s\n----\n%s", io.outputs["f.bbl"].c_str(), io.outputs["f.blg"].c_str());
    return 0;
}
