/*
 * Drives the resolution source against a fake coordination server held in the same process,
 * checking what is sent, which answers are refused and how a fetch is stopped. The tests start
 * with the pure checks on endpoints, statuses and request bodies, go on to whole exchanges over
 * loopback, and end with the ways a source is made and dropped. In an exchange, source_on points a
 * custody-free source at the fake, the fake's handler shapes the reply, and error_of turns a
 * thrown failure into a value to compare. The fake also records requests and connections, which is
 * how a test shows that a refused fetch sent nothing.
 */
#include "vellox-razod-agent/src/models/resolution_http/resolution_http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/resolution/resolution.hpp"
#include "vellox-razod-agent/src/models/resolution_http/testing/coordination_fake.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/existing_resources/admitted_bootstrap/native_core.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::common_compute_resources::core_transport {

// The custody maker the transport custody's own tests use (one definition across the binary).
struct CustodyUnderTest {
  // Defined inside the struct and therefore implicitly inline, which lets several test files of
  // one binary carry it. The definitions must stay identical, since differing ones break the
  // one-definition rule without a compile error.
  static std::unique_ptr<NativeCoreTransportCustody> make(const CommonComputeResourceOwner& owner,
                                                          std::uint8_t purpose) {
    return std::unique_ptr<NativeCoreTransportCustody>(
        new NativeCoreTransportCustody(owner, purpose));
  }
};

}  // namespace vellox_razod_agent::common_compute_resources::core_transport

namespace vellox_razod_agent::resolution_http {
namespace {

using Clock = std::chrono::steady_clock;
using E = ResolutionSourceError;
using state::testing::hub_command;
using testing::CoordinationFake;
using testing::RawReply;
using testing::SeenRequest;

// The error a call fails with, or nothing when it succeeds.
template <class F>
std::optional<E> error_of(F&& call) {
  // Only ResolutionSourceFailure becomes a value here. Another exception type passes through and
  // fails the test, so it cannot be mistaken for an expected refusal. The result of the call is
  // discarded.
  try {
    call();
  } catch (const ResolutionSourceFailure& failure) {
    return failure.error();
  }
  return std::nullopt;
}

// Loopback has to be allowed, because the fake's endpoint is a loopback address and the strict
// check accepts nothing but the built-in endpoint. The source keeps the endpoint, not the fake, so
// the fake must still be alive when fetch is called.
std::unique_ptr<HttpsResolutionSource> source_on(const CoordinationFake& fake) {
  return HttpsResolutionSource::build(fake.endpoint(), true, nullptr);
}

TEST(ResolveEndpoint, OnlyTheBuiltInEndpointOrAPrivateLoopbackEndpointPasses) {
  const std::string built_in(built_in_endpoint());
  const std::string host = built_in.substr(8, built_in.size() - 8 - RESOLVE_PATH.size());
  struct Case {
    std::string url;
    bool loopback;
    bool accepted;
  };
  // Apart from the mailto row, a refused row differs from an accepted one in a single part:
  // scheme, user info, host, port, path, query, fragment or the loopback flag. A failing row
  // therefore points at one rule.
  const Case cases[] = {
      {built_in, false, true},
      {built_in + "?x=1", false, false},
      {built_in + "#top", false, false},
      {"https://user@" + host + "/v1/razod/resolve", false, false},
      {"https://" + host + ":8443/v1/razod/resolve", false, false},
      {"https://" + host + "/v1/razod/other", false, false},
      {built_in + "/", false, false},
      {built_in, true, false},  // with loopback allowed, only loopback passes
      {"http://127.0.0.1:8080/v1/razod/resolve", true, true},
      {"http://127.9.9.9:8080/v1/razod/resolve", true, true},
      {"http://[::1]:8080/v1/razod/resolve", true, true},
      {"https://127.0.0.1:8080/v1/razod/resolve", true, false},
      {"http://localhost:8080/v1/razod/resolve", true, false},
      {"http://10.0.0.1:8080/v1/razod/resolve", true, false},
      {"http://[::2]:8080/v1/razod/resolve", true, false},
      {"http://127.0.0.1/v1/razod/resolve", true, false},
      {"http://127.0.0.1:80/v1/razod/resolve", true, false},
      {"http://127.0.0.1:8080/v1/razod/resolve/", true, false},
      {"http://127.0.0.1:8080/v1/razod/resolve?a", true, false},
      {"http://u:p@127.0.0.1:8080/v1/razod/resolve", true, false},
      {"http://127.0.0.1:8080/v1/razod/resolve", false, false},
      {"mailto:someone", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.loopback ? " (loopback allowed)" : ""));
    // Parsing and validating share one call because either may refuse, both with InvalidResponse.
    // The test does not tell which of the two did.
    const auto error = error_of([&] { validate_endpoint(parse_endpoint(c.url), c.loopback); });
    if (c.accepted) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      EXPECT_EQ(error, E::InvalidResponse);
    }
  }
}

TEST(ResolveStatus, EveryStatusMapsToItsError) {
  struct Case {
    std::uint16_t status;
    std::optional<E> error;
  };
  // The rows sit on the edges of the ranges. 201 and 204 show that success means exactly 200, 599
  // is still a server error while 600 is not, and 507 is taken out of the 5xx group to report a
  // storage problem.
  const Case cases[] = {
      {200, std::nullopt},       {201, E::InvalidResponse},   {204, E::InvalidResponse},
      {101, E::InvalidResponse}, {302, E::InvalidResponse},   {400, E::InvalidResponse},
      {418, E::InvalidResponse}, {600, E::InvalidResponse},   {401, E::PolicyDenied},
      {403, E::PolicyDenied},    {404, E::Unavailable},       {408, E::Unavailable},
      {429, E::Unavailable},     {500, E::Unavailable},       {503, E::Unavailable},
      {599, E::Unavailable},     {507, E::StorageUnavailable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(map_status(c.status), c.error);
  }
}

TEST(ResolveRequest, TheBodyIsTheCanonicalCommandWithoutAbsentMembers) {
  state::PullCommand command = hub_command("owner/name");
  // The comparison is byte for byte: members in alphabetical order, no spaces, and one newline at
  // the end. The command has no selection yet, so the source object must lack that member
  // altogether instead of carrying a null.
  EXPECT_EQ(canonical_request_body(command),
            R"({"format":"vellox-razod-pull-request","mode":"auto","source":{"provider":)"
            R"("huggingface","repository":"owner/name","requested_revision":"main"},)"
            R"("target":"cache","version":2})"
            "\n");
  // A repository selection has an empty second field, and the expected text closes right after the
  // mode, so an empty path must not be written out.
  command.source.selection = state::PullSelection{state::PullSelectionMode::Repository, {}};
  EXPECT_NE(canonical_request_body(command).find(
                R"("requested_revision":"main","selection":{"mode":"repository"}})"),
            std::string::npos);
  // A file selection does carry its path, and the slash in it stays unescaped.
  command.source.selection = state::PullSelection{state::PullSelectionMode::File, "a/b.gguf"};
  EXPECT_NE(
      canonical_request_body(command).find(R"("selection":{"mode":"file","path":"a/b.gguf"})"),
      std::string::npos);
}

TEST(ResolveExchange, AFetchPostsTheCommandAndReturnsTheSignedResolutionTheResolverAccepts) {
  CoordinationFake fake;
  const auto source = source_on(fake);
  const state::PullCommand command = hub_command("owner/model");
  const std::string bytes = source->fetch(command);

  const auto requests = fake.requests();
  // An assertion that ends the test, because indexing the first request below would be undefined
  // if none had arrived.
  ASSERT_EQ(requests.size(), 1u);
  const SeenRequest& seen = requests[0];
  // The method, path and header values are written out instead of taken from the header's
  // constants, so an accidental change to a constant fails here and is noticed before a server
  // sees it.
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/razod/resolve");
  EXPECT_EQ(seen.headers.at("content-type"), "application/vnd.vellox.razod-pull+json");
  EXPECT_EQ(seen.headers.at("accept"), "application/vnd.vellox.razod-resolution+json");
  EXPECT_EQ(seen.headers.at("user-agent"), "vellox-razod-agent/0.0.0");
  EXPECT_EQ(seen.body, canonical_request_body(command));

  const auto resolver = state::testing::test_resolver();
  // Passing the resolver's signature check shows that the body came back unaltered. The request
  // inside the envelope must then equal the command that was sent, which ties the answer to this
  // pull.
  const auto [envelope, resolved] = resolver->validate_signed_resolution_bytes(command, bytes);
  EXPECT_EQ(envelope.payload.request, command);
}

TEST(ResolveExchange, TheResolverRefusesAnAnswerSignedForAnotherPullOrTampered) {
  const state::PullCommand asked = hub_command("owner/model");
  const state::PullCommand other = hub_command("owner/other");
  struct Case {
    const char* name;
    std::function<std::string()> body;
  };
  const Case cases[] = {
      {"signed for another pull",
       [&] { return state::testing::signed_envelope(other).canonical_bytes(); }},
      {"signature of another payload",
       [&] {
         // Both envelopes are properly signed on their own. Only the pairing is wrong, since the
         // signature belongs to the payload for the other repository.
         auto envelope = state::testing::signed_envelope(asked);
         envelope.signature = state::testing::signed_envelope(other).signature;
         return envelope.canonical_bytes();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = c.body();
    // The handler refers to body, which is declared before the fake and so is destroyed after it.
    CoordinationFake fake([&](const SeenRequest&) {
      return testing::reply(200, std::string(RESOLUTION_CONTENT_TYPE), body);
    });
    const std::string bytes = source_on(fake)->fetch(asked);  // the exchange does not read it
    EXPECT_EQ(bytes, body);
    const auto resolver = state::testing::test_resolver();
    // The fetch above succeeded with the same bytes. Accepting or refusing the content is the
    // resolver's part, so code that calls fetch must not treat its result as verified.
    EXPECT_THROW(resolver->validate_signed_resolution_bytes(asked, bytes),
                 runtime_resolution::ResolutionSourceFailure);
  }
}

TEST(ResolveExchange, AnswersThatBreakARuleAreRefused) {
  const std::string type(RESOLUTION_CONTENT_TYPE);
  // Exactly 16777216 bytes, the largest body a fetch may return. The case after it adds one byte
  // to reach 16777217.
  const std::string limit(MAX_RESOLUTION_BYTES, 'x');
  struct Case {
    std::string name;
    RawReply answer;
    std::optional<E> error;
  };
  // The type and body are acceptable here, so the status alone decides. The expected error comes
  // from map_status itself: these rows show that a fetch passes the mapping on, while the mapping
  // is pinned by the status test above.
  const auto with_status = [&](int status) {
    return Case{"status " + std::to_string(status), testing::reply(status, type, "x"),
                map_status(static_cast<std::uint16_t>(status))};
  };
  // The content type must match exactly, so a parameter, a lone semicolon or another letter case
  // is refused. The oversized body is sent without a length, which means that only counting the
  // received bytes can catch it. The redirect points back at the same endpoint to show that it is
  // reported as an error and not followed.
  std::vector<Case> cases = {
      {"type with a charset", testing::reply(200, type + "; charset=utf-8", "x"),
       E::InvalidResponse},
      {"type in upper case",
       testing::reply(200, "APPLICATION/VND.VELLOX.RAZOD-RESOLUTION+JSON", "x"),
       E::InvalidResponse},
      {"type missing", testing::reply(200, "", "x"), E::InvalidResponse},
      {"type with an empty parameter list", testing::reply(200, type + ";", "x"),
       E::InvalidResponse},
      {"another type", testing::reply(200, "application/json", "x"), E::InvalidResponse},
      {"empty body", testing::reply(200, type, ""), E::InvalidResponse},
      {"16 MiB exactly", testing::reply(200, type, limit), std::nullopt},
      {"16 MiB and one byte, no length", testing::reply(200, type, limit + "x", false),
       E::InvalidResponse},
      {"a redirect to the same endpoint",
       RawReply{"HTTP/1.1 302 Found\r\nLocation: /v1/razod/resolve\r\nContent-Type: " + type +
                    "\r\nContent-Length: 1\r\nConnection: close\r\n\r\n",
                "x"},
       E::InvalidResponse},
  };
  for (const int status : {201, 204, 302, 400, 418, 401, 403, 404, 408, 429, 500, 503, 599, 507}) {
    cases.push_back(with_status(status));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinationFake fake([&](const SeenRequest&) { return c.answer; });
    std::string bytes;
    // bytes is assigned only when the fetch returns, so it stays empty for a refused answer.
    const auto error = error_of([&] { bytes = source_on(fake)->fetch(hub_command()); });
    EXPECT_EQ(error, c.error);
    // The exact-limit row is the one case that expects success, which is why the size can be
    // compared with the limit directly.
    if (!c.error) {
      EXPECT_EQ(bytes.size(), MAX_RESOLUTION_BYTES);
    }
  }
}

TEST(ResolveExchange, ADeclaredLengthAboveTheLimitEndsTheFetchBeforeTheBodyIsRead) {
  // The fake announces one byte too many, sends a few and then keeps the connection open: a
  // client that read on would wait for the rest until its overall timeout.
  CoordinationFake fake([](const SeenRequest&) {
    // 16777217 is MAX_RESOLUTION_BYTES plus one, while the body really sent is two characters
    // long. The refusal can therefore come only from the declared length.
    RawReply answer{"HTTP/1.1 200 OK\r\nContent-Type: " + std::string(RESOLUTION_CONTENT_TYPE) +
                        "\r\nContent-Length: 16777217\r\n\r\n",
                    "{}"};
    answer.hold_open = true;
    return answer;
  });
  const auto started = Clock::now();
  EXPECT_EQ(error_of([&] { source_on(fake)->fetch(hub_command()); }), E::InvalidResponse);
  // Five seconds lies well below the 30 second overall timeout, so a client that waited for the
  // missing body could not pass.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST(ResolveExchange, AnUnreachableServerIsUnavailableAndAnInvalidCommandNeverReachesTheWire) {
  std::string endpoint;
  {
    // The fake lives only to obtain a port. Once this scope ends nothing of it listens there, and
    // connecting to the saved endpoint fails.
    CoordinationFake gone;
    endpoint = gone.endpoint();
  }
  EXPECT_EQ(error_of([&] {
              HttpsResolutionSource::build(endpoint, true, nullptr)->fetch(hub_command());
            }),
            E::Unavailable);

  CoordinationFake fake;
  state::PullCommand command = hub_command();
  // The accepted format is version 2, as the request body test shows. Version 1 fails the
  // command's own validation, which runs before a request body is built or a connection opened.
  command.version = 1;
  EXPECT_EQ(error_of([&] { source_on(fake)->fetch(command); }), E::InvalidResponse);
  EXPECT_EQ(fake.connections(), 0);
}

TEST(ResolveCancel, AFlagSetWhileTheServerWaitsEndsTheFetchPromptly) {
  CoordinationFake fake([](const SeenRequest& seen) {
    RawReply answer = testing::resolution_reply(seen);
    // The delay of 20 seconds is far longer than the 2 seconds allowed below, so the fetch can
    // pass only by giving up on the answer.
    answer.delay = std::chrono::seconds(20);
    return answer;
  });
  const auto source = source_on(fake);
  std::atomic<bool> cancelled{false};
  // Waits until the fake has recorded the request before setting the flag, so the cancel hits an
  // exchange already under way and not the check at the start of the fetch. The release store
  // pairs with the acquire load on the fetching side.
  std::thread setter([&] {
    while (fake.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancelled.store(true, std::memory_order_release);
  });
  const auto started = Clock::now();
  EXPECT_EQ(error_of([&] { source->fetch_with_cancel(hub_command(), cancelled); }), E::Cancelled);
  setter.join();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  // The source is usable again.
  cancelled = false;
  CoordinationFake quick;
  EXPECT_NO_THROW(source_on(quick)->fetch(hub_command()));
}

TEST(ResolveCancel, AFlagAlreadySetSendsNothingAndAFlagSetBeforeTheAnswerStillCancels) {
  // The flag starts set, so the first fetch stops at its opening check and no connection is made.
  std::atomic<bool> cancelled{true};
  CoordinationFake fake([&](const SeenRequest& seen) {
    cancelled = true;  // set while the answer is on its way
    return testing::resolution_reply(seen);
  });
  const auto source = source_on(fake);
  EXPECT_EQ(error_of([&] { source->fetch_with_cancel(hub_command(), cancelled); }), E::Cancelled);
  EXPECT_EQ(fake.connections(), 0);

  // With the flag lowered the fetch does reach the server, whose handler raises it again before
  // replying. Even a complete answer must then be dropped, either by the exchange or by the last
  // check before the bytes are returned.
  cancelled = false;
  EXPECT_EQ(error_of([&] { source->fetch_with_cancel(hub_command(), cancelled); }), E::Cancelled);
  EXPECT_EQ(fake.requests().size(), 1u);
  // The flag is still raised from the previous fetch, so the owned form has to refuse at its own
  // opening check.
  EXPECT_EQ(error_of([&] { source->fetch_owned_with_cancel(hub_command(), cancelled); }),
            E::Cancelled);
}

TEST(ResolveCancel, CancelFromAnotherThreadEndsTheFetchInFlightAndOnlyThatOne) {
  // Only the slow model's answer is held back, so one fake can serve both the fetch to be
  // cancelled and the quick ones around it.
  CoordinationFake fake([](const SeenRequest& seen) {
    RawReply answer = testing::resolution_reply(seen);
    if (seen.body.find("slow/model") != std::string::npos) answer.delay = std::chrono::seconds(20);
    return answer;
  });
  const auto source = source_on(fake);
  source->cancel();  // nothing in flight: success, and no effect on the next fetch
  EXPECT_NO_THROW(source->fetch(hub_command("quick/model")));

  // Runs on its own thread because fetch blocks its caller. The quick fetch was request one, so a
  // count of two below means that the slow one is registered and waiting on the server.
  auto slow = std::async(std::launch::async, [&] {
    return error_of([&] { source->fetch(hub_command("slow/model")); });
  });
  while (fake.requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // One fetch at a time: a second one is refused at once, without a request.
  EXPECT_EQ(error_of([&] { source->fetch(hub_command("quick/model")); }), E::Unavailable);
  // The refused fetch must have left the slot alone. Had it cleared the slot on its way out, this
  // cancel would find nothing to signal.
  source->cancel();
  EXPECT_EQ(slow.get(), E::Cancelled);
  // The two requests are the first quick one and the slow one. The refused fetch added none.
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_NO_THROW(source->fetch(hub_command("quick/model")));
}

TEST(ResolveCancel, ACancelAfterRegistrationButBeforeTheRequestStillCancels) {
  CoordinationFake fake;
  const auto source = source_on(fake);
  // Registers by hand, the way a fetch under custody does, to open the gap between taking the slot
  // and starting the exchange. The signal stays set in the shared state, so an exchange that
  // starts later still sees it.
  RegistrationReceiver receiver = source->register_fetch();
  source->cancel();
  // No flag is passed, so the cancellation can come only from the registration.
  EXPECT_EQ(
      error_of([&] { source->fetch_registered(hub_command(), nullptr, std::move(receiver)); }),
      E::Cancelled);
  // The fetch cleared the slot it was given.
  EXPECT_NO_THROW(source->fetch(hub_command()));
}

TEST(ResolutionSourceForms, PlainSourcesAnswerOwnedFetchesWithoutClaimAndRefuseNativeJobs) {
  CoordinationFake fake;
  const auto source = source_on(fake);
  std::atomic<bool> cancelled{false};
  const ResolutionBytes owned = source->fetch_owned_with_cancel(hub_command(), cancelled);
  // Without a custody there is no reservation to attach, and a result without a claim counts as
  // permitted.
  EXPECT_FALSE(owned.has_memory_claim());
  EXPECT_TRUE(owned.permitted());
  EXPECT_FALSE(owned.bytes.empty());
  // A native job needs both a custody and job memory. This call has neither and fails before a
  // request is sent, so the count below stays at one.
  EXPECT_EQ(error_of([&] { source->fetch_native_job_with_cancel(hub_command(), cancelled, {}); }),
            E::Unavailable);
  EXPECT_EQ(fake.requests().size(), 1u);

  // This source is built but not fetched from, and building opens no connection, so the test does
  // not contact the real endpoint.
  const auto built_in = HttpsResolutionSource::create();
  EXPECT_EQ(built_in->endpoint().serialized, built_in_endpoint());
  EXPECT_FALSE(built_in->loopback());
  EXPECT_FALSE(built_in->has_custody());
}

TEST(ResolutionSourceForms, DroppingInsideAnAsynchronousRuntimeReleasesOnItsOwnThread) {
  CoordinationFake fake;
  auto source = source_on(fake);
  EXPECT_NO_THROW(source->fetch(hub_command()));
  // Marks this thread as running inside an asynchronous runtime from here on. The fetch is done
  // before the mark is set, so only the drop happens under it.
  platform_contract::native_core::AsyncRuntimeScope scope;
  source.reset();  // waits for the "vellox-resolution-runtime-drop" thread
  // The mark must outlast the drop: releasing the source may not change the runtime state of the
  // calling thread.
  EXPECT_TRUE(platform_contract::native_core::inside_async_runtime());
}

TEST(ResolutionSourceForms, ACustodyThatDoesNotPermitNetworkIoYieldsNoSource) {
  namespace ct = common_compute_resources::core_transport;
  base::testing::TempDir dir;
  common_compute_resources::ActivationFailure failure;
  auto state = common_compute_resources::activate_common_state(
      dir.path(), common_compute_resources::testing::fixed_seams(), nullptr, std::nullopt, failure);
  ASSERT_TRUE(state);
  CoordinationFake fake;
  struct Case {
    const char* name;
    std::uint8_t purpose;
    bool in_runtime;
  };
  // This build's pool grants no I/O to any custody; another purpose or a runtime is refused
  // before that is asked.
  const Case cases[] = {{"a resolution custody", ct::RESOLUTION_SOURCE, false},
                        {"an origin custody", ct::ORIGIN_ADAPTERS, false},
                        {"inside a runtime", ct::RESOLUTION_SOURCE, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew in each pass and filled only for the last case, so the runtime mark does not
    // leak into another case.
    std::optional<platform_contract::native_core::AsyncRuntimeScope> scope;
    if (c.in_runtime) scope.emplace();
    EXPECT_EQ(error_of([&] {
                HttpsResolutionSource::build(fake.endpoint(), true,
                                             ct::CustodyUnderTest::make(state->owner, c.purpose));
              }),
              E::Unavailable);
    // A second custody is made because the first was handed over to build and released with the
    // error. new_native does not look at the purpose or the runtime itself and leaves those checks
    // to build.
    EXPECT_EQ(
        error_of([&] {
          HttpsResolutionSource::new_native(ct::CustodyUnderTest::make(state->owner, c.purpose));
        }),
        E::Unavailable);
  }
  // Three cases with two ways of making a source give six refusals, and none of them may have
  // touched the server.
  EXPECT_EQ(fake.connections(), 0);
}

TEST(ResolutionSourceForms, TheOwnersSourceIsPlainOnTheBuiltInEndpoint) {
  base::testing::TempDir dir;
  common_compute_resources::ActivationFailure failure;
  auto state = common_compute_resources::activate_common_state(
      dir.path(), common_compute_resources::testing::fixed_seams(), nullptr, std::nullopt, failure);
  ASSERT_TRUE(state);
  // The activated owner does not select native authority, so the plain branch is taken. An owner
  // that could not answer would throw instead of falling back to it.
  const auto source = open_core_resolution_source(state->owner);
  EXPECT_FALSE(source->has_custody());
  EXPECT_EQ(source->endpoint().serialized, built_in_endpoint());
}

}  // namespace
}  // namespace vellox_razod_agent::resolution_http
