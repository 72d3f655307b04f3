// The shared agent over the services start-up attaches: the AI content claim through a content
// binding authority, the AI inference authority of a leased member, the coverage relay's reads
// and seeds over the reserve, and the result registry an AI permission pins.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/compute/network_runtime/testing/authorizations.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/ai_requester_context.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/testing/agent_access.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::network_runtime {
namespace {

namespace cb = content_binding;
namespace cr = coverage_relay;
using cb::ContentBindingError;
using cr::CoverageRelayError;
using physical_resources::CommonAgentProduct;

// Tests compare this object by address, so its digest only has to be some fixed string.
class FakeInferenceAuthority final : public cb::VerifiedInferenceAuthority {
 public:
  const std::string& sha256() const override { return sha256_; }

 private:
  std::string sha256_ = std::string(64, 'e');
};

// Verifies whatever it is told to and records what it binds.
class FakeAuthority final : public cb::ContentBindingAuthority {
 public:
  std::optional<ContentBindingError> verify_error;
  std::optional<ContentBindingError> bind_error;
  // Copied into each binding verify_bytes returns; with it set, a claim binds under the agent's
  // owner identity.
  bool references_authority = false;
  bool bound_for_ai = false;
  cb::InferenceAuthorityAnswer authority = cb::NoInferenceAuthority{};
  // One entry for each bind_verified call, empty when the claim passed no owner. Its size tells
  // how far a refused claim got.
  std::vector<std::optional<cb::InitialAuthorityOwner>> binds;
  std::vector<std::string> verified;

  std::variant<cb::VerifiedContentBinding, ContentBindingError> verify_bytes(
      std::string_view bytes) override {
    // A refused verification is not recorded, so verified lists only bytes that were accepted.
    if (verify_error) return *verify_error;
    verified.emplace_back(bytes);
    cb::VerifiedContentBinding binding;
    binding.canonical = std::string(bytes);
    binding.references_inference_authority = references_authority;
    return binding;
  }
  std::optional<ContentBindingError> bind_verified(
      const cb::VerifiedContentBinding&,
      const std::optional<cb::InitialAuthorityOwner>& owner) override {
    // Recorded before the error is returned, so a failing bind still counts as an attempt.
    binds.push_back(owner);
    return bind_error;
  }
  bool catalogs_are_bound_for_ai() const override { return bound_for_ai; }
  cb::InferenceAuthorityAnswer inference_authority() const override { return authority; }
  cr::RelayResult<std::string> read_exact_ai_coverage_object(
      const cr::CoverageRelayObjectRequest&) override {
    return std::string("ai-bytes");
  }
  // Identity is the whole test: two fakes never share a registry, even when their settings are
  // equal.
  bool shares_registry(const cb::ContentBindingAuthority& other) const override {
    return &other == this;
  }
};

NetworkProductRegistration registration_of(NetworkProductNamespace product) {
  return NetworkProductRegistration::primary(product, "2.0.0", 3, "linux-x64");
}

AiContentClaim claim_of(NetworkProductRegistration registration) {
  return AiContentClaim{.binding = base::Json(base::JsonObject{{"manifest", 1}}),
                        .format = "vellox-ai-content-claim",
                        .registration = std::move(registration),
                        .version = 1};
}

class AttachedServicesTest : public ::testing::Test {
 protected:
  // Builds an owner whose primary product is the given one, over a reserve that is disabled and
  // holds nothing. A null authority gives an agent that cannot take content claims. Without the
  // store the agent is returned early, before any common state exists.
  SharedNetworkAgent make(NetworkProductNamespace primary, bool with_store,
                          std::shared_ptr<cb::ContentBindingAuthority> authority) {
    auto downloads = std::make_unique<state::Agent>(state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(
            dir_.path() / ("s" + std::to_string(++n_)) / "agent-state.db", std::nullopt)));
    auto reserve = std::get<network_reserve_store::NetworkReserveStore>(
        network_reserve_store::NetworkReserveStore::disabled(
            network_reserve_store::NetworkReserveConfig::product()));
    SharedNetworkAgent agent = SharedNetworkAgent::new_leased_with_content_authority(
        std::make_shared<ipc::PlainDownloads>(std::move(downloads)), std::move(reserve),
        registration_of(primary), now_, std::move(authority));
    if (!with_store) return agent;
    platform_contract::CommonAgentStateError error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    auto store = platform_contract::CommonAgentStateStore::open(
        dir_.path() / ("state" + std::to_string(n_)) / "common-agent-state.sqlite", error);
    return std::move(agent).with_common_state_store(std::move(store), now_);
  }

  // Turns the exception of a refused claim into a value that can be compared, with nullopt meaning
  // success. Any other exception passes through and fails the test. The new session is written to
  // issued only on success and only when the caller gave a place for it.
  static std::optional<ContentBindingError> claim_error(SharedNetworkAgent& agent,
                                                        const AiContentClaim& claim,
                                                        std::optional<std::string_view> session,
                                                        std::uint64_t now,
                                                        std::string* issued = nullptr) {
    try {
      const base::Json receipt = agent.claim_ai_content(claim, "bytes\n", session, now);
      if (issued) *issued = receipt.as_object().find("member_session")->as_string();
      return std::nullopt;
    } catch (const ContentClaimFailure& failure) {
      return failure.error();
    }
  }

  base::testing::TempDir dir_;
  int n_ = 0;
  // A fixed time, handed to each call, so that the lease edges at 60 and 61 seconds come out the
  // same on every run.
  std::uint64_t now_ = 1'800'000'000;
};

// A claim without a session works once, on the primary entry that has none. After that each claim
// has to present the current session and gets a new one in return, which ends the old one.
TEST_F(AttachedServicesTest, TheClaimTakesTheUnclaimedPrimaryThenNeedsItsSession) {
  auto authority = std::make_shared<FakeAuthority>();
  SharedNetworkAgent agent = make(NetworkProductNamespace::Ai, false, authority);
  const AiContentClaim claim = claim_of(registration_of(NetworkProductNamespace::Ai));
  // The owner's own AI registration has no session: a claim without one takes it over.
  std::string first;
  ASSERT_EQ(claim_error(agent, claim, std::nullopt, now_, &first), std::nullopt);
  EXPECT_EQ(authority->verified, std::vector<std::string>{"bytes\n"});
  EXPECT_TRUE(agent.member_session_authorized("ai", first, now_));
  EXPECT_EQ(agent.registered().at(NetworkProductNamespace::Ai).expires_unix, now_ + 60);
  // From now on the session is needed, and a claim with it replaces it.
  EXPECT_EQ(claim_error(agent, claim, std::nullopt, now_), ContentBindingError::InactiveNamespace);
  // A session that was never issued gets the same answer as a missing one.
  EXPECT_EQ(claim_error(agent, claim, std::string(64, 'A'), now_),
            ContentBindingError::InactiveNamespace);
  std::string second;
  ASSERT_EQ(claim_error(agent, claim, first, now_, &second), std::nullopt);
  EXPECT_NE(second, first);
  // The replaced session stops working at once, although its 60 seconds have not run out.
  EXPECT_FALSE(agent.member_session_authorized("ai", first, now_));
  EXPECT_TRUE(agent.member_session_authorized("ai", second, now_));
  // Without an owner or store the binding carries no owner.
  ASSERT_EQ(authority->binds.size(), 2u);
  // Two binds for four claims: the two refused ones were turned away before anything was bound.
  EXPECT_FALSE(authority->binds.front().has_value());
}

// A claim may fail before or after the binding is made. In both cases the registration has to keep
// its missing session and its old expiry, so that a later claim still finds the primary unclaimed.
TEST_F(AttachedServicesTest, ClaimRefusalsChangeNoRegistration) {
  struct Case {
    const char* name;
    std::function<void(FakeAuthority&, AiContentClaim&)> arrange;
    ContentBindingError error;
    bool bound;  // the binding was made before the refusal
  };
  const std::vector<Case> cases = {
      {"quarn registration",
       [](FakeAuthority&, AiContentClaim& c) {
         c.registration = registration_of(NetworkProductNamespace::Quarn);
       },
       ContentBindingError::InactiveNamespace, false},
      {"invalid registration",
       [](FakeAuthority&, AiContentClaim& c) { c.registration.app_version = ""; },
       ContentBindingError::Invalid, false},
      {"signature",
       [](FakeAuthority& a, AiContentClaim&) { a.verify_error = ContentBindingError::Signature; },
       ContentBindingError::Signature, false},
      {"unsafe adapter",
       [](FakeAuthority& a, AiContentClaim&) { a.bind_error = ContentBindingError::UnsafeAdapter; },
       ContentBindingError::UnsafeAdapter, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Authority and agent are new for each case, so the bind count starts at zero and no claim has
    // touched the registration.
    auto authority = std::make_shared<FakeAuthority>();
    SharedNetworkAgent agent = make(NetworkProductNamespace::Ai, false, authority);
    AiContentClaim claim = claim_of(registration_of(NetworkProductNamespace::Ai));
    c.arrange(*authority, claim);
    const RegisteredProduct before = agent.registered().at(NetworkProductNamespace::Ai);
    EXPECT_EQ(claim_error(agent, claim, std::nullopt, now_), c.error);
    // Only the failing bind reaches bind_verified. The registration and signature cases are
    // refused earlier, which leaves the list empty.
    EXPECT_EQ(authority->binds.size(), c.bound ? 1u : 0u);
    EXPECT_FALSE(agent.registered().at(NetworkProductNamespace::Ai).has_member_session);
    EXPECT_EQ(agent.registered().at(NetworkProductNamespace::Ai).expires_unix, before.expires_unix);
  }
}

TEST_F(AttachedServicesTest, AnAgentWithoutAnAuthorityAndALeavingOwnerRefuseWithStorage) {
  SharedNetworkAgent stand_in = make(NetworkProductNamespace::Ai, false, nullptr);
  const AiContentClaim claim = claim_of(registration_of(NetworkProductNamespace::Ai));
  EXPECT_EQ(claim_error(stand_in, claim, std::nullopt, now_), ContentBindingError::Storage);
  EXPECT_FALSE(stand_in.ipc_authorize_content("ai", std::nullopt, now_));

  auto authority = std::make_shared<FakeAuthority>();
  SharedNetworkAgent leaving = make(NetworkProductNamespace::Ai, false, authority);
  // At now_ + 61 the owner counts as idle and agrees to close. This is an ASSERT because the
  // refusal below means nothing unless the agent is leaving.
  ASSERT_TRUE(leaving.close_if_idle(now_ + 61));
  EXPECT_EQ(claim_error(leaving, claim, std::nullopt, now_ + 61), ContentBindingError::Storage);
  // The leaving owner refuses before it hands the bytes to the authority.
  EXPECT_TRUE(authority->verified.empty());
}

// Here the owner is a quarn agent and the AI product joins it through the claim. The test follows
// that session from the claim to the inference authority lease, then through the ways the lease is
// denied.
TEST_F(AttachedServicesTest, AClaimWithTheStoreRecordsTheLeaseAndLeasesTheInferenceAuthority) {
  auto authority = std::make_shared<FakeAuthority>();
  authority->references_authority = true;
  authority->bound_for_ai = true;
  SharedNetworkAgent agent = make(NetworkProductNamespace::Quarn, true, authority);
  std::string session;
  ASSERT_EQ(claim_error(agent, claim_of(registration_of(NetworkProductNamespace::Ai)), std::nullopt,
                        now_, &session),
            std::nullopt);
  // The binding names an inference authority: it is bound under the agent's owner identity.
  ASSERT_EQ(authority->binds.size(), 1u);
  ASSERT_TRUE(authority->binds.front().has_value());
  // The front entry was checked for a value with ASSERT first, since dereferencing an empty
  // optional is undefined.
  EXPECT_EQ(authority->binds.front()->owner_identity, *agent.owner_identity());
  EXPECT_TRUE(agent.ipc_authorize_content("ai", session, now_));
  // The session was issued for the AI product and does not authorize another product, not even the
  // owner's own.
  EXPECT_FALSE(agent.ipc_authorize_content("quarn", session, now_));

  // No authority staged yet, then one.
  EXPECT_TRUE(std::holds_alternative<InferenceAuthorityAbsent>(
      agent.ipc_ai_inference_authority_with_lease("ai", session, now_)));
  // Kept in a local so that the leased pointer can be compared with it: the agent has to hand out
  // this very object.
  const auto staged = std::make_shared<FakeInferenceAuthority>();
  authority->authority = std::shared_ptr<const cb::VerifiedInferenceAuthority>(staged);
  const auto leased = agent.ipc_ai_inference_authority_with_lease("ai", session, now_);
  ASSERT_TRUE(std::holds_alternative<InferenceAuthorityLeased>(leased));
  EXPECT_EQ(std::get<InferenceAuthorityLeased>(leased).authority.get(), staged.get());
  // No lease row is written by hand in this test, so this expiry comes from the claim itself.
  EXPECT_EQ(std::get<InferenceAuthorityLeased>(leased).lease.expires_unix, now_ + 60);
  EXPECT_EQ(std::get<InferenceAuthorityLeased>(leased).lease.product, CommonAgentProduct::Ai);

  // Returns the reason for a denial, or a marker text when the answer was something else. A wrong
  // grant then shows up as a readable string mismatch and not as a thrown variant access.
  const auto denied = [&](std::optional<std::string_view> product,
                          std::optional<std::string_view> member, std::uint64_t now) {
    const auto answer = agent.ipc_ai_inference_authority_with_lease(product, member, now);
    return std::holds_alternative<InferenceAuthorityDenied>(answer)
               ? std::get<InferenceAuthorityDenied>(answer).reason
               : std::string("not denied");
  };
  EXPECT_EQ(denied("quarn", session, now_), "unauthorized");
  EXPECT_EQ(denied("ai", std::nullopt, now_), "unauthorized");
  EXPECT_EQ(denied("ai", std::string(64, '0'), now_), "unauthorized");
  // The end is exclusive: a lease expiring at now_ + 60 is already over in that second.
  EXPECT_EQ(denied("ai", session, now_ + 60), "unauthorized");  // the lease ended
  // With a valid session and lease the authority's own refusal is what remains, and its reason has
  // to reach the caller unchanged.
  authority->authority = cb::InferenceAuthorityRefused{.reason = "revalidation"};
  EXPECT_EQ(denied("ai", session, now_), "revalidation");
}

// One flag answers both questions. The tests hold the object through a shared pointer, so a flip
// is seen by whatever was given the admission before.
class Admission final : public cr::CoverageRelayAdmission {
 public:
  bool permitted = true;
  bool currently_permitted() const override { return permitted; }
  bool belongs_to_owner(
      const common_compute_resources::CommonComputeResourceOwner&) const override {
    return permitted;
  }
};

// Each id repeats a different digit, so mixing up two of them cannot pass as a match. The size of
// 4 fits the \"abcd\" payload used with it.
cr::CoverageRelayObjectRequest relay_request(std::string product) {
  cr::CoverageRelayObjectRequest request;
  request.product_namespace = std::move(product);
  request.asset_id = std::string(64, '1');
  request.placement_id = std::string(64, '2');
  request.revision_id = std::string(64, '3');
  request.transport_id = std::string(64, '4');
  request.sha256 = std::string(64, '5');
  request.bytes = 4;
  request.now_unix = 1'800'000'000;
  return request;
}

// Copies the request's identity into a job with exactly one object. Tests start from this matching
// seed and break one thing at a time.
cr::CoverageRelaySeedJob seed_for(const cr::CoverageRelayObjectRequest& request) {
  cr::CoverageRelaySeedJob job;
  job.placement_id = request.placement_id;
  job.revision_id = request.revision_id;
  job.product_namespace = request.product_namespace;
  job.expires_unix = request.now_unix + 60;
  job.objects.push_back(
      {.transport_id = request.transport_id, .sha256 = request.sha256, .bytes = request.bytes});
  return job;
}

// Gives the error of a relay result, or nullopt when it holds a value, so results of different
// payload types compare the same way.
template <class T>
std::optional<CoverageRelayError> relay_error(const cr::RelayResult<T>& result) {
  if (const auto* error = std::get_if<CoverageRelayError>(&result)) return *error;
  return std::nullopt;
}

TEST_F(AttachedServicesTest, RelayOperationsOverTheDisabledReserveFailClosed) {
  SharedNetworkAgent agent =
      make(NetworkProductNamespace::Quarn, true, std::make_shared<FakeAuthority>());
  const auto quarn = relay_request("quarn");
  const auto admission = std::make_shared<Admission>();
  // No native resource authority is selected here: unowned reads go to the reserve, which holds
  // nothing; owned work has no owner to belong to.
  EXPECT_EQ(relay_error(agent.ipc_read_coverage_relay_object(quarn)),
            CoverageRelayError::Unavailable);
  EXPECT_EQ(relay_error(agent.ipc_read_coverage_relay_object(relay_request("ai"))),
            CoverageRelayError::Unavailable);
  // A product that is neither quarn nor ai is an identity error, while the two known ones above
  // get as far as the empty reserve.
  EXPECT_EQ(relay_error(agent.ipc_read_coverage_relay_object(relay_request("fennet"))),
            CoverageRelayError::CrossIdentity);
  EXPECT_EQ(relay_error(agent.ipc_read_coverage_relay_object_owned(quarn, admission)),
            CoverageRelayError::Unavailable);
  EXPECT_EQ(relay_error(agent.ipc_admit_coverage_relay_seed_owned(quarn, seed_for(quarn), "abcd",
                                                                  admission)),
            CoverageRelayError::Unavailable);
  // The seed must describe exactly the requested object before the reserve is asked.
  auto other = seed_for(quarn);
  // Only the digest differs from the request; placement, revision, transport and size still agree.
  other.objects.front().sha256 = std::string(64, '6');
  EXPECT_EQ(relay_error(agent.admit_relay_seed_inner(quarn, other, "abcd", nullptr)),
            CoverageRelayError::CrossIdentity);
  auto two = seed_for(quarn);
  // Both objects match the request, but a seed has to hold exactly one, so a duplicate is refused
  // as well.
  two.objects.push_back(two.objects.front());
  EXPECT_EQ(relay_error(agent.admit_relay_seed_inner(quarn, two, "abcd", nullptr)),
            CoverageRelayError::CrossIdentity);
  // The unchanged seed gets past the identity checks and fails only at the disabled reserve. This
  // shows that the two refusals above came from the edits.
  EXPECT_EQ(relay_error(agent.admit_relay_seed_inner(quarn, seed_for(quarn), "abcd", nullptr)),
            CoverageRelayError::Unavailable);
  // None of the refusals and misses so far may leave a trace in the reserve's counters.
  EXPECT_EQ(agent.reserve().snapshot().counters, network_reserve_store::NetworkReserveCounters{});
  // Bytes bound to an admission that no longer permits them are refused.
  admission->permitted = false;
  EXPECT_EQ(relay_error(cr::CoverageRelayObjectBytes::native("abcd", admission)),
            CoverageRelayError::Unavailable);
  admission->permitted = true;
  // Empty bytes are refused even while the admission permits them.
  EXPECT_EQ(relay_error(cr::CoverageRelayObjectBytes::native("", admission)),
            CoverageRelayError::Unavailable);
  // Same bytes as in the first refusal, now with permission, so the admission alone made the
  // difference.
  EXPECT_EQ(relay_error(cr::CoverageRelayObjectBytes::native("abcd", admission)), std::nullopt);
}

// A permission remembers which result registry the agent had at capture, compared by identity. The
// test checks the comparison helpers on altered copies first, then the agent's own recheck.
TEST_F(AttachedServicesTest, APermissionPinsTheAuthoritysResultRegistry) {
  namespace arc = ai_requester_context;
  auto authority = std::make_shared<FakeAuthority>();
  SharedNetworkAgent agent = make(NetworkProductNamespace::Quarn, true, authority);
  auto authorization = testing::authorization(NetworkProductNamespace::Ai);
  authorization.installation_id = "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  const std::string session =
      testing::SharedNetworkAgentAccess::admit_ai(agent, authorization, now_);
  platform_contract::CommonAgentStateError error(
      platform_contract::CommonAgentStateError::Kind::Storage);
  auto writer = platform_contract::CommonAgentStateStore::open_existing_resource_connection(
      agent.common_state_store()->path(), error);
  // admit_ai does not stand in for the lease row, so it is written here, ending at now_ + 60,
  // before the capture that needs it.
  ASSERT_TRUE(writer->record_owner_lease(CommonAgentProduct::Ai, session, now_ + 60, error));
  auto captured = agent.capture_ai_requester_context(session, now_);
  ASSERT_TRUE(std::holds_alternative<CommonComputeRequesterContext>(captured));
  const auto& context = std::get<CommonComputeRequesterContext>(captured);
  ASSERT_TRUE(context.ai_permission.has_value());
  EXPECT_EQ(context.ai_permission->result_registry.get(), authority.get());
  EXPECT_TRUE(agent.ai_requester_context_permitted(session, context, now_));

  arc::AiRequesterPermission other = *context.ai_permission;
  // Copying a permission copies the pointer to its latch. The new latch separates the two, and
  // same_capture still holds, so two captures need not share a latch to be equal.
  other.closed = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(arc::same_capture(*context.ai_permission, other));
  EXPECT_TRUE(arc::same_result_registry(other, authority));
  // Another fake with the same settings is still another registry, which breaks both comparisons.
  other.result_registry = std::make_shared<FakeAuthority>();
  EXPECT_FALSE(arc::same_capture(*context.ai_permission, other));
  EXPECT_FALSE(arc::same_result_registry(other, authority));
  // A permission without a registry matches only an agent without one: null against the authority
  // is false, null against null is true.
  other.result_registry = nullptr;
  EXPECT_FALSE(arc::same_result_registry(other, authority));
  EXPECT_TRUE(arc::same_result_registry(other, nullptr));

  // A context whose permission pinned another registry is closed for good at its next check.
  CommonComputeRequesterContext foreign = context;
  // Without its own latch this copy would share the one in context, and closing it would also fail
  // the last check of the test.
  foreign.ai_permission->closed = std::make_shared<std::atomic<bool>>(false);
  foreign.ai_permission->result_registry = std::make_shared<FakeAuthority>();
  // Only the registry differs here; session, lease and policy are still current, so the pinned
  // registry alone causes the refusal.
  EXPECT_FALSE(agent.ai_requester_context_permitted(session, foreign, now_));
  EXPECT_TRUE(foreign.ai_permission->is_closed());
  // The original has its own latch and the right registry, so closing the foreign copy leaves it
  // permitted.
  EXPECT_TRUE(agent.ai_requester_context_permitted(session, context, now_));
}

}  // namespace
}  // namespace vellox_razod_agent::network_runtime
