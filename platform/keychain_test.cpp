#include "platform/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"

namespace platform::keychain {
namespace {

base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

PasswordQuery secret(std::string group) {
  return {.service = "svc", .account = "acct", .access_group = std::move(group)};
}

TEST(Keychain, KeysPersistStayPrivateAndMoveBetweenGroups) {
  base::testing::TempDir dir;
  const std::filesystem::path root = dir.path() / "keychain";
  std::optional<Key> created;
  {
    Keychain keychain(root);
    EXPECT_FALSE(keychain.create_random_key(
        {.application_tag = bytes_of("t"), .token = Token::secure_enclave}));
    EXPECT_FALSE(keychain.create_random_key({.size_bits = 521, .application_tag = bytes_of("t")}));
    created = keychain.create_random_key(
        {.application_tag = bytes_of("t"), .label = "L", .access_group = "private"});
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->sign_ecdsa_sha256(bytes_of("message")).has_value());
  }
  struct stat status {};
  ASSERT_EQ(::lstat(root.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  Keychain keychain(root);
  std::vector<Key> keys;
  KeyQuery query{.application_tag = bytes_of("t"), .access_group = "private"};
  ASSERT_EQ(keychain.find_keys(query, keys), Status::success);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].public_key_external_representation(),
            created->public_key_external_representation());
  EXPECT_EQ(keys[0].attributes()->label, "L");
  EXPECT_EQ(keys[0].attributes()->application_label, created->attributes()->application_label);

  // The file-based keychain is another store: no match there.
  query.store = Store::file_based;
  EXPECT_EQ(keychain.find_keys(query, keys), Status::item_not_found);
  query.store = Store::data_protection;

  EXPECT_EQ(keychain.update_key_group(query, "shared"), Status::success);
  EXPECT_EQ(keychain.find_keys(query, keys), Status::item_not_found);
  query.access_group = "shared";
  EXPECT_EQ(keychain.find_keys(query, keys), Status::success);
  query.access_group.reset();  // any group
  EXPECT_EQ(keychain.find_keys(query, keys), Status::success);
}

TEST(Keychain, PasswordsAreAddedOnceAndReadByGroup) {
  base::testing::TempDir dir;
  Keychain keychain(dir.path() / "k");
  base::Bytes value;
  EXPECT_EQ(keychain.read_password(secret("a"), value), Status::item_not_found);
  EXPECT_EQ(keychain.add_password(secret("a"), bytes_of("one"), "label", ""), Status::success);
  EXPECT_EQ(keychain.add_password(secret("a"), bytes_of("two"), "label", ""),
            Status::duplicate_item);
  ASSERT_EQ(keychain.read_password(secret("a"), value), Status::success);
  EXPECT_EQ(value, bytes_of("one"));
  EXPECT_EQ(keychain.read_password(secret("b"), value), Status::item_not_found);
  EXPECT_EQ(keychain.update_password_group(secret("a"), "b"), Status::success);
  EXPECT_EQ(keychain.read_password(secret("b"), value), Status::success);
  EXPECT_EQ(keychain.add_password({.service = "svc", .account = "acct"}, bytes_of("x"), "", ""),
            Status::failed);  // a data-protection item names its group
}

TEST(Keychain, RefusesUnsafeFoldersAndDamagedItems) {
  base::testing::TempDir dir;
  const std::filesystem::path open_folder = dir.path() / "open";
  std::filesystem::create_directory(open_folder);
  std::filesystem::permissions(open_folder, std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_read |
                                                std::filesystem::perms::others_read);
  EXPECT_THROW(Keychain{open_folder}, std::runtime_error);
  Keychain real(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_THROW(Keychain{dir.path() / "link"}, std::system_error);

  ASSERT_EQ(real.add_password(secret("a"), bytes_of("one"), "", ""), Status::success);
  base::Bytes value;
  // A link among the items, then an item that is not one.
  std::filesystem::create_symlink(dir.path() / "elsewhere", real.root() / "planted.item");
  EXPECT_EQ(real.read_password(secret("a"), value), Status::failed);
  std::filesystem::remove(real.root() / "planted.item");
  std::ofstream(real.root() / "damaged.item") << "not an item";
  EXPECT_EQ(real.read_password(secret("a"), value), Status::failed);
  std::vector<Key> keys;
  EXPECT_EQ(real.find_keys({.application_tag = bytes_of("t")}, keys), Status::failed);
}

}  // namespace
}  // namespace platform::keychain
