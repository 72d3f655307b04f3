/*
 * Checks the signer's separate pieces without starting a process or needing a signed parent: the
 * installation-id pattern, option parsing, the path table, the proof message, the DER conversion
 * and the key lookup. The parsing and conversion tests are pure calls with expected values, many
 * of them just inside or just outside a limit. The key tests run against a keychain in a temporary
 * directory, so the user's own keychain is not touched.
 */
#include "device-signer/src/signer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace device_signer {
namespace {

// A valid version 4 id, shared by the parsing, message and key tests.
const std::string ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(SignerCommandLine, InstallationIdPattern) {
  // The second and third ids sit on the limits: version 1 with variant 8, and version 5 with
  // variant b.
  for (const char* good :
       {"0f8fad5b-d9cb-469f-a165-70867728950e", "00000000-0000-1000-8000-000000000000",
        "ffffffff-ffff-5fff-bfff-ffffffffffff"}) {
    EXPECT_TRUE(is_installation_id(good)) << good;
  }
  // Most of these break a single rule. The one ending in a hyphen has the right length of 36 but
  // its hyphens in the wrong places; the next two are one character short and one too long.
  for (const char* bad :
       {"0f8fad5b-d9cb-069f-a165-70867728950e",  // version 0
        "0f8fad5b-d9cb-669f-a165-70867728950e",  // version 6
        "0f8fad5b-d9cb-469f-7165-70867728950e",  // variant 7
        "0f8fad5b-d9cb-469f-c165-70867728950e",  // variant c
        "0F8FAD5B-D9CB-469F-A165-70867728950E",  // upper case
        "0f8fad5bd9cb-469f-a165-70867728950e-", "0f8fad5b-d9cb-469f-a165-70867728950",
        "0f8fad5b-d9cb-469f-a165-70867728950e0", ""}) {
    EXPECT_FALSE(is_installation_id(bad)) << bad;
  }
}

TEST(SignerCommandLine, TakesValuesThatLookLikeNames) {
  // A value that begins with "--" is still a value; it fails only its own rule later.
  const CommandLine command = read_command_line(
      std::vector<std::string>{"sign", "--path", "--method", "--method", "POST", "--body-sha256",
                               "x", "--timestamp", "t", "--nonce", "n", "--installation-id", ID});
  EXPECT_EQ(command.verb, "sign");
  EXPECT_EQ(command.options.at("--path"), "--method");
  EXPECT_EQ(command.options.at("--method"), "POST");
  try {
    read_command_line(std::vector<std::string>{"public-key", "--installation-id", "x"});
    // Reached only if nothing was thrown; without it the test would pass when the bad id is
    // accepted.
    FAIL();
  } catch (const SignerError& error) {
    EXPECT_EQ(error.code(), SignerErrorCode::invalidArguments);
  }
}

TEST(SignerPaths, LeaguePathsExpectTheDesktopAndTheRestTheService) {
  EXPECT_EQ(expected_parent("/v1/league/submissions"), DESKTOP_IDENTIFIER);
  EXPECT_EQ(expected_parent("/v1/league/heartbeats"), DESKTOP_IDENTIFIER);
  for (const char* path :
       {"/v1/protected-storage/custody/prepare", "/v1/protected-storage/custody/commit",
        "/v1/protected-storage/custody/restore", "/v1/protected-storage/custody/release",
        "/v1/feedback", "/v2/plans", "/v3/plans", "/v4/family-sessions"}) {
    EXPECT_EQ(expected_parent(path), SERVICE_IDENTIFIER) << path;
  }
  // Near misses, which show that the match is exact: a bare prefix, a trailing slash, a missing
  // leading slash, another letter case and an unlisted version.
  for (const char* path :
       {"/v1/league/", "/v1/league/heartbeats/", "v1/feedback", "/V3/plans", "/v5/plans", ""}) {
    EXPECT_EQ(expected_parent(path), std::nullopt) << path;
  }
}

TEST(SignerProofMessage, SevenLinesEachEndedByALineFeed) {
  // The body hash "ab" and the nonce are not in the form sign demands, and they come through
  // unchanged: the builder only joins its fields.
  EXPECT_EQ(installation_proof_message("POST", "/v3/plans", "ab", "0000000000", "nonce", ID),
            "vellox-installation-proof-v1\nPOST\n/v3/plans\nab\n0000000000\nnonce\n" + ID + "\n");
}

base::Bytes der_of(std::string_view hex) { return base::hex_decode(hex); }

TEST(SignerDer, RawSignatureFromDer) {
  // As hex, 64 characters are 32 bytes, so r is 0x11 and s is 0x22 repeated 32 times. The
  // different digits would reveal a swap of the two.
  const std::string r32(64, '1'), s32(64, '2');
  struct Case {
    std::string name;
    std::string der;
    // Empty when the conversion has to refuse the input.
    std::optional<std::string> raw;
  };
  // The plain case declares 0x44, or 68 bytes: two integers of 2 header bytes and 32 value bytes.
  // The others change one thing, such as 0x45 for a 33-byte r or 0x43 for a 31-byte one. In "s too
  // short" the length 0x21 asks for 33 bytes where 32 remain, and "too short" has 7 bytes, one
  // below the minimum.
  for (const Case& c : std::vector<Case>{
           {"plain",
            "3044"
            "0220" +
                r32 + "0220" + s32,
            r32 + s32},
           {"r of 33 with a leading zero",
            "3045"
            "022100" +
                r32 + "0220" + s32,
            r32 + s32},
           {"r of 31 is padded",
            "3043"
            "021f" +
                r32.substr(2) + "0220" + s32,
            "00" + r32.substr(2) + s32},
           {"empty r is 32 zeros",
            "3024"
            "0200"
            "0220" +
                s32,
            std::string(64, '0') + s32},
           {"long form lengths",
            "3081"
            "44"
            "0281"
            "20" +
                r32 +
                "0282"
                "0020" +
                s32,
            r32 + s32},
           {"sequence length not compared",
            "3050"
            "0220" +
                r32 + "0220" + s32,
            r32 + s32},
           {"r of 33 without a leading zero",
            "3045"
            "022101" +
                r32 + "0220" + s32,
            std::nullopt},
           {"length byte 0x83",
            "3083"
            "000044"
            "0220" +
                r32 + "0220" + s32,
            std::nullopt},
           {"length byte 0xff",
            "30ff"
            "0220" +
                r32 + "0220" + s32,
            std::nullopt},
           {"length byte 0x80",
            "3080"
            "0220" +
                r32 + "0220" + s32,
            std::nullopt},
           {"a byte after s",
            "3045"
            "0220" +
                r32 + "0220" + s32 + "00",
            std::nullopt},
           {"s too short",
            "3044"
            "0220" +
                r32 + "0221" + s32,
            std::nullopt},
           {"r beyond the end",
            "3044"
            "0260" +
                r32 + "0220" + s32,
            std::nullopt},
           {"not a sequence",
            "3144"
            "0220" +
                r32 + "0220" + s32,
            std::nullopt},
           {"not an integer",
            "3044"
            "0320" +
                r32 + "0220" + s32,
            std::nullopt},
           {"too short", "30060201000201", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    const std::optional<base::Bytes> raw = raw_ecdsa_signature(der_of(c.der));
    if (c.raw) {
      // Asserted rather than expected, so that the test stops before an empty optional is
      // dereferenced.
      ASSERT_TRUE(raw);
      EXPECT_EQ(base::hex_encode(*raw), *c.raw);
    } else {
      EXPECT_EQ(raw, std::nullopt);
    }
  }
}

TEST(SignerKeys, CreatesOnceThenFindsTheSameKey) {
  base::testing::TempDir dir;
  platform::keychain::Keychain keychain(dir / "keychain");
  const InstallationKey created = load_or_create_key(keychain, ID);
  // A fresh keychain holds no key, so this one is created in the file-based store, which always
  // reports this assurance.
  EXPECT_EQ(created.assurance, "keychain");
  const InstallationKey found = load_or_create_key(keychain, ID);
  // The public points stand in for the keys' identity: had the second call created another key,
  // they would differ.
  EXPECT_EQ(found.key.public_key_external_representation(),
            created.key.public_key_external_representation());
  // Another installation has a key of its own.
  const InstallationKey other =
      load_or_create_key(keychain, "00000000-0000-1000-8000-000000000000");
  EXPECT_NE(other.key.public_key_external_representation(),
            created.key.public_key_external_representation());
}

TEST(SignerKeys, AnUnreadableKeychainIsKeyUnavailable) {
  base::testing::TempDir dir;
  platform::keychain::Keychain keychain(dir / "keychain");
  // A file without the expected content, placed in the keychain's own directory, makes the store
  // fail instead of merely being empty.
  base::testing::write_file(dir / "keychain/damaged.item", "no attributes line", 0600);
  try {
    load_or_create_key(keychain, ID);
    FAIL();
  } catch (const SignerError& error) {
    // Both lookups treat a keychain error as no key, so the refusal comes from the creation path
    // that follows. The test shows that the error is not mistaken for an empty keychain in the
    // end.
    EXPECT_EQ(error.code(), SignerErrorCode::keyUnavailable);
  }
}

}  // namespace
}  // namespace device_signer
