// Reading request frames and writing response frames, with every check in the protocol's order.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/mlx/mlx_compute_ipc/mlx_compute_ipc.hpp"
#include "vellox-razod-agent/src/mlx/native_mlx_resources.hpp"

namespace vellox_razod_agent::mlx_compute_ipc {
namespace {

using Kind = MlxComputeProtocolError::Kind;
using mlx_compute::OwnedF32ToF16Batch;
using mlx_compute::OwnedMlxAffineBatch;
using native_mlx_resources::GeometryError;
using native_mlx_resources::NativeMlxBatchGeometry;
using native_mlx_resources::NativeMlxFrameBuffers;

// Being marked noreturn, this can end a switch case or a branch without a return or break after
// it.
[[noreturn]] void fail(Kind kind) { throw MlxComputeProtocolError(kind); }

// The frame reader reports a limit as such and every other geometry fault as a bad descriptor.
[[noreturn]] void fail_geometry(const GeometryError& error) {
  fail(error.category() == GeometryError::Category::Limit ? Kind::LimitExceeded
                                                          : Kind::InvalidDescriptor);
}

// Returns false on overflow, leaving the wrapped sum in `out`. Callers pass the same variable as
// `a` and `out` to keep a running total, and must stop on false.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

bool all_zero(const std::uint8_t* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

// The header fields after magic and version, which read_request checks before filling this in.
struct Header {
  std::uint16_t kind = 0;
  std::uint64_t request_id = 0;
  std::uint32_t count = 0;
  std::uint32_t descriptor_bytes = 0;
  std::uint64_t payload_bytes = 0;
};

// An impossible shape is reported as GeometryError, so calls belong inside a handler that passes
// it to fail_geometry.
NativeMlxBatchGeometry affine_geometry(const RequestDescriptor& d) {
  return NativeMlxBatchGeometry::affine(d.output_offset, d.row_count, d.values_per_row,
                                        d.groups_per_row, d.group_size, d.parent_bits, d.child_bits,
                                        {d.part_lengths[0], d.part_lengths[1], d.part_lengths[2],
                                         d.part_lengths[3], d.part_lengths[4], d.part_lengths[5]});
}

// Works in stages: header limits, all descriptors, the sum of the lengths, the geometry, and only
// then the payload. The order decides which error a request with several faults gets, and it keeps
// large buffers from being allocated for lengths that do not add up.
AffineRequest read_affine(FrameReader& reader, const Header& header) {
  if (header.count < 1 || header.count > MAX_BATCHES) fail(Kind::LimitExceeded);
  if (header.payload_bytes > MAX_PAYLOAD_BYTES) fail(Kind::InvalidHeader);
  // The size must match exactly: two batches need 160 descriptor bytes.
  if (header.descriptor_bytes != REQUEST_DESCRIPTOR_BYTES * header.count) {
    fail(Kind::InvalidHeader);
  }
  std::vector<RequestDescriptor> descriptors;
  for (std::uint32_t i = 0; i < header.count; ++i) {
    std::uint8_t raw[REQUEST_DESCRIPTOR_BYTES];
    reader.read_exact(raw, sizeof raw);
    const base::ByteView view(raw, sizeof raw);
    // Bytes 27 to 31 are reserved and must be zero. Byte 26 selects the scale format, with 1 for
    // BFloat16 and 2 for Float16.
    if (!all_zero(raw + 27, 5)) fail(Kind::InvalidDescriptor);
    if (raw[26] != 1 && raw[26] != 2) fail(Kind::InvalidDescriptor);
    RequestDescriptor d;
    d.output_offset = get_u64(view.subspan(0, 8));
    d.row_count = get_u32(view.subspan(8, 4));
    d.values_per_row = get_u32(view.subspan(12, 4));
    d.groups_per_row = get_u32(view.subspan(16, 4));
    d.group_size = get_u32(view.subspan(20, 4));
    d.parent_bits = raw[24];
    d.child_bits = raw[25];
    d.scale_format =
        raw[26] == 1 ? mlx_compute::ScaleFormat::BFloat16 : mlx_compute::ScaleFormat::Float16;
    // The six lengths fill bytes 32 to 79, with part p at 32 + 8 * p.
    for (std::size_t p = 0; p < 6; ++p) d.part_lengths[p] = get_u64(view.subspan(32 + 8 * p, 8));
    descriptors.push_back(d);
  }
  std::uint64_t total = 0;
  for (const RequestDescriptor& d : descriptors) {
    for (const std::uint64_t length : d.part_lengths) {
      // Without the overflow test, huge lengths could wrap round to the declared total. Once the
      // sum matches, no single part can be longer than the payload limit, which bounds the
      // allocations below.
      if (!add(total, length, total)) fail(Kind::InvalidPayload);
    }
  }
  if (total != header.payload_bytes) fail(Kind::InvalidPayload);
  // Done before any payload is read, so a bad shape is refused without taking in its data.
  validate_affine_descriptor_geometry(descriptors);

  AffineRequest request{.request_id = header.request_id, .batches = {}};
  // The first batch may start at any offset; each later one must start where the output before it
  // ends. With 8 rows of 32 values at 2 bits, a batch yields 512 bits or 64 bytes, so the next
  // offset is 64 higher.
  std::uint64_t chain = descriptors.front().output_offset;
  for (const RequestDescriptor& d : descriptors) {
    OwnedMlxAffineBatch batch;
    // This order is the order of the parts on the wire and matches `part_lengths`; swapping two
    // entries would put bytes into the wrong buffers.
    base::Bytes* parts[6] = {&batch.parent_weight, &batch.parent_scales, &batch.parent_biases,
                             &batch.child_scales,  &batch.child_biases,  &batch.correction_i8};
    for (std::size_t p = 0; p < 6; ++p) {
      *parts[p] = reader.read_bytes(static_cast<std::size_t>(d.part_lengths[p]));
    }
    const std::uint64_t output_bits =
        static_cast<std::uint64_t>(d.row_count) * d.values_per_row * d.child_bits;
    // The output of a batch must end on a whole byte, or the next offset could not be expressed.
    if (output_bits % 8 != 0 || d.output_offset != chain) fail(Kind::InvalidDescriptor);
    chain += output_bits / 8;
    batch.output_offset = d.output_offset;
    batch.row_count = d.row_count;
    batch.values_per_row = d.values_per_row;
    batch.groups_per_row = d.groups_per_row;
    batch.group_size = d.group_size;
    batch.parent_bits = d.parent_bits;
    batch.child_bits = d.child_bits;
    batch.scale_format = d.scale_format;
    request.batches.push_back(std::move(batch));
  }
  return request;
}

// Input is made of 4-byte floats, so the length must be a multiple of 4. Zero passes this test.
bool prediction_length_ok(std::uint64_t input_bytes) {
  return input_bytes <= mlx_compute::F32_F16_MAX_INPUT_BYTES && input_bytes % 4 == 0;
}

// Follows the stages of read_affine with a shorter descriptor: the offset in bytes 0 to 7, the
// input length in 8 to 15, the predictor version in 16 and 17, and zeros in 18 to 23.
F32ToF16Request read_prediction(FrameReader& reader, const Header& header) {
  if (header.count < 1 || header.count > MAX_BATCHES) fail(Kind::LimitExceeded);
  if (header.descriptor_bytes != F32_F16_REQUEST_DESCRIPTOR_BYTES * header.count ||
      header.payload_bytes > MAX_PAYLOAD_BYTES) {
    fail(Kind::InvalidHeader);
  }
  std::vector<PredictionDescriptor> descriptors;
  for (std::uint32_t i = 0; i < header.count; ++i) {
    std::uint8_t raw[F32_F16_REQUEST_DESCRIPTOR_BYTES];
    reader.read_exact(raw, sizeof raw);
    const base::ByteView view(raw, sizeof raw);
    if (!all_zero(raw + 18, 6) || get_u16(view.subspan(16, 2)) != F32_F16_PREDICTOR_VERSION) {
      fail(Kind::InvalidDescriptor);
    }
    PredictionDescriptor d{.output_offset = get_u64(view.subspan(0, 8)),
                           .input_bytes = get_u64(view.subspan(8, 8))};
    // Checking each length here makes an oversized or uneven input a descriptor error before the
    // payload total is looked at.
    if (!prediction_length_ok(d.input_bytes)) fail(Kind::InvalidDescriptor);
    descriptors.push_back(d);
  }
  std::uint64_t total = 0;
  for (const PredictionDescriptor& d : descriptors) {
    if (!add(total, d.input_bytes, total)) fail(Kind::InvalidPayload);
  }
  if (total != header.payload_bytes) fail(Kind::InvalidPayload);
  validate_prediction_descriptor_geometry(descriptors);

  F32ToF16Request request{.request_id = header.request_id, .batches = {}};
  for (const PredictionDescriptor& d : descriptors) {
    OwnedF32ToF16Batch batch;
    batch.input = reader.read_bytes(static_cast<std::size_t>(d.input_bytes));
    batch.output_offset = d.output_offset;
    if (!prediction_length_ok(batch.input.size())) fail(Kind::InvalidDescriptor);
    request.batches.push_back(std::move(batch));
  }
  // Checks that the outputs follow one another without gaps, which the loop above does not do.
  validate_f32_to_f16_offsets(request.batches);
  return request;
}

}  // namespace

MlxComputeProtocolError::MlxComputeProtocolError(Kind kind)
    : std::runtime_error([kind] {
        // The base class needs its text before `kind_` is set, so the switch works on the
        // constructor's parameter. The helper prints these texts after its program name, and its
        // tests compare them, so they are part of its visible behaviour.
        switch (kind) {
          case Kind::Io:
            return "MLX compute IPC input/output failed";
          case Kind::InvalidHeader:
            return "MLX compute IPC header is invalid";
          case Kind::InvalidDescriptor:
            return "MLX compute IPC descriptor is invalid";
          case Kind::InvalidPayload:
            return "MLX compute IPC payload is invalid";
          case Kind::LimitExceeded:
            return "MLX compute IPC limit exceeded";
        }
        return "MLX compute IPC failed";
      }()),
      kind_(kind) {}

// Gives the bare name of the kind, while what() gives the sentence for the error line.
const char* MlxComputeProtocolError::debug() const noexcept {
  switch (kind_) {
    case Kind::Io:
      return "Io";
    case Kind::InvalidHeader:
      return "InvalidHeader";
    case Kind::InvalidDescriptor:
      return "InvalidDescriptor";
    case Kind::InvalidPayload:
      return "InvalidPayload";
    case Kind::LimitExceeded:
      return "LimitExceeded";
  }
  return "Unknown";
}

// ---- Buffered streams ---------------------------------------------------------------------

FrameReader::FrameReader(Source source) : source_(std::move(source)), buffer_(BUFFER_BYTES) {}

FrameReader FrameReader::from_fd(int fd) {
  return FrameReader([fd](std::uint8_t* data, std::size_t n) -> std::size_t {
    // A read interrupted by a signal is repeated. A result of 0 is passed on and means end of
    // input; other failures become Io.
    for (;;) {
      const ssize_t got = ::read(fd, data, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) fail(Kind::Io);
    }
  });
}

// Returns up to `n` bytes, often fewer, and 0 only when `n` is 0 or the input has ended. Unread
// bytes lie between `begin_` and `end_`.
std::size_t FrameReader::read_some(std::uint8_t* data, std::size_t n) {
  if (n == 0) return 0;
  // The source is asked only when the buffer is empty, so unread bytes are neither overwritten nor
  // overtaken by a direct read.
  if (begin_ == end_) {
    // A large read goes straight into the caller's buffer.
    if (n >= buffer_.size()) {
      // Protocol errors pass through unchanged and any other exception becomes Io, so callers have
      // one exception type to deal with.
      try {
        return source_(data, n);
      } catch (const MlxComputeProtocolError&) {
        throw;
      } catch (...) {
        fail(Kind::Io);
      }
    }
    try {
      // If the source throws, `end_` keeps its old value and the buffer still counts as empty.
      end_ = source_(buffer_.data(), buffer_.size());
    } catch (const MlxComputeProtocolError&) {
      throw;
    } catch (...) {
      fail(Kind::Io);
    }
    begin_ = 0;
    if (end_ == 0) return 0;
  }
  // With 100 bytes buffered and 32 asked for, this copies 32 and leaves 68 for the next call.
  const std::size_t take = std::min(n, end_ - begin_);
  std::memcpy(data, buffer_.data() + begin_, take);
  begin_ += take;
  return take;
}

// Loops over short reads. End of input is an error here, since callers use this when the rest of a
// frame is due.
void FrameReader::read_exact(std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const std::size_t got = read_some(data + done, n - done);
    if (got == 0) fail(Kind::Io);
    done += got;
  }
}

// The whole buffer is allocated before the first byte arrives, so callers must bound `n`
// beforehand, as both request readers do through the payload total.
base::Bytes FrameReader::read_bytes(std::size_t n) {
  base::Bytes out(n);
  read_exact(out.data(), n);
  return out;
}

FrameWriter::FrameWriter(Sink sink) : sink_(std::move(sink)) { buffer_.reserve(BUFFER_BYTES); }

FrameWriter FrameWriter::from_fd(int fd) {
  // A write to a reader that went away fails with EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Passes on short writes, which drain() continues. A write that returns 0 counts as a failure,
  // which avoids looping without progress.
  return FrameWriter([fd](const std::uint8_t* data, std::size_t n) -> std::size_t {
    for (;;) {
      const ssize_t put = ::write(fd, data, n);
      if (put > 0) return static_cast<std::size_t>(put);
      if (put < 0 && errno == EINTR) continue;
      fail(Kind::Io);
    }
  });
}

void FrameWriter::drain(const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    std::size_t put = 0;
    try {
      put = sink_(data + done, n - done);
    } catch (const MlxComputeProtocolError&) {
      throw;
    } catch (...) {
      fail(Kind::Io);
    }
    // A sink that reports no progress would loop forever, and one that claims more than it was
    // given would push `done` past the end; both are treated as failures.
    if (put == 0 || put > n - done) fail(Kind::Io);
    done += put;
  }
}

// Small pieces collect in the buffer, so a header and its descriptors can leave in one write. Data
// reaches the sink only when the buffer would overflow or on flush(), so a finished frame needs a
// flush.
void FrameWriter::write(base::ByteView data) {
  if (buffer_.size() + data.size() <= BUFFER_BYTES) {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return;
  }
  // What is already buffered must go out first, or the new data would overtake it.
  flush();
  if (data.size() >= BUFFER_BYTES) {
    drain(data.data(), data.size());
  } else {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
  }
}

void FrameWriter::flush() {
  if (buffer_.empty()) return;
  drain(buffer_.data(), buffer_.size());
  // Reached only when everything was written; after a failure the bytes stay in the buffer.
  buffer_.clear();
}

// ---- Frames -------------------------------------------------------------------------------

Request read_request(FrameReader& reader) {
  std::uint8_t raw[HEADER_BYTES];
  // Asking for one byte separates an orderly end from a broken frame: no byte at all gives
  // EndOfInput, while a stream that stops after 1 to 31 header bytes fails with Io in the next
  // line.
  if (reader.read_some(raw, 1) == 0) return EndOfInput{};
  reader.read_exact(raw + 1, HEADER_BYTES - 1);
  const base::ByteView view(raw, sizeof raw);
  if (std::memcmp(raw, MAGIC, 4) != 0 || get_u16(view.subspan(4, 2)) != IPC_VERSION) {
    fail(Kind::InvalidHeader);
  }
  const Header header{.kind = get_u16(view.subspan(6, 2)),
                      .request_id = get_u64(view.subspan(8, 8)),
                      .count = get_u32(view.subspan(16, 4)),
                      .descriptor_bytes = get_u32(view.subspan(20, 4)),
                      .payload_bytes = get_u64(view.subspan(24, 8))};
  switch (header.kind) {
    case KIND_SHUTDOWN:
      // A shutdown frame carries nothing, so a nonzero id, count or length makes it invalid.
      if (header.count == 0 && header.descriptor_bytes == 0 && header.request_id == 0 &&
          header.payload_bytes == 0) {
        return Shutdown{};
      }
      fail(Kind::InvalidHeader);
    case KIND_EXECUTE:
      return read_affine(reader, header);
    case KIND_PREDICT_F32_TO_F16:
      return read_prediction(reader, header);
    default:
      fail(Kind::InvalidHeader);
  }
}

// Fills the 32 bytes in wire order: magic, version, kind, id, count, descriptor size, payload
// size. The caller must then write exactly the announced number of bytes, since the peer finds the
// next frame by these lengths.
void write_header(FrameWriter& writer, std::uint16_t kind, std::uint64_t request_id,
                  std::uint32_t count, std::uint32_t descriptor_bytes,
                  std::uint64_t payload_bytes) {
  std::uint8_t raw[HEADER_BYTES] = {};
  std::memcpy(raw, MAGIC, 4);
  const std::span<std::uint8_t> view(raw, sizeof raw);
  put_u16(view.subspan(4, 2), IPC_VERSION);
  put_u16(view.subspan(6, 2), kind);
  put_u64(view.subspan(8, 8), request_id);
  put_u32(view.subspan(16, 4), count);
  put_u32(view.subspan(20, 4), descriptor_bytes);
  put_u64(view.subspan(24, 8), payload_bytes);
  writer.write(view);
}

void write_response(FrameWriter& writer, const MlxComputeResponse& response) {
  if (const auto* ready = std::get_if<ReadyResponse>(&response)) {
    // Ready and error frames have no descriptors; their text is the payload, and its length is the
    // only thing that marks its end.
    write_header(writer, KIND_READY, 0, 0, 0, ready->metadata.size());
    writer.write(base::as_bytes(ready->metadata));
  } else if (const auto* error = std::get_if<ErrorResponse>(&response)) {
    write_header(writer, KIND_ERROR, error->request_id, 0, 0, error->text.size());
    writer.write(base::as_bytes(error->text));
  } else {
    const auto& success = std::get<SuccessResponse>(response);
    const std::size_t n = success.batches.size();
    // The count and the total are checked before the header is written, so a refused response
    // leaves no partial frame in the buffer.
    if (n == 0 || n > MAX_BATCHES) fail(Kind::LimitExceeded);
    std::uint64_t total = 0;
    for (const mlx_compute::MlxBatchExecution& batch : success.batches) {
      if (!add(total, batch.output.size(), total)) fail(Kind::LimitExceeded);
    }
    write_header(writer, KIND_SUCCESS, success.request_id, static_cast<std::uint32_t>(n),
                 static_cast<std::uint32_t>(RESPONSE_DESCRIPTOR_BYTES * n), total);
    // All descriptors come before the first output, hence two passes over the batches; both must
    // use the same order for the lengths to match.
    for (const mlx_compute::MlxBatchExecution& batch : success.batches) {
      std::uint8_t raw[RESPONSE_DESCRIPTOR_BYTES] = {};
      const std::span<std::uint8_t> view(raw, sizeof raw);
      put_u64(view.subspan(0, 8), batch.output_offset);
      // 1 marks the CPU and 2 the GPU. Bytes 9 to 15 keep the zeros from the initialisation.
      raw[8] = batch.gpu ? 2 : 1;
      put_u64(view.subspan(16, 8), batch.output.size());
      // The time travels as the bit pattern of the double, so 0.5 is sent as 0x3FE0000000000000
      // and no precision is lost.
      put_u64(view.subspan(24, 8), std::bit_cast<std::uint64_t>(batch.wall_seconds));
      // The digest covers this batch's output alone and fills bytes 32 to 63, so a client can
      // check each batch separately.
      const base::Sha256Digest digest = base::sha256(batch.output);
      std::memcpy(raw + 32, digest.data(), digest.size());
      writer.write(view);
    }
    for (const mlx_compute::MlxBatchExecution& batch : success.batches) writer.write(batch.output);
  }
  // Without this, a short response could stay in the buffer while the client waits for it and this
  // side waits for the next request.
  writer.flush();
}

void validate_affine_descriptor_geometry(std::span<const RequestDescriptor> descriptors) {
  std::vector<NativeMlxBatchGeometry> geometries;
  try {
    for (const RequestDescriptor& d : descriptors) geometries.push_back(affine_geometry(d));
    // Called for its checks on the batches taken together; the result is not used.
    NativeMlxFrameBuffers::checked(geometries);
  } catch (const GeometryError& error) {
    fail_geometry(error);
  }
}

void validate_prediction_descriptor_geometry(std::span<const PredictionDescriptor> descriptors) {
  std::vector<NativeMlxBatchGeometry> geometries;
  for (const PredictionDescriptor& d : descriptors) {
    // Repeats the reader's length test, so a direct caller with a bad length gets the same
    // InvalidDescriptor error.
    if (!prediction_length_ok(d.input_bytes)) fail(Kind::InvalidDescriptor);
    geometries.push_back(NativeMlxBatchGeometry::prediction(d.output_offset, d.input_bytes));
  }
  try {
    NativeMlxFrameBuffers::checked(geometries);
  } catch (const GeometryError& error) {
    fail_geometry(error);
  }
}

// Each output must start where the one before it ended, and an empty list passes. Four input bytes
// become two output bytes, so 8 bytes of input at offset 100 put the next batch at 104.
void validate_f32_to_f16_offsets(std::span<const OwnedF32ToF16Batch> batches) {
  if (batches.empty()) return;
  std::uint64_t end = batches.front().output_offset;
  for (const OwnedF32ToF16Batch& batch : batches) {
    if (!prediction_length_ok(batch.input.size()) || batch.output_offset != end ||
        !add(end, batch.input.size() / 2, end)) {
      fail(Kind::InvalidDescriptor);
    }
  }
}

// The three readers take a field of exactly their own width. A wrong size is a mistake in the
// calling code, not in the frame, so it raises logic_error instead of a protocol error.
std::uint16_t get_u16(base::ByteView field) {
  if (field.size() != 2) throw std::logic_error("u16 field");
  return base::load_le<std::uint16_t>(field, 0);
}
std::uint32_t get_u32(base::ByteView field) {
  if (field.size() != 4) throw std::logic_error("u32 field");
  return base::load_le<std::uint32_t>(field, 0);
}
std::uint64_t get_u64(base::ByteView field) {
  if (field.size() != 8) throw std::logic_error("u64 field");
  return base::load_le<std::uint64_t>(field, 0);
}
// Writing byte by byte with shifts gives little-endian output whatever the byte order of the
// machine; 0x0102 becomes 02 01.
void put_u16(std::span<std::uint8_t> field, std::uint16_t value) {
  if (field.size() != 2) throw std::logic_error("u16 field");
  for (std::size_t i = 0; i < 2; ++i) field[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u32(std::span<std::uint8_t> field, std::uint32_t value) {
  if (field.size() != 4) throw std::logic_error("u32 field");
  for (std::size_t i = 0; i < 4; ++i) field[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u64(std::span<std::uint8_t> field, std::uint64_t value) {
  if (field.size() != 8) throw std::logic_error("u64 field");
  for (std::size_t i = 0; i < 8; ++i) field[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A fixed text already in canonical form, with sorted keys and no spaces. The limits and versions
// are spelled out in it, so it has to be edited by hand when the constants behind ready_document
// change. The worker count is 1 because managed mode computes on the serving thread.
std::string managed_cpu_ready_metadata() {
  return R"({"adapter":"native CPU","backend":"cpu","cpu_workers":1,"execution_mode":"cpu",)"
         R"("format":"vellox-mlx-compute-helper-ready","max_batches":64,)"
         R"("max_payload_bytes":67108864,"operations":{"f32-to-f16-predict":1,)"
         R"("mlx-affine-reconstruct":1},"version":1})";
}

}  // namespace vellox_razod_agent::mlx_compute_ipc
