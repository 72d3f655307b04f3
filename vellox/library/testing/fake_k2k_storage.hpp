// A peer network and razod agent in memory, bound as a K2K handle: peers hold the stored bytes
// they were given under their SHA-256; the agent grants, commits and aborts authorizations in the
// documents the catalog checks, and notes every call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/smart_offload_coordinator.hpp"

namespace vellox::testing {

// The one mutex guards both the held bytes and the call list. It is not recursive, so code that
// already holds it must not call these methods.
struct FakeK2kNetwork {
  std::mutex mutex;
  std::map<std::string, base::Bytes> held;  // by SHA-256 of the stored bytes
  std::vector<std::string> calls;           // "authorize", "commit", "abort", "restore", ...

  // The key is computed from the bytes themselves, so holding the same bytes twice leaves one
  // entry.
  void hold(const base::Bytes& bytes) {
    const std::lock_guard lock(mutex);
    held[base::sha256_hex(bytes)] = bytes;
  }
  // Matches the whole verb: after "commit" and "commit_restore", the count for "commit" is 1.
  std::size_t count(const std::string& verb) {
    const std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const std::string& call : calls) n += call == verb;
    return n;
  }
};

// Each callback that needs the network holds its own shared pointer to it, so the binding stays
// usable after the caller drops its pointer, while a caller that keeps one can inspect the calls.
inline std::shared_ptr<const smart_offload_coordinator::K2kStorage> fake_k2k_storage(
    std::shared_ptr<FakeK2kNetwork> network) {
  using base::Json;
  using base::JsonObject;
  auto storage = std::make_shared<smart_offload_coordinator::K2kStorage>();
  // Takes the network's mutex itself, so a callback must call it without holding that lock or it
  // would deadlock.
  const auto note = [network](const std::string& verb) {
    const std::lock_guard lock(network->mutex);
    network->calls.push_back(verb);
  };
  // Grants any object whose hash is held and throws for the rest. The refusal comes before the
  // note, so the call list counts granted authorizations only, which lets a test match them
  // against aborts.
  storage->authorize = [network, note](std::string_view asset, std::string_view revision,
                                       std::string_view sha, std::int64_t bytes,
                                       const Json*) -> Json {
    {
      // The inner block ends the lock before the call is noted below.
      const std::lock_guard lock(network->mutex);
      if (!network->held.contains(std::string(sha))) {
        throw errors::VelloxError("K2K coverage is not verified for this object");
      }
    }
    note("authorize");
    // Fresh for each grant, and written into both the attestation payload and the authorization.
    const std::string attestation = base::random_hex(32);
    // Echoes the request, so the asset, revision, hash and size match what the catalog asked
    // about. The expiry lies at the start of 2100 in UTC.
    const Json payload(JsonObject{{"account_subject", Json(std::string(64, 'a'))},
                                  {"asset_id", Json(std::string(asset))},
                                  {"attestation_id", Json(attestation)},
                                  {"authorizes_local_removal", Json(true)},
                                  {"bytes", Json(bytes)},
                                  {"coverage_generation", Json(3)},
                                  {"expires_unix", Json(4102444800)},
                                  {"product_namespace", Json("ai")},
                                  {"revision_id", Json(std::string(revision))},
                                  {"sha256", Json(std::string(sha))}});
    // The three documents repeat each other's facts: the authorization shares the asset,
    // attestation id, generation and expiry with the payload, and the expectation shares the
    // account, namespace, asset, revision, hash and size. Change such a value in every place at
    // once.
    return Json(JsonObject{
        {"attestation", Json(JsonObject{{"algorithm", Json("ed25519")},
                                        {"format", Json("vellox-k2k-coverage-attestation")},
                                        {"key_id", Json("k2k-test-key")},
                                        {"payload", payload},
                                        {"schema", Json(1)},
                                        {"signature", Json(std::string(86, 'S'))}})},
        {"authorization",
         Json(JsonObject{{"asset_id", Json(std::string(asset))},
                         {"attestation_id", Json(attestation)},
                         {"authorizes_local_removal", Json(true)},
                         {"coverage_generation", Json(3)},
                         {"expires_unix", Json(4102444800)},
                         {"format", Json("vellox-k2k-coverage-local-authorization")},
                         {"state", Json("started")},
                         {"version", Json(1)}})},
        {"expectation", Json(JsonObject{{"account_subject", Json(std::string(64, 'a'))},
                                        {"asset_id", Json(std::string(asset))},
                                        {"bytes", Json(bytes)},
                                        {"minimum_verified_placements", Json(2)},
                                        {"product_namespace", Json("ai")},
                                        {"revision_id", Json(std::string(revision))},
                                        {"sha256", Json(std::string(sha))}})}});
  };
  // Commit and abort only leave a note and ignore their argument. The held bytes stay, so an
  // object can be restored after its local copy was given up.
  storage->commit = [note](std::string_view) { note("commit"); };
  storage->abort = [note](std::string_view) { note("abort"); };
  // Noted before the lock is taken and before the lookup, so unlike a refused authorization a
  // failed restore does appear in the calls. The receipt must carry the object's hash; the bytes
  // are copied out and remain held.
  storage->restore = [network, note](const Json& receipt) {
    note("restore");
    const std::lock_guard lock(network->mutex);
    const auto found = network->held.find(receipt.find("object_sha256")->as_string());
    if (found == network->held.end()) throw errors::VelloxError("K2K object is not held");
    return smart_offload_catalog::K2kRematerialization{found->second, Json(base::random_hex(32))};
  };
  storage->commit_restore = [note](std::string_view) { note("commit_restore"); };
  return storage;
}

}  // namespace vellox::testing
