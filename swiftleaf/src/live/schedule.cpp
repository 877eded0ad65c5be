// Scheduling advice for the session's processes (schedule.hpp).
#include "swiftleaf/live/schedule.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace swiftleaf::live {

namespace {

// The kernel's `struct sched_attr` in its first layout (48 bytes), which
// every kernel with the call accepts; declared here, as the C library's
// headers differ in whether they have it.
struct SchedAttr {
    uint32_t size = sizeof(SchedAttr);
    uint32_t policy = 0;
    uint64_t flags = 0;
    int32_t nice = 0;
    uint32_t priority = 0;
    uint64_t runtime = 0;
    uint64_t deadline = 0;
    uint64_t period = 0;
};
static_assert(sizeof(SchedAttr) == 48);

constexpr uint64_t kResetOnFork = 0x01; // SCHED_FLAG_RESET_ON_FORK

bool get_attr(pid_t task, SchedAttr& attr) {
    return ::syscall(SYS_sched_getattr, task, &attr, sizeof attr, 0) == 0;
}

thread_local int t_prompt_depth = 0;

} // namespace

Schedule schedule_for(Role role, bool key_waits) {
    switch (role) {
    // Its background work (settling, building ahead) runs as any other
    // program's; what it starts is made the session's own explicitly.
    case Role::Driver: return Schedule{key_waits, true};
    case Role::Session: return Schedule{true, false};
    }
    return {};
}

void apply(pid_t task, Schedule schedule) {
    SchedAttr attr;
    if (!get_attr(task, attr)) return;
    // Real-time or deadline policies are the user's own choice.
    if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return;
    SchedAttr want;
    want.policy = attr.policy;
    // An ordinary user may raise a nice value, never lower it again.
    want.nice = attr.nice;
    want.runtime = schedule.prompt ? kPromptSliceNs : 0;
    // Once set, the flag stays (an ordinary user cannot clear it).
    want.flags = schedule.forks_default || (attr.flags & kResetOnFork) ? kResetOnFork : 0;
    (void)::syscall(SYS_sched_setattr, task, &want, 0);
}

uint64_t slice_of(pid_t task) {
    SchedAttr attr;
    return get_attr(task, attr) ? attr.runtime : 0;
}

PromptScope::PromptScope() {
    if (t_prompt_depth++ == 0) apply(0, schedule_for(Role::Driver, true));
}

PromptScope::~PromptScope() {
    if (--t_prompt_depth == 0) apply(0, schedule_for(Role::Driver, false));
}

} // namespace swiftleaf::live
