// The association registry on real files, and its removal against a real OpenCode configuration
// in a temporary home.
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
using base::JsonArray;
using base::JsonObject;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::errors::VelloxError;
namespace oc = vellox::opencode_integration;
namespace fs = std::filesystem;

// Gives the text of a VelloxError, or a fixed text when nothing was thrown, so a missing refusal
// shows up as a plain string mismatch. Any other exception passes through and fails the test.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const VelloxError& error) {
    return error.what();
  }
  return "no VelloxError";
}

// The order of the members matters: the environment takes its home from dir, and registry is built
// from state, so each must be declared after what it uses.
class OpenCodeAssociations : public ::testing::Test {
 protected:
  TempDir dir;
  // The unset variables would all take precedence over HOME when the configuration is looked up.
  // With them gone, the search ends in .config/opencode below the temporary folder and cannot
  // reach the real configuration of whoever runs the tests.
  base::testing::ScopedEnvironment env{{{"VELLOX_OPENCODE_CONFIG", std::nullopt},
                                        {"OPENCODE_CONFIG", std::nullopt},
                                        {"XDG_CONFIG_HOME", std::nullopt},
                                        {"USERPROFILE", std::nullopt},
                                        {"HOME", dir.path().string()}}};
  // Only the temporary folder is made canonical, since canonical needs an existing path and state
  // does not exist yet. The code under test resolves links too, so both sides name the same file
  // even if the temporary folder is reached through a link.
  fs::path state = fs::canonical(dir.path()) / "state";
  fs::path registry = state / "opencode-associations.json";
  fs::path config = dir / ".config" / "opencode" / "opencode.json";

  // Replaces the whole configuration file. No opencode.jsonc is created beside it, so the lookup,
  // which tries that name first, falls through to this one.
  void configure(const std::string& providers) {
    fs::create_directories(config.parent_path());
    write_file(config, "{\n  \"provider\": {" + providers + "}\n}\n");
  }
  // Builds one provider member from its id and the inner text of its models. Localhost with port
  // 1234 is what detail::backend reports as "lmstudio".
  static std::string lms(const std::string& id, const std::string& models) {
    return "\"" + id + "\": {\"options\": {\"baseURL\": \"http://localhost:1234\"}, \"models\": {" +
           models + "}}";
  }
};

TEST_F(OpenCodeAssociations, ReadingRefusesUnsafeInvalidAndForeignRegistries) {
  // With no state folder at all the result is the empty registry, and the next check shows that
  // reading did not create the folder.
  EXPECT_EQ(oc::read_associations(state),
            Json(JsonObject{{"format", Json("vellox-opencode-associations")},
                            {"version", Json(1)},
                            {"associations", Json::object()}}));
  EXPECT_FALSE(fs::exists(state));

  fs::create_directories(state);
  const std::string head =
      R"({"format":"vellox-opencode-associations","version":1,"associations":{},"x":")";
  // The padding is the bound less the head and less the two closing characters, a quote and a
  // brace, so the file is exactly as long as allowed.
  const std::string exact = head + std::string(oc::MAX_CONFIG_BYTES - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), oc::MAX_CONFIG_BYTES);
  write_file(registry, exact);
  // A file right at the bound is accepted, and the member "x", which the contract does not know,
  // comes back at full length.
  EXPECT_EQ(oc::read_associations(state).at("x").as_string().size(),
            oc::MAX_CONFIG_BYTES - head.size() - 2);

  struct Case {
    const char* name;
    std::function<void()> make;
    const char* message;
  };
  // The content is captured by copy because the returned function runs long after this parameter
  // is gone.
  const auto text = [&](std::string content) {
    return [&, content] { write_file(registry, content); };
  };
  // The messages follow the stage that refuses: the first three cases fail on the kind or size of
  // the file, the next three on its text, and the last five on the shape of JSON that parsed.
  const std::vector<Case> cases = {
      {"one byte over the bound", text(exact + " "), "OpenCode association registry is unsafe"},
      {"a directory", [&] { fs::create_directory(registry); },
       "OpenCode association registry is unsafe"},
      {"a link",
       [&] {
         // The target is a registry that would be accepted if read directly, so the refusal can
         // only come from the link.
         write_file(state / "real.json",
                    R"({"format":"vellox-opencode-associations","version":1,"associations":{}})");
         fs::create_symlink(state / "real.json", registry);
       },
       "OpenCode association registry is unsafe"},
      {"empty", text(""), "OpenCode association registry is invalid"},
      {"not UTF-8", text("{\"format\":\"\xff\"}"), "OpenCode association registry is invalid"},
      {"syntax", text("{\"format\":"), "OpenCode association registry is invalid"},
      {"an array", text("[]"), "OpenCode association registry contract is invalid"},
      {"version 2",
       text(R"({"format":"vellox-opencode-associations","version":2,"associations":{}})"),
       "OpenCode association registry contract is invalid"},
      {"another format", text(R"({"format":"other","version":1,"associations":{}})"),
       "OpenCode association registry contract is invalid"},
      {"associations an array",
       text(R"({"format":"vellox-opencode-associations","version":1,"associations":[]})"),
       "OpenCode association registry contract is invalid"},
      {"associations missing", text(R"({"format":"vellox-opencode-associations","version":1})"),
       "OpenCode association registry contract is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases leave a file, a directory or a link behind, and remove_all clears each of them;
    // for a link it removes the link and not its target.
    fs::remove_all(registry);
    c.make();
    EXPECT_EQ(message_of([&] { oc::read_associations(state); }), c.message);
    // Recording and removal stop at the same refusal and change nothing.
    const auto kept = fs::symlink_status(registry).type();
    // The arguments are arbitrary, since the registry is read before any of them is used.
    EXPECT_EQ(message_of([&] { oc::record_opencode_association(state, "a", "l", "p", "m", true); }),
              c.message);
    EXPECT_EQ(message_of([&] { oc::remove_opencode_associations(state, "a", "l"); }), c.message);
    // The type is that of the name itself, so a link or directory replaced by a freshly written
    // file would be noticed here.
    EXPECT_EQ(fs::symlink_status(registry).type(), kept);
  }
}

TEST_F(OpenCodeAssociations, RecordsAreKeyedByTheDigestOfTheirAsciiSerialisation) {
  // The label holds an e with an acute accent as two UTF-8 bytes. It must come back as those bytes
  // in the result but be stored as an ASCII escape.
  const Json first = oc::record_opencode_association(state, "fam", "caf\xc3\xa9", "lms", "m", true);
  // Written out by hand in alphabetical key order, which differs from the order in which the code
  // builds the record, so the sorting is tested as well.
  const std::string serialised =
      R"({"archive":"fam","label":"caf\u00e9","managed_config_entry":true,"model_id":"m","provider_id":"lms"})";
  const std::string id = vellox::format::sha256_bytes(serialised);
  EXPECT_EQ(first, Json(JsonObject{{"association_id", Json(id)},
                                   {"archive", Json("fam")},
                                   {"label", Json("caf\xc3\xa9")},
                                   {"provider_id", Json("lms")},
                                   {"model_id", Json("m")},
                                   {"managed_config_entry", Json(true)}}));
  // The top level is sorted too: associations, format, version. The final newline is part of the
  // file but was not part of the hashed record.
  const std::string file = R"({"associations":{")" + id + "\":" + serialised +
                           R"(},"format":"vellox-opencode-associations","version":1})" + "\n";
  EXPECT_EQ(read_file(registry), file);
  struct stat status {};
  ASSERT_EQ(::stat(registry.c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permission and special bits, leaving read and
  // write for the owner alone.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // The same five values again: the same entry. Another flag: a second one. Unknown members of
  // the registry are carried along.
  Json registry_value = oc::read_associations(state);
  registry_value.as_object().insert_or_assign("note", Json("kept"));
  oc::write_associations(state, registry_value);
  EXPECT_EQ(oc::record_opencode_association(state, "fam", "caf\xc3\xa9", "lms", "m", true), first);
  EXPECT_EQ(oc::read_associations(state).at("associations").size(), 1u);
  const Json second =
      oc::record_opencode_association(state, "fam", "caf\xc3\xa9", "lms", "m", false);
  // Only the flag differs between the two calls, and that is enough for another digest and a
  // second entry.
  EXPECT_NE(second.at("association_id"), first.at("association_id"));
  const Json read = oc::read_associations(state);
  EXPECT_EQ(read.at("associations").size(), 2u);
  EXPECT_EQ(read.at("note"), Json("kept"));
}

TEST_F(OpenCodeAssociations, RemovalTakesOutManagedEntriesOnlyWhileUnchanged) {
  // Providers a, b and d carry the recorded label as the model name, while c has been renamed by
  // the user. Provider d is left intact because its records are not managed.
  configure(lms("a", "\"m\": {\"name\": \"q4\"}") + ", " + lms("b", "\"m\": {\"name\": \"q4\"}") +
            ", " + lms("c", "\"m\": {\"name\": \"renamed\"}") + ", " +
            lms("d", "\"m\": {\"name\": \"q4\"}"));
  oc::record_opencode_association(state, "fam", "q4", "a", "m", true);
  oc::record_opencode_association(state, "fam", "q4", "b", "m", true);
  const Json renamed = oc::record_opencode_association(state, "fam", "q4", "c", "m", true);
  oc::record_opencode_association(state, "fam", "q4", "d", "m", false);
  // Provider zz is not in the configuration at all. Its managed record still counts as removed
  // below, since there is nothing left to take out.
  oc::record_opencode_association(state, "fam", "q4", "zz", "m", true);
  // The same provider and model under another label: it must survive the removal for q4.
  const Json other = oc::record_opencode_association(state, "fam", "q8", "a", "m", true);
  // Flags that are not the boolean true count as unmanaged.
  Json value = oc::read_associations(state);
  for (const Json& flag : {Json(1), Json("true")}) {
    // Built by hand because record_opencode_association takes a bool and could not store these
    // flags. The id is computed the same way, so each flag makes an entry of its own.
    JsonObject record{{"archive", Json("fam")},
                      {"label", Json("q4")},
                      {"provider_id", Json("d")},
                      {"model_id", Json("m")},
                      {"managed_config_entry", flag}};
    value.at("associations")
        .as_object()
        .insert_or_assign(oc::association_id(Json(record)), Json(record));
  }
  // An entry that is not an object matches no archive or label, so removal passes over it and
  // keeps it.
  value.at("associations").as_object().insert_or_assign("not-a-record", Json(7));
  oc::write_associations(state, value);

  // Seven records match fam and q4. Six go: a, b and zz as managed ones, and the three for d, with
  // the flags false, 1 and "true". The record for c stays pending, as the model name is no longer
  // the label.
  const Json result = oc::remove_opencode_associations(state, "fam", "q4");
  EXPECT_EQ(result, Json(JsonObject{{"removed", Json(6)},
                                    {"pending", Json(JsonArray{renamed.at("association_id")})},
                                    {"converged", Json(false)}}));
  const Json after = oc::parse_jsonc(read_file(config)).value.at("provider");
  // The model is gone but the provider and its emptied models object remain.
  EXPECT_EQ(after.at("a").at("models"), Json::object());
  EXPECT_EQ(after.at("b").at("models"), Json::object());
  EXPECT_EQ(after.at("c").at("models").size(), 1u);
  EXPECT_EQ(after.at("d").at("models").size(), 1u);  // not the service's entry: only forgotten
  const Json left = oc::read_associations(state).at("associations");
  // What is left is the pending record for c, the record for q8 and the entry that is a plain
  // number.
  EXPECT_EQ(left.size(), 3u);
  EXPECT_NE(left.find(renamed.at("association_id").as_string()), nullptr);
  EXPECT_NE(left.find(other.at("association_id").as_string()), nullptr);
  EXPECT_NE(left.find("not-a-record"), nullptr);

  // Once the user's name matches again the pending one goes on the next call.
  configure(lms("c", "\"m\": {\"name\": \"q4\"}"));
  // Only the record for c still matches, so one removal empties the pending list.
  EXPECT_EQ(oc::remove_opencode_associations(state, "fam", "q4"),
            Json(JsonObject{
                {"removed", Json(1)}, {"pending", Json(JsonArray{})}, {"converged", Json(true)}}));
  // Without a configuration a managed association stays pending.
  fs::remove(config);
  // The missing configuration makes the removal of the model fail, which keeps the record instead
  // of treating the model as gone.
  EXPECT_EQ(oc::remove_opencode_associations(state, "fam", "q8").at("pending"),
            Json(JsonArray{other.at("association_id")}));
}

TEST_F(OpenCodeAssociations, RemovalOfNothingStillWritesTheRegistry) {
  // The registry does not exist before this call. No match counts as converged, because nothing is
  // pending.
  EXPECT_EQ(oc::remove_opencode_associations(state, "never", "recorded"),
            Json(JsonObject{
                {"removed", Json(0)}, {"pending", Json(JsonArray{})}, {"converged", Json(true)}}));
  EXPECT_EQ(read_file(registry),
            "{\"associations\":{},\"format\":\"vellox-opencode-associations\",\"version\":1}\n");
}

}  // namespace
