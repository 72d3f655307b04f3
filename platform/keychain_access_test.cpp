// The access objects of file-based key items, added beside the keychain's item calls.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "platform/keychain.hpp"

namespace platform::keychain {
namespace {

TEST(KeychainAccess, SetOnTheMatchingFileBasedKeysOnly) {
  base::testing::TempDir dir;
  Keychain keychain(dir / "keychain");
  const base::Bytes tag{'t', 'a', 'g'};
  const KeyQuery file_based{.application_tag = tag, .store = Store::file_based};
  // Starts with text in it so that the next check shows a search without a match resetting the
  // output, not leaving the old value behind.
  std::optional<std::string> descriptor = "stale";
  EXPECT_EQ(read_key_access(keychain, file_based, descriptor), Status::item_not_found);
  EXPECT_EQ(descriptor, std::nullopt);
  EXPECT_EQ(set_key_access(keychain, file_based, "descriptor"), Status::item_not_found);

  const std::optional<Key> key = keychain.create_random_key(
      {.application_tag = tag, .label = "label", .store = Store::file_based});
  ASSERT_TRUE(key);
  // Shares the tag but lands in the data-protection keychain, the default store. The single key
  // found further down shows that a file-based search doesn't pick it up.
  ASSERT_TRUE(keychain.create_random_key({.application_tag = tag, .access_group = "group"}));
  // A key whose access was never set answers success with no descriptor, which keeps it distinct
  // from item_not_found above.
  EXPECT_EQ(read_key_access(keychain, file_based, descriptor), Status::success);
  EXPECT_EQ(descriptor, std::nullopt);
  EXPECT_EQ(set_key_access(keychain, file_based, "descriptor"), Status::success);
  EXPECT_EQ(read_key_access(keychain, file_based, descriptor), Status::success);
  EXPECT_EQ(descriptor, "descriptor");

  // The key itself is untouched by its new access, and data-protection items have none.
  std::vector<Key> keys;
  ASSERT_EQ(keychain.find_keys(file_based, keys), Status::success);
  ASSERT_EQ(keys.size(), 1u);
  // Equal public points mean that setting the access left the item's key material as it was.
  EXPECT_EQ(keys[0].public_key_external_representation(),
            key->public_key_external_representation());
  const KeyQuery data_protection{.application_tag = tag, .store = Store::data_protection};
  // A data-protection key with this tag does exist, so the failure comes from the store asked for,
  // not from a missing item.
  EXPECT_EQ(set_key_access(keychain, data_protection, "descriptor"), Status::failed);
  EXPECT_EQ(read_key_access(keychain, data_protection, descriptor), Status::failed);
  EXPECT_EQ(
      read_key_access(keychain, {.application_tag = {'x'}, .store = Store::file_based}, descriptor),
      Status::item_not_found);
}

}  // namespace
}  // namespace platform::keychain
