// The program vellox-mlx-compute-helper: accelerator mode for the service (CPU, GPU or hybrid
// engine, a ready frame, then one response per request frame) and managed CPU mode for the agent
// (the same frames, a fixed ready document, CPU kernels on the serving thread).
//
// Exit statuses: 0 after a shutdown frame or the end of input at a frame boundary; 1 after any
// failure, with exactly one line "vellox-mlx-compute-helper: <text>" on the error stream; 101 for
// a misused accelerator-mode command line, with the message alone, before any frame.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>

#include "base/json.hpp"

namespace vellox_razod_agent::mlx_compute_helper {

struct HelperOptions {
  std::uint64_t cpu_workers = 1;
  bool cpu_only = false;
  bool gpu_only = false;
};

// A misused accelerator-mode command line: the program stops with status 101.
class UsageStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The default worker count for `processors` usable processors (nullopt: unknown): 1 up to 2
// processors, otherwise two fewer, at most 8.
std::uint64_t default_cpu_workers(std::optional<unsigned> processors);

// The accelerator-mode options (arguments after the program name); throws UsageStop.
HelperOptions options(std::span<const std::string> args, std::optional<unsigned> processors);

// Keys sorted by byte order at every level, no white space, no trailing line break.
std::string canonical_json(const base::Json& value);

// The program: `args` are the arguments after its name; frames are read from `input_fd` and
// written to `output_fd`; the error line goes to `err`. Returns the exit status.
int run(std::span<const std::string> args, int input_fd, int output_fd, std::ostream& err);

namespace managed_cpu {

// Whether the managed CPU mode is selected; throws std::runtime_error with "managed CPU helper
// requires its single fixed argument" when it is selected among other arguments.
bool selected(std::span<const std::string> args);

// Serves frames until the end of input or a shutdown frame; throws the protocol or compute error
// that ended it (after the error frame of a compute error).
void run(int input_fd, int output_fd);

}  // namespace managed_cpu

}  // namespace vellox_razod_agent::mlx_compute_helper
