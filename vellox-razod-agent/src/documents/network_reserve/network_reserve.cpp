/*
 * Checks signed placement documents and keeps the byte account of the objects held for them. A
 * document goes through parse_network_reserve_placement, which demands the exact canonical bytes,
 * checks the Ed25519 signature and then validates the payload against what the caller expects and
 * the current time. The resulting envelope goes to plan_admission, which works on a const budget
 * and returns a list of evictions, new entries and renewals; apply_admission then carries that
 * list out. Reclaiming space has the same two steps, plan_reclaim_bytes and apply_pressure. A plan
 * fits the budget state it was made from, so the budget should not change between the two calls.
 * Throughout, used_bytes_ must equal the sum of the bytes in entries_.
 */
#include "vellox-razod-agent/src/documents/network_reserve/network_reserve.hpp"

#include <algorithm>
#include <limits>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::network_reserve {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using PE = NetworkReservePlacementError;
using BE = NetworkReserveBudgetError;

// Sums below are guarded by comparing one operand with U64_MAX minus the other before adding,
// because unsigned addition would wrap silently.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// Put in front of the signed bytes, so that a signature made for another kind of message does not
// verify as a placement. Changing it invalidates existing signatures.
constexpr std::string_view SIGNING_LABEL = "VELLOX-NETWORK-RESERVE-PLACEMENT-V1";
// The final line feed belongs to the label: validate() compares the policy id with the SHA-256 of
// this whole text.
constexpr std::string_view LOCALIZE_POLICY_LABEL = "vellox-quarn:localize-ciphertext-reserve:v1\n";

base::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Only unsigned integers, texts, arrays and objects have a canonical form.
bool writable(const Json& value) {
  switch (value.kind()) {
    case base::JsonKind::Integer:
      // An integer that does not fit an unsigned 64-bit value, such as -1, makes the whole
      // document unwritable.
      return value.to_uint64().has_value();
    case base::JsonKind::String:
      return true;
    case base::JsonKind::Array:
      return std::all_of(value.as_array().begin(), value.as_array().end(), writable);
    case base::JsonKind::Object:
      for (const auto& member : value.as_object()) {
        if (!writable(member.value)) return false;
      }
      return true;
    // Null, booleans and fractional numbers end up here.
    default:
      return false;
  }
}

const Json* member(const JsonObject& object, std::string_view key) { return object.find(key); }

// A missing member and one of the wrong kind give the same empty result; callers treat both as a
// malformed record.
std::optional<std::string> text_of(const JsonObject& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

std::optional<std::uint64_t> unsigned_of(const JsonObject& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_integer()) return std::nullopt;
  return value->to_uint64();
}

// Equal counts plus the presence of each listed key rule out extra members. This relies on the
// list naming no key twice.
bool exact_keys(const JsonObject& object, std::initializer_list<std::string_view> keys) {
  if (object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(),
                     [&](std::string_view key) { return object.contains(key); });
}

// Turns JSON into the typed payload and checks shape only: exact member names and kinds. Ranges,
// identifiers and times are left to validate().
std::optional<NetworkReservePlacementPayload> read_payload(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const JsonObject& o = value.as_object();
  if (!exact_keys(o, {"assets", "audience", "demand_signal_id", "desired_replicas", "expires_unix",
                      "format", "healthy_replicas", "issued_unix", "issuer", "nonce",
                      "placement_id", "policy_id", "product_namespace", "purpose",
                      "retain_until_unix", "revision_id", "version"})) {
    return std::nullopt;
  }
  NetworkReservePlacementPayload p;
  const Json* assets = member(o, "assets");
  // The pointer needs no null check because exact_keys has already proved that the member exists.
  if (!assets->is_array()) return std::nullopt;
  for (const Json& asset : assets->as_array()) {
    if (!asset.is_object() || !exact_keys(asset.as_object(), {"bytes", "sha256", "transport_id"})) {
      return std::nullopt;
    }
    const auto bytes = unsigned_of(asset.as_object(), "bytes");
    auto sha = text_of(asset.as_object(), "sha256");
    auto transport = text_of(asset.as_object(), "transport_id");
    if (!bytes || !sha || !transport) return std::nullopt;
    p.assets.push_back({*bytes, std::move(*sha), std::move(*transport)});
  }
  // Both helpers write the target field only on success and report whether the member was usable,
  // so the chain below stops at the first bad one and the half-filled payload is dropped.
  const auto text = [&](std::string_view key, std::string& out) {
    auto got = text_of(o, key);
    if (got) out = std::move(*got);
    return got.has_value();
  };
  const auto number = [&](std::string_view key, std::uint64_t& out) {
    const auto got = unsigned_of(o, key);
    if (got) out = *got;
    return got.has_value();
  };
  if (!text("audience", p.audience) || !text("demand_signal_id", p.demand_signal_id) ||
      !number("desired_replicas", p.desired_replicas) || !number("expires_unix", p.expires_unix) ||
      !text("format", p.format) || !number("healthy_replicas", p.healthy_replicas) ||
      !number("issued_unix", p.issued_unix) || !text("issuer", p.issuer) ||
      !text("nonce", p.nonce) || !text("placement_id", p.placement_id) ||
      !text("policy_id", p.policy_id) || !text("product_namespace", p.product_namespace) ||
      !text("purpose", p.purpose) || !number("retain_until_unix", p.retain_until_unix) ||
      !text("revision_id", p.revision_id) || !number("version", p.version)) {
    return std::nullopt;
  }
  // The purpose is checked here and not in validate(), so a payload built in code rather than read
  // from a document does not pass this test.
  if (p.purpose != "adaptive-replica") return std::nullopt;
  return p;
}

// Checks the member set, the kinds and the algorithm name. The format, version, key id and
// signature length are judged later by the parser, after the canonical comparison.
std::optional<NetworkReservePlacementEnvelope> read_envelope(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const JsonObject& o = value.as_object();
  if (!exact_keys(o, {"algorithm", "format", "key_id", "payload", "signature", "version"})) {
    return std::nullopt;
  }
  NetworkReservePlacementEnvelope e;
  auto algorithm = text_of(o, "algorithm");
  auto format = text_of(o, "format");
  auto key_id = text_of(o, "key_id");
  auto signature = text_of(o, "signature");
  const auto version = unsigned_of(o, "version");
  // Dereferencing is valid because exact_keys has confirmed that "payload" is present;
  // read_payload itself refuses a value that is not an object.
  auto payload = read_payload(*member(o, "payload"));
  if (!algorithm || *algorithm != "ed25519" || !format || !key_id || !signature || !version ||
      !payload) {
    return std::nullopt;
  }
  e.algorithm = std::move(*algorithm);
  e.format = std::move(*format);
  e.key_id = std::move(*key_id);
  e.signature = std::move(*signature);
  e.version = *version;
  e.payload = std::move(*payload);
  return e;
}

// Plain byte-wise string order: a proper prefix sorts first, so "ab" comes before "abc", while
// equal texts give false. That last case is what makes strictly_ordered refuse duplicates.
bool before_or_prefix(const std::string& a, const std::string& b) { return a < b; }

}  // namespace

bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The first character must be a letter or digit, so "a:b" passes and ":b" does not. The permitted
// set has no zero byte, which keeps the separators in network_reserve_entry_id unambiguous.
bool is_identifier(std::string_view text, std::size_t maximum) {
  if (text.empty() || text.size() > maximum) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

// Compares neighbours only, which suffices because the order is transitive. Lists of zero or one
// text pass.
bool strictly_ordered(const std::vector<std::string>& texts) {
  for (std::size_t i = 1; i < texts.size(); ++i) {
    if (!before_or_prefix(texts[i - 1], texts[i])) return false;
  }
  return true;
}

// The zero bytes keep the parts apart: without them "ab" with "c" and "a" with "bc" would hash
// alike. The revision and placement are not hashed, so a later placement of the same object under
// the same policy finds the existing entry and renews it.
std::string network_reserve_entry_id(std::string_view product_namespace, std::string_view policy_id,
                                     std::string_view transport_id) {
  std::string joined;
  joined.reserve(product_namespace.size() + policy_id.size() + transport_id.size() + 2);
  joined.append(product_namespace).push_back('\0');
  joined.append(policy_id).push_back('\0');
  joined.append(transport_id);
  return base::sha256_hex(bytes_of(joined));
}

bool verify_network_reserve_asset(const NetworkReserveAsset& asset, std::string_view bytes) {
  // The cheap length test spares hashing when the size is already wrong.
  if (bytes.size() != asset.bytes) return false;
  return base::sha256_hex(bytes_of(bytes)) == asset.sha256;
}

PlacementResult<std::string> canonical_document(const Json& value) {
  if (!writable(value)) return PE::Invalid;
  std::string text;
  try {
    // Sorting the members makes the text independent of the order in which an object was built,
    // which the digest, the signature and the parser's byte comparison all rely on.
    text = base::write_json(value, {.sort_keys = true});
  } catch (const std::exception&) {
    return PE::Invalid;
  }
  text.push_back('\n');
  // The line feed counts towards the limit, so the JSON itself may take at most 2097151 bytes.
  if (text.size() > MAXIMUM_DOCUMENT_BYTES) return PE::TooLarge;
  return text;
}

// The member names must stay the same as those read_payload demands. The parser writes the typed
// envelope out again and compares it with the document, so a member added on one side only would
// make placements fail.
Json NetworkReservePlacementPayload::to_json() const {
  JsonArray list;
  for (const NetworkReserveAsset& asset : assets) {
    list.push_back(Json(JsonObject{{"bytes", Json(asset.bytes)},
                                   {"sha256", Json(asset.sha256)},
                                   {"transport_id", Json(asset.transport_id)}}));
  }
  return Json(JsonObject{{"assets", Json(std::move(list))},
                         {"audience", Json(audience)},
                         {"demand_signal_id", Json(demand_signal_id)},
                         {"desired_replicas", Json(desired_replicas)},
                         {"expires_unix", Json(expires_unix)},
                         {"format", Json(format)},
                         {"healthy_replicas", Json(healthy_replicas)},
                         {"issued_unix", Json(issued_unix)},
                         {"issuer", Json(issuer)},
                         {"nonce", Json(nonce)},
                         {"placement_id", Json(placement_id)},
                         {"policy_id", Json(policy_id)},
                         {"product_namespace", Json(product_namespace)},
                         {"purpose", Json(purpose)},
                         {"retain_until_unix", Json(retain_until_unix)},
                         {"revision_id", Json(revision_id)},
                         {"version", Json(version)}});
}

PlacementResult<std::string> NetworkReservePlacementPayload::placement_digest() const {
  Json value = to_json();
  // A digest cannot cover itself, so the id is removed before hashing. The hash does cover the
  // final line feed that canonical_document appends.
  value.as_object().erase("placement_id");
  auto canonical = canonical_document(value);
  if (const auto* error = std::get_if<PE>(&canonical)) return *error;
  return base::sha256_hex(bytes_of(std::get<std::string>(canonical)));
}

// Returns the first failure found: field shapes and ranges, then the caller's expectations, then
// the time window, and last the digest, which needs the payload serialised again.
std::optional<PE> NetworkReservePlacementPayload::validate(std::string_view expected_audience,
                                                           std::string_view expected_namespace,
                                                           std::string_view expected_policy_id,
                                                           std::string_view expected_revision_id,
                                                           std::uint64_t now_unix) const {
  if (format != "vellox-network-reserve-placement-payload" || version != 1) return PE::Invalid;
  if (!is_lower_hex(audience, 64) || !is_lower_hex(demand_signal_id, 64) ||
      !is_identifier(issuer, 200) || !is_lower_hex(nonce, 32) || !is_lower_hex(placement_id, 64) ||
      !is_lower_hex(policy_id, 64) || !is_identifier(product_namespace, 200) ||
      !is_lower_hex(revision_id, 64)) {
    return PE::Invalid;
  }
  // Healthy must be below desired, so the shortfall lies between 1 and 64, the range
  // NetworkReserveEntry::validate accepts. For example, desired 3 and healthy 1 give a shortfall
  // of 2.
  if (desired_replicas < 1 || desired_replicas > 64 || healthy_replicas >= desired_replicas) {
    return PE::Invalid;
  }
  if (assets.empty() || assets.size() > 256) return PE::Invalid;
  std::vector<std::string> ids;
  for (const NetworkReserveAsset& asset : assets) ids.push_back(asset.transport_id);
  // Strict order also excludes a repeated transport id, so one placement cannot yield two entries
  // with the same entry id.
  if (!strictly_ordered(ids)) return PE::Invalid;
  std::uint64_t total = 0;
  for (const NetworkReserveAsset& asset : assets) {
    if (asset.bytes < 1 || !is_lower_hex(asset.sha256, 64) || !is_lower_hex(asset.transport_id, 64))
      return PE::Invalid;
    if (asset.bytes > U64_MAX - total) return PE::Invalid;
    total += asset.bytes;
    // The limit applies to the sum over all assets, not to each one: two assets of 60000000 bytes
    // are refused although either alone would fit.
    if (total > MAXIMUM_PLACEMENT_BYTES) return PE::Invalid;
  }
  if (expected_audience.size() != 64 || expected_audience != audience ||
      expected_namespace != product_namespace || expected_policy_id.size() != 64 ||
      expected_policy_id != policy_id || expected_revision_id.size() != 64 ||
      expected_revision_id != revision_id) {
    return PE::Mismatch;
  }
  // One policy of one namespace is granted double the signing lifetime, 1800 seconds instead of
  // 900. Both the namespace and the policy id must match.
  const bool localize = product_namespace == "quarn" &&
                        policy_id == base::sha256_hex(bytes_of(LOCALIZE_POLICY_LABEL));
  const std::uint64_t lifetime = localize ? 1800 : 900;
  // Allows an issue time up to 300 seconds ahead of the local clock. The sum is capped at the
  // maximum so that a huge clock value cannot wrap to a small one.
  const std::uint64_t latest_issue = now_unix > U64_MAX - 300 ? U64_MAX : now_unix + 300;
  // The order of the tests matters: each subtraction runs only after an earlier test has shown
  // that it cannot go below zero. With issue time 1000 and a lifetime of 900, expiry 1900 passes
  // and 1901 fails; the document is accepted from clock 700 up to 1899, and retention may end no
  // later than 605800.
  if (issued_unix >= expires_unix || expires_unix - issued_unix > lifetime ||
      issued_unix > latest_issue || now_unix >= expires_unix || expires_unix >= retain_until_unix ||
      retain_until_unix - issued_unix > 604800) {
    return PE::OutsideWindow;
  }
  auto digest = placement_digest();
  if (const auto* error = std::get_if<PE>(&digest)) return *error;
  if (std::get<std::string>(digest) != placement_id) return PE::Mismatch;
  return std::nullopt;
}

Json NetworkReservePlacementEnvelope::to_json(bool with_signature) const {
  // Without the signature this is the form that gets signed; with it, the form that is transmitted
  // and compared byte for byte.
  JsonObject object{{"algorithm", Json(algorithm)},
                    {"format", Json(format)},
                    {"key_id", Json(key_id)},
                    {"payload", payload.to_json()},
                    {"version", Json(version)}};
  if (with_signature) object.insert_or_assign("signature", Json(signature));
  return Json(std::move(object));
}

PlacementResult<std::string> NetworkReservePlacementEnvelope::canonical_bytes() const {
  return canonical_document(to_json(true));
}

PlacementResult<std::string> NetworkReservePlacementEnvelope::signing_bytes() const {
  auto canonical = canonical_document(to_json(false));
  if (const auto* error = std::get_if<PE>(&canonical)) return *error;
  std::string out(SIGNING_LABEL);
  out.push_back('\0');
  out += std::get<std::string>(canonical);
  return out;
}

// The steps run from form to meaning: size, JSON, canonical text, typed fields, signature, then
// payload rules. Mismatch and OutsideWindow can therefore be returned only for a document whose
// signature has verified.
PlacementResult<NetworkReservePlacementEnvelope> parse_network_reserve_placement(
    std::string_view document, const TrustedPlacementKeys& keys, std::string_view expected_audience,
    std::string_view expected_namespace, std::string_view expected_policy_id,
    std::string_view expected_revision_id, std::uint64_t now_unix) {
  // An empty document is reported as TooLarge too, not as Malformed.
  if (document.empty() || document.size() > MAXIMUM_DOCUMENT_BYTES) return PE::TooLarge;
  Json value;
  try {
    // A repeated member keeps one value and so fails the canonical comparison below.
    value = base::parse_json(document,
                             {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins,
                              .max_bytes = MAXIMUM_DOCUMENT_BYTES});
  } catch (const std::exception&) {
    return PE::Malformed;
  }
  auto canonical = canonical_document(value);
  if (const auto* error = std::get_if<PE>(&canonical)) return *error;
  // The bytes must equal their own canonical form, so an added space, reordered members or a
  // missing final line feed is refused, and each accepted value has a single spelling.
  if (std::get<std::string>(canonical) != document) return PE::NotCanonical;
  std::optional<NetworkReservePlacementEnvelope> envelope = read_envelope(value);
  if (!envelope) return PE::Invalid;
  auto typed = envelope->canonical_bytes();
  if (const auto* error = std::get_if<PE>(&typed)) return *error;
  // A second comparison, now from the typed envelope, proves that reading lost or altered nothing,
  // so the signing bytes built from the typed fields describe the received document.
  if (std::get<std::string>(typed) != document) return PE::NotCanonical;
  // An Ed25519 signature has 64 bytes, which in unpadded base64url take 86 characters: 63 bytes
  // give 84 and the last byte gives 2.
  if (envelope->format != "vellox-network-reserve-placement" || envelope->version != 1 ||
      !is_identifier(envelope->key_id, 100) || envelope->signature.size() != 86) {
    return PE::Invalid;
  }
  base::Bytes signature;
  try {
    signature = base::base64url_decode(envelope->signature);
  } catch (const std::exception&) {
    return PE::BadSignature;
  }
  if (signature.size() != 64) return PE::BadSignature;
  const auto key = keys.find(envelope->key_id);
  if (key == keys.end()) return PE::UnknownKey;
  // The signed bytes are rebuilt without the signature member, since the signer could not have
  // included it.
  auto signing = envelope->signing_bytes();
  if (const auto* error = std::get_if<PE>(&signing)) return *error;
  if (!base::crypto::ed25519_verify_strict(key->second, bytes_of(std::get<std::string>(signing)),
                                           signature)) {
    return PE::BadSignature;
  }
  if (const auto failure =
          envelope->payload.validate(expected_audience, expected_namespace, expected_policy_id,
                                     expected_revision_id, now_unix)) {
    return *failure;
  }
  return std::move(*envelope);
}

// ---- The budget
// ----------------------------------------------------------------------------------

bool NetworkReserveEntry::validate() const {
  // The entry id is recomputed from its three parts, so an entry cannot be filed under an id
  // belonging to another object.
  if (!is_lower_hex(entry_id, 64) || !is_identifier(product_namespace, 200) ||
      !is_lower_hex(policy_id, 64) || !is_lower_hex(transport_id, 64) ||
      entry_id != network_reserve_entry_id(product_namespace, policy_id, transport_id)) {
    return false;
  }
  return is_lower_hex(placement_id, 64) && is_lower_hex(audience, 64) &&
         is_lower_hex(revision_id, 64) && is_lower_hex(demand_signal_id, 64) &&
         is_lower_hex(sha256, 64) && bytes >= 1 && bytes <= MAXIMUM_PLACEMENT_BYTES &&
         replica_shortfall >= 1 && replica_shortfall <= 64;
}

// Rebuilds the account from a list of entries. Any bad entry, duplicate id or total above the
// capacity fails the whole call instead of being dropped. A disabled configuration is accepted
// here; plan_admission is what refuses it.
BudgetResult<NetworkReserveBudget> NetworkReserveBudget::make(
    const NetworkReserveConfig& config, std::vector<NetworkReserveEntry> entries,
    const std::vector<std::string>& leave_out) {
  if (config.payload_capacity_bytes < 1 || config.payload_capacity_bytes > MAXIMUM_PLACEMENT_BYTES)
    return BE::InvalidCapacity;
  NetworkReserveBudget budget;
  budget.config_ = config;
  std::uint64_t total = 0;
  for (NetworkReserveEntry& entry : entries) {
    // Entries to leave out are skipped before validation, so neither their contents nor their size
    // can make the call fail.
    if (std::find(leave_out.begin(), leave_out.end(), entry.entry_id) != leave_out.end()) continue;
    if (!entry.validate() || budget.entries_.contains(entry.entry_id)) return BE::InvalidState;
    if (entry.bytes > U64_MAX - total) return BE::Overflow;
    total += entry.bytes;
    if (total > config.payload_capacity_bytes) return BE::InvalidState;
    // The key is copied first because the next line moves the entry, its id included, into the
    // map.
    std::string id = entry.entry_id;
    budget.entries_.emplace(std::move(id), std::move(entry));
  }
  budget.used_bytes_ = total;
  return budget;
}

// Decides which assets are new, which renew held entries and what must go to make room, without
// changing the budget.
BudgetResult<NetworkReserveAdmissionPlan> NetworkReserveBudget::plan_admission(
    const NetworkReservePlacementEnvelope& placement, std::uint64_t available_bytes,
    std::uint64_t now_unix) const {
  if (!config_.enabled) return BE::Disabled;
  // Below the configured floor nothing is admitted, not even a pure renewal, and no eviction is
  // considered.
  if (available_bytes < config_.minimum_free_bytes) return BE::DiskPressure;
  const NetworkReservePlacementPayload& p = placement.payload;
  // Keeps the subtraction below from wrapping when the envelope did not come through validate().
  if (p.healthy_replicas >= p.desired_replicas) return BE::InvalidState;
  const std::uint64_t shortfall = p.desired_replicas - p.healthy_replicas;
  NetworkReserveAdmissionPlan plan;
  std::uint64_t incoming = 0;
  for (const NetworkReserveAsset& asset : p.assets) {
    NetworkReserveEntry entry{
        .entry_id = network_reserve_entry_id(p.product_namespace, p.policy_id, asset.transport_id),
        .placement_id = p.placement_id,
        .audience = p.audience,
        .product_namespace = p.product_namespace,
        .policy_id = p.policy_id,
        .revision_id = p.revision_id,
        .demand_signal_id = p.demand_signal_id,
        .transport_id = asset.transport_id,
        .sha256 = asset.sha256,
        .bytes = asset.bytes,
        .replica_shortfall = shortfall,
        .retain_until_unix = p.retain_until_unix,
        .last_accessed_unix = now_unix};
    // A held object may be renewed only with the same size, hash and audience. A renewal adds no
    // incoming bytes, but carries the new placement, shortfall, retention and access time.
    if (const auto held = entries_.find(entry.entry_id); held != entries_.end()) {
      if (held->second.bytes != entry.bytes || held->second.sha256 != entry.sha256 ||
          held->second.audience != entry.audience) {
        return BE::InvalidState;
      }
      plan.renewed_entries.push_back(std::move(entry));
    } else {
      if (entry.bytes > U64_MAX - incoming) return BE::Overflow;
      incoming += entry.bytes;
      plan.new_entries.push_back(std::move(entry));
    }
  }
  // No eviction could help when the new bytes alone exceed the capacity.
  if (incoming > config_.payload_capacity_bytes) return BE::CapacityExceeded;
  if (used_bytes_ > U64_MAX - incoming || incoming > U64_MAX - config_.minimum_free_bytes) {
    return BE::Overflow;
  }
  // With capacity 100, used 80 and incoming 30, the account is over by 10. With a floor of 20 and
  // 25 bytes available on disk, 50 are needed, a deficit of 25. Evicted bytes count towards both
  // limits, so the larger figure, 25, is enough, not the sum.
  const std::uint64_t over = used_bytes_ + incoming > config_.payload_capacity_bytes
                                 ? used_bytes_ + incoming - config_.payload_capacity_bytes
                                 : 0;
  const std::uint64_t needed = incoming + config_.minimum_free_bytes;
  const std::uint64_t deficit = needed > available_bytes ? needed - available_bytes : 0;
  const std::uint64_t to_free = std::max(over, deficit);
  std::vector<const NetworkReserveEntry*> candidates;
  for (const auto& [id, entry] : entries_) {
    const bool renewed =
        std::any_of(plan.renewed_entries.begin(), plan.renewed_entries.end(),
                    [&](const NetworkReserveEntry& renewal) { return renewal.entry_id == id; });
    // Entries this placement renews are kept out, otherwise the plan could evict what it is about
    // to refresh.
    if (!renewed) candidates.push_back(&entry);
  }
  // Victims come in this order: retention over, smaller shortfall, longest unused. The id settles
  // ties, so equal input gives the same plan.
  std::sort(candidates.begin(), candidates.end(),
            [&](const NetworkReserveEntry* a, const NetworkReserveEntry* b) {
              const bool a_retained = now_unix < a->retain_until_unix;
              const bool b_retained = now_unix < b->retain_until_unix;
              if (a_retained != b_retained) return !a_retained;
              if (a->replica_shortfall != b->replica_shortfall) {
                return a->replica_shortfall < b->replica_shortfall;
              }
              if (a->last_accessed_unix != b->last_accessed_unix) {
                return a->last_accessed_unix < b->last_accessed_unix;
              }
              return a->entry_id < b->entry_id;
            });
  std::uint64_t freed = 0;
  if (to_free > 0) {
    for (const NetworkReserveEntry* candidate : candidates) {
      if (freed >= to_free) break;
      // An entry still under retention yields only to a placement with at least its own shortfall:
      // for a shortfall of 2, a retained entry with 2 may go and one with 3 stays. Once retention
      // is over, the shortfall no longer protects it.
      if (now_unix < candidate->retain_until_unix && candidate->replica_shortfall > shortfall) {
        continue;
      }
      if (candidate->bytes > U64_MAX - freed) return BE::Overflow;
      freed += candidate->bytes;
      plan.evicted_entry_ids.push_back(candidate->entry_id);
    }
  }
  // The error names the limit that asked for more; on a tie it is CapacityExceeded.
  if (freed < to_free) return deficit > over ? BE::DiskPressure : BE::CapacityExceeded;
  if (freed > used_bytes_ || used_bytes_ - freed > U64_MAX - incoming) return BE::Overflow;
  // Whole entries are evicted, so more may be freed than asked. In the example above, evicting one
  // 40-byte entry gives 80 - 40 + 30 = 70.
  plan.projected_used_bytes = used_bytes_ - freed + incoming;
  return plan;
}

// Evictions come first so their bytes leave the total before the new ones are added. The plan is
// taken by value because its entries are moved into the map.
std::optional<BE> NetworkReserveBudget::apply_admission(NetworkReserveAdmissionPlan plan) {
  for (const std::string& id : plan.evicted_entry_ids) {
    const auto held = entries_.find(id);
    if (held == entries_.end() || held->second.bytes > used_bytes_) return BE::InvalidState;
    // The size must be subtracted before the erase, which invalidates the iterator.
    used_bytes_ -= held->second.bytes;
    entries_.erase(held);
  }
  for (NetworkReserveEntry& entry : plan.new_entries) {
    // An id already held means the plan does not fit the present state; such an entry would have
    // been planned as a renewal.
    if (entries_.contains(entry.entry_id) || !entry.validate()) return BE::InvalidState;
    if (entry.bytes > U64_MAX - used_bytes_) return BE::Overflow;
    used_bytes_ += entry.bytes;
    std::string id = entry.entry_id;
    entries_.emplace(std::move(id), std::move(entry));
  }
  for (NetworkReserveEntry& entry : plan.renewed_entries) {
    const auto held = entries_.find(entry.entry_id);
    if (held == entries_.end() || held->second.bytes != entry.bytes ||
        held->second.sha256 != entry.sha256) {
      return BE::InvalidState;
    }
    // The whole record is replaced. The size was just found equal, so used_bytes_ needs no change.
    held->second = std::move(entry);
  }
  // Cross-checks the running total against the planner's figure, which exposes a plan whose sums
  // do not match this budget.
  if (used_bytes_ != plan.projected_used_bytes || used_bytes_ > config_.payload_capacity_bytes) {
    return BE::InvalidState;
  }
  return std::nullopt;
}

// Picks entries to free the requested bytes. Unlike admission it takes no clock and ignores
// retention, so retained entries can be chosen as well; the smallest shortfall goes first, then
// the longest unused.
BudgetResult<NetworkReservePressurePlan> NetworkReserveBudget::plan_reclaim_bytes(
    std::uint64_t bytes) const {
  std::vector<const NetworkReserveEntry*> order;
  for (const auto& [id, entry] : entries_) order.push_back(&entry);
  std::sort(order.begin(), order.end(),
            [](const NetworkReserveEntry* a, const NetworkReserveEntry* b) {
              if (a->replica_shortfall != b->replica_shortfall) {
                return a->replica_shortfall < b->replica_shortfall;
              }
              if (a->last_accessed_unix != b->last_accessed_unix) {
                return a->last_accessed_unix < b->last_accessed_unix;
              }
              return a->entry_id < b->entry_id;
            });
  NetworkReservePressurePlan plan;
  for (const NetworkReserveEntry* entry : order) {
    // Stops once enough is gathered. Asking for 40 with entries of 30 and 50 in that order takes
    // both, 80 bytes; asking for 0 takes none and is sufficient.
    if (plan.bytes >= bytes) break;
    if (entry->bytes > U64_MAX - plan.bytes) return BE::Overflow;
    plan.bytes += entry->bytes;
    plan.entry_ids.push_back(entry->entry_id);
  }
  // Falling short is not an error: the plan then lists all entries, with this flag false, and the
  // caller decides whether to apply it.
  plan.sufficient = plan.bytes >= bytes;
  return plan;
}

std::optional<BE> NetworkReserveBudget::apply_pressure(const NetworkReservePressurePlan& plan) {
  std::uint64_t total = 0;
  for (const std::string& id : plan.entry_ids) {
    const auto held = entries_.find(id);
    // An id listed twice fails here the second time, since the first pass has already erased it.
    if (held == entries_.end()) return BE::InvalidState;
    if (held->second.bytes > U64_MAX - total) return BE::Overflow;
    total += held->second.bytes;
    if (held->second.bytes > used_bytes_) return BE::InvalidState;
    used_bytes_ -= held->second.bytes;
    entries_.erase(held);
  }
  // Compares the bytes removed with the planned amount, so an entry whose size differs from the
  // one planned is noticed.
  if (total != plan.bytes) return BE::InvalidState;
  return std::nullopt;
}

// Records a use, which moves the entry later among those of equal shortfall when either planner
// picks victims. An unknown id gives InvalidState.
std::optional<BE> NetworkReserveBudget::touch(std::string_view entry_id, std::uint64_t now_unix) {
  const auto held = entries_.find(entry_id);
  if (held == entries_.end()) return BE::InvalidState;
  held->second.last_accessed_unix = now_unix;
  return std::nullopt;
}

}  // namespace vellox_razod_agent::network_reserve
