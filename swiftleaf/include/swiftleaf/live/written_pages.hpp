// Which pages a forked copy of an engine has written, read from its page map
// on a thread of its own, and when a copy is scanned again: the list tells
// which pages to fault in ahead of the next keystroke.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <vector>

namespace swiftleaf {

// Most pages faulted into a spare copy ahead of a keystroke: a resumed pass
// writes a few hundred; past this the faulting would cost idle time for
// pages the next pass may not touch.
inline constexpr std::size_t kPrefaultPages = 4096;

// Conversions or keystrokes that resume one snapshot before the pages its
// copy wrote are read again: they write nearly the same pages each time,
// and reading a page map costs the driver milliseconds.
inline constexpr std::size_t kRescanAfter = 4;

namespace live {

// A run of pages: start address and length in bytes.
struct PageRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

// The pages a forked copy `pid` has written since its fork: those of its
// writable private mappings that it maps alone (copied on write, or new).
// At most `max_pages` pages; empty when the process is gone or its page map
// cannot be read. A started engine (generation 0) maps everything alone, so
// ask only about copies.
std::vector<PageRange> written_pages(pid_t pid, std::size_t max_pages);

// `written_pages` on a thread of its own: reading a large engine's page map
// takes milliseconds that a keystroke should not wait for, and the scan
// gives the processor away between pieces of the map, so that the driver's
// thread, woken by a child's answer, never waits for it either. The list only
// advises which pages to fault in ahead of time, so a scan that finds its
// process gone, or busy writing more, does no harm.
class WrittenScan {
public:
    // Starts scanning `pid` unless a scan is still under way (which then
    // goes on alone). False when no scan was started.
    bool start(pid_t pid, std::size_t max_pages);
    // The pages of the last scan once it has ended (without waiting); an
    // empty list is no answer.
    std::optional<std::vector<PageRange>> take();
    bool running() const;
    // Until the scan under way, if any, has ended.
    void wait() const {
        if (scan_.valid()) scan_.wait();
    }

private:
    std::future<std::vector<PageRange>> scan_;
};

// Whether the copy that a conversion or keystroke ran on is scanned for
// the pages it wrote, given the snapshot whose copy was scanned last (none
// yet), the one this copy was made of, and how many ran on copies of that
// one since the scan.
bool scan_due(std::optional<std::size_t> scanned_for, std::size_t resumed, std::size_t since_scan);

// Whether the copy whose pass has just ended is scanned, given the same
// two snapshots: only when no copy of its own snapshot was scanned at its
// keystroke. A keystroke's copy runs on to the document's end, and there
// its page map no longer holds most of what it wrote up to the page its
// keystroke waited for (a key in a 10,000-word paragraph wrote 1,700 pages;
// 400 were left at the end): the end's scan in place of the keystroke's
// left every such keystroke to fault on the other 1,000 again.
bool end_scan_due(std::optional<std::size_t> scanned_for, std::size_t resumed);

// The rescan bookkeeping of one line of copies (the TeX engine's or the
// converter's): which snapshot's copy was scanned last, the copies run of
// it since, and the scans made.
class Rescans {
public:
    // Whether the copy made of the snapshot `resumed` names is scanned.
    bool due(std::size_t resumed) const { return scan_due(scanned_for_, resumed, since_); }
    // Whether such a copy is scanned once its pass has ended.
    bool end_due(std::size_t resumed) const { return end_scan_due(scanned_for_, resumed); }
    // A scan of such a copy was started, or none was.
    void scanned(std::size_t resumed) {
        scanned_for_ = resumed;
        since_ = 0;
        scans_++;
    }
    void passed() { since_++; }
    std::size_t scans() const { return scans_; }

private:
    std::optional<std::size_t> scanned_for_;
    std::size_t since_ = 0;
    std::size_t scans_ = 0;
};

} // namespace live

} // namespace swiftleaf
