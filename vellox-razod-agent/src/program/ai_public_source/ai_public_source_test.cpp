/*
 * Checks the signed public-peer request and the relay source against a small catalog model. The
 * request tests parse the produced text, verify its signature the way a receiver would, and then
 * change one input or member at a time to see it refused. The relay tests put a recording adapter
 * behind the source, which shows what reaches the adapter and lets a chosen error be raised from
 * it. Each test builds its own documents, so changes made in one do not carry into another.
 */
#include "vellox-razod-agent/src/program/ai_public_source/ai_public_source.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"

namespace vellox_razod_agent::ai_public_source {
namespace {

using base::Json;
using base::JsonObject;
using origin_transfer::OriginAdapterError;
using source::SourceError;
using source::SourceFailure;

// The stand-in for the node's Ed25519 network signing key.
const std::string SEED_HEX = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
// Starts with a zero byte and ends with 0xff, so the expected text shows that leading zeros are
// kept and that hex letters are lower case.
constexpr std::array<std::uint8_t, 16> NONCE = {0, 1, 2,  3,  4,  5,  6,  7,
                                                8, 9, 10, 11, 12, 13, 14, 0xff};
// A fixed time keeps the request reproducible; with the lifetime of 120 the expiry is 1800000120.
constexpr std::uint64_t ISSUED = 1800000000;

SigningKey test_key() { return SigningKey(base::hex_decode(SEED_HEX)); }

struct Documents {
  state::PullCommand command;
  model_store::testing::CatalogModel model;
};

// The command has to name the same repository as the model's origin plan, because
// public_peer_request compares the two and would otherwise refuse even the valid cases.
Documents documents() {
  Documents out{state::PullCommand::huggingface("acme/model-a", "main", state::Mode::Auto,
                                                state::Target::Model),
                model_store::testing::catalog_model(
                    {{"config.json", "{}"}, {"model.safetensors", std::string(300, 'm')}})};
  return out;
}

// Gives the code of a SourceFailure, or nothing when the body finishes, so a comparison with an
// expected code also fails if no exception came. Exceptions of other types escape and fail the
// test.
std::optional<SourceError> source_failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const SourceFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

TEST(PublicPeerRequest, IsTheCanonicalSignedEnvelopeOfItsPayload) {
  const Documents docs = documents();
  const SigningKey key = test_key();
  const std::string text =
      public_peer_request(docs.command, docs.model.transport, docs.model.origin, key, "discover",
                          std::nullopt, ISSUED, NONCE);
  // Has to stop the test on empty text, since back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  Json document = base::parse_json(text);
  // Writing the parsed document again must give the same bytes, which shows that the request was
  // already in canonical form.
  EXPECT_EQ(model_store::testing::canonical(document), text);
  EXPECT_EQ(document.at("format").as_string(), "vellox-ai-public-peer-request");
  EXPECT_EQ(document.at("algorithm").as_string(), "ed25519");
  EXPECT_EQ(document.at("public_key_b64").as_string(), base::base64_encode(key.public_key()));
  const Json& payload = document.at("payload");
  EXPECT_TRUE(payload.at("announcement").is_null());
  EXPECT_EQ(payload.at("expires_unix").to_uint64(), ISSUED + 120);
  EXPECT_EQ(payload.at("nonce").as_string(), "000102030405060708090a0b0c0d0eff");
  EXPECT_EQ(payload.at("peer_subject").as_string(), base::sha256_hex(key.public_key()));
  EXPECT_EQ(payload.at("transport_revision_id").as_string(), docs.model.transport.revision_id);
  EXPECT_EQ(payload.at("origin_plan_id").as_string(), docs.model.origin.origin_plan_id);
  EXPECT_EQ(payload.at("command"), docs.command.to_json());

  // A verifier rebuilds the signed bytes from the canonical envelope without its signature.
  const std::string signature_text = document.at("signature").as_string();
  // A signature of 64 bytes is 512 bits; at 6 bits a character that takes 86 characters, with no
  // padding.
  EXPECT_EQ(signature_text.size(), 86u);
  const base::Bytes signature = base::base64url_decode(signature_text);
  // Works on a copy and checks against the signature captured above, so the changed documents
  // further down are still tested with the original signature.
  const auto verifies = [&](const Json& envelope) {
    Json unsigned_envelope = envelope;
    unsigned_envelope.as_object().erase("signature");
    const std::string bytes = public_peer_signed_bytes(unsigned_envelope);
    return base::crypto::ed25519_verify_strict(key.public_key(),
                                               base::as_bytes(std::string_view(bytes)), signature);
  };
  EXPECT_TRUE(verifies(document));
  // 29 characters of context plus the zero byte make the 30 compared here. The explicit '\0'
  // character is needed, as a zero inside a literal would end the string early.
  EXPECT_EQ(public_peer_signed_bytes(Json::object()).substr(0, 30),
            std::string("NQPCQW-EX-RTSQPX-RFWUIRVWD-I8") + '\0');
  // Each change touches one member and must break the signature. The last one alters "version",
  // which lies outside the payload, to show that the envelope around it is signed as well.
  for (const auto& change : std::vector<std::function<void(Json&)>>{
           [](Json& d) { d["payload"]["nonce"] = "000102030405060708090a0b0c0d0e0f"; },
           [](Json& d) { d["payload"]["issued_unix"] = ISSUED + 1; },
           [](Json& d) { d["payload"]["operation"] = "withdraw"; },
           [](Json& d) { d["version"] = 2; },
       }) {
    Json changed = document;
    change(changed);
    EXPECT_FALSE(verifies(changed));
  }

  // The content is arbitrary: the request carries an announcement through unchanged and does not
  // check its members.
  const Json announcement(JsonObject{{"format", Json("vellox-peer-availability")}});
  const Json announced =
      base::parse_json(public_peer_request(docs.command, docs.model.transport, docs.model.origin,
                                           key, "announce", announcement, ISSUED, NONCE));
  EXPECT_EQ(announced.at("payload").at("announcement"), announcement);
}

TEST(PublicPeerRequest, RefusesWhatIsNoPublicRequest) {
  const Documents docs = documents();
  const SigningKey key = test_key();
  const Json announcement(JsonObject{{"a", Json(1)}});
  // One refused request: an optional change to the documents, then the arguments passed with them.
  // Only the exception type is compared, so a case does not tell which check refused it.
  struct Case {
    std::string name;
    std::function<void(Documents&)> change;
    std::string operation;
    std::optional<Json> announcement;
    std::uint64_t issued;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The "late" case is one second past the limit: the maximum minus 119, plus 120, would wrap to
  // 0. The "oversized" case uses "announce" so that the announcement rule is met; its string alone
  // has 262144 characters, which fills the limit before the quotes and the envelope are added.
  for (const Case& c : std::vector<Case>{
           {"announce without", {}, "announce", std::nullopt, ISSUED},
           {"discover with", {}, "discover", announcement, ISSUED},
           {"operation", {}, "publish", std::nullopt, ISSUED},
           {"late", {}, "discover", std::nullopt, max - 119},
           {"direct", [](Documents& d) { d.command.mode = state::Mode::Direct; }, "discover",
            std::nullopt, ISSUED},
           {"provider", [](Documents& d) { d.command.source.provider = "other"; }, "discover",
            std::nullopt, ISSUED},
           {"repository", [](Documents& d) { d.command.source.repository = "acme/other"; },
            "discover", std::nullopt, ISSUED},
           {"plan", [](Documents& d) { d.model.transport.revision_id = std::string(64, '0'); },
            "discover", std::nullopt, ISSUED},
           {"oversized", {}, "announce", Json(std::string(262144, 'x')), ISSUED},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one case's change out of the next.
    Documents changed = docs;
    // Cases that only vary the arguments leave the function empty, and calling an empty
    // std::function would throw std::bad_function_call.
    if (c.change) c.change(changed);
    EXPECT_THROW(public_peer_request(changed.command, changed.model.transport, changed.model.origin,
                                     key, c.operation, c.announcement, c.issued, NONCE),
                 PublicPeerRequestInvalid);
  }
  // The counterpart to the "late" case: here the expiry is exactly the largest 64-bit value and is
  // still accepted.
  EXPECT_NO_THROW(public_peer_request(docs.command, docs.model.transport, docs.model.origin, key,
                                      "withdraw", std::nullopt, max - 120, NONCE));
}

// ---- The relay source --------------------------------------------------------------------------

class RelayAdapter final : public origin_transfer::OriginAdapter {
 public:
  // When set, the matching call throws this error; when empty, it succeeds. The tests set them
  // after the relay has been built, which works because they share the adapter with it.
  std::optional<OriginAdapterError> capabilities_fail;
  std::optional<OriginAdapterError> read_fail;
  std::vector<origin::OriginFile> read_files;
  int capability_calls = 0;
  bool closed = false;

  std::string_view adapter_id() const override { return "relay:test"; }
  origin_transfer::OriginAdapterCapabilities capabilities() override {
    ++capability_calls;
    if (capabilities_fail) throw origin_transfer::OriginAdapterFailure(*capabilities_fail);
    return {"relay:test", "acme/model-a", std::string(40, 'c'), true, true};
  }
  origin_transfer::OriginFileHead head(const origin::OriginFile&) override {
    // The source answers heads from its plan, so reaching this call fails the running test.
    ADD_FAILURE() << "the relay source asks no head of the adapter";
    return {};
  }
  std::uint64_t read_range(const origin::OriginFile& file, std::uint64_t start, std::uint64_t end,
                           std::string_view, origin_transfer::ByteWriter& writer) override {
    // Recorded before the possible failure, so read_files counts attempted reads and not just
    // successful ones.
    read_files.push_back(file);
    if (read_fail) throw origin_transfer::OriginAdapterFailure(*read_fail);
    // The range is half-open: start 2 and end 7 give 5 bytes. The end must not lie before the
    // start, or the unsigned difference would wrap.
    const std::string bytes(end - start, 'r');
    writer.write_all(base::as_bytes(std::string_view(bytes)));
    return end - start;
  }
  void cancel(std::string_view) override {}
  void close() override { closed = true; }
};

TEST(AiPublicRelaySource, ServesThePlanByTransportIdThroughTheAdapter) {
  const Documents docs = documents();
  const transport::TransportPlan& plan = docs.model.transport;
  auto adapter = std::make_shared<RelayAdapter>();
  AiPublicRelaySource relay("ai-public-relay:" + plan.revision_id, plan, adapter);
  EXPECT_EQ(relay.source_class(), state::SourceClass::Relay);
  // The relay class does not override this, so the answer comes from the base class.
  EXPECT_FALSE(relay.supports_k2k_superframes());
  const source::SourceCapabilities capabilities = relay.capabilities();
  EXPECT_EQ(capabilities.max_probe_assets, 3u);
  EXPECT_EQ(capabilities.revision_id, plan.revision_id);
  EXPECT_EQ(capabilities.source_class, state::SourceClass::Relay);

  const transport::TransportAsset& asset = plan.assets.back();
  EXPECT_EQ(relay.head(asset), (source::SourceHead{asset.transport_id, asset.sha256, asset.bytes}));
  std::string got;
  source::CallbackSink sink([&](base::ByteView bytes) { got.append(bytes.begin(), bytes.end()); });
  // Checks the returned count and the delivered bytes separately, since they take different ways
  // back: one as the result, the other through the writer that wraps the sink.
  EXPECT_EQ(relay.read_range(asset, 2, 7, "r-1", sink), 5u);
  EXPECT_EQ(got, "rrrrr");
  // Must stop the test on a wrong count, because the lines below index the first entry.
  ASSERT_EQ(adapter->read_files.size(), 1u);
  EXPECT_EQ(adapter->read_files[0].origin_path, asset.transport_id);
  EXPECT_EQ(adapter->read_files[0].path, asset.path);
  EXPECT_EQ(adapter->read_files[0].artifact_id, plan.artifacts.front().id);

  // Needs a plan with at least three assets; three is also the largest probe the source accepts.
  const std::vector<transport::TransportAsset> three(plan.assets.begin(), plan.assets.begin() + 3);
  EXPECT_EQ(relay.probe(plan.revision_id, three), std::vector<bool>(3, true));
  // The fourth entry is itself an asset of the plan, so only the count can be the reason for the
  // refusal.
  std::vector<transport::TransportAsset> four = three;
  four.push_back(plan.assets.back());
  std::vector<transport::TransportAsset> foreign = three;
  // One byte more is enough to make the asset foreign. It sits second, so the probe accepts the
  // first asset before it fails.
  foreign[1].bytes += 1;
  EXPECT_EQ(source_failure([&] { relay.probe(plan.revision_id, four); }), SourceError::Invalid);
  EXPECT_EQ(source_failure([&] { relay.probe(plan.revision_id, foreign); }), SourceError::Invalid);
  EXPECT_EQ(source_failure([&] { relay.probe(std::string(64, '0'), three); }),
            SourceError::Invalid);
  EXPECT_EQ(source_failure([&] { relay.read_range(foreign[1], 0, 1, "r-2", sink); }),
            SourceError::Invalid);
  EXPECT_EQ(adapter->read_files.size(), 1u);  // nothing asked for an asset outside the plan

  relay.close();
  EXPECT_TRUE(adapter->closed);
}

TEST(AiPublicRelaySource, AdapterErrorsReachTheCallerAsSourceErrors) {
  const Documents docs = documents();
  const transport::TransportPlan& plan = docs.model.transport;
  using A = OriginAdapterError;
  const std::vector<std::pair<A, SourceError>> table = {{A::Invalid, SourceError::Invalid},
                                                        {A::Closed, SourceError::Closed},
                                                        {A::Cancelled, SourceError::Cancelled},
                                                        {A::Stalled, SourceError::Stalled},
                                                        {A::Missing, SourceError::Missing},
                                                        {A::Integrity, SourceError::Integrity},
                                                        {A::Unauthorized, SourceError::Invalid},
                                                        {A::Storage, SourceError::Io},
                                                        {A::Io, SourceError::Io}};
  // Uses a new adapter and relay for each pair, so an error set for one pair cannot leak into the
  // next.
  for (const auto& [adapter_error, expected] : table) {
    SCOPED_TRACE(origin_transfer::code(adapter_error));
    EXPECT_EQ(source_error(adapter_error), expected);
    auto adapter = std::make_shared<RelayAdapter>();
    AiPublicRelaySource relay("ai-public-relay:x", plan, adapter);
    // Only the read fails at this point. The source does not ask for capabilities before reading,
    // so the error seen comes from the read itself.
    adapter->read_fail = adapter_error;
    source::CallbackSink sink([](base::ByteView) {});
    EXPECT_EQ(source_failure([&] { relay.read_range(plan.assets[0], 0, 1, "r", sink); }), expected);
    // Set after the read check, so that head and capabilities are tested with the same error
    // through their own path.
    adapter->capabilities_fail = adapter_error;
    // A head sends nothing for the file, but the adapter's capabilities gate it.
    EXPECT_EQ(source_failure([&] { relay.head(plan.assets[0]); }), expected);
    EXPECT_EQ(source_failure([&] { relay.capabilities(); }), expected);
  }
  // Pins the text codes for two errors that have no source error of their own name and are folded
  // into a broader one.
  EXPECT_EQ(source::code(source_error(A::Unauthorized)), "source_invalid");
  EXPECT_EQ(source::code(source_error(A::Storage)), "source_io");
}

}  // namespace
}  // namespace vellox_razod_agent::ai_public_source
