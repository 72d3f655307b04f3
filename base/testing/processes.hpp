// Work run in another process: a concurrent writer that is not the process under test, and a body
// run as an unprivileged user where file modes matter (root passes every permission check).
#pragma once

#include <grp.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Present in the address sanitizer's runtime only: empties its quarantine of freed blocks and hands
// the free memory back to the system.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace base::testing {

// Called before every fork of a test. A child shares its parent's pages until either writes them,
// and a sanitized child that frees memory recycles the oldest blocks of the quarantine it
// inherited, writing all over the parent's old heap: with a quarantine filled by earlier tests,
// every child copies hundreds of megabytes, and a test that forks thousands of children runs many
// times slower in a long test process than alone. A parent that sheds them first forks cheap
// children whatever ran before it.
inline void shed_freed_memory() {
  if (__sanitizer_purge_allocator != nullptr) __sanitizer_purge_allocator();
}

// Runs `body` in a forked child and waits for it; true when the child ended with status 0. The
// caller must be single-threaded while it forks.
inline bool in_other_process(const std::function<void()>& body) {
  shed_freed_memory();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    try {
      body();
    } catch (...) {
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `body` in a forked child and gives back the text it returned; nullopt when it threw or the
// child died. For work a test must keep out of its own process: one that forks afterwards must not
// have started the worker pool (packing and verifying use it). The caller must be single-threaded.
inline std::optional<std::string> text_from_other_process(
    const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  shed_freed_memory();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    try {
      const std::string text = body();
      for (std::size_t at = 0; at < text.size();) {
        const ssize_t wrote = ::write(fds[1], text.data() + at, text.size() - at);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) std::_Exit(1);
        at += static_cast<std::size_t>(wrote);
      }
    } catch (...) {
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}

// One line from `fd` (a child's output), read a byte at a time so that nothing after it is
// consumed; nullopt at the end of the stream or when `timeout` passes first.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    line += c;
    if (c == '\n') return line;
  }
}

inline constexpr uid_t UNPRIVILEGED_USER = 65534;  // "nobody"

// Runs `body` as an unprivileged user: directly when this process is not root, else in a child
// that hands `tree` to "nobody" and drops to that user. False when `body` fails or throws.
inline bool run_unprivileged(const std::filesystem::path& tree, const std::function<bool()>& body) {
  if (::geteuid() != 0) return body();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
    if (::lchown(entry.path().c_str(), UNPRIVILEGED_USER, UNPRIVILEGED_USER) != 0) return false;
  }
  if (::chown(tree.c_str(), UNPRIVILEGED_USER, UNPRIVILEGED_USER) != 0) return false;
  shed_freed_memory();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(UNPRIVILEGED_USER) != 0 ||
        ::setuid(UNPRIVILEGED_USER) != 0) {
      std::_Exit(3);
    }
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
    }
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace base::testing
