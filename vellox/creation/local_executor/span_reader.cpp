/*
 * Reads a file's spans one at a time in index order, on the thread calling `next` or on the
 * reader's own. Either thread claims an index and sets `reading_` under the mutex, then reads
 * unlocked; while that flag stands no other read starts, so the position and running digests need
 * no lock of their own. Spans read ahead pass through `ready_`, and a failure travels the same way
 * as a stored exception.
 */
#include "vellox/creation/local_executor/span_reader.hpp"

#include <pthread.h>

#include <stdexcept>
#include <utility>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::local_executor::detail {

using errors::IntegrityError;

SpanReader::SpanReader(int fd, std::filesystem::path source,
                       const std::vector<safetensors::FileSpan>& spans,
                       std::vector<base::Sha256*> tensor_hashes, base::Sha256& file_hash)
    : fd_(fd),
      source_(std::move(source)),
      spans_(spans),
      tensor_hashes_(std::move(tensor_hashes)),
      file_hash_(file_hash) {
  // A shorter list, even an empty one, is padded with nulls so that `read` can index it for every
  // span.
  tensor_hashes_.resize(spans_.size(), nullptr);
}

SpanReader::~SpanReader() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

SpanReader::Item SpanReader::read(std::size_t index) {
  Item item;
  try {
    const safetensors::FileSpan& span = spans_[index];
    // Checked before any byte is read: after a span of 0 to 4, one starting at 5 fails here.
    if (position_ != span.offset) throw IntegrityError("tensor-aware span plan is not contiguous");
    base::Bytes bytes(static_cast<std::size_t>(span.length));
    if (!base::read_exact_at(fd_, bytes, span.offset)) {
      throw IntegrityError("source changed while archiving: " + source_.string());
    }
    position_ += span.length;
    // The file's digest and the span's in one pass over the bytes.
    base::Sha256 digest;
    base::sha256_update_both(file_hash_, digest, bytes);
    if (tensor_hashes_[index] != nullptr) tensor_hashes_[index]->update(bytes);
    const base::Sha256Digest value = digest.finish();
    item.span = {.bytes = std::move(bytes), .digest = base::hex_encode(value)};
  } catch (...) {
    // Kept rather than thrown, since an exception leaving the reader's own thread would end the
    // process; `next` rethrows it.
    item.error = std::current_exception();
  }
  return item;
}

SpanReader::Span SpanReader::next() {
  std::unique_lock lock(mutex_);
  // With the queue empty and a read in progress, that read is the very span wanted here, so wait
  // for it.
  changed_.wait(lock, [&] { return !ready_.empty() || !reading_; });
  Item item;
  if (!ready_.empty()) {
    item = std::move(ready_.front());
    ready_.pop_front();
    ready_bytes_ -= item.span.bytes.size();
    lock.unlock();
    changed_.notify_all();
  } else {
    if (halted_ || next_read_ >= spans_.size()) throw std::logic_error("no span is left to read");
    const std::size_t index = next_read_++;
    reading_ = true;
    lock.unlock();
    item = read(index);
    lock.lock();
    reading_ = false;
    halted_ = item.error != nullptr;
  }
  if (item.error) std::rethrow_exception(item.error);
  return std::move(item.span);
}

void SpanReader::read_ahead(std::size_t spans, std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    span_budget_ = spans;
    byte_budget_ = bytes;
    if (!thread_.joinable() && next_read_ < spans_.size() && !halted_) {
      thread_ = std::jthread([this] { run_ahead(); });
      pthread_setname_np(thread_.native_handle(), "vellox-span-read");
    }
  }
  changed_.notify_all();
}

void SpanReader::pause() {
  std::unique_lock lock(mutex_);
  span_budget_ = 0;
  byte_budget_ = 0;
  // Spans already queued stay there for later calls of `next`.
  changed_.wait(lock, [&] { return !reading_; });
}

void SpanReader::run_ahead() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      // Budgets are tested before a read: with 10 bytes allowed and spans of 6, a second is read
      // at 6 held, then none at 12.
      return stop_ || (!reading_ && !halted_ && next_read_ < spans_.size() &&
                       ready_.size() < span_budget_ && ready_bytes_ < byte_budget_);
    });
    if (stop_) return;
    const std::size_t index = next_read_++;
    reading_ = true;
    lock.unlock();
    Item item = read(index);
    lock.lock();
    reading_ = false;
    halted_ = item.error != nullptr;
    ready_bytes_ += item.span.bytes.size();
    ready_.push_back(std::move(item));
    changed_.notify_all();
  }
}

}  // namespace vellox::local_executor::detail
