#include "vellox-razod-agent/src/control/ipc/authority_response.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>

namespace vellox_razod_agent::ipc::authority_response {
namespace {

namespace nr = network_runtime;
using Clock = std::chrono::steady_clock;
using Authority = content_binding::VerifiedInferenceAuthority;

constexpr std::uint64_t TIME_LIMIT = std::uint64_t{1} << 53;

void denied(std::string_view stage, std::string_view reason) {
  std::fprintf(stderr, "inference_authority_response_denied stage=%.*s reason=%.*s\n",
               static_cast<int>(stage.size()), stage.data(), static_cast<int>(reason.size()),
               reason.data());
}

bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The custody of one response: what was captured, the memory and the gate permit.
struct OwnedAuthority {
  std::shared_ptr<const Authority> authority;
  platform_contract::ProductLeaseSnapshot lease;
  std::string member;
  std::uint64_t captured_unix = 0;
  Clock::time_point captured_at;
  std::optional<std::uint64_t> request_version;
  std::shared_ptr<Authority::MemoryHold> memory;
  std::shared_ptr<void> permit;
  Clock::time_point deadline;
};

struct Current {};
struct Busy {};
struct Denied {
  std::string_view reason;
};
using State = std::variant<Current, Busy, Denied>;

State current_state(IpcState& state, const OwnedAuthority& owned) {
  if (!owned.memory || !owned.memory->currently_permitted() || !owned.authority->revalidate()) {
    return Denied{"snapshot_or_memory"};
  }
  const auto now = unix_now(state);
  if (!now) return Denied{"clock"};
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - owned.captured_at).count();
  const auto [validation, valid] = validation_unix(
      *now, owned.captured_unix, static_cast<std::uint64_t>(std::max<long long>(elapsed, 0)));
  if (!valid) return Denied{"clock_bound"};
  auto guard = state.agent->try_lock();
  if (!guard) {
    if (state.agent->poisoned()) return Denied{"owner_corrupt"};
    return Busy{};
  }
  try {
    if ((*guard)->ipc_native_inference_request_version() != owned.request_version) {
      return Denied{"current_member_or_generation"};
    }
    const auto again =
        (*guard)->ipc_ai_inference_authority_with_lease("ai", owned.member, validation);
    const auto* leased = std::get_if<nr::InferenceAuthorityLeased>(&again);
    if (!leased || !(leased->lease == owned.lease) || leased->authority != owned.authority ||
        !leased->authority->revalidate() || !owned.memory->currently_permitted()) {
      return Denied{"current_member_or_generation"};
    }
  } catch (...) {
    guard->poison();
    return Denied{"owner_corrupt"};
  }
  return Current{};
}

// The check in its loop: busy is asked again every millisecond until the capture deadline.
std::optional<std::string_view> settle(IpcState& state, const OwnedAuthority& owned) {
  for (;;) {
    const State answer = current_state(state, owned);
    if (std::holds_alternative<Current>(answer)) return std::nullopt;
    if (const auto* refused = std::get_if<Denied>(&answer)) {
      denied("current", refused->reason);
      return refused->reason;
    }
    if (Clock::now() >= owned.deadline) {
      denied("current", "owner_busy");
      return "owner_busy";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::pair<std::uint64_t, bool> validation_unix(std::uint64_t now, std::uint64_t captured_unix,
                                               std::uint64_t elapsed_seconds) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  if (elapsed_seconds > MAX - captured_unix) return {now, false};
  const std::uint64_t s = captured_unix + elapsed_seconds;
  if (s == MAX) return {now, false};
  const std::uint64_t validation = now < s + 1 ? s + 1 : now;
  return {validation, validation < TIME_LIMIT};
}

IpcResponse unavailable() { return IpcResponse::error(503, "inference_authority_unavailable"); }

IpcResponse dispatch(IpcState& state, const RequestHead& head, BodyReader& body) {
  if (head.method != "GET" || head.target != PATH) return IpcResponse::error(404, "not_found");
  const auto product = single_header(head.headers, "x-vellox-product");
  const auto member = single_header(head.headers, "x-vellox-member-session");
  if (!product || *product != "ai" || !member || !lower_hex(*member, 64)) {
    return IpcResponse::error(403, "inference_authority_unauthorized");
  }
  auto owned = std::make_shared<OwnedAuthority>();
  owned->member = std::string(*member);
  const Clock::time_point begun = Clock::now();
  owned->deadline = begun + std::chrono::seconds(1);

  // Capture: the agent's lock without waiting, asked again every millisecond for one second.
  for (;;) {
    auto guard = state.agent->try_lock();
    if (!guard) {
      if (state.agent->poisoned()) return IpcResponse::error(500, "state_corrupt");
      if (Clock::now() >= owned->deadline) {
        denied("capture", "owner_busy");
        return unavailable();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const auto now = unix_now(state);
    if (!now) return IpcResponse::error(503, "clock_unavailable");
    try {
      const auto captured =
          (*guard)->ipc_ai_inference_authority_with_lease("ai", owned->member, *now);
      if (const auto* refused = std::get_if<nr::InferenceAuthorityDenied>(&captured)) {
        if (refused->reason == "unauthorized") {
          return IpcResponse::error(403, "inference_authority_unauthorized");
        }
      }
      const auto* leased = std::get_if<nr::InferenceAuthorityLeased>(&captured);
      if (!leased || !leased->authority) {
        denied("capture", "authority_unavailable");
        return unavailable();
      }
      owned->authority = leased->authority;
      owned->lease = leased->lease;
      owned->captured_unix = *now;
      owned->captured_at = Clock::now();
      owned->request_version = (*guard)->ipc_native_inference_request_version();
    } catch (...) {
      guard->poison();
      return IpcResponse::error(500, "state_corrupt");
    }
    break;
  }
  if (!body.announces_no_body()) return IpcResponse::error(400, "unexpected_body");
  owned->permit = state.authority_slots.try_take();
  if (!owned->permit) {
    denied("admission", "response_slots");
    return unavailable();
  }
  owned->memory = owned->authority->reserve_http_response_memory();
  if (!owned->memory) {
    denied("admission", "response_memory");
    return unavailable();
  }
  if (settle(state, *owned)) return unavailable();

  IpcResponse response;
  response.status = 200;
  response.headers = {{"content-type", "application/json"},
                      {"cache-control", "no-store"},
                      {"x-content-type-options", "nosniff"},
                      {"connection", "close"},
                      {"content-length", std::to_string(owned->authority->document().size())}};
  if (owned->request_version) {
    response.headers.emplace_back("x-vellox-inference-request-version",
                                  std::to_string(*owned->request_version));
  }
  response.headers.emplace_back("x-vellox-inference-authority-sha256", owned->authority->sha256());
  // One frame, checked again when first asked for: a document withdrawn since the headers ends
  // the connection without a byte of it. The custody goes with the frame.
  response.stream = [&state, custody = owned]() mutable -> std::optional<std::string> {
    if (!custody) return std::nullopt;
    std::shared_ptr<OwnedAuthority> taken = std::move(custody);
    if (settle(state, *taken)) {
      throw std::system_error(EACCES, std::generic_category(), "inference authority withdrawn");
    }
    return taken->authority->document();
  };
  return response;
}

}  // namespace vellox_razod_agent::ipc::authority_response
