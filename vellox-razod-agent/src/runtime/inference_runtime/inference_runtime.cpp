/*
 * Converts inference requests between JSON and a struct and checks their contents. read() settles
 * only the shape: known member names, required members and JSON types. It does not call
 * validate(), which separately checks format, version, identifiers, digests and text, so a parsed
 * request must still pass that before its values are relied on. to_json() does not validate either
 * and leaves out optional parts that are unset.
 */
#include "vellox-razod-agent/src/runtime/inference_runtime/inference_runtime.hpp"

#include <algorithm>
#include <set>

#include "base/text.hpp"

namespace vellox_razod_agent::inference_runtime {
namespace {

// Uppercase digits are refused, so equal digests have a single spelling and can be compared as
// plain strings.
bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

const std::set<std::string_view> MEMBERS = {
    "format",           "version",        "request_id",
    "authority_sha256", "profile_sha256", "capacity_profile_sha256s",
    "download_id",      "text",
};

}  // namespace

// Expects groups of 8, 4, 4, 4 and 12 lowercase hex digits, which puts the dashes at 8, 13, 18 and
// 23. The digits themselves carry no further rule, so any version or variant passes.
bool request_id(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

NativeInferenceRequest::~NativeInferenceRequest() {
  // The text is the member's prompt: it leaves no readable copy behind.
  std::fill(text.begin(), text.end(), '\0');
}

std::optional<NativeInferenceRequest> NativeInferenceRequest::read(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const auto& member : value.as_object()) {
    // An unknown member rejects the whole request instead of being ignored, so a new field must be
    // added to MEMBERS as well as read below.
    if (!MEMBERS.contains(member.key)) return std::nullopt;
  }
  NativeInferenceRequest request;
  const auto text_member = [&](std::string_view name, std::string& out) {
    const base::Json* found = value.find(name);
    if (!found || !found->is_string()) return false;
    out = std::string(found->as_string_view());
    return true;
  };
  const base::Json* version = value.find("version");
  // The integer must also fit an unsigned 64-bit value, so a negative version is refused here.
  if (!version || !version->is_integer() || !version->to_uint64()) return std::nullopt;
  request.version = *version->to_uint64();
  if (!text_member("format", request.format) || !text_member("request_id", request.request_id) ||
      !text_member("authority_sha256", request.authority_sha256) ||
      !text_member("profile_sha256", request.profile_sha256) ||
      !text_member("text", request.text)) {
    return std::nullopt;
  }
  if (const base::Json* list = value.find("capacity_profile_sha256s")) {
    if (!list->is_array()) return std::nullopt;
    for (const base::Json& entry : list->as_array()) {
      if (!entry.is_string()) return std::nullopt;
      request.capacity_profile_sha256s.emplace_back(entry.as_string_view());
    }
  }
  // Absent leaves the field unset, but a JSON null is present and not a string, so it fails the
  // read.
  if (const base::Json* download = value.find("download_id")) {
    if (!download->is_string()) return std::nullopt;
    request.download_id = std::string(download->as_string_view());
  }
  return request;
}

base::Json NativeInferenceRequest::to_json() const {
  base::JsonObject object{{"format", format},
                          {"version", version},
                          {"request_id", request_id},
                          {"authority_sha256", authority_sha256},
                          {"profile_sha256", profile_sha256},
                          {"text", text}};
  // An empty list is left out, so a request read with an empty array is written back without that
  // member.
  if (!capacity_profile_sha256s.empty()) {
    base::JsonArray list;
    for (const std::string& digest : capacity_profile_sha256s) list.emplace_back(digest);
    object.insert_or_assign("capacity_profile_sha256s", std::move(list));
  }
  if (download_id) object.insert_or_assign("download_id", *download_id);
  return base::Json(std::move(object));
}

bool NativeInferenceRequest::validate() const {
  // The version depends on the download: 1 goes with a download_id and 2 without, so version 2
  // with a download_id fails. The function needs its namespace here because the member request_id
  // hides it.
  if (format != REQUEST_FORMAT || version != (download_id ? 1u : 2u) ||
      !inference_runtime::request_id(request_id) || !lower_hex(authority_sha256, 64) ||
      !lower_hex(profile_sha256, 64) || (download_id && !lower_hex(*download_id, 32)) ||
      capacity_profile_sha256s.size() > 16) {
    return false;
  }
  // Digests must be distinct and differ from profile_sha256. The set holds views into the vector's
  // strings, which stay unchanged during this const call.
  std::set<std::string_view> seen;
  for (const std::string& digest : capacity_profile_sha256s) {
    if (!lower_hex(digest, 64) || digest == profile_sha256 || !seen.insert(digest).second) {
      return false;
    }
  }
  // The limit counts bytes, not characters. NUL needs its own test because it is valid UTF-8.
  return !text.empty() && text.size() <= MAX_REQUEST_TEXT_BYTES &&
         text.find('\0') == std::string::npos && base::is_valid_utf8(text);
}

std::string_view debug_name(NativeInferenceAdmissionError error) noexcept {
  switch (error) {
    case NativeInferenceAdmissionError::Unauthorized:
      return "Unauthorized";
    case NativeInferenceAdmissionError::Unavailable:
      return "Unavailable";
    case NativeInferenceAdmissionError::ModelUnavailable:
      return "ModelUnavailable";
    case NativeInferenceAdmissionError::State:
      return "State";
  }
  // Reached only by a value outside the enumerators; without a default label, the compiler can
  // still warn when a new one is not handled.
  return "State";
}

// Ignores both arguments and returns null, so callers must be prepared to get no service.
std::shared_ptr<NativeInferenceService> unavailable_service(const NativeInferenceContext&,
                                                            std::shared_ptr<RunBudget>) {
  return nullptr;
}

}  // namespace vellox_razod_agent::inference_runtime
