// The service's process entry and the one-shot child modes that other processes start: catalog
// publication and relay reads for the network agent, intramodel packing for the service itself.
//
// The child modes talk over plain descriptors (standard input and output in production, pipes or
// files in tests) and tell success from failure by their exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/stop_event.hpp"

namespace vellox::zediduradi_codec {
struct PackResult;
}
namespace vellox::console::razod {
class RazodAgentClient;
}
namespace vellox::console::k2k_coverage {
class K2kCoverageClient;
}
namespace vellox::console::protected_storage {
class ProtectedStorageStatusClient;
struct ProtectedStorageBinding;
}  // namespace vellox::console::protected_storage
namespace vellox::console::managed_model_admission {
class ManagedModelAdmissionClient;
class ManagedModelAdmissionManager;
}  // namespace vellox::console::managed_model_admission
namespace vellox::inference::supervisor {
class VelloxRuntimeSupervisor;
}
namespace vellox::inference::selection_consumer {
class SelectionAuthoritySnapshot;
using SelectionSource = std::function<std::optional<SelectionAuthoritySnapshot>(
    const base::Json& probe, const base::Json& facts)>;
}  // namespace vellox::inference::selection_consumer

namespace vellox::planning {
class PlannerClient;
}

namespace sidecar {

// ---- Transport plan and staging verification ----

inline constexpr std::uint64_t MAX_RAZOD_TRANSPORT_ASSETS = 500000;
inline constexpr std::uint64_t MAX_RAZOD_MANIFEST_SIZE = 67108864;
inline constexpr std::uint64_t MAX_RAZOD_CHUNK_SIZE = 67108864;
inline constexpr std::uint64_t MAX_RAZOD_OBJECT_METADATA_BYTES = 65536;
inline constexpr std::uint64_t MAX_RAZOD_TOTAL_RAW_SIZE = 17592186044416;
// Matched against the whole text: exactly 64 lower-case hexadecimal digits.
inline constexpr std::string_view RAZOD_DIGEST = "[0-9a-f]{64}";
// The asset kinds in the order of their rank.
inline constexpr std::string_view RAZOD_ASSET_KINDS[] = {"artifact-manifest", "object-metadata",
                                                         "object-payload"};

// True when `value` is an integer (never a boolean or a number with a fraction or exponent) with
// minimum <= value <= maximum. Integers of any size are compared exactly.
struct IntRange {
  std::int64_t minimum = 0;
  std::uint64_t maximum;
};
bool int_in_range(const base::Json& value, IntRange range) noexcept;

// A non-empty relative path of at most 512 UTF-8 bytes, without backslashes and without empty,
// "." or ".." components. Text that is not valid UTF-8 throws std::invalid_argument.
bool is_safe_relative_posix_path(std::string_view value);

// Checks a transport plan completely and returns it unchanged. Throws VelloxError (the base
// class) with the message of the first failed check.
const base::Json& validate_transport_plan(const base::Json& plan);

// Checks that `staging` holds exactly the declared files of an accepted plan's `assets`, each a
// regular file of the declared size and digest, and no symbolic link anywhere. Throws
// IntegrityError, or std::system_error when a file cannot be opened or read. Only reads.
void verify_staging_directory(const std::filesystem::path& staging, const base::Json& assets);

// ---- Process entry ----

// The service executable's whole behaviour, given its arguments without the program name: a child
// mode when the list selects one, the service life otherwise. Returns the exit status.
int main(const std::vector<std::string>& args);

// The service life's command line.
struct ServiceOptions {
  std::optional<std::string> catalog, database, ui_root, installation_id, device_signer;
  // The build's publication instant as the desktop passes it (UTC, whole seconds, "Z").
  std::optional<std::string> build_published_at;
  bool help = false;  // -h or --help: the usage and the option list, status 0
};
// A command line the parser refuses; the entry writes the usage and "vellox-service: error: " with
// the message to standard error and ends with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Parses the options; a word that is not one of them, a missing required option or an option
// without its value throws UsageError. A later repetition of an option wins.
ServiceOptions parse_service_options(const std::vector<std::string>& args);
// Whether `text` is a UTC instant "YYYY-MM-DDTHH:MM:SSZ" of a real calendar day and time.
bool valid_build_publication(std::string_view text);

// ---- Standard-input handshake ----

inline constexpr std::string_view RAZOD_CONNECTION_FORMAT = "vellox-razod-connection";
inline constexpr std::int64_t RAZOD_CONNECTION_VERSION = 1;
inline constexpr std::int64_t RAZOD_CONNECTION_SHARED_VERSION = 2;
inline constexpr std::size_t MAX_RAZOD_CONNECTION_BYTES = 2048;
inline constexpr std::size_t MAX_RAZOD_CONTENT_BINDING_BYTES = 16384;

// A start-up that must not go on: the entry writes the message as one line on standard error
// and ends the process with status 1, before anything was opened or started.
class StartupRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first line of `source`: 64 lower-case hexadecimal digits. Throws StartupRefusal "Vellox
// desktop session is unavailable".
std::string read_desktop_session_token(int source);

// The second line of `source`, the agent connection document, as the service's one agent client:
// the client without an agent at end of input or for the unavailable form, else the loopback
// client (with its product registration for the shared and native forms). Throws
// StartupRefusal "Vellox Razod connection is unavailable" or "... is invalid".
std::shared_ptr<vellox::console::razod::RazodAgentClient> read_razod_connection(int source);

// The content binding shipped beside the service executable, when it is a regular canonical
// JSON object file of at most MAX_RAZOD_CONTENT_BINDING_BYTES; never fails.
std::optional<base::Json> read_content_binding();

// ---- Background threads, loopback listener and native shutdown ----

// Which device signer program may broker common-compute keys for this product. Its
// representation never shows the path or the installation identifier.
struct CommonComputeProductCredential {
  std::string broker_executable;  // absolute, links resolved
  std::string installation_id;    // trimmed, lower case
  std::string product = "ai";
  std::string representation() const;  // CommonComputeProductCredential(product='ai', <redacted>)
  friend bool operator==(const CommonComputeProductCredential&,
                         const CommonComputeProductCredential&) = default;
};

// The part of the local inference supervisor that the native shutdown stops.
class RuntimeSupervisorStop {
 public:
  virtual ~RuntimeSupervisorStop() = default;
  virtual void stop_admission() = 0;
  virtual void close() = 0;
};

// The product-lease thread's body: renews at once, then every 20 seconds (every second while the
// agent is unavailable to a native-requester-only client, which also reports lost and regained
// renewals on `diagnostics`), until `stop_event` is set. Agent failures never end it.
void run_product_lease_renewal(vellox::console::razod::RazodAgentClient& client,
                               const base::StopEvent& stop_event, int diagnostics = 2);
// Installs the product's common-compute authorization and contribution reader (one that answers
// false when none is given) and sends the authorization once; without a credential or an agent
// connection it does nothing. Agent failures and refused values end it silently.
void configure_common_compute(vellox::console::razod::RazodAgentClient& client,
                              const std::optional<CommonComputeProductCredential>& credential,
                              std::function<base::Json()> contribution_reader = {});
// Sets the stop-contribution event, then sends the authorization once more (contribution now
// reads as off); agent failures are ignored.
void stop_common_compute(vellox::console::razod::RazodAgentClient& client,
                         base::StopEvent& stop_event);
// A listening TCP socket on 127.0.0.1 with a port the system chose, close-on-exec.
base::UniqueFd open_loopback_listener();
// The native shutdown hook: sets the stop-contribution event, then under its own lock stops the
// supervisor's admission and closes it (when there is one) and asks the server to exit. Safe to
// call from several threads and more than once. `stop_common_contribution` must outlive it.
std::function<void()> make_native_shutdown(base::StopEvent& stop_common_contribution,
                                           std::shared_ptr<RuntimeSupervisorStop> supervisor,
                                           std::function<void()> request_server_exit);

// ---- Service life ----

// Matched against the whole text: a lower-case UUID of version 1 to 5 with the RFC 4122 variant.
inline constexpr std::string_view COMMON_COMPUTE_INSTALLATION_ID =
    "[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The credential from the installation identifier (trimmed, lower-cased, then matched against
// COMMON_COMPUTE_INSTALLATION_ID) and an absolute device signer path that resolves to an existing
// file; nullopt when either is absent or fails its rule.
std::optional<CommonComputeProductCredential> build_common_compute_credential(
    const std::optional<std::string>& installation_id,
    const std::optional<std::string>& device_signer);

// The product-service clients that sign with this installation's device signer, with their
// default endpoints (on the product-service host setting), time-outs and transports.
struct ProductServiceClients {
  std::shared_ptr<const vellox::console::k2k_coverage::K2kCoverageClient> k2k_coverage;
  // The custody client, with the custody verification key of the settings (see
  // protected_storage::build_protected_storage_client).
  std::shared_ptr<const vellox::console::protected_storage::ProtectedStorageStatusClient>
      protected_storage;
  std::shared_ptr<const vellox::console::managed_model_admission::ManagedModelAdmissionClient>
      managed_model_admissions;
};
// Built only when the installation identifier is given and not empty and a device signer path
// is given; an identifier or endpoint that a client refuses leaves both absent.
ProductServiceClients build_product_service_clients(
    const std::optional<std::string>& installation_id,
    const std::optional<std::string>& device_signer);

// What the worker hands smart offload for custody: the custody client and the account kept in
// the state folder (protected_storage::installation_storage_account, first seeded from
// VELLOX_PROTECTED_STORAGE_ACCOUNT_ID). None without a client or an account. Throws
// std::invalid_argument for an account that is no UUID, and the file system's errors.
std::shared_ptr<vellox::console::protected_storage::ProtectedStorageBinding>
protected_storage_binding(
    const std::shared_ptr<const vellox::console::protected_storage::ProtectedStorageStatusClient>&
        client,
    const std::filesystem::path& state);

inline constexpr std::chrono::seconds MANAGED_ADMISSION_POLL_INTERVAL{30};
// The admission poller's body: a poll at once, then one after each wait of `interval` (cut short
// by `stop`), until `stop` is set. `manager` is looked up again each round; a failed round is
// ignored, and a set `stop` also ends a poll between two records.
void poll_managed_admissions(
    const std::function<std::shared_ptr<
        vellox::console::managed_model_admission::ManagedModelAdmissionManager>()>& manager,
    const base::StopEvent& stop,
    std::chrono::milliseconds interval = MANAGED_ADMISSION_POLL_INTERVAL);

// The clients that sign their requests with this installation's identity. Absent ones are null.
struct InstallationClients {
  // The pack planner at the product service of the settings (desktop_core's
  // product_service_settings), with the default endpoint and time-out; the worker and its packers
  // share it.
  std::shared_ptr<vellox::planning::PlannerClient> planner;
};

// Every installation client, when `--installation-id` is given and not empty and
// `--device-signer` is given; none otherwise. An identifier that is not a lower-case UUID, or a
// setting a client refuses, throws std::invalid_argument (PlannerError among them).
InstallationClients build_installation_clients(const ServiceOptions& options);

// Settles the retirement journals (single files and MLX folders) that a stopped service left
// unfinished. A failure is written to standard error and does not stop the start-up.
void recover_retirements_at_start(const std::filesystem::path& state);

// Opens the catalog at the normalised `catalog` path, creating it when it does not exist. A root
// that cannot be opened (a wrong marker, an unsafe folder) throws; a damaged record, object or
// reference below it is written to standard error and the service starts with the catalog
// unavailable.
void ensure_catalog(const std::filesystem::path& catalog);

// A leading "~" expanded, made absolute with links resolved; nothing needs to exist.
std::filesystem::path normalise_service_path(const std::string& path);

// The ready line: {"format":"vellox-desktop-service","version":1,"host":"127.0.0.1","port":P,
// "pid":N} and a line feed.
std::string ready_line(std::uint16_t port, std::int64_t pid);

// The service life after the handshake: prepares the state folder and the catalog, starts the
// background threads, writes the ready line on standard output, serves the console on loopback
// until the native shutdown hook, SIGINT or SIGTERM stops it, then stops every part in order.
// Returns 0 after a normal stop; a failure is written as one line on standard error and gives 1,
// with every thread it had started stopped and joined.
// `inference_selection_source` is the local task selection's authority; the command line hands
// none.
int run_service_life(
    const ServiceOptions& options, const std::string& session_token,
    std::shared_ptr<vellox::console::razod::RazodAgentClient> agent,
    const vellox::inference::selection_consumer::SelectionSource& inference_selection_source = {});

// ---- Child-mode dispatch ----

// Runs the child mode that the argument list (without the program name) selects, compared for
// exact equality: "--razod-catalog-publish", "--razod-catalog-relay-read", "--intramodel-pack"
// with a source and a destination, "--huggingface-snapshot". Returns its exit status, or nullopt
// when the list selects no child mode.
std::optional<int> run_child_mode(const std::vector<std::string>& args);

// ---- Catalog publication mode ----

inline constexpr std::string_view RAZOD_PUBLICATION_REQUEST_FORMAT =
    "vellox-catalog-publication-request";
inline constexpr std::string_view RAZOD_PUBLICATION_RESPONSE_FORMAT =
    "vellox-catalog-publication-response";
inline constexpr std::int64_t RAZOD_PUBLICATION_VERSION = 1;
inline constexpr std::uint64_t MAX_RAZOD_PUBLICATION_REQUEST_BYTES = 33554432;
// Matched against the whole text: exactly 32 lower-case hexadecimal digits.
inline constexpr std::string_view RAZOD_DOWNLOAD_ID = "[0-9a-f]{32}";
inline constexpr std::string_view DEFAULT_CATALOG_SELECTOR = "ai-default-v1";

// home / "Library" / "Application Support" / "ai.vellox.local" / "catalog"; builds the path only.
std::filesystem::path default_catalog_root();

// Handles one publication request (the bytes as read, at most one byte over the limit): checks
// it, the plan and the staged files, records the download's residency receipt, receives the
// staged artifacts into the catalog and returns the canonical response. Throws VelloxError (or a
// subclass), std::system_error or std::invalid_argument.
base::Bytes publish_catalog_request(base::ByteView payload);

// The mode: one bounded read of `source`, the response on `destination`. Returns 0 with the
// response written, 1 with nothing written anywhere.
int run_catalog_publish_mode(int source, int destination);

// ---- Catalog relay-read mode ----

inline constexpr std::string_view RAZOD_RELAY_READ_REQUEST_FORMAT =
    "vellox-catalog-relay-read-request";
inline constexpr std::uint64_t MAX_RAZOD_RELAY_REQUEST_BYTES = 16384;
inline constexpr std::uint64_t MAX_RAZOD_RELAY_OBJECT_BYTES = 67108864;

// The blinded identities under which the agent names a catalog object.
std::string relay_asset_id(std::string_view object_digest);
std::string relay_revision_id(const base::Json& object_metadata);

// Handles one relay-read request (the bytes as read, at most one byte over the limit) and returns
// the object's stored payload. Throws VelloxError, or the catalog's own errors.
base::Bytes read_relay_object(base::ByteView payload);

// Reads exactly `expected_bytes` from a payload file that must stay one regular file with a single
// link, the same file before, during and after the read. Every refusal and every operating-system
// error is VelloxError "Razod relay object binding is invalid".
base::Bytes read_bound_file(const std::filesystem::path& path, std::uint64_t expected_bytes);

// The mode: one bounded read of `source`, the answer on `destination`. Returns the exit status:
// 0 with the payload written, 1 with nothing written anywhere.
int run_relay_read_mode(int source, int destination);

// ---- Engine-pack manifest ----

// The members of one object in document order as an object; a key met a second time (compared
// after unescaping, case-sensitively) throws std::invalid_argument "engine-pack manifest repeats a
// key".
base::JsonObject reject_duplicate_json_keys(std::vector<std::pair<std::string, base::Json>> pairs);
// The manifest text parsed with that check applied to every object of it, nested ones included.
// Throws std::invalid_argument for a repeated key and base::JsonParseError for text that is not
// JSON.
base::Json parse_engine_pack_manifest(std::string_view text);

// ---- Local inference supervisor ----

// The local inference supervisor, built but not started: the job store "inference/runtime-v0.db"
// beside the console database, the text capsules of LM Studio's models root (found again on every
// refresh), and the worker factory of the certified engine pack "inference-engine-v0" in
// `runtime_root` (the service executable's own folder when absent). A pack that is missing,
// linked, oversized, unreadable or refused leaves the supervisor without a worker. Tasks that
// name no model are resolved locally over `selection_source` when one is given, and refused
// without one. Given an agent client and no selection source, the supervisor takes the
// network-native shape instead: no capsules, no worker, tasks resolved by the network task
// resolver over the client and run through the agent; no folder is looked at.
std::shared_ptr<vellox::inference::supervisor::VelloxRuntimeSupervisor> build_inference_supervisor(
    const std::filesystem::path& database_path,
    const std::optional<std::filesystem::path>& runtime_root = std::nullopt,
    const vellox::inference::selection_consumer::SelectionSource& selection_source = {},
    std::shared_ptr<vellox::console::razod::RazodAgentClient> razod_client = nullptr);
// The supervisor as the native shutdown stops it.
std::shared_ptr<RuntimeSupervisorStop> supervisor_stop(
    std::shared_ptr<vellox::inference::supervisor::VelloxRuntimeSupervisor> supervisor);

// ---- Intramodel pack child mode ----

// Packs `source` into `destination` and writes one "progress" line per committed record and then
// the "result" line to `output`. Returns 0; failures propagate (the dispatch reports them).
int run_zediduradi_pack_mode(const std::string& source, const std::string& destination, int output);

}  // namespace sidecar
