/*
 * Runs a job on a new pthread, with a chosen stack size if one is given, and blocks the caller
 * until it ends. The ActorStart record lives on the caller's stack, which the join keeps valid for
 * the thread. The thread marks it completed only when the body returns normally, so a job that
 * throws and a thread that cannot start both yield false.
 */
#include "vellox-razod-agent/src/ipc/synchronous_actor.hpp"

#include <pthread.h>

#include <string>

#include "base/process.hpp"

namespace vellox_razod_agent::ipc {
namespace {

struct ActorStart {
  std::function<void()> body;
  bool completed = false;
};

void* actor_main(void* argument) {
  auto* start = static_cast<ActorStart*>(argument);
  // Linux thread names hold at most 15 bytes plus the terminator.
  const std::string name(ACTOR_THREAD_NAME.substr(0, 15));
  base::process::name_current_thread(name);
  try {
    start->body();
    start->completed = true;
  } catch (...) {
    // A failed job is reported as such; what it threw says nothing its caller can act on.
  }
  return nullptr;
}

}  // namespace

bool run_on_actor_thread(std::optional<std::size_t> stack_bytes, std::function<void()> body) {
  ActorStart start{.body = std::move(body)};
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  if (stack_bytes && ::pthread_attr_setstacksize(&attributes, *stack_bytes) != 0) {
    ::pthread_attr_destroy(&attributes);
    return false;
  }
  pthread_t thread;
  const int started = ::pthread_create(&thread, &attributes, actor_main, &start);
  ::pthread_attr_destroy(&attributes);
  if (started != 0) return false;
  if (::pthread_join(thread, nullptr) != 0) return false;
  return start.completed;
}

}  // namespace vellox_razod_agent::ipc
