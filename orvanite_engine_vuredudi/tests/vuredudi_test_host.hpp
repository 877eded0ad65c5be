// The host pieces every converter test harness needs: a status reporter that
// keeps what a run reports, and hooks that hand the run a provider (both the
// shared test doubles).
#pragma once

#include "test_support/memory_io.hpp"
#include "test_support/recording_status.hpp"

namespace vddtest {

using CapturingStatus = test_support::RecordingStatus;
using test_support::ProviderHooks;

} // namespace vddtest
