// Batch building, one request/response round trip with every response check, the telemetry of
// the last exchange and the hybrid batch policy.
#include <bit>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/sha256.hpp"
#include "vellox/creation/mlx_accelerator/internal.hpp"

namespace vellox::mlx_accelerator {
namespace {

using errors::IntegrityError;
using errors::VelloxError;

// Writes the low `width` bytes of the value, lowest first: 0x0102 with width 2 becomes 02 01.
// Higher bits are dropped silently, so callers check the range first where it matters. The buffer
// must already be large enough.
void put_le(base::Bytes& out, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A geometry value that does not fit its descriptor field is refused before anything is sent.
std::uint64_t field(std::uint64_t value, std::uint64_t max) {
  // The maximum itself passes. Without this, 256 bits would be stored in a one-byte field as 0.
  if (value > max)
    throw VelloxError("native MLX helper batch geometry does not fit its descriptor");
  return value;
}

// A product that wrapped around could match the size of a wrong buffer by chance, so an overflow
// is reported as a length mismatch.
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (base::mul_overflows(a, b, out)) {
    throw IntegrityError("native MLX helper batch lengths are inconsistent");
  }
  return out;
}

// Makes the helper's text valid UTF-8 whatever bytes it holds. Each byte above 127 becomes one
// U+FFFD, so a two-byte character turns into two of them.
std::string ascii_replaced(base::ByteView raw) {
  std::string out;
  for (const std::uint8_t byte : raw) {
    if (byte < 128) {
      out.push_back(static_cast<char>(byte));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace

base::Json AcceleratorTelemetry::to_json() const {
  base::Json out = base::Json::object();
  out["engine"] = engine;
  out["operation"] = operation;
  out["output_bytes"] = output_bytes;
  out["throughput_bytes_per_second"] = throughput_bytes_per_second;
  return out;
}

// Decides from measured exchanges whether later requests are split over both engines. The first
// mixed exchange is a warm-up and is not measured, the next sets probe_rate and turns splitting
// off, and a following unsplit exchange on the GPU settles the choice. The caller must hold
// policy_mutex_.
void BatchPolicy::update(const std::vector<ExecutionSample>& samples, double wall_seconds,
                         bool f32_family, bool hybrid) {
  // A settled choice stays as it is, and a wall time that is zero or not finite gives no usable
  // rate.
  if (!hybrid || finalized || !std::isfinite(wall_seconds) || wall_seconds <= 0.0) return;
  std::uint64_t total = 0;
  bool cpu = false;
  bool gpu = false;
  for (const ExecutionSample& sample : samples) {
    total += sample.bytes;
    cpu = cpu || sample.engine == 1;
    gpu = gpu || sample.engine == 2;
  }
  const std::uint64_t minimum =
      f32_family ? F32_POLICY_MIN_OUTPUT_BYTES : AFFINE_POLICY_MIN_OUTPUT_BYTES;
  // Small exchanges say little about throughput, so they do not advance the policy at all.
  if (total < minimum) return;
  const double rate = static_cast<double>(total) / wall_seconds;
  if (cpu && gpu) {
    if (!warmup_complete) {
      warmup_complete = true;
      return;
    }
    // With splitting off, the next request goes out as one batch, which gives the single-engine
    // rate to compare with.
    probe_rate = rate;
    split_batches = false;
    return;
  }
  // An unsplit prediction that ran on the CPU gives no GPU rate to compare, so splitting is
  // restored for good. An affine exchange on the CPU alone changes nothing and leaves the choice
  // open.
  if (f32_family && cpu && probe_rate) {
    split_batches = true;
    finalized = true;
    return;
  }
  if (gpu && probe_rate) {
    // Splitting must win by more than 2 percent: against a GPU rate of 100, a probe of 103 keeps
    // it and a probe of 101 does not.
    split_batches = *probe_rate > rate * 1.02;
    finalized = true;
  }
}

bool NativeMlxComputeClient::split_batches() const {
  // The policy is updated on the IO thread at the end of an exchange, so each read takes the lock.
  const std::lock_guard guard(policy_mutex_);
  return affine_policy_.split_batches;
}

bool NativeMlxComputeClient::f32_split_batches() const {
  const std::lock_guard guard(policy_mutex_);
  return f32_policy_.split_batches;
}

// Returns a copy made under the lock, so its fields belong together even if an exchange ends
// meanwhile.
BatchPolicy NativeMlxComputeClient::policy(bool f32_family) const {
  const std::lock_guard guard(policy_mutex_);
  return f32_family ? f32_policy_ : affine_policy_;
}

// Empty until an exchange succeeds; a failed one leaves the previous values in place.
std::optional<AcceleratorTelemetry> NativeMlxComputeClient::telemetry() const {
  const std::lock_guard guard(policy_mutex_);
  return last_telemetry_;
}

// Checks the request, cuts its rows into batches and sends them as one exchange. The checks throw
// before execute is called, so a request refused here leaves the client open and takes no id.
base::Bytes NativeMlxComputeClient::reconstruct(const AffineCodesRequest& request,
                                                const std::string& metadata_dtype,
                                                const Cancel& cancel) {
  if (metadata_dtype != "F16" && metadata_dtype != "BF16") {
    throw VelloxError("native MLX helper received an unsupported metadata dtype");
  }
  // One pass: the range check and the narrowing to two's-complement bytes.
  base::Bytes correction_i8(request.correction.size());
  bool in_range = true;
  for (std::size_t i = 0; i < correction_i8.size(); ++i) {
    const std::int16_t value = request.correction[i];
    // The loop runs on past a bad value and the flag is tested afterwards, before anything is
    // sent. A value of -1 is stored as 255, the same bits as a signed byte.
    in_range &= value >= -128 && value <= 127;
    correction_i8[i] = static_cast<std::uint8_t>(value);
  }
  if (!in_range) throw IntegrityError("native MLX helper correction is out of range");
  const std::uint64_t rows = request.batch_rows;
  // Codes are packed by bits: 128 values at 4 bits take 64 bytes per row.
  const std::uint64_t parent_row_bytes =
      checked_mul(request.values_per_row, request.parent_bits) / 8;
  const std::uint64_t child_row_bytes = checked_mul(request.values_per_row, request.child_bits) / 8;
  // Both accepted dtypes, F16 and BF16, take two bytes per group.
  const std::uint64_t metadata_row_bytes = checked_mul(request.groups_per_row, 2);
  const std::uint64_t correction_row_bytes = request.values_per_row;
  const std::uint64_t metadata_bytes = checked_mul(metadata_row_bytes, rows);
  // Exact sizes are what keep the row slices taken below inside their buffers.
  if (request.parent_weight.size() != checked_mul(parent_row_bytes, rows) ||
      request.parent_scales.size() != metadata_bytes ||
      request.parent_biases.size() != request.parent_scales.size() ||
      request.child_scales.size() != request.parent_scales.size() ||
      request.child_biases.size() != request.parent_scales.size() ||
      correction_i8.size() != checked_mul(correction_row_bytes, rows)) {
    throw IntegrityError("native MLX helper batch lengths are inconsistent");
  }
  // Rounds up so that the batch count stays within MAX_BATCHES. With a limit of 64, 130 rows give
  // (130 + 63) / 64 = 3 rows per batch, which makes 43 full batches and a last one of a single
  // row.
  const std::uint64_t rows_per_batch =
      split_batches() ? std::max<std::uint64_t>(1, (rows + MAX_BATCHES - 1) / MAX_BATCHES) : rows;
  const std::uint8_t scale_format = metadata_dtype == "BF16" ? 1 : 2;
  std::vector<base::Bytes> descriptors;
  std::vector<base::ByteView> payloads;
  std::uint64_t output_offset = 0;
  // This order is shared by row_sizes, by the length fields in the descriptor and by the payload
  // on the wire, so the three must change together.
  const base::ByteView inputs[6] = {request.parent_weight, request.parent_scales,
                                    request.parent_biases, request.child_scales,
                                    request.child_biases,  correction_i8};
  const std::uint64_t row_sizes[6] = {parent_row_bytes,   metadata_row_bytes, metadata_row_bytes,
                                      metadata_row_bytes, metadata_row_bytes, correction_row_bytes};
  // Zero rows build no descriptor, and execute_locked refuses an empty list.
  for (std::uint64_t row = 0; row < rows;) {
    const std::uint64_t count = std::min(rows_per_batch, rows - row);
    base::Bytes descriptor(REQUEST_DESCRIPTOR_BYTES, 0);
    // Tells where this batch's codes start within the combined output.
    put_le(descriptor, 0, output_offset, 8);
    put_le(descriptor, 8, field(count, UINT32_MAX), 4);
    put_le(descriptor, 12, field(request.values_per_row, UINT32_MAX), 4);
    put_le(descriptor, 16, field(request.groups_per_row, UINT32_MAX), 4);
    put_le(descriptor, 20, field(request.group_size, UINT32_MAX), 4);
    descriptor[24] = static_cast<std::uint8_t>(field(request.parent_bits, UINT8_MAX));
    descriptor[25] = static_cast<std::uint8_t>(field(request.child_bits, UINT8_MAX));
    descriptor[26] = scale_format;
    for (std::size_t p = 0; p < 6; ++p) {
      // A view, not a copy: the caller's buffers are read while the request is being written.
      const base::ByteView piece =
          inputs[p].subspan(static_cast<std::size_t>(row * row_sizes[p]),
                            static_cast<std::size_t>(count * row_sizes[p]));
      // Six lengths of eight bytes fill the descriptor from byte 32 up to byte 80.
      put_le(descriptor, 32 + 8 * p, piece.size(), 8);
      payloads.push_back(piece);
    }
    descriptors.push_back(std::move(descriptor));
    // The output holds child codes, so it grows by the child row size, which none of the inputs
    // has. After the loop the offset equals the total output size that execute expects.
    output_offset += count * child_row_bytes;
    row += count;
  }
  return execute(KIND_EXECUTE, descriptors, REQUEST_DESCRIPTOR_BYTES, payloads, output_offset,
                 "mlx-affine", cancel);
}

base::Bytes NativeMlxComputeClient::predict_f32_to_f16(base::ByteView input, const Cancel& cancel) {
  const auto found = operations.find("f32-to-f16-predict");
  // The helper must have announced exactly this predictor version in its handshake; a different
  // version counts as no support.
  if (found == operations.end() || found->second != F32_F16_PREDICTOR_VERSION) {
    throw VelloxError("native compute helper does not support the F32-to-F16 predictor");
  }
  if (input.size() > F32_F16_MAX_INPUT_BYTES || input.size() % 4 != 0) {
    throw IntegrityError("native F32-to-F16 input length is invalid");
  }
  const std::uint64_t values = input.size() / 4;
  // Unsplit input becomes one batch. The lower bound of 1 keeps the batch size above zero for
  // empty input.
  const std::uint64_t per_batch =
      f32_split_batches() && values > 0
          ? std::max<std::uint64_t>(1, (values + MAX_BATCHES - 1) / MAX_BATCHES)
          : std::max<std::uint64_t>(values, 1);
  std::vector<base::Bytes> descriptors;
  std::vector<base::ByteView> payloads;
  std::uint64_t output_offset = 0;
  std::uint64_t value_offset = 0;
  // The second condition makes the loop run once for empty input, because an exchange needs at
  // least one descriptor.
  while (value_offset < values || descriptors.empty()) {
    const std::uint64_t count = std::min(per_batch, values - value_offset);
    const base::ByteView raw = input.subspan(static_cast<std::size_t>(value_offset * 4),
                                             static_cast<std::size_t>(count * 4));
    base::Bytes descriptor(F32_F16_REQUEST_DESCRIPTOR_BYTES, 0);
    put_le(descriptor, 0, output_offset, 8);
    put_le(descriptor, 8, raw.size(), 8);
    put_le(descriptor, 16, F32_F16_PREDICTOR_VERSION, 2);
    descriptors.push_back(std::move(descriptor));
    payloads.push_back(raw);
    // Four input bytes become two output bytes.
    output_offset += count * 2;
    value_offset += count;
    if (values == 0) break;
  }
  return execute(KIND_PREDICT_F32_TO_F16, descriptors, F32_F16_REQUEST_DESCRIPTOR_BYTES, payloads,
                 output_offset, "f32-to-f16", cancel);
}

// Runs one exchange at a time and closes the client when it fails, since a stream broken off
// mid-frame could not be matched to the next request.
base::Bytes NativeMlxComputeClient::execute(std::uint16_t kind,
                                            const std::vector<base::Bytes>& descriptors,
                                            std::size_t descriptor_size,
                                            const std::vector<base::ByteView>& payloads,
                                            std::uint64_t output_bytes,
                                            const std::string& operation, const Cancel& cancel) {
  // One deadline covers both the wait for the lock and the exchange itself.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(EXCHANGE_TIMEOUT);
  // This stands outside the try block: a caller that gives up while waiting for the lock must not
  // close a client that is busy with another request.
  acquire_until(exchange_lock_, cancel, deadline);
  // The lock is already held here; adopting it only arranges the release.
  const std::unique_lock held(exchange_lock_, std::adopt_lock);
  try {
    assert_usable();
    return io_operation<base::Bytes>(
        [&] {
          // The lambda refers to the arguments of this call, so the operation must have ended
          // before they go away.
          return execute_locked(kind, descriptors, descriptor_size, payloads, output_bytes,
                                operation);
        },
        cancel, deadline);
  } catch (...) {
    try {
      close();
    } catch (...) {
      // The IO thread reads the caller's buffers: it must be gone before they are.
      wait_io_finished();
      // Rethrows the error from close(), which takes the place of the original one: an unconfirmed
      // stop matters more to the caller.
      throw;
    }
    throw;
  }
}

// Writes the request, reads the response and accepts it only if each batch is in order, intact and
// from an allowed engine. Policy and telemetry change only after all checks have passed.
base::Bytes NativeMlxComputeClient::execute_locked(std::uint16_t kind,
                                                   const std::vector<base::Bytes>& descriptors,
                                                   std::size_t descriptor_size,
                                                   const std::vector<base::ByteView>& payloads,
                                                   std::uint64_t output_bytes,
                                                   const std::string& operation) {
  std::uint64_t payload_bytes = 0;
  for (const base::ByteView& piece : payloads) payload_bytes += piece.size();
  // These checks come before the id is taken and before the first write.
  if (descriptors.empty() || descriptors.size() > MAX_BATCHES ||
      std::any_of(descriptors.begin(), descriptors.end(),
                  [&](const base::Bytes& d) { return d.size() != descriptor_size; })) {
    throw IntegrityError("native compute helper batch descriptors are invalid");
  }
  if (payload_bytes > MAX_PAYLOAD_BYTES) {
    throw VelloxError("native compute helper payload exceeds its limit");
  }
  // Ids start at 1, because 0 belongs to the ready frame.
  const std::uint64_t id = ++request_id_;
  const Clock::time_point start = Clock::now();
  Frame response;
  try {
    base::Bytes header(HEADER_BYTES, 0);
    std::memcpy(header.data(), MAGIC, 4);
    put_le(header, 4, IPC_VERSION, 2);
    put_le(header, 6, kind, 2);
    put_le(header, 8, id, 8);
    put_le(header, 16, descriptors.size(), 4);
    put_le(header, 20, descriptors.size() * descriptor_size, 4);
    put_le(header, 24, payload_bytes, 8);
    write_exact(header);
    // All descriptors go out before the first payload byte, as the header gives one total size for
    // each part.
    for (const base::Bytes& descriptor : descriptors) write_exact(descriptor);
    for (const base::ByteView& piece : payloads) write_exact(piece);
    response = read_frame(false, id, static_cast<std::uint32_t>(descriptors.size()), output_bytes);
  } catch (const std::system_error&) {
    // Keeps the system error as the nested cause of the message the caller sees.
    std::throw_with_nested(VelloxError("native MLX helper terminated unexpectedly"));
  }
  if (response.kind == KIND_ERROR) {
    throw IntegrityError("native compute helper rejected the batch: " +
                         ascii_replaced(response.payload));
  }
  std::vector<ExecutionSample> samples;
  std::uint64_t offset = 0;
  const base::ByteView payload = response.payload;
  for (std::uint32_t i = 0; i < response.count; ++i) {
    // read_frame has already matched the count and the descriptor size, so this slice stays in
    // range.
    const base::ByteView d = base::ByteView(response.descriptors).subspan(64 * i, 64);
    const std::uint64_t output_offset = base::load_le<std::uint64_t>(d, 0);
    const int engine = d[8];
    const std::uint64_t length = base::load_le<std::uint64_t>(d, 16);
    const double wall = std::bit_cast<double>(base::load_le<std::uint64_t>(d, 24));
    // A "cpu" or "gpu" client accepts only its own engine, while a hybrid one accepts either.
    const bool engine_ok = (engine == 1 || engine == 2) &&
                           !(requested_backend_ == "cpu" && engine != 1) &&
                           !(requested_backend_ == "gpu" && engine != 2);
    // Outputs must follow each other without gaps. The length is compared with what is left,
    // because adding it to the offset could wrap around; the offset does not pass the payload
    // size, so the subtraction cannot.
    if (output_offset != offset || !engine_ok || !std::isfinite(wall) || wall < 0.0 ||
        length > payload.size() - offset) {
      throw IntegrityError("native MLX helper output descriptor is invalid");
    }
    const base::ByteView output =
        payload.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    const base::Sha256Digest digest = base::sha256(output);
    if (std::memcmp(digest.data(), d.data() + 32, 32) != 0) {
      throw IntegrityError("native MLX helper output hash is invalid");
    }
    samples.push_back({.engine = engine, .bytes = length, .wall_seconds = wall});
    offset += length;
  }
  // The batches must cover the whole payload: lengths adding up to 7 of 8 bytes would leave one
  // byte that no digest vouches for.
  if (offset != payload.size() || offset != output_bytes) {
    throw IntegrityError("native compute helper output length is invalid");
  }
  // Time of the whole round trip as the client sees it, not the sum of the times the helper
  // reports.
  const double wall = Seconds(Clock::now() - start).count();
  bool cpu = false;
  bool gpu = false;
  for (const ExecutionSample& sample : samples) {
    cpu = cpu || sample.engine == 1;
    gpu = gpu || sample.engine == 2;
  }
  // The lower bound on the time avoids a division by zero. For example, 8 bytes in 2 seconds give
  // 4 bytes per second.
  AcceleratorTelemetry telemetry{
      .engine = cpu && gpu ? "hybrid" : (gpu ? "gpu" : "cpu"),
      .operation = operation,
      .output_bytes = output_bytes,
      .throughput_bytes_per_second = static_cast<std::uint64_t>(
          std::nearbyint(static_cast<double>(output_bytes) / std::max(wall, 1e-9)))};
  {
    // One lock covers the policy update and the telemetry, which other threads may read at the
    // same time.
    const std::lock_guard guard(policy_mutex_);
    const bool f32 = operation == "f32-to-f16";
    (f32 ? f32_policy_ : affine_policy_).update(samples, wall, f32, requested_backend_ == "hybrid");
    last_telemetry_ = std::move(telemetry);
  }
  // The payload is a member of a local, which is not moved implicitly, so the explicit move saves
  // a copy.
  return std::move(response.payload);
}

// Reads one frame and checks that it is the one expected. With `ready` set it accepts only the
// handshake, and the other arguments are then ignored.
Frame NativeMlxComputeClient::read_frame(bool ready, std::uint64_t request_id, std::uint32_t count,
                                         std::uint64_t output_bytes) {
  const base::Bytes header = read_exact(HEADER_BYTES);
  const std::uint16_t version = base::load_le<std::uint16_t>(header, 4);
  Frame frame;
  frame.kind = base::load_le<std::uint16_t>(header, 6);
  frame.request_id = base::load_le<std::uint64_t>(header, 8);
  frame.count = base::load_le<std::uint32_t>(header, 16);
  const std::uint32_t descriptor_bytes = base::load_le<std::uint32_t>(header, 20);
  const std::uint64_t payload_bytes = base::load_le<std::uint64_t>(header, 24);
  // General limits come first, so a corrupt header cannot lead to a huge allocation.
  if (std::memcmp(header.data(), MAGIC, 4) != 0 || version != IPC_VERSION ||
      frame.count > MAX_BATCHES || descriptor_bytes > MAX_BATCHES * RESPONSE_DESCRIPTOR_BYTES ||
      payload_bytes > MAX_PAYLOAD_BYTES) {
    throw IntegrityError("native MLX helper frame header is invalid");
  }
  bool bound = false;
  if (ready) {
    bound = frame.kind == KIND_READY && frame.request_id == 0 && frame.count == 0 &&
            descriptor_bytes == 0 && payload_bytes <= METADATA_LIMIT;
  } else if (frame.kind == KIND_ERROR) {
    // An error frame may take the place of a success. It must carry the same id but no
    // descriptors, and its text is limited in size.
    bound = frame.request_id == request_id && frame.count == 0 && descriptor_bytes == 0 &&
            payload_bytes <= METADATA_LIMIT;
  } else {
    // The response must repeat the batch count and hold exactly the output size computed from the
    // request.
    bound = frame.kind == KIND_SUCCESS && frame.request_id == request_id && frame.count == count &&
            descriptor_bytes == static_cast<std::uint64_t>(count) * RESPONSE_DESCRIPTOR_BYTES &&
            payload_bytes == output_bytes;
  }
  if (!bound) throw IntegrityError("native MLX helper frame binding is invalid");
  // The body is read only after the header has been accepted, with the descriptors ahead of the
  // payload as in a request.
  frame.descriptors = read_exact(descriptor_bytes);
  frame.payload = read_exact(static_cast<std::size_t>(payload_bytes));
  return frame;
}

}  // namespace vellox::mlx_accelerator
