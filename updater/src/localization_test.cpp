/*
 * Checks the choice of language from a single tag up to the finished text: tags are normalised,
 * the saved choice is read with its fallbacks, a table is picked from a bundle, and the same is
 * done from a raw command line. Past the tags, the tests write real files into a temporary folder
 * and look at the answers of the public functions. The selected table outlives the call that
 * selects it, so the bundle tests clear it around themselves. Within them configure comes before
 * text, which answers from the table selected at that moment.
 */
#include "updater/src/localization.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox_updater::VelloxLocalization {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::write_file;
using platform::bundle::Bundle;

// The cases fix these rules: surrounding white space, letter case and "_" against "-" make no
// difference, and an empty leading part is skipped ("-de" gives "de"). Chinese goes by its region,
// matched as a whole part: "zh-hk-x" is Traditional, while "zh-cnx" names nothing. "no" counts as
// "nb", but "nn" is not replaced by it.
TEST(Localization, NormalizesLanguageTags) {
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> result;
  };
  for (const Case& c : std::vector<Case>{{" en_US ", "en"},
                                         {"PT-br", "pt"},
                                         {"zh_TW", "zh-Hant"},
                                         {"zh-hk-x", "zh-Hant"},
                                         {"zh-Hant", "zh-Hant"},
                                         {"zh", "zh-Hans"},
                                         {"zh-SG", "zh-Hans"},
                                         {"ZH-Hans", "zh-Hans"},
                                         {"no", "nb"},
                                         {"nb-NO", "nb"},
                                         {"no-bok", "nb"},
                                         {"-de", "de"},
                                         {"\tja\n", "ja"},
                                         {"nn", std::nullopt},
                                         {"zhx", std::nullopt},
                                         {"zh-cnx", std::nullopt},
                                         {"", std::nullopt},
                                         {"   ", std::nullopt},
                                         {"zh-Hans-CN", std::nullopt},
                                         {std::nullopt, std::nullopt}}) {
    // A missing tag is shown as "(none)", which keeps it apart from the empty one in a failure
    // message.
    SCOPED_TRACE(c.input.value_or("(none)"));
    // The view points into the case's own string, which lives until the loop ends; a missing tag
    // is passed as no value, not as an empty text.
    EXPECT_EQ(normalize(c.input ? std::optional<std::string_view>(*c.input) : std::nullopt),
              c.result);
  }
}

TEST(Localization, ReadsTheSavedChoiceAndFallsBackToPreferredLanguages) {
  TempDir state;
  const fs::path file = state / "app-locale.v1.json";
  // No file has been written yet, so this is the missing-file answer.
  EXPECT_EQ(saved(state.path()), std::nullopt);
  struct Case {
    std::string content;
    std::optional<std::string> result;
  };
  // The failing contents differ in kind: a locale that is a number, an array instead of an object,
  // a language without a table, and JSON cut off in the middle.
  for (const Case& c : std::vector<Case>{{"{\"locale\":\"ja\"}", "ja"},
                                         {"{\"locale\":\"pt_BR\"}", "pt"},
                                         {"{\"locale\":7}", std::nullopt},
                                         {"[\"ja\"]", std::nullopt},
                                         {"{\"locale\":\"nn\"}", std::nullopt},
                                         {"{\"locale\":", std::nullopt}}) {
    SCOPED_TRACE(c.content);
    write_file(file, c.content, 0600);
    EXPECT_EQ(saved(state.path()), c.result);
  }
  fs::remove(file);
  // "nn-NO" normalises to nothing and is passed over; "sv-SE" is the first that does, so "en-US"
  // is not reached.
  EXPECT_EQ(current(state.path(), std::vector<std::string>{"nn-NO", "sv-SE", "en-US"}), "sv");
  EXPECT_EQ(current(state.path(), std::vector<std::string>{"nn-NO", "xx"}), "en");
  write_file(file, "{\"locale\":\"ko\"}", 0600);
  EXPECT_EQ(current(state.path(), std::vector<std::string>{"sv-SE"}), "ko");
  // With the file still there, "ko" would win over the environment tested next.
  fs::remove(file);
  // The person's languages come from the environment here.
  base::testing::ScopedEnvironment environment;
  // LANGUAGE is a list in order of preference, separated by colons: "nn_NO" yields nothing, so
  // "fi_FI" decides. LANG names German, so an answer of "de" would show that the list was ignored.
  environment.set("LANGUAGE", "nn_NO:fi_FI");
  environment.set("LC_ALL", std::nullopt);
  environment.set("LC_MESSAGES", std::nullopt);
  environment.set("LANG", "de_DE.UTF-8");
  EXPECT_EQ(current(state.path()), "fi");
}

// Gives each bundle test fresh folders and no selected table, whatever ran before it.
class LocalizationBundle : public ::testing::Test {
 protected:
  void SetUp() override { detail::clear_selection(); }
  void TearDown() override { detail::clear_selection(); }

  void table(const fs::path& folder, const std::string& text) {
    fs::create_directories(folder);
    write_file(folder / "Localizable.strings", text);
  }

  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in the order of their declaration.
  TempDir dir_;
  fs::path state_ = dir_ / "state";
  fs::path bundle_ = dir_ / "updates" / "VelloxUpdaterLocalization.bundle";
};

TEST_F(LocalizationBundle, SelectsTheLanguageTableThenEnglishThenTheBundleItself) {
  fs::create_directories(state_);
  write_file(state_ / "app-locale.v1.json", "{\"locale\":\"fr\"}", 0600);
  // The table holds the six characters of the escape, not the letter itself, so the lookup also
  // shows that escapes are decoded, here to the UTF-8 bytes c3 a7.
  table(bundle_ / "Contents" / "Resources" / "fr.lproj", "\"k\" = \"fran\\u00e7ais\";");
  table(bundle_ / "Contents" / "Resources" / "en.lproj", "\"k\" = \"English table\";");
  table(bundle_ / "Contents" / "Resources", "\"k\" = \"base table\";");
  // Opened once and used throughout: the later calls of configure must notice the removed folders
  // through this same object.
  const Bundle bundle = *Bundle::open(bundle_);

  configure(state_, bundle);
  // The literal is split because "\xa7" would otherwise take the following "a" as another
  // hexadecimal digit.
  EXPECT_EQ(text("k", "fallback"),
            "fran\xc3\xa7"
            "ais");
  EXPECT_EQ(text("missing", "fallback"), "fallback");

  fs::remove_all(bundle_ / "Contents" / "Resources" / "fr.lproj");
  configure(state_, bundle);
  EXPECT_EQ(text("k", "fallback"), "English table");

  fs::remove_all(bundle_ / "Contents" / "Resources" / "en.lproj");
  configure(state_, bundle);
  EXPECT_EQ(text("k", "fallback"), "base table");
}

TEST_F(LocalizationBundle, FillsPlaceholdersAfterTheLookup) {
  table(dir_ / "plain", "\"k\" = \"{{a}} and {{a}} but {{b}}\";");
  const Bundle bundle = *Bundle::open(dir_ / "plain");
  // Both "{{a}}" are replaced, "{{b}}" stays as written because it has no value, and the value for
  // "{{c}}" finds no place and is ignored.
  EXPECT_EQ(text("k", "x", {{"{{a}}", "one"}, {"{{c}}", "never"}}, bundle),
            "one and one but {{b}}");
  // The fallback text has its placeholders filled in just like a text from the table.
  EXPECT_EQ(text("missing", "{{command}} failed", {{"{{command}}", "hdiutil"}}, bundle),
            "hdiutil failed");
  // A damaged table answers as a missing one.
  table(dir_ / "plain", "\"k\" = \"unterminated");
  EXPECT_EQ(text("k", "fallback", {}, bundle), "fallback");
}

TEST_F(LocalizationBundle, ConfiguresFromTheCommandLineOnlyWithTheStagedBundle) {
  fs::create_directories(state_);
  write_file(state_ / "app-locale.v1.json", "{\"locale\":\"it\"}", 0600);
  table(bundle_ / "it.lproj", "\"k\" = \"italiano\";");
  // Holds the same Italian table as the staged bundle, so its name alone can be the reason for
  // turning it down.
  const fs::path other = dir_ / "updates" / "Other.bundle";
  table(other / "it.lproj", "\"k\" = \"italiano\";");
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string shown;
  };
  // The options may come in either order. In the last case the path has to be normalised before
  // its name is compared, because it contains ".." and ends in "/".
  for (const Case& c : std::vector<Case>{
           {"no bundle option", {"--state-directory", state_.string()}, "English"},
           {"state directory last",
            {"--localization-bundle", bundle_.string(), "--state-directory"},
            "English"},
           {"another bundle name",
            {"--state-directory", state_.string(), "--localization-bundle", other.string()},
            "English"},
           {"missing bundle",
            {"--state-directory", state_.string(), "--localization-bundle",
             (dir_ / "VelloxUpdaterLocalization.bundle").string()},
            "English"},
           {"staged bundle, path with dot-dot",
            {"--localization-bundle",
             (dir_ / "updates" / ".." / "updates").string() + "/VelloxUpdaterLocalization.bundle/",
             "--state-directory", state_.string()},
            "italiano"},
       }) {
    SCOPED_TRACE(c.name);
    // Without this, a table selected in one case would still answer in the next.
    detail::clear_selection();
    configure_localization_from_arguments(c.arguments);
    EXPECT_EQ(text("k", "English"), c.shown);
  }
}

}  // namespace
}  // namespace vellox_updater::VelloxLocalization
