// A crash harness: runs an operation in a forked child that the fault table stops (SIGKILL) at its
// n-th file-system call, for n = 1, 2, ... until the operation completes. After every stop the
// parent runs recovery and compares a snapshot of the tree with the state before the operation and
// the state a complete run leaves. The parent must be single-threaded while it forks.
//
// Each stop is taken under two models. Process death: the child is killed and keeps everything it
// wrote. Power cut: the child records what it has not made durable
// (base::start_power_cut_recording) and, at the stop, the tree is turned back into what the disk
// would hold after losing power there (base::simulate_power_cut, whose header states the rules)
// before the child is killed; one more cut falls right after a complete run.
//
// A child forked after the process started the worker pool inherits a pool without its threads,
// so the parent must never start it: setup and recovery that pack or restore (and so use the
// pool) run in children of their own (CrashScenario::setup_and_recovery_in_child). The harness
// stops with a failure when a setup or recovery it ran in the parent left threads running.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"

namespace base::testing {

enum class CrashModel { ProcessDeath, PowerCut };

struct CrashScenario {
  std::filesystem::path workspace;  // emptied before every attempt
  std::filesystem::path root;       // the tree compared after every stop, inside `workspace`
  std::function<void()> setup;      // builds the old state in the empty workspace
  std::function<void()> operation;  // the work, in the child
  std::function<void()> recover;    // in the parent, after every stop
  // In the parent after each recovery (and after the complete run), with the stopping call's
  // number (0 for the complete run): further checks of the test's own, e.g. no leftovers.
  std::function<void(std::uint64_t point)> after_recovery = {};
  std::uint64_t max_points = 100000;  // a guard against an operation that never completes
  // The calls counted as stopping points; FsOperation::Change skips the reads, which cannot leave
  // a state of their own, and so keeps long verifying operations affordable.
  FsOperation stop_at = FsOperation::Any;
  // In the parent after each stop, before recovery: a look at what the stop left.
  // Both callbacks above look at what a process death left: they run for those stops only.
  std::function<void(std::uint64_t point)> after_stop = {};
  std::vector<CrashModel> models = {CrashModel::ProcessDeath, CrashModel::PowerCut};
  // The same two looks at what a power cut left, with the call number (0 for the cut after the
  // complete run): before recovery, and after a recovery that succeeded.
  std::function<void(std::uint64_t point)> after_power_cut = {};
  std::function<void(std::uint64_t point)> after_power_cut_recovery = {};
  // A power cut right after a complete run must leave the new state: what an operation has
  // reported done is durable. False for an operation that promises only the old or the new.
  bool durable_on_return = false;
  // Set: only the calls of `stop_at` on a path holding this text are stopping points, so that an
  // operation whose long preparation changes other files probes the steps on these paths alone.
  std::string stop_path_contains = {};
  // Set (in place of `stop_path_contains`): the calls of `stop_at` on a path holding any of these
  // texts are the candidates, and a stop falls at every `stop_stride`-th of them and at the first
  // candidate of each kind of call (write, sync, rename, ...) on each text, and again at the first
  // one after each other such pair of kind and text: an operation with too many calls to stop at
  // each still stops at every kind of step it takes on those paths, in every order they follow.
  std::vector<std::string> stop_paths_containing = {};
  std::uint64_t stop_stride = 1;
  // Runs `setup` and `recover` each in a forked child of its own (a failure of theirs comes back
  // with its message), for steps that pack or restore: they start the worker pool, which the
  // parent must not run when it forks. The callbacks that check run in the parent still.
  bool setup_and_recovery_in_child = false;
};

struct CrashOutcome {
  std::uint64_t points = 0;           // stops exercised before the operation completed
  std::uint64_t ended_old = 0;        // recoveries that gave the old state back
  std::uint64_t ended_new = 0;        // recoveries that finished the operation
  std::vector<std::string> failures;  // empty when every stop, of either model, recovered
  TreeSnapshot old_state;
  TreeSnapshot new_state;
  // The power cuts: one at every stop of a process death and one after the complete run. The
  // counts above are those of the process deaths.
  std::uint64_t power_cuts = 0;
  std::uint64_t power_cut_old = 0;
  std::uint64_t power_cut_new = 0;
};

namespace detail {

// A setup or recovery run in the parent left threads running: the harness stops there.
class PoolStartedInParent : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Runs `step` in a forked child and waits for it; its failure (an exception, or a check of the
// test that failed in it) comes back as std::runtime_error with the message.
inline void run_in_child(const std::function<void()>& step) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  shed_freed_memory();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string message;
    try {
      // The step's own checks fail the run too, not only its exceptions.
      const bool failed_before = ::testing::Test::HasFailure();
      step();
      if (failed_before || !::testing::Test::HasFailure()) std::_Exit(0);
      message = "a check failed in the child (its report is above)";
    } catch (const std::exception& error) {
      message = error.what();
    } catch (...) {
      message = "an exception that is no std::exception";
    }
    for (std::size_t at = 0; at < message.size();) {
      const ssize_t wrote = ::write(pipe_fds[1], message.data() + at, message.size() - at);
      if (wrote <= 0 && errno != EINTR) break;
      if (wrote > 0) at += static_cast<std::size_t>(wrote);
    }
    std::_Exit(1);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    message.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFSIGNALED(status)) {
    throw std::runtime_error("died of signal " + std::to_string(WTERMSIG(status)));
  }
  throw std::runtime_error(message);
}

// The threads this process runs now.
inline std::size_t running_threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// The scenario's setup or recovery (`what` names it): in a child when the scenario asks, else
// here, where a step that leaves threads running (a started worker pool) stops the harness.
inline void run_step(const CrashScenario& scenario, const std::function<void()>& step,
                     const char* what) {
  if (scenario.setup_and_recovery_in_child) {
    run_in_child(step);
    return;
  }
  const std::size_t before = running_threads();
  step();
  // A thread joined a moment ago may still be listed while the kernel lets it go; pool workers
  // stay.
  std::size_t after = running_threads();
  for (int look = 0; after > before && look < 50; ++look) {
    ::usleep(2000);
    after = running_threads();
  }
  if (after > before) {
    throw PoolStartedInParent(std::string("the ") + what + " left " +
                              std::to_string(after - before) +
                              " more threads running in the parent, which forks for every stop "
                              "(a started worker pool): run it in a child "
                              "(setup_and_recovery_in_child)");
  }
}

enum class ChildEnd { Stopped, Completed, Failed };

// Picks the stopping calls among the candidates of `CrashScenario::stop_paths_containing` and
// counts them; the n-th pick of a child runs its stop. The picks depend only on the calls made so
// far, so a child stopped at pick n made the same first n picks as the complete run.
class StopSelector {
 public:
  StopSelector(std::vector<std::string> texts, std::uint64_t stride, std::uint64_t point,
               std::function<void()> stop)
      : texts_(std::move(texts)),
        stride_(stride == 0 ? 1 : stride),
        point_(point),
        stop_(std::move(stop)) {}

  void on_call(FsOperation kind, std::string_view path) {
    int text = -1;
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      if (path.find(texts_[i]) != std::string_view::npos) {
        text = static_cast<int>(i);
        break;
      }
    }
    if (text < 0) return;
    bool stop = false;
    {
      const std::lock_guard lock(mutex_);
      const Step step{static_cast<int>(kind), text};
      const bool first = seen_.insert({previous_, step}).second;
      previous_ = step;
      const bool strided = ++candidates_ % stride_ == 0;
      stop = (first || strided) && ++picked_ == point_;
    }
    if (stop) stop_();
  }

 private:
  using Step = std::pair<int, int>;
  std::mutex mutex_;
  std::vector<std::string> texts_;
  std::uint64_t stride_;
  std::uint64_t point_;
  std::function<void()> stop_;
  std::uint64_t candidates_ = 0;
  std::uint64_t picked_ = 0;
  Step previous_{-1, -1};
  std::set<std::pair<Step, Step>> seen_;
};

// Arms one fault per kind of call that `stop_at` covers, each handing its calls to `selector`.
inline void arm_selector(const std::shared_ptr<StopSelector>& selector, FsOperation stop_at) {
  std::vector<FsOperation> kinds;
  if (stop_at == FsOperation::Any || stop_at == FsOperation::Change) {
    kinds = {FsOperation::Write, FsOperation::Fsync,  FsOperation::Rename, FsOperation::Remove,
             FsOperation::Point, FsOperation::Create, FsOperation::Mkdir,  FsOperation::Chmod,
             FsOperation::Times, FsOperation::Link,   FsOperation::Close};
    if (stop_at == FsOperation::Any) {
      kinds.insert(kinds.end(), {FsOperation::Open, FsOperation::Read, FsOperation::FreeSpace});
    }
  } else {
    kinds = {stop_at};
  }
  for (const FsOperation kind : kinds) {
    inject_fs_fault(
        {.operation = kind,
         .action = [selector, kind](std::string_view path) { selector->on_call(kind, path); },
         .every = true});
  }
}

[[noreturn]] inline void cut_power_and_die() {
  simulate_power_cut(/*freeze=*/true);
  ::raise(SIGKILL);
  std::_Exit(3);
}

// Runs the operation in a child stopped at call `point` (0: never stopped). With `keep` (the
// power-cut model: the recording's folder) the stop is a power cut, and so is the end of a
// complete run when `point` is 0.
inline ChildEnd run_child(const std::function<void()>& operation, std::uint64_t point,
                          std::string& failure, FsOperation stop_at = FsOperation::Any,
                          const std::filesystem::path& keep = {},
                          const std::string& path_contains = {},
                          const std::vector<std::string>& paths_containing = {},
                          std::uint64_t stride = 1) {
  shed_freed_memory();
  const pid_t pid = ::fork();
  if (pid < 0) {
    failure = "fork failed";
    return ChildEnd::Failed;
  }
  if (pid == 0) {
    const bool power_cut = !keep.empty();
    if (point != 0 && !paths_containing.empty()) {
      arm_selector(std::make_shared<StopSelector>(paths_containing, stride, point,
                                                  [power_cut] {
                                                    if (power_cut) cut_power_and_die();
                                                    ::raise(SIGKILL);
                                                  }),
                   stop_at);
    } else if (point != 0) {
      inject_fs_fault({.operation = stop_at,
                       .nth = point,
                       .path_contains = path_contains,
                       .action = [power_cut](std::string_view) {
                         if (power_cut) cut_power_and_die();
                         ::raise(SIGKILL);
                       }});
    }
    int code = 0;
    try {
      if (power_cut) start_power_cut_recording(keep);
      operation();
    } catch (...) {
      code = 2;
    }
    if (power_cut && code == 0 && point == 0) cut_power_and_die();
    std::_Exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      failure = "waitpid failed";
      return ChildEnd::Failed;
    }
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ChildEnd::Stopped;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ChildEnd::Completed;
  failure = WIFEXITED(status)
                ? "the operation failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")"
                : "the operation died of signal " + std::to_string(WTERMSIG(status));
  return ChildEnd::Failed;
}

inline std::string describe_difference(const TreeSnapshot& got, const TreeSnapshot& old_state,
                                       const TreeSnapshot& new_state) {
  std::string text;
  const auto list = [&](const TreeSnapshot& want, const char* name) {
    text += std::string(" against the ") + name + " state:";
    for (const auto& [key, value] : got) {
      const auto it = want.find(key);
      if (it == want.end())
        text += " extra '" + key + "';";
      else if (it->second != value)
        text += " changed '" + key + "';";
    }
    for (const auto& [key, value] : want) {
      if (got.find(key) == got.end()) text += " missing '" + key + "';";
    }
  };
  list(old_state, "old");
  list(new_state, "new");
  return text;
}

// The power cuts of a scenario whose old and new states `outcome` holds: at every call until the
// operation completes, then once after it completed.
inline void run_power_cuts(const CrashScenario& scenario, CrashOutcome& outcome) {
  const std::filesystem::path keep =
      scenario.workspace.parent_path() / (".power-cut." + scenario.workspace.filename().string());
  std::string failure;
  for (std::uint64_t point = 1;; ++point) {
    if (point > scenario.max_points) {
      outcome.failures.push_back("power cut: the operation did not complete within the call limit");
      return;
    }
    const std::string where = "at call " + std::to_string(point);
    clear_folder(scenario.workspace);
    run_step(scenario, scenario.setup, "setup");
    std::error_code ignored;
    std::filesystem::remove_all(keep, ignored);
    const ChildEnd end = run_child(scenario.operation, point, failure, scenario.stop_at, keep,
                                   scenario.stop_path_contains, scenario.stop_paths_containing,
                                   scenario.stop_stride);
    std::filesystem::remove_all(keep, ignored);
    if (end == ChildEnd::Failed) {
      outcome.failures.push_back("power cut " + where + ": " + failure);
      return;
    }
    const bool last = end == ChildEnd::Completed;
    if (last) {
      // Past the last call: cut the power right after the complete run instead.
      clear_folder(scenario.workspace);
      run_step(scenario, scenario.setup, "setup");
      if (run_child(scenario.operation, 0, failure, scenario.stop_at, keep,
                    scenario.stop_path_contains, scenario.stop_paths_containing,
                    scenario.stop_stride) != ChildEnd::Stopped) {
        outcome.failures.push_back("power cut after the complete run: " + failure);
      }
      std::filesystem::remove_all(keep, ignored);
    }
    const std::string at = last ? std::string("after the complete run") : where;
    ++outcome.power_cuts;
    if (scenario.after_power_cut) scenario.after_power_cut(last ? 0 : point);
    try {
      run_step(scenario, scenario.recover, "recovery");
    } catch (const PoolStartedInParent&) {
      throw;
    } catch (const std::exception& error) {
      outcome.failures.push_back("power cut " + at + ": recovery failed: " + error.what());
      if (last) return;
      continue;
    }
    const TreeSnapshot got = snapshot_tree(scenario.root);
    if (last && scenario.durable_on_return && got != outcome.new_state &&
        got == outcome.old_state) {
      outcome.failures.push_back(
          "power cut after the complete run: the finished operation was lost;" +
          describe_difference(got, outcome.old_state, outcome.new_state));
    } else if (got == outcome.old_state) {
      ++outcome.power_cut_old;
    } else if (got == outcome.new_state) {
      ++outcome.power_cut_new;
    } else {
      outcome.failures.push_back("power cut " + at + ": recovery left a mixed tree;" +
                                 describe_difference(got, outcome.old_state, outcome.new_state));
    }
    if (scenario.after_power_cut_recovery) scenario.after_power_cut_recovery(last ? 0 : point);
    if (last) return;
  }
}

// The process deaths: a stop at every call until the operation completes.
inline void run_process_deaths(const CrashScenario& scenario, CrashOutcome& outcome) {
  std::string failure;
  for (std::uint64_t point = 1;; ++point) {
    if (point > scenario.max_points) {
      outcome.failures.push_back("the operation did not complete within the call limit");
      return;
    }
    clear_folder(scenario.workspace);
    run_step(scenario, scenario.setup, "setup");
    const ChildEnd end = run_child(scenario.operation, point, failure, scenario.stop_at, {},
                                   scenario.stop_path_contains, scenario.stop_paths_containing,
                                   scenario.stop_stride);
    if (end == ChildEnd::Failed) {
      outcome.failures.push_back("call " + std::to_string(point) + ": " + failure);
      return;
    }
    if (end == ChildEnd::Completed) {
      if (snapshot_tree(scenario.root) != outcome.new_state) {
        outcome.failures.push_back("call " + std::to_string(point) +
                                   ": a complete run left another tree");
      }
      return;
    }
    ++outcome.points;
    if (scenario.after_stop) scenario.after_stop(point);
    try {
      run_step(scenario, scenario.recover, "recovery");
    } catch (const PoolStartedInParent&) {
      throw;
    } catch (const std::exception& error) {
      outcome.failures.push_back("call " + std::to_string(point) +
                                 ": recovery failed: " + error.what());
      continue;
    }
    const TreeSnapshot got = snapshot_tree(scenario.root);
    if (got == outcome.old_state) {
      ++outcome.ended_old;
    } else if (got == outcome.new_state) {
      ++outcome.ended_new;
    } else {
      outcome.failures.push_back("call " + std::to_string(point) + ": recovery left a mixed tree;" +
                                 describe_difference(got, outcome.old_state, outcome.new_state));
    }
    if (scenario.after_recovery) scenario.after_recovery(point);
  }
}

inline bool runs_model(const CrashScenario& scenario, CrashModel model) {
  for (const CrashModel wanted : scenario.models) {
    if (wanted == model) return true;
  }
  return false;
}

}  // namespace detail

// Runs the scenario to completion. The new state is what an uninterrupted run leaves (after its
// recovery, which must change nothing).
inline CrashOutcome run_crash_points(const CrashScenario& scenario) {
  CrashOutcome outcome;
  std::string failure;
  try {
    clear_folder(scenario.workspace);
    detail::run_step(scenario, scenario.setup, "setup");
    outcome.old_state = snapshot_tree(scenario.root);
    if (detail::run_child(scenario.operation, 0, failure) != detail::ChildEnd::Completed) {
      outcome.failures.push_back("uninterrupted run: " + failure);
      return outcome;
    }
    outcome.new_state = snapshot_tree(scenario.root);
    detail::run_step(scenario, scenario.recover, "recovery");
    if (snapshot_tree(scenario.root) != outcome.new_state) {
      outcome.failures.push_back("recovery after a complete run changed the tree");
    }
    if (scenario.after_recovery) scenario.after_recovery(0);
    if (detail::runs_model(scenario, CrashModel::ProcessDeath)) {
      detail::run_process_deaths(scenario, outcome);
    }
    if (detail::runs_model(scenario, CrashModel::PowerCut)) {
      detail::run_power_cuts(scenario, outcome);
    }
  } catch (const detail::PoolStartedInParent& error) {
    outcome.failures.push_back(error.what());
  }
  return outcome;
}

}  // namespace base::testing
