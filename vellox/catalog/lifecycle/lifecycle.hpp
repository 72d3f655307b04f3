// The catalog's whole-catalog lifecycle operations: initialisation and capabilities, copying a
// selection from one catalog to another, the inventory (whole or in pages against a snapshot id),
// presence probes and transfer plans. Each runs on its caller's thread, keeps nothing between
// calls and returns one JSON result, or throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"  // receive, materialize, collect, remove

namespace vellox::lifecycle {

// Transfer protocol numbers and limits a peer is told about. Protocol 1 (whole inventory and
// transfer plan) has no name of its own.
inline constexpr std::int64_t INVENTORY_PROTOCOL = 2;
inline constexpr std::int64_t PROBE_PROTOCOL = 3;
inline constexpr std::int64_t INVENTORY_PAGE_DEFAULT = 1024;
inline constexpr std::int64_t INVENTORY_PAGE_MAX = 4096;
inline constexpr std::int64_t PROBE_MAX_ENTRIES = 1000000;
// Advertised to peers only: probes arrive parsed, and the probe counts entries, not bytes.
inline constexpr std::int64_t PROBE_MAX_REQUEST_BYTES = 268435456;

// Copies the selection (one artifact with its bases, or the whole source) into `destination`,
// which is created when missing: objects first, then records bases first, each through the
// catalog's locked publication step. Both catalogs are verified. What a failed call published
// stays; a repeated call reuses it.
base::Json catalog_sync(const std::filesystem::path& source,
                        const std::filesystem::path& destination,
                        const std::optional<std::string>& selector = std::nullopt);

// Opens (creating when missing) the catalog and counts its artifacts, objects and references.
base::Json catalog_init(const std::filesystem::path& catalog);
// What the catalog offers a peer: protocols, features and limits.
base::Json catalog_capabilities(const std::filesystem::path& catalog, bool create = false);

// Every artifact and object with the snapshot id of that state.
base::Json catalog_inventory(const std::filesystem::path& catalog, bool create = false);
// One page of the inventory. `limit` is taken as the peer sent it: only an integer from 1 to
// INVENTORY_PAGE_MAX is accepted. A page of a catalog that no longer has `snapshot` throws
// errors::IntegrityError "catalog changed during inventory pagination".
base::Json catalog_inventory_page(const std::filesystem::path& catalog,
                                  const std::optional<std::string>& cursor = std::nullopt,
                                  const std::optional<std::string>& snapshot = std::nullopt,
                                  const base::Json& limit = base::Json(INVENTORY_PAGE_DEFAULT));

// Which of the requested artifacts and objects the catalog holds, as two base64 bitmaps; every
// artifact reported present has been verified.
base::Json catalog_probe(const std::filesystem::path& catalog, const base::Json& request);

// The records and objects a transfer of the selection involves, after verifying it.
base::Json catalog_plan(const std::filesystem::path& catalog,
                        const std::optional<std::string>& selector = std::nullopt);

namespace detail {

// The selected artifact with its bases, or every artifact (roots in ascending id order); each
// record once, every base before the records that build on it.
std::vector<base::Json> selected_closure(const std::filesystem::path& root,
                                         const catalog::Records& records,
                                         const std::optional<std::string>& selector);
// The objects the records' own entries name, with every delta base they reach.
std::set<std::string> required_object_ids(const std::filesystem::path& root,
                                          const std::vector<base::Json>& records);
// Logical bytes of a file (a link to one is followed) or of the files of a tree (links to
// folders inside it are not entered); 0 for nothing there.
std::uint64_t path_bytes(const std::filesystem::path& path);

struct InventorySnapshot {
  base::JsonArray artifacts;
  base::JsonArray objects;
  std::string snapshot;
};
InventorySnapshot inventory_snapshot(const std::filesystem::path& root);

// n flags as ceil(n / 8) bytes, flag i in bit (i mod 8) of byte (i div 8), in standard base64.
std::string presence_bitmap(const std::vector<bool>& values);

}  // namespace detail

}  // namespace vellox::lifecycle
