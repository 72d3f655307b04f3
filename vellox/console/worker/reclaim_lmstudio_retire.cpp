// The reclaim's LM Studio phase, second half: each member of a protected compact family is proven
// through LM Studio by its cold cycles, then the family's originals are retired, each only
// against the digest its own archive vouches for: GGUF files in one journalled batch, MLX folders
// one by one, and the members of a progressive cross-quant family right after their own cycles so
// that every child goes before its parent.
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/library/retirement/retirement.hpp"
#include "vellox/models/mlx_runtime.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

constexpr const char* NO_SYMLINKS = "automatic LM Studio retirement does not follow symlinks";

// The requested path of a member's path text, refused when it is itself a link.
fs::path requested_source(const Json& path) {
  // Only the path as requested is tested for being a link. Callers resolve the returned path with
  // real_path, which follows links, so a test after that step could no longer see one.
  const fs::path requested = detail::expanded(path.as_string());
  // lstat reports on the entry itself and not on its target, and it still follows links in the
  // folders above it. A path without any status passes through here, which lets the GGUF branch
  // below look up the journal of a source that is already gone.
  const std::optional<base::FileStatus> own = base::lstat_path(requested);
  if (own && own->is_symlink()) throw errors::VelloxError(NO_SYMLINKS);
  return requested;
}

// The cold-cycle record as the family's result lists it: without the restoration's digests.
Json runtime_cycle(const Json& record) {
  // Every key but the two digests is copied as it stands, so a field added to the cycle records
  // shows up in the family's result without a change here. retirement_proof reads the digests from
  // the untouched records.
  JsonObject entry;
  for (const auto& [key, value] : record.as_object()) {
    if (key == "archive_sha256" || key == "tree_sha256") continue;
    entry.insert_or_assign(key, value);
  }
  return Json(std::move(entry));
}

// The MLX member's retirement proof: both cycles restored one and the same archive into one and
// the same tree.
Json retirement_proof(const JsonArray& records) {
  // Sets collapse equal digests: restorations A and A leave one element, A and B leave two and are
  // refused below.
  std::set<std::string> archives;
  std::set<std::string> trees;
  std::vector<std::int64_t> cycles;
  for (const Json& record : records) {
    const Json* archive = record.find("archive_sha256");
    const Json* tree = record.find("tree_sha256");
    // A missing or non-text digest is entered as a line break, which no hexadecimal digest can
    // equal. If both cycles lack it the set still has just one element, so the size test alone
    // would pass; the condition below therefore also looks for this marker.
    archives.insert(archive != nullptr && archive->is_string() ? archive->as_string() : "\n");
    trees.insert(tree != nullptr && tree->is_string() ? tree->as_string() : "\n");
    cycles.push_back(detail::integer_of(record.at("cycle")));
  }
  // The cycle numbers are compared as an ordered list: records for 1 then 2 pass, while 2 then 1,
  // a single cycle or a repeated one are refused.
  if (cycles != std::vector<std::int64_t>{1, 2} || archives.size() != 1 || trees.size() != 1 ||
      *archives.begin() == "\n" || *trees.begin() == "\n") {
    throw errors::IntegrityError("MLX cold cycles do not bind one immutable restoration");
  }
  // These three entries are merged into the job parameters by retirement_parameters, so the
  // retirement is asked for with the digests the cycles really restored. The count is 2 whenever
  // this line is reached.
  return JsonObject{{"verified_archive_sha256", *archives.begin()},
                    {"verified_restore_tree_sha256", *trees.begin()},
                    {"verified_restore_cycles", static_cast<std::int64_t>(records.size())}};
}

}  // namespace

// Every member is proven inside the server block first. A progressive cross-quant family also
// retires each member there, right after its cycles; the other families wait until the block has
// ended with all members proven, then take the GGUF batch or the folder loop. An exception from
// any member leaves the method, so a member that fails its proof stops every later retirement.
void JobWorker::lmstudio_compact_family(LMStudioFamilyCompaction& step) {
  const Json& job = step.job;
  const std::string& id = job.at("id").as_string();
  const Json& family = step.family;
  const std::string name = family.at("name").as_string();
  const std::string format = family.at("format").as_string();
  const std::string codec = family.at("codec").as_string();
  const std::string parent = family.at("parent").as_string();
  const std::vector<fs::path> approved{step.models};
  // This is the caller's own set, not a copy. Sources already in it on entry are passed over, and
  // all three retirement paths add to it, so a path listed twice, or under two spellings that
  // resolve to one place, is retired once.
  std::set<fs::path>& retired = *step.retired_sources;
  std::map<std::string, std::string> model_keys;
  // Filled for MLX members only. retirement_parameters reads it with at(), so calling that helper
  // for a GGUF label would throw; the GGUF batch builds its own entries instead.
  std::map<std::string, Json> proof_by_label;
  // Archive identities (custody evidence) whose cross-quant verification passed without any live
  // parent: a child goes only when the archive alone, embedded parent included, rebuilds it.
  std::set<std::string> self_verified_archives;

  // Turns one proven MLX member into the parameters of a single retirement. Both lookups by label
  // use at(), so a label whose cycles have not run throws here instead of being retired without
  // proof.
  const auto retirement_parameters = [&](const std::string& label, const fs::path& source,
                                         const std::string& expected,
                                         const std::optional<fs::path>& live_parent) {
    JsonObject parameters{{"archive", name},
                          {"source", source.string()},
                          {"label", label},
                          {"expected_sha256", expected},
                          {"confirmation_sha256", expected},
                          {"model_key", model_keys.at(label)},
                          {"format", format},
                          {"codec", codec}};
    const Json& proof = proof_by_label.at(label);
    for (const base::JsonMember& entry : proof.as_object()) {
      parameters.insert_or_assign(std::string(entry.key), entry.value);
    }
    // Set only for a child of a progressive family, whose parent is still on disk at that moment;
    // the parent itself and the members of other families go without this key.
    if (live_parent)
      parameters.insert_or_assign("cross_quant_parent_source", live_parent->string());
    return Json(std::move(parameters));
  };
  // Proves that the archive rebuilds the child without help from the live parent. The ownership
  // record is taken before and after, so a verdict is kept only for an archive that stayed the
  // same throughout.
  const auto prove_archive_alone = [&] {
    const Json before = detail::archive_ownership(step.archive_path);
    // The serialized ownership record is the key, so the costly check runs once per state of the
    // archive. With two paths for one child, the first verifies and the second returns here; a
    // changed archive has another key and is verified again.
    if (self_verified_archives.contains(base::write_json(before))) return;
    mlx_cross_quant::verify_mlx_cross_quant(step.archive_path,
                                            {.parent_source = std::nullopt,
                                             .available_bytes = {},
                                             .progress = {},
                                             .cancel = [this, &id] { check_cancelled(id); }});
    const Json after = detail::archive_ownership(step.archive_path);
    if (after != before) {
      throw errors::IntegrityError("cross-quant archive changed while it was verified");
    }
    self_verified_archives.insert(base::write_json(after));
  };

  // ---- Verification: the whole member loop inside one inference-server block.
  lmstudio_inference_server([&](const std::string& base_url) {
    for (const Json& member : step.ordered_members) {
      // Asked again for each member, so that a withdrawn consent takes effect before the next
      // member's cycles and not only at the start of the family.
      check_reclaim_consent(job);
      const std::string label = member.at("label").as_string();
      // In a progressive family with parent q8 and child q4, q4 is restored with the live q8 at
      // hand and q8 without any. Members of other families get no live parent at all.
      const std::optional<fs::path> live_parent = step.progressive_cross_quant && label != parent
                                                      ? step.cross_quant_parent_source
                                                      : std::nullopt;
      check_cancelled(id);
      const JsonArray records =
          lmstudio_managed_cold_cycles(job, {.archive_name = name,
                                             .family_name = name,
                                             .label = label,
                                             .model_format = format,
                                             .codec = codec,
                                             .cycles = {1, 2},
                                             .api_base_url = base_url,
                                             .progress_offset = step.protected_bytes,
                                             .parent_source = live_parent});
      for (const Json& record : records) step.runtime_cycles->push_back(runtime_cycle(record));
      model_keys[label] = records.back().at("model_key").as_string();
      if (format == "mlx") proof_by_label[label] = retirement_proof(records);
      // Other families retire nothing until the last member has passed, so a failure at the second
      // member leaves the first one's originals in place.
      if (!step.progressive_cross_quant) continue;
      for (const Json& path : member.at("paths").as_array()) {
        const fs::path source = base::real_path(requested_source(path));
        if (retired.contains(source)) continue;
        const std::string& expected = step.protected_tree_by_label.at(label);
        // The child's cycles ran with the live parent, so they don't show that the archive
        // suffices once that parent is retired too. This has to come before the child's folder is
        // given up.
        if (live_parent) prove_archive_alone();
        const Json retirement =
            lmstudio_retire(detail::with_parameters(
                                job, retirement_parameters(label, source, expected, live_parent)))
                .result;
        // Marked only after the retirement returned, so a source whose retirement threw does not
        // count as retired.
        retired.insert(source);
        step.record_retirement(retirement);
      }
    }
  });

  if (format == "gguf") {
    // ---- GGUF: every source bound to exactly one file the archive holds, then one batch.
    const Json inspection = detail::inspect_family_archive(step.archive_path, codec, format);
    // Each pair of label and file name keeps a list instead of one entry, so two archive files
    // under the same pair stay visible and can be refused as ambiguous below.
    std::map<std::pair<std::string, std::string>, std::vector<Json>> index;
    for (const Json& inspected : inspection.at("members").as_array()) {
      const Json* details = inspected.find("file_details");
      const std::string label = inspected.at("label").as_string();
      // A member with file details contributes one entry per file; without them, or with an empty
      // list, the member's own name, digest and size stand for its single file.
      if (details != nullptr && details->is_array() && details->size() != 0) {
        for (const Json& detail : details->as_array()) {
          index[{label, detail.at("filename").as_string()}].push_back(detail);
        }
      } else {
        index[{label, inspected.at("filename").as_string()}].push_back(
            JsonObject{{"filename", inspected.at("filename")},
                       {"sha256", inspected.at("sha256")},
                       {"size", inspected.at("size")}});
      }
    }
    lmstudio::LMSClient client;
    const std::set<std::string> loaded_keys = lmstudio_loaded_keys(client);
    std::vector<retirement::OriginalRetirement> batch;
    bool recovered_batch = false;
    const std::int64_t attempts = detail::integer_of(job.at("attempts"));
    for (const Json& member : family.at("members").as_array()) {
      const std::string label = member.at("label").as_string();
      for (const Json& path : member.at("paths").as_array()) {
        const fs::path source = base::real_path(requested_source(path));
        if (retired.contains(source)) continue;
        const auto matches = index.find({label, source.filename().string()});
        if (matches == index.end() || matches->second.size() != 1) {
          throw errors::VelloxError("protected LM Studio family does not bind every source file");
        }
        const Json& match = matches->second.front();
        // Entered before the file's presence is known, so a second listing of the same path
        // neither joins the batch twice nor looks for its journal twice.
        retired.insert(source);
        const std::string expected = match.at("sha256").as_string();
        if (detail::is_regular_file_no_link(source)) {
          const auto key = model_keys.find(label);
          batch.push_back({.source = source,
                           .label = label,
                           .expected_sha256 = expected,
                           .confirmation_sha256 = expected,
                           .expected_size = detail::integer_of(match.at("size")),
                           .loaded = key != model_keys.end() && loaded_keys.contains(key->second)});
          continue;
        }
        // Gone: an interrupted earlier attempt may have retired it; only its journal can say so.
        if (attempts <= 1) {
          throw errors::VelloxError("automatic LM Studio retirement source is unavailable");
        }
        // Recovery runs at most once per call, and only when a source is really missing. It comes
        // before the lookup because a journal the interrupted attempt left unfinished must be
        // settled before it can count as completed.
        if (!recovered_batch) {
          retirement::recover_retirements(step.receipts, approved);
          recovered_batch = true;
        }
        const std::optional<Json> completed =
            retirement::find_completed_retirement(step.receipts, {.source = source,
                                                                  .archive = step.archive_path,
                                                                  .label = label,
                                                                  .sha256 = expected,
                                                                  .approved_roots = approved});
        if (!completed) {
          throw errors::VelloxError("automatic LM Studio retirement cannot resume safely");
        }
        // A retirement taken over from its journal is recorded like a fresh one, so the family's
        // result covers the sources of both attempts.
        step.record_retirement(*completed);
      }
    }
    // Nothing is left to move when each source was passed over or taken over from a journal, so
    // the stage does not advance to retiring.
    if (batch.empty()) return;
    jobs_.advance(id, "retiring");
    // The action's id is derived from the transaction id, which gives each original its own entry
    // for the rollback to find, together with the receipt needed to undo it.
    const auto on_prepared = [this, &id](const Json& prepared) {
      jobs_.append_rollback_action(
          id, JsonObject{{"id", "lmstudio-retirement:" + prepared.at("transaction_id").as_string()},
                         {"type", "lmstudio_retirement"},
                         {"format", "gguf"},
                         {"receipt", prepared.at("receipt")}});
    };
    // The whole batch finishes before the loop body first runs. If retire_originals throws, none
    // of this batch is recorded in the step, and the rollback has only the actions appended by
    // on_prepared.
    for (const Json& retirement : retirement::retire_originals(
             batch, step.archive_path, approved, step.receipts,
             {.recovery_origin = std::nullopt,
             .verified_archive_sha256 = std::nullopt,
             .retirement_guard = [this, id] { return reclaim_retirement_guard(id); },
             .on_prepared = on_prepared})) {
      step.record_retirement(retirement);
    }
    return;
  }
  if (step.progressive_cross_quant) return;  // retired during verification

  // ---- Any other MLX family: each live folder must still be the tree its archive binds.
  const Json inspection = detail::inspect_family_archive(step.archive_path, codec, format);
  std::map<std::string, Json> inspected_by_label;
  for (const Json& inspected : inspection.at("members").as_array()) {
    inspected_by_label.insert_or_assign(inspected.at("label").as_string(), inspected);
  }
  for (const Json& member : family.at("members").as_array()) {
    const std::string label = member.at("label").as_string();
    for (const Json& path : member.at("paths").as_array()) {
      // A source an earlier attempt retired is gone: look it up before requiring it to exist.
      const fs::path requested = detail::expanded(path.as_string());
      if (retired.contains(base::real_path(requested))) continue;
      const fs::path source = base::real_path_strict(requested);
      // The folder now exists and is resolved strictly; insert both marks it and reports whether
      // it was already known.
      if (!retired.insert(source).second) continue;
      const auto inspected = inspected_by_label.find(label);
      if (inspected == inspected_by_label.end()) {
        throw errors::IntegrityError("protected MLX family does not bind its live member");
      }
      const std::string expected = inspected->second.at("tree_sha256").as_string();
      // The live folder is hashed again right before it goes. An edit made after protection, even
      // one added space in a config file, changes the tree digest and keeps the folder.
      if (mlx_runtime::directory_manifest(source).at("tree_sha256").as_string() != expected) {
        throw errors::IntegrityError("live MLX source changed after its archive was verified");
      }
      const Json retirement =
          lmstudio_retire(detail::with_parameters(
                              job, retirement_parameters(label, source, expected, std::nullopt)))
              .result;
      step.record_retirement(retirement);
    }
  }
}

}  // namespace vellox::console::worker
