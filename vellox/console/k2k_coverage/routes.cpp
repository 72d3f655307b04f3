// The console's K2K coverage authorization: the product service attests the coverage of one asset,
// the razod agent checks the attestation and records a local authorization to drop the copy.
#include <exception>
#include <string>
#include <utility>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/compute_models.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/k2k_coverage/k2k_coverage.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::app {

using base::Json;
using base::http::Call;
using base::http::HttpError;
using base::model::Record;

// The handler keeps a reference to `context` and runs on later calls, so the context must outlive
// the routes.
void add_k2k_coverage_routes(AppContext& context, RouteSet& routes) {
  base::http::Route coverage =
      route("POST", "/api/v1/smart-offload/k2k/authorizations", 200, "authorize_k2k_smart_offload");
  // The handler dereferences `call.body` without a check and relies on this body kind and the
  // model below to have filled it.
  coverage.body = base::http::BodyKind::Model;
  coverage.model = &ai_k2k_coverage_authorization_request();
  coverage.json = [&context](Call& call) -> Json {
    const auto& client = context.state.k2k_coverage;
    // A console without a coverage client gives the same answer as one whose client fails.
    if (client == nullptr) throw HttpError(503, Json("k2k_coverage_unavailable"));
    const Record& body = *call.body;
    try {
      // The attestation is fetched before the agent is contacted; if this throws, the agent is not
      // asked at all.
      const k2k_coverage::K2kCoverageEvidence evidence = client->request(
          {.asset_id = body.text("asset_id"),
           .revision_id = body.text("revision_id"),
           .sha256 = body.text("sha256"),
           .bytes_count = body.integer("bytes"),
           .minimum_verified_placements = body.integer("minimum_verified_placements")});
      const Record expectation = razod::k2k_coverage_expectation().validate(evidence.expectation);
      return context.state.razod->authorize_k2k_coverage(evidence.attestation, expectation).raw();
    } catch (const k2k_coverage::K2kCoverageError&) {
      // A refusal by the product service also ends here, as 503; 403 is kept for the agent's own
      // refusal.
      refuse_nested(503, "k2k_coverage_unavailable");
    } catch (const razod::RazodAgentAuthorizationError&) {
      refuse_nested(403, "k2k_coverage_unauthorized");
    } catch (const razod::RazodAgentUnavailableError&) {
      refuse_nested(503, "k2k_coverage_unavailable");
    } catch (const razod::RazodAgentProtocolError&) {
      // Reached, for example, when the agent's receipt names another asset than the one asked for.
      refuse_nested(502, "k2k_coverage_protocol_error");
    } catch (const razod::RazodAgentError&) {
      // Handlers are tried from top to bottom, so this one takes only agent errors that the three
      // before it did not match.
      refuse_nested(502, "k2k_coverage_agent_error");
    }
  };
  routes["authorize_k2k_smart_offload"] = std::move(coverage);
}

}  // namespace vellox::console::app
