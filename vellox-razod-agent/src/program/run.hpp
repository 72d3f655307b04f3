// The whole life of one agent process: its command line and session-token line, the election of
// the per-user shared root's owner, the member's hand-over to a running owner, and the owner's
// ordered start-up, owner loop and ordered shutdown. The services the owner runs beside its
// control API are started and stopped through `StartupServices`, so each can be bound where it is
// built and left out (never faked into success) where it is not.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vellox-razod-agent/src/documents/resolution/resolution.hpp"
#include "vellox-razod-agent/src/models/catalog_publisher/catalog_publisher.hpp"
#include "vellox-razod-agent/src/resources/content_binding/documents.hpp"
#include "vellox-razod-agent/src/resources/development_reach/development_reach.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox-razod-agent/src/stores/contribution_store/contribution_store.hpp"
#include "vellox-razod-agent/src/stores/network_observability/network_observability.hpp"
#include "vellox-razod-agent/src/stores/store_health/store_health.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/huggingface_http.hpp"

namespace vellox_razod_agent {

namespace ipc {
class SharedAgent;
}
namespace common_compute_resources {
class CommonComputeResourceOwner;
}
namespace model_store {
class ModelStore;
}
namespace ai_public_source {
class ProductTransportSourceGraph;
namespace publisher {
class PublicModelInventory;
struct PublicModelPeerSettings;
}  // namespace publisher
}  // namespace ai_public_source

// A start-up failure: its text follows "Vellox Zirad Arado could not start: ".
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view START_FAILURE_PREFIX = "Vellox Zirad Arado could not start: ";
inline constexpr std::string_view AGENT_PLATFORM = "macos-arm64";
inline constexpr std::uint64_t AGENT_PROTOCOL = 2;

// ---- Command line ------------------------------------------------------------------------------

// The normal mode's options. Paths keep the argument's bytes.
struct Options {
  std::filesystem::path state_database;
  std::filesystem::path catalog;
  std::filesystem::path catalog_publisher;
  std::string app_version;
  std::optional<std::filesystem::path> shared_root;
  std::optional<std::filesystem::path> content_binding_manifest;
  std::uint64_t app_build = 0;
  std::uint16_t port = 0;  // 0: not given
  bool disable_observability = false;
  network_runtime::NetworkProductNamespace product = network_runtime::NetworkProductNamespace::Ai;
};

// Reads every argument after the program path; throws StartupError with the first fault. Touches
// no file.
Options parse_options(const std::vector<std::string>& arguments);

// The session-token line on `fd`: at most 66 bytes up to and including the first newline, which
// must be 64 lower-case hexadecimal digits and the newline. Only that line is consumed. Throws
// StartupError "session token unavailable" or "invalid session token".
std::string read_session_token(int fd);

// ---- Roots, keyrings and the content binding ---------------------------------------------------

// The state database with its extension replaced by "models" / "staging"; made (one level, mode
// 0700) when nothing exists there, returned unchanged when anything does. Throws
// std::system_error with the system's error.
std::filesystem::path ensure_model_root(const std::filesystem::path& state_database);
std::filesystem::path ensure_staging_root(const std::filesystem::path& state_database);
// root/.incoming, with root and root/.incoming made when missing; throws StartupError "unsafe
// catalog root" / "unsafe catalog staging root" for anything but a real directory there.
std::filesystem::path ensure_catalog_staging_root(const std::filesystem::path& root);

// A keyring of one built-in Ed25519 public key under its key identifier.
struct BuiltInKeyring {
  std::string key_id;
  std::array<std::uint8_t, 32> key{};
};
enum class KeyringRole : std::uint8_t { ContentBinding, Coverage, CoverageRelay };
// From the key's 44 characters of standard base64; throws StartupError with the role's message.
BuiltInKeyring build_keyring(KeyringRole role, std::string_view stored_base64);

// The public keys the agent trusts, in the forms the build stores them.
struct ProductKeys {
  std::string resolution_key_id;
  std::string resolution_public_key;       // 64 lower-case hexadecimal digits
  std::string content_binding_public_key;  // 44 characters of standard base64
  std::string coverage_public_key;         // 44 characters of standard base64
};
inline constexpr std::string_view DEVELOPMENT_KEY_FILE = "development-authority-ed25519";
inline constexpr std::string_view DEVELOPMENT_RESOLUTION_KEY_ID = "vellox-razod-development-1";
// The maker's keys, settings of the build; nullopt for a build given none of them. No build
// carries a key whose private half is published: the tests' key lives in the tests only.
std::optional<ProductKeys> maker_keys();
// The maker's keys when the build has them. A build without them is a development build: it
// trusts, in every role, the key pair made on this machine at first use, whose 32-byte seed is
// kept in SR/"development-authority-ed25519" (mode 0600, this user's only) so that the developer
// can sign what the agent accepts. Throws StartupError "development key unavailable".
ProductKeys product_keys(const std::filesystem::path& shared_root);
// The development key's public half in every role.
ProductKeys development_keys(const std::array<std::uint8_t, 32>& public_key);
BuiltInKeyring product_content_binding_keyring(const ProductKeys& keys);
BuiltInKeyring product_coverage_keyring(const ProductKeys& keys);
BuiltInKeyring product_coverage_relay_keyring(const ProductKeys& keys);
// The resolution keyring; StartupError "invalid embedded Razod public key" when the key is not
// usable.
resolution::ResolutionKeyring product_resolution_keyring(const ProductKeys& keys);
// How the owner's clients reach the coordination server and the hub: in a development build, the
// override of development_reach for the coordination host, the resolve endpoint's host and the
// hub's hosts; in a product build (one given the maker's keys) always empty. Throws StartupError
// with the override's message.
development_reach::Reach network_reach();
// The hub and coordination settings of this build, reached as `reach` says.
huggingface_http::OriginSettings origin_settings(const development_reach::Reach& reach);

// The compute authority keyring: the resolution key under the resolution key's identifier.
BuiltInKeyring compute_authority_keyring(const resolution::ResolutionKeyring& resolution);

// Step 27's compute stores, in the shared root: the compute substitution store under the compute
// authority keyring ("compute-substitution"), then the compute-provider enrollment store
// ("compute-provider-enrollment"). A store whose own data is at fault is attached refusing (one
// event line on `events`); the substitution chain's whole verification goes to `verifier`. Any
// other failure to open throws StartupError with the store's code.
network_runtime::SharedNetworkAgent attach_compute_stores(
    network_runtime::SharedNetworkAgent shared, const std::filesystem::path& shared_root,
    const resolution::ResolutionKeyring& resolution, store_health::BackgroundVerifier& verifier,
    std::FILE* events);

// The manifest named by `--content-binding-manifest`, read through the checks of a private
// regular file of at most 16384 bytes, verified with the keyring and staged into the shared root
// (its inference authority too when `stage_authority`). Returns the manifest's bytes. Throws
// StartupError.
std::string prepare_ai_content_binding(const std::filesystem::path& shared_root,
                                       const Options& options, const BuiltInKeyring& keyring,
                                       bool stage_authority);
// The keyring the content binding authority verifies with; throws StartupError
// "content_binding_invalid" when its entry is refused.
content_binding::ContentBindingKeyring content_binding_keyring(const BuiltInKeyring& keyring);
// The binding's inference authority, the file "inference-authority-v1.json" beside the manifest,
// staged under the root's common agent state. Nothing for a binding without one.
void stage_ai_inference_authority(const std::filesystem::path& shared_root, const Options& options,
                                  const content_binding::VerifiedContentBinding& binding);
// The owner's staging of the same file: the manifest verified again, then staged under `owner`
// (without one, as stage_ai_inference_authority does).
void prepare_ai_inference_authority(
    const std::filesystem::path& shared_root, const Options& options, std::string_view manifest,
    const BuiltInKeyring& keyring,
    const common_compute_resources::CommonComputeResourceOwner* owner);

// ---- The seam of the owner's services ----------------------------------------------------------

// A service start-up started; the ordered shutdown asks it to stop, then closes it.
class StartedService {
 public:
  virtual ~StartedService() = default;
  // Asks the service to stop after its current pass; returns at once.
  virtual void request_stop() {}
  // Stops the service and joins its threads. A failure is thrown (std::exception); its text is
  // reported by the shutdown.
  virtual void close() = 0;
};

// What start-up hands each service it starts. Everything here lives until the service is closed.
struct ServiceContext {
  const Options& options;
  std::filesystem::path shared_root;
  std::filesystem::path state_database;
  std::filesystem::path state_directory;  // the state database's folder
  std::filesystem::path model_root;
  std::filesystem::path staging_root;
  std::filesystem::path catalog_staging_root;
  // The shared network agent behind its one lock; the download state lives inside it.
  std::shared_ptr<ipc::SharedAgent> agent;
  const resolution::ResolutionKeyring& resolution_keyring;
  // The agent's resource owner over its common state; set before the installed compute service
  // starts.
  const common_compute_resources::CommonComputeResourceOwner* resource_owner = nullptr;
  // Whether the public model peer may share models now (AI product live, reserve enabled).
  std::function<bool()> model_peer_sharing;
  // The model store on the model root.
  std::shared_ptr<model_store::ModelStore> model_store;
  // The product's transport source graph, made empty by start-up and shared with the worker; it
  // learns this node's public peer identity unless observability is disabled.
  std::shared_ptr<ai_public_source::ProductTransportSourceGraph> source_graph;
  // Set by the background worker: the finished downloads the public model peer may share.
  std::shared_ptr<ai_public_source::publisher::PublicModelInventory> public_model_inventory;
  // Unless observability is disabled: this node's network signing key, loaded before the public
  // model peer starts.
  std::optional<network_observability::NetworkSigningKey> network_signing_key;
  // The AI product's catalog publisher slot, filled by its content binding; the worker publishes
  // the AI product's transports through it.
  std::shared_ptr<catalog_publisher::NamespaceCatalogPublisher> ai_catalog_publisher = nullptr;
  // The node's contribution ledger, opened beside the state database.
  std::shared_ptr<contribution_store::ContributionController> contribution;
  // How the clients of the coordination server and the hub reach them (network_reach()).
  development_reach::Reach network_reach = {};
};

// A service that could not start, with its code (the public model peer's "source_*" codes).
struct ServiceUnavailable {
  std::string code;
};
using ServiceStart = std::variant<std::unique_ptr<StartedService>, ServiceUnavailable>;

// How the owner starts each service. An empty hook means the service is not part of this build:
// start-up runs without it, and whatever reaches it answers its unavailable code.
struct StartupServices {
  // The background transfer worker, started once the shared agent is behind its lock (the worker
  // reaches the download state only through that lock).
  std::function<std::unique_ptr<StartedService>(ServiceContext&)> background_worker;
  // The installed compute service; started after the control server's agent is locked.
  std::function<std::unique_ptr<StartedService>(ServiceContext&)> installed_compute;
  // Unless observability is disabled, once the network signing key is loaded: the public model
  // peer (started when the model store and the worker's inventory are both there; a failure is
  // reported on standard error and start-up goes on), the coverage relay and the heartbeat
  // reporter (a failure ends start-up).
  std::function<ServiceStart(ServiceContext&)> public_model_peer;
  std::function<std::unique_ptr<StartedService>(ServiceContext&)> coverage_relay;
  std::function<std::unique_ptr<StartedService>(ServiceContext&)> heartbeat;

  // The services this build has.
  static StartupServices built_in();
};

// The background worker as one of the owner's services: it takes the download state machine over
// from the plain download runtime and answers the control API's download operations from then on.
// Opens the origin staging store on the staging root and the peer staging store on the catalog
// staging root, starts the worker over the context's model store, installs it as the shared
// agent's download runtime and sets the context's inventory to its finished downloads. Throws
// StartupError (or the failing store's error).
std::unique_ptr<StartedService> start_background_service(ServiceContext& context);

// The public model peer as one of the owner's services: it serves the newest shareable download
// of the model store under this node's network signing key and announces it to the coordination
// server. Starts the peer over the context's model store, the worker's inventory, the network
// signing key and the trusted ticket keys, with the context's sharing check. A peer that cannot
// start answers its source error's code.
ServiceStart start_public_model_peer_service(
    ServiceContext& context, ai_public_source::publisher::PublicModelPeerSettings settings);

// ---- The process -------------------------------------------------------------------------------

struct RunStreams {
  int input = 0;            // the session-token line
  std::FILE* out = stdout;  // the ready line only
  std::FILE* err = stderr;  // diagnostics
};

// The normal mode after the special modes were ruled out: returns once the member handed over or
// the owner shut down. Throws StartupError (and passes on the called parts' own errors).
void run(const std::vector<std::string>& arguments, const RunStreams& streams,
         const StartupServices& services);

// The process entry: the native-foundation modes, the rollback mode, then `run`. Returns the exit
// status; a failure is written as one line on `streams.err`.
int main(int argc, char** argv, const RunStreams& streams = {},
         const StartupServices& services = StartupServices::built_in());

// The current Unix time in whole seconds; StartupError "system clock is before the Unix epoch"
// for a clock before 1970.
std::uint64_t unix_now();

}  // namespace vellox_razod_agent
