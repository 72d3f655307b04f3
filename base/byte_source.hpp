// Random-access byte sources: a container reader reads through one of these, so that a container
// can sit in a file of its own, inside a larger file, or in memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.hpp"

namespace base {

// A fixed run of bytes readable at any offset. Implementations allow concurrent read_at calls
// from several threads.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  virtual std::uint64_t size() const = 0;

  // Fills `out` with the bytes at [offset, offset + out.size()). Throws std::out_of_range when
  // that range does not lie within size() or the data ends before it (a file that shrank), and
  // std::system_error when the data cannot be read.
  virtual void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;

 protected:
  ByteSource() = default;
  ByteSource(const ByteSource&) = default;
  ByteSource& operator=(const ByteSource&) = default;
};

// The bytes [offset, offset + length) of an open file, read with positional reads, so the
// descriptor's own file position is neither used nor moved. The descriptor is borrowed: it must
// stay open while the source is used and is never closed by it.
class FileRegionSource final : public ByteSource {
 public:
  // Throws std::system_error when `fd` is not an open regular file (ESPIPE for a pipe, socket or
  // device), std::out_of_range when the region does not lie within the file as it stands now.
  // `label` names the file in error messages.
  FileRegionSource(int fd, std::uint64_t offset, std::uint64_t length, std::string label = {});
  // The whole file as it stands now.
  explicit FileRegionSource(int fd, std::string label = {});

  std::uint64_t size() const override { return length_; }
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

  int fd() const noexcept { return fd_; }
  std::uint64_t offset() const noexcept { return offset_; }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::string label_;
};

// Bytes held in memory, owned by the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}

  std::uint64_t size() const override { return bytes_.size(); }
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

  const Bytes& bytes() const noexcept { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace base
