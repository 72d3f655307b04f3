// The custody client of Rerorizor Avirire, the product service's remote custody: it places the
// stored payload of a catalog object into custody against a signed receipt, restores it into a new
// local file proven by size and SHA-256, and releases the custody copy. Every JSON request is
// signed with the installation proof; every answer is read through the strict readers below.
//
// documents.cpp holds the strict readers and the receipt verification, exchange.cpp the signed
// exchange and the connections, custody.cpp the upload, restore and release, account.cpp the
// installation's custody account.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/raise_site.hpp"
#include "vellox/creation/planning/planning.hpp"
#include "vellox/desktop_core/product_service.hpp"

namespace vellox::console::protected_storage {

// ---- Errors -------------------------------------------------------------------------------------

// Any failure of a custody operation. Not a VelloxError. A wrapped failure is nested as the cause.
class ProtectedStorageError : public std::runtime_error, public base::RaiseSite {
 public:
  explicit ProtectedStorageError(const std::string& message,
                                 std::source_location where = std::source_location::current())
      : std::runtime_error(message), base::RaiseSite(where) {}
};
// The custody service could not be reached or refused, or the device proof could not be made.
class ProtectedStorageUnavailableError : public ProtectedStorageError {
 public:
  using ProtectedStorageError::ProtectedStorageError;
};
// An argument or an answer breaks the custody contract.
class ProtectedStorageProtocolError : public ProtectedStorageError {
 public:
  using ProtectedStorageError::ProtectedStorageError;
};

// ---- Paths, tags and bounds ---------------------------------------------------------------------

inline constexpr std::string_view PROTECTED_STORAGE_CUSTODY_PREPARE_PATH =
    "/v1/protected-storage/custody/prepare";
inline constexpr std::string_view PROTECTED_STORAGE_CUSTODY_UPLOAD_PATH =
    "/v1/protected-storage/custody/upload";
inline constexpr std::string_view PROTECTED_STORAGE_CUSTODY_COMMIT_PATH =
    "/v1/protected-storage/custody/commit";
inline constexpr std::string_view PROTECTED_STORAGE_CUSTODY_RESTORE_PATH =
    "/v1/protected-storage/custody/restore";
inline constexpr std::string_view PROTECTED_STORAGE_CUSTODY_RELEASE_PATH =
    "/v1/protected-storage/custody/release";
inline constexpr std::size_t MAX_PROTECTED_STORAGE_DOCUMENT_BYTES = 65536;
inline constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 10.0;
// Upload and download pieces: at most this much of a payload is held in memory at a time.
inline constexpr std::size_t CUSTODY_PIECE_BYTES = 1048576;

inline constexpr std::string_view UPLOAD_FORMAT = "vellox-protected-storage-upload";
inline constexpr std::string_view UPLOAD_RESULT_FORMAT = "vellox-protected-storage-upload-result";
inline constexpr std::string_view RESTORE_FORMAT = "vellox-protected-storage-restore";
inline constexpr std::string_view RELEASE_RESULT_FORMAT = "vellox-protected-storage-release-result";
inline constexpr std::string_view CUSTODY_RECEIPT_FORMAT =
    "vellox-protected-storage-custody-receipt";
inline constexpr std::string_view CUSTODY_CLAIMS_FORMAT = "vellox-protected-storage-custody-claims";
inline constexpr std::string_view CUSTODY_RECEIPT_MEDIA_TYPE =
    "application/vnd.vellox.protected-storage-custody-receipt+json";

// Whole-text checks of the custody documents (a trailing line break never matches).
bool is_uuid(std::string_view text) noexcept;    // lower-case, versions 1 to 5, RFC 4122 variant
bool is_key_id(std::string_view text) noexcept;  // [A-Za-z0-9][A-Za-z0-9._-]{2,127}
bool is_digest(std::string_view text) noexcept;  // [0-9a-f]{64}
bool is_token(std::string_view text) noexcept;   // [A-Za-z0-9_-]{32,128}

// ---- Strict readers ----------------------------------------------------------------------------

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// A configured custody verification key: bytes hold PEM (they begin with the armour marker) or
// DER SubjectPublicKeyInfo; text holds standard base64 of the DER.
using PublicKeyValue = std::variant<base::Bytes, std::string>;
using PublicKeyMap = std::map<std::string, PublicKeyValue, std::less<>>;

// An RSA verification key of at least 3072 bits, owned by its holder.
class StoragePublicKey {
 public:
  ~StoragePublicKey();
  StoragePublicKey(StoragePublicKey&&) noexcept;
  StoragePublicKey& operator=(StoragePublicKey&&) noexcept;
  // RSASSA-PKCS1-v1_5 with SHA-256 over `message`.
  bool verify(base::ByteView message, base::ByteView signature) const;
  base::Bytes subject_public_key_info() const;  // DER

 private:
  friend StoragePublicKey load_storage_public_key(const PublicKeyValue& value);
  explicit StoragePublicKey(void* key) noexcept : key_(key) {}
  void* key_ = nullptr;
};

// Throws ProtectedStorageProtocolError "Rerorizor Avirire public key is invalid" or "... is too
// weak".
StoragePublicKey load_storage_public_key(const PublicKeyValue& value);
// SHA-256 of the key's DER SubjectPublicKeyInfo: one value whatever form the key was given in.
std::string protected_storage_public_key_fingerprint(const PublicKeyValue& value);
// UTF-8 JSON that must be an object, with no repeated member and no NaN or infinity token.
// Throws ProtectedStorageProtocolError `label` + " is not valid JSON", " repeats a field",
// " contains a non-finite number" or " must be an object". Applies no size bound.
base::JsonObject parse_strict_json_object(base::ByteView encoded, std::string_view label);
// Unpadded base64url text of 1 to 65536 characters, decoded. Throws ProtectedStorageProtocolError
// "Rerorizor Avirire " + `label` + " encoding is invalid".
base::Bytes decode_base64url_field(const base::Json* value, std::string_view label);
// "YYYY-MM-DDTHH:MM:SS[.f{1,6}]Z" naming a real time. Throws ProtectedStorageProtocolError
// "Rerorizor Avirire timestamp is invalid".
Instant parse_utc_z_timestamp(const base::Json* value);
// An integer (never a boolean, never written with a fraction or exponent) in [minimum, 2^53 - 1].
bool require_safe_integer(const base::Json* value, std::int64_t minimum = 0) noexcept;

// ---- Records
// -------------------------------------------------------------------------------------

// A verified custody receipt; only verify_protected_storage_custody_receipt makes one.
struct ProtectedStorageCustodyReceipt {
  std::string storage_account_id;
  std::string upload_id;
  std::string reservation_id;
  std::string artifact_ref_hash;
  std::string object_sha256;
  std::int64_t logical_bytes = 0;
  std::int64_t generation = 0;
  Instant verified_at{};
  base::Bytes document;  // the signed document exactly as received
  friend bool operator==(const ProtectedStorageCustodyReceipt&,
                         const ProtectedStorageCustodyReceipt&) = default;
};

// Verifies the signature and the claims of a custody receipt, binding it to nothing. Throws
// ProtectedStorageProtocolError.
ProtectedStorageCustodyReceipt verify_protected_storage_custody_receipt(
    base::ByteView document, const PublicKeyMap& public_keys);
ProtectedStorageCustodyReceipt verify_protected_storage_custody_receipt(
    std::string_view document, const PublicKeyMap& public_keys);

// The capability of one upload. Never stored.
struct ProtectedStorageUpload {
  std::string upload_id;
  std::string upload_token;
  Instant expires_at{};
  friend bool operator==(const ProtectedStorageUpload&, const ProtectedStorageUpload&) = default;
};
// The capability of one restore download. Never stored.
struct ProtectedStorageRestore {
  std::string restore_token;
  std::int64_t expected_bytes = 0;
  Instant expires_at{};
  friend bool operator==(const ProtectedStorageRestore&, const ProtectedStorageRestore&) = default;
};

// ---- Credential and client
// -----------------------------------------------------------------------

struct ProtectedStorageCredential {
  // Trims and lower-cases the identity. Throws std::invalid_argument "Rerorizor Avirire
  // installation identity is invalid" or "Rerorizor Avirire device proof signer is invalid".
  ProtectedStorageCredential(std::string installation_id,
                             std::shared_ptr<const planning::InstallationProofSigner> signer);
  std::string installation_id;
  std::shared_ptr<const planning::InstallationProofSigner> signer;
};

using HeaderList = desktop_core::product_service::HeaderList;

struct CustodyResponse {
  long status = 0;
  std::string content_type;  // the "Content-Type" header as received, empty when absent
  base::Bytes body;
};
// Carries one custody exchange in place of the network: method, path, body and the headers the
// operation built.
using CustodyTransport =
    std::function<CustodyResponse(const std::string& method, const std::string& path,
                                  const base::Bytes& body, const HeaderList& headers)>;

struct ProtectedStorageClientOptions {
  PublicKeyMap public_keys = {};                     // the client keeps its own copy
  double timeout_seconds = DEFAULT_TIMEOUT_SECONDS;  // 1 to 60
  CustodyTransport custody_transport = {};
  // Where the product-service host is reached: the setting, unless a test stands in for it.
  desktop_core::product_service::ProductServiceReach reach = {};
};

using PrepareUploadResult = std::variant<ProtectedStorageUpload, ProtectedStorageCustodyReceipt>;

// The custody operations, as the console application and the smart-offload coordinator hold them.
class ProtectedStorageReader {
 public:
  virtual ~ProtectedStorageReader() = default;

  // A capability for a new upload, or the receipt of a reservation already in custody (bound to
  // every input). Throws ProtectedStorageProtocolError "Rerorizor Avirire upload intent is
  // invalid" before anything is sent, and the exchange's errors.
  virtual PrepareUploadResult prepare_upload(std::string_view storage_account_id,
                                             std::string_view reservation_id,
                                             std::string_view artifact_ref_hash,
                                             std::string_view object_sha256,
                                             std::int64_t expected_bytes,
                                             std::string_view idempotency_key,
                                             std::optional<Instant> now = std::nullopt) const = 0;
  // Streams the regular file `source` with the capability's token; fails unless the service
  // confirms the upload and the file did not change meanwhile.
  virtual void upload(const ProtectedStorageUpload& capability,
                      const std::filesystem::path& source) const = 0;
  // The verified receipt of a finished upload, bound to the account and the upload.
  virtual ProtectedStorageCustodyReceipt commit_upload(
      std::string_view storage_account_id, const ProtectedStorageUpload& capability,
      std::optional<Instant> now = std::nullopt) const = 0;
  // A restore capability bound to `audience`.
  virtual ProtectedStorageRestore request_restore(
      std::string_view storage_account_id, std::string_view artifact_ref_hash,
      std::string_view object_sha256, std::string_view audience,
      std::optional<Instant> now = std::nullopt) const = 0;
  // Writes the object as a new 0600 file at `destination` (which must not exist), flushed and
  // proven by size and SHA-256; removes it again on any failure.
  virtual void download_restore(const ProtectedStorageRestore& capability,
                                std::string_view audience, std::string_view object_sha256,
                                const std::filesystem::path& destination) const = 0;
  // Ends custody of the object; returns the generation the service reports.
  virtual std::int64_t release_object(std::string_view storage_account_id,
                                      std::string_view artifact_ref_hash,
                                      std::string_view object_sha256,
                                      std::optional<Instant> now = std::nullopt) const = 0;
};

// Immutable once built; safe from any number of threads at once. Every exchange makes its own
// proof, signer run and connection.
class ProtectedStorageStatusClient final : public ProtectedStorageReader {
 public:
  // Throws std::invalid_argument "Rerorizor Avirire timeout is invalid". Keys are not looked at.
  explicit ProtectedStorageStatusClient(ProtectedStorageCredential credential,
                                        ProtectedStorageClientOptions options = {});

  const ProtectedStorageCredential& credential() const noexcept { return credential_; }
  const PublicKeyMap& public_keys() const noexcept { return options_.public_keys; }
  double timeout_seconds() const noexcept { return options_.timeout_seconds; }

  PrepareUploadResult prepare_upload(std::string_view storage_account_id,
                                     std::string_view reservation_id,
                                     std::string_view artifact_ref_hash,
                                     std::string_view object_sha256, std::int64_t expected_bytes,
                                     std::string_view idempotency_key,
                                     std::optional<Instant> now = std::nullopt) const override;
  void upload(const ProtectedStorageUpload& capability,
              const std::filesystem::path& source) const override;
  ProtectedStorageCustodyReceipt commit_upload(
      std::string_view storage_account_id, const ProtectedStorageUpload& capability,
      std::optional<Instant> now = std::nullopt) const override;
  ProtectedStorageRestore request_restore(std::string_view storage_account_id,
                                          std::string_view artifact_ref_hash,
                                          std::string_view object_sha256, std::string_view audience,
                                          std::optional<Instant> now = std::nullopt) const override;
  void download_restore(const ProtectedStorageRestore& capability, std::string_view audience,
                        std::string_view object_sha256,
                        const std::filesystem::path& destination) const override;
  std::int64_t release_object(std::string_view storage_account_id,
                              std::string_view artifact_ref_hash, std::string_view object_sha256,
                              std::optional<Instant> now = std::nullopt) const override;

  // ---- The signed exchange (public for its tests) ----
  base::JsonObject signed_custody_json(std::string_view path, const base::Json& value,
                                       std::optional<Instant> now) const;
  base::Bytes signed_custody_request(std::string_view path, const base::Json& value,
                                     std::optional<Instant> now,
                                     std::string_view expected_content_type) const;
  // The normalized media type and the body (1 to 65536 bytes) of a 200 answer.
  std::pair<std::string, base::Bytes> signed_custody_exchange(std::string_view path,
                                                              const base::Json& value,
                                                              std::optional<Instant> now) const;
  // Status, "Content-Type" as received and at most 65537 body bytes (the transport's body as it
  // is returned); the product headers are added last.
  CustodyResponse custody_request(const std::string& method, const std::string& path,
                                  const base::Bytes& body, const HeaderList& headers) const;
  static base::JsonObject checked_custody_response(long status, std::string_view content_type,
                                                   base::ByteView document);

 private:
  ProtectedStorageCredential credential_;
  ProtectedStorageClientOptions options_;
};

// ---- The installation's custody account and keys
// -------------------------------------------------

// The file, beside the console database, that keeps the installation's custody account.
inline constexpr std::string_view STORAGE_ACCOUNT_FILE = "protected-storage-account.json";
inline constexpr std::string_view STORAGE_ACCOUNT_VARIABLE = "VELLOX_PROTECTED_STORAGE_ACCOUNT_ID";
inline constexpr std::string_view CUSTODY_KEY_ID_VARIABLE = "VELLOX_PROTECTED_STORAGE_KEY_ID";
inline constexpr std::string_view CUSTODY_PUBLIC_KEY_VARIABLE =
    "VELLOX_PROTECTED_STORAGE_PUBLIC_KEY";

// The custody account of the installation whose state lives in `state_directory`: the one kept
// in STORAGE_ACCOUNT_FILE; else `configured` (a lower-case UUID once trimmed), which is then kept
// there durably so that a later change of the setting cannot strand the copies already in
// custody; else none. Throws std::invalid_argument "Rerorizor Avirire storage account is invalid"
// for a configured or kept value that is no UUID, and the file system's errors.
std::optional<std::string> installation_storage_account(
    const std::filesystem::path& state_directory, const std::optional<std::string>& configured);

// The account named by the verified claims of a custody document kept in an offload receipt.
// Throws errors::IntegrityError "custody copy belongs to another storage account" when it is not
// `account`, and ProtectedStorageProtocolError when the document does not verify with `keys`.
std::string custody_document_account(std::string_view document, const PublicKeyMap& keys,
                                     std::string_view account);

// The custody client of the installation with the setting's host and the key configured in
// CUSTODY_KEY_ID_VARIABLE and CUSTODY_PUBLIC_KEY_VARIABLE (base64 of DER; none when either is
// unset or empty). Throws std::invalid_argument as the credential does.
std::shared_ptr<const ProtectedStorageStatusClient> build_protected_storage_client(
    const std::string& installation_id,
    std::shared_ptr<const planning::InstallationProofSigner> signer);

}  // namespace vellox::console::protected_storage
