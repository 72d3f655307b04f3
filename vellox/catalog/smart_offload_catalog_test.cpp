/*
 * Exercises the receipt and intent readers for offloaded catalog objects, together with the checks
 * on K2K identifiers and removal authorizations. Builder functions return a document that is
 * accepted as it stands, and each table row makes one deviation from it, so a refusal points at
 * the rule for that member. The fixtures write the document as canonical JSON into a temporary
 * catalog, run the real reader and turn its outcome into a string, either "valid" or the exact
 * error text. The authorization checks work on in-memory JSON instead, and the identifier test
 * compares against fixed hashes. The builders share the constants below, so changing one of them
 * moves both sides of many comparisons.
 */
#include "vellox/catalog/smart_offload_catalog.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"

namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
namespace offload = vellox::smart_offload_catalog;
namespace fs = std::filesystem;

// D is the digest of the catalog object under test and H fills the other hash members. They differ
// on purpose in the rows that swap one for the other, so a hash taken from the wrong member is
// noticed. Both use only lower-case hexadecimal characters.
const std::string D(64, 'd');
const std::string H(64, 'e');
const std::string UUID = "123e4567-e89b-42d3-a456-426614174000";

// The size 10 has to agree with stored_size in the receipts and with bytes in the coverage
// payload. A new size here must be carried through all of these builders.
Json metadata() { return Json(JsonObject{{"stored_size", Json(10)}, {"codec", Json("raw")}}); }

// Holds the members that both kinds of receipt share. The version goes with the source: custody
// receipts pass 2 and K2K receipts pass 3.
JsonObject common(std::string source, std::int64_t version) {
  return JsonObject{{"format", Json("vellox-catalog-object-offload")},
                    {"version", Json(version)},
                    {"source", Json(std::move(source))},
                    {"digest", Json(D)},
                    {"source_artifact_id", Json(H)},
                    {"stored_size", Json(10)},
                    {"offloaded_at", Json("2025-03-01T09:30:00.250000Z")}};
}

JsonObject custody() {
  JsonObject r = common("protected-storage-custody-v1", 2);
  r["artifact_ref_hash"] = Json(H);
  r["object_sha256"] = Json(H);
  r["custody_document"] = Json("receipt text");
  r["operation_id"] = Json(UUID);
  return r;
}

// The receipt repeats what its coverage payload says, partly under other names: object_sha256
// corresponds to sha256 there, and stored_size to bytes. Both copies must be edited together to
// keep the document valid; the cases below edit just one.
JsonObject k2k() {
  JsonObject r = common("k2k-verified-coverage-v1", 3);
  for (const char* key : {"asset_id", "revision_id", "object_sha256", "attestation_id"}) {
    r[key] = Json(H);
  }
  r["coverage_generation"] = Json(2);
  r["expires_unix"] = Json(1900000000);
  r["authorizes_local_removal"] = Json(true);
  r["operation_id"] = Json(UUID);
  // The payload carries a member named extra and the receipt is still expected to be valid, so
  // unknown payload members are tolerated.
  r["coverage_document"] =
      Json(JsonObject{{"algorithm", Json("ed25519")},
                      {"format", Json("vellox-k2k-coverage-attestation")},
                      {"schema", Json(1)},
                      {"key_id", Json("k")},
                      {"signature", Json("s")},
                      {"payload", Json(JsonObject{{"attestation_id", Json(H)},
                                                  {"asset_id", Json(H)},
                                                  {"revision_id", Json(H)},
                                                  {"sha256", Json(H)},
                                                  {"bytes", Json(10)},
                                                  {"coverage_generation", Json(2)},
                                                  {"expires_unix", Json(1900000000)},
                                                  {"authorizes_local_removal", Json(true)},
                                                  {"extra", Json("not examined")}})}});
  return r;
}

class OffloadReceipts : public ::testing::Test {
 protected:
  // Must stay declared before root, because members are initialized in declaration order and root
  // is created inside this directory. Every test gets its own fixture object and therefore an
  // empty catalog.
  base::testing::TempDir dir;
  fs::path root = vellox::catalog::catalog_root(dir / "cat", {.create = true});

  // Stores the receipt under the path for D, whatever its own members say, and reads it back. Only
  // IntegrityError becomes text; another exception type leaves the function and fails the test, so
  // the cases also fix the type of the error.
  std::string read(const JsonObject& receipt) {
    vellox::catalog::detail::write_file(offload::catalog_offload_receipt_path(root, D),
                                        vellox::format::canonical_json(Json(receipt)),
                                        {.overwrite = true});
    // The write stays outside the try block, so a failure to store the file cannot pass for a
    // refusal by the reader. Overwriting is needed because the cases of one test all use the same
    // path.
    try {
      offload::read_catalog_offload_receipt(root, D, metadata());
    } catch (const vellox::errors::IntegrityError& error) {
      return error.what();
    }
    return "valid";
  }
};

TEST_F(OffloadReceipts, CustodyAndK2KReceiptsFollowTheirSourceRules) {
  EXPECT_EQ(read(custody()), "valid");
  EXPECT_EQ(read(k2k()), "valid");
  const std::string prefix = "catalog object " + D;
  // Each row builds its receipt anew when called, so an edit cannot leak into the next row. The
  // ending is appended to the common prefix and compared as a whole string.
  struct Case {
    std::function<JsonObject()> make;
    std::string ending;
  };
  const std::vector<Case> cases = {
      {[] {
         auto r = custody();
         r["custody_document"] = Json("");
         return r;
       },
       " has an invalid custody receipt"},
      {[] {
         auto r = custody();
         // The same UUID in upper case. It names the same id but is refused, since ids are
         // compared as text.
         r["operation_id"] = Json("123E4567-E89B-42D3-A456-426614174000");
         return r;
       },
       " has an invalid custody receipt"},
      {[] {
         auto r = custody();
         // The source member still says custody, so the refusal is worded for custody although the
         // version does not fit it.
         r["version"] = Json(1);
         return r;
       },
       " has an invalid custody receipt"},
      {[] {
         auto r = k2k();
         // A boolean must not pass for an integer, and it also differs from the 2 in the payload.
         r["coverage_generation"] = Json(true);
         return r;
       },
       " has an invalid K2K receipt"},
      {[] {
         auto r = k2k();
         // The receipt and the metadata say 10 bytes while the attested payload now says 11, so
         // the coverage speaks of a different object size.
         r["coverage_document"]["payload"]["bytes"] = Json(11);
         return r;
       },
       " has an invalid K2K receipt"},
      {[] {
         auto r = k2k();
         // The number 1 is not accepted in place of the boolean true, so a loose truth test in the
         // reader would fail here.
         r["coverage_document"]["payload"]["authorizes_local_removal"] = Json(1);
         return r;
       },
       " has an invalid K2K receipt"},
      {[] {
         auto r = k2k();
         // A fractional schema must be refused outright; truncating 1.5 would turn it into the
         // accepted value 1.
         r["coverage_document"]["schema"] = Json(1.5);
         return r;
       },
       " has an invalid K2K receipt"},
      {[] {
         auto r = k2k();
         // A space replaces the T and there is no zone suffix, which gives the non-UTC message.
         // The next case has the right shape with a Z but month 13, and so reaches the calendar
         // check with its different message.
         r["offloaded_at"] = Json("2025-03-01 09:30:00");
         return r;
       },
       " has a non-UTC offload timestamp"},
      {[] {
         auto r = k2k();
         r["offloaded_at"] = Json("2025-13-01T09:30:00Z");
         return r;
       },
       " has an invalid offload timestamp"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.make()), prefix + c.ending);
}

TEST_F(OffloadReceipts, OperationIdsIntentsAndHubProvenance) {
  // The braced, URN and unhyphenated forms all spell the same UUID, yet only the plain hyphenated
  // form is canonical. One id thus has one spelling, and the number 1 is refused rather than
  // converted.
  for (const auto& [value, valid] :
       std::vector<std::pair<Json, bool>>{{Json(UUID), true},
                                          {Json("{" + UUID + "}"), false},
                                          {Json("urn:uuid:" + UUID), false},
                                          {Json("123e4567e89b42d3a456426614174000"), false},
                                          {Json(1), false}}) {
    EXPECT_EQ(offload::detail::canonical_operation_id(&value).has_value(), valid)
        << base::write_json(value);
  }
  const JsonObject intent{{"format", Json("vellox-protected-storage-offload-intent")},
                          {"version", Json(1)},
                          {"artifact_ref_hash", Json(H)},
                          {"object_sha256", Json(H)},
                          {"source_artifact_id", Json(H)},
                          {"stored_size", Json(10)},
                          {"operation_id", Json(UUID)}};
  vellox::catalog::detail::write_file(offload::detail::protected_storage_intent_path(root, D),
                                      vellox::format::canonical_json(Json(intent)));
  // The order is reference hash, object hash, source artifact id, size. The first three are equal
  // here, so this test would not notice two of them being swapped.
  const offload::detail::IntentExpectation expected{H, H, H, 10};
  EXPECT_EQ(*offload::detail::read_protected_storage_intent(root, D, expected).find("operation_id"),
            Json(UUID));
  // The file on disk stays as it was and only the expected size moves from 10 to 11, so the
  // exception comes from the comparison with the expectation.
  offload::detail::IntentExpectation other = expected;
  other.stored_size = 11;
  EXPECT_THROW(offload::detail::read_protected_storage_intent(root, D, other),
               vellox::errors::IntegrityError);

  const auto record = [](Json source) {
    return Json(JsonObject{
        {"relationships",
         Json(JsonObject{
             {"recovery",
              Json(JsonObject{{"provider", Json("huggingface")},
                              {"provenance", Json(JsonObject{{"source", source}})}})}})}});
  };
  // Forty hexadecimal characters are a full commit id, which pins the content. The branch name
  // main in the next call can move to other content, so it does not count as provenance.
  const std::string commit(40, 'a');
  EXPECT_TRUE(offload::detail::huggingface_recovery_provenance(record(Json(JsonObject{
      {"type", Json("hub")}, {"identifier", Json("org/m")}, {"revision", Json(commit)}}))));
  EXPECT_FALSE(offload::detail::huggingface_recovery_provenance(record(Json(JsonObject{
      {"type", Json("hub")}, {"identifier", Json("org/m")}, {"revision", Json("main")}}))));
  // A source that is no object, and below it a record without relationships, must give a false
  // result instead of an exception.
  EXPECT_FALSE(offload::detail::huggingface_recovery_provenance(record(Json(1))));
  EXPECT_FALSE(offload::detail::huggingface_recovery_provenance(Json::object()));
}

}  // namespace

namespace {

namespace k2k_detail = vellox::smart_offload_catalog::detail;

TEST(K2kIdentity, IdentifiersNameTheDigestAndTheMetadataDocument) {
  const auto ids = k2k_detail::k2k_catalog_identifiers(D, metadata());
  // Literal hashes pin the derivation itself: a change to the hashed fields or their encoding
  // fails here even if both ids stay consistent with each other.
  EXPECT_EQ(ids.asset_id, "828f48a70e977377dd64f3bd15b370b36925577982523b191a577d552e854f08");
  EXPECT_EQ(ids.revision_id, "4925ae3f3777b1ac7394a62f7eb8ab561556324725c79726ab80da476a4b2a9b");
  // A different codec leaves the asset id alone and moves the revision id, so the same object with
  // other metadata is a new revision of one asset.
  Json changed = metadata();
  changed["codec"] = Json("zlib");
  const auto other = k2k_detail::k2k_catalog_identifiers(D, changed);
  EXPECT_EQ(other.asset_id, ids.asset_id);
  EXPECT_NE(other.revision_id, ids.revision_id);
}

// The generation, expiry and attestation id appear both in the attestation payload and in the
// authorization and have to agree. The extra member inside the authorization is ignored, whereas
// the first case below shows that one at the top level is refused.
Json authorization() {
  return Json(JsonObject{
      {"expectation", Json(JsonObject{{"account_subject", Json(H)},
                                      {"asset_id", Json(D)},
                                      {"bytes", Json(10)},
                                      {"minimum_verified_placements", Json(2)},
                                      {"product_namespace", Json("ai")},
                                      {"revision_id", Json(H)},
                                      {"sha256", Json(H)}})},
      {"attestation",
       Json(JsonObject{{"payload", Json(JsonObject{{"attestation_id", Json(H)},
                                                   {"coverage_generation", Json(3)},
                                                   {"expires_unix", Json(1900000000)}})}})},
      {"authorization", Json(JsonObject{{"asset_id", Json(D)},
                                        {"attestation_id", Json(H)},
                                        {"authorizes_local_removal", Json(true)},
                                        {"state", Json("started")},
                                        {"coverage_generation", Json(3)},
                                        {"expires_unix", Json(1900000000)},
                                        {"extra", Json("ignored")}})}});
}

TEST(K2kIdentity, RemovalAuthorizationsMustBeBoundToTheObject) {
  const auto check = [](const Json& value) -> std::string {
    try {
      k2k_detail::check_k2k_removal_authorization(value, D, H, H, 10);
    } catch (const vellox::errors::VelloxError& error) {
      return error.what();
    }
    return "valid";
  };
  EXPECT_EQ(check(authorization()), "valid");
  const std::string binding = "K2K removal authorization binding is invalid";
  struct Case {
    std::function<void(Json&)> edit;
    std::string message;
  };
  // Three outcomes are told apart: a wrong set of top-level members, an authorization that is no
  // object, and values that do not fit the object. Both started and resumed are accepted states;
  // committed is not.
  const std::vector<Case> cases = {
      {[](Json& v) { v["extra"] = Json(1); },
       "K2K did not return a complete removal authorization"},
      {[](Json& v) { v["authorization"] = Json(JsonArray{}); },
       "K2K removal authorization is invalid"},
      {[](Json& v) { v["authorization"]["authorizes_local_removal"] = Json(1); }, binding},
      {[](Json& v) { v["authorization"]["state"] = Json("committed"); }, binding},
      {[](Json& v) { v["authorization"]["state"] = Json("resumed"); }, "valid"},
      {[](Json& v) { v["expectation"]["product_namespace"] = Json("other"); }, binding},
      {[](Json& v) { v["expectation"].as_object().erase("account_subject"); }, binding},
      {[](Json& v) { v["expectation"]["bytes"] = Json(11); }, binding},
      {[](Json& v) { v["expectation"]["sha256"] = Json(D); }, binding},
      {[](Json& v) { v["authorization"]["asset_id"] = Json(H); }, binding},
      {[](Json& v) { v["attestation"]["payload"]["coverage_generation"] = Json(4); }, binding},
      {[](Json& v) {
         // The upper-case id goes into both places so that they still agree. The refusal therefore
         // comes from the spelling and not from a mismatch.
         std::string upper(64, 'E');
         v["authorization"]["attestation_id"] = Json(upper);
         v["attestation"]["payload"]["attestation_id"] = Json(upper);
       },
       binding},
  };
  for (const Case& c : cases) {
    Json value = authorization();
    c.edit(value);
    EXPECT_EQ(check(value), c.message);
  }
  // The receipt takes its coverage members from the authorization and the envelope whole.
  const Json coverage = authorization();
  Json receipt = k2k_detail::k2k_offload_receipt({.coverage = coverage,
                                                  .digest = D,
                                                  .object_sha256 = H,
                                                  .offloaded_at = "2025-03-01T10:00:00Z",
                                                  .operation_id = UUID,
                                                  .revision_id = H,
                                                  .source_artifact_id = H,
                                                  .stored_size = 10});
  EXPECT_EQ(*receipt.find("asset_id"), Json(D));
  EXPECT_EQ(*receipt.find("coverage_generation"), Json(3));
  EXPECT_EQ(*receipt.find("expires_unix"), Json(1900000000));
  EXPECT_EQ(*receipt.find("coverage_document"), *coverage.find("attestation"));
  // The attestation payload still holds its expiry, so the exception shows that the receipt
  // builder does not fall back on it when the authorization lacks one.
  Json incomplete = authorization();
  incomplete["authorization"].as_object().erase("expires_unix");
  EXPECT_THROW(k2k_detail::k2k_offload_receipt({.coverage = incomplete,
                                                .digest = D,
                                                .object_sha256 = H,
                                                .offloaded_at = "2025-03-01T10:00:00Z",
                                                .operation_id = UUID,
                                                .revision_id = H,
                                                .source_artifact_id = H,
                                                .stored_size = 10}),
               vellox::errors::VelloxError);
}

class K2kIntents : public OffloadReceipts {
 protected:
  // Has exactly ten members, which is why one case adds an eleventh. An empty coverage object is
  // valid, while an array in its place is refused.
  JsonObject intent() {
    return JsonObject{{"format", Json("vellox-k2k-offload-intent")},
                      {"version", Json(1)},
                      {"asset_id", Json(D)},
                      {"revision_id", Json(H)},
                      {"object_sha256", Json(H)},
                      {"stored_size", Json(10)},
                      {"source_artifact_id", Json(H)},
                      {"operation_id", Json(UUID)},
                      {"offloaded_at", Json("2025-03-01T10:00:00Z")},
                      {"coverage", Json(JsonObject{})}};
  }
  std::string read_intent(const JsonObject& document) {
    vellox::catalog::detail::write_file(k2k_detail::k2k_intent_path(root, D),
                                        vellox::format::canonical_json(Json(document)),
                                        {.overwrite = true});
    try {
      k2k_detail::read_k2k_offload_intent(root, D,
                                          {.asset_id = D,
                                           .revision_id = H,
                                           .object_sha256 = H,
                                           .stored_size = 10,
                                           .source_artifact_id = H});
    } catch (const vellox::errors::IntegrityError& error) {
      return error.what();
    }
    return "valid";
  }
};

TEST_F(K2kIntents, TheReaderAcceptsOnlyAnIntentOfThisObject) {
  const std::string invalid = "catalog object " + D + " has an invalid K2K intent";
  struct Case {
    std::function<void(JsonObject&)> edit;
    std::string result;
  };
  // A time with an explicit offset such as +02:00 is accepted, but the same time without one is
  // refused because it names no definite instant.
  const std::vector<Case> cases = {
      {[](JsonObject&) {}, "valid"},
      {[](JsonObject& i) { i["offloaded_at"] = Json("2025-03-01T12:00:00+02:00"); }, "valid"},
      {[](JsonObject& i) { i["offloaded_at"] = Json("2025-03-01T12:00:00"); }, invalid},
      {[](JsonObject& i) {
         // Sixteen fractional digits. The same time and offset without a fraction pass above, so
         // the fraction alone causes the refusal.
         i["offloaded_at"] = Json("2025-03-01T12:00:00.1234567890123456+02:00");
       },
       invalid},
      {[](JsonObject& i) { i["operation_id"] = Json("123E4567-E89B-42D3-A456-426614174000"); },
       invalid},
      {[](JsonObject& i) { i["eleventh"] = Json(1); }, invalid},
      {[](JsonObject& i) { i["stored_size"] = Json(11); }, invalid},
      {[](JsonObject& i) { i["source_artifact_id"] = Json(D); }, invalid},
      {[](JsonObject& i) { i["coverage"] = Json(JsonArray{}); }, invalid},
  };
  for (const Case& c : cases) {
    JsonObject document = intent();
    c.edit(document);
    EXPECT_EQ(read_intent(document), c.result);
  }
}

}  // namespace
