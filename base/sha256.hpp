// SHA-256, one-shot and streaming.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/progress.hpp"

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
std::string sha256_hex(ByteView data);

// A streaming digest. On CPUs with the x86 SHA extensions it runs on code of ours (which
// sha256_update_both can interleave for two states); elsewhere on OpenSSL's, whose block code suits
// each CPU. A moved-from state counts as finished.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // A state of its own at the same point: a digest to go back to.
  Sha256 copy() const;

  void update(ByteView data);
  // Finishes the digest; the object may not be updated afterwards (std::logic_error).
  Sha256Digest finish();
  std::string finish_hex();

 private:
  friend void sha256_update_both(Sha256& first, Sha256& second, ByteView data);

  void require_open() const;
  // Tops up a partly filled block from the front of `data`; returns the bytes taken.
  std::size_t top_up(ByteView data);
  // `data` starts on a block boundary of this state: whole blocks are hashed, the rest kept.
  void absorb_aligned(ByteView data);

  std::array<std::uint32_t, 8> words_;
  std::array<std::uint8_t, 64> block_{};
  std::uint64_t length_ = 0;  // bytes so far; the partial block holds length_ % 64 of them
  bool finished_ = false;
  struct OpenSsl;
  std::unique_ptr<OpenSsl> openssl_;  // set when the SHA extensions are not used
};

// Feeds the same bytes to two states, as two update() calls would, in one pass: on CPUs with the
// SHA extensions both are hashed in one interleaved loop at close to the cost of one. The states
// may be at different offsets in their blocks (a digest of a piece beside one of the whole).
// Throws std::logic_error when either is finished or both are the same object; neither is changed
// then.
void sha256_update_both(Sha256& first, Sha256& second, ByteView data);

// Streams a regular file (a final link is refused) through SHA-256 in blocks of `block_size` bytes,
// calling `progress` with the bytes hashed so far and the file's size. Throws std::system_error on
// I/O failure.
std::string sha256_file_hex(const std::filesystem::path& path, std::size_t block_size = 1 << 20,
                            const Progress& progress = {});
// The same with the link policy the caller's files need: a final link refused or followed. Only a
// regular file is hashed (anything else throws std::system_error, as open_regular_file). `cancel`
// is called before each block is read; what it throws passes unchanged, the file closed.
std::string sha256_file(const std::filesystem::path& path, Links links,
                        std::size_t block_size = 1 << 20, const Progress& progress = {},
                        const Cancel& cancel = {});
// What is left of the open file `fd`, from its current offset to its end, in blocks of
// `block_size` bytes, calling `cancel` before each block. Throws std::system_error.
std::string sha256_fd_hex(int fd, std::size_t block_size = 1 << 20, const Cancel& cancel = {});

}  // namespace base
