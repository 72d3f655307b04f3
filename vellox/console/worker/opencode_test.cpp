// The OpenCode activation through the real worker: a member of a real family archive restored,
// registered with the fake `lms`, added to a real OpenCode configuration in a temporary home and
// recorded in the association registry beside the console database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "base/testing/files.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/testing/served_family_fixture.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/tools/opencode_integration/opencode_integration.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using testing::enqueue_job;
namespace oc = opencode_integration;

// Runs the opencode_activate job against the served family archive. The tests reach it in two
// ways: run() gives back the finished job document with its status, while worker.execute() lets
// the exception through so that its type and message can be checked.
class OpenCodeActivationJob : public testing::ServedFamilyTest {
 protected:
  // The smallest complete parameter set. The refusal cases each start from it and spoil one
  // member, so a refusal can be put down to that member alone.
  static JsonObject activation(const std::string& provider = "lms") {
    return JsonObject{{"archive", Json("tiny")},          {"label", Json("q5_0")},
                      {"format", Json("gguf")},           {"codec", Json("generic-v1")},
                      {"user_repo", Json("vellox/tiny")}, {"provider_id", Json(provider)}};
  }
};

TEST_F(OpenCodeActivationJob, RegistersTheLMStudioModelInOpenCodeAndRecordsWhoAddedIt) {
  configure_opencode();
  // Kept from before the job, because the result must carry the digest of the configuration as it
  // was then.
  const std::string before = base::testing::read_file(opencode_config);
  const std::string id = enqueue_job(repo, "opencode_activate", "first", activation(), 1 << 30);
  const Json job = run(id);
  ASSERT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
  const Json result = result_of(job);

  const Json& materialization = result.at("materialization");
  const Json model_key = materialization.at("lmstudio").at("model_key");
  // The key is used below as the model id and as a member name in the configuration, so an empty
  // or missing one must stop the test here.
  ASSERT_TRUE(model_key.is_string() && !model_key.as_string().empty());
  EXPECT_EQ(materialization.at("available_in_lmstudio"), Json(true));
  const std::string after = base::testing::read_file(opencode_config);
  // Registers the same model once more by hand. This gives the expected registration object and,
  // as nothing is left to change, also shows that the job wrote the entry.
  const Json registration = oc::register_opencode_model("lms", model_key.as_string(), "q5_0");
  EXPECT_EQ(registration.at("changed"), Json(false));  // the job's entry is in place
  // The hand-made call saw the configuration after the job, so two members differ from what the
  // job saw: changed was true for the job, and its digest from before belongs to the earlier text.
  Json expected_opencode = registration;
  expected_opencode.as_object().insert_or_assign("changed", Json(true));
  expected_opencode.as_object().insert_or_assign("config_before_sha256",
                                                 Json(format::sha256_bytes(before)));
  // Rebuilt from the same five members that the result's association carries, so the id is checked
  // as a function of them and not copied from the output.
  const std::string association_id =
      oc::association_id(Json(JsonObject{{"archive", Json("tiny")},
                                         {"label", Json("q5_0")},
                                         {"provider_id", Json("lms")},
                                         {"model_id", model_key},
                                         {"managed_config_entry", Json(true)}}));
  EXPECT_EQ(result, Json(JsonObject{
                        {"format", Json("vellox-opencode-activation-result")},
                        {"version", Json(1)},
                        {"archive_owner", Json("vellox")},
                        {"runtime_target", Json("opencode")},
                        {"provider_id", Json("lms")},
                        {"model_id", model_key},
                        {"materialization", materialization},
                        {"opencode", expected_opencode},
                        {"association", Json(JsonObject{{"association_id", Json(association_id)},
                                                        {"archive", Json("tiny")},
                                                        {"label", Json("q5_0")},
                                                        {"provider_id", Json("lms")},
                                                        {"model_id", model_key},
                                                        {"managed_config_entry", Json(true)}})}}));
  EXPECT_EQ(result.at("opencode").at("config_after_sha256"), Json(format::sha256_bytes(after)));
  // Compares the whole models object, so a stray second model under the provider would fail too.
  EXPECT_EQ(oc::parse_jsonc(after).value.at("provider").at("lms").at("models"),
            Json(JsonObject{{model_key.as_string(), Json(JsonObject{{"name", Json("q5_0")}})}}));
  EXPECT_EQ(job.at("progress_bytes"), materialization.at("bytes"));
  // The second registering comes after the wait for LM Studio, so the order of the list matters as
  // much as its members.
  EXPECT_EQ(stages(id), (std::vector<std::string>{"restoring", "registering",
                                                  "waiting_for_lmstudio", "registering"}));
  // Looks in the stored registry as well, since the result alone would not show that the
  // association was written.
  EXPECT_NE(oc::read_associations(state_root).at("associations").find(association_id), nullptr);

  // Again: the restoration and registration are reused, the entry is found, and the association
  // is one the service must not take out.
  const Json again = run(enqueue_job(repo, "opencode_activate", "second", activation(), 1 << 30));
  ASSERT_EQ(again.at("status"), Json("completed")) << base::write_json(again);
  const Json repeated = result_of(again);
  EXPECT_EQ(repeated.at("materialization").at("reused"), Json(true));
  EXPECT_EQ(repeated.at("opencode").at("changed"), Json(false));
  // The first run added the entry and recorded true. This run found it in place, so it must not
  // claim it as its own.
  EXPECT_EQ(repeated.at("association").at("managed_config_entry"), Json(false));
  EXPECT_EQ(base::testing::read_file(opencode_config), after);
  // The two runs differ in managed_config_entry, so the second association is stored beside the
  // first and does not replace it.
  EXPECT_EQ(oc::read_associations(state_root).at("associations").size(), 2u);
}

TEST_F(OpenCodeActivationJob, RefusalsBeforeAndAfterTheActivation) {
  configure_opencode();
  // Works on a copy: a value replaces the member, and nullopt removes it, which tells a missing
  // member apart from a wrong one.
  const auto with = [](JsonObject object, const std::string& key, std::optional<Json> value) {
    if (value) {
      object.insert_or_assign(key, *value);
    } else {
      object.erase(key);
    }
    return object;
  };
  // Covers a provider id of 97 characters, one with a leading dash, one that is a number, a
  // missing user_repo and a label that is a number.
  const std::vector<JsonObject> malformed = {
      activation(std::string(97, 'p')),           activation("-lms"),
      with(activation(), "provider_id", Json(3)), with(activation(), "user_repo", std::nullopt),
      with(activation(), "label", Json(5)),
  };
  for (const JsonObject& parameters : malformed) {
    SCOPED_TRACE(base::write_json(Json(parameters)));
    const Json job = record("opencode_activate", parameters);
    // The VelloxError handler stands first so that a service error is reported as such; malformed
    // parameters must surface as a plain invalid_argument.
    try {
      worker.execute(job);
      ADD_FAILURE() << "accepted";
    } catch (const errors::VelloxError& error) {
      ADD_FAILURE() << "a service error: " << error.what();
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "OpenCode activation parameters are malformed");
    }
    // The stage has not moved on, so the refusal came before the job reported any work.
    EXPECT_EQ(repo.get(job.at("id").as_string())->at("stage"), Json("analyzing"));
  }

  // Without the program nothing is restored.
  fs::remove(opencode_program);
  try {
    worker.execute(record("opencode_activate", activation()));
    ADD_FAILURE() << "accepted";
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "OpenCode executable is unavailable");
  }
  // The registry file and the list of lms calls are both checked, because either would show that
  // the work had begun.
  EXPECT_FALSE(fs::exists(cache_root / std::string(materialization::REGISTRY_NAME)));
  EXPECT_TRUE(lms.calls().empty());

  // A provider that is not configured fails after the activation, which stays in place.
  base::testing::write_file(opencode_program, "#!/bin/sh\n", 0755);
  const std::string before = base::testing::read_file(opencode_config);
  const Json job = record("opencode_activate", activation("elsewhere"));
  try {
    worker.execute(job);
    ADD_FAILURE() << "accepted";
  } catch (const errors::VelloxError& error) {
    EXPECT_STREQ(error.what(), "selected OpenCode provider does not exist");
  }
  // The restored model is kept although the job failed, which is why one cache entry is expected
  // here.
  EXPECT_EQ(cache_entries().size(), 1u);
  EXPECT_EQ(base::testing::read_file(opencode_config), before);
  // The association is recorded after the configuration was changed, so a failure at the provider
  // leaves no registry file at all.
  EXPECT_FALSE(fs::exists(oc::associations_path(state_root)));
}

}  // namespace
}  // namespace vellox::console::worker
