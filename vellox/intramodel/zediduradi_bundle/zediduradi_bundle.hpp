// Single-file intramodel envelopes: the guards every envelope operation stands on (which files may
// be read as a model source, where an envelope may be written, where a model may be restored, and
// what a payload file declares about itself), the envelope's packing, inspection, verification and
// restore, the driver of the pack child that writes a payload in a process of its own, and the
// driver of the native restore program that turns a payload back into its model file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/progress.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"

namespace vellox::zediduradi_bundle {

// File-name ending of single-file envelopes.
inline constexpr std::string_view ARCHIVE_EXTENSION = ".zediduradi.vellox";
// Free-space margin added to the bytes a restore writes.
inline constexpr std::uint64_t DISK_MARGIN_BYTES = std::uint64_t{64} << 20;
// Largest payload index accepted, inclusive; also the memory bound of reading it.
inline constexpr std::uint64_t MAX_INDEX_BYTES = std::uint64_t{256} << 20;
// A payload is kept only when it is at least this many bytes smaller than its model file.
inline constexpr std::uint64_t MINIMUM_SAVING_BYTES = 65536;

// A model that intramodel packing does not make smaller enough to be worth an envelope.
class ZediduradiNotBeneficial : public errors::VelloxError {
 public:
  using VelloxError::VelloxError;
};

// Resolves `path` ("~" expanded) to the absolute path of one regular file. `path` itself must not
// be a symbolic link; links in the folders above it are followed. Throws VelloxError "<label>
// cannot be a symbolic link" or "<label> must be one regular file"; a missing path throws the
// file system's not-found error.
std::filesystem::path resolve_source_file(const std::filesystem::path& path,
                                          std::string_view label);

// Resolves an output path ("~" expanded, need not exist), creates its parent folders and checks the
// parent. Throws VelloxError "zediduradi output cannot be a symbolic link" or "zediduradi output
// directory is unsafe".
std::filesystem::path resolve_new_output(const std::filesystem::path& path);

// Named options of a pack.
struct PackOptions {
  base::Progress progress{};  // the payload stage's (model bytes committed, model file size)
  base::Cancel cancel{};      // handed to the payload stage and to archive creation
};

// Packs the GGUF or SafeTensors model file `source` into the new single-file envelope `output`:
// the payload is written in a private ".packing" workspace beside the output (by the pack child
// when one is found, else in process), refused unless it saves MINIMUM_SAVING_BYTES, bound to the
// model file, wrapped by archive creation ("fast", kind "generic") and inspected. Returns the
// creation summary followed by "archive_bytes", "raw_family_bytes", "saving_vs_raw_fraction",
// "codec", "model_format", "pack_seconds" and "verified" (true). Throws VelloxError "zediduradi
// label is unsafe" or "zediduradi output already exists: <path>" before anything is written,
// ZediduradiNotBeneficial, IntegrityError "zediduradi payload does not bind the requested source",
// and the failures of the guards, the payload stage, archive creation and the inspection
// unchanged. The workspace never outlives the call; after a failure nothing this call wrote stays
// at `output` (parent folders it created stay). Runs on the caller's thread, which also receives
// every progress and cancellation call.
base::Json pack_zediduradi_bundle(const std::filesystem::path& source,
                                  const std::filesystem::path& output, std::string_view label,
                                  const local_executor::ArchivePlanner& planner,
                                  PackOptions options = {});

// Named options of an inspection.
struct InspectOptions {
  bool include_archive_sha256 = true;  // adds the whole envelope's digest to "transport"
};

// Reads and validates a single-file envelope's manifest ("~" expanded; the path must not be a
// symbolic link) and returns what it restores: "archive_bytes", "codec", "method",
// "model_format", "parent", "raw_family_bytes", "required_parents", "self_contained",
// "saving_vs_raw_fraction", "version", "members", "transport", "payload". Decodes nothing.
// Throws the guard's refusals, VelloxError "zediduradi envelope is unreadable" (cause nested) for
// a file that cannot be opened as a ZIP container, and the FormatError of the manifest and
// extension checks.
base::Json inspect_zediduradi_bundle(const std::filesystem::path& path,
                                     InspectOptions options = {});

// Named options of a verification.
struct VerifyOptions {
  base::Progress progress{};
  base::Cancel cancel{};
};

// Inspects the envelope, then proves every chunk and file digest of the container. Returns the
// container verifier's summary followed by "codec", "members" (1), "restored_bytes" and
// "restored_sha256", with "valid" true; never a negative outcome.
base::Json verify_zediduradi_bundle(const std::filesystem::path& path, VerifyOptions options = {});

// The native restore program to run: $VELLOX_ZEDIDURADI_HELPER ("~" expanded) when set, else
// "vellox-intramodel" beside the running executable; the first that is not itself a symbolic
// link, is a regular file and is executable. None: restores run in process.
std::optional<std::filesystem::path> find_native_restore_helper();

// Named options of a restore.
struct RestoreOptions {
  base::Progress progress{};  // (done, payload bytes + model bytes)
  base::Cancel cancel{};
};

// Restores the model file of the envelope `archive`, which must carry `label`, as the new file
// `destination` strictly inside `trusted_root`. The payload is extracted into a private staging
// folder beside the destination and bound to the envelope's payload descriptor; the restored file
// is bound to the source descriptor and deleted when it fails. Returns {"destination", "sha256",
// "verified" (true), "written_bytes"}. Throws VelloxError for a wrong label, an existing
// destination or too little space, IntegrityError for a failed binding, and whatever the
// inspection, the destination guard, the extraction and the native restore throw.
base::Json restore_zediduradi_bundle(const std::filesystem::path& archive, std::string_view label,
                                     const std::filesystem::path& destination,
                                     const std::filesystem::path& trusted_root,
                                     RestoreOptions options = {});

namespace detail {

// SHA-256 of a whole file read in 8 MiB blocks, 64 lower-case hexadecimal digits.
std::string sha256(const std::filesystem::path& path);

// Confines `destination` strictly below the resolved `trusted_root`, with no symbolic link between
// them, and creates the target's parent folder. Returns (root, target). Throws VelloxError with a
// fixed message for each refusal; a missing root throws the not-found error.
std::pair<std::filesystem::path, std::filesystem::path> safe_app_owned_restore_destination(
    const std::filesystem::path& destination, const std::filesystem::path& trusted_root);

// Reads a payload file's header and index and returns its descriptor: "bytes", "entry", "format",
// "magic", "sha256", "source", "version". Throws IntegrityError for a bad header, index size,
// index text or contract.
base::Json subformat_descriptor(const std::filesystem::path& path);

// Counts as a pack child reports them, passed on unchanged (they may be negative).
using ChildProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// The program to start as the pack child: $VELLOX_ZEDIDURADI_PACK_HELPER when set and not empty,
// else the running executable, either "~" expanded, made absolute and resolved through its links,
// and given only when it is a regular file the user may execute; the running executable only when
// its name is "vellox-service" (or "vellox-service.exe") in any letter case. A configured value
// that fails gives none. None: the payload is written in process.
std::optional<std::filesystem::path> pack_helper();
// The same choice for a given setting (none: unset) and a given running executable.
std::optional<std::filesystem::path> pack_helper_for(const std::optional<std::string>& configured,
                                                     const std::filesystem::path& executable);

// Runs `helper --intramodel-pack <source> <destination>` (stdin the null device, the service's
// environment), relays its "progress" lines to `progress` and returns the object of its last
// "result" line. Its output and error streams are read by one thread of the call's own as they
// come, lines are handled on the calling thread every 0.1 s, with `cancel` called before each
// round. On any failure while it runs the child is stopped (SIGTERM, SIGKILL 3 s later) and the
// failure passes unchanged (or StopTimeout when the child outlives the kill by 3 s). Throws
// IntegrityError "isolated intramodel receipt is malformed" (parse error nested), "isolated
// intramodel receipt is unsupported", "isolated intramodel progress is malformed" or "isolated
// intramodel result is incomplete", VelloxError "isolated intramodel pack failed: <trimmed stderr
// or unknown error>" for a non-zero exit, and the spawn error unchanged. Removes no file.
base::Json isolated_pack(const std::filesystem::path& helper, const std::filesystem::path& source,
                         const std::filesystem::path& destination, const ChildProgress& progress,
                         const base::Cancel& cancel);

// Writes the payload of `source` at `destination` through `helper` when given, else in process
// with the payload writer's defaults; returns the writer's result object either way.
base::Json pack_payload(const std::optional<std::filesystem::path>& helper,
                        const std::filesystem::path& source,
                        const std::filesystem::path& destination, const ChildProgress& progress,
                        const base::Cancel& cancel);

// Restores the payload file `payload` to `destination` (which must not exist) through the native
// program, or in process when there is none. The program is polled every 0.1 s with `cancel`
// called between polls; on any failure while it runs it is stopped (SIGTERM, then SIGKILL) and its
// temporaries beside the destination are removed before the failure goes on. Returns the
// program's receipt or the in-process result; both carry "sha256", "restored_bytes" and
// "verified" true. Throws VelloxError "native intramodel restore failed: <stderr>" for a failed
// program and IntegrityError for a malformed or unverified receipt.
base::Json native_restore(const std::filesystem::path& payload,
                          const std::filesystem::path& destination, const base::Cancel& cancel);

}  // namespace detail

}  // namespace vellox::zediduradi_bundle
