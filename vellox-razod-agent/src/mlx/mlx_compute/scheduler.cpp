// The hybrid engine: one GPU thread and a pool of CPU workers fed batch by batch by the serving
// thread, which decides every hand-out itself from the measured throughput of both engines.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/process.hpp"

#include "vellox-razod-agent/src/mlx/mlx_compute/mlx_compute.hpp"

namespace vellox_razod_agent::mlx_compute {
namespace {

using Kind = MlxComputeError::Kind;

// One message to a thread: either a shutdown request, which carries no batch, or a batch with its
// position in the request.
struct Command {
  bool shutdown = false;
  std::size_t slot = 0;
  std::optional<OwnedComputeBatch> batch;
};

// A channel of capacity one: the serving thread only writes to an idle thread's mailbox.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Command> slot;
  bool closed = false;  // the thread has ended

  // Blocks while an earlier command is still waiting. Returns false once the thread has ended,
  // because nobody would take the command any more.
  bool send(Command command) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return closed || !slot.has_value(); });
    if (closed) return false;
    slot = std::move(command);
    changed.notify_all();
    return true;
  }
  std::optional<Command> receive() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return slot.has_value(); });
    std::optional<Command> command = std::move(slot);
    // Moving from an optional leaves it engaged, so without the reset send would wait forever and
    // receive would hand out a hollow command.
    slot.reset();
    changed.notify_all();
    return command;
  }
  void close() {
    const std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
};

// The error is null on success. The worker index counts only when gpu is false, since the GPU
// thread reports 0 as well.
struct Completed {
  std::exception_ptr error;
  base::Bytes output;
  std::size_t slot = 0;
  unsigned worker = 0;
  std::uint64_t output_offset = 0;
  double wall_seconds = 0.0;
  bool gpu = false;
};

Command shutdown_command() {
  Command command;
  command.shutdown = true;
  return command;
}

std::uint64_t offset_of(const OwnedComputeBatch& batch) {
  return std::visit([](const auto& b) { return b.output_offset; }, batch);
}

// Predictions have no child width, so they may always go to the GPU.
bool gpu_can_take(const OwnedComputeBatch& batch) {
  const auto* affine = std::get_if<OwnedMlxAffineBatch>(&batch);
  return affine == nullptr || gpu_eligible_child_bits(affine->child_bits);
}

void update_rate(double& rate, const Completed& done) {
  if (!(done.wall_seconds > 0.0)) return;  // a clock that did not advance says nothing
  const double sample = static_cast<double>(done.output.size()) / done.wall_seconds;
  // 0.0 means not measured yet, so the first sample is taken whole. Later ones weigh a quarter: a
  // rate of 100 and a sample of 200 give 125.
  rate = rate == 0.0 ? sample : 0.75 * rate + 0.25 * sample;
}

// How many batches the GPU finishes while a worker does one, rounded up and at least 1: rates of
// 250 and 100 give 3. The CPU rate must not be zero, so callers test for that first.
std::size_t batches_per_cpu_batch(double cpu_rate, double gpu_rate) {
  return static_cast<std::size_t>(std::ceil(std::max(gpu_rate / cpu_rate, 1.0)));
}

}  // namespace

struct PersistentScheduler::Shared {
  // Held by pointer because a mailbox contains a mutex and cannot be moved when the vector grows.
  std::vector<std::unique_ptr<Mailbox>> cpu;
  Mailbox gpu;
  std::mutex done_mutex;
  std::condition_variable done_changed;
  std::deque<Completed> done;
  // Looked at before a batch starts, not while it runs, and never cleared once set.
  std::atomic<bool> cancel{false};
  std::vector<std::thread> workers;
  std::thread gpu_thread;

  void complete(Completed completed) {
    {
      const std::lock_guard lock(done_mutex);
      done.push_back(std::move(completed));
    }
    done_changed.notify_one();
  }
  Completed next_completion() {
    std::unique_lock lock(done_mutex);
    done_changed.wait(lock, [&] { return !done.empty(); });
    Completed completed = std::move(done.front());
    done.pop_front();
    return completed;
  }

  // Body of every thread. Each batch received yields exactly one completion, even if it was
  // cancelled or threw, because execute counts completions to know when a request is finished.
  void loop(bool on_gpu, unsigned index, Mailbox& mailbox, GpuMlxExecutor* executor) {
    const std::string name = on_gpu ? "vellox-mlx-gpu" : "vx-mlx-cpu-" + std::to_string(index);
    base::process::name_current_thread(name);
    for (;;) {
      std::optional<Command> command = mailbox.receive();
      if (!command || command->shutdown || !command->batch) break;
      Completed completed;
      completed.slot = command->slot;
      completed.worker = on_gpu ? 0 : index;
      completed.output_offset = offset_of(*command->batch);
      completed.gpu = on_gpu;
      if (cancel.load(std::memory_order_acquire)) {
        completed.error = std::make_exception_ptr(MlxComputeError(Kind::Cancelled));
        complete(std::move(completed));
        continue;
      }
      const double start = monotonic_seconds();
      try {
        completed.output = std::visit(
            [&](const auto& batch) -> base::Bytes {
              if constexpr (std::is_same_v<std::decay_t<decltype(batch)>, OwnedMlxAffineBatch>) {
                return on_gpu ? executor->reconstruct(batch) : reconstruct_affine_batch_cpu(batch);
              } else {
                return on_gpu ? executor->predict_f32_to_f16(batch)
                              : predict_f32_to_f16_batch_cpu(batch);
              }
            },
            *command->batch);
      } catch (...) {
        // An exception leaving the thread function would end the process, so it is carried to the
        // serving thread, where execute rethrows it.
        completed.error = std::current_exception();
      }
      completed.wall_seconds = monotonic_seconds() - start;
      complete(std::move(completed));
    }
    mailbox.close();
  }
};

PersistentScheduler::PersistentScheduler(std::unique_ptr<GpuMlxExecutor> gpu, unsigned cpu_workers)
    : shared_(std::make_shared<Shared>()) {
  if (cpu_workers < 1 || cpu_workers > 64) throw MlxComputeError(Kind::InvalidGeometry);
  Shared& shared = *shared_;
  // All mailboxes exist before the first thread starts, so the vector no longer changes while
  // threads use it.
  for (unsigned i = 0; i < cpu_workers; ++i) shared.cpu.push_back(std::make_unique<Mailbox>());
  try {
    for (unsigned i = 0; i < cpu_workers; ++i) {
      shared.workers.emplace_back([&shared, i] { shared.loop(false, i, *shared.cpu[i], nullptr); });
    }
    shared.gpu_thread = std::thread(
        [&shared, executor = std::move(gpu)] { shared.loop(true, 0, shared.gpu, executor.get()); });
  } catch (const std::system_error&) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // terminates the process. Only mailboxes whose thread started get the command.
    for (std::size_t i = 0; i < shared.workers.size(); ++i) shared.cpu[i]->send(shutdown_command());
    for (std::thread& worker : shared.workers) worker.join();
    shared.workers.clear();
    throw MlxComputeError(Kind::GpuFailure);
  }
}

PersistentScheduler::~PersistentScheduler() {
  Shared& shared = *shared_;
  // Everyone is told to stop before anyone is joined, so the threads wind down side by side. A
  // batch already running is finished first.
  for (std::size_t i = 0; i < shared.workers.size(); ++i) shared.cpu[i]->send(shutdown_command());
  if (shared.gpu_thread.joinable()) shared.gpu.send(shutdown_command());
  for (std::thread& worker : shared.workers) worker.join();
  if (shared.gpu_thread.joinable()) shared.gpu_thread.join();
}

std::vector<MlxBatchExecution> PersistentScheduler::execute(
    std::vector<OwnedMlxAffineBatch> batches) {
  std::vector<OwnedComputeBatch> wrapped;
  wrapped.reserve(batches.size());
  for (OwnedMlxAffineBatch& batch : batches) wrapped.emplace_back(std::move(batch));
  return execute(std::move(wrapped));
}

std::vector<MlxBatchExecution> PersistentScheduler::predict_f32_to_f16(
    std::vector<OwnedF32ToF16Batch> batches) {
  std::vector<OwnedComputeBatch> wrapped;
  wrapped.reserve(batches.size());
  for (OwnedF32ToF16Batch& batch : batches) wrapped.emplace_back(std::move(batch));
  return execute(std::move(wrapped));
}

std::vector<MlxBatchExecution> PersistentScheduler::execute(
    std::vector<OwnedComputeBatch> batches) {
  Shared& shared = *shared_;
  const std::size_t n = batches.size();
  if (n == 0) return {};
  // Comes after the empty check, so an empty request succeeds even on an unusable scheduler.
  if (!usable_ || shared.cancel.load(std::memory_order_acquire)) {
    throw MlxComputeError(Kind::Cancelled);
  }
  // A request must hold one kind of batch, because a single pair of rates steers it. A mixed one
  // is refused before anything is handed out, which leaves the scheduler usable.
  const bool affine = std::holds_alternative<OwnedMlxAffineBatch>(batches.front());
  for (const OwnedComputeBatch& batch : batches) {
    if (std::holds_alternative<OwnedMlxAffineBatch>(batch) != affine) {
      throw MlxComputeError(Kind::InvalidGeometry);
    }
  }
  double cpu_rate = affine ? rates_.affine_cpu : rates_.prediction_cpu;
  double gpu_rate = affine ? rates_.affine_gpu : rates_.prediction_gpu;
  // Predictions skip the GPU once the workers' rate is more than 2% higher: with a GPU rate of
  // 100, a CPU rate of 103 does it and 101 does not. The GPU rate then stays as it was, so the GPU
  // returns only when the CPU average falls.
  const bool cpu_only = !affine && gpu_rate > 0.0 && cpu_rate > 1.02 * gpu_rate;

  // Batches either engine may take, and those only the workers can (the GPU kernels pack whole
  // codes per word, so a 3-, 5-, 6- or 7-bit child goes to the CPU).
  std::deque<std::pair<std::size_t, OwnedComputeBatch>> shared_queue;
  std::deque<std::pair<std::size_t, OwnedComputeBatch>> cpu_queue;
  for (std::size_t slot = 0; slot < n; ++slot) {
    if (cpu_only || !gpu_can_take(batches[slot])) {
      cpu_queue.emplace_back(slot, std::move(batches[slot]));
    } else {
      shared_queue.emplace_back(slot, std::move(batches[slot]));
    }
  }
  batches.clear();

  std::vector<bool> worker_busy(shared.cpu.size(), false);
  bool gpu_busy = false;
  // Always throws; the return type only lets callers write return fail(...). Batches still in
  // flight own their data and may finish later. Their completions stay queued, and a later request
  // would mistake them for its own, hence the lasting refusal.
  auto fail = [&](std::exception_ptr error) -> std::vector<MlxBatchExecution> {
    usable_ = false;
    shared.cancel.store(true, std::memory_order_release);
    std::rethrow_exception(error);
  };
  // Takes the front batch out of the queue before sending it. Callers pick an idle thread, so the
  // send does not wait for a running batch.
  auto hand = [&](Mailbox& mailbox, std::deque<std::pair<std::size_t, OwnedComputeBatch>>& queue) {
    auto [slot, batch] = std::move(queue.front());
    queue.pop_front();
    Command command;
    command.slot = slot;
    command.batch = std::move(batch);
    if (!mailbox.send(std::move(command))) {
      usable_ = false;
      shared.cancel.store(true, std::memory_order_release);
      throw MlxComputeError(Kind::GpuFailure);
    }
  };
  // Batches only the workers can run go to any idle worker at once. Shared batches are given out
  // sparingly, since a slow worker holding the last one would delay the whole request.
  auto refill_workers = [&](bool initial) {
    for (std::size_t w = 0; w < worker_busy.size(); ++w) {
      if (worker_busy[w]) continue;
      if (!cpu_queue.empty()) {
        hand(*shared.cpu[w], cpu_queue);
        worker_busy[w] = true;
        continue;
      }
      if (shared_queue.empty()) continue;
      bool take = false;
      if (initial) {
        // At the start only worker 0 may take a shared batch, to measure an unknown rate or
        // because enough are left. The zero tests come first and keep the division away from an
        // unmeasured rate.
        take = w == 0 && (cpu_rate == 0.0 || gpu_rate == 0.0 ||
                          shared_queue.size() > batches_per_cpu_batch(cpu_rate, gpu_rate));
      } else {
        // With rates of 300 and 100 the GPU does three batches in the time of one, so a worker
        // gets a batch only while at least four are waiting.
        take = cpu_rate > 0.0 && gpu_rate > 0.0 && gpu_busy &&
               shared_queue.size() > batches_per_cpu_batch(cpu_rate, gpu_rate);
      }
      if (take) {
        hand(*shared.cpu[w], shared_queue);
        worker_busy[w] = true;
      }
    }
  };

  // The GPU is served first, so the workers' test sees the queue without the GPU's batch.
  if (!shared_queue.empty()) {
    hand(shared.gpu, shared_queue);
    gpu_busy = true;
  }
  refill_workers(true);

  std::vector<std::optional<MlxBatchExecution>> results(n);
  // The wait always ends: while shared batches remain the GPU is busy, and while CPU-only batches
  // remain every worker is busy.
  for (std::size_t received = 0; received < n; ++received) {
    if (shared.cancel.load(std::memory_order_acquire)) {
      return fail(std::make_exception_ptr(MlxComputeError(Kind::Cancelled)));
    }
    Completed done = shared.next_completion();
    if (!done.gpu) {
      worker_busy[done.worker] = false;
      if (done.error) return fail(done.error);
      update_rate(cpu_rate, done);
    } else {
      if (done.error) return fail(done.error);
      gpu_busy = false;
      update_rate(gpu_rate, done);
    }
    // Completions arrive in any order; the slot puts each result back in its request position.
    results[done.slot] = MlxBatchExecution{.output = std::move(done.output),
                                           .output_offset = done.output_offset,
                                           .wall_seconds = done.wall_seconds,
                                           .gpu = done.gpu};
    if (shared.cancel.load(std::memory_order_acquire)) {
      return fail(std::make_exception_ptr(MlxComputeError(Kind::Cancelled)));
    }
    // Again the GPU goes before the workers, whose test needs the current gpu_busy and queue
    // length.
    if (!gpu_busy && !shared_queue.empty()) {
      hand(shared.gpu, shared_queue);
      gpu_busy = true;
    }
    refill_workers(false);
  }
  (affine ? rates_.affine_cpu : rates_.prediction_cpu) = cpu_rate;
  (affine ? rates_.affine_gpu : rates_.prediction_gpu) = gpu_rate;
  std::vector<MlxBatchExecution> out;
  out.reserve(n);
  // Every slot is filled here, as n completions with distinct slots have arrived.
  for (std::optional<MlxBatchExecution>& result : results) out.push_back(std::move(*result));
  return out;
}

}  // namespace vellox_razod_agent::mlx_compute
