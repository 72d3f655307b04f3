// The agent's start-up sequence, its owner loop and its ordered shutdown.
#include "vellox-razod-agent/src/program/run.hpp"

#include <sys/statvfs.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/process.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/documents/coverage/attestation.hpp"
#include "vellox-razod-agent/src/documents/coverage/coverage.hpp"
#include "vellox-razod-agent/src/models/content_binding_authority/content_binding_authority.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/source_graph.hpp"
#include "vellox-razod-agent/src/program/member.hpp"
#include "vellox-razod-agent/src/resources/common_runtime_startup/common_runtime_startup.hpp"
#include "vellox-razod-agent/src/resources/native_foundation_entry/native_foundation_entry.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_migration/shared_runtime_migration.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_owner/ready_handshake.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_owner/rollback_command.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_owner/shared_runtime_owner.hpp"
#include "vellox-razod-agent/src/stores/coverage/authorizer.hpp"
#include "vellox-razod-agent/src/stores/network_reserve_store/network_reserve_store.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/runtime_resolution/runtime_resolution.hpp"
#include "vellox-razod-agent/src/stores/smart_offload_store/smart_offload_store.hpp"
#include "vellox-razod-agent/src/stores/state/agent.hpp"
#include "vellox-razod-agent/src/stores/store_health/store_health.hpp"
#include "vellox-razod-agent/src/stores/work_provenance/work_provenance_store.hpp"
#include "vellox-razod-agent/src/transfer/common_compute_resources/core_factory/core_factory.hpp"
#include "vellox-razod-agent/src/transfer/coverage_http/coverage_http.hpp"

namespace vellox_razod_agent {
namespace {

namespace nr = network_runtime;
namespace sro = shared_runtime_owner;
namespace migration = shared_runtime_migration;
using Clock = std::chrono::steady_clock;

// A member's whole hand-over, elections included, stays inside the launcher's 15 seconds.
constexpr auto MEMBER_BUDGET = std::chrono::seconds(12);
constexpr auto OWNER_LOOP_PERIOD = std::chrono::seconds(1);

[[noreturn]] void refuse(std::string_view message) { throw StartupError(std::string(message)); }

// Where the coverage fetcher reaches the coordination server. A development build (one without
// the maker's keys) honours VELLOX_COORDINATION_HOST, the host the fetcher asks for and whose
// attestations it accepts, and reaches that host as development_reach's override says, so that
// tests of the program can put a server of their own there; a product build reads none of them.
coverage_http::CoverageFetcherSettings development_coordination() {
  coverage_http::CoverageFetcherSettings settings;
  if (maker_keys()) return settings;
  if (const char* host = std::getenv("VELLOX_COORDINATION_HOST"); host && *host) {
    settings.coordination_host = host;
  }
  development_reach::Reach reach = development_reach::read(true, {settings.coordination_host});
  settings.tls = std::move(reach.tls);
  settings.connect_to = std::move(reach.connect_to);
  return settings;
}

template <class T, class E>
T take(std::variant<T, E> result) {
  if (auto* error = std::get_if<E>(&result)) refuse(display_text(*error));
  return std::get<T>(std::move(result));
}

// The same path written with repeated or trailing separators compares equal.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.lexically_normal() == b.lexically_normal() ||
         (a / "").lexically_normal() == (b / "").lexically_normal();
}

void write_ready(const sro::ReadyRecord& record, std::FILE* out) {
  if (const auto failure = sro::write_ready_handshake(record, out)) refuse(*failure);
}

// Sharing needs a live AI product and an enabled network reserve.
std::function<bool()> model_peer_sharing(std::shared_ptr<ipc::SharedAgent> agent) {
  return [agent = std::move(agent)]() {
    std::uint64_t now = 0;
    try {
      now = unix_now();
    } catch (const StartupError&) {
      return false;
    }
    auto guard = agent->lock();
    if (!guard) return false;
    const base::Json snapshot = (*guard)->snapshot(now);
    const base::JsonObject& document = snapshot.as_object();
    const base::Json* reserve = document.find("reserve");
    const base::Json* enabled =
        reserve && reserve->is_object() ? reserve->as_object().find("enabled") : nullptr;
    if (!enabled || !enabled->is_bool() || !enabled->as_bool()) return false;
    for (const base::Json& product : document.find("products")->as_array()) {
      if (product.as_object().find("product")->as_string_view() == "ai") return true;
    }
    return false;
  };
}

// The member's hand-over: its product's session from the owner, then its ready line.
void hand_over(const sro::SharedRuntimeMember& member,
               const nr::NetworkProductRegistration& primary,
               const std::optional<std::string>& binding, Clock::time_point deadline,
               std::FILE* out) {
  std::string session;
  if (binding) {
    session =
        claim_ai_content_with_owner(member.rendezvous, member.token, primary, *binding, deadline);
  } else {
    session = register_with_owner(member.rendezvous, member.token, primary,
                                  MemberTiming{.deadline = deadline});
  }
  write_ready(sro::ReadyRecord{.member_session = session,
                               .launcher_pid = static_cast<std::uint32_t>(::getpid()),
                               .pid = member.rendezvous.owner_pid,
                               .port = member.rendezvous.port,
                               .owner = false},
              out);
}

// Everything the owner runs, declared so that destruction (on a failure while starting) undoes
// it in the shutdown's order: services first, then the control server, the shared agent, the
// stores and, last, the owner handle with its lock.
struct OwnerRuntime {
  std::shared_ptr<sro::SharedRuntimeOwner> owner;
  // The whole-chain verifications of the chained stores, run once the ready line is out.
  store_health::BackgroundVerifier store_verifier;
  std::optional<common_runtime_startup::CommonRuntimeStartup> common_runtime;
  std::optional<common_compute_resources::CommonComputeResourceOwner> resource_owner;
  std::optional<resolution::ResolutionKeyring> resolution_keyring;
  std::shared_ptr<ipc::SharedAgent> agent;
  std::unique_ptr<ServiceContext> context;
  std::unique_ptr<ipc::LoopbackIpcServer> server;
  std::unique_ptr<StartedService> background_worker;
  std::unique_ptr<StartedService> installed_compute;
  std::unique_ptr<StartedService> public_model_peer;
  std::unique_ptr<StartedService> coverage_relay;
  std::unique_ptr<StartedService> heartbeat;

  ~OwnerRuntime() {
    // A start-up that failed part-way: stop what runs, ignoring how each stop ends.
    const auto quietly = [](std::unique_ptr<StartedService>& service) {
      if (!service) return;
      try {
        service->close();
      } catch (const std::exception&) {
      }
      service.reset();
    };
    if (installed_compute) installed_compute->request_stop();
    quietly(public_model_peer);
    if (server) {
      try {
        server->close();
      } catch (const std::exception&) {
      }
    }
    quietly(installed_compute);
    quietly(coverage_relay);
    quietly(heartbeat);
    quietly(background_worker);
  }
};

// Steps 8 to 41 for the process that won the election.
void run_owner(const Options& options, const std::filesystem::path& shared_root,
               std::shared_ptr<sro::SharedRuntimeOwner> owner,
               const nr::NetworkProductRegistration& primary, const ProductKeys& keys,
               const RunStreams& streams, const StartupServices& services) {
  // Before any child starts: a descendant that leaves its process group (setsid, a double fork)
  // is reparented to the owner rather than to init, so the scope it left still finds and ends it.
  if (!base::process::become_child_subreaper()) refuse("child subreaper unavailable");
  OwnerRuntime runtime;
  runtime.owner = std::move(owner);
  const std::filesystem::path& db = options.state_database;
  const std::filesystem::path sd = db.parent_path();
  const bool ai = options.product == nr::NetworkProductNamespace::Ai;

  // 8. Legacy state, taken only for the user's canonical shared root.
  std::vector<migration::LegacyStateCandidate> candidates;
  const auto canonical = migration::canonical_shared_root();
  if (const auto* path = std::get_if<std::filesystem::path>(&canonical);
      path && same_path(*path, shared_root)) {
    candidates = take(migration::legacy_candidates_for_current_user());
  }
  take(migration::prepare_shared_runtime_state(shared_root, candidates));
  // 9, 10.
  take(runtime.owner->prepare_platform_state_rollout());
  if (options.disable_observability) {
    if (const auto error = runtime.owner->bootstrap_disabled_observability()) {
      refuse(display_text(*error));
    }
  }
  // 11. The AI owner's content binding and common runtime.
  std::string manifest;
  if (ai) {
    manifest = prepare_ai_content_binding(shared_root, options,
                                          product_content_binding_keyring(keys), false);
    runtime.common_runtime.emplace(
        take(common_runtime_startup::CommonRuntimeStartup::open(runtime.owner, unix_now())));
  }
  std::optional<common_compute_resources::CommonComputeResourceOwner> resource_owner;
  if (runtime.common_runtime) resource_owner.emplace(runtime.common_runtime->resource_owner());
  // 12. The download state repository.
  repository::SqliteStateRepository repository =
      resource_owner
          ? common_compute_resources::core_factory::open_core_repository(*resource_owner, db)
          : repository::SqliteStateRepository::open_selected(db, std::nullopt);
  // 14. The coverage keyrings.
  const BuiltInKeyring coverage_key = product_coverage_keyring(keys);
  product_coverage_relay_keyring(keys);
  auto coverage_keyring =
      coverage::CoverageKeyring::create({{coverage_key.key_id, coverage_key.key}});
  if (const auto* error = std::get_if<coverage::CoverageError>(&coverage_keyring)) {
    refuse(coverage::code(*error));
  }
  // 15. The coverage authorization store in the shared root, its placement fetcher and the
  // authorizer over both.
  const std::filesystem::path coverage_path = shared_root / coverage::COVERAGE_STORE_FILE;
  auto coverage_store = resource_owner
                            ? common_compute_resources::core_factory::open_core_coverage_store(
                                  *resource_owner, coverage_path)
                            : coverage::SqliteCoverageAuthorizationStore::open(coverage_path);
  if (const auto* error = std::get_if<coverage::CoverageError>(&coverage_store)) {
    refuse(coverage::code(*error));
  }
  coverage_http::CoverageFetcherSettings coverage_reach = development_coordination();
  const std::string coverage_issuer = coverage_reach.coordination_host;
  std::unique_ptr<coverage_http::HttpsCoveragePlacementFetcher> coverage_fetcher =
      resource_owner
          ? coverage_http::open_core_coverage_fetcher(*resource_owner, std::move(coverage_reach))
          : coverage_http::HttpsCoveragePlacementFetcher::create(std::move(coverage_reach));
  if (!coverage_fetcher) refuse(coverage::code(coverage::CoverageFetchError::Unavailable));
  auto coverage_authorizer = std::make_unique<coverage::StoredCoverageAuthorizer>(
      std::move(
          std::get<std::unique_ptr<coverage::SqliteCoverageAuthorizationStore>>(coverage_store)),
      std::get<coverage::CoverageKeyring>(std::move(coverage_keyring)), coverage_issuer);
  coverage_authorizer->with_fetcher(std::move(coverage_fetcher));
  // 16, 17. The resolution keyring and the download state machine.
  runtime.resolution_keyring.emplace(product_resolution_keyring(keys));
  runtime.resolution_keyring->peer_ticket_keyring();
  auto downloads = std::make_unique<state::Agent>(state::Agent::with_repository(
      std::make_unique<runtime_resolution::ProductResolver>(
          runtime_resolution::NoResolutionSource{}, *runtime.resolution_keyring,
          std::make_unique<runtime_resolution::SystemResolutionClock>()),
      std::make_unique<state::SystemIds>(0), state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
      std::move(repository)));
  // 18. The product's transport source graph, empty until this node's identity is bound.
  development_reach::Reach reach = network_reach();
  auto source_graph =
      std::make_shared<ai_public_source::ProductTransportSourceGraph>(origin_settings(reach));
  // 19, 20. The model store on its root, and the staging roots.
  const std::filesystem::path model_root = ensure_model_root(db);
  std::shared_ptr<model_store::ModelStore> model_store = model_store::ModelStore::open(model_root);
  if (!model_store) refuse("model store unavailable");
  const std::filesystem::path staging_root = ensure_staging_root(db);
  // Transports are staged inside the catalog they are published into: the service's publish mode
  // receives only from the catalog's own ".incoming", so staging anywhere else (a folder beside
  // the state database) would have every publication refused.
  const std::filesystem::path catalog_staging_root = ensure_catalog_staging_root(options.catalog);
  // 21. The contribution ledger beside the state database.
  std::shared_ptr<contribution_store::ContributionController> contribution;
  try {
    contribution = std::make_shared<contribution_store::ContributionController>(
        contribution_store::SqliteContributionStore::open(
            contribution_store::contribution_store_path(db),
            contribution_store::ContributionPolicy::product(), unix_now()));
  } catch (const contribution_store::ContributionFailure& failure) {
    refuse(contribution_store::code(failure.error()));
  }
  // 25. The network reserve in SD/network-reserve, with a free-space floor of its volume; when it
  // cannot open, the disabled one, whose failure alone ends start-up.
  std::uint64_t volume_bytes = 0;
  {
    struct statvfs volume {};
    if (::statvfs(sd.c_str(), &volume) == 0) {
      volume_bytes = static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize;
    }
  }
  const network_reserve_store::NetworkReserveConfig reserve_config =
      network_reserve_store::product_reserve_config(volume_bytes);
  auto reserve =
      network_reserve_store::NetworkReserveStore::open(sd / "network-reserve", reserve_config);
  if (std::holds_alternative<network_reserve_store::NetworkReserveStoreError>(reserve)) {
    reserve = network_reserve_store::NetworkReserveStore::disabled(reserve_config);
  }
  if (const auto* error = std::get_if<network_reserve_store::NetworkReserveStoreError>(&reserve)) {
    refuse(network_reserve_store::code(*error));
  }
  // 26. The shared network agent with the owner's own registration and the content authority
  // over the AI product's publisher slot.
  auto ai_publisher = std::make_shared<catalog_publisher::NamespaceCatalogPublisher>();
  nr::SharedNetworkAgent shared = nr::SharedNetworkAgent::new_leased_with_content_authority(
      std::make_shared<ipc::PlainDownloads>(std::move(downloads)),
      std::get<network_reserve_store::NetworkReserveStore>(std::move(reserve)), primary, unix_now(),
      std::make_shared<content_binding_authority::ContentBindingAuthority>(
          shared_root, ai_publisher,
          content_binding_keyring(product_content_binding_keyring(keys))));
  // 13. The smart offload store beside the download state, in the same database.
  {
    auto opened = store_health::open_or_refusing(
        "smart_offload",
        resource_owner
            ? common_compute_resources::core_factory::open_core_smart_offload(*resource_owner, db)
            : smart_offload::SqliteSmartOffloadStore::open_selected(db),
        streams.err);
    if (const auto* error = std::get_if<smart_offload::SmartOffloadError>(&opened)) {
      refuse(smart_offload::code(*error));
    }
    shared = std::move(shared).with_smart_offload_store(nr::attach_smart_offload_store(
        std::get<smart_offload::SqliteSmartOffloadStore>(std::move(opened))));
  }
  // 27. The common agent state: the AI owner's came with its common runtime; the quarn owner
  // opens its own and becomes its resource owner.
  try {
    if (ai) {
      shared = std::move(shared).with_common_runtime_startup(std::move(*runtime.common_runtime));
      runtime.common_runtime.reset();
    } else {
      platform_contract::CommonAgentStateError error(
          platform_contract::CommonAgentStateError::Kind::Storage);
      auto store =
          platform_contract::CommonAgentStateStore::open(sd / "common-agent-state.sqlite", error);
      if (!store) refuse(error.code());
      shared = std::move(shared).with_common_state_store(std::move(store), unix_now());
    }
  } catch (const nr::RegistrationFailure& failure) {
    refuse(nr::code(failure.error()));
  }
  // 27. The work provenance ledger, its whole chain verified again once the ready line is out.
  {
    auto opened = store_health::open_or_refusing(
        "work_provenance",
        work_provenance::WorkProvenanceStore::open(shared_root / work_provenance::STORE_DIRECTORY),
        streams.err);
    if (const auto* error = std::get_if<work_provenance::WorkProvenanceError>(&opened)) {
      refuse(work_provenance::code(*error));
    }
    auto& ledger = std::get<work_provenance::WorkProvenanceStore>(opened);
    if (!ledger.fault()) {
      runtime.store_verifier.add("work_provenance", ledger.health(), ledger.full_verification());
    }
    shared = std::move(shared).with_work_provenance_store(
        nr::attach_work_provenance_store(std::move(ledger)));
  }
  // 15. The coverage authorizer, the inference model store, then the compute substitution and
  // enrollment stores.
  shared = std::move(shared)
               .with_coverage_authorizer(std::move(coverage_authorizer))
               .with_inference_model_store(model_store::ModelStore::open(model_root));
  shared = attach_compute_stores(std::move(shared), shared_root, *runtime.resolution_keyring,
                                 runtime.store_verifier, streams.err);
  // The localize sessions find the installed runtime from the agent's own program.
  shared.set_program_path(base::process::current_executable());
  // 28. The AI owner's inference authority, staged under its live resource owner.
  if (ai) {
    std::optional<common_compute_resources::CommonComputeResourceOwner> owner;
    try {
      owner = shared.common_compute_resource_owner();
    } catch (const nr::RegistrationFailure& failure) {
      refuse(nr::code(failure.error()));
    }
    prepare_ai_inference_authority(shared_root, options, manifest,
                                   product_content_binding_keyring(keys),
                                   owner ? &*owner : nullptr);
  }
  // 30. The owner's own member session.
  std::string own_session;
  if (ai) {
    base::Json claimed;
    try {
      nr::AiContentClaim claim;
      claim.registration = primary;
      claimed = shared.claim_ai_content(claim, manifest, std::nullopt, unix_now());
    } catch (const nr::ContentClaimFailure& failure) {
      refuse(content_binding::code(failure.error()));
    }
    const base::Json* session =
        claimed.is_object() ? claimed.as_object().find("member_session") : nullptr;
    if (!session || !session->is_string()) refuse("AI member session is unavailable");
    own_session = session->as_string();
  } else {
    if (!shared.own_member_session()) refuse("product member session is unavailable");
    own_session = *shared.own_member_session();
  }
  // 31. The shared agent behind its lock; the services that reach it through the lock start now.
  runtime.agent = std::make_shared<ipc::SharedAgent>(std::move(shared));
  runtime.context = std::make_unique<ServiceContext>(
      ServiceContext{.options = options,
                     .shared_root = shared_root,
                     .state_database = db,
                     .state_directory = sd,
                     .model_root = model_root,
                     .staging_root = staging_root,
                     .catalog_staging_root = catalog_staging_root,
                     .agent = runtime.agent,
                     .resolution_keyring = *runtime.resolution_keyring,
                     .resource_owner = nullptr,
                     .model_peer_sharing = model_peer_sharing(runtime.agent),
                     .model_store = std::move(model_store),
                     .source_graph = std::move(source_graph),
                     .public_model_inventory = nullptr,
                     .network_signing_key = std::nullopt,
                     .ai_catalog_publisher = ai ? ai_publisher : nullptr,
                     .contribution = std::move(contribution),
                     .network_reach = std::move(reach)});
  if (services.background_worker)
    runtime.background_worker = services.background_worker(*runtime.context);
  // 32. The installed compute service, with the agent's resource owner.
  {
    auto guard = runtime.agent->lock();
    if (!guard) refuse("common resource owner lock unavailable");
    try {
      runtime.resource_owner = (*guard)->common_compute_resource_owner();
    } catch (const nr::RegistrationFailure& failure) {
      refuse(nr::code(failure.error()));
    }
  }
  if (runtime.resource_owner) runtime.context->resource_owner = &*runtime.resource_owner;
  if (services.installed_compute)
    runtime.installed_compute = services.installed_compute(*runtime.context);
  // 33, 35. The public model peer, the coverage relay and the heartbeat.
  if (!options.disable_observability) {
    // This node's network identity: its key, then its peer id in the source graph.
    try {
      runtime.context->network_signing_key.emplace(
          network_observability::load_or_create_network_signing_key(
              sd / network_observability::SIGNING_KEY_FILE));
    } catch (const network_observability::NetworkObservabilityFailure& failure) {
      refuse(network_observability::code(failure.error()));
    }
    const std::string peer_id =
        ai_public_source::peer_id(runtime.context->network_signing_key->public_key());
    try {
      runtime.context->source_graph->bind_local_peer(peer_id);
      runtime.context->source_graph->bind_public_peer_identity(
          *runtime.context->network_signing_key, runtime.resolution_keyring->peer_ticket_keyring());
    } catch (const discovery::DiscoveryFailure& failure) {
      refuse(discovery::code(failure.code()));
    }
    if (services.public_model_peer && runtime.context->model_store &&
        runtime.context->public_model_inventory) {
      ServiceStart started = services.public_model_peer(*runtime.context);
      if (auto* unavailable = std::get_if<ServiceUnavailable>(&started)) {
        std::fprintf(streams.err, "public_model_peer_start_unavailable %s\n",
                     unavailable->code.c_str());
        std::fflush(streams.err);
      } else {
        runtime.public_model_peer = std::move(std::get<std::unique_ptr<StartedService>>(started));
      }
    }
    {
      auto guard = runtime.agent->lock();
      if (!guard) refuse("coverage relay identity lock unavailable");
      try {
        (*guard)->bind_quarn_k2k_participant(peer_id, AGENT_PLATFORM);
      } catch (const nr::RegistrationFailure& failure) {
        refuse(nr::code(failure.error()));
      }
    }
    // The relay carries the coverage trust of every owner that observes; without it the owner
    // does not start.
    if (!services.coverage_relay) refuse("k2k_relay_unavailable");
    runtime.coverage_relay = services.coverage_relay(*runtime.context);
    if (services.heartbeat) runtime.heartbeat = services.heartbeat(*runtime.context);
  }
  // 36 to 39. The control server on its port, then the rendezvous.
  const std::uint16_t wanted =
      options.port != 0 ? options.port : runtime.owner->previous_port().value_or(0);
  try {
    runtime.server =
        ipc::LoopbackIpcServer::bind_shared_on_port(runtime.agent, runtime.owner->token(), wanted);
  } catch (const ipc::IpcFailure& failure) {
    refuse(ipc::code(failure.error()));
  }
  const std::string& endpoint = runtime.server->endpoint();
  const std::size_t colon = endpoint.rfind(':');
  std::uint16_t port = 0;
  if (colon == std::string::npos) refuse("invalid loopback endpoint");
  try {
    const std::string digits = endpoint.substr(colon + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits.size() > 5 || std::stoul(digits) > 65535) {
      refuse("invalid loopback endpoint");
    }
    port = static_cast<std::uint16_t>(std::stoul(digits));
  } catch (const std::logic_error&) {
    refuse("invalid loopback endpoint");
  }
  take(runtime.owner->publish(port, AGENT_PROTOCOL));
  // 40. The ready line.
  const auto pid = static_cast<std::uint32_t>(::getpid());
  write_ready(sro::ReadyRecord{.member_session = own_session,
                               .launcher_pid = pid,
                               .pid = pid,
                               .port = port,
                               .owner = true},
              streams.out);
  runtime.store_verifier.start(streams.err);

  // 41. The owner loop: the reserve's pressure once a second; once no product lease is live,
  // registration closes in the same lock hold and the owner leaves. Orphans reparented to the
  // owner are reaped on each pass; children the owner started stay their holders' to reap.
  while (true) {
    base::process::reap_orphans();
    const std::uint64_t now = unix_now();
    {
      auto guard = runtime.agent->lock();
      if (!guard) refuse("shared network runtime unavailable");
      (void)(*guard)->reserve().maintain_pressure();
      if ((*guard)->close_if_idle(now)) break;
    }
    std::this_thread::sleep_for(OWNER_LOOP_PERIOD);
  }

  // The ordered shutdown. Members stop finding the owner before its port closes.
  std::optional<std::string> server_failure;
  std::optional<std::string> compute_failure;
  std::optional<std::string> peer_failure;
  if (runtime.installed_compute) runtime.installed_compute->request_stop();
  runtime.store_verifier.stop();
  if (runtime.public_model_peer) {
    try {
      runtime.public_model_peer->close();
    } catch (const std::exception& error) {
      peer_failure = error.what();
    }
    runtime.public_model_peer.reset();
  }
  runtime.owner->withdraw_rendezvous();
  try {
    runtime.server->close();
  } catch (const ipc::IpcFailure& failure) {
    server_failure = std::string(ipc::code(failure.error()));
  }
  if (runtime.installed_compute) {
    try {
      runtime.installed_compute->close();
    } catch (const std::exception& error) {
      compute_failure = error.what();
    }
    runtime.installed_compute.reset();
  }
  for (auto* service : {&runtime.coverage_relay, &runtime.heartbeat, &runtime.background_worker}) {
    if (!*service) continue;
    try {
      (*service)->close();
    } catch (const std::exception&) {
    }
    service->reset();
  }
  if (server_failure) refuse(*server_failure);
  if (compute_failure) refuse(*compute_failure);
  if (peer_failure) refuse(*peer_failure);
}

}  // namespace

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) refuse("system clock is before the Unix epoch");
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void run(const std::vector<std::string>& arguments, const RunStreams& streams,
         const StartupServices& services) {
  // 1 to 3.
  const Options options = parse_options(arguments);
  const std::string token = read_session_token(streams.input);
  const nr::NetworkProductRegistration primary = nr::NetworkProductRegistration::primary(
      options.product, options.app_version, options.app_build, std::string(AGENT_PLATFORM));
  // 4. Without a shared root only the direct stores open, and then start-up must stop.
  if (!options.shared_root) {
    repository::SqliteStateRepository::open_selected(options.state_database, std::nullopt);
    if (const std::optional<ProductKeys> maker = maker_keys()) {
      product_coverage_keyring(*maker);
      product_coverage_relay_keyring(*maker);
    }
    refuse("coverage trust root requires the common runtime");
  }
  const std::filesystem::path& shared_root = *options.shared_root;
  // 5. The maker's keys are checked before anything is shared; a development build's key lives
  // in the shared root and is read once the election has made it.
  if (const std::optional<ProductKeys> maker = maker_keys())
    product_content_binding_keyring(*maker);
  // 6, 7. A member whose owner stops answering runs the election again: it finds the next owner,
  // or becomes it.
  const Clock::time_point member_deadline = Clock::now() + MEMBER_BUDGET;
  std::optional<std::string> binding;
  std::optional<ProductKeys> keys;
  while (true) {
    auto election = take(sro::elect_shared_runtime(shared_root, token, AGENT_PROTOCOL));
    if (!keys) keys = product_keys(shared_root);
    if (auto* owner = std::get_if<std::shared_ptr<sro::SharedRuntimeOwner>>(&election)) {
      run_owner(options, shared_root, std::move(*owner), primary, *keys, streams, services);
      return;
    }
    const auto& member = std::get<sro::SharedRuntimeMember>(election);
    if (options.disable_observability) refuse("observability bootstrap requires owner");
    if (options.product == nr::NetworkProductNamespace::Ai && !binding) {
      binding = prepare_ai_content_binding(shared_root, options,
                                           product_content_binding_keyring(*keys), true);
    }
    try {
      hand_over(member, primary, binding, member_deadline, streams.out);
      return;
    } catch (const OwnerUnreachable& unreachable) {
      if (Clock::now() + std::chrono::milliseconds(50) >= member_deadline)
        refuse(unreachable.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

int main(int argc, char** argv, const RunStreams& streams, const StartupServices& services) {
  namespace entry = native_foundation_entry;
  if (const auto error = entry::run_native_foundation_entry(argc, argv)) {
    return entry::report_start_failure(*error);
  }
  if (argc >= 2 && std::string_view(argv[1]) == sro::ROLLBACK_MODE) {
    return *sro::run_platform_state_rollback(argc, argv, streams.out, streams.err);
  }
  try {
    run(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), streams, services);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(streams.err, "%s%s\n", START_FAILURE_PREFIX.data(), error.what());
    std::fflush(streams.err);
    return 1;
  }
}

}  // namespace vellox_razod_agent
