/*
 * Checks, without a server, how a show reply becomes a recipe, how that recipe is validated and
 * hashed, and how it turns back into a create request. The first test covers the word splitter
 * alone; the next three take the recipe through capture, refusal and digests, and the fifth
 * replays one as a payload. The last test reads modelfile text against real files and links in a
 * temporary directory. Refusals are compared by their exact message, so rewording an error breaks
 * these tests.
 */
#include "vellox/tools/ollama_recipe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::ollama_recipe {
namespace {

namespace fs = std::filesystem;

// Turns the outcome of a call into text, so that accepted and refused inputs can share one table.
// VelloxError alone is caught; another exception type escapes and fails the test.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const errors::VelloxError& error) {
    return error.what();
  }
  return "(no error)";
}

base::JsonObject reply(std::string_view json) { return base::parse_json(json).as_object(); }

TEST(ShellWords, PosixAndLiteralQuoteModes) {
  using Words = std::vector<std::string>;
  // `words` without a value means the line must be refused, which differs from an empty list of
  // words.
  struct Case {
    const char* line;
    bool comments;
    bool posix;
    std::optional<Words> words;
  };
  // In POSIX mode a backslash inside double quotes escapes a quote or a backslash but stays before
  // other characters, so `"q\"\\\n"` gives q, a quote, two backslashes and n. An empty pair of
  // quotes still counts as a word. In the other mode a closing quote ends the word, which makes
  // `rest` a word of its own, and a quote in the middle of a word is an ordinary character.
  const Case cases[] = {
      {R"(stop "<|eot_id|>")", false, true, Words{"stop", "<|eot_id|>"}},
      {R"('a'"b"c d)", false, true, Words{"abc", "d"}},
      {R"(x '' y)", false, true, Words{"x", "", "y"}},
      {R"(a\ b "q\"\\\n")", false, true, Words{"a b", "q\"\\\\n"}},
      {R"(a #b c)", true, true, Words{"a"}},
      {R"('' #x)", true, true, Words{""}},
      {R"(a #b)", false, true, Words{"a", "#b"}},
      {R"(end\)", false, true, std::nullopt},
      {R"("open)", false, true, std::nullopt},
      {R"(FROM "C:\m\sha256-x"rest)", true, false, Words{"FROM", "\"C:\\m\\sha256-x\"", "rest"}},
      {R"(a"b c)", false, false, Words{"a\"b", "c"}},
      {R"(a\ b)", false, false, Words{"a\\", "b"}},
      {R"(x #y)", true, false, Words{"x"}},
      {R"('open)", true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_shell_words(c.line, c.comments, c.posix), c.words) << c.line;
  }
}

TEST(OllamaRecipe, CapturesTheShowReply) {
  // The parameters text mixes the kinds of line the parser must tell apart: padded columns, a
  // repeated name, a name without a value, an open quote, and an integer too large for 64 bits.
  // The details hold members that must be dropped: a null, an unknown name and a nested object.
  const base::JsonObject show = reply(R"({
    "modelfile": "FROM /x",
    "template": "{{ .Prompt }}",
    "license": "MIT",
    "parameters": "num_ctx                        4096\ntemperature 0.6\nuse_mmap TRUE\nseed 1e3\nstop \"<|start|>\"\nstop \"<|eot_id|>\"\nname_only\nbroken \"open\n# comment\nnan_value nan\nbig 123456789012345678901234567890",
    "messages": [{"role": "user", "content": "hi", "extra": 1}],
    "capabilities": ["vision", "completion", "vision"],
    "details": {"format": "gguf", "family": "llama", "families": ["llama"], "parameter_size": "8B",
                "quantization_level": "Q4_0", "parent_model": null, "other": "x", "object": {}}
  })");
  // Zero is an accepted size. No filename is passed, so the recipe derives one from the model
  // name: "library/llama3:8b" becomes "library-llama3:8b.gguf", with the slash replaced because a
  // source filename may not hold a separator.
  const base::JsonObject recipe = recipe_from_show("library/llama3:8b", show, "0.6.2",
                                                   {.sha256 = std::string(64, 'a'), .bytes = 0});
  const base::Json& parameters = *recipe.find("parameters");
  EXPECT_EQ(base::write_json(parameters.at("num_ctx")), "4096");
  EXPECT_TRUE(parameters.at("temperature").is_float());
  EXPECT_EQ(parameters.at("temperature").as_float(), 0.6);
  EXPECT_EQ(parameters.at("use_mmap"), base::Json(true));
  // An exponent makes the value a float even when it is whole: 1e3 is read as 1000.0, while "4096"
  // above stays an integer.
  EXPECT_EQ(parameters.at("seed").as_float(), 1000.0);
  // A name that occurs twice collects its values into an array in the order of the lines; a name
  // seen once keeps a plain value.
  EXPECT_EQ(base::write_json(parameters.at("stop")), R"(["<|start|>","<|eot_id|>"])");
  EXPECT_EQ(parameters.find("name_only"), nullptr);
  EXPECT_EQ(parameters.find("broken"), nullptr);
  // A parameters line has no comment syntax, so "# comment" is read as a parameter named "#" with
  // the value "comment".
  EXPECT_EQ(base::write_json(parameters.at("#")), R"("comment")");
  EXPECT_TRUE(std::isnan(parameters.at("nan_value").as_float()));
  // Compared as text because the number does not fit in 64 bits; its digits must come through
  // without rounding.
  EXPECT_EQ(parameters.at("big").integer_text(), "123456789012345678901234567890");
  // The parameters were checked one by one above, so they are removed from a copy; erasing them
  // from `recipe` itself would leave the reference `parameters` dangling.
  base::JsonObject rest = recipe;
  rest.erase("parameters");
  // Capabilities come out sorted and without duplicates, the absent system prompt is written as
  // null, and an unknown member of a message ("extra") is kept although unknown details are not.
  // Canonical text has sorted keys and ends with a newline.
  EXPECT_EQ(
      format::canonical_json(base::Json(rest)),
      R"({"capabilities":["completion","vision"],)"
      R"("details":{"families":["llama"],"family":"llama","format":"gguf","parameter_size":"8B","quantization_level":"Q4_0"},)"
      R"("format":"vellox-ollama-recipe","license":"MIT","messages":[{"content":"hi","extra":1,"role":"user"}],)"
      R"("observed_name":"library/llama3:8b","observed_runtime_version":"0.6.2","runtime":"ollama",)"
      R"("source":{"bytes":0,"filename":"library-llama3:8b.gguf","kind":"gguf","sha256":")" +
          std::string(64, 'a') +
          R"("},"system":null,"template":"{{ .Prompt }}","version":1})"
          "\n");
  // The same capture twice: the same bytes and digests.
  const base::JsonObject again = recipe_from_show("library/llama3:8b", show, "0.6.2",
                                                  {.sha256 = std::string(64, 'a'), .bytes = 0});
  EXPECT_EQ(recipe_sha256(base::Json(recipe)), recipe_sha256(base::Json(again)));
  // An object of parameters stays as it is; other kinds give none.
  EXPECT_EQ(base::write_json(*recipe_from_show("m", reply(R"({"parameters":{"a":{"b":[1]}}})"), "v")
                                  .find("parameters")),
            R"({"a":{"b":[1]}})");
  EXPECT_EQ(base::write_json(
                *recipe_from_show("m", reply(R"({"parameters":5})"), "v").find("parameters")),
            "{}");
}

TEST(OllamaRecipe, CaptureRefusals) {
  // The size limit is inclusive: a template of exactly this many bytes is captured, and the
  // license case below fails with one byte more.
  const std::string limit(MAX_RECIPE_TEXT_BYTES, 't');
  EXPECT_EQ(failure([&] {
              recipe_from_show("m", base::JsonObject{{"template", limit}}, "v");
            }),
            "(no error)");
  // 1024 characters is the longest accepted name; the table below refuses 1025.
  EXPECT_EQ(failure([&] { recipe_from_show(std::string(1024, 'm'), {}, "v"); }), "(no error)");
  struct Case {
    std::string name;
    std::string show;
    SourceFacts facts;
    std::string message;
  };
  const std::string three_bytes = std::string(MAX_RECIPE_TEXT_BYTES / 3 + 1, 'x');
  // Shows that the limit counts UTF-8 bytes and not characters: 4194304 / 3 + 1 is 1398102
  // characters of three bytes each, which makes 4194306 bytes, two over the limit.
  std::string wide;
  for (std::size_t i = 0; i < MAX_RECIPE_TEXT_BYTES / 3 + 1; ++i) wide += "\xE2\x82\xAC";
  // Malformed values are refused, not repaired: a lone string is not taken as a list of
  // capabilities, and upper-case hex is not folded to lower case.
  const Case cases[] = {
      {"", "{}", {}, "Ollama model name is invalid"},
      {std::string(1025, 'm'), "{}", {}, "Ollama model name is invalid"},
      {"m", R"({"capabilities":[1]})", {}, "Ollama model capabilities are malformed"},
      {"m",
       R"({"capabilities":[")" + std::string(129, 'c') + R"("]})",
       {},
       "Ollama model capabilities are malformed"},
      {"m", R"({"capabilities":"vision"})", {}, "Ollama model capabilities are malformed"},
      {"m", R"({"messages":["hi"]})", {}, "Ollama model messages are malformed"},
      {"m", "{}", {.sha256 = std::string(64, 'A')}, "Ollama source SHA-256 is malformed"},
      {"m", "{}", {.bytes = -1}, "Ollama source size is malformed"},
      {"m", R"({"template":5})", {}, "Ollama template is malformed or exceeds the safety limit"},
      {"m",
       R"({"system":")" + wide + R"("})",
       {},
       "Ollama system is malformed or exceeds the safety limit"},
      {"m",
       R"({"license":")" + limit + R"(x"})",
       {},
       "Ollama license is malformed or exceeds the safety limit"},
  };
  for (const Case& c : cases) {
    // Just the start of the reply goes into the failure text, since some of these replies are
    // larger than 4 MiB.
    EXPECT_EQ(failure([&] { recipe_from_show(c.name, reply(c.show), "v", c.facts); }), c.message)
        << c.show.substr(0, 40);
  }
}

TEST(OllamaRecipe, ValidationAndDigests) {
  const base::Json recipe(recipe_from_show("m", reply(R"({"template":"t","capabilities":["a"]})"),
                                           "0.6.2", {.filename = std::string("m.gguf")}));
  // Returns a copy of the valid recipe with one member replaced or added, so each case breaks a
  // single rule. A "source." prefix, seven characters long, sends the change to the nested source
  // object.
  auto with = [&](const std::string& pointer, base::Json value) {
    base::Json changed = recipe;
    if (pointer.starts_with("source.")) {
      changed.at("source").as_object().insert_or_assign(pointer.substr(7), std::move(value));
    } else {
      changed.as_object().insert_or_assign(pointer, std::move(value));
    }
    return changed;
  };
  struct Case {
    base::Json recipe;
    std::string message;
  };
  // The version is compared by value, so 1.0 and true both pass as 1, while a boolean is refused
  // as a byte count. The filename must be a bare name: no separator of either style, no dot
  // entries, no line break and no NUL. The NUL case passes an explicit length, because a plain
  // literal would end at the NUL and arrive as "a".
  const Case cases[] = {
      {recipe, ""},
      {with("version", 1.0), ""},
      {with("version", true), ""},
      {with("source.filename", ".."), "Ollama recipe is malformed"},
      {with("source.filename", ""), "Ollama recipe is malformed"},
      {with("source.filename", "."), "Ollama recipe is malformed"},
      {with("source.filename", "models/x.gguf"), "Ollama recipe is malformed"},
      {with("source.filename", "a\\b.gguf"), "Ollama recipe is malformed"},
      {with("source.filename", std::string("a\0b", 3)), "Ollama recipe is malformed"},
      {with("source.filename", "a\nb"), "Ollama recipe is malformed"},
      {with("version", 2), "Ollama recipe is malformed"},
      {with("format", "other"), "Ollama recipe is malformed"},
      {with("parameters", base::Json::array()), "Ollama recipe is malformed"},
      {with("source.sha256", "ABC"), "Ollama recipe source digest is malformed"},
      {with("source.sha256", base::Json()), ""},
      {with("source.bytes", true), "Ollama recipe source size is malformed"},
      {with("source.bytes", -1), "Ollama recipe source size is malformed"},
      {base::Json("text"), "Ollama recipe is malformed"},
  };
  for (const Case& c : cases) {
    // An empty `message` marks a recipe that must be accepted.
    EXPECT_EQ(failure([&] { validate_recipe(c.recipe); }),
              c.message.empty() ? "(no error)" : c.message)
        << base::write_json(c.recipe).substr(0, 200);
  }
  // Identity covers everything; behaviour only what decides the answers.
  const std::string behaviour = recipe_behavior_sha256(recipe);
  // These members describe the capture or are unknown to the recipe; changing one must give a new
  // identity but leave the behaviour digest alone.
  for (const auto& [key, value] : std::vector<std::pair<std::string, base::Json>>{
           {"observed_name", "n2"},
           {"observed_runtime_version", "9"},
           {"capabilities", base::Json::array()},
           {"details", base::JsonObject{{"format", "gguf"}}},
           {"extra", 1}}) {
    const base::Json changed = with(key, value);
    EXPECT_NE(recipe_sha256(changed), recipe_sha256(recipe)) << key;
    EXPECT_EQ(recipe_behavior_sha256(changed), behaviour) << key;
  }
  EXPECT_NE(recipe_behavior_sha256(with("system", "s")), behaviour);
  // A null template and a missing one must hash alike, so a recipe that omits the member counts as
  // behaving the same as one that spells out the null.
  base::Json no_template = with("template", base::Json());
  base::Json absent_template = no_template;
  absent_template.as_object().erase("template");
  EXPECT_EQ(recipe_behavior_sha256(no_template), recipe_behavior_sha256(absent_template));
}

TEST(OllamaRecipe, CreatePayloadReplaysOnlyWhatIsSet) {
  // The empty template, the null system prompt and the empty parameters are all left out of the
  // request. The blob is listed under the recipe's source filename, here "m.gguf" derived from the
  // name "m".
  base::Json recipe(recipe_from_show(
      "m", reply(R"({"template":"","license":"MIT","messages":[{"role":"user","content":"x"}]})"),
      "v"));
  const std::string digest = "sha256:" + std::string(64, 'b');
  EXPECT_EQ(base::write_json(base::Json(recipe_create_payload(recipe, digest))),
            R"({"files":{"m.gguf":"sha256:)" + std::string(64, 'b') +
                R"("},"license":"MIT","messages":[{"role":"user","content":"x"}]})");
  // The dash form is how blob files are named on disk; the request needs the colon form with
  // lower-case digits.
  for (const std::string& bad :
       {"sha256-" + std::string(64, 'b'), "sha256:" + std::string(64, 'B')}) {
    EXPECT_EQ(failure([&] { recipe_create_payload(recipe, bad); }),
              "Ollama hydration blob digest is malformed");
  }
  // Both arguments are wrong here, and the recipe's message is the one expected: the recipe is
  // validated before the digest is looked at.
  recipe.at("source").as_object().insert_or_assign("filename", "dir/m.gguf");
  EXPECT_EQ(failure([&] { recipe_create_payload(recipe, "bad"); }), "Ollama recipe is malformed");
}

TEST(OllamaModelfile, FindsTheSourceAndTheDirectivesItCannotReplay) {
  base::testing::TempDir temp;
  const fs::path blobs = temp.path() / "models/blobs";
  fs::create_directories(blobs);
  const std::string hex(64, 'c');
  const fs::path blob = blobs / ("sha256-" + hex);
  base::testing::write_file(blob, "GGUF");
  // The header comment also contains a FROM, which must not be taken for the real one below it.
  const std::string generated =
      "# Modelfile generated by \"ollama show\"\n# FROM llama3:latest\n\nFROM " + blob.string() +
      "\nTEMPLATE \"\"\"{{ .Prompt }}\"\"\"\n";
  const base::JsonObject show{{"modelfile", generated}};
  EXPECT_EQ(source_path_from_show(show), blob);
  EXPECT_EQ(source_blob_digest_from_show(show), hex);

  // Quotes around the path are removed and the space inside survives. The file is not named like a
  // blob, so it has a path but no digest.
  base::testing::write_file(temp.path() / "with space.gguf", "GGUF");
  const base::JsonObject quoted{
      {"modelfile", "FROM \"" + (temp.path() / "with space.gguf").string() + "\""}};
  EXPECT_EQ(source_path_from_show(quoted), temp.path() / "with space.gguf");
  EXPECT_EQ(source_blob_digest_from_show(quoted), std::nullopt);
  // The digest comes from the text of the path alone: backslashes count as separators on this
  // platform too, and the file need not exist.
  const base::JsonObject windows{
      {"modelfile", "FROM C:\\Users\\me\\.ollama\\models\\blobs\\sha256-" + hex}};
  EXPECT_EQ(source_blob_digest_from_show(windows), hex);
  const base::JsonObject upper{{"modelfile", "FROM /m/blobs/sha256-" + std::string(64, 'C')}};
  EXPECT_EQ(source_blob_digest_from_show(upper), std::nullopt);
  // A FROM line with two operands is ambiguous, so neither a path nor a digest is given.
  const base::JsonObject two{{"modelfile", "FROM " + blob.string() + " " + blob.string()}};
  EXPECT_EQ(source_path_from_show(two), std::nullopt);
  EXPECT_EQ(source_blob_digest_from_show(two), std::nullopt);
  // The two readers differ on a FROM without an operand: the path lookup goes on to the next FROM
  // line, while the digest lookup stops at the first.
  const base::JsonObject bare_first{{"modelfile", "FROM\nFROM " + blob.string()}};
  EXPECT_EQ(source_path_from_show(bare_first), blob);
  EXPECT_EQ(source_blob_digest_from_show(bare_first), std::nullopt);
  EXPECT_EQ(source_path_from_show({{"modelfile", "FROM llama3:8b"}}), std::nullopt);

  // Links: the named path itself may not be one; a linked parent is kept as written.
  fs::create_symlink(blob, temp.path() / "alias.gguf");
  EXPECT_EQ(source_path_from_show({{"modelfile", "FROM " + (temp.path() / "alias.gguf").string()}}),
            std::nullopt);
  // The result must be the path through the link and not the resolved one, although both lead to
  // the same file.
  fs::create_symlink(blobs, temp.path() / "linked");
  const fs::path via = temp.path() / "linked" / ("sha256-" + hex);
  EXPECT_EQ(source_path_from_show({{"modelfile", "FROM " + via.string()}}), via);

  // Directive names match in any letter case and commented lines do not count. The result lists
  // adapter first although the projector comes first in the text.
  const base::JsonObject directives{{"modelfile",
                                     "FROM x\nProjector mm.gguf\n# ADAPTER y\nADAPTER "
                                     "./lora.gguf\nLICENSE \"\"\"\nadapter terms\n\"\"\""}};
  EXPECT_THAT(unsupported_recipe_directives(directives),
              ::testing::ElementsAre("adapter", "projector"));
  EXPECT_TRUE(unsupported_recipe_directives({{"modelfile", "# ADAPTER x"}}).empty());
  EXPECT_TRUE(unsupported_recipe_directives({}).empty());
}

}  // namespace
}  // namespace vellox::ollama_recipe
