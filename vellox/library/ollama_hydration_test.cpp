/*
 * Checks the hydration manager, its budget parser and its member lookup against a staged Ollama
 * server, repository and archive. Each fixture test registers the family's members first and then
 * drives one manager over that same repository, so a test can alter the server, a lease or the
 * archive behind the manager's back. Outcomes are read from the returned documents, the stored
 * registration state, the server's request log and the exact error text. Steps inside a test build
 * on each other: a hydration must come before its release, and a registration marked for recovery
 * cannot be hydrated again.
 */
#include "vellox/library/ollama_hydration.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/environment.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/testing/ollama_fixture.hpp"

namespace vellox::ollama_hydration {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Turns success into the text "no error", so one string comparison covers both passing and failing
// cases. Only exceptions derived from std::exception are caught; anything else would escape into
// the test.
std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// Has a text of its own, so a test can tell that the cancellation callback's exception came
// through unchanged and was not replaced by a library error such as the lease timeout.
struct Stopped : std::exception {
  const char* what() const noexcept override { return "stopped"; }
};

TEST(CacheBudget, ReadsABaseTenIntegerAtEveryCall) {
  struct Case {
    std::optional<std::string> value;
    // The alternative held picks the assertion: a number means the call must return it, a string
    // means the call must throw with that text.
    std::variant<std::int64_t, std::string> expected;
  };
  const std::string not_integer = "Ollama hydration cache budget must be an integer";
  const std::string not_positive = "Ollama hydration cache budget must be positive";
  // Spaces around the number are dropped and a single underscore may separate digits, so
  // "1_000_000" gives 1000000, while a doubled, leading or trailing underscore is refused. "007"
  // is 7 because the base is always ten. An empty value is an error, unlike an unset variable,
  // which gives the default. "0" and "-1" parse and then fail the separate check for a positive
  // budget.
  const std::vector<Case> cases = {
      {std::nullopt, std::int64_t{107374182400}},
      {" 2048 ", std::int64_t{2048}},
      {"+5", std::int64_t{5}},
      {"1_000_000", std::int64_t{1000000}},
      {"007", std::int64_t{7}},
      {"", not_integer},
      {"1e9", not_integer},
      {"10GB", not_integer},
      {"0x10", not_integer},
      {"1.5", not_integer},
      {"1__0", not_integer},
      {"_1", not_integer},
      {"1_", not_integer},
      {"0", not_positive},
      {"-1", not_positive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    // Set afresh for each row within one process: a budget remembered from the first call would
    // fail from the second row on.
    const base::testing::ScopedEnvironment env{{{"VELLOX_OLLAMA_CACHE_BUDGET", c.value}}};
    if (const auto* bytes = std::get_if<std::int64_t>(&c.expected)) {
      EXPECT_EQ(OllamaHydrationManager::cache_budget_bytes(), *bytes);
    } else {
      EXPECT_EQ(message_of([] { OllamaHydrationManager::cache_budget_bytes(); }),
                std::get<std::string>(c.expected));
    }
  }
}

TEST(MemberByLabel, TakesExactlyOneSingleFileMember) {
  const auto members = [](JsonArray list) { return Json(JsonObject{{"members", Json(list)}}); };
  const JsonObject plain{{"label", "a"}, {"sha256", "x"}};
  // This member has no "files" entry at all and is still accepted; a missing count does not make
  // it a multi-file member.
  EXPECT_EQ(member_by_label(members({Json(plain)}), "a"), plain);
  struct Case {
    const char* name;
    Json inspection;
    const char* message;
  };
  // The "file details" row shows that a count of one is not enough: carrying "file_details", even
  // with the value 0, gets the member refused.
  const std::vector<Case> cases = {
      {"no members at all", Json(JsonObject{}), "protected Ollama member is unavailable"},
      {"no such label", members({Json(plain)}), "protected Ollama member is unavailable"},
      {"the label twice", members({Json(plain), Json(plain)}),
       "protected Ollama member is unavailable"},
      {"file details",
       members({Json(JsonObject{{"label", "b"}, {"files", 1}, {"file_details", 0}})}),
       "Ollama hydration currently requires one GGUF file"},
      {"two files", members({Json(JsonObject{{"label", "b"}, {"files", 2}})}),
       "Ollama hydration currently requires one GGUF file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of([&] { member_by_label(c.inspection, "b"); }), c.message);
  }
}

// The members are initialised in the order they are declared, and that order matters: registering
// needs a built stage, and the manager takes the stage's repository after the registrations exist.
class Hydration : public ::testing::Test {
 protected:
  testing::OllamaStage stage;
  std::vector<std::string> ids = stage.protect_and_register();
  OllamaHydrationManager manager{stage.repository()};

  // Counts over the whole log since the server started, so a caller compares with an earlier count
  // or expects a total for the entire test. The path is matched by prefix because blob paths go on
  // with the digest.
  std::size_t requests(const std::string& method, const std::string& prefix) const {
    std::size_t count = 0;
    for (const auto& request : stage.server.log()) {
      count += request.method == method && request.path.starts_with(prefix) ? 1 : 0;
    }
    return count;
  }
  // Removes the model a member was protected from, so that hydration has to take the weights from
  // the archive. The assertion guards that premise, but a failed ASSERT leaves only this helper
  // and the calling test runs on.
  void forget_original(const std::string& name) {
    stage.client().delete_model(name);
    ASSERT_FALSE(stage.server.holds_blob("sha256:" + stage.weights.at(name)));
  }
};

TEST_F(Hydration, RebuildsAMemberFromTheArchiveAndServesItAgainFromTheCache) {
  forget_original("tiny:q5_0");  // its only blob went with it
  const JsonObject first = manager.hydrate(ids[1]);
  const std::string blob = "sha256:" + stage.weights.at("tiny:q5_0");
  EXPECT_EQ(first.find("cache_hit")->as_bool(), false);
  EXPECT_EQ(first.find("blob")->at("uploaded"), Json(true));
  EXPECT_EQ(first.find("weight_digests")->as_array(), JsonArray{Json(blob)});
  EXPECT_EQ(first.find("bytes")->to_int64(),
            static_cast<std::int64_t>(stage.server.blob(blob)->size()));
  EXPECT_EQ(first.find("created")->as_bool(), true);
  const std::string internal = first.find("internal_name")->as_string();
  EXPECT_TRUE(internal.starts_with("vellox-cache/" + ids[1] + ":"));
  EXPECT_EQ(first.find("model_digest")->as_string(), *stage.server.tag_digest(internal));
  // Hashes the bytes the server stored instead of relying on the blob's name, which proves that
  // the archive gave back the original weights exactly.
  EXPECT_EQ(base::sha256_file_hex(stage.server.blob_path(blob)), stage.weights.at("tiny:q5_0"));
  EXPECT_EQ(stage.repository().registration(ids[1])->find("state")->as_string(), "hydrated");

  // Taken after the first hydration, whose upload is already in the log; the cache hit must leave
  // this number unchanged.
  const std::size_t uploads = requests("POST", "/api/blobs/");
  const JsonObject again = manager.hydrate(ids[1]);
  EXPECT_EQ(again.find("cache_hit")->as_bool(), true);
  EXPECT_EQ(again.find("blob"), nullptr);
  EXPECT_EQ(requests("POST", "/api/blobs/"), uploads);
}

TEST_F(Hydration, ReusesABlobOllamaStillHoldsWithoutReadingTheArchive) {
  // The original of this member was not deleted, so its weights are still on the server and the
  // new cache model can refer to them.
  const JsonObject result = manager.hydrate(ids[0]);
  EXPECT_EQ(result.find("blob")->at("reused"), Json(true));
  EXPECT_EQ(requests("POST", "/api/blobs/"), 0u);
}

TEST_F(Hydration, IdentityFailuresMarkTheRegistrationForRecovery) {
  // A cache model changed behind our back.
  const std::string internal = manager.hydrate(ids[0]).find("internal_name")->as_string();
  // Puts other content under the internal name, so the tag's digest no longer matches the one
  // recorded at hydration. The manager must refuse it, not overwrite it or count it as a cache
  // hit.
  stage.server.add_model(internal, JsonObject{});
  EXPECT_EQ(message_of([&] { manager.hydrate(ids[0]); }),
            "managed Ollama hydration identity changed outside Vellox");
  EXPECT_EQ(stage.repository().registration(ids[0])->find("state")->as_string(),
            "recovery-required");
  // The second attempt fails with a different message, because the state stored by the first
  // failure already rules the registration out.
  EXPECT_EQ(message_of([&] { manager.hydrate(ids[0]); }), "Ollama registration is unavailable");
  EXPECT_TRUE(stage.server.tag_digest(internal).has_value());  // left for a person to look at

  // An archive that is no longer the registered one.
  base::testing::write_file(stage.archive, "not the archive");
  // Uses another registration, since the first is now marked for recovery and would fail before
  // the archive is looked at.
  EXPECT_EQ(message_of([&] { manager.hydrate(ids[1]); }),
            "protected Ollama family archive identity changed");
  EXPECT_EQ(stage.repository().registration(ids[1])->find("state")->as_string(),
            "recovery-required");
  // A link in its place is refused before it is read.
  fs::remove(stage.archive);
  fs::create_symlink(stage.root / "elsewhere", stage.archive);
  EXPECT_EQ(message_of([&] { manager.hydrate(ids[2]); }),
            "protected Ollama family archive is unavailable");
  // An archive that is unavailable proves nothing about its identity, so the state stays "ready"
  // and hydration can be tried again, unlike after changed content.
  EXPECT_EQ(stage.repository().registration(ids[2])->find("state")->as_string(), "ready");
}

TEST_F(Hydration, VerificationEchoesTheChallengeAndStoresOnlyDigests) {
  const JsonObject verified = manager.verify_inference(ids[0], "nonce-1234");
  const Json& receipt = verified.find("receipt")->at("stats");
  EXPECT_EQ(verified.find("verified")->as_bool(), true);
  const std::string digest = base::sha256_hex(base::as_bytes(std::string_view("nonce-1234")));
  EXPECT_EQ(verified.find("receipt")->at("request_nonce_sha256"), Json(digest));
  EXPECT_EQ(receipt.at("verification_contract"), Json("ollama-nonce-echo-v1"));
  EXPECT_EQ(receipt.at("eval_count"), Json(7));
  EXPECT_EQ(receipt.at("done_reason"), Json("stop"));
  EXPECT_EQ(receipt.find("response"), nullptr);
  for (const auto& request : stage.server.log()) {
    // Loading a model also posts to /api/generate, so the answer's prefix in the body is what
    // singles out verification requests. They carry the digest of the nonce, not the nonce itself.
    if (request.path == "/api/generate" && request.body.find("VELLOX_OK_") != std::string::npos) {
      EXPECT_NE(request.body.find("\"keep_alive\":\"5m\""), std::string::npos);
      EXPECT_NE(request.body.find("\"num_predict\":128"), std::string::npos);
      EXPECT_EQ(request.body.find("nonce-1234"), std::string::npos);
    }
  }
}

TEST_F(Hydration, VerificationRefusesEveryReplyThatIsNotTheAnswer) {
  // Hydrated up front because the staged reply must name the internal model, and that name is
  // known only after hydration.
  const std::string internal = manager.hydrate(ids[0]).find("internal_name")->as_string();
  const std::string expected =
      "VELLOX_OK_" + base::sha256_hex(base::as_bytes(std::string_view("abcd")));
  // Installs a reply that would pass and lets the row spoil one thing in it. The callback captures
  // by value because the server keeps it after this lambda has returned.
  const auto answer = [&](std::function<void(JsonObject&)> change) {
    stage.server.set_generate_reply([internal, expected, change](const Json&) {
      JsonObject reply{{"model", internal},
                       {"response", "\n " + expected + "  \n"},
                       {"done", true},
                       {"done_reason", "stop"},
                       {"eval_count", 3}};
      change(reply);
      return std::optional(reply);
    });
  };
  struct Case {
    const char* name;
    std::function<void(JsonObject&)> change;
    const char* message;  // none: passes
  };
  const char* incomplete = "Ollama inference verification did not complete";
  const char* wrong = "Ollama inference verification did not answer the current challenge";
  // The answer must match exactly once outer white space is trimmed; quotes, a full stop or lower
  // case fail. For "other case", substr(10) cuts off the ten characters of "VELLOX_OK_". The token
  // count must be a positive integer, so 1.0 and true are refused, and an "error" key counts even
  // when its value is null. A missing done reason passes, but "length" does not.
  const std::vector<Case> cases = {
      {"white space around the answer", [](JsonObject&) {}, nullptr},
      {"no done reason", [](JsonObject& r) { r.erase("done_reason"); }, nullptr},
      {"quoted", [&](JsonObject& r) { r["response"] = "\"" + expected + "\""; }, wrong},
      {"full stop", [&](JsonObject& r) { r["response"] = expected + "."; }, wrong},
      {"other case", [&](JsonObject& r) { r["response"] = "vellox_ok_" + expected.substr(10); },
       wrong},
      {"cut short", [](JsonObject& r) { r["done_reason"] = "length"; }, incomplete},
      {"no tokens", [](JsonObject& r) { r["eval_count"] = 0; }, incomplete},
      {"a fraction", [](JsonObject& r) { r["eval_count"] = 1.0; }, incomplete},
      {"a boolean", [](JsonObject& r) { r["eval_count"] = true; }, incomplete},
      {"no count", [](JsonObject& r) { r.erase("eval_count"); }, incomplete},
      {"an error", [](JsonObject& r) { r["error"] = Json(); }, incomplete},
      {"cancelled", [](JsonObject& r) { r["cancelled"] = true; }, incomplete},
      {"no text", [](JsonObject& r) { r["response"] = " \n"; },
       "Ollama inference verification returned no text"},
      {"another model", [](JsonObject& r) { r["model"] = "tiny:q8"; },
       "Ollama inference verification used a different model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.change);
    const std::string outcome = message_of([&] { manager.verify_inference(ids[0], "abcd"); });
    EXPECT_EQ(outcome, c.message != nullptr ? c.message : "no error");
  }
}

TEST_F(Hydration, ReleaseKeepsPinnedAndActiveHydrations) {
  const std::string internal = manager.hydrate(ids[0]).find("internal_name")->as_string();
  const auto repo = stage.repository();
  repo.pin(ids[0], true);
  EXPECT_EQ(message_of([&] { manager.release(ids[0]); }),
            "pinned Ollama hydration cannot be released");
  const JsonObject lease = repo.begin_request(ids[0]);
  // Force overrides the pin but not a running request, which would lose its model halfway.
  EXPECT_EQ(message_of([&] { manager.release(ids[0], true); }),
            "active Ollama hydration cannot be released");
  repo.end_request(lease.find("id")->as_string(), lease.find("request_token")->as_string());
  EXPECT_EQ(manager.release(ids[0], true).find("present")->as_bool(), true);
  EXPECT_FALSE(stage.server.tag_digest(internal).has_value());
  EXPECT_EQ(repo.registration(ids[0])->find("state")->as_string(), "ready");
  EXPECT_TRUE(stage.serves("tiny:q8"));  // the original keeps the shared blob
  // Releasing or unloading something already gone succeeds and only reports that nothing was
  // present, so both can be repeated.
  EXPECT_EQ(manager.release(ids[0]).find("present")->as_bool(), false);
  EXPECT_EQ(manager.unload(ids[0]).find("present")->as_bool(), false);
}

TEST_F(Hydration, TheBudgetEvictsTheLeastRecentlyUsedIdleHydrations) {
  std::int64_t size = 0;
  // Hydrating in order makes the first registration the least recently used.
  for (const std::string& id : ids) size = manager.hydrate(id).find("bytes")->to_int64().value();
  // Room for two of the three equally sized members: the oldest goes, the newest is kept.
  const base::testing::ScopedEnvironment env{
      {{"VELLOX_OLLAMA_CACHE_BUDGET", std::to_string(2 * size)}}};
  stage.repository().pin(ids[1], false);  // refreshes its use: now the newest
  const JsonObject budget = manager.enforce_budget();
  // The three members use 3 * size against a budget of 2 * size. Evicting one brings the use to
  // exactly the budget, which is not over it, so eviction stops there.
  EXPECT_EQ(budget.find("evicted_registration_ids")->as_array(), JsonArray{Json(ids[0])});
  EXPECT_EQ(budget.find("over_budget")->as_bool(), false);
  // Loaded models, the excluded one and pinned ones stay even over budget.
  const base::testing::ScopedEnvironment tight{{{"VELLOX_OLLAMA_CACHE_BUDGET", "1"}}};
  manager.load(ids[2]);
  stage.repository().pin(ids[1], true);
  // What remains is loaded or pinned, so nothing can be evicted; the manager reports the excess
  // and does not throw.
  const JsonObject over = manager.enforce_budget();
  EXPECT_EQ(over.find("evicted_registration_ids")->as_array(), JsonArray{});
  EXPECT_EQ(over.find("over_budget")->as_bool(), true);
}

TEST_F(Hydration, AWaitForAnotherHolderStopsWithTheCancellation) {
  const auto repo = stage.repository();
  // Takes by hand the same lease a hydration would take, playing the part of another process.
  const std::string token = *repo.acquire_operation("hydrate:" + ids[0]);
  std::atomic<int> calls = 0;
  OllamaHydrationManager waiting(repo, {.client_factory = {}, .cancel = [&calls] {
                                          // Lets three calls pass and throws on the fourth. The
                                          // count of exactly 4 below shows that the exception
                                          // ended the wait at once and that the callback was not
                                          // called again on the way out.
                                          if (++calls > 3) throw Stopped();
                                        }});
  EXPECT_EQ(message_of([&] { waiting.hydrate(ids[0]); }), "stopped");
  EXPECT_EQ(calls.load(), 4);
  // Deleting the registration waits for the hydration that holds the lease.
  std::atomic<bool> deleted = false;
  std::jthread remover([&] { deleted = delete_registration_exclusively(repo, ids[0]); });
  // Longer than the 0.1 s polling interval, so the remover has time for repeated attempts while
  // the lease is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // EXPECT and not ASSERT: returning here would make the jthread's destructor join a remover that
  // is still waiting for the unreleased lease.
  EXPECT_FALSE(deleted.load());
  repo.release_operation("hydrate:" + ids[0], token);
  remover.join();
  EXPECT_TRUE(deleted.load());
  EXPECT_FALSE(repo.registration(ids[0]).has_value());
}

TEST_F(Hydration, LoadKeepsTheModelInMemoryAndUnloadDropsIt) {
  const JsonObject loaded = manager.load(ids[2]);
  const std::string internal = loaded.find("hydration")->at("internal_name").as_string();
  EXPECT_EQ(loaded.find("hydration")->at("cache_hit"), Json(false));
  bool kept_forever = false;
  for (const auto& request : stage.server.log()) {
    // A keep_alive of -1 tells Ollama to hold the model in memory without a time limit, in
    // contrast to the "5m" of a verification.
    kept_forever = kept_forever || (request.path == "/api/generate" &&
                                    request.body.find("\"keep_alive\":-1") != std::string::npos);
  }
  EXPECT_TRUE(kept_forever);
  EXPECT_EQ(stage.client().running().size(), 1u);
  EXPECT_EQ(manager.unload(ids[2]).find("present")->as_bool(), true);
  EXPECT_EQ(stage.client().running().size(), 0u);
  // Unloading frees memory only; the cache model keeps its tag, whereas a release removes it.
  EXPECT_TRUE(stage.server.tag_digest(internal).has_value());
}

}  // namespace
}  // namespace vellox::ollama_hydration
