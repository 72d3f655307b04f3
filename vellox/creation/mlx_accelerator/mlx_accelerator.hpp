// The MLX reconstruction accelerator: rebuilds a child MLX quantization's packed affine codes from
// a parent tensor plus one signed correction per value, and predicts float16 from float32, on the
// engine chosen once per process. "native" is the helper program vellox-mlx-compute-helper,
// driven over binary frames on its standard input and output; "cuda" and "mps" would be a GPU
// tensor library, which this build does not carry (they are never available); "cpu" is no engine:
// the entry points answer nullopt and the caller computes the result with its own code.
//
// Any thread may call these functions. The choice is made under one process-wide lock, which the
// helper's start and handshake hold (up to 60 s); callers waiting for it check their cancel
// callback every 0.05 s. A cancel callback cancels by throwing; its exception reaches the caller
// unchanged. At process exit every helper is stopped (SIGTERM, then SIGKILL) and every thread of
// the accelerator joined.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox/archive/errors.hpp"

namespace vellox::mlx_accelerator {

inline constexpr const char* ACCELERATOR_ENVIRONMENT = "VELLOX_MLX_ACCELERATOR";
inline constexpr const char* NATIVE_HELPER_ENVIRONMENT = "VELLOX_MLX_NATIVE_HELPER";
inline constexpr const char* NATIVE_BACKEND_ENVIRONMENT = "VELLOX_MLX_NATIVE_BACKEND";
inline constexpr const char* HELPER_FILE_NAME = "vellox-mlx-compute-helper";

using Cancel = std::function<void()>;

// A helper process, or the thread that talks to it, may still be running. While any client's
// stop is unconfirmed, every request of the accelerator fails with this error.
class MlxHelperCleanupError : public errors::VelloxError {
 public:
  explicit MlxHelperCleanupError(std::source_location where = std::source_location::current())
      : errors::VelloxError("native MLX helper cleanup is unconfirmed", where) {}
};

// The most recent successful exchange with the helper.
struct AcceleratorTelemetry {
  std::string engine;     // "hybrid", "gpu" or "cpu": which helper engines served it
  std::string operation;  // "mlx-affine" or "f32-to-f16"
  std::uint64_t output_bytes = 0;
  std::uint64_t throughput_bytes_per_second = 0;
  base::Json to_json() const;  // the four keys in this order
  friend bool operator==(const AcceleratorTelemetry&, const AcceleratorTelemetry&) = default;
};

class NativeMlxComputeClient;

struct AcceleratorChoice {
  std::string name;                                // "native", "cuda", "mps" or "cpu"
  std::shared_ptr<NativeMlxComputeClient> native;  // set exactly for "native"
};

// The engine choice, made on first use from VELLOX_MLX_ACCELERATOR ("auto", "cpu", "native",
// "mps", "cuda"; unset: "auto") and cached until the close-all pass. Throws VelloxError: "MLX
// reconstruction accelerator must be auto, cpu, native, mps or cuda", "requested native MLX
// accelerator is unavailable" (with the start failure nested, if any), "requested MLX <name>
// accelerator is unavailable", "native MLX helper exchange timed out" (the lock not obtained in
// 60 s); MlxHelperCleanupError; the cancel callback's own exception. A failed choice is not cached.
AcceleratorChoice accelerator(const Cancel& cancel = {});
std::string accelerator_name(const Cancel& cancel = {});

// The native client's telemetry, or nullopt (no client, or no successful exchange yet). Never
// makes a choice.
std::optional<AcceleratorTelemetry> accelerator_telemetry();

// Closes every helper and clears every cache; the next request chooses again. Throws
// MlxHelperCleanupError (and leaves the caches) when a stop cannot be confirmed.
void reset_accelerator_for_tests();

// The helper's float16 prediction of little-endian float32 values, or nullopt when the engine is
// not "native". Unless "native" was requested, a failure of the engine (other than cancellation
// and MlxHelperCleanupError) closes every helper and answers nullopt.
std::optional<base::Bytes> predict_f32_to_f16(base::ByteView parent_f32_le,
                                              const Cancel& cancel = {});

// One batch of rows of an affine tensor pair. Byte buffers are raw row-major rows; `correction`
// holds one value per code (rows x groups x group size).
struct AffineCodesRequest {
  base::ByteView parent_weight;
  base::ByteView parent_scales;
  base::ByteView parent_biases;
  base::ByteView child_scales;
  base::ByteView child_biases;
  std::span<const std::int16_t> correction;
  std::uint64_t parent_bits = 0;
  std::uint64_t child_bits = 0;
  std::uint64_t values_per_row = 0;
  std::uint64_t groups_per_row = 0;
  std::uint64_t group_size = 0;
  std::uint64_t batch_rows = 0;
  std::string parent_scale_dtype;  // "F16" or "BF16", one per metadata buffer
  std::string parent_bias_dtype;
  std::string child_scale_dtype;
  std::string child_bias_dtype;
  Cancel cancel;
};

// The child's packed codes (prediction plus correction), batch_rows x the child row length, or
// nullopt when the caller must compute them itself: the engine is "cpu", the four dtypes differ,
// or (unless "native" was requested) the native engine failed, in which case every helper has
// been closed and the next request chooses again. With "native" requested its failures propagate:
// VelloxError, IntegrityError (a rejected batch, an invalid response), MlxHelperCleanupError.
std::optional<base::Bytes> reconstruct_affine_codes(const AffineCodesRequest& request);

}  // namespace vellox::mlx_accelerator
