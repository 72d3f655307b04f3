// A stand-in for the product service's admission, K2K coverage and feedback endpoints, on the
// tests' TLS server on loopback (the fake planner's server and certificate authority), and the
// device signer scripts the tests run as real child processes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/k2k_coverage/k2k_coverage.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"
#include "vellox/creation/planning/planning.hpp"
#include "vellox/desktop_core/product_service.hpp"
#include "vellox/testing/fake_planner.hpp"

namespace vellox::console::testing {

namespace fs = std::filesystem;

// FakeProductService answers clients over TLS, while RecordingSigner and the signer scripts supply
// the installation signatures those clients need, in process or from a child process. The server's
// hook passes a request to answer(), which tries the test's override first and then chooses by
// path. An admission is created on the first use of an idempotency key, and later status requests
// read the same stored document. A test moves it on with set_state(), which takes the same mutex
// as the handler.
inline constexpr char PRODUCT_HOST[] = "services.vellox.test";
inline constexpr char INSTALLATION_ID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string SIGNATURE(86, 'S');

// Answers every signing request with the same well-formed signature and keeps what it was asked.
class RecordingSigner : public planning::InstallationProofSigner {
 public:
  // Const because the interface is, so the mutex and the list of calls are mutable. The fields are
  // recorded before the answer returns, so a caller that has its signature is already counted.
  std::string sign(const planning::ProofFields& fields) const override {
    const std::lock_guard lock(mutex);
    calls.push_back(fields);
    return answer;
  }
  std::size_t count() const {
    const std::lock_guard lock(mutex);
    return calls.size();
  }
  // Read under the lock at each call. Set it before signing starts, because a plain assignment
  // from the test does not take the lock.
  std::string answer = SIGNATURE;
  mutable std::mutex mutex;
  // Take the mutex to read this while another thread may still sign; count() does so itself.
  mutable std::vector<planning::ProofFields> calls;
};

// A device signer program: a shell script whose whole behaviour is `body` (it sees only PATH).
inline fs::path signer_script(const fs::path& folder, const std::string& name,
                              const std::string& body) {
  const fs::path path = folder / name;
  // Mode 0755 together with the "#!/bin/sh" line lets the file be executed directly as a program.
  base::testing::write_file(path, "#!/bin/sh\n" + body + "\n", 0755);
  return path;
}
// One that signs: the installation-signature document, followed by a newline.
inline fs::path signing_script(const fs::path& folder) {
  // The adjacent raw strings join before the + applies, giving one printf command with the JSON in
  // single quotes, so the shell leaves its double quotes alone. The \n stays two characters here,
  // and printf turns it into the newline. A signature holding a single quote would end the quoting
  // early.
  return signer_script(folder, "signer-ok",
                       R"(printf '%s\n' '{"format":"vellox-installation-signature","schema":1,)"
                       R"("signature":")" +
                           SIGNATURE + R"("}')");
}

// The catalog digest depends on the state: exactly "ready" gives 64 times the letter c, and any
// other state gives null. A test that needs a detail or a retry delay has to build its own reply,
// as both are null here.
inline base::Json admission_document(const std::string& id, const std::string& state,
                                     const std::string& repository = "org/model",
                                     const std::string& revision = "main") {
  return base::Json(
      base::JsonObject{{"format", base::Json("vellox-managed-model-admission")},
                       {"schema", base::Json(1)},
                       {"provider", base::Json("huggingface")},
                       {"admission_id", base::Json(id)},
                       {"repository", base::Json(repository)},
                       {"requested_revision", base::Json(revision)},
                       {"state", base::Json(state)},
                       {"catalog_record_sha256",
                        state == "ready" ? base::Json(std::string(64, 'c')) : base::Json(nullptr)},
                       {"status_detail", base::Json(nullptr)},
                       {"retry_after_seconds", base::Json(nullptr)},
                       {"updated_at", base::Json("2026-12-28T00:00:00Z")}});
}

// "mma_" and a 36-character identity made of `n`.
inline std::string admission_id(int n) {
  // Pads with zeros to 36 characters: 7 becomes "mma_", 35 zeros and "7", which is 40 characters
  // in all.
  std::string digits = std::to_string(n);
  return "mma_" + std::string(36 - digits.size(), '0') + digits;
}

// The product service: admissions keyed by idempotency key and asked about by identity (each
// in the state `initial_state` until a test moves it), coverage attestations that echo their
// request, and feedback acknowledged with 202. `override` replaces any answer.
class FakeProductService {
 public:
  // Members are built in declaration order, so the maps and the mutex exist before the server
  // does, and the hook is set only after that.
  explicit FakeProductService(const fs::path& folder) : server(folder, PRODUCT_HOST) {
    server.reply_override = [this](const vellox::testing::FakePlannerRequest& request) {
      return answer(request);
    };
  }

  // Maps PRODUCT_HOST on port 443 to the server's loopback port and names its certificate
  // authority as the root. Both option builders below take their values from here, so the clients
  // reach the same server.
  desktop_core::product_service::ProductServiceReach reach() const {
    return {
        .host = PRODUCT_HOST,
        .root_bundle = server.ca_file(),
        .connect_to = {
            {.host = PRODUCT_HOST, .port = 443, .to_host = "127.0.0.1", .to_port = server.port()}}};
  }
  managed_model_admission::ManagedModelAdmissionClientOptions admission_options() const {
    const auto r = reach();
    return {
        .product_service_host = r.host, .root_bundle = r.root_bundle, .connect_to = r.connect_to};
  }
  k2k_coverage::K2kCoverageClientOptions coverage_options() const {
    const auto r = reach();
    return {
        .product_service_host = r.host, .root_bundle = r.root_bundle, .connect_to = r.connect_to};
  }

  // The id must already be known, as at() throws otherwise. The document is rebuilt with its old
  // repository and revision, so the catalog digest appears on a move to "ready" and is null again
  // on a move away from it.
  void set_state(const std::string& id, const std::string& state) {
    const std::lock_guard lock(mutex_);
    admissions_.at(id) =
        admission_document(id, state, admissions_.at(id).at("repository").as_string(),
                           admissions_.at(id).at("requested_revision").as_string());
  }
  std::vector<vellox::testing::FakePlannerRequest> requests() const { return server.requests(); }

  // Read when an admission is created. Changing it later leaves existing admissions as they are;
  // those move through set_state().
  std::string initial_state = "pending_browser_admission";
  std::function<std::optional<vellox::testing::FakePlannerReply>(
      const vellox::testing::FakePlannerRequest&)>
      override;

 private:
  static vellox::testing::FakePlannerReply json(int status, const base::Json& value,
                                                std::string content_type = "application/json") {
    return {.status = status,
            .content_type = std::move(content_type),
            .body = format::canonical_json(value)};
  }

  std::optional<vellox::testing::FakePlannerReply> answer(
      const vellox::testing::FakePlannerRequest& request) {
    // Asked before the body is parsed and before the lock, so an override can answer a request
    // whose body is not JSON and may itself call set_state().
    if (override) {
      if (auto reply = override(request)) return reply;
    }
    // Parsed before the path is looked at, so a request on any path needs a JSON body unless the
    // override answered it.
    const base::Json body = base::parse_json(request.body);
    const std::lock_guard lock(mutex_);
    if (request.path == managed_model_admission::ADMISSION_PATH) {
      const std::string key = *request.header("Idempotency-Key");
      auto known = by_key_.find(key);
      // Only the first request with a key creates an admission. A repeat gets the same one in its
      // current state, and its body is not consulted. Entries are never erased, so size plus one
      // is always a new number: the first admission is 1, the second 2.
      if (known == by_key_.end()) {
        const std::string id = admission_id(static_cast<int>(admissions_.size()) + 1);
        admissions_[id] = admission_document(id, initial_state, body.at("repository").as_string(),
                                             body.at("requested_revision").as_string());
        // emplace() returns the new entry, so the reply below serves a new key and a repeated one
        // alike.
        known = by_key_.emplace(key, id).first;
      }
      return json(202, admissions_.at(known->second));
    }
    if (request.path == managed_model_admission::ADMISSION_STATUS_PATH) {
      const auto found = admissions_.find(body.at("admission_id").as_string());
      // An unknown identity is answered with 404 and an empty object, and nothing is created.
      if (found == admissions_.end()) return json(404, base::Json(base::JsonObject{}));
      return json(200, found->second);
    }
    if (request.path == k2k_coverage::COVERAGE_PATH) {
      // The asset, revision, digest, size and placement count are copied from the request, so the
      // attestation matches whatever was asked. The remaining fields are constant, and removal is
      // authorised each time; a test for a denial needs the override.
      base::Json payload(
          base::JsonObject{{"product_namespace", base::Json("ai")},
                           {"asset_id", body.at("asset_id")},
                           {"revision_id", body.at("revision_id")},
                           {"sha256", body.at("sha256")},
                           {"bytes", body.at("bytes")},
                           {"authorizes_local_removal", base::Json(true)},
                           {"expires_unix", base::Json(std::int64_t{4102444800})},
                           {"account_subject", base::Json(std::string(64, 'e'))},
                           {"minimum_verified_placements", body.at("minimum_verified_placements")},
                           {"attestation_id", base::Json("att-1")}});
      // Sent under the attestation's own media type and not the helper's default of
      // application/json.
      return json(
          200,
          base::Json(base::JsonObject{{"algorithm", base::Json("ed25519")},
                                      {"format", base::Json("vellox-k2k-coverage-attestation")},
                                      {"key_id", base::Json("k2k-test")},
                                      {"payload", std::move(payload)},
                                      {"schema", base::Json(1)},
                                      {"signature", base::Json("sig")}}),
          std::string(k2k_coverage::COVERAGE_ATTESTATION_MEDIA_TYPE));
    }
    if (request.path == "/v1/feedback") {
      return json(202, base::Json(base::JsonObject{{"status", base::Json("received")},
                                                   {"feedback_id", base::Json("fb-1")}}));
    }
    return json(404, base::Json(base::JsonObject{{"error", base::Json("not_found")}}));
  }

  mutable std::mutex mutex_;
  std::map<std::string, base::Json> admissions_;
  // From idempotency key to admission id. The document is stored before the key, so each id found
  // here has an entry in admissions_.
  std::map<std::string, std::string> by_key_;

 public:
  // Last: stopped (and its threads joined) before anything its handler reads goes away.
  vellox::testing::FakePlanner server;
};

}  // namespace vellox::console::testing
