/*
 * Runs one inference request against a local service and checks its reply event by event. A
 * preparation holds an approved profile and yields calls; a call checks its input and becomes the
 * request document; open_native_inference posts it and hands the connection to a stream. The
 * stream reads one JSON line at a time and drives a small state machine from acquisition through
 * prefill and generation to a terminal event, counting bytes, tokens and time against the selected
 * profile. It can be consumed once, and cancelling goes through the client while the stream may
 * still be reading.
 */
#include "vellox/inference/common_native.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/contracts.hpp"
#include "vellox/inference/planning.hpp"

namespace vellox::inference::common_native {
namespace {

using base::Json;
using contracts::InferenceContractError;

[[noreturn]] void fail(const std::string& message) { throw InferenceContractError(message); }

// A steady clock, so that changes to the system time do not move the deadlines.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Compares whole profiles, not digests alone.
bool approved(const InferenceAuthorityV1& authority, const ExecutionProfileV1& profile) {
  const auto& profiles = authority.selector().profiles();
  return std::find(profiles.begin(), profiles.end(), profile) != profiles.end();
}

// Returns null when no binding names the digest. Otherwise the pointer leads into the authority's
// own binding and must not outlive it.
const std::string* sampling_of(const InferenceAuthorityV1& authority,
                               const std::string& profile_sha256) {
  for (const auto& binding : authority.profile_bindings()) {
    if (binding.profile_sha256 == profile_sha256) return &binding.sampling_profile;
  }
  return nullptr;
}

// Keeps the order of the profiles. The order is part of the request and of the metadata
// fingerprint, so reordering candidates changes both.
Json digests(const std::vector<ExecutionProfileV1>& profiles) {
  Json list = Json::array();
  for (const auto& profile : profiles) list.as_array().push_back(Json(profile.profile_sha256()));
  return list;
}

// A line that breaks the event contract; reported as the invalid native event.
class NativeEventInvalid : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
[[noreturn]] void invalid(const std::string& message) { throw NativeEventInvalid(message); }

// The kinds that need a capacity selection first when candidates were offered, and that mark
// execution as started. "acquiring" and "error" are left out, so both may come before any
// selection.
bool is_execution_kind(std::string_view kind) {
  return kind == "loading" || kind == "prefill" || kind == "generating" || kind == "token" ||
         kind == "complete";
}

// Comparing this set with the expected one refuses missing and extra keys alike.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& member : object.as_object()) keys.insert(std::string(member.key));
  return keys;
}

// Every number of the parsed line must be an integer.
void require_exact_numbers(const Json& value) {
  // The recursion is bounded because the parser is limited to a depth of 64 before this runs.
  if (value.is_float()) detail::reject_inexact_number("");
  if (value.is_array()) {
    for (const Json& item : value.as_array()) require_exact_numbers(item);
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) require_exact_numbers(member.value);
  }
}

}  // namespace

namespace detail {

// Callers pass low equal to high to demand one exact value, as with the version and the sequence.
// An integer that does not fit 64 bits fails here too.
bool integer(const Json& value, std::int64_t low, std::int64_t high) {
  if (!value.is_integer()) return false;
  const std::optional<std::int64_t> number = value.to_int64();
  return number && low <= *number && *number <= high;
}

void reject_inexact_number(std::string_view) {
  throw std::invalid_argument("native events require exact integers");
}

}  // namespace detail

// Tells whether candidate is the same execution as previous with less capacity. First the field
// maps must agree outside the fields allowed to differ, then the typed limits are compared. For
// example, going from 8 to 6 units of vram and from 512 to 256 output tokens passes, but keeping
// 512 output tokens fails even if memory drops.
bool capacity_profile_narrows(const ExecutionProfileV1& previous,
                              const ExecutionProfileV1& candidate) {
  const Json a_map = previous.field_map();
  const Json b_map = candidate.field_map();
  for (const auto& member : a_map.as_object()) {
    const std::string_view key = member.key;
    // The resources and output tokens are judged further down; recipe_sha256 may differ. Fields
    // not named here must be equal, so a field newly added to the map is compared without further
    // work.
    if (key == "resources" || key == "recipe_sha256" || key == "output_tokens") continue;
    const Json* other = b_map.find(key);
    if (other == nullptr || *other != member.value) return false;
  }
  // Names listed here escape the equality test below and rely on the typed comparisons in the
  // return expression. Adding one without a comparison there would let it grow unnoticed.
  static const std::set<std::string_view> shrinkable = {"context_tokens", "input_bytes",
                                                        "output_bytes",   "ram_bytes",
                                                        "vram_bytes",     "max_runtime_millis"};
  const Json& a_resources = a_map.at("resources");
  const Json& b_resources = b_map.at("resources");
  for (const auto& member : a_resources.as_object()) {
    if (shrinkable.contains(member.key)) continue;
    const Json* other = b_resources.find(member.key);
    if (other == nullptr || *other != member.value) return false;
  }
  const auto& a = previous.fields().resources;
  const auto& b = candidate.fields().resources;
  // Output tokens must strictly fall, and so must at least one of ram and vram; the other limits
  // may stay equal. An identical profile is therefore never a narrower one.
  return candidate.fields().output_tokens < previous.fields().output_tokens &&
         b.cpu_threads == a.cpu_threads && b.gpu_count == a.gpu_count &&
         b.ram_bytes <= a.ram_bytes && b.vram_bytes <= a.vram_bytes &&
         (b.ram_bytes < a.ram_bytes || b.vram_bytes < a.vram_bytes) &&
         b.context_tokens <= a.context_tokens && b.input_bytes <= a.input_bytes &&
         b.output_bytes <= a.output_bytes && b.max_runtime_millis <= a.max_runtime_millis;
}

NativeInferenceCall::NativeInferenceCall(std::optional<InferenceAuthorityV1> authority,
                                         std::optional<ExecutionProfileV1> profile,
                                         std::optional<std::string> download_id, std::string job_id,
                                         std::string text,
                                         std::vector<ExecutionProfileV1> capacity_profiles)
    : authority_(std::move(authority)),
      profile_(std::move(profile)),
      download_id_(std::move(download_id)),
      job_id_(std::move(job_id)),
      text_(std::move(text)),
      capacity_profiles_(std::move(capacity_profiles)) {
  contracts::validate_job_id(Json(job_id_));
  if (download_id_) contracts::validate_job_id(Json(*download_id_));
  // Must precede the lines below, which dereference both optionals.
  if (!authority_ || !profile_) fail("native inference approval is unavailable");
  if (!approved(*authority_, *profile_)) fail("native profile is outside the approved authority");
  if (capacity_profiles_.size() > MAX_CAPACITY_PROFILES) {
    fail("native capacity candidates exceed their bound");
  }
  // May be null here without harm: a missing sampling binding refuses the call only when there are
  // capacity candidates.
  const std::string* sampling = sampling_of(*authority_, profile_->profile_sha256());
  // Each candidate is measured against the one before it, not against the main profile, so the
  // list has to shrink step by step. Output tokens of 1024, 512, 256 can pass, while 1024, 256,
  // 512 fails at the last step.
  const ExecutionProfileV1* previous = &*profile_;
  for (const ExecutionProfileV1& candidate : capacity_profiles_) {
    const std::string* candidate_sampling = sampling_of(*authority_, candidate.profile_sha256());
    if (!approved(*authority_, candidate) || !capacity_profile_narrows(*previous, candidate) ||
        sampling == nullptr || candidate_sampling == nullptr || *candidate_sampling != *sampling) {
      fail("native capacity candidate changes execution identity");
    }
    previous = &candidate;
  }
  if (!base::is_valid_utf8(text_)) {
    throw std::invalid_argument("native inference input is not valid UTF-8");
  }
  // The limit counts bytes, not characters, so "é" in UTF-8 uses two. The smaller of the fixed
  // bound and the profile's own applies.
  const auto input_bound = std::min<std::int64_t>(static_cast<std::int64_t>(MAX_NATIVE_INPUT_BYTES),
                                                  profile_->fields().resources.input_bytes);
  if (text_.empty() || text_.find('\0') != std::string::npos ||
      static_cast<std::int64_t>(text_.size()) > input_bound) {
    fail("native inference input exceeds the selected profile");
  }
  // The service may settle on any of the candidates, so the text has to fit each one: its input
  // bytes, and its context together with its output tokens.
  for (const ExecutionProfileV1& candidate : capacity_profiles_) {
    const auto& resources = candidate.fields().resources;
    if (static_cast<std::int64_t>(text_.size()) > resources.input_bytes ||
        !planning::text_profile_fits_prompt(text_, Json(resources.context_tokens),
                                            Json(candidate.fields().output_tokens))) {
      fail("native input exceeds a capacity candidate");
    }
  }
}

// Allows 300 seconds plus one for each started block of 131072 bytes, then clamps to the minimum
// and maximum. An artifact of 1073741824 bytes gives 300 + 8192 = 8492 before clamping; one of a
// single byte gives 301.
std::int64_t NativeInferenceCall::acquisition_seconds() const {
  const auto& model =
      authority_->selector().catalog().model(profile_->fields().model_artifact_sha256);
  const std::int64_t seconds = 300 + (model.artifact_bytes + 131071) / 131072;
  return std::min(MAX_ACQUISITION_SECONDS, std::max(MIN_ACQUISITION_SECONDS, seconds));
}

// Splits the job id as 8-4-4-4 and the rest, so thirty-two zeros become
// 00000000-0000-0000-0000-000000000000. substr throws when its start lies past the end, so this
// leans on the job id check in the constructor.
std::string NativeInferenceCall::request_id() const {
  return job_id_.substr(0, 8) + "-" + job_id_.substr(8, 4) + "-" + job_id_.substr(12, 4) + "-" +
         job_id_.substr(16, 4) + "-" + job_id_.substr(20);
}

Json NativeInferenceCall::document() const {
  Json document = Json::object();
  document["format"] = Json("vellox-native-inference-request");
  // A request with a download id is version 1 and one without is version 2. Both optional keys are
  // left out when unused, not sent as null.
  document["version"] = Json(std::int64_t{download_id_ ? 1 : 2});
  document["request_id"] = Json(request_id());
  document["authority_sha256"] = Json(authority_->sha256());
  document["profile_sha256"] = Json(profile_->profile_sha256());
  document["text"] = Json(text_);
  if (download_id_) document["download_id"] = Json(*download_id_);
  if (!capacity_profiles_.empty())
    document["capacity_profile_sha256s"] = digests(capacity_profiles_);
  return document;
}

NativeInferencePreparation::NativeInferencePreparation(
    std::optional<InferenceAuthorityV1> authority, std::optional<ExecutionProfileV1> profile,
    std::optional<std::string> download_id, Revalidate revalidate,
    std::vector<ExecutionProfileV1> capacity_profiles)
    : authority_(std::move(authority)),
      profile_(std::move(profile)),
      download_id_(std::move(download_id)),
      revalidate_(std::move(revalidate)),
      capacity_profiles_(std::move(capacity_profiles)) {
  if (!revalidate_) fail("native candidate needs current authority validation");
  // Builds and discards a call with a dummy job id and a one-character text, so that a bad
  // authority, profile, download id or candidate list is refused now and not at the first real
  // call.
  NativeInferenceCall(authority_, profile_, download_id_, std::string(32, '0'), "x",
                      capacity_profiles_);
}

NativeInferenceCall NativeInferencePreparation::call(const std::string& job_id,
                                                     const std::string& text) const {
  // Asked on every call, since the authority may have changed after the preparation was made. The
  // constructor below then repeats its checks with the real job id and text.
  if (revalidate_() != true) {
    throw RazodAgentAuthorizationError("native candidate authority changed");
  }
  return NativeInferenceCall(authority_, profile_, download_id_, job_id, text, capacity_profiles_);
}

std::string NativeInferencePreparation::model_name() const {
  for (const auto& binding : authority_->model_bindings()) {
    // Artifact and revision must both match, as an artifact id alone could belong to a binding of
    // another revision.
    if (binding.artifact_id == profile_->fields().model_artifact_sha256 &&
        binding.revision == profile_->fields().model_revision) {
      return binding.repository;
    }
  }
  throw std::out_of_range("no model binding for the native profile");
}

// Hashes what identifies the prepared work. Job id, text and download id are not included, so
// calls from the same authority, profile and candidates share one fingerprint.
std::string NativeInferencePreparation::metadata_fingerprint() const {
  Json document = Json::object();
  document["format"] = Json("vellox-native-demand-metadata-v1");
  document["authority_sha256"] = Json(authority_->sha256());
  document["profile_sha256"] = Json(profile_->profile_sha256());
  document["artifact_sha256"] = Json(profile_->fields().model_artifact_sha256);
  if (!capacity_profiles_.empty())
    document["capacity_profile_sha256s"] = digests(capacity_profiles_);
  return base::sha256_hex(base::as_bytes(format::canonical_json(document)));
}

// ---- the stream ----

NativeStreamTerms NativeStreamTerms::of(const NativeInferenceCall& call) {
  // Copies what the stream needs, so the stream does not depend on the call staying alive. A call
  // without a download id is one whose model may first have to be acquired.
  return {.job_id = call.job_id(),
          .request_id = call.request_id(),
          .acquires_model = !call.download_id().has_value(),
          .profile = call.profile(),
          .capacity_profiles = call.capacity_profiles(),
          .acquisition_seconds = call.acquisition_seconds()};
}

NativeInferenceStream::NativeInferenceStream(
    std::unique_ptr<base::http_connection::Connection> connection, const NativeInferenceCall& call,
    Cancel cancel)
    : NativeInferenceStream(std::move(connection), NativeStreamTerms::of(call), std::move(cancel)) {
}

// Members are initialised in the order the class declares them, not in the order written here.
// call_ and clock_ must be declared before the members computed from them.
NativeInferenceStream::NativeInferenceStream(
    std::unique_ptr<base::http_connection::Connection> connection, NativeStreamTerms terms,
    Cancel cancel, Clock clock)
    : connection_(std::move(connection)),
      call_(std::move(terms)),
      cancel_(std::move(cancel)),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)),
      started_at_(clock_()),
      maximum_acquisition_seconds_(call_.acquisition_seconds),
      preparing_(call_.acquires_model),
      selected_profile_(call_.profile) {
  // With a download id the clock runs for execution at once: 120000 milliseconds give 120 + 60 =
  // 180 seconds from the start. Otherwise this first deadline covers acquisition only and is
  // replaced when execution begins.
  if (!call_.acquires_model) {
    deadline_ = started_at_ +
                static_cast<double>(call_.profile.fields().resources.max_runtime_millis) / 1000 +
                60;
  } else {
    deadline_ = started_at_ + static_cast<double>(maximum_acquisition_seconds_) +
                static_cast<double>(ACQUISITION_CLEANUP_SECONDS);
  }
}

NativeInferenceStream::~NativeInferenceStream() { close(); }

// A pass that never pulled has not begun the stream, so dropping it leaves the stream free for
// another pass.
NativeInferenceStream::Events::~Events() {
  // A pass left before its end closes the stream; nothing is cancelled by that alone.
  if (stream_ != nullptr && pulled_ && !finished_) stream_->close();
}

std::optional<NativeInferenceEvent> NativeInferenceStream::Events::next() {
  if (stream_ == nullptr || finished_) return std::nullopt;
  if (!pulled_) {
    // Must come before pulled_ is set. When begin refuses a second pass, that pass stays unpulled
    // and its destructor does not close the stream the first one is reading.
    stream_->begin();
    pulled_ = true;
  }
  std::optional<NativeInferenceEvent> event;
  try {
    event = stream_->pull();
  } catch (...) {
    // After a failure the pass is over: later calls return nothing instead of reading a closed
    // stream.
    finished_ = true;
    stream_->close();
    throw;
  }
  if (!event) finished_ = true;
  return event;
}

void NativeInferenceStream::begin() {
  {
    std::lock_guard lock(iteration_lock_);
    // The lock makes the test and the set one step, so of two threads starting together only one
    // gets through.
    if (started_) throw RazodAgentProtocolError("native stream can only be consumed once");
    started_ = true;
  }
  const auto& profile = call_.profile.fields();
  // A budget for all lines together. With 4096 output bytes and 256 output tokens it is 4096 * 8 +
  // 1280 * 512 = 688128 bytes.
  wire_limit_ = static_cast<std::uint64_t>(profile.resources.output_bytes) * 8 +
                static_cast<std::uint64_t>(profile.output_tokens + 1024) * 512;
  if (preparing_) {
    // Uses the same count of events, one for every five seconds plus one, that validate enforces
    // for "acquiring". 300 seconds allow 61 events. The two formulas belong together.
    wire_limit_ += static_cast<std::uint64_t>(maximum_acquisition_seconds_ / 5 + 1) *
                   MAX_ACQUISITION_EVENT_BYTES;
  }
}

std::string NativeInferenceStream::read(bool one_byte) {
  try {
    // Held for the whole read. close() takes the same lock before it releases the connection, so
    // the connection cannot vanish under a reader.
    std::lock_guard lock(response_lock_);
    // Asking for one byte more than allowed lets an overlong line come back too long, so that pull
    // can tell it from one of exactly the maximum size.
    return one_byte ? connection_->read_byte() : connection_->read_line(MAX_EVENT_BYTES + 1);
  } catch (const base::http_connection::IoError&) {
    std::throw_with_nested(RazodAgentUnavailableError("Common native stream is unavailable"));
  } catch (const base::http_connection::ProtocolError&) {
    // A local close can surface in the reader as a broken response, so closed_ decides whether to
    // report a closed stream or a malformed one.
    if (closed_) std::throw_with_nested(RazodAgentUnavailableError("native stream was closed"));
    std::throw_with_nested(RazodAgentProtocolError("Common native stream is malformed"));
  } catch (const base::http_connection::ClosedError&) {
    if (closed_) std::throw_with_nested(RazodAgentUnavailableError("native stream was closed"));
    std::throw_with_nested(RazodAgentProtocolError("Common native stream is malformed"));
  }
}

std::optional<NativeInferenceEvent> NativeInferenceStream::pull() {
  // Must be tested before closed_: the terminal event closes the stream as well, and a normal end
  // would otherwise be reported as an error.
  if (ended_) return std::nullopt;
  if (closed_) throw RazodAgentUnavailableError("native stream was closed");
  // Checked only between reads. A read that blocks is not interrupted by this deadline but depends
  // on the connection's own timeout.
  if (clock_() >= deadline_) {
    throw RazodAgentUnavailableError("native execution deadline elapsed");
  }
  const std::string line = read(false);
  wire_bytes_ += line.size();
  // A line without its newline means the stream broke off in the middle of an event. The total is
  // checked along with the single line, so many short lines cannot exceed the budget either.
  if (line.empty() || line.back() != '\n' || line.size() > MAX_EVENT_BYTES ||
      wire_bytes_ > wire_limit_) {
    throw RazodAgentProtocolError("native stream is incomplete or exceeds its limit");
  }
  // Counts lines read, so a lost, repeated or reordered event fails the sequence check in
  // validate.
  ++sequence_;
  NativeInferenceEvent event;
  try {
    event = validate(line, sequence_);
  } catch (const RazodAgentError&) {
    // Agent errors already have their final type. The handlers below turn parse errors, missing
    // keys and contract refusals into one protocol error with the cause nested.
    throw;
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(RazodAgentProtocolError("Common returned an invalid native event"));
  } catch (const std::out_of_range&) {
    std::throw_with_nested(RazodAgentProtocolError("Common returned an invalid native event"));
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(RazodAgentProtocolError("Common returned an invalid native event"));
  }
  if (event.kind == "complete" || event.kind == "error") {
    // An empty read is the end of the response. The terminal event is handed out only after this,
    // so a caller who sees "complete" knows that nothing followed it.
    if (!read(true).empty()) {
      throw RazodAgentProtocolError("native stream continues after its terminal");
    }
    done_ = true;
    ended_ = true;
    close();
  }
  return event;
}

// Checks the form of the line, its binding to this request, and then the kind against the current
// state. phase_ is 0 before prefill, 1 after it and 2 while generating, and never goes back.
// Limits come from selected_profile_, so a capacity selection has to be applied before the events
// it governs.
NativeInferenceEvent NativeInferenceStream::validate(const std::string& line,
                                                     std::int64_t sequence) {
  base::JsonReadOptions options;
  options.allow_nonfinite = true;  // read, then refused as inexact below
  // A repeated key is read and then fails the canonical comparison, as any other noncanonical
  // spelling does.
  options.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins;
  options.max_depth = 64;
  const Json document = base::parse_json(line, options);
  require_exact_numbers(document);
  static const std::set<std::string> top = {"format",   "version", "request_id",
                                            "sequence", "event",   "payload"};
  // is_object must come first, since keys_of needs an object. pull passes the line with its
  // newline, and the comparison covers it, so the canonical form has to end in one as well.
  if (!document.is_object() || keys_of(document) != top ||
      format::canonical_json(document) != line) {
    invalid("noncanonical native event");
  }
  const Json& kind_value = document.at("event");
  const Json& payload = document.at("payload");
  // Request id and sequence tie the event to this call and this position, so an event meant for
  // another request is refused even when well formed.
  if (document.at("format") != Json("vellox-native-inference-event") ||
      !detail::integer(document.at("version"), 1, 1) ||
      document.at("request_id") != Json(call_.request_id) ||
      !detail::integer(document.at("sequence"), sequence, sequence) || !kind_value.is_string() ||
      !payload.is_object()) {
    invalid("native event binding mismatch");
  }
  const std::string kind(kind_value.as_string_view());
  const std::set<std::string> payload_keys = keys_of(payload);
  const auto& capacity = call_.capacity_profiles;

  if (kind == "capacity_selected") {
    // A selection is valid only if candidates were offered, only once, and only before execution
    // starts.
    if (capacity.empty() || capacity_selected_ || execution_started_ ||
        payload_keys != std::set<std::string>{"profile_sha256", "rejected_profiles"}) {
      invalid("invalid native capacity selection");
    }
    // The main profile comes first and the candidates follow in the order sent. The position found
    // here decides which profiles must be listed as rejected.
    std::vector<const ExecutionProfileV1*> candidates = {&call_.profile};
    for (const auto& profile : capacity) candidates.push_back(&profile);
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (payload.at("profile_sha256") == Json(candidates[i]->profile_sha256())) {
        index = i;
        break;
      }
    }
    if (!index) invalid("invalid native capacity selection");
    // Every profile before the chosen one must be listed, in order. Choosing index 2 requires the
    // digests of 0 and 1; choosing the main profile requires an empty list.
    Json rejected = Json::array();
    for (std::size_t i = 0; i < *index; ++i) {
      rejected.as_array().push_back(Json(candidates[i]->profile_sha256()));
    }
    if (payload.at("rejected_profiles") != rejected) {
      invalid("native capacity selection omitted admission attempts");
    }
    // From here on the token, byte and run-time limits are those of the chosen profile.
    selected_profile_ = *candidates[*index];
    capacity_selected_ = true;
  } else if (is_execution_kind(kind) && !capacity.empty() && !capacity_selected_) {
    // This branch stands before the ones for each execution kind, so work cannot begin under the
    // main profile's limits while a selection is still due.
    invalid("native execution omitted its capacity selection");
  } else if (kind == "acquiring" && preparing_ && phase_ == 0) {
    const Json* maximum = payload.find("maximum_seconds");
    // The key set is tested first because find gives null for a missing key, and the range before
    // the value is unpacked. The bound must be the minimum or this call's own maximum, and later
    // events must repeat the first one.
    if (payload_keys != std::set<std::string>{"maximum_seconds"} ||
        !detail::integer(*maximum, MIN_ACQUISITION_SECONDS, maximum_acquisition_seconds_) ||
        (*maximum->to_int64() != MIN_ACQUISITION_SECONDS &&
         *maximum->to_int64() != maximum_acquisition_seconds_) ||
        (announced_acquisition_seconds_ &&
         *announced_acquisition_seconds_ != *maximum->to_int64()) ||
        line.size() > MAX_ACQUISITION_EVENT_BYTES) {
      invalid("invalid acquisition bound");
    }
    announced_acquisition_seconds_ = *maximum->to_int64();
    // Counted from the start of the stream, not from now, so repeated "acquiring" events do not
    // extend the wait.
    deadline_ = started_at_ + static_cast<double>(*announced_acquisition_seconds_) +
                static_cast<double>(ACQUISITION_CLEANUP_SECONDS);
    ++acquisition_events_;
    if (acquisition_events_ > *announced_acquisition_seconds_ / 5 + 1) {
      invalid("too many acquisition events");
    }
  } else if (kind == "loading" && phase_ == 0 && payload_keys.empty()) {
  } else if (kind == "prefill" && phase_ == 0 && payload_keys.empty()) {
    // Reached once, since it needs phase 0. "loading" leaves the phase alone, so it may be
    // repeated before prefill or be missing altogether.
    phase_ = 1;
  } else if (kind == "generating" && phase_ == 1 && payload_keys.empty()) {
    phase_ = 2;
  } else if (kind == "token" && phase_ == 2 && payload_keys == std::set<std::string>{"text"}) {
    const Json& text = payload.at("text");
    if (!text.is_string() || text.as_string_view().empty() ||
        text.as_string_view().find('\0') != std::string_view::npos) {
      invalid("invalid native token");
    }
    const std::string_view bytes = text.as_string_view();
    ++tokens_;
    output_bytes_ += static_cast<std::int64_t>(bytes.size());
    // Tested after adding, so reaching a limit exactly is allowed and only going beyond it fails.
    if (tokens_ > selected_profile_.fields().output_tokens ||
        output_bytes_ > selected_profile_.fields().resources.output_bytes) {
      invalid("native output exceeds the approved profile");
    }
    // Covers the text of every accepted token event in order; the terminal's output_sha256 is
    // compared with it.
    digest_.update(base::as_bytes(bytes));
  } else if (kind == "complete") {
    complete(payload);
  } else if (kind == "error" && payload_keys == std::set<std::string>{"code"}) {
    const Json& code = payload.at("code");
    // An error may end the stream in any phase and without usage figures, but only with a known
    // code.
    if (!code.is_string() || std::find(ERROR_CODES.begin(), ERROR_CODES.end(),
                                       code.as_string_view()) == ERROR_CODES.end()) {
      invalid("unknown native error");
    }
  } else {
    invalid("invalid native execution sequence");
  }

  if (is_execution_kind(kind)) execution_started_ = true;
  // The first "loading" or "prefill" ends acquisition. Clearing preparing_ shuts out further
  // "acquiring" events, and the deadline restarts from now with the selected profile's run time,
  // so time spent fetching the model is not taken from execution.
  if ((kind == "loading" || kind == "prefill") && preparing_) {
    preparing_ = false;
    deadline_ =
        clock_() +
        static_cast<double>(selected_profile_.fields().resources.max_runtime_millis) / 1000 + 60;
  }
  // document is local to this method, so the event gets its own shared copy of the payload.
  return NativeInferenceEvent{.job_id = call_.job_id,
                              .sequence = sequence,
                              .kind = kind,
                              .payload = std::make_shared<const Json>(payload)};
}

// Checks the terminal's figures against what the stream itself observed. Each part of mismatch
// guards the next, so the order of the conditions matters.
void NativeInferenceStream::complete(const Json& payload) {
  static const std::set<std::string> keys = {
      "output_sha256",          "stop_reason",  "cancelled", "output_tokens", "output_bytes",
      "rendered_prompt_sha256", "prompt_tokens"};
  if (keys_of(payload) != keys) invalid("invalid native terminal");
  const auto& profile = selected_profile_.fields();
  const Json& prompt_tokens = payload.at("prompt_tokens");
  const Json& output_tokens = payload.at("output_tokens");
  const Json& cancelled = payload.at("cancelled");
  const Json& stop_reason = payload.at("stop_reason");
  // A terminal needs at least prefill. The reported tokens may exceed the token events seen but
  // not fall below them: after 3 events and with a limit of 256, values from 3 to 256 pass.
  bool mismatch = phase_ == 0 ||
                  !detail::integer(prompt_tokens, 1, profile.resources.context_tokens) ||
                  !detail::integer(output_tokens, tokens_, profile.output_tokens);
  // Only now are both counts known to be integers in range, so unpacking them is valid.
  if (!mismatch) {
    // A profile with the rolling output limit is charged a fixed reserve, others the tokens
    // actually produced. With a context of 4096 and a prompt of 4000, 96 output tokens pass and 97
    // fail.
    const std::int64_t allowance = profile.output_tokens == planning::ROLLING_OUTPUT_TOKENS
                                       ? planning::ROLLING_CONTEXT_RESERVE
                                       : *output_tokens.to_int64();
    mismatch = *prompt_tokens.to_int64() + allowance > profile.resources.context_tokens;
  }
  // Finishing a copy leaves the running digest itself unfinished.
  const std::string observed = digest_.copy().finish_hex();
  const bool cancelled_stop = stop_reason == Json("cancelled");
  // is_bool must stand before as_bool in this chain. The flag and the stop reason have to agree:
  // cancelled is true exactly when the reason is "cancelled".
  mismatch = mismatch ||
             !detail::integer(payload.at("output_bytes"), output_bytes_, output_bytes_) ||
             payload.at("output_sha256") != Json(observed) || !cancelled.is_bool() ||
             !(stop_reason == Json("output_limit") || stop_reason == Json("end_of_generation") ||
               cancelled_stop) ||
             cancelled.as_bool() != cancelled_stop;
  // A run that was not cancelled must have reached generation and produced output. A cancelled one
  // may end right after prefill with nothing.
  if (!mismatch && !cancelled_stop) {
    mismatch = phase_ != 2 || *output_tokens.to_int64() == 0 || output_bytes_ == 0;
  }
  if (mismatch) invalid("native usage or output mismatch");
  // The stream never sees the rendered prompt, so this digest has nothing here to be compared with
  // and only goes through the contract check.
  contracts::detail::sha256(payload.at("rendered_prompt_sha256"), "rendered_prompt_sha256");
}

bool NativeInferenceStream::cancel() {
  std::lock_guard lock(cancel_lock_);
  if (done_ || closed_) return false;
  // An accepted cancellation is remembered and not sent again, while a refused one may be retried.
  // The lock is held during the request, so two threads do not both send it.
  if (!cancel_accepted_) cancel_accepted_ = cancel_();
  return cancel_accepted_;
}

void NativeInferenceStream::close() noexcept {
  // Only the first close touches the socket, so no later one can shut down a descriptor number
  // the system has given out again.
  if (closed_.exchange(true)) return;
  // Comes before the lock on purpose: a blocked reader holds response_lock_, and shutting the
  // socket down makes its read return. Locking first would wait until that read ended by itself.
  if (connection_) connection_->shutdown();
  std::lock_guard lock(response_lock_);
  if (connection_) {
    connection_->close_response();
    connection_->close();
  }
}

// ---- admission ----

std::shared_ptr<NativeInferenceStream> open_native_inference(
    const std::shared_ptr<NativeAdmissionClient>& client, const NativeInferenceCall& given) {
  // Rebuilding the call from its parts runs every constructor check again just before it is sent.
  NativeInferenceCall call(given.authority(), given.profile(), given.download_id(), given.job_id(),
                           given.text(), given.capacity_profiles());
  const std::string body = format::canonical_json(call.document());
  // Measured on the encoded document, which can be longer than the text: a line break takes two
  // bytes once escaped in JSON.
  if (body.size() > MAX_NATIVE_REQUEST_BYTES) {
    throw InferenceContractError("native request exceeds Common's HTTP bound");
  }
  // Held through the whole admission and released on return. Events are read without it, so a
  // cancellation can take it while the stream is running.
  std::lock_guard lock(client->request_lock());
  const std::optional<std::string> member_session = client->ai_member_session();
  if (!member_session) {
    throw RazodAgentAuthorizationError("current AI member session is unavailable");
  }
  std::unique_ptr<base::http_connection::Connection> connection;
  try {
    connection = std::make_unique<base::http_connection::Connection>(
        client->host(), client->port(), NATIVE_ADMISSION_RESPONSE_SECONDS);
  } catch (const base::http_connection::IoError&) {
    std::throw_with_nested(RazodAgentUnavailableError("Common native execution is unavailable"));
  }
  try {
    connection->send("POST", "/razod/v2/inference/run",
                     {{"Accept", "application/x-ndjson"},
                      {"Content-Type", "application/json"},
                      {"X-Vellox-Razod-Session", client->session_token()},
                      {"X-Vellox-Product", "ai"},
                      {"X-Vellox-Member-Session", *member_session}},
                     body);
    connection->read_head();
    const int status = connection->status();
    if (status == 401 || status == 403) {
      throw RazodAgentAuthorizationError("Common rejected the native member session");
    }
    // A conflict gets its own type, so a caller can tell a busy or changed service from an
    // unreachable one.
    if (status == 409) throw NativeInferenceConflict("Common native admission changed or is busy");
    if (status != 200) throw RazodAgentUnavailableError("Common native execution is unavailable");

    std::set<std::string> seen;
    bool repeated = false;
    for (const auto& [name, value] : connection->headers()) {
      // Header names ignore case in HTTP, so "Cache-Control" and "cache-control" count as a
      // repeat. Repeats are refused because the lookups below expect a single value.
      std::string folded = name;
      std::transform(folded.begin(), folded.end(), folded.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      repeated = repeated || !seen.insert(folded).second;
    }
    const auto content_type = connection->header("content-type");
    const auto cache_control = connection->header("cache-control");
    const auto transfer_encoding = connection->header("transfer-encoding");
    const auto content_length = connection->header("content-length");
    // The body may be chunked or have a length, or neither, but not both. A length must consist of
    // digits with at least one that is not zero, so "0" and "00" are refused.
    const bool refused =
        connection->socket() < 0 || repeated || content_type != "application/x-ndjson" ||
        cache_control != "no-store" || connection->header("content-encoding").has_value() ||
        (transfer_encoding && *transfer_encoding != "chunked") ||
        (content_length && transfer_encoding) ||
        (content_length && (content_length->empty() ||
                            content_length->find_first_not_of("0123456789") != std::string::npos ||
                            content_length->find_first_not_of('0') == std::string::npos));
    if (refused) throw RazodAgentProtocolError("Common native response headers are invalid");

    // Replaces the admission timeout. A run time of 30000 milliseconds gives 31 seconds, and one
    // of 120000 is capped at 60.
    const double stream_timeout = std::min(
        60.0, static_cast<double>(call.profile().fields().resources.max_runtime_millis) / 1000 + 1);
    connection->set_timeout(stream_timeout);
    const std::string request_id = call.request_id();
    // Owns a share of the client and a copy of the id, because the stream calls it long after this
    // function has returned.
    NativeInferenceStream::Cancel cancel = [client, request_id]() {
      base::Json reply;
      {
        std::lock_guard cancel_lock(client->request_lock());
        // Without a member session nothing is sent. The result is a plain refusal, so cancel() can
        // be tried again later.
        if (!client->ai_member_session()) return false;
        base::Json document = base::Json::object();
        document["format"] = base::Json("vellox-native-inference-cancel");
        document["version"] = base::Json(std::int64_t{1});
        document["request_id"] = base::Json(request_id);
        reply = client->native_cancel_request(document);
      }
      base::Json expected = base::Json::object();
      expected["accepted"] = base::Json(true);
      expected["format"] = base::Json("vellox-native-inference-cancellation");
      expected["request_id"] = base::Json(request_id);
      expected["version"] = base::Json(std::int64_t{1});
      const base::Json* version = reply.find("version");
      const base::Json* accepted = reply.find("accepted");
      // The type checks stand beside the equality so that version has to be an integer and
      // accepted a boolean, whatever the comparison treats as equal.
      if (reply != expected || version == nullptr || !version->is_integer() ||
          accepted == nullptr || !accepted->is_bool()) {
        throw RazodAgentProtocolError("native cancellation was not acknowledged");
      }
      return true;
    };
    return std::make_shared<NativeInferenceStream>(std::move(connection), call, std::move(cancel));
  } catch (const RazodAgentError&) {
    // Refusals raised above already have the right type, so they pass unchanged once the
    // connection is closed. The handlers below do the same closing and then translate.
    connection->shutdown();
    connection->close();
    throw;
  } catch (const base::http_connection::IoError&) {
    connection->shutdown();
    connection->close();
    std::throw_with_nested(RazodAgentUnavailableError("Common native execution is unavailable"));
  } catch (const base::http_connection::ProtocolError&) {
    connection->shutdown();
    connection->close();
    std::throw_with_nested(RazodAgentProtocolError("Common native response is malformed"));
  } catch (const std::invalid_argument&) {
    connection->shutdown();
    connection->close();
    std::throw_with_nested(RazodAgentProtocolError("Common native response is malformed"));
  } catch (const std::logic_error&) {
    connection->shutdown();
    connection->close();
    std::throw_with_nested(RazodAgentProtocolError("Common native response is malformed"));
  }
}

}  // namespace vellox::inference::common_native
