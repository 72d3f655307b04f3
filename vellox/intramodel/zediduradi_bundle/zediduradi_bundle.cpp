/*
 * Inspects, verifies and restores single-file model envelopes. Inspection comes first in each of
 * these operations: it validates the manifest and yields one JSON object whose sizes, label and
 * digests the later steps trust as the expected values. A restore then confines the target path,
 * checks free space, extracts the payload into a staging folder, binds that payload to the
 * manifest, and turns it into the model file through a helper program or in process. Failures
 * travel as exceptions, and the restore's staging folder is cleared on success and failure alike.
 */
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/zediduradi_contract.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::zediduradi_bundle {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;

namespace {

fs::path expand(const fs::path& path) {
  auto expanded = base::expand_user(path);
  if (!expanded) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "cannot expand home folder " + path.string());
  }
  return *expanded;
}

// A path below a regular file (ENOTDIR) is no link either; the later checks name what is wrong.
bool is_link(const fs::path& path) {
  try {
    auto status = base::lstat_path(path);
    return status && status->is_symlink();
  } catch (const std::system_error& error) {
    // Other errors, such as denied access, go on to the caller, so a path that could not be
    // examined is never reported as "not a link".
    if (error.code() == std::errc::not_a_directory) return false;
    throw;
  }
}

// Absolute and normalised without touching the disk; no trailing separator.
fs::path lexical_absolute(const fs::path& path) {
  // Normalising can leave a trailing separator: "/data/models/" and "/data/models/x/.." both
  // become "/data/models/", whose file name is empty, and the next line cuts that to
  // "/data/models". The root "/" has no relative part and stays as it is.
  fs::path normal = fs::absolute(path).lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// Compares whole path components, not characters, so "/data/application" does not begin with
// "/data/app". A path equal to the prefix passes, which is why a caller that needs "strictly
// below" must test equality itself.
bool begins_with(const fs::path& path, const fs::path& prefix) {
  auto it = path.begin();
  for (const auto& part : prefix) {
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

}  // namespace

fs::path resolve_source_file(const fs::path& path, std::string_view label) {
  const fs::path candidate = expand(path);
  // The link test has to look at the path as given; after resolution the final link would already
  // be replaced by its target and could no longer be seen.
  if (is_link(candidate)) throw VelloxError(std::string(label) + " cannot be a symbolic link");
  fs::path resolved = base::real_path_strict(candidate);
  auto status = base::lstat_path(resolved);
  if (!status || status->is_symlink() || !status->is_regular()) {
    throw VelloxError(std::string(label) + " must be one regular file");
  }
  return resolved;
}

fs::path resolve_new_output(const fs::path& path) {
  const fs::path candidate = expand(path);
  if (is_link(candidate)) throw VelloxError("zediduradi output cannot be a symbolic link");
  // Made absolute and normalised first, then resolved through links in the folders above, so the
  // parent created and checked below is the real one.
  fs::path resolved = base::real_path(lexical_absolute(candidate));
  const fs::path parent = resolved.parent_path();
  base::make_directories(parent);
  // Examined after creation, without following a link, so the answer describes what now stands at
  // the parent path.
  auto status = base::lstat_path(parent);
  if (!status || status->is_symlink() || !status->is_directory()) {
    throw VelloxError("zediduradi output directory is unsafe");
  }
  return resolved;
}

namespace detail {

std::string sha256(const fs::path& path) {
  return base::sha256_file_hex(path, std::size_t{8} << 20);
}

// Works in three stages: resolve the root, compare the normalised target with it by components,
// then look for links on the way down. Nothing is created until the target has passed all of
// these, so a refused destination leaves no new folders behind.
std::pair<fs::path, fs::path> safe_app_owned_restore_destination(const fs::path& destination,
                                                                 const fs::path& trusted_root) {
  const fs::path root_path = expand(trusted_root);
  if (is_link(root_path)) throw VelloxError("zediduradi storage root cannot be a symbolic link");
  const fs::path root = base::real_path_strict(root_path);
  auto root_status = base::lstat_path(root);
  if (!root_status || !root_status->is_directory()) {
    throw VelloxError("zediduradi storage root is unavailable");
  }
  const fs::path wanted = expand(destination);
  if (is_link(wanted)) throw VelloxError("zediduradi restore target cannot be a symbolic link");
  const fs::path target = lexical_absolute(wanted);
  // The root has its links resolved while the target is only normalised. A destination therefore
  // has to be spelled with the root's real path: if "/srv/app" resolves to "/mnt/app",
  // "/srv/app/m" is refused and "/mnt/app/m" is accepted.
  if (target == root || !begins_with(target, root)) {
    throw VelloxError("zediduradi restore target is outside app-owned storage");
  }
  const fs::path relative = target.lexically_relative(root);
  fs::path walk = root;
  // Visits each folder between root and target but not the target itself: for root "/r" and target
  // "/r/a/b/m" it checks "/r/a" and "/r/a/b". Folders that do not exist yet are passed over, since
  // they are created further down.
  for (auto it = relative.begin(); it != relative.end() && std::next(it) != relative.end(); ++it) {
    walk /= *it;
    auto status = base::lstat_path(walk);
    if (!status) continue;
    if (status->is_symlink()) throw VelloxError("zediduradi restore path contains a symbolic link");
    if (!status->is_directory()) throw VelloxError("zediduradi restore parent is not a directory");
  }
  // Resolving the whole path must change nothing; a difference means some component still leads
  // elsewhere.
  if (base::real_path(target) != target) {
    throw VelloxError("zediduradi restore path contains a symbolic link");
  }
  const fs::path parent = target.parent_path();
  base::make_directories(parent);
  auto parent_status = base::lstat_path(parent);
  // Repeated because the folders may have been created only just now, after the walk above had
  // looked at the path.
  if (!parent_status || parent_status->is_symlink() || base::real_path_strict(parent) != parent) {
    throw VelloxError("zediduradi restore directory is unsafe");
  }
  return {root, target};
}

Json subformat_descriptor(const fs::path& path) {
  using namespace zediduradi_contract;
  Json index;
  std::uint64_t file_size = 0;
  {
    base::ReadableFile file = base::open_read_only(path, base::Links::Follow);
    file_size = file.status.size;
    std::array<std::uint8_t, 16> header{};
    const std::size_t got = base::read_at(file.fd.get(), header, 0);
    // A file shorter than 16 bytes is refused before its header is compared, which also keeps the
    // subtraction in the size check below from wrapping around.
    if (got < header.size() ||
        std::memcmp(header.data(), ZEDIDURADI_MAGIC.data(), ZEDIDURADI_MAGIC.size()) != 0) {
      throw IntegrityError("zediduradi payload header is invalid");
    }
    std::uint64_t index_size = 0;
    // The index size is stored little-endian in header bytes 8 to 15, so the loop starts at the
    // highest byte. With bytes 2C 01 followed by six zeros, the value becomes 1 and then (1 << 8)
    // | 0x2C = 300.
    for (int i = 7; i >= 0; --i) index_size = (index_size << 8) | header[8 + i];
    // Checked before the buffer is allocated, so a size field can neither demand more than
    // MAX_INDEX_BYTES of memory nor point past the end of the file.
    if (index_size > MAX_INDEX_BYTES || index_size > file_size - header.size()) {
      throw IntegrityError("zediduradi payload index size is invalid");
    }
    std::string text(static_cast<std::size_t>(index_size), '\0');
    const std::size_t read = base::read_at(
        file.fd.get(),
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()),
        header.size());
    // After a short read, only bytes that came from the file reach the parser, not the zero
    // filling.
    text.resize(read);
    try {
      index = base::parse_json(text);
    } catch (const std::exception&) {
      std::throw_with_nested(IntegrityError("zediduradi payload index is invalid"));
    }
  }
  const Json* format = index.is_object() ? index.find("format") : nullptr;
  const Json* version = index.is_object() ? index.find("version") : nullptr;
  const Json* source = index.is_object() ? index.find("source") : nullptr;
  // The order of the tests matters: the pointers are null for a non-object index or an absent key,
  // and each one is tested before it is dereferenced.
  if (!index.is_object() || !format || *format != Json(ZEDIDURADI_SUBFORMAT) || !version ||
      !version->is_integer() || version->to_int64() != ZEDIDURADI_SUBFORMAT_VERSION || !source ||
      !source->is_object()) {
    throw IntegrityError("zediduradi payload contract is unsupported");
  }
  JsonObject descriptor;
  descriptor.insert_or_assign("bytes", Json(file_size));
  descriptor.insert_or_assign("entry", Json(ZEDIDURADI_ENTRY));
  descriptor.insert_or_assign("format", Json(ZEDIDURADI_SUBFORMAT));
  descriptor.insert_or_assign("magic", Json(ZEDIDURADI_MAGIC));
  // The digest covers the whole file, header and index included, and is read by path in a second
  // pass. The file must stay unchanged during the call for "bytes" and "sha256" to describe the
  // same content.
  descriptor.insert_or_assign("sha256", Json(sha256(path)));
  descriptor.insert_or_assign("source", *source);
  descriptor.insert_or_assign("version", Json(ZEDIDURADI_SUBFORMAT_VERSION));
  return Json(std::move(descriptor));
}

}  // namespace detail

Json inspect_zediduradi_bundle(const fs::path& path, InspectOptions options) {
  using namespace zediduradi_contract;
  // Resolved outside the try block, so the guard's refusals and the not-found error keep their own
  // type instead of turning into "unreadable".
  const fs::path resolved = resolve_source_file(path, "zediduradi envelope");
  Json manifest;
  try {
    const base::ZipReader archive(resolved);
    manifest = format::read_manifest(archive);
  } catch (const base::ZipError&) {
    std::throw_with_nested(VelloxError("zediduradi envelope is unreadable"));
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError("zediduradi envelope is unreadable"));
  }
  const Json* found = manifest.find(ZEDIDURADI_EXTENSION);
  const Json extension = found ? *found : Json();
  const Json* entries = manifest.find("entries");
  // Validation has to precede the at() lookups below, which rely on the extension having its
  // fields. An absent extension or entry list is passed on as a null value or an empty array,
  // leaving the verdict to the validator.
  validate_zediduradi_extension(extension, entries ? *entries : Json(base::JsonArray{}));
  const Json& source = extension.at("source");
  const Json& payload = extension.at("archive");
  auto status = base::lstat_path(resolved);
  if (!status) base::throw_system_error(ENOENT, "cannot measure", resolved);
  const std::uint64_t archive_bytes = status->size;
  const std::uint64_t raw_bytes = source.at("bytes").to_uint64().value_or(0);
  JsonObject transport{
      {"archive_bytes", Json(archive_bytes)},        {"method", Json(ZEDIDURADI_METHOD)},
      {"required_parents", Json(base::JsonArray{})}, {"restored_bytes", source.at("bytes")},
      {"restored_sha256", source.at("sha256")},      {"self_contained", Json(true)}};
  // Hashing reads the whole envelope, so it is optional; when it is switched off the key is left
  // out rather than set to null.
  if (options.include_archive_sha256) {
    transport.insert_or_assign("archive_sha256", Json(detail::sha256(resolved)));
  }
  // The saving is 1 - archive / raw: 250 bytes for a 1000-byte model gives 0.75, and 1200 bytes
  // gives -0.2, as an envelope may be larger than its model. A raw size of 0 divides by 1 instead.
  const double divisor = static_cast<double>(std::max<std::uint64_t>(raw_bytes, 1));
  // Later operations read this object by key: the restore takes its label from "parent", its
  // expected digest from "members" and its payload binding from "payload", while verification uses
  // "transport". Renaming a key here breaks them.
  JsonObject inspection{
      {"archive_bytes", Json(archive_bytes)},
      {"codec", Json(ZEDIDURADI_METHOD)},
      {"method", Json(ZEDIDURADI_METHOD)},
      {"model_format", source.at("container")},
      {"parent", extension.at("label")},
      {"raw_family_bytes", source.at("bytes")},
      {"required_parents", Json(base::JsonArray{})},
      {"self_contained", Json(true)},
      {"saving_vs_raw_fraction", Json(1.0 - static_cast<double>(archive_bytes) / divisor)},
      {"version", Json(ZEDIDURADI_ENVELOPE_VERSION)},
      {"members", Json(base::JsonArray{Json(JsonObject{{"filename", source.at("filename")},
                                                       {"label", extension.at("label")},
                                                       {"sha256", source.at("sha256")},
                                                       {"size", source.at("bytes")}})})},
      {"transport", Json(std::move(transport))},
      {"payload", payload},
  };
  return Json(std::move(inspection));
}

Json verify_zediduradi_bundle(const fs::path& path, VerifyOptions options) {
  // Comes first so that an envelope with an invalid contract is refused before the container is
  // read in full. The envelope digest is left out because the summary does not use it.
  const Json inspection = inspect_zediduradi_bundle(path, {.include_archive_sha256 = false});
  Json summary = runtime_restore::verify_archive(
      path, {.progress = std::move(options.progress), .cancel = std::move(options.cancel)});
  // A reference into `summary`, so the assignments below change the returned object and replace
  // verifier entries of the same name.
  JsonObject& result = summary.as_object();
  result.insert_or_assign("codec", Json(zediduradi_contract::ZEDIDURADI_METHOD));
  result.insert_or_assign("members", Json(1));
  result.insert_or_assign("restored_bytes", inspection.at("raw_family_bytes"));
  result.insert_or_assign("restored_sha256", inspection.at("transport").at("restored_sha256"));
  result.insert_or_assign("valid", Json(true));
  return summary;
}

std::optional<fs::path> find_native_restore_helper() {
  std::vector<fs::path> candidates;
  const char* configured = std::getenv("VELLOX_ZEDIDURADI_HELPER");
  if (configured != nullptr && *configured != '\0') {
    // A configured path that cannot be expanded, or that fails the checks below, is passed over
    // without an error, and the program beside the executable gets its turn.
    if (auto expanded = base::expand_user(configured)) candidates.push_back(*expanded);
  }
  // The executable's own links are resolved first, so the search looks in the folder where it
  // really lies, not where a link to it was started.
  candidates.push_back(base::real_path_strict(base::process::current_executable()).parent_path() /
                       "vellox-intramodel");
  for (const fs::path& candidate : candidates) {
    if (is_link(candidate)) continue;
    std::error_code ignored;
    // The error-code form turns a candidate that cannot be resolved into an empty path, which
    // skips it instead of ending the search with an exception.
    const fs::path resolved = base::real_path(candidate, ignored);
    if (resolved.empty()) continue;
    auto status = base::lstat_path(resolved);
    if (status && status->is_regular() && ::access(resolved.c_str(), X_OK) == 0) return resolved;
  }
  return std::nullopt;
}

namespace detail {

namespace {

constexpr std::string_view NATIVE_TEMPORARY_SUFFIX = ".native-restoring";
// Also the longest pause between two cancellation calls, and so roughly the delay before an exit
// or a cancellation is noticed.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
constexpr auto STOP_GRACE = std::chrono::seconds(3);
// The program writes a few short lines; anything beyond this is not a receipt.
constexpr std::uint64_t MAX_CHILD_OUTPUT = std::uint64_t{1} << 20;

// Text made of white space alone gives an empty string, which native_restore relies on to choose
// "unknown error". For "  ok\n", first is 2 and last is 3, so two characters are kept: "ok".
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

std::string read_output(base::UniqueFd& pipe) {
  if (!pipe) return {};
  auto bytes = base::read_fd_bounded(pipe.get(), MAX_CHILD_OUTPUT);
  // Output beyond the limit is replaced by blanks, which trim to nothing: on stdout that becomes a
  // malformed receipt, on stderr "unknown error". The excess is thus refused without a separate
  // error path.
  if (!bytes) return std::string(MAX_CHILD_OUTPUT, ' ');
  return std::string(bytes->begin(), bytes->end());
}

// The program's own temporaries: ".<name>.<anything>.native-restoring", regular files only.
void remove_native_temporaries(const fs::path& destination) {
  const fs::path folder = destination.parent_path();
  const std::string prefix = "." + destination.filename().string() + ".";
  for (const std::string& name : base::list_directory(folder)) {
    // The length test stops prefix and suffix from sharing characters. For "m.bin" they take 7 and
    // 17 characters, so ".m.bin.native-restoring", with 23, is skipped although it matches both
    // ends through one shared dot.
    if (name.size() < prefix.size() + NATIVE_TEMPORARY_SUFFIX.size() || !name.starts_with(prefix) ||
        !std::string_view(name).ends_with(NATIVE_TEMPORARY_SUFFIX)) {
      continue;
    }
    auto status = base::lstat_path(folder / name);
    if (status && status->is_regular()) base::remove_file(folder / name);
  }
}

// Gives the codec's result the same key names as the helper's receipt, so the caller can check
// "sha256" and "restored_bytes" without knowing which way the restore ran.
Json in_process_restore(const fs::path& payload, const fs::path& destination,
                        const base::Cancel& cancel) {
  const zediduradi_codec::RestoreResult result =
      zediduradi_codec::restore_archive(payload, destination, {.cancel = cancel});
  return Json(JsonObject{{"archive", Json(result.archive)},
                         {"destination", Json(result.destination)},
                         {"restore_seconds", Json(result.restore_seconds)},
                         {"restored_bytes", Json(result.restored_bytes)},
                         {"sha256", Json(result.sha256)},
                         {"verified", Json(result.verified)}});
}

}  // namespace

Json native_restore(const fs::path& payload, const fs::path& destination,
                    const base::Cancel& cancel) {
  const std::optional<fs::path> helper = find_native_restore_helper();
  if (!helper) return in_process_restore(payload, destination, cancel);
  base::process::Child child = base::process::Child::spawn({
      .argv = {helper->string(), "restore", payload.string(), destination.string(), "--workers",
               "4"},
      .environment = base::process::current_environment(),
      .stdin_spec = {.kind = base::process::Stream::Inherit},
      .stdout_spec = {.kind = base::process::Stream::Pipe},
      .stderr_spec = {.kind = base::process::Stream::Pipe},
  });
  std::optional<base::process::ExitStatus> status;
  std::string out;
  std::string err;
  try {
    while (!(status = child.poll())) {
      // The return value is not looked at, so a cancellation takes effect only by throwing, which
      // leads to the handler below.
      if (cancel) cancel();
      std::this_thread::sleep_for(POLL_INTERVAL);
    }
    out = read_output(child.stdout_pipe());
    err = read_output(child.stderr_pipe());
  } catch (...) {
    // The child is stopped before its temporaries are removed; while still running it could go on
    // writing them or create new ones.
    child.stop(STOP_GRACE, STOP_GRACE);
    remove_native_temporaries(destination);
    throw;
  }
  // The exit status is judged before the receipt, so a failed run reports the program's own
  // message instead of a complaint about missing JSON. The loop ends only once `status` holds a
  // value.
  if (!status->success()) {
    std::string message = trimmed(err);
    if (message.empty()) message = "unknown error";
    throw VelloxError("native intramodel restore failed: " + message);
  }
  Json receipt;
  try {
    receipt = base::parse_json(trimmed(out));
  } catch (const std::exception&) {
    std::throw_with_nested(IntegrityError("native intramodel receipt is malformed"));
  }
  if (!receipt.is_object()) throw IntegrityError("native intramodel receipt is malformed");
  const Json* verified = receipt.find("verified");
  // An absent key, a value that is not a boolean, and false are all refused alike; only an
  // explicit true counts.
  if (!verified || !verified->is_bool() || !verified->as_bool()) {
    throw IntegrityError("native intramodel restore was not verified");
  }
  return receipt;
}

}  // namespace detail

Json restore_zediduradi_bundle(const fs::path& archive, std::string_view label,
                               const fs::path& destination, const fs::path& trusted_root,
                               RestoreOptions options) {
  const Json inspection = inspect_zediduradi_bundle(archive);
  if (inspection.at("parent") != Json(label)) {
    throw VelloxError("zediduradi envelope contains no member " + base::quoted(label));
  }
  const fs::path target =
      detail::safe_app_owned_restore_destination(destination, trusted_root).second;
  // Looks at the path itself without following it, so even a link that leads nowhere counts as an
  // existing destination.
  if (base::lstat_path(target)) throw VelloxError("zediduradi restore destination already exists");
  const Json& payload = inspection.at("payload");
  const std::uint64_t payload_bytes = payload.at("bytes").to_uint64().value_or(0);
  const std::uint64_t model_bytes = inspection.at("raw_family_bytes").to_uint64().value_or(0);
  const fs::path folder = target.parent_path();
  // The extracted payload and the restored model exist side by side until staging is removed, so
  // both sizes must fit at once.
  const std::uint64_t required = model_bytes + payload_bytes;
  const std::uint64_t free_bytes = base::free_space(folder);
  // The first test keeps the unsigned subtraction from wrapping. For a 300 MiB payload and a 1000
  // MiB model, 1350 MiB free leaves 50 MiB and is refused, while 1364 MiB leaves exactly the 64
  // MiB margin and passes.
  if (free_bytes < required || free_bytes - required < DISK_MARGIN_BYTES) {
    throw VelloxError("not enough temporary space to restore this model");
  }
  // Created in the target's own folder, so the free space measured above is that of the place
  // where the payload will be written.
  const fs::path staging =
      base::create_temp_directory(folder, target.filename().string(), ".zediduradi");
  // Must not throw: it also runs while a failure is being handled, and a cleanup error would
  // replace the failure the caller needs to see.
  const auto remove_staging = [&] {
    try {
      base::remove_tree(staging);
    } catch (...) {  // a staging folder left in part is the only trace, and harmless
    }
  };
  try {
    const std::uint64_t total = payload_bytes + model_bytes;
    // Drops the extraction's own total and reports against payload plus model. The native restore
    // takes no progress callback, so the count stands still during it and reaches the total only
    // after the final check.
    auto outer_progress = [&](std::uint64_t done, std::uint64_t) {
      if (options.progress) options.progress(done, total);
    };
    const fs::path extracted = staging / "payload";
    runtime_restore::restore_archive_subtree(
        archive, extracted, "zediduradi", {.progress = outer_progress, .cancel = options.cancel});
    const fs::path payload_file = extracted / "payload.vxintra";
    const Json descriptor = detail::subformat_descriptor(payload_file);
    // Checked before the restore begins, so a payload that differs from the one the manifest
    // describes is never handed to the helper or the codec.
    if (descriptor.at("sha256") != payload.at("sha256") ||
        descriptor.at("bytes") != payload.at("bytes")) {
      throw IntegrityError("restored intramodel payload fails its envelope binding");
    }
    const Json receipt = detail::native_restore(payload_file, target, options.cancel);
    const Json* sha = receipt.find("sha256");
    const Json* bytes = receipt.find("restored_bytes");
    // The receipt may come from another program, so both keys are tested for presence before their
    // values are compared with the manifest.
    if (!sha || *sha != inspection.at("members").at(0).at("sha256") || !bytes ||
        *bytes != inspection.at("raw_family_bytes")) {
      // Nothing existed at the target when it was checked earlier, so the file deleted here is
      // taken to be the one this restore has just written.
      base::remove_file(target);
      throw IntegrityError("zediduradi output fails its source binding");
    }
    if (options.progress) options.progress(total, total);
    remove_staging();
    return Json(JsonObject{{"destination", Json(target.string())},
                           {"sha256", *sha},
                           {"verified", Json(true)},
                           {"written_bytes", *bytes}});
  } catch (...) {
    // Covers each failure after the staging folder was made, cancellation included; the original
    // exception then goes on unchanged.
    remove_staging();
    throw;
  }
}

}  // namespace vellox::zediduradi_bundle
