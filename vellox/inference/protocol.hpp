// The binary frames between the service and an inference engine worker: a 32-byte little-endian
// header ("VXIW", version, kind, flags, request id, sequence, payload length) and a payload that
// is canonical JSON for control kinds and raw UTF-8 for streamed token text. Both directions are
// held to the same strict payload rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace vellox::inference::protocol {

inline constexpr std::string_view MAGIC = "VXIW";
inline constexpr std::uint16_t PROTOCOL_VERSION = 1;
inline constexpr std::size_t HEADER_BYTES = 32;
inline constexpr std::size_t MAX_CONTROL_PAYLOAD_BYTES = 1048576;
inline constexpr std::size_t MAX_TOKEN_DELTA_BYTES = 65536;
inline constexpr std::uint32_t KNOWN_FLAGS = 0;
inline constexpr std::size_t MAX_JSON_DEPTH = 16;
inline constexpr std::size_t MAX_JSON_NODES = 16384;

enum class FrameKind : std::uint16_t {
  INITIALIZE = 1,
  PROBE = 2,
  INSPECT = 3,
  LOAD = 4,
  GENERATE = 5,
  CANCEL = 6,
  UNLOAD = 7,
  PING = 8,
  SHUTDOWN = 9,
  READY = 101,
  ACK = 102,
  PROBE_RESULT = 103,
  INSPECT_RESULT = 104,
  STATE = 105,
  TOKEN_DELTA = 106,
  USAGE = 107,
  COMPLETE = 108,
  ERROR = 109,
  PONG = 110,
};

// The member name ("READY", "LOAD", ...); nullopt for a number that names no kind.
std::optional<std::string_view> kind_name(std::uint16_t number) noexcept;

// The one error of the frame layer; `cause()` is the lower-level failure that led to it, if any.
class InferenceProtocolError : public std::runtime_error {
 public:
  explicit InferenceProtocolError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// One message. `payload` is a JSON text for TOKEN_DELTA and a JSON object for every other kind.
// A frame is checked when it is encoded; read_frame builds only frames that passed its checks.
struct Frame {
  FrameKind kind;
  std::uint64_t request_id = 0;
  std::uint64_t sequence = 0;
  base::Json payload = base::Json::object();
  std::uint32_t flags = 0;
};

// Where frames come from and go to. read() returns 0 only at the end of the stream and throws
// std::system_error on an I/O failure; write() returns how many bytes it took.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
};
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual std::size_t write(base::ByteView data) = 0;
  virtual void flush() {}
};

// A pipe end; EINTR is retried, the descriptor stays the caller's.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
};
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  std::size_t write(base::ByteView data) override;

 private:
  int fd_;
};

// The complete wire bytes of a frame, header then payload.
std::string encode_frame(const Frame& frame);
// Encodes, writes every byte (continuing after short writes) and flushes once.
void write_frame(ByteWriter& writer, const Frame& frame);
// One checked frame, or nullopt when the stream ended cleanly before a header began.
std::optional<Frame> read_frame(ByteReader& reader);

// The payload conversions, exposed for the worker side of the protocol and for tests.
std::string encode_payload(FrameKind kind, const base::Json& payload);
base::Json decode_payload(FrameKind kind, std::string_view bytes);

// Each direction numbers its frames 0, 1, 2, ... across every kind and request.
class FrameSequenceValidator {
 public:
  void accept(const Frame& frame);

 private:
  std::uint64_t next_ = 0;
};

}  // namespace vellox::inference::protocol
