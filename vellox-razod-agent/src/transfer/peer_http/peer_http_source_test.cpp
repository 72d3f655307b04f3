/*
 * Checks the peer source against servers running in the same process, one speaking TLS and one
 * plain HTTP. A served model supplies the plan and the true bytes, the fake peer answers from it,
 * and a twist may alter an honest answer before it is sent. The tests then compare the failure
 * code, the bytes that reached the sink, and the peer's record of requests and connections. That
 * record matters as much as the result: it shows whether a connection was reused, a head asked
 * twice, or a refused call kept off the network.
 */
#include "vellox-razod-agent/src/transfer/peer_http/peer_http_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/loopback_http.hpp"
#include "base/testing/waits.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/testing/fake_peer.hpp"

namespace vellox_razod_agent::peer_http {
namespace {

using namespace std::chrono_literals;
using source::SourceError;
using source::SourceFailure;
using testing::FakePeer;
using testing::FakeReply;
using testing::SeenRequest;
using testing::ServedModel;
using transport::TransportAsset;

// The letter c is a lower-case hex digit, so 64 of them meet the 64-digit form that open_tls
// accepts for a capability.
const std::string CAPABILITY(64, 'c');

// Keeps the plan's order, so index 0 and 1 in the tests are the first and second payload the plan
// declares. The plan holds assets of other kinds too, which is why tests that probe everything
// pass served.plan.assets instead.
std::vector<TransportAsset> payloads_of(const ServedModel& served) {
  std::vector<TransportAsset> out;
  for (const TransportAsset& asset : served.plan.assets) {
    if (asset.kind == transport::AssetKind::ObjectPayload) out.push_back(asset);
  }
  return out;
}
constexpr std::size_t MIB = 1048576;

// Turns a thrown SourceFailure into its code and a normal return into nullopt, so one EXPECT_EQ
// covers both outcomes. Any other exception type is not caught here and fails the test, which also
// holds the source to its promise that failures are SourceFailure.
template <typename F>
std::optional<SourceError> failure_of(F&& f) {
  try {
    f();
    return std::nullopt;
  } catch (const SourceFailure& e) {
    return e.code();
  }
}

// Collects what the source delivers, in order and across calls: a sink passed to several reads
// holds their bytes end to end.
class StringSink final : public source::ByteSink {
 public:
  void write_all(base::ByteView bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Runs after the append, on the thread doing the read, so whoever is signalled through it can
    // count on at least one chunk having been stored.
    if (on_write) on_write();
  }
  std::string text;
  std::function<void()> on_write;
};

// Pins the certificate the peer itself presents, so the handshake succeeds unless a test changes
// the peer. Opening makes no connection, and a connection counted by the peer therefore comes from
// a later call.
std::shared_ptr<PeerHttpSource> open(const FakePeer& peer, const ServedModel& served,
                                     PeerHttpOptions options = {}) {
  return PeerHttpSource::open_tls(peer.endpoint(), CAPABILITY, peer.certificate().certificate_der,
                                  peer.certificate().certificate_sha256, served.plan, "peer-a",
                                  state::SourceClass::Peer, std::move(options));
}

// Whole assets from a 1 MiB-aligned start, as the planner asks them.
k2k::K2kSuperframe superframe_of(
    const ServedModel& served, const std::vector<std::pair<TransportAsset, std::uint64_t>>& parts) {
  // The ranges keep the order of parts, which is also the order in which their bytes are expected
  // in the sink. Callers must pass starts that are multiples of 1 MiB, since nothing here checks
  // them.
  k2k::K2kSuperframe frame{.revision_id = served.plan.revision_id, .sequence = 3, .ranges = {}};
  for (const auto& [asset, start] : parts) {
    frame.ranges.push_back({.transport_id = asset.transport_id,
                            .sha256 = asset.sha256,
                            .ordinal = asset.ordinal,
                            .asset_bytes = asset.bytes,
                            .start = start,
                            .end = asset.bytes});
    // Counts payload bytes alone, without the encoded header. An asset of 3 MiB + 17 bytes read
    // from 1 MiB adds 2 MiB + 17.
    frame.total_bytes += asset.bytes - start;
  }
  return frame;
}

TEST(PeerHttpSource, ReadsProbesAndSuperframesOverOneKeptConnection) {
  // The 17 extra bytes leave each payload ending off a MiB boundary, so the superframe below has
  // to carry a short tail in the middle as well as at the end.
  const ServedModel served = testing::make_served_model({3 * MIB + 17, 3 * MIB + 17});
  FakePeer peer(served);
  const auto source = open(peer, served);
  const auto payloads = payloads_of(served);

  const source::SourceCapabilities caps = source->capabilities();
  EXPECT_EQ(caps, (source::SourceCapabilities{.source_id = "peer-a",
                                              .revision_id = served.plan.revision_id,
                                              .max_probe_assets = 128,
                                              .supports_head = true,
                                              .supports_ranges = true,
                                              .supports_probe = true,
                                              .source_class = state::SourceClass::Peer}));
  EXPECT_TRUE(source->supports_k2k_superframes());

  EXPECT_EQ(source->probe(served.plan.revision_id, served.plan.assets),
            std::vector<bool>(served.plan.assets.size(), true));
  EXPECT_EQ(source->head(payloads[0]),
            (source::SourceHead{payloads[0].transport_id, payloads[0].sha256, payloads[0].bytes}));

  StringSink range;
  EXPECT_EQ(source->read_range(payloads[0], 5, MIB + 9, "read-1", range), MIB + 4);
  EXPECT_EQ(range.text, served.content.at(payloads[0].transport_id).substr(5, MIB + 4));

  // The first part gives 2 MiB + 17 bytes and the second 3 MiB + 17, so total_bytes is 5 MiB + 34,
  // or 5,242,914.
  const k2k::K2kSuperframe frame = superframe_of(served, {{payloads[0], MIB}, {payloads[1], 0}});
  StringSink payload;
  int observed = 0;
  std::size_t requests_when_observed = 0;
  EXPECT_EQ(source->read_superframe_observed(frame, "frame-1", payload,
                                             [&] {
                                               ++observed;
                                               requests_when_observed = peer.requests().size();
                                             }),
            frame.total_bytes);
  // The peer's answer starts with an echo of the superframe header. The sink must receive none of
  // it, just the two payload parts joined in range order.
  EXPECT_EQ(payload.text, served.content.at(payloads[0].transport_id).substr(MIB) +
                              served.content.at(payloads[1].transport_id));
  EXPECT_EQ(observed, 1);

  // One connection for everything; the head was asked once (the range read reused it; a
  // superframe needs none) and the observer ran just before the superframe request went out.
  const std::vector<SeenRequest> seen = peer.requests();
  EXPECT_EQ(peer.connections(), 1);
  ASSERT_EQ(seen.size(), 4u);
  // The three requests seen at that moment are the probe, the HEAD and the range GET; the
  // superframe request is the fourth.
  EXPECT_EQ(requests_when_observed, 3u);
  EXPECT_EQ(seen[1].method, "HEAD");
  // The call's end is exclusive but the HTTP Range header's is inclusive: 5 to 1,048,576 + 9 =
  // 1,048,585 becomes bytes=5-1048584. Comparing the whole head as one string also fixes the order
  // of the headers and rules out extra ones.
  EXPECT_EQ(seen[2].head, "GET /razod/v1/objects/" + payloads[0].transport_id +
                              " HTTP/1.1\r\nHost: " + source->authority() +
                              "\r\nAuthorization: Bearer " + CAPABILITY +
                              "\r\nConnection: keep-alive\r\nRange: bytes=5-1048584\r\n"
                              "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[3].headers.at("content-type"), "application/vnd.vellox.k2k-superframe-v1");
  // The request body is exactly the encoded header, so encoding the same frame again must give the
  // same bytes.
  const base::Bytes header = k2k::encode_superframe_header(frame);
  EXPECT_EQ(seen[3].body, std::string(header.begin(), header.end()));
}

TEST(PeerHttpSource, KeptConnectionsAgeOutAfterFourSeconds) {
  const ServedModel served = testing::make_served_model({1000});
  FakePeer peer(served);
  // Shared ownership lets the test move the clock while the source keeps its own copy of the
  // lambda. The value counts seconds, and no real waiting takes place.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto source =
      open(peer, served, {.now = [now] {
             return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load()));
           }});
  const TransportAsset asset = payloads_of(served)[0];
  StringSink sink;
  source->read_range(asset, 0, 10, "r", sink);  // HEAD and GET on one connection
  *now += 3;
  // The clock reads 3, which is within 4 s of the last request, so the connection is reused. This
  // request then becomes the one its age is counted from.
  source->read_range(asset, 10, 20, "r", sink);
  EXPECT_EQ(peer.connections(), 1);
  *now += 5;
  // The clock reads 8 and the last request started at 3. Five seconds is past the limit of 4, so
  // the kept connection is passed over and a second one is made.
  source->read_range(asset, 20, 30, "r", sink);
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(sink.text, served.content.at(asset.transport_id).substr(0, 30));
}

// Replaces the first `from` in the answer with `to`.
FakeReply edited(FakeReply reply, const std::string& from, const std::string& to) {
  // When the text is not found the answer goes out unchanged, and a test expecting a failure then
  // fails because none comes. The Content-Length is not recomputed, so an edit that changes the
  // size of the body must also deal with that header.
  const std::size_t at = reply.bytes.find(from);
  if (at != std::string::npos) reply.bytes.replace(at, from.size(), to);
  return reply;
}

// Each case spoils one aspect of the answer to a ranged GET and names the code the caller must
// see. The distinction matters to callers: Integrity means the answer contradicts the plan or the
// protocol, while Stalled, Missing, Invalid and Io lead elsewhere.
TEST(PeerHttpSource, EachMisbehaviourOfAPeerMapsToItsError) {
  const ServedModel served = testing::make_served_model({2 * MIB});
  const TransportAsset asset = payloads_of(served)[0];
  const std::string head_end = "\r\n\r\n";
  using Twist = FakePeer::Twist;
  // Alters answers to GET alone. The HEAD that precedes the read and the probe that follows it
  // stay honest, so the failure can come from nothing but the twisted GET.
  auto on_get = [](std::function<FakeReply(FakeReply)> change) -> Twist {
    return [change](const SeenRequest& request, FakeReply honest) {
      return request.method == "GET" ? change(std::move(honest)) : honest;
    };
  };
  auto status = [&](int code) {
    return on_get([code](FakeReply) { return FakePeer::error(code, "refused"); });
  };
  struct Case {
    const char* name;
    Twist twist;
    SourceError error;
  };
  const std::vector<Case> cases = {
      {"a body that ends early", on_get([](FakeReply r) {
         // The Content-Length still promises the 100 bytes that were cut. Closing lets the client
         // see the end of the stream; with the connection left open it would wait out the 2 s read
         // limit and report a stall instead.
         r.bytes.resize(r.bytes.size() - 100);
         r.close = true;
         return r;
       }),
       SourceError::Integrity},
      {"a content-range that does not match", on_get([&](FakeReply r) {
         // The total after the slash goes from 2097152 to 2097153 while the range itself stays
         // right, so the total must be compared with the plan's size as well.
         return edited(r, "/" + std::to_string(asset.bytes), "/" + std::to_string(asset.bytes + 1));
       }),
       SourceError::Integrity},
      {"another digest", on_get([&](FakeReply r) {
         return edited(r, "X-Content-Sha256: " + asset.sha256,
                       "X-Content-Sha256: " + std::string(64, '0'));
       }),
       SourceError::Integrity},
      {"200 for a range", on_get([](FakeReply r) { return edited(r, "206 X", "200 X"); }),
       SourceError::Io},
      {"HTTP/1.0", on_get([](FakeReply r) { return edited(r, "HTTP/1.1", "HTTP/1.0"); }),
       SourceError::Integrity},
      {"a two-digit status", on_get([](FakeReply r) { return edited(r, "206 X", "20 X"); }),
       SourceError::Integrity},
      {"a length given twice", on_get([](FakeReply r) {
         // The added name is in lower case, so the duplicate is noticed only if header names are
         // compared without regard to case.
         return edited(r, "Content-Length:", "content-length: 1\r\nContent-Length:");
       }),
       SourceError::Integrity},
      {"a chunked body", on_get([](FakeReply r) {
         return edited(r, "Accept-Ranges", "Transfer-Encoding: chunked\r\nAccept-Ranges");
       }),
       SourceError::Integrity},
      {"a line ended by a bare line feed", on_get([](FakeReply r) {
         return edited(r, "Accept-Ranges: bytes\r\n", "Accept-Ranges: bytes\n");
       }),
       SourceError::Integrity},
      {"a header without a colon", on_get([](FakeReply r) {
         return edited(r, "\r\nAccept-Ranges", "\r\nbroken\r\nAccept-Ranges");
       }),
       SourceError::Integrity},
      {"a header line of 8,191 bytes and CR LF", on_get([](FakeReply r) {
         // "X-Pad: " takes 7 bytes, so the padding brings the line to 8,191 bytes before its CR
         // LF, one more than the longest line accepted in the last part of this test.
         return edited(r, "\r\nAccept-Ranges",
                       "\r\nX-Pad: " + std::string(8191 - 7, 'p') + "\r\nAccept-Ranges");
       }),
       SourceError::Integrity},
      {"a head above 64 KiB", on_get([](FakeReply r) {
         // Each line has 9 + 8,000 + 2 = 8,011 bytes and so passes the limit on a single line.
         // Nine of them make 72,099 bytes, above the 65,536 allowed for the whole head, so it is
         // the total that is refused.
         std::string pad;
         for (int i = 0; i < 9; ++i)
           pad += "X-Pad-" + std::to_string(i) + ": " + std::string(8000, 'p') + "\r\n";
         return edited(r, "Accept-Ranges", pad + "Accept-Ranges");
       }),
       SourceError::Integrity},
      {"404", status(404), SourceError::Missing},
      {"416", status(416), SourceError::Integrity},
      {"504", status(504), SourceError::Stalled},
      {"401", status(401), SourceError::Invalid},
      {"500", status(500), SourceError::Io},
      {"a stall past the read limit", on_get([&](FakeReply r) {
         // Lets the full head and 1,000 body bytes through, then goes silent for 2.6 s. That
         // outlasts the 2 s read limit, so the stall strikes in the middle of the body, after the
         // headers were accepted.
         r.pause_after = r.bytes.find(head_end) + 4 + 1000;
         r.pause = 2600ms;
         return r;
       }),
       SourceError::Stalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(served, c.twist);
    const auto source = open(peer, served);
    StringSink sink;
    EXPECT_EQ(failure_of([&] { source->read_range(asset, 0, asset.bytes, "read", sink); }),
              c.error);
    // A failed exchange never leaves its connection for the next request.
    const int before = peer.connections();
    // The probe must succeed: a failed read spoils its connection but not the source.
    EXPECT_EQ(failure_of([&] { source->probe(served.plan.revision_id, served.plan.assets); }),
              std::nullopt);
    // Exactly one more connection shows that the old one was dropped. This covers well-formed
    // refusals such as 404 too, not just broken answers.
    EXPECT_EQ(peer.connections(), before + 1);
  }

  // The longest header line that fits (8,190 bytes and CR LF) passes.
  FakePeer roomy(served, on_get([](FakeReply r) {
                   return edited(r, "\r\nAccept-Ranges",
                                 "\r\nX-Pad: " + std::string(8190 - 7, 'p') + "\r\nAccept-Ranges");
                 }));
  StringSink sink;
  EXPECT_EQ(open(roomy, served)->read_range(asset, 0, 10, "read", sink), 10u);
}

TEST(PeerHttpSource, IoFailuresLeaveOneDiagnosticLineEach) {
  const ServedModel served = testing::make_served_model({100000});
  const TransportAsset asset = payloads_of(served)[0];
  FakePeer peer(served, [](const SeenRequest& request, FakeReply honest) {
    // A read of 0 to 1 asks for bytes=0-0, so the twist hits the second read and leaves the first,
    // which asks for the whole asset, to fail in the sink.
    if (request.method == "GET" && request.headers.at("range") == "bytes=0-0") {
      honest.pause_after = 10;  // "HTTP/1.1 2", then silence past the read limit
      honest.pause = 2600ms;
    }
    return honest;
  });
  const auto source = open(peer, served);
  // Stands in for a destination that fails on its first write. The source must turn the sink's
  // system_error into its own Io failure and not let it escape.
  class FullDisk final : public source::ByteSink {
   public:
    void write_all(base::ByteView) override {
      throw std::system_error(ENOSPC, std::generic_category(), "no space");
    }
  } full;
  ::testing::internal::CaptureStderr();
  const auto written = failure_of([&] { source->read_range(asset, 0, asset.bytes, "a", full); });
  StringSink sink;
  const auto stalled = failure_of([&] { source->read_range(asset, 0, 1, "b", sink); });
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, SourceError::Io);
  EXPECT_EQ(stalled, SourceError::Stalled);
  // The whole of standard error is compared, so the successful HEAD must print nothing and each
  // failure just one line. The numbers 28 and 11 are Linux's ENOSPC and EAGAIN; the second is how
  // a read that ran out of time shows up. No bytes are counted for the failed write, hence
  // wire_bytes=0.
  EXPECT_EQ(lines,
            "peer_http_io_failed phase=destination_write wire_bytes=0 kind=StorageFull "
            "os_error=Some(28)\n"
            "peer_http_io_failed phase=response_headers line_bytes=10 kind=WouldBlock "
            "os_error=Some(11)\n");
}

TEST(PeerHttpSource, ConnectionsThePeerTurnsAwayOrCannotProveAreRefused) {
  const ServedModel served = testing::make_served_model({1000});
  const TransportAsset asset = payloads_of(served)[0];
  {
    // A server with no room closes before the handshake: try again later, not a broken source.
    FakePeer full(served);
    full.refuse_connections(true);
    EXPECT_EQ(failure_of([&] { open(full, served)->head(asset); }), SourceError::Stalled);
  }
  {
    // A server that is not the pinned one.
    FakePeer impostor(served);
    // This certificate names the same address the peer listens on, so the address check cannot be
    // the reason for the refusal; the pin has to be.
    const base::SelfSignedCertificate pinned = base::make_self_signed_certificate("127.0.0.1");
    const auto source = PeerHttpSource::open_tls(impostor.endpoint(), CAPABILITY,
                                                 pinned.certificate_der, pinned.certificate_sha256,
                                                 served.plan, "peer-a", state::SourceClass::Peer);
    EXPECT_EQ(failure_of([&] { source->head(asset); }), SourceError::Io);
    // No request may arrive, because a request carries the capability in its Authorization header
    // and the peer has not proved who it is.
    EXPECT_TRUE(impostor.requests().empty());
  }
  {
    // The pinned certificate, but for another address.
    FakePeer elsewhere(served, {}, "127.0.0.9");
    // Here open pins this peer's own certificate, so the pin matches and the refusal must come
    // from the IP address check.
    EXPECT_EQ(failure_of([&] { open(elsewhere, served)->head(asset); }), SourceError::Io);
    EXPECT_TRUE(elsewhere.requests().empty());
  }
}

TEST(PeerHttpSource, SuperframeAnswersMustEchoTheHeaderSent) {
  const ServedModel served = testing::make_served_model({MIB + 5, MIB + 5});
  const auto payloads = payloads_of(served);
  // The parts are MIB + 5 bytes and the last 5 bytes of the second payload, so total_bytes is
  // 1,048,586.
  const k2k::K2kSuperframe frame = superframe_of(served, {{payloads[0], 0}, {payloads[1], MIB}});
  auto on_post = [](std::function<FakeReply(FakeReply)> change) -> FakePeer::Twist {
    return [change](const SeenRequest& request, FakeReply honest) {
      return request.target == "/k2k/v1/superframes" ? change(std::move(honest)) : honest;
    };
  };
  struct Case {
    const char* name;
    FakePeer::Twist twist;
    SourceError error;
  };
  for (const Case& c : std::vector<Case>{
           {"another header echoed", on_post([](FakeReply r) {
              // The search lands on the blank line before the body; adding 4 reaches the K of the
              // echoed header and 20 more a byte inside it. Flipping one bit keeps the length
              // right, so only a comparison of the contents can notice.
              r.bytes[r.bytes.find("\r\n\r\nK2SF") + 4 + 20] ^= 1;
              return r;
            }),
            SourceError::Integrity},
           {"a wrong header digest", on_post([](FakeReply r) {
              const std::size_t at = r.bytes.find("Sha256: ") + 8;
              // Swaps the first digit for a different one that is still valid hex, so the digest
              // is well formed but wrong.
              r.bytes[at] = r.bytes[at] == '0' ? '1' : '0';
              return r;
            }),
            SourceError::Io},
           {"another media type", on_post([](FakeReply r) {
              return edited(r, "vnd.vellox.k2k-superframe-v1", "octet-stream");
            }),
            SourceError::Io},
           {"a length without the header", on_post([&](FakeReply r) {
              // An honest answer announces the 284 bytes of the echoed header plus the payload:
              // 284 + 1,048,586 = 1,048,870. The twist announces the payload alone.
              return edited(r, "Content-Length: " + std::to_string(frame.total_bytes + 284),
                            "Content-Length: " + std::to_string(frame.total_bytes));
            }),
            SourceError::Io},
           {"409", on_post([](FakeReply) { return FakePeer::error(409, "conflict"); }),
            SourceError::Integrity},
       }) {
    SCOPED_TRACE(c.name);
    FakePeer peer(served, c.twist);
    StringSink sink;
    EXPECT_EQ(failure_of([&] { open(peer, served)->read_superframe(frame, "frame", sink); }),
              c.error);
  }
  // Guards the 284 written into the length case above. If the header for two ranges changed size,
  // that edit would no longer find its text.
  ASSERT_EQ(k2k::superframe_header_length(2), 284u);
}

TEST(PeerHttpSource, ProbeAnswersMustMatchTheQuestion) {
  const ServedModel served = testing::make_served_model({1000});
  auto on_probe = [](std::function<FakeReply(FakeReply)> change) -> FakePeer::Twist {
    return [change](const SeenRequest& request, FakeReply honest) {
      return request.target == "/razod/v1/probe" ? change(std::move(honest)) : honest;
    };
  };
  struct Case {
    const char* name;
    FakePeer::Twist twist;
    SourceError error;
  };
  for (const Case& c : std::vector<Case>{
           {"one presence too few", on_probe([](FakeReply r) {
              r = edited(r, "\"presence\":[true,", "\"presence\":[");
              return edited(r, "Content-Length: 1", "Content-Length: ");  // length minus five
            }),
            SourceError::Integrity},
           {"another content type", on_probe([](FakeReply r) {
              // The altered type begins with the right one, so a check by prefix would let it
              // pass.
              return edited(r, "application/json", "application/jsonl");
            }),
            SourceError::Io},
           {"a revision of its own", on_probe([&](FakeReply r) {
              const std::string& rev = served.plan.revision_id;
              // Reversing keeps the length and the set of characters, so the Content-Length stays
              // true and the revision keeps its form; only comparing it with the one asked for
              // reveals the change.
              return edited(r, rev, std::string(rev.rbegin(), rev.rend()));
            }),
            SourceError::Integrity},
           {"403", on_probe([](FakeReply) { return FakePeer::error(403, "forbidden"); }),
            SourceError::Invalid},
       }) {
    SCOPED_TRACE(c.name);
    FakePeer peer(served, c.twist);
    EXPECT_EQ(
        failure_of([&] { open(peer, served)->probe(served.plan.revision_id, served.plan.assets); }),
        c.error);
  }
}

TEST(PeerHttpSource, RefusesWhatIsOutsideItsPlanBeforeAnyConnection) {
  const ServedModel served = testing::make_served_model({2 * MIB});
  FakePeer peer(served);
  const auto source = open(peer, served);
  const TransportAsset asset = payloads_of(served)[0];
  TransportAsset moved = asset;
  // The id, digest and size still match the plan. The refusal therefore depends on comparing the
  // path too, not just looking the asset up by id.
  moved.path += "x";
  StringSink sink;
  auto frame_with = [&](std::uint64_t start, std::uint64_t end) {
    k2k::K2kSuperframe frame = superframe_of(served, {{asset, 0}});
    frame.ranges[0].start = start;
    frame.ranges[0].end = end;
    // Keeps the total consistent with the changed bounds, so a refusal comes from the range rule
    // under test and not from a sum that does not add up.
    frame.total_bytes = end - start;
    return frame;
  };
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  for (const Case& c : std::vector<Case>{
           {"a range past the asset",
            [&] { source->read_range(asset, 0, asset.bytes + 1, "r", sink); }},
           {"a range ending before it starts",
            [&] { source->read_range(asset, 10, 9, "r", sink); }},
           {"an asset at another path", [&] { source->read_range(moved, 0, 1, "r", sink); }},
           {"a head of another path", [&] { source->head(moved); }},
           {"a superframe starting off a MiB",
            [&] { source->read_superframe(frame_with(MIB + 1, asset.bytes), "f", sink); }},
           {"a superframe ending before its asset",
            [&] { source->read_superframe(frame_with(0, asset.bytes - 1), "f", sink); }},
           {"a superframe of another revision",
            [&] {
              k2k::K2kSuperframe frame = frame_with(0, asset.bytes);
              frame.revision_id = std::string(64, '0');
              source->read_superframe(frame, "f", sink);
            }},
           {"a probe of another revision",
            [&] { source->probe(std::string(64, '0'), served.plan.assets); }},
           {"a probe of 4,097 assets",
            [&] {
              source->probe(served.plan.revision_id, std::vector<TransportAsset>(4097, asset));
            }},
           {"a probe of an undeclared asset",
            [&] { source->probe(served.plan.revision_id, std::vector{moved}); }},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.call), SourceError::Invalid);
  }
  // All the cases share one peer and one source, so a single check here covers them all: none may
  // have connected.
  EXPECT_EQ(peer.connections(), 0);
  EXPECT_TRUE(sink.text.empty());

  // An empty range checks the head and sends no GET.
  EXPECT_EQ(source->read_range(asset, 7, 7, "r", sink), 0u);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].method, "HEAD");
  // The range is valid and the head already verified, so the malformed request id is the one
  // reason left to refuse, and it must do so without sending a request.
  EXPECT_EQ(failure_of([&] { source->read_range(asset, 0, 1, "-r", sink); }), SourceError::Invalid);
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(PeerHttpSource, CancelStopsOneReadAndCloseStopsTheSource) {
  const ServedModel served = testing::make_served_model({8 * MIB});
  const TransportAsset asset = payloads_of(served)[0];
  // The answer trickles: its body pauses after 1 MiB for longer than a cancel needs.
  FakePeer peer(served, [](const SeenRequest& request, FakeReply honest) {
    if (request.method == "GET") {
      // An eighth of the answer is a little over 1 MiB, so the sink has data before the pause. At
      // 1.5 s the pause stays below the 2 s read limit; a longer one could end the read as Stalled
      // before the cancel is noticed.
      honest.pause_after = honest.bytes.size() / 8;
      honest.pause = 1500ms;
    }
    return honest;
  });
  const auto source = open(peer, served);
  // Verifies the head first, so the reads below find it stored and go straight to their GET.
  source->head(asset);

  std::atomic<bool> started{false};
  StringSink sink;
  sink.on_write = [&] { started = true; };
  std::optional<SourceError> first;
  // The reader thread writes first and the sink's text, and this thread looks at them only after
  // join. The atomic flag is what the two share while the read runs.
  std::thread reader([&] {
    first = failure_of([&] { source->read_range(asset, 0, asset.bytes, "long-read", sink); });
  });
  ASSERT_TRUE(base::testing::eventually([&] { return started.load(); }));
  // The id is busy while the read runs.
  StringSink other;
  EXPECT_EQ(failure_of([&] { source->read_range(asset, 0, 1, "long-read", other); }),
            SourceError::Invalid);
  source->cancel("long-read");
  reader.join();
  EXPECT_EQ(first, SourceError::Cancelled);
  EXPECT_FALSE(sink.text.empty());
  EXPECT_LT(sink.text.size(), asset.bytes);
  EXPECT_EQ(sink.text,
            served.content.at(asset.transport_id).substr(0, sink.text.size()));  // kept as written
  // Freed once the read returned.
  EXPECT_EQ(source->read_range(asset, 0, 1, "long-read", other), 1u);

  // An unknown id is not an error, since a read may finish just before its cancel arrives. A
  // malformed id is still refused, as the next line checks.
  EXPECT_EQ(failure_of([&] { source->cancel("nobody-reads-this"); }), std::nullopt);
  EXPECT_EQ(failure_of([&] { source->cancel("no/such id"); }), SourceError::Invalid);

  source->close();
  // The head of this asset was verified earlier, yet asking for it must fail as well: a closed
  // source does not answer even from what it has stored.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { source->head(asset); },
           [&] { source->read_range(asset, 0, 1, "after", other); },
           [&] { source->probe(served.plan.revision_id, served.plan.assets); },
           [&] { source->capabilities(); },
       }) {
    EXPECT_EQ(failure_of(call), SourceError::Closed);
  }
  // Closing twice and cancelling after the close must both be harmless, so shutdown code need not
  // track which came first.
  EXPECT_EQ(failure_of([&] { source->close(); }), std::nullopt);
  EXPECT_EQ(failure_of([&] { source->cancel("long-read"); }), std::nullopt);
}

TEST(PeerHttpSource, OpensOnlyWithAPinThatNamesTheCertificate) {
  const ServedModel served = testing::make_served_model({1000});
  const base::SelfSignedCertificate cert = base::make_self_signed_certificate("127.0.0.1");
  // The same digest in capitals still names the right certificate, so this case shows that the
  // text must be lower case and is not normalised.
  std::string upper = cert.certificate_sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  transport::TransportPlan broken = served.plan;
  broken.revision_id = std::string(64, '0');
  // The defaults are valid, and each row overrides what it tests. Nothing needs to listen on the
  // default endpoint, because opening makes no connection.
  struct Case {
    const char* name;
    std::string endpoint = "https://127.0.0.1:8443";
    std::string capability = CAPABILITY;
    base::Bytes der;
    std::string digest;
    const transport::TransportPlan* plan;
    std::string source_id = "peer-a";
    state::SourceClass source_class = state::SourceClass::Peer;
  };
  const base::Bytes& der = cert.certificate_der;
  const std::string& digest = cert.certificate_sha256;
  // The rows with no certificate and with three stray bytes carry the correct digest of those
  // bytes. They get past the digest comparison, so the size rule and the certificate parsing have
  // to refuse them.
  for (const Case& c : std::vector<Case>{
           {.name = "an upper-case digest", .der = der, .digest = upper, .plan = &served.plan},
           {.name = "a digest of other bytes",
           .der = der,
           .digest = std::string(64, 'a'),
           .plan = &served.plan},
           {.name = "no certificate",
           .der = {},
           .digest = base::sha256_hex({}),
           .plan = &served.plan},
           {.name = "bytes that are no certificate",
           .der = {1, 2, 3},
           .digest = base::sha256_hex(base::Bytes{1, 2, 3}),
           .plan = &served.plan},
           {.name = "63 hex digits",
           .capability = std::string(63, 'c'),
           .der = der,
           .digest = digest,
           .plan = &served.plan},
           {.name = "65 hex digits",
           .capability = std::string(65, 'c'),
           .der = der,
           .digest = digest,
           .plan = &served.plan},
           {.name = "an origin",
           .der = der,
           .digest = digest,
           .plan = &served.plan,
           .source_class = state::SourceClass::Origin},
           {.name = "a local source",
           .der = der,
           .digest = digest,
           .plan = &served.plan,
           .source_class = state::SourceClass::Local},
           {.name = "a bad source id",
           .der = der,
           .digest = digest,
           .plan = &served.plan,
           .source_id = "peer a"},
           {.name = "a plan that fails its checks", .der = der, .digest = digest, .plan = &broken},
           {.name = "a host name",
           .endpoint = "https://peer:8443",
           .der = der,
           .digest = digest,
           .plan = &served.plan},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] {
                PeerHttpSource::open_tls(c.endpoint, c.capability, c.der, c.digest, *c.plan,
                                         c.source_id, c.source_class);
              }),
              SourceError::Invalid);
  }
  // Nearly the same arguments with the relay class succeed, which shows that the refusals above
  // come from the altered fields and not from the shared values.
  EXPECT_EQ(PeerHttpSource::open_tls("https://127.0.0.1:8443", CAPABILITY, der, digest, served.plan,
                                     "relay-1", state::SourceClass::Relay)
                ->source_class(),
            state::SourceClass::Relay);
}

TEST(PeerHttpSource, LoopbackPeersSpeakPlainHttp) {
  const ServedModel served = testing::make_served_model({5000});
  const TransportAsset asset = payloads_of(served)[0];
  const FakePeer honest_answers(served);  // only its honest() is used
  // Bridges two test helpers: the request is handed to the fake peer's honest answer, whose raw
  // bytes are then split into the status, headers and body this server wants.
  base::testing::LoopbackHttpServer server([&](const base::testing::HttpRequestSeen& request) {
    SeenRequest seen{.method = request.method,
                     .target = request.target,
                     .head = {},
                     .headers = {request.headers.begin(), request.headers.end()},
                     .body = request.body};
    const std::string raw = honest_answers.honest(seen).bytes;
    base::testing::HttpReply reply;
    // "HTTP/1.1 " is 9 characters long, so the three status digits start at index 9.
    reply.status = std::stoi(raw.substr(9, 3));
    const std::size_t end = raw.find("\r\n\r\n");
    std::size_t at = raw.find("\r\n") + 2;
    // The blank line's search text begins with the CR LF that ends the last header. That header's
    // eol therefore equals end, and at moves to end + 2, which stops the loop after it.
    while (at < end) {
      const std::size_t eol = raw.find("\r\n", at);
      const std::string line = raw.substr(at, eol - at);
      const std::size_t colon = line.find(':');
      // The server adds a length of its own, and the source refuses an answer that gives the
      // length twice.
      if (line.substr(0, colon) != "Content-Length")
        reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      at = eol + 2;
    }
    // This server derives the length from the body, which it leaves out for a HEAD.
    reply.body =
        request.method == "HEAD" ? served.content.at(asset.transport_id) : raw.substr(end + 4);
    return reply;
  });
  const auto source = PeerHttpSource::open_loopback(
      served.plan, "http://127.0.0.1:" + std::to_string(server.port()), CAPABILITY, "lab-peer-1",
      state::SourceClass::Lan);
  StringSink sink;
  EXPECT_EQ(source->read_range(asset, 100, 4100, "lab-read", sink), 4000u);
  EXPECT_EQ(sink.text, served.content.at(asset.transport_id).substr(100, 4000));
  // It said "Connection: close" after each answer: no request went to a connection it closed.
  EXPECT_EQ(source->read_range(asset, 0, 10, "lab-read", sink), 10u);
  // These two classes are refused for a loopback peer although the rest of the arguments are
  // valid. Port 80 is never contacted, as the class is checked while opening.
  for (const state::SourceClass refused :
       {state::SourceClass::Local, state::SourceClass::Directory}) {
    EXPECT_EQ(failure_of([&] {
                PeerHttpSource::open_loopback(served.plan, "http://127.0.0.1:80", CAPABILITY, "lab",
                                              refused);
              }),
              SourceError::Invalid);
  }
}

}  // namespace
}  // namespace vellox_razod_agent::peer_http
