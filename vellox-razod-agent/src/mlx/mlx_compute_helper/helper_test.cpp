/*
 * Tests the helper at two levels: direct calls to the option parser, the worker default and the
 * mode check, and whole runs of the built program over pipes. In the process tests, reference
 * batches are encoded as request frames, fed to a child process, and the bytes it writes are split
 * back into frames and compared with the reference output. The frame layout is written out by hand
 * on both sides instead of going through the IPC functions, so a change of layout there shows up
 * as a failure here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "base/process.hpp"
#include "vellox-razod-agent/src/mlx/mlx_compute/mlx_compute.hpp"
#include "vellox-razod-agent/src/mlx/mlx_compute_helper/mlx_compute_helper.hpp"
#include "vellox-razod-agent/src/mlx/mlx_compute_ipc/mlx_compute_ipc.hpp"
#include "vellox/creation/testing/mlx_affine_reference.hpp"

namespace vellox_razod_agent::mlx_compute_helper {
namespace {

namespace ipc = mlx_compute_ipc;
namespace ref = vellox::testing::mlx_reference;

// Turns the parser's exception into its text, with "" standing for accepted arguments; exceptions
// of other types still escape. The default of 12 processors gives 8 workers, which is in range, so
// a stop comes from the arguments under test.
std::string stop_of(std::vector<std::string> args, std::optional<unsigned> processors = 12) {
  try {
    options(args, processors);
  } catch (const UsageStop& stop) {
    return stop.what();
  }
  return "";
}

TEST(MlxComputeHelperOptions, Table) {
  EXPECT_EQ(options(std::vector<std::string>{"--cpu-workers", "64"}, 12).cpu_workers, 64u);
  EXPECT_EQ(options(std::vector<std::string>{"--cpu-workers", "+8"}, 12).cpu_workers, 8u);
  // Each occurrence overwrites the one before, so the last value counts.
  EXPECT_EQ(
      options(std::vector<std::string>{"--cpu-workers", "3", "--cpu-workers", "5"}, 12).cpu_workers,
      5u);
  EXPECT_TRUE(options(std::vector<std::string>{"--cpu-only", "--cpu-only"}, 12).cpu_only);
  EXPECT_EQ(stop_of({"--cpu-workers", "65"}), "--cpu-workers must be between 1 and 64");
  EXPECT_EQ(stop_of({"--cpu-workers", "0"}), "--cpu-workers must be between 1 and 64");
  // Only a leading "+" is accepted, so a minus sign is reported as a bad digit and the range check
  // is not reached.
  EXPECT_EQ(stop_of({"--cpu-workers", "-1"}),
            "--cpu-workers must be an integer: invalid digit found in string");
  EXPECT_EQ(stop_of({"--cpu-workers", "4x"}),
            "--cpu-workers must be an integer: invalid digit found in string");
  EXPECT_EQ(stop_of({"--cpu-workers", ""}),
            "--cpu-workers must be an integer: cannot parse integer from empty string");
  // Twenty nines are above 18446744073709551615, the largest 64-bit unsigned value.
  EXPECT_EQ(stop_of({"--cpu-workers", "99999999999999999999"}),
            "--cpu-workers must be an integer: number too large to fit in target type");
  EXPECT_EQ(stop_of({"--cpu-workers"}), "--cpu-workers requires a value");
  // The option consumes the next argument whatever it looks like, so "--cpu-only" is parsed as a
  // number here and fails on its first dash.
  EXPECT_EQ(stop_of({"--cpu-workers", "--cpu-only"}),
            "--cpu-workers must be an integer: invalid digit found in string");
  EXPECT_EQ(stop_of({"--cpu-workers", "\xff"}), "--cpu-workers must be UTF-8");
  // Two faults at once pin the order of the checks: the range is tested before the exclusive pair.
  EXPECT_EQ(stop_of({"--cpu-workers", "99", "--cpu-only", "--gpu-only"}),
            "--cpu-workers must be between 1 and 64");
  EXPECT_EQ(stop_of({"--cpu-only", "--gpu-only"}),
            "--cpu-only and --gpu-only are mutually exclusive");
  // Option names are matched as whole strings, without case folding or an "=value" form.
  for (const char* bad : {"--CPU-ONLY", "--cpu-only=1", "positional"}) {
    EXPECT_EQ(stop_of({bad}), "unexpected helper argument") << bad;
  }
  // An unknown count and 2 processors both give 1. Above that two are held back, so 4 gives 2 and
  // 10 gives 8, while 12 would give 10 and is capped at 8.
  EXPECT_EQ(default_cpu_workers(std::nullopt), 1u);
  EXPECT_EQ(default_cpu_workers(2), 1u);
  EXPECT_EQ(default_cpu_workers(4), 2u);
  EXPECT_EQ(default_cpu_workers(10), 8u);
  EXPECT_EQ(default_cpu_workers(12), 8u);
}

TEST(MlxComputeHelperOptions, ManagedModeSelection) {
  EXPECT_TRUE(managed_cpu::selected(std::vector<std::string>{"--common-managed-cpu"}));
  EXPECT_FALSE(managed_cpu::selected(std::vector<std::string>{}));
  // A near match is no error at this point; it merely leaves the managed mode unselected.
  EXPECT_FALSE(managed_cpu::selected(std::vector<std::string>{"--common-managed-cpu-x"}));
  // The flag must stand alone: its position does not matter, and a repeated flag is refused as
  // well because the argument count is then 2.
  for (const auto& args :
       {std::vector<std::string>{"--common-managed-cpu", "--cpu-only"},
        std::vector<std::string>{"--cpu-only", "--common-managed-cpu"},
        std::vector<std::string>{"--common-managed-cpu", "--common-managed-cpu"}}) {
    EXPECT_THROW(managed_cpu::selected(args), std::runtime_error);
  }
}

// The program run as its own process, as the service and the agent run it.
struct HelperRun {
  int status = -1;
  base::Bytes output;
  std::string error;
};

// Runs the helper once with `input` as its whole standard input and collects both output streams
// and the exit status.
HelperRun run_helper(std::vector<std::string> args, const base::Bytes& input) {
  std::vector<std::string> argv = {VELLOX_MLX_HELPER};
  argv.insert(argv.end(), args.begin(), args.end());
  base::process::Child child =
      base::process::Child::spawn({.argv = argv,
                                   .environment = {},
                                   .stdin_spec = {.kind = base::process::Stream::Pipe},
                                   .stdout_spec = {.kind = base::process::Stream::Pipe},
                                   .stderr_spec = {.kind = base::process::Stream::Pipe}});
  try {
    base::process::write_to_pipe(child.stdin_pipe().get(), input);
  } catch (const std::system_error&) {
    // the helper stopped reading; what it wrote still tells
  }
  // Closing the pipe is what gives the helper its end of input. Without it a helper waiting for
  // another frame would not exit, and the drains below would block.
  child.stdin_pipe().reset();
  HelperRun run;
  auto drain = [](int fd, auto& out) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      out.insert(out.end(), buffer, buffer + got);
    }
  };
  drain(child.stdout_pipe().get(), run.output);
  drain(child.stderr_pipe().get(), run.error);
  // The wait follows the drains, since a child blocked on a full output pipe could not exit.
  run.status = *child.wait().code;
  return run;
}

// Appends the low `width` bytes of the value, least significant first, so le(out, 80, 4) adds 80,
// 0, 0, 0.
void le(base::Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Encodes one batch as a complete execute frame: a 32-byte header, an 80-byte descriptor, then the
// six parts. With `break_correction`, the correction at index 3 becomes -predicted - 1, so a
// predicted 2 gets -3 and the sum is -1, which cannot be a code.
base::Bytes affine_request(std::uint64_t id, const ref::RandomBatch& b,
                           bool break_correction = false) {
  const std::vector<std::int16_t> predicted = ref::predict_affine_codes(b.inputs);
  base::Bytes correction;
  for (std::size_t i = 0; i < b.correction.size(); ++i) {
    const int c = break_correction && i == 3 ? -predicted[i] - 1 : b.correction[i];
    correction.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(c)));
  }
  const base::ByteView parts[6] = {b.parent_weight, b.parent_scales, b.parent_biases,
                                   b.child_scales,  b.child_biases,  correction};
  std::uint64_t total = 0;
  for (const base::ByteView& p : parts) total += p.size();
  base::Bytes out = {'V', 'X', 'M', 'C'};
  le(out, 1, 2);
  le(out, 1, 2);
  le(out, id, 8);
  le(out, 1, 4);
  le(out, 80, 4);
  le(out, total, 8);
  // The descriptor starts here. The 8-byte output offset, four 4-byte sizes, three single bytes
  // and five zero bytes make 32, and the six 8-byte lengths below bring it to the 80 announced in
  // the header.
  le(out, 0, 8);
  le(out, b.inputs.batch_rows, 4);
  le(out, b.inputs.values_per_row, 4);
  le(out, b.inputs.groups_per_row, 4);
  le(out, b.inputs.group_size, 4);
  out.push_back(static_cast<std::uint8_t>(b.inputs.parent_bits));
  out.push_back(static_cast<std::uint8_t>(b.inputs.child_bits));
  out.push_back(b.inputs.parent_scale_dtype == "BF16" ? 1 : 2);
  // The reader refuses a descriptor in which one of these five bytes is not zero.
  out.resize(out.size() + 5, 0);
  // Lengths and contents must follow the same part order, because the reader cuts the payload up
  // by these lengths alone.
  for (const base::ByteView& p : parts) le(out, p.size(), 8);
  for (const base::ByteView& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Frame {
  std::uint16_t kind;
  std::uint64_t id;
  std::uint32_t count;
  base::Bytes descriptors;
  base::Bytes payload;
};

// Walks the output by the lengths in each 32-byte header: the descriptor size at offset 20 and the
// payload size at 24. The magic and version in the first six bytes are not compared.
std::vector<Frame> frames_of(const base::Bytes& raw) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at + 32 <= raw.size()) {
    const base::ByteView h(raw.data() + at, 32);
    Frame f{base::load_le<std::uint16_t>(h, 6),
            base::load_le<std::uint64_t>(h, 8),
            base::load_le<std::uint32_t>(h, 16),
            {},
            {}};
    const std::uint32_t d = base::load_le<std::uint32_t>(h, 20);
    const std::uint64_t p = base::load_le<std::uint64_t>(h, 24);
    at += 32;
    f.descriptors.assign(raw.begin() + at, raw.begin() + at + d);
    at += d;
    f.payload.assign(raw.begin() + at, raw.begin() + at + p);
    at += p;
    out.push_back(std::move(f));
  }
  // Fails when bytes too few for another header are left over.
  EXPECT_EQ(at, raw.size());
  return out;
}

// Sends two good requests and a broken one in a single stream. Both good answers must arrive
// before the failure, which yields an error frame, one error line and status 1.
TEST(MlxComputeHelperProgram, AcceleratorModeServesUntilAComputeError) {
  const ref::RandomBatch a = ref::random_batch(1, 8, 4, 3, 2, 32, "F16");
  const ref::RandomBatch b = ref::random_batch(2, 4, 3, 2, 3, 32, "BF16");
  base::Bytes input = affine_request(1, a);
  const base::Bytes second = affine_request(2, b);
  const base::Bytes third = affine_request(3, a, true);
  input.insert(input.end(), second.begin(), second.end());
  input.insert(input.end(), third.begin(), third.end());
  const HelperRun run = run_helper({"--cpu-only", "--cpu-workers", "3"}, input);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.error,
            "vellox-mlx-compute-helper: mlx accelerator correction reconstructs an invalid code\n");
  const std::vector<Frame> frames = frames_of(run.output);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].kind, 3);
  // The ready text is compared byte for byte, so key order and spacing matter too; the 3 comes
  // from the command line.
  EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()),
            "{\"adapter\":\"native CPU\",\"backend\":\"cpu\",\"cpu_workers\":3,\"execution_mode\":"
            "\"cpu\",\"format\":\"vellox-mlx-compute-helper-ready\",\"max_batches\":64,\"max_"
            "payload_bytes\":67108864,\"operations\":{\"f32-to-f16-predict\":1,\"mlx-affine-"
            "reconstruct\":1},\"version\":1}");
  EXPECT_EQ(frames[1].kind, 4);
  EXPECT_EQ(frames[1].id, 1u);
  EXPECT_EQ(frames[1].payload, a.expected);
  EXPECT_EQ(frames[1].descriptors[8], 1);  // CPU engine
  EXPECT_EQ(frames[2].payload, b.expected);
  EXPECT_EQ(frames[3].kind, 5);
  // The error frame carries the id of the failing request, so a client can tell which one it
  // answers.
  EXPECT_EQ(frames[3].id, 3u);
  EXPECT_EQ(std::string(frames[3].payload.begin(), frames[3].payload.end()),
            "mlx accelerator correction reconstructs an invalid code");
}

TEST(MlxComputeHelperProgram, ExitPaths) {
  // End of input before the first header byte is a normal end, and the ready frame has been
  // written by then.
  const HelperRun empty = run_helper({"--cpu-only"}, {});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(frames_of(empty.output).size(), 1u);
  EXPECT_TRUE(empty.error.empty());

  // Without "--cpu-only" the helper tries to open a GPU, so this case holds only where none can be
  // opened. The failure comes before the ready frame, hence the empty output.
  const HelperRun no_gpu = run_helper({}, {});
  EXPECT_EQ(no_gpu.status, 1);
  EXPECT_TRUE(no_gpu.output.empty());
  EXPECT_EQ(no_gpu.error, "vellox-mlx-compute-helper: mlx GPU accelerator is unavailable\n");

  const HelperRun usage = run_helper({"--cpu-workers", "0"}, {});
  EXPECT_EQ(usage.status, 101);
  EXPECT_TRUE(usage.output.empty());
  EXPECT_EQ(usage.error, "--cpu-workers must be between 1 and 64\n");

  // The managed check runs before option parsing, so this misuse ends with status 1 and the
  // program prefix, not with 101.
  const HelperRun managed_misuse = run_helper({"--cpu-only", "--common-managed-cpu"}, {});
  EXPECT_EQ(managed_misuse.status, 1);
  EXPECT_EQ(managed_misuse.error,
            "vellox-mlx-compute-helper: managed CPU helper requires its single fixed argument\n");

  // Thirty-two zero bytes are enough for a whole header, so the failure comes from the magic and
  // not from a short read. A protocol error gets no error frame.
  base::Bytes bad_magic(32, 0);
  const HelperRun bad = run_helper({"--common-managed-cpu"}, bad_magic);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(frames_of(bad.output).size(), 1u);  // the ready frame only
  EXPECT_EQ(bad.error, "vellox-mlx-compute-helper: MLX compute IPC header is invalid\n");

  // Version 1 and kind 2 in little-endian order; the remaining header fields must all be zero for
  // a shutdown.
  base::Bytes shutdown = {'V', 'X', 'M', 'C', 1, 0, 2, 0};
  shutdown.resize(32, 0);
  const ref::RandomBatch a = ref::random_batch(5, 6, 5, 2, 1, 64, "F16");
  base::Bytes managed_input = affine_request(9, a);
  managed_input.insert(managed_input.end(), shutdown.begin(), shutdown.end());
  const HelperRun managed = run_helper({"--common-managed-cpu"}, managed_input);
  EXPECT_EQ(managed.status, 0);
  const std::vector<Frame> frames = frames_of(managed.output);
  // The shutdown frame itself is not answered, which leaves the ready frame and one result.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()),
            ipc::managed_cpu_ready_metadata());
  EXPECT_EQ(frames[1].payload, a.expected);
}

}  // namespace
}  // namespace vellox_razod_agent::mlx_compute_helper
