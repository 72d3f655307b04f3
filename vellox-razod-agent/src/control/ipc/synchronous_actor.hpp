// Runs the blocking part of one request on a thread of its own, so that a job may wait for the
// agent's lock or the disk without holding up the server, and keeps what the job uses (memory
// reservations, gate permits) until that thread has ended.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "vellox-razod-agent/src/compute/common_compute_requester_service/common_compute_requester_service.hpp"

namespace vellox_razod_agent::ipc {

// The actor threads' name. Linux keeps 15 bytes of a thread's name, so the system shows its
// first 15: "vx-requester-ac".
inline constexpr std::string_view ACTOR_THREAD_NAME = "vx-requester-actor";
// The requester bodies' stack; the other bodies take the system's default for new threads.
inline constexpr std::size_t REQUESTER_ACTOR_STACK_BYTES = 2097152;

// Starts one thread (with `stack_bytes`, or the default stack), runs `body` on it and joins it.
// False when the thread could not start or `body` threw; what it threw is discarded.
bool run_on_actor_thread(std::optional<std::size_t> stack_bytes, std::function<void()> body);

// The job's result, or Unavailable when its thread could not start or the job failed. `guard` is
// released only after the actor thread has ended.
template <class Result>
std::variant<Result, common_compute_requester_service::CommonComputeRequesterError>
run_synchronous_actor_with_guard(std::optional<std::size_t> stack_bytes,
                                 std::shared_ptr<void> guard, std::function<Result()> job) {
  std::optional<Result> result;
  const bool ran = run_on_actor_thread(stack_bytes, [&] { result.emplace(job()); });
  guard.reset();
  if (!ran || !result)
    return common_compute_requester_service::CommonComputeRequesterError::Unavailable;
  return std::move(*result);
}

}  // namespace vellox_razod_agent::ipc
