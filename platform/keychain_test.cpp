/*
 * Exercises the keychain store against real files in a temporary folder: keys by tag, generic
 * passwords by service and account, and the refusal of items whose modes or contents are wrong.
 * GoogleTest builds the fixture anew for each test, so every case starts without items and makes
 * its own. Absence shows as nullopt, while an unusable item or folder throws KeychainError, and
 * the cases check that the two are not confused.
 */
#include "platform/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace platform::keychain {
namespace {

const base::Bytes TAG{'t', 'a', 'g'};

class KeychainStore : public ::testing::Test {
 protected:
  // Must stay declared before keychains_, whose initialiser takes its path from this member;
  // members are built in declaration order and destroyed in reverse.
  base::testing::TempDir dir_;
  Keychains keychains_{dir_ / "keychains"};
};

TEST_F(KeychainStore, KeysAreFoundByTagInTheirOwnKeychain) {
  EXPECT_EQ(keychains_.find_private_key(Keychain::FileBased, TAG), std::nullopt);
  Keychains::CreatedKey created = keychains_.create_private_key(Keychain::FileBased, TAG, "label");
  EXPECT_TRUE(created.created);
  const base::Bytes point = created.key.public_point();
  // An uncompressed P-256 point is the marker byte 0x04 and two 32-byte coordinates: 1 + 32 + 32 =
  // 65.
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_FALSE(created.key.sign_message_x962_sha256(TAG).empty());

  const std::optional<PrivateKey> found = keychains_.find_private_key(Keychain::FileBased, TAG);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->public_point(), point);
  EXPECT_EQ(found->token_id(), std::nullopt);
  EXPECT_EQ(keychains_.find_private_key(Keychain::DataProtection, TAG), std::nullopt);
  // The one-byte tag is a prefix of TAG, so this fails if tags are matched by their beginning
  // instead of whole.
  EXPECT_EQ(keychains_.find_private_key(Keychain::FileBased, base::Bytes{'t'}), std::nullopt);

  // One key per tag: a second creation gives back the first key.
  Keychains::CreatedKey again = keychains_.create_private_key(Keychain::FileBased, TAG, "label");
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.key.public_point(), point);

  // The same tag in the other keychain makes a separate key, which the differing points below
  // confirm.
  Keychains::CreatedKey enclave = keychains_.create_private_key(
      Keychain::DataProtection, TAG, "label", std::string(SECURE_ENCLAVE_TOKEN));
  EXPECT_EQ(keychains_.find_private_key(Keychain::DataProtection, TAG)->token_id(),
            std::string(SECURE_ENCLAVE_TOKEN));
  EXPECT_NE(enclave.key.public_point(), point);

  EXPECT_EQ(keychains_.key_access(TAG), std::nullopt);
  keychains_.set_key_access(TAG, "descriptor");
  EXPECT_EQ(keychains_.key_access(TAG), "descriptor");
  EXPECT_EQ(keychains_.find_private_key(Keychain::FileBased, TAG)->public_point(), point);
  EXPECT_THROW(keychains_.set_key_access(base::Bytes{'x'}, "descriptor"), KeychainError);
}

TEST_F(KeychainStore, RefusesItemsAndFoldersThatAreNotPrivate) {
  keychains_.create_private_key(Keychain::FileBased, TAG, "label");
  const auto folder = dir_ / "keychains/file-based";
  std::filesystem::path item;
  // Only one key has been created, so the folder has a single entry and the loop ends with that
  // item's own folder.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) item = entry.path();
  ASSERT_EQ(base::testing::mode_of(item / "private-key.der"), 0600u);
  ASSERT_EQ(base::testing::mode_of(folder), 0700u);

  ::chmod((item / "private-key.der").c_str(), 0644);
  // Read permission for group and others is enough to refuse the key. Restoring 0600 makes it
  // usable again, so the refusal leaves the item intact.
  EXPECT_THROW(keychains_.find_private_key(Keychain::FileBased, TAG), KeychainError);
  ::chmod((item / "private-key.der").c_str(), 0600);
  EXPECT_TRUE(keychains_.find_private_key(Keychain::FileBased, TAG));
  ::chmod(folder.c_str(), 0750);
  // The item's file is back at 0600 here, so the folder's 0750 alone causes both refusals, for
  // lookup and for creation.
  EXPECT_THROW(keychains_.find_private_key(Keychain::FileBased, TAG), KeychainError);
  EXPECT_THROW(keychains_.create_private_key(Keychain::FileBased, base::Bytes{'n'}, "label"),
               KeychainError);
  ::chmod(folder.c_str(), 0700);

  // A damaged key is an error, not an absent key.
  base::testing::write_file(item / "private-key.der", "not a key", 0600);
  // The replacement is written with mode 0600, so its contents, not its mode, cause the error.
  EXPECT_THROW(keychains_.find_private_key(Keychain::FileBased, TAG), KeychainError);
}

TEST_F(KeychainStore, GenericPasswordsKeepTheirFirstValue) {
  EXPECT_EQ(keychains_.find_generic_password(Keychain::FileBased, "service", "account"),
            std::nullopt);
  EXPECT_EQ(
      keychains_.add_generic_password(Keychain::FileBased, "service", "account", base::Bytes{1, 2}),
      AddStatus::Added);
  // The second add reports the duplicate and its value {3} is dropped; the read below still gives
  // {1, 2}.
  EXPECT_EQ(
      keychains_.add_generic_password(Keychain::FileBased, "service", "account", base::Bytes{3}),
      AddStatus::Duplicate);
  EXPECT_EQ(keychains_.find_generic_password(Keychain::FileBased, "service", "account"),
            (base::Bytes{1, 2}));
  // Service and account are told apart however their texts run together.
  EXPECT_EQ(keychains_.find_generic_password(Keychain::FileBased, "servicea", "ccount"),
            std::nullopt);
  EXPECT_EQ(keychains_.find_generic_password(Keychain::DataProtection, "service", "account"),
            std::nullopt);
}

}  // namespace
}  // namespace platform::keychain
