// Cases of a test that this account cannot set up. Playing another user
// (giving a file to another owner, or to a group the account is not in)
// needs root; a file "of the user's own group" needs a group that nobody
// else is in. A test that meets such a case leaves out that case alone,
// runs the rest, and ends as skipped, naming what it left out and why, so
// that the suite passes for an ordinary developer and still says what it
// did not check.
//
// Typical use:
//
//     test_support::SkippedCases skipped;
//     for (const auto& c : cases) {
//         if (c.foreign && !skipped.runs_as_root(c.name)) continue;
//         ...
//     }
//     if (skipped.any()) GTEST_SKIP() << skipped.message();
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Why a case that plays another user does not run here.
inline constexpr std::string_view kNeedsRoot =
    "needs root: only root may give a file to another user or to a group it is not in";
// Why a case that needs a group of the user's own does not run here.
inline constexpr std::string_view kNeedsOwnGroup = "the account's group is shared with others";

bool running_as_root();
// Whether `gid` is a group of the user's own: named after the user, with
// no other member listed (as systems that give each user a private group
// make them). A shared group such as "users" is not.
bool group_of_user_alone(gid_t gid);

class SkippedCases {
public:
    // Whether the case `name` runs: when it `can`; otherwise it is noted
    // with the reason `why`.
    bool runs(std::string_view name, bool can, std::string_view why);
    // Whether a case that plays another user runs: only as root.
    bool runs_as_root(std::string_view name) { return runs(name, running_as_root(), kNeedsRoot); }
    // Whether a case that makes a file writable by the user's own group (the
    // group new files get) runs: only when nobody else is in that group.
    bool runs_with_own_group(std::string_view name);
    bool any() const { return !left_out_.empty(); }
    // Every case left out, with its reason, and the account that ran.
    std::string message() const;

private:
    std::vector<std::string> left_out_;
};

} // namespace test_support
