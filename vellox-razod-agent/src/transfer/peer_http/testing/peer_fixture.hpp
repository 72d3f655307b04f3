// Tests only: a small served model (a valid transport plan over bytes held in memory), a source
// that serves it with seams for failures, slow reads and short or long writes, a settable ticket
// clock, and signed peer tickets for it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_server.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::peer_http::testing {

using resolution::testing::h;
using resolution::testing::ISSUED;

inline std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator() & 0xff);
  return out;
}

// One checkpoint artifact whose manifest is `manifest_bytes` long and one object per payload
// size (metadata of 1 byte more per object). Assets in plan order; content by transport id.
struct ServedModel {
  transport::TransportPlan plan;
  std::map<std::string, std::string, std::less<>> content;

  // Finds the asset at position index among those of this kind. The count drops only on a kind
  // match: with index 1 the first match is passed over and the second is returned. Too large an
  // index throws.
  const transport::TransportAsset& asset(transport::AssetKind kind, std::size_t index = 0) const {
    for (const auto& asset : plan.assets) {
      if (asset.kind == kind && index-- == 0) return asset;
    }
    throw std::out_of_range("no such asset");
  }
  // The index follows plan order, which sorts by path and so by hashed id. payload(0) is therefore
  // not necessarily the object made from payload_sizes[0].
  const transport::TransportAsset& payload(std::size_t index = 0) const {
    return asset(transport::AssetKind::ObjectPayload, index);
  }
  const transport::TransportAsset& manifest() const {
    return asset(transport::AssetKind::ArtifactManifest);
  }
};

// Builds the assets first, then sorts and numbers them, sums the totals, refreshes the plan and
// only then fills content. With with_content false the stated sizes remain but the bytes are
// empty, so very large objects cost no memory.
inline ServedModel make_served_model(std::vector<std::uint64_t> payload_sizes,
                                     std::uint64_t manifest_bytes = 10, bool with_content = true) {
  using namespace transport;
  ServedModel model;
  TransportPlan& plan = model.plan;
  plan.format = std::string(TRANSPORT_PLAN_FORMAT);
  plan.version = TRANSPORT_PLAN_VERSION;
  const std::string artifact = h("artifact");
  plan.artifacts = {{.id = artifact,
                     .name = "model",
                     .kind = TransportArtifactKind::Checkpoint,
                     .base_artifact = std::nullopt,
                     .manifest_size = manifest_bytes,
                     .codec = std::nullopt}};
  std::map<std::string, std::string> by_path;
  std::uint32_t seed = 1;
  const auto add = [&](AssetKind kind, std::string path, std::uint64_t bytes) {
    // Each asset takes the next seed, so two payloads of equal size are drawn from different
    // sequences: the manifest takes seed 1, the first object's metadata 2 and its payload 3.
    std::string data = with_content ? random_bytes(bytes, seed++) : std::string();
    plan.assets.push_back(
        {.ordinal = 0,
         .kind = kind,
         .transport_id = {},
         .path = path,
         .bytes = bytes,
         .sha256 = with_content ? base::sha256_hex(base::as_bytes(data)) : h(path)});
    // Held by path for now, since the transport ids are still empty. The move comes after the
    // digest has been taken from data.
    by_path[path] = std::move(data);
  };
  add(AssetKind::ArtifactManifest, "manifests/" + artifact + ".json", manifest_bytes);
  for (std::size_t i = 0; i < payload_sizes.size(); ++i) {
    const std::string id = h("object-" + std::to_string(i));
    const std::string directory = "objects/" + id.substr(0, 2) + "/" + id + "/";
    plan.objects.push_back(
        {.id = id, .stored_size = payload_sizes[i], .physical_size = payload_sizes[i] + i + 1});
    add(AssetKind::ObjectMetadata, directory + "metadata.json", i + 1);
    add(AssetKind::ObjectPayload, directory + "payload", payload_sizes[i]);
  }
  std::sort(plan.objects.begin(), plan.objects.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  std::sort(plan.assets.begin(), plan.assets.end(), [](const auto& a, const auto& b) {
    return std::pair(a.kind, a.path) < std::pair(b.kind, b.path);
  });
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < plan.assets.size(); ++i) {
    // Ordinals are given after the sort, so they match positions in the plan. Payloads of 100 and
    // 200 with a 10-byte manifest total 10 + 1 + 100 + 2 + 200 = 313.
    plan.assets[i].ordinal = i;
    total += plan.assets[i].bytes;
  }
  plan.totals = {.assets = plan.assets.size(), .physical_bytes = total};
  resolution::testing::refresh(plan);
  for (const auto& asset : plan.assets) model.content[asset.transport_id] = by_path[asset.path];
  return model;
}

// MemorySource reports this id and TicketSpec uses it by default, so a default ticket names the
// source that serves it.
inline const std::string PEER_SOURCE_ID = "peer:" + h("serving-node");

// Serves a ServedModel. Seams: `fail_with` makes every operation fail; `head_bytes_delta` skews
// the head; `write_delta` writes that many bytes more (positive) or fewer (negative) than asked;
// `throw_after` throws a non-source error after that many bytes; `hold_reads` parks every read
// before its first byte until released.
class MemorySource final : public source::Source {
 public:
  explicit MemorySource(const ServedModel& model) : model_(model) {}

  std::string source_id() const override { return PEER_SOURCE_ID; }
  state::SourceClass source_class() const override { return source_class_; }
  source::SourceCapabilities capabilities() override {
    gate();
    return {.source_id = PEER_SOURCE_ID,
            .revision_id = capabilities_revision_.value_or(model_.plan.revision_id),
            .max_probe_assets = 128,
            .supports_head = true,
            .supports_ranges = true,
            .supports_probe = true,
            .source_class = source_class_};
  }
  std::vector<bool> probe(std::string_view,
                          std::span<const transport::TransportAsset> assets) override {
    gate();
    std::lock_guard lock(mutex_);
    probes.emplace_back();
    for (const auto& asset : assets) probes.back().push_back(asset.transport_id);
    if (probe_answer) return *probe_answer;
    return std::vector<bool>(assets.size(), true);
  }
  source::SourceHead head(const transport::TransportAsset& asset) override {
    gate();
    heads.fetch_add(1);
    // A negative delta works through unsigned wraparound: -1 becomes the largest 64-bit value, and
    // adding it to 100 gives 99.
    return {.transport_id = asset.transport_id,
            .sha256 = asset.sha256,
            .bytes = asset.bytes + static_cast<std::uint64_t>(head_bytes_delta)};
  }
  std::uint64_t read_range(const transport::TransportAsset& asset, std::uint64_t start,
                           std::uint64_t end, std::string_view request_id,
                           source::ByteSink& sink) override {
    gate();
    {
      std::unique_lock lock(mutex_);
      request_ids.emplace_back(request_id);
      // The count rises and wait_parked is woken before this read waits. When hold_reads is false
      // the wait ends at once and the count falls again under the same lock, so wait_parked does
      // not see reads that were never held.
      ++active_reads;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_reads || closed; });
      --active_reads;
      if (closed) throw source::SourceFailure(source::SourceError::Cancelled);
    }
    const std::string& data = model_.content.at(asset.transport_id);
    // A write_delta of -3 on the range 0 to 10 stops at 7.
    std::uint64_t stop = end;
    if (write_delta < 0) stop -= static_cast<std::uint64_t>(-write_delta);
    std::uint64_t at = start;
    while (at < stop) {
      if (closed) throw source::SourceFailure(source::SourceError::Cancelled);
      // Checked once per chunk of up to 65536 bytes, so the throw comes at the first chunk border
      // at or past throw_after: with 100 on a longer range, after 65536 bytes. With 0 nothing is
      // written. A range that ends first finishes normally.
      if (throw_after && at - start >= *throw_after) throw std::logic_error("source broke");
      const std::uint64_t take = std::min<std::uint64_t>(stop - at, 65536);
      sink.write_all(base::as_bytes(std::string_view(data).substr(at, take)));
      at += take;
    }
    if (write_delta > 0) sink.write_all(base::as_bytes(std::string(write_delta, 'x')));
    // Reports the asked length whatever write_delta did, so the difference shows only in what the
    // sink received.
    return end - start;
  }
  void cancel(std::string_view) override {}
  void close() override {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a read about to park cannot miss the wakeup. Parked reads then
    // fail as Cancelled, and a running one stops before its next chunk.
    closed = true;
    closes.fetch_add(1);
    changed_.notify_all();
  }

  void release_reads() {
    std::lock_guard lock(mutex_);
    hold_reads = false;
    changed_.notify_all();
  }
  // Waits until `count` reads are parked.
  bool wait_parked(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return active_reads >= count; });
  }
  std::vector<std::string> seen_request_ids() {
    std::lock_guard lock(mutex_);
    return request_ids;
  }

  // The seams are plain fields: set them before other threads use the source, and lift hold_reads
  // through release_reads, which locks and wakes the readers.
  std::optional<source::SourceError> fail_with;
  std::optional<std::vector<bool>> probe_answer;
  std::optional<std::string> capabilities_revision_;
  state::SourceClass source_class_ = state::SourceClass::Peer;
  std::int64_t head_bytes_delta = 0;
  std::int64_t write_delta = 0;
  std::optional<std::uint64_t> throw_after;
  bool hold_reads = false;

  // One entry per probe call, each the ids asked for. Appended under the lock but open to tests,
  // so read it when no probe can be running.
  std::vector<std::vector<std::string>> probes;
  std::atomic<int> heads{0};
  std::atomic<int> closes{0};
  std::atomic<bool> closed{false};

 private:
  // Runs first in capabilities, probe, head and read_range, so a call failed here is not counted
  // or recorded.
  void gate() {
    if (fail_with) throw source::SourceFailure(*fail_with);
  }

  const ServedModel& model_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> request_ids;
  int active_reads = 0;
};

class TestClock final : public PeerTicketClock {
 public:
  std::uint64_t now_unix() const override {
    if (broken) throw std::runtime_error("no clock");
    return now.load();
  }
  // Starts at the issue time of a default ticket, which expires 120 seconds later. Atomic so that
  // a test can move it while another thread reads it.
  std::atomic<std::uint64_t> now{ISSUED};
  std::atomic<bool> broken{false};
};

inline const std::string TICKET_ISSUER = "coordinator.vellox.test";

// Defaults take source id, issuer and signing key from this fixture; endpoint, revision_id and
// transport_ids start empty and are the test's to fill.
struct TicketSpec {
  std::string endpoint;
  std::string revision_id;
  std::vector<std::string> transport_ids;  // sorted here
  std::vector<peer_ticket::PeerTicketOperation> operations = {
      peer_ticket::PeerTicketOperation::Probe, peer_ticket::PeerTicketOperation::Read};
  std::uint64_t byte_quota = 1ull << 30;
  std::uint64_t issued_unix = ISSUED;
  std::uint64_t lifetime = 120;
  std::string issuer = TICKET_ISSUER;
  std::string source_id = PEER_SOURCE_ID;
  std::string audience = h("requesting-node");
  std::string nonce_seed = "nonce";
  // The signer; the tests' resolution key when null.
  const base::testing::Ed25519TestKey* key = nullptr;
  std::string key_id = std::string(resolution::testing::TEST_KEY_ID);
};

// "Bearer " and the base64url of the signed ticket's canonical bytes.
inline std::string ticket_authorization(TicketSpec spec) {
  using namespace peer_ticket;
  std::sort(spec.transport_ids.begin(), spec.transport_ids.end());
  PeerTicketPayload payload;
  payload.format = PEER_TICKET_PAYLOAD_FORMAT;
  payload.version = 1;
  payload.issuer = spec.issuer;
  payload.source_id = spec.source_id;
  payload.audience = spec.audience;
  payload.revision_id = spec.revision_id;
  payload.endpoint = spec.endpoint;
  payload.operations = spec.operations;
  payload.transport_ids = spec.transport_ids;
  payload.byte_quota = spec.byte_quota;
  payload.issued_unix = spec.issued_unix;
  payload.expires_unix = spec.issued_unix + spec.lifetime;
  payload.nonce = h(spec.nonce_seed).substr(0, 32);
  // Computed after the other payload fields are set, since the id is derived from them; a field
  // changed later would no longer match it.
  payload.ticket_id = payload.computed_ticket_id();
  PeerTicketEnvelope envelope;
  envelope.format = PEER_TICKET_FORMAT;
  envelope.version = 1;
  envelope.key_id = spec.key_id;
  envelope.payload = std::move(payload);
  const base::testing::Ed25519TestKey& key =
      spec.key != nullptr ? *spec.key : resolution::testing::test_key();
  // The signature needs the key id and payload in place, and the canonical bytes below need the
  // signature, so this order is fixed.
  envelope.signature = base::base64url_encode(key.sign(base::as_bytes(envelope.signing_bytes())));
  return "Bearer " + base::base64url_encode(base::as_bytes(envelope.canonical_bytes()));
}

// Pairs the default key_id with the default signer, so tickets from an unchanged TicketSpec can be
// checked against this map.
inline std::map<std::string, peer_ticket::Ed25519PublicKey> test_ticket_keys() {
  return {{std::string(resolution::testing::TEST_KEY_ID),
           resolution::testing::test_key().public_key()}};
}

inline std::vector<std::string> all_ids(const ServedModel& model) {
  std::vector<std::string> ids;
  for (const auto& asset : model.plan.assets) ids.push_back(asset.transport_id);
  return ids;
}

}  // namespace vellox_razod_agent::peer_http::testing
