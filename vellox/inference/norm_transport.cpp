/*
 * Prepares a norm comparison for another process and checks what comes back. The
 * PreparedNormTransport constructor matches the outputs to the profile's samples and fixes one
 * canonical request document with its digest; write_request sends that document and the payloads;
 * read_observation rebuilds the expected answer from the same members and compares. The detail
 * functions move bytes over streams that may transfer less than asked, and encode control
 * documents. The permission callback is asked again between steps, so work stops soon after it is
 * withdrawn.
 */
#include "vellox/inference/norm_transport.hpp"

#include <map>
#include <set>
#include <utility>

#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::inference::norm_transport {

using norm_profile::InferenceNormError;
using norm_profile::NormSampleBinding;

namespace detail {

namespace {
// Deeper control values count as unencodable instead of exhausting the stack.
constexpr std::size_t MAX_DEPTH = 64;

// Tells if a value may go into a control document: no floats, and integers only from 0 to
// MAX_SAFE. The root has depth 0, so a value at depth 64 passes and one at 65 throws. In
// control_bytes, a false result and the throw both end as control_invalid.
bool safe_at(const base::Json& value, std::size_t depth) {
  if (depth > MAX_DEPTH) throw InferenceNormTransportError("control_invalid");
  switch (value.kind()) {
    case base::JsonKind::Null:
    case base::JsonKind::Bool:
    case base::JsonKind::String:
      return true;
    case base::JsonKind::Integer: {
      const std::optional<std::int64_t> number = value.to_int64();
      return number && *number >= 0 && *number <= MAX_SAFE;
    }
    case base::JsonKind::Float:
      return false;
    case base::JsonKind::Array:
      for (const base::Json& element : value.as_array()) {
        if (!safe_at(element, depth + 1)) return false;
      }
      return true;
    case base::JsonKind::Object:
      for (const auto& member : value.as_object()) {
        if (!safe_at(member.value, depth + 1)) return false;
      }
      return true;
  }
  return false;
}
}  // namespace

// The short code gets the transport prefix, so io becomes inference_norm_transport_io. norm_error
// below raises InferenceNormError with the shorter prefix instead.
void fail(std::string_view short_code) { throw InferenceNormTransportError(short_code); }

void require_permission(const Permission& permitted) {
  // An empty callback throws std::bad_function_call, which passes as the callback's own failure.
  if (!permitted()) throw InferenceNormError("inference_norm_permission_withdrawn");
}

bool digest(const base::Json& value) noexcept { return format::is_digest(value); }

bool safe(const base::Json& value) { return safe_at(value, 0); }

// Gives the one byte form used for sending, hashing and comparing. An unsafe value leaves encoded
// empty, so it fails the same size check as an oversized one: 1 to MAX_CONTROL bytes pass.
std::string control_bytes(const base::Json& value) {
  std::string encoded;
  try {
    if (safe(value)) encoded = format::canonical_json(value);
  } catch (const std::exception&) {
    fail("control_invalid");
  }
  if (encoded.empty() || encoded.size() > MAX_CONTROL) fail("control_invalid");
  return encoded;
}

// Collects exactly count bytes from however many pieces the stream gives. For 70000 bytes the
// first read asks for 65536; if all arrive, the next asks for 4464. Permission is checked on both
// sides of each read, since a read may take long. A count of 0 never touches the stream.
std::string read_exact(NormReadStream& stream, std::size_t count, const Permission& permitted) {
  require_permission(permitted);
  std::string buffer(count, '\0');
  std::size_t offset = 0;
  while (offset < count) {
    require_permission(permitted);
    const std::size_t limit = std::min(CHUNK_BYTES, count - offset);
    std::optional<std::string> piece;
    try {
      piece = stream.read(limit);
    } catch (const StreamInterrupted&) {
      continue;
    } catch (const StreamIoError&) {
      fail("io");
    }
    require_permission(permitted);
    // No data ready, an early end and too many bytes are all failures. Without this check an empty
    // piece would make the loop spin, and an oversized one could grow the buffer past count.
    if (!piece || piece->empty() || piece->size() > limit) fail("io");
    buffer.replace(offset, piece->size(), *piece);
    offset += piece->size();
  }
  require_permission(permitted);
  return buffer;
}

base::Json read_frame(NormReadStream& stream, const Permission& permitted) {
  const std::string length = read_exact(stream, 4, permitted);
  std::uint32_t size = 0;
  // The high byte comes first: 00 01 00 00 gives 65536. The unsigned cast keeps bytes from 0x80 up
  // from being sign-extended and spoiling the higher bits.
  for (char byte : length) size = (size << 8) | static_cast<std::uint8_t>(byte);
  // Checked before read_exact allocates a buffer of this size, so a false length cannot ask for up
  // to 4 GiB.
  if (size < 1 || size > MAX_CONTROL) fail("control_invalid");
  const std::string raw = read_exact(stream, size, permitted);
  base::Json value;
  try {
    value = base::parse_json(raw, {.max_bytes = MAX_CONTROL, .max_depth = MAX_DEPTH});
  } catch (const std::exception&) {
    fail("control_invalid");
  }
  // Encoding the parsed value again must give the received bytes; any other spelling of the same
  // value is refused.
  if (control_bytes(value) != raw) fail("control_invalid");
  require_permission(permitted);
  return value;
}

// Asks for one more byte and expects the end of the stream instead. A real byte is trailing data
// and gives control_invalid, while no data ready gives io, because the end is then not proved.
void require_end(NormReadStream& stream, const Permission& permitted) {
  std::optional<std::string> piece;
  while (true) {
    require_permission(permitted);
    try {
      piece = stream.read(1);
      break;
    } catch (const StreamInterrupted&) {
      continue;
    } catch (const StreamIoError&) {
      fail("io");
    }
  }
  require_permission(permitted);
  if (!piece) fail("io");
  if (!piece->empty()) fail("control_invalid");
}

// Offers up to CHUNK_BYTES at a time and moves on only by what was taken: if 1000 of 65536 bytes
// go out, the next piece starts at offset 1000. After an interruption the same piece is offered
// again.
void write_chunks(NormWriteStream& stream, std::string_view raw, const Permission& permitted) {
  std::size_t offset = 0;
  while (offset < raw.size()) {
    require_permission(permitted);
    const std::string_view piece = raw.substr(offset, CHUNK_BYTES);
    std::optional<std::size_t> taken;
    try {
      taken = stream.write(piece);
    } catch (const StreamInterrupted&) {
      continue;
    } catch (const StreamIoError&) {
      fail("io");
    }
    require_permission(permitted);
    if (!taken || *taken < 1 || *taken > piece.size()) fail("io");
    offset += *taken;
  }
  require_permission(permitted);
}

std::string chunked_sha256(std::string_view raw, const Permission& permitted) {
  base::Sha256 state;
  for (std::size_t offset = 0; offset < raw.size(); offset += CHUNK_BYTES) {
    require_permission(permitted);
    state.update(base::as_bytes(raw.substr(offset, CHUNK_BYTES)));
  }
  require_permission(permitted);
  return state.finish_hex();
}

}  // namespace detail

using detail::fail;
using detail::require_permission;

namespace {

[[noreturn]] void norm_error(std::string_view short_code) {
  throw InferenceNormError("inference_norm_" + std::string(short_code));
}

base::Json selection_json(const NormComparisonSelection& context) {
  base::Json out = base::Json::object();
  out["job_id"] = context.job_id;
  out["execution_spec_sha256"] = context.execution_spec_sha256;
  out["output_contract_sha256"] = context.output_contract_sha256;
  out["input_root_sha256"] = context.input_root_sha256;
  out["model_profile_sha256"] = context.model_profile_sha256;
  out["target_pack_manifest_sha256"] = context.target_pack_manifest_sha256;
  out["producer_runner_revision_sha256"] = context.producer_runner_revision_sha256;
  out["consumer_revision_sha256"] = context.consumer_revision_sha256;
  out["producer_platform"] = context.producer_platform;
  out["requester_platform"] = context.requester_platform;
  return out;
}

// Puts the lowest byte last, the order read_frame expects: 131072 becomes 00 02 00 00. Four bytes
// are enough because control_bytes has capped the document at MAX_CONTROL.
std::string big_endian_length(std::size_t size) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(size & 0xff);
    size >>= 8;
  }
  return out;
}

}  // namespace

// The comma expression asks for permission before the profile is parsed again from its document.
// The comparison that follows then catches a caller's profile whose fields do not agree with that
// document.
PreparedNormTransport::PreparedNormTransport(const ProposedNormProfile& profile,
                                             NormComparisonSelection context,
                                             const std::vector<NormOutputBinding>& outputs,
                                             Permission continue_permitted)
    : profile_((require_permission(continue_permitted),
                ProposedNormProfile::from_bytes(profile.document))),
      context_(std::move(context)) {
  if (!(profile_ == profile)) norm_error("profile_invalid");
  norm_consumer::detail::select(profile_, context_);
  if (outputs.size() != profile_.samples.size()) norm_error("coverage_mismatch");

  // Holds the input and reference ids and, as they pass, the output ids, so an output cannot reuse
  // an object id seen before. The views point into profile_ and outputs, which both outlive this
  // set.
  std::set<std::string_view> ids;
  for (const NormSampleBinding& sample : profile_.samples) {
    ids.insert(sample.input_object_id);
    ids.insert(sample.reference_object_id);
  }
  std::map<std::string_view, const NormOutputBinding*> bound;
  for (const NormOutputBinding& binding : outputs) {
    require_permission(continue_permitted);
    if (!format::is_digest(binding.sample_id) || !format::is_digest(binding.output_object_id) ||
        bound.contains(binding.sample_id) || ids.contains(binding.output_object_id)) {
      norm_error("coverage_mismatch");
    }
    if (binding.plaintext_bytes < 1 || !format::is_digest(binding.plaintext_sha256)) {
      norm_error("object_mismatch");
    }
    bound.emplace(binding.sample_id, &binding);
    ids.insert(binding.output_object_id);
  }
  // Equal counts, distinct sample ids and a match for each sample make the pairing one to one. The
  // outputs may arrive in any order; following the samples here makes outputs_[i] belong to
  // samples[i], which write_request relies on.
  for (const NormSampleBinding& sample : profile_.samples) {
    const auto found = bound.find(sample.sample_id);
    if (found == bound.end()) norm_error("coverage_mismatch");
    if (found->second->plaintext_bytes > sample.maximum_output_bytes) {
      norm_error("object_mismatch");
    }
    outputs_.push_back(*found->second);
  }
  permitted_ = std::move(continue_permitted);

  base::Json request = base::Json::object();
  request["format"] = REQUEST_FORMAT;
  request["version"] = 1;
  base::Json listed = base::Json::array();
  for (const NormOutputBinding& binding : outputs_) {
    base::Json entry = base::Json::object();
    entry["output_object_id"] = binding.output_object_id;
    entry["plaintext_bytes"] = binding.plaintext_bytes;
    entry["plaintext_sha256"] = binding.plaintext_sha256;
    entry["sample_id"] = binding.sample_id;
    listed.as_array().push_back(std::move(entry));
  }
  request["outputs"] = std::move(listed);
  request["profile"] = base::parse_json(profile_.document);
  request["selection"] = selection_json(context_);
  document_ = detail::control_bytes(request);
  // Covers the document without its length prefix; read_observation expects this digest back.
  sha256_ = format::sha256_bytes(document_);
  require_permission(permitted_);
}

// The checks fill ordered with pointers first, so a bad payload is found while the stream is still
// untouched. A stream failure after that can leave a partial request behind. The objects may be
// given in any order.
void PreparedNormTransport::write_request(NormWriteStream& stream,
                                          const std::vector<NormOriginalObjects>& objects) const {
  require_permission(permitted_);
  if (objects.size() != profile_.samples.size()) norm_error("coverage_mismatch");
  std::map<std::string_view, const NormOriginalObjects*> by_id;
  for (const NormOriginalObjects& element : objects) {
    if (!format::is_digest(element.sample_id) || by_id.contains(element.sample_id)) {
      norm_error("coverage_mismatch");
    }
    by_id.emplace(element.sample_id, &element);
  }
  std::vector<const NormOriginalObjects*> ordered;
  for (std::size_t i = 0; i < profile_.samples.size(); ++i) {
    const NormSampleBinding& sample = profile_.samples[i];
    const NormOutputBinding& binding = outputs_[i];
    const auto found = by_id.find(sample.sample_id);
    if (found == by_id.end()) norm_error("coverage_mismatch");
    const NormOriginalObjects& item = *found->second;
    require_permission(permitted_);
    if (item.input_object_id != sample.input_object_id ||
        item.reference_object_id != sample.reference_object_id ||
        item.output_object_id != binding.output_object_id ||
        static_cast<std::int64_t>(item.input_payload.size()) != sample.input_plaintext_bytes ||
        static_cast<std::int64_t>(item.reference_payload.size()) !=
            sample.reference_plaintext_bytes ||
        static_cast<std::int64_t>(item.output_payload.size()) != binding.plaintext_bytes) {
      norm_error("object_mismatch");
    }
    if (detail::chunked_sha256(item.input_payload, permitted_) != sample.input_plaintext_sha256 ||
        detail::chunked_sha256(item.reference_payload, permitted_) !=
            sample.reference_plaintext_sha256) {
      norm_error("reference_mismatch");
    }
    if (detail::chunked_sha256(item.output_payload, permitted_) != binding.plaintext_sha256) {
      fail("object_mismatch");
    }
    ordered.push_back(&item);
  }
  require_permission(permitted_);
  detail::write_chunks(stream, big_endian_length(document_.size()), permitted_);
  detail::write_chunks(stream, document_, permitted_);
  // Payloads carry no length of their own; their sizes stand in the request document. This order,
  // by sample and then input, reference, output, is therefore part of the format.
  for (const NormOriginalObjects* item : ordered) {
    detail::write_chunks(stream, item->input_payload, permitted_);
    detail::write_chunks(stream, item->reference_payload, permitted_);
    detail::write_chunks(stream, item->output_payload, permitted_);
  }
  require_permission(permitted_);
  try {
    stream.flush();
  } catch (const StreamIoError&) {
    fail("io");
  } catch (const std::invalid_argument&) {
    fail("io");
  }
  require_permission(permitted_);
}

// The observed errors are the one part the request does not determine. They are range-checked and
// copied into an otherwise locally built document, and both documents must then encode to the same
// bytes.
base::Json PreparedNormTransport::read_observation(NormReadStream& stream) const {
  base::Json value = detail::read_frame(stream, permitted_);
  detail::require_end(stream, permitted_);

  std::vector<std::string> sample_ids, object_ids, digests;
  std::vector<std::int64_t> sizes;
  for (const NormOutputBinding& binding : outputs_) {
    sample_ids.push_back(binding.sample_id);
    object_ids.push_back(binding.output_object_id);
    sizes.push_back(binding.plaintext_bytes);
    digests.push_back(binding.plaintext_sha256);
  }
  const std::string inventory_sha256 =
      norm_consumer::detail::output_inventory_sha256(sample_ids, object_ids, sizes, digests);

  const base::Json* comparison = value.is_object() ? value.find("comparison") : nullptr;
  const base::Json* peaks =
      comparison != nullptr && comparison->is_object() ? comparison->find("peaks") : nullptr;
  if (peaks == nullptr || !peaks->is_array() || peaks->size() != profile_.metrics.size()) {
    fail("observation_invalid");
  }
  base::Json expected_peaks = base::Json::array();
  for (std::size_t i = 0; i < profile_.metrics.size(); ++i) {
    require_permission(permitted_);
    const norm_profile::NormMetricCriterion& criterion = profile_.metrics[i];
    const base::Json& element = peaks->as_array()[i];
    const base::Json* observed = element.is_object() ? element.find("observed_error_ppm") : nullptr;
    const std::optional<std::int64_t> number =
        observed != nullptr && observed->is_integer() ? observed->to_int64() : std::nullopt;
    // An error above the declared maximum makes the whole observation invalid: with a maximum of
    // 5000, 5000 passes and 5001 does not.
    if (!number || *number < 0 || *number > criterion.maximum_error_ppm) {
      fail("observation_invalid");
    }
    base::Json peak = base::Json::object();
    peak["name"] = criterion.name;
    peak["algorithm_id"] = criterion.algorithm_id;
    peak["observed_error_ppm"] = *number;
    peak["declared_maximum_error_ppm"] = criterion.maximum_error_ppm;
    expected_peaks.as_array().push_back(std::move(peak));
  }
  base::Json expected_comparison = base::Json::object();
  expected_comparison["job_id"] = context_.job_id;
  expected_comparison["execution_spec_sha256"] = context_.execution_spec_sha256;
  expected_comparison["output_contract_sha256"] = profile_.sha256;
  expected_comparison["input_root_sha256"] = profile_.input_root_sha256;
  expected_comparison["sample_coverage_sha256"] = profile_.sample_coverage_sha256;
  expected_comparison["reference_inventory_sha256"] = profile_.reference_inventory_sha256;
  expected_comparison["observed_output_inventory_sha256"] = inventory_sha256;
  expected_comparison["sample_count"] = static_cast<std::int64_t>(profile_.samples.size());
  expected_comparison["peaks"] = std::move(expected_peaks);
  base::Json expected = base::Json::object();
  expected["format"] = OBSERVATION_FORMAT;
  expected["version"] = 1;
  expected["request_sha256"] = sha256_;
  expected["comparison"] = std::move(expected_comparison);
  // Comparing whole encodings also refuses additional members, wrong types and an answer that
  // names another request's digest.
  if (detail::control_bytes(value) != detail::control_bytes(expected)) {
    fail("observation_invalid");
  }
  require_permission(permitted_);
  return value;
}

}  // namespace vellox::inference::norm_transport
