/*
 * Runs the placement fetcher against a fake coordination server, first alone and then behind the
 * stored authorizer with its SQLite file. The fetch fixture owns a temporary directory and the
 * server; the restore fixture builds on it and adds authorizers that share one store file in that
 * directory. A restore test first authorizes and commits the removal of a copy, then
 * rematerializes it under another envelope, and finally commits the restore. The last test splits
 * server and agent into forked processes, kills the agent during the answer and resumes from what
 * the file holds.
 */
#include "vellox-razod-agent/src/transfer/coverage_http/coverage_http.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "base/sqlite.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/coverage/testing/issuer.hpp"
#include "vellox-razod-agent/src/stores/coverage/authorizer.hpp"
#include "vellox-razod-agent/src/transfer/coverage_http/testing/fake_coordination.hpp"

namespace vellox_razod_agent::coverage_http {
namespace {

using namespace std::chrono_literals;
using coverage::CoverageError;
using coverage::CoverageFetchError;
namespace ct = coverage::testing;
using testing::FakeCoordination;
using testing::fake::FakeReply;
using testing::fake::SeenRequest;

std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Byte i is (i * 131 + 7) % 251, so the content starts 7, 138, 18 and repeats after 251 bytes.
// That period does not divide 65536, so windows delivered in the wrong order or twice would change
// the content.
std::string content_of(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) % 251);
  return content;
}

// The issue time lies five seconds back, so the attestation has already begun when the authorizer
// is handed now(). Both come from the real clock, and a fixed date here would run out.
coverage::CoverageAttestationEnvelope attested(const std::string& content,
                                               std::string asset = "asset") {
  return ct::issue({.content = content, .asset = std::move(asset), .issued = now() - 5});
}

TEST(CoveragePlacementFetcher, OnlyTheCoordinationServersOwnEndpointIsAdmitted) {
  const struct {
    const char* url;
    bool admitted;
  } cases[] = {
      {"https://coordination.test/v1/k2k/coverage/rematerializations", true},
      {"https://coordination.test:443/v1/k2k/coverage/rematerializations", true},
      {"http://coordination.test/v1/k2k/coverage/rematerializations", false},
      {"https://coordination.test:8443/v1/k2k/coverage/rematerializations", false},
      {"https://other.test/v1/k2k/coverage/rematerializations", false},
      {"https://coordination.test/v1/k2k/coverage/rematerializations/", false},
      {"https://coordination.test/v1/k2k/coverage/rematerializations?x=1", false},
      {"https://coordination.test/v1/k2k/coverage/rematerializations#x", false},
      {"https://user@coordination.test/v1/k2k/coverage/rematerializations", false},
  };
  // No TLS context or server is needed: build parses and compares the URL and opens no connection.
  CoverageFetcherSettings settings;
  settings.coordination_host = "coordination.test";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(HttpsCoveragePlacementFetcher::build(c.url, settings) != nullptr, c.admitted);
  }
}

class CoverageFetchTest : public ::testing::Test {
 protected:
  // Each call makes a new fetcher on a copy of the server's settings, so a short time limit in one
  // test step does not carry over to another. The default repeats the 90 seconds of
  // CoverageFetcherSettings.
  std::unique_ptr<HttpsCoveragePlacementFetcher> fetcher(
      std::chrono::milliseconds exchange = 90s) const {
    CoverageFetcherSettings settings = server_.settings();
    settings.exchange_timeout = exchange;
    return HttpsCoveragePlacementFetcher::create(settings);
  }
  // Must stay declared before server_, whose initializer uses its path. Members are destroyed in
  // reverse order, so the server also goes before its directory does.
  base::testing::TempDir dir_;
  FakeCoordination server_{dir_.path()};
};

TEST_F(CoverageFetchTest, FetchesExactlyTheAttestedBytesOfAPlacement) {
  const std::string content = content_of(300000);
  const auto envelope = attested(content);
  server_.hold(envelope.payload.placements[0].placement_id, content);
  auto fetched = fetcher()->fetch(envelope, envelope.payload.placements[0].placement_id);
  ASSERT_TRUE(std::holds_alternative<std::string>(fetched));
  EXPECT_EQ(std::get<std::string>(fetched), content);
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The request still names the coordination host, although the connection itself is led to the
  // fake server.
  EXPECT_EQ(seen[0].host, "coordination.test");
}

// Whatever the server does wrong, the fetch ends in its one error, within its time limit, and
// follows no redirect.
TEST_F(CoverageFetchTest, AMisbehavingServerGetsNoBytesThrough) {
  const std::string content = content_of(100000);
  const auto envelope = attested(content);
  const std::string placement = envelope.payload.placements[0].placement_id;
  server_.hold(placement, content);
  // Each case starts from the correct reply for a held placement and spoils one aspect of it, so a
  // failure points at one check of the fetcher. The two body cases come to 100005 and 99999 bytes
  // against the attested 100000.
  const struct {
    const char* name;
    std::function<void(FakeReply&)> change;
  } cases[] = {
      {"wrong media type",
       [](FakeReply& r) {
         r.headers = {{"Content-Type", "application/json"}};
       }},
      {"media type with a parameter",
       [](FakeReply& r) {
         // The media type is compared as a whole string, so even a harmless parameter after the
         // right type is refused.
         r.headers = {{"Content-Type", std::string(OBJECT_MEDIA_TYPE) + "; charset=binary"}};
       }},
      {"no media type", [](FakeReply& r) { r.headers.clear(); }},
      {"a redirect",
       [](FakeReply& r) {
         // The target is on the same host with another path, so the loop over the seen requests
         // would notice a followed redirect by its path.
         r.status = 307;
         r.headers.emplace_back("Location", "https://coordination.test/v1/k2k/other");
       }},
      {"another status", [](FakeReply& r) { r.status = 201; }},
      {"a longer body", [](FakeReply& r) { r.body += "extra"; }},
      {"a shorter body", [](FakeReply& r) { r.body.pop_back(); }},
      {"a length that lies",
       [](FakeReply& r) {
         // Announces 100001 bytes for a body of 100000. The head callback can refuse this on the
         // declared length alone, although the body would have had the attested size.
         r.content_length = r.body.size() + 1;
         r.close_after_stall = true;
         r.stall_after = r.body.size();
       }},
      {"a stall past the time limit",
       [](FakeReply& r) {
         // The stall of 5 seconds is longer than the 1500 ms the fetcher is given below, so the
         // time limit has to end this exchange.
         r.stall_after = 1000;
         r.stall = 5s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_filter([&](const SeenRequest&, FakeReply& reply) { c.change(reply); });
    const auto started = std::chrono::steady_clock::now();
    auto fetched = fetcher(1500ms)->fetch(envelope, placement);
    // Four seconds lies between the fetcher's limit of 1.5 seconds and the stall of 5: a fetch
    // that waited the stall out would fail here, while a slow machine still has some room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    ASSERT_TRUE(std::holds_alternative<CoverageFetchError>(fetched));
  }
  // No request ever went anywhere but the endpoint: the redirect was not followed.
  for (const SeenRequest& seen : server_.requests()) {
    EXPECT_EQ(seen.target, REMATERIALIZATION_PATH);
  }
}

// The whole road on the agent's side: authorize, commit, rematerialize, commit the restore.
class CoverageRestoreTest : public CoverageFetchTest {
 protected:
  std::filesystem::path store_path() const {
    return dir_.path() / "coverage-authorizations.sqlite";
  }
  // Every authorizer opens the same file, so a later one sees what an earlier one recorded, even
  // while both are alive. If the store does not open, std::get throws and the test fails there.
  std::unique_ptr<coverage::StoredCoverageAuthorizer> authorizer(bool with_fetcher = true) {
    auto opened = coverage::SqliteCoverageAuthorizationStore::open(store_path());
    auto store =
        std::move(std::get<std::unique_ptr<coverage::SqliteCoverageAuthorizationStore>>(opened));
    auto made = std::make_unique<coverage::StoredCoverageAuthorizer>(
        std::move(store), ct::test_keyring(), std::string(ct::TEST_ISSUER));
    if (with_fetcher) made->with_fetcher(fetcher(3s));
    return made;
  }
  // Removes the local copy under a fresh attestation of `content`.
  static void offload(coverage::LocalCoverageAuthorizer& a,
                      const coverage::CoverageAttestationEnvelope& envelope) {
    // The state must be "started", so the attestation may not have been authorized in this store
    // before. A failed ASSERT returns from this helper only, not from the test that called it.
    const auto receipt = a.authorize(ct::authorization_request(envelope), now());
    ASSERT_TRUE(std::holds_alternative<base::Json>(receipt));
    EXPECT_EQ(std::get<base::Json>(receipt).at("state"), base::Json("started"));
    ASSERT_TRUE(std::holds_alternative<base::Json>(
        a.commit(ct::commit_request(envelope.payload.attestation_id), now())));
  }
  static std::string drain(coverage::Rematerialized& result) {
    auto* owned = std::get_if<std::unique_ptr<coverage::OwnedRematerializedAsset>>(&result);
    if (!owned) return "";
    coverage::RematerializedBody body = (*owned)->into_body();
    std::string out;
    while (auto chunk = body.next()) out += *chunk;
    EXPECT_EQ(out.size(), body.length);
    return out;
  }
  // An empty result means the rematerialization did not end in an error, which lets tests compare
  // the optional directly with the code they expect.
  static std::optional<CoverageError> failure(const coverage::Rematerialized& result) {
    if (const auto* error = std::get_if<CoverageError>(&result)) return *error;
    return std::nullopt;
  }
};

TEST_F(CoverageRestoreTest, AnOffloadedObjectComesBackFromTheFirstPlacementThatDelivers) {
  auto a = authorizer();
  // One byte more than 65536, so that the body has to come in two windows, the second holding a
  // single byte.
  const std::string content = content_of(65537);
  offload(*a, attested(content));
  const auto restore = attested(content);
  server_.hold(restore.payload.placements[1].placement_id, content);  // the first answers 404
  coverage::Rematerialized result = a->rematerialize_owned(ct::restore_request(restore), now());
  ASSERT_FALSE(failure(result));
  auto* owned = std::get_if<std::unique_ptr<coverage::OwnedRematerializedAsset>>(&result);
  coverage::RematerializedBody body = (*owned)->into_body();
  std::vector<std::size_t> windows;
  std::string out;
  while (auto chunk = body.next()) {
    windows.push_back(chunk->size());
    out += *chunk;
  }
  EXPECT_EQ(windows, (std::vector<std::size_t>{65536, 1}));
  EXPECT_EQ(coverage::sha256_hex(out), restore.payload.sha256);
  const auto receipt =
      a->commit_restore(ct::restore_commit_request(restore.payload.attestation_id), now());
  ASSERT_TRUE(std::holds_alternative<base::Json>(receipt));
  EXPECT_EQ(std::get<base::Json>(receipt).at("format"),
            base::Json("vellox-k2k-coverage-rematerialization-commit-receipt"));
  // A restore is committed once: the same request again is answered as a replay, not with a second
  // receipt.
  EXPECT_EQ(std::get<CoverageError>(a->commit_restore(
                ct::restore_commit_request(restore.payload.attestation_id), now())),
            CoverageError::Replay);
}

TEST_F(CoverageRestoreTest, AWrongCopyIsFinalAndNoPeerMeansUnavailable) {
  auto a = authorizer();
  const std::string content = content_of(4096);
  offload(*a, attested(content));
  const auto restore = attested(content);
  std::string wrong = content;
  // Flips one bit and keeps the length: byte 7 goes from 171 to 170. The fetcher checks only the
  // size and passes the copy on, so the mismatch has to be found by the digest check behind it.
  wrong[7] ^= 1;
  server_.hold(restore.payload.placements[0].placement_id, wrong);
  // The second placement holds the right bytes, yet the call must still fail. A placement that
  // does not deliver lets the next one be tried; one that delivers wrong bytes ends the attempt.
  server_.hold(restore.payload.placements[1].placement_id, content);
  EXPECT_EQ(failure(a->rematerialize_owned(ct::restore_request(restore), now())),
            CoverageError::DigestMismatch);
  // With both copies gone, the same restore request reaches the peers again and now ends in
  // PeerUnavailable, so the earlier mismatch did not use the request up.
  server_.drop(restore.payload.placements[0].placement_id);
  server_.drop(restore.payload.placements[1].placement_id);
  EXPECT_EQ(failure(a->rematerialize_owned(ct::restore_request(restore), now())),
            CoverageError::PeerUnavailable);
  // Without a fetcher the restore is still on record, to be resumed.
  auto bare = authorizer(false);
  const auto other = attested(content);
  EXPECT_EQ(failure(bare->rematerialize_owned(ct::restore_request(other), now())),
            CoverageError::PeerUnavailable);
  // Reads the file through a connection of its own: the row has to be there although the call
  // above answered with an error.
  base::sqlite::Connection db = base::sqlite::Connection::open(store_path());
  EXPECT_EQ(db.query_one("SELECT state FROM coverage_restore WHERE attestation_id = ?",
                         {other.payload.attestation_id})
                ->
                operator[](0)
                .text(),
            "restoring");
}

// Bad input answers its code and leaves the store as it was.
TEST_F(CoverageRestoreTest, BadRequestsAnswerTheirCodeAndChangeNothing) {
  auto a = authorizer();
  const auto envelope = attested("covered bytes");
  const std::string good = ct::authorization_request(envelope);
  auto quarn = ct::expectation_of(envelope);
  quarn.product_namespace = "quarn";
  base::Json extra = base::parse_json(good);
  // This change and the version below are written out again in canonical form by ct::canonical, so
  // the schema is the only thing wrong with them.
  extra["note"] = "x";
  base::Json v2 = base::parse_json(good);
  v2["version"] = 2;
  // Issued 2000 seconds ago, which is past its validity, while its content and form are as good as
  // those of the accepted request.
  auto expired = ct::issue({.content = "covered bytes", .issued = now() - 2000});
  // Several cases also pin the order of the checks. 65537 spaces are not JSON either, but the size
  // is judged first and gives TooLarge, as does an empty text. Good JSON without its last newline
  // fails as non-canonical before its fields matter. For identifiers, 63 lowercase letters and 64
  // uppercase ones are both refused.
  const struct {
    const char* name;
    std::function<coverage::Receipt()> call;
    CoverageError expected;
  } cases[] = {
      {"empty", [&] { return a->authorize("", now()); }, CoverageError::TooLarge},
      {"65537 bytes", [&] { return a->authorize(std::string(65537, ' '), now()); },
       CoverageError::TooLarge},
      {"not JSON", [&] { return a->authorize("{\n", now()); }, CoverageError::InvalidJson},
      {"no final newline", [&] { return a->authorize(good.substr(0, good.size() - 1), now()); },
       CoverageError::NonCanonical},
      {"an extra key", [&] { return a->authorize(ct::canonical(extra), now()); },
       CoverageError::InvalidSchema},
      {"version 2", [&] { return a->authorize(ct::canonical(v2), now()); },
       CoverageError::InvalidSchema},
      {"another request's format",
       [&] { return a->authorize(ct::restore_request(envelope), now()); },
       CoverageError::InvalidSchema},
      {"the quarn namespace",
       [&] {
         // The format is the right one for authorize, so only the product namespace in the
         // expectation can cause the refusal.
         return a->authorize(
             ct::attested_request(envelope, "vellox-k2k-coverage-local-authorization-request",
                                  quarn),
             now());
       },
       CoverageError::InvalidSchema},
      {"an expired attestation",
       [&] { return a->authorize(ct::authorization_request(expired), now()); },
       CoverageError::InvalidTime},
      {"a commit of 1025 bytes", [&] { return a->commit(std::string(1025, ' '), now()); },
       CoverageError::TooLarge},
      {"a short identifier",
       [&] { return a->commit(ct::commit_request(std::string(63, 'a')), now()); },
       CoverageError::InvalidSchema},
      {"an uppercase identifier",
       [&] { return a->commit(ct::commit_request(std::string(64, 'A')), now()); },
       CoverageError::InvalidSchema},
      {"a commit as an array",
       [&] {
         // Carries values without their keys. It is valid canonical JSON, so the refusal has to
         // come from the demand for an object.
         return a->commit(ct::canonical(base::JsonArray{base::Json(std::string(64, 'a')),
                                                        base::Json("f"), base::Json(1)}),
                          now());
       },
       CoverageError::InvalidSchema},
      {"a commit of nothing authorized",
       [&] { return a->commit(ct::commit_request(envelope.payload.attestation_id), now()); },
       CoverageError::Replay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const coverage::Receipt receipt = c.call();
    ASSERT_TRUE(std::holds_alternative<CoverageError>(receipt));
    EXPECT_EQ(std::get<CoverageError>(receipt), c.expected);
  }
  // Counted before the valid request further down, which is the first in this test to leave a row.
  base::sqlite::Connection db = base::sqlite::Connection::open(store_path());
  EXPECT_EQ(db.query_one("SELECT count(*) FROM coverage_authorization")->operator[](0).integer(),
            0);
  EXPECT_EQ(db.query_one("SELECT count(*) FROM coverage_restore")->operator[](0).integer(), 0);
  // The same request twice: started, then resumed.
  const auto first = a->authorize(good, now());
  // Nothing was committed in between, so repeating the identical text is no replay: the
  // authorization on record is taken up again.
  const auto second = a->authorize(good, now());
  EXPECT_EQ(std::get<base::Json>(first).at("state"), base::Json("started"));
  EXPECT_EQ(std::get<base::Json>(second).at("state"), base::Json("resumed"));
}

// The agent dies in the middle of a rematerialization's body: the restore it recorded is resumed
// with the same attestation and brings the whole object.
TEST(CoverageRestoreKill, AKilledRematerializationResumesWithTheSameAttestation) {
  base::testing::TempDir dir;
  // 8 MiB, that is 8388608 bytes: well under the fetcher's limit of 64 MiB, and large enough to be
  // cut in the middle.
  const std::string content = content_of(8 << 20);
  const auto offloaded = attested(content, "killed");
  const auto restore = attested(content, "killed");
  const std::string placement = restore.payload.placements[0].placement_id;
  // ports carries the server's port number to the test, stalls one byte when the first request is
  // being answered. Both pipes must exist before the forks so that the children inherit them.
  int ports[2], stalls[2];
  ASSERT_EQ(::pipe(ports), 0);
  ASSERT_EQ(::pipe(stalls), 0);
  // The coordination server runs in a process of its own, so that this one forks the agent's
  // side while it has no threads. Its first answer stalls half way.
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    FakeCoordination fake(dir.path());
    fake.hold(placement, content);
    std::atomic<int> answered{0};
    fake.set_filter([&](const SeenRequest&, FakeReply& reply) {
      // Only the first request sees 0 here and is held after 4194304 bytes; the resumed one gets
      // its answer whole. The counter is atomic because the filter may run on a server thread.
      if (answered++ == 0) {
        reply.stall_after = reply.body.size() / 2;
        reply.stall = 60s;
        // Written while the reply is still being prepared: it tells the test that the request has
        // arrived, not how much of the body the agent has read.
        if (::write(stalls[1], "s", 1) != 1) ::_exit(5);
      }
    });
    const std::uint16_t port = fake.origin().port();
    // The children leave through _exit so that they neither return into the test runner nor run
    // destructors, among them that of the temporary directory the parent still uses.
    if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(4);
    ::pause();
    ::_exit(0);
  }
  std::uint16_t port = 0;
  // Blocks until the server is up, which also puts the steps in order: the trust anchor file is
  // read only after this.
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  CoverageFetcherSettings settings;
  settings.coordination_host = testing::fake::COORDINATION_HOST;
  auto tls = std::make_shared<base::TlsClientContext>();
  tls->add_trust_anchors(dir.path() / "origin-ca.pem");
  settings.tls = tls;
  // Connections meant for port 443 of the coordination host go to the server's real port. The URL
  // itself stays without a port, as validate_endpoint demands.
  settings.connect_to = {{testing::fake::COORDINATION_HOST, 443, "127.0.0.1", port}};
  const auto path = dir.path() / "coverage-authorizations.sqlite";
  // Called once in the agent process and once in the test after the kill, so each opens its own
  // store. A SQLite connection must not be carried across a fork.
  const auto make = [&] {
    auto opened = coverage::SqliteCoverageAuthorizationStore::open(path);
    auto a = std::make_unique<coverage::StoredCoverageAuthorizer>(
        std::move(std::get<std::unique_ptr<coverage::SqliteCoverageAuthorizationStore>>(opened)),
        ct::test_keyring(), std::string(ct::TEST_ISSUER));
    a->with_fetcher(HttpsCoveragePlacementFetcher::create(settings));
    return a;
  };
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    auto a = make();
    if (!std::holds_alternative<base::Json>(
            a->authorize(ct::authorization_request(offloaded), now())) ||
        !std::holds_alternative<base::Json>(
            a->commit(ct::commit_request(offloaded.payload.attestation_id), now()))) {
      ::_exit(3);
    }
    // Not expected to return: the answer stalls for 60 seconds and the fetcher's default limit is
    // 90, so the kill comes first. Should it return, the exit with 0 fails the WIFSIGNALED check
    // below.
    a->rematerialize_owned(ct::restore_request(restore), now());
    ::_exit(0);
  }
  char signal_byte = 0;
  ASSERT_EQ(::read(stalls[0], &signal_byte, 1), 1);
  ::kill(agent, SIGKILL);
  int status = 0;
  ::waitpid(agent, &status, 0);
  // Shows that the agent was really killed and had not already left with 3 or 0.
  EXPECT_TRUE(WIFSIGNALED(status));
  {
    // The inner block closes this connection before the next authorizer opens the file.
    base::sqlite::Connection db = base::sqlite::Connection::open(path);
    EXPECT_EQ(db.query_one("SELECT state FROM coverage_restore WHERE attestation_id = ?",
                           {restore.payload.attestation_id})
                  ->
                  operator[](0)
                  .text(),
              "restoring");
  }
  auto a = make();
  coverage::Rematerialized result = a->rematerialize_owned(ct::restore_request(restore), now());
  ::kill(server, SIGKILL);
  ::waitpid(server, &status, 0);
  // The server is already gone here, so the body can only come from bytes fetched before
  // rematerialize_owned returned.
  std::string out;
  if (auto* owned = std::get_if<std::unique_ptr<coverage::OwnedRematerializedAsset>>(&result)) {
    coverage::RematerializedBody body = (*owned)->into_body();
    while (auto chunk = body.next()) out += *chunk;
  }
  // If the rematerialization failed, out is still empty and its digest cannot match. The commit
  // that follows shows that the restore begun by the killed process can be completed by this one.
  EXPECT_EQ(coverage::sha256_hex(out), restore.payload.sha256);
  EXPECT_TRUE(std::holds_alternative<base::Json>(
      a->commit_restore(ct::restore_commit_request(restore.payload.attestation_id), now())));
}

}  // namespace
}  // namespace vellox_razod_agent::coverage_http
