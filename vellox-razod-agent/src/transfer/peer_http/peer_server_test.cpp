/*
 * Drives the peer request dispatcher in-process: a `Served` holds an in-memory model, source,
 * clock and server state, and its `send` and `get` build a request and pass it straight to
 * `dispatch_peer_request`. Small responses carry their text in `body`, while object and superframe
 * bytes come from `stream`, which the helpers run into a `StringOutput`. Ticket usage, quota and
 * request numbering live in the server state, so calls on one `Served` affect later ones, and a
 * test that needs a clean budget creates a new `Served`. Tests change the clock, the source or the
 * ticket spec to reach a given refusal, then compare status, error code, headers and the bytes
 * sent.
 */
#include "vellox-razod-agent/src/transfer/peer_http/peer_server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/testing/peer_fixture.hpp"

namespace vellox_razod_agent::peer_http {
namespace {

using namespace testing;
using peer_ticket::PeerTicketOperation;

// The Host header is compared with this value and tickets are bound to `ENDPOINT`, which is the
// same authority behind a scheme. The two have to change together, or valid requests are refused
// at one gate or the other.
constexpr std::string_view AUTHORITY = "127.0.0.1:8443";
constexpr std::string_view ENDPOINT = "https://127.0.0.1:8443";
constexpr std::uint64_t MIB = 1048576;

// Stands in for the connection to the peer. With `fail_after` unset it accepts any amount;
// otherwise it throws once the running total would pass the limit, as a peer that disconnects in
// mid-body would.
class StringOutput final : public PeerBodyOutput {
 public:
  void write_all(base::ByteView bytes) override {
    // The test comes before the append, so a chunk that would cross the limit is dropped whole.
    // With a limit of 131072 and chunks of 65536, two chunks fit exactly and the third throws,
    // leaving 131072 bytes held.
    if (fail_after && bytes_.size() + bytes.size() > *fail_after) throw std::runtime_error("gone");
    bytes_.append(base::as_chars(bytes));
  }
  std::string bytes_;
  std::optional<std::size_t> fail_after;
};

// A complete server around one generated model. `source` is initialised from `model`, so `model`
// must stay declared before it.
struct Served {
  ServedModel model = make_served_model({3 * MIB + 7, 100});
  std::shared_ptr<MemorySource> source = std::make_shared<MemorySource>(model);
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  PeerServerState state;

  // Public by default, which brings in the extra limits on ticket lifetime and issuer; pass false
  // to test a server without them.
  explicit Served(bool public_model = true) {
    state.endpoint = ENDPOINT;
    state.authority = AUTHORITY;
    state.revision_id = model.plan.revision_id;
    state.source = source;
    state.source_id = PEER_SOURCE_ID;
    // Keyed by transport id, the same value that ends an object path and that tickets and probes
    // list.
    for (const auto& asset : model.plan.assets) state.assets.emplace(asset.transport_id, asset);
    std::vector<std::pair<std::string, peer_ticket::Ed25519PublicKey>> keys;
    for (const auto& key : test_ticket_keys()) keys.push_back(key);
    // Each `Served` gets its own usage table, so quota spent or tickets counted in one test cannot
    // leak into another. The clock is shared with the member, so moving `clock->now` takes effect
    // on the next request.
    state.tickets = TicketAuthorization{.clock = clock,
                                        .keyring = peer_ticket::PeerTicketKeyring::create(keys),
                                        .usage = std::make_shared<TicketUsageTable>()};
    state.public_model = public_model;
    state.ticket_issuer = TICKET_ISSUER;
  }

  // An empty list means every id of the model, not none, so a ticket that covers nothing cannot be
  // made through this argument.
  TicketSpec spec(std::vector<std::string> ids = {}) const {
    return TicketSpec{.endpoint = std::string(ENDPOINT),
                      .revision_id = model.plan.revision_id,
                      .transport_ids = ids.empty() ? all_ids(model) : ids};
  }
  std::string ticket(std::vector<std::string> ids = {}) const {
    return ticket_authorization(spec(std::move(ids)));
  }

  // Adds the correct Host first unless `with_host` is false. A caller that puts its own Host in
  // `headers` must pass false to replace it; otherwise the request carries two.
  PeerResponse send(std::string method, std::string target, HeaderList headers = {},
                    std::string body = {}, bool with_host = true) {
    PeerRequest request{.method = std::move(method), .target = std::move(target)};
    if (with_host) request.headers.emplace_back("Host", std::string(AUTHORITY));
    for (auto& header : headers) request.headers.push_back(std::move(header));
    request.body = std::move(body);
    return dispatch_peer_request(sockaddr_in{}, state, request);
  }
  PeerResponse get(const std::string& target, const std::string& authorization,
                   HeaderList more = {}) {
    more.emplace_back("Authorization", authorization);
    return send("GET", target, std::move(more));
  }
};

std::string object_path(const transport::TransportAsset& asset) {
  return std::string(OBJECTS_PREFIX) + asset.transport_id;
}

// Cuts the code out of an error document by position: the 10-byte prefix in front and the 3 bytes
// of quote, brace and newline behind. For the 22-byte not_found document that leaves 22 - 10 - 3 =
// 9 characters. A body of another shape comes back in parentheses, so it cannot equal a real code
// and still shows up in the failure message.
std::string error_code(const PeerResponse& response) {
  const std::string prefix = "{\"error\":\"";
  if (!response.body.starts_with(prefix)) return "(" + response.body + ")";
  return response.body.substr(prefix.size(), response.body.size() - prefix.size() - 3);
}

// Names are matched exactly, so callers must use the lower-case form the server emits. If a name
// occurs twice, the first value is returned.
std::optional<std::string> header(const PeerResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Returns the bytes that got out even when the stream throws, and reports the throw through
// `complete`. This lets a test check both that a body broke off and how much of it was sent. A
// response without a stream counts as complete.
std::string run_body(const PeerResponse& response, bool& complete) {
  StringOutput out;
  complete = true;
  if (!response.stream) return response.body;
  try {
    response.stream(out);
  } catch (const std::exception&) {
    complete = false;
  }
  return out.bytes_;
}

// For bodies that must finish: a stream that throws fails the test here, but the partial bytes are
// still returned for the caller's comparison.
std::string body_of(const PeerResponse& response) {
  bool complete = false;
  std::string bytes = run_body(response, complete);
  EXPECT_TRUE(complete);
  return bytes;
}

// Encodes only the superframe header, which is the whole request body; the asset bytes travel in
// the response. An empty `revision` selects the plan's own.
std::string superframe_body(const ServedModel& model, std::vector<k2k::K2kRange> ranges,
                            std::string revision = {}) {
  k2k::K2kSuperframe frame{.revision_id = revision.empty() ? model.plan.revision_id : revision,
                           .sequence = 3,
                           .ranges = std::move(ranges),
                           .total_bytes = 0};
  // Ranges are half-open, so the length is end minus start with no extra one. The values are
  // unsigned, so a range with start past end would wrap.
  for (const auto& range : frame.ranges) frame.total_bytes += range.end - range.start;
  return base::to_string(k2k::encode_superframe_header(frame));
}

// Describes an asset exactly as the plan does, from `start` to its last byte. Refusal cases take
// this valid range and alter one field, so the error can be traced to that field.
k2k::K2kRange whole(const transport::TransportAsset& asset, std::uint64_t start = 0) {
  return {.transport_id = asset.transport_id,
          .sha256 = asset.sha256,
          .ordinal = asset.ordinal,
          .asset_bytes = asset.bytes,
          .start = start,
          .end = asset.bytes};
}

// Several cases break two rules at once and expect the code of the earlier one, which pins the
// order: host, then authorization, then request context. Reordering the gates in the dispatcher
// changes these answers even though each request is still refused.
TEST(PeerDispatch, GatesAnswerInOrder) {
  Served served;
  const std::string ticket = served.ticket();
  // Keeps the length and the start of a valid ticket and alters only its tail, so the value still
  // looks like a ticket but no longer verifies.
  const std::string bad_ticket = ticket.substr(0, ticket.size() - 4) + "AAAA";
  const std::string object = object_path(served.model.manifest());
  const HeaderList json = {{"Content-Type", "application/json"}};
  struct Case {
    const char* name;
    std::function<PeerResponse()> send;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"host with another port, before authorization",
       [&] {
         return served.send("GET", "/razod/v1/health", {{"Host", "127.0.0.1:8444"}}, {}, false);
       },
       400, "invalid_host"},
      {"host given twice",
       [&] {
         // `send` has already added the same Host, so the request carries two identical values.
         // Repetition alone is enough for a refusal, even where both are correct.
         return served.send("GET", "/razod/v1/health",
                            {{"Host", std::string(AUTHORITY)}, {"Authorization", ticket}});
       },
       400, "invalid_host"},
      {"no host", [&] { return served.send("GET", "/razod/v1/health", {}, {}, false); }, 400,
       "invalid_host"},
      {"no authorization", [&] { return served.send("GET", "/razod/v1/health"); }, 401,
       "unauthorized"},
      {"authorization given twice",
       [&] {
         // The names differ only in case and both values are valid. They count as one header given
         // twice, so neither is used.
         return served.send("GET", "/razod/v1/health",
                            {{"Authorization", ticket}, {"authorization", ticket}});
       },
       401, "unauthorized"},
      {"invalid ticket with an origin: authorization first",
       [&] {
         return served.get("/razod/v1/health", bad_ticket, {{"Origin", "https://x.test"}});
       },
       401, "unauthorized"},
      {"valid ticket with an origin",
       [&] {
         return served.get("/razod/v1/health", ticket, {{"Origin", "https://x.test"}});
       },
       403, "invalid_request_context"},
      {"preflight header",
       [&] {
         return served.get("/razod/v1/health", ticket, {{"Access-Control-Request-Method", "GET"}});
       },
       403, "invalid_request_context"},
      {"absolute target",
       [&] { return served.get("https://127.0.0.1:8443/razod/v1/health", ticket); }, 403,
       "invalid_request_context"},
      {"body over the limit",
       [&] {
         // Built by hand because `send` has no way to set `body_too_large`. The flag alone decides
         // the answer; the body here is empty.
         PeerRequest request{.method = "GET", .target = "/razod/v1/health"};
         request.headers = {{"Host", std::string(AUTHORITY)}, {"Authorization", ticket}};
         request.body_too_large = true;
         return dispatch_peer_request(sockaddr_in{}, served.state, request);
       },
       413, "request_too_large"},
      {"PUT",
       [&] {
         // The path is a real object, so it is the method that is refused. A known method on the
         // wrong route, as in the next two cases, is answered 404 instead.
         return served.send("PUT", object, {{"Authorization", ticket}});
       },
       405, "method_not_allowed"},
      {"POST health",
       [&] {
         return served.send("POST", "/razod/v1/health", {{"Authorization", ticket}});
       },
       404, "not_found"},
      {"GET probe", [&] { return served.get("/razod/v1/probe", ticket); }, 404, "not_found"},
      {"health with a query", [&] { return served.get("/razod/v1/health?x=1", ticket); }, 404,
       "not_found"},
      {"health with a body",
       [&] {
         return served.send("GET", "/razod/v1/health", {{"Authorization", ticket}}, "x");
       },
       400, "unexpected_body"},
      {"health without the probe operation",
       [&] {
         TicketSpec spec = served.spec();
         // The ticket itself is valid, so this is a scope refusal with 403 and not the 401 of a
         // ticket that fails verification.
         spec.operations = {PeerTicketOperation::Read};
         return served.get("/razod/v1/health", ticket_authorization(spec));
       },
       403, "ticket_scope_denied"},
      {"probe with a charset",
       [&] {
         return served.send(
             "POST", "/razod/v1/probe",
             {{"Authorization", ticket}, {"Content-Type", "application/json; charset=utf-8"}},
             "{}");
       },
       415, "unsupported_media_type"},
      {"probe not canonical",
       [&] {
         // The media type is exactly right here, so the request passes the 415 gate of the case
         // before and is refused for its body.
         return served.send("POST", "/razod/v1/probe", {{"Authorization", ticket}, json[0]},
                            "{\"format\": \"vellox-peer-probe\"}");
       },
       400, "invalid_probe"},
      {"object path one digit short",
       [&] { return served.get(object.substr(0, object.size() - 1), ticket); }, 404, "not_found"},
      {"object with an upper-case digit",
       [&] {
         std::string path = object;
         // The length stays right, so only the spelling is at fault. Ids are matched as written
         // and not folded to lower case.
         path.back() = 'A';
         return served.get(path, ticket);
       },
       404, "not_found"},
      {"object not in the ticket",
       [&] {
         // The object exists in the plan, but the ticket lists only another asset. The answer is
         // the same 404 as for an unknown object, so it does not reveal that the object is there.
         return served.send(
             "HEAD", object,
             {{"Authorization", served.ticket({served.model.payload().transport_id})}});
       },
       404, "not_found"},
      {"object with a body",
       [&] {
         return served.send("GET", object, {{"Authorization", ticket}}, "x");
       },
       400, "unexpected_body"},
      {"suffix range",
       [&] {
         // HTTP knows suffix ranges, but this server takes only ranges with both a first and a
         // last byte.
         return served.get(object, ticket, {{"Range", "bytes=-5"}});
       },
       416, "invalid_range"},
      {"superframe as JSON",
       [&] {
         return served.send("POST", std::string(SUPERFRAMES_PATH),
                            {{"Authorization", ticket}, json[0]},
                            superframe_body(served.model, {whole(served.model.manifest())}));
       },
       415, "unsupported_media_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerResponse response = c.send();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(error_code(response), c.code);
    // A refusal must not be cached: the same request with another ticket, or at a later time, may
    // succeed.
    EXPECT_EQ(header(response, "cache-control"), "no-store");
    EXPECT_EQ(header(response, "content-type"), "application/json");
    EXPECT_EQ(header(response, "content-length"), std::to_string(response.body.size()));
  }
}

TEST(PeerDispatch, ErrorDocumentIsCanonical) {
  const PeerResponse response = peer_error(404, "not_found");
  EXPECT_EQ(response.body, "{\"error\":\"not_found\"}\n");
  // The lists are compared as a whole, so the order of the headers is part of the expectation, as
  // is the newline counted in the length of 22.
  EXPECT_EQ(response.headers, (HeaderList{{"content-type", "application/json"},
                                          {"content-length", "22"},
                                          {"cache-control", "no-store"},
                                          {"x-content-type-options", "nosniff"}}));
  const std::vector<std::pair<source::SourceError, std::pair<int, std::string>>> table = {
      {source::SourceError::Invalid, {409, "source_invalid"}},
      {source::SourceError::Closed, {503, "source_closed"}},
      {source::SourceError::Cancelled, {503, "source_cancelled"}},
      {source::SourceError::Stalled, {504, "source_stalled"}},
      {source::SourceError::Missing, {404, "source_missing"}},
      {source::SourceError::Integrity, {409, "source_integrity"}},
      {source::SourceError::Io, {503, "source_io"}},
  };
  for (const auto& [error, expected] : table) {
    SCOPED_TRACE(source::code(error));
    // The same table answers a head that fails on an object read and a failing probe.
    Served served;
    // Set before either request, so both meet the same source error. A HEAD fails here as well,
    // which shows that the source is consulted before a status is chosen and not only once a body
    // is streamed.
    served.source->fail_with = error;
    const PeerResponse head = served.send("HEAD", object_path(served.model.manifest()),
                                          {{"Authorization", served.ticket()}});
    EXPECT_EQ(std::pair(head.status, error_code(head)), expected);
    // This is the form the probe route accepts: keys in alphabetical order, no spaces and a final
    // newline. The same layout has to be kept in any new probe body that should pass the parser.
    const std::string probe_body = "{\"format\":\"vellox-peer-probe\",\"revision_id\":\"" +
                                   served.model.plan.revision_id + "\",\"transport_ids\":[\"" +
                                   served.model.manifest().transport_id + "\"],\"version\":1}\n";
    const PeerResponse probe = served.send(
        "POST", "/razod/v1/probe",
        {{"Authorization", served.ticket()}, {"Content-Type", "application/json"}}, probe_body);
    EXPECT_EQ(std::pair(probe.status, error_code(probe)), expected);
  }
}

TEST(PeerDispatch, StaticCapabilityIsComparedExactly) {
  Served served;
  std::array<std::uint8_t, 32> secret{};
  // Runs from 0xa0 to 0xbf, so each byte's first hex digit is a letter. That guarantees the
  // upper-case variant below really differs from the original.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xa0 + i);
  // Takes ticket authorization away before the capability is set, so the bearer digits are the
  // only credential. That is why a well-formed ticket is expected to get 401 in the last row.
  served.state.tickets.reset();
  served.state.capability.emplace(secret);
  const std::string digits = base::hex_encode(secret);
  std::string upper = digits;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string other = digits;
  // Changes one digit at the very end, so a comparison that stopped early would let it through.
  // The last byte is 0xbf, so its final f becomes 0.
  other.back() = other.back() == '0' ? '1' : '0';
  struct Case {
    std::string value;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"Bearer " + digits, 200},
                                         {"Bearer " + upper, 401},
                                         {"Bearer " + digits.substr(1), 401},
                                         {"bearer " + digits, 401},
                                         {"Bearer " + other, 401},
                                         {"Bearer " + digits + " ", 401},
                                         {served.ticket(), 401}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(served.get("/razod/v1/health", c.value).status, c.status);
  }
  // Full access: no budget is kept.
  const PeerResponse read = served.get(object_path(served.model.manifest()), "Bearer " + digits);
  EXPECT_EQ(read.status, 200);
  EXPECT_TRUE(served.state.tickets == std::nullopt);
}

// Each change is made to the spec before the ticket is signed. The ticket therefore verifies as a
// signature and is refused for what it claims, or for the time, yet the peer sees the same 401
// body whatever the cause.
TEST(PeerDispatch, TicketRefusalsNeverTellTheTicketError) {
  const std::vector<std::pair<const char*, std::function<void(TicketSpec&, Served&)>>> cases = {
      {"another endpoint", [](TicketSpec& s, Served&) { s.endpoint = "https://127.0.0.1:9999"; }},
      {"another revision", [](TicketSpec& s, Served&) { s.revision_id = h("other"); }},
      {"expired", [](TicketSpec&, Served& served) { served.clock->now = ISSUED + 120; }},
      {"lives 121 s on the public server", [](TicketSpec& s, Served&) { s.lifetime = 121; }},
      {"another issuer", [](TicketSpec& s, Served&) { s.issuer = "elsewhere.test"; }},
      {"another source", [](TicketSpec& s, Served&) { s.source_id = "peer:" + h("other"); }},
      {"audience not a digest", [](TicketSpec& s, Served&) { s.audience = "node-b"; }},
      {"more ids than a request head carries",
       [](TicketSpec& s, Served&) {
         // The size drives the loop, not `i`, because the spec already holds the model's ids; `i`
         // only keeps the added ones distinct. It stops at 2049 ids.
         for (int i = 0; s.transport_ids.size() < 2049; ++i) {
           s.transport_ids.push_back(h("id-" + std::to_string(i)));
         }
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Served served;
    TicketSpec spec = served.spec();
    change(spec, served);
    const PeerResponse response = served.get("/razod/v1/health", ticket_authorization(spec));
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, "{\"error\":\"unauthorized\"}\n");
  }
  {
    Served served;
    // Without a time the ticket's expiry cannot be judged. That is the server's own failure, so it
    // answers 503 and does not blame the ticket with a 401.
    served.clock->broken = true;
    const PeerResponse response = served.get("/razod/v1/health", served.ticket());
    EXPECT_EQ(std::pair(response.status, error_code(response)),
              std::pair(503, std::string("clock_unavailable")));
  }
  {
    // The public model rules bind the public server only.
    Served served(false);
    TicketSpec spec = served.spec();
    spec.lifetime = 121;
    spec.issuer = "elsewhere.test";
    EXPECT_EQ(served.get("/razod/v1/health", ticket_authorization(spec)).status, 200);
  }
}

TEST(PeerDispatch, HealthAndProbeAnswerOnlyWhatTheTicketCovers) {
  Served served;
  const PeerResponse health = served.get("/razod/v1/health", served.ticket());
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"format\":\"vellox-peer-health\",\"revision_id\":\"" +
                             served.model.plan.revision_id + "\",\"version\":1}\n");

  const auto& a = served.model.manifest();
  const auto& b = served.model.payload(0);
  const auto& c = served.model.payload(1);
  const std::string unknown = h("not-in-the-plan");
  // Builds the canonical probe body by hand so that a test controls the order of the ids. The
  // first id gets only its opening quote and later ones a comma before it, so an empty list yields
  // empty brackets.
  const auto probe = [&](std::vector<std::string> ids, const std::string& ticket) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
    return served.send("POST", "/razod/v1/probe",
                       {{"Authorization", ticket}, {"Content-Type", "application/json"}},
                       "{\"format\":\"vellox-peer-probe\",\"revision_id\":\"" +
                           served.model.plan.revision_id + "\",\"transport_ids\":[" + list +
                           "],\"version\":1}\n");
  };
  // One answer for three requested ids, because only the asset the ticket covers is passed on to
  // the source. The server puts that answer back at its place in the request and fills the rest
  // with false: a, b, c with a ticket for b gives false, true, false.
  served.source->probe_answer = std::vector<bool>{true};
  const PeerResponse scoped =
      probe({a.transport_id, b.transport_id, c.transport_id}, served.ticket({b.transport_id}));
  EXPECT_EQ(scoped.status, 200);
  EXPECT_EQ(scoped.body,
            "{\"format\":\"vellox-peer-probe-response\",\"presence\":[false,true,false],"
            "\"revision_id\":\"" +
                served.model.plan.revision_id + "\",\"version\":1}\n");
  // An assertion that stops the test, since the next line indexes the first recorded probe.
  ASSERT_EQ(served.source->probes.size(), 1u);
  EXPECT_EQ(served.source->probes[0], std::vector<std::string>{b.transport_id});

  // Identities the plan lacks never reach the source; an empty list is answered empty.
  EXPECT_NE(probe({unknown}, served.ticket()).body.find("\"presence\":[false]"), std::string::npos);
  EXPECT_NE(probe({}, served.ticket()).body.find("\"presence\":[]"), std::string::npos);
  // Still the one probe from the scoped request, so neither of the last two calls consulted the
  // source.
  EXPECT_EQ(served.source->probes.size(), 1u);

  // A source that answers for another number of assets is not believed.
  served.source->probe_answer = std::vector<bool>{true, true};
  EXPECT_EQ(error_code(probe({a.transport_id}, served.ticket())), "source_invalid");

  const PeerResponse wrong_revision =
      served.send("POST", "/razod/v1/probe",
                  {{"Authorization", served.ticket()}, {"Content-Type", "application/json"}},
                  "{\"format\":\"vellox-peer-probe\",\"revision_id\":\"" + h("x") +
                      "\",\"transport_ids\":[],\"version\":1}\n");
  // The id list is empty, so nothing but the foreign revision can cause the refusal.
  EXPECT_EQ(error_code(wrong_revision), "invalid_probe");
}

TEST(PeerDispatch, ObjectHeadAndRangesCarryTheirHeaders) {
  Served served;
  const auto& asset = served.model.manifest();  // 10 bytes
  const std::string& data = served.model.content.at(asset.transport_id);
  const std::string ticket = served.ticket();
  const PeerResponse full = served.get(object_path(asset), ticket);
  EXPECT_EQ(full.status, 200);
  const HeaderList expected = {{"content-type", "application/octet-stream"},
                               {"content-length", "10"},
                               {"accept-ranges", "bytes"},
                               {"x-content-sha256", asset.sha256},
                               {"etag", "\"" + asset.sha256 + "\""},
                               {"cache-control", "private, immutable"},
                               {"x-content-type-options", "nosniff"}};
  EXPECT_EQ(full.headers, expected);
  EXPECT_EQ(body_of(full), data);

  const PeerResponse head = served.send("HEAD", object_path(asset), {{"Authorization", ticket}});
  EXPECT_EQ(head.status, 200);
  // Same headers as the full GET, including the length of 10, but no stream, so the length
  // describes a body that is not sent.
  EXPECT_EQ(head.headers, expected);
  EXPECT_FALSE(head.stream);

  // The header's last byte is inclusive, so 0-0 asks for one byte.
  const PeerResponse first = served.get(object_path(asset), ticket, {{"Range", "bytes=0-0"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(header(first, "content-length"), "1");
  EXPECT_EQ(header(first, "content-range"), "bytes 0-0/10");
  EXPECT_EQ(body_of(first), data.substr(0, 1));
  // Plus signs are accepted on input but do not come back: the answer is written as 3-9, and 10 -
  // 3 = 7 bytes follow.
  const PeerResponse tail = served.get(object_path(asset), ticket, {{"Range", "bytes=+3-+9"}});
  EXPECT_EQ(header(tail, "content-range"), "bytes 3-9/10");
  EXPECT_EQ(body_of(tail), data.substr(3));

  // The source's head now disagrees with the plan by one byte. The error arrives as a status, so
  // the check is made before any body is promised.
  served.source->head_bytes_delta = 1;
  EXPECT_EQ(error_code(served.get(object_path(asset), ticket)), "source_integrity");
}

TEST(PeerDispatch, RangeHeaderRules) {
  // `start` and `end` are the half-open result, while the header is inclusive: bytes=0-0 becomes 0
  // to 1. For an invalid range they are not compared, so the zeros in those rows carry no meaning.
  struct Case {
    std::optional<std::string> value;
    std::uint64_t size;
    RangeRequest::Kind kind;
    std::uint64_t start, end;
  };
  using K = RangeRequest::Kind;
  // An absent header on an empty object is a full read of nothing, but no range can fit an empty
  // object. The last three rows sit at the top of 64 bits: a last byte of UINT64_MAX would make
  // the exclusive end wrap to 0, and the next value does not fit the type at all. One below it
  // gives an end of UINT64_MAX, the largest allowed.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 0, K::Full, 0, 0},
           {std::nullopt, 10, K::Full, 0, 10},
           {"bytes=0-0", 1, K::Partial, 0, 1},
           {"bytes=0-1", 1, K::Invalid, 0, 0},
           {"bytes=+0-+0", 1, K::Partial, 0, 1},
           {"bytes=5-4", 10, K::Invalid, 0, 0},
           {"bytes=0-0", 0, K::Invalid, 0, 0},
           {"bytes=-5", 10, K::Invalid, 0, 0},
           {"bytes=5-", 10, K::Invalid, 0, 0},
           {"bytes=0-1,5-9", 10, K::Invalid, 0, 0},
           {"Bytes=0-1", 10, K::Invalid, 0, 0},
           {"bytes=+-1", 10, K::Invalid, 0, 0},
           {"bytes= 0-1", 10, K::Invalid, 0, 0},
           {"bytes=0-18446744073709551615", UINT64_MAX, K::Invalid, 0, 0},
           {"bytes=0-18446744073709551616", UINT64_MAX, K::Invalid, 0, 0},
           {"bytes=2-18446744073709551614", UINT64_MAX, K::Partial, 2, UINT64_MAX},
       }) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    // A null pointer stands for a missing header, which is not the same as a header with an
    // unusable value.
    const RangeRequest range = parse_range(c.value ? &*c.value : nullptr, c.size);
    EXPECT_EQ(range.kind, c.kind);
    if (c.kind != K::Invalid) {
      EXPECT_EQ(range.start, c.start);
      EXPECT_EQ(range.end, c.end);
    }
  }
}

TEST(PeerDispatch, TicketQuotaIsChargedBeforeBytesAndRefundedWhenABodyEndsEarly) {
  Served served;
  const auto& asset = served.model.payload(1);  // 100 bytes
  TicketSpec spec = served.spec();
  // Exactly the size of the asset: 60 and 40 bytes use it up, and the HEAD between them must cost
  // nothing or the second read would fail. The single byte after that is refused.
  spec.byte_quota = 100;
  const std::string ticket = ticket_authorization(spec);
  const std::string path = object_path(asset);
  EXPECT_EQ(body_of(served.get(path, ticket, {{"Range", "bytes=0-59"}})).size(), 60u);
  EXPECT_EQ(served.send("HEAD", path, {{"Authorization", ticket}}).status, 200);  // not charged
  EXPECT_EQ(body_of(served.get(path, ticket, {{"Range", "bytes=60-99"}})).size(), 40u);
  const PeerResponse over = served.get(path, ticket, {{"Range", "bytes=0-0"}});
  EXPECT_EQ(std::pair(over.status, error_code(over)),
            std::pair(403, std::string("ticket_quota_exceeded")));

  // A body cut after two of its 64 KiB chunks gives the rest back; one never started gives all.
  Served cut;
  const auto& big = cut.model.payload(0);
  TicketSpec exact = cut.spec();
  exact.byte_quota = big.bytes;
  const std::string quota_ticket = ticket_authorization(exact);
  const std::string big_path = object_path(big);
  const PeerResponse partial = cut.get(big_path, quota_ticket);
  StringOutput out;
  // The whole asset is reserved when the request is answered, then the output breaks on the third
  // chunk. `partial` stays alive to the end of the test, so the unsent part has to be returned
  // when the stream fails and not when the response is destroyed.
  out.fail_after = 2 * MAX_BODY_CHUNK;
  EXPECT_ANY_THROW(partial.stream(out));
  EXPECT_EQ(out.bytes_.size(), 2 * MAX_BODY_CHUNK);
  { const PeerResponse unsent = cut.get(big_path, quota_ticket, {{"Range", "bytes=0-99"}}); }
  // The budget left is 3145735 - 131072 = 3014663 bytes. The extra 1 is taken off because the last
  // position is inclusive, which gives bytes=0-3014662. This read succeeds only if both refunds
  // were exact.
  const std::string rest = "bytes=0-" + std::to_string(big.bytes - 2 * MAX_BODY_CHUNK - 1);
  EXPECT_EQ(body_of(cut.get(big_path, quota_ticket, {{"Range", rest}})).size(),
            big.bytes - 2 * MAX_BODY_CHUNK);
  // Sent bytes now equal the quota, so one more is refused. This shows that the refunds did not
  // give back too much either.
  EXPECT_EQ(cut.get(big_path, quota_ticket, {{"Range", "bytes=0-0"}}).status, 403);

  // A poisoned table refuses every later reservation.
  Served poisoned;
  poisoned.state.tickets->usage->poisoned = true;
  const PeerResponse refused =
      poisoned.get(object_path(poisoned.model.manifest()), poisoned.ticket());
  EXPECT_EQ(std::pair(refused.status, error_code(refused)),
            std::pair(503, std::string("quota_unavailable")));
}

TEST(PeerDispatch, At128LiveTicketsANewOneWaitsForAnExpiry) {
  Served served;
  const std::string path = object_path(served.model.manifest());
  std::vector<std::string> tickets;
  for (int i = 0; i < 129; ++i) {
    TicketSpec spec = served.spec();
    // The seed makes the tickets distinct, so each takes its own place in the usage table instead
    // of counting as one ticket used again.
    spec.nonce_seed = "n" + std::to_string(i);
    // Ticket 0 is issued 60 seconds before the others so that it alone expires at ISSUED + 120.
    // The clock is set to ISSUED + 60 first, when the whole set is valid.
    spec.issued_unix = ISSUED + (i == 0 ? 0 : 60);
    tickets.push_back(ticket_authorization(spec));
  }
  served.clock->now = ISSUED + 60;
  for (int i = 0; i < 128; ++i) ASSERT_EQ(served.get(path, tickets[i]).status, 200) << i;
  const PeerResponse full = served.get(path, tickets[128]);
  EXPECT_EQ(std::pair(full.status, error_code(full)),
            std::pair(503, std::string("ticket_capacity_unavailable")));
  EXPECT_EQ(served.get(path, tickets[5]).status, 200);  // counted tickets keep working
  served.clock->now = ISSUED + 120;                     // the first one expires
  EXPECT_EQ(served.get(path, tickets[128]).status, 200);
}

TEST(PeerDispatch, SuperframeEchoesItsHeaderAndStreamsTheRanges) {
  Served served;
  const auto& big = served.model.payload(0);    // 3 MiB + 7
  const auto& small = served.model.payload(1);  // 100 bytes
  std::vector<k2k::K2kRange> ranges = {whole(big, MIB), whole(small)};
  // Ranges have to be listed by ascending ordinal, which need not match the order of the payloads
  // in the model. The expected body further down follows this same list.
  if (ranges[0].ordinal > ranges[1].ordinal) std::swap(ranges[0], ranges[1]);
  const std::string body = superframe_body(served.model, ranges);
  const HeaderList headers = {{"Authorization", served.ticket()},
                              {"Content-Type", std::string(SUPERFRAME_MEDIA_TYPE)}};

  // The first asset read is "peer-server:0"; the superframe after it "k2k-server:1".
  EXPECT_EQ(body_of(served.get(object_path(small), served.ticket())),
            served.model.content.at(small.transport_id));
  const PeerResponse response = served.send("POST", std::string(SUPERFRAMES_PATH), headers, body);
  ASSERT_EQ(response.status, 200);
  // The first MiB of the large asset is skipped, so this is 2 MiB + 7 + 100 = 2097259 bytes. The
  // response length adds the echoed header to it, while the digest header covers the echoed header
  // alone.
  const std::uint64_t total = (big.bytes - MIB) + small.bytes;
  EXPECT_EQ(response.headers,
            (HeaderList{{"content-type", std::string(SUPERFRAME_MEDIA_TYPE)},
                        {"content-length", std::to_string(body.size() + total)},
                        {"x-k2k-header-sha256", base::sha256_hex(base::as_bytes(body))},
                        {"cache-control", "private, immutable"},
                        {"x-content-type-options", "nosniff"}}));
  std::string expected = body;
  for (const auto& range : ranges) {
    // Cutting at the start is enough because both ranges run to the end of their asset.
    expected += served.model.content.at(range.transport_id).substr(range.start);
  }
  EXPECT_EQ(body_of(response), expected);
  // One counter numbers objects and superframes alike, and a superframe adds the index of the
  // range. The object read above took 0, so the superframe gets 1.
  EXPECT_EQ(served.source->seen_request_ids(),
            (std::vector<std::string>{"peer-server:0", "k2k-server:1:0", "k2k-server:1:1"}));

  struct Case {
    const char* name;
    std::function<std::string()> body;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"not a header", [] { return std::string("K2SF"); }, 400, "invalid_superframe"},
      {"another revision", [&] { return superframe_body(served.model, {whole(small)}, h("x")); },
       409, "revision_mismatch"},
      {"over 8 MiB",
       [&] {
         k2k::K2kRange range = whole(small);
         // The id is unknown to the plan, yet the answer is about size and not 404: the total is
         // checked before the assets are looked up. The length is one byte over the limit.
         range.transport_id = h("large");
         range.asset_bytes = range.end = 8 * MIB + 1;
         return superframe_body(served.model, {range});
       },
       400, "superframe_too_large"},
      {"an asset the plan lacks",
       [&] {
         k2k::K2kRange range = whole(small);
         // Only the id is changed. An unknown asset is 404, whereas a known asset described
         // differently from the plan is a 409, as in the cases that follow.
         range.transport_id = h("absent");
         return superframe_body(served.model, {range});
       },
       404, "not_found"},
      {"start off the 1 MiB grid",
       [&] { return superframe_body(served.model, {whole(big, MIB + 1)}); }, 409,
       "superframe_plan_mismatch"},
      {"short of the asset's end",
       [&] {
         // The end becomes 3 MiB + 6, which is neither the asset's end nor on the 1 MiB grid.
         k2k::K2kRange range = whole(big);
         range.end -= 1;
         return superframe_body(served.model, {range});
       },
       409, "superframe_plan_mismatch"},
      {"another digest",
       [&] {
         k2k::K2kRange range = whole(small);
         // The id still finds the asset, but the digest the peer names must agree with the plan
         // too.
         range.sha256 = h("other");
         return superframe_body(served.model, {range});
       },
       409, "superframe_plan_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerResponse refused =
        served.send("POST", std::string(SUPERFRAMES_PATH), headers, c.body());
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(error_code(refused), c.code);
  }
}

TEST(PeerDispatch, BodiesEndInErrorWhenTheSourceDeliversAnotherLength) {
  // The source delivers 101 bytes in the first round and 99 in the second, for an asset of 100.
  // The headers are fixed by the time the stream runs, so a wrong length can only be signalled by
  // ending the body with an error.
  for (const std::int64_t delta : {std::int64_t{1}, std::int64_t{-1}}) {
    SCOPED_TRACE(delta);
    Served served;
    served.source->write_delta = delta;
    const auto& asset = served.model.payload(1);
    bool complete = true;
    const std::string sent = run_body(served.get(object_path(asset), served.ticket()), complete);
    EXPECT_FALSE(complete);
    // Never more than the declared range reaches the peer.
    EXPECT_EQ(sent, served.model.content.at(asset.transport_id).substr(0, delta > 0 ? 100 : 99));

    const PeerResponse frame = served.send(
        "POST", std::string(SUPERFRAMES_PATH),
        {{"Authorization", served.ticket()}, {"Content-Type", std::string(SUPERFRAME_MEDIA_TYPE)}},
        superframe_body(served.model, {whole(asset)}));
    try {
      StringOutput out;
      frame.stream(out);
      // Reached only if the stream returns normally. Without it, a body that wrongly finished
      // would pass unnoticed, since the message is checked only in the handler. The same message
      // is expected for both deltas.
      ADD_FAILURE() << "complete";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), "K2K source ended before the declared range");
    }
  }
  // The writer itself refuses a byte past its limit.
  StringOutput out;
  PeerBodyWriter writer(out, 3);
  writer.write_all(base::as_bytes(std::string_view("ab")));
  try {
    // One byte of the limit is left and two are offered. The write is refused as a whole, so not
    // even the c that would fit is passed on and the output stays at ab.
    writer.write_all(base::as_bytes(std::string_view("cd")));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "peer source exceeded the declared range");
  }
  EXPECT_EQ(out.bytes_, "ab");
}

}  // namespace
}  // namespace vellox_razod_agent::peer_http
