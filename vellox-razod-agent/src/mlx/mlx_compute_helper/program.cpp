// Mode selection, accelerator-mode options, engine set-up, the ready document and the serving
// loop.
#include <sched.h>

#include <memory>
#include <variant>

#include "base/text.hpp"
#include "vellox-razod-agent/src/mlx/mlx_compute/mlx_compute.hpp"
#include "vellox-razod-agent/src/mlx/mlx_compute_helper/mlx_compute_helper.hpp"
#include "vellox-razod-agent/src/mlx/mlx_compute_ipc/mlx_compute_ipc.hpp"

namespace vellox_razod_agent::mlx_compute_helper {
namespace {

namespace ipc = mlx_compute_ipc;
using mlx_compute::MlxBatchExecution;
using mlx_compute::MlxComputeError;

// Starts each error line that goes with status 1; the usage texts of status 101 are printed
// without it.
constexpr const char* PROGRAM = "vellox-mlx-compute-helper: ";
constexpr const char* MANAGED_ARGUMENT = "--common-managed-cpu";

// Counts the processors in this process's affinity mask, not those of the machine, so a restricted
// process gets a smaller default. A failed call gives nullopt, which default_cpu_workers turns
// into 1.
std::optional<unsigned> usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<unsigned>(count);
}

// An unsigned decimal with an optional leading "+", as the option takes it; the texts describe
// why a value is not one.
std::uint64_t parse_worker_count(const std::string& value) {
  const std::string prefix = "--cpu-workers must be an integer: ";
  std::string_view digits = value;
  // The sign is removed from `digits` only, so an empty value and a lone "+" can still be told
  // apart and get different texts.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (value.empty()) throw UsageStop(prefix + "cannot parse integer from empty string");
  if (digits.empty()) throw UsageStop(prefix + "invalid digit found in string");
  std::uint64_t out = 0;
  // Overflow is remembered instead of thrown at once, so a bad character further on takes
  // precedence: twenty nines followed by "x" are reported as an invalid digit. The wrapped value
  // in `out` is not returned in that case.
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') throw UsageStop(prefix + "invalid digit found in string");
    if (__builtin_mul_overflow(out, 10, &out) ||
        __builtin_add_overflow(out, static_cast<std::uint64_t>(c - '0'), &out)) {
      overflow = true;
    }
  }
  if (overflow) throw UsageStop(prefix + "number too large to fit in target type");
  return out;
}

// The engine, fixed for the life of the process.
struct CpuEngine {};
using Engine = std::variant<CpuEngine, std::unique_ptr<mlx_compute::GpuMlxExecutor>,
                            std::unique_ptr<mlx_compute::PersistentScheduler>>;

// Runs the batches one after another on the calling thread and keeps their order in the results.
// The time covers the kernel call alone, and `gpu` is only a label passed on to the response. If a
// kernel throws, the results gathered so far are dropped with the vector, so a request succeeds or
// fails as a whole.
template <typename Batch, typename Kernel>
std::vector<MlxBatchExecution> run_each(std::vector<Batch>& batches, bool gpu, Kernel kernel) {
  std::vector<MlxBatchExecution> results;
  results.reserve(batches.size());
  for (Batch& batch : batches) {
    const double start = mlx_compute::monotonic_seconds();
    base::Bytes output = kernel(batch);
    const double seconds = mlx_compute::monotonic_seconds() - start;
    results.push_back({.output = std::move(output),
                       .output_offset = batch.output_offset,
                       .wall_seconds = seconds,
                       .gpu = gpu});
    batch = Batch{};  // the input is released once its kernel has returned
  }
  return results;
}

// Hands the whole list to the scheduler when there is one; otherwise the batches go singly to the
// GPU or the CPU kernel. The CPU case is the fall-through because its engine holds no object.
std::vector<MlxBatchExecution> execute(Engine& engine,
                                       std::vector<mlx_compute::OwnedMlxAffineBatch> batches) {
  if (auto* scheduler = std::get_if<std::unique_ptr<mlx_compute::PersistentScheduler>>(&engine)) {
    return (*scheduler)->execute(std::move(batches));
  }
  if (auto* gpu = std::get_if<std::unique_ptr<mlx_compute::GpuMlxExecutor>>(&engine)) {
    return run_each(batches, true, [&](const auto& b) { return (*gpu)->reconstruct(b); });
  }
  return run_each(batches, false,
                  [](const auto& b) { return mlx_compute::reconstruct_affine_batch_cpu(b); });
}

// Makes the same choice of engine as `execute`. A new engine alternative has to be handled in both
// functions, or its work would silently go to the CPU kernels.
std::vector<MlxBatchExecution> predict(Engine& engine,
                                       std::vector<mlx_compute::OwnedF32ToF16Batch> batches) {
  if (auto* scheduler = std::get_if<std::unique_ptr<mlx_compute::PersistentScheduler>>(&engine)) {
    return (*scheduler)->predict_f32_to_f16(std::move(batches));
  }
  if (auto* gpu = std::get_if<std::unique_ptr<mlx_compute::GpuMlxExecutor>>(&engine)) {
    return run_each(batches, true, [&](const auto& b) { return (*gpu)->predict_f32_to_f16(b); });
  }
  return run_each(batches, false,
                  [](const auto& b) { return mlx_compute::predict_f32_to_f16_batch_cpu(b); });
}

// The serving loop both modes share: one response per request, the first failure ends it.
void serve(Engine& engine, ipc::FrameReader& reader, ipc::FrameWriter& writer) {
  for (;;) {
    // Reading stays outside the try block, so a malformed frame ends the loop without an error
    // frame; only compute errors are answered.
    ipc::Request request = ipc::read_request(reader);
    if (std::holds_alternative<ipc::EndOfInput>(request) ||
        std::holds_alternative<ipc::Shutdown>(request)) {
      return;
    }
    // Set from the request before the kernels run, so that the handler below can name the request
    // that failed.
    std::uint64_t request_id = 0;
    std::vector<MlxBatchExecution> results;
    try {
      if (auto* affine = std::get_if<ipc::AffineRequest>(&request)) {
        request_id = affine->request_id;
        results = execute(engine, std::move(affine->batches));
      } else {
        auto& prediction = std::get<ipc::F32ToF16Request>(request);
        request_id = prediction.request_id;
        results = predict(engine, std::move(prediction.batches));
      }
    } catch (const MlxComputeError& error) {
      ipc::write_response(writer,
                          ipc::ErrorResponse{.request_id = request_id, .text = error.what()});
      // The client has its error frame by now; rethrowing ends the loop and lets the caller report
      // the same text with status 1.
      throw;
    }
    // Written outside the try block, so a failed write is not followed by an attempt to send an
    // error frame.
    ipc::write_response(
        writer, ipc::SuccessResponse{.request_id = request_id, .batches = std::move(results)});
  }
}

// Insertion order has no effect on the result, since canonical_json sorts the keys. Managed mode
// sends a literal text instead of calling this, so a changed key or version has to be carried over
// to managed_cpu_ready_metadata.
base::Json ready_document(const std::string& adapter, const std::string& backend,
                          std::uint64_t cpu_workers, const std::string& mode) {
  base::Json operations = base::Json::object();
  operations["f32-to-f16-predict"] = 1;
  operations["mlx-affine-reconstruct"] = 1;
  base::Json ready = base::Json::object();
  ready["adapter"] = adapter;
  ready["backend"] = backend;
  ready["cpu_workers"] = cpu_workers;
  ready["execution_mode"] = mode;
  ready["format"] = "vellox-mlx-compute-helper-ready";
  ready["max_batches"] = ipc::MAX_BATCHES;
  ready["max_payload_bytes"] = ipc::MAX_PAYLOAD_BYTES;
  ready["operations"] = std::move(operations);
  ready["version"] = ipc::IPC_VERSION;
  return ready;
}

int accelerator_mode(std::span<const std::string> args, int input_fd, int output_fd,
                     std::ostream& err) {
  HelperOptions chosen;
  try {
    chosen = options(args, usable_processors());
  } catch (const UsageStop& stop) {
    err << stop.what() << '\n';
    return 101;
  }
  // Declared outside the block below so that the text outlives the engine.
  std::string failure;
  {
    // A default-constructed variant holds CpuEngine, its first alternative, so "--cpu-only" needs
    // no set-up and keeps the three values below.
    Engine engine;
    std::string adapter = "native CPU";
    std::string backend = "cpu";
    std::string mode = "cpu";
    try {
      // A GPU that cannot be opened is fatal here: there is no fallback to the CPU, and the client
      // gets no ready frame.
      if (!chosen.cpu_only) {
        std::unique_ptr<mlx_compute::GpuMlxExecutor> gpu = mlx_compute::open_gpu_executor();
        adapter = gpu->info().name;
        backend = gpu->info().backend;
        if (chosen.gpu_only) {
          mode = "gpu";
          engine = std::move(gpu);
        } else {
          // The scheduler takes over the executor, so its name and backend have to be copied out
          // first. Narrowing the worker count loses nothing because options() limits it to 1 to
          // 64.
          mode = "hybrid";
          engine = std::make_unique<mlx_compute::PersistentScheduler>(
              std::move(gpu), static_cast<unsigned>(chosen.cpu_workers));
        }
      }
    } catch (const MlxComputeError& error) {
      err << PROGRAM << error.what() << '\n';
      return 1;
    }
    const std::string metadata =
        canonical_json(ready_document(adapter, backend, chosen.cpu_workers, mode));
    ipc::FrameReader reader = ipc::FrameReader::from_fd(input_fd);
    ipc::FrameWriter writer = ipc::FrameWriter::from_fd(output_fd);
    try {
      // Sent only once the engine exists, so a client that sees this frame knows set-up has
      // succeeded.
      ipc::write_response(writer, ipc::ReadyResponse{.metadata = metadata});
      serve(engine, reader, writer);
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }  // the engine's threads are stopped before the error line
  if (failure.empty()) return 0;
  err << PROGRAM << failure << '\n';
  return 1;
}

}  // namespace

std::uint64_t default_cpu_workers(std::optional<unsigned> processors) {
  // The test for 2 or fewer also guards the subtraction below: with 1 processor the unsigned
  // difference would wrap to a huge number and come out as 8.
  if (!processors || *processors <= 2) return 1;
  return std::min<std::uint64_t>(*processors - 2, 8);
}

// Arguments are taken from left to right and the first unknown one stops the parse. The range and
// the exclusive pair are checked after the loop, so "--cpu-workers 0 --cpu-workers 5" is accepted
// with 5. The worker count is checked even with "--gpu-only", where it still appears in the ready
// document.
HelperOptions options(std::span<const std::string> args, std::optional<unsigned> processors) {
  HelperOptions out{.cpu_workers = default_cpu_workers(processors)};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--cpu-only") {
      out.cpu_only = true;
    } else if (arg == "--gpu-only") {
      out.gpu_only = true;
    } else if (arg == "--cpu-workers") {
      if (i + 1 >= args.size()) throw UsageStop("--cpu-workers requires a value");
      // Advancing `i` here keeps the value from being read as an option on the next pass.
      const std::string& value = args[++i];
      if (!base::is_valid_utf8(value)) throw UsageStop("--cpu-workers must be UTF-8");
      out.cpu_workers = parse_worker_count(value);
    } else {
      throw UsageStop("unexpected helper argument");
    }
  }
  if (out.cpu_workers < 1 || out.cpu_workers > 64) {
    throw UsageStop("--cpu-workers must be between 1 and 64");
  }
  if (out.cpu_only && out.gpu_only) {
    throw UsageStop("--cpu-only and --gpu-only are mutually exclusive");
  }
  return out;
}

std::string canonical_json(const base::Json& value) {
  return base::write_json(value, {.sort_keys = true});
}

// Managed mode is decided first because its flag is unknown to options(). Every failure of that
// mode, misuse included, becomes one prefixed line and status 1; accelerator mode reports its own
// failures.
int run(std::span<const std::string> args, int input_fd, int output_fd, std::ostream& err) {
  try {
    if (managed_cpu::selected(args)) {
      managed_cpu::run(input_fd, output_fd);
      return 0;
    }
  } catch (const std::exception& error) {
    err << PROGRAM << error.what() << '\n';
    return 1;
  }
  return accelerator_mode(args, input_fd, output_fd, err);
}

namespace managed_cpu {

bool selected(std::span<const std::string> args) {
  bool found = false;
  for (const std::string& arg : args) found = found || arg == MANAGED_ARGUMENT;
  if (found && args.size() != 1) {
    throw std::runtime_error("managed CPU helper requires its single fixed argument");
  }
  return found;
}

// The ready frame can go out before the engine is made, as the CPU engine has nothing to open that
// could fail. Errors are not caught here but pass to the outer run, which prints them.
void run(int input_fd, int output_fd) {
  ipc::FrameReader reader = ipc::FrameReader::from_fd(input_fd);
  ipc::FrameWriter writer = ipc::FrameWriter::from_fd(output_fd);
  ipc::write_response(writer, ipc::ReadyResponse{.metadata = ipc::managed_cpu_ready_metadata()});
  Engine engine = CpuEngine{};
  serve(engine, reader, writer);
}

}  // namespace managed_cpu

}  // namespace vellox_razod_agent::mlx_compute_helper
