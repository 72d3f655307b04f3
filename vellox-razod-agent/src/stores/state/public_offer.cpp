// The public model offer to peers, its generation marker and the relay permission of a download,
// each decided by the signed resolution stored with the download and the public plan bound.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vellox-razod-agent/src/stores/state/agent.hpp"

namespace vellox_razod_agent::state {
namespace {

// Caps how many stored downloads one offer call loads; with six completed models, the two oldest
// are not looked at even if all four newer ones are turned down.
constexpr std::size_t OFFER_CANDIDATES = 4;
constexpr std::size_t MAX_PUBLIC_FILES = 128;
constexpr std::size_t MAX_PUBLIC_ASSETS = 2048;
constexpr std::size_t MAX_PUBLIC_OBJECTS = 1023;
constexpr std::uint64_t MAX_PUBLIC_ASSET_BYTES = 8388608;
constexpr std::uint64_t MAX_PUBLIC_METADATA_BYTES = 65536;
constexpr std::size_t MAX_PUBLIC_PATH_BYTES = 1024;
constexpr std::string_view PUBLIC_SCOPE_PREFIX = "public:";

// An exact membership test on the policy inside the envelope, so an empty source list permits
// nothing.
bool permits(const resolution::ResolutionEnvelope& envelope,
             resolution::AuthorizedSourceClass source) {
  const auto& sources = envelope.payload.policy.permitted_sources;
  return std::find(sources.begin(), sources.end(), source) != sources.end();
}

// Adapts validators that report by throwing to a yes or no answer. Exceptions not derived from
// std::exception still pass through to the caller.
template <class F>
bool holds(F&& check) {
  try {
    check();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Both the offer and the relay check end here, so a change to a limit affects both. Any mismatch
// yields false, and cheap field comparisons run before the validators.
bool native_public_plan_bounded(const PullCommand& command, const transport::TransportPlan& plan,
                                const origin::OriginPlan& origin, const ResolvedPull& resolved) {
  if (command.mode != Mode::Auto || command.target != Target::Model ||
      command.source.provider != "huggingface" || command.source.repository != origin.repository) {
    return false;
  }
  if (!command.validate() || !holds([&] { plan.validate(); }) ||
      !holds([&] { origin.validate_against(plan); })) {
    return false;
  }
  if (origin.provider != origin::OriginProvider::HuggingFace || origin.files.empty() ||
      origin.files.size() > MAX_PUBLIC_FILES) {
    return false;
  }
  // Ties the resolved pull to both plans: its logical size must match the origin total and its
  // physical size the transport total. A pull that reused even one local byte is refused.
  if (resolved.resolved_revision != origin.resolved_commit ||
      resolved.transport_revision != plan.revision_id || !holds([&] { resolved.validate(); }) ||
      resolved.logical_bytes != origin.totals.physical_bytes ||
      resolved.physical_bytes != plan.totals.physical_bytes || resolved.local_reused_bytes != 0 ||
      resolved.assets != plan.assets.size()) {
    return false;
  }
  const std::string_view scope = resolved.policy_scope;
  // The prefix test must come first: it guarantees that substr starts within the string. A scope
  // passes as "public:" followed by lowercase hex, checked against a length of 64.
  if (!scope.starts_with(PUBLIC_SCOPE_PREFIX) ||
      !is_lower_hex(scope.substr(PUBLIC_SCOPE_PREFIX.size()), 64)) {
    return false;
  }
  // Exactly one artifact is required, which also makes the front() call below valid.
  if (plan.artifacts.size() != 1) return false;
  const transport::TransportArtifact& artifact = plan.artifacts.front();
  if (artifact.kind != transport::TransportArtifactKind::Checkpoint || artifact.base_artifact ||
      artifact.codec || artifact.manifest_size > MAX_PUBLIC_METADATA_BYTES ||
      plan.assets.size() > MAX_PUBLIC_ASSETS || plan.objects.empty() ||
      plan.objects.size() > MAX_PUBLIC_OBJECTS) {
    return false;
  }
  // Payload objects may use the full asset limit, while other kinds are held to the metadata
  // limit. An asset of 100000 bytes passes as ObjectPayload and fails as anything else; zero bytes
  // fails for both.
  return std::all_of(plan.assets.begin(), plan.assets.end(), [](const auto& asset) {
    return asset.bytes >= 1 && asset.bytes <= MAX_PUBLIC_ASSET_BYTES &&
           asset.path.size() <= MAX_PUBLIC_PATH_BYTES &&
           (asset.kind == transport::AssetKind::ObjectPayload ||
            asset.bytes <= MAX_PUBLIC_METADATA_BYTES);
  });
}

// Tries candidates from newest to oldest and returns the first that passes every check, recording
// its id in offered_. When none passes, offered_ is cleared, so an earlier offer does not linger.
std::optional<PublicModelOffer> Agent::public_model_offer(const repository::Admission& admission) {
  std::vector<const DownloadRecord*> candidates;
  for (const auto& [id, record] : records_) {
    if (record.status == DownloadStatus::Completed && record.target == Target::Model) {
      candidates.push_back(&record);
    }
  }
  // Newest first, with the larger id winning equal creation times. public_model_generation uses
  // the same order, so keep the two in step.
  std::sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) {
    return std::tie(a->created_at, a->id) > std::tie(b->created_at, b->id);
  });
  if (candidates.size() > OFFER_CANDIDATES) candidates.resize(OFFER_CANDIDATES);
  for (const DownloadRecord* candidate : candidates) {
    std::optional<repository::StoredDownload> stored;
    try {
      stored = repository_.get_admitted(candidate->id, admission);
    } catch (const repository::RepositoryFailure& failure) {
      fail(repository::agent_error(failure.error()));
    }
    if (!stored) continue;
    // A download that no longer validates is passed over in favour of an older one, whereas a
    // repository failure or an absent signed resolution goes to fail.
    if (!holds([&] { validate_materialized_model_plan(*resolver_, *stored); })) continue;
    if (!stored->signed_resolution) fail(AgentError::StateCorrupt);
    const resolution::ResolutionEnvelope& envelope = *stored->signed_resolution;
    if (!permits(envelope, resolution::AuthorizedSourceClass::Peer)) continue;
    const resolution::ResolutionPayload& payload = envelope.payload;
    if (!native_public_plan_bounded(payload.request, payload.transport, payload.origin,
                                    envelope.resolved_pull())) {
      continue;
    }
    offered_ = candidate->id;
    return PublicModelOffer{.command = payload.request,
                            .transport_plan = payload.transport,
                            .origin_plan = payload.origin};
  }
  offered_.reset();
  return std::nullopt;
}

// Returns the id of the download that public_model_offer would try first, without checking whether
// it may be offered. A newly completed model therefore changes the value even when the offer stays
// with an older one.
std::optional<std::string> Agent::public_model_generation() const {
  const DownloadRecord* newest = nullptr;
  for (const auto& [id, record] : records_) {
    if (record.status != DownloadStatus::Completed || record.target != Target::Model) continue;
    if (newest == nullptr ||
        std::tie(record.created_at, record.id) > std::tie(newest->created_at, newest->id)) {
      newest = &record;
    }
  }
  if (newest == nullptr) return std::nullopt;
  return newest->id;
}

bool Agent::permits_model_relay(std::string_view id, const PullCommand& command,
                                const transport::TransportPlan& plan,
                                const origin::OriginPlan& origin) {
  std::optional<repository::StoredDownload> stored;
  try {
    stored = repository_.get(id);
  } catch (const repository::RepositoryFailure& failure) {
    fail(repository::agent_error(failure.error()));
  }
  if (!stored) fail(AgentError::DownloadNotFound);
  // Here an absent signed resolution simply means no permission, unlike in public_model_offer;
  // only an unknown id is an error.
  if (!stored->signed_resolution) return false;
  const resolution::ResolutionEnvelope& envelope = *stored->signed_resolution;
  const resolution::ResolutionPayload& payload = envelope.payload;
  // The caller's command and plans must equal the signed ones, so permission granted for one plan
  // cannot be used for another under the same id.
  if (!(payload.request == command) || !(payload.transport == plan) ||
      !(payload.origin == origin)) {
    return false;
  }
  if (!permits(envelope, resolution::AuthorizedSourceClass::Relay)) return false;
  return native_public_plan_bounded(command, plan, origin, envelope.resolved_pull());
}

}  // namespace vellox_razod_agent::state
