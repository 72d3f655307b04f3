/*
 * Shares a fixed number of lanes among sources according to the throughput each one shows at each
 * lane count. Progress reports feed per-source epochs, finished epochs become rate estimates, and
 * next_assignment uses those estimates to move targets one lane at a time and name the source for
 * the next request. Clocks are advanced before lanes or targets change, so elapsed time is charged
 * to the state it was spent in. With joint control, whole allocations are also measured and handed
 * to the joint optimizer, whose answer is then carried out here.
 */
#include "vellox-razod-agent/src/transfer/marginal_scheduler/marginal_scheduler.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <tuple>
#include <utility>

namespace vellox_razod_agent::marginal_scheduler {
namespace {

using joint_capacity::JointCapacityOptimizer;
using joint_capacity::JointCapacityPolicy;
using joint_capacity::JointMoveCandidate;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Being noreturn lets callers dereference an optional right after the check that calls this.
[[noreturn]] void fail(MarginalSchedulerError error) { throw MarginalSchedulerFailure(error); }

RoundDuration add(RoundDuration a, RoundDuration b) {
  const auto sum = a.checked_add(b);
  if (!sum) fail(MarginalSchedulerError::Overflow);
  return *sum;
}

// Comparing against the room left keeps the test itself from wrapping, so an overflowing counter
// throws and does not restart near zero.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  if (b > U64_MAX - a) fail(MarginalSchedulerError::Overflow);
  return a + b;
}

std::uint64_t nanos(RoundDuration d) {
  const auto n = d.checked_nanos();
  if (!n) fail(MarginalSchedulerError::Overflow);
  return *n;
}

// Maps a double to an integer that sorts in the same order. For a negative value the shift yields
// a mask of the lower 63 bits, and the xor reverses their order; a positive value is unchanged.
// Thus -0.0 becomes -1 and +0.0 becomes 0. Unlike a plain comparison of doubles this also orders
// NaN, which std::sort needs for a consistent order.
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// True from the reservation until finish_progress_token settles it, whether the probe's token is
// still waiting or already handed out. A source in this state gets no further addition from
// best_addition.
bool holds_probe(const MarginalSourceControl& s) {
  return s.probe_bytes_reserved > 0 || !s.probe_time_reserved.is_zero() || s.probe_tokens > 0 ||
         s.probe_epoch || s.probe_started_at;
}

// The byte budget covers two trials of the minimum size, 2 * 8388608 = 16777216, and the time
// budget twenty of the minimum length. Only the lane total comes from the caller's policy.
JointCapacityPolicy joint_policy(const MarginalCapacityPolicy& policy) {
  return JointCapacityPolicy{.total_lanes = policy.total_lanes,
                             .trial_bytes = 8388608,
                             .minimum_gain = 0.03,
                             .byte_budget = 16777216,
                             .trial_time = RoundDuration::from_millis(100),
                             .time_budget = RoundDuration{2, 0}};
}

}  // namespace

std::string_view code(MarginalSchedulerError error) noexcept {
  switch (error) {
    case MarginalSchedulerError::Invalid:
      return "marginal_scheduler_invalid";
    case MarginalSchedulerError::Overflow:
      return "marginal_scheduler_overflow";
    case MarginalSchedulerError::ClockRegressed:
      return "marginal_scheduler_clock_regressed";
  }
  // Reached only by a value outside the enumerators; it keeps the function from running off its
  // end.
  return "marginal_scheduler_invalid";
}

MarginalSchedulerFailure::MarginalSchedulerFailure(MarginalSchedulerError error)
    : std::runtime_error(std::string(marginal_scheduler::code(error))), code_(error) {}

bool MarginalCapacityPolicy::validate() const noexcept {
  const auto valid_duration = [](RoundDuration d) { return d.nanos < 1000000000; };
  for (const RoundDuration d :
       {warmup, window, half_life, hold, probe_time_budget, tail_time, short_cap, revisit_delay}) {
    if (!valid_duration(d)) return false;
  }
  // The rules later code leans on: a probe budget of at least one epoch lets a first probe be
  // reserved, non-zero windows and half-lives are used as divisors, and a maximum below U64_MAX
  // lets the constructor add one without wrapping. Warmup and hold may be zero. The isfinite tests
  // also turn away NaN.
  return total_lanes != 0 && max_lanes_per_source >= 1 && max_lanes_per_source <= total_lanes &&
         epoch_bytes != 0 && std::isfinite(confidence_z) && confidence_z > 0.0 &&
         std::isfinite(gain_tolerance) && gain_tolerance >= 0.0 && gain_tolerance < 1.0 &&
         probe_byte_budget >= epoch_bytes && tail_bytes != 0 && first_lane_bytes >= 1 &&
         first_lane_bytes <= epoch_bytes && !window.is_zero() && !half_life.is_zero() &&
         !probe_time_budget.is_zero() && !tail_time.is_zero() && !short_cap.is_zero() &&
         !revisit_delay.is_zero() && max_lanes_per_source < U64_MAX;
}

// Gives the rate plus and minus a spread that widens with age and narrows with samples and
// measured time. Take a rate of 100, variance 100, confidence_z 2 and one sample of one window: at
// age zero the spread is 20, giving 80 to 120. One half-life later it is divided by the square
// root of 0.5, giving about 72 to 128. The decay stops at 0.05, so age alone widens the spread at
// most about 4.5 times. A time before the measurement throws ClockRegressed.
CapacityEstimate::Bounds CapacityEstimate::bounds(RoundDuration now,
                                                  const MarginalCapacityPolicy& policy) const {
  const RoundDuration at = measured_at.value_or(RoundDuration{});
  const auto age = now.checked_sub(at);
  if (!age) fail(MarginalSchedulerError::ClockRegressed);
  const double decay = std::max(
      std::exp(-std::numbers::ln2 * age->as_seconds_f64() / policy.half_life.as_seconds_f64()),
      0.05);
  // The deviation counts as at least a tenth of the rate, so samples that happen to agree cannot
  // shrink the interval to almost nothing.
  const double floor = 0.1 * rate;
  const double spread = policy.confidence_z * std::sqrt(std::max(variance, floor * floor)) /
                        std::sqrt(std::max(decay * static_cast<double>(samples), 1.0) *
                                  std::max(seconds / policy.window.as_seconds_f64(), 1.0)) /
                        std::sqrt(decay);
  return {std::max(rate - spread, 0.0), rate + spread};
}

// An estimate counts only when it was taken in the source's present generation, so raising the
// generation disowns every older estimate without clearing the table. A lane count beyond the
// table gives false, which lets callers ask about one lane more than the target.
bool MarginalSourceControl::current(std::uint64_t lanes) const noexcept {
  return lanes < estimates.size() && estimates[lanes].measured_at &&
         estimates[lanes].generation == generation;
}

// Stricter than current: the measurement must also be no older than the last target change. The
// estimates of other lane counts stay current and still serve for comparison.
bool MarginalSourceControl::fresh(std::uint64_t lanes) const noexcept {
  return current(lanes) && *estimates[lanes].measured_at >= fresh_since;
}

// ---- Creation ----------------------------------------------------------------------------------

MarginalCapacityScheduler::MarginalCapacityScheduler(std::size_t source_count,
                                                     MarginalCapacityPolicy policy)
    : policy_(policy) {
  // The tables are indexed by the lane count itself, from 0 to the maximum. Entry 0 stays
  // unmeasured because no epoch opens at zero lanes.
  const std::size_t lanes = static_cast<std::size_t>(policy.max_lanes_per_source) + 1;
  MarginalSourceControl blank;
  blank.unmeasured_bytes_by_lanes.assign(lanes, 0);
  blank.unmeasured_time_by_lanes.assign(lanes, RoundDuration{});
  blank.estimates.assign(lanes, CapacityEstimate{});
  sources_.assign(source_count, blank);
}

MarginalCapacityScheduler MarginalCapacityScheduler::create(std::size_t source_count,
                                                            MarginalCapacityPolicy policy) {
  // Lane vectors are sized by the policy: a count no source could ever hold is refused too.
  if (source_count == 0 || !policy.validate() || policy.max_lanes_per_source > 4096) {
    fail(MarginalSchedulerError::Invalid);
  }
  return MarginalCapacityScheduler(source_count, policy);
}

MarginalCapacityScheduler MarginalCapacityScheduler::new_joint(std::size_t source_count,
                                                               MarginalCapacityPolicy policy) {
  MarginalCapacityScheduler scheduler = create(source_count, policy);
  // No optimizer exists yet: joint_progress creates it from the first complete global measurement,
  // and measuring itself waits until reset_joint_epoch finds every lane allocated.
  JointCapacityControl control;
  control.policy = joint_policy(policy);
  scheduler.joint_ = std::move(control);
  return scheduler;
}

MarginalSourceControl& MarginalCapacityScheduler::checked(std::size_t source) {
  if (source >= sources_.size()) fail(MarginalSchedulerError::Invalid);
  return sources_[source];
}

const MarginalSourceControl& MarginalCapacityScheduler::checked(std::size_t source) const {
  if (source >= sources_.size()) fail(MarginalSchedulerError::Invalid);
  return sources_[source];
}

// ---- Clocks ------------------------------------------------------------------------------------

void MarginalCapacityScheduler::advance_source(std::size_t source, RoundDuration now) {
  MarginalSourceControl& s = sources_[source];
  // Charges the time since the last event to the lanes and target that held during it. It must
  // therefore run before either is changed; otherwise the old interval would be judged by the new
  // state.
  if (!s.epoch) return;
  MarginalEpoch& e = *s.epoch;
  const RoundDuration last = e.last_event_at.value_or(now);
  const auto elapsed = now.checked_sub(last);
  if (!elapsed) fail(MarginalSchedulerError::ClockRegressed);
  // Time at a lane count without a current estimate is kept per lane count, since best_addition
  // uses it to stop exploring a count that has cost too much.
  if (e.unmeasured && s.active_lanes > 0 && e.lanes < s.unmeasured_time_by_lanes.size()) {
    s.unmeasured_time = add(s.unmeasured_time, *elapsed);
    s.unmeasured_time_by_lanes[e.lanes] = add(s.unmeasured_time_by_lanes[e.lanes], *elapsed);
  }
  // Measured time grows only while the requests running equal the target, and the part before
  // measure_from is cut off. With the last event at 1.0 s, measuring from 1.5 s and now at 2.0 s,
  // half a second is added.
  if (s.active_lanes > 0 && s.active_lanes == s.target_lanes) {
    const std::uint64_t from = std::max(nanos(last), e.measure_from);
    const std::uint64_t to = nanos(now);
    if (to > from) e.measured_nanos = add(e.measured_nanos, to - from);
  }
  e.last_event_at = now;
}

// Counts targets, not running requests: lanes can be fully allocated while some are idle.
// active_sum counts the requests and can exceed the targets while a source finishes a request on a
// lane already taken from it.
bool MarginalCapacityScheduler::lanes_full() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& s : sources_) sum += s.target_lanes;
  return sum >= policy_.total_lanes;
}

std::uint64_t MarginalCapacityScheduler::active_sum() const noexcept {
  std::uint64_t sum = 0;
  for (const auto& s : sources_) sum += s.active_lanes;
  return sum;
}

// True when the bytes in flight plus the tail cover what remains: 10 in flight and a tail of 5 are
// near the end at 15 remaining, not at 16. A sum that would wrap is held at the maximum, which
// also means near the end.
bool MarginalCapacityScheduler::near_end(const MarginalContext& context) const noexcept {
  const std::uint64_t margin = context.in_flight_bytes > U64_MAX - policy_.tail_bytes
                                   ? U64_MAX
                                   : context.in_flight_bytes + policy_.tail_bytes;
  return margin >= context.remaining_bytes;
}

// A source whose target has just changed adds nothing until it is measured again, so the sum reads
// low during remeasurement.
double MarginalCapacityScheduler::fresh_sum() const noexcept {
  double sum = 0.0;
  for (const auto& s : sources_) {
    if (s.fresh(s.target_lanes)) sum += s.estimates[s.target_lanes].rate;
  }
  return sum;
}

namespace {
// Compares by source index, on running requests or on targets. Callers ask both, because a global
// rate belongs to an allocation only when it is both decided and in force.
bool allocation_matches(const std::vector<MarginalSourceControl>& sources,
                        const std::vector<std::uint64_t>& allocation, bool active) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::uint64_t lanes = active ? sources[i].active_lanes : sources[i].target_lanes;
    if (lanes != allocation[i]) return false;
  }
  return true;
}
}  // namespace

void MarginalCapacityScheduler::advance_joint(RoundDuration now) {
  if (!joint_ || !joint_->joint_allocation) return;
  JointCapacityControl& j = *joint_;
  if (now < j.last_event_at) fail(MarginalSchedulerError::ClockRegressed);
  if (j.measuring && allocation_matches(sources_, *j.joint_allocation, false) &&
      allocation_matches(sources_, *j.joint_allocation, true)) {
    // Counts only time after the settling period: if the last event lies before measure_start, the
    // interval begins at measure_start.
    const RoundDuration from = std::max(j.last_event_at, j.measure_start);
    if (now > from) j.elapsed = add(j.elapsed, *now.checked_sub(from));
  }
  j.last_event_at = now;
}

// Begins a new global measurement for the present targets. While they do not add up to all lanes
// there is no allocation to measure, and clearing it switches off advance_joint and joint_progress
// until a later target change completes the sum.
void MarginalCapacityScheduler::reset_joint_epoch(RoundDuration now) {
  if (!joint_) return;
  JointCapacityControl& j = *joint_;
  std::uint64_t sum = 0;
  std::vector<std::uint64_t> targets;
  for (const auto& s : sources_) {
    sum += s.target_lanes;
    targets.push_back(s.target_lanes);
  }
  if (sum != policy_.total_lanes) {
    j.joint_allocation.reset();
    return;
  }
  // The new number shuts out tokens issued earlier, so bytes of requests begun under the old
  // allocation are not credited to the new one.
  j.joint_epoch = j.next_joint_epoch;
  j.next_joint_epoch = add(j.next_joint_epoch, 1);
  j.joint_allocation = std::move(targets);
  // Traffic settles for the shorter of the trial time and the warmup before anything is counted.
  j.measure_start = add(now, std::min(j.policy.trial_time, policy_.warmup));
  j.last_event_at = now;
  j.elapsed = RoundDuration{};
  j.bytes = 0;
  j.measuring = false;
}

// Copies just the entries added since the last call. The scheduler's own trace thus outlives the
// optimizer, provided this runs before the optimizer is dropped, as disable does.
void MarginalCapacityScheduler::capture_trace() {
  if (!joint_ || !joint_->optimizer) return;
  const auto& decisions = joint_->optimizer->decisions();
  for (std::size_t i = joint_->captured; i < decisions.size(); ++i) {
    joint_->trace.push_back(decisions[i]);
  }
  joint_->captured = decisions.size();
}

void MarginalCapacityScheduler::joint_progress(const ProgressToken& token, std::uint64_t bytes,
                                               RoundDuration now) {
  if (!joint_ || !joint_->joint_allocation || !token.joint_counted) return;
  JointCapacityControl& j = *joint_;
  // A token counts only for the epoch it was issued in, after settling, and while targets and
  // running requests both still match the allocation; other bytes are left out of the global rate.
  if (token.joint_epoch != j.joint_epoch || now < j.measure_start ||
      !allocation_matches(sources_, *j.joint_allocation, false) ||
      !allocation_matches(sources_, *j.joint_allocation, true)) {
    return;
  }
  j.bytes = add(j.bytes, bytes);
  // Both the byte and the time minimum must be met: a fast link that moves the bytes in 40 ms
  // keeps measuring until 100 ms. This also keeps the division below away from zero.
  if (j.bytes < j.policy.trial_bytes || j.elapsed < j.policy.trial_time) return;
  // The first complete measurement creates the optimizer and becomes its baseline, so the
  // allocation in force at that moment is where the search starts.
  if (!j.optimizer) {
    j.optimizer = JointCapacityOptimizer::create(sources_.size(), *j.joint_allocation, j.policy);
    j.captured = 0;
  }
  const double rate = static_cast<double>(j.bytes) / j.elapsed.as_seconds_f64();
  j.optimizer->observe_global_rate_at(j.bytes, j.elapsed, now, j.last_context.remaining_bytes,
                                      j.last_context.in_flight_bytes, rate);
  capture_trace();
  // The measurement is used up and another starts from zero. If the trial was rejected, the
  // targets still show its allocation; joint_path sees the difference on the next decision and
  // moves the lane back.
  reset_joint_epoch(now);
}

// ---- Epochs ------------------------------------------------------------------------------------

EpochTiming MarginalCapacityScheduler::epoch_timing(const MarginalContext& context) const {
  double rate = fresh_sum();
  std::optional<double> expected;
  // A sum of at most one byte per second counts as no knowledge, so the caller's ceiling, if at
  // least 2, stands in for the rate. Otherwise the measured sum is used, limited by the ceiling.
  if (rate <= 1.0) {
    if (context.rate_ceiling && *context.rate_ceiling >= 2) {
      expected = static_cast<double>(*context.rate_ceiling);
    }
  } else {
    if (context.rate_ceiling) rate = std::min(rate, static_cast<double>(*context.rate_ceiling));
    expected = rate;
  }
  std::optional<double> remaining;
  if (expected) remaining = static_cast<double>(context.remaining_bytes) / *expected;
  EpochTiming timing{policy_.epoch_bytes, policy_.warmup, policy_.window, policy_.hold};
  bool any_current = false;
  for (const auto& s : sources_) {
    for (std::uint64_t k = 0; k < s.estimates.size(); ++k) any_current |= s.current(k);
  }
  // The caps shorten the timing while no source has a current estimate, or when the transfer
  // should end within the tail time: 50 MB left at 10 MB/s is 5 s. Taking the minimum means a
  // policy already below the cap stays as it is. The byte minimum is unchanged.
  if (!any_current || (remaining && *remaining <= policy_.tail_time.as_seconds_f64())) {
    timing.warmup = std::min(timing.warmup, policy_.short_cap);
    timing.window = std::min(timing.window, policy_.short_cap);
    timing.hold = std::min(timing.hold, policy_.short_cap);
  }
  return timing;
}

void MarginalCapacityScheduler::open_new_epoch(std::size_t source, const EpochTiming& timing,
                                               bool had_lanes, RoundDuration now) {
  MarginalSourceControl& s = sources_[source];
  // Without a target there is nothing to measure. The source is left without an epoch, and
  // progress_token then returns nothing.
  if (s.target_lanes == 0 || s.status == MarginalSourceStatus::Disabled) return;
  MarginalEpoch e;
  e.sequence = epoch_counter_;
  epoch_counter_ = add(epoch_counter_, 1);
  e.source = source;
  e.lanes = s.target_lanes;
  e.active_at_open = s.active_lanes;
  e.opened_at = nanos(now);
  // The warmup applies only when the source already had lanes, whose running requests would mix
  // into the new lane count. A source starting from zero is measured at once.
  e.measure_from = had_lanes ? nanos(add(now, timing.warmup)) : e.opened_at;
  // A parked source counts as unmeasured even when an old estimate exists, so its bytes and time
  // go to the exploration counters.
  e.unmeasured = s.status == MarginalSourceStatus::Parked || !s.current(s.target_lanes);
  e.bytes_at_start = s.durable_bytes;
  e.bytes_at_last = s.durable_bytes;
  e.window_nanos = nanos(timing.window);
  e.min_bytes = timing.min_bytes;
  e.measuring = s.durable_bytes == 0 && !had_lanes;
  e.last_event_at = now;
  s.epoch = e;
}

// Drops an unfinished epoch without turning its bytes into an estimate, because they would
// describe a lane count that is about to end.
void MarginalCapacityScheduler::close_epoch(std::size_t source) { sources_[source].epoch.reset(); }

void MarginalCapacityScheduler::maybe_finalize_epoch(std::size_t source, RoundDuration now) {
  MarginalSourceControl& s = sources_[source];
  if (!s.epoch) return;
  const MarginalEpoch e = *s.epoch;
  // Time and bytes must both reach their minimum. A slow source therefore keeps its epoch open
  // past the window until enough bytes have arrived.
  if (e.measured_nanos < e.window_nanos || e.measured_bytes < e.min_bytes) return;
  s.epoch.reset();
  const EpochTiming same{e.min_bytes, RoundDuration{}, RoundDuration::from_nanos(e.window_nanos),
                         RoundDuration{}};
  if (e.measured_nanos == 0 || e.measured_bytes == 0) {
    open_new_epoch(source, same, false, now);
    if (s.epoch) s.epoch->measuring = false;
    return;
  }
  const double seconds = static_cast<double>(e.measured_nanos) / 1e9;
  const double sample = static_cast<double>(e.measured_bytes) / seconds;
  if (!std::isfinite(sample) || sample == 0.0) fail(MarginalSchedulerError::Invalid);
  const std::uint64_t lanes = e.lanes;
  if (lanes >= s.estimates.size()) fail(MarginalSchedulerError::Invalid);
  // With no current estimate at this lane count there is nothing to compare the sample with, so it
  // becomes the estimate directly.
  bool replace = !s.current(lanes);
  if (!replace) {
    const double rate = s.estimates[lanes].rate;
    const double deviation = std::fabs(sample - rate) / std::max(rate, 1.0);
    // Deviation is relative to the stored rate: against 100, a sample of 120 is ordinary and
    // clears any suspicion, while 130 is suspect.
    if (deviation < 0.25) {
      s.shift_lanes = 0;
      s.shift_sign = 0;
      s.shift_count = 0;
    } else {
      const std::int8_t sign = sample > rate ? 1 : -1;
      // A suspect sample starts a new count unless the previous one was at the same lane count and
      // in the same direction. It is still blended in below, so the next sample is judged against
      // a rate already moved: with weight 0.5, 200 against 100 leaves 150, and a second 200
      // deviates by 0.33 and confirms the shift. Two samples of 130 do not, since the second is
      // compared with 115.
      if (s.shift_lanes != lanes || s.shift_sign != sign) {
        s.shift_lanes = lanes;
        s.shift_sign = sign;
        s.shift_count = 1;
      } else {
        const std::uint8_t was = s.shift_count;
        if (s.shift_count < 255) ++s.shift_count;
        if (was >= 1) {
          // Confirmed: the source behaves differently now; everything it taught is forgotten.
          s.generation = add(s.generation, 1);
          s.shift_lanes = 0;
          s.shift_sign = 0;
          s.shift_count = 0;
          s.unmeasured_bytes = 0;
          s.unmeasured_time = RoundDuration{};
          std::fill(s.unmeasured_bytes_by_lanes.begin(), s.unmeasured_bytes_by_lanes.end(), 0);
          std::fill(s.unmeasured_time_by_lanes.begin(), s.unmeasured_time_by_lanes.end(),
                    RoundDuration{});
          // These totals belong to the scheduler, not to this source, so a confirmed shift reopens
          // the probe budget for every source. Reservations still held are not touched.
          probe_bytes_spent_ = 0;
          probe_time_spent_ = RoundDuration{};
          replace = true;
        }
      }
    }
  }
  // A fresh estimate starts with a deviation of a tenth of its rate and one sample, and carries
  // the present generation, which makes it current again.
  CapacityEstimate& estimate = s.estimates[lanes];
  if (replace) {
    estimate =
        CapacityEstimate{now, sample, seconds, (0.1 * sample) * (0.1 * sample), s.generation, 1};
  } else {
    const double h = policy_.half_life.as_seconds_f64();
    // The sample's weight follows its length: one half-life gives 0.5 and two give 0.75. Shorter
    // epochs are lifted to 0.5, so the newest sample counts for at least half.
    const double weight = std::clamp(1.0 - std::exp(-std::numbers::ln2 * seconds / h), 0.5, 1.0);
    // The rate before the update is kept because the variance below measures the sample's distance
    // from it, not from the blended value.
    const double old = estimate.rate;
    estimate.rate = weight * sample + (1.0 - weight) * old;
    // The measured time is capped at four half-lives, so a long history cannot keep narrowing the
    // bounds without limit.
    estimate.seconds = std::min(estimate.seconds + seconds, 4.0 * h);
    estimate.variance =
        weight * (sample - old) * (sample - old) + (1.0 - weight) * estimate.variance;
    if (estimate.samples < std::numeric_limits<std::uint32_t>::max()) ++estimate.samples;
    estimate.measured_at = now;
  }
  // A new source becomes running through a finished epoch at one lane; having been given the lane
  // is not enough.
  if (lanes == 1 && s.status == MarginalSourceStatus::New) s.status = MarginalSourceStatus::Running;
  // The next epoch has the same limits and no warmup, since the lane count did not change.
  // Clearing measuring makes the next counted token restart the counters.
  open_new_epoch(source, same, false, now);
  if (s.epoch) s.epoch->measuring = false;
}

// ---- Tokens and progress -----------------------------------------------------------------------

std::optional<ProgressToken> MarginalCapacityScheduler::progress_token(std::size_t source,
                                                                       RoundDuration now) {
  MarginalSourceControl& s = checked(source);
  // Both clocks move up to now before the counters are looked at or reset below, so no earlier
  // interval is charged to the new token.
  advance_source(source, now);
  advance_joint(now);
  if (!s.epoch) return std::nullopt;
  MarginalEpoch& e = *s.epoch;
  ProgressToken token;
  token.epoch = e.sequence;
  token.lanes = e.lanes;
  token.generation = s.generation;
  token.unmeasured = e.unmeasured;
  // The first token after a reservation becomes the probe and starts its clock.
  // finish_progress_token must later get this same token back, or the reservation stays held and
  // the source gets no further probe.
  if (e.probe && s.probe_tokens > 0) {
    if (s.probe_epoch || s.probe_started_at) fail(MarginalSchedulerError::Invalid);
    s.probe_epoch = e.sequence;
    s.probe_started_at = now;
    s.probe_tokens -= 1;
    token.probe = true;
  }
  // A token counts toward the estimate only if its request starts at the full target and after the
  // warmup. The first such token resets the counters, so time gathered before it does not lower
  // the measured rate.
  if (s.active_lanes == s.target_lanes && nanos(now) >= e.measure_from) {
    token.counted = true;
    if (!e.measuring) {
      e.measuring = true;
      e.bytes_at_start = s.durable_bytes;
      e.bytes_at_last = s.durable_bytes;
      e.measured_nanos = 0;
      e.measured_bytes = 0;
      e.last_event_at = now;
    }
  }
  if (joint_ && joint_->joint_allocation) {
    JointCapacityControl& j = *joint_;
    token.joint_present = true;
    token.joint_epoch = j.joint_epoch;
    // Global measuring is needed for the baseline, when no optimizer exists, and during a trial.
    // Between trials tokens carry the epoch but are not counted.
    const bool measuring_now = !j.optimizer || j.optimizer->trial();
    if (measuring_now && allocation_matches(sources_, *j.joint_allocation, false) &&
        allocation_matches(sources_, *j.joint_allocation, true) && now >= j.measure_start) {
      token.joint_counted = true;
      if (!j.measuring) {
        j.measuring = true;
        j.last_event_at = now;
        j.elapsed = RoundDuration{};
        j.bytes = 0;
      }
    }
  }
  return token;
}

void MarginalCapacityScheduler::durable_progress_with_token(std::size_t source, std::uint64_t bytes,
                                                            RoundDuration now,
                                                            const ProgressToken& token) {
  if (bytes == 0) fail(MarginalSchedulerError::Invalid);
  MarginalSourceControl& s = checked(source);
  // The joint clock must advance before the bytes are added: joint_progress may finish the
  // measurement in this very call, and without the last interval its rate would come out too high.
  advance_joint(now);
  joint_progress(token, bytes, now);
  advance_source(source, now);
  s.durable_bytes = add(s.durable_bytes, bytes);
  // Bytes from a request begun before a confirmed shift carry the old generation. They still raise
  // the source's durable total but feed neither its estimates nor its exploration counters. The
  // lane check also guards the table index below.
  if (token.generation == s.generation && token.lanes <= policy_.max_lanes_per_source) {
    if (token.unmeasured && s.active_lanes > 0) {
      s.unmeasured_bytes = add(s.unmeasured_bytes, bytes);
      s.unmeasured_bytes_by_lanes[token.lanes] =
          add(s.unmeasured_bytes_by_lanes[token.lanes], bytes);
    }
    // Probe bytes are charged as they arrive, while probe time is charged in one piece when the
    // token is finished.
    if (token.probe && s.active_lanes > 0) probe_bytes_spent_ = add(probe_bytes_spent_, bytes);
    // The token must belong to the epoch still open. Bytes of a request that spans a target change
    // are left out, because they were sent partly under another lane count.
    if (token.counted && s.epoch && s.epoch->sequence == token.epoch &&
        s.epoch->lanes == token.lanes && s.active_lanes == s.target_lanes &&
        nanos(now) >= s.epoch->measure_from) {
      MarginalEpoch& e = *s.epoch;
      if (e.measuring) {
        e.measured_bytes = add(e.measured_bytes, bytes);
        e.bytes_at_last = s.durable_bytes;
      } else {
        e.measuring = true;
        e.bytes_at_start = s.durable_bytes;
        e.bytes_at_last = s.durable_bytes;
        e.measured_nanos = 0;
        e.measured_bytes = 0;
        e.last_event_at = now;
      }
    }
  }
  // Runs last so that the bytes just added can complete the epoch.
  maybe_finalize_epoch(source, now);
}

void MarginalCapacityScheduler::finish_progress_token(std::size_t source,
                                                      const ProgressToken& token,
                                                      RoundDuration now) {
  // Tokens without a probe hold no reservation, so finishing them changes nothing.
  if (!token.probe) return;
  MarginalSourceControl& s = checked(source);
  if (s.probe_epoch != token.epoch || !s.probe_started_at) fail(MarginalSchedulerError::Invalid);
  const auto ran = now.checked_sub(*s.probe_started_at);
  if (!ran) fail(MarginalSchedulerError::ClockRegressed);
  // Checked before anything is altered, because the subtractions below rely on the totals covering
  // this source's share.
  if (probe_bytes_reserved_ < s.probe_bytes_reserved ||
      probe_time_reserved_ < s.probe_time_reserved) {
    fail(MarginalSchedulerError::Invalid);
  }
  // The real duration replaces the reserved slice: with 500 ms reserved and 200 ms used, 500 ms is
  // released and 200 ms is charged. The bytes were already charged on arrival, so their
  // reservation is simply returned.
  probe_time_spent_ = add(probe_time_spent_, *ran);
  probe_bytes_reserved_ -= s.probe_bytes_reserved;
  probe_time_reserved_ = *probe_time_reserved_.checked_sub(s.probe_time_reserved);
  s.probe_bytes_reserved = 0;
  s.probe_time_reserved = RoundDuration{};
  s.probe_epoch.reset();
  s.probe_started_at.reset();
}

void MarginalCapacityScheduler::disable(std::size_t source, RoundDuration now) {
  MarginalSourceControl& s = checked(source);
  advance_joint(now);
  advance_source(source, now);
  // The unfinished epoch is discarded and the target drops to zero, but active_lanes is left
  // alone: requests still running leave the count through sync_active_lanes.
  s.epoch.reset();
  s.target_lanes = 0;
  s.status = MarginalSourceStatus::Disabled;
  s.fresh_since = now;
  // A lane promised to this source would otherwise hold back every other addition, since decide
  // hands out no spare lane while a promise is open.
  if (pending_ && pending_->source == source) pending_.reset();
  if (joint_) {
    capture_trace();
    // The optimizer's allocation still gives lanes to the disabled source, so it is dropped once
    // its trace is saved. A later complete measurement builds a new one, with a new budget.
    joint_->optimizer.reset();
    joint_->captured = 0;
    reset_joint_epoch(now);
  }
}

void MarginalCapacityScheduler::sync_active_lanes(std::span<const std::uint64_t> active_lanes,
                                                  RoundDuration now) {
  if (active_lanes.size() != sources_.size()) fail(MarginalSchedulerError::Invalid);
  // All clocks advance under the old lane counts before the new ones are stored.
  advance_joint(now);
  for (std::size_t i = 0; i < sources_.size(); ++i) advance_source(i, now);
  std::uint64_t sum = 0;
  // The whole report is checked before any count is stored, so a refused one leaves the lane
  // counts as they were, though the clocks have moved. A source may report more lanes than its
  // target while it drains.
  for (const std::uint64_t lanes : active_lanes) {
    if (lanes > policy_.max_lanes_per_source) fail(MarginalSchedulerError::Invalid);
    sum = add(sum, lanes);
  }
  if (sum > policy_.total_lanes) fail(MarginalSchedulerError::Invalid);
  for (std::size_t i = 0; i < sources_.size(); ++i) sources_[i].active_lanes = active_lanes[i];
}

// ---- Decisions ---------------------------------------------------------------------------------

void MarginalCapacityScheduler::record_decision(DecisionReason reason,
                                                std::optional<std::size_t> source,
                                                std::uint64_t lanes_before,
                                                std::uint64_t lanes_after,
                                                const MarginalContext& context, double gain) {
  MarginalDecisionTrace entry;
  entry.source = source;
  entry.rate_ceiling = context.rate_ceiling;
  entry.at_nanos = nanos(context.now);
  entry.lanes_before = lanes_before;
  entry.lanes_after = lanes_after;
  entry.gain = gain;
  entry.remaining_bytes = context.remaining_bytes;
  entry.in_flight_bytes = context.in_flight_bytes;
  entry.reason = reason;
  // Entries without a source explain why nothing was assigned and carry no rates.
  if (source) {
    const MarginalSourceControl& s = sources_[*source];
    entry.active_lanes = s.active_lanes;
    if (s.current(lanes_before)) {
      const CapacityEstimate& old = s.estimates[lanes_before];
      const auto b = old.bounds(context.now, policy_);
      entry.current_rate = old.rate;
      entry.lower_bound = b.lower;
      entry.upper_bound = b.upper;
    }
    if (lanes_before < policy_.max_lanes_per_source && s.current(lanes_before + 1)) {
      const CapacityEstimate& next = s.estimates[lanes_before + 1];
      entry.next_rate = next.rate;
      // When the next lane count has a current estimate, its upper bound replaces the one set
      // above. The lower and upper bound of one entry can therefore belong to different lane
      // counts.
      entry.upper_bound = next.bounds(context.now, policy_).upper;
    }
  }
  entry.sequence = decision_counter_;
  decision_counter_ = add(decision_counter_, 1);
  decisions_.push_back(entry);
}

void MarginalCapacityScheduler::change_target(std::size_t source, std::uint64_t lanes,
                                              RoundDuration now, DecisionReason reason,
                                              const MarginalContext& context, double gain) {
  MarginalSourceControl& s = checked(source);
  const std::uint64_t before = s.target_lanes;
  // Targets move by exactly one lane. Neighbouring lane counts are what the marginal estimates
  // compare, so larger or empty steps are refused.
  const std::uint64_t step = lanes > before ? lanes - before : before - lanes;
  if (lanes > policy_.max_lanes_per_source || step != 1) fail(MarginalSchedulerError::Invalid);
  advance_joint(now);
  // Timing is worked out before the target changes, because fresh_sum looks at the present
  // targets; after the change this source would drop out of the expected rate.
  EpochTiming timing = epoch_timing(context);
  advance_source(source, now);
  close_epoch(source);
  if (s.status == MarginalSourceStatus::Parked && before == 0 && lanes == 1) {
    // A parked source comes back on a short first epoch.
    timing.min_bytes = policy_.first_lane_bytes;
    timing.warmup = std::min(timing.warmup, policy_.short_cap);
    timing.window = std::min(timing.window, policy_.short_cap);
  } else if (lanes == 0 && s.status != MarginalSourceStatus::Disabled) {
    s.status = MarginalSourceStatus::Parked;
  } else if (lanes >= 2 && s.status == MarginalSourceStatus::Parked) {
    s.status = MarginalSourceStatus::Running;
  }
  s.target_lanes = lanes;
  // From here the source has no fresh estimate until it is measured again, and hold and revisit
  // delays count from this moment.
  s.fresh_since = now;
  record_decision(reason, source, before, lanes, context, gain);
  // Opened after the status and target are set, since both decide whether the epoch counts as
  // unmeasured. A parked source given one lane stays parked until it gets a second.
  open_new_epoch(source, timing, before > 0, now);
  reset_joint_epoch(now);
}

std::optional<double> MarginalCapacityScheduler::removable_lane_gain(std::size_t source,
                                                                     RoundDuration now) const {
  const MarginalSourceControl& s = checked(source);
  const std::uint64_t k = s.target_lanes;
  if (s.status == MarginalSourceStatus::Disabled || k == 0) return std::nullopt;
  const auto rate = [&](std::uint64_t lanes) { return s.estimates[lanes].rate; };
  // Estimates what taking one lane would cost. With one lane it is the lower bound of the whole
  // rate. With a neighbour below it is the difference: 100 at three lanes and 80 at two cost 20.
  // Without one it is half an average lane's share: an upper bound of 120 at four lanes gives 15.
  if (s.fresh(k)) {
    const auto b = s.estimates[k].bounds(now, policy_);
    if (k == 1) return b.lower;
    if (s.current(k - 1)) return std::max(rate(k) - rate(k - 1), 0.0);
    return b.upper / (2.0 * static_cast<double>(k));
  }
  // Right after a lane was removed, the old higher count may be all that is known. The difference
  // then spans two lanes, from k + 1 to k - 1.
  if (k + 1 < s.estimates.size() && s.current(k + 1)) {
    if (k == 1 || !s.current(k - 1)) return rate(k + 1);
    return std::max(rate(k + 1) - rate(k - 1), 0.0);
  }
  // No basis for an estimate. Callers skip such a source as a donor and do not treat the loss as
  // zero.
  return std::nullopt;
}

std::optional<std::pair<std::size_t, double>> MarginalCapacityScheduler::worst_removable_lane(
    RoundDuration now, std::optional<std::size_t> excluded) const {
  std::optional<std::pair<std::size_t, double>> worst;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (excluded == i) continue;
    const std::optional<double> loss = removable_lane_gain(i, now);
    // The strict comparison leaves ties with the lowest index, so equal losses always take the
    // lane from the same source.
    if (loss && (!worst || *loss < worst->second)) worst = std::pair{i, *loss};
  }
  return worst;
}

std::optional<std::uint64_t> MarginalCapacityScheduler::next_unmeasured_frontier(
    std::size_t source, RoundDuration now) const {
  const MarginalSourceControl& s = checked(source);
  const std::uint64_t k = s.target_lanes;
  if (s.status == MarginalSourceStatus::Disabled || k == 0) return std::nullopt;
  // The bounds are thrown away; the call is made because it throws ClockRegressed when now lies
  // before the measurement.
  if (s.estimates[k].measured_at) (void)s.estimates[k].bounds(now, policy_);
  // The frontier is the source's own lane count until that is measured, then one more. Nothing is
  // returned once both are known or the maximum is reached.
  if (!s.current(k)) return k;
  if (k == policy_.max_lanes_per_source) return std::nullopt;
  if (s.estimates[k + 1].measured_at) (void)s.estimates[k + 1].bounds(now, policy_);
  if (!s.current(k + 1)) return k + 1;
  return std::nullopt;
}

namespace {
bool contains(std::span<const std::size_t> list, std::size_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
}  // namespace

std::optional<std::size_t> MarginalCapacityScheduler::active_frontier_reservation(
    std::span<const std::size_t> candidates, RoundDuration now) const {
  std::optional<std::uint64_t> lowest;
  for (const std::size_t c : candidates) {
    const auto f = next_unmeasured_frontier(c, now);
    if (f && (!lowest || *f < *lowest)) lowest = f;
  }
  if (!lowest) return std::nullopt;
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (contains(candidates, i)) continue;
    const MarginalSourceControl& s = sources_[i];
    const std::uint64_t k = s.target_lanes;
    // Looks for a busy source outside the candidates that has learned its present count but not
    // the next, and whose next count is no higher than the lowest frontier among them. With a
    // candidate frontier of 2, a busy source measured at one lane qualifies. The lane is kept for
    // it so that sources are explored evenly.
    if (s.status == MarginalSourceStatus::Disabled || k == 0 || k >= policy_.max_lanes_per_source ||
        s.active_lanes != k || !s.current(k) || s.current(k + 1) || k >= *lowest) {
      continue;
    }
    if (!chosen || k < sources_[*chosen].target_lanes) chosen = i;
  }
  return chosen;
}

bool MarginalCapacityScheduler::must_wait_for_active_frontier_competitor(
    std::span<const std::size_t> candidates, RoundDuration now) const {
  std::optional<std::uint64_t> lowest;
  for (const std::size_t c : candidates) {
    const auto f = next_unmeasured_frontier(c, now);
    if (f && (!lowest || *f < *lowest)) lowest = f;
  }
  if (!lowest) return false;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (contains(candidates, i)) continue;
    const MarginalSourceControl& s = sources_[i];
    // Only a source using its full target gathers measured time, so waiting for one that does not
    // could hold up the candidates for nothing.
    if (s.target_lanes == 0 || s.active_lanes != s.target_lanes) continue;
    const auto f = next_unmeasured_frontier(i, now);
    if (f && *f <= *lowest) return true;
  }
  return false;
}

RoundDuration MarginalCapacityScheduler::probe_time_slice() const noexcept {
  // Splits the time budget by the number of epochs the byte budget holds, rounded up: a budget of
  // 20 MiB with 8 MiB epochs makes three parts, so 3 s gives slices of 1 s.
  std::uint64_t parts = policy_.probe_byte_budget / policy_.epoch_bytes +
                        (policy_.probe_byte_budget % policy_.epoch_bytes != 0 ? 1 : 0);
  parts = std::clamp<std::uint64_t>(parts, 1, 4294967295u);
  const auto total = policy_.probe_time_budget.checked_nanos();
  if (!total) {
    // Split a budget beyond the nanosecond range by whole seconds.
    return RoundDuration{policy_.probe_time_budget.seconds / parts, 0};
  }
  return RoundDuration::from_nanos(*total / parts);
}

bool MarginalCapacityScheduler::can_reserve_reallocation_probe() const noexcept {
  if (probe_bytes_spent_ > U64_MAX - probe_bytes_reserved_) return false;
  const std::uint64_t bytes = probe_bytes_spent_ + probe_bytes_reserved_;
  // Spent and reserved amounts plus one more epoch must fit the byte budget, and the same holds
  // for time with one more slice. Counting reservations keeps several probes started close
  // together from overspending. A sum that would overflow counts as no room.
  if (bytes > U64_MAX - policy_.epoch_bytes ||
      bytes + policy_.epoch_bytes > policy_.probe_byte_budget) {
    return false;
  }
  const auto time = probe_time_spent_.checked_add(probe_time_reserved_);
  const auto with_slice = time ? time->checked_add(probe_time_slice()) : std::nullopt;
  return with_slice && *with_slice <= policy_.probe_time_budget;
}

void MarginalCapacityScheduler::reserve_reallocation_probe(std::size_t source) {
  MarginalSourceControl& s = checked(source);
  // The probe flag is stored on the open epoch, so this must follow the change_target call that
  // opens it. Reserving earlier would mark the epoch that is about to close.
  if (!can_reserve_reallocation_probe() || !s.epoch || holds_probe(s)) {
    fail(MarginalSchedulerError::Invalid);
  }
  const RoundDuration slice = probe_time_slice();
  probe_bytes_reserved_ += policy_.epoch_bytes;
  probe_time_reserved_ = add(probe_time_reserved_, slice);
  s.probe_bytes_reserved = policy_.epoch_bytes;
  s.probe_time_reserved = slice;
  s.epoch->probe = true;
  s.probe_tokens = 1;
}

bool MarginalCapacityScheduler::receiver_saturated(
    std::optional<std::uint64_t> rate_ceiling) const {
  // Without a ceiling the receiver is not judged full. With a ceiling of 100 and a tolerance of
  // 0.1, a fresh sum of 90 is enough.
  if (!rate_ceiling) return false;
  return fresh_sum() >= (1.0 - policy_.gain_tolerance) * static_cast<double>(*rate_ceiling);
}

std::optional<Addition> MarginalCapacityScheduler::best_addition(
    std::span<const std::size_t> candidates, const MarginalContext& context, bool near) const {
  const RoundDuration now = context.now;
  const double sum = fresh_sum();
  const std::optional<double> ceiling =
      context.rate_ceiling ? std::optional<double>(static_cast<double>(*context.rate_ceiling))
                           : std::nullopt;
  if (ceiling && sum >= *ceiling * (1.0 - policy_.gain_tolerance)) return std::nullopt;
  const EpochTiming timing = epoch_timing(context);
  const double capped_sum = ceiling ? std::min(sum, *ceiling) : sum;
  const bool full = lanes_full();

  // Overlap: the leader by per-lane lower bound, and the contender whose upper bound reaches it.
  struct PerLane {
    std::size_t source;
    double lower;
    double upper;
  };
  std::vector<PerLane> per_lane;
  for (const std::size_t c : candidates) {
    const MarginalSourceControl& s = sources_[c];
    const std::uint64_t k = s.target_lanes;
    if (s.status == MarginalSourceStatus::Disabled || k == 0 || !s.current(k)) continue;
    const auto b = s.estimates[k].bounds(now, policy_);
    // Dividing by the lane count lets a source with one lane be compared with one that has
    // several.
    per_lane.push_back({c, b.lower / static_cast<double>(k), b.upper / static_cast<double>(k)});
  }
  std::optional<std::size_t> contender;
  if (!per_lane.empty()) {
    std::size_t leader = 0;
    for (std::size_t i = 1; i < per_lane.size(); ++i) {
      if (per_lane[i].lower >= per_lane[leader].lower) leader = i;
    }
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < per_lane.size(); ++i) {
      // A contender's upper bound must reach the leader's lower bound to within one byte per
      // second; otherwise the two are already told apart and need no extra measurement.
      if (i == leader || per_lane[i].upper + 1.0 < per_lane[leader].lower) continue;
      if (!best || per_lane[i].upper >= per_lane[*best].upper) best = i;
    }
    if (best) contender = per_lane[*best].source;
  }
  const bool overlap = contender.has_value();

  std::optional<Addition> chosen;
  std::optional<double> held_max;
  for (const std::size_t c : candidates) {
    const MarginalSourceControl& s = sources_[c];
    const std::uint64_t k = s.target_lanes;
    if (s.status == MarginalSourceStatus::Disabled || k >= policy_.max_lanes_per_source ||
        holds_probe(s)) {
      continue;
    }
    const auto rate = [&](std::uint64_t lanes) { return s.estimates[lanes].rate; };
    double gain = 0.0;
    double own = 0.0;
    DecisionReason reason = DecisionReason::Exploratory;
    std::uint64_t lanes = k + 1;
    bool unexplored = false;
    bool hold_applies = false;
    if (s.status == MarginalSourceStatus::Parked && k == 0) {
      // A parked source waits out the revisit delay and is not tried near the end. If the due time
      // overflows, it is not tried at all.
      const auto due = s.fresh_since.checked_add(policy_.revisit_delay);
      if (near || !due || now < *due) continue;
      double best_per_lane = 0.0;
      for (std::uint64_t j = 1; j < s.estimates.size(); ++j) {
        if (s.current(j)) best_per_lane = std::max(best_per_lane, rate(j) / static_cast<double>(j));
      }
      gain = std::max(best_per_lane, 1.0);
      own = gain;
      lanes = 1;
      hold_applies = true;
    } else if (s.current(k + 1)) {
      // A known next count is of no use without a current estimate at the present one, because the
      // difference would mix two generations.
      if (k > 0 && !s.current(k)) continue;
      gain = std::max(rate(k + 1) - (k > 0 ? rate(k) : 0.0), 0.0);
      own = rate(k + 1);
      reason = DecisionReason::MeasuredGrowth;
      hold_applies = true;
    } else {
      // Exploring stops near the end, where a new lane count could hardly be measured, and once
      // this lane count has used as many bytes or as much time as the probe budget.
      if (near || s.unmeasured_bytes_by_lanes[k + 1] >= policy_.probe_byte_budget ||
          s.unmeasured_time_by_lanes[k + 1] >= policy_.probe_time_budget) {
        continue;
      }
      if (s.current(k)) {
        // The unknown lane is expected to add what the last one did: 80 at two lanes and 100 at
        // three suggest 20 for the fourth. Without a lower neighbour, the upper bound at one lane,
        // or the share per lane, stands in as a hopeful guess.
        if (k >= 2 && s.current(k - 1)) {
          gain = std::max(rate(k) - rate(k - 1), 0.0);
        } else if (s.current(1)) {
          gain = s.estimates[1].bounds(now, policy_).upper;
        } else {
          gain = s.estimates[k].bounds(now, policy_).upper;
          if (k >= 2) gain /= static_cast<double>(k);
        }
      } else {
        if (!s.current(1)) continue;
        gain = rate(1) / static_cast<double>(std::max<std::uint64_t>(k, 1));
      }
      own = (s.current(k) ? rate(k) : 0.0) + gain;
      unexplored = true;
    }
    if (s.current(k)) hold_applies = true;
    const double counted = s.fresh(k) ? rate(k) : 0.0;
    // Replaces the source's own part of the sum with its predicted rate. With a sum of 100, of
    // which 40 is its own, and a prediction of 55, the total rises to 115; a ceiling of 110 cuts
    // it to 110, and the score is 10 although the lane's own gain is 15.
    double raised = sum - counted + own;
    if (ceiling) raised = std::min(raised, *ceiling);
    const double score = std::max(std::min(raised - capped_sum, gain), 0.0);
    if (score <= 1.0) continue;
    // With all lanes allocated, trying an unknown count takes a lane from another source, so it
    // must fit the probe budget. Measured growth needs no such room.
    const bool probe = reason == DecisionReason::Exploratory && full;
    if (probe && !can_reserve_reallocation_probe()) continue;
    // A source changed recently is held before it may take a spare lane, but its score is
    // remembered for the check after the loop.
    if (!full && hold_applies) {
      const auto held_until = s.fresh_since.checked_add(timing.hold);
      if (!held_until || now < *held_until) {
        held_max = std::max(held_max.value_or(0.0), score);
        continue;
      }
    }
    const bool priority =
        overlap && contender == c && unexplored && (!s.current(k) || k <= 1 || !s.current(k - 1));
    const Addition candidate{c, lanes, score, reason, probe, priority};
    // Priority decides first. Scores within one byte per second go to the smaller lane count,
    // provided the later candidate is measured at its present count; otherwise the higher score
    // wins.
    if (!chosen) {
      chosen = candidate;
    } else if (candidate.priority != chosen->priority) {
      if (candidate.priority) chosen = candidate;
    } else if (std::fabs(candidate.score - chosen->score) <= 1.0 && s.current(k)) {
      if (candidate.lanes < chosen->lanes) chosen = candidate;
    } else if (candidate.score > chosen->score) {
      chosen = candidate;
    }
  }
  // If a held source promises more than the best one available now, nothing is added: the spare
  // lane waits for the hold to end.
  if (held_max && *held_max > (chosen ? chosen->score : 0.0)) return std::nullopt;
  return chosen;
}

JointGuardAction MarginalCapacityScheduler::reconcile_joint_allocation(
    const std::vector<std::uint64_t>& desired, const MarginalContext& context) {
  if (desired.size() != sources_.size() || pending_) fail(MarginalSchedulerError::Invalid);
  std::uint64_t sum = 0;
  for (const std::uint64_t lanes : desired) sum = add(sum, lanes);
  if (sum != policy_.total_lanes) fail(MarginalSchedulerError::Invalid);
  std::optional<std::size_t> up;
  std::optional<std::size_t> down;
  bool other = false;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    const std::uint64_t target = sources_[i].target_lanes;
    if (desired[i] == target) continue;
    // Exactly one source may gain a lane and one may lose a lane; a second of either kind falls
    // through to other and is refused below.
    if (desired[i] == target + 1 && !up) {
      up = i;
    } else if (target > 0 && desired[i] == target - 1 && !down) {
      down = i;
    } else {
      other = true;
    }
  }
  if (!up && !down && !other) return {JointGuardKind::NoChange, 0};
  if (!up || !down || other) fail(MarginalSchedulerError::Invalid);
  // The gain is stored as a promise before the lane is removed. If every lane still carries a
  // request, as when {2, 2} becomes {1, 3} with four running, the promise stays and decide grants
  // it once a request has ended.
  pending_ = PendingReservation{*up, sources_[*up].target_lanes + 1, 0.0,
                                DecisionReason::MeasuredGrowth, false};
  change_target(*down, sources_[*down].target_lanes - 1, context.now, DecisionReason::LaneRemoved,
                context, 0.0);
  if (active_sum() >= policy_.total_lanes) return {JointGuardKind::Pending, 0};
  // A request slot is free, so the promise is withdrawn and carried out at once.
  pending_.reset();
  change_target(*up, sources_[*up].target_lanes + 1, context.now, DecisionReason::MeasuredGrowth,
                context, 0.0);
  return {JointGuardKind::Applied, *up};
}

std::optional<std::size_t> MarginalCapacityScheduler::joint_path(
    std::span<const std::size_t> candidates, const MarginalContext& context, bool& decided) {
  decided = false;
  JointCapacityControl& j = *joint_;
  std::optional<std::vector<std::uint64_t>> apply;
  std::vector<std::uint64_t> targets;
  for (const auto& s : sources_) targets.push_back(s.target_lanes);
  // The targets differ from the optimizer's allocation after a rejected trial, whose lane must go
  // back. Restoring comes before a new trial, because a trial has to start from the allocation it
  // is compared with.
  if (j.optimizer && j.optimizer->allocation() != targets) {
    apply = j.optimizer->allocation();
  } else if (!near_end(context) && j.optimizer && j.optimizer->incumbent_rate() &&
             !j.optimizer->trial()) {
    // The rate of a single lane, measured if known, otherwise the average at the present count.
    // Zero stands for a source with no current estimate at either.
    const auto one_lane = [&](const MarginalSourceControl& s) {
      if (s.current(1)) return s.estimates[1].rate;
      const std::uint64_t k = s.target_lanes;
      if (k > 0 && s.current(k)) return s.estimates[k].rate / static_cast<double>(k);
      return 0.0;
    };
    struct Move {
      double rise;
      std::size_t from;
      std::size_t to;
    };
    std::vector<Move> moves;
    for (const std::size_t to : candidates) {
      const MarginalSourceControl& t = sources_[to];
      const std::uint64_t k = t.target_lanes;
      if (t.status == MarginalSourceStatus::Disabled || k >= policy_.max_lanes_per_source) {
        continue;
      }
      const double y = one_lane(t);
      // What one more lane should bring the receiving source: the measured step when both counts
      // are current, otherwise its one-lane rate shared over the new count.
      const double z = t.current(k + 1) && t.current(k)
                           ? std::max(t.estimates[k + 1].rate - t.estimates[k].rate, 0.0)
                           : y / static_cast<double>(k + 1);
      for (const std::size_t from : candidates) {
        if (from == to) continue;
        const MarginalSourceControl& f = sources_[from];
        const std::uint64_t m = f.target_lanes;
        if (f.status == MarginalSourceStatus::Disabled || m == 0) continue;
        const double x = one_lane(f);
        double w;
        if (f.current(m) && f.current(m - 1)) {
          w = std::max(f.estimates[m].rate - f.estimates[m - 1].rate, 0.0);
        } else {
          w = m == 1 ? x : x / static_cast<double>(m);
        }
        // The rise is the better of two views: the lane's gain minus the donor's loss, and the
        // lead in one-lane rate spread over the new count. With one-lane rates of 60 and 20, a
        // receiver at one lane and a donor at three, the first gives 30 - 6.7 = 23.3 and the
        // second 20, so the rise is 23.3.
        const double rise =
            std::max(std::max(z - w, 0.0), std::max(y - x, 0.0) / static_cast<double>(k + 1));
        if (rise > 1.0) moves.push_back({rise, from, to});
      }
    }
    std::sort(moves.begin(), moves.end(), [](const Move& a, const Move& b) {
      // Largest rise first, then the lower donor and receiver index, so equal moves come out in
      // the same order every time. Each rise here is above 1.0, so its key is positive and can be
      // negated without overflow.
      return std::tuple(-total_order_key(a.rise), a.from, a.to) <
             std::tuple(-total_order_key(b.rise), b.from, b.to);
    });
    std::vector<JointMoveCandidate> proposals;
    for (const Move& move : moves) proposals.push_back({move.from, move.to, move.rise});
    apply = j.optimizer->start_trial_at(proposals, context.now, context.remaining_bytes,
                                        context.in_flight_bytes);
    capture_trace();
  }
  if (!apply) return std::nullopt;
  const JointGuardAction action = reconcile_joint_allocation(*apply, context);
  switch (action.kind) {
    case JointGuardKind::Applied:
      decided = true;
      return action.source;
    case JointGuardKind::Pending:
      // Nothing is assigned, yet the decision is final: the donor's lane is gone and the promise
      // is waiting. Leaving decided false would let decide carry on with its later steps in the
      // same call.
      decided = true;
      return std::nullopt;
    case JointGuardKind::NoChange:
      break;
  }
  return std::nullopt;
}

std::optional<std::size_t> MarginalCapacityScheduler::next_assignment(
    std::span<const std::size_t> candidates, const MarginalContext& context) {
  // The decision has already taken effect when its answer is withheld below. The source keeps its
  // new target, so a later call finds it as an unused lane.
  const std::optional<std::size_t> chosen = decide(candidates, context);
  // A lane taken from a source that is still draining frees no request slot: while every lane
  // is busy no source is handed a request, whatever its target (the lane is served once the
  // draining request ends), so the requests in flight never outnumber the lanes.
  if (chosen && active_sum() >= policy_.total_lanes) return std::nullopt;
  return chosen;
}

std::optional<std::size_t> MarginalCapacityScheduler::decide(
    std::span<const std::size_t> candidates, const MarginalContext& context) {
  if (candidates.empty()) fail(MarginalSchedulerError::Invalid);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i] >= sources_.size()) fail(MarginalSchedulerError::Invalid);
    for (std::size_t j = 0; j < i; ++j) {
      // A repeated candidate would be weighed twice and could be paired with itself as donor and
      // receiver, so duplicates are refused along with unknown indices.
      if (candidates[j] == candidates[i]) fail(MarginalSchedulerError::Invalid);
    }
  }
  std::vector<std::size_t> ordered(candidates.begin(), candidates.end());
  // Sorting makes ties depend on the source index and not on the order in which the caller lists
  // the candidates.
  std::sort(ordered.begin(), ordered.end());
  const RoundDuration now = context.now;
  advance_joint(now);
  // Kept for joint_progress, which gets no context of its own but needs the remaining and
  // in-flight bytes for the optimizer's trace.
  if (joint_) joint_->last_context = context;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    advance_source(i, now);
    // All sources are brought up to date, not just the candidates, since any of them may be a
    // donor or add to the fresh sum.
    maybe_finalize_epoch(i, now);
  }
  const bool near = near_end(context);
  const bool full = lanes_full();

  // 2. The joint optimizer's allocation, or its next trial.
  if (full && joint_ && !pending_) {
    bool decided = false;
    const auto source = joint_path(ordered, context, decided);
    if (decided) return source;
  }

  // 3. Lanes full without joint control: move an unused lane to a source that uses all of its.
  if (lanes_full() && !joint_ && !pending_) {
    struct Pair {
      Addition addition;
      std::size_t donor;
      double net;
    };
    std::optional<Pair> best;
    for (const std::size_t c : ordered) {
      const MarginalSourceControl& s = sources_[c];
      if (s.status == MarginalSourceStatus::Disabled || s.active_lanes < s.target_lanes) continue;
      const std::size_t one[] = {c};
      const std::optional<Addition> addition = best_addition(one, context, near);
      if (!addition) continue;
      for (std::size_t d = 0; d < sources_.size(); ++d) {
        const MarginalSourceControl& donor = sources_[d];
        if (d == c || donor.status == MarginalSourceStatus::Disabled ||
            donor.active_lanes >= donor.target_lanes) {
          continue;
        }
        const std::optional<double> loss = removable_lane_gain(d, now);
        if (!loss) continue;
        const double net = addition->score - *loss;
        // The net gain must exceed the loss times the tolerance, plus one. With a score of 30, a
        // loss of 20 and a tolerance of 0.1, the net of 10 beats 3 and the lane moves; a score of
        // 23 leaves exactly 3 and does not.
        if (net > *loss * policy_.gain_tolerance + 1.0 && (!best || net > best->net)) {
          best = Pair{*addition, d, net};
        }
      }
    }
    if (best) {
      const std::size_t c = best->addition.source;
      // The donor gives up its lane first, so the targets stay within the total at each step. Its
      // lane carries no request, so the other source can have it at once, without a promise.
      change_target(best->donor, sources_[best->donor].target_lanes - 1, now,
                    DecisionReason::LaneRemoved, context, best->net);
      change_target(c, best->addition.lanes, now, best->addition.reason, context,
                    best->addition.score);
      if (best->addition.probe) reserve_reallocation_probe(c);
      return c;
    }
  }

  // 4. An allocated lane without a request.
  for (const std::size_t c : ordered) {
    const MarginalSourceControl& s = sources_[c];
    // Reusing a lane already allocated changes no target, so the source's epoch goes on
    // undisturbed.
    if (s.status != MarginalSourceStatus::Disabled && s.active_lanes < s.target_lanes) {
      record_decision(DecisionReason::UnusedLane, c, s.target_lanes, s.target_lanes, context, 0.0);
      return c;
    }
  }

  if (!lanes_full()) {
    // 5. A promised lane, a new source's first lane, measuring frontiers first.
    if (pending_) {
      const PendingReservation reservation = *pending_;
      // The promise is kept only when its source is asking and a request slot is free.
      if (contains(ordered, reservation.source) && active_sum() < policy_.total_lanes) {
        pending_.reset();
        const std::size_t c = reservation.source;
        change_target(c, sources_[c].target_lanes + 1, now, reservation.reason, context,
                      reservation.gain);
        if (reservation.probe) reserve_reallocation_probe(c);
        return c;
      }
      // Until then no other source may take the spare lane, or the one taken from the donor would
      // end up somewhere else.
      return std::nullopt;
    }
    for (const std::size_t c : ordered) {
      const MarginalSourceControl& s = sources_[c];
      if (s.status == MarginalSourceStatus::New && s.target_lanes == 0) {
        change_target(c, 1, now, DecisionReason::FirstLane, context, 0.0);
        return c;
      }
    }
    if (const auto reserved = active_frontier_reservation(ordered, now)) {
      // The target is raised now but nothing is returned, because this source is not among the
      // candidates. Its new lane is served when it next asks.
      change_target(*reserved, sources_[*reserved].target_lanes + 1, now, DecisionReason::Frontier,
                    context, 0.0);
      return std::nullopt;
    }
    if (must_wait_for_active_frontier_competitor(ordered, now)) return std::nullopt;

    // 6. Sources without any estimate at their lanes, when all of them are candidates.
    bool any_unmeasured = false;
    bool all_candidates = true;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      const MarginalSourceControl& s = sources_[i];
      const std::uint64_t k = s.target_lanes;
      // This looks at measured_at and not at current, so an estimate from an older generation
      // still counts as one here.
      if (s.status == MarginalSourceStatus::Disabled || k == 0 || s.estimates[k].measured_at) {
        continue;
      }
      any_unmeasured = true;
      all_candidates &= contains(ordered, i);
    }
    // If one of the unmeasured sources is not asking, the lane is not handed out on this ground
    // and best_addition decides instead.
    if (any_unmeasured && all_candidates) {
      std::optional<std::size_t> fewest;
      for (const std::size_t c : ordered) {
        const MarginalSourceControl& s = sources_[c];
        const std::uint64_t k = s.target_lanes;
        if (s.status == MarginalSourceStatus::Disabled || k == 0 ||
            k >= policy_.max_lanes_per_source || s.estimates[k].measured_at) {
          continue;
        }
        if (!fewest || k < sources_[*fewest].target_lanes) fewest = c;
      }
      if (fewest) {
        change_target(*fewest, sources_[*fewest].target_lanes + 1, now, DecisionReason::Frontier,
                      context, 0.0);
        return fewest;
      }
    }

    // 7. The best addition, or the reason there is none.
    if (const auto addition = best_addition(ordered, context, near)) {
      change_target(addition->source, addition->lanes, now, addition->reason, context,
                    addition->score);
      if (addition->probe) reserve_reallocation_probe(addition->source);
      return addition->source;
    }
    // With lanes free but no addition worth making, the trace records the first reason that
    // applies: the transfer is ending, the receiver is full, or no source gains enough.
    const DecisionReason why = near ? DecisionReason::NearEnd
                               : receiver_saturated(context.rate_ceiling)
                                   ? DecisionReason::ReceiverSaturated
                                   : DecisionReason::NoGain;
    record_decision(why, std::nullopt, 0, 0, context, 0.0);
    return std::nullopt;
  }

  // 8. Lanes full without joint control: promise a lane, taking one from the weakest source.
  if (!joint_) {
    if (const auto addition = best_addition(ordered, context, near)) {
      if (const auto worst = worst_removable_lane(now, addition->source)) {
        const double net = addition->score - worst->second;
        if (net > worst->second * policy_.gain_tolerance + 1.0) {
          // The promise is stored before the donor's target drops. On later calls the targets no
          // longer fill all lanes, so decide reaches the step that grants it.
          pending_ = PendingReservation{addition->source, addition->lanes, addition->score,
                                        addition->reason, addition->probe};
          change_target(worst->first, sources_[worst->first].target_lanes - 1, now,
                        DecisionReason::LaneRemoved, context, net);
        }
      }
    }
  }
  // Even when a lane was just taken, no source is named: the donor's request has to end before the
  // promised source can use the slot.
  return std::nullopt;
}

// ---- Reports -----------------------------------------------------------------------------------

std::vector<joint_capacity::JointDecisionTrace> MarginalCapacityScheduler::joint_trace() const {
  if (!joint_) return {};
  return joint_->trace;
}

std::optional<JointBudgetSnapshot> MarginalCapacityScheduler::joint_budget_snapshot() const {
  if (!joint_) return std::nullopt;
  JointBudgetSnapshot out;
  // Before the first complete measurement, and again after a source is disabled, there is no
  // optimizer, so only the budgets from the joint policy are filled in.
  if (!joint_->optimizer) {
    out.byte_budget = joint_->policy.byte_budget;
    out.time_budget_nanos = joint_->policy.time_budget.saturating_nanos();
    return out;
  }
  const JointCapacityOptimizer& o = *joint_->optimizer;
  out.spent_bytes = o.spent_bytes();
  out.spent_nanos = o.spent_time().saturating_nanos();
  out.reserved_bytes = o.reserved_bytes();
  out.reserved_nanos = o.reserved_time().saturating_nanos();
  out.byte_budget = o.policy().byte_budget;
  out.time_budget_nanos = o.policy().time_budget.saturating_nanos();
  return out;
}

std::vector<MarginalSourceSnapshot> MarginalCapacityScheduler::source_snapshots() const {
  std::vector<MarginalSourceSnapshot> out;
  for (const auto& s : sources_) {
    // Entries follow the source index, so a caller can match them to its own list. Target and
    // active lanes are reported separately because they differ while a lane is idle or draining.
    out.push_back({s.target_lanes, s.active_lanes, s.durable_bytes, s.unmeasured_bytes,
                   s.unmeasured_time.saturating_nanos(), s.status});
  }
  return out;
}

}  // namespace vellox_razod_agent::marginal_scheduler
