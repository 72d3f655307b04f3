// The byte stream of an upgraded localize session against a plain socket copy, in the same run:
// the session's blocking writer and reader (cancellation flag, memory permission and a poll
// before every read and write) carry N MiB over a loopback TCP connection, beside plain
// send/recv of the same bytes in the same chunks. Both are copy-bound, so the session should run
// within a few percent of the plain copy. Options: --mib=N (default 512), --chunk=KiB (64).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vellox-razod-agent/src/runtime/common_localize_io/common_localize_io.hpp"

namespace {

namespace io = vellox_razod_agent::common_localize_io;
using Clock = std::chrono::steady_clock;

// A connected loopback TCP pair; the session's ends are non-blocking, as the control server
// hands them over, the plain copy's blocking.
std::pair<int, int> loopback_pair(bool nonblocking) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (nonblocking) {
    for (const int fd : {client, server}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return {client, server};
}

void plain_send(int fd, const std::vector<std::uint8_t>& chunk, std::uint64_t total) {
  for (std::uint64_t sent = 0; sent < total;) {
    const ssize_t n =
        ::send(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<std::uint64_t>(n);
  }
}

void plain_receive(int fd, std::vector<std::uint8_t>& buffer, std::uint64_t total) {
  for (std::uint64_t got = 0; got < total;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) std::abort();
    got += static_cast<std::uint64_t>(n);
  }
}

double plain_copy(std::uint64_t total, std::size_t chunk_bytes) {
  auto [a, b] = loopback_pair(false);
  std::vector<std::uint8_t> chunk(chunk_bytes, 7);
  std::vector<std::uint8_t> buffer(chunk_bytes);
  const auto start = Clock::now();
  std::thread writer([&, fd = a] { plain_send(fd, chunk, total); });
  plain_receive(b, buffer, total);
  writer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(a);
  ::close(b);
  return static_cast<double>(total) / 1e6 / seconds;
}

double session_copy(std::uint64_t total, std::size_t chunk_bytes) {
  auto [a, b] = loopback_pair(true);
  const io::MemoryLease lease{.hold = nullptr, .currently_permitted = [] { return true; }};
  auto sending = io::runtime_io(a, "", lease);
  auto receiving = io::runtime_io(b, "", lease);
  std::vector<std::uint8_t> chunk(chunk_bytes, 7);
  std::vector<std::uint8_t> buffer(chunk_bytes);
  const auto start = Clock::now();
  std::thread writer([&] {
    for (std::uint64_t sent = 0; sent < total;) {
      const std::size_t n = std::min<std::uint64_t>(chunk.size(), total - sent);
      sending->writer.write_all({chunk.data(), n});
      sent += n;
    }
    sending->writer.flush();
  });
  for (std::uint64_t got = 0; got < total;) got += receiving->reader.read(buffer);
  writer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sending.reset();
  receiving.reset();
  ::close(a);
  ::close(b);
  return static_cast<double>(total) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 512;
  std::size_t chunk_kib = 64;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--mib=")) mib = std::strtoull(arg.c_str() + 6, nullptr, 10);
    if (arg.starts_with("--chunk=")) chunk_kib = std::strtoull(arg.c_str() + 8, nullptr, 10);
  }
  const std::uint64_t total = std::max<std::uint64_t>(mib, 1) << 20;
  const std::size_t chunk = std::max<std::size_t>(chunk_kib, 1) << 10;
  double plain = 0;
  double session = 0;
  for (int round = 0; round < 3; ++round) {  // the best of three, alternating
    plain = std::max(plain, plain_copy(total, chunk));
    session = std::max(session, session_copy(total, chunk));
  }
  std::printf("plain socket copy     %10.1f MB/s\n", plain);
  std::printf("localize session I/O  %10.1f MB/s\n", session);
  std::printf("ratio session/plain   %10.3f\n", session / plain);
  return 0;
}
