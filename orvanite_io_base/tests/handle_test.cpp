// Input and output handles: pushed-back bytes, seeks and the digest rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "orvanite/io.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvanite;
namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

DigestData sha(std::string_view s) { return digest::of_bytes(bytes_of(s)); }

InputHandle memory_input(std::string_view contents) {
    return InputHandle("mem", std::make_unique<MemorySource>(contents));
}

// A sink that takes nothing.
class StuckSink final : public OutputSink {
public:
    // Reports success with zero bytes, the case in which a careless write loop would spin forever.
    Expected<std::size_t> write(std::span<const uint8_t>) override { return std::size_t{0}; }
    Expected<void> flush() override { return {}; }
};

// A sink that takes at most three bytes per call.
class TrickleSink final : public OutputSink {
public:
    std::string got;
    Expected<std::size_t> write(std::span<const uint8_t> b) override {
        // Short writes are legal for a sink, so callers must look at the count and offer the rest
        // again.
        std::size_t n = std::min<std::size_t>(3, b.size());
        got.append(reinterpret_cast<const char*>(b.data()), n);
        return n;
    }
    Expected<void> flush() override { return {}; }
};

// Zero bytes without end, like a device.
class EndlessSource final : public InputFeatures {
public:
    // Fills the whole buffer on each call and so never returns the 0 that marks the end. Code that
    // reads on until the end would hang here.
    Expected<std::size_t> read(std::span<uint8_t> buffer) override {
        std::fill(buffer.begin(), buffer.end(), uint8_t{0});
        return buffer.size();
    }
    Expected<uint64_t> get_size() override { return OrvaniteIoError::not_sizeable(); }
    Expected<uint64_t> try_seek(SeekFrom) override { return OrvaniteIoError::not_seekable(); }
    Expected<std::optional<int64_t>> get_unix_mtime() override { return std::optional<int64_t>{}; }
};

} // namespace

TEST(InputHandle, closing_an_endless_stream_stops_and_reports_no_digest) {
    InputHandle h("endless", std::make_unique<EndlessSource>());
    // A handle that was never read has no digest in any case, so this read is needed for the
    // missing digest to say something about the endless stream.
    ASSERT_TRUE(h.getc());
    ASSERT_TRUE(h.scan_remainder());
    // Taking the name and digest needs an rvalue: it uses up the handle, which must not be used
    // afterwards.
    auto [name, digest] = std::move(h).into_name_digest();
    EXPECT_EQ(name, "endless");
    EXPECT_FALSE(digest.has_value());
}

TEST(InputHandle, getc_and_ungetc_replay_bytes_and_digest_once) {
    auto h = memory_input("\xb0\xb1\xb2");
    auto first = h.getc();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 0xb0);
    // 0xb0 is handed out twice from here on but may enter the digest once; otherwise the final
    // comparison with three bytes would fail.
    ASSERT_TRUE(h.ungetc(*first));
    for (int expected : {0xb0, 0xb1, 0xb2}) {
        auto b = h.getc();
        ASSERT_TRUE(b);
        EXPECT_EQ(*b, expected);
    }
    // This failed read also shows the handle that the data is over, so no scan_remainder is needed
    // before the digest is taken.
    auto end = h.getc();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "EOF in getc");
    EXPECT_EQ(end.error().io_kind(), IoKind::UnexpectedEof);
    auto [name, digest] = std::move(h).into_name_digest();
    EXPECT_EQ(name, "mem");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sha("\xb0\xb1\xb2"));
}

TEST(InputHandle, pushed_back_byte_leads_a_multi_byte_read) {
    auto h = memory_input("abcdef");
    uint8_t buf[3];
    ASSERT_TRUE(h.read(std::span<uint8_t>(buf, 1)));
    ASSERT_TRUE(h.ungetc('a'));
    // The pushed-back 'a' fills the first place and "bc" comes from the source. A count of 1, with
    // just the pushed-back byte, would be a legal short read elsewhere but is ruled out here.
    auto n = h.read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(std::string(buf, buf + 3), "abc");
    // Hashes the unread "def"; the digest stands for the whole input and not for the part that was
    // used.
    ASSERT_TRUE(h.scan_remainder());
    EXPECT_EQ(*std::move(h).into_name_digest().second, sha("abcdef"));
}

TEST(InputHandle, second_ungetc_fails_and_keeps_the_first) {
    auto h = memory_input("xyz");
    ASSERT_TRUE(h.getc());
    // 'P' is not the byte that was read ('x'): the handle returns what it was given and does not
    // compare it with the source.
    ASSERT_TRUE(h.ungetc('P'));
    auto again = h.ungetc('Q');
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "internal problem: cannot ungetc() more than once in a row");
    // There is room for one byte, and the refused 'Q' must not overwrite it.
    EXPECT_EQ(*h.getc(), 'P');
}

TEST(InputHandle, position_query_accounts_for_pushed_back_byte) {
    auto h = memory_input("0123456789");
    uint8_t buf[4];
    ASSERT_TRUE(h.read_exact(buf));
    ASSERT_TRUE(h.ungetc('3'));
    // The source stands at 4, but the reader still has '3' ahead, so the answer is 4 - 1 = 3.
    auto pos = h.try_seek(SeekFrom::from_current(0));
    ASSERT_TRUE(pos);
    EXPECT_EQ(*pos, 3u);
    EXPECT_EQ(*h.getc(), '3'); // the query kept the byte
    // Asking for the position moves nothing and must not cost the handle its digest.
    EXPECT_FALSE(h.did_unhandled_seek());
}

TEST(InputHandle, digest_rules_at_close) {
    const std::string contents = "The quick brown fox jumps over the lazy dog";
    struct Case {
        const char* what;
        // A plain function pointer is enough since the lambdas capture nothing. A failed ASSERT
        // inside one leaves just that lambda, and the loop goes on to its digest check.
        void (*act)(InputHandle&);
        bool read_only;
        std::optional<DigestData> expected;
    };
    const Case cases[] = {
        {"rewind then full read: whole file, not the prefix twice",
         [](InputHandle& h) {
             uint8_t b[10];
             ASSERT_TRUE(h.read_exact(b));
             // Going back to the start has to restart the hash. Without that, it would cover the
             // first 10 bytes and then the whole text again.
             ASSERT_TRUE(h.try_seek(SeekFrom::from_start(0)));
             ASSERT_TRUE(h.read_exact(b));
             ASSERT_TRUE(h.scan_remainder());
         },
         false, sha(contents)},
        {"partial read then close: the rest is scanned",
         [](InputHandle& h) {
             uint8_t b[10];
             ASSERT_TRUE(h.read_exact(b));
             ASSERT_TRUE(h.scan_remainder());
         },
         false, sha(contents)},
        {"seek to 5 after reading: no digest",
         [](InputHandle& h) {
             uint8_t b[10];
             ASSERT_TRUE(h.read_exact(b));
             // After bytes 0 to 9 the reading goes on at 5, so what was hashed is no longer the
             // file in order. The handle then gives no digest rather than a wrong one.
             ASSERT_TRUE(h.try_seek(SeekFrom::from_start(5)));
             ASSERT_TRUE(h.scan_remainder());
         },
         false, std::nullopt},
        {"never read: no digest though scanned", [](InputHandle& h) { ASSERT_TRUE(h.scan_remainder()); }, false,
         std::nullopt},
        {"read-only: never a digest",
         [](InputHandle& h) {
             uint8_t b[10];
             ASSERT_TRUE(h.read_exact(b));
             ASSERT_TRUE(h.scan_remainder());
         },
         true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto src = std::make_unique<MemorySource>(contents);
        // Both kinds of handle run the same kind of actions; the read-only one differs in the
        // answer at close, even when its data was read to the end.
        InputHandle h =
            c.read_only ? InputHandle::new_read_only("n", std::move(src)) : InputHandle("n", std::move(src));
        c.act(h);
        EXPECT_EQ(std::move(h).into_name_digest().second, c.expected);
    }
}

TEST(InputHandle, read_exact_reports_short_data) {
    // Four bytes for a buffer of ten: running out part of the way is an error, whereas a plain
    // read would return the shorter count.
    auto h = memory_input("abcd");
    uint8_t buf[10];
    auto r = h.read_exact(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
    EXPECT_EQ(r.error().io_kind(), IoKind::UnexpectedEof);
}

TEST(MemorySource, seeks_and_refuses_negative_or_overflowing_targets) {
    MemorySource m(std::string_view("0123456789"));
    // The three seeks build on one another: 10 - 3 = 7, then 7 - 2 = 5, then 50 whatever came
    // before.
    EXPECT_EQ(*m.try_seek(SeekFrom::from_end(-3)), 7u);
    EXPECT_EQ(*m.try_seek(SeekFrom::from_current(-2)), 5u);
    EXPECT_EQ(*m.try_seek(SeekFrom::from_start(50)), 50u); // past the end is allowed
    uint8_t b[4];
    // Beyond the end there is nothing to read, which counts as end of data and not as an error.
    EXPECT_EQ(*m.read(b), 0u);
    ASSERT_TRUE(m.try_seek(SeekFrom::from_start(4)));
    // Both targets come to -1: 4 - 5 from the current position and 10 - 11 from the end. A refused
    // seek must leave the position at 4.
    for (SeekFrom bad : {SeekFrom::from_current(-5), SeekFrom::from_end(-11)}) {
        auto r = m.try_seek(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid seek to a negative or overflowing position");
        EXPECT_EQ(m.position(), 4u);
    }
    ASSERT_TRUE(m.try_seek(SeekFrom::from_start(UINT64_MAX)));
    // The sum would wrap round to 0 in 64 bits and look like a valid rewind, so the overflow has
    // to be detected before the position is stored.
    auto over = m.try_seek(SeekFrom::from_current(1));
    ASSERT_FALSE(over);
    EXPECT_EQ(m.position(), UINT64_MAX);
}

TEST(FileSource, relative_seek_counts_from_the_reader_not_the_buffer) {
    TempDir dir;
    auto path = dir.write("f", "0123456789abcdef");
    auto src = FileSource::open(path);
    ASSERT_TRUE(src);
    uint8_t b[3];
    // The outer star unwraps the count, the inner one the opened source. Opening and reading can
    // fail separately.
    ASSERT_EQ(*(*src)->read(b), 3u); // the buffer now holds the whole file
    // The reader is at 3, so two further on is 5. Counting from the file descriptor, which has
    // already run to 16, would give 18.
    auto pos = (*src)->try_seek(SeekFrom::from_current(2));
    ASSERT_TRUE(pos);
    EXPECT_EQ(*pos, 5u);
    ASSERT_EQ(*(*src)->read(std::span<uint8_t>(b, 1)), 1u);
    EXPECT_EQ(b[0], '5');
    EXPECT_EQ(*(*src)->get_size(), 16u);
    auto mtime = (*src)->get_unix_mtime();
    ASSERT_TRUE(mtime);
    ASSERT_TRUE(mtime->has_value());
    EXPECT_GT(**mtime, 0);
}

TEST(OutputHandle, digest_covers_accepted_bytes_and_write_all_loops) {
    auto sink = std::make_unique<TrickleSink>();
    // The handle takes over the sink; this borrowed pointer is good for as long as the handle
    // keeps it, and its last use comes before the handle is consumed.
    TrickleSink* raw = sink.get();
    OutputHandle h("out", std::move(sink));
    // Eleven bytes at three per call take four writes of 3, 3, 3 and 2.
    ASSERT_TRUE(h.write_all(std::string_view("hello world")));
    EXPECT_EQ(raw->got, "hello world");
    // A single write does not loop, so one '!' stays behind. The digest must follow the returned
    // count and take in three of them, not the four offered.
    auto n = h.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("!!!!"), 4));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    auto [name, digest] = std::move(h).into_name_digest();
    EXPECT_EQ(name, "out");
    EXPECT_EQ(digest, sha("hello world!!!"));
}

TEST(OutputHandle, write_all_to_a_stuck_sink_fails) {
    OutputHandle h("out", std::make_unique<StuckSink>());
    auto r = h.write_all(std::string_view("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to write whole buffer");
    EXPECT_EQ(r.error().io_kind(), IoKind::WriteZero);
    // With nothing to write, no progress is needed, so the same sink that fails for one byte
    // succeeds here.
    EXPECT_TRUE(h.write_all(std::string_view("")));
}

TEST(InputHandle, mixed_getc_read_and_seeks_keep_the_reader_position) {
    std::string contents;
    // The byte at position i is the digit i % 10, so each value read below also shows where the
    // reader stood.
    for (int i = 0; i < 10000; ++i) contents.push_back(static_cast<char>('0' + i % 10));
    TempDir dir;
    auto path = dir.write("long", contents);
    // The file source reads ahead into a buffer and the memory source does not have to; the handle
    // must give the same positions over both.
    for (bool from_file : {true, false}) {
        SCOPED_TRACE(from_file ? "file" : "memory");
        std::unique_ptr<InputFeatures> src;
        if (from_file) src = std::move(*FileSource::open(path));
        else src = std::make_unique<MemorySource>(contents);
        InputHandle h("long", std::move(src));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(*h.getc(), '0' + i);
        EXPECT_EQ(*h.try_seek(SeekFrom::from_current(0)), 3u);
        uint8_t two[2];
        ASSERT_TRUE(h.read_exact(two));
        EXPECT_EQ(two[0], '3');
        EXPECT_EQ(two[1], '4');
        ASSERT_TRUE(h.ungetc('4'));
        // Five bytes were taken and one was put back, so the reader is at 4 and the next getc
        // returns '4' again.
        EXPECT_EQ(*h.try_seek(SeekFrom::from_current(0)), 4u);
        EXPECT_EQ(*h.getc(), '4');
        // The '4' has been read once more, which puts the reader at 5; one further is 6. A
        // pushed-back byte that was still counted would shift this by one.
        EXPECT_EQ(*h.try_seek(SeekFrom::from_current(1)), 6u);
        EXPECT_EQ(*h.getc(), '6');
        // Position 9998 holds '8' and 9999 holds '9', so the third getc after this must meet the
        // end.
        EXPECT_EQ(*h.try_seek(SeekFrom::from_end(-2)), 9998u);
        EXPECT_EQ(*h.getc(), '8');
        EXPECT_EQ(*h.getc(), '9');
        EXPECT_FALSE(h.getc());
        // After a rewind a byte-wise read of everything gives the full digest.
        ASSERT_TRUE(h.try_seek(SeekFrom::from_start(0)));
        std::string again;
        for (auto b = h.getc(); b; b = h.getc()) again.push_back(static_cast<char>(*b));
        EXPECT_EQ(again, contents);
        EXPECT_TRUE(h.did_unhandled_seek()); // the earlier seeks still count
    }
    // Without stray seeks, byte-wise reading then closing gives the digest.
    InputHandle clean("long", std::make_unique<MemorySource>(contents));
    // Stops half way: 5000 bytes are hashed through getc and the other 5000 by the scan, and the
    // two parts must join into one digest.
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(clean.getc());
    ASSERT_TRUE(clean.scan_remainder());
    EXPECT_EQ(std::move(clean).into_name_digest().second, sha(contents));
}

// Contents held in memory for good, counting the reads that reach them.
class HeldSource final : public InputFeatures {
public:
    // The counter belongs to the test and is held by reference, because the source itself
    // disappears into the handle. It must outlive the source.
    explicit HeldSource(std::string_view s, int& reads) : bytes_(bytes_of(s)), reads_(reads) {}
    Expected<std::size_t> read(std::span<uint8_t> buffer) override {
        reads_++;
        // at_ never exceeds the size, as it grows by at most what is left, so the subtraction
        // cannot wrap. At the end n is 0, the normal sign of end of data.
        std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
        at_ += n;
        return n;
    }
    // The view points into bytes_ and is good for as long as this source lives. It covers the
    // whole contents, whatever has been read so far.
    std::span<const uint8_t> held_contents() const override { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    std::size_t at_ = 0;
    int& reads_;
};

TEST(InputHandleTest, a_read_only_handle_on_held_contents_closes_without_reading_the_rest) {
    std::string contents(5000, 'x');
    int reads = 0;
    auto h = InputHandle::new_read_only("font", std::make_unique<HeldSource>(contents, reads), origin_filesystem);
    EXPECT_EQ(h.held_contents().size(), contents.size());
    ASSERT_TRUE(h.getc());
    // Taken after getc, which may itself have read from the source; what counts is that the scan
    // adds nothing to it.
    int before = reads;
    // A read-only handle gives no digest, and its contents are in memory already, so reading the
    // rest would serve no purpose.
    ASSERT_TRUE(h.scan_remainder());
    EXPECT_EQ(reads, before);
    EXPECT_FALSE(std::move(h).into_name_digest().second);

    // A handle that reports a digest still reads to the end for it.
    reads = 0;
    InputHandle digested("aux", std::make_unique<HeldSource>(contents, reads));
    // Without a first read the handle would have no digest to give, held contents or not.
    ASSERT_TRUE(digested.getc());
    ASSERT_TRUE(digested.scan_remainder());
    EXPECT_EQ(std::move(digested).into_name_digest().second, sha(contents));
}
