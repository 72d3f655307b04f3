// Registering and removing an OpenCode model on real configuration files in a temporary home: the
// edits touch nothing but the inserted text or the cut range, refusals leave the file as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/tools/opencode_integration/opencode_integration.hpp"

namespace {

using base::Json;
using base::JsonObject;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::errors::VelloxError;
namespace oc = vellox::opencode_integration;
namespace fs = std::filesystem;

// Returns a fixed text when nothing was thrown, so a refusal that did not happen shows up as a
// readable mismatch. Exceptions of other types pass through and fail the test.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const VelloxError& error) {
    return error.what();
  }
  return "no VelloxError";
}

// Uses lstat, so a link put in place of the file would show its own mode. The mask keeps the
// special bits, which the test on 06750 needs.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

// Each test gets a fresh temporary home, with the environment variables set so that the
// configuration is looked up there and not in the home of whoever runs the tests.
class OpenCodeRegistration : public ::testing::Test {
 protected:
  // Must stay the first member: env and config are initialized from dir, and members are
  // initialized in order of declaration.
  TempDir dir;
  base::testing::ScopedEnvironment env{{{"VELLOX_OPENCODE_CONFIG", std::nullopt},
                                        {"OPENCODE_CONFIG", std::nullopt},
                                        {"XDG_CONFIG_HOME", std::nullopt},
                                        {"USERPROFILE", std::nullopt},
                                        {"HOME", dir.path().string()}}};
  fs::path config = dir / ".config" / "opencode" / "opencode.jsonc";

  // Creates the folder but no file, so a test without configure() starts out unconfigured.
  void SetUp() override { fs::create_directories(config.parent_path()); }
  void configure(const std::string& text, unsigned mode = 0644) { write_file(config, text, mode); }
  // Leaves out the home argument, so these calls find the configuration through the environment
  // set above.
  Json add(const std::string& provider, const std::string& model, const std::string& name) {
    return oc::register_opencode_model(provider, model, name);
  }
};

// A provider that points at LM Studio, with `rest` as its further members.
std::string lms_provider(const std::string& rest) {
  // The text in rest follows the options value directly, so it has to begin with its own comma.
  // With an empty rest the provider has no "models" member.
  return "{\n  \"provider\": {\n    \"lms\": {\n"
         "      \"options\": {\"baseURL\": \"http://localhost:1234/v1\"}" +
         rest + "\n    }\n  }\n}\n";
}

TEST_F(OpenCodeRegistration, InsertionLeavesEverythingElseByteForByte) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // The expected texts are written out in full, so a change to any untouched byte fails. In the
  // first case the provider's brace is indented by four, which puts "models" at six and the comma
  // on the brace's old line. In the one-line case the brace shares its line with other text, so
  // the new member starts at two spaces.
  const std::vector<Case> cases = {
      {"no models member: five lines before the provider's brace",
       "{\n  // mine\n  \"provider\": {\n    \"lms\": {\n"
       "      \"options\": {\"baseURL\": \"http://localhost:1234/v1\"}\n    }\n  }\n}\n",
       "{\n  // mine\n  \"provider\": {\n    \"lms\": {\n"
       "      \"options\": {\"baseURL\": \"http://localhost:1234/v1\"}\n    ,\n"
       "      \"models\": {\n        \"m\": {\n          \"name\": \"M\"\n        }\n      }}\n"
       "  }\n}\n"},
      {"models on one line",
       R"({"provider":{"lms":{"options":{"baseURL":"http://127.0.0.1:1234"},"models":{"a":{"name":"A"}}}}})",
       "{\"provider\":{\"lms\":{\"options\":{\"baseURL\":\"http://127.0.0.1:1234\"},\"models\":"
       "{\"a\":{\"name\":\"A\"},\n  \"m\": {\n    \"name\": \"M\"\n  }}}}}"},
      {"brace alone indented by six, trailing commas and comments kept",
       "{\n  \"provider\": {\n    \"lms\": {\n"
       "      \"options\": { \"baseURL\": \"http://localhost:1234/v1\" }, // local\n"
       "      \"models\": {\n        \"a\": { \"name\": \"A\" }, /* keep, */\n      },\n"
       "    },\n  },\n}\n",
       "{\n  \"provider\": {\n    \"lms\": {\n"
       "      \"options\": { \"baseURL\": \"http://localhost:1234/v1\" }, // local\n"
       "      \"models\": {\n        \"a\": { \"name\": \"A\" }, /* keep, */\n      \n"
       "        \"m\": {\n          \"name\": \"M\"\n        }},\n"
       "    },\n  },\n}\n"},
      {"empty models object after other text on its line", lms_provider(",\n      \"models\": {}"),
       lms_provider(",\n      \"models\": {\n  \"m\": {\n    \"name\": \"M\"\n  }\n}")},
      {"carriage returns only around the new member",
       "{\r\n  \"providers\": {\r\n    \"lms\": {\r\n"
       "      \"options\": {\"baseURL\": \"http://localhost:1234\"},\r\n"
       "      \"models\": {\r\n        \"a\": {\"name\": \"A\"}\r\n      }\r\n    }\r\n  "
       "}\r\n}\r\n",
       "{\r\n  \"providers\": {\r\n    \"lms\": {\r\n"
       "      \"options\": {\"baseURL\": \"http://localhost:1234\"},\r\n"
       "      \"models\": {\r\n        \"a\": {\"name\": \"A\"}\r\n      ,\r\n"
       "        \"m\": {\n          \"name\": \"M\"\n        }}\r\n    }\r\n  }\r\n}\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0640 differs from the default of configure(), so the mode check below shows that the bits
    // were carried over from the old file.
    configure(c.before, 0640);
    const Json document = add("lms", "m", "M");
    EXPECT_EQ(read_file(config), c.after);
    // Compares the complete document, so an added or missing field fails as well as a wrong one.
    // The hashes are computed from the expected texts, independently of the file.
    EXPECT_EQ(document, Json(JsonObject{
                            {"format", Json("vellox-opencode-model-registration")},
                            {"version", Json(1)},
                            {"provider_id", Json("lms")},
                            {"model_id", Json("m")},
                            {"changed", Json(true)},
                            {"config_before_sha256", Json(vellox::format::sha256_bytes(c.before))},
                            {"config_after_sha256", Json(vellox::format::sha256_bytes(c.after))},
                            {"archive_owner", Json("vellox")},
                            {"runtime_target", Json("opencode")}}));
    EXPECT_EQ(mode_of(config), 0640u);
  }
}

TEST_F(OpenCodeRegistration, AnExistingEntryIsLeftAloneAndNotRewritten) {
  // The existing entry has another name and an extra key, which shows that the id alone decides
  // whether a model counts as registered.
  const std::string text =
      lms_provider(",\n      \"models\": {\"m\": {\"name\": \"mine\", \"x\": 1}}");
  configure(text);
  struct stat before {};
  ::stat(config.c_str(), &before);
  const Json document = add("lms", "m", "M");
  EXPECT_EQ(document.at("changed"), Json(false));
  EXPECT_EQ(document.at("config_before_sha256"), Json(vellox::format::sha256_bytes(text)));
  EXPECT_EQ(document.at("config_after_sha256"), document.at("config_before_sha256"));
  struct stat after {};
  ::stat(config.c_str(), &after);
  // A write replaces the file through a temporary and a rename, which would give it another inode.
  // The same inode therefore shows that no write took place, which equal content alone would not.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(config), text);
}

TEST_F(OpenCodeRegistration, SpecialBitsDoNotSurviveAnEdit) {
  configure(lms_provider(""), 06750);
  // Makes sure that the file system really accepted the setuid and setgid bits; otherwise the
  // check after the edit would prove nothing.
  ASSERT_EQ(mode_of(config), 06750u);
  add("lms", "m", "M");
  // 06750 loses its leading 6 and keeps 0750.
  EXPECT_EQ(mode_of(config), 0750u);
  // No temporary is left beside the configuration.
  EXPECT_EQ(std::distance(fs::directory_iterator(config.parent_path()), fs::directory_iterator()),
            1);
}

// Each row breaks one condition and leaves the earlier ones satisfied, so the message shows which
// check refused it.
TEST_F(OpenCodeRegistration, RefusalsCarryTheirMessagesAndLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::string text;  // empty: no configuration file
    std::string provider;
    std::string model;
    std::string display;
    const char* message;
  };
  // A complete provider entry whose address is not local, so the backend check is the one that
  // refuses it.
  const std::string remote =
      "{\"provider\": {\"lms\": {\"options\": {\"baseURL\": \"https://api.example.com/v1\"}}}}";
  const std::string ok = lms_provider("");
  std::string euros;
  // 400 characters of three bytes each make 1200 bytes: below the limit of 512 characters but
  // above that of 1024 bytes, so the byte limit alone can refuse it.
  for (int i = 0; i < 400; ++i) euros += "\xe2\x82\xac";
  // The size row pads the file with a comment to 37 bytes below the limit, so it can still be
  // read, and the 74 inserted bytes then take it over. The disabled row puts a number before the
  // id to show that items of other types are skipped. Both it and the check after the loop use
  // ok.substr(1) to drop the opening brace and put a member in front.
  const std::vector<Case> cases = {
      {"provider id starting with a dot", ok, ".lms", "m", "M", "OpenCode provider id is invalid"},
      {"provider id starting with a dash", ok, "-lms", "m", "M", "OpenCode provider id is invalid"},
      {"provider id of 97", ok, std::string(97, 'p'), "m", "M", "OpenCode provider id is invalid"},
      {"model id of 513", ok, "lms", std::string(513, 'm'), "M", "OpenCode model id is invalid"},
      {"model id of 1200 bytes", ok, "lms", euros, "M", "OpenCode model id is invalid"},
      {"model id with a control", ok, "lms", "a\x7f", "M", "OpenCode model id is invalid"},
      {"empty model id", ok, "lms", "", "M", "OpenCode model id is invalid"},
      {"blank display name", ok, "lms", "m", " \t\xe2\x80\x83",
       "OpenCode model display name is invalid"},
      {"display name of 257", ok, "lms", "m", std::string(257, 'n'),
       "OpenCode model display name is invalid"},
      {"no configuration", "", "lms", "m", "M",
       "OpenCode must be configured before a model can be added"},
      {"no provider map", "{\"provider\": []}", "lms", "m", "M",
       "OpenCode has no explicit provider configuration"},
      {"provider missing", ok, "other", "m", "M", "selected OpenCode provider does not exist"},
      {"provider not an object", "{\"provider\": {\"lms\": 3}}", "lms", "m", "M",
       "selected OpenCode provider does not exist"},
      {"disabled", "{\"disabled_providers\": [1, \"lms\"]," + ok.substr(1), "lms", "m", "M",
       "selected OpenCode provider is disabled"},
      {"remote", remote, "lms", "m", "M", "selected OpenCode provider is not an LM Studio target"},
      {"models not an object", lms_provider(",\n      \"models\": [\"m\"]"), "lms", "m", "M",
       "selected OpenCode provider models are invalid"},
      {"would pass the size limit",
       lms_provider("") + "// " + std::string(oc::MAX_CONFIG_BYTES - ok.size() - 40, 'x'), "lms",
       "m", "M", "OpenCode configuration would exceed the safety limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous row, which the row without a configuration depends on.
    fs::remove(config);
    if (!c.text.empty()) configure(c.text);
    EXPECT_EQ(message_of([&] { add(c.provider, c.model, c.display); }), c.message);
    if (!c.text.empty()) {
      // Compares the content after the refusal, so a check that came after the write would be
      // noticed here.
      EXPECT_EQ(read_file(config), c.text);
    }
  }
  // The limits themselves are accepted, and a "disabled_providers" that is no array is ignored.
  configure("{\"disabled_providers\": {\"lms\": true}," + ok.substr(1));
  // 512 ASCII characters are also 512 bytes, so this id is at the character limit and well within
  // the byte limit.
  EXPECT_EQ(add("lms", std::string(512, 'm'), std::string(256, 'n')).at("changed"), Json(true));
  // 96 characters is the longest provider id accepted; the table above refuses 97.
  const std::string wide = std::string(96, 'p');
  configure("{\"provider\": {\"" + wide +
            "\": {\"options\": {\"baseURL\": \"http://127.0.0.1:1234\"}}}}");
  EXPECT_EQ(add(wide, "m", "M").at("changed"), Json(true));
}

// Calls remove_member directly on small texts, without a configuration file, to pin down the exact
// range that is cut.
TEST(OpenCodeMemberRemoval, CutsTheMemberWithItsSeparator) {
  struct Case {
    const char* name;
    std::string before;
    const char* key;
    std::string after;
  };
  // One source covers the three positions. The comment between "a" and "b" shows where a cut
  // begins and ends: it goes with "a" or with "b", and stays when "c" is removed.
  const std::string three = "{\"o\": {\"a\": 1, /*x*/ \"b\": 2,\n \"c\": 3}}";
  const std::vector<Case> cases = {
      {"first: up to the next key", three, "a", "{\"o\": {\"b\": 2,\n \"c\": 3}}"},
      {"middle: from the previous value", three, "b", "{\"o\": {\"a\": 1,\n \"c\": 3}}"},
      {"last: from the previous value", three, "c", "{\"o\": {\"a\": 1, /*x*/ \"b\": 2}}"},
      {"sole over three lines", "{\"o\": {\n    \"a\": 1\n  }}", "a", "{\"o\": {\n    \n  }}"},
      {"sole with its trailing comma", "{\"o\": {\n    \"a\": 1, // c\n  }}", "a",
       "{\"o\": {\n     // c\n  }}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node's offsets belong to c.before, so that same text is passed to remove_member.
    const oc::ParsedJsonc parsed = oc::parse_jsonc(c.before);
    EXPECT_EQ(oc::remove_member(c.before, parsed.root.member("o")->value, c.key), c.after);
  }
  // A comma inside a comment ends the cut inside it: the result does not parse.
  const std::string commented = "{\"o\": {\"a\": 1 /* x, y */ ,}}";
  const oc::ParsedJsonc parsed = oc::parse_jsonc(commented);
  const std::string message =
      message_of([&] { oc::remove_member(commented, parsed.root.member("o")->value, "a"); });
  EXPECT_THAT(message, ::testing::StartsWith("OpenCode configuration "));
  // The parse runs before the check for a cut inside a comment, so its message must win over the
  // one about the trailing comma.
  EXPECT_NE(message, "OpenCode configuration trailing comma is invalid");
  // A key that does not exist in the object is refused, and so is, in the next check, a node that
  // is a number and not an object.
  EXPECT_EQ(message_of([&] { oc::remove_member(commented, parsed.root.member("o")->value, "z"); }),
            "OpenCode configuration removal target is invalid");
  EXPECT_EQ(message_of([&] {
              oc::remove_member(commented, parsed.root.member("o")->value.members[0].value, "a");
            }),
            "OpenCode configuration removal target is invalid");
  // "a" is already a member, so inserting it again must be refused.
  EXPECT_EQ(
      message_of([&] { oc::insert_member(commented, parsed.root.member("o")->value, "a", 1); }),
      "OpenCode configuration insertion target is invalid");
}

// Registers a model, checks that edited entries are refused, then removes the untouched entry and
// goes through the cases where there is nothing to remove.
TEST_F(OpenCodeRegistration, RemovalTakesOutOnlyAnUnchangedEntry) {
  const std::string before =
      lms_provider(",\n      \"models\": {\n        \"a\": {\"name\": \"A\"}\n      }");
  configure(before, 0600);
  add("lms", "m", "M");
  // Kept as the starting point for the edits below and for the later hash, so both use the text
  // that registration really wrote.
  const std::string registered = read_file(config);

  // The user renamed it, or added to it: refused, file untouched.
  for (const char* entry : {"{\"name\": \"mine\"}", "{\"name\": \"M\", \"x\": 1}", "\"M\""}) {
    std::string edited = registered;
    // Must match the inserted layout exactly, with the name at ten spaces and the brace at eight.
    // If it were not found, replace() would throw on the position npos.
    const std::string original = "{\n          \"name\": \"M\"\n        }";
    edited.replace(edited.find(original), original.size(), entry);
    configure(edited);
    EXPECT_EQ(message_of([&] { oc::remove_opencode_model("lms", "m", "M"); }),
              "OpenCode model registration was changed by the user");
    EXPECT_EQ(read_file(config), edited);
  }

  // Puts the unedited registration back, since the loop left its last edited version in the file.
  configure(registered, 0600);
  const Json removed = oc::remove_opencode_model("lms", "m", "M");
  // The cut runs from the end of the previous value: the white space that stood before the
  // brace goes with it.
  const std::string after =
      lms_provider(",\n      \"models\": {\n        \"a\": {\"name\": \"A\"}}");
  // The result is not the text from before the registration: the models brace now follows the
  // entry of "a" directly.
  EXPECT_EQ(read_file(config), after);
  EXPECT_EQ(removed, Json(JsonObject{
                         {"changed", Json(true)},
                         {"provider_id", Json("lms")},
                         {"model_id", Json("m")},
                         {"config_before_sha256", Json(vellox::format::sha256_bytes(registered))},
                         {"config_after_sha256", Json(vellox::format::sha256_bytes(after))}}));
  EXPECT_EQ(mode_of(config), 0600u);

  const Json model_absent = JsonObject{{"changed", Json(false)}, {"reason", Json("model_absent")}};
  const Json provider_absent =
      JsonObject{{"changed", Json(false)}, {"reason", Json("provider_absent")}};
  // Removing the same model a second time is not an error but reports that it is absent.
  EXPECT_EQ(oc::remove_opencode_model("lms", "m", "M"), model_absent);
  configure(lms_provider(""));
  // A provider without any "models" member gives the same reason as one whose models lack the id.
  EXPECT_EQ(oc::remove_opencode_model("lms", "m", "M"), model_absent);
  EXPECT_EQ(oc::remove_opencode_model("other", "m", "M"), provider_absent);
  configure("{\"theme\": \"dark\"}");
  // A configuration with no provider map at all is reported like one that lacks this provider.
  EXPECT_EQ(oc::remove_opencode_model("lms", "m", "M"), provider_absent);
  fs::remove(config);
  // With the file itself gone the call throws, unlike the absent cases above.
  EXPECT_EQ(message_of([&] { oc::remove_opencode_model("lms", "m", "M"); }),
            "OpenCode configuration is unavailable for removal");
}

// A comma inside a comment can stand before a sole member's trailing comma. A cut that ended at
// it would leave the rest of the comment to be read again: as configuration the user had
// commented out, or as a comment cut in half. Every such removal is refused, the file untouched.
TEST_F(OpenCodeRegistration, RemovalNeverEndsItsCutInsideAComment) {
  const std::string trailing = "OpenCode configuration trailing comma is invalid";
  struct Case {
    const char* name;
    std::string models;
    std::string message;  // empty: the parser's own
  };
  const std::vector<Case> cases = {
      {"the rest of the comment reads as a model",
       "{\n        \"m\": {\"name\": \"M\"} /*, \"old\": {\"name\": \"Old\"} //*/ ,\n      }",
       trailing},
      {"the rest of a line comment brings the entry back",
       "{\n        \"m\": {\"name\": \"M\"} // one, \"m\": {\"name\": \"M\"} // two\n"
       "        ,\n      }",
       trailing},
      {"the rest of the comment reads as another comment",
       "{\n        \"m\": {\"name\": \"M\"} /*, //*/ ,\n      }", trailing},
      {"the rest of the comment does not parse",
       "{\n        \"m\": {\"name\": \"M\"} /* x, y */ ,\n      }", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = lms_provider(",\n      \"models\": " + c.models);
    configure(before);
    const std::string message = message_of([&] { oc::remove_opencode_model("lms", "m", "M"); });
    // For the row without a message the wording is the parser's, so the test requires the common
    // beginning and rules out the trailing comma message.
    if (c.message.empty()) {
      EXPECT_THAT(message, ::testing::StartsWith("OpenCode configuration "));
      EXPECT_NE(message, trailing);
    } else {
      EXPECT_EQ(message, c.message);
    }
    // The refusal comes from remove_member, before the write, so the file must be unchanged byte
    // for byte.
    EXPECT_EQ(read_file(config), before);
  }
  // Without a comma in the comment the same layout is cut up to its trailing comma.
  configure(
      lms_provider(",\n      \"models\": {\n        \"m\": {\"name\": \"M\"} /* x */ ,\n      }"));
  EXPECT_EQ(oc::remove_opencode_model("lms", "m", "M").at("changed"), Json(true));
  // The comment between the value and the comma goes with the cut, and the white space on both
  // sides of it stays.
  EXPECT_EQ(read_file(config), lms_provider(",\n      \"models\": {\n        \n      }"));
}

TEST_F(OpenCodeRegistration, AtomicWriteCreatesAPrivateFolderAndReplacesInOneStep) {
  // Neither "state" nor "deep" exists yet, so the write has to create both folders.
  const fs::path target = dir / "state" / "deep" / "file.json";
  const std::string first = "one";
  oc::write_config_atomically(
      target, base::ByteView(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()),
      0640);
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(mode_of(target), 0640u);
  // Group and others get no access to the new folder, although the file itself is group-readable
  // with 0640.
  EXPECT_EQ(mode_of(target.parent_path()) & 0077, 0u);
  // A failed rename leaves the old content and no temporary behind.
  base::inject_fs_fault({.operation = base::FsOperation::Rename, .error = EIO});
  const std::string second = "two";
  // The failure arrives as a system error and not as a VelloxError, so callers that catch just the
  // latter will not see it.
  EXPECT_THROW(
      oc::write_config_atomically(
          target,
          base::ByteView(reinterpret_cast<const std::uint8_t*>(second.data()), second.size()),
          0600),
      std::system_error);
  // The injected fault is cleared at once, so that it cannot affect later file operations.
  base::clear_fs_faults();
  EXPECT_EQ(read_file(target), "one");
  // One entry in the folder means that the temporary of the failed write was removed and the
  // target alone is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
}

}  // namespace
