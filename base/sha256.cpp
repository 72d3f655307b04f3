/*
 * Computes SHA-256 over buffers, descriptors and files. Each state works in one of two ways,
 * chosen at construction: on its own words, block buffer and length with the CPU's SHA extensions,
 * or on an OpenSSL context, and a non-null openssl_ marks the second. Data goes through update any
 * number of times and then finish once, after which the state refuses further use. In the first
 * way, length_ modulo the block size is the number of bytes waiting in block_. The file functions
 * feed read blocks into such a state, and the read-ahead one moves the reading to a helper thread.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/sha256_internal.hpp"
#include "base/sha256_read_ahead.hpp"

namespace base {

namespace sha256_internal {
namespace {

// SHA-256 stores words with the high byte first; shifting gives that order on any host, so
// 0x01020304 becomes 01 02 03 04.
void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Only states on the SHA extensions come here; the others run on OpenSSL.
void compress(std::uint32_t* words, const std::uint8_t* data, std::size_t blocks) {
  // Inputs shorter than a block arrive here with a count of zero and have nothing to compress.
  if (blocks == 0) return;
#if defined(__x86_64__) || defined(__i386__)
  blocks_sha(words, data, blocks);
#else
  (void)words;
  (void)data;
  std::abort();  // unreachable: without the SHA extension code no state is made for it
#endif
}

}  // namespace

// One switch for the whole process, made at the first call; the language makes that initialization
// thread-safe.
CpuSwitch& sha_extensions() {
#if defined(__x86_64__) || defined(__i386__)
  static CpuSwitch the_switch(cpu_has_sha_extensions());
#else
  static CpuSwitch the_switch(false);
#endif
  return the_switch;
}

}  // namespace sha256_internal

using sha256_internal::BLOCK_BYTES;

struct Sha256::OpenSsl {
  EVP_MD_CTX* ctx = nullptr;
  // EVP_MD_CTX_free accepts null, so this also holds when the context could not be created.
  ~OpenSsl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256()
    : words_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {
  // Without the SHA extensions OpenSSL's block code (vector code, or the CPU's own instructions)
  // is faster than portable code of ours would be.
  if (sha256_internal::sha_extensions().on()) return;
  openssl_ = std::make_unique<OpenSsl>();
  openssl_->ctx = EVP_MD_CTX_new();
  // The member already owns the context, so throwing here still frees it.
  if (openssl_->ctx == nullptr || EVP_DigestInit_ex(openssl_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
}

// Defined here because destroying openssl_ needs the complete OpenSsl type.
Sha256::~Sha256() = default;

Sha256::Sha256(Sha256&& other) noexcept
    : words_(other.words_),
      block_(other.block_),
      length_(other.length_),
      finished_(other.finished_),
      openssl_(std::move(other.openssl_)) {
  // The moved-from state has lost its context and would look like one that uses the SHA
  // extensions. Marking it finished makes later calls throw instead of hashing from stale words.
  other.finished_ = true;
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this check a self-assignment would mark the state itself as finished.
  if (this != &other) {
    words_ = other.words_;
    block_ = other.block_;
    length_ = other.length_;
    finished_ = other.finished_;
    openssl_ = std::move(other.openssl_);
    other.finished_ = true;
  }
  return *this;
}

Sha256 Sha256::copy() const {
  Sha256 out;
  out.words_ = words_;
  out.block_ = block_;
  out.length_ = length_;
  out.finished_ = finished_;
  // Both states go on independently, so the context's contents are copied, not its pointer.
  if (openssl_ != nullptr && out.openssl_ != nullptr &&
      EVP_MD_CTX_copy_ex(out.openssl_->ctx, openssl_->ctx) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
  return out;
}

void Sha256::require_open() const {
  if (finished_) throw std::logic_error("SHA-256 already finished");
}

// Completes a partly filled block and returns how many bytes of `data` it took. With length_ at
// 70, 6 bytes are held; of 100 new bytes it takes 58, compresses the block and leaves 42 for
// absorb_aligned. On a block boundary it takes nothing, so whole blocks are hashed straight from
// the caller's memory.
std::size_t Sha256::top_up(ByteView data) {
  const std::size_t held = length_ % BLOCK_BYTES;
  if (held == 0 || data.empty()) return 0;
  const std::size_t take = std::min(BLOCK_BYTES - held, data.size());
  std::memcpy(block_.data() + held, data.data(), take);
  length_ += take;
  if (held + take == BLOCK_BYTES) sha256_internal::compress(words_.data(), block_.data(), 1);
  return take;
}

// Needs length_ on a block boundary unless `data` is empty, which top_up ensures. Of 150 bytes,
// two blocks are compressed and 22 bytes are kept in block_.
void Sha256::absorb_aligned(ByteView data) {
  const std::size_t blocks = data.size() / BLOCK_BYTES;
  sha256_internal::compress(words_.data(), data.data(), blocks);
  const std::size_t rest = data.size() - blocks * BLOCK_BYTES;
  // When top_up used all the data without filling the block, this must leave the held bytes alone.
  if (rest != 0) std::memcpy(block_.data(), data.data() + blocks * BLOCK_BYTES, rest);
  length_ += data.size();
}

void Sha256::update(ByteView data) {
  require_open();
  if (openssl_) {
    if (!data.empty() && EVP_DigestUpdate(openssl_->ctx, data.data(), data.size()) != 1) {
      throw std::runtime_error("SHA-256 update failed");
    }
    return;
  }
  absorb_aligned(data.subspan(top_up(data)));
}

Sha256Digest Sha256::finish() {
  require_open();
  if (openssl_) {
    Sha256Digest out{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(openssl_->ctx, out.data(), &size) != 1 || size != out.size()) {
      throw std::runtime_error("SHA-256 final failed");
    }
    finished_ = true;
    return out;
  }
  // Taken before padding, since the count covers the message only.
  const std::uint64_t bits = length_ * 8;
  std::size_t held = length_ % BLOCK_BYTES;
  // At most 63 bytes are held between calls, so the marker byte always fits.
  block_[held++] = 0x80;
  // The last 8 bytes of the final block hold the bit count. With 55 bytes held, the marker makes
  // 56 and one block is enough; with 56 it makes 57, so this block is closed and the count goes
  // into another.
  if (held > BLOCK_BYTES - 8) {
    std::fill(block_.begin() + static_cast<std::ptrdiff_t>(held), block_.end(), 0);
    sha256_internal::compress(words_.data(), block_.data(), 1);
    held = 0;
  }
  std::fill(block_.begin() + static_cast<std::ptrdiff_t>(held), block_.end() - 8, 0);
  sha256_internal::store_be32(block_.data() + 56, static_cast<std::uint32_t>(bits >> 32));
  sha256_internal::store_be32(block_.data() + 60, static_cast<std::uint32_t>(bits));
  sha256_internal::compress(words_.data(), block_.data(), 1);
  finished_ = true;
  Sha256Digest out{};
  for (std::size_t i = 0; i < words_.size(); ++i) {
    sha256_internal::store_be32(out.data() + 4 * i, words_[i]);
  }
  return out;
}

std::string Sha256::finish_hex() {
  const Sha256Digest digest = finish();
  return hex_encode(digest);
}

void sha256_update_both(Sha256& first, Sha256& second, ByteView data) {
  if (&first == &second) throw std::logic_error("SHA-256 pair of one state");
  // Both states are checked before either takes data, so a finished one leaves its partner
  // unchanged.
  first.require_open();
  second.require_open();
  if (first.openssl_ || second.openssl_) {
    first.update(data);
    second.update(data);
    return;
  }
#if defined(__x86_64__) || defined(__i386__)
  // Each state first completes its own partial block alone; from there both run on whole blocks,
  // together for as many as both have, and what is left goes the single way.
  const std::size_t first_head = first.top_up(data);
  const std::size_t second_head = second.top_up(data);
  const ByteView first_rest = data.subspan(first_head);
  const ByteView second_rest = data.subspan(second_head);
  // With lengths 0 and 10 and 200 bytes of data, the heads are 0 and 54 and the rests 200 and 146,
  // so two blocks run together. The 72 and 18 bytes left over go through absorb_aligned.
  const std::size_t blocks = std::min(first_rest.size(), second_rest.size()) / BLOCK_BYTES;
  if (blocks != 0) {
    // Equal heads mean both states read the same bytes from here on, so one data pointer serves
    // both.
    if (first_head == second_head) {
      sha256_internal::blocks_sha_same(first.words_.data(), second.words_.data(), first_rest.data(),
                                       blocks);
    } else {
      sha256_internal::blocks_sha_pair(first.words_.data(), first_rest.data(), second.words_.data(),
                                       second_rest.data(), blocks);
    }
    // The block functions get only the words, so the lengths are advanced here.
    first.length_ += blocks * BLOCK_BYTES;
    second.length_ += blocks * BLOCK_BYTES;
  }
  first.absorb_aligned(first_rest.subspan(blocks * BLOCK_BYTES));
  second.absorb_aligned(second_rest.subspan(blocks * BLOCK_BYTES));
#endif
}

Sha256Digest sha256(ByteView data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

std::string sha256_file_hex(const std::filesystem::path& path, std::size_t block_size,
                            const Progress& progress) {
  return sha256_file(path, Links::Refuse, block_size, progress);
}

// Reads from the descriptor's current position to its end and leaves it open for the caller. A
// block size of 0 means 1 MiB.
std::string sha256_fd_hex(int fd, std::size_t block_size, const Cancel& cancel) {
  Sha256 hasher;
  std::vector<std::uint8_t> buffer(block_size == 0 ? 1 << 20 : block_size);
  for (;;) {
    // Asked before every read; what it throws passes straight through.
    if (cancel) cancel();
    const std::size_t got = read_some(fd, buffer);
    if (got == 0) break;
    hasher.update(ByteView(buffer.data(), got));
  }
  return hasher.finish_hex();
}

std::string sha256_file(const std::filesystem::path& path, Links links, std::size_t block_size,
                        const Progress& progress, const Cancel& cancel) {
  // Only regular files have contents to hash: a FIFO or a device would block or never end. The
  // descriptor is closed on every way out, including a progress callback that throws to stop.
  const ReadableFile file = open_regular_file(path, links);
  Sha256 hasher;
  std::vector<std::uint8_t> buffer(block_size == 0 ? 1 << 20 : block_size);
  std::uint64_t done = 0;
  for (;;) {
    if (cancel) cancel();
    const std::size_t got = read_some(file.fd.get(), buffer);
    if (got == 0) break;
    hasher.update(ByteView(buffer.data(), got));
    done += got;
    // A file may grow while it is read: with a recorded size of 100 and 130 bytes done, the total
    // reported is 130, so done never exceeds it.
    if (progress) progress(done, std::max(done, file.status.size));
  }
  return hasher.finish_hex();
}

std::string sha256_file_read_ahead(const std::filesystem::path& path, Links links,
                                   std::size_t block_size) {
  const ReadableFile file = open_regular_file(path, links);
  const std::size_t size = block_size == 0 ? 1 << 20 : block_size;
  if (file.status.size <= size) return sha256_fd_hex(file.fd.get(), size);  // nothing to overlap
  // Two buffers change hands: the helper fills one while the caller hashes the other. A block of
  // zero bytes is the end; an error ends the reading and waits for the caller.
  struct Block {
    std::vector<std::uint8_t> data;
    std::size_t filled = 0;
    // Says whose turn the block is: false for the reader, true for the hasher. Each side touches
    // the data only in its own turn, which is why reading and hashing need no lock.
    bool ready = false;
  };
  Block blocks[2] = {{std::vector<std::uint8_t>(size)}, {std::vector<std::uint8_t>(size)}};
  std::mutex mutex;
  std::condition_variable changed;
  std::exception_ptr error;
  bool stop = false;
  std::thread reader([&] {
    // Both sides go through the blocks in the same order, 0, 1, 0, 1, so the data is hashed in
    // file order.
    for (std::size_t turn = 0;; ++turn) {
      Block& block = blocks[turn % 2];
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || !block.ready; });
        if (stop) return;
      }
      std::size_t got = 0;
      // An exception that left the thread function would end the process, so it is carried to the
      // caller instead.
      std::exception_ptr failure;
      try {
        got = read_some(file.fd.get(), block.data);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        const std::lock_guard lock(mutex);
        block.filled = got;
        block.ready = true;
        error = failure;
      }
      changed.notify_all();
      if (got == 0 || failure) return;
    }
  });
  // The reader uses this function's locals, so it must be joined on every way out. Setting `stop`
  // under the mutex ensures that a reader about to wait does not miss it.
  const auto finish = [&] {
    {
      const std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    reader.join();
  };
  Sha256 hasher;
  try {
    for (std::size_t turn = 0;; ++turn) {
      Block& block = blocks[turn % 2];
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return block.ready; });
        // Comes before the check for zero bytes, because a failed read also leaves `filled` at 0
        // and would pass for the end of the file.
        if (error) std::rethrow_exception(error);
      }
      if (block.filled == 0) break;
      hasher.update(ByteView(block.data.data(), block.filled));
      {
        const std::lock_guard lock(mutex);
        // Hands the block back only after update has consumed it.
        block.ready = false;
      }
      changed.notify_all();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return hasher.finish_hex();
}

}  // namespace base
