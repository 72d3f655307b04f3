// Artifact routes of the console application: one artifact of the catalog mirror, its files and
// its tensors, and the four jobs that work on one artifact (verify, restore, export, tensor
// extraction), queued through `enqueue`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/app/route_support.hpp"
#include "vellox/console/repository.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::http::Call;
using base::http::HttpError;

// Marked noreturn, so a handler may dereference its optional right after the check that calls
// this. The detail text reaches the client as {"detail":"artifact_not_found"}.
[[noreturn]] void artifact_not_found() { throw HttpError(404, Json("artifact_not_found")); }

// {"artifact_id", "count", <key>}: every entry in one piece, no paging.
Json listing(const std::string& artifact_id, const char* key, base::JsonArray entries) {
  base::JsonObject answer;
  answer.insert_or_assign("artifact_id", Json(artifact_id));
  // Taken before the next statement moves the entries away; after that move the size would no
  // longer be that of the list.
  answer.insert_or_assign("count", Json(static_cast<std::int64_t>(entries.size())));
  answer.insert_or_assign(key, Json(std::move(entries)));
  return Json(std::move(answer));
}

}  // namespace

// Each route is built whole and then moved into `routes` under its handler name, so a later route
// stored under the same name would replace the earlier one.
void add_artifact_routes(AppContext& context, RouteSet& routes) {
  using base::http::path_param;
  // The handlers copy this pointer, not the context, so the context must outlive every call to
  // these routes.
  AppContext* shared = &context;

  base::http::Route read = route("GET", "/api/v1/artifacts/{artifact_id}", 200, "artifact");
  read.params = {path_param("artifact_id")};
  read.json = [shared](Call& call) {
    std::optional<Json> artifact = shared->repository->artifact(call.params.text("artifact_id"));
    if (!artifact) artifact_not_found();
    return std::move(*artifact);
  };
  routes["artifact"] = std::move(read);

  base::http::Route files = route("GET", "/api/v1/artifacts/{artifact_id}/files", 200, "files");
  files.params = {path_param("artifact_id")};
  files.json = [shared](Call& call) {
    const std::string& artifact_id = call.params.text("artifact_id");
    std::optional<base::JsonArray> entries = shared->repository->files(artifact_id);
    // An empty optional is the unknown artifact and gives 404. A list that is present but empty
    // still answers 200, with count 0.
    if (!entries) artifact_not_found();
    return listing(artifact_id, "files", std::move(*entries));
  };
  routes["files"] = std::move(files);

  base::http::Route tensors =
      route("GET", "/api/v1/artifacts/{artifact_id}/tensors", 200, "tensors");
  tensors.params = {path_param("artifact_id")};
  tensors.json = [shared](Call& call) {
    const std::string& artifact_id = call.params.text("artifact_id");
    std::optional<base::JsonArray> entries = shared->repository->tensors(artifact_id);
    if (!entries) artifact_not_found();
    return listing(artifact_id, "tensors", std::move(*entries));
  };
  routes["tensors"] = std::move(tensors);

  // The four artifact jobs.
  struct JobRoute {
    // `handler` is the route's name and its key in `routes`, `verb` the last path segment,
    // `operation` the name stored in the job. Extraction spells the last two differently:
    // "extract-tensor" in the path, "extract_tensor" in the job.
    const char* handler;
    const char* verb;
    const char* operation;
  };
  const JobRoute jobs[] = {{"verify_artifact", "verify", "verify"},
                           {"restore_artifact", "restore", "restore"},
                           {"export_artifact", "export", "export"},
                           {"extract_artifact_tensor", "extract-tensor", "extract_tensor"}};
  for (const JobRoute& job : jobs) {
    base::http::Route queue =
        route("POST", std::string("/api/v1/artifacts/{artifact_id}/") + job.verb, 202, job.handler);
    queue.params = {path_param("artifact_id"), idempotency_key_header()};
    // The string_view makes this a comparison of text; two plain char pointers would be compared
    // by address.
    const bool extract = std::string_view(job.operation) == "extract_tensor";
    if (extract) {
      queue.body = base::http::BodyKind::Model;
      queue.model = &extract_tensor_request();
    }
    // The handler outlives the local table, so it captures copies of the operation and the flag,
    // never a reference to `job`.
    const std::string operation = job.operation;
    queue.json = [shared, operation, extract](Call& call) {
      EnqueueArgs args;
      args.operation = operation;
      args.artifact_id = call.params.text("artifact_id");
      args.idempotency_key = call.params.text(IDEMPOTENCY_KEY);
      // The other three jobs leave the parameters at their default, which shows up in the queued
      // job as an empty object.
      if (extract) {
        // An absent "file" is stored as null, so a repeat with an explicit file is another job.
        base::JsonObject parameters;
        parameters.insert_or_assign("name", call.body->get("name"));
        parameters.insert_or_assign("file", call.body->get("file"));
        args.parameters = Json(std::move(parameters));
      }
      // An unknown artifact (404) and a key already used for a different request (409) are refused
      // in here, so the handler does no lookup of its own.
      return enqueue(*shared, args);
    };
    routes[job.handler] = std::move(queue);
  }
}

}  // namespace vellox::console::app
