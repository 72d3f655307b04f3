/*
 * Spreads requests over several download sources by estimating each one's throughput and latency
 * and picking the source expected to finish soonest. A caller picks a source with
 * select_source_at, may ask timeout_for for a deadline, records the send with dispatched_at,
 * reports bytes with durable_progress_at, and ends the request through one of the three closing
 * methods. These share one SourceCreditState per source, whose estimates feed back into later
 * picks and deadlines. No clock is read here: the caller passes the time, which must not run
 * backwards for a source. Rejected input is thrown as SchedulerFailure.
 */
#include "vellox-razod-agent/src/transfer/scheduler/scheduler.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

namespace vellox_razod_agent::scheduler {
namespace {

constexpr std::uint64_t NANOS_PER_SECOND = 1000000000;
constexpr std::uint64_t MIN_PROOF_BYTES = 1048576;
constexpr std::uint64_t MAX_PROOF_BYTES = 8388608;
constexpr RoundDuration WINDOW_SPAN{4, 0};

[[noreturn]] void fail(SchedulerError error) { throw SchedulerFailure(error); }

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the remaining headroom, because a + b would already have wrapped by the time
  // it could be tested.
  if (b > std::numeric_limits<std::uint64_t>::max() - a) fail(SchedulerError::Overflow);
  return a + b;
}

// Rounded half away from zero, negatives as 0, saturating.
std::uint64_t rounded(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  const double r = std::round(value);
  // As a double this literal is 2^64, so every value that passes the test fits the cast below,
  // which would otherwise be undefined.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// Standard deviation relative to the mean rate, empty until both estimates exist. The rate is
// floored at 1.0 so that a tiny one cannot blow up the quotient.
std::optional<double> variation(const SourceCreditState& s) {
  if (!s.throughput || !s.variance) return std::nullopt;
  return std::sqrt(*s.variance) / std::max(*s.throughput, 1.0);
}

// The IEEE 754 total order of doubles as a signed integer key.
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  // For a negative value the shifts give a mask of every bit but the sign, which reverses the
  // order of the magnitudes so that -2.0 sorts below -1.0. For a positive value the mask is 0 and
  // the bits stay as they are.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

// ---- RoundDuration ------------------------------------------------------------------------------

RoundDuration RoundDuration::from_nanos(std::uint64_t nanos) noexcept {
  return {nanos / NANOS_PER_SECOND, static_cast<std::uint32_t>(nanos % NANOS_PER_SECOND)};
}

std::optional<RoundDuration> RoundDuration::from_seconds_f64(double seconds) noexcept {
  if (!std::isfinite(seconds) || seconds < 0.0) return std::nullopt;
  // The bound is 2^64, the first value the cast to whole seconds could not hold.
  if (seconds >= 18446744073709551616.0) return std::nullopt;
  const double whole = std::floor(seconds);
  double nanos = std::round((seconds - whole) * 1e9);
  std::uint64_t s = static_cast<std::uint64_t>(whole);
  // Rounding can reach a full second: 1.9999999999 leaves a fraction that rounds to 1000000000
  // nanos, which is carried to give 2 s and 0 nanos.
  if (nanos >= 1e9) {
    if (s == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++s;
    nanos -= 1e9;
  }
  return RoundDuration{s, static_cast<std::uint32_t>(nanos)};
}

double RoundDuration::as_seconds_f64() const noexcept {
  return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
}

std::optional<std::uint64_t> RoundDuration::checked_nanos() const noexcept {
  // Dividing the headroom instead of multiplying the seconds keeps the test itself from
  // overflowing.
  if (seconds > (std::numeric_limits<std::uint64_t>::max() - nanos) / NANOS_PER_SECOND) {
    return std::nullopt;
  }
  return seconds * NANOS_PER_SECOND + nanos;
}

std::uint64_t RoundDuration::saturating_nanos() const noexcept {
  return checked_nanos().value_or(std::numeric_limits<std::uint64_t>::max());
}

// Expects both nanos fields below one second, so a single carry is enough to normalise the sum.
std::optional<RoundDuration> RoundDuration::checked_add(RoundDuration other) const noexcept {
  std::uint64_t n = static_cast<std::uint64_t>(nanos) + other.nanos;
  std::uint64_t carry = 0;
  if (n >= NANOS_PER_SECOND) {
    n -= NANOS_PER_SECOND;
    carry = 1;
  }
  if (other.seconds > std::numeric_limits<std::uint64_t>::max() - seconds) return std::nullopt;
  std::uint64_t s = seconds + other.seconds;
  // The seconds may fit exactly and still leave no room for the carry, hence a second test.
  if (carry > std::numeric_limits<std::uint64_t>::max() - s) return std::nullopt;
  return RoundDuration{s + carry, static_cast<std::uint32_t>(n)};
}

std::optional<RoundDuration> RoundDuration::checked_sub(RoundDuration other) const noexcept {
  if (other > *this) return std::nullopt;
  std::uint64_t s = seconds - other.seconds;
  std::int64_t n = static_cast<std::int64_t>(nanos) - static_cast<std::int64_t>(other.nanos);
  // Borrows one second: 5 s 200 ns minus 3 s 700 ns gives -500 ns, which becomes 999999500 ns with
  // the seconds lowered from 2 to 1.
  if (n < 0) {
    n += static_cast<std::int64_t>(NANOS_PER_SECOND);
    --s;
  }
  return RoundDuration{s, static_cast<std::uint32_t>(n)};
}

RoundDuration RoundDuration::saturating_sub(RoundDuration other) const noexcept {
  return checked_sub(other).value_or(RoundDuration{});
}

// ---- Errors ------------------------------------------------------------------------------------

std::string_view code(SchedulerError error) noexcept {
  switch (error) {
    case SchedulerError::Invalid:
      return "scheduler_invalid";
    case SchedulerError::Overflow:
      return "scheduler_overflow";
    case SchedulerError::ClockRegressed:
      return "scheduler_clock_regressed";
  }
  return "scheduler_invalid";
}

SchedulerFailure::SchedulerFailure(SchedulerError error)
    : std::runtime_error(std::string(scheduler::code(error))), code_(error) {}

// A smoothing of 0 would never take in a new sample, and one above 1 would give the old estimate a
// negative weight. A multiplier of at least 1 keeps a deadline from falling below the expected
// transfer time.
bool ThroughputCreditPolicy::valid() const noexcept {
  return std::isfinite(smoothing) && smoothing > 0.0 && smoothing <= 1.0 &&
         std::isfinite(timeout_multiplier) && timeout_multiplier >= 1.0 &&
         !minimum_timeout.is_zero() && minimum_timeout.nanos < NANOS_PER_SECOND;
}

std::uint64_t proof_bytes_for_corpus(std::uint64_t corpus) noexcept {
  // Takes 1.5% of the corpus, rounded down. Splitting off the thousands avoids overflowing 15 *
  // corpus. A corpus of 100000000 gives 1500000, while 10000000 gives 150000 and is raised to the
  // minimum.
  const std::uint64_t proof = 15 * (corpus / 1000) + (15 * (corpus % 1000)) / 1000;
  if (proof <= MIN_PROOF_BYTES) return MIN_PROOF_BYTES;
  if (proof >= MAX_PROOF_BYTES) return MAX_PROOF_BYTES;
  return proof;
}

// ---- Source state ------------------------------------------------------------------------------

double SourceCreditState::effective_rate() const noexcept {
  // The fallback of 1.0 gives callers a nonzero divisor before anything has been measured.
  if (!throughput) return 1.0;
  const std::optional<double> cv = variation(*this);
  // An unsteady source is rated lower, but by no more than half. A throughput of 1000 with
  // variance 250000 has a variation of 0.5 and counts as about 667.
  const double divisor = cv ? 1.0 + std::min(*cv, 1.0) : 1.0;
  return *throughput / divisor;
}

// Measures the rate over a sliding window of busy time, not wall time, then blends it into the
// smoothed throughput and variance. It relies on advance having brought busy_time up to date
// first.
void SourceCreditState::update_capacity(double alpha) {
  // Calls at the same busy time share one observation, so busy times in the window stay distinct
  // and ascending.
  if (!observations.empty() && observations.back().busy_time == busy_time) {
    observations.back().durable_bytes = durable_bytes;
  } else {
    observations.push_back({durable_bytes, busy_time});
  }
  const RoundDuration cutoff = busy_time.saturating_sub(WINDOW_SPAN);
  // Tests the second entry so that one observation at or before the cutoff survives as the
  // baseline. With busy times 0, 1, 5 and 6 the cutoff is 2: only 0 is dropped, and the rate is
  // measured from 1 to 6.
  while (observations.size() >= 3 && observations[1].busy_time <= cutoff) {
    observations.pop_front();
  }
  const CapacityObservation& oldest = observations.front();
  const CapacityObservation& newest = observations.back();
  if (newest.durable_bytes < oldest.durable_bytes) fail(SchedulerError::Invalid);
  const RoundDuration elapsed = newest.busy_time.saturating_sub(oldest.busy_time);
  const std::uint64_t grown = newest.durable_bytes - oldest.durable_bytes;
  if (grown == 0 || elapsed.is_zero()) return;  // no progress keeps the last estimate
  const double rate = static_cast<double>(grown) / elapsed.as_seconds_f64();
  if (!std::isfinite(rate) || rate == 0.0) fail(SchedulerError::Invalid);
  // Several updates at one busy time all blend with the same saved prior. Without it, a burst of
  // progress reports at one instant would be smoothed in repeatedly as if each were a new sample.
  if (!sampled_at || *sampled_at != newest.busy_time) {
    // A new window end: the estimate as it stands becomes the prior of this sample.
    sampled_at = newest.busy_time;
    previous_throughput = throughput;
    previous_variance = variance;
  }
  const double v = previous_variance.value_or(0.0);
  if (previous_throughput) {
    const double m = *previous_throughput;
    // With alpha 0.5, a prior mean of 100, no prior variance and a new rate of 200, the throughput
    // becomes 150 and the variance 5000.
    throughput = alpha * rate + (1.0 - alpha) * m;
    variance = (1.0 - alpha) * v + alpha * (rate - m) * (rate - m);
  } else {
    throughput = rate;
    variance = (1.0 - alpha) * v;
  }
}

// ---- Scheduler ---------------------------------------------------------------------------------

ThroughputCreditScheduler::ThroughputCreditScheduler(std::vector<SourceCreditState> sources,
                                                     ThroughputCreditPolicy policy,
                                                     std::uint64_t proof_bytes)
    : sources_(std::move(sources)), policy_(policy), proof_bytes_(proof_bytes) {}

ThroughputCreditScheduler ThroughputCreditScheduler::new_for_corpus(std::size_t source_count,
                                                                    ThroughputCreditPolicy policy,
                                                                    std::uint64_t corpus_bytes) {
  if (source_count == 0 || !policy.valid()) fail(SchedulerError::Invalid);
  return ThroughputCreditScheduler(std::vector<SourceCreditState>(source_count), policy,
                                   proof_bytes_for_corpus(corpus_bytes));
}

SourceCreditState& ThroughputCreditScheduler::checked(std::size_t source) {
  if (source >= sources_.size()) fail(SchedulerError::Invalid);
  return sources_[source];
}

// Adds the time since the last event to busy_time if requests were in flight during it. It must
// therefore run before in_flight changes. Overlapping requests count the same stretch once, and
// idle time is not counted.
void ThroughputCreditScheduler::advance(SourceCreditState& state, RoundDuration now) {
  if (state.last_event_at && now < *state.last_event_at) fail(SchedulerError::ClockRegressed);
  if (state.in_flight > 0 && state.last_event_at) {
    // The subtraction can be dereferenced because an earlier now was rejected above.
    const auto busy = state.busy_time.checked_add(*now.checked_sub(*state.last_event_at));
    if (!busy) fail(SchedulerError::Overflow);
    state.busy_time = *busy;
  }
  state.last_event_at = now;
}

// Tries idle unproven sources first, then idle cooling ones whose retry time has come, then the
// proven source with the lowest estimated finish time. Returns empty if none qualifies, for
// instance when the only candidate is unproven and busy. The pick reserves nothing; that takes a
// call to dispatched_at.
std::optional<std::size_t> ThroughputCreditScheduler::select_source_at(
    std::span<const std::size_t> candidates, std::uint64_t request_bytes, RoundDuration now) {
  if (candidates.empty() || request_bytes == 0) fail(SchedulerError::Invalid);
  std::vector<std::size_t> ordered(candidates.begin(), candidates.end());
  // Sorting puts duplicates side by side, leaves the largest index last so one bounds check covers
  // them all, and makes ties go to the lower index.
  std::sort(ordered.begin(), ordered.end());
  if (std::adjacent_find(ordered.begin(), ordered.end()) != ordered.end()) {
    fail(SchedulerError::Invalid);
  }
  if (ordered.back() >= sources_.size()) fail(SchedulerError::Invalid);
  for (const std::size_t index : ordered) {
    SourceCreditState& state = sources_[index];
    advance(state, now);
    // Refreshing before the choice lets a stalled source lose rating: 4000 bytes over 2 busy
    // seconds is 2000 per second, but after 2 more seconds without progress the window yields
    // 1000.
    state.update_capacity(policy_.smoothing);
  }
  for (const std::size_t index : ordered) {
    const SourceCreditState& s = sources_[index];
    if (s.status == CreditStatus::Unproven && s.in_flight == 0) return index;
  }
  for (const std::size_t index : ordered) {
    const SourceCreditState& s = sources_[index];
    if (s.status == CreditStatus::CoolingDown && s.in_flight == 0 && s.retry_not_before <= now) {
      return index;
    }
  }
  std::optional<std::size_t> best;
  std::int64_t best_key = 0;
  for (const std::size_t index : ordered) {
    const SourceCreditState& s = sources_[index];
    if (s.status != CreditStatus::Proven) continue;
    // A source proven by a single completion is held to one request at a time.
    if (s.completed <= 1 && s.in_flight > 0) continue;
    // Latency is charged only to an idle source. For a 1000-byte request, an idle source with 0.5
    // s latency and rate 1000 scores 1.5, while a busy one with 1000 bytes outstanding and rate
    // 2000 scores 1.0 and wins.
    const double latency = s.in_flight == 0 ? s.latency.value_or(0.0) : 0.0;
    const double queued =
        static_cast<double>(s.outstanding_bytes) + static_cast<double>(request_bytes);
    const std::int64_t key = total_order_key(latency + queued / s.effective_rate());
    if (!best || key < best_key) {  // ascending indexes: an equal key keeps the lower one
      best = index;
      best_key = key;
    }
  }
  return best;
}

// Scales the expected time to drain the queue plus this request, never going below the minimum
// timeout. Ask before dispatched_at, since afterwards the request is already in outstanding_bytes
// and would count twice. At an effective rate of 1000, 10000 queued bytes and a multiplier of 3
// give 30 s.
RoundDuration ThroughputCreditScheduler::timeout_for(std::size_t source,
                                                     std::uint64_t request_bytes) const {
  if (source >= sources_.size() || request_bytes == 0) fail(SchedulerError::Invalid);
  const SourceCreditState& s = sources_[source];
  const std::uint64_t queued = checked_add(s.outstanding_bytes, request_bytes);
  const auto largest = RoundDuration{std::numeric_limits<std::uint64_t>::max(), 999999999};
  // With no measured throughput the minimum stands in for the expected time, so the result is the
  // minimum times the multiplier.
  RoundDuration expected = policy_.minimum_timeout;
  if (s.throughput) {
    // Beyond the largest duration only for an absurdly low throughput: the deadline saturates.
    expected = RoundDuration::from_seconds_f64(static_cast<double>(queued) / s.effective_rate())
                   .value_or(largest);
  }
  const RoundDuration scaled =
      RoundDuration::from_seconds_f64(policy_.timeout_multiplier * expected.as_seconds_f64())
          .value_or(largest);
  return std::max(policy_.minimum_timeout, scaled);
}

void ThroughputCreditScheduler::dispatched_at(std::size_t source, std::uint64_t bytes,
                                              RoundDuration now) {
  SourceCreditState& s = checked(source);
  advance(s, now);
  if (bytes == 0 || s.status == CreditStatus::Disabled) fail(SchedulerError::Invalid);
  // All three sums are checked before any is stored, so an overflow leaves these counters
  // unchanged.
  const std::uint64_t dispatched = checked_add(s.dispatched_bytes, bytes);
  const std::uint64_t outstanding = checked_add(s.outstanding_bytes, bytes);
  const std::uint64_t in_flight = checked_add(s.in_flight, 1);
  // The first request after idling opens a busy period, and latency is measured once in it. The
  // opening observation gives the first progress report a baseline, as a single observation yields
  // no rate.
  if (s.in_flight == 0) {
    s.busy_since = now;
    s.latency_measured = false;
    if (s.observations.empty()) s.observations.push_back({s.durable_bytes, s.busy_time});
  }
  s.dispatched_bytes = dispatched;
  s.outstanding_bytes = outstanding;
  s.in_flight = in_flight;
}

// Here bytes is the amount newly made durable, not a running total.
void ThroughputCreditScheduler::durable_progress_at(std::size_t source, std::uint64_t bytes,
                                                    RoundDuration now) {
  SourceCreditState& s = checked(source);
  advance(s, now);
  if (bytes == 0 || s.in_flight == 0) fail(SchedulerError::Invalid);
  // Durable bytes may not exceed what was dispatched. The first test keeps the sum in the second
  // from wrapping.
  if (bytes > std::numeric_limits<std::uint64_t>::max() - s.durable_bytes ||
      s.durable_bytes + bytes > s.dispatched_bytes) {
    fail(SchedulerError::Invalid);
  }
  if (!s.latency_measured) {
    if (!s.busy_since) fail(SchedulerError::Invalid);
    const std::optional<RoundDuration> waited = now.checked_sub(*s.busy_since);
    if (!waited) fail(SchedulerError::ClockRegressed);
    const double sample = waited->as_seconds_f64();
    const double alpha = policy_.smoothing;
    // With alpha 0.25, an old latency of 0.4 s and a sample of 0.8 s give 0.5 s. The first sample
    // is taken as it is.
    s.latency = s.latency ? alpha * sample + (1.0 - alpha) * *s.latency : sample;
    s.latency_measured = true;
  }
  const std::uint64_t events = checked_add(s.progress_events, 1);
  s.durable_bytes += bytes;
  s.progress_events = events;
  s.update_capacity(policy_.smoothing);
}

void ThroughputCreditScheduler::close(std::size_t source, std::uint64_t request_bytes,
                                      std::uint64_t durable_bytes, RoundDuration now, Close how,
                                      bool permanent) {
  // Final bytes are booked while the request still counts as in flight, since progress on an idle
  // source is rejected. Pass only bytes not yet reported, because they are added to the total.
  if (durable_bytes != 0) durable_progress_at(source, durable_bytes, now);
  SourceCreditState& s = checked(source);
  advance(s, now);
  if (request_bytes == 0 || s.in_flight == 0 || s.outstanding_bytes < request_bytes) {
    fail(SchedulerError::Invalid);
  }
  // The whole request size is released here, as progress reports leave outstanding_bytes alone.
  // The caller must pass the size it dispatched, because only the source's total is checked.
  s.outstanding_bytes -= request_bytes;
  s.in_flight -= 1;
  switch (how) {
    case Close::Completed:
      s.completed = checked_add(s.completed, 1);
      // An unproven source needs enough durable bytes in total, possibly over several requests: at
      // a threshold of 1048576, two completions of 600000 bytes promote it on the second. A
      // cooling source needs just one completion and a known throughput.
      if ((s.status == CreditStatus::Unproven || s.status == CreditStatus::CoolingDown) &&
          s.throughput &&
          (s.status == CreditStatus::CoolingDown || s.durable_bytes >= proof_bytes_)) {
        s.status = CreditStatus::Proven;
      }
      break;
    case Close::Failed:
      s.failed = checked_add(s.failed, 1);
      if (permanent) {
        s.status = CreditStatus::Disabled;
      } else {
        if (s.throughput) *s.throughput *= 0.25;
        // The retry time is one second after now, so 12 s becomes 13 s. Wrapped seconds would make
        // the retry due at once.
        if (now.seconds == std::numeric_limits<std::uint64_t>::max()) {
          fail(SchedulerError::Overflow);
        }
        s.status = CreditStatus::CoolingDown;
        s.retry_not_before = RoundDuration{now.seconds + 1, now.nanos};
      }
      break;
    // Counts as neither success nor failure, so status and throughput are left as they were.
    case Close::Reallocated:
      break;
  }
  // Ending the busy period makes the next dispatch start a fresh latency measurement. The capacity
  // observations are kept across the gap.
  if (s.in_flight == 0) {
    s.busy_since.reset();
    s.latency_measured = false;
  }
}

void ThroughputCreditScheduler::completed_at(std::size_t source, std::uint64_t request_bytes,
                                             std::uint64_t durable_bytes, RoundDuration now) {
  close(source, request_bytes, durable_bytes, now, Close::Completed, false);
}

void ThroughputCreditScheduler::reallocated_at(std::size_t source, std::uint64_t request_bytes,
                                               std::uint64_t durable_bytes, RoundDuration now) {
  close(source, request_bytes, durable_bytes, now, Close::Reallocated, false);
}

void ThroughputCreditScheduler::failed_at(std::size_t source, std::uint64_t request_bytes,
                                          std::uint64_t durable_bytes, RoundDuration now,
                                          bool permanent) {
  close(source, request_bytes, durable_bytes, now, Close::Failed, permanent);
}

// Reads without advancing the clock, so busy_nanos runs only to the source's last event. An
// unknown index gives an empty result instead of throwing, and estimates not yet measured are not
// filled in.
std::optional<SourceCreditSnapshot> ThroughputCreditScheduler::snapshot(std::size_t source) const {
  if (source >= sources_.size()) return std::nullopt;
  const SourceCreditState& s = sources_[source];
  SourceCreditSnapshot out;
  if (s.throughput) out.throughput_bytes_per_second = rounded(*s.throughput);
  if (s.latency) out.latency_micros = rounded(*s.latency * 1e6);
  // Parts per million: a variation of 0.5 is reported as 500000.
  if (const auto cv = variation(s)) out.variation_ppm = rounded(*cv * 1e6);
  out.dispatched_bytes = s.dispatched_bytes;
  out.durable_bytes = s.durable_bytes;
  out.progress_events = s.progress_events;
  out.completed = s.completed;
  out.failed = s.failed;
  out.outstanding_bytes = s.outstanding_bytes;
  out.in_flight = s.in_flight;
  out.busy_nanos = s.busy_time.saturating_nanos();
  out.disabled = s.status == CreditStatus::Disabled;
  out.status = static_cast<std::uint8_t>(s.status);
  return out;
}

}  // namespace vellox_razod_agent::scheduler
