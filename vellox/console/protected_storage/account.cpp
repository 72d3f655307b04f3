// What the installation keeps for custody: its storage account, durably beside the console
// database, and the custody verification key of its settings.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/protected_storage/internal.hpp"
#include "vellox/console/protected_storage/protected_storage.hpp"

namespace vellox::console::protected_storage {
namespace {

using base::Json;
using base::JsonObject;

constexpr std::string_view ACCOUNT_FORMAT = "vellox-protected-storage-account";
// Handed to the bounded read, so that an oversized file is not loaded whole just to be refused.
constexpr std::uint64_t MAX_ACCOUNT_FILE_BYTES = 4096;

// An unset variable, an empty one and one of white space alone all give nullopt, so callers have a
// single "not configured" case.
std::optional<std::string> setting(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(base::strip_unicode_space(value));
  if (text.empty()) return std::nullopt;
  return text;
}

// The one failure for a kept file that cannot be used and for a configured account that is not a
// UUID.
[[noreturn]] void invalid_account() {
  throw std::invalid_argument("Rerorizor Avirire storage account is invalid");
}

}  // namespace

// A kept file wins over the configured account, and a damaged one throws instead of being replaced
// by it. Only when no file exists is the configured account normalized, checked and written.
// Without a file and a configured account the result is nullopt.
std::optional<std::string> installation_storage_account(
    const std::filesystem::path& state_directory, const std::optional<std::string>& configured) {
  const std::filesystem::path file = state_directory / STORAGE_ACCOUNT_FILE;
  // lstat also sees a dangling link as an entry, so such a link leads to the read below and not to
  // a first write.
  if (base::lstat_path(file)) {
    const auto bytes = base::read_file_bounded(file, MAX_ACCOUNT_FILE_BYTES);
    if (!bytes) invalid_account();
    JsonObject kept;
    try {
      kept = parse_strict_json_object(*bytes, "Rerorizor Avirire storage account");
    } catch (const ProtectedStorageProtocolError&) {
      invalid_account();
    }
    // May be null here; it is dereferenced below only after has_exact_fields has confirmed that
    // the field is there.
    const Json* account = kept.find("storage_account_id");
    if (!detail::has_exact_fields(kept, {"format", "version", "storage_account_id"}) ||
        !detail::is_text(kept.find("format"), ACCOUNT_FORMAT) ||
        !detail::is_integer(kept.find("version"), 1) || !account->is_string() ||
        !is_uuid(account->as_string_view())) {
      invalid_account();
    }
    return account->as_string();
  }
  if (!configured) return std::nullopt;
  // Lower case before storing, so that one account typed as "AB..." or "ab..." is kept in a single
  // spelling.
  std::string account = base::ascii_lower(base::strip_unicode_space(*configured));
  if (account.empty()) return std::nullopt;
  if (!is_uuid(account)) invalid_account();
  const std::string text =
      base::write_json(Json(JsonObject{{"format", Json(ACCOUNT_FORMAT)},
                                       {"version", Json(1)},
                                       {"storage_account_id", Json(account)}})) +
      "\n";
  // Kept once: a file that appeared meanwhile is the one that counts.
  try {
    base::atomic_write_file(file, base::as_bytes(text), {.overwrite = false});
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::file_exists) throw;
    // Reads the winner's file through the branch above. Passing nullopt limits this to one more
    // round: if the file has vanished again, the result is nullopt and no second write is tried.
    return installation_storage_account(state_directory, std::nullopt);
  }
  return account;
}

// Verifies the receipt with the given keys before its account is compared; a valid receipt of
// another account is an IntegrityError.
std::string custody_document_account(std::string_view document, const PublicKeyMap& keys,
                                     std::string_view account) {
  ProtectedStorageCustodyReceipt receipt = verify_protected_storage_custody_receipt(document, keys);
  if (receipt.storage_account_id != account) {
    throw errors::IntegrityError("custody copy belongs to another storage account");
  }
  return std::move(receipt.storage_account_id);
}

std::shared_ptr<const ProtectedStorageStatusClient> build_protected_storage_client(
    const std::string& installation_id,
    std::shared_ptr<const planning::InstallationProofSigner> signer,
    desktop_core::product_service::ProductServiceReach reach) {
  PublicKeyMap keys;
  const auto key_id = setting(CUSTODY_KEY_ID_VARIABLE);
  const auto key = setting(CUSTODY_PUBLIC_KEY_VARIABLE);
  // The key counts only when both its id and its value are set; with one of them missing the
  // client gets an empty key map.
  if (key_id && key) keys.emplace(*key_id, PublicKeyValue(*key));
  return std::make_shared<const ProtectedStorageStatusClient>(
      ProtectedStorageCredential(installation_id, std::move(signer)),
      ProtectedStorageClientOptions{.public_keys = std::move(keys), .reach = std::move(reach)});
}

}  // namespace vellox::console::protected_storage
