// A loopback flood for tests of a server's connection bounds: a child process holds many sockets to
// the server, each of which sends a fixed opening (nothing, say, or a head without its body) and
// then never another byte. The server's process keeps its own descriptor limit, as it would under
// a real flood from another program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/processes.hpp"
#include "base/testing/waits.hpp"

namespace base::testing {

class SocketFlood {
 public:
  struct Counts {
    std::atomic<std::uint32_t> connected{0};  // connections made, renewals included
    std::atomic<std::uint32_t> answered{0};   // sockets that received bytes from the server
    std::atomic<std::uint32_t> closed{0};     // sockets the server closed
    std::atomic<bool> holding{false};         // every socket is connected and has sent its opening
  };

  // Forks the child now, while the caller is single-threaded; it waits for start(). Under `renew`
  // every socket the server closes is replaced by a new one, as a flood that keeps its place does.
  SocketFlood(std::size_t sockets, std::string opening, bool renew)
      : sockets_(sockets),
        opening_(std::move(opening)),
        renew_(renew),
        fds_(sockets + 1),
        answered_(sockets, 0) {
    void* shared =
        ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("mmap");
    counts_ = new (shared) Counts();
    if (::pipe(control_) != 0) throw std::runtime_error("pipe");
    shed_freed_memory();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(control_[1]);
      flood();
    }
    ::close(control_[0]);
  }
  ~SocketFlood() {
    ::close(control_[1]);  // the child sees the end, closes its sockets and exits
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::munmap(counts_, sizeof(Counts));
  }
  SocketFlood(const SocketFlood&) = delete;
  SocketFlood& operator=(const SocketFlood&) = delete;

  // Aims the flood at `port`; returns once every socket holds its connection (false when that
  // took longer than the bound).
  bool start(std::uint16_t port, std::chrono::milliseconds bound = STEP_BOUND) {
    if (::write(control_[1], &port, sizeof port) != sizeof port) return false;
    return eventually([this] { return counts_->holding.load(); }, bound);
  }
  const Counts& counts() const { return *counts_; }

 private:
  // In the child: system calls only, on memory allocated before the fork.
  [[noreturn]] void flood() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::uint16_t port = 0;
    if (::read(control_[0], &port, sizeof port) != sizeof port) ::_exit(0);
    for (std::size_t i = 0; i < sockets_; ++i)
      fds_[i] = {.fd = open(port), .events = POLLIN, .revents = 0};
    fds_[sockets_] = {.fd = control_[0], .events = POLLIN, .revents = 0};
    counts_->holding = true;
    char sink[4096];
    for (;;) {
      if (::poll(fds_.data(), fds_.size(), 20) < 0) continue;
      if (fds_[sockets_].revents != 0) break;  // the test ended the flood
      for (std::size_t i = 0; i < sockets_; ++i) {
        if (fds_[i].fd < 0 && renew_) fds_[i].fd = open(port);
        if (fds_[i].fd < 0 || fds_[i].revents == 0) continue;
        const ssize_t got = ::recv(fds_[i].fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got > 0) {
          if (!answered_[i]) counts_->answered.fetch_add(1);
          answered_[i] = 1;
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        counts_->closed.fetch_add(1);
        ::close(fds_[i].fd);
        fds_[i].fd = renew_ ? open(port) : -1;
        answered_[i] = 0;
      }
    }
    for (std::size_t i = 0; i < sockets_; ++i) {
      if (fds_[i].fd >= 0) ::close(fds_[i].fd);
    }
    ::_exit(0);
  }
  // A connection with its opening sent, or -1. A connect that the server does not take within
  // two seconds ends the flood's growth, so that the child always gets back to its loop.
  int open(std::uint16_t port) {
    if (stalled_) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
      int error = 0;
      socklen_t size = sizeof error;
      if (errno != EINPROGRESS || ::poll(&entry, 1, 2000) != 1 ||
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        stalled_ = stalled_ || entry.revents == 0;
        ::close(fd);
        return -1;
      }
    }
    if (!opening_.empty() && ::send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL) !=
                                 static_cast<ssize_t>(opening_.size())) {
      ::close(fd);
      return -1;
    }
    counts_->connected.fetch_add(1);
    return fd;
  }

  std::size_t sockets_;
  std::string opening_;
  bool renew_;
  bool stalled_ = false;  // the child's own
  std::vector<pollfd> fds_;
  std::vector<char> answered_;
  Counts* counts_ = nullptr;
  int control_[2] = {-1, -1};
  pid_t pid_ = -1;
};

}  // namespace base::testing
