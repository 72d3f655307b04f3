// The catalog's writing lifecycle operations: publication of a staged transport, materialization of
// an artifact into a folder with a receipt, garbage collection through a quarantine folder and
// removal of artifacts. Each runs on its caller's thread, returns one JSON result or throws.
//
// Writers meet at the catalog's reference lock: every record is written by the catalog's locked
// publication step, which re-checks the record's objects and base; a deleting collection holds the
// lock over its scan and its moves, and a removal over its dependents, its reference check and its
// moves. So no record can appear that names an object or base being taken away at that moment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "vellox/catalog/catalog/catalog.hpp"

namespace vellox::lifecycle {

inline constexpr std::string_view MATERIALIZATION_FORMAT = "vellox-materialization";
inline constexpr std::int64_t MATERIALIZATION_VERSION = 1;
inline constexpr std::string_view MATERIALIZATION_RECEIPT = ".vellox-materialization.json";
inline constexpr std::uint64_t MAX_RECEIPT_BYTES = 1048576;

// Publishes the transport folder `incoming` (strictly below the catalog's ".incoming") holding the
// closure of `artifact_ids`, then removes it. On failure whatever this call added is taken out
// again and the transport stays for a retry.
base::Json catalog_receive(const std::filesystem::path& catalog,
                           const std::filesystem::path& incoming,
                           const std::vector<std::string>& artifact_ids);

struct MaterializeOptions {
  bool include_dependencies = true;
  bool overwrite = false;
};
// Writes the artifact's files and folders into `destination` with a receipt; a folder that
// already holds the same materialization is brought up to date in place, anything else is
// replaced whole (with `overwrite`) or refused.
base::Json catalog_materialize(const std::filesystem::path& catalog, std::string_view selector,
                               const std::filesystem::path& destination,
                               const MaterializeOptions& options = {});

// Reports, and with `delete_objects` deletes, the objects no artifact needs: all of them through a
// quarantine folder, or with `object_witnesses` only the witnessed ones, in place, while each
// still matches its witness.
base::Json catalog_gc(const std::filesystem::path& catalog, bool delete_objects = false,
                      const std::optional<base::Json>& object_witnesses = std::nullopt);

// Takes the artifact (with `cascade`, also everything that builds on it) out of the catalog, or
// only reports what that would do; its objects stay for a later collection.
base::Json catalog_remove(const std::filesystem::path& catalog, std::string_view selector,
                          bool cascade = false, bool delete_records = false);

namespace detail {

struct MaterializedCounts {
  std::uint64_t reused_files = 0;
  std::uint64_t written_files = 0;
  std::uint64_t written_bytes = 0;
};
// Writes the manifest's entries below `destination`, each file proven while it is written; with
// `reuse`, files already correct are kept. Folder modes are applied last, deepest first.
MaterializedCounts materialize_manifest_files(const std::filesystem::path& root,
                                              const std::filesystem::path& destination,
                                              const base::Json& manifest, bool reuse);
std::optional<base::Json> read_materialization_receipt(const std::filesystem::path& folder);
std::string file_sha256(const std::filesystem::path& path);

// Every object the records' entries name, with the delta bases they reach. Reads metadata only:
// an offloaded object with a valid receipt counts like any other.
std::set<std::string> reachable_object_ids(const std::filesystem::path& root,
                                           const catalog::Records& records);

// Proves the artifact with its base chain from the catalog's objects, as verification does; an
// artifact with offloaded objects is proven from its records and object metadata only (its
// payloads are elsewhere by design, and collecting or removing needs no payload).
void verify_for_lifecycle(const std::filesystem::path& root, const catalog::Records& records,
                          std::string_view artifact_id);

// A new owner-only folder in the catalog root named `prefix` + a random part.
std::filesystem::path make_quarantine(const std::filesystem::path& root, std::string_view prefix);
// Removes a tree, ignoring failures.
void remove_quietly(const std::filesystem::path& path) noexcept;
// Moves each source to <a new quarantine folder>/<name>, then destroys the quarantine. A failed
// move puts back what was moved before it and fails. Returns the number moved.
std::uint64_t move_through_quarantine(
    const std::filesystem::path& root, std::string_view prefix,
    const std::vector<std::pair<std::filesystem::path, std::string>>& moves);

}  // namespace detail

}  // namespace vellox::lifecycle
