/*
 * Checks the JSONC reader and the discovery functions through their public interface, plus
 * detail::backend. The JSONC tests feed literal texts to parse_jsonc and compare messages, values
 * and byte offsets. The discovery tests share a fixture that points the environment at a temporary
 * home folder, so their result depends on the files and variables a test sets up rather than on
 * the machine. Several of these tests build on state left by their own earlier steps, so the order
 * of statements inside them matters.
 */
#include "vellox/tools/opencode_integration/opencode_integration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::errors::VelloxError;
namespace oc = vellox::opencode_integration;
namespace fs = std::filesystem;

// Returns the empty string when the text parses. Since each expected message is non-empty, wrongly
// accepted input shows up as a mismatch. Exceptions of another type are not caught and fail the
// test.
std::string message_of(const std::string& text) {
  try {
    oc::parse_jsonc(text);
  } catch (const VelloxError& error) {
    return error.what();
  }
  return "";
}

TEST(OpenCodeJsonc, RefusesEveryFaultWithItsMessage) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const std::string prefix = "OpenCode configuration ";
  // The groups follow the stage that refuses the text: lexical faults, then structural ones, then
  // the check of the root. Texts that break off differ by position: where a value is due the
  // message is "is empty", where a key or colon is due "ended unexpectedly", and after a complete
  // member or element "is incomplete". In the depth case the outer object is level 1, so the 256th
  // bracket is level 257 and is refused.
  const std::vector<Case> cases = {
      {"empty text", "", "is empty"},
      {"only comments", " // a\n/* b */ ", "is empty"},
      {"ends after colon", "{\"a\":", "is empty"},
      {"ends after [", "{\"a\":[", "is empty"},
      {"ends after comma in array", "{\"a\":[1,", "is empty"},
      {"unterminated comment", "{} /* open", "has an unterminated comment"},
      {"lexical fault wins over an earlier structural one", "{:} /* open",
       "has an unterminated comment"},
      {"unterminated string", "{\"a", "has an unterminated string"},
      {"backslash at the end", "{\"a\\", "has an unterminated string"},
      {"raw line break in a string", "{\"a\n\":1}", "has an invalid string"},
      {"unknown escape", "{\"\\x\":1}", "has an invalid string"},
      {"short unicode escape", "{\"\\u12\":1}", "has an invalid string"},
      {"single quotes", "{'a':1}", "is not valid JSONC"},
      {"unquoted key", "{a:1}", "is not valid JSONC"},
      {"leading plus", "{\"a\":+1}", "is not valid JSONC"},
      {"lone minus", "{\"a\":-}", "is not valid JSONC"},
      {"lone slash", "{\"a\":1 /}", "is not valid JSONC"},
      {"byte order mark", "\xEF\xBB\xBF{}", "is not valid JSONC"},
      {"NaN", "{\"a\":NaN}", "is not valid JSONC"},
      {"Infinity", "{\"a\":Infinity}", "is not valid JSONC"},
      {"bare fraction", "{\"a\":.5}", "is not valid JSONC"},
      {"number ending in a point", "{\"a\":1.}", "is not valid JSONC"},
      {"capitalised literal", "{\"a\":True}", "is not valid JSONC"},
      {"word glued to a literal", "{\"a\":truex}", "is not valid JSONC"},
      {"invalid UTF-8", "{\"a\":\"\xFF\"}", "is not valid JSONC"},
      {"ends after {", "{", "ended unexpectedly"},
      {"ends after a key", "{\"a\"", "ended unexpectedly"},
      {"ends after comma in object", "{\"a\":1,", "ended unexpectedly"},
      {"key not a string", "{1:2}", "has an invalid structure"},
      {"missing colon", "{\"a\" 1}", "has an invalid structure"},
      {"lone comma in braces", "{,}", "has an invalid structure"},
      {"two commas in an object", "{\"a\":1,,}", "has an invalid structure"},
      {"no comma between members", "{\"a\":1 \"b\":2}", "has an invalid structure"},
      {"leading zero gives two scalars", "{\"a\":0123}", "has an invalid structure"},
      {"lone comma in brackets", "{\"a\":[,]}", "has an invalid value"},
      {"two commas in an array", "{\"a\":[1,,2]}", "has an invalid value"},
      {"value is a brace", "{\"a\":}", "has an invalid value"},
      {"duplicate key", "{\"a\":1,\"a\":2}", "contains a duplicate key"},
      {"duplicate written with an escape", "{\"a\":1,\"\\u0061\":2}", "contains a duplicate key"},
      {"duplicate without its value", "{\"a\":1,\"a\"", "contains a duplicate key"},
      {"ends after a member", "{\"a\":1", "object is incomplete"},
      {"ends after an element", "{\"a\":[1", "array is incomplete"},
      {"two objects", "{}{}", "has trailing content"},
      {"array root", "[1]", "root must be an object"},
      {"string root", "\"x\"", "root must be an object"},
      {"too deep", "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}",
       "is nested too deeply"},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure report, as the compared messages alone may be shared by
    // several rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(c.text), prefix + c.message);
  }
  // Megabytes of opening brackets are refused by the depth bound, not by the stack.
  EXPECT_EQ(message_of(std::string(1 << 20, '[')), prefix + "is nested too deeply");
}

TEST(OpenCodeJsonc, AcceptsCommentsTrailingCommasAndUnicodeSpace) {
  struct Case {
    const char* name;
    std::string text;
    Json value;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", Json::object()},
      {"comments everywhere", "// head\n{ /*k*/ \"a\" /*c*/ : /*v*/ 1 /*e*/ , // tail\n } // end",
       JsonObject{{"a", 1}}},
      {"comment-like text in strings", "{\"u\":\"http://x/*y*/\", \"v\":\"//\"}",
       JsonObject{{"u", "http://x/*y*/"}, {"v", "//"}}},
      {"line comment at the end without a line feed", "{\"a\":true}//x", JsonObject{{"a", true}}},
      {"carriage returns do not end a line comment", "{\"a\":null}//x\r\"b\":1",
       JsonObject{{"a", nullptr}}},
      {"no-break and ideographic spaces", "\xC2\xA0{\xE3\x80\x80\"a\":[1,]}",
       JsonObject{{"a", JsonArray{1}}}},
      {"escapes and surrogate pair", "{\"\\u00e9\\n\\/\":\"\\ud83d\\ude00\"}",
       JsonObject{{"\xC3\xA9\n/", "\xF0\x9F\x98\x80"}}},
      {"numbers", "{\"i\":-0,\"f\":1.5e3,\"big\":123456789012345678901234567890,\"e\":1E-2}",
       JsonObject{{"i", 0},
                  {"f", 1500.0},
                  {"big", Json::integer_from_text("123456789012345678901234567890")},
                  {"e", 0.01}}},
      {"same key in two objects", "{\"a\":{\"a\":1},\"b\":{\"a\":2}}",
       JsonObject{{"a", JsonObject{{"a", 1}}}, {"b", JsonObject{{"a", 2}}}}},
      {"block comments do not nest", "{/* a /* b */ \"k\":1}", JsonObject{{"k", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = oc::parse_jsonc(c.text);
    EXPECT_EQ(parsed.value, c.value);
    // Rebuilding the value from the returned tree shows that the tree is still complete after
    // parse_jsonc moved it into the result.
    EXPECT_EQ(oc::node_value(parsed.root), c.value);
  }
  // A number past the double range is still carried in its place.
  const auto huge = oc::parse_jsonc("{\"x\":1e999}");
  // The exponent sends 1e999 through strtod, which overflows to infinity. The test asks only that
  // the member is present and is a float.
  EXPECT_TRUE(huge.value.at("x").is_float());
}

// The text mixes a leading comment, escapes, nested containers and trailing commas, so an offset
// that was counted in decoded characters or from the first token would miss its place.
TEST(OpenCodeJsonc, NodesKeepTheOffsetsOfTheirText) {
  const std::string text =
      " /*c*/ {\"a\" : \"x\\\"y\", \"list\":[1, {},], \"\\u0062\":{\"n\":null,},} ";
  const auto parsed = oc::parse_jsonc(text);
  const oc::Node& root = parsed.root;
  EXPECT_EQ(root.kind, oc::NodeKind::Object);
  EXPECT_EQ(text.substr(root.start, root.end - root.start).front(), '{');
  // The text ends in one space after the closing brace, so one past the brace is size - 1.
  EXPECT_EQ(root.end, text.size() - 1);
  EXPECT_TRUE(root.trailing_comma);
  ASSERT_EQ(root.members.size(), 3u);

  const oc::Member& a = root.members[0];
  EXPECT_EQ(text.substr(a.key_start, 3), "\"a\"");
  // The offsets span the raw text with its quotation marks and backslash, while the value checked
  // next holds the decoded string.
  EXPECT_EQ(text.substr(a.value.start, a.value.end - a.value.start), "\"x\\\"y\"");
  EXPECT_EQ(a.value.value, Json("x\"y"));

  const oc::Member* list = root.member("list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->value.kind, oc::NodeKind::Array);
  EXPECT_TRUE(list->value.trailing_comma);
  EXPECT_TRUE(list->value.members.empty());
  // The comma before the closing bracket sets the flag but adds no third element.
  ASSERT_EQ(list->value.elements.size(), 2u);
  EXPECT_EQ(text.substr(list->value.start, list->value.end - list->value.start), "[1, {},]");
  // The comma after {} belongs to the surrounding list, so the inner object's own flag stays
  // false.
  EXPECT_FALSE(list->value.elements[1].trailing_comma);

  // A key written with an escape is found by its decoded text; letter case matters.
  const oc::Member* b = root.member("b");
  ASSERT_NE(b, nullptr);
  // Eight bytes are the two quotation marks and the six characters of the escape. key_start points
  // at the key as written, though the lookup used its decoded form.
  EXPECT_EQ(text.substr(b->key_start, 8), "\"\\u0062\"");
  EXPECT_EQ(root.member("B"), nullptr);
  // Lookup on an array, and on a scalar in the next line, gives nullptr rather than an error.
  EXPECT_EQ(list->value.member("b"), nullptr);
  EXPECT_EQ(a.value.member("x"), nullptr);
}

TEST(OpenCodeJsonc, EmptyContainersHaveNoTrailingComma) {
  const auto parsed = oc::parse_jsonc("{\"a\":[]}");
  EXPECT_FALSE(parsed.root.trailing_comma);
  const oc::Node& list = parsed.root.members[0].value;
  EXPECT_TRUE(list.elements.empty());
  EXPECT_FALSE(list.trailing_comma);
  // In {"a":[]} the opening bracket is byte 5 and the closing one byte 6, so the end is 7.
  EXPECT_EQ(list.start, 5u);
  EXPECT_EQ(list.end, 7u);
}

// ---- Discovery ----------------------------------------------------------------------------------

class Env {
 public:
  // Sets (or, with nullptr, unsets) a variable for the test's scope.
  void set(const char* name, const char* value) {
    // Only the first change of a variable records its old value. Saving again on a later call
    // would restore a value the test itself had set.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // nullopt records that the variable was unset, which the destructor must keep apart from one
      // set to an empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  void set(const char* name, const fs::path& value) { set(name, value.c_str()); }
  ~Env() {
    // Puts every touched variable back, unsetting those that did not exist before, so later tests
    // in the same process start from the same environment.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class OpenCodeDiscovery : public ::testing::Test {
 protected:
  // Removes the variables that could redirect the lookup, then makes the temporary folder the home
  // and empties PATH. The configuration folder exists afterwards but holds no file, which is the
  // starting point the tests assume.
  void SetUp() override {
    for (const char* name : {"VELLOX_OPENCODE_CONFIG", "OPENCODE_CONFIG", "XDG_CONFIG_HOME",
                             "USERPROFILE", "VELLOX_OPENCODE_BINARY"}) {
      env.set(name, nullptr);
    }
    env.set("HOME", dir.path());
    env.set("PATH", "");
    fs::create_directories(config_dir());
  }
  fs::path config_dir() const { return dir / ".config" / "opencode"; }

  // Restores the environment when the fixture is destroyed, so a test can change variables without
  // cleaning up.
  Env env;
  TempDir dir;
};

// The variables are added from the weakest to the strongest and stay set, so each step also proves
// that the new one overrides those before it. The order is the home folder, XDG_CONFIG_HOME,
// OPENCODE_CONFIG, then VELLOX_OPENCODE_CONFIG.
TEST_F(OpenCodeDiscovery, CandidatesFollowTheEnvironment) {
  const fs::path home = dir.path();
  EXPECT_EQ(
      oc::opencode_config_candidates(),
      (std::vector<fs::path>{config_dir() / "opencode.jsonc", config_dir() / "opencode.json"}));

  env.set("XDG_CONFIG_HOME", home / "xdg");
  EXPECT_EQ(oc::opencode_config_candidates(),
            (std::vector<fs::path>{home / "xdg/opencode/opencode.jsonc",
                                   home / "xdg/opencode/opencode.json"}));

  // The path is normalised even though the folder "a" does not exist. The other home passed below
  // has no effect, because a configured path replaces the candidates derived from the home.
  env.set("OPENCODE_CONFIG", (home / "a/../b.conf").c_str());
  EXPECT_EQ(oc::opencode_config_candidates(home / "other"),
            (std::vector<fs::path>{home / "b.conf"}));
  env.set("VELLOX_OPENCODE_CONFIG", home / "c.json");
  EXPECT_EQ(oc::opencode_config_candidates(), (std::vector<fs::path>{home / "c.json"}));
  env.set("VELLOX_OPENCODE_CONFIG", "");  // empty counts as unset
  EXPECT_EQ(oc::opencode_config_candidates(), (std::vector<fs::path>{home / "b.conf"}));

  // With a configured path whose suffix is not ".jsonc", a read file is "global_json".
  write_file(home / "b.conf", "{}");
  // An existing file without providers still reports which kind of configuration was read.
  EXPECT_EQ(oc::discover_opencode().at("config"), Json("global_json"));
}

TEST_F(OpenCodeDiscovery, StatesOfTheConfigurationFile) {
  const fs::path jsonc = config_dir() / "opencode.jsonc";
  const fs::path json = config_dir() / "opencode.json";

  // Neither file: the preferred path is still the answer.
  EXPECT_EQ(oc::find_opencode_config(), jsonc);
  Json document = oc::discover_opencode();
  // The comparison covers the complete document, so it also shows that no config_sha256 member is
  // present when there is no file.
  EXPECT_EQ(document, Json(JsonObject{{"integration", "opencode"},
                                      {"archive_owner", false},
                                      {"explicit_target_only", true},
                                      {"executable", JsonObject{{"available", false}}},
                                      {"state", "not_configured"},
                                      {"config", "absent"},
                                      {"providers", Json::array()}}));
  const auto& keys = document.as_object().members();
  // Checks the position of a member separately: "state" follows integration, archive_owner,
  // explicit_target_only and executable, hence index 4.
  EXPECT_EQ(keys[4].key, "state");

  // With only the second candidate on disk, the lookup falls through to it. The state stays
  // "not_configured" because {} names no provider.
  write_file(json, "{}");
  document = oc::discover_opencode();
  EXPECT_EQ(document.at("state"), Json("not_configured"));
  EXPECT_EQ(document.at("config"), Json("global_json"));
  // The digest is taken over the bytes of the file, here the two characters {}.
  EXPECT_EQ(document.at("config_sha256"), Json(vellox::format::sha256_bytes(std::string("{}"))));

  // Both files exist from here on, so this shows the .jsonc file winning. One provider whose entry
  // is an object, even an empty one, is enough for "ready".
  write_file(jsonc, "{\"provider\":{\"x\":{}}}");
  EXPECT_EQ(oc::find_opencode_config(), jsonc);
  EXPECT_EQ(oc::discover_opencode().at("state"), Json("ready"));
  EXPECT_EQ(oc::discover_opencode().at("config"), Json("global_jsonc"));

  struct Bad {
    const char* name;
    std::function<void()> make;
    const char* message;
  };
  // Each make function builds its fault at the preferred path. The oversized file has 2 + (2097152
  // - 1) = 2097153 bytes. The link points at a valid {} file, so it is refused for being a link
  // and not for its content.
  const std::vector<Bad> bad = {
      {"empty file", [&] { write_file(jsonc, ""); }, "OpenCode configuration size is invalid"},
      {"one byte too large",
       [&] { write_file(jsonc, "{}" + std::string(oc::MAX_CONFIG_BYTES - 1, ' ')); },
       "OpenCode configuration size is invalid"},
      {"invalid UTF-8", [&] { write_file(jsonc, "{\"a\":\"\xC3\"}"); },
       "OpenCode configuration cannot be read"},
      {"parse fault", [&] { write_file(jsonc, "{,}"); },
       "OpenCode configuration has an invalid structure"},
      {"link to a valid file",
       [&] {
         fs::remove(jsonc);
         base::testing::make_symlink(json, jsonc);
       },
       "OpenCode configuration is not a safe regular file"},
      {"a folder",
       [&] {
         fs::remove(jsonc);
         fs::create_directory(jsonc);
       },
       "OpenCode configuration is not a safe regular file"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous row left, be it a file or a link, and accepts a missing path. A
    // link is removed without touching its target, so the .json file survives the loop.
    fs::remove_all(jsonc);
    c.make();
    EXPECT_THAT([&] { oc::read_opencode_config(jsonc); },
                ::testing::ThrowsMessage<VelloxError>(::testing::StrEq(c.message)));
    // The fault that makes the reader throw must come out of discovery as a state, with no digest
    // and an empty provider list.
    document = oc::discover_opencode();
    EXPECT_EQ(document.at("state"), Json("invalid_config"));
    EXPECT_EQ(document.at("config"), Json("invalid"));
    EXPECT_EQ(document.find("config_sha256"), nullptr);
    EXPECT_EQ(document.at("providers"), Json::array());
  }

  // Exactly the bound is read.
  fs::remove_all(jsonc);
  // Two characters and MAX_CONFIG_BYTES - 2 spaces make exactly the limit, the counterpart to the
  // row that is one byte larger.
  write_file(jsonc, "{}" + std::string(oc::MAX_CONFIG_BYTES - 2, ' '));
  EXPECT_EQ(oc::discover_opencode().at("state"), Json("not_configured"));
  EXPECT_EQ(oc::discover_opencode().at("config"), Json("global_jsonc"));

  // A file that vanishes is "unavailable" with its cause attached.
  try {
    oc::read_opencode_config(dir / "missing.json");
    // Without this line the test would pass silently if the call returned normally.
    ADD_FAILURE() << "no error";
  } catch (const VelloxError& error) {
    EXPECT_STREQ(error.what(), "OpenCode configuration is unavailable");
    // rethrow_if_nested throws the attached cause, so the expectation fails both when nothing is
    // nested and when the cause has another type.
    EXPECT_THROW(std::rethrow_if_nested(error), std::system_error);
  }

  // A dangling link does not exist.
  fs::remove_all(jsonc);
  // The .json file has to go too, otherwise the lookup would fall back to it. Unlike the link to a
  // valid file above, a link without a target counts as an absent configuration and not an invalid
  // one.
  fs::remove(json);
  base::testing::make_symlink(dir / "nowhere", jsonc);
  EXPECT_EQ(oc::discover_opencode().at("config"), Json("absent"));
}

TEST_F(OpenCodeDiscovery, HomeComesFromTheArgumentThenTheEnvironment) {
  // Neither "x" here nor "profile" below is created, so the home is resolved without requiring
  // that the folder exists.
  EXPECT_EQ(oc::resolve_user_home(dir / "x/.."), dir.path());
  // SetUp has already set HOME, so the result shows USERPROFILE taking precedence.
  env.set("USERPROFILE", dir / "profile");
  EXPECT_EQ(oc::resolve_user_home(), dir / "profile");
}

TEST_F(OpenCodeDiscovery, ProvidersAreListedInOrderWithBackendAndState) {
  // "provider" is an array here, so the lookup must pass over it and use "providers". The other
  // oddities each test a fallback: an entry that is not an object, a name that is a number, a
  // model list that is not an object, and a disabled id that is not a string.
  write_file(config_dir() / "opencode.jsonc", R"({
    // the person's own comment
    "provider": [1],
    "providers": {
      "zeta": {"options": {"baseURL": "http://127.0.0.1:1234/v1"}, "models": {"b": {}, "a": {}}},
      "alpha": {"name": "Alpha", "options": {"baseURL": "http://localhost:11434"}},
      "not-an-object": 7,
      "mid": {"name": 3, "models": []},
    },
    "disabled_providers": ["zeta", 5],
  })");
  const Json document = oc::discover_opencode();
  EXPECT_EQ(document.at("state"), Json("ready"));
  // Providers come out sorted by id and not in text order: zeta stands first in the file and last
  // here. Model ids are sorted too, b and a becoming a and b. The entry 7 is dropped, and mid
  // falls back to its id as the name.
  EXPECT_EQ(document.at("providers"), Json(JsonArray{
                                          JsonObject{{"id", "alpha"},
                                                     {"name", "Alpha"},
                                                     {"backend", "ollama"},
                                                     {"enabled", true},
                                                     {"models", Json::array()}},
                                          JsonObject{{"id", "mid"},
                                                     {"name", "mid"},
                                                     {"backend", "unknown"},
                                                     {"enabled", true},
                                                     {"models", Json::array()}},
                                          JsonObject{{"id", "zeta"},
                                                     {"name", "zeta"},
                                                     {"backend", "lmstudio"},
                                                     {"enabled", false},
                                                     {"models", JsonArray{"a", "b"}}},
                                      }));
  EXPECT_EQ(document.at("providers").at(0).as_object().members()[2].key, "backend");

  // Only non-object providers: not configured, though the file was read.
  write_file(config_dir() / "opencode.jsonc",
             "{\"provider\":{\"x\":1},\"disabled_providers\":\"x\"}");
  const Json lone = oc::discover_opencode();
  EXPECT_EQ(lone.at("state"), Json("not_configured"));
  // The digest tells this case apart from a missing file, which has the same state.
  EXPECT_NE(lone.find("config_sha256"), nullptr);

  // With neither member present the key is empty, yet the map is still an object, so a caller can
  // iterate it without a further check.
  const auto [key, map] = oc::find_provider_map(Json(JsonObject{{"x", 1}}));
  EXPECT_FALSE(key.has_value());
  EXPECT_EQ(map, Json::object());
}

TEST(OpenCodeBackend, ClassifiesBaseUrls) {
  // Wraps a URL in the nesting the classifier reads, options then baseURL. It takes a Json so that
  // a row can also supply a value that is not a string.
  const auto with_url = [](Json url) {
    return Json(JsonObject{{"options", JsonObject{{"baseURL", std::move(url)}}}});
  };
  struct Case {
    Json config;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {with_url("http://127.0.0.1:1234/v1"), "lmstudio"},
      {with_url("https://localhost:1234"), "lmstudio"},
      {with_url("http://LOCALHOST:11434"), "ollama"},
      {with_url("http://[::1]:8080/v1"), "local_openai_compatible"},
      {with_url("http://localhost/v1"), "local_openai_compatible"},
      {with_url("http://localhost:/v1"), "local_openai_compatible"},
      {with_url("http://user@localhost:1234"), "lmstudio"},
      {with_url("http://0.0.0.0:1234"), "remote"},
      {with_url("http://127.0.0.2:1234"), "remote"},
      {with_url("localhost:1234"), "remote"},
      {with_url("http://localhost:99999"), "invalid"},
      {with_url("http://example.com:port"), "invalid"},
      {with_url("http://[::1:1234"), "invalid"},
      {with_url(1234), "unknown"},
      {Json(JsonObject{{"options", "x"}}), "unknown"},
      {Json(JsonObject{}), "unknown"},
      {Json(7), "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::write_json(c.config));
    EXPECT_EQ(oc::detail::backend(c.config), c.kind);
  }
}

TEST_F(OpenCodeDiscovery, ExecutableMustBeARegularExecutableFileNotALink) {
  const fs::path bin = dir / "bin";
  fs::create_directory(bin);
  write_file(bin / "opencode", "#!/bin/sh\n", 0755);
  EXPECT_FALSE(oc::opencode_executable_available());  // PATH is empty
  // The first folder does not exist and the second is listed twice; neither may disturb the
  // search.
  env.set("PATH", ("/nonexistent:" + bin.string() + ":" + bin.string()).c_str());
  EXPECT_TRUE(oc::opencode_executable_available());
  EXPECT_EQ(oc::discover_opencode().at("executable"), Json(JsonObject{{"available", true}}));

  // A configured binary is the only candidate, even when PATH would find one.
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    bool available;
  };
  // The rows differ in one property at a time. The tilde expands against HOME, which the fixture
  // set to the temporary folder. The link targets a file that passes on its own, and the folder
  // fails for not being a regular file although its permissions allow execution.
  const std::vector<Case> cases = {
      {"configured regular executable", [&] { return bin / "opencode"; }, true},
      {"tilde expanded", [&] { return fs::path("~/bin/opencode"); }, true},
      {"link to an executable",
       [&] {
         base::testing::make_symlink(bin / "opencode", dir / "link");
         return dir / "link";
       },
       false},
      {"no execute permission",
       [&] {
         write_file(dir / "plain", "x", 0644);
         return dir / "plain";
       },
       false},
      {"missing", [&] { return dir / "missing"; }, false},
      {"a folder", [&] { return bin; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PATH still leads to a valid executable during the loop, so each false result also proves
    // that a failed configured path does not fall back to the search.
    env.set("VELLOX_OPENCODE_BINARY", c.make());
    EXPECT_EQ(oc::opencode_executable_available(), c.available);
  }
  // A link on the search path is refused as well.
  env.set("VELLOX_OPENCODE_BINARY", nullptr);
  const fs::path linked = dir / "linked";
  fs::create_directory(linked);
  base::testing::make_symlink(bin / "opencode", linked / "opencode");
  // PATH is replaced and not extended; with bin still listed, the real executable there could be
  // found and hide the refusal of the link.
  env.set("PATH", linked);
  EXPECT_FALSE(oc::opencode_executable_available());
}

}  // namespace
