// Catalog fixtures of the lifecycle tests: artifacts added from small generated archives (raw,
// compressed and delta objects), transports staged from another catalog, offloaded objects, and
// the soundness check every interrupted operation must leave behind.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"
#include "vellox/catalog/smart_offload_catalog.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace vellox::testing::lifecycle {

namespace fs = std::filesystem;

inline base::Bytes pattern(std::size_t size, unsigned seed) {
  base::Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// A checkpoint with a folder, a zlib file and a file of two delta chunks on one raw base.
// With `small`, only the delta file and its base: fewer calls for the crash tests.
inline ArchiveBuilder model_builder(unsigned seed, bool small = false) {
  ArchiveBuilder builder(
      {.kind = "checkpoint", .profile = "balanced", .chunk_size = 65536, .piece_size = 4096});
  // Paths of their own per seed, so that an artifact and its base never claim one path.
  const std::string folder = "model" + std::to_string(seed);
  builder.add_directory(folder);
  if (!small) builder.add_file(folder + "/a.bin", pattern(2 * 4096 + 10, seed), {.codec = "zlib"});
  const std::string base_digest = builder.add_chunk(pattern(4096, seed + 7));
  base::Bytes near = pattern(4096, seed + 7);
  near[10] ^= 0x5a;
  const std::string delta =
      builder.add_chunk(near, {.codec = "delta", .base = base_digest, .delta_codec = "zstd"});
  builder.add_file_from_chunks(folder + "/b.bin", {delta, delta});
  return builder;
}

// Adds the model of `seed` as `name` (on `base` when given) and returns its id.
inline std::string add_model(const fs::path& catalog, const fs::path& scratch,
                             const std::string& name, unsigned seed,
                             const std::optional<std::string>& base = std::nullopt,
                             bool small = false) {
  const fs::path archive = scratch / (name + ".vellox");
  model_builder(seed, small).write(archive);
  catalog::AddOptions options{.name = name};
  options.base = base;
  const base::Json result = catalog::catalog_add(catalog, archive, options);
  fs::remove(archive);
  return result.find("artifact_id")->as_string();
}

// The stored objects an artifact's own entries need, with their delta bases.
inline std::set<std::string> objects_of(const fs::path& root, const std::string& id) {
  const catalog::Records records = catalog::detail::records(root);
  catalog::Records one;
  one.insert_or_assign(id, *records.find(id));
  return vellox::lifecycle::detail::reachable_object_ids(root, one);
}

// Copies the records `ids` and the objects `digests` of catalog `source` into the transport
// folder `transport` (plain file copies, outside the fault table).
inline void stage(const fs::path& source, const fs::path& transport,
                  const std::vector<std::string>& ids, const std::set<std::string>& digests) {
  fs::create_directories(transport / "manifests");
  for (const std::string& id : ids) {
    fs::copy_file(source / "manifests" / (id + ".json"), transport / "manifests" / (id + ".json"));
  }
  for (const std::string& digest : digests) {
    const fs::path to = transport / "objects" / digest.substr(0, 2) / digest;
    fs::create_directories(to.parent_path());
    fs::copy(source / "objects" / digest.substr(0, 2) / digest, to, fs::copy_options::recursive);
  }
}

// Drops an object's payload behind a valid offload receipt.
inline void offload(const fs::path& root, const std::string& digest) {
  const fs::path folder = catalog::detail::object_dir(root, digest);
  const base::Json metadata = catalog::detail::object_metadata(root, digest);
  fs::remove(folder / "payload");
  const base::Json receipt(
      base::JsonObject{{"format", base::Json("vellox-catalog-object-offload")},
                       {"version", base::Json(1)},
                       {"source", base::Json("huggingface-public-immutable")},
                       {"digest", base::Json(digest)},
                       {"source_artifact_id", base::Json(std::string(64, 'b'))},
                       {"stored_size", *metadata.find("stored_size")},
                       {"offloaded_at", base::Json("2025-03-01T09:30:00Z")}});
  base::testing::write_file(folder / "offload.json", format::canonical_json(receipt));
}

// What every operation, finished or stopped, must leave: every record's objects (with their bases)
// present and the whole catalog verifying.
inline void expect_sound(const fs::path& root) {
  vellox::lifecycle::detail::reachable_object_ids(root, catalog::detail::records(root));
  catalog::catalog_verify(root);
}

// The tree below `root` without the lock file and the empty object prefix folders, which writers
// leave in place.
inline base::testing::TreeSnapshot stored_state(const fs::path& root,
                                                const std::string& objects = "objects/") {
  base::testing::TreeSnapshot tree = base::testing::snapshot_tree(root);
  tree.erase("refs/.lock");  // made by the first writer that takes the lock, then kept
  for (auto it = tree.begin(); it != tree.end();) {
    const std::string& key = it->first;
    const bool prefix = key.size() == objects.size() + 2 && key.rfind(objects, 0) == 0;
    const auto next = std::next(it);
    const bool empty = next == tree.end() || next->first.rfind(key + "/", 0) != 0;
    it = prefix && empty ? tree.erase(it) : next;
  }
  return tree;
}

// Removes the hidden temporaries and staging folders that stopped writers leave beside records and
// objects.
inline void clear_hidden_leftovers(const fs::path& root) {
  for (const std::string& name : base::testing::names_in(root / "manifests")) {
    if (name.front() == '.') fs::remove_all(root / "manifests" / name);
  }
  if (!fs::exists(root / "objects")) return;
  for (const std::string& prefix : base::testing::names_in(root / "objects")) {
    for (const std::string& name : base::testing::names_in(root / "objects" / prefix)) {
      if (!format::is_digest(name)) fs::remove_all(root / "objects" / prefix / name);
    }
  }
}

// The hidden quarantine folders in the catalog root.
inline std::vector<std::string> quarantines(const fs::path& root) {
  std::vector<std::string> out;
  for (const std::string& name : base::testing::names_in(root)) {
    if (name.rfind(".vellox-gc-", 0) == 0 || name.rfind(".vellox-remove-", 0) == 0) {
      out.push_back(name);
    }
  }
  return out;
}

}  // namespace vellox::testing::lifecycle
