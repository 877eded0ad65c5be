// How much memory some work takes at its peak: the work runs in a forked
// copy of the test process, whose peak resident size the kernel reports
// when it ends, so the test's own memory does not count against it.
//
//   auto kib = test_support::peak_kib_of_child([] { (void)read_index(huge); });
//   EXPECT_LT(kib.value_or(0), 256 * 1024);
#pragma once

#include <functional>
#include <optional>

namespace test_support {

// The peak resident size in KiB of a child that ran `work` and returned;
// nothing when the child could not be made or did not end normally (a
// crash, an abort on an exception).
std::optional<long> peak_kib_of_child(const std::function<void()>& work);

} // namespace test_support
