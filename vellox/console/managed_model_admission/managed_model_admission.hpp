// Managed model admissions: the product service admits a public Hugging Face model for this
// installation, the service keeps a local record of each admission, asks about it until it is
// ready or blocked, and then starts the model's network download once.
//
// documents.cpp holds the documents and their checks, client.cpp the signed product-service
// client, store.cpp the local records file, manager.cpp the manager that joins them and
// routes.cpp the console's admission routes and download starter.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/planning/planning.hpp"

namespace vellox::console::managed_model_admission {

// ---- Errors -------------------------------------------------------------------------------------

// Bad arguments from the service's own code are std::invalid_argument, never one of these.
class ManagedModelAdmissionError : public errors::VelloxError {
 public:
  using errors::VelloxError::VelloxError;
};
// The product service or the signer could not be reached or refused the request.
class ManagedModelAdmissionUnavailableError : public ManagedModelAdmissionError {
 public:
  using ManagedModelAdmissionError::ManagedModelAdmissionError;
};
// A document, from the product service or from the local store, that breaks its rules.
class ManagedModelAdmissionProtocolError : public ManagedModelAdmissionError {
 public:
  using ManagedModelAdmissionError::ManagedModelAdmissionError;
};

// ---- Constants ----------------------------------------------------------------------------------

inline constexpr std::string_view ADMISSION_PATH = "/v1/models/managed-admissions";
inline constexpr std::string_view ADMISSION_STATUS_PATH = "/v1/models/managed-admissions/status";
inline constexpr std::size_t MAX_ADMISSION_BYTES = 16384;
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 10.0;
inline constexpr std::size_t MAX_STORED_ADMISSIONS = 1000;
inline constexpr std::string_view STORE_FILE_NAME = "managed-model-admissions.json";
inline constexpr std::string_view STORE_FORMAT = "vellox-local-managed-model-admissions";
inline constexpr std::string_view ADMISSION_FORMAT = "vellox-managed-model-admission";
inline constexpr std::string_view DOWNLOAD_KEY_PREFIX = "managed-admission:";

// The default URLs: https, the product-service host, the path.
std::string admission_endpoint();
std::string admission_status_endpoint();

// Whole-text pattern checks of the documents' identities.
bool is_repository(std::string_view text);       // owner "/" name, 1 to 96 characters each side
bool is_revision(std::string_view text);         // 1 to 200 characters
bool is_installation_id(std::string_view text);  // lowercase UUID, version 1 to 5, RFC variant
bool is_admission_id(std::string_view text);     // "mma_" and 36 of [0-9a-f-]
bool is_idempotency_key(std::string_view text);  // 16 to 200 of [A-Za-z0-9._:-], first alnum
bool is_selection_path(std::string_view text);   // relative, 1 to 512 characters, no "."/".."
// The six admission states, and the two that end the polling.
bool is_admission_state(std::string_view text);
bool is_final_state(std::string_view text);  // "ready", "blocked_policy"

// ---- Credential and documents -------------------------------------------------------------------

using planning::InstallationProofSigner;

// The installation's identity and signer, shared read-only by every request.
struct ManagedModelAdmissionCredential {
  // Trims and lower-cases `installation_id`. Throws std::invalid_argument "managed admission
  // installation identity is invalid" or "managed admission device proof signer is invalid" (no
  // signer).
  ManagedModelAdmissionCredential(std::string installation_id,
                                  std::shared_ptr<const InstallationProofSigner> signer);
  std::string installation_id;
  std::shared_ptr<const InstallationProofSigner> signer;
};

// Reads one admission document: an object of exactly the eleven keys under their rules; the last
// of repeated keys counts. Throws ManagedModelAdmissionProtocolError "managed admission response is
// invalid" (a parse failure nested).
base::Json parse_managed_model_admission(base::ByteView raw);

// Checks one local admission record (the eleven keys and created_at, download_id, residency,
// selection_mode, selection_path, optionally acquisition_cancelled) and returns it completed, the
// admission keys first, acquisition_cancelled always present. Throws
// ManagedModelAdmissionProtocolError "managed admission response is invalid" for a broken
// admission part, "managed admission store is invalid" for anything else.
base::Json validate_local_admission(const base::Json& value);

// ---- Client -------------------------------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Replaces the HTTPS exchange: gets the endpoint, the body and the header map (product and proof
// headers, and the idempotency key of an admission request), returns the raw reply body.
using AdmissionTransport = std::function<base::Bytes(const std::string& endpoint,
                                                     const base::Bytes& body, const HeaderList&)>;

struct ManagedModelAdmissionClientOptions {
  std::optional<std::string> endpoint = std::nullopt;         // absent: admission_endpoint()
  std::optional<std::string> status_endpoint = std::nullopt;  // absent: the status endpoint
  double timeout_seconds = DEFAULT_TIMEOUT_SECONDS;           // 1 to 60
  AdmissionTransport transport = {};
  std::optional<std::string> product_service_host = std::nullopt;  // absent: the setting
  // Settings of the tests, which stand a loopback service in for the real one: extra trust
  // anchors beside the shipped bundle, and where the host is really reached.
  std::optional<std::filesystem::path> root_bundle = std::nullopt;
  std::vector<base::http_client::ConnectTo> connect_to = {};
};

using Instant = std::chrono::system_clock::time_point;

class ManagedModelAdmissionClient {
 public:
  // Throws std::invalid_argument "managed admission endpoint is invalid" or "managed admission
  // timeout is invalid".
  explicit ManagedModelAdmissionClient(ManagedModelAdmissionCredential credential,
                                       ManagedModelAdmissionClientOptions options = {});

  const ManagedModelAdmissionCredential& credential() const noexcept { return credential_; }
  const std::string& endpoint() const noexcept { return endpoint_; }
  const std::string& status_endpoint() const noexcept { return status_endpoint_; }
  double timeout_seconds() const noexcept { return options_.timeout_seconds; }

  // Asks the product service to admit `repository` at `requested_revision`. Throws
  // std::invalid_argument "managed admission model identity is invalid" or "managed admission
  // idempotency key is invalid" before anything is signed, and the admission errors.
  base::Json enqueue(const std::string& repository, const std::string& requested_revision,
                     const std::string& idempotency_key,
                     std::optional<Instant> now = std::nullopt) const;
  // The current state of an admission. Throws std::invalid_argument "managed admission identity
  // is invalid" before anything is signed, and the admission errors.
  base::Json status(const std::string& admission_id,
                    std::optional<Instant> now = std::nullopt) const;

 private:
  base::Json request(const std::string& endpoint, std::string_view path, const base::Bytes& body,
                     const std::optional<std::string>& idempotency_key,
                     std::optional<Instant> now) const;
  base::Bytes post(const std::string& endpoint, const base::Bytes& body,
                   const HeaderList& proof_headers) const;

  ManagedModelAdmissionCredential credential_;
  ManagedModelAdmissionClientOptions options_;
  std::string endpoint_;
  std::string status_endpoint_;
};

// ---- Store --------------------------------------------------------------------------------------

// The local admission records in one canonical JSON file (mode 0600, replaced whole on every
// write: temporary, fsync, rename, folder fsync). Every record is checked on the way in and on
// every read; an unsafe or invalid file fails every operation until it is mended outside.
// Thread-safe; every result is a copy.
class ManagedModelAdmissionStore {
 public:
  explicit ManagedModelAdmissionStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const noexcept { return path_; }

  std::vector<base::Json> records() const;
  // Throws "managed admission is not recorded locally".
  base::Json record(const std::string& admission_id) const;
  // Throws "managed admission is not recorded locally".
  base::Json set_acquisition_cancelled(const std::string& admission_id, bool cancelled);
  // Adds a record, or merges the status part (and a first download identity) into the stored one.
  // Throws the record check's errors, "managed admission identity changed", "managed download
  // identity changed", and "managed admission store is full" for a new record beyond the bound.
  base::Json put(const base::Json& record);

 private:
  base::Json read() const;
  void write(const base::Json& document) const;

  std::filesystem::path path_;
  mutable std::recursive_mutex lock_;
};

// ---- Manager ------------------------------------------------------------------------------------

// Starts the network download of a ready admission: given the stored record and the key
// "managed-admission:" + admission_id, returns the download's identity. Signals failure by
// throwing.
using ManagedAdmissionDownloadStarter =
    std::function<std::string(const base::Json& record, const std::string& idempotency_key)>;

// How long one poll may spend on status requests before it leaves the rest to the next poll.
inline constexpr std::chrono::seconds DEFAULT_POLL_BUDGET{20};

class ManagedModelAdmissionManager {
 public:
  ManagedModelAdmissionManager(std::shared_ptr<const ManagedModelAdmissionClient> client,
                               std::shared_ptr<ManagedModelAdmissionStore> store,
                               ManagedAdmissionDownloadStarter start_download,
                               std::chrono::milliseconds poll_budget = DEFAULT_POLL_BUDGET);

  const ManagedModelAdmissionStore& store() const noexcept { return *store_; }

  // Files the admission with the product service, records it, and starts its download when the
  // answer is already "ready". Errors of the client and the store reach the caller.
  base::Json enqueue(const std::string& repository, const std::string& requested_revision,
                     const std::string& residency, const std::string& selection_mode,
                     const std::optional<std::string>& selection_path,
                     const std::string& idempotency_key);
  // One pass over the stored records: asks about every admission still under way (at most one
  // status request each), stores the answers and starts the downloads of ready ones. The lock is
  // taken per record and never held across a status request, so a console request never waits
  // for the product service on a poll's behalf; once the poll's budget is spent the remaining
  // records are returned as stored and the next poll begins with them.
  // Returns one record per stored record, in the store's order. Store errors end the poll.
  // `stopping`, when given, is asked before each record; true ends the poll there as a spent
  // budget does.
  std::vector<base::Json> poll_once(const std::function<bool()>& stopping = {});
  base::Json cancel_local(const std::string& admission_id);
  base::Json resume_local(const std::string& admission_id);

 private:
  base::Json start_if_ready(const std::string& admission_id);
  base::Json poll_record(const base::Json& record);

  std::shared_ptr<const ManagedModelAdmissionClient> client_;
  std::shared_ptr<ManagedModelAdmissionStore> store_;
  ManagedAdmissionDownloadStarter start_download_;
  std::chrono::milliseconds poll_budget_;
  std::recursive_mutex lock_;
  // Where a poll that ran out of budget stopped: the next poll starts at this admission.
  std::optional<std::string> resume_at_;
};

}  // namespace vellox::console::managed_model_admission
