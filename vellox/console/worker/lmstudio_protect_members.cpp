// The members of an LM Studio protection: approved paths inside LM Studio's models root, or, for
// an MLX family whose archive exists, a committed retirement for every source already gone; the
// family's shape rules; and its size, the span of the job's progress.
#include <stdexcept>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::console::worker::detail {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Asks the worker's retirement tool for a committed record that matches the source, archive, label
// and tree digest. An unset tool is an error, while nullopt means that no such record was found;
// the caller turns that into its own refusal.
std::optional<Json> completed_mlx_retirement(const JobWorker& worker, const fs::path& receipts,
                                             const CompletedMlxRetirementRequest& request) {
  const auto& find = worker.lmstudio_tools().mlx_retirement.find_completed;
  if (!find) throw errors::VelloxError("MLX retirement is unavailable");
  return find(receipts, request);
}

// A GGUF family whose archive exists: a source an interrupted attempt already retired is gone
// from its path, and only a committed journal proving this archive may stand in for it.
void resolve_resumed_gguf_members(ProtectionRun& run) {
  const Json inspection = inspect_family_archive(run.output, run.codec, run.model_format);
  // Keyed by label and bare file name, with a list as the value. Two files of one member that
  // share a name in different folders land in one list, and a missing source that matches both is
  // refused rather than guessed.
  std::map<std::pair<std::string, std::string>, std::vector<Json>> archived;
  for (const Json& member : inspection.at("members").as_array()) {
    const std::string label = member.at("label").as_string();
    const Json* details = member.find("file_details");
    // A member with file details contributes one record per file; without them the member itself
    // is the record, since it then carries the name, size and digest.
    if (details != nullptr && details->is_array() && details->size() != 0) {
      for (const Json& detail : details->as_array()) {
        archived[{label, detail.at("filename").as_string()}].push_back(detail);
      }
    } else {
      archived[{label, member.at("filename").as_string()}].push_back(member);
    }
  }
  for (const auto& [label, raw_paths] : run.declared_members) {
    std::vector<fs::path> resolved;
    for (const std::string& raw : raw_paths) {
      const fs::path requested = expanded(raw);
      // The status is that of the path itself, not of a link's target, so a dangling link is seen
      // as a link and refused instead of passing for a retired source.
      const std::optional<base::FileStatus> own = base::lstat_path(requested);
      if (own && own->is_symlink()) {
        throw errors::VelloxError("automatic LM Studio recovery does not follow symlinks");
      }
      if (own) {
        // A source still in place goes through the same approval as in a new run. One label with
        // one path goes in, so the first path of the first entry is the answer.
        resolved.push_back(lmstudio_service::approved_member_paths(
                               {{label, {raw}}}, run.roots.models, run.model_format)
                               .front()
                               .second.front());
        continue;
      }
      // The resolved form is what the receipt is looked up by and what goes into the members. The
      // recovered sets use the same value as key, so later steps find it by plain path comparison.
      const fs::path candidate = base::real_path(fs::absolute(requested));
      const auto match = archived.find({label, candidate.filename().string()});
      if (match == archived.end() || match->second.size() != 1) {
        throw errors::VelloxError("protected LM Studio family does not bind the missing source");
      }
      // Label and file name alone would not prove anything about the bytes. The digest from the
      // archive ties the receipt to this very file, and the archive path ties it to this archive.
      const std::optional<Json> completed = retirement::find_completed_retirement(
          run.roots.receipts, {.source = candidate,
                               .archive = run.output,
                               .label = label,
                               .sha256 = match->second.front().at("sha256").as_string(),
                               .approved_roots = {run.roots.models}});
      if (!completed) {
        throw errors::VelloxError("GGUF source is unavailable: " + requested.string());
      }
      // From here the file is never opened: its size comes from the archive, and the later steps
      // test this set before they touch the disk.
      run.recovered_sources.insert(candidate);
      run.recovered_source_bytes[candidate] = integer_of(match->second.front().at("size"));
      run.recovered_retirements.push_back(*completed);
      resolved.push_back(candidate);
    }
    run.members.emplace_back(label, std::move(resolved));
  }
}

}  // namespace

// Fills run.members by one of three routes: approval alone when there is no archive, or recovery
// for MLX or GGUF when there is one. The checks on the parent and on the number of sources come
// after and hold for all three.
void resolve_protection_members(JobWorker& worker, ProtectionRun& run) {
  if (run.output_exists && run.model_format == "mlx") {
    const Json inspection = inspect_family_archive(run.output, run.codec, run.model_format);
    std::map<std::string, std::string> trees;
    for (const Json& member : inspection.at("members").as_array()) {
      const std::string label = member.at("label").as_string();
      // A member without a tree digest gets no entry here. It can still be resumed while its
      // directory exists, but not once that is gone, because nothing could then be matched against
      // a receipt.
      if (const Json* tree = member.find("tree_sha256"); tree != nullptr && tree->is_string()) {
        trees[label] = tree->as_string();
      }
      // Stored for each archived member, whether retired or not; the size is used later just for
      // labels that end up in recovered_member_labels.
      run.recovered_member_bytes[label] = integer_of(member.at("logical_bytes"));
    }
    for (const auto& [label, raw_paths] : run.declared_members) {
      std::vector<fs::path> resolved;
      for (const std::string& raw : raw_paths) {
        const fs::path requested = expanded(raw);
        const std::optional<base::FileStatus> own = base::lstat_path(requested);
        if (own && own->is_symlink()) {
          throw errors::VelloxError("automatic LM Studio recovery does not follow symlinks");
        }
        const fs::path candidate = base::real_path(fs::absolute(requested));
        const std::optional<base::FileStatus> status = base::lstat_path(candidate);
        // A directory that is still there takes the normal approval. Anything else, such as a
        // missing path or a plain file, must be covered by a receipt.
        if (status && status->is_directory()) {
          const auto approved = lmstudio_service::approved_member_paths(
              {{label, {candidate.string()}}}, run.roots.models, run.model_format);
          resolved.push_back(approved.front().second.front());
          continue;
        }
        const auto expected = trees.find(label);
        if (expected == trees.end()) {
          throw errors::VelloxError("protected MLX family does not bind the missing source");
        }
        const std::optional<Json> completed =
            completed_mlx_retirement(worker, run.roots.receipts,
                                     {.source = candidate,
                                      .archive = run.output,
                                      .label = label,
                                      .tree_sha256 = expected->second,
                                      .approved_roots = {run.roots.models}});
        if (!completed) {
          throw errors::VelloxError("automatic MLX protection cannot resume a missing source");
        }
        // The whole label is marked, not the single path. Its size is then taken from the archive
        // once, and the resume step copies its records instead of hashing files.
        run.recovered_member_labels.insert(label);
        run.recovered_retirements.push_back(*completed);
        resolved.push_back(candidate);
      }
      run.members.emplace_back(label, std::move(resolved));
    }
  } else if (run.output_exists) {
    resolve_resumed_gguf_members(run);
  } else {
    run.members = lmstudio_service::approved_member_paths(run.declared_members, run.roots.models,
                                                          run.model_format);
  }
  bool parent_found = false;
  // The parent is named by label, so it has to be among the resolved members; the packers and the
  // choice of child and parent rely on this.
  for (const auto& member : run.members) parent_found = parent_found || member.first == run.parent;
  if (!parent_found) throw std::invalid_argument("LM Studio protection parent is unavailable");
  // Tested against the requested codec and not the effective one. A request for an intramodel
  // codec with two sources is refused even when a missing planner has already turned it into a
  // generic archive.
  const bool single = run.members.size() == 1 && run.members.front().second.size() == 1;
  if (run.requested_codec == "zediduradi-v1" && !single) {
    throw std::invalid_argument("zediduradi-v1 requires exactly one GGUF file");
  }
  if (run.requested_codec == "zediduradi-mlx-v1" && !single) {
    throw std::invalid_argument("zediduradi-mlx-v1 requires exactly one MLX directory");
  }
}

// Adds up archived sizes for what is retired and file sizes for what is on disk. A retired member
// of 300 bytes beside a directory with files of 100 and 50 gives 450. The result also sets the
// halfway mark when an archive is resumed.
std::int64_t protection_family_bytes(const ProtectionRun& run) {
  std::int64_t total = 0;
  for (const auto& [label, paths] : run.members) {
    // Both recovery tests come before source_files, because a retired source has no files left to
    // measure.
    if (run.recovered_member_labels.contains(label)) {
      total += run.recovered_member_bytes.at(label);
      continue;
    }
    for (const fs::path& path : paths) {
      if (run.recovered_sources.contains(path)) {
        total += run.recovered_source_bytes.at(path);
        continue;
      }
      for (const fs::path& file : source_files(path)) {
        total += static_cast<std::int64_t>(fs::file_size(file));
      }
    }
  }
  return total;
}

}  // namespace vellox::console::worker::detail
