// LM Studio on this machine: its models root, the GGUF files below it assembled into models, the
// inventory document that joins those file views with what its command line reports, the client of
// its `lms` command line and the client of its local REST server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace base {
class PathResolver;
}

namespace vellox::lmstudio {

// LM Studio's models root: `explicit_root` when given, else the folder named by
// VELLOX_LMSTUDIO_MODELS (set and not empty), else ".lmstudio/models" in the home folder; a
// leading "~" expanded and the result resolved. Nothing is tested or created.
std::filesystem::path default_models_root(
    const std::optional<std::filesystem::path>& explicit_root = std::nullopt);

// ---- GGUF files and their shard sets ------------------------------------------------------------

// The walk refuses a tree of more folders than this rather than walk it without end.
inline constexpr std::size_t MAX_WALK_FOLDERS = 200000;

// One GGUF entry below the models root.
struct GGUFFile {
  std::string path;           // the root joined with the relative components; links not followed
  std::string relative_path;  // components joined with "/"
  std::uint64_t bytes = 0;    // size of the final target; 0 when it cannot be resolved or read
  bool symlink = false;       // the entry itself is a symbolic link
  std::optional<std::string> target = {};  // a link's resolved final target
  friend bool operator==(const GGUFFile&, const GGUFFile&) = default;
};

// One model: a shard set, or a single file that is no shard.
struct GGUFBundledModel {
  std::string id;  // publisher/repository/name
  std::string publisher;
  std::string repository;
  std::string name;
  std::vector<GGUFFile> files;  // ascending by part number, equal parts in input order
  bool complete = false;        // one declared count N and parts exactly 1..N
  std::uint64_t shard_count = 0;
  std::uint64_t bytes = 0;
};

// Every ".gguf" entry below `root` (suffix compared without case), pre-order: a folder's files
// ascending by name, then its sub-folders ascending. Links to folders are never entered; links to
// files are listed, a dangling or looping one with 0 bytes. Unreadable folders are skipped. A
// missing root gives an empty list. Throws errors::VelloxError "LM Studio models root is unsafe:
// <root>" when the root is a link or not a folder, and "LM Studio models root holds too many
// folders" past `max_folders`. With a `resolver`, each file that is no link is looked at through
// it (beside its folder's handle, and once for a resolver that remembers entries).
std::vector<GGUFFile> find_gguf_files(const std::filesystem::path& root,
                                      std::size_t max_folders = MAX_WALK_FOLDERS,
                                      base::PathResolver* resolver = nullptr);

// Groups files by (publisher, repository, name) from their relative paths alone; the result is
// ascending by that key. `root` is not consulted. Never throws for any input.
std::vector<GGUFBundledModel> group_gguf_files(const std::filesystem::path& root,
                                               const std::vector<GGUFFile>& files);

// True when `file_name` is a shard name; then `base`, `part` and `count` are set.
struct ShardName {
  std::string base;
  std::uint64_t part = 0;
  std::uint64_t count = 0;
};
std::optional<ShardName> match_shard(const std::string& file_name);

base::Json render_file(const GGUFFile& file);
base::Json render_model(const GGUFBundledModel& model);

// ---- The inventory ------------------------------------------------------------------------------

// The four queries the inventory makes of LM Studio's command line. The command-line client
// implements them; each throws errors::VelloxError when its command fails.
class CommandLineQueries {
 public:
  virtual ~CommandLineQueries() = default;
  virtual std::filesystem::path binary() const = 0;
  virtual std::string version() = 0;
  virtual base::Json models() = 0;               // a list
  virtual base::Json loaded() = 0;               // a list
  virtual base::Json import_capabilities() = 0;  // a mapping
};

// The inventory runs no program at all: callers that want only the file views say so, rather
// than naming a path where no executable is (a file planted there would run on every refresh).
struct NoCommandLineClient {};
// The inventory finds `lms` itself on each call (find_lms_binary with `binary`) and, when one is
// found, queries it through an LMSClient: LM Studio may be installed or removed while the service
// runs.
struct FindCommandLineClient {
  std::optional<std::filesystem::path> binary = std::nullopt;
};
using CommandLineChoice =
    std::variant<NoCommandLineClient, FindCommandLineClient, std::shared_ptr<CommandLineQueries>>;

// One GGUF family member offered to the family discovery: its label and its files in part order.
struct GGUFFamilyMember {
  std::string label;
  std::vector<std::filesystem::path> paths;
};
// The GGUF family discovery (it lives above this layer, so its caller hands it in): returns the
// family analysis document for the members.
using GGUFFamilyDiscovery = std::function<base::Json(const std::vector<GGUFFamilyMember>&)>;

// The label a GGUF model is offered under: its id (which always holds "/") with every run of
// characters other than ASCII letters, digits, ".", "_" and "-" turned into one "-", stripped of
// leading and trailing ".", "_" and "-", cut to 63 characters ("model" when nothing is left), then
// "-" and the SHA-256 of the id.
std::string gguf_member_label(std::string_view id);

struct InventoryOptions {
  CommandLineChoice cli = NoCommandLineClient{};
  std::optional<std::filesystem::path> models_root =
      {};  // default_models_root's choice when absent
  bool discover_families = false;
  std::vector<std::filesystem::path> excluded_model_roots = {};
  // Called with every complete GGUF model when `discover_families` is set; without it the GGUF
  // candidates stay null.
  GGUFFamilyDiscovery gguf_family_discovery = {};
  // Looks at the models root's files for the whole pass; a caller that goes on to read the same
  // files hands its own so that each is looked at once. Without it the pass uses one of its own.
  base::PathResolver* resolver = nullptr;
};

// The read-only LM Studio inventory document: the command line's state, the GGUF files and models
// of the models root with their allocated bytes (a file reached twice charged once, by device and
// inode), the MLX bundles and, with `discover_families`, the family candidates: the GGUF ones from
// `gguf_family_discovery` over the complete GGUF models in grouping order (its errors reach the
// caller), the MLX ones from discover_mlx_family_candidates over the kept MLX bundles. A failing
// query becomes the "cli" "error"; any other error of a query, the construction of a found
// client, and the walks' errors reach the caller. Writes nothing.
base::Json inventory_lmstudio(InventoryOptions options = {});

// ---- The command-line client --------------------------------------------------------------------

// The largest accepted size of each captured output stream of one `lms` run, and of one reply of
// the local REST server.
inline constexpr std::uint64_t MAX_CLI_OUTPUT = 16777216;

// The most entries a model list from the command line may hold.
inline constexpr std::size_t MAX_MODEL_LIST_ENTRIES = 1000000;

// The path of a usable `lms`: `explicit_binary` when given (the only candidate, even when empty),
// else VELLOX_LMS_BINARY when set and not empty (the only candidate), else "lms" on PATH,
// "~/.lmstudio/bin/lms" and "~/.lmstudio/bin/lms.exe" in that order. A candidate has a leading
// "~" expanded, is resolved (links followed) and must be a regular file this user may execute.
// nullopt when none qualifies; never throws for a missing or unusable candidate.
std::optional<std::filesystem::path> find_lms_binary(
    const std::optional<std::filesystem::path>& explicit_binary = std::nullopt);

// The members of one JSON object as the reader met them.
using JsonPairs = std::vector<std::pair<std::string, base::Json>>;

// The object of `pairs`; throws errors::VelloxError "LM Studio JSON repeats key <quoted key>" at
// the first key met twice.
base::JsonObject reject_repeated_json_keys(JsonPairs pairs);

// One JSON document from LM Studio: strict UTF-8 text, exactly one value, every object at every
// depth built as reject_repeated_json_keys builds it (that error passes unchanged). Any other
// failure of the reader throws base::JsonParseError.
base::Json parse_lmstudio_json(std::string_view text);

// Placement options of an import, as `import_model` takes them.
struct ImportOptions {
  bool dry_run = false;
  double index_wait_seconds = 10.0;  // at least 0
  double index_poll_seconds = 0.5;   // above 0
};

// Options of a load; absent ones add no argument.
struct LoadOptions {
  std::optional<std::string> identifier = {};
  std::optional<std::int64_t> context_length = {};  // above 0
  std::optional<std::string> gpu = {};
  bool estimate_only = false;
};

// Where `start_server` asks LM Studio's server to listen: a port 1..65535 on "127.0.0.1" or "::1".
struct ServerStartOptions {
  std::int64_t port = 1234;
  std::string bind = "127.0.0.1";
};

// How `wait_for_server` polls.
struct ServerWaitOptions {
  double timeout_seconds = 15.0;
  double poll_seconds = 0.1;
};

// LM Studio's `lms` command line. Every operation runs one or more commands synchronously on the
// caller's thread: the executable by path (no shell), standard input the null device, both outputs
// captured, the service's environment and working directory, a time limit per command (the call's
// or the client's `timeout_seconds`; a child past it is killed and reaped). The client holds no
// changing state: one client may serve several threads, and nothing serialises their commands.
//
// Every failure is errors::VelloxError with a message beginning "LM Studio" (or "Vellox may start
// LM Studio only on a loopback address"); where the failure has an underlying cause (a start or
// time-limit failure, a decoding or JSON syntax failure) it is nested in the thrown error
// (std::throw_with_nested). Refusals of bad input come before any command runs.
class LMSClient : public CommandLineQueries {
 public:
  // Throws errors::VelloxError "LM Studio CLI is not installed or executable" when
  // find_lms_binary(binary) finds nothing. Any `timeout_seconds` is accepted.
  explicit LMSClient(const std::optional<std::filesystem::path>& binary = std::nullopt,
                     double timeout_seconds = 30.0);

  // The resolved executable (absolute, links followed).
  std::filesystem::path binary() const override { return binary_; }
  double timeout_seconds() const noexcept { return timeout_seconds_; }

  // Runs `lms` with `arguments` and returns its standard output, strict UTF-8 (a byte-order mark
  // kept as a character). Failures, in the order they are judged: "LM Studio CLI failed to
  // execute: <arguments joined by spaces>" (cannot start, or the time limit passed; cause nested);
  // "LM Studio CLI output exceeds the safety limit" (either stream over MAX_CLI_OUTPUT, whatever
  // the exit status); "LM Studio CLI exited <status>: <trimmed standard error, invalid UTF-8 as
  // U+FFFD, or else the first argument>" (a signal gives its negated number); "LM Studio CLI output
  // is not UTF-8" (cause nested).
  std::string run(const std::vector<std::string>& arguments,
                  std::optional<double> timeout_seconds = std::nullopt) const;
  // `run`, then the output as one document that must be a list of at most MAX_MODEL_LIST_ENTRIES
  // objects. "LM Studio CLI returned invalid JSON" (cause nested), the repeated-key error,
  // "LM Studio CLI returned an invalid model list".
  base::Json json_list(const std::vector<std::string>& arguments) const;
  // The same for an object: "LM Studio CLI returned an invalid object".
  base::Json json_object(const std::vector<std::string>& arguments) const;

  // "--version", trimmed.
  std::string version() override;
  // "ls --json" and "ps --json": LM Studio's entries exactly as it printed them.
  base::Json models() override;
  base::Json loaded() override;
  // {"running": bool, "port": 1..65535} from "server status --json"; anything else there is
  // dropped. "LM Studio server status is malformed" for a bad `running` or `port`, in either state.
  base::Json server_status() const;
  // Polls server_status until its `running` equals `running` (at least one query; a failing query
  // ends the wait with its error); "LM Studio server did not start in time" / "... stop in time".
  base::Json wait_for_server(bool running, ServerWaitOptions options = {}) const;
  // "server start --port <port> --bind <bind>" (120 s), then waits for a running server. Returns
  // {"running", "port", "started_by_vellox": true}. "Vellox may start LM Studio only on a loopback
  // address" before anything runs; "LM Studio server started on an unexpected port" (the server is
  // left running). Whether a server already runs is the caller's concern.
  base::Json start_server(ServerStartOptions options = {});
  // "server stop" (120 s), then waits for a stopped server. Returns {"running", "port",
  // "stopped_by_vellox": true}.
  base::Json stop_server();

  // {"dry_run", "copy", "hard_link", "symbolic_link"}: whether "import --help" mentions each flag.
  base::Json import_capabilities() override;
  // Imports one GGUF file under `user_repo` ("publisher/repository") with `strategy` ("copy",
  // "hard-link" or "symbolic-link"), 120 s, then (unless a dry run) polls "ls --json" until an
  // entry's "path" or "indexedModelIdentifier" names user_repo/<file name> (backslashes as "/",
  // case-folded) or the wait ends. Returns {"source", "user_repo", "expected_relative_path",
  // "strategy", "dry_run", "output", "imported_models", "indexed", "index_wait_elapsed_seconds",
  // "mapping_verified"}; no match in time is no failure ("indexed" false). Refusals before any
  // command, in this order: "LM Studio import requires an explicit safe strategy"; "LM Studio
  // import source is not a GGUF: <resolved path>"; "LM Studio user repository must be
  // publisher/repository"; "LM Studio index wait values must be positive". Nothing is undone when
  // a later step fails: LM Studio may already hold the file.
  base::Json import_model(const std::filesystem::path& path, const std::string& user_repo,
                          const std::string& strategy, ImportOptions options = {});
  // "load <model_key> --yes" with the options' arguments (600 s); then the loaded list unless
  // estimate-only. Returns {"model_key", "identifier", "estimate_only", "output", "loaded"}.
  // Refused before anything runs: "LM Studio model key is not a safe argument" (or "LM Studio
  // identifier ...") for a value that starts with "-" or holds a control character; "LM Studio
  // context length must be positive".
  base::Json load(const std::string& model_key, LoadOptions options = {});
  // "unload <identifier>" (120 s), then the loaded list. Returns {"identifier", "output",
  // "loaded"}. An identifier is refused as for a load, before anything runs.
  base::Json unload(const std::string& identifier);

 private:
  std::filesystem::path binary_;
  double timeout_seconds_ = 30.0;
};

// ---- The local REST client ----------------------------------------------------------------------

inline constexpr std::string_view DEFAULT_API_BASE = "http://127.0.0.1:1234";

// Options of the bound inference check.
struct VerifyOptions {
  std::optional<std::string> nonce = {};  // absent or empty: "VX-" and 16 random hex digits
  std::int64_t max_output_tokens = 16;    // 1..128
};

// LM Studio's local REST server, one POST per call with canonical JSON bodies. Immutable after
// construction; one client may serve several threads. Every failure is errors::VelloxError.
class LMStudioRESTClient {
 public:
  // The base is `base_url` when non-empty, else VELLOX_LMSTUDIO_API_BASE when set (even empty),
  // else DEFAULT_API_BASE; trailing "/" removed. "LM Studio API base URL must use HTTP or HTTPS";
  // "LM Studio API timeout must be positive".
  explicit LMStudioRESTClient(const std::optional<std::string>& base_url = std::nullopt,
                              double timeout_seconds = 120.0);

  const std::string& base_url() const noexcept { return base_url_; }
  double timeout_seconds() const noexcept { return timeout_seconds_; }

  // POSTs `payload` to base_url + `path` and returns the reply's top-level object. Failures:
  // "LM Studio local inference API returned HTTP <status>: <excerpt>" (an error status with
  // VELLOX_RELEASE_SMOKE_DIAGNOSTICS exactly "1"); "LM Studio local inference API is unavailable;
  // start the server and retry" (an error status otherwise, no connection, transport failure,
  // time-out); "LM Studio API response exceeds the safety limit" (over MAX_CLI_OUTPUT); "LM Studio
  // API returned invalid JSON"; the repeated-key error; "LM Studio API returned an invalid
  // response" (not an object).
  base::Json post(const std::string& path, const base::Json& payload) const;

  // The reply's texts under "output" then "choices", depth-first (depth at most 8, the first 1000
  // items of each list, in maps the keys "content", "text", "message", "output", "choices"),
  // joined with line feeds.
  static std::string response_text(const base::Json& payload);

  // One chat request asking `model` to echo a nonce; returns the verification document {"model",
  // "model_instance_id", "nonce", "nonce_echoed", "response_sha256", "response_characters",
  // "stats", "verified", "verification_mode", "verified_unix_seconds", "seconds"}. Refusals before
  // the request, in this order: "LM Studio inference requires a model identifier"; "LM Studio
  // verification output limit is invalid"; "LM Studio verification nonce is invalid". A reply that
  // neither echoes the nonce nor binds a generation to `model`: "LM Studio generated a response
  // but failed the bound inference check".
  base::Json verify_inference(const std::string& model, VerifyOptions options = {}) const;

 private:
  std::string base_url_;
  double timeout_seconds_ = 120.0;
};

}  // namespace vellox::lmstudio
