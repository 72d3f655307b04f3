// Blocking reads and writes over an upgraded loopback connection for the code that speaks the
// localize runtime protocol on a thread of its own. The reader, the writer and the scope share one
// cancellation flag and the memory lease of the exchange: once the flag is set, or the lease is no
// longer permitted, every read and write fails at once; a write is bounded to 30 seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>

#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

namespace vellox_razod_agent::common_localize_io {

enum class IoErrorKind : std::uint8_t { Closed, TimedOut, UnexpectedEof, WriteZero, Other };

// Closed: "localize_io_closed"; TimedOut: "localize_io_timeout".
class RuntimeIoError : public std::runtime_error {
 public:
  RuntimeIoError(IoErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  IoErrorKind kind() const noexcept { return kind_; }

 private:
  IoErrorKind kind_;
};

inline constexpr std::chrono::milliseconds PERMISSION_POLL{250};
inline constexpr std::chrono::seconds WRITE_LIMIT{30};

// The exchange's memory: held while any part lives, asked before and during every operation.
struct MemoryLease {
  std::shared_ptr<void> hold;
  std::function<bool()> currently_permitted;
  static MemoryLease of(std::shared_ptr<common_compute_resources::CommonComputeMemoryLease> lease);
};

// A handle on the shared cancellation flag; the flag never goes back to false.
class RuntimeIoCancellation {
 public:
  RuntimeIoCancellation();
  void close() const;
  bool closed() const;
  int wake_fd() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Something the localize exchange reads bytes from.
class ByteInput {
 public:
  virtual ~ByteInput() = default;
  // Bytes placed into `buffer`, 0 at the end of the stream; throws RuntimeIoError.
  virtual std::size_t read(std::span<std::uint8_t> buffer) = 0;
  // Fills `buffer`; an early end is UnexpectedEof.
  void read_exact(std::span<std::uint8_t> buffer);
};

class RuntimeReader final : public ByteInput {
 public:
  RuntimeReader(int fd, std::string pending, RuntimeIoCancellation cancellation, MemoryLease lease)
      : fd_(fd),
        pending_(std::move(pending)),
        cancellation_(std::move(cancellation)),
        lease_(std::move(lease)) {}
  std::size_t read(std::span<std::uint8_t> buffer) override;

 private:
  int fd_;
  std::string pending_;  // bytes that arrived with the request head
  std::size_t offset_ = 0;
  RuntimeIoCancellation cancellation_;
  MemoryLease lease_;
};

class RuntimeWriter {
 public:
  RuntimeWriter(int fd, RuntimeIoCancellation cancellation, MemoryLease lease)
      : fd_(fd), cancellation_(std::move(cancellation)), lease_(std::move(lease)) {}
  // Bytes accepted; throws RuntimeIoError, setting the flag first.
  std::size_t write(std::span<const std::uint8_t> bytes);
  void write_all(std::span<const std::uint8_t> bytes);
  // Nothing is buffered: a flush only proves the exchange is still open.
  void flush();

 private:
  int fd_;
  RuntimeIoCancellation cancellation_;
  MemoryLease lease_;
};

// The exchange owner's part: dropping it cancels the exchange.
class RuntimeIoScope {
 public:
  explicit RuntimeIoScope(RuntimeIoCancellation cancellation)
      : cancellation_(std::move(cancellation)) {}
  ~RuntimeIoScope() { cancellation_.close(); }
  RuntimeIoScope(RuntimeIoScope&&) = default;
  RuntimeIoScope& operator=(RuntimeIoScope&&) = delete;
  RuntimeIoCancellation cancellation() const { return cancellation_; }

 private:
  RuntimeIoCancellation cancellation_;
};

struct RuntimeIo {
  RuntimeIoScope scope;
  RuntimeReader reader;
  RuntimeWriter writer;
};

// The three parts over the connection `fd` (non-blocking; owned by the caller, who keeps it open
// until the parts are gone). `pending` are bytes already read past the request head. None when
// the lease is no longer permitted.
std::unique_ptr<RuntimeIo> runtime_io(int fd, std::string pending, MemoryLease lease);

}  // namespace vellox_razod_agent::common_localize_io
