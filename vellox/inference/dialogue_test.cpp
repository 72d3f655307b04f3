/*
 * Pins down the JSON document that a compiled prompt envelope yields and the refusals raised by
 * compile_stock_prompt. Both tests start from one well-formed registration: the first compares the
 * whole serialized text and shows that the digest follows the inputs, the second spoils the inputs
 * case by case and compares the error text. No model or worker is involved, since the template is
 * a literal and its digest is computed on the spot.
 */
#include "vellox/inference/dialogue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vellox/archive/format.hpp"

namespace vellox::inference::dialogue {
namespace {

using base::Json;

// Builds a new record on every call, so a case may alter its copy freely. The digest is computed
// from the template, so the two agree until a case changes one of them.
capsules::RegisteredTextCapsule registration() {
  capsules::RegisteredTextCapsule record;
  record.capsule.dialogue_profile = "stock-gguf-v0";
  record.dialogue_template = "{% for m in messages %}{{ m.content }}{% endfor %}";
  record.dialogue_template_sha256 = format::sha256_bytes(*record.dialogue_template);
  return record;
}

// Only contract errors become text; an exception of another type leaves the helper and fails the
// test.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const contracts::InferenceContractError& error) {
    return error.what();
  }
  return "<accepted>";
}

// The user text is a single space, which shows that whitespace alone is accepted and kept
// untrimmed.
TEST(PromptEnvelopes, DocumentAndDigest) {
  const PromptEnvelopeV0 envelope = compile_stock_prompt(registration(), Json(" "), "explore");
  const std::string sha = *registration().dialogue_template_sha256;
  EXPECT_EQ(vellox::format::canonical_json(envelope.to_dict()),
            R"({"add_generation_prompt":true,"format":"vellox-prompt-envelope",)"
            R"("messages":[{"content":" ","role":"user"}],)"
            R"("output_reserve":{"band":"interactive-medium-v0"},"profile":"stock-gguf-v0",)"
            R"("response_parser":"plain-text-v0","sampling":{"policy_id":"stock-explore-v0"},)"
            R"("stop":{"policy_id":"model-eog-v0"},"template":{"sha256":")" +
                sha +
                R"(","source":"gguf-embedded","text":"{% for m in messages %}{{ m.content }})"
                R"({% endfor %}"},"version":0})"
                "\n");
  EXPECT_EQ(envelope.logical_sha256(),
            compile_stock_prompt(registration(), Json(" "), "explore").logical_sha256());
  // Each variant differs from the first envelope in one input: the text, the trial profile or the
  // reserve band.
  for (const PromptEnvelopeV0& other :
       {compile_stock_prompt(registration(), Json("x"), "explore"),
        compile_stock_prompt(registration(), Json(" "), "reproducible"),
        compile_stock_prompt(registration(), Json(" "), "explore",
                             {.output_reserve_band = "rolling-text-16k-v1"})}) {
    EXPECT_NE(other.logical_sha256(), envelope.logical_sha256());
  }
  EXPECT_EQ(compile_stock_prompt(registration(), Json(" "), "reproducible").sampling_policy,
            "stock-reproducible-v0");
}

// Some cases break several rules at once to fix the order of the checks. The first also has an
// empty text and an unknown trial profile, yet the dialogue profile is reported; "Explore" with an
// empty text reports the trial profile, not the text.
TEST(PromptEnvelopes, RefusalsInOrder) {
  struct Case {
    std::function<void(capsules::RegisteredTextCapsule&)> change;
    Json text;
    std::string profile;
    std::string band;
    std::string expected;
  };
  const auto keep = [](capsules::RegisteredTextCapsule&) {};
  const std::string medium = "interactive-medium-v0";
  const Case cases[] = {
      {[](auto& r) { r.capsule.dialogue_profile = "other"; }, Json(""), "x", medium,
       "capsule does not use the stock GGUF dialogue profile"},
      {[](auto& r) { r.dialogue_template_sha256.reset(); }, Json("t"), "explore", medium,
       "capsule has no accepted embedded GGUF chat template"},
      {[](auto& r) { r.dialogue_template.reset(); }, Json("t"), "explore", medium,
       "capsule has no accepted embedded GGUF chat template"},
      {[](auto& r) { r.dialogue_template = ""; }, Json("t"), "explore", medium,
       "GGUF chat template is missing or invalid"},
      {[](auto& r) {
         // The digest in capitals is refused: it is compared as text, not as a number.
         for (char& c : *r.dialogue_template_sha256) c = static_cast<char>(std::toupper(c));
       },
       Json("t"), "explore", medium, "capsule chat template identity changed"},
      {keep, Json(""), "Explore", medium, "unsupported dialogue trial profile"},
      {keep, Json("t"), "", medium, "unsupported dialogue trial profile"},
      {keep, Json(""), "explore", medium, "prompt text is missing or invalid"},
      {keep, Json(std::string("a\0b", 3)), "explore", medium, "prompt text is missing or invalid"},
      {keep, Json(3), "explore", medium, "prompt text is missing or invalid"},
      {keep, Json("t"), "explore", "huge-v9", "prompt output reserve band is unsupported"},
  };
  for (const Case& c : cases) {
    capsules::RegisteredTextCapsule record = registration();
    c.change(record);
    EXPECT_EQ(failure([&] {
                compile_stock_prompt(record, c.text, c.profile, {.output_reserve_band = c.band});
              }),
              c.expected);
  }
}

}  // namespace
}  // namespace vellox::inference::dialogue
