// What the console route tests of jobs, artifacts, imports, storage and families share: the
// idempotency header, the refusal code of an answer, harness options that keep the managed family
// folders in the state folder, a job queued straight in the queue and the member names of an
// object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/testing/app_test_support.hpp"

namespace vellox::console::app::testing {

inline base::http_client::Headers key(const std::string& value) {
  return {{"Idempotency-Key", value}};
}

// The "detail" code of a refusal.
inline std::string detail(const HttpAnswer& answer) {
  return answer.json().at("detail").as_string();
}

// The family folders follow their settings; these options keep them in the state folder.
inline AppHarnessOptions plain_options() {
  return {.environment = {{"VELLOX_GGUF_FAMILY_ROOT", std::nullopt},
                          {"VELLOX_MODEL_CACHE", std::nullopt},
                          {"VELLOX_RETIREMENT_RECEIPTS", std::nullopt},
                          {"VELLOX_RAZOD_MODEL_ROOT", std::nullopt}}};
}

// Queues a job straight in the console's queue, as another route would.
inline base::Json queue_job(AppHarness& harness, const std::string& operation,
                            const std::string& artifact_id, const std::string& key) {
  jobs::EnqueueRequest request;
  request.operation = operation;
  request.artifact_id = artifact_id;
  request.idempotency_key = key;
  return harness.state().jobs->enqueue(request).job;
}

// The member names of an object, in order.
inline std::vector<std::string> keys_of(const base::Json& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.as_object()) keys.emplace_back(member.key);
  return keys;
}

}  // namespace vellox::console::app::testing
