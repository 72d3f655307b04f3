// One scan: roots, discovery from every source, bundle recognition, bundle and loose-file records,
// order and totals.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/scan_tools.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/full_scan/internal.hpp"

namespace vellox::full_scan {
namespace detail {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// Carries out a model scan in passes that each feed the next. Paths from the search index and the
// folder walk are resolved and gathered without repeats, then configuration file names among them
// decide which folders are bundles. Bundles are inspected before loose files, because the
// allocation ids they record let a loose file with the same storage be skipped. Finally
// scan_document sorts the records, totals them and keeps as many as fit the size limit. The
// caller's control callback runs throughout, between paths and between records.
fs::path resolved_state_root(const fs::path& state_root) {
  const fs::path expanded = base::expand_user(state_root).value_or(state_root);
  // A relative path is fixed to the current folder before links are resolved, so that it can be
  // compared with the resolved paths of the scan.
  return base::real_path(fs::absolute(expanded));
}

// A value that does not convert to a 64-bit integer counts as 0.
std::int64_t integer_of(const Json& record, std::string_view key) {
  return record.at(key).to_int64().value_or(0);
}

// File names on disk may hold arbitrary bytes, while the stored JSON must be valid UTF-8; a record
// that fails is counted as omitted.
bool storable_texts(const Json& record) {
  for (const std::string_view key : {"path", "label", "location"}) {
    if (!base::is_valid_utf8(record.at(key).as_string_view())) return false;
  }
  return true;
}

// A bundle folder's kind by its configuration files; a folder holding both primary files is a
// diffusers pipeline (its component folders may hold adapters of their own).
void map_primary_bundles(const std::set<fs::path>& paths, std::map<fs::path, std::string>& roots) {
  for (const fs::path& path : paths) {
    const std::string name = fold(path.filename().string());
    if (name == "model_index.json") {
      // Assignment overwrites, while the adapter branch only fills an empty place, so "diffusers"
      // wins whichever file comes first.
      roots[path.parent_path()] = "diffusers";
    } else if (name == "adapter_config.json") {
      roots.try_emplace(path.parent_path(), "adapter");
    }
  }
}

bool inside_any(const fs::path& path, const std::map<fs::path, std::string>& folders) {
  // Every ancestor of the path (and the path itself) looked up once: cheap for deep trees and
  // many bundles alike.
  for (fs::path at = path;; at = at.parent_path()) {
    if (folders.contains(at)) return true;
    // A root is its own parent, and so is the empty path that ends a relative one; without this
    // test the loop would not end.
    if (at == at.parent_path()) return false;
  }
}

}  // namespace

// Builds the result document from all candidates, then trims the list to the byte limit. The
// totals still cover the records that are left out.
Json scan_document(const std::vector<fs::path>& roots, std::vector<Json> candidates,
                   const Warnings& warnings, std::uint64_t limit) {
  // Equal sizes fall back to the path text, so the order does not depend on how the files were
  // found.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Json& a, const Json& b) {
    const std::int64_t pa = integer_of(a, "physical_bytes");
    const std::int64_t pb = integer_of(b, "physical_bytes");
    if (pa != pb) return pa > pb;
    return a.at("path").as_string_view() < b.at("path").as_string_view();
  });
  std::int64_t organizable = 0, physical = 0, organizable_bytes = 0;
  for (const Json& record : candidates) {
    const std::int64_t bytes = integer_of(record, "physical_bytes");
    physical += bytes;
    if (record.at("organizable").as_bool()) {
      ++organizable;
      organizable_bytes += bytes;
    }
  }
  // Taken before the records are moved out below; the unsafe total is whatever is not organizable.
  const auto count = static_cast<std::int64_t>(candidates.size());
  JsonArray root_texts;
  for (const fs::path& root : roots) root_texts.push_back(Json(root.string()));
  Json document(JsonObject{
      {"format", FULL_SCAN_FORMAT},
      {"version", FULL_SCAN_VERSION},
      {"status", "completed"},
      {"completed_at", base::utc_now_timestamp()},
      {"roots", std::move(root_texts)},
      {"totals", JsonObject{{"candidates", count},
                            {"organizable", organizable},
                            {"recognized_unsafe", count - organizable},
                            {"physical_bytes", physical},
                            {"organizable_bytes", organizable_bytes}}},
      {"candidates", Json::array()},
      {"omitted_candidates", 0},
      {"unreadable_folders", warnings.unreadable_folders},
      {"unreadable_folder_paths",
       JsonArray(warnings.unreadable_folder_paths.begin(), warnings.unreadable_folder_paths.end())},
  });
  // The stored form must fit the store: keep the largest records that fit (the list is sorted
  // largest first) and count the rest. The frame is measured with a generous count of omissions.
  document["omitted_candidates"] = count;
  // The frame is measured with an empty list and the highest possible omission count, so the final
  // number cannot take more digits: 1200 reserves four even if 7 are omitted.
  std::uint64_t used = format::canonical_json(document).size();
  JsonArray kept;
  std::int64_t omitted = 0;
  bool full = false;
  for (Json& record : candidates) {
    // A record with unstorable text is passed over without closing the list to the smaller ones
    // after it.
    if (full || !storable_texts(record)) {
      ++omitted;
      continue;
    }
    const std::uint64_t size = format::canonical_json(record).size();  // its newline: the comma
    // The first record that does not fit ends the list. With a limit of 1000 and 900 used, a
    // record of 150 is omitted, and so is a later one of 50 that would fit, so no smaller record
    // appears in place of a larger one.
    if (used + size > limit) {
      full = true;
      ++omitted;
      continue;
    }
    used += size;
    kept.push_back(std::move(record));
  }
  document["candidates"] = Json(std::move(kept));
  document["omitted_candidates"] = omitted;
  return document;
}

}  // namespace detail

ScanTools ScanTools::from_platform() {
  return {.finder = platform::file_finder_program(),
          .search_index = platform::search_index_program()};
}

// Runs the passes in a fixed order and returns the finished document. A bundle or file that cannot
// be read is left out, but exceeding the candidate limit aborts the whole scan.
base::Json scan_models(const std::filesystem::path& state_root, const ScanOptions& options) {
  using namespace detail;
  // Wraps the optional callback so that the helpers can call it without testing for it.
  const Control check = [&options] {
    if (options.control) options.control();
  };
  const ScanTools tools = options.tools ? *options.tools : ScanTools::from_platform();
  const fs::path state = resolved_state_root(state_root);

  std::vector<fs::path> scan_roots;
  bool use_index = false;
  if (options.roots) {
    for (const fs::path& value : *options.roots) {
      // A given root that does not resolve is dropped without an error, and explicit roots leave
      // the search index unused.
      if (const auto resolved = resolve_scan_path(value)) scan_roots.push_back(*resolved);
    }
  } else {
    const char* variable = std::getenv("VELLOX_FULL_SCAN_ROOTS");
    // An empty variable counts as unset; a value in it turns the index off.
    use_index = variable == nullptr || *variable == '\0';
    scan_roots = default_scan_roots(state);
  }
  // Keeps the program's own state folder out of the results.
  const std::vector<fs::path> excluded{state};
  Warnings warnings;

  // Keyed by resolved path, so a file found by both index and walk, or under two overlapping
  // roots, counts once.
  std::set<fs::path> raw_paths;
  const auto take = [&](const fs::path& found) {
    check();
    const std::optional<fs::path> resolved = resolve_scan_path(found);
    if (!resolved || is_excluded(*resolved, excluded) || raw_paths.contains(*resolved)) return;
    // Tested after the duplicate check, so a repeated path does not trip the limit; only a new one
    // beyond it does.
    if (raw_paths.size() >= MAX_CANDIDATES) {
      throw errors::VelloxError("full scan exceeded the candidate safety limit");
    }
    raw_paths.insert(*resolved);
  };
  std::uint64_t folders_seen = 0;
  std::uint64_t files_seen = 0;
  const auto on_folder = [&](std::uint64_t files) {
    ++folders_seen;
    files_seen += files;
    if (options.walk_progress) options.walk_progress(folders_seen, files_seen);
  };
  for (const fs::path& root : scan_roots) {
    check();
    if (use_index && tools.search_index) {
      // The index only adds candidates: the walk below runs for every root, whether or not the
      // index gave an answer.
      if (const auto indexed = spotlight_candidates(*tools.search_index, root, check)) {
        for (const fs::path& found : *indexed) take(found);
      }
    }
    CandidateWalk walk(root, excluded, check, tools.finder, warnings, on_folder);
    while (const std::optional<fs::path> found = walk.next()) take(*found);
  }

  std::map<fs::path, std::string> primary;
  map_primary_bundles(raw_paths, primary);
  // A separate copy, so that folders added below do not hide one another; only diffusers and
  // adapter folders hide what lies inside them.
  std::map<fs::path, std::string> bundles = primary;
  for (const fs::path& path : raw_paths) {
    const std::string lowered = fold(path.filename().string());
    if (lowered != "config.json" && !lowered.ends_with("safetensors.index.json")) continue;
    // A pipeline's components have their own config.json: with pipe/model_index.json present,
    // pipe/text_encoder/config.json starts no second bundle.
    if (inside_any(path.parent_path(), primary)) continue;
    // A folder holding both config.json and a weight index still gets a single entry.
    bundles.try_emplace(path.parent_path(), "transformers");
  }

  std::vector<base::Json> candidates;
  std::unordered_set<std::string> seen_allocations;
  std::int64_t discovered_bytes = 0;
  // Records the allocation ids before the record is moved away; the loose-file pass depends on
  // them.
  const auto accept = [&](base::Json record) {
    for (const base::Json& id : record.at("allocation_ids").as_array()) {
      seen_allocations.insert(id.as_string());
    }
    discovered_bytes += record.at("physical_bytes").to_int64().value_or(0);
    candidates.push_back(std::move(record));
    if (options.progress) {
      options.progress(discovered_bytes, static_cast<std::int64_t>(candidates.size()));
    }
  };
  // std::map orders paths component by component; the records follow the path texts instead.
  std::vector<std::pair<fs::path, std::string>> bundle_order(bundles.begin(), bundles.end());
  // The two orders differ: by text "/m/a-b" precedes "/m/a/x", because "-" sorts before "/", while
  // by component "a" precedes "a-b".
  std::sort(bundle_order.begin(), bundle_order.end(),
            [](const auto& a, const auto& b) { return a.first.native() < b.first.native(); });
  for (const auto& [folder, kind] : bundle_order) {
    check();
    std::optional<base::Json> record;
    // A format or system error costs only this bundle; other exceptions end the scan.
    try {
      record = inspect_bundle_directory(folder, kind, check);
    } catch (const errors::FormatError&) {
    } catch (const std::system_error&) {
    }
    if (record) accept(std::move(*record));
  }
  std::vector<fs::path> loose(raw_paths.begin(), raw_paths.end());
  std::sort(loose.begin(), loose.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (const fs::path& path : loose) {
    check();
    const std::string name = fold(path.filename().string());
    if (std::find(MANIFEST_NAMES.begin(), MANIFEST_NAMES.end(), name) != MANIFEST_NAMES.end()) {
      continue;
    }
    // Tested against all recognized bundles, including those whose inspection failed, so their
    // files are not reported singly.
    if (inside_any(path, bundles)) continue;
    std::optional<base::Json> record;
    try {
      record = inspect_weight_file(path);
    } catch (const errors::FormatError&) {
    } catch (const std::system_error&) {
    }
    if (!record) continue;
    const base::JsonArray& ids = record->at("allocation_ids").as_array();
    // A file is skipped when every id it has was already counted, by a bundle or an earlier loose
    // file. The test also holds for an empty id list, so such a record is skipped too.
    if (std::all_of(ids.begin(), ids.end(), [&](const base::Json& id) {
          return seen_allocations.contains(id.as_string());
        })) {
      continue;
    }
    accept(std::move(*record));
  }
  return scan_document(scan_roots, std::move(candidates), warnings);
}

}  // namespace vellox::full_scan
