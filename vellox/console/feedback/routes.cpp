// The console's feedback route: checks consent, assembles the diagnostic context and hands the
// message to the feedback client.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/feedback/feedback.hpp"

namespace vellox::console::app {

using base::Json;
using base::JsonObject;
using base::http::Call;
using base::http::HttpError;
using base::model::Record;

// Registers the route under its operation name. The handler keeps a reference to context, so
// context must outlive the routes; in return the signer settings are read anew on each request.
void add_feedback_routes(AppContext& context, RouteSet& routes) {
  base::http::Route submit = route("POST", "/api/v1/feedback", 202, "submit_feedback");
  // The body is checked against the model before the handler runs, which is why the handler can
  // dereference call.body without a test of its own.
  submit.body = base::http::BodyKind::Model;
  submit.model = &feedback_submission_request();
  submit.json = [&context](Call& call) -> Json {
    const AppState& state = context.state;
    // Without a device signer or an installation identity nothing could be signed.
    if (!state.feedback_signer || !state.feedback_installation_id ||
        state.feedback_installation_id->empty()) {
      throw HttpError(503, Json("feedback_unavailable"));
    }
    const Record& request = *call.body;
    std::optional<Json> diagnostics;
    // Without consent diagnostics stays nullopt, and the forwarded body then has no such key. The
    // app fields come from the request, but the schema number is the server's own.
    if (request.boolean("include_diagnostics")) {
      diagnostics = Json(JsonObject{{"app_version", request.get("app_version")},
                                    {"app_build", request.get("app_build")},
                                    {"platform", request.get("platform")},
                                    {"local_api_schema", Json(database::SCHEMA_VERSION)}});
    }
    try {
      return feedback::feedback(request.text("message"),
                                {.reply_email = request.text("reply_email"),
                                 .diagnostics = std::move(diagnostics),
                                 .executable = *state.feedback_signer,
                                 .installation_id = *state.feedback_installation_id,
                                 .reach = state.feedback_reach});
    } catch (const feedback::FeedbackError& error) {
      // The client sees 502 with the error's text, while the FeedbackError stays attached as the
      // nested cause. Other exception types pass through unchanged.
      std::throw_with_nested(HttpError(502, Json(error.what())));
    }
  };
  routes["submit_feedback"] = std::move(submit);
}

}  // namespace vellox::console::app
