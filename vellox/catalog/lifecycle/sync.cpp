// Copying a selection of artifacts from one catalog into another on the same machine.
//
// Every needed object is published before the first record, and records follow the selection
// order (bases first), so the destination never holds a record whose objects or base are missing.
// Nothing is rolled back: objects and records appear whole by one rename each, and a repeated
// call counts what an earlier one published as reused.
#include <chrono>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"

namespace vellox::lifecycle {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;

constexpr std::size_t COPY_BLOCK = 1048576;

// Streams a stored payload in copy blocks; the file is closed when the publication is done.
catalog::PayloadReader payload_stream(const fs::path& payload) {
  return [payload](const catalog::PayloadSink& sink) {
    base::ReadableFile file = base::open_regular_file(payload, base::Links::Refuse);
    std::vector<std::uint8_t> block(COPY_BLOCK);
    for (;;) {
      const std::size_t got = base::read_some(file.fd.get(), block);
      if (got == 0) break;
      sink(base::ByteView(block.data(), got));
    }
  };
}

}  // namespace

Json catalog_sync(const fs::path& source, const fs::path& destination,
                  const std::optional<std::string>& selector) {
  const auto started = std::chrono::steady_clock::now();
  const fs::path source_root = catalog::catalog_root(source);
  const fs::path destination_root = catalog::catalog_root(destination, {.create = true});
  if (source_root == destination_root) {
    throw VelloxError("source and destination catalogs must differ");
  }

  const catalog::Records source_records = catalog::detail::records(source_root);
  const std::vector<Json> selection =
      detail::selected_closure(source_root, source_records, selector);
  catalog::catalog_verify(source_root, selector);

  const catalog::Records destination_records = catalog::detail::records(destination_root);
  std::unordered_set<std::string> selected_ids;
  for (const Json& record : selection) selected_ids.insert(record.at("id").as_string());
  // Name to the ids that use it in the destination (two are enough to know one differs).
  std::unordered_map<std::string_view, std::vector<std::string_view>> destination_names;
  for (const auto& member : destination_records) {
    const Json* name = member.value.find("name");
    if (name == nullptr || !name->is_string()) continue;
    std::vector<std::string_view>& ids = destination_names[name->as_string_view()];
    if (ids.size() < 2) ids.push_back(member.key);
  }
  for (const Json& record : selection) {
    const Json& name = record.at("name");
    const auto found = destination_names.find(name.as_string_view());
    if (found == destination_names.end()) continue;
    for (const std::string_view other : found->second) {
      if (other != record.at("id").as_string_view()) {
        throw VelloxError("destination artifact name already exists: " +
                          base::quoted(name.as_string_view()));
      }
    }
  }

  const std::set<std::string> needed = detail::required_object_ids(source_root, selection);
  std::uint64_t transferred_objects = 0;
  std::uint64_t reused_objects = 0;
  std::uint64_t transferred_payload_bytes = 0;
  std::uint64_t transferred_physical_bytes = 0;
  for (const std::string& digest : needed) {
    const fs::path target = catalog::detail::object_dir(destination_root, digest);
    std::error_code error;
    if (fs::exists(fs::status(target, error))) {
      catalog::detail::object_metadata(destination_root, digest);  // a damaged copy stops here
      ++reused_objects;
      continue;
    }
    const Json metadata = catalog::detail::object_metadata(source_root, digest);
    const fs::path payload = catalog::detail::object_dir(source_root, digest) / "payload";
    if (catalog::detail::publish_object(destination_root, digest, metadata,
                                        payload_stream(payload))) {
      ++transferred_objects;
      transferred_payload_bytes += metadata.at("stored_size").to_uint64().value_or(0);
      transferred_physical_bytes += detail::path_bytes(target);
    } else {
      ++reused_objects;  // another writer published it after the check
    }
  }

  std::uint64_t transferred_manifests = 0;
  std::uint64_t reused_manifests = 0;
  for (const Json& record : selection) {
    const std::string& id = record.at("id").as_string();
    const fs::path target = catalog::detail::record_path(destination_root, id);
    std::error_code error;
    if (fs::exists(fs::status(target, error))) {
      if (catalog::detail::read_record(target) != record) {
        throw IntegrityError("destination artifact " + id + " differs from the source");
      }
      ++reused_manifests;
      continue;
    }
    // Under the reference lock the objects are proven present once more: a collection running
    // beside this copy cannot take away what the new record is about to name.
    if (!catalog::detail::publish_record(destination_root, record)) {
      throw VelloxError("output already exists: " + target.string());
    }
    ++transferred_manifests;
  }

  const Json verification =
      selector
          ? catalog::catalog_verify(destination_root, catalog::detail::resolve_selector(
                                                          source_root, source_records, *selector)
                                                          .at("id")
                                                          .as_string())
          : catalog::catalog_verify(destination_root);

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return JsonObject{{"source", source_root.string()},
                    {"destination", destination_root.string()},
                    {"selector", selector ? Json(*selector) : Json()},
                    {"artifacts", static_cast<std::uint64_t>(selected_ids.size())},
                    {"objects", static_cast<std::uint64_t>(needed.size())},
                    {"transferred_objects", transferred_objects},
                    {"reused_objects", reused_objects},
                    {"transferred_manifests", transferred_manifests},
                    {"reused_manifests", reused_manifests},
                    {"transferred_payload_bytes", transferred_payload_bytes},
                    {"transferred_physical_bytes", transferred_physical_bytes},
                    {"verified", *verification.find("valid")},
                    {"seconds", seconds}};
}

}  // namespace vellox::lifecycle
