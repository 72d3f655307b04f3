/*
 * Works out how much disk space was really gained by replacing original model files with family
 * archives, for all families together and for each one. Committed retirement journals are read
 * first and grouped by the archive they name, keeping those whose original is gone. Each protected
 * family then looks up its own archive, accepts the journals that match its recorded members, and
 * sets the bytes they released against the archive's own size. Journals or families that are
 * malformed or cannot be resolved are skipped, so one bad record does not stop the report.
 */
#include <map>
#include <set>
#include <tuple>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/local_models/internal.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::console::local_models::detail {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Compares whole path components, not text, so /models-old/a is not within /models, while
// /models/a is. A path equal to the root also counts as within it.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool exists_at(const fs::path& path) {
  try {
    return base::lstat_path(path).has_value();
  } catch (const std::system_error&) {
    return true;  // something is there that cannot be examined: the original is not proven gone
  }
}

// A committed journal whose original is gone and lies in the models root, resolved once.
struct Retirement {
  fs::path source;
  const Json* journal;
};

// A falsy time becomes 0, so an undated journal gives way to one with a positive time for the same
// source.
std::int64_t commit_time(const Json& journal) {
  const Json& value = field(journal, "committed_unix_seconds");
  if (!base::json_truthy(value)) return 0;
  return int_value(value);
}

}  // namespace

Json retirement_savings(const JsonArray& protected_families,
                        const lmstudio_service::LMStudioRoots& roots) {
  // Has the same top-level keys as the full result, so callers can read either without a special
  // case.
  const auto empty = [] {
    return JsonObject{{"space_saved_bytes", Json(0)},
                      {"physical_bytes_released", Json(0)},
                      {"archive_bytes_charged", Json(0)},
                      {"families", Json::object()}};
  };
  const fs::path receipts = base::real_path(roots.receipts);
  const fs::path models = base::real_path(roots.models);
  const std::optional<base::FileStatus> folder = base::lstat_path(receipts);
  if (!folder || folder->is_symlink() || !folder->is_directory()) return empty();

  // Every journal is read once, with the bounded reader, and its paths resolved and tested once;
  // families then look their archive up instead of walking every journal.
  std::vector<Json> journals;
  for (const std::string_view prefix : {"retirement-", "mlx-retirement-"}) {
    for (const fs::path& path : retirement::journal_files(receipts, prefix)) {
      std::optional<Json> journal = retirement::read_journal_bounded(path);
      if (journal && journal->is_object() && field(*journal, "state") == Json("committed")) {
        journals.push_back(std::move(*journal));
      }
    }
  }
  std::map<std::string, std::vector<Retirement>> by_archive;
  // Starts only after the journals vector is complete, since a later push_back could move its
  // elements and leave the stored pointers dangling.
  for (const Json& journal : journals) {
    const Json* archive = journal.find("archive");
    const Json* source = journal.find("source");
    const Json* staging = journal.find("staging");
    if (archive == nullptr || source == nullptr || staging == nullptr) continue;
    fs::path archive_path, source_path, staging_path;
    try {
      archive_path = base::real_path(fs::path(text_form(*archive)));
      source_path = base::real_path(fs::path(text_form(*source)));
      staging_path = base::real_path(fs::path(text_form(*staging)));
    } catch (const std::system_error&) {
      continue;
    }
    // Both places must be empty: while a file remains at the source or in staging, its space can't
    // be counted as released.
    if (!lies_within(source_path, models) || exists_at(source_path) || exists_at(staging_path)) {
      continue;
    }
    by_archive[archive_path.string()].push_back({source_path, &journal});
  }

  std::int64_t released_total = 0;
  std::int64_t archive_cost_total = 0;
  JsonObject families;
  for (const Json& family : protected_families) {
    const Json& name = field(family, "name");
    const Json& format = field(family, "format");
    const Json& codec = field(family, "codec");
    const Json& members = field(family, "members");
    if (!name.is_string() || !format.is_string() || !codec.is_string() || !members.is_array()) {
      continue;
    }
    fs::path archive;
    try {
      // The archive is resolved before its path is used as a lookup key, because the map's keys
      // are resolved paths too. One that is missing or not a regular file gives its family no
      // entry.
      archive = base::real_path_strict(lmstudio_service::managed_archive_path(
          name.as_string(), roots.families, format.as_string(), codec.as_string()));
      const std::optional<base::FileStatus> status = base::lstat_path(archive);
      if (!status || status->is_symlink() || !status->is_regular()) continue;
    } catch (const errors::VelloxError&) {
      continue;
    } catch (const std::system_error&) {
      continue;
    }
    std::set<std::pair<std::string, std::string>> mlx_members;
    std::set<std::tuple<std::string, std::string, std::string, std::int64_t>> file_members;
    for (const Json& member : members.as_array()) {
      if (!member.is_object() || !field(member, "label").is_string()) continue;
      const std::string& label = member.at("label").as_string();
      if (field(member, "tree_sha256").is_string()) {
        mlx_members.emplace(label, member.at("tree_sha256").as_string());
      }
      const Json& details = field(member, "file_details");
      // A member without a file_details array is treated as its own single detail, so both layouts
      // go through the same loop.
      const JsonArray own{member};
      for (const Json& detail : details.is_array() ? details.as_array() : own) {
        if (detail.is_object() && field(detail, "filename").is_string() &&
            field(detail, "sha256").is_string() && field(detail, "size").is_integer()) {
          file_members.emplace(label, detail.at("filename").as_string(),
                               detail.at("sha256").as_string(), int_value(detail.at("size")));
        }
      }
    }
    struct Counted {
      std::int64_t bytes;
      std::string label;
      std::int64_t committed;
    };
    // Keyed by source path, so an original retired more than once is counted once.
    std::map<std::string, Counted> matched;
    const auto candidates = by_archive.find(archive.string());
    if (candidates != by_archive.end()) {
      for (const Retirement& retirement : candidates->second) {
        const Json& journal = *retirement.journal;
        const std::string label = text_form(field(journal, "label"));
        bool member = false;
        if (format.as_string() == "mlx") {
          member = mlx_members.contains({label, text_form(field(journal, "tree_sha256"))});
        } else {
          const Json& bytes = field(journal, "bytes");
          // Label, file name, hash and size must all agree. A journal without an integer size
          // looks up -1, which no real file size equals.
          member = file_members.contains({label, retirement.source.filename().string(),
                                          text_form(field(journal, "sha256")),
                                          bytes.is_integer() ? int_value(bytes) : -1});
        }
        const Json* allocated = journal.find("freed_allocated_bytes");
        // The fallback applies only when the first key is absent; if it is present but not a
        // positive integer, the journal is dropped.
        if (allocated == nullptr) allocated = journal.find("allocated_bytes");
        if (!member || allocated == nullptr || !allocated->is_integer() ||
            int_value(*allocated) <= 0) {
          continue;
        }
        const std::int64_t committed = commit_time(journal);
        const std::string key = retirement.source.string();
        // The latest commit wins, and on a tie the journal read later does. With times 200 then
        // 100, the first stays; with 100 then 200, the second replaces it.
        if (auto it = matched.find(key); it == matched.end() || committed >= it->second.committed) {
          matched[key] = {int_value(*allocated), label, committed};
        }
      }
    }
    std::int64_t released = 0;
    std::set<std::string> labels;
    for (const auto& [source, counted] : matched) {
      released = add_bytes(released, counted.bytes);
      labels.insert(counted.label);
    }
    // A family with no matched release gets no entry, and its archive is not charged to the
    // totals.
    if (released <= 0) continue;
    // The archive is charged once per family, however many originals it replaced.
    const std::int64_t cost = allocated_bytes(archive);
    released_total = add_bytes(released_total, released);
    archive_cost_total = add_bytes(archive_cost_total, cost);
    families.insert_or_assign(
        name.as_string(),
        JsonObject{{"physical_bytes_released", Json(released)},
                   {"archive_bytes_charged", Json(cost)},
                   {"net_space_saved_bytes", Json(std::max<std::int64_t>(released - cost, 0))},
                   {"retired_labels", Json(JsonArray(labels.begin(), labels.end()))}});
  }
  // The total is clamped after summing, so it can be less than the sum of the family nets. If one
  // family releases 100 at a cost of 30 and another 10 at a cost of 25, their nets are 70 and 0,
  // but the total is 110 - 55 = 55.
  return JsonObject{
      {"space_saved_bytes", Json(std::max<std::int64_t>(released_total - archive_cost_total, 0))},
      {"physical_bytes_released", Json(released_total)},
      {"archive_bytes_charged", Json(archive_cost_total)},
      {"families", Json(std::move(families))}};
}

}  // namespace vellox::console::local_models::detail
