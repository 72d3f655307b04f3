// The common agent state's routes over a real loopback server, with a real state database
// attached the way the quarn owner's start-up attaches it: the product lease, operations under
// an authority and their revocation, durable mutations and the resource preferences.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/sqlite.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/control/ipc/testing/raw_client.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::ipc {
namespace {

namespace nr = network_runtime;
namespace pc = platform_contract;

// The token the server is bound with. send puts it in every request, so the refusals below come
// from the checks behind it.
const std::string TOKEN(64, 'e');
// An accepted value_sha256: 64 lowercase hex digits. The mutation cases show that capitals and 63
// digits are refused.
const std::string DIGEST(64, 'a');

std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Each test gets its own directory, database, agent and server, so generations start afresh and a
// mutation id or nonce used in one test is unused in the next. Requests go over a socket; the
// tests reach past the server only to hash the database file or to change a row in it.
class CommonAgentRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent's own repository lives under "state"; the common agent state tested here is a
    // second database under "state-v1".
    auto downloads = std::make_unique<state::Agent>(state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(dir_.path() / "state" / "agent-state.db",
                                                         std::nullopt)));
    const auto primary = nr::NetworkProductRegistration::primary(nr::NetworkProductNamespace::Quarn,
                                                                 "1.2.3", 7, "linux-x64");
    // One reading of the clock serves both the leased registration and the store attached to it.
    // The lease route compares the two expiries, so two readings could differ by a second and make
    // it answer a store fault.
    const std::uint64_t now = unix_seconds();
    // Only an out-parameter: Storage is a starting value, and the code is read only when open
    // returns no store.
    pc::CommonAgentStateError error(pc::CommonAgentStateError::Kind::Storage);
    database_ = dir_.path() / "state-v1" / "common-agent-state.sqlite";
    auto store = pc::CommonAgentStateStore::open(database_, error);
    ASSERT_TRUE(store) << error.code();
    nr::SharedNetworkAgent shared =
        nr::SharedNetworkAgent::new_leased(std::move(downloads), primary, now)
            .with_common_state_store(std::move(store), now);
    // The session and the expiry are copied out here because `shared` is moved into the server
    // below and can't be asked afterwards.
    session_ = *shared.own_member_session();
    expires_ = shared.registered().at(nr::NetworkProductNamespace::Quarn).expires_unix;
    // Port 0 lets the system pick a free port, so tests can run side by side; send asks the server
    // for the one it got.
    server_ = LoopbackIpcServer::bind_shared_on_port(
        std::make_shared<SharedAgent>(std::move(shared)), TOKEN, 0);
  }

  // The body is kept as raw text because most checks compare it byte for byte; document() parses
  // it where a single member matters.
  struct Answer {
    int status = 0;
    std::string body;
    base::Json document() const { return base::parse_json(body); }
  };
  // Writes the request by hand, so that a test can send what a well-behaved client would not.
  // `extra` holds complete header lines, each with its own CRLF, and is the only source of the
  // product and session headers; leaving one out there leaves it out of the request.
  Answer send(const std::string& method, const std::string& target, const std::string& body,
              const std::string& extra) {
    std::string text = method + " " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                       "\r\nX-Vellox-Razod-Session: " + TOKEN + "\r\n" + extra;
    if (method == "POST") text += "Content-Type: application/json\r\n";
    // An empty body sends no Content-Length at all. The GET case with body "x" does send one, of
    // 1, and that is how the server learns of the unexpected body.
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const int fd = testing::connect_loopback(server_->port());
    testing::send_bytes(fd, text + "\r\n" + body);
    const std::string raw = testing::read_to_end(fd);
    ::close(fd);
    return {testing::status_of(raw), testing::body_of(raw)};
  }
  Answer get(const std::string& target, const std::string& extra) {
    return send("GET", target, "", extra);
  }
  Answer post(const std::string& target, const std::string& body, const std::string& extra) {
    return send("POST", target, body, extra);
  }
  // The headers of the one registered product with its true session: the good credentials that the
  // refusal cases depart from.
  std::string quarn() const { return as("quarn", session_); }
  // Pairs any product with any session, so a test can make one of them wrong while the other stays
  // right.
  static std::string as(const std::string& product, const std::string& session) {
    return "X-Vellox-Product: " + product + "\r\nX-Vellox-Member-Session: " + session + "\r\n";
  }
  // The whole error body with its final line feed, so an answer that adds a detail to the code
  // fails the comparison.
  static std::string error(std::string_view code) {
    return "{\"error\":\"" + std::string(code) + "\"}\n";
  }
  // What the database file holds: a refused request must leave it byte for byte as it was.
  std::string stored() const {
    return base::sha256_hex(base::as_bytes(base::testing::read_file(database_)));
  }

  // Members are destroyed in reverse order, so the directory, declared first, is removed last,
  // after the server that uses the files in it is gone. Keep it above `server_`.
  base::testing::TempDir dir_;
  std::filesystem::path database_;
  std::string session_;
  // The expiry as the registration holds it. The lease body must show the same number.
  std::uint64_t expires_ = 0;
  std::unique_ptr<LoopbackIpcServer> server_;
};

// The body as the route demands it: keys in sorted order, no white space and one final line feed.
// A member added here must go in its sorted place, or each test using this gets noncanonical_json
// instead of the answer it is after.
std::string prepare(const std::string& id, const std::string& digest = DIGEST,
                    const std::string& product = "quarn") {
  return "{\"authority_id\":\"auth-1\",\"format\":\"vellox-common-agent-mutation-prepare\","
         "\"mutation_id\":\"" +
         id + "\",\"product\":\"" + product + "\",\"value_sha256\":\"" + digest +
         "\",\"version\":1}\n";
}
// Canonical in the same way as prepare. `lifecycle` is put in unchecked, which lets a test name a
// state that doesn't exist.
std::string transition(const std::string& id, const std::string& lifecycle) {
  return "{\"format\":\"vellox-common-agent-mutation-transition\",\"lifecycle\":\"" + lifecycle +
         "\",\"mutation_id\":\"" + id + "\",\"product\":\"quarn\",\"version\":1}\n";
}

// An operation under the quarn authority "auth-1" revision `revision`, with its nonce.
std::string operation(std::uint64_t now, const std::string& revision, char nonce,
                      std::uint64_t lifetime = 600) {
  // Issued ten seconds ago, so both documents are already in force when they arrive. The lifetime
  // counts from then: the default 600 makes the operation expire at now + 590.
  const std::string issued = std::to_string(now - 10);
  // The authority lasts until now + 3600, well past any operation made here, so an operation
  // refused for its times is refused for its own lifetime. It ends without a line feed because it
  // is nested; only the outer request has one.
  const std::string binding =
      "{\"adapter_version\":1,\"audience\":\"vellox-quarn\",\"authority_domain\":"
      "\"vellox-quarn-adapter-authority-v1\",\"authority_id\":\"auth-1\",\"expires_unix\":" +
      std::to_string(now + 3600) +
      ",\"format\":\"vellox-common-agent-product-authority\",\"issued_unix\":" + issued +
      ",\"product\":\"quarn\",\"revision_id\":\"" + revision + "\",\"version\":1}";
  // Repeats the authority's domain, audience, id and revision. The nonce is one character 64
  // times, so changing a single letter in a test makes a fresh one.
  const std::string envelope =
      "{\"adapter_version\":1,\"audience\":\"vellox-quarn\",\"authority_domain\":"
      "\"vellox-quarn-adapter-authority-v1\",\"authority_id\":\"auth-1\",\"expires_unix\":" +
      std::to_string(now - 10 + lifetime) +
      ",\"format\":\"vellox-common-agent-operation\",\"issued_unix\":" + issued + ",\"nonce\":\"" +
      std::string(64, nonce) +
      "\",\"operation_schema\":\"quarn.content.restore.v1\",\"product\":\"quarn\","
      "\"revision_id\":\"" +
      revision + "\",\"version\":1}";
  return "{\"authority\":" + binding +
         ",\"format\":\"vellox-common-agent-operation-request\",\"operation\":" + envelope +
         ",\"version\":1}\n";
}
// Names an authority and a revision but no nonce: what is withdrawn is the revision, with whatever
// operations would still come under it.
std::string revocation(const std::string& revision) {
  return "{\"authority_id\":\"auth-1\",\"format\":\"vellox-common-agent-revocation-request\","
         "\"product\":\"quarn\",\"revision_id\":\"" +
         revision + "\",\"version\":1}\n";
}

TEST_F(CommonAgentRoutesTest, TheLeaseIsTheOnesTheStoreAndTheRegistrationAgreeOn) {
  const Answer lease = get("/razod/v2/common-agent/lease", quarn());
  ASSERT_EQ(lease.status, 200) << lease.body;
  // Compared as text, so the order of the keys and the final line feed are checked too. Generation
  // 1 is that of the first lease in a new database.
  EXPECT_EQ(lease.body,
            "{\"adapter_version\":1,\"audience\":\"vellox-quarn\",\"authority_domain\":"
            "\"vellox-quarn-adapter-authority-v1\",\"expires_unix\":" +
                std::to_string(expires_) +
                ",\"format\":\"vellox-common-agent-product-lease\",\"generation\":1,"
                "\"product\":\"quarn\",\"state_prefix\":\"products/quarn/v1\",\"version\":1}\n");
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    int status;
    const char* code;
  };
  // Each case spoils one thing in a good request. The "ai" case carries the valid session, so a
  // session alone doesn't admit another product, and the capitals show that the name is matched
  // exactly. With good credentials a body is answered 400, not 403.
  for (const Case& c : std::vector<Case>{
           {"no product", "X-Vellox-Member-Session: " + session_ + "\r\n", "", 403,
            "common_agent_state_unauthorized"},
           {"another product", as("ai", session_), "", 403, "common_agent_state_unauthorized"},
           {"the product in capitals", as("QUARN", session_), "", 403,
            "common_agent_state_unauthorized"},
           {"another session", as("quarn", std::string(64, 'f')), "", 403,
            "common_agent_state_unauthorized"},
           {"a body", quarn(), "x", 400, "unexpected_body"},
       }) {
    SCOPED_TRACE(c.name);
    // Goes through send itself, since get can't carry a body.
    const Answer answer = send("GET", "/razod/v2/common-agent/lease", c.body, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, error(c.code));
  }
}

// A store whose lease no longer says what the registration says has fallen out of step: the
// route answers neither lease.
TEST_F(CommonAgentRoutesTest, ALeaseTheRegistrationDisagreesWithIsAStoreFault) {
  {
    // A second connection changes the file behind the running agent; the timeout lets it wait up
    // to five seconds for a lock. The block closes it before the request is sent.
    auto other = base::sqlite::Connection::open(database_, {.busy_timeout_ms = 5000});
    // One second is enough: the store now says expires_ + 1 while the registration still says
    // expires_.
    other.execute_script(
        "UPDATE product_leases SET expires_unix = expires_unix + 1 WHERE namespace = 'quarn';");
  }
  const Answer answer = get("/razod/v2/common-agent/lease", quarn());
  // The product and session are good, so the answer is the store's 503 and not a 403.
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, error("common_agent_state_storage"));
}

// Follows m-1 from PREPARED to COMMITTED and m-3 from PREPARED to CANCELLED, repeating steps on
// the way, and checks that neither end state can be left. The refusals between them use m-2, which
// is never created, so the cases don't depend on one another.
TEST_F(CommonAgentRoutesTest, MutationsArePreparedOnceAndMoveOnlyAlongTheirLifecycle) {
  const Answer first = post("/razod/v2/common-agent/mutations", prepare("m-1"), quarn());
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.document().at("lifecycle"), base::Json("PREPARED"));
  EXPECT_EQ(first.document().at("format"), base::Json("vellox-common-agent-mutation-record"));
  // A repeated prepare answers the stored record; another digest is a conflict.
  EXPECT_EQ(post("/razod/v2/common-agent/mutations", prepare("m-1"), quarn()).body, first.body);
  EXPECT_EQ(
      post("/razod/v2/common-agent/mutations", prepare("m-1", std::string(64, 'b')), quarn()).body,
      error("common_agent_state_conflict"));
  const Answer committed =
      post("/razod/v2/common-agent/mutations/transitions", transition("m-1", "COMMITTED"), quarn());
  ASSERT_EQ(committed.status, 200) << committed.body;
  EXPECT_EQ(committed.document().at("lifecycle"), base::Json("COMMITTED"));
  // Asking for the state already reached is a repeat and answers the same record. Asking for a
  // different one from there is the invalid transition in the first case below.
  EXPECT_EQ(
      post("/razod/v2/common-agent/mutations/transitions", transition("m-1", "COMMITTED"), quarn())
          .body,
      committed.body);
  // After the commit the prepare is still idempotent, with the committed record.
  const Answer again = post("/razod/v2/common-agent/mutations", prepare("m-1"), quarn());
  // A repeat answers 201 like the first prepare, so a client can't tell from the status whether
  // the record is new; the lifecycle in the body tells it.
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, committed.body);

  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string headers;
    int status;
    const char* code;
  };
  const std::string transitions = "/razod/v2/common-agent/mutations/transitions";
  // The codes fall into layers. Text that doesn't parse is invalid_json. JSON in another form is
  // noncanonical_json, even when members are missing as well, as in the out-of-order body.
  // Canonical text with wrong members, or a lifecycle name that doesn't exist, is
  // invalid_contract. A digest of the wrong shape is invalid_record. A move the record's state
  // doesn't allow is 409, and an unknown mutation 404.
  for (const Case& c : std::vector<Case>{
           {"a final state", transitions, transition("m-1", "CANCELLED"), quarn(), 409,
            "common_agent_state_invalid_transition"},
           {"an unknown mutation", transitions, transition("never prepared", "CANCELLED"), quarn(),
            404, "common_agent_state_not_found"},
           {"a digest in capitals", "/razod/v2/common-agent/mutations",
            prepare("m-2", std::string(64, 'A')), quarn(), 400,
            "common_agent_state_invalid_record"},
           {"a digest of 63 digits", "/razod/v2/common-agent/mutations",
            prepare("m-2", std::string(63, 'a')), quarn(), 400,
            "common_agent_state_invalid_record"},
           {"another product's mutation", "/razod/v2/common-agent/mutations",
            prepare("m-2", DIGEST, "ai"), quarn(), 403, "common_agent_state_unauthorized"},
           {"no session", "/razod/v2/common-agent/mutations", prepare("m-2"),
            "X-Vellox-Product: quarn\r\n", 403, "common_agent_state_unauthorized"},
           {"keys out of order", "/razod/v2/common-agent/mutations",
            "{\"format\":\"vellox-common-agent-mutation-prepare\",\"authority_id\":\"a\"}\n",
            quarn(), 400, "noncanonical_json"},
           {"white space", "/razod/v2/common-agent/mutations", "{ }\n", quarn(), 400,
            "noncanonical_json"},
           {"no final line feed", "/razod/v2/common-agent/mutations",
            prepare("m-2").substr(0, prepare("m-2").size() - 1), quarn(), 400, "noncanonical_json"},
           {"two final line feeds", "/razod/v2/common-agent/mutations", prepare("m-2") + "\n",
            quarn(), 400, "noncanonical_json"},
           {"a key twice", "/razod/v2/common-agent/mutations",
            "{\"authority_id\":\"a\",\"authority_id\":\"a\"}\n", quarn(), 400, "noncanonical_json"},
           {"the positional form", "/razod/v2/common-agent/mutations",
            "[\"auth-1\",\"vellox-common-agent-mutation-prepare\",\"m-2\",\"quarn\",\"" + DIGEST +
                "\",1]\n",
            quarn(), 400, "noncanonical_json"},
           {"an extra member", "/razod/v2/common-agent/mutations",
            "{\"authority_id\":\"auth-1\",\"extra\":1,\"format\":\"vellox-common-agent-mutation-"
            "prepare\",\"mutation_id\":\"m-2\",\"product\":\"quarn\",\"value_sha256\":\"" +
                DIGEST + "\",\"version\":1}\n",
            quarn(), 400, "invalid_contract"},
           {"a missing member", "/razod/v2/common-agent/mutations",
            "{\"authority_id\":\"auth-1\"}\n", quarn(), 400, "invalid_contract"},
           {"an unknown lifecycle", transitions, transition("m-1", "DONE"), quarn(), 400,
            "invalid_contract"},
           {"not JSON", "/razod/v2/common-agent/mutations", "{", quarn(), 400, "invalid_json"},
       }) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so that a write is pinned on the case that made it.
    const std::string before = stored();
    const Answer answer = post(c.path, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, error(c.code));
    EXPECT_EQ(stored(), before);
  }
  // RECOVERY_REQUIRED is reached only by a restart (the store's own tests); from PREPARED a
  // mutation can still be cancelled.
  ASSERT_EQ(post("/razod/v2/common-agent/mutations", prepare("m-3"), quarn()).status, 201);
  EXPECT_EQ(post(transitions, transition("m-3", "CANCELLED"), quarn()).status, 200);
  // PREPARED is a known lifecycle, so unlike "DONE" it passes the contract and is refused by the
  // record's state: CANCELLED is final too.
  EXPECT_EQ(post(transitions, transition("m-3", "PREPARED"), quarn()).body,
            error("common_agent_state_invalid_transition"));
}

TEST_F(CommonAgentRoutesTest, AnOperationIsAuthorizedOnceAndNeverUnderARevokedRevision) {
  // Read once for the whole test. Equal arguments to operation then give identical text, so the
  // replay below sends the first request again exactly, even if the clock has moved on.
  const std::uint64_t now = unix_seconds();
  const Answer receipt =
      post("/razod/v2/common-agent/operations", operation(now, "r-1", 'a'), quarn());
  ASSERT_EQ(receipt.status, 200) << receipt.body;
  EXPECT_EQ(receipt.document().at("format"), base::Json("vellox-common-agent-operation-receipt"));
  EXPECT_EQ(receipt.document().at("nonce"), base::Json(std::string(64, 'a')));
  // Hashed after the accepted operation, which may write its nonce; the three refusals that follow
  // are measured against this.
  const std::string before = stored();
  EXPECT_EQ(post("/razod/v2/common-agent/operations", operation(now, "r-1", 'a'), quarn()).body,
            error("common_agent_state_replay"));
  // A lifetime of 901 puts the expiry at now + 891, still inside the authority's 3600 seconds, and
  // the nonce is fresh, so only the length of the lifetime is left to refuse. 600 was accepted
  // above.
  EXPECT_EQ(
      post("/razod/v2/common-agent/operations", operation(now, "r-1", 'b', 901), quarn()).body,
      error("common_agent_invalid_operation"));
  // The same nonce with a lifetime that is accepted elsewhere: here the product header is what
  // doesn't belong to the session.
  EXPECT_EQ(
      post("/razod/v2/common-agent/operations", operation(now, "r-1", 'b'), as("ai", session_))
          .body,
      error("common_agent_state_unauthorized"));
  EXPECT_EQ(stored(), before);

  const Answer revoked = post("/razod/v2/common-agent/revocations", revocation("r-1"), quarn());
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.document().at("format"), base::Json("vellox-common-agent-revocation-receipt"));
  // A fresh nonce under the revoked revision is refused; another revision is not affected.
  EXPECT_EQ(post("/razod/v2/common-agent/operations", operation(now, "r-1", 'c'), quarn()).body,
            error("common_agent_state_revoked"));
  // Nonce 'c' was just refused under r-1 and goes through under r-2, so the revision decides and
  // not the nonce. The authority id is the same in both, so revoking one revision leaves the
  // authority's others usable.
  EXPECT_EQ(post("/razod/v2/common-agent/operations", operation(now, "r-2", 'c'), quarn()).status,
            200);
  // Revoking again answers a receipt too; a malformed revocation changes nothing.
  EXPECT_EQ(post("/razod/v2/common-agent/revocations", revocation("r-1"), quarn()).status, 200);
  // Hashed only now, since the accepted operation and the repeated revocation may both have
  // written.
  const std::string after = stored();
  // Canonical and complete, but with a revision_id the store won't take: invalid_record, where a
  // wrong set of members would be invalid_contract.
  EXPECT_EQ(post("/razod/v2/common-agent/revocations", revocation("-bad"), quarn()).body,
            error("common_agent_state_invalid_record"));
  EXPECT_EQ(stored(), after);
}

// An update names the generation it was made from and takes effect only if that is still the
// stored one. The test moves from generation 0 to 1, then checks that refused updates leave
// generation 1 as it was.
TEST_F(CommonAgentRoutesTest, PreferencesMoveByGenerationAndRefuseStaleOrInvalidUpdates) {
  const std::string path = "/razod/v2/resources/preferences";
  // What a database without saved preferences answers: generation 0, so a first update must expect
  // 0.
  const std::string initial =
      "{\"format\":\"vellox-common-resource-preferences\",\"generation\":0,\"limits\":{"
      "\"gpu_enabled\":true,\"maximum_cpu_threads\":null,\"maximum_ram_bytes\":null},"
      "\"version\":1}\n";
  EXPECT_EQ(get(path, quarn()).body, initial);
  // `threads` is put in as JSON text without quotes. The GPU is always switched off, so any saved
  // update differs from the initial document.
  const auto update = [](std::uint64_t expected, const std::string& threads) {
    return "{\"expected_generation\":" + std::to_string(expected) +
           ",\"format\":\"vellox-common-resource-preferences-update\",\"limits\":{\"gpu_enabled\":"
           "false,\"maximum_cpu_threads\":" +
           threads + ",\"maximum_ram_bytes\":null},\"version\":1}\n";
  };
  const std::string saved =
      "{\"format\":\"vellox-common-resource-preferences\",\"generation\":1,\"limits\":{"
      "\"gpu_enabled\":false,\"maximum_cpu_threads\":4,\"maximum_ram_bytes\":null},"
      "\"version\":1}\n";
  // Expected 0 meets stored 0, so the limits are saved and the generation becomes 1.
  EXPECT_EQ(post(path, update(0, "4"), quarn()).body, saved);
  // The same update again has taken effect already; the generation grows once.
  EXPECT_EQ(post(path, update(0, "4"), quarn()).body, saved);
  EXPECT_EQ(get(path, quarn()).body, saved);

  struct Case {
    const char* name;
    std::string body;
    std::string headers;
    int status;
    const char* code;
  };
  // The stale case also expects 0, like the accepted repeat, but asks for 8 threads where 4 are
  // stored; it is no repeat, so it conflicts. The other updates expect 1, the current generation,
  // which leaves the value or the credentials as the reason. A cap left out is noncanonical_json
  // here, not invalid_contract as for a mutation: an unset cap must be written as null.
  for (const Case& c : std::vector<Case>{
           {"a stale generation", update(0, "8"), quarn(), 409,
            "common_resource_preferences_generation_conflict"},
           {"too many threads", update(1, "4097"), quarn(), 400,
            "common_resource_preferences_invalid"},
           {"a cap left out",
            "{\"expected_generation\":1,\"format\":\"vellox-common-resource-preferences-update\","
            "\"limits\":{\"gpu_enabled\":false},\"version\":1}\n",
            quarn(), 400, "noncanonical_json"},
           {"no product", update(1, "8"), "X-Vellox-Member-Session: " + session_ + "\r\n", 403,
            "common_resource_preferences_unauthorized"},
           {"another session", update(1, "8"), as("quarn", std::string(64, '1')), 403,
            "common_resource_preferences_unauthorized"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string before = stored();
    const Answer answer = post(path, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, error(c.code));
    EXPECT_EQ(stored(), before);
  }
  EXPECT_EQ(get(path, quarn()).body, saved);
  // Reading needs the product and the session as well; the server's token, which send still adds,
  // is not enough.
  EXPECT_EQ(get(path, "").body, error("common_resource_preferences_unauthorized"));
}

}  // namespace
}  // namespace vellox_razod_agent::ipc
