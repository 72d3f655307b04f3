// The League routes over real loopback HTTP: discovery, measurement with picked folders, and the
// enrollment record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "base/testing/files.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/league.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"
#include "vellox/console/testing/app_test_support.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::AppHarness;
using testing::detail;
using testing::HttpAnswer;

const std::string MARKER = "brqfki-kjngcw-p5";
// Sent with the calls that stand for the native side. The refusal test shows that the header alone
// does not suffice when the request also carries a foreign origin.
const base::http_client::Headers NATIVE = {{"X-Vellox-Native", MARKER}};
// Two well-formed lowercase challenges, so a refusal of the second one comes from the claim on the
// token and not from the form of the identifier.
const std::string CHALLENGE = "2f1c7a3e-9b4d-4e6f-8a1b-3c5d7e9f0a12";
const std::string OTHER_CHALLENGE = "7d0e2b4c-6a8f-4c1e-9b3d-5f7a9c1e3b50";

// Fixes the model roots, so the results do not depend on which model folders exist on the machine
// running the tests. An empty list means no found folders, not a search for them.
AppHarness league_harness(std::vector<league::ModelRoot> roots) {
  return AppHarness(
      {.configure = [roots](CreateAppOptions& options) { options.league_roots = roots; }});
}

std::string metrics_body(const std::string& challenge, const std::vector<std::string>& tokens) {
  base::JsonArray list;
  for (const std::string& token : tokens) list.emplace_back(token);
  return base::write_json(Json(base::JsonObject{{"challenge_id", Json(challenge)},
                                                {"selection_tokens", Json(std::move(list))}}));
}

// Registers a folder through the native route and returns its token. It throws on refusal, because
// the caller would otherwise go on with a token that does not exist.
std::string pick(const AppHarness& harness, const fs::path& folder) {
  const HttpAnswer answer = harness.call(
      "POST", "/api/v1/native/folder-selections",
      base::write_json(Json(base::JsonObject{{"path", Json(folder.string())}})), NATIVE);
  if (answer.status != 200) throw std::runtime_error("selection refused: " + answer.body);
  return answer.json().at("selection_token").as_string();
}

// Changes the database file directly through a connection of its own, to bring about states that
// the routes cannot produce.
void execute(const AppHarness& harness, const std::string& sql) {
  base::sqlite::Connection connection = base::sqlite::Connection::open(harness.database());
  connection.execute_script(sql);
}

TEST(LeagueDiscoveryRoute, ListsTheManagedCatalogThenEachSourceOnce) {
  {
    // An empty root list still yields the managed source.
    AppHarness harness = league_harness({});
    const HttpAnswer answer = harness.call("GET", "/api/v1/league/discovery");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"sources":[{"provider":"vellox","label":"Vellox"}]})");
  }
  // The two Ollama roots differ only in path and collapse into one source. The two Hugging Face
  // roots differ in label and both stay, in the order of their first appearance.
  AppHarness harness = league_harness({
      {"ollama", "Ollama", "/models/ollama"},
      {"huggingface", "Hugging Face", "/models/hf-a"},
      {"ollama", "Ollama", "/models/ollama-2"},
      {"huggingface", "Hugging Face (cache)", "/models/hf-b"},
  });
  const HttpAnswer answer = harness.call("GET", "/api/v1/league/discovery");
  EXPECT_EQ(answer.status, 200);
  // The last piece needs the delimiter j because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(answer.body, R"({"sources":[{"provider":"vellox","label":"Vellox"},)"
                         R"({"provider":"ollama","label":"Ollama"},)"
                         R"({"provider":"huggingface","label":"Hugging Face"},)"
                         R"j({"provider":"huggingface","label":"Hugging Face (cache)"}]})j");
}

// The steps share one harness and build on each other: claims made early decide later answers, and
// the step that drops a table comes last because no measurement works after it.
TEST(LeagueMetricsRoute, MeasuresFoundAndPickedFoldersWithOneClaimPerChallenge) {
  base::testing::TempDir models;
  // Roots are matched by path as they stand, so the canonical form lets the found folder and the
  // pick of it match even if the temporary directory is reached through a link.
  const fs::path found = fs::canonical(models.path()) / "lmstudio";
  const fs::path picked = fs::canonical(models.path()) / "picked";
  fs::create_directories(found);
  fs::create_directories(picked);
  // The two files differ in size, 64 and 32 bytes, so the byte counts show which folder was
  // measured.
  base::testing::write_file(found / "model.gguf", std::string(64, 'g'));
  base::testing::write_file(picked / "weights.safetensors", std::string(32, 's'));
  AppHarness harness = league_harness({{"lmstudio", "LM Studio", found}});

  const HttpAnswer plain =
      harness.call("POST", "/api/v1/league/metrics", metrics_body(CHALLENGE, {}));
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(base::write_json(plain.json().at("sources")),
            R"([{"provider":"lmstudio","label":"LM Studio","model_files":1,"model_bytes":64}])");
  // Only the form is checked, 64 lowercase hexadecimal digits, not the value.
  EXPECT_THAT(plain.json().at("inventory_root").as_string(),
              ::testing::MatchesRegex("[0-9a-f]{64}"));

  // A picked folder that is also a found one is measured once, as the pick, where the found
  // root stood.
  const std::string same = pick(harness, found);
  const std::string extra = pick(harness, picked);
  const HttpAnswer both =
      harness.call("POST", "/api/v1/league/metrics", metrics_body(CHALLENGE, {same, extra}));
  ASSERT_EQ(both.status, 200) << both.body;
  // Three roots go in: the found folder, its pick and the extra pick. The first two share a path,
  // so two entries come out, and the label changes from LM Studio to the folder name lmstudio.
  EXPECT_EQ(base::write_json(both.json().at("sources")),
            R"([{"provider":"additional","label":"lmstudio","model_files":1,"model_bytes":64},)"
            R"({"provider":"additional","label":"picked","model_files":1,"model_bytes":32}])");
  // The same challenge may use its tokens again; another challenge may not.
  EXPECT_EQ(harness.call("POST", "/api/v1/league/metrics", metrics_body(CHALLENGE, {extra})).status,
            200);
  // The token was claimed under the first challenge above, so this one is refused although the
  // token is known and has not lapsed.
  const HttpAnswer reused =
      harness.call("POST", "/api/v1/league/metrics", metrics_body(OTHER_CHALLENGE, {extra}));
  EXPECT_EQ(reused.status, 422);
  EXPECT_EQ(reused.body, R"({"detail":"invalid_native_selection"})");

  // A repeated token is refused before any token is claimed.
  const std::string fresh = pick(harness, picked);
  const HttpAnswer repeated =
      harness.call("POST", "/api/v1/league/metrics", metrics_body(OTHER_CHALLENGE, {fresh, fresh}));
  EXPECT_EQ(repeated.status, 422);
  EXPECT_EQ(repeated.body, R"({"detail":"duplicate_selection_token"})");
  // Succeeds only if the refused request left the token unbound; had it been claimed for the other
  // challenge, this would answer 422.
  EXPECT_EQ(harness.call("POST", "/api/v1/league/metrics", metrics_body(CHALLENGE, {fresh})).status,
            200);

  // A failure at a later token keeps the claims made before it.
  const std::string kept = pick(harness, picked);
  // The first token is good and gets claimed for the other challenge before the second, unknown
  // one stops the request.
  EXPECT_EQ(harness
                .call("POST", "/api/v1/league/metrics",
                      metrics_body(OTHER_CHALLENGE, {kept, std::string(64, 'c')}))
                .status,
            422);
  // The refusal proves that the earlier claim stayed in place after its request had failed.
  EXPECT_EQ(detail(harness.call("POST", "/api/v1/league/metrics", metrics_body(CHALLENGE, {kept}))),
            "invalid_native_selection");

  // Unknown and lapsed selections.
  const std::string lapsed = pick(harness, picked);
  // Selection records are files named by the SHA-256 of the token, so the test can find the record
  // from the token it was given.
  const fs::path record = harness.state_folder() / "native-selections" /
                          (format::sha256_bytes(std::string_view(lapsed)) + ".json");
  Json document = base::parse_json(base::testing::read_file(record));
  // Backdates the expiry, so the test needs no waiting.
  document.at("expires_at") = Json(1);
  base::testing::write_file(record, format::canonical_json(document), 0600);
  // Both cases must give the same detail, so the answer does not tell an unknown token from a
  // lapsed one.
  for (const std::string& token : {std::string(64, 'a'), lapsed}) {
    const HttpAnswer answer =
        harness.call("POST", "/api/v1/league/metrics", metrics_body(OTHER_CHALLENGE, {token}));
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(detail(answer), "invalid_native_selection");
  }
  EXPECT_FALSE(fs::exists(record));  // a lapsed record is deleted when it is looked up

  // Request validation: the challenge's form and the number of tokens.
  std::vector<std::string> many(33, std::string(64, 'b'));
  // In turn: uppercase digits, a version digit of 6 instead of 4, too many tokens, and a body
  // without the required fields.
  for (const std::string& body : {metrics_body("2F1C7A3E-9B4D-4E6F-8A1B-3C5D7E9F0A12", {}),
                                  metrics_body("2f1c7a3e-9b4d-6e6f-8a1b-3c5d7e9f0a12", {}),
                                  metrics_body(CHALLENGE, many), std::string("{}")}) {
    const HttpAnswer answer = harness.call("POST", "/api/v1/league/metrics", body);
    EXPECT_EQ(answer.status, 422);
    // Model validation answers with an array, while the handler's own refusals carry a string. The
    // array therefore shows that the request never reached the handler, which would have reported
    // the 33 equal tokens as duplicates.
    EXPECT_TRUE(answer.json().at("detail").is_array()) << answer.body;
  }

  // A database that cannot answer the measurement.
  execute(harness, "DROP TABLE file_entry;");
  // The missing table makes SQLite report SQLITE_ERROR, which counts as operational and so becomes
  // a 503 instead of a 500.
  const HttpAnswer unavailable =
      harness.call("POST", "/api/v1/league/metrics", metrics_body(CHALLENGE, {}));
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, R"({"detail":"league_measurement_temporarily_unavailable"})");
}

// Compared as exact text, so the order of the keys is checked too.
const char* const NO_ENROLLMENT =
    R"({"enrolled":false,"active":false,"automatic_renewal":false,"entered_at":null,)"
    R"("period_id":null,"current_period_id":null,"last_verified_entry_at":null,)"
    R"("revoked_at":null,"winner_excluded_at":null,"verified_network_seconds":0})";

// One record is carried through all the steps, so each expectation depends on the calls before it.
TEST(LeagueEnrollmentRoutes, EntersRevokesAndReentersTheLeague) {
  AppHarness harness = league_harness({});
  const auto browser = [&] { return harness.call("GET", "/api/v1/league/enrollment"); };
  // Checks the status but goes on, so a failure shows the refused body along with the line that
  // follows.
  const auto mark = [&](const std::string& body) {
    const HttpAnswer answer =
        harness.call("POST", "/api/v1/native/league-enrollment", body, NATIVE);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  };
  const auto revoke = [&] {
    return harness.call("DELETE", "/api/v1/native/league-enrollment", "", NATIVE);
  };

  EXPECT_EQ(browser().body, NO_ENROLLMENT);
  EXPECT_EQ(harness.call("GET", "/api/v1/native/league-enrollment", "", NATIVE).body,
            NO_ENROLLMENT);
  // There is no row yet, so the update matches nothing and the answer is 404 instead of a new,
  // inactive record.
  const HttpAnswer nothing = revoke();
  EXPECT_EQ(nothing.status, 404);
  EXPECT_EQ(nothing.body, R"({"detail":"league_enrollment_not_found"})");

  // An empty body is a valid entry and takes all the defaults.
  const Json entered = mark("");
  // The first 56 characters end just before entered_at, whose value changes with each run.
  EXPECT_EQ(base::write_json(entered).substr(0, 56),
            R"({"enrolled":true,"active":true,"automatic_renewal":true,)");
  const std::string entered_at = entered.at("entered_at").as_string();
  EXPECT_THAT(entered_at, ::testing::MatchesRegex(
                              "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
  EXPECT_TRUE(entered.at("period_id").is_null());
  // Neither a period nor an entry time was posted, so no time is filled in.
  EXPECT_TRUE(entered.at("last_verified_entry_at").is_null());
  EXPECT_EQ(entered.at("verified_network_seconds"), Json(0));

  // A period without an entry time records now; the verified seconds never go down.
  const Json period =
      mark(R"({"period_id":"W-20260105T000000Z","current_period_id":"D-20260106T000000Z",)"
           R"("verified_network_seconds":50})");
  EXPECT_EQ(period.at("period_id").as_string(), "W-20260105T000000Z");
  EXPECT_THAT(period.at("last_verified_entry_at").as_string(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z"));
  // The stored 50 is the larger value and stays. The null period keeps the stored one, and because
  // this request names no period, no new entry time is recorded either.
  const Json lower = mark(R"({"verified_network_seconds":10,"period_id":null})");
  EXPECT_EQ(lower.at("verified_network_seconds"), Json(50));
  EXPECT_EQ(lower.at("period_id").as_string(), "W-20260105T000000Z");
  EXPECT_EQ(lower.at("current_period_id").as_string(), "D-20260106T000000Z");
  EXPECT_EQ(lower.at("last_verified_entry_at"), period.at("last_verified_entry_at"));

  // Revoking twice keeps the first time; entering again clears it and keeps the first entry.
  const HttpAnswer revoked = revoke();
  ASSERT_EQ(revoked.status, 200);
  EXPECT_FALSE(revoked.json().at("active").as_bool());
  EXPECT_FALSE(revoked.json().at("automatic_renewal").as_bool());
  const Json first_revocation = revoked.json().at("revoked_at");
  // Makes sure that a real time was stored; otherwise the comparisons below could pass by matching
  // null with null.
  ASSERT_TRUE(first_revocation.is_string());
  EXPECT_EQ(revoke().json().at("revoked_at"), first_revocation);
  EXPECT_EQ(browser().json().at("revoked_at"), first_revocation);
  // A body without fields acts like no body: active defaults to true, and the missing revocation
  // time overwrites the stored one.
  const Json again = mark("{}");
  EXPECT_TRUE(again.at("active").as_bool());
  EXPECT_TRUE(again.at("revoked_at").is_null());
  // The first entry time survives because the update does not touch that column.
  EXPECT_EQ(again.at("entered_at").as_string(), entered_at);

  // Exclusion from winning ends automatic renewal for good.
  const Json excluded = mark(R"({"winner_excluded_at":"2026-02-01T00:00:00Z"})");
  EXPECT_FALSE(excluded.at("automatic_renewal").as_bool());
  // This entry leaves the exclusion out, and the stored value must still hold. The posted entry
  // time is taken as given and not replaced by the current one.
  const Json later = mark(R"({"last_verified_entry_at":"2026-02-02T00:00:00Z"})");
  EXPECT_EQ(later.at("winner_excluded_at").as_string(), "2026-02-01T00:00:00Z");
  EXPECT_EQ(later.at("last_verified_entry_at").as_string(), "2026-02-02T00:00:00Z");
  EXPECT_FALSE(later.at("automatic_renewal").as_bool());

  // Inactive by request, with a posted revocation time.
  const Json inactive = mark(R"({"active":false,"revoked_at":"2026-03-01T00:00:00Z"})");
  EXPECT_FALSE(inactive.at("active").as_bool());
  EXPECT_EQ(inactive.at("revoked_at").as_string(), "2026-03-01T00:00:00Z");
  // A separate read must match the answer to the write byte for byte, since both are built from
  // the stored row.
  EXPECT_EQ(browser().body, base::write_json(inactive));

  // Request validation.
  for (const std::string& body :
       {std::string(R"({"unknown":1})"), std::string(R"({"period_id":"X-20260105T000000Z"})"),
        std::string(R"({"verified_network_seconds":-1})"),
        R"({"revoked_at":")" + std::string(41, '1') + "\"}"}) {
    // Covers an unknown field, a period with a wrong prefix, negative seconds and a time of 41
    // characters.
    EXPECT_EQ(harness.call("POST", "/api/v1/native/league-enrollment", body, NATIVE).status, 422)
        << body;
  }
}

// Uses a fresh harness with no enrollment, so an entry that slipped through would show in the
// final read.
TEST(LeagueEnrollmentRoutes, NativeRoutesRefuseOtherCallersAndChangeNothing) {
  AppHarness harness = league_harness({});
  // No header at all, then the right header with a foreign origin, then the right header on a
  // cross-site request.
  for (const base::http_client::Headers& headers : std::vector<base::http_client::Headers>{
           {},
           {{"X-Vellox-Native", MARKER}, {"Origin", "http://localhost:5173"}},
           {{"X-Vellox-Native", MARKER}, {"Sec-Fetch-Site", "cross-site"}}}) {
    // DELETE would answer 404 here if it reached the database, so the 403 shows that the bridge is
    // checked first. The empty POST body would be a valid entry, so it is the caller that is
    // refused.
    for (const char* method : {"GET", "POST", "DELETE"}) {
      SCOPED_TRACE(method);
      const HttpAnswer answer =
          harness.call(method, "/api/v1/native/league-enrollment", "", headers);
      EXPECT_EQ(answer.status, 403);
      EXPECT_EQ(answer.body, R"({"detail":"native_bridge_required"})");
    }
  }
  // The open browser route confirms that none of the refused POST calls created a row.
  EXPECT_EQ(harness.call("GET", "/api/v1/league/enrollment").body, NO_ENROLLMENT);
}

TEST(LeagueEnrollmentRoutes, AnUnreadableDatabaseAnswersUnavailable) {
  AppHarness harness = league_harness({});
  // Removes the table while the application keeps running, so the next query fails with an
  // operational error and not with an empty result.
  execute(harness, "DROP TABLE league_state;");
  const HttpAnswer read = harness.call("GET", "/api/v1/league/enrollment");
  EXPECT_EQ(read.status, 503);
  EXPECT_EQ(read.body, R"({"detail":"league_enrollment_temporarily_unavailable"})");
  // With the bridge check passed, the native read goes through the same function as the browser
  // read and gets the same translation.
  EXPECT_EQ(harness.call("GET", "/api/v1/native/league-enrollment", "", NATIVE).status, 503);
  // A failed write is not translated.
  EXPECT_EQ(harness.call("POST", "/api/v1/native/league-enrollment", "", NATIVE).status, 500);
}

}  // namespace
}  // namespace vellox::console::app
