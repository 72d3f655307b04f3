// The OpenCode routes: what the service finds of the OpenCode coding agent on this machine, and
// the activation of one version of a managed family archive in OpenCode through one of its LM
// Studio providers. The activation only checks the request against the current state and queues a
// job; the worker activates the archive and registers the model.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/json_file.hpp"
#include "base/model.hpp"
#include "base/text.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/app/route_support.hpp"
#include "vellox/console/app/storage.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/tools/opencode_integration/opencode_integration.hpp"

namespace vellox::console::app {
namespace {

using base::Json;
using base::JsonObject;
using base::member_or_null;
using base::http::Call;

constexpr std::size_t MAX_SEGMENT_LENGTH = 72;

bool is_true(const Json& value) { return value.is_bool() && value.as_bool(); }

bool segment_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool is_separator(char c) { return c == '-' || c == '.' || c == '_'; }

// A label that is not text is shown by its JSON form.
std::string label_text(const Json& name) {
  return name.is_string() ? name.as_string() : base::write_json(name);
}

Json opencode_integration() { return opencode_integration::discover_opencode(); }

}  // namespace

std::string opencode_label_segment(std::string_view label) {
  const std::string lowered = base::unicode_lower(label);
  // Every byte of a character beyond ASCII is outside the kept set, so runs of bytes and runs of
  // characters give the same result.
  std::string replaced;
  replaced.reserve(lowered.size());
  bool in_run = false;
  for (const char c : lowered) {
    if (segment_character(c)) {
      replaced.push_back(c);
      in_run = false;
    } else if (!in_run) {
      replaced.push_back('-');
      in_run = true;
    }
  }
  std::size_t begin = 0;
  std::size_t end = replaced.size();
  while (begin < end && is_separator(replaced[begin])) ++begin;
  while (end > begin && is_separator(replaced[end - 1])) --end;
  return replaced.substr(begin, std::min(end - begin, MAX_SEGMENT_LENGTH));
}

Json queue_opencode_activation(const jobs::JobRepository& jobs, const std::optional<Json>& detail,
                               const std::function<Json()>& discover,
                               const OpenCodeActivation& request) {
  if (!detail || member_or_null(*detail, "management") != Json("runtime_archive")) {
    refuse(404, "family_not_found");
  }
  const Json* version = nullptr;
  const Json& artifacts = member_or_null(*detail, "artifacts");
  if (artifacts.is_array()) {
    for (const Json& artifact : artifacts.as_array()) {
      if (member_or_null(artifact, "id") == Json(request.version_id)) {
        version = &artifact;
        break;
      }
    }
  }
  const Json& family_managed = member_or_null(*detail, "managed");
  const Json& version_managed = version != nullptr ? member_or_null(*version, "managed") : Json();
  if (version == nullptr || !family_managed.is_object() || !version_managed.is_object() ||
      !is_true(member_or_null(version_managed, "actions_supported"))) {
    refuse(409, "version_runtime_action_unavailable");
  }

  const Json discovery = discover();
  if (!is_true(member_or_null(member_or_null(discovery, "executable"), "available"))) {
    refuse(409, "opencode_executable_unavailable");
  }
  const Json* provider = nullptr;
  const Json& providers = member_or_null(discovery, "providers");
  if (providers.is_array()) {
    for (const Json& candidate : providers.as_array()) {
      if (member_or_null(candidate, "id") == Json(request.provider_id)) {
        provider = &candidate;
        break;
      }
    }
  }
  if (provider == nullptr || !provider->is_object() ||
      member_or_null(*provider, "backend") != Json("lmstudio") ||
      !is_true(member_or_null(*provider, "enabled"))) {
    refuse(409, "opencode_provider_unavailable");
  }

  const std::string label = label_text(member_or_null(*version, "name"));
  const std::string segment = opencode_label_segment(label);
  jobs::EnqueueRequest job;
  job.operation = "opencode_activate";
  job.artifact_id = "opencode:" + request.family_id + ":" + request.version_id;
  job.idempotency_key = request.idempotency_key;
  job.parameters = JsonObject{
      {"archive", member_or_null(family_managed, "archive")},
      {"label", Json(label)},
      {"format", member_or_null(family_managed, "format")},
      {"codec", member_or_null(family_managed, "codec")},
      {"user_repo", Json("vellox/" + (segment.empty() ? std::string("model") : segment))},
      {"provider_id", Json(request.provider_id)},
      {"family_id", Json(request.family_id)},
      {"version_id", Json(request.version_id)},
  };
  const Json& logical_bytes = member_or_null(*version, "logical_bytes");
  job.total_bytes = logical_bytes.is_null() ? 0 : integer_value(logical_bytes);
  // The queue's other refusals answer as the family deletion answers them.
  return queue_job(jobs, job);
}

void add_opencode_routes(AppContext& context, RouteSet& routes) {
  {
    base::http::Route declared =
        route("GET", "/api/v1/integrations/opencode", 200, "opencode_integration");
    declared.json = [](Call&) { return opencode_integration(); };
    routes["opencode_integration"] = std::move(declared);
  }
  {
    base::http::Route declared =
        route("POST", "/api/v1/integrations/opencode/activate", 202, "activate_in_opencode");
    declared.params = {idempotency_key_header()};
    declared.body = base::http::BodyKind::Model;
    declared.model = &open_code_activate_request();
    declared.json = [&context](Call& call) {
      // Managed families only: the catalog index is not consulted, so not refreshed.
      const base::model::Record& body = *call.body;
      const OpenCodeActivation request{
          .family_id = body.text("family_id"),
          .version_id = body.text("version_id"),
          .provider_id = body.text("provider_id"),
          .idempotency_key = call.params.text(IDEMPOTENCY_KEY),
      };
      return queue_opencode_activation(*context.state.jobs,
                                       managed_family_detail(context, request.family_id),
                                       opencode_integration, request);
    };
    routes["activate_in_opencode"] = std::move(declared);
  }
}

}  // namespace vellox::console::app
