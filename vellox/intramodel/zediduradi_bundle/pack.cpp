// Packing one model file into a single-file envelope: the payload is written and accepted in a
// private workspace beside the output, archive creation wraps it, and the finished envelope is
// inspected before anything is reported.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json_file.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/zediduradi_contract.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"

namespace vellox::zediduradi_bundle {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using base::member_or_null;
using errors::IntegrityError;
using errors::VelloxError;

namespace {

// Packing runs as a chain in which each step must pass before the next begins. The label and paths
// are checked, a payload is written in a temporary workspace, and its size and source record are
// compared with the source file. Only then is a contract built and handed to archive creation as a
// manifest extension. The finished envelope is inspected, and the figures found there go into the
// returned result. Once the workspace exists, any failure passes through one handler that cleans
// up and rethrows.
constexpr std::string_view WORKSPACE_SUFFIX = ".packing";

// The payload's folder and file names inside the workspace: the envelope's one member path, so
// that archive creation stores the folder input exactly there.
const std::string_view PAYLOAD_FOLDER = zediduradi_contract::ZEDIDURADI_ENTRY.substr(
    0, zediduradi_contract::ZEDIDURADI_ENTRY.find('/'));
// An entry "a/b.bin" gives folder "a" and file "b.bin". Only that one folder is created below, so
// the rest should hold no further slash.
const std::string_view PAYLOAD_FILE = zediduradi_contract::ZEDIDURADI_ENTRY.substr(
    zediduradi_contract::ZEDIDURADI_ENTRY.find('/') + 1);

// A missing member counts as a mismatch, so callers can pass the result of find directly.
bool same(const Json* value, const Json& expected) {
  return value != nullptr && *value == expected;
}

// Swallowing errors here keeps a cleanup problem from replacing the exception being handled, or
// from turning a finished pack into a failure.
void remove_quietly(const fs::path& folder) {
  try {
    base::remove_tree(folder);
  } catch (...) {  // a leftover private ".packing" folder is recognised and cleared by housekeeping
  }
}

}  // namespace

// Throws VelloxError for an unsafe label or an existing output, ZediduradiNotBeneficial when the
// payload saves too little, and IntegrityError when the packing result is incomplete or describes
// another source.
Json pack_zediduradi_bundle(const fs::path& source, const fs::path& output, std::string_view label,
                            const local_executor::ArchivePlanner& planner, PackOptions options) {
  using namespace zediduradi_contract;
  if (!is_safe_label(label)) throw VelloxError("zediduradi label is unsafe");
  const fs::path source_path = resolve_source_file(source, "zediduradi source");
  const fs::path output_path = resolve_new_output(output);
  if (base::lstat_path(output_path)) {
    throw VelloxError("zediduradi output already exists: " + output_path.string());
  }
  const auto source_status = base::lstat_path(source_path);
  if (!source_status) base::throw_system_error(ENOENT, "cannot measure", source_path);
  // Measured before packing and compared with the payload's own record later, so a source whose
  // length changes in between is rejected.
  const std::uint64_t source_size = source_status->size;
  const auto started = std::chrono::steady_clock::now();

  // Created before the try block, because until it exists there is nothing to clean up.
  const fs::path workspace = base::create_temp_directory(
      output_path.parent_path(), output_path.filename().string(), WORKSPACE_SUFFIX);
  // Set once archive creation has put the envelope in place: only then is the file at the output
  // this call's own (creation publishes with one rename and leaves nothing behind when it fails).
  bool output_written = false;
  try {
    const fs::path payload_folder = workspace / PAYLOAD_FOLDER;
    base::make_directory(payload_folder, 0700);
    const fs::path payload = payload_folder / PAYLOAD_FILE;

    detail::ChildProgress child_progress;
    if (options.progress) {
      child_progress = [&options](std::int64_t done, std::int64_t total) {
        // Negative counts are raised to zero first; cast directly, -1 would become the largest
        // 64-bit value.
        options.progress(static_cast<std::uint64_t>(std::max<std::int64_t>(done, 0)),
                         static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0)));
      };
    }
    const Json packing = detail::pack_payload(detail::pack_helper(), source_path, payload,
                                              child_progress, options.cancel);

    const Json* payload_bytes = packing.find("archive_bytes");
    if (payload_bytes == nullptr || !payload_bytes->is_integer()) {
      throw IntegrityError("isolated intramodel result is incomplete");
    }
    const auto stored = payload_bytes->to_uint64();
    // The order of these tests matters because the subtraction is unsigned. With a source of 1000
    // bytes and a payload of 1200, the difference would wrap to a huge number and pass as a
    // saving. Only the payload is weighed here, not the envelope around it.
    if (!stored || *stored > source_size || source_size - *stored < MINIMUM_SAVING_BYTES) {
      throw ZediduradiNotBeneficial("zediduradi candidate is not smaller than its source");
    }

    Json descriptor = detail::subformat_descriptor(payload);
    // Taken as a copy, so it stays valid after the erase below; its values return in the
    // extension's own "source" object.
    const Json record = descriptor.at("source");
    descriptor.as_object().erase("source");
    const Json* packed_digest = packing.find("source_sha256");
    const std::string source_name = source_path.filename().string();
    // The payload's record must agree with three separate facts: the size measured above, the
    // digest reported by packing, and the file name of the resolved path.
    if (!same(record.find("bytes"), Json(source_size)) || packed_digest == nullptr ||
        !same(record.find("sha256"), *packed_digest) ||
        !same(record.find("name"), Json(source_name))) {
      throw IntegrityError("zediduradi payload does not bind the requested source");
    }

    Json extension(JsonObject{
        {"archive", descriptor},
        {"format", Json(ZEDIDURADI_ENVELOPE_FORMAT)},
        {"label", Json(label)},
        {"method", Json(ZEDIDURADI_METHOD)},
        {"required_parents", Json(base::JsonArray{})},
        {"self_contained", Json(true)},
        {"source", Json(JsonObject{{"bytes", Json(source_size)},
                                   {"container", member_or_null(record, "container")},
                                   {"filename", Json(source_name)},
                                   {"sha256", member_or_null(record, "sha256")}})},
        {"version", Json(ZEDIDURADI_ENVELOPE_VERSION)},
    });
    // The digest is computed before its own key is added, so it cannot cover itself. Any other
    // field has to be set before this line to be included.
    extension.as_object().insert_or_assign("contract_sha256",
                                           Json(zediduradi_contract_sha256(extension)));

    const std::vector<fs::path> inputs{payload_folder};
    // The cancel check given to packing is passed on here too, so both long steps can be stopped.
    Json result = local_executor::create_local_archive(
        inputs, output_path, planner,
        {.profile = "fast",
         .kind = "generic",
         .manifest_extensions = Json(JsonObject{{std::string(ZEDIDURADI_EXTENSION), extension}}),
         .check_cancelled = options.cancel});
    output_written = true;

    // Runs after output_written is set, so an envelope that fails inspection is removed by the
    // handler below.
    const Json inspection = inspect_zediduradi_bundle(output_path);
    JsonObject& fields = result.as_object();
    // These sizes come from the inspected file and replace any values of the same name that
    // creation reported.
    fields.insert_or_assign("archive_bytes", inspection.at("archive_bytes"));
    fields.insert_or_assign("raw_family_bytes", inspection.at("raw_family_bytes"));
    fields.insert_or_assign("saving_vs_raw_fraction", inspection.at("saving_vs_raw_fraction"));
    fields.insert_or_assign("codec", Json(ZEDIDURADI_METHOD));
    fields.insert_or_assign("model_format", member_or_null(record, "container"));
    // The time covers packing, creation and inspection, but not the final workspace removal. A
    // steady clock keeps it unaffected by system time changes.
    fields.insert_or_assign(
        "pack_seconds",
        Json(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    // Reached only when the inspection returned without throwing.
    fields.insert_or_assign("verified", Json(true));
    remove_quietly(workspace);
    return result;
  } catch (...) {
    if (output_written) {
      try {
        base::remove_file(output_path);
      } catch (...) {  // the failure that got here is the one to report
      }
    }
    remove_quietly(workspace);
    // Rethrows the original exception with its type intact, since any exception from the cleanup
    // has already been caught and dropped.
    throw;
  }
}

}  // namespace vellox::zediduradi_bundle
