/*
 * Cancellable, lease-bound socket I/O built from non-blocking recv and send plus poll. runtime_io
 * creates one cancellation state and gives copies of its handle and of the lease to the reader and
 * the writer. Their loops check the flag, then the lease, then try to move bytes, and only when
 * the socket would block do they poll it together with the wake pipe. A lease found withdrawn sets
 * the shared flag, so one part's discovery stops the others. A failed write sets it too, while end
 * of stream or a socket error on the read side does not.
 */
#include "vellox-razod-agent/src/runtime/common_localize_io/common_localize_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vellox_razod_agent::common_localize_io {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void closed_error() {
  throw RuntimeIoError(IoErrorKind::Closed, "localize_io_closed");
}

}  // namespace

struct RuntimeIoCancellation::State {
  std::atomic<bool> flag{false};
  int pipe[2] = {-1, -1};
  State() {
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::bad_alloc();
  }
  ~State() {
    ::close(pipe[0]);
    ::close(pipe[1]);
  }
};

RuntimeIoCancellation::RuntimeIoCancellation() : state_(std::make_shared<State>()) {}

void RuntimeIoCancellation::close() const {
  // Only the first call gets past the exchange, so the pipe never holds more than one byte. The
  // flag is set before the byte is written, so a thread woken by it finds the flag already true.
  if (!state_ || state_->flag.exchange(true)) return;
  // The byte stays unread, so every poll on the read end wakes from now on.
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(state_->pipe[1], &byte, 1);
}

bool RuntimeIoCancellation::closed() const {
  return !state_ || state_->flag.load(std::memory_order_acquire);
}

// Needs a non-null state_. The loops call closed() first, which reports a moved-from handle as
// closed.
int RuntimeIoCancellation::wake_fd() const { return state_->pipe[0]; }

MemoryLease MemoryLease::of(
    std::shared_ptr<common_compute_resources::CommonComputeMemoryLease> lease) {
  MemoryLease out;
  // The predicate borrows the raw pointer, taken before the move below, and relies on hold being
  // kept alongside it. A null lease gives a predicate that answers false.
  out.currently_permitted = [raw = lease.get()] { return raw && raw->currently_permitted(); };
  out.hold = std::move(lease);
  return out;
}

void ByteInput::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::size_t got = read(buffer.subspan(filled));
    if (got == 0) throw RuntimeIoError(IoErrorKind::UnexpectedEof, "unexpected end of stream");
    filled += got;
  }
}

std::size_t RuntimeReader::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    // Flag, then permission, then the connection: a cancelled exchange reads nothing more even
    // when bytes are waiting.
    if (cancellation_.closed()) closed_error();
    if (!lease_.currently_permitted || !lease_.currently_permitted()) {
      cancellation_.close();
      closed_error();
    }
    // Zero here does not mean end of stream, so the two can be told apart only when the buffer is
    // not empty.
    if (buffer.empty()) return 0;
    if (offset_ < pending_.size()) {
      const std::size_t n = std::min(buffer.size(), pending_.size() - offset_);
      std::memcpy(buffer.data(), pending_.data() + offset_, n);
      offset_ += n;
      return n;
    }
    // The socket is non-blocking: bytes already there are taken at once, otherwise the thread
    // waits for them, for the flag, or for the next permission check.
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw RuntimeIoError(IoErrorKind::Other, std::strerror(errno));
    }
    // A withdrawn lease does not wake the poll, hence the 250 ms limit. Which descriptor fired is
    // not examined, because the next pass checks everything again.
    pollfd entries[2] = {{.fd = cancellation_.wake_fd(), .events = POLLIN, .revents = 0},
                         {.fd = fd_, .events = POLLIN, .revents = 0}};
    if (::poll(entries, 2, static_cast<int>(PERMISSION_POLL.count())) < 0 && errno != EINTR) {
      throw RuntimeIoError(IoErrorKind::Other, std::strerror(errno));
    }
  }
}

std::size_t RuntimeWriter::write(std::span<const std::uint8_t> bytes) {
  // Taken anew on each call, so write_all allows 30 seconds for each piece rather than for the
  // whole span.
  const Clock::time_point deadline = Clock::now() + WRITE_LIMIT;
  // The message is copied out of errno before close() runs, since its pipe write may change errno.
  const auto fail = [&](IoErrorKind kind, const std::string& message) -> std::size_t {
    cancellation_.close();
    throw RuntimeIoError(kind, message);
  };
  for (;;) {
    if (cancellation_.closed()) closed_error();
    if (!lease_.currently_permitted || !lease_.currently_permitted()) {
      cancellation_.close();
      closed_error();
    }
    if (bytes.empty()) return 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(IoErrorKind::TimedOut, "localize_io_timeout");
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail(IoErrorKind::Other, std::strerror(errno));
    }
    pollfd entries[2] = {{.fd = cancellation_.wake_fd(), .events = POLLIN, .revents = 0},
                         {.fd = fd_, .events = POLLOUT, .revents = 0}};
    // With 100 ms left the wait is 100 ms; with 10 s left it is 250 ms, so the lease is still
    // asked regularly.
    const int ready = ::poll(
        entries, 2, static_cast<int>(std::min<long long>(left.count(), PERMISSION_POLL.count())));
    if (ready < 0 && errno != EINTR) return fail(IoErrorKind::Other, std::strerror(errno));
  }
}

void RuntimeWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t sent = write(bytes);
    // The span is not empty here, so accepting zero would repeat the loop without progress.
    if (sent == 0) {
      cancellation_.close();
      throw RuntimeIoError(IoErrorKind::WriteZero, "write zero");
    }
    bytes = bytes.subspan(sent);
  }
}

void RuntimeWriter::flush() {
  if (cancellation_.closed()) closed_error();
  if (!lease_.currently_permitted || !lease_.currently_permitted()) {
    cancellation_.close();
    closed_error();
  }
}

std::unique_ptr<RuntimeIo> runtime_io(int fd, std::string pending, MemoryLease lease) {
  if (!lease.currently_permitted || !lease.currently_permitted()) return nullptr;
  RuntimeIoCancellation cancellation;
  return std::unique_ptr<RuntimeIo>(new RuntimeIo{
      RuntimeIoScope(cancellation), RuntimeReader(fd, std::move(pending), cancellation, lease),
      RuntimeWriter(fd, cancellation, lease)});
}

}  // namespace vellox_razod_agent::common_localize_io
