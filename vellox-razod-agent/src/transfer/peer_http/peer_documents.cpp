/*
 * Converts the peer documents to canonical bytes and back, accepting only bytes that this same
 * writer would produce. On the way out, to_json builds a JSON value and canonical_document writes
 * it within the size limit. On the way in, the parse functions share parse_canonical, which checks
 * the raw value, has the type's read build the record, then writes that record again for
 * comparison. A refusal is a plain nullopt at each stage, with no reason attached.
 */
#include "vellox-razod-agent/src/transfer/peer_http/peer_documents.hpp"

#include <utility>

#include "vellox-razod-agent/src/documents/transport/document.hpp"

namespace vellox_razod_agent::peer_http {
namespace {

namespace document = transport::document;

// The five steps every received document passes: bounded, one JSON value, canonical as a value,
// readable as the record, canonical as the record.
template <typename Document>
std::optional<Document> parse_canonical(std::string_view bytes) {
  // Checked first, so an oversized body is never parsed. Exactly 1,048,576 bytes still pass.
  if (bytes.size() > MAX_PEER_DOCUMENT_BYTES) return std::nullopt;
  const std::optional<base::Json> value = document::read_one_value(bytes);
  if (!value) return std::nullopt;
  const std::optional<std::string> canonical = canonical_document(*value);
  // Comparing bytes catches every difference of spelling at once: an extra space, a missing final
  // line feed, or "version" placed before "format".
  if (!canonical || *canonical != bytes) return std::nullopt;
  std::optional<Document> typed = Document::read(*value);
  if (!typed) return std::nullopt;
  // Writing the typed record shows that read neither lost nor altered anything, since any such
  // change would give other bytes.
  const std::optional<std::string> again = canonical_document(*typed);
  if (!again || *again != bytes) return std::nullopt;
  return typed;
}

}  // namespace

base::Json ProbeRequest::to_json() const {
  base::Json out = base::Json::object();
  // The order of these assignments is not the order on the wire, where the keys are sorted:
  // format, revision_id, transport_ids, version.
  out["format"] = format;
  out["version"] = version;
  out["revision_id"] = revision_id;
  out["transport_ids"] = document::string_array(transport_ids);
  return out;
}

std::optional<ProbeRequest> ProbeRequest::read(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  // The numbers given to get below are positions in this list, so a member added or moved here
  // must be moved there too.
  const auto record =
      document::Record::open(value, {{"format"}, {"version"}, {"revision_id"}, {"transport_ids"}});
  if (!record) return std::nullopt;
  auto format = document::read_string(record->get(0));
  auto version = document::read_u64(record->get(1));
  auto revision_id = document::read_string(record->get(2));
  auto transport_ids = document::read_strings(record->get(3));
  if (!format || !version || !revision_id || !transport_ids) return std::nullopt;
  // Filled by position: format and revision_id are both strings, so swapping fields in the struct
  // would still compile but mix them up.
  return ProbeRequest{std::move(*format), *version, std::move(*revision_id),
                      std::move(*transport_ids)};
}

base::Json ProbeResponse::to_json() const {
  base::Json out = base::Json::object();
  out["format"] = format;
  out["version"] = version;
  out["revision_id"] = revision_id;
  base::JsonArray items;
  items.reserve(presence.size());
  // Iterating a vector<bool> yields proxy objects; the bool loop variable makes each one a real
  // bool before it becomes JSON.
  for (const bool present : presence) items.emplace_back(present);
  out["presence"] = base::Json(std::move(items));
  return out;
}

std::optional<ProbeResponse> ProbeResponse::read(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto record =
      document::Record::open(value, {{"format"}, {"version"}, {"revision_id"}, {"presence"}});
  if (!record) return std::nullopt;
  auto format = document::read_string(record->get(0));
  auto version = document::read_u64(record->get(1));
  auto revision_id = document::read_string(record->get(2));
  const base::Json* presence = record->get(3);
  // The null test stands before is_array, which would otherwise be called through a null pointer.
  if (!format || !version || !revision_id || presence == nullptr || !presence->is_array()) {
    return std::nullopt;
  }
  ProbeResponse response{std::move(*format), *version, std::move(*revision_id), {}};
  response.presence.reserve(presence->as_array().size());
  for (const base::Json& item : presence->as_array()) {
    // One item of another type, such as 1 or null, refuses the whole document. The number of items
    // is not compared with the asked ids, as the request is not known here.
    if (!item.is_bool()) return std::nullopt;
    response.presence.push_back(item.as_bool());
  }
  return response;
}

base::Json HealthResponse::to_json() const {
  base::Json out = base::Json::object();
  out["format"] = format;
  out["version"] = version;
  out["revision_id"] = revision_id;
  return out;
}

// The record takes no other members, so a probe request is not read as a health answer although it
// has these three too.
std::optional<HealthResponse> HealthResponse::read(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto record = document::Record::open(value, {{"format"}, {"version"}, {"revision_id"}});
  if (!record) return std::nullopt;
  auto format = document::read_string(record->get(0));
  auto version = document::read_u64(record->get(1));
  auto revision_id = document::read_string(record->get(2));
  if (!format || !version || !revision_id) return std::nullopt;
  return HealthResponse{std::move(*format), *version, std::move(*revision_id)};
}

std::optional<std::string> canonical_document(const base::Json& value) {
  std::string out;
  // The limit leaves one byte for the line feed: at most 1,048,575 bytes of text and 1,048,576 in
  // all, the largest size parse_canonical admits.
  if (document::write_canonical(value, MAX_PEER_DOCUMENT_BYTES - 1, out) !=
      document::WriteStatus::Written) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> canonical_document(const ProbeRequest& document) {
  // to_json yields a base::Json, so this picks the overload above and does not call itself.
  return canonical_document(document.to_json());
}
std::optional<std::string> canonical_document(const ProbeResponse& document) {
  return canonical_document(document.to_json());
}
std::optional<std::string> canonical_document(const HealthResponse& document) {
  return canonical_document(document.to_json());
}

// Success settles form and types only: a request with version 2 or another format text still
// parses, so the caller has to compare both.
std::optional<ProbeRequest> parse_probe_request(std::string_view bytes) {
  return parse_canonical<ProbeRequest>(bytes);
}
std::optional<ProbeResponse> parse_probe_response(std::string_view bytes) {
  return parse_canonical<ProbeResponse>(bytes);
}
std::optional<HealthResponse> parse_health_response(std::string_view bytes) {
  return parse_canonical<HealthResponse>(bytes);
}

}  // namespace vellox_razod_agent::peer_http
