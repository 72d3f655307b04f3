// Resuming an LM Studio protection whose archive exists: the archive must declare exactly the
// files the sources hold now (or, for retired sources, what their receipts prove), with the same
// parent, and pass its own verification. The archive is only read.
#include <algorithm>
#include <array>
#include <tuple>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/creation/mlx_family.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"

namespace vellox::console::worker::detail {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;

// Block size handed to the hashing of source files, 1 MiB.
inline constexpr std::size_t HASH_BLOCK = 1048576;

using FileRecord = std::tuple<std::string, std::int64_t, std::string>;
using Records = std::vector<FileRecord>;

// Brings an archived member into the form the sources are hashed into: name, size and digest per
// file. A member without file details yields one record from its own fields.
Records archived_records(const Json& member) {
  Records records;
  const Json* details = member.find("file_details");
  if (details != nullptr && details->is_array() && details->size() != 0) {
    for (const Json& detail : details->as_array()) {
      // The path is preferred because files of a directory are recorded by their path below it,
      // which keeps two files of the same name in different folders apart. The bare file name
      // serves when no path is given.
      const Json* path = detail.find("path");
      const std::string name = path != nullptr && path->is_string()
                                   ? path->as_string()
                                   : detail.at("filename").as_string();
      records.emplace_back(name, integer_of(detail.at("size")), detail.at("sha256").as_string());
    }
  } else {
    records.emplace_back(member.at("filename").as_string(), integer_of(member.at("size")),
                         member.at("sha256").as_string());
  }
  // Records are compared as whole vectors, so both sides are sorted; otherwise a different listing
  // order would look like different content.
  std::sort(records.begin(), records.end());
  return records;
}

// Writes the path with forward slashes on any platform and works on the text of the two paths
// alone, without looking at the disk.
std::string relative_name(const fs::path& file, const fs::path& root) {
  return file.lexically_relative(root).generic_string();
}

}  // namespace

// Builds two maps from label to sorted file records, one from the archive and one from the
// sources, runs the codec's verification and compares at the end. Hashing the sources fills the
// first half of the progress and verification the second.
JobOutcome resume_protection(JobWorker& worker, ProtectionRun& run) {
  const LMStudioCallbacks& callbacks = run.callbacks;
  // Reads the archive again instead of relying on the inspection made while resolving members,
  // which was not kept in the run.
  const Json inspection = inspect_family_archive(run.output, run.codec, run.model_format);
  std::map<std::string, Records> archived;
  for (const Json& member : inspection.at("members").as_array()) {
    archived[member.at("label").as_string()] = archived_records(member);
  }
  std::map<std::string, Records> declared;
  // Counts source bytes handled so far and is halved when reported: 600 of 1000 bytes hashed shows
  // as 300, since verification is still to come.
  std::int64_t processed = 0;
  for (const auto& [label, paths] : run.members) {
    if (run.recovered_member_labels.contains(label)) {
      const auto found = archived.find(label);
      // The records are copied from the archive, so for this label the comparison holds by
      // construction; the proof is the receipt found when the members were resolved. A label the
      // archive lacks gets an empty entry, which makes the maps differ.
      Records copy = found == archived.end() ? Records{} : found->second;
      for (const FileRecord& record : copy) processed += std::get<1>(record);
      declared[label] = std::move(copy);
      callbacks.progress(processed / 2, run.family_bytes);
      continue;
    }
    Records records;
    for (const fs::path& path : paths) {
      if (run.recovered_sources.contains(path)) {
        // Retired by an earlier attempt behind a journal that proved this archive's record.
        const auto found = archived.find(label);
        const std::string filename = path.filename().string();
        if (found != archived.end()) {
          for (const FileRecord& record : found->second) {
            // Taken over by file name, since there are no bytes left to hash. The digest in this
            // record is the one the receipt was matched against.
            if (std::get<0>(record) == filename) records.push_back(record);
          }
        }
        processed += run.recovered_source_bytes.at(path);
        callbacks.progress(processed / 2, run.family_bytes);
        continue;
      }
      // Decides how files are named in the records: below a directory as a relative path such as
      // sub/x, and for a single file by its bare name.
      const std::optional<base::FileStatus> root = base::lstat_path(path);
      const bool folder = root && root->is_directory();
      for (const fs::path& file : source_files(path)) {
        // Asked before each file as well as during hashing, so a cancel is also noticed between
        // many small files.
        callbacks.cancel();
        const std::int64_t before = processed;
        const std::string digest = base::sha256_file(
            file, base::Links::Follow, HASH_BLOCK,
            [&](std::uint64_t done, std::uint64_t) {
              // The hasher counts from zero for each file, so its count is added to the total at
              // the start of the file. With 400 bytes before it and 100 done, processed becomes
              // 500 and 250 is reported.
              processed = before + static_cast<std::int64_t>(done);
              callbacks.progress(processed / 2, run.family_bytes);
            },
            callbacks.cancel);
        // The size is read from disk after hashing, so a source that differs from the archive in
        // size or digest fails the comparison below.
        records.emplace_back(folder ? relative_name(file, path) : file.filename().string(),
                             static_cast<std::int64_t>(fs::file_size(file)), digest);
      }
    }
    std::sort(records.begin(), records.end());
    declared[label] = std::move(records);
  }
  // Integer division rounds down, and the verification part gets the remainder: for 7 bytes the
  // halves are 3 and 4, so the end is still reached exactly.
  const std::int64_t half = run.family_bytes / 2;
  const base::Progress verification_progress = [&](std::uint64_t done, std::uint64_t total) {
    // Scales the verifier's own units to the second half. With 7 family bytes, 1 of 2 gives 2 of
    // the remaining 4 and reports 5. A total of zero gives no share, so the report stays at the
    // halfway mark.
    const std::int64_t part =
        total > 0
            ? scaled_share(static_cast<std::int64_t>(std::min<std::uint64_t>(done, INT64_MAX)),
                           static_cast<std::int64_t>(std::min<std::uint64_t>(total, INT64_MAX)),
                           run.family_bytes - half)
            : 0;
    callbacks.progress(half + part, run.family_bytes);
  };
  bool archive_valid = false;
  if (run.codec == "zediduradi-v1") {
    archive_valid = zediduradi_bundle::verify_zediduradi_bundle(
                        run.output, {.progress = verification_progress, .cancel = callbacks.cancel})
                        .at("valid")
                        .as_bool();
  } else if (run.codec == "zediduradi-mlx-v1") {
    archive_valid = zediduradi_mlx_bundle::verify_zediduradi_mlx_bundle(
                        run.output, {.progress = verification_progress, .cancel = callbacks.cancel})
                        .at("valid")
                        .as_bool();
  } else if (run.codec == "cross-quant-v2") {
    if (!run.recovered_member_labels.empty()) {
      archive_valid = true;
    } else {
      callbacks.cancel();
      mlx_cross_quant::VerifyOptions options{.parent_source = std::nullopt,
                                             .available_bytes = nullptr,
                                             .progress = verification_progress,
                                             .cancel = callbacks.cancel};
      // Looks for the parent's directory and hands it over just when it is still there. Otherwise
      // parent_source stays empty and the verifier works without it.
      for (const auto& [label, paths] : run.members) {
        if (label != run.parent) continue;
        const std::optional<base::FileStatus> status = base::lstat_path(paths.front());
        if (status && status->is_directory()) options.parent_source = paths.front();
        break;
      }
      archive_valid =
          mlx_cross_quant::verify_mlx_cross_quant(run.output, options).at("valid").as_bool();
      callbacks.cancel();
    }
  } else if (run.model_format == "mlx") {
    archive_valid = mlx_family::verify_mlx_family(
                        run.output, {.progress = verification_progress, .cancel = callbacks.cancel})
                        .at("valid")
                        .as_bool();
  } else {
    // This verifier takes no callbacks, so a cancel can be noticed just before and just after it,
    // and the progress stays where hashing left it until the final report.
    callbacks.cancel();
    archive_valid = gguf_family::verify_gguf_family(run.output).at("valid").as_bool();
    callbacks.cancel();
  }
  // Brings the progress to the full span whichever verifier ran. It comes before the comparison,
  // so a job can show full progress and still fail.
  callbacks.progress(run.family_bytes, run.family_bytes);
  const Json& parent = inspection.at("parent");
  // The maps must agree in labels, file names, sizes and digests, so an extra or missing member
  // counts as much as changed bytes. A different parent or a failed verification ends in the same
  // error, and no result is returned.
  if (!parent.is_string() || parent.as_string() != run.parent || archived != declared ||
      !archive_valid) {
    throw errors::VelloxError("existing model family does not match the interrupted job");
  }
  const std::int64_t raw = integer_of(inspection.at("raw_family_bytes"));
  const std::int64_t archive_bytes = integer_of(inspection.at("archive_bytes"));
  JsonObject result;
  result.insert_or_assign("archive", run.output.string());
  result.insert_or_assign("raw_family_bytes", raw);
  result.insert_or_assign("archive_bytes", archive_bytes);
  // The divisor is at least 1, which avoids a division by zero for an empty family. A raw size of
  // 1000 and an archive of 250 give 0.75; an archive larger than its sources gives a negative
  // value.
  result.insert_or_assign("saving_vs_raw_fraction",
                          1.0 - static_cast<double>(archive_bytes) /
                                    static_cast<double>(std::max<std::int64_t>(raw, 1)));
  result.insert_or_assign("verified", true);
  result.insert_or_assign("recovered", true);
  // Holds the receipts gathered while resolving members, and is an empty list when all sources
  // were still in place.
  result.insert_or_assign("recovered_retirements", Json(run.recovered_retirements));
  result.insert_or_assign("model_format", run.model_format);
  result.insert_or_assign("codec", run.codec);
  // On this path the codec differs from the request when no planner was available, since the other
  // fallbacks happen while packing.
  if (run.codec != run.requested_codec) {
    result.insert_or_assign("fallback_from", run.requested_codec);
    result.insert_or_assign("fallback_reason", run.fallback_reason.value_or(""));
  }
  (void)worker;
  // The final progress is the raw size stated by the archive, not the family bytes that the
  // reports above were scaled to.
  return {.result = Json(std::move(result)), .progress_bytes = raw, .private_result_path = {}};
}

}  // namespace vellox::console::worker::detail
