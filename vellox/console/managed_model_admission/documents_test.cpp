// The admission documents: the reader of the product service's answer, the check of a local
// record, the identity patterns and the credential.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"
#include "vellox/console/testing/fake_product_service.hpp"

namespace vellox::console::managed_model_admission {
namespace {

using base::Json;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Edit = std::function<void(Json&)>;

// Tests the document reader, the local record check and the credential, mostly through tables of
// named edits. Each case starts from a fresh copy of a valid document, applies one edit and
// expects either acceptance or one exact error message. Documents for the reader are written to
// JSON text and parsed again, so the cases pass through the real parser and not only the value
// rules. The case name is streamed into the assertion, because the loops would otherwise not show
// which edit failed.
const std::string ID = testing::admission_id(7);

// Takes raw text so that tests can also send input no Json value would write, such as repeated
// keys or a byte order mark.
Json parse_text(const std::string& text) {
  return parse_managed_model_admission(base::as_bytes(text));
}
Json parse(const Json& document) { return parse_text(base::write_json(document)); }

// Holds the eleven admission keys and the five local ones, 16 in all. acquisition_cancelled is
// left out deliberately, so the plain record exercises the default, and a case that adds the flag
// moves the expected count to 17.
Json local_record() {
  Json record = testing::admission_document(ID, "importing");
  record["created_at"] = "2026-12-28T00:00:01.500000Z";
  record["download_id"] = nullptr;
  record["residency"] = "device";
  record["selection_mode"] = "auto";
  record["selection_path"] = nullptr;
  return record;
}

// The value is taken by copy, so an edit cannot leak into the next case.
Json edited(Json value, const Edit& edit) {
  edit(value);
  return value;
}

TEST(AdmissionDocument, AcceptsTheRulesAndTheirBounds) {
  // These cases sit on the edges of the rules: 1 and 3600 for the retry delay, a detail of 62 + 2
  // = 64 characters, and one character on each side of the repository slash. Moving a bound
  // inwards makes one of them fail.
  const std::vector<std::pair<const char*, Edit>> accepted = {
      {"ready with digest",
       [](Json& d) {
         // State and digest have to change together, since a digest is required when the state is
         // ready and forbidden otherwise.
         d["state"] = "ready";
         d["catalog_record_sha256"] = std::string(64, 'a');
       }},
      {"retry 1", [](Json& d) { d["retry_after_seconds"] = 1; }},
      {"retry 3600", [](Json& d) { d["retry_after_seconds"] = 3600; }},
      {"detail of 64", [](Json& d) { d["status_detail"] = std::string(62, 'a') + "_9"; }},
      {"updated without offset", [](Json& d) { d["updated_at"] = "2026-12-28T10:11:12"; }},
      {"updated date alone", [](Json& d) { d["updated_at"] = "2026-12-28"; }},
      {"updated with offset", [](Json& d) { d["updated_at"] = "2026-12-28T10:11:12.5+02:00"; }},
      {"id of hyphens", [](Json& d) { d["admission_id"] = "mma_" + std::string(36, '-'); }},
      {"shortest repository", [](Json& d) { d["repository"] = "a/b"; }},
      {"schema as a float", [](Json& d) { d["schema"] = 1.0; }},
  };
  for (const auto& [name, edit] : accepted) {
    const Json document = edited(testing::admission_document(ID, "importing"), edit);
    // Comparing with the input shows that the reader hands values back unaltered, beyond merely
    // accepting them.
    EXPECT_EQ(parse(document), document) << name;
  }
  // The time stamp comes back exactly as written, "Z" included.
  EXPECT_EQ(parse(testing::admission_document(ID, "importing")).at("updated_at"),
            Json("2026-12-28T00:00:00Z"));
}

TEST(AdmissionDocument, RefusesEveryBrokenRule) {
  // Each edit breaks a document that is otherwise valid, so a refusal points to the rule named.
  // The state and digest rule is tried from both sides: ready without a digest, and a digest while
  // still importing. The values 0 and 3601 lie just outside the retry range, and 30.0 shows that a
  // float is refused there although the schema accepts 1.0.
  const std::vector<std::pair<const char*, Edit>> refused = {
      {"twelfth key", [](Json& d) { d["extra"] = 1; }},
      {"missing key", [](Json& d) { d.as_object().erase("updated_at"); }},
      {"format", [](Json& d) { d["format"] = "vellox-managed-model-admission-v2"; }},
      {"schema 2", [](Json& d) { d["schema"] = 2; }},
      {"schema true", [](Json& d) { d["schema"] = true; }},
      {"provider", [](Json& d) { d["provider"] = "github"; }},
      {"id length", [](Json& d) { d["admission_id"] = "mma_" + std::string(35, '0'); }},
      {"id upper", [](Json& d) { d["admission_id"] = "mma_" + std::string(36, 'A'); }},
      {"repository second slash", [](Json& d) { d["repository"] = "a/b/c"; }},
      {"owner begins with -", [](Json& d) { d["repository"] = "-a/b"; }},
      {"owner of 97", [](Json& d) { d["repository"] = std::string(97, 'a') + "/b"; }},
      {"revision with space", [](Json& d) { d["requested_revision"] = "main x"; }},
      {"unknown state", [](Json& d) { d["state"] = "done"; }},
      {"state a list", [](Json& d) { d["state"] = Json(base::JsonArray{Json("ready")}); }},
      {"state an object", [](Json& d) { d["state"] = Json::object(); }},
      {"ready without digest", [](Json& d) { d["state"] = "ready"; }},
      {"digest before ready", [](Json& d) { d["catalog_record_sha256"] = std::string(64, 'a'); }},
      {"digest upper",
       [](Json& d) {
         // Without this the digest would be refused for the state alone, and the upper-case
         // letters would go untested.
         d["state"] = "ready";
         d["catalog_record_sha256"] = std::string(64, 'A');
       }},
      {"detail empty", [](Json& d) { d["status_detail"] = ""; }},
      {"detail of 65", [](Json& d) { d["status_detail"] = std::string(65, 'a'); }},
      {"detail upper", [](Json& d) { d["status_detail"] = "Wait"; }},
      {"retry 0", [](Json& d) { d["retry_after_seconds"] = 0; }},
      {"retry 3601", [](Json& d) { d["retry_after_seconds"] = 3601; }},
      {"retry true", [](Json& d) { d["retry_after_seconds"] = true; }},
      {"retry 30.0", [](Json& d) { d["retry_after_seconds"] = 30.0; }},
      {"retry text", [](Json& d) { d["retry_after_seconds"] = "30"; }},
      {"updated no date", [](Json& d) { d["updated_at"] = "yesterday"; }},
      {"updated number", [](Json& d) { d["updated_at"] = 5; }},
  };
  for (const auto& [name, edit] : refused) {
    const Json document = edited(testing::admission_document(ID, "importing"), edit);
    // The matcher calls the lambda itself and checks both the exception type and its whole
    // message.
    EXPECT_THAT([&] { parse(document); }, ThrowsMessage<ManagedModelAdmissionProtocolError>(
                                              StrEq("managed admission response is invalid")))
        << name;
  }
  // These inputs cannot be made by editing an object: an array at the top, a byte order mark, a
  // byte that is not valid UTF-8, and no text at all. Some stop in the parser and others may only
  // stop at the shape checks, so just the type is asserted.
  for (const std::string& text : {std::string("[]"), std::string("\xEF\xBB\xBF{}"),
                                  std::string("{\"format\":\"\xFF\"}"), std::string("")}) {
    EXPECT_THROW(parse_text(text), ManagedModelAdmissionProtocolError);
  }
}

TEST(AdmissionDocument, TheLastOfRepeatedKeysCounts) {
  std::string text = base::write_json(testing::admission_document(ID, "importing"));
  // Position 1 is just after the opening brace, so "bogus" comes first and the real state follows
  // it. If the first value counted, the state rule would refuse the document; as the last one
  // does, eleven keys remain and "importing" is read.
  text.insert(1, R"("state":"bogus",)");
  EXPECT_EQ(parse_text(text).at("state"), Json("importing"));
}

TEST(LocalAdmission, CompletesAndChecksTheLocalPart) {
  // The record carries no cancellation flag, so the false expected next can only come from the
  // default.
  const Json checked = validate_local_admission(local_record());
  EXPECT_EQ(checked.at("acquisition_cancelled"), Json(false));
  // The admission keys as read back from their canonical form, then the local ones, then the flag.
  EXPECT_EQ(checked.as_object().members().front().key, "admission_id");
  // Indexes 0 to 10 are the eleven admission keys, which puts the first local key at 11.
  EXPECT_EQ(checked.as_object().members()[11].key, "created_at");
  EXPECT_EQ(checked.as_object().members().back().key, "acquisition_cancelled");

  const std::vector<std::pair<const char*, Edit>> accepted = {
      {"file with two parts",
       [](Json& r) {
         // A path is allowed only in "file" mode, so the cases with a path set the mode as well.
         r["selection_mode"] = "file";
         r["selection_path"] = "weights/model.gguf";
       }},
      {"file without a path", [](Json& r) { r["selection_mode"] = "file"; }},
      {"path of 512",
       [](Json& r) {
         r["selection_mode"] = "file";
         // Each "p" is a single byte and a single code point, so this is exactly the upper limit;
         // the refused table tries 513.
         r["selection_path"] = std::string(512, 'p');
       }},
      {"k2k", [](Json& r) { r["residency"] = "k2k"; }},
      {"download id", [](Json& r) { r["download_id"] = std::string(32, 'f'); }},
      {"cancelled", [](Json& r) { r["acquisition_cancelled"] = true; }},
  };
  for (const auto& [name, edit] : accepted) {
    EXPECT_NO_THROW(validate_local_admission(edited(local_record(), edit))) << name;
  }

  // The inner lambda captures by copy because it is stored in the table and runs after this call
  // has returned. References to `mode` and `path` would dangle by then.
  const auto with_path = [](const std::string& mode, const std::string& path) -> Edit {
    return [=](Json& r) {
      r["selection_mode"] = mode;
      r["selection_path"] = path;
    };
  };
  // All of these leave the admission part intact, so the reader accepts it and the failure comes
  // from the local rules. A sixth local key makes 17 keys against 16 expected, and dropping
  // created_at makes 15. With the flag set to 1 the count is right, and only the type test refuses
  // it.
  const std::vector<std::pair<const char*, Edit>> refused = {
      {"not an object", [](Json& r) { r = Json::array(); }},
      {"sixth local key", [](Json& r) { r["note"] = "x"; }},
      {"no created_at", [](Json& r) { r.as_object().erase("created_at"); }},
      {"cancelled as 1", [](Json& r) { r["acquisition_cancelled"] = 1; }},
      {"residency", [](Json& r) { r["residency"] = "cloud"; }},
      {"residency number", [](Json& r) { r["residency"] = 1; }},
      {"mode", [](Json& r) { r["selection_mode"] = "all"; }},
      {"path with auto", with_path("auto", "a/b")},
      {"path with repository", with_path("repository", "a/b")},
      {"absolute path", with_path("file", "/a/b")},
      {"backslash", with_path("file", "a\\b")},
      {"trailing slash", with_path("file", "a/b/")},
      {"two slashes", with_path("file", "a//b")},
      {"dot part", with_path("file", "a/./b")},
      {"dot-dot part", with_path("file", "../b")},
      {"empty path", with_path("file", "")},
      {"path of 513", with_path("file", std::string(513, 'p'))},
      {"download upper", [](Json& r) { r["download_id"] = std::string(32, 'F'); }},
      {"download short", [](Json& r) { r["download_id"] = std::string(31, 'f'); }},
      {"created no date", [](Json& r) { r["created_at"] = "soon"; }},
  };
  for (const auto& [name, edit] : refused) {
    // The edit is applied inside the lambda, but the edits themselves do not throw the expected
    // error; it comes from the check.
    EXPECT_THAT([&] { validate_local_admission(edited(local_record(), edit)); },
                ThrowsMessage<ManagedModelAdmissionProtocolError>(
                    StrEq("managed admission store is invalid")))
        << name;
  }
  // A broken admission part is reported as the reader reports it.
  EXPECT_THAT(
      [&] {
        // The admission part is read before the local keys are examined, so the second slash is
        // reported with the reader's message and not the store's.
        validate_local_admission(
            edited(local_record(), [](Json& r) { r["repository"] = "a/b/c"; }));
      },
      ThrowsMessage<ManagedModelAdmissionProtocolError>(
          StrEq("managed admission response is invalid")));
}

TEST(AdmissionCredential, NormalisesTheIdentityAndNeedsASigner) {
  // One valid signer serves the identity cases, so that a refusal there can only be due to the
  // identity.
  const auto signer = std::make_shared<testing::RecordingSigner>();
  // Leading spaces, a trailing tab and upper-case letters are all removed or lowered before the
  // pattern is applied; the pattern alone would refuse this text.
  const ManagedModelAdmissionCredential credential("  0F8FAD5B-D9CB-469F-A165-70867728950E\t",
                                                   signer);
  EXPECT_EQ(credential.installation_id, testing::INSTALLATION_ID);
  // Each text departs from the valid identity in one place: the digit at index 14, the digit at
  // index 19, and, in the last, a missing final character that leaves 35.
  for (const char* id : {"0f8fad5b-d9cb-669f-a165-70867728950e",  // version 6
                         "0f8fad5b-d9cb-469f-c165-70867728950e",  // variant c
                         "0f8fad5b-d9cb-469f-a165-70867728950"}) {
    EXPECT_THAT([&] { ManagedModelAdmissionCredential(id, signer); },
                ThrowsMessage<std::invalid_argument>(
                    StrEq("managed admission installation identity is invalid")))
        << id;
  }
  // The identity is checked first, so it has to be valid here for the signer test to be reached.
  EXPECT_THAT([&] { ManagedModelAdmissionCredential(testing::INSTALLATION_ID, nullptr); },
              ThrowsMessage<std::invalid_argument>(
                  StrEq("managed admission device proof signer is invalid")));
}

}  // namespace
}  // namespace vellox::console::managed_model_admission
