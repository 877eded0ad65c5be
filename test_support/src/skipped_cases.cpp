// The account a test runs as, and the cases it leaves out for it.
#include "test_support/skipped_cases.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace test_support {

bool running_as_root() { return ::geteuid() == 0; }

// True when the group bears the effective user's name and its member list names nobody else. A
// failed lookup counts as false, so the case is left out.
bool group_of_user_alone(gid_t gid) {
    const passwd* pw = ::getpwuid(::geteuid());
    if (!pw || !pw->pw_name) return false;
    // Copied, since the passwd record is in storage the library may reuse.
    const std::string user = pw->pw_name;
    const group* gr = ::getgrgid(gid);
    if (!gr || !gr->gr_name || user != gr->gr_name) return false;
    for (char** m = gr->gr_mem; m && *m; ++m)
        if (user != *m) return false;
    return true;
}

// Gives `can` back for the test to branch on; a refused case is kept with its reason for
// message().
bool SkippedCases::runs(std::string_view name, bool can, std::string_view why) {
    if (!can) left_out_.push_back(std::string(name) + " (" + std::string(why) + ")");
    return can;
}

bool SkippedCases::runs_with_own_group(std::string_view name) {
    return runs(name, group_of_user_alone(::getegid()), kNeedsOwnGroup);
}

std::string SkippedCases::message() const {
    std::string text = "left out as uid " + std::to_string(::geteuid()) + ":";
    for (const auto& c : left_out_) text += "\n  " + c;
    return text;
}

} // namespace test_support
