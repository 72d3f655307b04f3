/*
 * Provides bounds-checked random reads over a file region and over memory. A file source compares
 * its region with the file's size once, at construction; each read is then checked against the
 * recorded length, shifted by the region's start and passed on as a positional read.
 */
#include "base/byte_source.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/fs.hpp"

namespace base {
namespace {

// A sum that wraps counts as outside; an empty range starting exactly at `size` counts as within.
bool lies_within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  std::uint64_t end = 0;
  return !add_overflows(offset, length, end) && end <= size;
}

std::string descriptor_label(int fd, std::string label) {
  return label.empty() ? "file descriptor " + std::to_string(fd) : label;
}

std::uint64_t file_size(int fd, const std::string& label) {
  const FileStatus status = stat_fd(fd);
  // Positional reads need a file with a fixed extent; a pipe or device has neither.
  if (!status.is_regular()) throw_system_error(ESPIPE, "not a regular file: " + label);
  return status.size;
}

}  // namespace

FileRegionSource::FileRegionSource(int fd, std::uint64_t offset, std::uint64_t length,
                                   std::string label)
    : fd_(fd), offset_(offset), length_(length), label_(descriptor_label(fd, std::move(label))) {
  // Uses label_, because the parameter has been moved from.
  if (!lies_within(offset, length, file_size(fd, label_))) {
    throw std::out_of_range("byte region lies outside " + label_);
  }
}

FileRegionSource::FileRegionSource(int fd, std::string label)
    : fd_(fd), offset_(0), length_(0), label_(descriptor_label(fd, std::move(label))) {
  // Set in the body because length_ is initialised before label_, which file_size needs for its
  // message.
  length_ = file_size(fd, label_);
}

void FileRegionSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!lies_within(offset, out.size(), length_)) {
    throw std::out_of_range("read past the end of " + label_);
  }
  // Cannot overflow: the region lay within the file, whose size fits off_t.
  if (!read_exact_at(fd_, out, offset_ + offset)) {
    throw std::out_of_range(label_ + " ends unexpectedly");
  }
}

void MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!lies_within(offset, out.size(), bytes_.size())) {
    throw std::out_of_range("read past the end of the bytes in memory");
  }
  // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
}

}  // namespace base
