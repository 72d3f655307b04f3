/*
 * Turns the steps of an offload into client calls by filling handles with callbacks; no state is
 * kept here beyond what those callbacks capture. What one step returns feeds a later one: the
 * object from authorize can come back as its prior, and the custody document from protect is what
 * restore and release read to find the account. On the K2K side an attestation id ties authorize
 * to commit or abort, and restore to commit_restore. Client exceptions pass through, except that
 * the residency predicate turns a VelloxError into false.
 */
#include "vellox/console/smart_offload_sources.hpp"

#include <variant>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/name_uuid.hpp"
#include "base/sha256.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::smart_offload_sources {

using base::Json;
using base::JsonObject;
namespace catalog_ops = smart_offload_catalog;

std::shared_ptr<const smart_offload_coordinator::K2kStorage> k2k_storage(
    std::shared_ptr<const k2k_coverage::K2kCoverageClient> coverage,
    std::shared_ptr<razod::RazodAgentClient> razod) {
  // Both clients are needed, since authorize and restore each use the two together. A null handle
  // tells the caller that the source is not available.
  if (coverage == nullptr || razod == nullptr) return nullptr;
  auto storage = std::make_shared<smart_offload_coordinator::K2kStorage>();
  // The lambdas capture the shared pointers by value, so the clients live at least as long as the
  // handle.
  storage->authorize = [coverage, razod](std::string_view asset_id, std::string_view revision_id,
                                         std::string_view object_sha256, std::int64_t stored_size,
                                         const Json* prior) {
    Json attestation;
    base::model::Record expectation;
    // Without a prior result, new evidence is requested for exactly this asset, revision, hash and
    // size. With one, its attestation and expectation are used again and the coverage client is
    // not called.
    if (prior == nullptr) {
      k2k_coverage::K2kCoverageEvidence evidence =
          coverage->request({.asset_id = std::string(asset_id),
                             .revision_id = std::string(revision_id),
                             .sha256 = std::string(object_sha256),
                             .bytes_count = stored_size,
                             .minimum_verified_placements = MINIMUM_VERIFIED_PLACEMENTS});
      attestation = std::move(evidence.attestation);
      expectation = razod::k2k_coverage_expectation().validate(evidence.expectation);
    } else {
      // A missing key becomes JSON null instead of a null dereference, which leaves the verdict to
      // the validator and the agent.
      const Json* kept = prior->find("attestation");
      attestation = kept == nullptr ? Json(nullptr) : *kept;
      const Json* expected = prior->find("expectation");
      expectation = razod::k2k_coverage_expectation().validate(expected == nullptr ? Json(nullptr)
                                                                                   : *expected);
    }
    // The agent is asked on both paths, so a reused attestation still gets a new authorization.
    const base::model::Record receipt = razod->authorize_k2k_coverage(attestation, expectation);
    // The attestation and expectation go out under the same keys that the prior branch reads,
    // which lets this object be passed back as a prior.
    return Json(JsonObject{{"attestation", attestation},
                           {"authorization", receipt.raw()},
                           {"expectation", expectation.raw()}});
  };
  storage->commit = [razod](std::string_view attestation_id) {
    razod->commit_k2k_coverage(std::string(attestation_id));
  };
  storage->abort = [razod](std::string_view attestation_id) {
    razod->abort_k2k_coverage(std::string(attestation_id));
  };
  // The receipt must hold these four fields, with stored_size fitting a 64-bit integer, because
  // they are dereferenced directly.
  storage->restore = [coverage, razod](const Json& receipt) {
    // A fresh attestation every time: the one of the offload may have expired.
    k2k_coverage::K2kCoverageEvidence evidence =
        coverage->request({.asset_id = receipt.find("asset_id")->as_string(),
                           .revision_id = receipt.find("revision_id")->as_string(),
                           .sha256 = receipt.find("object_sha256")->as_string(),
                           .bytes_count = *receipt.find("stored_size")->to_int64(),
                           .minimum_verified_placements = MINIMUM_VERIFIED_PLACEMENTS});
    const base::model::Record expectation =
        razod::k2k_coverage_expectation().validate(evidence.expectation);
    base::Bytes bytes = razod->rematerialize_k2k_coverage(evidence.attestation, expectation);
    // The id travels back with the bytes because commit_restore takes an attestation id. A missing
    // or non-object payload and a missing or non-string id all end in the same error.
    const Json* payload = evidence.attestation.find("payload");
    const Json* id =
        payload != nullptr && payload->is_object() ? payload->find("attestation_id") : nullptr;
    if (id == nullptr || !id->is_string()) {
      throw errors::VelloxError("K2K restore attestation is invalid");
    }
    return catalog_ops::K2kRematerialization{std::move(bytes), *id};
  };
  storage->commit_restore = [razod](std::string_view attestation_id) {
    razod->commit_k2k_rematerialization(std::string(attestation_id));
  };
  return storage;
}

std::shared_ptr<const smart_offload_coordinator::ProtectedStorage> protected_storage(
    std::shared_ptr<const protected_storage::ProtectedStorageReader> client, std::string account,
    CustodyDocumentAccount document_account) {
  if (client == nullptr) return nullptr;
  auto storage = std::make_shared<smart_offload_coordinator::ProtectedStorage>();
  // Derives stable identifiers, asks for an upload, sends the payload only if no receipt comes
  // back at once, then checks the receipt against the request.
  storage->protect = [client, account](std::string_view artifact_ref_hash,
                                       std::string_view object_sha256,
                                       const std::filesystem::path& payload,
                                       std::int64_t stored_size, std::string_view operation_id) {
    // The NUL separators keep field boundaries in the text: without them "ab" + "c" and "a" + "bc"
    // would give the same identifiers.
    const std::string joined = account + '\0' + std::string(artifact_ref_hash) + '\0' +
                               std::string(object_sha256) + '\0' + std::string(operation_id);
    // The NUL is added as a one-character string because a literal is read only up to its first
    // NUL, so one embedded there would be lost.
    const std::string idempotency_text =
        "vellox-custody-prepare-v1" + std::string(1, '\0') + joined;
    // The text contains all of joined, so this one pass covers the input of both derivations, and
    // it runs before the client is called. The exception is std::invalid_argument, not a
    // VelloxError.
    for (const char c : idempotency_text) {
      if (static_cast<unsigned char>(c) > 0x7F) {
        throw std::invalid_argument("custody identifiers must be ASCII");
      }
    }
    // A version 5 UUID is a pure function of namespace and name, so equal inputs give the same
    // reservation with nothing stored locally.
    const std::string reservation_id =
        base::crypto::name_uuid_v5(base::crypto::UUID_URL_NAMESPACE, "vellox:" + joined);
    const std::string idempotency_key = base::sha256_hex(base::ByteView(
        reinterpret_cast<const std::uint8_t*>(idempotency_text.data()), idempotency_text.size()));
    const protected_storage::PrepareUploadResult prepared = client->prepare_upload(
        account, reservation_id, artifact_ref_hash, object_sha256, stored_size, idempotency_key);
    // Prepare answers with either a finished receipt or an upload capability. Only the second
    // needs the payload sent and then committed, in that order.
    protected_storage::ProtectedStorageCustodyReceipt receipt;
    if (const auto* kept =
            std::get_if<protected_storage::ProtectedStorageCustodyReceipt>(&prepared)) {
      receipt = *kept;
    } else {
      const auto& capability = std::get<protected_storage::ProtectedStorageUpload>(prepared);
      client->upload(capability, payload);
      receipt = client->commit_upload(account, capability);
    }
    // Receipts from both branches pass through here, so a copy that was already committed is
    // checked as strictly as a new one. With a stored_size of 3, a receipt for 4 bytes is refused.
    if (receipt.artifact_ref_hash != artifact_ref_hash || receipt.object_sha256 != object_sha256 ||
        receipt.logical_bytes != stored_size || receipt.reservation_id != reservation_id) {
      throw errors::VelloxError("Rerorizor Avirire receipt is not bound to the object");
    }
    // The document's bytes are kept unchanged as a JSON string, not parsed into an object.
    return Json(std::string(receipt.document.begin(), receipt.document.end()));
  };
  // Restore and release name the account the copy was taken under, which the kept document's
  // claims carry: another account could never reach it.
  const auto owner = [document_account](const Json& receipt) {
    // Whatever document_account throws leaves from here, before restore or release has reached the
    // client.
    return document_account(receipt.find("custody_document")->as_string());
  };
  storage->restore = [client, owner](const Json& receipt,
                                     const std::filesystem::path& destination) {
    const std::string account = owner(receipt);
    const std::string& artifact_ref_hash = receipt.find("artifact_ref_hash")->as_string();
    const std::string& object_sha256 = receipt.find("object_sha256")->as_string();
    // 32 random bytes make a new audience for every restore. The same value must go to the request
    // and to the download.
    const std::string audience = base::base64url_encode(base::crypto::random_bytes(32));
    const protected_storage::ProtectedStorageRestore capability =
        client->request_restore(account, artifact_ref_hash, object_sha256, audience);
    client->download_restore(capability, audience, object_sha256, destination);
  };
  storage->release = [client, owner](const Json& receipt) {
    client->release_object(owner(receipt), receipt.find("artifact_ref_hash")->as_string(),
                           receipt.find("object_sha256")->as_string());
  };
  return storage;
}

smart_offload_coordinator::K2kResidency k2k_residency(
    std::shared_ptr<const model_residency::ModelResidencyStore> residency) {
  // A null store short-circuits to false. Only VelloxError is absorbed, so other exceptions still
  // reach the caller.
  return [residency = std::move(residency)](const std::string& family_id) {
    try {
      return residency != nullptr && residency->desired(family_id) == "k2k";
    } catch (const errors::VelloxError&) {
      return false;
    }
  };
}

}  // namespace vellox::console::smart_offload_sources
