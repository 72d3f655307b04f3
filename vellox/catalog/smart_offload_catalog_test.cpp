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

const std::string D(64, 'd');
const std::string H(64, 'e');
const std::string UUID = "123e4567-e89b-42d3-a456-426614174000";

Json metadata() { return Json(JsonObject{{"stored_size", Json(10)}, {"codec", Json("raw")}}); }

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

JsonObject k2k() {
  JsonObject r = common("k2k-verified-coverage-v1", 3);
  for (const char* key : {"asset_id", "revision_id", "object_sha256", "attestation_id"}) {
    r[key] = Json(H);
  }
  r["coverage_generation"] = Json(2);
  r["expires_unix"] = Json(1900000000);
  r["authorizes_local_removal"] = Json(true);
  r["operation_id"] = Json(UUID);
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
  base::testing::TempDir dir;
  fs::path root = vellox::catalog::catalog_root(dir / "cat", {.create = true});

  std::string read(const JsonObject& receipt) {
    vellox::catalog::detail::write_file(offload::catalog_offload_receipt_path(root, D),
                                        vellox::format::canonical_json(Json(receipt)),
                                        {.overwrite = true});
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
         r["operation_id"] = Json("123E4567-E89B-42D3-A456-426614174000");
         return r;
       },
       " has an invalid custody receipt"},
      {[] {
         auto r = custody();
         r["version"] = Json(1);
         return r;
       },
       " has an invalid custody receipt"},
      {[] {
         auto r = k2k();
         r["coverage_generation"] = Json(true);
         return r;
       },
       " has an invalid K2K receipt"},
      {[] {
         auto r = k2k();
         r["coverage_document"]["payload"]["bytes"] = Json(11);
         return r;
       },
       " has an invalid K2K receipt"},
      {[] {
         auto r = k2k();
         r["coverage_document"]["payload"]["authorizes_local_removal"] = Json(1);
         return r;
       },
       " has an invalid K2K receipt"},
      {[] {
         auto r = k2k();
         r["coverage_document"]["schema"] = Json(1.5);
         return r;
       },
       " has an invalid K2K receipt"},
      {[] {
         auto r = k2k();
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
  const offload::detail::IntentExpectation expected{H, H, H, 10};
  EXPECT_EQ(*offload::detail::read_protected_storage_intent(root, D, expected).find("operation_id"),
            Json(UUID));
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
  const std::string commit(40, 'a');
  EXPECT_TRUE(offload::detail::huggingface_recovery_provenance(record(Json(JsonObject{
      {"type", Json("hub")}, {"identifier", Json("org/m")}, {"revision", Json(commit)}}))));
  EXPECT_FALSE(offload::detail::huggingface_recovery_provenance(record(Json(JsonObject{
      {"type", Json("hub")}, {"identifier", Json("org/m")}, {"revision", Json("main")}}))));
  EXPECT_FALSE(offload::detail::huggingface_recovery_provenance(record(Json(1))));
  EXPECT_FALSE(offload::detail::huggingface_recovery_provenance(Json::object()));
}

}  // namespace
