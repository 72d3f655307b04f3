/*
 * Exercises the repository against a real SQLite file, pinning what callers and stored data depend
 * on: exact error texts, derived ids, canonical JSON and what a repeated write keeps or replaces.
 * The fixture migrates an empty database in a temporary directory, and its helpers build a chain
 * in the order the rows need: an endpoint, then a member registered on it, then a hydration or
 * lease for that registration. Where a state cannot be reached through the repository, such as a
 * lease already past its expiry, a test writes it over a second connection and commits before
 * calling the repository again.
 */
#include "vellox/tools/ollama_repository.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/tools/ollama_client.hpp"
#include "vellox/tools/ollama_recipe.hpp"

namespace vellox::ollama_repository {
namespace {

using base::sqlite::Connection;
using ollama_runtime_database::OllamaRuntimeDatabase;

// Turns the outcome of a call into text, so that one EXPECT_EQ checks both that it threw and with
// which message. Something thrown that does not derive from std::exception passes through.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  // Stands for success; the table of names below compares against this exact text for the cases it
  // expects to be accepted.
  return "(no error)";
}

// Members are built in declaration order and destroyed in reverse: the directory must exist before
// the database path is formed from it, and must outlast the database and the repository.
// GoogleTest creates a new fixture for each test, so no rows carry over.
class OllamaRepositoryTest : public ::testing::Test {
 protected:
  base::testing::TempDir temp;
  OllamaRuntimeDatabase database{temp.path() / "ollama" / "runtime.db"};
  // Passing true migrates the new file; with false the constructor would only check for a schema
  // that is not there yet.
  OllamaRepository repository{database, true};

  // Both parameters feed the recipe, so a different name or system text gives a different digest.
  // The tests use that to tell whether one particular recipe was stored. An empty system text
  // leaves the key out of the show data altogether.
  static base::JsonObject recipe(std::string_view name = "m:1", std::string_view system = "") {
    base::JsonObject show;
    if (!system.empty()) show.insert_or_assign("system", system);
    return ollama_recipe::recipe_from_show(name, show, "0.6.2",
                                           {.filename = std::string("m.gguf")});
  }
  // Writes as well as reads: each call observes the endpoint again. The origin is the same every
  // time, so the id is too, and calling it repeatedly adds no row.
  std::string endpoint_id() {
    return repository.observe_endpoint("http://127.0.0.1:11434", "0.6.2", {})["id"].as_string();
  }
  // Observes the endpoint as a side effect, which register_member needs, since it refuses an
  // endpoint id it does not know. Archive and member digests are fixed, so two results differ only
  // by name and label until a test changes them.
  RegisterArgs member(std::string name, std::string label = "q4") {
    return RegisterArgs{.endpoint_id = endpoint_id(),
                        .archive_path = "/archives/family.vxa",
                        .archive_sha256 = std::string(64, 'a'),
                        .family_name = "llama",
                        .member_label = std::move(label),
                        .member_sha256 = std::string(64, 'b'),
                        .recipe = recipe(),
                        .public_name = std::move(name)};
  }
  // Inserts a lease row directly because begin_request takes a duration from now and so cannot
  // produce one that is already expired. The row id joins the registration id and the expiry, so
  // leases for one registration need different expiry times.
  void lease(const std::string& registration_id, const std::string& expires_at) {
    Connection connection = database.connect();
    connection.execute(
        "INSERT INTO runtime_request_lease (id, registration_id, owner_pid, request_token_sha256, "
        "acquired_at, "
        "heartbeat_at, expires_at) VALUES (?, ?, 1, 'x', ?, ?, ?)",
        {base::sqlite::Value(registration_id + expires_at), registration_id, utc_now(), utc_now(),
         expires_at});
    // The repository opens its own session for each operation and would not see the row before
    // this commit.
    connection.commit();
  }
};

TEST(OllamaRepositoryTime, StampsAlwaysCarrySixFractionDigits) {
  const std::string now = utc_now();
  // 19 characters of date and time, the point, six digits and the Z make 27; index 19 is therefore
  // the point.
  ASSERT_EQ(now.size(), 27u) << now;
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
  // A whole second orders before any later time of the same second.
  EXPECT_LT(std::string("2026-01-01T00:00:05.000000Z"), std::string("2026-01-01T00:00:05.300000Z"));
}

TEST_F(OllamaRepositoryTest, EndpointsAreOneRowPerOrigin) {
  const base::JsonObject first =
      repository.observe_endpoint("http://localhost:11434", "0.5.0", {{"create", true}});
  // Differs from the first URL only in letter case and a trailing slash, both of which
  // normalisation removes.
  const base::JsonObject second =
      repository.observe_endpoint("http://LOCALHOST:11434/", "0.6.2", {{"create", false}});
  const base::JsonObject third =
      repository.observe_endpoint("http://127.0.0.1:11434", "0.6.2", {{"create", false}});
  EXPECT_EQ(first.find("id")->as_string(), third.find("id")->as_string());
  EXPECT_EQ(third.find("base_url")->as_string(), "http://127.0.0.1:11434");
  // The default port is written out, so https without a port becomes 443. This is a different
  // origin and accounts for the second row counted below.
  EXPECT_EQ(repository.observe_endpoint("https://localhost", "v", {}).find("base_url")->as_string(),
            "https://127.0.0.1:443");
  EXPECT_EQ(third.find("version")->as_string(), "0.6.2");
  // A later observation replaces the capabilities instead of merging them: create was true at
  // first and is now false.
  EXPECT_EQ(*third.find("capabilities"), base::Json(base::JsonObject{{"create", false}}));
  EXPECT_EQ(second.find("state")->as_string(), "connected");
  const std::string identity = ollama_client::endpoint_identity("http://127.0.0.1:11434");
  // Pins the id recipe: the first 32 hex digits of the SHA-256 over canonical JSON, keys sorted
  // and line feed included. Changing any byte of that text would give known endpoints new ids and
  // detach the rows that refer to them.
  EXPECT_EQ(first.find("id")->as_string(),
            format::sha256_bytes("{\"identity\":\"" + identity + "\",\"kind\":\"ollama\"}\n")
                .substr(0, 32));
  Connection connection = database.connect();
  EXPECT_EQ(connection.query("SELECT * FROM runtime_endpoint").size(), 2u);
  EXPECT_EQ(connection
                .query_one("SELECT capabilities_json FROM runtime_endpoint WHERE id = ?",
                           {third.find("id")->as_string()})
                ->
                operator[](0)
                .text(),
            "{\"create\":false}\n");
  // Same host but a port never observed, so the lookup finds nothing and does not create a row.
  EXPECT_EQ(repository.endpoint_for_url("http://localhost:80"), std::nullopt);
  EXPECT_EQ(repository.endpoint_for_url("http://localhost:11434")->find("id")->as_string(),
            first.find("id")->as_string());
  EXPECT_EQ(repository.endpoint("nope"), std::nullopt);
  EXPECT_EQ(failure([&] { repository.observe_endpoint("http://127.0.0.1/api", "v", {}); }),
            "Ollama endpoint must be an HTTP origin without credentials or a path");
  EXPECT_EQ(failure([&] { repository.observe_endpoint("http://10.0.0.2", "v", {}); }),
            "Ollama endpoint must resolve to the local loopback interface");
}

TEST_F(OllamaRepositoryTest, RecipesAreStoredOnceByDigest) {
  const base::JsonObject stored = recipe();
  const std::string digest = repository.save_recipe(stored);
  EXPECT_EQ(digest, ollama_recipe::recipe_sha256(base::Json(stored)));
  EXPECT_EQ(repository.save_recipe(stored), digest);
  EXPECT_EQ(*repository.recipe(digest), stored);
  EXPECT_EQ(repository.recipe(std::string(64, '0')), std::nullopt);
  base::JsonObject broken = stored;
  // Validation comes before the insert, so the row count below stays at one.
  broken.insert_or_assign("version", 2);
  EXPECT_EQ(failure([&] { repository.save_recipe(broken); }), "Ollama recipe is malformed");
  Connection connection = database.connect();
  EXPECT_EQ(connection.query("SELECT * FROM runtime_recipe").size(), 1u);
}

TEST_F(OllamaRepositoryTest, RegistrationsBindANameToOneMember) {
  RegisterArgs args = member("llama3:protected");
  args.original_tag_digest = "tag1";
  const base::JsonObject first = repository.register_member(args);
  EXPECT_EQ(first.find("archive_path")->as_string(), "/archives/family.vxa");
  EXPECT_EQ(first.find("state")->as_string(), "ready");
  // Moves the state away from ready, so that the next registration has something visible to
  // restore.
  repository.set_registration_state(first.find("id")->as_string(), "recovery-required");

  // The same member again: same id, back to ready, first path and tag digest kept.
  RegisterArgs again = member("llama3:protected");
  // The path is no part of the registration id, which is derived from endpoint, archive digest,
  // label, recipe digest and public name; the same id must therefore come back despite the new
  // path.
  again.archive_path = "/elsewhere.vxa";
  const base::JsonObject second = repository.register_member(again);
  EXPECT_EQ(second.find("id")->as_string(), first.find("id")->as_string());
  EXPECT_EQ(second.find("state")->as_string(), "ready");
  EXPECT_EQ(second.find("archive_path")->as_string(), "/archives/family.vxa");
  EXPECT_EQ(second.find("original_tag_digest")->as_string(), "tag1");
  EXPECT_EQ(second.find("created_at")->as_string(), first.find("created_at")->as_string());

  // Another member under the taken name is refused, but its recipe is kept.
  RegisterArgs other = member("llama3:protected", "q8");
  other.recipe = recipe("m:1", "a system prompt");
  EXPECT_EQ(failure([&] { repository.register_member(other); }),
            "Ollama public name already points to another protected member");
  EXPECT_TRUE(
      repository.recipe(ollama_recipe::recipe_sha256(base::Json(other.recipe))).has_value());

  // An empty message means the registration is expected to succeed.
  struct Case {
    std::string name;
    std::string mode;
    std::string message;
  };
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end at
  // "a", a valid name. The case with an empty name and the mode "sideways" is wrong in both ways
  // and expects the mode message, so the mode is checked first. 1024 characters is the longest
  // name accepted, 1025 is refused, and a tab is allowed although a line feed is not.
  const Case cases[] = {
      {"", "gateway-virtual", "unsafe Ollama public model name"},
      {"a\nb", "gateway-virtual", "unsafe Ollama public model name"},
      {std::string("a\0b", 3), "gateway-virtual", "unsafe Ollama public model name"},
      {std::string(1025, 'n'), "gateway-virtual", "unsafe Ollama public model name"},
      {"", "sideways", "unsupported Ollama registration mode"},
      {std::string(1024, 'n'), "active-local", ""},
      {"tab\tname", "ollama-remote", ""},
  };
  for (const Case& c : cases) {
    RegisterArgs bad = member(c.name);
    bad.registration_mode = c.mode;
    EXPECT_EQ(failure([&] { repository.register_member(bad); }),
              c.message.empty() ? "(no error)" : c.message);
  }
  RegisterArgs unknown = member("x");
  unknown.endpoint_id = "missing";
  // A recipe used nowhere else in this test, so finding its digest afterwards could only mean this
  // failed call had stored it. The endpoint check must come before the recipe is saved, unlike the
  // name conflict above.
  unknown.recipe = recipe("never:1");
  EXPECT_EQ(failure([&] { repository.register_member(unknown); }),
            "Ollama endpoint is not registered");
  EXPECT_FALSE(
      repository.recipe(ollama_recipe::recipe_sha256(base::Json(unknown.recipe))).has_value());

  repository.register_member(member("gamma"));
  repository.register_member(member("Beta"));
  repository.register_member(member("alpha"));
  std::vector<std::string> names;
  for (const auto& record : repository.registrations(endpoint_id()))
    names.push_back(record.find("public_name")->as_string());
  // The order ignores case: by bytes "Beta" would come before "alpha". The two names accepted from
  // the table are listed too.
  EXPECT_THAT(names, ::testing::ElementsAre("alpha", "Beta", "gamma", "llama3:protected",
                                            std::string(1024, 'n'), "tab\tname"));
  // The archive path is private: register_member returns it, but a plain lookup omits it unless
  // include_private is set.
  EXPECT_EQ(repository.registration(first.find("id")->as_string())->find("archive_path"), nullptr);
  EXPECT_TRUE(repository.delete_registration(first.find("id")->as_string()));
  EXPECT_FALSE(repository.delete_registration(first.find("id")->as_string()));
}

TEST_F(OllamaRepositoryTest, HydrationsFollowTheirRegistrationAndLeases) {
  const std::string id = repository.register_member(member("m"))["id"].as_string();
  const base::JsonObject first =
      repository.upsert_hydration({.registration_id = id,
                                   .internal_name = "vellox-cache/m",
                                   .model_digest = std::nullopt,
                                   .weight_digests = {"sha256:" + std::string(64, 'b')},
                                   .bytes_count = -5});
  // A negative size is stored as zero: -5 becomes 0.
  EXPECT_EQ(first.find("bytes")->to_int64(), 0);
  EXPECT_EQ(first.find("id")->as_string(), OllamaRepository::hydration_id_for(id));
  // Pinned between the two upserts to show that the second one replaces the name but keeps id, pin
  // and creation time.
  repository.pin(id, true);
  const base::JsonObject second = repository.upsert_hydration({.registration_id = id,
                                                               .internal_name = "vellox-cache/m2",
                                                               .model_digest = "d",
                                                               .weight_digests = {},
                                                               .bytes_count = 9});
  EXPECT_EQ(second.find("id")->as_string(), first.find("id")->as_string());
  EXPECT_EQ(second.find("pinned")->as_bool(), true);
  EXPECT_EQ(second.find("created_at")->as_string(), first.find("created_at")->as_string());
  EXPECT_EQ(second.find("internal_name")->as_string(), "vellox-cache/m2");

  // One lease is far from expiry and one long past it, so the count of 1 below shows that expired
  // rows are ignored even while they are still in the table.
  lease(id, "9999-01-01T00:00:00.000000Z");
  lease(id, "2000-01-01T00:00:00.000000Z");
  EXPECT_EQ(repository.hydration_for_registration(id)->find("active_requests")->to_int64(), 1);
  EXPECT_FALSE(repository.delete_hydration(id));  // a live lease holds it
  {
    Connection connection = database.connect();
    // Without a WHERE clause this expires both leases, after which nothing blocks the deletion.
    connection.execute(
        "UPDATE runtime_request_lease SET expires_at = '2001-01-01T00:00:00.000000Z'");
    connection.commit();
  }
  EXPECT_TRUE(repository.delete_hydration(id));
  EXPECT_EQ(repository.pin(id, true), std::nullopt);
  EXPECT_THAT(failure([&] {
                // No check in the repository words this error; it comes from SQLite's foreign key
                // constraint, hence the match on a substring only.
                repository.upsert_hydration({.registration_id = "missing",
                                             .internal_name = "x",
                                             .model_digest = std::nullopt,
                                             .weight_digests = {}});
              }),
              ::testing::HasSubstr("FOREIGN KEY"));
}

TEST_F(OllamaRepositoryTest, RequestLeasesNeedAReadyHydrationAndTheirToken) {
  const std::string id = repository.register_member(member("m"))["id"].as_string();
  EXPECT_EQ(failure([&] { repository.begin_request(id); }),
            "Ollama hydration lease is unavailable");
  repository.upsert_hydration({.registration_id = id,
                               .internal_name = "vellox-cache/m",
                               .model_digest = std::nullopt,
                               .weight_digests = {}});
  // The values just outside the accepted range of 60 to 86400 seconds; the 60 used next is the
  // lower bound itself.
  for (std::int64_t ttl : {59, 86401}) {
    EXPECT_EQ(failure([&] { repository.begin_request(id, ttl); }),
              "Ollama hydration lease duration is invalid");
  }
  const base::JsonObject lease = repository.begin_request(id, 60);
  const std::string lease_id = lease.find("id")->as_string();
  const std::string token = lease.find("request_token")->as_string();
  EXPECT_EQ(lease_id.size(), 32u);
  EXPECT_EQ(token.size(), 64u);
  {
    Connection connection = database.connect();
    const auto row =
        connection.query_one("SELECT request_token_sha256, expires_at FROM runtime_request_lease");
    EXPECT_EQ((*row)[0].text(), format::sha256_bytes(token));  // only the digest is kept
    EXPECT_EQ((*row)[1].text(), lease.find("expires_at")->as_string());
    EXPECT_EQ((*row)[1].text().size(), 27u);
  }
  EXPECT_EQ(repository.hydration_for_registration(id)->find("active_requests")->to_int64(), 1);
  // A wrong token gives the same message as an expired lease, so a caller cannot tell the two
  // apart from touch_request. The failed attempt leaves the lease usable, as the renewal below
  // shows.
  EXPECT_EQ(failure([&] { repository.touch_request(lease_id, std::string(64, '0')); }),
            "Ollama hydration lease expired");
  repository.touch_request(lease_id, token, 3600);
  EXPECT_EQ(failure([&] { repository.end_request(lease_id, std::string(64, '0')); }),
            "Ollama hydration lease is unavailable");
  repository.end_request(lease_id, token);
  // Ending removes the lease, so a second end with the right token fails like one with a wrong
  // token.
  EXPECT_EQ(failure([&] { repository.end_request(lease_id, token); }),
            "Ollama hydration lease is unavailable");

  // An expired lease can no longer be renewed, but can still be ended until it is swept.
  const base::JsonObject old = repository.begin_request(id, 60);
  {
    Connection connection = database.connect();
    // The present moment is already reached when touch_request reads the clock. The earlier lease
    // has been ended, so this changes just the one row.
    connection.execute("UPDATE runtime_request_lease SET expires_at = ?", {utc_now()});
    connection.commit();
  }
  EXPECT_EQ(failure([&] {
              repository.touch_request(old.find("id")->as_string(),
                                       old.find("request_token")->as_string());
            }),
            "Ollama hydration lease expired");
  // Not wrapped in failure: a throw here would fail the test, which is how success is checked.
  repository.end_request(old.find("id")->as_string(), old.find("request_token")->as_string());
}

TEST_F(OllamaRepositoryTest, OperationLeasesHaveOneHolder) {
  // Empty, one character over the limit of 256, a line feed, and a NUL kept by the explicit
  // length.
  for (const std::string& resource :
       {std::string(), std::string(257, 'r'), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_EQ(failure([&] { repository.acquire_operation(resource); }),
              "Ollama operation lease is invalid");
  }
  // The name is valid here, so the refusal comes from the duration of 30 seconds alone.
  EXPECT_EQ(failure([&] { repository.acquire_operation("hydrate:x", 30); }),
            "Ollama operation lease is invalid");
  const auto first = repository.acquire_operation("hydrate:x");
  ASSERT_TRUE(first);
  // The lease belongs to whoever has the token, not to the process: even the same repository
  // object gets nothing while it is live.
  EXPECT_EQ(repository.acquire_operation("hydrate:x"), std::nullopt);
  EXPECT_TRUE(repository.acquire_operation(std::string(256, 'r')).has_value());
  repository.touch_operation("hydrate:x", *first);
  EXPECT_EQ(failure([&] { repository.touch_operation("hydrate:x", std::string(64, '0')); }),
            "Ollama operation lease expired");
  // Once expired, anyone may take it; the former holder then holds nothing.
  {
    Connection connection = database.connect();
    connection.execute(
        "UPDATE runtime_operation_lease SET expires_at = '2000-01-01T00:00:00.000000Z' WHERE "
        "resource = ?",
        {"hydrate:x"});
    connection.commit();
  }
  const auto second = repository.acquire_operation("hydrate:x");
  ASSERT_TRUE(second);
  // Taking over the resource replaced the token, so the former holder can neither renew the lease
  // nor release the new holder's.
  EXPECT_EQ(failure([&] { repository.touch_operation("hydrate:x", *first); }),
            "Ollama operation lease expired");
  EXPECT_EQ(failure([&] { repository.release_operation("hydrate:x", *first); }),
            "Ollama operation lease is unavailable");
  repository.release_operation("hydrate:x", *second);
  // Release frees the name at once, without waiting for the expiry.
  EXPECT_TRUE(repository.acquire_operation("hydrate:x").has_value());
}

TEST_F(OllamaRepositoryTest, PolicyReceiptsAndCompactionJournal) {
  EXPECT_EQ(repository.policy_mode(), "disabled");
  EXPECT_EQ(repository.set_policy_mode("gateway"), "gateway");
  EXPECT_EQ(repository.policy_mode(), "gateway");
  EXPECT_EQ(failure([&] { repository.set_policy_mode("Gateway"); }),
            "unsupported Ollama integration policy");
  {
    Connection connection = database.connect();
    // set_policy_mode refuses unknown values, so one can only be planted directly; reading it must
    // fall back to "disabled" instead of passing it on.
    connection.execute("UPDATE runtime_setting SET value = 'turbo'");
    connection.commit();
  }
  EXPECT_EQ(repository.policy_mode(), "disabled");

  const std::string endpoint = endpoint_id();
  const std::string id = repository.register_member(member("m"))["id"].as_string();
  EXPECT_EQ(repository.latest_inference(id), std::nullopt);
  const base::JsonObject receipt = repository.record_inference({.registration_id = id,
                                                                .hydration_id = std::nullopt,
                                                                .model_digest = "d",
                                                                .request_nonce_sha256 = "n",
                                                                .response_sha256 = "r",
                                                                .response_characters = -3,
                                                                .stats = {{"tokens", 5}}});
  // The count is raised to zero like the hydration size: -3 becomes 0.
  EXPECT_EQ(receipt.find("response_characters")->to_int64(), 0);
  EXPECT_EQ(*repository.latest_inference(id), receipt);

  const base::JsonObject journal =
      repository.begin_compaction(endpoint, id, "m", {{"step", 1}, {"keep", "x"}});
  EXPECT_EQ(journal.find("state")->as_string(), "prepared");
  // The id depends on endpoint, public name and registration but not on the payload, which is why
  // beginning again with another payload finds the same journal.
  EXPECT_EQ(journal.find("id")->as_string(),
            format::sha256_bytes("{\"endpoint_id\":\"" + endpoint +
                                 "\",\"public_name\":\"m\",\"registration_id\":\"" + id + "\"}\n")
                .substr(0, 32));
  const std::string journal_id = journal.find("id")->as_string();
  // Beginning again returns the journal as it stands.
  repository.update_compaction(journal_id, "uploaded", base::JsonObject{{"step", 2}});
  // The new payload is ignored: step stays 2 from the update and does not become 9.
  const base::JsonObject again = repository.begin_compaction(endpoint, id, "m", {{"step", 9}});
  EXPECT_EQ(again.find("state")->as_string(), "uploaded");
  // An update merges by key: step goes from 1 to 2, while keep, which the update did not mention,
  // survives.
  EXPECT_EQ(base::write_json(*again.find("payload")), R"({"keep":"x","step":2})");
  EXPECT_EQ(repository.compactions(true).size(), 1u);
  repository.update_compaction(journal_id, "committed");
  // A committed journal drops out of the recoverable list but stays in the full one.
  EXPECT_EQ(repository.compactions(true).size(), 0u);
  EXPECT_EQ(repository.compactions().size(), 1u);
  EXPECT_EQ(failure([&] { repository.update_compaction("missing", "x"); }),
            "Ollama compaction journal is unavailable");
  // Deleting the registration keeps the journal, unlinked.
  repository.delete_registration(id);
  EXPECT_TRUE(repository.compaction(journal_id)->find("registration_id")->is_null());
  // Unlike the journal, the receipt can no longer be found once its registration is deleted.
  EXPECT_EQ(repository.latest_inference(id), std::nullopt);
}

}  // namespace
}  // namespace vellox::ollama_repository
