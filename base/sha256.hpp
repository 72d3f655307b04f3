// SHA-256, one-shot and streaming.
#pragma once

#include <array>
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

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView data);
  // Finishes the digest; the object may not be updated afterwards.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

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
