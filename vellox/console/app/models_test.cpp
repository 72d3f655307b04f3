/*
 * Feeds JSON texts to the console's request models and compares the outcome of each with an
 * expected string. The bulk of the checks are tables of cases run through check_cases, which
 * parses a body, validates it and expects either "ok" or the exact list of issues. Issues of a
 * field are written as "field: <code>", and a failed cross-field rule as "-: message". Some tests
 * also validate a body directly and read the resulting record, to pin defaults and trimmed texts
 * that an "ok" would not show. The tests share only constants and small text helpers, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/testing/razod_test_support.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::parse_json;
using razod::testing::outcome;

// One row of a table; the members are filled by position, so their order must stay as it is.
struct Case {
  // Shown only in the trace of a failing case.
  std::string name;
  std::string body;      // JSON text
  std::string expected;  // "ok", or the issues as razod::testing::outcome writes them
};

// The whole string is compared, so an additional issue, a missing one or a different order fails
// the case. EXPECT_EQ does not stop the loop, so one run reports all the failing rows.
void check_cases(const base::model::Model& model, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A failure is reported at the same line below for every row; the trace tells which model and
    // case it belongs to.
    SCOPED_TRACE(model.name() + ": " + c.name);
    EXPECT_EQ(outcome(model, parse_json(c.body)), c.expected);
  }
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }
// Adds the quotes and escapes what JSON does not allow raw, so tests can pass control characters,
// backslashes and long texts without writing the escapes by hand.
std::string quoted_json(const std::string& text) { return base::write_json(Json(text)); }

// Fits the digest pattern because 'a' is a hex digit. Tests derive the bad forms from it: 63 or 65
// digits, or 64 times 'A'.
const std::string DIGEST = repeat('a', 64);

// Walks both length limits from each side where it can: 1024 characters pass and 1025 fail, and an
// empty text fails the minimum of 1.
TEST(RequestModels, ExtractTensor) {
  check_cases(
      extract_tensor_request(),
      {
          {"name only", R"({"name":"blk.0.attn_q.weight"})", "ok"},
          {"with a file and an undeclared key", R"({"name":"w","file":"a.gguf","x":1})", "ok"},
          {"name of 1024", R"({"name":)" + quoted_json(repeat('n', 1024)) + "}", "ok"},
          {"name of 1025", R"({"name":)" + quoted_json(repeat('n', 1025)) + "}",
           "name: <string_too_long>"},
          {"characters, not bytes",
           R"({"name":)" + quoted_json([] {
             std::string s;
             // Each added character takes two bytes in UTF-8, so the text is 2048 bytes but 1024
             // characters long. It would fail if the limit counted bytes.
             for (int i = 0; i < 1024; ++i) s += "\u00e9";
             return s;
           }()) +
               "}",
           "ok"},
          {"no name", R"({"file":"a.gguf"})", "name: <missing>"},
          {"empty name", R"({"name":""})", "name: <string_too_short>"},
          {"empty file", R"({"name":"w","file":""})", "file: <string_too_short>"},
          {"file of 4097", R"({"name":"w","file":)" + quoted_json(repeat('f', 4097)) + "}",
           "file: <string_too_long>"},
          {"number for a text", R"({"name":5})", "name: <string_type>"},
          {"not an object", R"(["name"])", "-: <model_attributes_type>"},
      });
  // The file is left out on purpose: the record still answers for it, with null, and does not
  // report it missing.
  const base::model::Record r = extract_tensor_request().validate(parse_json(R"({"name":"w"})"));
  EXPECT_TRUE(r.is_null("file"));
  // The extraction job's parameters: the two fields, null ones left out.
  EXPECT_EQ(r.to_json(), parse_json(R"({"name":"w"})"));
}

// Covers the rule that ties the provider to its companion fields, then the checks of the single
// fields.
TEST(RequestModels, AnalyzeImport) {
  // The last raw literal is a lone quotation mark that closes the JSON string around the digest.
  const std::string token = R"("selection_token":")" + DIGEST + R"(")";
  // The rule concerns several fields at once, so its issue has "-" where a field's name would
  // stand.
  const std::string hf_only = "-: Hugging Face analysis requires only repository metadata";
  const std::string local_only = "-: local analysis requires only a native selection token";
  // The rows "provider Local" and "no provider" also lack a token, yet only the provider is
  // reported, as validate_source runs after the fields have passed. In the row with a line break,
  // \n stands in a raw literal, so it is a JSON escape and the parsed token ends in a real line
  // feed. That row makes sure the pattern's end anchor does not accept a trailing line break.
  check_cases(
      analyze_import_request(),
      {
          {"hugging face",
           R"({"provider":"huggingface","repository":"owner/name","revision":"main"})", "ok"},
          {"hugging face without revision", R"({"provider":"huggingface","repository":"a/b"})",
           "ok"},
          {"hugging face with a token",
           R"({"provider":"huggingface","repository":"owner/name",)" + token + "}", hf_only},
          {"hugging face without repository", R"({"provider":"huggingface"})", hf_only},
          {"local", R"({"provider":"local",)" + token + "}", "ok"},
          {"local with revision", R"({"provider":"local","revision":"main",)" + token + "}",
           local_only},
          {"local with repository", R"({"provider":"local","repository":"a/b",)" + token + "}",
           local_only},
          {"local without token", R"({"provider":"local"})", local_only},
          {"upper-case token",
           R"({"provider":"local","selection_token":")" + repeat('A', 64) + R"("})",
           "selection_token: <string_pattern_mismatch>"},
          {"63-digit token",
           R"({"provider":"local","selection_token":")" + repeat('a', 63) + R"("})",
           "selection_token: <string_pattern_mismatch>"},
          {"token with a line break",
           R"({"provider":"local","selection_token":")" + DIGEST + R"(\n"})",
           "selection_token: <string_pattern_mismatch>"},
          {"provider Local", R"({"provider":"Local"})", "provider: <enum>"},
          {"provider hf", R"({"provider":"hf"})", "provider: <enum>"},
          {"no provider", R"({})", "provider: <missing>"},
          {"empty revision", R"({"provider":"huggingface","repository":"a/b","revision":""})",
           "revision: <string_too_short>"},
          {"revision of 201",
           R"({"provider":"huggingface","repository":"a/b","revision":)" +
               quoted_json(repeat('r', 201)) + "}",
           "revision: <string_too_long>"},
          {"field failures come without the source rule",
           R"({"provider":"huggingface","repository":"ab",)" + token + "}",
           "repository: <string_too_short>"},
      });
}

// Both models build their field with repository(), so one list of names must give the same verdict
// in each.
TEST(RequestModels, RepositoryNamesOfBothModels) {
  // Two such parts and the slash make 193 characters, the longest name allowed.
  const std::string part96 = repeat('p', 96);
  struct Repo {
    std::string value;
    bool valid;
  };
  // The 97-character owner gives a name of 99 characters, well under the total limit, so it shows
  // that the pattern limits each part separately.
  for (const Repo& repo : std::vector<Repo>{
           {"a/b", true},
           {part96 + "/" + part96, true},
           {"Owner-1/model.v2_final", true},
           {"ab", false},
           {"owner/name/extra", false},
           {"-owner/name", false},
           {"owner/.name", false},
           {repeat('p', 97) + "/b", false},
           {"owner/name\n", false},
           {"owner /name", false},
       }) {
    SCOPED_TRACE(repo.value);
    const std::string value = quoted_json(repo.value);
    const std::string analyze =
        outcome(analyze_import_request(),
                parse_json(R"({"provider":"huggingface","repository":)" + value + "}"));
    // The provider can be left out here because this model defaults it; the import analysis above
    // has to name it.
    const std::string download =
        outcome(razod_download_request(), parse_json(R"({"repository":)" + value + "}"));
    // Only acceptance is compared, since the reason differs by name: "ab" is too short, while
    // "owner/name/extra" fails the pattern. The outcome is printed to show the reason when the
    // verdict is wrong.
    EXPECT_EQ(analyze == "ok", repo.valid) << analyze;
    EXPECT_EQ(download == "ok", repo.valid) << download;
  }
}

// Groups two models whose text fields are checked for length and not for content.
TEST(RequestModels, NativeFolderSelectionAndDeleteFamily) {
  // The slash counts towards the limit: 1 + 32767 = 32768 passes, and one more character fails.
  check_cases(
      native_folder_selection_request(),
      {
          {"path of 32768", R"({"path":)" + quoted_json("/" + repeat('p', 32767)) + "}", "ok"},
          {"path of 32769", R"({"path":)" + quoted_json("/" + repeat('p', 32768)) + "}",
           "path: <string_too_long>"},
          {"empty path", R"({"path":""})", "path: <string_too_short>"},
          {"no path", R"({})", "path: <missing>"},
      });
  // The row with another phrase is meant to pass, as the model does not compare the confirmation.
  // A default does not make a field nullable, so a null reclaim_outputs fails although leaving it
  // out is fine, and the text "true" is not converted to a boolean.
  check_cases(
      delete_family_request(),
      {
          {"title case with spaces", R"({"confirm_name":"  Delete Family "})", "ok"},
          {"another phrase", R"({"confirm_name":"delete the family"})", "ok"},
          {"null reclaim", R"({"confirm_name":"delete family","reclaim_outputs":null})",
           "reclaim_outputs: <bool_type>"},
          {"text for a boolean", R"({"confirm_name":"delete family","reclaim_outputs":"true"})",
           "reclaim_outputs: <bool_type>"},
          {"empty confirmation", R"({"confirm_name":""})", "confirm_name: <string_too_short>"},
          {"confirmation of 129", R"({"confirm_name":)" + quoted_json(repeat('d', 129)) + "}",
           "confirm_name: <string_too_long>"},
      });
  // Leaving the flag out must give true, a default that an "ok" alone would not reveal.
  const base::model::Record r =
      delete_family_request().validate(parse_json(R"({"confirm_name":"delete family"})"));
  EXPECT_TRUE(r.boolean("reclaim_outputs"));
  // Pins the constant in lower case and without outer spaces, matching the phrase in the field's
  // description.
  EXPECT_EQ(DELETE_FAMILY_CONFIRMATION, "delete family");
}

// Checks the three patterns of the model and that several failures are reported together.
TEST(RequestModels, CommitImport) {
  const std::string job = repeat('0', 32);
  // Supplies a valid job id, so an issue can only come from the fields passed in. Rows that test
  // the job id itself write out the whole body.
  const auto body = [&](const std::string& fields) {
    return R"({"analysis_job_id":")" + job + R"(",)" + fields + "}";
  };
  // A name of 129 characters breaks both the length limit and the pattern, but only the length is
  // expected in the outcome. The last row shows that issues from different fields are joined with
  // "; " in the order in which the model declares the fields, and that the number 1 does not count
  // as a boolean.
  check_cases(
      commit_import_request(),
      {
          {"plain", body(R"("name":"model-v1.2_final")"), "ok"},
          {"with base", body(R"("name":"m","base_artifact_id":")" + DIGEST + R"(")"), "ok"},
          {"leading underscore", body(R"("name":"_model")"), "name: <string_pattern_mismatch>"},
          {"leading dot", body(R"("name":".model")"), "name: <string_pattern_mismatch>"},
          {"space", body(R"("name":"model name")"), "name: <string_pattern_mismatch>"},
          {"name of 129", body(R"("name":)" + quoted_json(repeat('m', 129))),
           "name: <string_too_long>"},
          {"job id of 31", R"({"analysis_job_id":")" + repeat('0', 31) + R"(","name":"m"})",
           "analysis_job_id: <string_pattern_mismatch>"},
          {"job id of 33", R"({"analysis_job_id":")" + repeat('0', 33) + R"(","name":"m"})",
           "analysis_job_id: <string_pattern_mismatch>"},
          {"upper-case job id", R"({"analysis_job_id":")" + repeat('A', 32) + R"(","name":"m"})",
           "analysis_job_id: <string_pattern_mismatch>"},
          {"upper-case base", body(R"("name":"m","base_artifact_id":")" + repeat('A', 64) + R"(")"),
           "base_artifact_id: <string_pattern_mismatch>"},
          {"every failure reported", R"({"confirm_base_mismatch":1})",
           "analysis_job_id: <missing>; name: <missing>; confirm_base_mismatch: <bool_type>"},
      });
  // An omitted base reads as null and an omitted mismatch flag as false, so accepting a mismatch
  // has to be asked for.
  const base::model::Record r = commit_import_request().validate(parse_json(body(R"("name":"m")")));
  EXPECT_TRUE(r.is_null("base_artifact_id"));
  EXPECT_FALSE(r.boolean("confirm_base_mismatch"));
}

// Uses the field on its own, outside a model, which is why it calls check and collects the issues
// itself.
TEST(RequestModels, ArtifactKindQueryValues) {
  const base::model::Field kind = artifact_kind();
  for (const char* value : {"checkpoint", "adapter", "activations", "generic"}) {
    // A new vector for each value keeps issues of an earlier value out of the result.
    std::vector<base::model::Issue> issues;
    kind.check(Json(value), {}, issues);
    EXPECT_TRUE(issues.empty()) << value;
  }
  // The values differ from a valid kind by word, by letter case and by being empty; matching is
  // exact.
  for (const char* value : {"model", "Checkpoint", ""}) {
    std::vector<base::model::Issue> issues;
    kind.check(Json(value), {}, issues);
    EXPECT_EQ(issues.size(), 1u) << value;
  }
  // Ties the enumeration to the list: the enumerator's number must be the position of its name.
  // Reordering one without the other breaks this, and at() throws if the number is past the end.
  EXPECT_EQ(artifact_kinds().at(static_cast<std::size_t>(ArtifactKind::activations)),
            "activations");
}

// Covers the size limit of the token list and the shape of the challenge id.
TEST(RequestModels, LeagueMetrics) {
  const std::string tokens33 = [] {
    std::string out = "[";
    // The comma goes before each element but the first, which gives a valid JSON array of 33
    // tokens.
    for (int i = 0; i < 33; ++i) out += std::string(i ? "," : "") + "\"t\"";
    return out + "]";
  }();
  // Cuts the last five characters, the comma, the three of "t" with its quotes and the closing
  // bracket, then closes the array again. That leaves 32 tokens, the largest list allowed.
  const std::string tokens32 = tokens33.substr(0, tokens33.size() - 5) + "]";
  // The third group starts with the version digit 4 and the fourth with the variant digit a. The
  // rows below change one of them at a time, to 6 and to c, so each refusal has a single cause.
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  // In the row with 7 among the tokens, the issue is located by the element's index, counted from
  // zero: selection_tokens.1 is the second token.
  check_cases(
      league_metrics_request(),
      {
          {"challenge only", R"({"challenge_id":")" + id + R"("})", "ok"},
          {"32 tokens", R"({"challenge_id":")" + id + R"(","selection_tokens":)" + tokens32 + "}",
           "ok"},
          {"33 tokens", R"({"challenge_id":")" + id + R"(","selection_tokens":)" + tokens33 + "}",
           "selection_tokens: <too_long>"},
          {"the same token twice passes the model",
           R"({"challenge_id":")" + id + R"(","selection_tokens":["t","t"]})", "ok"},
          {"a token that is no text",
           R"({"challenge_id":")" + id + R"(","selection_tokens":["t",7]})",
           "selection_tokens.1: <string_type>"},
          {"upper case", R"({"challenge_id":"123E4567-E89B-42D3-A456-426614174000"})",
           "challenge_id: <string_pattern_mismatch>"},
          {"version 6", R"({"challenge_id":"123e4567-e89b-62d3-a456-426614174000"})",
           "challenge_id: <string_pattern_mismatch>"},
          {"variant c", R"({"challenge_id":"123e4567-e89b-42d3-c456-426614174000"})",
           "challenge_id: <string_pattern_mismatch>"},
          {"no hyphens", R"({"challenge_id":"123e4567e89b42d3a456426614174000"})",
           "challenge_id: <string_pattern_mismatch>"},
          {"missing", R"({"selection_tokens":[]})", "challenge_id: <missing>"},
      });
  // Omitted tokens give an empty list and not null, so a reader can go through them without a null
  // test.
  const base::model::Record r =
      league_metrics_request().validate(parse_json(R"({"challenge_id":")" + id + R"("})"));
  EXPECT_TRUE(r.list("selection_tokens").empty());
}

// No field of this model is required, so the rows each send just the field under test.
TEST(RequestModels, LeagueEnrollment) {
  // Empty time texts pass because these fields have a maximum length but neither a minimum nor a
  // pattern; 40 characters are accepted and 41 refused. The period rows break one part at a time:
  // the leading letter, the number of date digits or the final Z. An undeclared key is an issue
  // here, unlike in the models that drop it.
  check_cases(league_enrollment_request(),
              {
                  {"empty", "{}", "ok"},
                  {"weekly period", R"({"period_id":"W-20250106T000000Z","active":true})", "ok"},
                  {"daily current period", R"({"current_period_id":"D-20250101T000000Z"})", "ok"},
                  {"monthly period", R"({"period_id":"M-20250106T000000Z"})",
                   "period_id: <string_pattern_mismatch>"},
                  {"seven date digits", R"({"period_id":"W-2025010T000000Z"})",
                   "period_id: <string_pattern_mismatch>"},
                  {"no zone letter", R"({"current_period_id":"W-20250106T000000"})",
                   "current_period_id: <string_pattern_mismatch>"},
                  {"an enrollment timestamp", R"({"enrolled_at":"2025-01-06"})",
                   "enrolled_at: <extra_forbidden>"},
                  {"zero seconds", R"({"verified_network_seconds":0})", "ok"},
                  {"negative seconds", R"({"verified_network_seconds":-1})",
                   "verified_network_seconds: <greater_than_equal>"},
                  {"fractional seconds", R"({"verified_network_seconds":1.5})",
                   "verified_network_seconds: <int_type>"},
                  {"empty time texts", R"({"revoked_at":"","winner_excluded_at":""})", "ok"},
                  {"40-character time",
                   R"({"last_verified_entry_at":)" + quoted_json(repeat('t', 40)) + "}", "ok"},
                  {"41-character time", R"({"revoked_at":)" + quoted_json(repeat('t', 41)) + "}",
                   "revoked_at: <string_too_long>"},
              });
  // The record holds omitted fields as explicit null members. The key is printed so that a field
  // with another default can be found.
  const base::model::Record r = league_enrollment_request().validate(parse_json("{}"));
  for (const base::JsonMember& m : r.raw().as_object()) EXPECT_TRUE(m.value.is_null()) << m.key;
}

// Separates what the fields refuse from what the privacy rule refuses; the expected text shows
// which of the two spoke.
TEST(RequestModels, FeedbackFieldsAndPrivacyScope) {
  const std::string ok_reply = R"("reply_email":"user@example.com")";
  // The fixed message is exactly ten characters long, the shortest accepted. The comma is added
  // only when there are further fields, as a trailing one would not be valid JSON.
  const auto body = [&](const std::string& fields) {
    return R"({"message":"Ten chars!",)" + ok_reply + (fields.empty() ? "" : "," + fields) + "}";
  };
  // Goes through quoted_json because the rows contain tabs, line breaks and control characters,
  // which must reach the model through JSON escapes.
  const auto message = [&](const std::string& text) {
    return "{\"message\":" + quoted_json(text) + "," + ok_reply + "}";
  };
  const auto reply = [&](const std::string& text) {
    return R"({"message":"Ten chars!","reply_email":)" + quoted_json(text) + "}";
  };
  const std::string bad_message = "-: invalid feedback message";
  const std::string bad_reply = "-: invalid reply email";
  const std::string mismatch = "-: diagnostic consent does not match diagnostic fields";
  const std::string bad_context = "-: invalid diagnostic context";
  // The version uses '+' and dots, characters that is_app_version accepts beside letters, digits
  // and '-'.
  const std::string context =
      R"("app_version":"1.4.2+build.7","app_build":7,"platform":"vellox-macos")";
  // Nine bare characters fail the field, but nine inside six spaces make 15, pass the field and
  // fail the rule after trimming. Consent defaults to false, so a platform alone is a mismatch,
  // while consent with a missing build is an invalid context. The 65-character version would be a
  // mismatch as well, but the field issue keeps the rule from running. In the last row both texts
  // are bad: "   short   " trims to five characters, and only the message is reported.
  check_cases(
      feedback_submission_request(),
      {
          {"plain", body(""), "ok"},
          {"ten characters inside spaces", message("   0123456789   "), "ok"},
          {"nine characters inside spaces", message("   012345678   "), bad_message},
          {"nine characters inside Unicode spaces", message("\u3000\u00a0012345678\x1f"),
           bad_message},
          {"line break and tab inside", message("line one\n\tline two"), "ok"},
          {"bell inside", message("ring the \a bell"), bad_message},
          {"escape inside", message("escape \x1b[31m red"), bad_message},
          {"delete inside", message("delete \x7f here"), bad_message},
          {"nine characters", message("012345678"), "message: <string_too_short>"},
          {"4001 characters", message(repeat('m', 4001)), "message: <string_too_long>"},
          {"reply with spaces around", reply("  user@example.com\t"), "ok"},
          {"further dots", reply("first.last@mail.example.co.uk"), "ok"},
          {"dots beside the separating one", reply("u@a..b"), "ok"},
          {"no dot after the at", reply("user@example"), bad_reply},
          {"two at signs", reply("user@@example.com"), bad_reply},
          {"space inside the local part", reply("us er@example.com"), bad_reply},
          {"nothing before the at", reply("@example.com"), bad_reply},
          {"only dot right after the at", reply("user@.com"), bad_reply},
          {"dot at the end only", reply("user@example."), bad_reply},
          {"no-break space inside", reply("us\u00a0er@example.com"), bad_reply},
          {"control inside", reply("us\x01er@example.com"), bad_reply},
          {"reply of 2", reply("a@"), "reply_email: <string_too_short>"},
          {"no consent, no context", body(R"("include_diagnostics":false)"), "ok"},
          {"no consent, a platform", body(R"("platform":"vellox-linux")"), mismatch},
          {"consent, no context", body(R"("include_diagnostics":true)"), mismatch},
          {"consent and full context", body(R"("include_diagnostics":true,)" + context), "ok"},
          {"consent, build missing",
           body(R"("include_diagnostics":true,"app_version":"1.4.2","platform":"vellox-macos")"),
           bad_context},
          {"consent, version with a space",
           body(
               R"("include_diagnostics":true,"app_version":"1.4 2","app_build":1,"platform":"vellox-macos")"),
           bad_context},
          {"consent, version with an underscore",
           body(
               R"("include_diagnostics":true,"app_version":"1_4","app_build":1,"platform":"vellox-macos")"),
           bad_context},
          {"version of 65 fails its field and no rule runs",
           body(R"("app_version":)" + quoted_json(repeat('1', 65))),
           "app_version: <string_too_long>"},
          {"build beyond 2^31 - 1", body(R"("include_diagnostics":true,"app_build":2147483648)"),
           "app_build: <less_than_equal>"},
          {"unknown platform", body(R"("platform":"vellox-ios")"), "platform: <enum>"},
          {"undeclared subject", body(R"("subject":"hello")"), "subject: <extra_forbidden>"},
          {"message checked before reply", R"({"message":"   short   ","reply_email":"bad"})",
           bad_message},
      });

  // Validation hands on the trimmed texts and not what was sent, including the line break removed
  // from the end of the message.
  const base::model::Record r = feedback_submission_request().validate(
      parse_json(R"({"message":"  Ten chars! \n","reply_email":" user@example.com "})"));
  EXPECT_EQ(r.text("message"), "Ten chars!");
  EXPECT_EQ(r.text("reply_email"), "user@example.com");
}

// Checks the complete set of defaults first, then the residency and selection rules.
TEST(RequestModels, RazodDownloadDefaultsAndResidency) {
  const base::model::Record r =
      razod_download_request().validate(parse_json(R"({"repository":"owner/name"})"));
  // The raw record is compared as a whole, so a changed default or an additional field shows up.
  // The path appears as an explicit null.
  EXPECT_EQ(r.raw(), parse_json(R"({"provider":"huggingface","repository":"owner/name",
      "revision":"main","mode":"auto","target":"cache","residency":"device",
      "selection_mode":"auto","selection_path":null})"));

  // The comma is always written, so the argument must hold at least one field.
  const auto body = [](const std::string& fields) {
    return R"({"repository":"owner/name",)" + fields + "}";
  };
  // Selects by file, so that the path is what decides. The row with a NUL builds its text from a
  // counted literal and a one-character string, because a plain literal would end at the NUL and
  // lose the rest.
  const auto file = [&](const std::string& path) {
    return body(R"("selection_mode":"file","selection_path":)" + quoted_json(path));
  };
  const std::string k2k = "-: K2K residency requires a model download";
  const std::string unsafe = "-: File selection requires a safe repository path";
  const std::string only_file = "-: Only file selection accepts a repository path";
  // "k2k without target" fails because the target defaults to "cache". "k2k checked first" also
  // lacks a path, so it breaks both rules and pins which message wins. The file rows reach the
  // separate tests of is_safe_repository_path: a leading slash, a backslash, a NUL, empty
  // segments, and "." or ".." as a whole segment; "v1.2..final" shows that dots within a name are
  // fine. An empty path and one of 513 characters never reach the rule, as the field refuses them
  // first. A null path counts as no path, but a null revision fails because that field is not
  // nullable.
  check_cases(
      razod_download_request(),
      {
          {"k2k for a cache download", body(R"("residency":"k2k","target":"cache")"), k2k},
          {"k2k without target", body(R"("residency":"k2k")"), k2k},
          {"k2k for a model", body(R"("residency":"k2k","target":"model")"), "ok"},
          {"k2k checked first", body(R"("residency":"k2k","selection_mode":"file")"), k2k},
          {"file", file("weights/model.gguf"), "ok"},
          {"file with spaces and dots", file("my weights/v1.2..final/model.gguf"), "ok"},
          {"file without a path", body(R"("selection_mode":"file")"), unsafe},
          {"absolute", file("/model.gguf"), unsafe},
          {"backslash", file("weights\\model.gguf"), unsafe},
          {"nul", file(std::string("weights/model", 13) + std::string(1, '\0') + ".gguf"), unsafe},
          {"trailing slash", file("weights/"), unsafe},
          {"doubled slash", file("weights//model.gguf"), unsafe},
          {"leading dot segment", file("./model.gguf"), unsafe},
          {"parent segment", file("../model.gguf"), unsafe},
          {"inner parent segment", file("weights/../../model.gguf"), unsafe},
          {"repository with a path", body(R"("selection_mode":"repository","selection_path":"a")"),
           only_file},
          {"auto with a path", body(R"("selection_path":"a")"), only_file},
          {"repository with a null path",
           body(R"("selection_mode":"repository","selection_path":null)"), "ok"},
          {"empty path fails its field", body(R"("selection_mode":"file","selection_path":"")"),
           "selection_path: <string_too_short>"},
          {"path of 513", file(repeat('p', 513)), "selection_path: <string_too_long>"},
          {"empty revision", body(R"("revision":"")"), "revision: <string_too_short>"},
          {"null revision", body(R"("revision":null)"), "revision: <string_type>"},
          {"local provider", body(R"("provider":"local")"), "provider: <enum>"},
          {"undeclared key dropped", body(R"("priority":"high")"), "ok"},
          {"missing repository", R"({"revision":"main"})", "repository: <missing>"},
      });
}

// Covers three small models that have fields but no cross-field rule.
TEST(RequestModels, ResidencyOffloadAndOpenCode) {
  // An additional key passes here, in contrast to the two models below, which forbid it.
  check_cases(model_residency_request(), {
                                             {"device", R"({"desired":"device"})", "ok"},
                                             {"k2k with extra", R"({"desired":"k2k","x":1})", "ok"},
                                             {"cloud", R"({"desired":"cloud"})", "desired: <enum>"},
                                             {"missing", R"({})", "desired: <missing>"},
                                         });
  // The largest byte count accepted is 9007199254740991, or 2^53 - 1, and the next integer is
  // refused, which pins MAX_SAFE_INTEGER. Numbers written as text are not converted, and neither
  // field has a default, so an empty body reports both.
  check_cases(
      smart_offload_apply_request(),
      {
          {"bounds low", R"({"target_percent":0,"target_bytes":0})", "ok"},
          {"bounds high", R"({"target_percent":100,"target_bytes":9007199254740991})", "ok"},
          {"percent -1", R"({"target_percent":-1,"target_bytes":0})",
           "target_percent: <greater_than_equal>"},
          {"percent 101", R"({"target_percent":101,"target_bytes":0})",
           "target_percent: <less_than_equal>"},
          {"bytes 2^53", R"({"target_percent":1,"target_bytes":9007199254740992})",
           "target_bytes: <less_than_equal>"},
          {"numeric text", R"({"target_percent":"5","target_bytes":0})",
           "target_percent: <int_type>"},
          {"undeclared key", R"({"target_percent":1,"target_bytes":0,"force":true})",
           "force: <extra_forbidden>"},
          {"missing both", R"({})", "target_percent: <missing>; target_bytes: <missing>"},
      });
  // The version id stays valid throughout, so a refusal comes from the family or the provider.
  const auto activate = [](const std::string& family, const std::string& provider) {
    return R"({"family_id":")" + family + R"(","version_id":")" + DIGEST + R"(","provider_id":)" +
           quoted_json(provider) + "}";
  };
  // Digests of 63 and 65 digits both fail because the pattern is anchored at both ends. A provider
  // of 97 characters gives a pattern mismatch and not string_too_long, as the field sets no
  // maximum length and leaves the limit of 96 to its pattern.
  check_cases(open_code_activate_request(),
              {
                  {"lmstudio", activate(DIGEST, "lmstudio"), "ok"},
                  {"upper-case family", activate(repeat('A', 64), "lmstudio"),
                   "family_id: <string_pattern_mismatch>"},
                  {"63 digits", activate(repeat('a', 63), "lmstudio"),
                   "family_id: <string_pattern_mismatch>"},
                  {"65 digits", activate(repeat('a', 65), "lmstudio"),
                   "family_id: <string_pattern_mismatch>"},
                  {"leading underscore", activate(DIGEST, "_local"),
                   "provider_id: <string_pattern_mismatch>"},
                  {"provider of 96", activate(DIGEST, repeat('p', 96)), "ok"},
                  {"provider of 97", activate(DIGEST, repeat('p', 97)),
                   "provider_id: <string_pattern_mismatch>"},
                  {"undeclared key",
                   R"({"family_id":")" + DIGEST + R"(","version_id":")" + DIGEST +
                       R"(","provider_id":"p","extra":1})",
                   "extra: <extra_forbidden>"},
              });
}

}  // namespace
}  // namespace vellox::console::app
