/*
 * Keeps the newest activity report of each product and hands it out as a snapshot. synchronize has
 * to succeed first, because record and snapshot answer nothing until a set of authorizations is
 * tracked. Each recorded report takes a number from one shared counter, and begin wraps it in a
 * scope that can refresh, re-enter or clear it. A scope touches an entry only while the numbers
 * agree, so an older scope cannot disturb a newer report. Handles and scopes share the state by
 * shared_ptr, so a scope may outlive the handle that began it.
 */
#include "vellox-razod-agent/src/compute/common_compute_activity/common_compute_activity.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace vellox_razod_agent::common_compute_activity {

using base::Json;
using base::JsonObject;
using State = CommonComputeActivityState;

// Everything here except `synchronized` is read and written under the lock. That flag is atomic
// because synchronize lowers it before it has the lock.
struct CommonComputeActivity::Shared {
  struct Entry {
    MonotonicClock::time_point at;
    std::uint64_t sequence = 0;
    LiveToken token;  // null for a report made without a scope
    State state = State::Unknown;
  };
  NonWaitingLock lock;
  AuthorizationMap tracked;
  std::map<NetworkProductNamespace, Entry> entries;
  // The last number given out for each product. synchronize drops entries but leaves this alone,
  // so a scope whose entry is gone can still tell whether another report came after its own.
  std::map<NetworkProductNamespace, std::uint64_t> latest;
  std::uint64_t counter = 0;
  std::atomic<bool> synchronized{false};

  std::unique_lock<std::mutex> try_hold() const { return lock.try_hold(); }
  // Call only with the guard from try_hold in hand; the poison mark it may set is a plain bool
  // protected by that same mutex.
  template <class F>
  auto guarded(F&& operation) -> decltype(operation()) {
    return lock.guarded(std::forward<F>(operation));
  }

  const CommonComputeProductAuthorization* tracked_for(NetworkProductNamespace product) const {
    const auto found = tracked.find(product);
    return found == tracked.end() ? nullptr : &found->second;
  }

  // Numbers start at 1 and run across all products: a first report for one product gets 1, the
  // next for another gets 2. With the counter at MAX_ACTIVITY_SEQUENCE - 1 the maximum is still
  // given out; after that the answer is empty and the counter stays put.
  std::optional<std::uint64_t> next_sequence(NetworkProductNamespace product) {
    if (counter > MAX_ACTIVITY_SEQUENCE - 1) return std::nullopt;
    ++counter;
    latest[product] = counter;
    return counter;
  }
};

namespace {

// States that offer or do work need contribution to be enabled at that moment. Unavailable and
// Settling do not, so winding down can still be reported after it was switched off. Unknown also
// gives false here, and callers turn it away themselves.
bool needs_contribution(State state) {
  return state == State::Idle || state == State::Preparing || state == State::Working;
}

}  // namespace

std::string_view text(CommonComputeActivityState state) noexcept {
  switch (state) {
    case State::Unknown:
      return "unknown";
    case State::Unavailable:
      return "unavailable";
    case State::Idle:
      return "idle";
    case State::Preparing:
      return "preparing";
    case State::Working:
      return "working";
    case State::Settling:
      return "settling";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

std::string_view code(CommonComputeActivityError error) noexcept {
  return error == CommonComputeActivityError::Unauthorized ? "common_compute_activity_unauthorized"
                                                           : "common_compute_activity_unavailable";
}

int http_status(CommonComputeActivityError error) noexcept {
  return error == CommonComputeActivityError::Unauthorized ? 403 : 503;
}

Json CommonComputeActivitySnapshot::to_json() const {
  // The sequence and age keys stay in the document without a fresh report and then carry an empty
  // Json().
  return Json(JsonObject{
      {"authorization_sha256", authorization_sha256},
      {"format", "vellox-common-compute-provider-activity"},
      {"max_age_ms", static_cast<std::uint64_t>(MAX_ACTIVITY_AGE.count())},
      {"observed_age_ms", observed_age_ms ? Json(*observed_age_ms) : Json()},
      {"product", std::string(network_runtime::name(product))},
      {"sequence", sequence ? Json(*sequence) : Json()},
      {"state", std::string(text(state))},
      {"version", 1},
  });
}

// The limit is tested before rounding down: 4999.9 ms is fresh and gives 4999, exactly 5000 ms
// gives nothing. A `now` before `from` is refused first, since a negative span would become a huge
// unsigned number.
std::optional<std::uint64_t> fresh_age_ms(MonotonicClock::time_point from,
                                          MonotonicClock::time_point now) noexcept {
  if (now < from) return std::nullopt;
  const auto age = now - from;
  if (age >= MAX_ACTIVITY_AGE) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
}

std::unique_lock<std::mutex> CommonComputeActivity::hold_for_testing() const {
  return shared_->lock.hold();
}

CommonComputeActivity::CommonComputeActivity() : shared_(std::make_shared<Shared>()) {}

void CommonComputeActivity::synchronize(const AuthorizationMap& authorizations) {
  Shared& s = *shared_;
  // Lowered before the lock is tried. If the lock is busy the tracker stays unsynchronized, so
  // reports and snapshots are refused rather than judged by old authorizations, and the next
  // successful call starts by clearing the entries.
  const bool was_synchronized = s.synchronized.exchange(false, std::memory_order_acq_rel);
  auto guard = s.try_hold();
  if (!guard) return;
  s.guarded([&] {
    if (!was_synchronized) s.entries.clear();
    for (const auto& [product, authorization] : authorizations) {
      // validate() answers with a problem, so a true value means invalid. One bad item rejects the
      // whole map, and the flag lowered above stays down.
      if (authorization.product != product || authorization.validate()) {
        s.tracked.clear();
        s.entries.clear();
        return 0;
      }
    }
    // Collects products that were removed, altered or added. With A and B tracked and A, an
    // altered B and C given, B and C are collected and A keeps its report.
    std::set<NetworkProductNamespace> changed;
    for (const auto& [product, authorization] : s.tracked) {
      const auto given = authorizations.find(product);
      if (given == authorizations.end() || !(given->second == authorization)) {
        changed.insert(product);
      }
    }
    for (const auto& entry : authorizations) {
      if (!s.tracked.contains(entry.first)) changed.insert(entry.first);
    }
    for (const NetworkProductNamespace product : changed) s.entries.erase(product);
    s.tracked = authorizations;
    // Raised last, once the new set is in place. If the copy above throws, the flag stays down.
    s.synchronized.store(true, std::memory_order_release);
    return 0;
  });
}

std::optional<std::uint64_t> CommonComputeActivity::record(
    const CommonComputeProductAuthorization& authorization, CommonComputeActivityState state,
    MonotonicClock::time_point at, LiveToken token) {
  Shared& s = *shared_;
  auto guard = s.try_hold();
  if (!guard) return std::nullopt;
  return s.guarded([&]() -> std::optional<std::uint64_t> {
    if (!s.synchronized.load(std::memory_order_acquire)) return std::nullopt;
    if (state == State::Unknown) return std::nullopt;
    if (needs_contribution(state) && !authorization.contribution_enabled_now()) {
      return std::nullopt;
    }
    // The whole authorization must equal the tracked one, not just its product, so a caller
    // holding a copy from before a change is refused.
    const CommonComputeProductAuthorization* tracked = s.tracked_for(authorization.product);
    if (!tracked || !(*tracked == authorization)) return std::nullopt;
    // Drawn after the other checks, so a refused report uses up no number. The entry below
    // replaces the product's previous one, and the scope that made that one no longer matches.
    const auto sequence = s.next_sequence(authorization.product);
    if (!sequence) return std::nullopt;
    s.entries[authorization.product] = Shared::Entry{at, *sequence, std::move(token), state};
    return sequence;
  });
}

// With no token nothing can withdraw the report early; it counts until it ages out, is replaced or
// is dropped by a synchronization.
std::optional<std::uint64_t> CommonComputeActivity::observe(
    const CommonComputeProductAuthorization& authorization, CommonComputeActivityState state) {
  return record(authorization, state, MonotonicClock::now(), nullptr);
}

std::optional<CommonComputeActivityScope> CommonComputeActivity::begin(
    const CommonComputeProductAuthorization& authorization, CommonComputeActivityState state) {
  // The entry and the scope hold the same token, so the scope can end its report through it
  // without needing the lock.
  LiveToken token = std::make_shared<std::atomic<bool>>(true);
  const auto sequence = record(authorization, state, MonotonicClock::now(), token);
  if (!sequence) return std::nullopt;
  return CommonComputeActivityScope(shared_, authorization, std::move(token), *sequence);
}

// An authorized product without a live, fresh report still gets a snapshot, with state Unknown and
// no sequence or age. An empty result means that the lock, the synchronization, the authorization
// or its digest failed.
std::optional<CommonComputeActivitySnapshot> CommonComputeActivity::snapshot(
    const CommonComputeProductAuthorization& authorization, MonotonicClock::time_point now) const {
  Shared& s = *shared_;
  auto guard = s.try_hold();
  if (!guard) return std::nullopt;
  return s.guarded([&]() -> std::optional<CommonComputeActivitySnapshot> {
    if (!s.synchronized.load(std::memory_order_acquire)) return std::nullopt;
    const CommonComputeProductAuthorization* tracked = s.tracked_for(authorization.product);
    if (!tracked || !(*tracked == authorization)) return std::nullopt;
    auto digest = network_runtime::authorization_sha256(authorization);
    if (!digest) return std::nullopt;
    CommonComputeActivitySnapshot out;
    out.product = authorization.product;
    out.authorization_sha256 = std::move(*digest);
    if (const auto found = s.entries.find(authorization.product); found != s.entries.end()) {
      const Shared::Entry& entry = found->second;
      const bool live = !entry.token || entry.token->load(std::memory_order_acquire);
      const auto age = fresh_age_ms(entry.at, now);
      if (live && age) {
        out.state = entry.state;
        out.sequence = entry.sequence;
        out.observed_age_ms = age;
      }
    }
    // Checked a second time because synchronize can lower the flag while this call holds the lock;
    // an answer built on the outgoing authorizations is then withheld.
    if (!s.synchronized.load(std::memory_order_acquire)) return std::nullopt;
    return out;
  });
}

CommonComputeActivityScope::CommonComputeActivityScope(
    std::shared_ptr<CommonComputeActivity::Shared> shared,
    CommonComputeProductAuthorization authorization, LiveToken token, std::uint64_t sequence)
    : shared_(std::move(shared)),
      authorization_(std::move(authorization)),
      token_(std::move(token)),
      sequence_(std::make_unique<std::atomic<std::uint64_t>>(sequence)) {}

// The moved-from scope is left with a null `shared_`, which its destructor tests, so the move does
// not clear the activity. Its other pointers are null too, so only destruction is allowed. The
// number sits behind a unique_ptr because an atomic cannot be moved.
CommonComputeActivityScope::CommonComputeActivityScope(CommonComputeActivityScope&& other) noexcept
    : shared_(std::move(other.shared_)),
      authorization_(std::move(other.authorization_)),
      token_(std::move(other.token_)),
      sequence_(std::move(other.sequence_)) {}

CommonComputeActivityScope::~CommonComputeActivityScope() {
  if (shared_) clear();
}

// Refreshes state and time in place under the same number. If the entry was dropped or replaced,
// nothing happens; only observe_live_working can enter it again.
void CommonComputeActivityScope::pulse(CommonComputeActivityState state) {
  if (!token_->load(std::memory_order_acquire)) return;
  CommonComputeActivity::Shared& s = *shared_;
  auto guard = s.try_hold();
  if (!guard) return;
  s.guarded([&] {
    if (!s.synchronized.load(std::memory_order_acquire) || state == State::Unknown) return 0;
    if (needs_contribution(state)) {
      const CommonComputeProductAuthorization* tracked = s.tracked_for(authorization_.product);
      if (!tracked || !tracked->contribution_enabled_now()) return 0;
    }
    const auto found = s.entries.find(authorization_.product);
    if (found != s.entries.end() && found->second.sequence == sequence()) {
      found->second.state = state;
      found->second.at = MonotonicClock::now();
    }
    return 0;
  });
}

void CommonComputeActivityScope::observe_live_working() {
  if (!token_->load(std::memory_order_acquire)) return;
  CommonComputeActivity::Shared& s = *shared_;
  auto guard = s.try_hold();
  if (!guard) return;
  s.guarded([&] {
    if (!s.synchronized.load(std::memory_order_acquire) ||
        !authorization_.contribution_enabled_now()) {
      return 0;
    }
    const CommonComputeProductAuthorization* tracked = s.tracked_for(authorization_.product);
    if (!tracked || !(*tracked == authorization_)) return 0;
    const NetworkProductNamespace product = authorization_.product;
    const MonotonicClock::time_point now = MonotonicClock::now();
    if (const auto found = s.entries.find(product); found != s.entries.end()) {
      if (found->second.sequence == sequence()) {
        found->second.state = State::Working;
        found->second.at = now;
      }
      return 0;
    }
    // Re-enters only if no later report was made for the product. A scope holding 7 whose entry
    // was dropped finds 7 here and enters as 8; had another report taken 8 and gone since, it
    // would leave things alone.
    const auto latest = s.latest.find(product);
    if (latest == s.latest.end() || latest->second != sequence()) return 0;
    const auto next = s.next_sequence(product);
    if (!next) return 0;
    s.entries[product] = CommonComputeActivity::Shared::Entry{now, *next, token_, State::Working};
    // The scope must take over the new number, or later pulses and clear would no longer find
    // their own entry.
    sequence_->store(*next, std::memory_order_release);
    return 0;
  });
}

// May be called more than once, as the destructor does after an explicit clear: the token is
// already down and the number no longer matches an entry. A newer report for the product is left
// in place.
void CommonComputeActivityScope::clear() {
  // Snapshots ignore an entry whose token is down, even when the lock cannot be had below.
  token_->store(false, std::memory_order_release);
  CommonComputeActivity::Shared& s = *shared_;
  auto guard = s.try_hold();
  if (!guard) return;
  s.guarded([&] {
    const auto found = s.entries.find(authorization_.product);
    if (found != s.entries.end() && found->second.sequence == sequence()) s.entries.erase(found);
    return 0;
  });
}

}  // namespace vellox_razod_agent::common_compute_activity
