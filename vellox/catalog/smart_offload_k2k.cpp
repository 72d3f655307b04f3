// How a catalog object is named towards the peer network, the binding every removal
// authorization must pass, and the K2K offload intent and receipt.
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/smart_offload_catalog.hpp"

namespace vellox::smart_offload_catalog::detail {

using base::Json;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

namespace {

std::string tagged_sha256(std::string_view tag, base::ByteView body) {
  base::Sha256 hash;
  hash.update(base::ByteView(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()));
  const std::uint8_t zero = 0;
  hash.update(base::ByteView(&zero, 1));
  hash.update(body);
  return hash.finish_hex();
}

bool has_exactly(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const std::string_view key : keys) {
    if (object.find(key) == nullptr) return false;
  }
  return true;
}

// JSON equality where an integer is expected: only an equal integer matches.
bool equals(const Json* value, const Json& expected) {
  if (value == nullptr) return false;
  if (expected.is_integer()) return value->is_integer() && *value == expected;
  return *value == expected;
}

bool same_member(const Json& a, const Json& b, std::string_view key) {
  const Json* left = a.find(key);
  const Json* right = b.find(key);
  if (left == nullptr || right == nullptr) return left == right;
  return right->is_integer() ? left->is_integer() && *left == *right : *left == *right;
}

const Json& required(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr) {
    throw VelloxError("K2K removal authorization lacks " + std::string(key));
  }
  return *value;
}

}  // namespace

K2kIdentifiers k2k_catalog_identifiers(std::string_view digest, const Json& metadata) {
  const base::Bytes raw = base::hex_decode(digest);
  const std::string canonical = format::canonical_json(metadata);
  return {tagged_sha256("VELLOX-K2K-CATALOG-OBJECT-V1", raw),
          tagged_sha256("VELLOX-K2K-CATALOG-REVISION-V1",
                        base::ByteView(reinterpret_cast<const std::uint8_t*>(canonical.data()),
                                       canonical.size()))};
}

K2kObjectIdentity k2k_object_identity(std::string_view digest, const Json& metadata,
                                      const fs::path& payload) {
  K2kIdentifiers ids = k2k_catalog_identifiers(digest, metadata);
  return {std::move(ids.asset_id), std::move(ids.revision_id), file_sha256(payload)};
}

const Json& check_k2k_removal_authorization(const Json& value, std::string_view asset_id,
                                            std::string_view revision_id,
                                            std::string_view object_sha256,
                                            std::int64_t stored_size) {
  if (!has_exactly(value, {"attestation", "authorization", "expectation"})) {
    throw VelloxError("K2K did not return a complete removal authorization");
  }
  const Json& attestation = *value.find("attestation");
  const Json& authorization = *value.find("authorization");
  const Json& expectation = *value.find("expectation");
  if (!attestation.is_object() || !authorization.is_object() || !expectation.is_object()) {
    throw VelloxError("K2K removal authorization is invalid");
  }
  const Json asset(std::string{asset_id});
  const auto bound = [&] {
    if (!has_exactly(expectation,
                     {"account_subject", "asset_id", "bytes", "minimum_verified_placements",
                      "product_namespace", "revision_id", "sha256"})) {
      return false;
    }
    if (!equals(expectation.find("asset_id"), asset) ||
        !equals(expectation.find("revision_id"), Json(std::string{revision_id})) ||
        !equals(expectation.find("sha256"), Json(std::string{object_sha256})) ||
        !equals(expectation.find("bytes"), Json(stored_size)) ||
        !equals(expectation.find("product_namespace"), Json("ai"))) {
      return false;
    }
    const Json* payload = attestation.find("payload");
    if (payload == nullptr || !payload->is_object()) return false;
    for (const std::string_view key : {"attestation_id", "coverage_generation", "expires_unix"}) {
      if (!same_member(*payload, authorization, key)) return false;
    }
    if (!equals(authorization.find("asset_id"), asset)) return false;
    const Json* removal = authorization.find("authorizes_local_removal");
    if (removal == nullptr || !removal->is_bool() || !removal->as_bool()) return false;
    const Json* state = authorization.find("state");
    if (!equals(state, Json("started")) && !equals(state, Json("resumed"))) return false;
    const Json* attestation_id = authorization.find("attestation_id");
    return attestation_id != nullptr && format::is_digest(*attestation_id);
  };
  if (!bound()) throw VelloxError("K2K removal authorization binding is invalid");
  return value;
}

Json k2k_offload_receipt(const K2kReceiptFields& fields) {
  const Json& authorization = required(fields.coverage, "authorization");
  return Json(JsonObject{{"format", Json(std::string(OFFLOAD_RECEIPT_FORMAT))},
                         {"version", Json(K2K_RECEIPT_VERSION)},
                         {"source", Json(std::string(K2K_SOURCE))},
                         {"digest", Json(std::string(fields.digest))},
                         {"source_artifact_id", Json(std::string(fields.source_artifact_id))},
                         {"stored_size", Json(fields.stored_size)},
                         {"offloaded_at", Json(std::string(fields.offloaded_at))},
                         {"asset_id", required(authorization, "asset_id")},
                         {"revision_id", Json(std::string(fields.revision_id))},
                         {"object_sha256", Json(std::string(fields.object_sha256))},
                         {"attestation_id", required(authorization, "attestation_id")},
                         {"coverage_generation", required(authorization, "coverage_generation")},
                         {"expires_unix", required(authorization, "expires_unix")},
                         {"authorizes_local_removal", Json(true)},
                         {"coverage_document", required(fields.coverage, "attestation")},
                         {"operation_id", Json(std::string(fields.operation_id))}});
}

Json read_k2k_offload_intent(const fs::path& root, std::string_view digest,
                             const K2kIntentExpectation& expected) {
  Json intent = catalog::detail::read_json(k2k_intent_path(root, digest), MAX_RECEIPT_BYTES);
  const auto valid = [&] {
    if (!has_exactly(
            intent, {"format", "version", "asset_id", "revision_id", "object_sha256", "stored_size",
                     "source_artifact_id", "operation_id", "offloaded_at", "coverage"})) {
      return false;
    }
    if (!equals(intent.find("format"), Json(std::string(K2K_INTENT_FORMAT))) ||
        !equals(intent.find("version"), Json(1)) ||
        !equals(intent.find("asset_id"), Json(std::string{expected.asset_id})) ||
        !equals(intent.find("revision_id"), Json(std::string{expected.revision_id})) ||
        !equals(intent.find("object_sha256"), Json(std::string{expected.object_sha256})) ||
        !equals(intent.find("stored_size"), Json(expected.stored_size))) {
      return false;
    }
    const Json& source = *intent.find("source_artifact_id");
    if (!format::is_digest(source)) return false;
    if (expected.source_artifact_id && source != Json(std::string{*expected.source_artifact_id})) {
      return false;
    }
    if (!canonical_operation_id(intent.find("operation_id"))) return false;
    const Json& stamp = *intent.find("offloaded_at");
    if (!stamp.is_string()) return false;
    std::size_t characters = 0;
    for (const char c : stamp.as_string())
      characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (characters > 40 || !intent.find("coverage")->is_object()) return false;
    std::string text = stamp.as_string();
    for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at)) {
      text.replace(at, 1, "+00:00");
    }
    const std::optional<bool> aware = parse_iso_datetime(text);
    return aware.has_value() && *aware;
  };
  if (!valid()) {
    throw IntegrityError("catalog object " + std::string(digest) + " has an invalid K2K intent");
  }
  return intent;
}

}  // namespace vellox::smart_offload_catalog::detail
