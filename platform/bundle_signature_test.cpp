/*
 * Builds a small bundle on disk, signs it and changes one thing at a time to see which of the two
 * checks notices. The steps share one folder and depend on their order: signing again makes the
 * current content the valid state, so later failures come from the change that follows it.
 */
#include "platform/bundle_signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "platform/testing/bundles.hpp"

namespace platform::bundle_signature {
namespace {

using base::testing::TempDir;

constexpr unsigned FLAGS = CHECK_ALL_ARCHITECTURES | STRICT_VALIDATE;
const std::string REQUIREMENT =
    "anchor apple generic and identifier \"ai.example\" and certificate leaf[subject.OU] = "
    "\"TEAM123456\"";

// Makes three regular files and one link, which gives a signed bundle four seals. No signature is
// written here, so the first checks see an unsigned bundle.
void make_bundle(const std::filesystem::path& bundle) {
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  std::filesystem::create_directories(bundle / "Contents" / "Resources");
  base::testing::write_file(bundle / "Contents" / "Info.plist", "<plist><dict/></plist>");
  base::testing::write_file(bundle / "Contents" / "MacOS" / "App", "#!/bin/sh\n", 0755);
  base::testing::write_file(bundle / "Contents" / "Resources" / "page.html", "<p>");
  base::testing::make_symlink("page.html", bundle / "Contents" / "Resources" / "index.html");
}

TEST(BundleSignature, ChecksTheRequirementAndTheSeals) {
  TempDir dir;
  const auto bundle = dir / "App.app";
  make_bundle(bundle);
  EXPECT_FALSE(static_code_satisfies(bundle, REQUIREMENT, FLAGS));  // unsigned
  EXPECT_FALSE(verify_deep_strict(bundle));
  // Must follow the file writes, because it seals what is there at this moment. `testing` is found
  // inside `platform` before gtest's global namespace.
  testing::sign_bundle(bundle, "ai.example", "TEAM123456");
  EXPECT_TRUE(static_code_satisfies(bundle, REQUIREMENT, FLAGS));
  EXPECT_TRUE(verify_deep_strict(bundle));

  // Requirements of another identifier or team, or that cannot be made from their text.
  for (const std::string& requirement :
       {std::string("anchor apple generic and identifier \"ai.other\" and certificate "
                    "leaf[subject.OU] = \"TEAM123456\""),
        std::string("anchor apple generic and identifier \"ai.example\" and certificate "
                    "leaf[subject.OU] = \"OTHER\""),
        std::string("identifier \"ai.example\""), std::string()}) {
    SCOPED_TRACE(requirement);
    EXPECT_FALSE(static_code_satisfies(bundle, requirement, FLAGS));
  }

  // A changed resource breaks only the deep check; changed main code breaks the strict one too.
  base::testing::write_file(bundle / "Contents" / "Resources" / "page.html", "<p>changed");
  // The strict static check compares main code and Info.plist, so a changed page does not reach
  // it.
  EXPECT_TRUE(static_code_satisfies(bundle, REQUIREMENT, FLAGS));
  EXPECT_FALSE(verify_deep_strict(bundle));
  // Seals the changed page, so that the next failures can come only from the main code.
  testing::sign_bundle(bundle, "ai.example", "TEAM123456");
  base::testing::write_file(bundle / "Contents" / "MacOS" / "App", "#!/bin/sh\nexit 1\n", 0755);
  EXPECT_FALSE(static_code_satisfies(bundle, REQUIREMENT, FLAGS));
  // Without STRICT_VALIDATE identifier and team decide, and the changed program is not hashed.
  EXPECT_TRUE(static_code_satisfies(bundle, REQUIREMENT, CHECK_ALL_ARCHITECTURES));
  EXPECT_FALSE(verify_deep_strict(bundle));

  // A retargeted link, a missing sealed file and an unsealed one all fail the deep check.
  testing::sign_bundle(bundle, "ai.example", "TEAM123456");
  const auto link = bundle / "Contents" / "Resources" / "index.html";
  std::filesystem::remove(link);
  // The new target exists, but the seal holds the link text "page.html", so the comparison fails.
  base::testing::make_symlink("../Info.plist", link);
  EXPECT_FALSE(verify_deep_strict(bundle));
  std::filesystem::remove(link);
  // What remains still matches; the check fails on the count, three entries against four seals.
  EXPECT_FALSE(verify_deep_strict(bundle));
  base::testing::make_symlink("page.html", link);
  // Restoring the link makes the check pass again, so the next failure is due to the extra file
  // alone.
  EXPECT_TRUE(verify_deep_strict(bundle));
  base::testing::write_file(bundle / "Contents" / "extra", "x");
  EXPECT_FALSE(verify_deep_strict(bundle));
}

}  // namespace
}  // namespace platform::bundle_signature
