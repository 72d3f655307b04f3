// vellox-mlx-compute-helper: everything but the hand-over lives in the agent's library.
#include <iostream>
#include <string>
#include <vector>

#include "vellox-razod-agent/src/mlx/mlx_compute_helper/mlx_compute_helper.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vellox_razod_agent::mlx_compute_helper::run(args, 0, 1, std::cerr);
}
