/*
 * Pins the behaviour of the client used when no agent is present. One test walks a table of
 * operations and requires each call to throw RazodAgentUnavailableError with an exact message,
 * even for meaningless arguments. The other covers the two calls that still answer, status and
 * downloads, and compares their documents in full. It also edits what they return, to show that a
 * caller's change does not reach later answers.
 */
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox/console/razod/client.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;

// The calls go through the base class pointer, so they take the same virtual path as a caller that
// does not know which client it holds.
TEST(UnavailableClient, FailsEveryOperationButStatusAndDownloadsWithTheUnavailabilityError) {
  std::unique_ptr<RazodAgentClient> client = std::make_unique<UnavailableRazodAgentClient>();
  // Built straight from an empty object, with no model validating it. The expected error is still
  // the unavailability one, so an operation must not report bad arguments first.
  const Record any_record(Json::object());
  const std::string malformed = "NOT-AN-ID";  // checked by nobody: the agent is absent
  const std::string absent = "Zirad Arado is unavailable";
  // The message is stored per case because the text differs: some operations name the Common
  // feature that is missing, the others share the general text in absent.
  struct Case {
    std::string operation;
    std::function<void()> call;
    std::string message;
  };
  // The lambdas capture the client and the arguments by reference, which works because those
  // locals outlive the loop. A new operation that must fail needs its own row here, as nothing
  // derives the table from the interface.
  for (const Case& c : std::vector<Case>{
           {"compute_requester_command", [&] { client->compute_requester_command(any_record); },
            "Common requester is unavailable"},
           {"compute_requester_profile", [&] { client->compute_requester_profile(any_record); },
            "Common requester profile is unavailable"},
           {"inference_authority", [&] { client->inference_authority(); }, absent},
           {"open_native_inference", [&] { client->open_native_inference(std::any()); },
            "Common native inference is unavailable"},
           {"resource_preferences", [&] { client->resource_preferences(); },
            "Common resource preferences are unavailable"},
           {"update_resource_preferences", [&] { client->update_resource_preferences(any_record); },
            "Common resource preferences are unavailable"},
           {"authorize_common_compute", [&] { client->authorize_common_compute(); },
            "Common Compute product authorization is unavailable"},
           {"contribution", [&] { client->contribution(); }, absent},
           {"start_authorized_compute_session",
            [&] { client->start_authorized_compute_session(any_record); }, absent},
           {"compute_substitution_status", [&] { client->compute_substitution_status(malformed); },
            absent},
           {"register_compute_provider", [&] { client->register_compute_provider(any_record); },
            absent},
           {"transition_compute_provider", [&] { client->transition_compute_provider(any_record); },
            absent},
           {"compute_provider_status", [&] { client->compute_provider_status(malformed); }, absent},
           {"start_download", [&] { client->start_download(any_record, "?"); }, absent},
           {"cancel_download", [&] { client->cancel_download(malformed); }, absent},
           {"resume_download", [&] { client->resume_download(malformed); }, absent},
           {"discard_download", [&] { client->discard_download(malformed); }, absent},
           {"release_product_lease", [&] { client->release_product_lease(); }, absent},
           {"preview_smart_offload", [&] { client->preview_smart_offload(any_record); }, absent},
           {"get_smart_offload_preview", [&] { client->get_smart_offload_preview(malformed); },
            absent},
           {"authorize_k2k_coverage",
            [&] { client->authorize_k2k_coverage(Json::object(), any_record); }, absent},
           {"commit_k2k_coverage", [&] { client->commit_k2k_coverage(malformed); }, absent},
           {"abort_k2k_coverage", [&] { client->abort_k2k_coverage(malformed); }, absent},
           {"rematerialize_k2k_coverage",
            [&] { client->rematerialize_k2k_coverage(Json::object(), any_record); }, absent},
           {"commit_k2k_rematerialization",
            [&] { client->commit_k2k_rematerialization(malformed); }, absent},
       }) {
    SCOPED_TRACE(c.operation);
    try {
      c.call();
      // Reached only if the call throws nothing. The failure is non-fatal, so the loop goes on to
      // the next operation. An exception of another type is not caught below and ends the whole
      // test.
      ADD_FAILURE() << "returned";
    } catch (const RazodAgentUnavailableError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(UnavailableClient, AnswersStatusAndDownloadsWithFreshDocumentsOfAnAbsentAgent) {
  UnavailableRazodAgentClient client;
  Record first = client.status();
  // Compares the whole document, so an added, dropped or renamed field fails here as well as a
  // changed value. The adjacent raw strings join into one JSON text before parsing.
  EXPECT_EQ(
      first.raw(),
      base::parse_json(R"({"format":"vellox-razod-agent-status","version":2,"protocol":2,)"
                       R"("available":false,"state":"unavailable","mode":"auto",)"
                       R"("peer_listener":false,"active_downloads":0,)"
                       R"("rates":{"download_bytes_per_second":0,"upload_bytes_per_second":0},)"
                       R"("cache":{"verified_bytes":0,"limit_bytes":0}})"));
  // Writes through the returned record. If status handed out a shared document, the next call
  // would read "changed".
  first.get("state") = "changed";
  EXPECT_EQ(client.status().text("state"), "unavailable");
  // The free function and the client must give the same document, so a change to one has to reach
  // the other.
  EXPECT_EQ(unavailable_status().raw(), client.status().raw());

  Record list = client.downloads();
  EXPECT_EQ(list.raw(), base::parse_json(R"({"format":"vellox-razod-download-list","version":2,)"
                                         R"("downloads":[]})"));
  // The same check one level deeper: the entry is pushed into the nested array, so a copy that
  // shared its inner array would show it in the next list.
  list.get("downloads").as_array().push_back(Json::object());
  EXPECT_TRUE(client.downloads().list("downloads").empty());
}

}  // namespace
}  // namespace vellox::console::razod
