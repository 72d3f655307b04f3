// One small registered text model for the tests of the supervisor and the routes over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/bytes.hpp"
#include "base/testing/files.hpp"
#include "vellox/inference/capsules.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::inference::testing {

// "<root>/models/tiny-Q8_0.gguf": a llama GGUF with a context of 4096 and a chat template,
// registered from the approved root "<root>/models" as LM Studio's "pub/tiny", named "Tiny".
inline capsules::RegisteredTextCapsule tiny_registered_model(const std::filesystem::path& root) {
  base::testing::make_dir(root / "models");
  const std::filesystem::path model = root / "models" / "tiny-Q8_0.gguf";
  base::testing::write_file(model, vellox::testing::gguf_model_file(
                                       {{"general.architecture", std::string("llama")},
                                        {"llama.context_length", std::uint32_t{4096}},
                                        {"tokenizer.chat_template", std::string("{{ messages }}")}},
                                       {{"w", 8, 32, base::Bytes(34, 3)}}));
  return capsules::detail::register_bundle({model}, {.approved_root = root / "models",
                                                     .display_name = "Tiny",
                                                     .source_class = "lmstudio",
                                                     .source_identity = "pub/tiny"});
}

}  // namespace vellox::inference::testing
