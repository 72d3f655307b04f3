// The ComfyUI integration router: two reads answered at once, five routes that each queue one job.
#include <stdexcept>

#include "base/model.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/diffusion_api.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"

namespace vellox::console::diffusion_api {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

namespace {

// Every route path is appended to this, so the read declared with an empty path is served at the
// prefix itself.
constexpr std::string_view PREFIX = "/api/v1/integrations/comfyui";

// Builds the body model once, on the first call, and keeps it for the life of the program. The
// load route stores its address, so the object must outlive the router; a model returned by value
// would leave that pointer dangling.
const base::model::Model& load_request() {
  using namespace base::model;
  static const Model model =
      Model("LoadRequest")
          .field("lease", text().pattern("[0-9a-f]{32}"))
          .field("workflow", object())
          .after("bounded_workflow", [](const Record& record) {
            // The size is taken from the canonical form that is also hashed in enqueue, not from
            // the bytes received, so the client's own spacing does not decide the result. A
            // workflow of exactly 524288 bytes passes and one of 524289 is refused.
            if (format::canonical_json(record.get("workflow")).size() > MAX_WORKFLOW_BYTES) {
              throw RuleError("ComfyUI workflow exceeds the safety limit");
            }
          });
  return model;
}

// Holds the release body in a static for the same reason as load_request: the route keeps a
// pointer to it.
const base::model::Model& release_request() {
  using namespace base::model;
  static const Model model = Model("ReleaseRequest").field("lease", text().pattern("[0-9a-f]{32}"));
  return model;
}

// Joins the prefix and the route's own path; status is the code for a successful answer, 200 for
// the reads and 202 for the queued jobs.
base::http::Route route(std::string method, std::string_view path, int status,
                        std::string handler) {
  base::http::Route declared;
  declared.method = std::move(method);
  declared.path = std::string(PREFIX) + std::string(path);
  declared.status = status;
  declared.summary = std::move(handler);
  return declared;
}

// Makes the key a declared header parameter, so a request without it, or with one of 201
// characters, is answered 422 before a handler runs.
base::http::Param idempotency_key() {
  return base::http::header_param("Idempotency-Key",
                                  base::model::text().min_length(1).max_length(200));
}

// Must be called from inside a catch block: the exception being handled is nested in the
// HttpError, so the client sees only the code while the cause stays attached. Being noreturn, it
// lets the catch branches of inventory and enqueue end without a return value.
[[noreturn]] void refuse_nested(int status, const char* code) {
  std::throw_with_nested(base::http::HttpError(status, Json(code)));
}

// One const instance is held by all the route handlers together. The jobs pointer may be null,
// which enqueue checks before using it.
struct Shared {
  diffusion_runtime::DiffusionRuntimeManager manager;
  std::shared_ptr<jobs::JobRepository> jobs;
};

// Combines two reads of the manager into one document. A VelloxError from either turns the whole
// answer into a 409, so a client never gets an inventory without its registrations.
Json inventory(const Shared& shared) {
  try {
    Json document = shared.manager.inventory();
    const Json registry = shared.manager.registry();
    JsonArray registrations;
    // The registry holds its registrations as an object; the answer lists the values alone, in the
    // object's iteration order, and an empty object becomes an empty array.
    for (const auto& member : registry.at("registrations").as_object()) {
      registrations.push_back(member.value);
    }
    document.as_object().insert_or_assign("registrations", Json(std::move(registrations)));
    return document;
  } catch (const errors::VelloxError&) {
    refuse_nested(409, "comfyui_inventory_unavailable");
  }
}

Json enqueue(const Shared& shared, std::string operation, JsonObject parameters,
             const std::string& key) {
  // Without a repository the reads still work, while each job route answers 422.
  if (shared.jobs == nullptr) throw base::http::HttpError(422, Json("invalid_job"));
  jobs::EnqueueRequest request;
  request.operation = std::move(operation);
  // Hashes the parameters before they are moved into the request below; after the move there would
  // be nothing dependable left to hash. The operation is not part of the hash, so acquire and
  // evict of one registration share an artifact_id.
  request.artifact_id = "comfyui:" + format::sha256_bytes(format::canonical_json(Json(parameters)));
  request.idempotency_key = key;
  request.parameters = std::move(parameters);
  request.total_bytes = 0;
  try {
    // Repeating a key with the same content returns the job already queued; different content
    // under that key raises the conflict handled below.
    return shared.jobs->enqueue(request).job;
  } catch (const jobs::JobConflictError&) {
    refuse_nested(409, "idempotency_conflict");
  } catch (const std::invalid_argument&) {
    refuse_nested(422, "invalid_job");
  }
}

bool lower_hex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

base::http::Router build_diffusion_router(const fs::path& state_root, const fs::path& catalog_path,
                                          std::shared_ptr<jobs::JobRepository> jobs) {
  // Each handler captures this pointer by value, so the manager and the repository live as long as
  // any handler, well after this function has returned.
  auto shared = std::make_shared<const Shared>(Shared{
      diffusion_runtime::DiffusionRuntimeManager(state_root, catalog_path), std::move(jobs)});
  base::http::Router router;
  for (const auto& [method, handler] :
       {std::pair<const char*, const char*>{"GET", "integration"}, {"POST", "scan"}}) {
    // The method is a C string here, so one side is made a std::string to compare the text and not
    // the addresses. GET gets the bare prefix and POST gets "/scan"; both then run the same
    // inventory read.
    base::http::Route read =
        route(method, method == std::string("GET") ? "" : "/scan", 200, handler);
    read.json = [shared](base::http::Call&) { return inventory(*shared); };
    router.add(std::move(read));
  }

  base::http::Route acquire = route("POST", "/models/{registration_id}/acquire", 202, "acquire");
  acquire.params = {base::http::path_param("registration_id"), idempotency_key()};
  acquire.json = [shared](base::http::Call& call) {
    const std::string& id = call.params.text("registration_id");
    // Checked before anything is queued: 63 digits, or 64 with an uppercase letter, give 422 and
    // leave no job behind.
    if (!lower_hex64(id)) throw base::http::HttpError(422, Json("invalid_registration"));
    return enqueue(*shared, "comfyui_acquire", JsonObject{{"registration_id", Json(id)}},
                   call.params.text("Idempotency-Key"));
  };
  router.add(std::move(acquire));

  base::http::Route load = route("POST", "/models/{registration_id}/load", 202, "load");
  load.params = {base::http::path_param("registration_id"), idempotency_key()};
  load.body = base::http::BodyKind::Model;
  // The handler below reads call.body without checking it, which relies on the body kind and model
  // being set here.
  load.model = &load_request();
  load.json = [shared](base::http::Call& call) {
    // Lease and workflow are both part of the hashed parameters, so changing either gives a
    // different artifact_id.
    return enqueue(*shared, "comfyui_load",
                   JsonObject{{"registration_id", Json(call.params.text("registration_id"))},
                              {"lease", Json(call.body->text("lease"))},
                              {"workflow", call.body->get("workflow")}},
                   call.params.text("Idempotency-Key"));
  };
  router.add(std::move(load));

  base::http::Route release = route("POST", "/models/{registration_id}/release", 202, "release");
  release.params = {base::http::path_param("registration_id"), idempotency_key()};
  release.body = base::http::BodyKind::Model;
  release.model = &release_request();
  release.json = [shared](base::http::Call& call) {
    return enqueue(*shared, "comfyui_release",
                   JsonObject{{"registration_id", Json(call.params.text("registration_id"))},
                              {"lease", Json(call.body->text("lease"))}},
                   call.params.text("Idempotency-Key"));
  };
  router.add(std::move(release));

  base::http::Route evict = route("POST", "/models/{registration_id}/evict", 202, "evict");
  evict.params = {base::http::path_param("registration_id"), idempotency_key()};
  evict.json = [shared](base::http::Call& call) {
    return enqueue(*shared, "comfyui_evict",
                   JsonObject{{"registration_id", Json(call.params.text("registration_id"))}},
                   call.params.text("Idempotency-Key"));
  };
  router.add(std::move(evict));

  base::http::Route recover = route("POST", "/recover", 202, "recover");
  recover.params = {idempotency_key()};
  recover.json = [shared](base::http::Call& call) {
    // There is no registration to name, so the parameters are an empty object and every recover
    // job has the same artifact_id; the key alone tells two requests apart.
    return enqueue(*shared, "comfyui_recover", JsonObject{}, call.params.text("Idempotency-Key"));
  };
  router.add(std::move(recover));
  return router;
}

}  // namespace vellox::console::diffusion_api
