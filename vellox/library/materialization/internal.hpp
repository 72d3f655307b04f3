// Path helpers shared by the materialization cache's source files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/progress.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::materialization::detail {

// SHA-256 of a file's bytes (links followed), streamed in `chunk_size` blocks. Throws VelloxError
// "cannot hash materialization input: <path>" with the operating-system error nested.
std::string sha256(const std::filesystem::path& path, std::size_t chunk_size = 1048576);

// Replaces `path` by the canonical JSON of `payload` through the one file publication: an
// exclusive owner-only temporary ".<name>.<random>.tmp" beside it, written, synced, renamed over
// `path` (a link there is replaced, not followed), the folder not synced. The temporary never
// survives a failure; the operating-system error passes unchanged and the previous file stays.
void write_json_atomic(const std::filesystem::path& path, const base::Json& payload);

// The current time in whole seconds since the epoch.
std::int64_t unix_seconds();

// Quarantine names of evicted targets: "." + target name + "." + random part + ".evicting".
inline constexpr std::string_view EVICTING_SUFFIX = ".evicting";

// Absolute, with the links of the existing part followed and the rest kept as written
// (normalised).
std::filesystem::path resolve(const std::filesystem::path& path);
// `path` with a leading "~" or "~user" expanded; unchanged when no home folder is known.
std::filesystem::path expand_home(const std::filesystem::path& path);
// True when `inner` is `outer` or lies beneath it, compared by whole components.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// Equal as paths: repeated "/", "." components and a trailing "/" make no difference; nothing is
// resolved.
bool same_path(std::string_view a, std::string_view b);
// The entry's own status; nullopt when the path does not lead anywhere (missing, a component that
// is not a folder, a link loop). Other failures throw std::system_error.
std::optional<base::FileStatus> lstat_quiet(const std::filesystem::path& path);
// A non-empty text that is its own last path component (no "/", not ".").
bool is_single_component(std::string_view text);
// A JSON integer from 0 to INT64_MAX.
bool valid_integer(const base::Json& value);

// Settles what an interrupted eviction left under `root`: a quarantined target goes back to its
// name while `registry` still records an entry there (and nothing took the name since), and is
// deleted otherwise. Runs inside the cache lock, after the registry was loaded.
void settle_evictions(const std::filesystem::path& root, const base::Json& registry);

// The entries of LM Studio's list whose text "path" or "indexedModelIdentifier", with "\" read
// as "/" and case-folded, equals `expected_relative_path` treated the same way; in list order.
base::JsonArray models_matching_path(const base::JsonArray& models,
                                     std::string_view expected_relative_path);
// The entries whose "path", "indexedModelIdentifier" or "modelKey", with "\" read as "/", outer
// "/" removed and case-folded, equals `expected_relative_root` treated the same way or begins
// with it and "/"; in list order.
base::JsonArray models_under_root(const base::JsonArray& models,
                                  std::string_view expected_relative_root);

struct MlxRegistration {
  base::Json report;
  std::optional<base::Json> state;  // none after a dry run
};

// Registers the cached MLX folder of `record` (found intact by the caller, settings checked) in
// LM Studio's models root; only `client.models()` is used. The index wait counts only models
// under the registration's own repository folder, so a model the user adds meanwhile never
// becomes this registration's. Once published, the folder is removed again (when it is still the
// one staged) if a later step fails.
MlxRegistration register_mlx_directory(const base::Json& record, const std::string& user_repo,
                                       const std::string& strategy,
                                       lmstudio::CommandLineQueries& client,
                                       const std::optional<std::filesystem::path>& models_root,
                                       bool dry_run, const base::Progress& progress,
                                       const base::Cancel& cancel,
                                       const std::function<void()>& waiting);

}  // namespace vellox::materialization::detail
