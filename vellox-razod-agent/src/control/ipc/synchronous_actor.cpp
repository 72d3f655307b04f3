#include "vellox-razod-agent/src/control/ipc/synchronous_actor.hpp"

#include <system_error>

#include "base/sized_thread.hpp"

namespace vellox_razod_agent::ipc {

bool run_on_actor_thread(std::optional<std::size_t> stack_bytes, std::function<void()> body) {
  bool completed = false;
  try {
    base::SizedThread thread =
        base::SizedThread::start(stack_bytes.value_or(0), ACTOR_THREAD_NAME, [&] {
          try {
            body();
            completed = true;
          } catch (...) {
            // A failed job is reported as such; what it threw says nothing its caller can act on.
          }
        });
    thread.join();
  } catch (const std::system_error&) {
    return false;
  }
  return completed;
}

}  // namespace vellox_razod_agent::ipc
