#include "base/byte_source.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace base {
namespace {

// Large reads are split so that no single call asks for more than the kernel hands out at once.
constexpr std::size_t MAX_READ = std::size_t{1} << 30;

bool lies_within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  std::uint64_t end = 0;
  return !add_overflows(offset, length, end) && end <= size;
}

std::string descriptor_label(int fd, std::string label) {
  return label.empty() ? "file descriptor " + std::to_string(fd) : label;
}

std::uint64_t file_size(int fd, const std::string& label) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot stat " + label);
  }
  // Positional reads need a file with a fixed extent; a pipe or device has neither.
  if (!S_ISREG(status.st_mode)) {
    throw std::system_error(ESPIPE, std::generic_category(), "not a regular file: " + label);
  }
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

FileRegionSource::FileRegionSource(int fd, std::uint64_t offset, std::uint64_t length,
                                   std::string label)
    : fd_(fd), offset_(offset), length_(length), label_(descriptor_label(fd, std::move(label))) {
  if (!lies_within(offset, length, file_size(fd, label_))) {
    throw std::out_of_range("byte region lies outside " + label_);
  }
}

FileRegionSource::FileRegionSource(int fd, std::string label)
    : fd_(fd), offset_(0), length_(0), label_(descriptor_label(fd, std::move(label))) {
  length_ = file_size(fd, label_);
}

void FileRegionSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!lies_within(offset, out.size(), length_)) {
    throw std::out_of_range("read past the end of " + label_);
  }
  // Cannot overflow: the region lay within the file, whose size fits off_t.
  std::uint64_t position = offset_ + offset;
  while (!out.empty()) {
    const ssize_t n =
        ::pread(fd_, out.data(), std::min(out.size(), MAX_READ), static_cast<off_t>(position));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + label_);
    }
    if (n == 0) throw std::out_of_range(label_ + " ends unexpectedly");
    out = out.subspan(static_cast<std::size_t>(n));
    position += static_cast<std::uint64_t>(n);
  }
}

void MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!lies_within(offset, out.size(), bytes_.size())) {
    throw std::out_of_range("read past the end of the bytes in memory");
  }
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
}

}  // namespace base
