/* Shared pieces of the math tests: an INITEX setup with plain TeX's math
 * fonts (cmr, cmmi, cmsy at 10, 7 and 5pt and cmex10 in families 0 to 3),
 * plain's math spacing and delimiter parameters, and helpers that find the
 * display of one \showbox in the transcript. */
#pragma once

#include <string>

#include "typeset_lists_harness.h"

namespace ovtest {

inline const char *math_preamble()
{
    return "\\catcode`\\$=3 \\catcode`\\&=4 \\catcode`\\_=8\n"
           "\\font\\tenrm=cmr10 \\font\\sevenrm=cmr7 \\font\\fiverm=cmr5\n"
           "\\font\\teni=cmmi10 \\font\\seveni=cmmi7 \\font\\fivei=cmmi5\n"
           "\\font\\tensy=cmsy10 \\font\\sevensy=cmsy7 \\font\\fivesy=cmsy5\n"
           "\\font\\tenex=cmex10\n"
           "\\skewchar\\teni='177 \\skewchar\\seveni='177 \\skewchar\\fivei='177\n"
           "\\textfont0=\\tenrm \\scriptfont0=\\sevenrm \\scriptscriptfont0=\\fiverm\n"
           "\\textfont1=\\teni \\scriptfont1=\\seveni \\scriptscriptfont1=\\fivei\n"
           "\\textfont2=\\tensy \\scriptfont2=\\sevensy \\scriptscriptfont2=\\fivesy\n"
           "\\textfont3=\\tenex \\scriptfont3=\\tenex \\scriptscriptfont3=\\tenex\n"
           "\\thinmuskip=3mu \\medmuskip=4mu plus 2mu minus 4mu \\thickmuskip=5mu plus 5mu\n"
           "\\scriptspace=0.5pt \\delimiterfactor=901 \\delimitershortfall=5pt\n"
           "\\nulldelimiterspace=1.2pt\n"
           "\\mathcode`+=\"202B \\mathcode`==\"303D \\mathcode`(=\"4028 \\mathcode`)=\"5029\n"
           "\\delcode`(=\"028300 \\delcode`)=\"029301 \\delcode`|=\"26A30C \\delcode`.=0\n";
}

/* One INITEX run of `body` with the math fonts set up. */
inline TexRun run_math(const std::string &body) { return run_lists(std::string(math_preamble()) + body); }

/* The transcript from the first "> \box" display at or after `from`, up to
 * the "! OK." that ends it. */
inline std::string box_display(const std::string &log, std::size_t from = 0)
{
    std::size_t a = log.find("> \\box", from);
    if (a == std::string::npos)
        return std::string();
    std::size_t b = log.find("! OK.", a);
    return log.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

/* Whether every piece occurs in `text`, in order. */
inline ::testing::AssertionResult contains_in_order(const std::string &text, const std::vector<std::string> &pieces)
{
    std::size_t at = 0;
    for (const auto &p : pieces) {
        std::size_t k = text.find(p, at);
        if (k == std::string::npos)
            return ::testing::AssertionFailure() << "missing `" << p << "' in:\n" << text;
        at = k + p.size();
    }
    return ::testing::AssertionSuccess();
}

} // namespace ovtest
