/*
 * Keeps a captured inference permission tied to the live state of the agent and the lease store.
 * Capture builds the object and polls it once; each later poll estimates the time, checks the
 * policy, reads the lease row in a transaction, checks the policy again and compares the lease
 * with the last one seen. Any failed poll closes the permission for good, and a closed one refuses
 * every later poll. The last time and the last lease are the state shared between polls, and both
 * only move forward.
 */
#include "vellox-razod-agent/src/runtime/network_runtime/native_inference_permission.hpp"

#include <cstdio>
#include <exception>
#include <limits>

#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/ai_requester_context.hpp"

namespace vellox_razod_agent::network_runtime::native_inference_permission {
namespace {

namespace arc = ai_requester_context;
using physical_resources::CommonAgentProduct;

// The largest time still accepted. It is also bound as the inclusive upper limit for the expiry
// and the generation in the lease query.
constexpr std::uint64_t LARGEST_TIME = TIME_LIMIT - 1;

// SQLite does not force a column to its declared type, so typeof is tested for each value. The
// cast to BLOB makes length count bytes: 64 hex digits for a 32-byte digest. The expiry must equal
// the registered one (?5) and lie after now (?6), so a lease that has moved on simply yields no
// row.
const char* const LEASE_QUERY =
    "SELECT expires_unix,generation FROM product_leases\n"
    "                 WHERE namespace='ai' AND adapter_version=?1 AND audience=?2 AND "
    "authority_domain=?3\n"
    "                 AND typeof(session_sha256)='text' AND "
    "length(CAST(session_sha256 AS BLOB))=64\n"
    "                 AND session_sha256=?4 AND typeof(expires_unix)='integer' AND "
    "expires_unix=?5\n"
    "                 AND expires_unix>?6 AND expires_unix<=?7 AND typeof(generation)='integer'\n"
    "                 AND generation>0 AND generation<=?7";

// Points into the agent's registration map, so the result must not be kept past a change to that
// map.
const RegisteredProduct* ai_entry(const SharedNetworkAgent& agent) {
  const auto found = agent.registered().find(NetworkProductNamespace::Ai);
  return found == agent.registered().end() ? nullptr : &found->second;
}

}  // namespace

// The switch has no default, which lets a compiler warn when an enumerator is added without a
// name. The final return covers values outside the enum.
std::string_view debug_name(Error error) noexcept {
  switch (error) {
    case Error::AdmissionCapacityUnavailable:
      return "AdmissionCapacityUnavailable";
    case Error::Cancelled:
      return "Cancelled";
    case Error::CleanupUnconfirmed:
      return "CleanupUnconfirmed";
    case Error::DuplicateRunner:
      return "DuplicateRunner";
    case Error::ExecutionFailed:
      return "ExecutionFailed";
    case Error::Integrity:
      return "Integrity";
    case Error::InvalidManifest:
      return "InvalidManifest";
    case Error::InvalidPath:
      return "InvalidPath";
    case Error::InvalidResponse:
      return "InvalidResponse";
    case Error::Io:
      return "Io";
    case Error::Resources:
      return "Resources";
    case Error::Timeout:
      return "Timeout";
  }
  return "Cancelled";
}

// Writes two lowercase digits a byte, high half first: 0xAF becomes "af". The case matters because
// the query compares this text with the stored digest exactly.
std::string member_hex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const std::uint8_t byte : bytes) {
    out.push_back(DIGITS[byte >> 4]);
    out.push_back(DIGITS[byte & 0x0f]);
  }
  return out;
}

// The steady clock reading and the Unix time are taken as a pair; time() later adds the steady
// time elapsed to the Unix time, so changes to the wall clock do not affect it.
NativeInferencePermission::NativeInferencePermission(NetworkProductRegistration registration,
                                                     CommonComputeRequesterContext requester,
                                                     std::uint64_t now)
    : registration_(std::move(registration)),
      requester_(std::move(requester)),
      captured_at_(std::chrono::steady_clock::now()),
      captured_unix_(now),
      last_time_(now) {}

// Returns a permission only after its first poll has passed. That poll also records the first
// lease observation, against which later polls are measured.
std::variant<std::shared_ptr<NativeInferencePermission>, Error> capture(
    SharedNetworkAgent& agent, CommonComputeRequesterContext requester,
    std::string_view member_session, std::uint64_t now) {
  if (now >= TIME_LIMIT) return Error::Cancelled;
  if (!agent.ai_requester_context_permitted(member_session, requester, now)) {
    return Error::Cancelled;
  }
  const RegisteredProduct* entry = ai_entry(agent);
  if (!entry) return Error::Cancelled;
  // The registration is copied, so a later change in the agent's entry shows up as a difference in
  // policy().
  std::shared_ptr<NativeInferencePermission> permission(
      new NativeInferencePermission(entry->registration, std::move(requester), now));
  if (const auto failed = permission->poll(agent, now)) return *failed;
  return permission;
}

// Estimates the present without reading the wall clock and never returns less than the floor or an
// earlier result. Captured at 1000 with 5.4 seconds gone, the estimate is 1005 and the candidate
// 1006; a floor of 1010 raises it to 1010, and a stored last time of 1012 makes the result 1012.
std::variant<std::uint64_t, Error> NativeInferencePermission::time(std::uint64_t floor) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - captured_at_)
                           .count();
  const std::uint64_t seconds = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  // Tested before the addition, which would otherwise wrap round to a small time and make an
  // expired lease look current.
  if (seconds > std::numeric_limits<std::uint64_t>::max() - captured_unix_) {
    return Error::Cancelled;
  }
  const std::uint64_t estimate = captured_unix_ + seconds;
  // Leaves room for the added second: the largest estimate let through gives a candidate of
  // exactly LARGEST_TIME.
  if (estimate > LARGEST_TIME - 1) return Error::Cancelled;
  // The added second makes up for the fraction that the cast to whole seconds cut off, so the
  // estimate errs towards expiry.
  const std::uint64_t candidate = estimate + 1 <= floor ? floor : estimate + 1;
  // The estimate is already bounded, so this catches a floor that is itself at or above the limit.
  if (candidate >= TIME_LIMIT) return Error::Cancelled;
  std::uint64_t previous = last_time_.load();
  // A failed exchange reloads previous, and the loop ends once the candidate is stored or another
  // thread has stored a time at least as late. The later of the two is returned, so time never
  // steps back between threads.
  while (previous < candidate && !last_time_.compare_exchange_weak(previous, candidate)) {
  }
  return previous > candidate ? previous : candidate;
}

// Checks the agent's in-memory side only, without the store. It returns the session digest and
// expiry so that run_poll can query with them and compare two readings.
std::variant<Policy, Error> NativeInferencePermission::policy(const SharedNetworkAgent& agent,
                                                              std::uint64_t now) const {
  if (!requester_.ai_permission ||
      !arc::policy_current(*requester_.ai_permission, agent, requester_)) {
    return Error::Cancelled;
  }
  const RegisteredProduct* entry = ai_entry(agent);
  // The whole registration is compared, so any change since capture ends the permission.
  if (!entry || !(entry->registration == registration_)) return Error::Cancelled;
  // The expiry is exclusive: a lease ending at 2000 holds at 1999 and fails at 2000.
  if (entry->expires_unix <= now || entry->expires_unix >= TIME_LIMIT ||
      !entry->has_member_session) {
    return Error::Cancelled;
  }
  return Policy{.member_session_sha256 = entry->member_session_sha256,
                .expires_unix = entry->expires_unix};
}

// Wraps run_poll so that every failure, thrown or returned, is logged with its stage and closes
// the permission. A caller therefore cannot retry on the same object and has to capture a new one.
std::optional<Error> NativeInferencePermission::poll(SharedNetworkAgent& agent,
                                                     std::uint64_t floor) {
  // Returns before the logging below, so only the poll that fails writes a line, not the later
  // ones on a closed permission.
  if (closed()) return Error::Cancelled;
  std::string_view stage = "time";
  std::optional<Error> failed;
  try {
    // The stage is passed by reference so that it still names the step reached when an exception
    // leaves run_poll.
    failed = run_poll(agent, floor, stage);
  } catch (const std::exception&) {
    failed = Error::Resources;
  }
  if (!failed) return std::nullopt;
  std::fprintf(stderr, "native_inference_permission_failed stage=%.*s error=%.*s\n",
               static_cast<int>(stage.size()), stage.data(),
               static_cast<int>(debug_name(*failed).size()), debug_name(*failed).data());
  close();
  return failed;
}

// Reads the policy before and after the database work and accepts the lease only if both readings
// agree. In general Resources stands for a store that failed and Cancelled for a right that no
// longer holds.
std::optional<Error> NativeInferencePermission::run_poll(SharedNetworkAgent& agent,
                                                         std::uint64_t floor,
                                                         std::string_view& stage) {
  stage = "time";
  const auto t1 = time(floor);
  if (const auto* error = std::get_if<Error>(&t1)) return *error;
  stage = "current_policy";
  const auto v1 = policy(agent, std::get<std::uint64_t>(t1));
  if (!std::holds_alternative<Policy>(v1)) return Error::Cancelled;
  const Policy first = std::get<Policy>(v1);

  stage = "store_custody";
  platform_contract::CommonAgentStateStore* store = agent.common_state_store_for_update();
  if (!store) return Error::Resources;
  if (!requester_.ai_permission) return Error::Cancelled;
  if (store->verify_custody()) return Error::Resources;
  const std::string& owner = requester_.ai_permission->owner_identity;
  stage = "retained_owner";
  if (store->verify_resource_owner(owner)) return Error::Resources;

  stage = "member_transaction";
  std::optional<base::sqlite::Transaction> transaction;
  try {
    transaction.emplace(store->connection());
    // Asked again inside the transaction, because the owner could have changed between the check
    // above and the moment it opened.
    if (store->verify_resource_owner(owner)) return Error::Resources;
  } catch (const std::exception&) {
    return Error::Resources;
  }

  stage = "member_projection";
  std::uint64_t generation = 0;
  {
    const auto contract =
        platform_contract::ProductAdapterContract::canonical(CommonAgentProduct::Ai);
    std::optional<base::sqlite::Row> row;
    try {
      // The values are bound by position and must stay in the order of ?1 to ?7 in the query.
      row = store->connection().query_one(
          LEASE_QUERY, {static_cast<std::int64_t>(contract.adapter_version), contract.audience,
                        contract.authority_domain, member_hex(first.member_session_sha256),
                        static_cast<std::int64_t>(first.expires_unix),
                        static_cast<std::int64_t>(std::get<std::uint64_t>(t1)),
                        static_cast<std::int64_t>(LARGEST_TIME)});
    } catch (const std::exception&) {
      return Error::Resources;
    }
    // A query that ran but found nothing means the lease is gone or differs, so this is Cancelled
    // and not a store fault.
    if (!row) return Error::Cancelled;
    // Column 1 is the generation, by the order of the SELECT list. The positive check also makes
    // the conversion to unsigned keep its value.
    if (!(*row)[1].is_integer() || (*row)[1].integer() <= 0) return Error::Resources;
    generation = static_cast<std::uint64_t>((*row)[1].integer());
  }

  stage = "member_recheck";
  // The first time serves as the floor, so the second policy check is never made at an earlier
  // moment than the first.
  const auto t2 = time(std::get<std::uint64_t>(t1));
  if (const auto* error = std::get_if<Error>(&t2)) return *error;
  const auto v2 = policy(agent, std::get<std::uint64_t>(t2));
  // Expiry and session digest must both be unchanged; a member that changed either during the
  // query is not matched with the row just read.
  if (!std::holds_alternative<Policy>(v2) || !(std::get<Policy>(v2) == first)) {
    return Error::Cancelled;
  }

  stage = "lease_sequence";
  // Held from the comparison to the update, so that two polls at once cannot both pass against the
  // same old observation and leave the older lease recorded last.
  std::unique_lock lease_lock(lease_mutex_);
  if (lease_sequence_) {
    const LeaseObservation& seen = *lease_sequence_;
    // A lease may only move forward. With generation 3, expiry 2000 and session A seen, generation
    // 3 passes unchanged; generation 4 needs a new session and an expiry of at least 2000.
    // Generation 2, generation 3 with another expiry or session, and generation 4 still under
    // session A are all cancelled.
    if (generation < seen.generation || first.expires_unix < seen.expires_unix) {
      return Error::Cancelled;
    }
    if (generation == seen.generation &&
        (first.expires_unix != seen.expires_unix ||
         first.member_session_sha256 != seen.member_session_sha256)) {
      return Error::Cancelled;
    }
    if (generation > seen.generation && first.member_session_sha256 == seen.member_session_sha256) {
      return Error::Cancelled;
    }
  }

  stage = "member_commit";
  try {
    transaction->commit();
  } catch (const std::exception&) {
    return Error::Resources;
  }
  // Recorded only after the commit succeeded, so a failed commit does not change what later polls
  // compare with.
  lease_sequence_ = LeaseObservation{.member_session_sha256 = first.member_session_sha256,
                                     .generation = generation,
                                     .expires_unix = first.expires_unix};
  lease_lock.unlock();

  stage = "closed_during_poll";
  // Another thread may close the permission while this poll runs; without this last look the poll
  // would report success on a closed one.
  if (closed()) return Error::Cancelled;
  return std::nullopt;
}

// A closed permission matches nothing, not even itself. The two ai_permission tests must come
// before the comparison, which dereferences both.
bool same_policy(const NativeInferencePermission& a, const NativeInferencePermission& b) {
  return !a.closed() && !b.closed() && a.registration() == b.registration() &&
         a.requester().ai_permission && b.requester().ai_permission &&
         arc::same_policy(*a.requester().ai_permission, *b.requester().ai_permission);
}

}  // namespace vellox_razod_agent::network_runtime::native_inference_permission
