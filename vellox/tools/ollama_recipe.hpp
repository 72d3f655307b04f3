// The serving recipe of an Ollama model: how the local server serves it (template, system
// prompt, license, parameters, seeded messages, capabilities, details) and which GGUF file it is
// built from, captured from the server's show reply so that the model can be re-created exactly
// once its weights come back from an archive. Nothing here talks to the server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vellox::ollama_recipe {

inline constexpr std::string_view RECIPE_FORMAT = "vellox-ollama-recipe";
inline constexpr int RECIPE_VERSION = 1;
inline constexpr std::size_t MAX_RECIPE_TEXT_BYTES = 4194304;

// Words of one line as a shell reads them. `posix`: quotes are removed and backslashes escape;
// otherwise a word that opens with a quote runs to the same quote, both kept. With `comments`, an
// unquoted "#" ends the line. Nothing when a quote (or, in POSIX mode, an escape) is left open.
std::optional<std::vector<std::string>> split_shell_words(std::string_view line, bool comments,
                                                          bool posix);

// The lines of a text split at every line boundary (LF, CR, CRLF, VT, FF, U+001C..U+001E, U+0085,
// U+2028, U+2029), and the text without the white space at both ends.
std::vector<std::string_view> text_lines(std::string_view text);
std::string_view trim_text(std::string_view text);

struct SourceFacts {
  std::optional<std::string> sha256 = std::nullopt;
  std::optional<std::int64_t> bytes = std::nullopt;
  std::optional<std::string> filename = std::nullopt;
};

// A new "vellox-ollama-recipe" document, version 1, from the show reply of model `name`.
// Throws VelloxError when the reply or the facts are malformed.
base::JsonObject recipe_from_show(std::string_view name, const base::JsonObject& show,
                                  std::string_view runtime_version, const SourceFacts& source = {});
// Throws VelloxError on the first broken rule.
void validate_recipe(const base::Json& recipe);
// SHA-256 of the recipe's canonical JSON; and of the five members that decide how the model
// answers (template, system, license, parameters, messages), absent ones as null.
std::string recipe_sha256(const base::Json& recipe);
std::string recipe_behavior_sha256(const base::Json& recipe);

// The local file that the show reply's first FROM line names, as written (tilde expanded), when
// it is absolute, not itself a link, and resolves to a regular file.
std::optional<std::filesystem::path> source_path_from_show(const base::JsonObject& show);
// The 64 digits of the blob file ("sha256-<hex>") the first FROM line names.
std::optional<std::string> source_blob_digest_from_show(const base::JsonObject& show);
// "adapter" and/or "projector" when the modelfile uses them: a recipe cannot replay those.
std::vector<std::string> unsupported_recipe_directives(const base::JsonObject& show);
// The body of the create request that replays `recipe` on top of the blob `blob_digest`
// ("sha256:<hex>") already uploaded.
base::JsonObject recipe_create_payload(const base::Json& recipe, std::string_view blob_digest);

}  // namespace vellox::ollama_recipe
