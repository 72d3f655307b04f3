/*
 * Tests how a worker rebuilds an archive from the Hugging Face source noted in a recovery record.
 * It needs a planner, a well-formed record and a hub that answers, and each test step takes away
 * one of these and checks the exact error. Neither a real planner nor a real hub is contacted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/environment.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/testing/jobs_test_support.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/planning/planning.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;
using testing::StrEq;
using testing::ThrowsMessage;

class NoSigner : public planning::InstallationProofSigner {
 public:
  // A fixed text in place of a signature; it is enough because no proof is ever sent.
  std::string sign(const planning::ProofFields&) const override { return std::string(86, 'S'); }
};

std::shared_ptr<planning::PlannerClient> unused_planner() {
  return std::make_shared<planning::PlannerClient>(
      planning::PlannerCredential{.installation_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                                  .installation_id_hash = std::string(64, 'a'),
                                  .signer = std::make_shared<NoSigner>()},
      planning::PlannerClientOptions{
          .transport = [](const base::Bytes&, const planning::HeaderList&) -> base::Bytes {
            // Turns any call to the planner into an error with another type and text, so a matcher
            // below would fail if the worker got that far.
            throw std::logic_error("the planner is not reached");
          }});
}

// A complete record that the worker accepts. Each malformed case is a copy of it with one edit, so
// the edit alone explains the refusal.
Json recovery_record() {
  return base::parse_json(R"({
    "relationships": {"recovery": {"provenance": {
      "root": "model",
      "source": {"type": "hub", "identifier": "owner/model", "revision": ")" +
                          std::string(40, 'a') + R"("}}}},
    "content": {"profile": "balanced", "chunk_size": 4194304, "kind": "checkpoint"}})");
}

class HuggingfaceRecovery : public jobs::testing::JobsTest {};

TEST_F(HuggingfaceRecovery, RebuildsFromTheRecordedHubRevisionOrRefusesTheRecord) {
  // Built without a planner: even a complete record is refused, and with a different message than
  // bad metadata.
  const JobWorker without(db, dir / "catalog");
  EXPECT_THAT([&] { without.create_huggingface_recovery_archive(recovery_record(), dir / "a"); },
              ThrowsMessage<errors::VelloxError>(StrEq("protected planner is unavailable")));

  const JobWorker worker(db, dir / "catalog", {.planner = unused_planner()});
  ASSERT_TRUE(worker.huggingface_archive_provider());
  const auto changed = [](const std::function<void(Json&)>& edit) {
    Json record = recovery_record();
    edit(record);
    return record;
  };
  // Returns a reference, so that an edit lands in the record and not in a copy.
  const auto provenance = [](Json& record) -> Json& {
    return record["relationships"]["recovery"]["provenance"];
  };
  // One fault each: a boolean as chunk size, a source that is not the hub, no relationships, a
  // number as root, and content that is no object.
  for (const Json& record : std::vector<Json>{
           changed([](Json& r) { r["content"]["chunk_size"] = true; }),
           changed([&](Json& r) { provenance(r)["source"]["type"] = "local"; }),
           changed([](Json& r) { r.as_object().erase("relationships"); }),
           changed([&](Json& r) { provenance(r)["root"] = 7; }),
           changed([](Json& r) { r["content"] = "x"; }),
       }) {
    EXPECT_THAT(
        [&] { worker.huggingface_archive_provider()(record, dir / "a.vellox"); },
        ThrowsMessage<errors::VelloxError>(StrEq("Hugging Face recovery metadata is unavailable")));
  }

  // A complete record reaches the hub for the recorded repository (here a closed port).
  base::testing::ScopedEnvironment hub;
  // Points the hub at this machine, so the lookup fails without outside network. The snapshot
  // error then shows that the record passed the metadata checks and that the hub is asked before
  // the planner.
  hub.set("HF_ENDPOINT", std::string("http://127.0.0.1:1"));
  EXPECT_THAT([&] { worker.huggingface_archive_provider()(recovery_record(), dir / "a.vellox"); },
              ThrowsMessage<errors::VelloxError>(
                  StrEq("cannot resolve Hugging Face snapshot 'owner/model'")));
}

}  // namespace
}  // namespace vellox::console::worker
