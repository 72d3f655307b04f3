// Feeds byte streams to the compute helper as its standard input: read_request frame after frame
// (at most 16), each accepted request run on the CPU kernels and answered through the frame
// writer, as the helper's serving loop does. The first input byte picks how many bytes each read
// of the stream returns; the same stream read whole must give the same requests or the same
// refusal. The reader may refuse only with MlxComputeProtocolError and the kernels only with
// MlxComputeError. An accepted request must hold 1 to 64 batches whose parts add up to the
// header's payload and whose outputs form one range; a batch the kernels accept must fill exactly
// its share of that range, and the success frame written for them must declare what it holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "fuzz/input_form.hpp"
#include "vellox-razod-agent/src/mlx/mlx_compute/mlx_compute.hpp"
#include "vellox-razod-agent/src/mlx/mlx_compute_ipc/mlx_compute_ipc.hpp"

namespace ipc = vellox_razod_agent::mlx_compute_ipc;
namespace compute = vellox_razod_agent::mlx_compute;

using fuzz::check;

namespace {

constexpr int MAX_REQUESTS = 16;

// What one request frame gave: the request's fields, or the refusal's kind.
struct Outcome {
  int variant = -1;
  std::uint64_t request_id = 0;
  std::vector<base::Bytes> parts;  // every batch's parts in frame order
  std::vector<std::uint64_t> fields;
  std::optional<ipc::MlxComputeProtocolError::Kind> refusal;
  bool operator==(const Outcome&) const = default;
};

ipc::FrameReader reader_over(base::ByteView stream, std::size_t& at, std::size_t chunk) {
  return ipc::FrameReader([stream, &at, chunk](std::uint8_t* data, std::size_t n) {
    const std::size_t take = std::min({n, chunk, stream.size() - at});
    std::memcpy(data, stream.data() + at, take);
    at += take;
    return take;
  });
}

std::uint64_t output_bytes(const compute::OwnedMlxAffineBatch& b) {
  return b.row_count * b.values_per_row * b.child_bits / 8;
}

// The header's payload and the output range, checked against the batches of an affine request.
void check_affine(const ipc::AffineRequest& request, std::uint64_t payload) {
  check(!request.batches.empty() && request.batches.size() <= ipc::MAX_BATCHES);
  std::uint64_t total = 0;
  std::uint64_t end = request.batches.front().output_offset;
  for (const compute::OwnedMlxAffineBatch& b : request.batches) {
    for (const base::Bytes* part : {&b.parent_weight, &b.parent_scales, &b.parent_biases,
                                    &b.child_scales, &b.child_biases, &b.correction_i8}) {
      total += part->size();
    }
    check(b.output_offset == end);
    end += output_bytes(b);
  }
  check(total == payload);
}

void check_prediction(const ipc::F32ToF16Request& request, std::uint64_t payload) {
  check(!request.batches.empty() && request.batches.size() <= ipc::MAX_BATCHES);
  std::uint64_t total = 0;
  std::uint64_t end = request.batches.front().output_offset;
  for (const compute::OwnedF32ToF16Batch& b : request.batches) {
    check(b.input.size() % 4 == 0 && b.input.size() <= compute::F32_F16_MAX_INPUT_BYTES);
    check(b.output_offset == end);
    end += b.input.size() / 2;
    total += b.input.size();
  }
  check(total == payload);
}

Outcome describe(const ipc::Request& request) {
  Outcome out;
  out.variant = static_cast<int>(request.index());
  if (const auto* affine = std::get_if<ipc::AffineRequest>(&request)) {
    out.request_id = affine->request_id;
    for (const compute::OwnedMlxAffineBatch& b : affine->batches) {
      for (const base::Bytes* part : {&b.parent_weight, &b.parent_scales, &b.parent_biases,
                                      &b.child_scales, &b.child_biases, &b.correction_i8}) {
        out.parts.push_back(*part);
      }
      out.fields.insert(
          out.fields.end(),
          {b.output_offset, b.row_count, b.values_per_row, b.groups_per_row, b.group_size,
           b.parent_bits, b.child_bits, static_cast<std::uint64_t>(b.scale_format)});
    }
  } else if (const auto* prediction = std::get_if<ipc::F32ToF16Request>(&request)) {
    out.request_id = prediction->request_id;
    for (const compute::OwnedF32ToF16Batch& b : prediction->batches) {
      out.parts.push_back(b.input);
      out.fields.push_back(b.output_offset);
    }
  }
  return out;
}

// Runs the kernels as the helper does; nullopt when a kernel refused the request.
template <typename Batch, typename Kernel>
std::optional<std::vector<compute::MlxBatchExecution>> run(const std::vector<Batch>& batches,
                                                           Kernel kernel) {
  std::vector<compute::MlxBatchExecution> results;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    try {
      base::Bytes output = kernel(batches[i]);
      // A batch fills exactly the bytes up to the next batch's offset.
      if (i + 1 < batches.size()) {
        check(output.size() == batches[i + 1].output_offset - batches[i].output_offset);
      }
      results.push_back({.output = std::move(output),
                         .output_offset = batches[i].output_offset,
                         .wall_seconds = 0.0,
                         .gpu = false});
    } catch (const compute::MlxComputeError&) {
      return std::nullopt;
    }
  }
  return results;
}

// The success frame the helper would send, read back field by field.
void check_response(std::uint64_t request_id, std::vector<compute::MlxBatchExecution> results) {
  base::Bytes frame;
  ipc::FrameWriter writer([&frame](const std::uint8_t* data, std::size_t n) {
    frame.insert(frame.end(), data, data + n);
    return n;
  });
  std::uint64_t total = 0;
  for (const compute::MlxBatchExecution& r : results) total += r.output.size();
  const std::size_t count = results.size();
  const std::vector<compute::MlxBatchExecution> kept = results;
  ipc::write_response(
      writer, ipc::SuccessResponse{.request_id = request_id, .batches = std::move(results)});
  const std::size_t descriptors = ipc::HEADER_BYTES + ipc::RESPONSE_DESCRIPTOR_BYTES * count;
  check(frame.size() == descriptors + total);
  const base::ByteView view(frame);
  check(base::load_le<std::uint16_t>(view, 6) == ipc::KIND_SUCCESS);
  check(base::load_le<std::uint64_t>(view, 8) == request_id);
  check(base::load_le<std::uint32_t>(view, 16) == count);
  check(base::load_le<std::uint64_t>(view, 24) == total);
  std::size_t at = descriptors;
  for (std::size_t i = 0; i < count; ++i) {
    const base::ByteView d = view.subspan(ipc::HEADER_BYTES + ipc::RESPONSE_DESCRIPTOR_BYTES * i,
                                          ipc::RESPONSE_DESCRIPTOR_BYTES);
    check(base::load_le<std::uint64_t>(d, 0) == kept[i].output_offset);
    check(base::load_le<std::uint64_t>(d, 16) == kept[i].output.size());
    const base::ByteView output = view.subspan(at, kept[i].output.size());
    const base::Sha256Digest digest = base::sha256(output);
    check(std::memcmp(digest.data(), d.data() + 32, 32) == 0);
    check(std::equal(output.begin(), output.end(), kept[i].output.begin()));
    at += kept[i].output.size();
  }
}

// Reads the stream frame by frame; runs and answers each request when `serve`.
std::vector<Outcome> read_all(base::ByteView stream, std::size_t chunk, bool serve) {
  std::vector<Outcome> outcomes;
  std::size_t at = 0;
  ipc::FrameReader reader = reader_over(stream, at, chunk);
  std::size_t start = 0;  // where the next frame begins in the stream
  for (int n = 0; n < MAX_REQUESTS; ++n) {
    ipc::Request request;
    try {
      request = ipc::read_request(reader);
    } catch (const ipc::MlxComputeProtocolError& error) {
      Outcome refused;
      refused.refusal = error.kind();
      outcomes.push_back(std::move(refused));
      break;
    }
    outcomes.push_back(describe(request));
    if (std::holds_alternative<ipc::EndOfInput>(request)) break;
    if (std::holds_alternative<ipc::Shutdown>(request)) break;
    // The header's own payload field; the frames of a stream follow each other with no gap.
    check(stream.size() - start >= ipc::HEADER_BYTES);
    const std::uint64_t payload = base::load_le<std::uint64_t>(stream, start + 24);
    const std::uint64_t descriptors = base::load_le<std::uint32_t>(stream, start + 20);
    check(stream.size() - start - ipc::HEADER_BYTES >= descriptors + payload);
    start += ipc::HEADER_BYTES + descriptors + payload;
    if (auto* affine = std::get_if<ipc::AffineRequest>(&request)) {
      check_affine(*affine, payload);
      if (!serve) continue;
      auto results = run(affine->batches, compute::reconstruct_affine_batch_cpu);
      if (!results) break;  // the helper sends an error frame and stops
      check_response(affine->request_id, std::move(*results));
    } else {
      auto& prediction = std::get<ipc::F32ToF16Request>(request);
      check_prediction(prediction, payload);
      if (!serve) continue;
      auto results = run(prediction.batches, compute::predict_f32_to_f16_batch_cpu);
      check(results.has_value());  // lengths were checked by the reader
      check_response(prediction.request_id, std::move(*results));
    }
  }
  return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // 1 to 8,192 + 255 bytes a read, so that reads smaller and larger than the buffer both occur.
  const std::size_t chunk = data[0] < 128 ? 1 + data[0] : 8192 + (data[0] - 128) * 2;
  const base::ByteView stream(data + 1, size - 1);
  const std::vector<Outcome> pieces = read_all(stream, chunk, true);
  const std::vector<Outcome> whole = read_all(stream, stream.size() + 1, false);
  check(pieces.size() <= whole.size());
  // A served request that a kernel refused ends the serving loop early.
  for (std::size_t i = 0; i < pieces.size(); ++i) check(pieces[i] == whole[i]);
  return 0;
}
