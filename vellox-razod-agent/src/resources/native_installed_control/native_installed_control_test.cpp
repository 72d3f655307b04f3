/*
 * Checks the digests and facts that approval of an installed control programme and its model
 * inputs rests on. The first test ties the profile digest to the stored profile bytes, then builds
 * the facts from a running program and an image of the test's own executable. The second starts
 * from one sound set of model inputs and changes copies of it, so that a reordered profile must
 * keep its digest while a malformed or unwritable one must yield none.
 */
#include "vellox-razod-agent/src/resources/native_installed_control/native_installed_control.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/native_foundation_prelude/testing/running_program.hpp"

namespace vellox_razod_agent::native_installed_control {
namespace {

TEST(NativeInstalledControl, TheFactsDeclareTheProfileAndEveryAdmissionClosed) {
  // The digest is over the stored bytes, which are the compact, key-sorted form.
  EXPECT_EQ(profile_sha256(), "93f279e23e79c530cce957f0180017ee3d5a3119aa53108d6016172c4e85344a");
  // Parsing and writing back with sorted keys must give the same text, so a stray space or a key
  // out of order in the profile fails here even when the expected digest was updated with it.
  EXPECT_EQ(base::write_json(base::parse_json(CORE_CONTROL_PROFILE), {.sort_keys = true}),
            CORE_CONTROL_PROFILE);

  base::testing::TempDir dir;
  EXPECT_TRUE(native_foundation_prelude::testing::in_capturing_process([&] {
    const native_running_program::macos::Program program =
        native_foundation_prelude::testing::running_program(dir.path());
    native_running_program::macos::ProgramError error{};
    std::optional<native_running_program::macos::Image> image =
        native_running_program::macos::Image::open(
            std::filesystem::read_symlink("/proc/self/exe").string(), error);
    ASSERT_TRUE(image);
    // The programme below holds references to origin and program, so both are named locals that
    // outlive the call to facts().
    const native_running_program::macos::InstalledOrigin origin{
        .image = std::move(*image), .binding_sha256 = program.binding_sha256()};
    const base::Json facts =
        NativeInstalledControlProgramme{
            .program = program, .origin = origin, .context_sha256 = std::string(64, 'c')}
            .facts();
    ASSERT_EQ(facts.as_object().size(), 15u);
    // Counting the boolean members instead of naming them makes an added, dropped or opened
    // admission fail the test.
    std::size_t closed = 0;
    for (const auto& member : facts.as_object()) {
      if (member.value.is_bool()) {
        EXPECT_FALSE(member.value.as_bool()) << member.key;
        ++closed;
      }
    }
    EXPECT_EQ(closed, 10u);
    EXPECT_EQ(facts.at("profile_sha256").as_string(), profile_sha256());
    EXPECT_EQ(facts.at("scope").as_string(), "installed-core-sql-loopback-control-only");
    EXPECT_EQ(base::write_json(facts.at("running")), base::write_json(program.facts()));
  }));
}

TEST(NativeModelInputs, DigestsAreOfCanonicalBytesAndRefuseWhatTheyCannotWrite) {
  const std::string kernel(64, 'a');
  NativeModelInputs inputs{
      .format = "vellox-native-model-inputs",
      .version = 1,
      .command = base::JsonObject{{"model", "m"}},
      .artifact = base::JsonObject{{"bytes", 10}},
      .profile = base::parse_json(R"({"kernel_sha256":")" + kernel +
                                  R"(","runtime_pack_sha256":"b","threads":2})"),
      .kernel = base::JsonObject{},
      .chat_template = "chatml",
      .sampling_profile = "default"};
  EXPECT_EQ(inputs.kernel_sha256(), kernel);
  const std::optional<std::string> digest = inputs.profile_sha256();
  const std::optional<std::string> document = inputs.document();
  ASSERT_TRUE(digest && document);

  // Another member order is the same document.
  NativeModelInputs reordered = inputs;
  reordered.profile = base::parse_json(
      R"({"threads":2,"runtime_pack_sha256":"b","kernel_sha256":")" + kernel + R"("})");
  EXPECT_EQ(reordered.profile_sha256(), digest);
  EXPECT_EQ(reordered.document(), document);

  // In turn: 64 upper-case digits, 63 digits and 65 digits.
  for (const std::string& bad : {std::string(64, 'A'), kernel.substr(1), kernel + "a"}) {
    NativeModelInputs other = inputs;
    other.profile.as_object().insert_or_assign("kernel_sha256", bad);
    EXPECT_FALSE(other.kernel_sha256()) << bad;
  }
  // The document contains the profile, so a fraction the canonical writer refuses there takes away
  // both results.
  NativeModelInputs fractional = inputs;
  fractional.profile.as_object().insert_or_assign("threads", 1.5);
  EXPECT_FALSE(fractional.profile_sha256());
  EXPECT_FALSE(fractional.document());
}

}  // namespace
}  // namespace vellox_razod_agent::native_installed_control
