// What moving a selection to another catalog involves: its records in dependency order with their
// file sizes, and the objects they need with stored and on-disk sizes. Read-only.
#include <filesystem>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"

namespace vellox::lifecycle {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// One null pointer stands for both a missing section and a missing key. A key that is present but
// holds JSON null still gives a non-null pointer, so a caller that cares about the difference must
// also ask is_null.
const Json* member_of(const Json& record, std::string_view section, std::string_view key) {
  const Json* holder = record.find(section);
  return holder != nullptr ? holder->find(key) : nullptr;
}

}  // namespace

// Any failed step throws, so a caller gets a whole plan or none. Artifacts keep the order of the
// selected closure, while objects come out in ascending digest order because they are gathered in
// a std::set.
Json catalog_plan(const fs::path& catalog, const std::optional<std::string>& selector) {
  const fs::path root = catalog::catalog_root(catalog);
  const catalog::Records records = catalog::detail::records(root);
  const std::vector<Json> selection = detail::selected_closure(root, records, selector);
  // A plan never describes content that would not verify.
  catalog::catalog_verify(root, selector);
  const std::set<std::string> needed = detail::required_object_ids(root, selection);

  JsonArray artifacts;
  artifacts.reserve(selection.size());
  for (const Json& record : selection) {
    const std::string& id = record.at("id").as_string();
    const fs::path record_file = catalog::detail::record_path(root, id);
    // The records were read earlier, so a record file can have vanished since. That is raised as
    // ENOENT instead of being reported with a made-up size.
    const std::optional<base::FileStatus> status = base::lstat_path(record_file);
    if (!status) base::throw_system_error(ENOENT, "stat", record_file);
    const Json* name = record.find("name");
    const Json* kind = member_of(record, "content", "kind");
    const Json* base_artifact = member_of(record, "relationships", "base_artifact");
    // Absent optional fields become JSON null, so these five keys are present in every entry.
    Json entry = JsonObject{{"id", id},
                            {"name", name != nullptr ? *name : Json()},
                            {"kind", kind != nullptr ? *kind : Json()},
                            {"base_artifact", base_artifact != nullptr ? *base_artifact : Json()},
                            {"manifest_size", status->size}};
    // Unlike the fields above, codec is left out altogether when it is absent or null.
    if (const Json* codec = member_of(record, "relationships", "codec");
        codec != nullptr && !codec->is_null()) {
      entry["codec"] = *codec;
    }
    artifacts.push_back(std::move(entry));
  }

  JsonArray objects;
  objects.reserve(needed.size());
  for (const std::string& digest : needed) {
    const Json metadata = catalog::detail::object_metadata(root, digest);
    // The stored size is what the metadata states, while the physical size is measured on the
    // object's folder, so the two can differ.
    objects.emplace_back(JsonObject{
        {"id", digest},
        {"stored_size", metadata.at("stored_size")},
        {"physical_size", detail::path_bytes(catalog::detail::object_dir(root, digest))}});
  }

  return JsonObject{{"catalog", root.string()},
                    {"protocol", 1},
                    {"selector", selector ? Json(*selector) : Json()},
                    {"artifacts", std::move(artifacts)},
                    {"objects", std::move(objects)}};
}

}  // namespace vellox::lifecycle
