// Opening a catalog for its owner and describing it to a peer.
#include "base/fs.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"

namespace vellox::lifecycle {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// The counts come from three separate reads made one after another, with no lock taken here, so
// they describe a single state only while nothing else writes to the catalog.
Json catalog_init(const std::filesystem::path& catalog) {
  const std::filesystem::path root = catalog::catalog_root(catalog, {.create = true});
  // Each count is a full, validating read: one bad record, object or reference fails the call.
  const std::size_t artifacts = catalog::detail::records(root).size();
  const std::size_t objects = catalog::detail::all_object_ids(root).size();
  const std::size_t references = catalog::detail::refs(root).size();
  return JsonObject{{"catalog", root.string()},
                    {"format", catalog::CATALOG_FORMAT},
                    {"version", catalog::CATALOG_VERSION},
                    {"artifacts", static_cast<std::uint64_t>(artifacts)},
                    {"objects", static_cast<std::uint64_t>(objects)},
                    {"references", static_cast<std::uint64_t>(references)}};
}

// Reads no record, object or reference here: past resolving the root, the answer is built from
// constants, so its cost does not grow with the catalog.
Json catalog_capabilities(const std::filesystem::path& catalog, bool create) {
  const std::filesystem::path root = catalog::catalog_root(catalog, {.create = create});
  // These values must agree with what the listing calls do: 1 is the protocol catalog_inventory
  // reports, INVENTORY_PROTOCOL the one catalog_inventory_page reports, and INVENTORY_PAGE_MAX the
  // largest limit that call accepts.
  return JsonObject{{"catalog", root.string()},
                    {"transport_protocols", JsonArray{1, INVENTORY_PROTOCOL, PROBE_PROTOCOL}},
                    {"features", JsonArray{"inventory-pagination", "inventory-snapshot",
                                           "presence-probe", "reference-cas", "staged-receive"}},
                    {"inventory_page_default", INVENTORY_PAGE_DEFAULT},
                    {"inventory_page_max", INVENTORY_PAGE_MAX},
                    {"probe_max_entries", PROBE_MAX_ENTRIES},
                    {"probe_max_request_bytes", PROBE_MAX_REQUEST_BYTES}};
}

}  // namespace vellox::lifecycle
