/*
 * Builds the prompt envelope for a capsule that uses its embedded chat template, and gives that
 * envelope a digest. Compilation checks the registration first, then the trial profile, the user
 * text and the output reserve band, and throws a contract error at the first failure, so an
 * envelope is returned only when all checks pass. The digest is taken over the canonical JSON of
 * the whole envelope.
 */
#include "vellox/inference/dialogue.hpp"

#include <algorithm>

#include "vellox/archive/format.hpp"
#include "vellox/inference/contracts.hpp"
#include "vellox/inference/planning.hpp"

namespace vellox::inference::dialogue {

using base::Json;
using base::JsonObject;
using contracts::InferenceContractError;

// Whatever is added or changed here also changes logical_sha256, since that hashes this object.
// The stop policy and response parser are constants, not fields of the envelope.
Json PromptEnvelopeV0::to_dict() const {
  return JsonObject{
      {"format", "vellox-prompt-envelope"},
      {"version", 0},
      {"profile", profile},
      {"template",
       JsonObject{
           {"source", "gguf-embedded"}, {"sha256", template_sha256}, {"text", template_text}}},
      {"messages", base::JsonArray{JsonObject{{"role", "user"}, {"content", user_text}}}},
      {"add_generation_prompt", true},
      {"output_reserve", JsonObject{{"band", output_reserve_band}}},
      {"sampling", JsonObject{{"policy_id", sampling_policy}}},
      {"stop", JsonObject{{"policy_id", STOP_POLICY}}},
      {"response_parser", RESPONSE_PARSER}};
}

std::string PromptEnvelopeV0::logical_sha256() const {
  return format::sha256_bytes(format::canonical_json(to_dict()));
}

PromptEnvelopeV0 compile_stock_prompt(const capsules::RegisteredTextCapsule& registration,
                                      const Json& user_text, const std::string& trial_profile,
                                      StockPromptOptions options) {
  if (registration.capsule.dialogue_profile != capsules::STOCK_DIALOGUE_PROFILE) {
    throw InferenceContractError("capsule does not use the stock GGUF dialogue profile");
  }
  if (!registration.dialogue_template || !registration.dialogue_template_sha256) {
    throw InferenceContractError("capsule has no accepted embedded GGUF chat template");
  }
  const std::string template_text =
      capsules::validate_dialogue_template(Json(*registration.dialogue_template));
  // Hashes the validated text again, so a template that no longer matches its registered digest is
  // refused before it reaches an envelope.
  if (format::sha256_bytes(template_text) != *registration.dialogue_template_sha256) {
    throw InferenceContractError("capsule chat template identity changed");
  }
  std::string sampling_policy;
  if (trial_profile == "explore") {
    sampling_policy = "stock-explore-v0";
  } else if (trial_profile == "reproducible") {
    sampling_policy = "stock-reproducible-v0";
  } else {
    throw InferenceContractError("unsupported dialogue trial profile");
  }
  // The type is tested first, so the text is read only from a string. Empty text and text with a
  // NUL are refused.
  if (!user_text.is_string() || user_text.as_string_view().empty() ||
      user_text.as_string_view().find('\0') != std::string_view::npos) {
    throw InferenceContractError("prompt text is missing or invalid");
  }
  // The band is matched by name against the planning table; its value is not used here.
  const bool known_band = std::any_of(
      std::begin(planning::OUTPUT_RESERVE_BANDS), std::end(planning::OUTPUT_RESERVE_BANDS),
      [&](const auto& band) { return band.first == options.output_reserve_band; });
  if (!known_band) throw InferenceContractError("prompt output reserve band is unsupported");
  // Initialised by position, so the order must follow the struct's fields; two swapped strings
  // would still compile.
  return {std::string(capsules::STOCK_DIALOGUE_PROFILE),
          template_text,
          *registration.dialogue_template_sha256,
          user_text.as_string(),
          std::move(sampling_policy),
          std::move(options.output_reserve_band)};
}

}  // namespace vellox::inference::dialogue
