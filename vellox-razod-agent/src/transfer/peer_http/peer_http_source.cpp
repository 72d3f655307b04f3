/*
 * Fetches assets of one transport plan from a peer over HTTP/1.1, on pinned TLS or plain loopback
 * TCP, and hands the bytes to a sink. Public operations first check their arguments against the
 * plan, then describe one Exchange and pass it to request(), which takes a stream, sends, checks
 * the answer's headers and reads the body. Reads register a cancel flag under their request id,
 * which cancel() and close() set and the body loop polls. The flags, remembered heads and idle
 * streams live in control_ under one mutex, which is not held during network traffic.
 */
#include "vellox-razod-agent/src/transfer/peer_http/peer_http_source.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_documents.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_server.hpp"  // the paths both ends share

namespace vellox_razod_agent::peer_http {
namespace {

using source::SourceError;
using source::SourceFailure;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(SourceError error) { throw SourceFailure(error); }

constexpr std::string_view JSON_MEDIA_TYPE = "application/json";

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A view without ownership: the text has to outlive its use.
base::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A peer that announced it closes the connection after this answer: parking it would only make
// the next request on it fail.
bool keeps_connection(const ResponseHeaders& headers) {
  // No Connection header means the connection stays open, which is the default in HTTP/1.1.
  const auto it = headers.find("connection");
  return it == headers.end() || lower(it->second) != "close";
}

// The source classes that open_tls() accepts. A class added to the enum is refused there until it
// is listed here.
bool tls_class(state::SourceClass c) {
  using S = state::SourceClass;
  return c == S::Peer || c == S::Lan || c == S::OrganizationSeed || c == S::ManagedSeed ||
         c == S::Relay;
}

}  // namespace

// ---- Registration of a running read -------------------------------------------------------------

class PeerHttpSource::Registration {
 public:
  // Makes the flag but does not enter it in the active map. The caller does that next, so that the
  // destructor already stands ready to remove the entry if a later step throws.
  Registration(PeerHttpSource& source, std::string id)
      : source_(source), id_(std::move(id)), flag_(std::make_shared<std::atomic<bool>>(false)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    {
      // Locks directly and not through locked(), which throws when the source is broken, and an
      // exception leaving a destructor would end the program.
      std::lock_guard lock(source_.control_.mutex);
      const auto it = source_.control_.active.find(id_);
      // The id alone does not prove ownership. If read "a" is running and a second "a" is refused,
      // the second registration finds the first one's flag here and leaves the entry in place.
      if (it != source_.control_.active.end() && it->second == flag_) {
        source_.control_.active.erase(it);
      }
    }
    flag_->store(true);
  }

  const std::string& id() const noexcept { return id_; }
  const std::shared_ptr<std::atomic<bool>>& flag() const noexcept { return flag_; }

 private:
  PeerHttpSource& source_;
  std::string id_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// ---- One exchange -------------------------------------------------------------------------------

struct PeerHttpSource::Exchange {
  // Chooses which header checks apply and where the body goes: Buffered collects it in the
  // Response, the other two stream it to the sink.
  enum class Mode : std::uint8_t { Buffered, AssetRange, Superframe };

  std::string_view method;
  std::string path = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  // A view, so the caller keeps the bytes alive until request() returns.
  base::ByteView body = {};
  // Must be set for each exchange: request() reads it without a null check. Calls that cannot be
  // cancelled point it at a local flag that stays false.
  const std::atomic<bool>* cancel = nullptr;
  const source::RequestObserver* observer = nullptr;
  source::ByteSink* sink = nullptr;
  Mode mode = Mode::Buffered;
  // AssetRange: the asset and [start, end).
  const transport::TransportAsset* asset = nullptr;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // Superframe: the payload's size; `body` is the header, which the answer echoes first.
  std::uint64_t payload_bytes = 0;
};

// ---- Construction -------------------------------------------------------------------------------

PeerHttpSource::PeerHttpSource(Endpoint endpoint, std::string capability,
                               const transport::TransportPlan& plan, std::string source_id,
                               state::SourceClass source_class, PeerHttpOptions options)
    : address_(std::move(endpoint.address)),
      tls_(std::move(endpoint.tls)),
      capability_(std::move(capability)),
      revision_id_(plan.revision_id),
      source_id_(std::move(source_id)),
      source_class_(source_class),
      options_(std::move(options)) {
  // Index the plan by transport id. declared() and the superframe checks look assets up here, and
  // both open functions have validated the plan before this runs.
  for (const transport::TransportAsset& asset : plan.assets) {
    assets_.emplace(asset.transport_id, asset);
  }
}

PeerHttpSource::~PeerHttpSource() = default;

namespace {

// Turns the plan's own exception into a SourceError, so that callers of the open functions deal
// with one kind of failure.
void validate_plan(const transport::TransportPlan& plan) {
  try {
    plan.validate();
  } catch (const transport::PlanDocumentFailure&) {
    fail(SourceError::Invalid);
  }
}

}  // namespace

std::shared_ptr<PeerHttpSource> PeerHttpSource::open_tls(
    std::string_view endpoint, std::string capability, base::ByteView certificate_der,
    std::string_view certificate_sha256, const transport::TransportPlan& plan,
    std::string source_id, state::SourceClass source_class, PeerHttpOptions options) {
  // Everything is checked before the object exists and no connection is made here. The first
  // request opens one, so an unreachable peer shows up there and not at opening.
  validate_plan(plan);
  PeerAddress address = parse_tls_endpoint(endpoint);
  validate_bearer_capability(capability);
  // The size is tested first, so an oversized certificate is refused before it is hashed. The
  // digest must be lower-case hex and match the given certificate exactly.
  if (certificate_der.empty() || certificate_der.size() > MAX_CERTIFICATE_DER_BYTES ||
      !transport::document::is_lower_hex(certificate_sha256, 64) ||
      base::sha256_hex(certificate_der) != certificate_sha256) {
    fail(SourceError::Invalid);
  }
  if (!source::is_identifier(source_id) || !tls_class(source_class)) fail(SourceError::Invalid);
  std::shared_ptr<const base::PinnedTlsConfig> tls;
  try {
    // "http/1.1" is the ALPN name of the protocol that request() writes.
    tls = std::make_shared<const base::PinnedTlsConfig>(certificate_der,
                                                        std::vector<std::string>{"http/1.1"});
  } catch (const base::TlsError&) {
    fail(SourceError::Invalid);
  }
  return std::shared_ptr<PeerHttpSource>(
      new PeerHttpSource(Endpoint{std::move(address), std::move(tls)}, std::move(capability), plan,
                         std::move(source_id), source_class, std::move(options)));
}

std::shared_ptr<PeerHttpSource> PeerHttpSource::open_loopback(
    const transport::TransportPlan& plan, std::string_view endpoint, std::string capability,
    std::string source_id, state::SourceClass source_class, PeerHttpOptions options) {
  validate_plan(plan);
  PeerAddress address = parse_loopback_endpoint(endpoint);
  validate_bearer_capability(capability);
  // Local and Directory do not stand for a source reached over HTTP, so they are refused.
  if (!source::is_identifier(source_id) || source_class == state::SourceClass::Local ||
      source_class == state::SourceClass::Directory) {
    fail(SourceError::Invalid);
  }
  // The null TLS configuration is what makes take_stream() open plain TCP.
  return std::shared_ptr<PeerHttpSource>(
      new PeerHttpSource(Endpoint{std::move(address), nullptr}, std::move(capability), plan,
                         std::move(source_id), source_class, std::move(options)));
}

// ---- Control ------------------------------------------------------------------------------------

template <typename Step>
auto PeerHttpSource::locked(Step&& step, bool even_closed) {
  // Runs one step on the control state under the mutex. A step must not call locked() or
  // recycle_stream(), which take the same mutex, and should stay short, since cancel() waits for
  // it too.
  std::lock_guard lock(control_.mutex);
  // Tested before the closed flag and regardless of even_closed, so after a broken step even
  // cancel() and close() fail with Io.
  if (control_.broken) fail(SourceError::Io);
  if (control_.closed && !even_closed) fail(SourceError::Closed);
  try {
    return step();
  } catch (const SourceFailure&) {
    // A SourceFailure is a deliberate refusal and leaves the source usable. A step may therefore
    // throw one only while the state is still whole.
    throw;
  } catch (...) {
    // The state may be half changed: nobody relies on it again.
    control_.broken = true;
    fail(SourceError::Io);
  }
}

// An empty step is enough, because locked() makes the closed and broken checks itself. The answer
// holds for that moment only: a close() may follow at once, so steps that change state go through
// locked() again.
void PeerHttpSource::ensure_open() {
  locked([] {});
}

const transport::TransportAsset& PeerHttpSource::declared(
    const transport::TransportAsset& asset) const {
  // The id must be known and the whole record equal to the plan's. A caller cannot pair a known id
  // with another size or digest.
  const auto it = assets_.find(asset.transport_id);
  if (it == assets_.end() || it->second != asset) fail(SourceError::Invalid);
  return it->second;
}

// Asks the peer once per asset whether its copy has the size and digest of the plan, and remembers
// a good answer until close(). Failures are not remembered, so the next call asks again.
source::SourceHead PeerHttpSource::verified_head(const transport::TransportAsset& asset) {
  // The return type is written out because the lambda returns both nullopt and a head, which do
  // not deduce to one type. The lock ends with this lookup, so two threads may both send a HEAD
  // request, and the later answer replaces an equal one.
  const std::optional<source::SourceHead> cached =
      locked([&]() -> std::optional<source::SourceHead> {
        const auto it = control_.heads.find(asset.transport_id);
        if (it == control_.heads.end()) return std::nullopt;
        return it->second;
      });
  if (cached) return *cached;
  // This request has no id, so neither cancel() nor close() can stop it.
  const std::atomic<bool> nobody_cancels{false};
  Exchange exchange{.method = "HEAD",
                    .path = std::string(OBJECTS_PREFIX) + asset.transport_id,
                    .cancel = &nobody_cancels};
  const Response response = request(exchange);
  if (response.status != 200) fail(map_remote_status(response.status));
  validate_remote_asset_headers(response.headers, asset);
  source::SourceHead head{asset.transport_id, asset.sha256, asset.bytes};
  // If close() came in between, this throws Closed and the cleared map stays empty.
  locked([&] { control_.heads.insert_or_assign(asset.transport_id, head); });
  return head;
}

// ---- Source operations --------------------------------------------------------------------------

source::SourceCapabilities PeerHttpSource::capabilities() {
  ensure_open();
  return {.source_id = source_id_,
          .revision_id = revision_id_,
          .max_probe_assets = PEER_MAX_PROBE_ASSETS,
          .supports_head = true,
          .supports_ranges = true,
          .supports_probe = true,
          .source_class = source_class_};
}

source::SourceHead PeerHttpSource::head(const transport::TransportAsset& asset) {
  ensure_open();
  declared(asset);
  return verified_head(asset);
}

std::uint64_t PeerHttpSource::read_range(const transport::TransportAsset& asset,
                                         std::uint64_t start, std::uint64_t end,
                                         std::string_view request_id, source::ByteSink& sink) {
  ensure_open();
  declared(asset);
  // The range is half open, so end may equal the asset's size and start may equal end.
  if (end < start || end > asset.bytes) fail(SourceError::Invalid);
  // Checks the peer's copy before its bytes are asked for. The first read of an asset thus costs
  // one more round trip, later ones use the remembered head.
  verified_head(asset);
  if (!source::is_identifier(request_id)) fail(SourceError::Invalid);
  Registration registration(*this, std::string(request_id));
  // close() sets its flag under the same mutex. Either it finds this entry and cancels the read,
  // or the entry is refused with Closed, so no read slips past it.
  locked([&] {
    if (!control_.active.emplace(registration.id(), registration.flag()).second) {
      // Not ours to remove: the registration's destructor checks the flag it maps to.
      fail(SourceError::Invalid);
    }
  });
  // Has to come before the Range header is built, whose last byte is end - 1: for start and end 0
  // that would wrap around. An empty read still needs a valid, unused request id.
  if (start == end) return 0;
  // HTTP ranges include their last byte, so [60, 100) becomes "bytes=60-99".
  Exchange exchange{
      .method = "GET",
      .path = std::string(OBJECTS_PREFIX) + asset.transport_id,
      .headers = {{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1)}},
      .cancel = registration.flag().get(),
      .sink = &sink,
      .mode = Exchange::Mode::AssetRange,
      .asset = &asset,
      .start = start,
      .end = end};
  // The response is not needed: the bytes went to the sink and a failure throws. After a failure
  // the sink may already hold part of the range.
  request(exchange);
  return end - start;
}

std::uint64_t PeerHttpSource::read_superframe(const k2k::K2kSuperframe& superframe,
                                              std::string_view request_id, source::ByteSink& sink) {
  // A null observer means nobody is told about the request.
  return read_superframe_inner(superframe, request_id, sink, nullptr);
}

std::uint64_t PeerHttpSource::read_superframe_observed(const k2k::K2kSuperframe& superframe,
                                                       std::string_view request_id,
                                                       source::ByteSink& sink,
                                                       const source::RequestObserver& observer) {
  return read_superframe_inner(superframe, request_id, sink, &observer);
}

std::uint64_t PeerHttpSource::read_superframe_inner(const k2k::K2kSuperframe& superframe,
                                                    std::string_view request_id,
                                                    source::ByteSink& sink,
                                                    const source::RequestObserver* observer) {
  ensure_open();
  if (superframe.revision_id != revision_id_) fail(SourceError::Invalid);
  // Each range has to repeat what the plan says about its asset, start on the alignment and run to
  // the asset's end. A range may skip the beginning of an asset but not its tail.
  for (const k2k::K2kRange& range : superframe.ranges) {
    const auto it = assets_.find(range.transport_id);
    if (it == assets_.end() || range.ordinal != it->second.ordinal ||
        range.sha256 != it->second.sha256 || range.asset_bytes != it->second.bytes ||
        range.start % SUPERFRAME_RANGE_ALIGNMENT != 0 || range.end != range.asset_bytes) {
      fail(SourceError::Invalid);
    }
  }
  // Has to live until request() returns: the exchange only views these bytes, first to send them
  // and then to compare the echo with them.
  base::Bytes header;
  try {
    header = k2k::encode_superframe_header(superframe);
  } catch (const k2k::K2kFailure&) {
    fail(SourceError::Invalid);
  }
  if (!source::is_identifier(request_id)) fail(SourceError::Invalid);
  Registration registration(*this, std::string(request_id));
  // Same entry rule as in read_range(): an id already in use is refused, and the running read
  // keeps its entry.
  locked([&] {
    if (!control_.active.emplace(registration.id(), registration.flag()).second) {
      fail(SourceError::Invalid);
    }
  });
  Exchange exchange{.method = "POST",
                    .path = std::string(SUPERFRAMES_PATH),
                    .headers = {{"Content-Type", std::string(SUPERFRAME_MEDIA_TYPE)}},
                    .body = header,
                    .cancel = registration.flag().get(),
                    .observer = observer,
                    .sink = &sink,
                    .mode = Exchange::Mode::Superframe,
                    .payload_bytes = superframe.total_bytes};
  request(exchange);
  // The payload alone, without the echoed header that precedes it on the wire.
  return superframe.total_bytes;
}

std::vector<bool> PeerHttpSource::probe(std::string_view revision_id,
                                        std::span<const transport::TransportAsset> assets) {
  ensure_open();
  // The limit is tested before anything is allocated for the ids.
  if (revision_id != revision_id_ || assets.size() > MAX_PROBE_IDS) {
    fail(SourceError::Invalid);
  }
  ProbeRequest document{.revision_id = revision_id_, .transport_ids = {}};
  document.transport_ids.reserve(assets.size());
  for (const transport::TransportAsset& asset : assets) {
    // One unknown asset refuses the whole probe before a request is sent.
    declared(asset);
    document.transport_ids.push_back(asset.transport_id);
  }
  const std::optional<std::string> body = canonical_document(document);
  // There is no text if the document would exceed the size limit.
  if (!body) fail(SourceError::Invalid);
  const std::atomic<bool> nobody_cancels{false};
  Exchange exchange{.method = "POST",
                    .path = std::string(PROBE_PATH),
                    .headers = {{"Content-Type", std::string(JSON_MEDIA_TYPE)}},
                    .body = bytes_of(*body),
                    .cancel = &nobody_cancels};
  const Response response = request(exchange);
  const auto type = response.headers.find("content-type");
  if (response.status != 200 || type == response.headers.end() || type->second != JSON_MEDIA_TYPE) {
    fail(map_remote_status(response.status));
  }
  const std::optional<ProbeResponse> answer = parse_probe_response(response.body);
  // The presence list carries no ids: entry i answers for assets[i]. A list of another length
  // could not be matched to the question, so the answer is refused whole.
  if (!answer || answer->format != PROBE_RESPONSE_FORMAT ||
      answer->version != PEER_DOCUMENT_VERSION || answer->revision_id != revision_id_ ||
      answer->presence.size() != assets.size()) {
    fail(SourceError::Integrity);
  }
  return answer->presence;
}

void PeerHttpSource::cancel(std::string_view request_id) {
  if (!source::is_identifier(request_id)) fail(SourceError::Invalid);
  // An id that is not running is ignored, since the read may have ended just before. Setting the
  // flag does not interrupt a blocked read: request() sees it before the next chunk.
  locked(
      [&] {
        const auto it = control_.active.find(request_id);
        if (it != control_.active.end()) it->second->store(true);
      },
      /*even_closed=*/true);
}

void PeerHttpSource::close() {
  // Closed is set in the same step that flags the running reads and empties the idle list. A read
  // that ends later finds it set and cannot park its stream again. A second close() finds nothing
  // left to do.
  std::vector<IdleStream> idle = locked(
      [&] {
        control_.closed = true;
        for (auto& [id, flag] : control_.active) flag->store(true);
        control_.heads.clear();
        return std::exchange(control_.idle, {});
      },
      /*even_closed=*/true);
  // Outside the lock, because shutting a stream down may take time.
  for (IdleStream& parked : idle) parked.stream.shutdown();
}

// ---- The exchange -------------------------------------------------------------------------------

base::ClientStream PeerHttpSource::take_stream() {
  // Takes the stream parked last, which is the most likely to be fresh. Streams past the reuse
  // time are shut down one by one until a usable one turns up or the list is empty. Each pop locks
  // separately, so other threads can go on meanwhile.
  for (;;) {
    std::optional<IdleStream> parked = locked([&]() -> std::optional<IdleStream> {
      if (control_.idle.empty()) return std::nullopt;
      IdleStream top = std::move(control_.idle.back());
      control_.idle.pop_back();
      return top;
    });
    if (!parked) break;
    if (options_.now() - parked->started < PEER_CONNECTION_REUSE) return std::move(parked->stream);
    parked->stream.shutdown();
  }
  // No usable stream is left, so connect anew, with TLS exactly when the source was opened with a
  // configuration.
  try {
    if (tls_) {
      return base::ClientStream::connect_tls(address_.ip, address_.port, tls_,
                                             PEER_STREAM_TIMEOUTS);
    }
    return base::ClientStream::connect_tcp(address_.ip, address_.port, PEER_STREAM_TIMEOUTS);
  } catch (const std::system_error& e) {
    fail(classify_stream_failure(e));
  } catch (const base::TlsError&) {
    fail(SourceError::Invalid);  // the TLS client connection cannot be created
  }
}

// Parks a stream for the next request or shuts it down. The response must have been read to its
// end, or the leftover bytes would be taken for the start of the next answer.
void PeerHttpSource::recycle_stream(base::ClientStream stream, Clock::time_point started) {
  {
    // Not through locked(): a closed or broken source is no error here, since the answer has
    // already arrived in full, and the stream is simply not kept.
    std::lock_guard lock(control_.mutex);
    if (!control_.broken && !control_.closed && options_.now() - started < PEER_CONNECTION_REUSE &&
        control_.idle.size() < MAX_IDLE_PEER_CONNECTIONS) {
      control_.idle.push_back(IdleStream{std::move(stream), started});
      return;
    }
  }
  stream.shutdown();
}

// Sends one request and reads its answer. Only a stream whose answer was complete goes back to the
// idle list. Each failure throws and drops the stream, because its position in the conversation is
// no longer known.
PeerHttpSource::Response PeerHttpSource::request(const Exchange& exchange) {
  if (exchange.cancel->load()) fail(SourceError::Cancelled);
  // The head, checked whole before a connection is taken.
  std::string head;
  head.reserve(256 + exchange.body.size());
  head.append(exchange.method).append(" ").append(exchange.path).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(address_.authority).append("\r\n");
  head.append("Authorization: Bearer ").append(capability_).append("\r\n");
  head.append("Connection: keep-alive\r\n");
  // The head is raw text in which a line break ends a header, so names and values are checked
  // before they are appended.
  for (const auto& [name, value] : exchange.headers) {
    if (!is_header_name(name) || !is_header_value(value)) fail(SourceError::Invalid);
    head.append(name).append(": ").append(value).append("\r\n");
  }
  // Written for GET and HEAD too, with 0. The empty line ends the head.
  head.append("Content-Length: ").append(std::to_string(exchange.body.size())).append("\r\n\r\n");
  const bool is_head = exchange.method == "HEAD";
  // HEAD has no body, so it must be Buffered and have no sink. Otherwise a sink is required
  // exactly when the mode is not Buffered: an AssetRange without one compares false with false and
  // is refused.
  if (is_head ? exchange.sink != nullptr || exchange.mode != Exchange::Mode::Buffered
              : (exchange.sink != nullptr) == (exchange.mode == Exchange::Mode::Buffered)) {
    fail(SourceError::Invalid);  // a mode that does not fit the request
  }

  base::ClientStream stream = take_stream();
  // The reuse time counts from here, so a long transfer uses part of it up.
  const Clock::time_point started = options_.now();
  // Called once a connection is at hand and before the first byte is sent. It stands outside the
  // try, so an exception from the observer reaches the caller unchanged.
  if (exchange.observer != nullptr && *exchange.observer) (*exchange.observer)();
  try {
    // Head and body go out in one write.
    head.append(reinterpret_cast<const char*>(exchange.body.data()), exchange.body.size());
    stream.write_all(bytes_of(head));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer_http_io_failed phase=request_send%s\n",
                 describe_stream_failure(e).c_str());
    fail(classify_stream_failure(e));
  }

  ResponseReader reader(stream);
  ResponseHead head_read = read_response_head(reader);
  Response response;
  response.status = head_read.status;
  response.headers = std::move(head_read.headers);
  const std::optional<std::uint64_t> content_length = head_read.content_length;

  base::ByteView expected_prefix;
  // Status and headers are settled here, before the body is read, so nothing of a refused answer
  // reaches the sink.
  switch (exchange.mode) {
    case Exchange::Mode::Buffered:
      // An answer to HEAD may state the asset's length but carries no body. Reading on would wait
      // for bytes that do not come.
      if (is_head) {
        if (keeps_connection(response.headers)) recycle_stream(std::move(stream), started);
        return response;
      }
      // Comes before the reserve below, so the peer's stated length cannot make this side allocate
      // more than the limit.
      if (*content_length > MAX_BUFFERED_BODY_BYTES) fail(SourceError::Integrity);
      break;
    case Exchange::Mode::AssetRange:
      // A 200 would carry the asset from its first byte, which is the wrong place for a range that
      // starts later.
      if (response.status != 206) fail(map_remote_status(response.status));
      validate_remote_asset_headers(response.headers, *exchange.asset,
                                    std::pair{exchange.start, exchange.end});
      break;
    case Exchange::Mode::Superframe: {
      const std::uint64_t header_bytes = exchange.body.size();
      // Keeps the sum below from wrapping. With a header of 100 bytes and a payload of UINT64_MAX
      // - 50 it would come out as 49, and a tiny answer would fit.
      if (exchange.payload_bytes > UINT64_MAX - header_bytes) fail(SourceError::Integrity);
      if (response.status != 200 || *content_length != header_bytes + exchange.payload_bytes) {
        fail(map_remote_status(response.status));
      }
      const auto type = response.headers.find("content-type");
      // The peer states the digest of the header it answers. Comparing it here catches an answer
      // to another superframe before its body is read.
      const auto digest = response.headers.find("x-k2k-header-sha256");
      if (type == response.headers.end() || type->second != SUPERFRAME_MEDIA_TYPE ||
          digest == response.headers.end() || digest->second != base::sha256_hex(exchange.body)) {
        fail(SourceError::Io);
      }
      expected_prefix = exchange.body;
      break;
    }
  }

  // A short answer gets a buffer of its own size. An empty body gives an empty buffer, and the
  // loop below does not run.
  std::vector<std::uint8_t> chunk(
      static_cast<std::size_t>(std::min<std::uint64_t>(CLIENT_BODY_CHUNK_BYTES, *content_length)));
  if (exchange.sink == nullptr) response.body.reserve(static_cast<std::size_t>(*content_length));
  std::uint64_t received = 0;
  std::size_t prefix_matched = 0;
  while (received < *content_length) {
    // Polled once per chunk, so a cancel takes effect after the read in progress. The stream is
    // shut down because the rest of the body is still on its way.
    if (exchange.cancel->load()) {
      stream.shutdown();
      fail(SourceError::Cancelled);
    }
    // Asks for no more than the body has left. With a chunk of 100 and a body of 150 the requests
    // are 100 and then 50, if the reads come back full.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), *content_length - received));
    std::size_t got = 0;
    try {
      got = reader.read_some(std::span(chunk.data(), want));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "peer_http_io_failed phase=response_read wire_bytes=%llu%s\n",
                   static_cast<unsigned long long>(received), describe_stream_failure(e).c_str());
      fail(classify_stream_failure(e));
    }
    if (got == 0) fail(SourceError::Integrity);  // the peer closed before the whole body
    std::size_t offset = 0;
    // The echoed header may arrive split over several reads. With a header of 10 bytes and reads
    // of 6 and 8, the first is compared whole and leaves no payload, the second has 4 bytes
    // compared and 4 passed on.
    if (prefix_matched < expected_prefix.size()) {
      offset = std::min(got, expected_prefix.size() - prefix_matched);
      if (!std::equal(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(offset),
                      expected_prefix.begin() + static_cast<std::ptrdiff_t>(prefix_matched))) {
        fail(SourceError::Integrity);
      }
      prefix_matched += offset;
    }
    const base::ByteView payload(chunk.data() + offset, got - offset);
    if (exchange.sink != nullptr) {
      // Kept apart from the read above, so the log tells a failing destination from a failing
      // peer.
      try {
        if (!payload.empty()) exchange.sink->write_all(payload);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "peer_http_io_failed phase=destination_write wire_bytes=%llu%s\n",
                     static_cast<unsigned long long>(received), describe_stream_failure(e).c_str());
        fail(SourceError::Io);
      }
    } else {
      response.body.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    }
    // Counts header and payload alike and grows after the chunk is delivered, so the logged
    // wire_bytes leaves out the chunk that failed.
    received += got;
  }
  if (prefix_matched < expected_prefix.size()) fail(SourceError::Integrity);
  // The whole body has been consumed here, so the next answer on this stream starts at its first
  // byte.
  if (keeps_connection(response.headers)) recycle_stream(std::move(stream), started);
  return response;
}

}  // namespace vellox_razod_agent::peer_http
