/*
 * Drives the coverage routes over loopback sockets: raw HTTP bytes go to a running server, and the
 * tests judge the status, headers and body that come back. Most tests place a fake authorizer in
 * the agent, which records the body it received and lets the test withdraw admission, hold a
 * restore or fail custody while a request is under way. The other two use the stored authorizer,
 * once without a content binding and once with a fake coordination server to fetch from. `start`
 * has to run before `request` or `exchange`, which need its port and member session.
 */
#include "vellox-razod-agent/src/control/ipc/coverage_body/coverage_body.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/control/ipc/testing/raw_client.hpp"
#include "vellox-razod-agent/src/documents/coverage/testing/issuer.hpp"
#include "vellox-razod-agent/src/resources/content_binding/content_binding.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/testing/agent_access.hpp"
#include "vellox-razod-agent/src/stores/coverage/authorizer.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"
#include "vellox-razod-agent/src/transfer/coverage_http/testing/fake_coordination.hpp"

namespace vellox_razod_agent::ipc::coverage_body {
namespace {

namespace nr = network_runtime;
using namespace std::chrono_literals;
using coverage::CoverageError;
using ipc::testing::connect_loopback;
using ipc::testing::read_to_end;
using ipc::testing::send_bytes;
using ipc::testing::status_of;

const std::string TOKEN(64, 'a');

// Reads a flag it shares with the test, so clearing the flag also lapses admissions already handed
// out. It is atomic because the test writes it while a server thread may be reading it.
class Admission final : public coverage::CoverageInputAdmission {
 public:
  explicit Admission(std::shared_ptr<std::atomic<bool>> permitted)
      : permitted_(std::move(permitted)) {}
  bool currently_permitted() const override { return *permitted_; }

 private:
  std::shared_ptr<std::atomic<bool>> permitted_;
};

class Object final : public coverage::OwnedRematerializedAsset {
 public:
  explicit Object(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Can be used once: the chunks are moved out, and a second call would yield a body of length 0.
  // The length is summed before that move.
  coverage::RematerializedBody into_body() override {
    std::uint64_t length = 0;
    for (const auto& chunk : chunks_) length += chunk.size();
    // Chunks and position are held by shared pointers because `restore` drops the Object before
    // the first chunk is pulled. Copies of the callable also advance one common position.
    auto chunks = std::make_shared<std::vector<std::string>>(std::move(chunks_));
    auto next = std::make_shared<std::size_t>(0);
    return {.next = [chunks, next]() -> std::optional<std::string> {
              // Past the end the position stays put, so further calls keep answering nullopt.
              if (*next == chunks->size()) return std::nullopt;
              return (*chunks)[(*next)++];
            },
            .length = length};
  }

 private:
  std::vector<std::string> chunks_;
};

// A coverage authorizer that succeeds and records what reached it.
class FakeAuthorizer final : public coverage::LocalCoverageAuthorizer {
 public:
  std::shared_ptr<std::atomic<bool>> permitted = std::make_shared<std::atomic<bool>>(true);
  // Both gates are null by default and a restore runs straight through. When set, the first tells
  // the test that the restore has begun and the second blocks it until released. A promise can be
  // fulfilled only once, so each one serves a single restore.
  std::shared_ptr<std::promise<void>> restore_started;
  std::shared_ptr<std::shared_future<void>> restore_release;
  bool custody_holds = true;
  std::shared_ptr<std::string> seen = std::make_shared<std::string>();

  // Each request gets an admission of its own, but all of them watch the one `permitted` flag.
  coverage::InputAdmission input_memory(bool) override {
    return std::make_shared<Admission>(permitted);
  }
  coverage::Receipt authorize(std::string_view body, std::uint64_t) override {
    return receipt("authorize", body);
  }
  coverage::Receipt commit(std::string_view body, std::uint64_t) override {
    return receipt("commit", body);
  }
  coverage::Receipt abort(std::string_view body) override { return receipt("abort", body); }
  coverage::Receipt commit_restore(std::string_view body, std::uint64_t) override {
    return receipt("commit_restore", body);
  }
  bool restore_throws = false;
  // The body is recorded before the fake throws or waits, so `seen` shows that a request arrived
  // even when it fails afterwards.
  coverage::Rematerialized rematerialize_owned(std::string_view body, std::uint64_t) override {
    *seen = std::string(body);
    if (restore_throws) throw std::runtime_error("disk went away");
    if (restore_started) restore_started->set_value();
    if (restore_release) restore_release->wait();
    // Two chunks of 1048576 bytes and one of 3 make 2097155, three bytes more than RESPONSE_LIMIT.
    // A success therefore also shows that the limit on documents does not cut off a streamed
    // object.
    return std::make_unique<Object>(
        std::vector<std::string>{std::string(1 << 20, 'a'), std::string(1 << 20, 'b'), "end"});
  }
  // The client does not see this error code: `restore` answers a failed return of the authorizer
  // with the general 503.
  std::optional<CoverageError> revalidate_custody() override {
    if (custody_holds) return std::nullopt;
    return CoverageError::UnsafePath;
  }

 private:
  // Names the method that was called, so the answer's body proves which authorizer method a route
  // leads to.
  coverage::Receipt receipt(std::string_view operation, std::string_view body) {
    *seen = std::string(body);
    return base::Json(base::JsonObject{{"operation", std::string(operation)}});
  }
};

// Says yes to the one question `restore` asks of the authority, whether the catalogs are bound for
// AI. The calls that would supply content fail, so no test can pass by drawing data from here.
class BoundAuthority final : public content_binding::ContentBindingAuthority {
 public:
  std::variant<content_binding::VerifiedContentBinding, content_binding::ContentBindingError>
  verify_bytes(std::string_view) override {
    return content_binding::ContentBindingError::Storage;
  }
  std::optional<content_binding::ContentBindingError> bind_verified(
      const content_binding::VerifiedContentBinding&,
      const std::optional<content_binding::InitialAuthorityOwner>&) override {
    return content_binding::ContentBindingError::Storage;
  }
  bool catalogs_are_bound_for_ai() const override { return true; }
  content_binding::InferenceAuthorityAnswer inference_authority() const override {
    return content_binding::NoInferenceAuthority{};
  }
  coverage_relay::RelayResult<std::string> read_exact_ai_coverage_object(
      const coverage_relay::CoverageRelayObjectRequest&) override {
    return coverage_relay::CoverageRelayError::Unavailable;
  }
  bool shares_registry(const ContentBindingAuthority& other) const override {
    return &other == this;
  }
};

class CoverageBodyTest : public ::testing::Test {
 protected:
  // Everything is set on the agent before it is moved into the SharedAgent that the server uses.
  // `bound` decides whether a content binding authority is present at all; without one, coverage
  // requests are refused.
  void start(std::unique_ptr<coverage::LocalCoverageAuthorizer> authorizer, bool bound) {
    auto downloads = std::make_unique<state::Agent>(state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(dir_.path() / "agent-state.db",
                                                         std::nullopt)));
    const auto primary = nr::NetworkProductRegistration::primary(nr::NetworkProductNamespace::Quarn,
                                                                 "1.2.3", 7, "linux-x64");
    nr::SharedNetworkAgent shared =
        nr::SharedNetworkAgent::new_leased(std::move(downloads), primary, now());
    ai_ = nr::testing::SharedNetworkAgentAccess::admit_ai(shared, std::nullopt, now());
    shared = std::move(shared).with_coverage_authorizer(std::move(authorizer));
    if (bound) shared.with_content_binding_authority(std::make_shared<BoundAuthority>());
    agent_ = std::make_shared<SharedAgent>(std::move(shared));
    // Port 0 lets the system choose a free port, so tests running side by side do not collide;
    // `request` and `exchange` read the chosen one back from the server.
    server_ = LoopbackIpcServer::bind_shared_on_port(agent_, TOKEN, 0);
  }
  // The agent's own authorizer over a store in the test's folder, fetching from `coordination`.
  std::unique_ptr<coverage::LocalCoverageAuthorizer> stored_authorizer(
      coverage_http::testing::FakeCoordination* coordination) {
    auto opened = coverage::SqliteCoverageAuthorizationStore::open(dir_.path() /
                                                                   coverage::COVERAGE_STORE_FILE);
    // `std::get` throws if the store did not open, which fails the test here rather than later
    // with a null store.
    auto authorizer = std::make_unique<coverage::StoredCoverageAuthorizer>(
        std::move(std::get<std::unique_ptr<coverage::SqliteCoverageAuthorizationStore>>(opened)),
        coverage::testing::test_keyring(), std::string(coverage::testing::TEST_ISSUER));
    // With a null `coordination` the authorizer has no fetcher, which is enough for tests whose
    // requests are refused before anything is fetched.
    if (coordination) {
      authorizer->with_fetcher(
          coverage_http::HttpsCoveragePlacementFetcher::create(coordination->settings()));
    }
    return authorizer;
  }
  // The returned pointer does not own the fake; the agent does, and during a restore the job.
  // After a restore that fails to give the authorizer back, the pointer must not be used again.
  FakeAuthorizer* start_fake() {
    auto fake = std::make_unique<FakeAuthorizer>();
    FakeAuthorizer* raw = fake.get();
    start(std::move(fake), true);
    return raw;
  }

  static std::uint64_t now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }

  // The target goes in unescaped, so a case can append a query such as "?x". Header names are sent
  // in mixed case while `dispatch` asks for them in lower case, so each test also relies on names
  // matching regardless of case.
  std::string request(const std::string& target, const std::string& body,
                      const std::string& product = "ai",
                      const std::string& type = "application/json") const {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
           "\r\nX-Vellox-Razod-Session: " + TOKEN + "\r\nX-Vellox-Product: " + product +
           "\r\nX-Vellox-Member-Session: " + ai_ + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Reads until the server closes the connection, so each call is one request on a socket of its
  // own.
  std::string exchange(const std::string& bytes) const {
    const int fd = connect_loopback(server_->port());
    send_bytes(fd, bytes);
    std::string reply = read_to_end(fd);
    ::close(fd);
    return reply;
  }
  // A reply without a complete head gives an empty body, which then fails the comparison instead
  // of throwing. The 4 skips the blank line's "\r\n\r\n".
  static std::string body_of(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
  }

  base::testing::TempDir dir_;
  std::string ai_;
  std::shared_ptr<SharedAgent> agent_;
  std::unique_ptr<LoopbackIpcServer> server_;
};

// Tests each limit on both sides: 65536 and 65537 bytes for an authorization, 1024 and 1025 for a
// commit. Spaces will do as a body because the fake does not parse it. The remaining rows cover
// the other receipts, a query, a content type with a parameter, and products other than "ai".
TEST_F(CoverageBodyTest, RoutesAdmitTheirBodiesWithinTheirLimitsAndAnswerTheAuthorizer) {
  FakeAuthorizer* fake = start_fake();
  struct Case {
    std::string target;
    std::string body;
    std::string product;
    std::string type;
    int status;
    std::string answer;
  };
  const std::string k2k = "/razod/v2/k2k/coverage/";
  const auto error = [](std::string_view code) {
    return "{\"error\":\"" + std::string(code) + "\"}\n";
  };
  const std::vector<Case> cases = {
      {k2k + "authorizations", std::string(65536, ' '), "ai", "application/json", 200,
       "{\"operation\":\"authorize\"}\n"},
      {k2k + "authorizations", std::string(65537, ' '), "ai", "application/json", 413,
       error("request_too_large")},
      {k2k + "authorizations/commit", std::string(1024, ' '), "ai", "application/json", 200,
       "{\"operation\":\"commit\"}\n"},
      {k2k + "authorizations/commit", std::string(1025, ' '), "ai", "application/json", 413,
       error("request_too_large")},
      {k2k + "authorizations/abort", "{}", "ai", "application/json", 200,
       "{\"operation\":\"abort\"}\n"},
      {k2k + "rematerializations/commit", "{}", "ai", "application/json", 200,
       "{\"operation\":\"commit_restore\"}\n"},
      {k2k + "authorizations?x", "{}", "ai", "application/json", 404, error("not_found")},
      {k2k + "authorizations", "{}", "ai", "application/json; charset=utf-8", 415,
       error("unsupported_media_type")},
      {k2k + "authorizations", "{}", "quarn", "application/json", 403,
       error("k2k_coverage_removal_unauthorized")},
      {k2k + "rematerializations", "{}", "fennet", "application/json", 403,
       error("k2k_coverage_removal_unauthorized")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.body.size()) + " " + c.product);
    const std::string reply = exchange(request(c.target, c.body, c.product, c.type));
    EXPECT_EQ(status_of(reply), c.status) << reply;
    EXPECT_EQ(body_of(reply), c.answer);
    // Checked on success only: a refused request leaves `seen` at the value of an earlier row.
    if (c.status == 200) {
      EXPECT_EQ(*fake->seen, c.body);
    }
  }
  // At least six of the ten rows take a permit, the two 413 answers among them, since the limit is
  // enforced after the permit is taken. Finding 2 free at the end shows that refusals give theirs
  // back as well.
  EXPECT_EQ(server_->state().request_class.available(), 2u);
}

TEST_F(CoverageBodyTest, RematerializationStreamsTheObjectAndReturnsTheAuthorizer) {
  FakeAuthorizer* fake = start_fake();
  // The second round can succeed only if the first put the authorizer back in the agent's slot.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string reply =
        exchange(request("/razod/v2/k2k/coverage/rematerializations", "{\"object\":1}"));
    // Prints the first 300 characters only, as a full reply runs to more than 2 MB.
    ASSERT_EQ(status_of(reply), 200) << reply.substr(0, 300);
    const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    EXPECT_NE(head.find("content-type: application/vnd.vellox.k2k-object\r\n"), std::string::npos);
    EXPECT_NE(head.find("cache-control: no-store\r\n"), std::string::npos);
    EXPECT_NE(head.find("content-length: 2097155"), std::string::npos);
    EXPECT_EQ(body_of(reply), std::string(1 << 20, 'a') + std::string(1 << 20, 'b') + "end");
    EXPECT_EQ(*fake->seen, "{\"object\":1}");
  }
  EXPECT_EQ(server_->state().request_class.available(), 2u);
}

// The same fake serves both requests. The 200 at the end shows that a job that threw still handed
// its authorizer back, and the 503 shows that the exception's text does not reach the client.
TEST_F(CoverageBodyTest, AFailedRematerializationStillReturnsTheAuthorizer) {
  FakeAuthorizer* fake = start_fake();
  fake->restore_throws = true;
  const std::string failed = exchange(request("/razod/v2/k2k/coverage/rematerializations", "{}"));
  EXPECT_EQ(status_of(failed), 503);
  EXPECT_EQ(body_of(failed), "{\"error\":\"k2k_coverage_peer_unavailable\"}\n");
  fake->restore_throws = false;
  EXPECT_EQ(status_of(exchange(request("/razod/v2/k2k/coverage/rematerializations", "{}"))), 200);
}

TEST_F(CoverageBodyTest, OneRestoreAtATimeAndAnUnusableAuthorizerStaysOut) {
  FakeAuthorizer* fake = start_fake();
  std::promise<void> release;
  fake->restore_started = std::make_shared<std::promise<void>>();
  fake->restore_release = std::make_shared<std::shared_future<void>>(release.get_future().share());
  auto started = fake->restore_started->get_future();
  // `exchange` blocks until the reply has come, and this reply waits for `release`, so the first
  // request needs a thread of its own.
  auto first = std::async(std::launch::async, [&] {
    return exchange(request("/razod/v2/k2k/coverage/rematerializations", "{}"));
  });
  // From here the authorizer is known to be out of the slot; sending the second request earlier
  // could let it in before the restore took the authorizer.
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  // While the authorizer is lent out, even a commit is refused at admission.
  const std::string second =
      exchange(request("/razod/v2/k2k/coverage/authorizations/commit", "{}"));
  EXPECT_EQ(status_of(second), 403);
  EXPECT_EQ(body_of(second), "{\"error\":\"k2k_coverage_removal_unauthorized\"}\n");
  // Has to come before `set_value`. The flag is a plain bool, and the release is what makes this
  // write visible to the server thread that reads it afterwards.
  fake->custody_holds = false;
  release.set_value();
  // The job's custody no longer revalidates: the object is not answered and the slot stays empty.
  const std::string answered = first.get();
  EXPECT_EQ(status_of(answered), 503);
  EXPECT_EQ(body_of(answered), "{\"error\":\"k2k_coverage_peer_unavailable\"}\n");
  // The refusal is the one seen during the loan, but no job is running now: the slot was left
  // empty for good.
  EXPECT_EQ(status_of(exchange(request("/razod/v2/k2k/coverage/authorizations", "{}"))), 403);
}

TEST_F(CoverageBodyTest, AdmissionLapsingDuringASlowUploadRefusesAtTheNextTick) {
  FakeAuthorizer* fake = start_fake();
  const std::string whole = request("/razod/v2/k2k/coverage/authorizations", std::string(100, ' '));
  const int fd = connect_loopback(server_->port());
  // Sends the whole head and 50 of the 100 body bytes, which leaves the server waiting for the
  // rest.
  send_bytes(fd, whole.substr(0, whole.size() - 50));
  // Four of the 25 ms checks, time for the request to be admitted and its collection to begin
  // before the flag is cleared.
  std::this_thread::sleep_for(100ms);
  const auto lapsed = std::chrono::steady_clock::now();
  *fake->permitted = false;
  const std::string reply = read_to_end(fd);
  ::close(fd);
  // The missing bytes are never sent, and the collection's own deadline is 30 seconds. An answer
  // within 1 second can therefore come only from the lapsed admission.
  EXPECT_LT(std::chrono::steady_clock::now() - lapsed, 1s);
  EXPECT_EQ(status_of(reply), 403);
  EXPECT_EQ(body_of(reply), "{\"error\":\"k2k_coverage_removal_unauthorized\"}\n");
  EXPECT_TRUE(fake->seen->empty());
}

TEST_F(CoverageBodyTest, WithoutTheAiContentBindingEveryCoverageRequestIsRefused) {
  // As start-up wires it before the AI content is bound: the real authorizer, no binding.
  start(stored_authorizer(nullptr), false);
  // One route of each kind: the large limit, the small limit, and the one that streams.
  for (const char* path : {"authorizations", "authorizations/commit", "rematerializations"}) {
    SCOPED_TRACE(path);
    const std::string reply =
        exchange(request("/razod/v2/k2k/coverage/" + std::string(path), "{}"));
    EXPECT_EQ(status_of(reply), 403);
    EXPECT_EQ(body_of(reply), "{\"error\":\"k2k_coverage_removal_unauthorized\"}\n");
  }
  EXPECT_EQ(server_->state().request_class.available(), 2u);
}

// The service's road through the routes: it removes its copy under an attestation (authorize,
// then commit), and later gets the object back through the coordination server, as bytes that
// hash to the attestation, and commits the restore.
TEST_F(CoverageBodyTest, AnObjectIsOffloadedAndRematerializedThroughTheRoutes) {
  coverage_http::testing::FakeCoordination coordination(dir_.path());
  start(stored_authorizer(&coordination), true);
  // Larger than BODY_LIMIT, which caps requests and not the object that comes back.
  const std::string content(200000, 'q');
  const std::string k2k = "/razod/v2/k2k/coverage/";
  const auto removal = coverage::testing::issue({.content = content, .issued = now() - 5});
  std::string reply =
      exchange(request(k2k + "authorizations", coverage::testing::authorization_request(removal)));
  ASSERT_EQ(status_of(reply), 200) << reply;
  EXPECT_EQ(base::parse_json(body_of(reply)).at("state"), base::Json("started"));
  reply = exchange(request(k2k + "authorizations/commit",
                           coverage::testing::commit_request(removal.payload.attestation_id)));
  ASSERT_EQ(status_of(reply), 200) << reply;
  EXPECT_EQ(base::parse_json(body_of(reply)).at("committed"), base::Json(true));
  // The removal cannot be aborted any more.
  reply = exchange(request(k2k + "authorizations/abort",
                           coverage::testing::abort_request(removal.payload.attestation_id)));
  // 409 and not 404: the route is known, but the state reached by the commit rules the abort out.
  EXPECT_EQ(status_of(reply), 409);

  // The restore runs under a second attestation for the same content, separate from the one that
  // covered the removal.
  const auto restore =
      coverage::testing::issue({.content = content, .issued = now() - 1, .lifetime = 800});
  // Puts the bytes under the placement that the attestation names first, so they must be there
  // before the request that fetches them.
  coordination.hold(restore.payload.placements[0].placement_id, content);
  reply =
      exchange(request(k2k + "rematerializations", coverage::testing::restore_request(restore)));
  ASSERT_EQ(status_of(reply), 200);
  EXPECT_NE(reply.find("application/vnd.vellox.k2k-object"), std::string::npos);
  // Hashes the bytes the client received, so a chunk lost, repeated or reordered on the way out
  // would show as well.
  EXPECT_EQ(coverage::sha256_hex(body_of(reply)), restore.payload.sha256);
  reply =
      exchange(request(k2k + "rematerializations/commit",
                       coverage::testing::restore_commit_request(restore.payload.attestation_id)));
  ASSERT_EQ(status_of(reply), 200) << reply;
  reply =
      exchange(request(k2k + "rematerializations/commit",
                       coverage::testing::restore_commit_request(restore.payload.attestation_id)));
  // The same commit sent twice: the first ends the restore, so the repeat is a conflict and not a
  // second success.
  EXPECT_EQ(status_of(reply), 409);
}

}  // namespace
}  // namespace vellox_razod_agent::ipc::coverage_body
