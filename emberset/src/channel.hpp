// The engine's end of the channel (descriptor 3): writing requests, reading
// replies, coalescing output, and the snapshot fork. Any failure of the
// channel ends the process at once with status 0: a closed channel is the
// driver's way of ending an engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emberset {

[[noreturn]] void gone();
[[noreturn]] void stop(const std::string& message);

void greet();
uint32_t next_id();

struct Opened {
    uint32_t id;
    std::optional<std::string> local_path; // set when the driver named a local file
};
// "OPRD"/"OPWR" for `name` under a fresh id; none when not available.
std::optional<Opened> open_file(bool for_write, std::string_view name);

struct KnownEntry {
    std::string name, path; // empty path: the name does not exist
};
struct ReadAnswer {
    enum class Kind { Data, Fork, Known } kind;
    std::string data;
    std::vector<KnownEntry> known;
};
ReadAnswer read_request(uint32_t id, uint64_t position, uint32_t size);
uint64_t size_of(uint32_t id);
int64_t mtime_of(uint32_t id);
void close_file(uint32_t id);
// Output bytes for one file, coalesced until another file, another request
// or more than 64 KiB pending.
void append(uint32_t id, std::string_view bytes);
void flush();
// From now on writes go as "WRIT", which the driver does not answer.
void unanswered_writes();
// "ENDP"; the "RERN" early flag, or none when the driver ends the loop.
std::optional<bool> end_pass(bool ok, uint64_t carried);
void told(uint32_t kind, std::string_view text);

// The snapshot handover: fork a paused copy (the snapshot) on a new channel;
// this process carries on as the running engine. The copy waits until the
// driver resumes it, which it does by asking it for a copy of its own and
// resuming that one, so the snapshot itself stays paused and reusable.
void fork_snapshot();
// Called before each copy is forked (the engine's own preparation).
void before_fork(void (*hook)());

// Profiling counters of opens and reads (EMBERSET_PROFILE).
struct IoProfile {
    uint64_t open_ns = 0, read_ns = 0;
    uint32_t opens = 0;
};
IoProfile& io_profile();
bool profiling_on();

} // namespace emberset
