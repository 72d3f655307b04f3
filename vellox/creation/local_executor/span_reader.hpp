// The spans of one source file, read and hashed in file order, each exactly once: on the creating
// thread as each span is asked for, or, while a batch encodes, ahead of it on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/safetensors.hpp"

namespace vellox::local_executor::detail {

class SpanReader {
 public:
  struct Span {
    base::Bytes bytes;
    std::string digest;  // SHA-256 of `bytes`, hexadecimal
  };

  // Reads `spans` from the open file `fd` (named `source` in messages) from offset 0 on. Every span
  // read feeds `file_hash` and, when `tensor_hashes[i]` is set, the running digest of the tensor
  // span i belongs to. The caller keeps all of them alive, and touches none of the digests until
  // the last span has been handed out.
  SpanReader(int fd, std::filesystem::path source, const std::vector<safetensors::FileSpan>& spans,
             std::vector<base::Sha256*> tensor_hashes, base::Sha256& file_hash);
  ~SpanReader();
  SpanReader(const SpanReader&) = delete;
  SpanReader& operator=(const SpanReader&) = delete;

  // The next span in file order, read now unless it was read ahead. Throws what reading it threw:
  // IntegrityError "tensor-aware span plan is not contiguous" for a span that does not start where
  // the one before it ended, "source changed while archiving: " + the source when it reads short,
  // and the file system's errors. Nothing is read after a span that failed.
  Span next();

  // Lets the reader's own thread read up to `spans` spans and about `bytes` bytes (one span more at
  // most) ahead of `next`, until `pause`.
  void read_ahead(std::size_t spans, std::uint64_t bytes);
  // Stops reading ahead; returns once a read in progress has ended.
  void pause();

 private:
  struct Item {
    Span span;
    std::exception_ptr error;
  };
  Item read(std::size_t index);  // only one caller at a time, in index order
  void run_ahead();

  int fd_;
  std::filesystem::path source_;
  const std::vector<safetensors::FileSpan>& spans_;
  std::vector<base::Sha256*> tensor_hashes_;
  base::Sha256& file_hash_;
  std::uint64_t position_ = 0;  // where the next span must start

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> ready_;         // read ahead, in file order
  std::uint64_t ready_bytes_ = 0;  // held in `ready_`
  std::size_t span_budget_ = 0;    // how far the thread may read ahead; 0 while paused
  std::uint64_t byte_budget_ = 0;
  std::size_t next_read_ = 0;  // index of the next span to read
  bool reading_ = false;       // a span is being read
  bool halted_ = false;        // a span failed: nothing more is read
  bool stop_ = false;
  std::jthread thread_;  // started by the first read_ahead
};

}  // namespace vellox::local_executor::detail
