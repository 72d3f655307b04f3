#include "vellox/restore/task_arenas.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/process.hpp"

namespace vellox::task_arenas {

tbb::task_arena& shared_arena(std::size_t threads, unsigned reserved_for_callers) {
  static std::mutex mutex;
  // Never freed: a worker of an arena may still be running when static objects are destroyed.
  static auto* arenas =
      new std::map<std::pair<std::size_t, unsigned>, std::unique_ptr<tbb::task_arena>>();
  const std::lock_guard lock(mutex);
  std::unique_ptr<tbb::task_arena>& arena = (*arenas)[{threads, reserved_for_callers}];
  if (!arena) {
    arena = std::make_unique<tbb::task_arena>(static_cast<int>(threads),
                                              static_cast<int>(reserved_for_callers));
    base::process::note_pool_started();
  }
  return *arena;
}

}  // namespace vellox::task_arenas
