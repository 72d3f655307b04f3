/*
 * Checks the span reader against small real files while a hook counts the reads made on them. One
 * test follows the order, digests and look-ahead limit of a sound plan; the other drives a short
 * file and a plan with a gap, both with and without reading ahead.
 */
#include "vellox/creation/local_executor/span_reader.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::write_file;
using testing::StrEq;
using testing::ThrowsMessage;
using vellox::errors::IntegrityError;
using vellox::local_executor::detail::SpanReader;
using vellox::safetensors::FileSpan;

std::string text_of(const base::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Counts the reads of files whose path holds `name`, on any thread, until cleared.
class ReadCounter {
 public:
  // The hook holds `this`, so the destructor has to remove it before the counter goes away.
  explicit ReadCounter(const std::string& name) {
    base::inject_fs_fault({.operation = base::FsOperation::Read,
                           .path_contains = name,
                           .action = [this](std::string_view) { ++reads; },
                           .every = true});
  }
  ~ReadCounter() { base::clear_fs_faults(); }
  std::atomic<int> reads = 0;
};

// Polls for up to about 5 seconds (500 waits of 10 ms), then gives the condition a last look.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(SpanReader, HandsOutSpansInOrderAndFeedsTheDigestsAsOneReadingWould) {
  TempDir dir;
  const fs::path path = dir.path() / "source.bin";
  write_file(path,
             "aaaa"
             "bbbbbb"
             "cc"
             "ddd");
  // The middle two spans form one tensor, bytes 4 to 12, so its digest must equal that of
  // "bbbbbbcc".
  const std::vector<FileSpan> spans{
      {0, 4, std::nullopt}, {4, 6, "t"}, {10, 2, "t"}, {12, 3, std::nullopt}};
  const base::UniqueFd fd = base::open_file(path, O_RDONLY);
  ReadCounter counter("source.bin");
  base::Sha256 file_hash;
  base::Sha256 tensor_hash;
  {
    SpanReader reader(fd.get(), path, spans, {nullptr, &tensor_hash, &tensor_hash, nullptr},
                      file_hash);
    EXPECT_EQ(text_of(reader.next().bytes), "aaaa");
    // Two spans ahead, not more.
    reader.read_ahead(2, 1 << 20);
    // One read by `next` plus two ahead makes three.
    ASSERT_TRUE(wait_for([&] { return counter.reads == 3; }));
    // Leaves time for a read beyond the budget to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(counter.reads, 3);
    reader.pause();
    const SpanReader::Span second = reader.next();
    EXPECT_EQ(text_of(second.bytes), "bbbbbb");
    EXPECT_EQ(second.digest, base::sha256_hex(base::as_bytes(std::string_view("bbbbbb"))));
    EXPECT_EQ(text_of(reader.next().bytes), "cc");
    EXPECT_EQ(counter.reads, 3);  // paused: the last span is read when it is asked for
    EXPECT_EQ(text_of(reader.next().bytes), "ddd");
    EXPECT_EQ(counter.reads, 4);
  }
  // The digests are finished only after the last span was handed out and the reader, with its
  // thread, is gone.
  EXPECT_EQ(file_hash.finish_hex(),
            base::sha256_hex(base::as_bytes(std::string_view("aaaabbbbbbccddd"))));
  EXPECT_EQ(tensor_hash.finish_hex(),
            base::sha256_hex(base::as_bytes(std::string_view("bbbbbbcc"))));
}

TEST(SpanReader, AFailedSpanIsToldInItsTurnAndNothingIsReadAfterIt) {
  TempDir dir;
  const fs::path path = dir.path() / "source.bin";
  write_file(path, std::string(10, 'x'));
  struct Case {
    const char* name;
    std::vector<FileSpan> spans;
    std::string error;
  };
  // The file holds 10 bytes. In "short" the second span would end at 12; in "gap" it starts at 5
  // although the first ended at 4. Each plan has a third span that must stay unread.
  for (const Case& c : std::vector<Case>{
           {"short",
            {{0, 4, {}}, {4, 8, {}}, {12, 2, {}}},
            "source changed while archiving: " + path.string()},
           {"gap",
            {{0, 4, {}}, {5, 5, {}}, {10, 1, {}}},
            "tensor-aware span plan is not contiguous"},
       }) {
    for (const bool ahead : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ahead ? " read ahead" : ""));
      const base::UniqueFd fd = base::open_file(path, O_RDONLY);
      ReadCounter counter("source.bin");
      base::Sha256 file_hash;
      SpanReader reader(fd.get(), path, c.spans, {}, file_hash);
      // The budget exceeds the whole plan, so only the failure can stop the thread.
      if (ahead) reader.read_ahead(10, 1 << 20);
      EXPECT_EQ(reader.next().bytes.size(), 4u);
      // Even when the failure was met ahead of time, the good first span comes out before it.
      EXPECT_THAT([&] { reader.next(); }, ThrowsMessage<IntegrityError>(StrEq(c.error)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The short span fails during its read, which is counted, giving 2; the gap is refused
      // before reading, leaving 1.
      EXPECT_EQ(counter.reads, c.error.starts_with("source") ? 2 : 1);
    }
  }
}

}  // namespace
