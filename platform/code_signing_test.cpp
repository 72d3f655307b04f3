/*
 * Exercises the requirement text and its parser, the lookup of codes by digest, and the conditions
 * a table must meet to load. The tests of lookup and loading write real tables into a private
 * folder made by the fixture, so owner, mode and link checks run against the file system. Codes
 * are opened from files written there or from the test process itself, and then checked against
 * the loaded table.
 */
#include "platform/code_signing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace platform::code_signing {
namespace {

TEST(CodeSigning, RequirementsOfTheOneForm) {
  const std::string text = requirement_text("vellox-razod-agent", "QJ4WMR7KZN");
  EXPECT_EQ(text,
            "anchor apple generic and identifier \"vellox-razod-agent\" and certificate "
            "leaf[subject.OU] = \"QJ4WMR7KZN\"");
  const Requirement requirement = compile_requirement(text);
  EXPECT_EQ(requirement.identifier, "vellox-razod-agent");
  EXPECT_EQ(requirement.team, "QJ4WMR7KZN");
  // Each text breaks one part of the form: for example, the added "or anchor apple" leaves no
  // closing quote at the end, and the last text lacks the prefix.
  for (const std::string& bad : std::vector<std::string>{
           "", "anchor apple", requirement_text("", "T"), requirement_text("a", ""),
           requirement_text("a\"b", "T"), text + " or anchor apple",
           "identifier \"a\" and certificate leaf[subject.OU] = \"T\""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(compile_requirement(bad), CodeSigningError);
  }
}

class Signatures : public ::testing::Test {
 protected:
  // The default 0600 gives group and others no write bit, so a refusal under it must come from
  // something else.
  void write_table(const std::string& text, unsigned mode = 0600) const {
    base::testing::write_file(dir_ / TRUSTED_SIGNATURES_FILE, text, mode);
  }
  base::testing::TempDir temp_;
  // The shared temporary folder is writable by all; the table's folder must not be.
  std::filesystem::path dir_ = [this] {
    const auto path = temp_ / "signed";
    base::testing::make_dir(path, 0700);
    return path;
  }();
};

TEST_F(Signatures, SignaturesComeFromTheTableByDigest) {
  base::testing::write_file(dir_ / "program", "#!/bin/sh\n", 0700);
  base::testing::write_file(dir_ / "unsigned", "#!/bin/sh\necho\n", 0700);
  const std::string digest = base::sha256_file(dir_ / "program", base::Links::Refuse);
  // The second row has a null team, which must not keep the table from loading.
  write_table(R"({"signatures":[{"sha256":")" + digest +
              R"(","identifier":"tool","team":"TEAM"},{"sha256":")" + std::string(64, '0') +
              R"(","identifier":"adhoc","team":null}]})");
  const TrustedSignatures table = TrustedSignatures::beside(dir_ / "program");

  const Code program = Code::static_at(dir_ / "program");
  const SigningInformation information = table.signing_information(program);
  EXPECT_EQ(information.identifier, "tool");
  EXPECT_EQ(information.team, "TEAM");
  // The 64 hexadecimal digits decode to 32 bytes.
  EXPECT_EQ(information.cdhash.size(), 32u);
  table.check_validity(program, {.identifier = "tool", .team = "TEAM"});
  EXPECT_THROW(table.check_validity(program, {.identifier = "tool", .team = "OTHER"}),
               CodeSigningError);
  EXPECT_THROW(table.check_validity(program, {.identifier = "other", .team = "TEAM"}),
               CodeSigningError);

  const Code stranger = Code::static_at(dir_ / "unsigned");
  EXPECT_EQ(table.signing_information(stranger).identifier, std::nullopt);
  EXPECT_THROW(table.check_validity(stranger, {.identifier = "tool", .team = "TEAM"}),
               CodeSigningError);

  // A change to the file makes it another code.
  base::testing::write_file(dir_ / "program", "#!/bin/sh\n\n", 0700);
  // `program` was opened before the rewrite, and its digest is read again through that descriptor.
  // Had the rewrite put a new file under the name, the old bytes would still match.
  EXPECT_THROW(table.check_validity(program, {.identifier = "tool", .team = "TEAM"}),
               CodeSigningError);
}

TEST_F(Signatures, RunningCodeIsTheFileTheProcessRuns) {
  const Code self = Code::running_self();
  EXPECT_TRUE(self.running());
  // Both codes reach the same executable through different /proc links and separate descriptors.
  EXPECT_EQ(self.digest(), Code::running_guest(::getpid()).digest());
  EXPECT_EQ(self.static_code().digest(),
            Code::static_at(base::process::current_executable()).digest());
  EXPECT_THROW(Code::running_guest(0), CodeSigningError);
  // 0x3fffffff is 1073741823, above the highest process number Linux gives out (4194304), so no
  // /proc entry can exist.
  EXPECT_THROW(Code::running_guest(0x3fffffff), CodeSigningError);
  // A folder can be opened for reading, so it is the regular-file check that refuses it.
  EXPECT_THROW(Code::static_at(dir_), CodeSigningError);
}

TEST_F(Signatures, RefusesUnprotectedOrMalformedTables) {
  const std::string row =
      R"({"signatures":[{"sha256":")" + std::string(64, 'a') + R"(","identifier":"tool"}]})";
  write_table(row);
  EXPECT_NO_THROW(TrustedSignatures::load(dir_ / TRUSTED_SIGNATURES_FILE));
  // 0620 adds only the group's write bit, which is enough for refusal.
  write_table(row, 0620);
  EXPECT_THROW(TrustedSignatures::load(dir_ / TRUSTED_SIGNATURES_FILE), CodeSigningError);
  // In turn these fail as JSON, as an object, as an array, for a missing digest, for a malformed
  // digest and for an identifier that is not a string.
  for (const std::string& text : std::vector<std::string>{
           "", "[]", R"({"signatures":{}})", R"({"signatures":[{"identifier":"tool"}]})",
           R"({"signatures":[{"sha256":"AB","identifier":"tool"}]})",
           R"({"signatures":[{"sha256":")" + std::string(64, 'a') + R"(","identifier":1}]})"}) {
    SCOPED_TRACE(text);
    write_table(text);
    EXPECT_THROW(TrustedSignatures::load(dir_ / TRUSTED_SIGNATURES_FILE), CodeSigningError);
  }
  // The table is valid again, so the link alone causes the next refusal.
  write_table(row);
  base::testing::make_symlink(dir_ / TRUSTED_SIGNATURES_FILE, dir_ / "link.json");
  EXPECT_THROW(TrustedSignatures::load(dir_ / "link.json"), CodeSigningError);
  ::chmod(dir_.c_str(), 0770);
  // Only the folder has changed: 0770 & 022 is 020.
  EXPECT_THROW(TrustedSignatures::load(dir_ / TRUSTED_SIGNATURES_FILE), CodeSigningError);
}

}  // namespace
}  // namespace platform::code_signing
