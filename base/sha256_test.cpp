#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/testing/temp_dir.hpp"

namespace base {
namespace {

using ::base::testing::TempDir;

std::string million_a() { return std::string(1000000, 'a'); }

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million_a(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(sha256_hex(as_bytes(c.input)), c.digest);
    EXPECT_EQ(hex_encode(sha256(as_bytes(c.input))), c.digest);
    Sha256 hasher;
    hasher.update(as_bytes(c.input));
    EXPECT_EQ(hasher.finish_hex(), c.digest);
  }
}

TEST(Sha256, StreamingEqualsOneShotWhereverTheInputIsSplit) {
  std::string input;
  for (int i = 0; i < 200; ++i) input += static_cast<char>(i * 37);
  const std::string expected = sha256_hex(as_bytes(input));
  for (std::size_t a = 0; a <= input.size(); a += 7) {
    for (std::size_t b = a; b <= input.size(); b += 13) {
      Sha256 hasher;
      hasher.update(as_bytes(std::string_view(input).substr(0, a)));
      hasher.update(as_bytes(std::string_view(input).substr(a, b - a)));
      hasher.update(as_bytes(std::string_view(input).substr(b)));
      ASSERT_EQ(hasher.finish_hex(), expected) << a << " " << b;
    }
  }
  Sha256 moved_from;
  moved_from.update(as_bytes(input.substr(0, 50)));
  Sha256 moved = std::move(moved_from);
  moved.update(as_bytes(input.substr(50)));
  EXPECT_EQ(moved.finish_hex(), expected);
}

TEST(Sha256, RefusesUseAfterFinish) {
  Sha256 hasher;
  hasher.finish();
  EXPECT_THROW(hasher.update(as_bytes("x")), std::logic_error);
  EXPECT_THROW(hasher.finish(), std::logic_error);
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(Sha256File, HashesInBlocksAndReportsProgress) {
  TempDir dir;
  const std::string content = million_a() + "tail";
  std::ofstream(dir / "f", std::ios::binary) << content;
  std::vector<std::uint64_t> progress;
  EXPECT_EQ(sha256_file_hex(dir / "f", 65536,
                            [&](std::uint64_t done, std::uint64_t total) {
                              progress.push_back(done);
                              EXPECT_EQ(total, content.size());
                            }),
            sha256_hex(as_bytes(content)));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), content.size());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(sha256_file_hex(dir / "f", 0), sha256_hex(as_bytes(content)));

  std::ofstream(dir / "empty", std::ios::binary).flush();
  EXPECT_EQ(sha256_file_hex(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256File, FailsCleanly) {
  TempDir dir;
  std::ofstream(dir / "f", std::ios::binary) << "data";
  std::filesystem::create_symlink(dir / "f", dir / "link");
  EXPECT_THROW(sha256_file_hex(dir / "missing"), std::system_error);
  EXPECT_THROW(sha256_file_hex(dir / "link"), std::system_error);
  EXPECT_THROW(sha256_file_hex(dir.path()), std::system_error);  // a directory cannot be read

  // A progress callback that stops the work must not leak the descriptor.
  const std::size_t before = open_descriptors();
  struct Stop {};
  EXPECT_THROW(sha256_file_hex(dir / "f", 1, [](std::uint64_t, std::uint64_t) { throw Stop{}; }),
               Stop);
  EXPECT_EQ(open_descriptors(), before);

  // A failing read is reported, also as root (where no mode makes a file unreadable).
  inject_fs_fault({.operation = FsOperation::Read, .path_contains = "/f", .error = EIO});
  try {
    sha256_file_hex(dir / "f");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EIO);
  }
  clear_fs_faults();
  EXPECT_EQ(open_descriptors(), before);
}

TEST(Sha256File, FollowsALinkOnlyWhenAskedAndStopsWhereCancelThrows) {
  TempDir dir;
  const std::string content(10, 'x');
  std::ofstream(dir / "f", std::ios::binary) << content;
  std::filesystem::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(sha256_file(dir / "link", Links::Follow), sha256_hex(as_bytes(content)));
  EXPECT_THROW(sha256_file(dir / "link", Links::Refuse), std::system_error);

  // Cancel is asked before every block, the last empty read included, and its error passes
  // unchanged with the descriptor closed.
  int asked = 0;
  EXPECT_EQ(sha256_file(dir / "f", Links::Refuse, 4, {}, [&] { ++asked; }),
            sha256_hex(as_bytes(content)));
  EXPECT_EQ(asked, 4);  // 4 + 4 + 2 bytes, then the end
  const std::size_t before = open_descriptors();
  struct Stop {};
  int blocks = 0;
  EXPECT_THROW(sha256_file(dir / "f", Links::Refuse, 4, {},
                           [&] {
                             if (++blocks == 2) throw Stop{};
                           }),
               Stop);
  EXPECT_EQ(open_descriptors(), before);

  const ReadableFile file = open_read_only(dir / "f", Links::Refuse);
  EXPECT_THROW(sha256_fd_hex(file.fd.get(), 4, [] { throw Stop{}; }), Stop);
  EXPECT_EQ(sha256_fd_hex(file.fd.get(), 4, [] {}), sha256_hex(as_bytes(content)));
}

}  // namespace
}  // namespace base
