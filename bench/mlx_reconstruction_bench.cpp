// MLX affine reconstruction throughput: the CPU kernel called in process, the same work through
// the compute helper program (frames over pipes, digests on both sides), and the helper's
// persistent worker pool at 1, 4 and all workers, next to a plain memcpy of the same input bytes
// in the same run. Figures are MB/s of input bytes (parent codes, scales, biases, corrections).
//
//   mlx_reconstruction_bench [--rows=N] [--seconds=S]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vellox-razod-agent/src/mlx/mlx_compute/mlx_compute.hpp"
#include "vellox/creation/mlx_accelerator/mlx_accelerator.hpp"

namespace {

namespace compute = vellox_razod_agent::mlx_compute;
namespace accel = vellox::mlx_accelerator;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t VALUES_PER_ROW = 4096;
constexpr std::uint64_t GROUP_SIZE = 64;
// 64 groups a row. Each group has one scale and one bias for the parent and one of each for the
// child, all 2-byte floats, so each of those four arrays takes 2 * GROUPS = 128 bytes a row.
constexpr std::uint64_t GROUPS = VALUES_PER_ROW / GROUP_SIZE;

// One synthetic layer in the packed form the kernels read, with rows stored back to back. The
// corrections are held twice with equal values: as bytes for the owned batches and as 16-bit
// integers for the accelerator request.
struct Tensor {
  unsigned parent_bits = 8;
  unsigned child_bits = 4;
  std::uint64_t rows = 0;
  base::Bytes parent_weight, parent_scales, parent_biases, child_scales, child_biases,
      correction_i8;
  std::vector<std::int16_t> correction;
  // The four scale and bias arrays have equal length, hence the factor 4. The 16-bit corrections
  // are left out so that all the measured paths are rated over the same byte count. A row with an
  // 8-bit parent is 4096 + 4 * 128 + 4096 = 8704 bytes, so 4096 rows make 34 MiB.
  std::uint64_t input_bytes() const {
    return parent_weight.size() + 4 * parent_scales.size() + correction_i8.size();
  }
};

void put_f16(base::Bytes& out, float value) {
  // Positive normal values only: enough for plausible scales.
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const std::uint16_t h = compute::f32_to_f16_bits(bits);
  // Low byte first, the order of the F16 arrays.
  out.push_back(static_cast<std::uint8_t>(h & 0xFF));
  out.push_back(static_cast<std::uint8_t>(h >> 8));
}

// Builds random parent codes and matching scales, then asks the CPU kernel what child codes it
// predicts and chooses corrections that fit them. The seed is fixed and a single generator feeds
// every step, so changing the order or number of draws changes all the data after that point.
Tensor make_tensor(std::uint64_t rows, unsigned parent_bits, unsigned child_bits) {
  Tensor t;
  t.rows = rows;
  t.parent_bits = parent_bits;
  t.child_bits = child_bits;
  std::mt19937 rng(42);
  t.parent_weight.resize(rows * VALUES_PER_ROW * parent_bits / 8);
  for (std::uint8_t& b : t.parent_weight) b = static_cast<std::uint8_t>(rng());
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const float parent_levels = static_cast<float>((1u << parent_bits) - 1);
  const float child_levels = static_cast<float>((1u << child_bits) - 1);
  for (std::uint64_t g = 0; g < rows * GROUPS; ++g) {
    const float ps = 0.001f + 0.01f * unit(rng);
    // Puts the middle of the parent's range at zero: with a scale of 0.01 and 255 as the top code,
    // the bias is -1.275 and the values run from -1.275 to 1.275.
    const float pb = -ps * parent_levels * 0.5f;
    put_f16(t.parent_scales, ps);
    put_f16(t.parent_biases, pb);
    // Stretches the child's fewer steps over the parent's range. For 4 bits the scale grows by 255
    // / 15 = 17, so code 15 at 0.17 a step gives 2.55 - 1.275 = 1.275, the parent's top value,
    // before rounding to F16.
    put_f16(t.child_scales, ps * parent_levels / child_levels);
    put_f16(t.child_biases, pb);
  }
  // Corrections that keep every code valid: the kernel's own prediction, then small changes.
  compute::OwnedMlxAffineBatch probe;
  probe.parent_weight = t.parent_weight;
  probe.parent_scales = t.parent_scales;
  probe.parent_biases = t.parent_biases;
  probe.child_scales = t.child_scales;
  probe.child_biases = t.child_biases;
  probe.correction_i8.assign(rows * VALUES_PER_ROW, 0);
  probe.row_count = rows;
  probe.values_per_row = VALUES_PER_ROW;
  probe.groups_per_row = GROUPS;
  probe.group_size = GROUP_SIZE;
  probe.parent_bits = static_cast<std::uint8_t>(parent_bits);
  probe.child_bits = static_cast<std::uint8_t>(child_bits);
  t.correction_i8.resize(rows * VALUES_PER_ROW);
  t.correction.resize(rows * VALUES_PER_ROW);
  for (std::uint64_t start = 0; start < rows; start += 2048) {
    // The copy brings the shape and bit widths; the arrays and the row count are then cut down to
    // this range of rows and must agree with each other.
    compute::OwnedMlxAffineBatch part = probe;
    const std::uint64_t count = std::min<std::uint64_t>(2048, rows - start);
    auto slice = [&](const base::Bytes& all, std::uint64_t row_bytes) {
      return base::Bytes(all.begin() + start * row_bytes,
                         all.begin() + (start + count) * row_bytes);
    };
    part.parent_weight = slice(t.parent_weight, VALUES_PER_ROW * parent_bits / 8);
    part.parent_scales = slice(t.parent_scales, 2 * GROUPS);
    part.parent_biases = slice(t.parent_biases, 2 * GROUPS);
    part.child_scales = slice(t.child_scales, 2 * GROUPS);
    part.child_biases = slice(t.child_biases, 2 * GROUPS);
    // With zero corrections the kernel's output is its bare prediction.
    part.correction_i8.assign(count * VALUES_PER_ROW, 0);
    part.row_count = count;
    const base::Bytes codes = compute::reconstruct_affine_batch_cpu(part);
    // Unpacks the predicted codes, packed from the low bit up with no gaps. A 3-bit code can
    // straddle two bytes: code 5 starts at bit 15, so its first bit is the top one of byte 1 and
    // the other two come from byte 2. The size check stops the last code from reading past the
    // end.
    for (std::uint64_t i = 0; i < count * VALUES_PER_ROW; ++i) {
      const std::uint64_t bit = i * child_bits;
      const unsigned code =
          ((codes[bit / 8] | (bit / 8 + 1 < codes.size() ? codes[bit / 8 + 1] << 8 : 0)) >>
           (bit % 8)) &
          ((1u << child_bits) - 1);
      int c = static_cast<int>(rng() % 3) - 1;
      // A step of -1 from code 0, or of +1 from the top code, would leave the child's range, so it
      // becomes no change.
      if (static_cast<int>(code) + c < 0 ||
          static_cast<int>(code) + c > static_cast<int>(child_levels))
        c = 0;
      t.correction[start * VALUES_PER_ROW + i] = static_cast<std::int16_t>(c);
      // Stored in two's complement, so -1 becomes byte 0xFF.
      t.correction_i8[start * VALUES_PER_ROW + i] =
          static_cast<std::uint8_t>(static_cast<std::int8_t>(c));
    }
  }
  return t;
}

// Batches of `rows_per_batch` rows covering the tensor, each a copy (the frame reader's owned
// form).
std::vector<compute::OwnedMlxAffineBatch> owned_batches(const Tensor& t,
                                                        std::uint64_t rows_per_batch) {
  // Each batch owns its slices, so it can be moved into the scheduler. The final batch is shorter
  // when the rows do not divide evenly.
  std::vector<compute::OwnedMlxAffineBatch> out;
  std::uint64_t offset = 0;
  for (std::uint64_t start = 0; start < t.rows; start += rows_per_batch) {
    const std::uint64_t count = std::min(rows_per_batch, t.rows - start);
    auto slice = [&](const base::Bytes& all, std::uint64_t row_bytes) {
      return base::Bytes(all.begin() + start * row_bytes,
                         all.begin() + (start + count) * row_bytes);
    };
    compute::OwnedMlxAffineBatch b;
    b.parent_weight = slice(t.parent_weight, VALUES_PER_ROW * t.parent_bits / 8);
    b.parent_scales = slice(t.parent_scales, 2 * GROUPS);
    b.parent_biases = slice(t.parent_biases, 2 * GROUPS);
    b.child_scales = slice(t.child_scales, 2 * GROUPS);
    b.child_biases = slice(t.child_biases, 2 * GROUPS);
    b.correction_i8 = slice(t.correction_i8, VALUES_PER_ROW);
    b.output_offset = offset;
    b.row_count = count;
    b.values_per_row = VALUES_PER_ROW;
    b.groups_per_row = GROUPS;
    b.group_size = GROUP_SIZE;
    b.parent_bits = static_cast<std::uint8_t>(t.parent_bits);
    b.child_bits = static_cast<std::uint8_t>(t.child_bits);
    // Counts bytes of packed child codes, not input bytes: 2048 rows at 4 bits advance it by 4
    // MiB. A row of 4096 values fills whole bytes at either width (2048 or 1536), so no batch
    // starts inside a byte.
    offset += count * VALUES_PER_ROW * t.child_bits / 8;
    out.push_back(std::move(b));
  }
  return out;
}

// Best MB/s of `passes` timed runs of at least `seconds` each; `run` processes `bytes` per call.
template <class Run>
double best_rate(std::uint64_t bytes, double seconds, Run&& run, int passes = 3) {
  // The clock is read only after a complete call, so a pass always holds at least one call and may
  // overrun the requested time; its rate uses the real elapsed time. Taking the fastest pass
  // reduces the effect of other load on the machine.
  double best = 0.0;
  for (int pass = 0; pass < passes; ++pass) {
    const auto start = Clock::now();
    std::uint64_t done = 0;
    double elapsed = 0.0;
    do {
      run();
      done += bytes;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    best = std::max(best, static_cast<double>(done) / elapsed / 1e6);
  }
  return best;
}

// A GPU stand-in for the worker-pool figures: the children measured cross word boundaries, which
// the GPU kernels refuse, so the scheduler hands every batch to the CPU workers and this is
// never called.
class NoGpu : public compute::GpuMlxExecutor {
 public:
  const compute::GpuAdapterInfo& info() const override { return info_; }
  base::Bytes reconstruct(const compute::OwnedMlxAffineBatch&) override {
    // Throws rather than returning empty bytes, so a batch that did arrive here could not pass for
    // finished work.
    throw compute::MlxComputeError(compute::MlxComputeError::Kind::GpuFailure);
  }
  base::Bytes predict_f32_to_f16(const compute::OwnedF32ToF16Batch&) override {
    throw compute::MlxComputeError(compute::MlxComputeError::Kind::GpuFailure);
  }

 private:
  compute::GpuAdapterInfo info_{"none", "none"};
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t rows = 4096;
  double seconds = 1.5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rows=", 0) == 0) rows = std::stoull(arg.substr(7));
    if (arg.rfind("--seconds=", 0) == 0) seconds = std::stod(arg.substr(10));
  }
  // Kept between 1 and 64, which also covers an unknown thread count reported as 0.
  const unsigned all = std::max(1u, std::min(64u, std::thread::hardware_concurrency()));
  double load = 0.0;
  if (getloadavg(&load, 1) != 1) load = -1.0;
  std::cout << "rows " << rows << " x " << VALUES_PER_ROW << " values, group size " << GROUP_SIZE
            << ", " << all << " hardware threads, load average " << load << "\n";

  // Both cases use an 8-bit parent. The 3-bit child is the one whose codes cross 32-bit word
  // boundaries, so it alone reaches the worker-pool part below.
  for (const auto& [parent_bits, child_bits] : {std::pair{8u, 4u}, std::pair{8u, 3u}}) {
    const Tensor t = make_tensor(rows, parent_bits, child_bits);
    const std::uint64_t input = t.input_bytes();
    std::cout << "\n"
              << parent_bits << "-bit parent -> " << child_bits << "-bit child, "
              << input / 1048576.0 << " MiB of input\n";

    // Exactly as large as the six parts copied into it, whose sizes add up to input_bytes.
    base::Bytes sink(input);
    const double copy = best_rate(input, seconds, [&] {
      std::memcpy(sink.data(), t.parent_weight.data(), t.parent_weight.size());
      std::size_t at = t.parent_weight.size();
      for (const base::Bytes* part : {&t.parent_scales, &t.parent_biases, &t.child_scales,
                                      &t.child_biases, &t.correction_i8}) {
        std::memcpy(sink.data() + at, part->data(), part->size());
        at += part->size();
      }
    });

    // Cut before the timing starts, so the in-process figure covers the kernel and the allocation
    // of its output but not the slicing.
    const std::vector<compute::OwnedMlxAffineBatch> kernel_batches = owned_batches(t, 2048);
    const double in_process = best_rate(input, seconds, [&] {
      for (const compute::OwnedMlxAffineBatch& b : kernel_batches) {
        const base::Bytes out = compute::reconstruct_affine_batch_cpu(b);
        if (out.empty()) std::abort();
      }
    });

    // Through the helper program, as the service runs it (CPU engine: this machine has no GPU).
    ::setenv(accel::ACCELERATOR_ENVIRONMENT, "native", 1);
    ::setenv(accel::NATIVE_BACKEND_ENVIRONMENT, "cpu", 1);
    ::setenv(accel::NATIVE_HELPER_ENVIRONMENT, VELLOX_MLX_HELPER, 1);
    // Comes after the environment is set and before the first request, so the settings are in
    // place for the work measured next.
    accel::reset_accelerator_for_tests();
    const std::uint64_t call_rows = 2048;  // the helper's batch limit of 8,388,608 values
    const double helper = best_rate(input, seconds, [&] {
      for (std::uint64_t start = 0; start < rows; start += call_rows) {
        const std::uint64_t count = std::min(call_rows, rows - start);
        // Slices are views into the tensor, so no copy is made on this side while preparing a
        // request. The row range must match the corrections and batch_rows given below.
        auto view = [&](const base::Bytes& all, std::uint64_t row_bytes) {
          return base::ByteView(all).subspan(start * row_bytes, count * row_bytes);
        };
        accel::AffineCodesRequest request{
            .parent_weight = view(t.parent_weight, VALUES_PER_ROW * parent_bits / 8),
            .parent_scales = view(t.parent_scales, 2 * GROUPS),
            .parent_biases = view(t.parent_biases, 2 * GROUPS),
            .child_scales = view(t.child_scales, 2 * GROUPS),
            .child_biases = view(t.child_biases, 2 * GROUPS),
            .correction = std::span<const std::int16_t>(t.correction)
                              .subspan(start * VALUES_PER_ROW, count * VALUES_PER_ROW),
            .parent_bits = parent_bits,
            .child_bits = child_bits,
            .values_per_row = VALUES_PER_ROW,
            .groups_per_row = GROUPS,
            .group_size = GROUP_SIZE,
            .batch_rows = count,
            .parent_scale_dtype = "F16",
            .parent_bias_dtype = "F16",
            .child_scale_dtype = "F16",
            .child_bias_dtype = "F16",
            .cancel = {}};
        // An empty result means no codes came back; stopping here prevents a rate for work that
        // was not done.
        if (!accel::reconstruct_affine_codes(request)) std::abort();
      }
    });
    accel::reset_accelerator_for_tests();

    std::cout << "  memcpy of the input              " << copy << " MB/s\n";
    std::cout << "  in process, CPU kernel           " << in_process << " MB/s  ("
              << in_process / copy << "x memcpy)\n";
    std::cout << "  through the helper, CPU engine   " << helper << " MB/s  (" << helper / copy
              << "x memcpy, " << helper / in_process << "x in process)\n";

    // 32 % 4 is 0, so the 4-bit child skips the pool; 32 % 3 is 2, so the 3-bit child runs it.
    if (32 % child_bits != 0) {
      // Requests of 64 batches, the most one frame holds, through the helper's worker pool.
      const std::uint64_t per_batch = std::max<std::uint64_t>(1, (rows + 63) / 64);
      // The batch size above rounds up to stay within 64 batches: 4096 rows give 64 batches of 64
      // rows, and 100 rows give 50 batches of 2.
      for (const unsigned workers : {1u, 4u, all}) {
        // One scheduler serves all three passes of a worker count, and creating it is not timed.
        compute::PersistentScheduler scheduler(std::make_unique<NoGpu>(), workers);
        double pool = 0.0;
        for (int pass = 0; pass < 3; ++pass) {
          double busy = 0.0;
          std::uint64_t done = 0;
          // best_rate does not fit here because execute consumes its batches and each round needs
          // new ones. Only the time inside execute counts toward the limit, so a pass lasts longer
          // on the clock than the requested seconds.
          while (busy < seconds) {
            std::vector<compute::OwnedMlxAffineBatch> batches = owned_batches(t, per_batch);
            const auto start = Clock::now();  // the copy into owned batches is not timed
            const auto results = scheduler.execute(std::move(batches));
            busy += std::chrono::duration<double>(Clock::now() - start).count();
            if (results.empty()) std::abort();
            done += input;
          }
          pool = std::max(pool, static_cast<double>(done) / busy / 1e6);
        }
        // The padding keeps the columns aligned for one- and two-digit worker counts, which is
        // enough because the count never exceeds 64.
        std::cout << "  worker pool, " << workers << " worker(s)"
                  << std::string(workers < 10 ? 7 : 6, ' ') << pool << " MB/s  (" << pool / copy
                  << "x memcpy, " << pool / in_process << "x in process)\n";
      }
    }
  }
  return 0;
}
