// The prompt envelope: what the worker receives instead of a rendered prompt (the model's own
// chat template with its digest, the user's text as one user message, and the generation
// policies), and its compilation from a registered capsule.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox/inference/capsules.hpp"

namespace vellox::inference::dialogue {

inline constexpr std::string_view DEFAULT_OUTPUT_RESERVE_BAND = "interactive-medium-v0";
inline constexpr std::string_view RESPONSE_PARSER = "plain-text-v0";
inline constexpr std::string_view STOP_POLICY = "model-eog-v0";

struct PromptEnvelopeV0 {
  std::string profile;
  std::string template_text;  // the chat template as embedded in the model
  std::string template_sha256;
  std::string user_text;
  std::string sampling_policy;
  std::string output_reserve_band;

  base::Json to_dict() const;
  std::string logical_sha256() const;
  friend bool operator==(const PromptEnvelopeV0&, const PromptEnvelopeV0&) = default;
};

struct StockPromptOptions {
  std::string output_reserve_band = std::string(DEFAULT_OUTPUT_RESERVE_BAND);
};

PromptEnvelopeV0 compile_stock_prompt(const capsules::RegisteredTextCapsule& registration,
                                      const base::Json& user_text, const std::string& trial_profile,
                                      StockPromptOptions options = {});

}  // namespace vellox::inference::dialogue
