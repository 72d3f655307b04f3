// The whole-disk model scan: finds model weight files and model bundle folders on the user's
// volumes (through the platform's file finder and search index where it has them, else through a
// bounded walk of its own), tells the safely inspectable formats (SafeTensors, GGUF) from the
// pickle-capable ones, which it never opens, measures the space they take with hard-linked storage
// counted once, and keeps the last completed scan document for the console.
//
// Everything runs on the caller's thread. The scan holds nothing between calls and writes nothing;
// only FullScanStore::publish writes, one file in the service's state folder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vellox::full_scan {

inline constexpr std::string_view FULL_SCAN_FORMAT = "vellox-full-model-scan";
inline constexpr std::int64_t FULL_SCAN_VERSION = 1;
inline constexpr std::string_view FULL_SCAN_NAME = "full-model-scan-v1.json";
inline constexpr std::uint64_t MAX_SCAN_RECORD_BYTES = 33554432;
inline constexpr std::size_t MAX_CANDIDATES = 100000;
inline constexpr std::uint64_t MAX_DIRECTORIES = 2000000;
inline constexpr std::uint64_t MIN_UNSAFE_WEIGHT_BYTES = 1048576;
inline constexpr std::array<std::string_view, 2> SAFE_WEIGHT_SUFFIXES = {".safetensors", ".gguf"};
inline constexpr std::array<std::string_view, 4> UNSAFE_WEIGHT_SUFFIXES = {".pt", ".ckpt", ".bin",
                                                                           ".pth"};
// Sorted by code point.
inline constexpr std::array<std::string_view, 3> MANIFEST_NAMES = {
    "adapter_config.json", "config.json", "model_index.json"};
inline constexpr std::array<std::string_view, 14> SKIP_DIRECTORY_NAMES = {
    "$recycle.bin",
    ".git",
    ".spotlight-v100",
    ".trash",
    ".trashes",
    "__pycache__",
    "lost+found",
    "node_modules",
    "program files",
    "program files (x86)",
    "programdata",
    "recovery",
    "system volume information",
    "windows"};

// Returns when the scan may go on, blocks while it is to stay paused, throws to end it.
using Control = std::function<void()>;
// (physical bytes of the records accepted so far, number of those records).
using Progress = std::function<void(std::int64_t discovered_bytes, std::int64_t candidates)>;
// (folders listed so far, files seen in them), over every root of the scan.
using WalkProgress = std::function<void(std::uint64_t folders, std::uint64_t files)>;

// The outside programs a scan may run. By default those the platform offers: on macOS the BSD
// finder and the search index, on Linux neither (the scan walks the folders itself).
struct ScanTools {
  std::optional<std::filesystem::path> finder;        // run with "-x", patterns and "-print0"
  std::optional<std::filesystem::path> search_index;  // run as "<index> -0 -onlyin <root> <query>"
  static ScanTools from_platform();
};

struct ScanOptions {
  // The folders (or files) to scan, in this order; none: the home folder and the mounted
  // volumes, or the folders of VELLOX_FULL_SCAN_ROOTS. The search index is asked only for the
  // default roots without that variable.
  std::optional<std::vector<std::filesystem::path>> roots = std::nullopt;
  Control control = nullptr;    // called before every found path and every inspection
  Progress progress = nullptr;  // called after every accepted record
  std::optional<ScanTools> tools = std::nullopt;
  // Called after every folder the scan's own walk lists, before `control`, so that a walk that
  // finds nothing for a long time still shows how far it got.
  WalkProgress walk_progress = nullptr;
};

// One scan, returning the completed scan document ("status" "completed"). Nothing inside the
// state folder becomes a candidate. Records are ordered by physical bytes, largest first, then by
// path. The document always fits the store: records beyond its byte limit (the smallest ones), and
// records whose texts are not UTF-8, are left out of "candidates" and counted in
// "omitted_candidates" (the totals still count them); folders the traversal could not read are
// counted in "unreadable_folders", the first 20 of them named in
// "unreadable_folder_paths" (the finder names none), and do not fail the scan.
// Throws errors::VelloxError "full scan exceeded the candidate safety limit" (more than
// MAX_CANDIDATES distinct paths), the traversals' failures, and whatever `control` or `progress`
// throw, unchanged; a failed scan returns nothing.
base::Json scan_models(const std::filesystem::path& state_root, const ScanOptions& options = {});

// The last published scan document, in "full-model-scan-v1.json" of the state folder.
class FullScanStore {
 public:
  // `state_root` ("~" expanded, made absolute, links resolved as far as it exists). Creates
  // nothing.
  explicit FullScanStore(const std::filesystem::path& state_root);

  const std::filesystem::path& path() const noexcept { return path_; }

  // The document of a scan that never ran: "status" "never", no roots, no candidates, zero totals.
  // A fresh value on every call.
  static base::Json empty();
  // The stored document as parsed, or empty() when there is none. Throws errors::VelloxError
  // "full scan inventory is unsafe" (a link or not a regular file), "... is too large", "... is
  // unreadable" (the cause nested) or "... has an invalid schema". Changes nothing.
  base::Json status() const;
  // Checks the document ("full scan result is invalid", "full scan result is too large"), then
  // replaces the stored file by one rename of a synced temporary (mode 0600; the folder is created
  // with mode 0700). "full scan inventory is unsafe" when the stored name is a link. File-system
  // failures propagate as std::system_error; the previous file stays and the temporary goes.
  const base::Json& publish(const base::Json& document) const;

 private:
  std::filesystem::path path_;
  mutable std::recursive_mutex lock_;
};

}  // namespace vellox::full_scan
