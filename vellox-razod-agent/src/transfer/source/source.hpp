// A transfer source: a place other than an origin from which the background transfer worker reads
// the bytes of a planned download (a peer over the peer HTTP API, a renewing public peer, the AI
// public relay, the public model store, the module relay). Sources are held as shared objects and
// used by several threads at once; every operation blocks until it is done and fails with a
// SourceFailure carrying one of the seven SourceError values, nothing more. A read that fails may
// already have written part of its bytes to the sink: the caller discards or re-verifies them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/transfer/source/transfer_errors.hpp"

namespace vellox_razod_agent::k2k {
struct K2kSuperframe;
}  // namespace vellox_razod_agent::k2k

namespace vellox_razod_agent::source {

// Source ids and request ids: 1 to 200 bytes, the first an ASCII letter or digit, every byte an
// ASCII letter, digit, '-', '.', ':' or '_'.
inline constexpr std::size_t MAX_IDENTIFIER_BYTES = 200;
bool is_identifier(std::string_view text) noexcept;

// The verified description of one asset on a source.
struct SourceHead {
  std::string transport_id;
  std::string sha256;  // of the whole asset, 64 lower-case hex digits
  std::uint64_t bytes = 0;

  friend bool operator==(const SourceHead&, const SourceHead&) = default;
};

// What a source offers for one transport plan.
struct SourceCapabilities {
  std::string source_id;
  std::string revision_id;
  std::uint64_t max_probe_assets = 0;  // the most assets one probe should carry
  bool supports_head = false;
  bool supports_ranges = false;
  bool supports_probe = false;
  state::SourceClass source_class = state::SourceClass::Peer;

  friend bool operator==(const SourceCapabilities&, const SourceCapabilities&) = default;
};

// Where a read puts its bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes the whole of `bytes` or throws (std::system_error for an I/O error).
  virtual void write_all(base::ByteView bytes) = 0;
};

// A sink over a callable, for callers that keep their state in a closure.
class CallbackSink final : public ByteSink {
 public:
  explicit CallbackSink(std::function<void(base::ByteView)> write) : write_(std::move(write)) {}
  void write_all(base::ByteView bytes) override { write_(bytes); }

 private:
  std::function<void(base::ByteView)> write_;
};

// Runs once, just before a request goes out.
using RequestObserver = std::function<void()>;

// Every operation may be called from several threads at once; cancel and close normally come
// from another thread than the one blocked in a read, which notices between its network reads.
class Source {
 public:
  virtual ~Source() = default;

  virtual std::string source_id() const = 0;
  virtual state::SourceClass source_class() const = 0;
  virtual SourceCapabilities capabilities() = 0;
  // One answer per asset, in the order given (true: the source holds it).
  virtual std::vector<bool> probe(std::string_view revision_id,
                                  std::span<const transport::TransportAsset> assets) = 0;
  virtual SourceHead head(const transport::TransportAsset& asset) = 0;
  // Writes exactly the bytes [start, end) of the asset to the sink, in order, and returns
  // end - start. The read is registered under `request_id` while it runs, so cancel reaches it.
  virtual std::uint64_t read_range(const transport::TransportAsset& asset, std::uint64_t start,
                                   std::uint64_t end, std::string_view request_id,
                                   ByteSink& sink) = 0;

  // False, unless the source reads superframes.
  virtual bool supports_k2k_superframes() const;
  // Writes the superframe's payload (its ranges' bytes, in header order, not the header) and
  // returns its total_bytes. By default: Invalid, without touching the sink.
  virtual std::uint64_t read_superframe(const k2k::K2kSuperframe& superframe,
                                        std::string_view request_id, ByteSink& sink);
  // As read_superframe, calling `observer` exactly once when the request is about to go out. By
  // default: the observer, then read_superframe.
  virtual std::uint64_t read_superframe_observed(const k2k::K2kSuperframe& superframe,
                                                 std::string_view request_id, ByteSink& sink,
                                                 const RequestObserver& observer);

  // Asks the read registered under `request_id` to stop (it then fails with Cancelled). An id no
  // read uses succeeds and does nothing.
  virtual void cancel(std::string_view request_id) = 0;
  // Every later network operation fails with Closed, every registered read is cancelled and the
  // connections are released. Cannot be undone; closing again succeeds.
  virtual void close() = 0;

 protected:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
};

using SharedSource = std::shared_ptr<Source>;

}  // namespace vellox_razod_agent::source
