#include "vellox-razod-agent/src/resources/physical_resources/native_identity/native_identity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/testing/temp_dir.hpp"

namespace vellox_razod_agent::physical_resources::native_identity {
namespace {

namespace fs = std::filesystem;

TEST(BoundedLine, WritesWholeRecordsAndCutsOverlongOnesWithoutTheirNewline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  // Nothing reads until both writes are done, so the pipe itself has to hold 8 + 16384 = 16392
  // bytes or the second write would block.
  write_bounded_line(fds[1], "{\"a\":1}");
  const std::string long_text(20000, 'x');
  try {
    write_bounded_line(fds[1], long_text);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("native_policy_observation_bound"), std::string::npos);
  }
  ::close(fds[1]);
  std::string all;
  char buffer[4096];
  // The loop ends on end of file, which arrives only because the write end was closed first.
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    all.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  EXPECT_EQ(all, "{\"a\":1}\n" + std::string(16384, 'x'));
}

// EIO has no case of its own in the switch and so covers the default word.
TEST(TransportFailure, NamesTheKindOfAnIoError) {
  for (const auto& [code, kind] :
       std::vector<std::pair<int, std::string>>{{ECONNRESET, "connection_reset"},
                                                {EPIPE, "broken_pipe"},
                                                {EAGAIN, "would_block"},
                                                {ETIMEDOUT, "timed_out"},
                                                {EINTR, "interrupted"},
                                                {EIO, "io_error"}}) {
    const TransportFailure failure =
        TransportFailure::io("read_request", std::error_code(code, std::generic_category()));
    EXPECT_EQ(failure.kind, kind);
    EXPECT_EQ(failure.error_number, code);
    EXPECT_EQ(failure.stage, "read_request");
  }
}

TEST(KernelPeer, AuthenticatesAMemberByKernelCredentialsOnly) {
  int pair[2];
  // Both ends belong to this process, so the captured peer is the test itself. As root it fails
  // the member rule that the effective uid must not be 0, yet meets the rule for the keeper's
  // side.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Status error = SAME;
  // This process is root: no member, but the keeper's side as the agent sees it.
  EXPECT_FALSE(MacPolicyKernelPeer::capture(pair[0], true, error));
  EXPECT_EQ(error, status_of(InfrastructureScopeError::Changed));
  const std::optional<MacPolicyKernelPeer> root =
      MacPolicyKernelPeer::capture(pair[0], false, error);
  // Capture refuses pid 1 on the keeper's side, so there is no record to examine when the test is
  // the first process of a container.
  if (::getpid() != 1) {
    ASSERT_TRUE(root);
    const MacPolicyProvenance provenance = root->observe(pair[0]);
    EXPECT_EQ(provenance.status, SAME);
    EXPECT_EQ(provenance.record.as_object().find("role")->as_string(), "member_observes_root");
    EXPECT_EQ(provenance.record.as_object().find("validation")->as_string(), "same_original");
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(RootSocketPath, HoldsTheSocketAndItsFoldersAndNoticesAReplacement) {
  // The chain up to "/" must be root's and closed to others: not in /tmp.
  if (::getuid() != 0) GTEST_SKIP();
  const base::testing::TempDir scratch = base::testing::TempDir::closed_to_others();
  const fs::path folder = scratch.path();
  ::chmod(folder.c_str(), 0700);
  // Binding alone creates the socket file, which is all that capture looks at; nothing listens or
  // connects. The zeroed address and the shortened copy keep the path terminated.
  const auto listen_at = [](const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  const fs::path socket = folder / "keeper.sock";
  const int first = listen_at(socket);
  Status error = SAME;
  std::optional<RootSocketPath> custody = RootSocketPath::capture(socket.string(), error);
  ASSERT_TRUE(custody) << int(error);
  EXPECT_EQ(custody->revalidate(), SAME);
  ::chmod(folder.c_str(), 0775);
  // 0775 has the group write bit (020), which both revalidate and a fresh capture refuse.
  EXPECT_EQ(custody->revalidate(), status_of(InfrastructureScopeError::Changed));
  EXPECT_FALSE(RootSocketPath::capture(socket.string(), error));
  EXPECT_EQ(error, status_of(InfrastructureScopeError::Changed));
  ::chmod(folder.c_str(), 0700);
  // Restoring the mode is enough, because a folder's status-change time is not compared.
  EXPECT_EQ(custody->revalidate(), SAME);
  // The same socket touched: its modification and status-change times are part of its record.
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 1, .tv_nsec = 0}};
  // Sets the modification time to 1 s after the epoch and leaves the access time alone, so the
  // inode stays the same and only the recorded times differ.
  ASSERT_EQ(::utimensat(AT_FDCWD, socket.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(custody->revalidate(), status_of(InfrastructureScopeError::Changed));
  // A new capture takes the altered times as its baseline, so the next failure can come only from
  // the replacement.
  custody = RootSocketPath::capture(socket.string(), error);
  ASSERT_TRUE(custody) << int(error);
  fs::remove(socket);
  const int second = listen_at(socket);
  // The path is the same but the file is new, so its recorded identity and times no longer match.
  EXPECT_EQ(custody->revalidate(), status_of(InfrastructureScopeError::Changed));
  ::close(first);
  ::close(second);
}

}  // namespace
}  // namespace vellox_razod_agent::physical_resources::native_identity
