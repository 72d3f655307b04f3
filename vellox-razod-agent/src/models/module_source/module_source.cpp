/*
 * Offers a pull's bytes through the module relay when the pull qualifies, and adapts an origin
 * adapter to the Source interface for that purpose. When the relay conditions hold, build wraps a
 * relay adapter in a ModuleRelaySource and returns a graph around it; otherwise it falls back to
 * the lab graph builder. In the source, an asset is first matched against the stored plan, then
 * the adapter is called inside mapped, which turns adapter failures into source failures. The
 * bound peer identity is the shared state, kept under a reader-writer lock, and it must be bound
 * before build for the relay to be chosen.
 */
#include "vellox-razod-agent/src/models/module_source/module_source.hpp"

#include <algorithm>
#include <mutex>

#include "vellox-razod-agent/src/documents/origin/origin.hpp"

namespace vellox_razod_agent::module_source {

namespace {

using origin_transfer::OriginAdapterError;
using origin_transfer::OriginAdapterFailure;
using source::SourceError;
using source::SourceFailure;

// Marked noreturn so that mapped needs no return value after its catch block.
[[noreturn]] void fail(SourceError error) { throw SourceFailure(error); }

// Takes exactly 64 characters from 0-9 and a-f. One upper-case digit is enough to refuse, which
// lets bind_local_peer compare identities as plain text.
bool is_lower_hex_64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Runs one adapter call and rethrows its OriginAdapterFailure as the matching SourceFailure. Other
// exception types pass through unchanged, so the callers' own plan checks can stay outside it.
template <typename F>
auto mapped(F&& f) {
  try {
    return f();
  } catch (const OriginAdapterFailure& failure) {
    fail(source_error_of(failure.error()));
  }
}

// The adapter writes into the source's sink.
class SinkWriter final : public origin_transfer::ByteWriter {
 public:
  explicit SinkWriter(source::ByteSink& sink) : sink_(sink) {}
  void write_all(base::ByteView data) override { sink_.write_all(data); }

 private:
  source::ByteSink& sink_;
};

}  // namespace

SourceError source_error_of(OriginAdapterError error) noexcept {
  switch (error) {
    case OriginAdapterError::Invalid:
    case OriginAdapterError::Unauthorized:
      return SourceError::Invalid;
    case OriginAdapterError::Closed:
      return SourceError::Closed;
    case OriginAdapterError::Cancelled:
      return SourceError::Cancelled;
    case OriginAdapterError::Stalled:
      return SourceError::Stalled;
    case OriginAdapterError::Missing:
      return SourceError::Missing;
    case OriginAdapterError::Integrity:
      return SourceError::Integrity;
    case OriginAdapterError::Storage:
    case OriginAdapterError::Io:
      return SourceError::Io;
  }
  // Reached only by a value outside the enumerators, since each of those returns above.
  return SourceError::Io;
}

ModuleRelaySource::ModuleRelaySource(std::string source_id, transport::TransportPlan transport,
                                     std::shared_ptr<origin_transfer::OriginAdapter> adapter)
    : source_id_(std::move(source_id)),
      transport_(std::move(transport)),
      adapter_(std::move(adapter)) {}

origin::OriginFile ModuleRelaySource::file(const transport::TransportAsset& asset) const {
  const auto found = std::find_if(
      transport_.assets.begin(), transport_.assets.end(),
      [&asset](const transport::TransportAsset& candidate) {
        return candidate.ordinal == asset.ordinal && candidate.kind == asset.kind &&
               candidate.transport_id == asset.transport_id && candidate.path == asset.path &&
               candidate.bytes == asset.bytes && candidate.sha256 == asset.sha256;
      });
  // The match is a check only: the fields below come from the asset, which by now equals a plan
  // entry in all the members compared. The artifacts test has to precede the front() call below.
  if (found == transport_.assets.end() || transport_.artifacts.empty()) fail(SourceError::Invalid);
  origin::OriginFile file;
  file.ordinal = asset.ordinal;
  file.artifact_id = transport_.artifacts.front().id;
  file.path = asset.path;
  file.origin_path = asset.transport_id;
  file.bytes = asset.bytes;
  file.sha256 = asset.sha256;
  return file;
}

source::SourceCapabilities ModuleRelaySource::capabilities() {
  // The adapter's answer is dropped; the call is made for its failure, so that a closed adapter is
  // reported instead of the fixed capabilities below.
  mapped([this] { return adapter_->capabilities(); });
  return {source_id_, transport_.revision_id, 3, true, true, true, state::SourceClass::Relay};
}

std::vector<bool> ModuleRelaySource::probe(std::string_view revision_id,
                                           std::span<const transport::TransportAsset> assets) {
  // Three is the limit that capabilities reports. A fourth asset or another revision fails the
  // whole probe before any head is sent.
  if (revision_id != transport_.revision_id || assets.size() > 3) fail(SourceError::Invalid);
  std::vector<bool> present;
  for (const transport::TransportAsset& asset : assets) {
    try {
      head(asset);
      present.push_back(true);
    } catch (const SourceFailure& failure) {
      const SourceError error = failure.code();
      // These three errors count as absence of this one asset, so a Missing on the second of two
      // gives {true, false}. Others, such as Invalid, Integrity or Closed, end the probe and
      // discard the answers gathered so far.
      if (error != SourceError::Stalled && error != SourceError::Missing &&
          error != SourceError::Io) {
        throw;
      }
      present.push_back(false);
    }
  }
  return present;
}

source::SourceHead ModuleRelaySource::head(const transport::TransportAsset& asset) {
  const origin::OriginFile origin_file = file(asset);
  const auto head = mapped([&] { return adapter_->head(origin_file); });
  if (head.bytes != asset.bytes || head.sha256 != asset.sha256) fail(SourceError::Integrity);
  return {asset.transport_id, asset.sha256, head.bytes};
}

std::uint64_t ModuleRelaySource::read_range(const transport::TransportAsset& asset,
                                            std::uint64_t start, std::uint64_t end,
                                            std::string_view request_id, source::ByteSink& sink) {
  const origin::OriginFile origin_file = file(asset);
  // The writer lives on this stack frame and refers to the caller's sink, so both are usable only
  // while the read below runs.
  SinkWriter writer(sink);
  return mapped([&] { return adapter_->read_range(origin_file, start, end, request_id, writer); });
}

void ModuleRelaySource::cancel(std::string_view request_id) {
  mapped([&] {
    adapter_->cancel(request_id);
    return 0;
  });
}

void ModuleRelaySource::close() {
  mapped([&] {
    adapter_->close();
    return 0;
  });
}

void QuarnModuleSourceGraph::bind_local_peer(std::string peer_id) {
  if (!is_lower_hex_64(peer_id))
    throw discovery::DiscoveryFailure(discovery::DiscoveryError::Source);
  const std::unique_lock lock(mutex_);
  // The first identity wins for the life of the graph. Test and store happen under one exclusive
  // lock, so two threads binding different identities cannot both succeed.
  if (!local_peer_) {
    local_peer_ = std::move(peer_id);
    return;
  }
  if (*local_peer_ != peer_id) throw discovery::DiscoveryFailure(discovery::DiscoveryError::Source);
}

discovery::SourceGraph QuarnModuleSourceGraph::build(const state::PullCommand& command,
                                                     const transport::TransportPlan& plan,
                                                     const origin::OriginPlan& origin_plan) const {
  std::optional<std::string> local_peer;
  {
    // The identity is copied out so that the lock is not held while the adapter and the graph are
    // built.
    const std::shared_lock lock(mutex_);
    local_peer = local_peer_;
  }
  // All the conditions must hold together. An automatic shared-module pull made before an identity
  // is bound therefore still takes the branch without the relay, and a later build can choose
  // differently.
  const bool relay = command.mode == state::Mode::Auto && state::module_command(command) &&
                     origin::module_origin(origin_plan, plan) &&
                     origin::shared_module_transport(origin_plan, plan) && local_peer.has_value();
  if (!relay) {
    return discovery::build_lab_source_graph(plan, origin_plan, std::nullopt, {},
                                             command.mode == state::Mode::Direct, 0);
  }
  std::shared_ptr<huggingface_http::HuggingFaceHttpAdapter> adapter;
  try {
    adapter = huggingface_http::HuggingFaceHttpAdapter::quarn_module_relay(
        settings_, origin_plan.repository, origin_plan.resolved_commit, *local_peer);
  } catch (const OriginAdapterFailure&) {
    // Callers of build are promised DiscoveryFailure, so an adapter that cannot be set up must not
    // leak its own exception type.
    throw discovery::DiscoveryFailure(discovery::DiscoveryError::Source);
  }
  auto source = std::make_shared<ModuleRelaySource>(
      std::string(MODULE_RELAY_SOURCE_PREFIX) + origin_plan.resolved_commit, plan,
      std::move(adapter));
  return discovery::module_relay_graph(plan, origin_plan, std::move(source));
}

}  // namespace vellox_razod_agent::module_source
