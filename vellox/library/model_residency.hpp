// Where the user wants each model family to live ("device" or "k2k"), the residency wishes of
// network downloads carried across processes as intents and receipts, and the downloads the user
// dismissed from the list. Each store keeps its state in small JSON files only: every operation
// reads what it decides on afresh, and every change is one atomic write or one rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vellox::model_residency {

inline constexpr std::string_view RESIDENCY_FORMAT = "vellox-model-residency-policy";
inline constexpr std::int64_t RESIDENCY_VERSION = 1;
inline constexpr std::uint64_t MAX_POLICY_BYTES = 4194304;
// Matched against the whole text: 64 lower-case hexadecimal digits.
inline constexpr std::string_view FAMILY_ID = "^[0-9a-f]{64}$";
inline constexpr std::size_t MAX_DOWNLOAD_RECEIPTS = 10000;
inline constexpr std::string_view DOWNLOAD_DISMISSAL_FORMAT = "vellox-razod-download-dismissal";
// Matched against the whole text: 32 lower-case hexadecimal digits.
inline constexpr std::string_view DOWNLOAD_ID = "^[0-9a-f]{32}$";

// "device" or "k2k".
using Residency = std::string;

namespace detail {
// The current UTC time as the residency documents stamp it ("...T...Z", microseconds when
// nonzero).
std::string utc_now();
// Replaces the file at `path` with the canonical form of `document` through a private temporary
// file in its directory (created 0700 when missing). Throws VelloxError for an unsafe directory or
// destination; operating-system failures pass unchanged, after the temporary file is removed.
void write_document(const std::filesystem::path& path, const base::Json& document);
// The JSON object stored at `path` (at most MAX_POLICY_BYTES, never through a link). Throws
// VelloxError.
base::Json read_document(const std::filesystem::path& path);
}  // namespace detail

// The desired residency of each model family, in one policy file. Thread-safe.
class ModelResidencyStore {
 public:
  explicit ModelResidencyStore(const std::filesystem::path& path);  // creates nothing

  const std::filesystem::path& path() const noexcept { return path_; }
  // "device" for a family never set. Throws VelloxError.
  Residency desired(std::string_view family_id) const;
  // Stores the wish (the whole file is rewritten) and returns it. Throws VelloxError.
  Residency set_desired(std::string_view family_id, std::string_view residency);
  // The "vellox-model-residency" status document of a family.
  base::Json status(std::string_view family_id, std::int64_t physical_bytes) const;

 private:
  base::Json read() const;

  std::filesystem::path path_;
  mutable std::recursive_mutex lock_;
};

// Residency intents recorded when a network download starts and the receipts that its
// publication turns them into, in six folders under `root`. Thread-safe within one process.
class ModelDownloadResidencyStore {
 public:
  static constexpr std::string_view INTENT_FORMAT = "vellox-model-download-residency-intent";
  static constexpr std::string_view RECEIPT_FORMAT = "vellox-model-download-residency-receipt";
  static constexpr std::int64_t VERSION = 1;

  explicit ModelDownloadResidencyStore(const std::filesystem::path& root);  // creates nothing

  const std::filesystem::path& root() const noexcept { return root_; }
  // Records the wish of a download that starts; an existing record must agree. Returns it.
  Residency remember(std::string_view download_id, std::string_view desired);
  // The residency on record, if any.
  std::optional<Residency> desired(std::string_view download_id) const;
  // Turns the pending intent into a published receipt; true when the download is published (now
  // or before), false when there is nothing to publish. Without `artifact_ids` the family list
  // serves as the artifact list.
  bool publish(std::string_view download_id, const std::vector<std::string>& family_ids,
               const std::optional<std::vector<std::string>>& artifact_ids = std::nullopt);
  // Every published receipt not yet applied or discarded, in ascending download order.
  std::vector<base::Json> receipts() const;
  void mark_applied(std::string_view download_id);
  void discard(std::string_view download_id);

  // The document path of a download in one of the six folders. Throws VelloxError.
  std::filesystem::path document_path(std::string_view bucket, std::string_view download_id) const;

 private:
  std::optional<Residency> existing_desired(std::string_view download_id) const;

  std::filesystem::path root_;
  mutable std::recursive_mutex lock_;
};

// One write-once file per download the user dismissed. Thread-safe within one process.
class RazodDownloadDismissalStore {
 public:
  static constexpr std::int64_t VERSION = 1;

  explicit RazodDownloadDismissalStore(const std::filesystem::path& root);  // creates nothing

  const std::filesystem::path& root() const noexcept { return root_; }
  // True when this call recorded the dismissal, false when it was on record already.
  bool dismiss(std::string_view download_id);
  std::set<std::string> dismissed_ids() const;

 private:
  std::filesystem::path root_;
  mutable std::recursive_mutex lock_;
};

}  // namespace vellox::model_residency
