/*
 * Tracks how far the requester of a quarn job has got and hands out snapshots of it. After
 * synchronize has supplied the current authorization, operation returns an observation whose
 * observe calls replace the single shared entry; snapshot reads that entry, and destroying the
 * observation removes it unless its phase is a lasting one. The methods take the shared lock only
 * if it is free, so a report may be dropped and a snapshot may be empty. An atomic flag,
 * changeable without the lock, hides everything when an update could not be made.
 */
#include "vellox-razod-agent/src/compute/common_compute_requester_activity/common_compute_requester_activity.hpp"

#include <limits>
#include <mutex>
#include <utility>

namespace vellox_razod_agent::common_compute_requester_activity {

using base::Json;
using base::JsonObject;
using network_runtime::NetworkProductNamespace;
using Phase = CommonComputeRequesterActivityPhase;

// State shared by the tracker and its observations. Everything here is used under the lock except
// synchronized, which is atomic so that it can be cleared while another thread holds the lock.
struct CommonComputeRequesterActivity::Shared {
  struct Entry {
    CommonComputeProductAuthorization authorization;
    std::string job_id;
    MonotonicClock::time_point at;
    // The token belongs to one observation: its value says whether that observation is alive, and
    // its address identifies whose entry this is. The other two are flags supplied by the caller
    // of operation.
    LiveToken token, cancelled, stopping;
    std::uint64_t sequence = 0;
    Phase phase = Phase::Unknown;
  };
  common_compute_activity::NonWaitingLock lock;
  std::optional<CommonComputeProductAuthorization> tracked;
  std::optional<Entry> entry;
  // Advances when a synchronization discards the entry, which cuts off observations made before
  // it.
  std::uint64_t epoch = 0;
  // Number of the newest operation. An observation with a lower number is superseded and can no
  // longer report.
  std::uint64_t operations = 0;
  // Source of the sequence numbers. It is not reset with the entry, so a later report has a higher
  // number even after a synchronization.
  std::uint64_t counter = 0;
  std::atomic<bool> synchronized{false};

  std::unique_lock<std::mutex> try_hold() const { return lock.try_hold(); }
  template <class F>
  auto guarded(F&& operation) -> decltype(operation()) {
    return lock.guarded(std::forward<F>(operation));
  }

  // Must be called with the lock held. The whole authorization has to match, so a change in one
  // field is enough to refuse it.
  bool tracks(const CommonComputeProductAuthorization& authorization) const {
    return authorization.product == NetworkProductNamespace::Quarn && tracked &&
           *tracked == authorization;
  }
};

namespace {

// The flag must not be null; operation refuses null flags before an observation can hold them.
bool set(const LiveToken& flag) { return flag->load(std::memory_order_acquire); }

// Entries that outlive their observation.
bool lasting(Phase phase) {
  return phase == Phase::WaitingForNetwork || phase == Phase::ResultReady;
}

}  // namespace

std::string_view text(CommonComputeRequesterActivityPhase phase) noexcept {
  switch (phase) {
    case Phase::Unknown:
      return "unknown";
    case Phase::WaitingForNetwork:
      return "waiting_for_network";
    case Phase::SendingInputs:
      return "sending_inputs";
    case Phase::ReceivingResults:
      return "receiving_results";
    case Phase::VerifyingResults:
      return "verifying_results";
    case Phase::ResultReady:
      return "result_ready";
  }
  return "unknown";
}

// An unknown sequence or age is written as null, so the set of keys stays the same. The product is
// constant because tracks accepts no other.
Json CommonComputeRequesterActivitySnapshot::to_json() const {
  return Json(JsonObject{
      {"authorization_sha256", authorization_sha256},
      {"format", "vellox-common-compute-requester-activity"},
      {"max_age_ms", static_cast<std::uint64_t>(common_compute_activity::MAX_ACTIVITY_AGE.count())},
      {"observed_age_ms", observed_age_ms ? Json(*observed_age_ms) : Json()},
      {"phase", std::string(text(phase))},
      {"product", "quarn"},
      {"sequence", sequence ? Json(*sequence) : Json()},
      {"version", 1},
  });
}

// Accepts a lower-case UUID of version 1 to 5. In 123e4567-e89b-12d3-a456-426614174000 the version
// is the 1 at index 14 and the variant is the a at index 19. The all-zero UUID fails on its
// version. The length check comes first and keeps those two indexes in bounds.
bool valid_job_id(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  const char version = text[14];
  const char variant = text[19];
  return version >= '1' && version <= '5' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::unique_lock<std::mutex> CommonComputeRequesterActivity::hold_for_testing() const {
  return shared_->lock.hold();
}

// Observations hold this pointer too, so one that outlives the tracker can still run its
// destructor on valid state.
CommonComputeRequesterActivity::CommonComputeRequesterActivity()
    : shared_(std::make_shared<Shared>()) {}

void CommonComputeRequesterActivity::synchronize(const AuthorizationMap& authorizations) {
  Shared& s = *shared_;
  // Cleared before the lock is tried. If the lock is taken, the early return leaves the tracker
  // unsynchronized, and it shows nothing rather than data from an old authorization.
  const bool was_synchronized = s.synchronized.exchange(false, std::memory_order_acq_rel);
  auto guard = s.try_hold();
  if (!guard) return;
  s.guarded([&] {
    std::optional<CommonComputeProductAuthorization> current;
    // A wrong product under the quarn key, or an authorization for which validate returns
    // something, counts as no authorization at all.
    if (const auto found = authorizations.find(NetworkProductNamespace::Quarn);
        found != authorizations.end() && found->second.product == NetworkProductNamespace::Quarn &&
        !found->second.validate()) {
      current = found->second;
    }
    const bool unchanged =
        s.tracked.has_value() == current.has_value() && (!current || *s.tracked == *current);
    // An unchanged authorization keeps its entry only if the tracker was synchronized before.
    // Otherwise a clear_job that met a held lock may have left behind an entry that has to go now.
    if (!(was_synchronized && unchanged)) {
      s.entry.reset();
      // Stops before the flag is set again, so an exhausted epoch leaves the tracker
      // unsynchronized instead of wrapping round to a number that an old observation holds.
      if (s.epoch == std::numeric_limits<std::uint64_t>::max()) return 0;
      ++s.epoch;
    }
    s.tracked = std::move(current);
    // Set last, once the entry and the authorization agree.
    s.synchronized.store(true, std::memory_order_release);
    return 0;
  });
}

std::optional<CommonComputeRequesterObservation> CommonComputeRequesterActivity::operation(
    const CommonComputeProductAuthorization& authorization, std::string_view job_id,
    LiveToken cancelled, LiveToken stopping) {
  Shared& s = *shared_;
  auto guard = s.try_hold();
  if (!guard) return std::nullopt;
  return s.guarded([&]() -> std::optional<CommonComputeRequesterObservation> {
    if (!s.synchronized.load(std::memory_order_acquire) || !s.tracks(authorization)) {
      return std::nullopt;
    }
    // The null tests must precede the calls to set, which dereference the flags.
    if (!valid_job_id(job_id) || !cancelled || !stopping || set(cancelled) || set(stopping)) {
      return std::nullopt;
    }
    if (s.operations == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    // Supersedes the previous observation at once, though an entry it already made stays until it
    // is replaced, removed or no longer live.
    ++s.operations;
    CommonComputeRequesterObservation observation;
    observation.shared_ = shared_;
    observation.authorization_ = authorization;
    observation.job_id_ = std::string(job_id);
    observation.token_ = std::make_shared<std::atomic<bool>>(true);
    observation.cancelled_ = std::move(cancelled);
    observation.stopping_ = std::move(stopping);
    // Both numbers are compared again at each report, so a later synchronization that discards the
    // entry, or a newer operation, silences this observation.
    observation.epoch_ = s.epoch;
    observation.operation_ = s.operations;
    return observation;
  });
}

void CommonComputeRequesterActivity::clear_job(
    const CommonComputeProductAuthorization& authorization, std::string_view job_id) {
  Shared& s = *shared_;
  auto guard = s.try_hold();
  if (!guard) {
    // The entry cannot be removed now: nothing is shown until the next synchronization, which
    // drops it.
    s.synchronized.store(false, std::memory_order_seq_cst);
    return;
  }
  s.guarded([&] {
    // Compares these three fields rather than the whole authorization, so a job can still be
    // cleared after another field, such as the contribution setting, has changed.
    if (s.entry && s.entry->job_id == job_id &&
        s.entry->authorization.product == authorization.product &&
        s.entry->authorization.installation_id == authorization.installation_id &&
        s.entry->authorization.broker_executable == authorization.broker_executable) {
      s.entry.reset();
    }
    return 0;
  });
}

// An empty result means that nothing can be said: the lock is taken, the tracker is unsynchronized
// or the authorization is not the tracked one. A tracked authorization without a usable entry
// gives a snapshot with no phase, sequence or age filled in.
std::optional<CommonComputeRequesterActivitySnapshot> CommonComputeRequesterActivity::snapshot(
    const CommonComputeProductAuthorization& authorization, MonotonicClock::time_point now) const {
  Shared& s = *shared_;
  auto guard = s.try_hold();
  if (!guard) return std::nullopt;
  return s.guarded([&]() -> std::optional<CommonComputeRequesterActivitySnapshot> {
    if (!s.synchronized.load(std::memory_order_acquire) || !s.tracks(authorization)) {
      return std::nullopt;
    }
    auto digest = network_runtime::authorization_sha256(authorization);
    if (!digest) return std::nullopt;
    CommonComputeRequesterActivitySnapshot out;
    out.authorization_sha256 = std::move(*digest);
    if (s.entry) {
      const Shared::Entry& entry = *s.entry;
      const auto age = common_compute_activity::fresh_age_ms(entry.at, now);
      // A lasting phase is shown after its observation has gone, while the others need the token
      // still set. Cancelling, stopping or the lack of a fresh age hides both kinds.
      const bool live = lasting(entry.phase) || set(entry.token);
      if (live && !set(entry.cancelled) && !set(entry.stopping) && age) {
        out.phase = entry.phase;
        out.sequence = entry.sequence;
        out.observed_age_ms = age;
      }
    }
    // synchronize and clear_job can clear the flag while this thread holds the lock, so it is read
    // again before the result is given out.
    if (!s.synchronized.load(std::memory_order_acquire)) return std::nullopt;
    return out;
  });
}

// Moving empties the source's shared_, which makes its destructor return early. The token moves
// along, so the entry still matches the new object and stays in place.
CommonComputeRequesterObservation::CommonComputeRequesterObservation(
    CommonComputeRequesterObservation&& other) noexcept
    : shared_(std::move(other.shared_)),
      authorization_(std::move(other.authorization_)),
      job_id_(std::move(other.job_id_)),
      token_(std::move(other.token_)),
      cancelled_(std::move(other.cancelled_)),
      stopping_(std::move(other.stopping_)),
      epoch_(other.epoch_),
      operation_(other.operation_) {}

CommonComputeRequesterObservation::~CommonComputeRequesterObservation() {
  if (!shared_) return;
  // Done before the lock is tried: if the lock is taken, the entry stays but snapshot already
  // treats a passing phase as ended.
  token_->store(false, std::memory_order_seq_cst);
  CommonComputeRequesterActivity::Shared& s = *shared_;
  auto guard = s.try_hold();
  if (!guard) return;
  s.guarded([&] {
    // The token comparison keeps a late destructor from removing an entry that a newer operation
    // has made.
    if (s.entry && s.entry->token == token_ && !lasting(s.entry->phase)) s.entry.reset();
    return 0;
  });
}

void CommonComputeRequesterObservation::observe(CommonComputeRequesterActivityPhase phase) {
  if (phase == Phase::Unknown) return;
  // A cheap exit before the lock is touched. The flags are read again by snapshot, so a
  // cancellation just after this point still hides the entry.
  if (!set(token_) || set(cancelled_) || set(stopping_)) return;
  CommonComputeRequesterActivity::Shared& s = *shared_;
  auto guard = s.try_hold();
  if (!guard) return;
  s.guarded([&] {
    if (!s.synchronized.load(std::memory_order_acquire) || !s.tracks(authorization_) ||
        s.epoch != epoch_ || s.operations != operation_) {
      return 0;
    }
    // The last number given out equals MAX_ACTIVITY_SEQUENCE; after that reports are dropped,
    // since a repeated or lower number would break the order.
    if (s.counter > common_compute_activity::MAX_ACTIVITY_SEQUENCE - 1) return 0;
    ++s.counter;
    // Replaces the only entry as a whole, including a lasting one from an earlier job.
    s.entry = CommonComputeRequesterActivity::Shared::Entry{
        authorization_, job_id_, MonotonicClock::now(), token_, cancelled_, stopping_,
        s.counter,      phase};
    return 0;
  });
}

}  // namespace vellox_razod_agent::common_compute_requester_activity
