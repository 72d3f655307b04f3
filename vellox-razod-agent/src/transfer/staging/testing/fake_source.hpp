// A transfer source for staging tests: serves the bytes of a transport plan's assets from memory
// and misbehaves on request (fails after a number of bytes, flips a byte, delivers too few or too
// many, announces another size). Counts its calls. Tests only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::staging::testing {

class FakeSource final : public source::Source {
 public:
  explicit FakeSource(std::map<std::string, std::string> bytes) : bytes_(std::move(bytes)) {}

  // Misbehaviour, applied to the stream of a read (a range read or a whole superframe payload).
  std::optional<std::uint64_t> fail_after;  // bytes delivered before the failure
  source::SourceError failure = source::SourceError::Stalled;
  std::optional<std::uint64_t> flip_at;  // stream offset of a changed byte
  std::uint64_t short_by = 0;            // bytes left out at the end, reporting success
  std::uint64_t extra = 0;               // bytes added at the end
  std::optional<std::uint64_t> announced_bytes;
  bool head_fails = false;

  std::atomic<int> heads{0};
  std::atomic<int> reads{0};
  std::atomic<int> observed{0};

  std::string source_id() const override { return "fake-source"; }
  state::SourceClass source_class() const override { return state::SourceClass::Peer; }
  source::SourceCapabilities capabilities() override { return {}; }
  std::vector<bool> probe(std::string_view,
                          std::span<const transport::TransportAsset> assets) override {
    return std::vector<bool>(assets.size(), true);
  }
  source::SourceHead head(const transport::TransportAsset& asset) override {
    ++heads;
    if (head_fails) throw source::SourceFailure(source::SourceError::Missing);
    return {.transport_id = asset.transport_id,
            .sha256 = asset.sha256,
            .bytes = announced_bytes.value_or(asset.bytes)};
  }
  std::uint64_t read_range(const transport::TransportAsset& asset, std::uint64_t start,
                           std::uint64_t end, std::string_view, source::ByteSink& sink) override {
    ++reads;
    return stream(bytes_.at(asset.transport_id).substr(start, end - start), sink);
  }
  bool supports_k2k_superframes() const override { return true; }
  std::uint64_t read_superframe(const k2k::K2kSuperframe& superframe, std::string_view,
                                source::ByteSink& sink) override {
    ++reads;
    std::string payload;
    for (const k2k::K2kRange& range : superframe.ranges) {
      payload += bytes_.at(range.transport_id).substr(range.start, range.end - range.start);
    }
    return stream(payload, sink);
  }
  std::uint64_t read_superframe_observed(const k2k::K2kSuperframe& superframe,
                                         std::string_view request_id, source::ByteSink& sink,
                                         const source::RequestObserver& observer) override {
    ++observed;
    observer();
    return read_superframe(superframe, request_id, sink);
  }
  void cancel(std::string_view) override {}
  void close() override {}

 private:
  std::uint64_t stream(std::string payload, source::ByteSink& sink) {
    if (flip_at && *flip_at < payload.size()) payload[*flip_at] ^= 0x5a;
    payload.append(extra, 'x');
    const std::uint64_t reported = payload.size() - extra;
    payload.resize(payload.size() - std::min<std::uint64_t>(short_by, payload.size()));
    std::uint64_t limit = fail_after.value_or(payload.size());
    limit = std::min<std::uint64_t>(limit, payload.size());
    // Pieces of 64 KiB, as a peer connection delivers them.
    for (std::uint64_t at = 0; at < limit; at += 65536) {
      const std::uint64_t n = std::min<std::uint64_t>(65536, limit - at);
      try {
        sink.write_all(base::as_bytes(std::string_view(payload).substr(at, n)));
      } catch (const std::system_error&) {
        throw source::SourceFailure(source::SourceError::Io);
      }
    }
    if (fail_after) throw source::SourceFailure(failure);
    return short_by > 0 ? reported - short_by : reported;
  }

  std::map<std::string, std::string> bytes_;
};

}  // namespace vellox_razod_agent::staging::testing
