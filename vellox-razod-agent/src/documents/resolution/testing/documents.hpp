// Sample transfer documents for tests: a transport plan of two artifacts and one object, its
// hub origin plan, a public policy, the payload of a hub pull and the envelope signed with the
// test resolution key (trusted only by keyrings the tests build). The same documents are written
// independently by testdata/vectors.py. Tests only.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "base/testing/ed25519.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/resolution/resolution.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"

// Sample values name only the members that matter to them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vellox_razod_agent::resolution::testing {

// Default key id for sign() and the one entry of test_keyring(), so an envelope signed with the
// defaults names a key that this keyring holds.
inline constexpr std::string_view TEST_KEY_ID = "vellox-razod-test-resolution-1";
// A fixed seed gives the same key pair in each run, and since Ed25519 signing is deterministic,
// the same message gets the same signature.
inline constexpr std::string_view TEST_KEY_SEED =
    "68c4e0cd9498582eb41775047a90ccb1a4222485839178f140671321f7dd6eed";
// Unix seconds, fixed rather than read from the clock so that the payloads do not change between
// runs. Both payload builders add one hour, so they expire at 1800003600.
inline constexpr std::uint64_t ISSUED = 1800000000;

// Turns a label into a 64-character hex digest. Equal labels give equal digests, which lets
// separate builders name the same artifact without sharing a variable.
inline std::string h(std::string_view text) { return base::sha256_hex(base::as_bytes(text)); }

// The key is built on the first call and lives until the program ends, so the returned reference
// can serve as the default argument of sign().
inline const base::testing::Ed25519TestKey& test_key() {
  static const base::testing::Ed25519TestKey key(TEST_KEY_SEED);
  return key;
}

inline ResolutionKeyring test_keyring() {
  const std::pair<std::string, Ed25519PublicKey> pair{std::string(TEST_KEY_ID),
                                                      test_key().public_key()};
  return ResolutionKeyring::create(std::span(&pair, 1));
}

// Fills in the transport identities, then the revision identity.
inline void refresh(transport::TransportPlan& plan) {
  // An id is computed from the asset itself, so the other fields of the assets have to be final
  // before this loop.
  for (transport::TransportAsset& asset : plan.assets) {
    asset.transport_id = transport::transport_id(asset);
  }
  // Runs after the loop so that it sees the new transport ids. A test that edits a plan has to
  // call refresh again, or the stored revision still describes the plan as it was before.
  plan.revision_id = plan.computed_revision_id();
}

inline transport::TransportPlan sample_transport_plan() {
  using namespace transport;
  const std::string a = h("artifact-a");
  const std::string b = h("artifact-b");
  const std::string o = h("object-o");
  TransportPlan plan{.format = std::string(TRANSPORT_PLAN_FORMAT), .version = 2};
  plan.artifacts = {
      {.id = a, .name = "model-a", .kind = TransportArtifactKind::Checkpoint, .manifest_size = 100},
      {.id = b,
       .name = "adapter \xc3\xa9\x01",
       .kind = TransportArtifactKind::Adapter,
       .base_artifact = a,
       .manifest_size = 50,
       .codec = TransportCodec{.name = "zstd", .version = 1, .contract_sha256 = h("codec")}},
  };
  // The ids are digests, so their order need not follow the labels: find an artifact by id or
  // name, not by assuming that model-a comes first.
  std::sort(plan.artifacts.begin(), plan.artifacts.end(),
            [](const auto& x, const auto& y) { return x.id < y.id; });
  // The stored size equals the byte count of the payload asset below; the physical size of 1200
  // does not enter the plan's totals.
  plan.objects = {{.id = o, .stored_size = 1000, .physical_size = 1200}};
  // Objects are grouped by the first two hex digits of their id: an id starting with "ab" lives
  // under "objects/ab/", followed by the full id.
  const std::string directory = "objects/" + o.substr(0, 2) + "/" + o + "/";
  // The manifest assets repeat the manifest sizes of their artifacts, 100 and 50, so change both
  // places together.
  plan.assets = {
      {.kind = AssetKind::ArtifactManifest, .path = "manifests/" + a + ".json", .bytes = 100},
      {.kind = AssetKind::ArtifactManifest, .path = "manifests/" + b + ".json", .bytes = 50},
      {.kind = AssetKind::ObjectMetadata, .path = directory + "metadata.json", .bytes = 200},
      {.kind = AssetKind::ObjectPayload, .path = directory + "payload", .bytes = 1000},
  };
  // Orders by kind first and by path within a kind, so the two manifests end up in the order of
  // their artifact digests.
  std::sort(plan.assets.begin(), plan.assets.end(), [](const auto& x, const auto& y) {
    return std::pair(x.kind, x.path) < std::pair(y.kind, y.path);
  });
  // Ordinals are given after the sort so that each equals the asset's index. The digest comes from
  // the path, not from the position or any real content.
  for (std::size_t i = 0; i < plan.assets.size(); ++i) {
    plan.assets[i].ordinal = i;
    plan.assets[i].sha256 = h("asset-" + plan.assets[i].path);
  }
  // 100 + 50 + 200 + 1000 = 1350 bytes over four assets. These are literals, so adding or resizing
  // an asset means updating them by hand.
  plan.totals = {.assets = 4, .physical_bytes = 1350};
  refresh(plan);
  return plan;
}

// Leaves transport_revision_id alone; a caller who changed the transport plan has to copy its new
// revision over before calling this.
inline void refresh(origin::OriginPlan& plan) {
  plan.origin_plan_id = plan.computed_origin_plan_id();
}

// Expects a plan that has already been refreshed, since its revision id is copied. Nothing else is
// read from it: the artifact ids are derived again from the labels used in
// sample_transport_plan().
inline origin::OriginPlan sample_origin_plan(const transport::TransportPlan& transport_plan) {
  using namespace origin;
  const std::string a = h("artifact-a");
  const std::string b = h("artifact-b");
  // The commit keeps 40 of the digest's 64 hex characters, the length of a Git SHA-1 commit id.
  OriginPlan plan{.format = std::string(ORIGIN_PLAN_FORMAT),
                  .version = 1,
                  .transport_revision_id = transport_plan.revision_id,
                  .provider = OriginProvider::HuggingFace,
                  .repository = "acme/model-a",
                  .resolved_commit = h("commit").substr(0, 40)};
  // The model file is the one whose origin path differs from its local path and the one with a xet
  // id; the others leave that field at its default.
  plan.files = {
      {.artifact_id = a,
       .path = "config.json",
       .origin_path = "config.json",
       .bytes = 10,
       .sha256 = h("f-config")},
      {.artifact_id = a,
       .path = "model.safetensors",
       .origin_path = "weights/model.safetensors",
       .bytes = 5000,
       .sha256 = h("f-model"),
       .xet_file_id = h("xet")},
      {.artifact_id = b,
       .path = "adapter.bin",
       .origin_path = "adapter.bin",
       .bytes = 300,
       .sha256 = h("f-adapter")},
  };
  std::sort(plan.files.begin(), plan.files.end(), [](const auto& x, const auto& y) {
    return std::pair(x.artifact_id, x.path) < std::pair(y.artifact_id, y.path);
  });
  for (std::size_t i = 0; i < plan.files.size(); ++i) plan.files[i].ordinal = i;
  // 10 + 5000 + 300 = 5310 bytes, again kept by hand.
  plan.totals = {.files = 3, .physical_bytes = 5310};
  refresh(plan);
  return plan;
}

inline void refresh(DistributionPolicy& policy) { policy.policy_id = policy.computed_policy_id(); }

inline DistributionPolicy sample_policy() {
  DistributionPolicy policy{
      .distribution_class = DistributionClass::PublicRedistributable,
      .publisher_id = "acme",
      .model_card_sha256 = h("card"),
      .license_id = "apache-2.0",
      .license_evidence_id = h("evidence"),
      .gated = false,
      .redistribution = Redistribution::Public,
      .permitted_sources = {AuthorizedSourceClass::Origin, AuthorizedSourceClass::Peer,
                            AuthorizedSourceClass::Relay},
      .discovery = DiscoveryScope::Public,
      .seeding = SeedingScope::Public,
      .retention = RetentionScope::PersistentCache,
      .audit = AuditScope::Standard,
      .allowed_regions = {"DE", "US"},
  };
  refresh(policy);
  return policy;
}

// Asks for the same repository as sample_origin_plan(), but by the revision name "main", where the
// origin plan holds the resolved commit.
inline state::PullCommand sample_request() {
  return state::PullCommand{.format = std::string(state::PULL_COMMAND_FORMAT),
                            .version = state::PULL_COMMAND_VERSION,
                            .source = {.provider = "huggingface",
                                       .repository = "acme/model-a",
                                       .requested_revision = "main"},
                            .mode = state::Mode::Auto,
                            .target = state::Target::Model};
}

// Fills in the policy identity, then the payload identity.
inline void refresh(ResolutionPayload& payload) {
  // The transport and origin plans are not refreshed here. After editing the transport plan,
  // refresh it, copy its revision id into the origin plan, refresh that, and call this last.
  refresh(payload.policy);
  payload.resolution_id = payload.computed_resolution_id();
}

inline ResolutionPayload sample_payload() {
  // The transport plan comes first because the origin plan needs its revision id, and it is moved
  // into the payload only after that.
  transport::TransportPlan plan = sample_transport_plan();
  origin::OriginPlan origin = sample_origin_plan(plan);
  ResolutionPayload payload{.request = sample_request(),
                            .transport = std::move(plan),
                            .origin = std::move(origin),
                            .policy = sample_policy(),
                            .issued_unix = ISSUED,
                            .expires_unix = ISSUED + 3600};
  refresh(payload);
  return payload;
}

// A quarn pull: the allow-listed runtime, or a module in its legacy (single manifest asset) or
// shared (artifact manifest plus one object) layout; `commit` is the archive's digest.
enum class QuarnKind { Runtime, LegacyModule, SharedModule };

inline ResolutionPayload quarn_payload(QuarnKind kind) {
  using namespace transport;
  // This one digest ties the documents together: it is the resolved commit, the requested revision
  // and the digest of the origin file, and also the object id in the shared layout or the artifact
  // id in the other two.
  const std::string commit = h("quarn archive");
  const bool runtime = kind == QuarnKind::Runtime;
  const bool shared = kind == QuarnKind::SharedModule;
  const std::string artifact = shared ? h("shared module artifact") : commit;
  TransportPlan plan;
  plan.format = TRANSPORT_PLAN_FORMAT;
  plan.version = 2;
  plan.artifacts = {{.id = artifact,
                     .name = runtime ? "runtime" : "module",
                     .kind = TransportArtifactKind::Generic,
                     .manifest_size = 500}};
  plan.assets = {{.kind = AssetKind::ArtifactManifest,
                  .path = "manifests/" + artifact + ".json",
                  .bytes = 500,
                  .sha256 = h("quarn manifest")}};
  // There is no sort in this builder, so the order of the pushes is the order of the plan, and the
  // ordinals 1 and 2 are written to match the index.
  if (shared) {
    plan.objects = {{.id = commit, .stored_size = 1000, .physical_size = 1100}};
    const std::string directory = "objects/" + commit.substr(0, 2) + "/" + commit + "/";
    plan.assets.push_back({.ordinal = 1,
                           .kind = AssetKind::ObjectMetadata,
                           .path = directory + "metadata.json",
                           .bytes = 100,
                           .sha256 = h("quarn metadata")});
    plan.assets.push_back({.ordinal = 2,
                           .kind = AssetKind::ObjectPayload,
                           .path = directory + "payload",
                           .bytes = 1000,
                           .sha256 = commit});
  }
  // Shared: 500 + 100 + 1000 = 1600 bytes in three assets. Otherwise just the 500-byte manifest.
  plan.totals = {.assets = plan.assets.size(), .physical_bytes = shared ? 1600u : 500u};
  // Has to run before the origin plan is built, which copies the revision id.
  refresh(plan);

  const std::string archive = runtime ? "runtime.zip" : "module.zip";
  origin::OriginPlan origin{
      .format = std::string(origin::ORIGIN_PLAN_FORMAT),
      .version = 1,
      .transport_revision_id = plan.revision_id,
      .provider =
          runtime ? origin::OriginProvider::QuarnRuntime : origin::OriginProvider::QuarnModule,
      .repository = runtime ? "runtimes/granite-frames-5307-kx42" : "quarn/harbor-lantern-1",
      .resolved_commit = commit,
      .files = {{.artifact_id = artifact,
                 .path = archive,
                 .origin_path = archive,
                 .bytes = 1000,
                 .sha256 = commit}},
      .totals = {.files = 1, .physical_bytes = 1000}};
  refresh(origin);

  using S = AuthorizedSourceClass;
  DistributionPolicy policy{
      .publisher_id = runtime ? "nvidia" : "vellox-quarn",
      .license_id = runtime ? "nvidia-runtime" : "vellox-quarn-own-neural-free-v1",
      .license_evidence_id = h("quarn manifest"),
      .retention = RetentionScope::PersistentCache};
  // Exactly one of the two digests is set, according to the kind, and it equals the digest of the
  // manifest asset above.
  if (runtime) {
    policy.runtime_catalog_sha256 = h("quarn manifest");
  } else {
    policy.module_manifest_sha256 = h("quarn manifest");
  }
  // The shared module may also come from peers, though not from relays as in sample_policy(). The
  // runtime and the legacy module are limited to the origin, with discovery and seeding off.
  if (shared) {
    policy.distribution_class = DistributionClass::PublicRedistributable;
    policy.redistribution = Redistribution::Public;
    policy.permitted_sources = {S::Origin, S::Peer};
    policy.discovery = DiscoveryScope::Public;
    policy.seeding = SeedingScope::Public;
  } else {
    policy.distribution_class = DistributionClass::OriginOnly;
    policy.redistribution = Redistribution::OriginOnly;
    policy.permitted_sources = {S::Origin};
    policy.discovery = DiscoveryScope::Disabled;
    policy.seeding = SeedingScope::Disabled;
  }
  // The revision requested is already the archive digest, not a name to resolve. The repository is
  // copied from the origin plan, so this must stay ahead of the move below.
  state::PullCommand request{
      .format = std::string(state::PULL_COMMAND_FORMAT),
      .version = state::PULL_COMMAND_VERSION,
      .source = {.provider = std::string(runtime ? state::QUARN_RUNTIME_PROVIDER
                                                 : state::QUARN_MODULE_PROVIDER),
                 .repository = origin.repository,
                 .requested_revision = commit},
      .mode = state::Mode::Direct,
      .target = state::Target::Cache};
  ResolutionPayload payload{.request = std::move(request),
                            .transport = std::move(plan),
                            .origin = std::move(origin),
                            .policy = std::move(policy),
                            .issued_unix = ISSUED,
                            .expires_unix = ISSUED + 3600};
  // Also fills in the policy id, which has not been computed up to this point.
  refresh(payload);
  return payload;
}

// Signs the payload as given, without refreshing it, so a test can sign stale identities on
// purpose. Key and key id are separate arguments, which also allows a signature by one key under
// the id of another.
inline ResolutionEnvelope sign(ResolutionPayload payload,
                               const base::testing::Ed25519TestKey& key = test_key(),
                               std::string key_id = std::string(TEST_KEY_ID)) {
  ResolutionEnvelope envelope{.format = std::string(RESOLUTION_FORMAT),
                              .version = RESOLUTION_VERSION,
                              .key_id = std::move(key_id),
                              .payload = std::move(payload)};
  // Taken once the format, version, key id and payload are in place and while the signature is
  // still unset; changing the envelope afterwards does not update the signature.
  const std::string message = envelope.signing_bytes();
  envelope.signature = base::base64url_encode(key.sign(message));
  return envelope;
}

}  // namespace vellox_razod_agent::resolution::testing

#pragma GCC diagnostic pop
