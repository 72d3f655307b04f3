/*
 * Pins down which product registrations are accepted and how a shared agent turns them into leases
 * and sessions. The first tests validate and parse registrations on their own; the fixtures then
 * build real agents over SQLite files in a temporary directory. Time is passed to the agent calls
 * as a number, so a test steps through a lease without waiting. A typical path registers a
 * product, takes the session from the receipt, and presents it to renew, authorize compute or
 * release. The store tests attach a second database and read it back through a separate
 * connection, to compare what was written with what the agent reports.
 */
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/compute/network_runtime/testing/authorizations.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/documents.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::network_runtime {
namespace {

using E = NetworkProductRegistrationError;

// The valid baseline that the tests edit. The lease length is left at the factory's value, which
// later tests show to be 60 seconds: an agent made at 1000 is live at 1059 and no longer at 1060.
NetworkProductRegistration quarn() {
  return NetworkProductRegistration::primary(NetworkProductNamespace::Quarn, "1.2.3", 7,
                                             "linux-x64");
}

// Turns the throwing validator into a comparable value: nullopt means accepted. Only
// RegistrationFailure is caught, so a different exception escapes and fails the test instead of
// passing for a refusal.
std::optional<E> validation_error(const NetworkProductRegistration& registration) {
  try {
    registration.validate();
    return std::nullopt;
  } catch (const RegistrationFailure& failure) {
    return failure.error();
  }
}

// Each row applies one edit to a fresh valid registration, so a refusal can be traced to that
// edit. Numeric and length limits are tested on both sides of the boundary: 48 characters pass and
// 49 fail, a lease of 30 passes and 29 fails, 900 passes and 901 fails.
TEST(Registration, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(NetworkProductRegistration&)> edit;
    // The expected outcome; nullopt marks a row that must validate.
    std::optional<E> error;
  };
  const auto app_version = [](std::string text) {
    // The text is captured by value because the returned lambda is stored in the table and runs
    // long after this call has ended.
    return [text](NetworkProductRegistration& r) { r.app_version = text; };
  };
  // The quarn product's adapter contract, then `change`.
  const auto version_2 = [](std::function<void(NetworkProductRegistration&)> change) {
    // The change runs last, on a registration that already satisfies version 2, so it can spoil a
    // single field while the others stay valid. Passing an empty change gives the accepted case.
    return [change](NetworkProductRegistration& r) {
      const auto contract = platform_contract::ProductAdapterContract::canonical(
          physical_resources::CommonAgentProduct::Quarn);
      r.version = 2;
      r.adapter_version = contract.adapter_version;
      r.audience = contract.audience;
      r.authority_domain = contract.authority_domain;
      change(r);
    };
  };
  const std::vector<Case> cases = {
      {"primary", [](auto&) {}, std::nullopt},
      {"letter, plus and hyphen", app_version("v1+build-2"), std::nullopt},
      {"48 characters", app_version(std::string(48, '1')), std::nullopt},
      {"49 characters", app_version(std::string(49, '1')), E::InvalidRegistration},
      {"empty version", app_version(""), E::InvalidRegistration},
      {"leading dot", app_version(".1"), E::InvalidRegistration},
      {"leading hyphen", app_version("-1"), E::InvalidRegistration},
      {"space", app_version("1 2"), E::InvalidRegistration},
      {"lease 29", [](auto& r) { r.lease_seconds = 29; }, E::InvalidRegistration},
      {"lease 30", [](auto& r) { r.lease_seconds = 30; }, std::nullopt},
      {"lease 900", [](auto& r) { r.lease_seconds = 900; }, std::nullopt},
      {"lease 901", [](auto& r) { r.lease_seconds = 901; }, E::InvalidRegistration},
      {"build 0", [](auto& r) { r.app_build = 0; }, E::InvalidRegistration},
      {"build 1000000000", [](auto& r) { r.app_build = 1000000000; }, std::nullopt},
      {"build 1000000001", [](auto& r) { r.app_build = 1000000001; }, E::InvalidRegistration},
      {"capital platform", [](auto& r) { r.platform = "Linux-x64"; }, E::InvalidRegistration},
      {"intel macos", [](auto& r) { r.platform = "macos-x64"; }, E::InvalidRegistration},
      {"audience in version 1", [](auto& r) { r.audience = "x"; }, E::InvalidRegistration},
      {"version 2 repeating the contract", version_2([](auto&) {}), std::nullopt},
      {"version 2 without authority_domain", version_2([](auto& r) { r.authority_domain.reset(); }),
       E::InvalidRegistration},
      {"version 2 of another adapter version", version_2([](auto& r) { *r.adapter_version += 1; }),
       E::InvalidRegistration},
      {"version 2 of another audience", version_2([](auto& r) { *r.audience += "x"; }),
       E::InvalidRegistration},
      {"version 2 with the AI product's contract", version_2([](auto& r) {
         // Only the audience and authority domain are swapped; the product is still quarn. The
         // contract fields therefore have to belong to the product the registration names, not
         // merely to some known product.
         const auto ai = platform_contract::ProductAdapterContract::canonical(
             physical_resources::CommonAgentProduct::Ai);
         r.audience = ai.audience;
         r.authority_domain = ai.authority_domain;
       }),
       E::InvalidRegistration},
      {"version 3", [](auto& r) { r.version = 3; }, E::InvalidRegistration},
      {"version 3 naming fennet",
       [](auto& r) {
         // Version 3 alone gives InvalidRegistration, as the row above shows. With fennet as the
         // product the answer becomes InactiveProduct, so the product's state is reported ahead of
         // the bad version.
         r.version = 3;
         r.product = NetworkProductNamespace::Fennet;
       },
       E::InactiveProduct},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message; without it a failing row could not be told from
    // the others, as they share one assertion.
    SCOPED_TRACE(c.name);
    // Built anew for each row so that edits do not pile up from one case to the next.
    NetworkProductRegistration registration = quarn();
    c.edit(registration);
    EXPECT_EQ(validation_error(registration), c.error);
  }
}

// Reading is strict in both directions: an unknown key is refused and so is a missing required
// one. The one leniency shown is that a null audience reads the same as an absent one. A refusal
// is an empty result, not an exception.
TEST(Registration, StrictReading) {
  const base::Json good = quarn().to_json();
  EXPECT_EQ(NetworkProductRegistration::read(good), quarn());
  base::Json null_audience = good;
  null_audience["audience"] = nullptr;
  EXPECT_EQ(NetworkProductRegistration::read(null_audience), quarn());
  base::Json unknown = good;
  unknown["extra"] = 1;
  EXPECT_FALSE(NetworkProductRegistration::read(unknown));
  base::Json missing = good;
  missing.as_object().erase("platform");
  EXPECT_FALSE(NetworkProductRegistration::read(missing));
  base::Json other_product = good;
  other_product["product"] = "zed";
  EXPECT_FALSE(NetworkProductRegistration::read(other_product));
}

// Supplies agents whose databases live under one temporary directory. The directory is a fixture
// member, so it outlives the agents that the test bodies hold as locals.
class SharedAgentTest : public ::testing::Test {
 protected:
  // Builds an agent whose first registration is `primary`, leased from `now`. The counter moves on
  // with each call, so the databases land in s1, s2 and so on, and two agents in one test do not
  // share state.
  SharedNetworkAgent make(const NetworkProductRegistration& primary, std::uint64_t now) {
    auto downloads = std::make_unique<state::Agent>(state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(
            dir_.path() / ("s" + std::to_string(++n_)) / "agent-state.db", std::nullopt)));
    return SharedNetworkAgent::new_leased(std::move(downloads), primary, now);
  }
  // Expects a receipt that carries a string member_session; the lookup result is used without a
  // check.
  static std::string session_of(const base::Json& receipt) {
    return receipt.as_object().find("member_session")->as_string();
  }
  base::testing::TempDir dir_;
  int n_ = 0;
};

// Runs a call and reports the registration error it raised, or nullopt if it went through. As with
// the validator helper, other exception types pass through and fail the test.
std::optional<E> registration_error(const std::function<void()>& call) {
  try {
    call();
    return std::nullopt;
  } catch (const RegistrationFailure& failure) {
    return failure.error();
  }
}

// The end of a lease is exclusive. Registered at 1000 for 60 seconds, the session works at 1059
// and is refused at 1060.
TEST_F(SharedAgentTest, LeasesExpireAtTheirEnd) {
  SharedNetworkAgent agent = make(quarn(), 1000);
  const std::string own = *agent.own_member_session();
  EXPECT_TRUE(agent.member_session_authorized("quarn", own, 1059));
  // An entry whose end is now is not live: no session, not in the snapshot.
  EXPECT_FALSE(agent.member_session_authorized("quarn", own, 1060));
  EXPECT_FALSE(agent.has_live_product(1060));
  EXPECT_EQ(base::write_json(*agent.snapshot(1060).as_object().find("products")), "[]");
  // Pruning makes room: a registration then needs no session.
  const base::Json receipt = agent.register_with_authorization(quarn(), std::nullopt, 1060);
  // The new lease counts from the time of this registration: 1060 + 60 = 1120.
  EXPECT_EQ(receipt.as_object().find("expires_unix")->to_uint64(), 1120u);
  // The product is live again, but that does not revive the session of the expired lease; only the
  // one from the new receipt works.
  EXPECT_FALSE(agent.member_session_authorized("quarn", own, 1061));
  EXPECT_TRUE(agent.member_session_authorized("quarn", session_of(receipt), 1061));
}

// Sessions match by exact text and only together with their own product name. A change of case, a
// missing first character, an extra last one, another product or no product at all is refused,
// while the lease itself is still live at 1001.
TEST_F(SharedAgentTest, SessionsAndProductsAreCheckedExactly) {
  SharedNetworkAgent agent = make(quarn(), 1000);
  const std::string own = *agent.own_member_session();
  std::string upper = own;
  // The cast to unsigned char is required: std::toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(agent.member_session_authorized("quarn", upper, 1001));
  EXPECT_FALSE(agent.member_session_authorized("quarn", own.substr(1), 1001));
  EXPECT_FALSE(agent.member_session_authorized("quarn", own + "0", 1001));
  EXPECT_FALSE(agent.member_session_authorized("ai", own, 1001));
  EXPECT_FALSE(agent.member_session_authorized(std::nullopt, own, 1001));
  EXPECT_EQ(registration_error([&] { agent.register_with_authorization(quarn(), upper, 1001); }),
            E::Unauthorized);
  // The AI product enters only through its content claim.
  NetworkProductRegistration ai = quarn();
  ai.product = NetworkProductNamespace::Ai;
  // The session presented here is live, so the refusal comes from the product being registered and
  // not from a stale session.
  EXPECT_EQ(registration_error([&] { agent.register_with_authorization(ai, own, 1001); }),
            E::Unauthorized);
  // A lease that would end at 2^53 is a clock failure, before any session check.
  NetworkProductRegistration long_lease = quarn();
  // With 900 seconds and a start of MAX_UNIX - 899, the end would be MAX_UNIX + 1, one second past
  // the limit.
  long_lease.lease_seconds = 900;
  EXPECT_EQ(registration_error([&] {
              agent.register_with_authorization(long_lease, std::nullopt, MAX_UNIX - 899);
            }),
            E::Clock);
}

// A renewal keeps the presented session usable beside the new one, so a client that missed the
// reply can try again. At most the current session and the one last presented work. Here `own` is
// presented twice, so the second renewal replaces `lost` with `kept` while `own` stays valid until
// its original end.
TEST_F(SharedAgentTest, LostRenewalReplyDoesNotLoseTheProduct) {
  SharedNetworkAgent agent = make(quarn(), 1000);
  const std::string own = *agent.own_member_session();
  // The reply carrying the first new session is lost: the client renews with the one it holds.
  const std::string lost = session_of(agent.register_with_authorization(quarn(), own, 1010));
  EXPECT_TRUE(agent.member_session_authorized("quarn", own, 1011));
  const std::string kept = session_of(agent.register_with_authorization(quarn(), own, 1020));
  EXPECT_FALSE(agent.member_session_authorized("quarn", lost, 1021));
  // The old session lives no longer than the lease it came with.
  EXPECT_FALSE(agent.member_session_authorized("quarn", own, 1060));
  // `kept` was issued at 1020 and so runs to 1080, past the 1060 at which `own` ends.
  EXPECT_TRUE(agent.member_session_authorized("quarn", kept, 1060));
  // Presenting the new session voids the one before it.
  const std::string third = session_of(agent.register_with_authorization(quarn(), kept, 1030));
  // At 1031 the original end of `own` is still 29 seconds away, so this refusal comes from `kept`
  // having been presented, not from expiry.
  EXPECT_FALSE(agent.member_session_authorized("quarn", own, 1031));
  EXPECT_TRUE(agent.member_session_authorized("quarn", kept, 1031));
  agent.register_with_authorization(quarn(), third, 1040);
  // Presenting `third` makes it the fallback, which pushes `kept` out in the same way.
  EXPECT_FALSE(agent.member_session_authorized("quarn", kept, 1041));
}

// Closing is refused while a lease is live and is final once it succeeds. The registration at 1001
// moves the end from 1060 to 1061, which is why the check at 1060 still fails and the one at 1061
// succeeds. After that even a valid registration gets State, so a late client cannot join an owner
// that is shutting down.
TEST_F(SharedAgentTest, IdleOwnerRefusesLateRegistrations) {
  SharedNetworkAgent agent = make(quarn(), 1000);
  EXPECT_FALSE(agent.close_if_idle(1059));
  agent.register_with_authorization(quarn(), *agent.own_member_session(), 1001);
  EXPECT_FALSE(agent.close_if_idle(1060));
  // The check that finds no live product closes registration in the same lock hold.
  EXPECT_TRUE(agent.close_if_idle(1061));
  EXPECT_EQ(
      registration_error([&] { agent.register_with_authorization(quarn(), std::nullopt, 1062); }),
      E::State);
}

TEST_F(SharedAgentTest, SnapshotListsAiBeforeQuarn) {
  NetworkProductRegistration ai = quarn();
  ai.product = NetworkProductNamespace::Ai;
  SharedNetworkAgent agent = make(ai, 1000);
  // An agent whose primary is the AI product holds no member session of its own, so callers must
  // test the optional before using it.
  EXPECT_FALSE(agent.own_member_session());
  // Quarn has no live entry yet, so it can join without presenting a session.
  agent.register_with_authorization(quarn(), std::nullopt, 1001);
  // The keys are sorted to make the text comparable as a whole. The product rows show build,
  // version and platform but neither session nor lease end, so adding a field to the status breaks
  // this test on purpose.
  EXPECT_EQ(base::write_json(agent.snapshot(1002), {.sort_keys = true}),
            "{\"format\":\"vellox-razod-network-status\",\"products\":["
            "{\"app_build\":7,\"app_version\":\"1.2.3\",\"platform\":\"linux-x64\",\"product\":"
            "\"ai\"},{\"app_build\":7,\"app_version\":\"1.2.3\",\"platform\":\"linux-x64\","
            "\"product\":\"quarn\"}],\"reserve\":{\"counters\":{\"bytes_admitted\":0,"
            "\"bytes_evicted\":0,\"bytes_served\":0,\"placements_accepted\":0,"
            "\"placements_rejected\":0},\"enabled\":false,\"format\":"
            "\"vellox-network-reserve-status\",\"maximum_bytes\":104857600,\"object_count\":0,"
            "\"payload_capacity_bytes\":100663296,\"used_bytes\":0,\"version\":1},\"version\":1}");
}

// The counterpart of registration_error for compute authorization calls, which raise a different
// failure type.
std::optional<CommonComputeProductError> product_error(const std::function<void()>& call) {
  try {
    call();
    return std::nullopt;
  } catch (const CommonComputeProductFailure& failure) {
    return failure.error();
  }
}

using ActivityError = common_compute_activity::CommonComputeActivityError;

// Follows one authorization through its life: refused requests, installation, replacement,
// activity reports, and removal by re-registration and by expiry. The steps build on each other,
// so the times and the session in use matter when one is moved.
TEST_F(SharedAgentTest, ComputeAuthorizationsFollowTheirProducts) {
  using P = CommonComputeProductError;
  SharedNetworkAgent agent = make(quarn(), 1000);
  const std::string own = *agent.own_member_session();
  const CommonComputeProductAuthorization a =
      testing::authorization(NetworkProductNamespace::Quarn);
  CommonComputeProductAuthorization fennet = a;
  fennet.product = NetworkProductNamespace::Fennet;
  // The format is spoiled as well, to show the order of checks: the inactive product is reported
  // before the malformed document.
  fennet.format = "x";
  CommonComputeProductAuthorization invalid = a;
  // A relative broker path makes the document invalid, although caller, product and session are
  // all in order.
  invalid.broker_executable = "relative";
  EXPECT_EQ(product_error([&] { agent.ipc_authorize_common_compute(fennet, "fennet", own, 1001); }),
            P::ProductInactive);
  EXPECT_EQ(product_error([&] { agent.ipc_authorize_common_compute(invalid, "quarn", own, 1001); }),
            P::AuthorizationInvalid);
  // The session is live and the document valid, but the caller's product name differs from the one
  // that owns them.
  EXPECT_EQ(product_error([&] { agent.ipc_authorize_common_compute(a, "ai", own, 1001); }),
            P::ProductUnauthorized);
  EXPECT_EQ(product_error([&] {
              agent.ipc_authorize_common_compute(a, "quarn", std::string(64, '0'), 1001);
            }),
            P::ProductUnauthorized);
  // Refused requests stored nothing; the provider activity has no authorization to show.
  EXPECT_TRUE(agent.authorizations().empty());
  // The session is accepted here, so the result is Unavailable; a wrong session gives Unauthorized
  // further down.
  EXPECT_EQ(std::get<ActivityError>(agent.ipc_common_compute_provider_activity("quarn", own, 1001)),
            ActivityError::Unavailable);

  const base::Json receipt = agent.ipc_authorize_common_compute(a, "quarn", own, 1001);
  EXPECT_EQ(receipt, authorization_receipt(a));
  ASSERT_TRUE(agent.authorizations().contains(NetworkProductNamespace::Quarn));
  // The epoch identifies the installed authorization. It is non-zero once one is installed, stays
  // put when the same document is sent again, and changes when the content does.
  const auto epoch = agent.registered().at(NetworkProductNamespace::Quarn).authorization_epoch;
  EXPECT_NE(epoch, (std::array<std::uint8_t, 32>{}));
  agent.ipc_authorize_common_compute(a, "quarn", own, 1002);  // the same one: epoch kept
  EXPECT_EQ(agent.registered().at(NetworkProductNamespace::Quarn).authorization_epoch, epoch);
  CommonComputeProductAuthorization changed = a;
  changed.contribution_enabled = false;
  agent.ipc_authorize_common_compute(changed, "quarn", own, 1003);
  EXPECT_NE(agent.registered().at(NetworkProductNamespace::Quarn).authorization_epoch, epoch);
  // Puts the first authorization back, because the activity report below is made for `a` and has
  // to match what is installed.
  agent.ipc_authorize_common_compute(a, "quarn", own, 1004);

  // The trackers follow the map: a report shows through the provider activity route.
  ASSERT_TRUE(agent.compute_activity().observe(
      a, common_compute_activity::CommonComputeActivityState::Idle));
  const auto activity = agent.ipc_common_compute_provider_activity("quarn", own, 1005);
  ASSERT_TRUE(std::holds_alternative<base::Json>(activity));
  EXPECT_EQ(std::get<base::Json>(activity).at("state").as_string(), "idle");
  EXPECT_EQ(std::get<ActivityError>(
                agent.ipc_common_compute_provider_activity("quarn", std::string(64, '1'), 1005)),
            ActivityError::Unauthorized);
  // The requester context needs the common agent state store, which is not attached here.
  EXPECT_EQ(
      std::get<ActivityError>(agent.ipc_common_compute_requester_activity("quarn", own, 1005)),
      ActivityError::Unavailable);
  // No store is attached, yet the answer is Unauthorized and not Unavailable: the caller is
  // checked before the store is looked for.
  EXPECT_EQ(std::get<ActivityError>(agent.ipc_common_compute_requester_activity("ai", own, 1005)),
            ActivityError::Unauthorized);

  // A registration without an authorization takes it out of the map; so does the lease end.
  const std::string renewed = session_of(agent.register_with_authorization(quarn(), own, 1006));
  EXPECT_TRUE(agent.authorizations().empty());  // a registration without one removes it
  // Sent with the renewed session to fill the map again, so that the prune below has something to
  // remove.
  agent.ipc_authorize_common_compute(a, "quarn", renewed, 1007);
  // The lease dates from the registration at 1006 and ends at 1006 + 60 = 1066. The authorization
  // sent at 1007 did not extend it, otherwise the entry would survive this prune.
  agent.prune_expired(1066);
  EXPECT_TRUE(agent.authorizations().empty());
  // The activity tracker has gone together with the authorization, so the earlier idle report can
  // no longer be read.
  EXPECT_FALSE(
      agent.compute_activity().snapshot(a, common_compute_activity::MonotonicClock::now()));
}

// A renewal carries a registration and an authorization in one request and applies both or
// neither. The variants each break one condition, and the map must still be empty after all of
// them have been refused.
TEST_F(SharedAgentTest, RenewalsInstallTheAuthorizationOfTheStoredRegistration) {
  SharedNetworkAgent agent = make(quarn(), 1000);
  const std::string own = *agent.own_member_session();
  NetworkProductRenewal renewal{
      .authorization = testing::authorization(NetworkProductNamespace::Quarn),
      .format = "vellox-razod-product-renewal",
      .registration = quarn(),
      .version = 1};
  EXPECT_EQ(NetworkProductRenewal::read(renewal.to_json())->to_json(), renewal.to_json());
  NetworkProductRenewal other_build = renewal;
  // The stored registration has build 7. A renewal must repeat it, so build 8 is refused even
  // though it would be valid in a new registration.
  other_build.registration.app_build = 8;
  NetworkProductRenewal mismatched = renewal;
  // The authorization now names a different product from the registration beside it.
  mismatched.authorization.product = NetworkProductNamespace::Ai;
  NetworkProductRenewal bad_authorization = renewal;
  bad_authorization.authorization.version = 7;
  EXPECT_EQ(registration_error([&] { agent.ipc_renew_product(mismatched, "quarn", own, 1001); }),
            E::InvalidRegistration);
  EXPECT_EQ(
      registration_error([&] { agent.ipc_renew_product(bad_authorization, "quarn", own, 1001); }),
      E::InvalidRegistration);
  EXPECT_EQ(registration_error([&] { agent.ipc_renew_product(renewal, "ai", own, 1001); }),
            E::Unauthorized);
  EXPECT_EQ(registration_error([&] { agent.ipc_renew_product(renewal, std::nullopt, own, 1001); }),
            E::Unauthorized);
  EXPECT_EQ(registration_error([&] { agent.ipc_renew_product(other_build, "quarn", own, 1001); }),
            E::InvalidRegistration);
  EXPECT_TRUE(agent.authorizations().empty());
  // One call does both jobs: the lease restarts at 1010 and ends at 1070, and the authorization is
  // installed.
  const base::Json receipt = agent.ipc_renew_product(renewal, "quarn", own, 1010);
  EXPECT_EQ(receipt.at("expires_unix").to_uint64(), 1070u);
  EXPECT_EQ(agent.authorizations().at(NetworkProductNamespace::Quarn), renewal.authorization);
  // Released: the authorization goes with the product.
  agent.ipc_release_product({.format = "vellox-razod-product-release",
                             .product = NetworkProductNamespace::Quarn,
                             .version = 1},
                            session_of(receipt), 1011);
  EXPECT_TRUE(agent.authorizations().empty());
}

// ---- Store wiring ----

class StoreWiringTest : public SharedAgentTest {
 protected:
  // Opens a store at <name>/common-agent-state.sqlite under the temporary directory. EXPECT is
  // used because gtest's ASSERT macros need a function returning void; after a failure the null
  // pointer still reaches the caller.
  std::unique_ptr<CommonAgentStateStore> open_store(const std::string& name = "state") {
    platform_contract::CommonAgentStateError error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    auto store =
        CommonAgentStateStore::open(dir_.path() / name / "common-agent-state.sqlite", error);
    EXPECT_TRUE(store) << error.code();
    return store;
  }
  // A second connection, to see what the agent wrote.
  std::unique_ptr<CommonAgentStateStore> reader(const std::string& name = "state") {
    // The name must match the one given to open_store, since this opens an existing database.
    platform_contract::CommonAgentStateError error(
        platform_contract::CommonAgentStateError::Kind::Storage);
    return CommonAgentStateStore::open_existing_resource_connection(
        dir_.path() / name / "common-agent-state.sqlite", error);
  }
  // Read once per test, so expected ends such as now_ + 60 do not shift while the test runs.
  const std::uint64_t now_ = testing::unix_now();
};

TEST_F(StoreWiringTest, TheQuarnOwnerRecordsItsLeaseAndOwnsTheStore) {
  // Attaching consumes the agent and returns it with the store. The quarn lease taken before that
  // point is written to the store as part of attaching, which the reads below confirm.
  SharedNetworkAgent agent = make(quarn(), now_).with_common_state_store(open_store(), now_);
  const std::string own = *agent.own_member_session();
  auto check = reader();
  ASSERT_TRUE(check);
  platform_contract::StateError read_error;
  const auto lease = check->lease(physical_resources::CommonAgentProduct::Quarn, now_, read_error);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->expires_unix, now_ + 60);
  platform_contract::CommonAgentStateError error(
      platform_contract::CommonAgentStateError::Kind::Storage);
  EXPECT_EQ(
      check->session_authorized(physical_resources::CommonAgentProduct::Quarn, own, now_, error),
      true);
  // The store's owner row is the agent's owner identity, and the resource owner pairs with it.
  ASSERT_TRUE(agent.owner_identity());
  EXPECT_TRUE(valid_member_session(*agent.owner_identity()));
  // The owner identity has the form of a member session but is a separate value, so the two must
  // not be used for one another.
  EXPECT_NE(*agent.owner_identity(), own);
  // A false result means no objection: the identity matches the owner recorded in the store.
  EXPECT_FALSE(check->verify_resource_owner(*agent.owner_identity()));
  const auto owner = agent.common_compute_resource_owner();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->owner_id(), *agent.owner_identity());
  // The state root is the directory that holds the database, not the database file.
  EXPECT_EQ(owner->state_root(), dir_.path() / "state");
  // A re-registration moves the stored lease to the new session and its new end.
  const base::Json receipt = agent.register_with_authorization(quarn(), own, now_ + 10);
  const auto renewed =
      check->lease(physical_resources::CommonAgentProduct::Quarn, now_ + 10, read_error);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->expires_unix, now_ + 70);
  EXPECT_EQ(check->session_authorized(physical_resources::CommonAgentProduct::Quarn,
                                      session_of(receipt), now_ + 10, error),
            true);
  // A second store is refused.
  EXPECT_EQ(registration_error([&] {
              // The agent is moved from here, so this has to stay the last use of it in the test.
              SharedNetworkAgent again =
                  std::move(agent).with_common_state_store(open_store("other"), now_);
            }),
            E::State);
}

TEST_F(StoreWiringTest, ABuilderWithoutTheQuarnEntryOrWithoutAStoreRefuses) {
  SharedNetworkAgent released = make(quarn(), now_);
  // Releasing quarn before attaching leaves no entry whose lease could be recorded, and the attach
  // is refused with State.
  released.ipc_release_product({.format = "vellox-razod-product-release",
                                .product = NetworkProductNamespace::Quarn,
                                .version = 1},
                               *released.own_member_session(), now_);
  EXPECT_EQ(registration_error([&] {
              SharedNetworkAgent attached =
                  std::move(released).with_common_state_store(open_store(), now_);
            }),
            E::State);
  // Nothing attached: no resource owner, and requester contexts are unavailable.
  SharedNetworkAgent bare = make(quarn(), now_);
  EXPECT_EQ(bare.common_compute_resource_owner(), std::nullopt);
  const std::string own = *bare.own_member_session();
  // Authorizing first rules out a missing authorization as the cause, so the Unavailable below
  // comes from the absent store.
  bare.ipc_authorize_common_compute(testing::authorization(NetworkProductNamespace::Quarn), "quarn",
                                    own, now_);
  const auto context = bare.ipc_common_compute_requester_context("quarn", own, now_);
  ASSERT_TRUE(std::holds_alternative<CommonComputeRequesterError>(context));
  EXPECT_EQ(std::get<CommonComputeRequesterError>(context),
            CommonComputeRequesterError::Unavailable);
}

// Binding checks its input first, then allows one participant for good. Repeating the same pair is
// harmless, while a change of either subject or platform is refused with State.
TEST_F(StoreWiringTest, TheQuarnParticipantIsBoundOnce) {
  SharedNetworkAgent agent = make(quarn(), now_);
  const std::string subject(64, 'a');
  EXPECT_EQ(registration_error([&] {
              // The length is right at 64; the single capital letter is what makes the subject
              // invalid.
              agent.bind_quarn_k2k_participant(std::string(63, 'a') + "A", "macos-arm64");
            }),
            E::InvalidRegistration);
  EXPECT_EQ(registration_error([&] { agent.bind_quarn_k2k_participant(subject, "macos-x64"); }),
            E::InvalidRegistration);
  // The two refused attempts must leave the agent unbound, or the valid binding below would fail
  // with State.
  EXPECT_FALSE(agent.quarn_k2k_participant());
  agent.bind_quarn_k2k_participant(subject, "macos-arm64");
  agent.bind_quarn_k2k_participant(subject, "macos-arm64");
  EXPECT_EQ(registration_error([&] { agent.bind_quarn_k2k_participant(subject, "linux-x64"); }),
            E::State);
  EXPECT_EQ(registration_error(
                [&] { agent.bind_quarn_k2k_participant(std::string(64, 'b'), "macos-arm64"); }),
            E::State);
  ASSERT_TRUE(agent.quarn_k2k_participant());
  EXPECT_EQ(base::write_json(agent.quarn_k2k_participant()->to_json()),
            "{\"format\":\"vellox-quarn-k2k-participant\",\"peer_subject\":\"" + subject +
                "\",\"platform_arch\":\"macos-arm64\",\"schema\":1}");
}

TEST_F(StoreWiringTest, AQuarnRequesterContextLivesBesideTheStateRoot) {
  SharedNetworkAgent agent = make(quarn(), now_).with_common_state_store(open_store(), now_);
  const std::string own = *agent.own_member_session();
  // Session and store are both in place, so only the missing authorization can cause this refusal.
  EXPECT_EQ(std::get<CommonComputeRequesterError>(
                agent.ipc_common_compute_requester_context("quarn", own, now_)),
            CommonComputeRequesterError::Unauthorized);  // no authorization yet
  const auto authorization = testing::authorization(NetworkProductNamespace::Quarn);
  agent.ipc_authorize_common_compute(authorization, "quarn", own, now_);
  const auto captured = agent.ipc_common_compute_requester_context("quarn", own, now_);
  ASSERT_TRUE(std::holds_alternative<CommonComputeRequesterContext>(captured));
  const auto& context = std::get<CommonComputeRequesterContext>(captured);
  // These are the exact bytes that get hashed, with the key order and the final newline included.
  // A change to either would give the same installation a different directory.
  const std::string owner_document =
      "{\"format\":\"vellox-common-compute-requester-owner-v1\",\"installation_id\":\"" +
      authorization.installation_id + "\",\"product_namespace\":\"quarn\"}\n";
  const base::Sha256Digest digest = base::sha256(base::ByteView(
      reinterpret_cast<const std::uint8_t*>(owner_document.data()), owner_document.size()));
  // The root is a sibling of the state directory, named after the 64 hex digits of the digest. It
  // depends on the installation and the product but not on the session, so renewals keep it.
  EXPECT_EQ(context.requester_root,
            dir_.path() / ("common-compute-requester-" +
                           base::hex_encode(base::ByteView(digest.data(), digest.size()))));
  EXPECT_EQ(context.authorization, authorization);
  EXPECT_TRUE(context.resource_owner);
  EXPECT_FALSE(context.ai_permission);
  // A captured context is checked again against the present state, so holding one does not grant
  // lasting permission.
  EXPECT_TRUE(agent.ipc_common_compute_requester_context_permitted("quarn", own, context, now_));
  EXPECT_FALSE(agent.ipc_common_compute_requester_context_permitted("ai", own, context, now_));
  // Another authorization makes the old context another owner's.
  auto changed = authorization;
  // Only the installation id differs. Session and lease are still good, so the refusal below shows
  // that the context is compared with the authorization now installed.
  changed.installation_id = "4f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  agent.ipc_authorize_common_compute(changed, "quarn", own, now_);
  EXPECT_FALSE(agent.ipc_common_compute_requester_context_permitted("quarn", own, context, now_));
  // Other or missing products are unauthorized.
  for (const std::optional<std::string_view> product :
       {std::optional<std::string_view>("fennet"), std::optional<std::string_view>()}) {
    EXPECT_EQ(std::get<CommonComputeRequesterError>(
                  agent.ipc_common_compute_requester_context(product, own, now_)),
              CommonComputeRequesterError::Unauthorized);
  }
}

// The requester root is placed beside the state directory, so a path without a usable parent
// yields nullopt: "/" has nothing above it, and a relative path is refused. "/var/state" gives a
// directory directly under "/var".
TEST(RequesterRoot, NeedsAParentDirectory) {
  EXPECT_EQ(requester_root_for("/", NetworkProductNamespace::Ai, "x"), std::nullopt);
  EXPECT_EQ(requester_root_for("relative", NetworkProductNamespace::Ai, "x"), std::nullopt);
  const auto root = requester_root_for("/var/state", NetworkProductNamespace::Ai, "x");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->parent_path(), "/var");
  // The installation id is the same in both calls, so the product alone is enough to separate the
  // directories.
  EXPECT_NE(requester_root_for("/var/state", NetworkProductNamespace::Quarn, "x"), root);
}

}  // namespace
}  // namespace vellox_razod_agent::network_runtime
