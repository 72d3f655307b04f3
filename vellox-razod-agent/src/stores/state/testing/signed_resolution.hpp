// Tests only: a hub pull with the plans and the signed resolution a coordination server would
// answer for it, signed with a fixed test key.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/testing/ed25519.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/resolution/resolution.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/stores/runtime_resolution/runtime_resolution.hpp"

namespace vellox_razod_agent::state::testing {

// signed_envelope writes this id into the envelope and test_keyring files the public key under it,
// so the two must stay equal for the signature to find its key.
inline constexpr char TEST_KEY_ID[] = "test-resolution-key";
inline constexpr char TEST_KEY_SEED[] =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// The key pair is built once, on the first call, and then shared by reference. Signing and the
// keyring both go through it, so the private and public halves match.
inline const base::testing::Ed25519TestKey& test_key() {
  static const base::testing::Ed25519TestKey key(TEST_KEY_SEED);
  return key;
}

// Holds only the public half of the test key, under the one id that signed_envelope puts in its
// envelopes.
inline resolution::ResolutionKeyring test_keyring() {
  const std::vector<std::pair<std::string, resolution::Ed25519PublicKey>> keys{
      {TEST_KEY_ID, test_key().public_key()}};
  return resolution::ResolutionKeyring::create(keys);
}

// Built on test_keyring, whose single public key belongs to the pair signed_envelope signs with.
// The caller owns the resolver.
inline std::unique_ptr<runtime_resolution::Resolver> test_resolver() {
  return std::make_unique<runtime_resolution::SignedResolutionResolver>(
      runtime_resolution::NoResolutionSource{}, test_keyring(),
      std::make_unique<runtime_resolution::SystemResolutionClock>());
}

// The mode is Auto rather than Direct, so a download recorded with it is not refused by
// Agent::credited when peer, LAN or relay bytes arrive.
inline PullCommand hub_command(std::string repository = "owner/name",
                               Target target = Target::Cache) {
  return PullCommand::huggingface(std::move(repository), "main", Mode::Auto, target);
}

// Gives 64 characters, the length of a SHA-256 in hex. Pass only 0-9 or a-f, and a different one
// for each digest, so that a mix-up between two fields shows as a mismatch.
inline std::string hex_of(char c) { return std::string(64, c); }

// One artifact of one manifest; its origin is one hub file of `file_bytes`.
inline std::pair<transport::TransportPlan, origin::OriginPlan> test_plans(
    const PullCommand& command, std::uint64_t manifest_bytes = 512,
    std::uint64_t file_bytes = 4096) {
  // The same id goes into the manifest path, the transport artifact and the origin file; it is
  // what ties the three together.
  const std::string artifact = hex_of('a');
  // transport_id starts empty because it is computed from the asset and filled in just below.
  transport::TransportAsset manifest{.ordinal = 0,
                                     .kind = transport::AssetKind::ArtifactManifest,
                                     .transport_id = {},
                                     .path = "manifests/" + artifact + ".json",
                                     .bytes = manifest_bytes,
                                     .sha256 = hex_of('b')};
  // Must run before the plan is built: the plan takes a copy of the manifest, so an id set later
  // would not reach it.
  manifest.transport_id = transport::transport_id(manifest);
  // The totals repeat what the lists hold: one asset, and its manifest_bytes, 512 by default.
  // manifest_size in the artifact has to follow the same number.
  transport::TransportPlan plan{.format = std::string(transport::TRANSPORT_PLAN_FORMAT),
                                .version = transport::TRANSPORT_PLAN_VERSION,
                                .revision_id = {},
                                .artifacts = {transport::TransportArtifact{
                                    .id = artifact,
                                    .name = "model",
                                    .kind = transport::TransportArtifactKind::Checkpoint,
                                    .base_artifact = std::nullopt,
                                    .manifest_size = manifest_bytes,
                                    .codec = std::nullopt}},
                                .objects = {},
                                .assets = {manifest},
                                .totals = {.assets = 1, .physical_bytes = manifest_bytes}};
  // Comes after the plan is complete and before the origin plan is built, which copies this id
  // into transport_revision_id.
  plan.revision_id = plan.computed_revision_id();
  // Tied to the transport plan through its revision id and to the command through the repository.
  // The commit is 40 hex characters, the length of a Git SHA-1, and the totals repeat the single
  // file, 4096 bytes by default.
  origin::OriginPlan origin{.format = std::string(origin::ORIGIN_PLAN_FORMAT),
                            .version = origin::ORIGIN_PLAN_VERSION,
                            .origin_plan_id = {},
                            .transport_revision_id = plan.revision_id,
                            .provider = origin::OriginProvider::HuggingFace,
                            .repository = command.source.repository,
                            .resolved_commit = std::string(40, 'c'),
                            .files = {origin::OriginFile{.ordinal = 0,
                                                         .artifact_id = artifact,
                                                         .path = "model.gguf",
                                                         .origin_path = "model.gguf",
                                                         .bytes = file_bytes,
                                                         .sha256 = hex_of('d'),
                                                         .xet_file_id = std::nullopt}},
                            .totals = {.files = 1, .physical_bytes = file_bytes}};
  origin.origin_plan_id = origin.computed_origin_plan_id();
  return {std::move(plan), std::move(origin)};
}

// Whole seconds, with the fraction cut off. It needs the system clock, since a steady clock does
// not count from the Unix epoch.
inline std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The signed envelope for `command` (its request may be changed by the caller before signing
// through `request`), issued at `issued_unix` and valid for an hour.
inline resolution::ResolutionEnvelope signed_envelope(const PullCommand& command,
                                                      std::uint64_t issued_unix = unix_now(),
                                                      const PullCommand* request = nullptr) {
  // The plans follow `command` even when `request` is given. With a command for owner/name and a
  // request for another repository, the payload asks for the other one while its origin plan still
  // names owner/name, which gives a test a mismatch under a valid signature.
  auto [plan, origin] = test_plans(command);
  // The narrowest policy: the origin is the one permitted source, and discovery and seeding are
  // disabled. public_envelope later widens these same fields.
  resolution::DistributionPolicy policy{
      .policy_id = {},
      .distribution_class = resolution::DistributionClass::OriginOnly,
      .publisher_id = "test-publisher",
      .scope_id = std::nullopt,
      .model_card_sha256 = hex_of('e'),
      .module_manifest_sha256 = std::nullopt,
      .runtime_catalog_sha256 = std::nullopt,
      .license_id = "apache-2.0",
      .license_evidence_id = hex_of('f'),
      .gated = false,
      .redistribution = resolution::Redistribution::OriginOnly,
      .permitted_sources = {resolution::AuthorizedSourceClass::Origin},
      .discovery = resolution::DiscoveryScope::Disabled,
      .seeding = resolution::SeedingScope::Disabled,
      .retention = resolution::RetentionScope::PersistentCache,
      .audit = resolution::AuditScope::Standard,
      .allowed_regions = {}};
  // Computed once the other policy fields are set; any later change to them needs this id computed
  // again.
  policy.policy_id = policy.computed_policy_id();
  // The expiry follows issued_unix and not the clock: issued at 1000, it ends at 4600. Passing a
  // time more than an hour back therefore gives an envelope that is expired but correctly signed.
  resolution::ResolutionPayload payload{.resolution_id = {},
                                        .request = request ? *request : command,
                                        .transport = std::move(plan),
                                        .origin = std::move(origin),
                                        .policy = std::move(policy),
                                        .issued_unix = issued_unix,
                                        .expires_unix = issued_unix + 3600};
  // The nested ids are already in place here, so this one is computed over the finished payload.
  payload.resolution_id = payload.computed_resolution_id();
  resolution::ResolutionEnvelope envelope{.format = std::string(resolution::RESOLUTION_FORMAT),
                                          .version = resolution::RESOLUTION_VERSION,
                                          .key_id = TEST_KEY_ID,
                                          .algorithm = resolution::ResolutionAlgorithm::Ed25519,
                                          .payload = std::move(payload),
                                          .signature = {}};
  // Signing comes last, over the envelope with its payload in place and the signature field still
  // empty. A change to the payload after this point calls for a new signature.
  const auto signature = test_key().sign(envelope.signing_bytes());
  envelope.signature = base::base64url_encode(base::ByteView(signature.data(), signature.size()));
  return envelope;
}

// Takes the defaults of signed_envelope: issued now, and with the command itself as the request.
inline runtime_resolution::ResolutionBytes signed_bytes(const PullCommand& command) {
  return {.bytes = signed_envelope(command).canonical_bytes()};
}

// A public checkpoint: its manifest and one object of `payload_bytes`, signed with a public policy
// that permits `sources`.
inline resolution::ResolutionEnvelope public_envelope(
    const PullCommand& command, std::vector<resolution::AuthorizedSourceClass> sources,
    std::uint64_t payload_bytes = 1000) {
  // The envelope arrives already signed, and the edits below make its ids and signature stale.
  // They are renewed from the inside out: asset ids, transport revision, origin plan id, policy
  // id, resolution id, then the signature. Each step uses values from the ones before, so the
  // order matters.
  resolution::ResolutionEnvelope envelope = signed_envelope(command);
  resolution::ResolutionPayload& payload = envelope.payload;
  transport::TransportPlan& plan = payload.transport;
  const std::string object = hex_of('9');
  const std::string directory = "objects/99/" + object + "/";
  // The physical size is the payload plus the 64 bytes of the metadata asset added below: 1000
  // gives 1064.
  plan.objects = {
      {.id = object, .stored_size = payload_bytes, .physical_size = payload_bytes + 64}};
  // Ordinals continue from the manifest's 0 and equal the position in the list;
  // Agent::commit_durable_superframe looks an asset up by its ordinal and refuses it if the two
  // differ.
  plan.assets.push_back({.ordinal = 1,
                         .kind = transport::AssetKind::ObjectMetadata,
                         .transport_id = {},
                         .path = directory + "metadata.json",
                         .bytes = 64,
                         .sha256 = hex_of('1')});
  plan.assets.push_back({.ordinal = 2,
                         .kind = transport::AssetKind::ObjectPayload,
                         .transport_id = {},
                         .path = directory + "payload",
                         .bytes = payload_bytes,
                         .sha256 = hex_of('2')});
  for (transport::TransportAsset& asset : plan.assets) {
    asset.transport_id = transport::transport_id(asset);
  }
  // The sum covers manifest, metadata and payload: 512 + 64 + 1000 = 1576 by default. The 512 is
  // the default manifest_bytes of test_plans and has to change along with it.
  plan.totals = {.assets = 3, .physical_bytes = 512 + 64 + payload_bytes};
  plan.revision_id = plan.computed_revision_id();
  // The origin plan still carries the revision of the smaller plan. It takes the new one first,
  // and its own id is computed after that.
  payload.origin.transport_revision_id = plan.revision_id;
  payload.origin.origin_plan_id = payload.origin.computed_origin_plan_id();
  resolution::DistributionPolicy& policy = payload.policy;
  policy.distribution_class = resolution::DistributionClass::PublicRedistributable;
  policy.redistribution = resolution::Redistribution::Public;
  policy.discovery = resolution::DiscoveryScope::Public;
  policy.seeding = resolution::SeedingScope::Public;
  policy.permitted_sources = std::move(sources);
  policy.policy_id = policy.computed_policy_id();
  payload.resolution_id = payload.computed_resolution_id();
  // Replaces the signature made by signed_envelope, which covered the payload before these edits.
  const auto signature = test_key().sign(envelope.signing_bytes());
  envelope.signature = base::base64url_encode(base::ByteView(signature.data(), signature.size()));
  return envelope;
}

}  // namespace vellox_razod_agent::state::testing
