/*
 * Exercises the file source on a ten-byte temporary file and the memory source on a short string.
 * The fixture writes and opens the file anew for each test and closes it afterwards, so a test may
 * truncate it. The cases concentrate on range edges, wrapping offsets and descriptors that are not
 * regular files.
 */
#include "base/byte_source.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/testing/temp_dir.hpp"

namespace base {
namespace {

using base::testing::TempDir;

std::string read_string(const ByteSource& source, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  source.read_at(offset, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

class FileRegion : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
    // before the file is opened for reading.
    std::ofstream(dir / "f.bin", std::ios::binary) << "0123456789";
    fd = ::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override { ::close(fd); }

  TempDir dir;
  int fd = -1;
};

TEST_F(FileRegion, ReadsWithinItsRegionOnly) {
  const FileRegionSource region(fd, 3, 4);
  EXPECT_EQ(region.size(), 4u);
  EXPECT_EQ(read_string(region, 0, 4), "3456");
  EXPECT_EQ(read_string(region, 2, 2), "56");
  EXPECT_EQ(read_string(region, 4, 0), "");
  // {0, 5} would still lie inside the file but leaves the region; {5, 0} is empty yet starts past
  // the end; the last pair wraps to 0.
  for (const auto& [offset, length] : std::vector<std::pair<std::uint64_t, std::size_t>>{
           {0, 5}, {4, 1}, {5, 0}, {UINT64_MAX, 1}}) {
    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
    EXPECT_THROW(read_string(region, offset, length), std::out_of_range);
  }
  EXPECT_EQ(FileRegionSource(fd).size(), 10u);
  EXPECT_EQ(read_string(FileRegionSource(fd, 10, 0), 0, 0), "");
}

TEST_F(FileRegion, RefusesRegionsOutsideTheFileAndFilesWithoutAFixedExtent) {
  EXPECT_THROW(FileRegionSource(fd, 7, 4), std::out_of_range);
  EXPECT_THROW(FileRegionSource(fd, 11, 0), std::out_of_range);
  // The sum wraps to 1, which would pass a plain comparison with the size of 10.
  EXPECT_THROW(FileRegionSource(fd, UINT64_MAX, 2), std::out_of_range);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  try {
    // The braces keep this an expression; with parentheses it would declare an array named
    // pipe_fds.
    FileRegionSource{pipe_fds[0]};
    ADD_FAILURE() << "a pipe was accepted";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ESPIPE);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_THROW(FileRegionSource{-1}, std::system_error);
}

TEST_F(FileRegion, AFileThatShrankEndsTheReadAndTheDescriptorStaysOpen) {
  {
    const FileRegionSource region(fd, 2, 8, "f.bin");
    // Four of the region's eight bytes remain. The range check still passes on the recorded
    // length, so the read itself must notice the end.
    ASSERT_EQ(::truncate((dir / "f.bin").c_str(), 6), 0);
    EXPECT_THAT([&] { read_string(region, 0, 8); },
                ::testing::ThrowsMessage<std::out_of_range>(::testing::HasSubstr("f.bin")));
  }
  // Runs after the source is destroyed; fcntl would return -1 had its destructor closed the
  // descriptor.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
}

TEST(MemorySource, ReadsItsBytesAndNothingBeyond) {
  const MemorySource source(to_bytes("abcdef"));
  EXPECT_EQ(source.size(), 6u);
  EXPECT_EQ(read_string(source, 1, 3), "bcd");
  EXPECT_THROW(read_string(source, 4, 3), std::out_of_range);
  EXPECT_THROW(read_string(source, UINT64_MAX, 2), std::out_of_range);
  EXPECT_EQ(read_string(MemorySource(Bytes{}), 0, 0), "");
}

}  // namespace
}  // namespace base
