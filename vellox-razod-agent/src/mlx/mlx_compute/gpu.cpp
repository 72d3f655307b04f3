// The GPU executor of this build. The GPU kernels need a WebGPU implementation (Metal on the
// product's Macs); Linux builds carry none, so there is never an adapter and the helper serves its
// CPU-only engine.
#include "vellox-razod-agent/src/mlx/mlx_compute/mlx_compute.hpp"

namespace vellox_razod_agent::mlx_compute {

std::unique_ptr<GpuMlxExecutor> open_gpu_executor() {
  throw MlxComputeError(MlxComputeError::Kind::GpuUnavailable);
}

}  // namespace vellox_razod_agent::mlx_compute
