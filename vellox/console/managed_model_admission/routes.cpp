// The console's managed model admission routes, and the download starter through which the
// manager hands a ready admission to the razod agent.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/library/model_residency.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::JsonObject;
using base::http::Call;
using base::http::HttpError;
using base::model::Record;
using managed_model_admission::ManagedModelAdmissionError;

constexpr const char* ADMISSION_LIST_FORMAT = "vellox-local-managed-model-admission-list";

Json admission_list(Json admissions) {
  return Json(JsonObject{{"admissions", std::move(admissions)},
                         {"format", Json(ADMISSION_LIST_FORMAT)},
                         {"schema", Json(1)}});
}

}  // namespace

// The returned function keeps a reference to context, so context must outlive the manager that
// holds it. The manager calls it while holding its lock and swallows whatever it throws: the
// record then keeps a null download_id, and the next poll or resume calls again with the same key.
managed_model_admission::ManagedAdmissionDownloadStarter managed_model_download_starter(
    AppContext& context) {
  return [&context](const Json& record, const std::string& idempotency_key) -> std::string {
    Json selection(JsonObject{{"mode", record.at("selection_mode")}});
    // The path is left out, not sent as null, when the admission has none: an automatic selection
    // goes out as {"mode":"auto"}, a file selection as
    // {"mode":"file","path":"weights/model.gguf"}.
    if (!record.at("selection_path").is_null()) selection["path"] = record.at("selection_path");
    const Json command(JsonObject{
        {"source", Json(JsonObject{{"provider", Json("huggingface")},
                                   {"repository", record.at("repository")},
                                   {"requested_revision", record.at("requested_revision")},
                                   {"selection", std::move(selection)}})},
        {"mode", Json("auto")},
        {"target", Json("model")}});
    const Record pull = razod::razod_pull_command().validate(command);
    const Record download = context.state.razod->start_download(pull, idempotency_key);
    // The wish travels with the download until its models are published, or until it fails.
    (void)context.download_residency->remember(download.text("id"),
                                               record.at("residency").as_string());
    // The manager stores this id as download_id, and a non-null value there is what stops a second
    // start. An exception before this point leaves it null, even if the agent has already accepted
    // the pull.
    return download.text("id");
  };
}

void add_managed_model_admission_routes(AppContext& context, RouteSet& routes) {
  base::http::Route list =
      route("GET", "/api/v1/network/models/admissions", 200, "managed_model_admissions");
  list.json = [&context](Call&) {
    const auto& manager = context.state.managed_model_admissions;
    // Without a manager the list is empty with status 200, whereas the POST route below answers
    // 503.
    if (manager == nullptr) return admission_list(Json::array());
    try {
      return admission_list(Json(manager->store().records()));
    } catch (const ManagedModelAdmissionError&) {
      refuse_nested(503, "managed_model_admissions_unavailable");
    }
  };
  routes["managed_model_admissions"] = std::move(list);

  base::http::Route admit =
      route("POST", "/api/v1/network/models/admissions", 202, "create_managed_model_admission");
  admit.params = {admission_key_header()};
  admit.body = base::http::BodyKind::Model;
  // The handler reads the repository, revision, residency and selection from this model but not a
  // target: the starter always asks for "model".
  admit.model = &razod_download_request();
  admit.json = [&context](Call& call) -> Json {
    const auto& manager = context.state.managed_model_admissions;
    if (manager == nullptr) throw HttpError(503, Json("managed_model_admissions_unavailable"));
    const Record& request = *call.body;
    try {
      // The record comes back after the first start attempt, so a ready admission can already
      // carry its download_id. A failed start still answers 202, with a null download_id.
      return manager->enqueue(request.text("repository"), request.text("revision"),
                              request.text("residency"), request.text("selection_mode"),
                              request.optional_text("selection_path"),
                              call.params.text("Idempotency-Key"));
    } catch (const ManagedModelAdmissionError&) {
      // Nothing is returned after this call, so it has to leave by throwing. Other exception types
      // pass through uncaught here.
      refuse_nested(503, "managed_model_admissions_unavailable");
    }
  };
  routes["create_managed_model_admission"] = std::move(admit);
}

}  // namespace vellox::console::app
