// Exporting an artifact as an archive, or its record as a document.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::catalog {

using base::Json;
using base::JsonObject;
using errors::VelloxError;
namespace fs = std::filesystem;

namespace {

// Size of the one read buffer that every payload is copied through. It also sets how often the
// copy loop polls for cancellation and reports progress, which is once per read of at most this
// many bytes.
constexpr std::size_t COPY_UNIT = 1048576;

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

// Resolves the selector to one record, builds a manifest for it (and its bases on request), then
// writes the payloads and the manifest to a temporary ZIP that takes the destination name only at
// commit. Payloads are copied as stored, without decoding.
Json catalog_export(const fs::path& catalog, std::string_view selector, const fs::path& output,
                    const ExportOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const base::Cancel& cancel = options.cancel;
  // The callback's result is ignored, so it can stop the export only by throwing.
  if (cancel) cancel();
  const fs::path root = catalog_root(catalog);
  const Records records = detail::records(root);
  // Held by reference, as is the id below, so the records stay in scope until the result has been
  // built.
  const Json& target = detail::resolve_selector(root, records, selector);
  const std::string& id = target.find("id")->as_string();
  const std::vector<Json> selection = options.include_dependencies
                                          ? detail::artifact_closure(records, id)
                                          : std::vector<Json>{target};
  const Json manifest = detail::manifest_for_records(root, selection, id);
  // Proves the catalog's own content before the destination folder is created. The finished
  // archive gets a separate check further down.
  if (options.verify_output) detail::verify_manifest_content(root, manifest, cancel);

  const fs::path destination = detail::external_output(root, output);
  base::make_directories(destination.parent_path());
  if (!options.overwrite && fs::exists(fs::status(destination))) {
    throw VelloxError("output already exists: " + destination.string());
  }
  base::FilePublication publication(destination, {.sync_folder = false});
  publication.close();  // the ZIP writer opens the temporary by its name
  const fs::path& temporary = publication.temporary();
  Json verification;
  {
    std::vector<std::string> digests;
    for (const auto& member : manifest.find("chunks")->as_object())
      digests.emplace_back(member.key);
    // Sorting fixes the order of the chunk members by digest, whatever order the manifest object
    // yields them in.
    std::sort(digests.begin(), digests.end());
    base::ZipWriter writer(temporary);
    std::vector<std::uint8_t> buffer(COPY_UNIT);
    const Json& totals = *manifest.find("totals");
    const std::uint64_t stored = totals.find("stored_payload_bytes")->to_uint64().value_or(0);
    // The raw bytes count as work only when the archive is read back. With 300 stored and 1000 raw
    // bytes, the total is 1300 with verification and 300 without.
    const std::uint64_t raw =
        options.verify_output ? totals.find("raw_bytes")->to_uint64().value_or(0) : 0;
    constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of wrapping, because a wrapped sum would give a total smaller than its
    // parts.
    const std::uint64_t work = stored > MOST - raw ? MOST : stored + raw;
    std::uint64_t copied = 0;
    const auto report = [&](std::uint64_t done) {
      // Clamped because the copied count comes from the payload files and the total from the
      // manifest; done never exceeds the total.
      if (options.progress) options.progress(std::min(done, work), work);
    };
    report(0);
    for (const std::string& digest : digests) {
      // Opened with links refused, so a payload replaced by a symbolic link is not followed out of
      // its object folder.
      base::ReadableFile payload = base::open_regular_file(
          detail::object_dir(root, digest) / "payload", base::Links::Refuse);
      // No size hint: the member's local header carries ZIP64 sizes whatever its size.
      writer.begin(format::zip_info(std::string(format::CHUNK_PREFIX) + digest));
      while (true) {
        if (cancel) cancel();
        const std::size_t got = base::read_some(payload.fd.get(), buffer);
        if (got == 0) break;
        writer.write(base::ByteView(buffer.data(), got));
        // Runs on across all chunks and is not reset per member, so progress covers the whole
        // archive.
        copied += got;
        report(copied);
      }
      writer.end();
    }
    const std::string text = format::canonical_json(manifest);
    // The manifest goes in after the last chunk, as the final member.
    writer.add(format::zip_info(std::string(format::MANIFEST_NAME), 0644),
               base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The archive has to be complete here, since the verification below reopens it by its
    // temporary name.
    writer.finish();
    if (options.verify_output) {
      runtime_restore::VerifyOptions verify{.progress = {}, .cancel = cancel};
      if (options.progress) {
        verify.progress = [&](std::uint64_t done, std::uint64_t) {
          // Read-back progress continues where copying ended: with 300 bytes stored and copied,
          // 250 verified bytes report as 550 of 1300. The minimum keeps the copy phase from taking
          // more than its stored share.
          report(std::min(copied, stored) + done);
        };
      }
      verification = runtime_restore::verify_archive(temporary, verify);
    }
    // Last chance to cancel; after the commit the archive is at its destination.
    if (cancel) cancel();
    publication.commit();
  }
  const auto size = base::lstat_path(destination);
  const Json& totals = *manifest.find("totals");
  // When verification is off, "verified" is null and not false, so a reader can tell "not checked"
  // from a negative result.
  return Json(
      JsonObject{{"catalog", Json(root.string())},
                 {"artifact_id", Json(id)},
                 {"name", *target.find("name")},
                 {"archive", Json(destination.string())},
                 {"dependencies_included", Json(options.include_dependencies)},
                 {"artifacts", Json(selection.size())},
                 {"files", *totals.find("files")},
                 {"unique_chunks", *totals.find("unique_chunks")},
                 {"raw_bytes", *totals.find("raw_bytes")},
                 {"archive_bytes", Json(size ? size->size : 0)},
                 {"verified", options.verify_output ? *verification.find("valid") : Json()},
                 {"verification_policy",
                  Json(options.verify_output ? "eager" : "deferred-to-byte-exact-consumer")},
                 {"seconds", Json(seconds_since(started))}});
}

Json catalog_export_manifest(const fs::path& catalog, std::string_view selector,
                             const fs::path& output, const ExportManifestOptions& options) {
  const fs::path root = catalog_root(catalog);
  const Records records = detail::records(root);
  const Json& record = detail::resolve_selector(root, records, selector);
  const std::string& id = record.find("id")->as_string();
  // Verifies by the resolved id, not the selector, so the record checked is the one exported even
  // if a reference moves in between. The result is discarded; only an exception stops the export.
  if (options.verify_content) catalog_verify(root, id);
  // This one text is written, measured and hashed, so the reported size and digest describe the
  // same serialization.
  const std::string text = format::canonical_json(record);
  const fs::path destination = detail::external_output(root, output);
  detail::write_file(destination, text, {.overwrite = options.overwrite});
  return Json(JsonObject{{"catalog", Json(root.string())},
                         {"artifact_id", Json(id)},
                         {"name", *record.find("name")},
                         {"output", Json(destination.string())},
                         {"manifest_bytes", Json(text.size())},
                         {"sha256", Json(format::sha256_bytes(std::string_view(text)))}});
}

}  // namespace vellox::catalog
