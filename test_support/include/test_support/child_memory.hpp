// How much memory some work takes at its peak: the work runs in a forked
// copy of the test process, whose peak resident size the kernel reports
// when it ends, so the test's own memory does not count against it. A
// process that goes on running (a server under test) is read as it runs.
//
//   auto kib = test_support::peak_kib_of_child([] { (void)read_index(huge); });
//   EXPECT_LT(kib.value_or(0), 256 * 1024);
//   auto peak = test_support::status_kib(server_pid, "VmHWM");
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace test_support {

// The peak resident size in KiB of a child that ran `work` and returned;
// nothing when the child could not be made or did not end normally (a
// crash, an abort on an exception).
std::optional<long> peak_kib_of_child(const std::function<void()>& work);

// A "Vm..." line of the status of the running process `pid` ("VmHWM", its
// peak resident size so far; "VmRSS"; "VmSize"), in KiB; nothing when the
// process or the line is not there.
std::optional<uint64_t> status_kib(pid_t pid, std::string_view key);

} // namespace test_support
