// The private state files on a real folder: what a write leaves behind, what a read accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"

namespace vellox::diffusion_runtime {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Checks write_state_json and read_json on real files, and the folder alias table beside them. The
// write tests look at content, modes and the names left in the folder, both after success and
// after a refusal. The read test moves the bound around a known file size and matches each kind of
// bad input to its message. Exact messages matter here because they tell which check refused.
TEST(StateFiles, WriteIsPrivateCanonicalAndLeavesNoTemporary) {
  base::testing::TempDir dir;
  // Two missing levels make the write create both the outer folders and the innermost one.
  const fs::path path = dir / "state" / "nested" / "registry.json";
  write_state_json(path, Json(JsonObject{{"b", Json(1)}, {"a", Json("é")}}));
  // Canonical form sorts the keys, adds no spaces, keeps "é" unescaped and ends with a newline.
  EXPECT_EQ(base::testing::read_file(path), "{\"a\":\"é\",\"b\":1}\n");
  EXPECT_EQ(base::testing::mode_of(path), 0600u);
  EXPECT_EQ(base::testing::mode_of(path.parent_path()), 0700u);
  // The second payload shares no key with the first, so any merging or leftover bytes would show.
  write_state_json(path, Json(JsonObject{{"c", Json(true)}}));
  EXPECT_EQ(base::testing::read_file(path), "{\"c\":true}\n");
  EXPECT_THAT(base::testing::names_in(path.parent_path()), ::testing::ElementsAre("registry.json"));
}

// A link is refused both as the file and as its folder, with a different message for each.
TEST(StateFiles, WriteRefusesLinkedTargetsAndFolders) {
  base::testing::TempDir dir;
  base::testing::make_dir(dir / "real");
  base::testing::write_file(dir / "real" / "target.json", "old");
  base::testing::make_symlink(dir / "real" / "target.json", dir / "real" / "state.json");
  EXPECT_THAT([&] { write_state_json(dir / "real" / "state.json", Json::object()); },
              ThrowsMessage<errors::VelloxError>(StrEq("diffusion runtime state file is unsafe")));
  EXPECT_EQ(base::testing::read_file(dir / "real" / "target.json"), "old");
  // The temporary had already been written when the link was found, so this shows that it was
  // removed.
  EXPECT_THAT(base::testing::names_in(dir / "real"),
              ::testing::UnorderedElementsAre("state.json", "target.json"));

  base::testing::make_symlink(dir / "real", dir / "linked");
  EXPECT_THAT(
      [&] { write_state_json(dir / "linked" / "new.json", Json::object()); },
      ThrowsMessage<errors::VelloxError>(StrEq("diffusion runtime state directory is unsafe")));
  // The folder check comes before any writing, so nothing passes through the link.
  EXPECT_FALSE(fs::exists(dir / "real" / "new.json"));
}

TEST(StateFiles, ReadAcceptsOnlyARegularObjectWithinItsBound) {
  base::testing::TempDir dir;
  const fs::path path = dir / "state.json";
  const std::string shown = path.string();
  base::testing::write_file(path, R"({"a":1,"a":2})");
  // The text is 13 bytes long, so a bound of 13 admits it and the 12 in the first case below is
  // one too few.
  EXPECT_EQ(read_json(path, 13), Json(JsonObject{{"a", Json(2)}}));  // exactly at the bound
  struct Case {
    std::string content;
    std::uint64_t bound;
    std::string message;
  };
  // In order: over the bound, valid JSON that is not an object, an empty file, and a string
  // holding the byte 0xFF, which cannot occur in UTF-8.
  for (const Case& c :
       {Case{R"({"a":1,"a":2})", 12, "JSON state is missing or unsafe: "},
        Case{"[1]", 100, "JSON state is malformed: "}, Case{"", 100, "JSON state is unreadable: "},
        Case{"\"\xff\"", 100, "JSON state is unreadable: "}}) {
    base::testing::write_file(path, c.content);
    EXPECT_THAT([&] { read_json(path, c.bound); },
                ThrowsMessage<errors::VelloxError>(StrEq(c.message + shown)))
        << c.content;
  }
  base::testing::write_file(dir / "target.json", "{}");
  base::testing::make_symlink(dir / "target.json", dir / "link.json");
  // The link is refused although its target is a valid object; a missing file and a folder share
  // its message.
  for (const fs::path& refused : {dir / "link.json", dir / "missing.json", dir.path()}) {
    EXPECT_THAT([&] { read_json(refused, 100); },
                ThrowsMessage<errors::VelloxError>(
                    StrEq("JSON state is missing or unsafe: " + refused.string())));
  }
}

TEST(StateFiles, CategoryAliasesFollowTheCategoryTable) {
  // One entry per folder name across the nine categories: 1+2+1+2+1+2+1+5+1.
  EXPECT_EQ(CATEGORY_ALIASES.size(), 16u);
  // Returns the first match, or an empty view for a folder name the table lacks.
  const auto category_of = [](std::string_view folder) {
    for (const auto& [name, category] : CATEGORY_ALIASES) {
      if (name == folder) return category;
    }
    return std::string_view();
  };
  EXPECT_EQ(category_of("unet"), "diffusion_models");
  EXPECT_EQ(category_of("clip"), "text_encoders");
  EXPECT_EQ(category_of("t2i_adapter"), "controlnet");
  EXPECT_EQ(category_of("photomaker"), "adapters");
  // "adapters" is a category but not a folder name, whereas "diffusers" is both.
  EXPECT_EQ(category_of("adapters"), "");
  EXPECT_EQ(category_of("diffusers"), "diffusers");
}

}  // namespace
}  // namespace vellox::diffusion_runtime
