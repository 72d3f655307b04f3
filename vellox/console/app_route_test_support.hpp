// What the console route tests of jobs, artifacts, imports, storage and families share: the
// idempotency header, the refusal code of an answer and harness options that keep the managed
// family folders in the state folder.
#pragma once

#include <optional>
#include <string>

#include "base/http_client.hpp"
#include "vellox/console/app_test_support.hpp"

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

}  // namespace vellox::console::app::testing
