/*
 * Checks the request models and the job subject without a server or a database, by feeding JSON
 * text straight to the validators. Rules over a whole record are compared by their exact message
 * and location, which also fixes the order in which they are tried. Limits of single members are
 * tested as accepted or refused, mostly with values on either side of a boundary. The last test
 * pins the job subject to the exact bytes that are hashed, so a change in the canonical form shows
 * up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/ollama_api/ollama_api.hpp"

namespace vellox::console::ollama_api {
namespace {

using base::Json;

// "ok", or the messages of the failures joined by " | ", each with its location.
std::string outcome(const base::model::Model& model, const std::string& body) {
  // Only validation failures become text. A body that is not JSON throws past this catch and fails
  // the test, so a typing slip in a case cannot pass for a refusal.
  try {
    // Validation starts at the location ["body"], which is why failures of record rules print with
    // exactly that prefix.
    model.validate(base::parse_json(body), base::JsonArray{Json("body")});
    return "ok";
  } catch (const base::model::ValidationError& error) {
    std::string out;
    for (const base::model::Issue& issue : error.issues()) {
      if (!out.empty()) out += " | ";
      out += base::write_json(Json(issue.loc)) + " " + issue.msg;
    }
    return out;
  }
}

// Does not say which rule refused the body, so a refused case should break as few rules as
// possible.
bool accepted(const base::model::Model& model, const std::string& body) {
  return outcome(model, body) == "ok";
}

// names(3) gives ["m0","m1","m2"]. The names are all different, so a long list can fail by its
// length but not by the uniqueness rule.
std::string names(std::size_t count, const std::string& prefix = "m") {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i)
    out += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "\"";
  return out + "]";
}

// Every body here has well-formed members, because the record rules are the subject and a faulty
// member would be reported in their place.
TEST(OllamaRouteRequests, RecordRulesSayWhichRuleFailed) {
  struct Case {
    const base::model::Model& model;
    std::string body;
    std::string expected;
  };
  // 32 characters from the hex digits, the form a confirmation demands of a registration id.
  const std::string id_a(32, 'a');
  const std::string id_b(32, 'b');
  // A confirmation that is valid in every member, so a case can go wrong only through the ids it
  // combines.
  auto confirmation = [](const std::string& id) {
    return R"({"registration_id":")" + id +
           R"(","public_name":"p","original_tag_digest":"d","operation":"delete_original_ollama_tag_after_verified_virtualization"})";
  };
  // Cases come in near pairs: "a" with "a" is a repeat while "a" with "A" is not, and two
  // confirmations in reversed order pass where one of the two alone fails.
  const std::vector<Case> cases = {
      {analyze_request(), R"({"models":["a","a"]})", R"(["body"] models must be unique)"},
      {analyze_request(), R"({"models":["a","A"]})", "ok"},
      // Repeats are reported alone, before the parent is looked for.
      {protect_request(), R"({"models":["a","a"],"name":"f","parent_model":"b"})",
       R"(["body"] models must be unique)"},
      {protect_request(), R"({"models":["a"],"name":"f","parent_model":"A"})",
       R"(["body"] parent_model must be included in models)"},
      {protect_request(), R"({"models":["a","b"],"name":"f","parent_model":"b","extra":1})", "ok"},
      {compact_request(),
       R"({"registration_ids":[")" + id_a + R"(",")" + id_a + R"("],"confirmations":[)" +
           confirmation(id_a) + "]}",
       R"(["body"] registration_ids must be unique)"},
      {compact_request(),
       R"({"registration_ids":[")" + id_a + R"("],"confirmations":[)" + confirmation(id_a) + "," +
           confirmation(id_a) + "]}",
       R"(["body"] confirmation registration_ids must be unique)"},
      {compact_request(),
       R"({"registration_ids":[")" + id_a + R"(",")" + id_b + R"("],"confirmations":[)" +
           confirmation(id_a) + "]}",
       R"(["body"] each registration requires an exact confirmation)"},
      {compact_request(),
       R"({"registration_ids":[")" + id_a + R"(",")" + id_b + R"("],"confirmations":[)" +
           confirmation(id_b) + "," + confirmation(id_a) + "]}",
       "ok"},
      // An id of another form can never be confirmed.
      {compact_request(),
       R"({"registration_ids":["x"],"confirmations":[)" + confirmation(id_a) + "]}",
       R"(["body"] each registration requires an exact confirmation)"},
  };
  // The body is printed with a mismatch, since the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.model, c.body), c.expected) << c.body;
}

// Covers lengths, patterns, null against absent, and the fixed phrases.
TEST(OllamaRouteRequests, MembersKeepTheirLimits) {
  struct Case {
    const base::model::Model& model;
    std::string body;
    bool ok;
  };
  // The longest name and also the longest nonce: one first character and 127 more for a name, 128
  // for a nonce. Appending one "n" makes 129 and must fail.
  const std::string n128(128, 'n');
  // Stops inside the open string of the confirmation's id, so each case supplies the id and the
  // remaining members itself. The requested id is always 32 times "a".
  const std::string confirmation_head = R"({"registration_ids":[")" + std::string(32, 'a') +
                                        R"("],"confirmations":[{"registration_id":")";
  // The "\n" in the family case is a JSON escape within a raw string, so the parser turns it into
  // a real line feed; it shows that the pattern must cover the whole text, line end included.
  const std::vector<Case> cases = {
      {analyze_request(), R"({"models":[]})", false},
      {analyze_request(), R"({"models":)" + names(10000) + "}", true},
      {analyze_request(), R"({"models":)" + names(10001) + "}", false},
      {registration_request(),
       R"({"family":")" + n128 + R"(","member":"7","source_model":"s","public_name":"p"})", true},
      {registration_request(),
       R"({"family":")" + n128 + R"(n","member":"7","source_model":"s","public_name":"p"})", false},
      {verify_request(), R"({"family":".hidden"})", false},
      {verify_request(), R"({"family":"-x"})", false},
      {verify_request(), R"({"family":"a b"})", false},
      {verify_request(), R"({"family":"a/b"})", false},
      {verify_request(), R"({"family":"é"})", false},
      {verify_request(), R"({"family":""})", false},
      {verify_request(), R"({"family":"ok\n"})", false},
      {verify_request(), R"({"family":"f"})", true},
      {verify_request(), R"({"family":"f","member":null})", true},
      {verify_request(), R"({"family":"f","member":""})", false},
      {inference_verification_request(), R"({"nonce":"abc"})", false},
      {inference_verification_request(), R"({"nonce":"abcd"})", true},
      {inference_verification_request(), R"({"nonce":")" + n128 + R"("})", true},
      {inference_verification_request(), R"({"nonce":")" + n128 + R"(n"})", false},
      {inference_verification_request(), R"({"nonce":""})", false},
      {inference_verification_request(), R"({"nonce":null})", true},
      {pin_request(), R"({"pinned":null})", false},
      {pin_request(), R"({"pinned":"true"})", false},
      {policy_request(), R"({"mode":"Gateway"})", false},
      {policy_request(), R"({"mode":"gateway "})", false},
      {policy_request(), R"({"mode":"off"})", false},
      {compact_request(),
       confirmation_head + std::string(32, 'A') +
           R"(","public_name":"p","original_tag_digest":"d","operation":"delete_original_ollama_tag_after_verified_virtualization"}]})",
       false},
      {compact_request(),
       confirmation_head + std::string(32, 'a') +
           R"(","public_name":"p","original_tag_digest":"d","operation":"delete"}]})",
       false},
      {compact_request(),
       confirmation_head + std::string(32, 'a') +
           R"(","public_name":"p","original_tag_digest":"d"}]})",
       false},
  };
  for (const Case& c : cases) {
    // Cut to 200 characters, as the bodies with 10000 names would flood the output.
    EXPECT_EQ(accepted(c.model, c.body), c.ok) << c.body.substr(0, 200);
  }
  // The refused modes above differ by case, by a trailing space or altogether; these five are the
  // ones that must pass.
  for (const char* mode : {"disabled", "inventory", "protect", "gateway", "compact"}) {
    EXPECT_TRUE(accepted(policy_request(), std::string(R"({"mode":")") + mode + "\"}")) << mode;
  }
  // Defaults are filled in; a 31- or 33-digit id fails under its own location.
  EXPECT_EQ(pin_request().validate(base::parse_json("{}")).boolean("pinned"), true);
  // An absent nonce must be readable as null, because the verify route copies it into the job
  // parameters without asking.
  EXPECT_TRUE(inference_verification_request().validate(base::parse_json("{}")).is_null("nonce"));
  // Searches for the location alone and leaves the message open. The index 0 is the first and only
  // confirmation in the body.
  EXPECT_NE(
      outcome(
          compact_request(),
          confirmation_head + std::string(31, 'a') +
              R"(","public_name":"p","original_tag_digest":"d","operation":"delete_original_ollama_tag_after_verified_virtualization"}]})")
          .find(R"(["body","confirmations",0,"registration_id"])"),
      std::string::npos);
}

// Both texts hold the same members in a different order, and the non-ASCII value shows whether the
// hash sees raw UTF-8 or an escape.
TEST(OllamaRouteRequests, TheJobSubjectIsTheDigestOfTheCanonicalParameters) {
  const Json one = base::parse_json(R"({"b":1,"a":"é"})");
  const Json other = base::parse_json(R"({"a":"é","b":1})");
  EXPECT_EQ(job_subject(one), job_subject(other));
  // Over the UTF-8 bytes, not over escapes, with the final line feed.
  EXPECT_EQ(job_subject(one),
            "ollama:" + format::sha256_bytes(std::string_view("{\"a\":\"é\",\"b\":1}\n")));
  // 7 characters for "ollama:" plus 64 hex digits of the SHA-256.
  EXPECT_EQ(job_subject(one).size(), 71u);
}

}  // namespace
}  // namespace vellox::console::ollama_api
