// The inventory a peer reads: every artifact and object in one fixed order with the snapshot id of
// that state, whole or in pages. Paging keeps no state: the caller carries the snapshot id and a
// cursor, and every page reads the catalog afresh, so a page of a changed catalog fails instead of
// mixing two states.
#include <algorithm>
#include <string>
#include <vector>

#include "base/json_file.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"

namespace vellox::lifecycle {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;

}  // namespace

namespace detail {

// Both arrays come out ascending by id. Paging relies on that for its binary search, and the
// snapshot id relies on it to stay equal for equal content.
InventorySnapshot inventory_snapshot(const std::filesystem::path& root) {
  InventorySnapshot result;
  const catalog::Records records = catalog::detail::records(root);
  std::vector<std::string_view> ids;
  ids.reserve(records.size());
  for (const auto& member : records) ids.push_back(member.key);
  std::sort(ids.begin(), ids.end());
  result.artifacts.reserve(ids.size());
  for (const std::string_view id : ids) {
    // The lookup cannot miss, since each id was taken from this same const set of records.
    const Json& record = *records.find(id);
    // A record without a name gets a null here instead of losing the key, so each entry has the
    // same four members.
    result.artifacts.emplace_back(JsonObject{
        {"id", id},
        {"name", record.find("name") != nullptr ? *record.find("name") : Json()},
        {"kind", base::member_or_null(base::member_or_null(record, "content"), "kind")},
        {"base_artifact",
         base::member_or_null(base::member_or_null(record, "relationships"), "base_artifact")}});
  }
  const std::set<std::string> digests = catalog::detail::all_object_ids(root);  // ascending
  result.objects.reserve(digests.size());
  for (const std::string& digest : digests) {
    // One metadata read per stored object, and each page repeats them: the cost of a page follows
    // the size of the catalog, not the limit.
    const Json metadata = catalog::detail::object_metadata(root, digest);
    result.objects.emplace_back(
        JsonObject{{"id", digest}, {"stored_size", metadata.at("stored_size")}});
  }
  // The whole listing goes into the digest, so any change to what a peer sees changes the id.
  Json document = JsonObject{{"artifacts", std::move(result.artifacts)},
                             {"objects", std::move(result.objects)}};
  // Must run before the arrays are moved back out of the document, or the digest would cover
  // emptied lists.
  result.snapshot = format::sha256_bytes(format::canonical_json(document));
  result.artifacts = std::move(document.at("artifacts").as_array());
  result.objects = std::move(document.at("objects").as_array());
  return result;
}

}  // namespace detail

Json catalog_inventory(const std::filesystem::path& catalog, bool create) {
  const std::filesystem::path root = catalog::catalog_root(catalog, {.create = create});
  detail::InventorySnapshot snapshot = detail::inventory_snapshot(root);
  return JsonObject{{"catalog", root.string()},
                    {"protocol", 1},
                    {"snapshot", std::move(snapshot.snapshot)},
                    {"artifacts", std::move(snapshot.artifacts)},
                    {"objects", std::move(snapshot.objects)}};
}

// Arguments are checked before the catalog is touched. A snapshot without a cursor is accepted and
// starts at the first row, provided the state still matches.
Json catalog_inventory_page(const std::filesystem::path& catalog,
                            const std::optional<std::string>& cursor,
                            const std::optional<std::string>& snapshot, const Json& limit) {
  // A limit that is not an integer, null included, ends up empty and is refused below; no default
  // page size is filled in here.
  const std::optional<std::int64_t> rows_wanted =
      limit.is_integer() ? limit.to_int64() : std::nullopt;
  if (!rows_wanted || *rows_wanted < 1 || *rows_wanted > INVENTORY_PAGE_MAX) {
    throw VelloxError("inventory page limit must be between 1 and " +
                      std::to_string(INVENTORY_PAGE_MAX));
  }
  if (cursor && !snapshot) throw VelloxError("inventory continuation requires its snapshot id");

  const std::filesystem::path root = catalog::catalog_root(catalog);
  detail::InventorySnapshot state = detail::inventory_snapshot(root);
  // Compared before the cursor is looked up, so a changed catalog is reported as changed and not
  // as a bad cursor.
  if (snapshot && *snapshot != state.snapshot) {
    throw IntegrityError("catalog changed during inventory pagination");
  }

  const std::size_t artifact_rows = state.artifacts.size();
  const std::size_t total_rows = artifact_rows + state.objects.size();
  std::vector<std::string> keys;
  keys.reserve(total_rows);
  // The prefixes keep the joined list ascending, because "a:" sorts before "o:", and they keep an
  // artifact and an object with the same id text apart.
  for (const Json& entry : state.artifacts) keys.push_back("a:" + entry.at("id").as_string());
  for (const Json& entry : state.objects) keys.push_back("o:" + entry.at("id").as_string());

  std::size_t start = 0;
  if (cursor) {
    // Finds the first key greater than the cursor, which is the row after the one it names. With
    // keys a:1, a:2, o:5, the cursor a:2 gives start 2.
    start = static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), *cursor) -
                                     keys.begin());
    // The cursor must equal a listed key exactly. In the same list a:3 also gives start 2, but the
    // key before it is a:2, so it is refused; a cursor below the first key gives 0.
    if (start == 0 || keys[start - 1] != *cursor) {
      throw VelloxError("inventory cursor is invalid for this snapshot");
    }
  }
  const std::size_t end = std::min(total_rows, start + static_cast<std::size_t>(*rows_wanted));
  // The cursor names the last row delivered, not the next one. Five rows with limit 2 give the
  // ranges 0-2, 2-4 and 4-5, with cursors keys[1], keys[3] and null. An empty catalog, or a cursor
  // on the last row, gives an empty page that is complete.
  const Json next_cursor = end > start && end < total_rows ? Json(keys[end - 1]) : Json();

  JsonArray artifacts;
  JsonArray objects;
  // One page can span both lists: with two artifacts, row 1 is the second artifact and row 3 is
  // objects[1].
  for (std::size_t row = start; row < end; ++row) {
    if (row < artifact_rows) {
      artifacts.push_back(std::move(state.artifacts[row]));
    } else {
      objects.push_back(std::move(state.objects[row - artifact_rows]));
    }
  }
  const bool complete = next_cursor.is_null();
  // Both counts are totals for the snapshot, not for the page. They stay right after the loop
  // because it moves single elements out and leaves the vectors' sizes unchanged.
  return JsonObject{{"catalog", root.string()},
                    {"protocol", INVENTORY_PROTOCOL},
                    {"snapshot", std::move(state.snapshot)},
                    {"cursor", cursor ? Json(*cursor) : Json()},
                    {"next_cursor", next_cursor},
                    {"complete", complete},
                    {"artifact_count", static_cast<std::uint64_t>(artifact_rows)},
                    {"object_count", static_cast<std::uint64_t>(state.objects.size())},
                    {"artifacts", std::move(artifacts)},
                    {"objects", std::move(objects)}};
}

}  // namespace vellox::lifecycle
