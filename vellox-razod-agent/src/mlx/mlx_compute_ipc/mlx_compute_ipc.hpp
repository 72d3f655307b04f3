// The MLX compute frames ("VXMC", version 1) on the helper's side: a buffered reader that reads
// and checks one whole request frame, and a buffered writer of ready, success and error frames.
// Every integer is little-endian. Used by one serving thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "vellox-razod-agent/src/mlx/mlx_compute/mlx_compute.hpp"

namespace vellox_razod_agent::mlx_compute_ipc {

inline constexpr std::uint8_t MAGIC[4] = {'V', 'X', 'M', 'C'};
inline constexpr std::uint16_t IPC_VERSION = 1;
inline constexpr std::uint16_t KIND_EXECUTE = 1;
inline constexpr std::uint16_t KIND_SHUTDOWN = 2;
inline constexpr std::uint16_t KIND_READY = 3;
inline constexpr std::uint16_t KIND_SUCCESS = 4;
inline constexpr std::uint16_t KIND_ERROR = 5;
inline constexpr std::uint16_t KIND_PREDICT_F32_TO_F16 = 6;
inline constexpr std::size_t HEADER_BYTES = 32;
inline constexpr std::size_t REQUEST_DESCRIPTOR_BYTES = 80;
inline constexpr std::size_t F32_F16_REQUEST_DESCRIPTOR_BYTES = 24;
inline constexpr std::size_t RESPONSE_DESCRIPTOR_BYTES = 64;
inline constexpr std::uint32_t MAX_BATCHES = 64;
inline constexpr std::uint64_t MAX_PAYLOAD_BYTES = 67108864;
inline constexpr std::uint64_t METADATA_LIMIT = 65536;
inline constexpr std::uint16_t F32_F16_PREDICTOR_VERSION = 1;
inline constexpr std::size_t BUFFER_BYTES = 8192;

class MlxComputeProtocolError : public std::runtime_error {
 public:
  enum class Kind { Io, InvalidHeader, InvalidDescriptor, InvalidPayload, LimitExceeded };
  explicit MlxComputeProtocolError(Kind kind);
  Kind kind() const noexcept { return kind_; }
  const char* debug() const noexcept;  // the variant's name

 private:
  Kind kind_;
};

// A parsed affine request descriptor.
struct RequestDescriptor {
  std::uint64_t output_offset = 0;
  std::uint32_t row_count = 0;
  std::uint32_t values_per_row = 0;
  std::uint32_t groups_per_row = 0;
  std::uint32_t group_size = 0;
  std::uint8_t parent_bits = 0;
  std::uint8_t child_bits = 0;
  mlx_compute::ScaleFormat scale_format = mlx_compute::ScaleFormat::Float16;
  // parent weight, parent scales, parent biases, child scales, child biases, corrections
  std::uint64_t part_lengths[6] = {};
};

struct PredictionDescriptor {
  std::uint64_t output_offset = 0;
  std::uint64_t input_bytes = 0;
};

struct AffineRequest {
  std::uint64_t request_id = 0;
  std::vector<mlx_compute::OwnedMlxAffineBatch> batches;
};
struct F32ToF16Request {
  std::uint64_t request_id = 0;
  std::vector<mlx_compute::OwnedF32ToF16Batch> batches;
};
struct Shutdown {};
struct EndOfInput {};
using Request = std::variant<EndOfInput, Shutdown, AffineRequest, F32ToF16Request>;

struct ReadyResponse {
  std::string metadata;
};
struct SuccessResponse {
  std::uint64_t request_id = 0;
  std::vector<mlx_compute::MlxBatchExecution> batches;
};
struct ErrorResponse {
  std::uint64_t request_id = 0;
  std::string text;
};
using MlxComputeResponse = std::variant<ReadyResponse, SuccessResponse, ErrorResponse>;

// Reads from a source through an 8,192-byte buffer. The source reads up to n bytes, returning 0 at
// the end of input, and throws on failure.
class FrameReader {
 public:
  using Source = std::function<std::size_t(std::uint8_t* data, std::size_t n)>;
  explicit FrameReader(Source source);
  static FrameReader from_fd(int fd);  // retries interrupted reads
  // Up to n bytes, 0 at the end of input; a failure is Io.
  std::size_t read_some(std::uint8_t* data, std::size_t n);
  // Exactly n bytes; the end of input or a failure before that is Io.
  void read_exact(std::uint8_t* data, std::size_t n);
  base::Bytes read_bytes(std::size_t n);

 private:
  Source source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes through an 8,192-byte buffer. The sink writes up to n bytes and returns how many it
// wrote (at least one), or throws; `flush_sink` finishes the underlying stream.
class FrameWriter {
 public:
  using Sink = std::function<std::size_t(const std::uint8_t* data, std::size_t n)>;
  explicit FrameWriter(Sink sink);
  static FrameWriter from_fd(int fd);  // a reader that went away is an error, never a signal
  void write(base::ByteView data);     // failures are Io
  void flush();

 private:
  void drain(const std::uint8_t* data, std::size_t n);
  Sink sink_;
  std::vector<std::uint8_t> buffer_;
};

// Reads one whole request frame. Throws MlxComputeProtocolError; never returns a partly read
// request.
Request read_request(FrameReader& reader);

// Writes one whole frame and flushes. Throws MlxComputeProtocolError: LimitExceeded for a
// success of no batch, more than 64, or outputs whose total overflows (nothing written); Io.
void write_response(FrameWriter& writer, const MlxComputeResponse& response);
void write_header(FrameWriter& writer, std::uint16_t kind, std::uint64_t request_id,
                  std::uint32_t count, std::uint32_t descriptor_bytes, std::uint64_t payload_bytes);

// The geometry and chain checks of a frame's descriptors; throw InvalidDescriptor or
// LimitExceeded.
void validate_affine_descriptor_geometry(std::span<const RequestDescriptor> descriptors);
void validate_prediction_descriptor_geometry(std::span<const PredictionDescriptor> descriptors);
// After the inputs are read: each length rule and the contiguity of the outputs again; throws
// InvalidDescriptor. An empty list is valid.
void validate_f32_to_f16_offsets(std::span<const mlx_compute::OwnedF32ToF16Batch> batches);

std::uint16_t get_u16(base::ByteView field);
std::uint32_t get_u32(base::ByteView field);
std::uint64_t get_u64(base::ByteView field);
void put_u16(std::span<std::uint8_t> field, std::uint16_t value);
void put_u32(std::span<std::uint8_t> field, std::uint32_t value);
void put_u64(std::span<std::uint8_t> field, std::uint64_t value);

// The fixed ready document of the managed CPU mode.
std::string managed_cpu_ready_metadata();

}  // namespace vellox_razod_agent::mlx_compute_ipc
