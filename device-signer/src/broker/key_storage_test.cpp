/*
 * Runs the broker's key look-up, creation, move and lock functions against a real keychain kept in
 * a temporary folder, and checks both the answer and what is left in the store afterwards. Cases
 * that need another writer to act at an exact moment bypass the keychain: they pass lambdas to
 * detail::resolve and detail::secret_store_transport, and a shared variable flips when the move or
 * add runs. Items are planted and inspected through direct keychain calls, since the functions
 * under test may themselves move what they find. Most refusals are checked by error type and code
 * together.
 */
#include "device-signer/src/broker/key_storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/crypto.hpp"
#include "base/testing/temp_dir.hpp"
#include "device-signer/src/broker/internal.hpp"

namespace device_signer::broker {
namespace {

using platform::keychain::Key;
using platform::keychain::Keychain;
using platform::keychain::Status;
using platform::keychain::Store;

const std::string INSTALLATION_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// Runs `call` and returns the code of the `Error` it throws, or nullopt when it returns normally.
// An exception of another type is not caught here and fails the test, so comparing the result with
// a code checks the failure's class as well as its kind.
template <class Error>
auto code_of(const std::function<void()>& call) -> std::optional<typename Error::Code> {
  try {
    call();
  } catch (const Error& error) {
    return error.code();
  }
  return std::nullopt;
}

// Gives each test its own empty keychain. `dir` is declared before `keychain` because members are
// initialised in that order and the keychain's path is built from it; destruction runs the other
// way, so the folder outlives the keychain object.
class KeyStorage : public testing::Test {
 protected:
  base::testing::TempDir dir;
  Keychain keychain{dir.path() / "keychain"};

  // Stores a fresh random key, so two calls give two different keys even under one tag. `bits` is
  // there for keys that are not P-256.
  Key plant_key(std::string_view tag, Store store, std::string group, int bits = 256) {
    std::optional<Key> key = keychain.create_random_key({.size_bits = bits,
                                                         .application_tag = bytes_of(tag),
                                                         .label = "planted",
                                                         .access_group = std::move(group),
                                                         .store = store,
                                                         .accessible = ""});
    EXPECT_TRUE(key.has_value());
    return *key;
  }
  // Looks in exactly one group, without the move that signing() may make. The result of find_keys
  // is not examined: a look-up that yields nothing for whatever reason appears as an empty list.
  std::vector<Key> keys_in(std::string_view tag, std::string group) {
    std::vector<Key> keys;
    platform::keychain::KeyQuery query;
    query.application_tag = bytes_of(tag);
    query.access_group = std::move(group);
    keychain.find_keys(query, keys);
    return keys;
  }
  // The helper returns void because ASSERT_EQ needs that. A failed assertion leaves only this
  // helper; the calling test runs on, though it is marked as failed.
  void plant_secret(std::string_view group, const base::Bytes& value) {
    ASSERT_EQ(keychain.add_password({.service = std::string(SECRET_SERVICE),
                                     .account = std::string(TRANSPORT_ACCOUNT),
                                     .access_group = std::string(group)},
                                    value, "planted", ""),
              Status::success);
  }
  // Reads one group directly, unlike read_secret, which may move a private copy first. Every
  // status other than success becomes nullopt.
  std::optional<base::Bytes> secret_in(std::string_view group) {
    base::Bytes value;
    if (keychain.read_password({.service = std::string(SECRET_SERVICE),
                                .account = std::string(TRANSPORT_ACCOUNT),
                                .access_group = std::string(group)},
                               value) != Status::success) {
      return std::nullopt;
    }
    return value;
  }
};

TEST_F(KeyStorage, SigningKeyIsCreatedOnceInTheSharedGroupAndOnlyWhenAllowed) {
  EXPECT_EQ(
      code_of<ExistingIdentityFailure>([&] { signing(keychain, false, SIGNER_ACCESS_GROUP); }),
      ExistingIdentityFailure::Code::unavailable);
  // The refused run must not have left a key behind, otherwise the creation below would in fact be
  // a find.
  EXPECT_TRUE(keys_in(SIGNING_TAGS[0], std::string(SHARED_ACCESS_GROUP)).empty());

  // No Secure Enclave here: the software form, assurance "keychain".
  const NativeKey created = signing(keychain, true, SIGNER_ACCESS_GROUP);
  EXPECT_EQ(created.assurance, "keychain");
  const base::Bytes point = public_bytes(created.key);
  // An uncompressed P-256 point is one format byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
  EXPECT_EQ(point.size(), 65u);
  ASSERT_EQ(keys_in(SIGNING_TAGS[0], std::string(SHARED_ACCESS_GROUP)).size(), 1u);
  const auto attributes = created.key.attributes();
  EXPECT_EQ(attributes->label, SIGNING_KEY_LABEL);
  EXPECT_EQ(attributes->accessible,
            platform::keychain::ACCESSIBLE_AFTER_FIRST_UNLOCK_THIS_DEVICE_ONLY);

  // Later runs must return the same point whether or not creation is allowed: `allow_create`
  // permits a new key when none is found, it does not ask for one. The count of one afterwards
  // rules out a second key stored beside the first.
  EXPECT_EQ(public_bytes(signing(keychain, false, SIGNER_ACCESS_GROUP).key), point);
  EXPECT_EQ(public_bytes(signing(keychain, true, SIGNER_ACCESS_GROUP).key), point);
  EXPECT_EQ(keys_in(SIGNING_TAGS[0], std::string(SHARED_ACCESS_GROUP)).size(), 1u);

  // Item files are private.
  for (const auto& entry : std::filesystem::directory_iterator(keychain.root())) {
    struct stat status {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
    // The mask drops the file-type bits that st_mode also carries, leaving the permission bits to
    // compare with owner read and write.
    EXPECT_EQ(status.st_mode & 0777, 0600u) << entry.path();
  }
  // An unknown private group is refused even though a usable key already sits in the shared group,
  // so the group name matters before any stored key can be returned.
  EXPECT_EQ(code_of<CommonComputeBrokerError>([&] { signing(keychain, true, "other.group"); }),
            CommonComputeBrokerError::Code::key_unavailable);
}

TEST_F(KeyStorage, PrivateCopyIsMovedIntoTheSharedGroupKeepingItsTag) {
  const Key planted =
      plant_key(SIGNING_TAGS[1], Store::data_protection, std::string(SIGNER_ACCESS_GROUP));
  // Creation is not allowed here, which shows that a move does not need that permission. The key
  // keeps the second tag: the checks below find it there in the shared group and find nothing
  // under the first tag, which new keys would get.
  const NativeKey found = signing(keychain, false, SIGNER_ACCESS_GROUP);
  EXPECT_EQ(public_bytes(found.key), public_bytes(planted));
  EXPECT_EQ(keys_in(SIGNING_TAGS[1], std::string(SHARED_ACCESS_GROUP)).size(), 1u);
  EXPECT_TRUE(keys_in(SIGNING_TAGS[1], std::string(SIGNER_ACCESS_GROUP)).empty());
  EXPECT_TRUE(keys_in(SIGNING_TAGS[0], std::string(SHARED_ACCESS_GROUP)).empty());
}

TEST_F(KeyStorage, RefusesConflictingAndInvalidSigningKeys) {
  {
    base::testing::TempDir other_dir;
    Keychain other(other_dir.path() / "k");
    // A file-keychain key under a signing tag is used where it is, never moved.
    Key file_key = *other.create_random_key(
        {.application_tag = bytes_of(SIGNING_TAGS[0]), .store = Store::file_based});
    EXPECT_EQ(public_bytes(signing(other, false, SIGNER_ACCESS_GROUP).key), public_bytes(file_key));
  }
  // Two random keys under the two signing tags, both in the shared group. Neither tag takes
  // precedence: the search covers both and two different public keys are a conflict, even when
  // creation is allowed.
  plant_key(SIGNING_TAGS[0], Store::data_protection, std::string(SHARED_ACCESS_GROUP));
  plant_key(SIGNING_TAGS[1], Store::data_protection, std::string(SHARED_ACCESS_GROUP));
  EXPECT_EQ(code_of<ExistingIdentityFailure>([&] { signing(keychain, true, SIGNER_ACCESS_GROUP); }),
            ExistingIdentityFailure::Code::conflict);

  base::testing::TempDir third_dir;
  Keychain third(third_dir.path() / "k");
  // A 384-bit key has the right tag and group but the wrong curve size. It is reported as
  // invalid_key and not passed over in favour of a new key, although the call allows creation.
  ASSERT_TRUE(third.create_random_key({.size_bits = 384,
                                       .application_tag = bytes_of(SIGNING_TAGS[1]),
                                       .access_group = std::string(SHARED_ACCESS_GROUP)}));
  EXPECT_EQ(code_of<ExistingIdentityFailure>([&] { signing(third, true, SIGNER_ACCESS_GROUP); }),
            ExistingIdentityFailure::Code::invalid_key);
}

TEST_F(KeyStorage, DifferingSharedAndPrivateCopiesConflictOnEveryRun) {
  plant_key(SIGNING_TAGS[0], Store::data_protection, std::string(SHARED_ACCESS_GROUP));
  plant_key(SIGNING_TAGS[0], Store::data_protection, std::string(SIGNER_ACCESS_GROUP));
  // The second run guards against a first run that reports the conflict but also moves or deletes
  // one of the copies, which would let the next run succeed with whichever key remained.
  for (int run = 0; run < 2; ++run) {
    // The joined search meets both keys first: two different keys of one identity.
    EXPECT_EQ(
        code_of<ExistingIdentityFailure>([&] { signing(keychain, true, SIGNER_ACCESS_GROUP); }),
        ExistingIdentityFailure::Code::conflict);
  }
}

TEST_F(KeyStorage, TransportSecretIsCreatedOnceAndMovedFromThePrivateGroup) {
  EXPECT_EQ(code_of<SecretStoreFailure>([&] { transport(keychain, false, SIGNER_ACCESS_GROUP); }),
            SecretStoreFailure::Code::unavailable);
  const auto first = transport(keychain, true, SIGNER_ACCESS_GROUP).public_key();
  // With creation off, the same public key can only come from the stored secret, so this proves
  // that the first call saved what it returned.
  EXPECT_EQ(transport(keychain, false, SIGNER_ACCESS_GROUP).public_key(), first);
  ASSERT_TRUE(secret_in(SHARED_ACCESS_GROUP));
  EXPECT_FALSE(secret_in(SIGNER_ACCESS_GROUP));

  base::testing::TempDir other_dir;
  Keychain other(other_dir.path() / "k");
  const base::Bytes raw = base::crypto::x25519_generate_private();
  ASSERT_EQ(other.add_password({.service = std::string(SECRET_SERVICE),
                                .account = std::string(TRANSPORT_ACCOUNT),
                                .access_group = std::string(SIGNER_ACCESS_GROUP)},
                               raw, "planted", ""),
            Status::success);
  // The secret exists only in the private group and creation is off, so a matching public key
  // means the planted bytes were used. The read after it compares the raw bytes themselves.
  EXPECT_EQ(transport(other, false, SIGNER_ACCESS_GROUP).public_key(),
            *base::crypto::x25519_public_key(raw));
  EXPECT_EQ(read_secret(other, TRANSPORT_ACCOUNT, SIGNER_ACCESS_GROUP), raw);
}

TEST_F(KeyStorage, SharedAndPrivateSecretCopies) {
  const base::Bytes raw = base::crypto::x25519_generate_private();
  plant_secret(SHARED_ACCESS_GROUP, raw);
  plant_secret(SIGNER_ACCESS_GROUP, raw);
  // Equal copies in both groups are one secret, not a conflict, and the shared one answers without
  // a move.
  EXPECT_EQ(transport(keychain, false, SIGNER_ACCESS_GROUP).public_key(),
            *base::crypto::x25519_public_key(raw));
  EXPECT_EQ(secret_in(SIGNER_ACCESS_GROUP), raw);  // an equal private copy stays

  base::testing::TempDir other_dir;
  Keychain other(other_dir.path() / "k");
  // A new secret is generated on each pass, so the two groups hold different bytes. For secrets
  // this surfaces as GroupMigrationFailure, whereas differing signing keys are already caught by
  // the key search as ExistingIdentityFailure.
  for (const std::string_view group : {SHARED_ACCESS_GROUP, SIGNER_ACCESS_GROUP}) {
    ASSERT_EQ(other.add_password({.service = std::string(SECRET_SERVICE),
                                  .account = std::string(TRANSPORT_ACCOUNT),
                                  .access_group = std::string(group)},
                                 base::crypto::x25519_generate_private(), "planted", ""),
              Status::success);
  }
  EXPECT_EQ(code_of<GroupMigrationFailure>([&] { transport(other, true, SIGNER_ACCESS_GROUP); }),
            GroupMigrationFailure::Code::conflict);
}

TEST_F(KeyStorage, MalformedTransportSecretsAreNeverReplaced) {
  // Two values miss the 32-byte length by one on either side; the third has the right length, so
  // its refusal must come from something other than the size check. The trace prints the size,
  // which differs in each case.
  for (const base::Bytes& bad : {base::Bytes(31, 7), base::Bytes(33, 7), base::Bytes(32, 0)}) {
    SCOPED_TRACE(bad.size());
    base::testing::TempDir other_dir;
    Keychain other(other_dir.path() / "k");
    ASSERT_EQ(other.add_password({.service = std::string(SECRET_SERVICE),
                                  .account = std::string(TRANSPORT_ACCOUNT),
                                  .access_group = std::string(SHARED_ACCESS_GROUP)},
                                 bad, "planted", ""),
              Status::success);
    // A malformed item counts as present, so `allow_create` does not lead to a new key. The direct
    // read below confirms that the stored bytes are unchanged.
    EXPECT_EQ(code_of<SecretStoreFailure>([&] { transport(other, true, SIGNER_ACCESS_GROUP); }),
              SecretStoreFailure::Code::unavailable);
    base::Bytes value;
    other.read_password({.service = std::string(SECRET_SERVICE),
                         .account = std::string(TRANSPORT_ACCOUNT),
                         .access_group = std::string(SHARED_ACCESS_GROUP)},
                        value);
    EXPECT_EQ(value, bad);
  }
}

TEST_F(KeyStorage, InstallationKeyIsFoundInEitherKeychainAndNeverCreated) {
  // The prefix is checked when the backend is made, before any key is asked for.
  EXPECT_EQ(code_of<CommonComputeBrokerError>([&] { keychain_backend("other.prefix.", keychain); }),
            CommonComputeBrokerError::Code::key_unavailable);
  const std::unique_ptr<Backend> backend = keychain_backend(INSTALLATION_TAG_PREFIX, keychain);
  EXPECT_EQ(code_of<CommonComputeBrokerError>([&] { backend->installation_key(INSTALLATION_ID); }),
            CommonComputeBrokerError::Code::key_unavailable);
  // As the desktop verbs make it: a file-keychain key without a group.
  const Key installation =
      plant_key(std::string(INSTALLATION_TAG_PREFIX) + INSTALLATION_ID, Store::file_based, "");
  // The backend has to build the same tag as the planted key, the prefix followed directly by the
  // id, and must find the key although it has no access group.
  const NativeKey found = backend->installation_key(INSTALLATION_ID);
  EXPECT_EQ(public_bytes(found.key), public_bytes(installation));
  EXPECT_EQ(found.assurance, "keychain");
  // Another id finds nothing even with an installation key in the store: the whole tag has to
  // match, not just the prefix.
  EXPECT_THROW(backend->installation_key("7c9e6679-7425-40de-944b-e07fc1f90ae7"),
               CommonComputeBrokerError);
}

TEST_F(KeyStorage, FailedWritesOfTheStoreAreKeyUnavailableAndLeaveItAsItWas) {
  // The secret's item cannot be written: the add fails and nothing reads back.
  base::inject_fs_fault({.operation = base::FsOperation::Write,
                         .path_contains = keychain.root().string(),
                         .error = EIO});
  // A failed keychain write surfaces as the broker's own error and not as SecretStoreFailure,
  // which stands for a secret that is missing, malformed or replaced.
  EXPECT_EQ(
      code_of<CommonComputeBrokerError>([&] { transport(keychain, true, SIGNER_ACCESS_GROUP); }),
      CommonComputeBrokerError::Code::key_unavailable);
  base::clear_fs_faults();
  // Looked up after the fault is cleared, so an empty result speaks for the store and not for the
  // injected error.
  EXPECT_FALSE(secret_in(SHARED_ACCESS_GROUP));

  // The move of a private signing key cannot be put in place: the move's error, and the private
  // copy stays where it was.
  plant_key(SIGNING_TAGS[0], Store::data_protection, std::string(SIGNER_ACCESS_GROUP));
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .path_contains = keychain.root().string(),
                         .error = EIO});
  // Creation is allowed, yet a failed move must not fall through to making a new key. That would
  // leave the user with a second identity beside the private copy; the empty shared group below
  // shows that it did not happen.
  EXPECT_EQ(
      code_of<CommonComputeBrokerError>([&] { signing(keychain, true, SIGNER_ACCESS_GROUP); }),
      CommonComputeBrokerError::Code::key_unavailable);
  base::clear_fs_faults();
  EXPECT_EQ(keys_in(SIGNING_TAGS[0], std::string(SIGNER_ACCESS_GROUP)).size(), 1u);
  EXPECT_TRUE(keys_in(SIGNING_TAGS[0], std::string(SHARED_ACCESS_GROUP)).empty());
  // With the fault gone, the next run completes the move by itself, so a failed move needs no
  // repair step.
  EXPECT_EQ(signing(keychain, false, SIGNER_ACCESS_GROUP).assurance, "keychain");
  EXPECT_EQ(keys_in(SIGNING_TAGS[0], std::string(SHARED_ACCESS_GROUP)).size(), 1u);
}

// ---- Moves and stores that race with another writer -------------------------------------------

base::Sha256Digest digest(const base::Bytes& bytes) { return base::sha256(bytes); }

TEST(ResolveItem, AFreshReadDecidesAfterEveryMove) {
  const base::Bytes mine{1, 2, 3};
  const base::Bytes theirs{4, 5, 6};
  struct Case {
    std::string name;
    bool move_fails;
    // What the shared group holds once the move has been tried, whether it succeeded or threw.
    // Before that the group reads as empty in every case.
    std::optional<base::Bytes> shared_after;
    std::optional<base::Bytes> expected;
    std::string error;  // "", "conflict", "unavailable", "move"
  };
  // The outcome of the move does not settle the result; the shared copy read afterwards does. For
  // example, when the move throws but {1, 2, 3} is now shared, its digest equals that of the
  // private copy, so the value is returned and the error dropped. With {4, 5, 6} the digests
  // differ and it is a conflict. The move's own error comes out only when it threw and nothing is
  // shared.
  for (const Case& c : std::vector<Case>{
           {"moved", false, mine, mine, ""},
           {"moved but gone", false, std::nullopt, std::nullopt, "unavailable"},
           {"moved but another appeared", false, theirs, std::nullopt, "conflict"},
           {"failed, another process moved it", true, mine, mine, ""},
           {"failed and nothing shared", true, std::nullopt, std::nullopt, "move"},
           {"failed and another shared", true, theirs, std::nullopt, "conflict"},
       }) {
    SCOPED_TRACE(c.name);
    bool moved = false;
    const detail::MigrationOperations operations{
        .read_shared = [&] { return moved ? c.shared_after : std::nullopt; },
        .read_private = [&]() -> std::optional<base::Bytes> {
          // The private copy disappears only if something is shared after the move. In the "moved
          // but gone" case it can still be read, and resolve must nevertheless report unavailable
          // and not return it.
          return moved && c.shared_after ? std::nullopt : std::optional(mine);
        },
        .identity = digest,
        .move =
            [&] {
              // Set before the throw, so that reads after a failed move already see the state
              // another process left.
              moved = true;
              if (c.move_fails) throw std::logic_error("move");
            },
    };
    try {
      EXPECT_EQ(detail::resolve(operations), c.expected);
      // Reached only when resolve returns. The failing cases expect nullopt, so a wrongly returned
      // nullopt would pass the line above; this check is what catches the missing exception.
      EXPECT_EQ(c.error, "");
    } catch (const GroupMigrationFailure& error) {
      EXPECT_EQ(c.error,
                error.code() == GroupMigrationFailure::Code::conflict ? "conflict" : "unavailable");
    } catch (const std::logic_error&) {
      EXPECT_EQ(c.error, "move");
    }
  }
  // Nothing anywhere: nothing, and no move.
  EXPECT_EQ(detail::resolve({.read_shared = [] { return std::optional<base::Bytes>(); },
                             .read_private = [] { return std::optional<base::Bytes>(); },
                             .identity = digest,
                             .move = [] { FAIL() << "moved nothing"; }}),
            std::nullopt);
}

TEST(SecretStoreTransport, TheStoredKeyWinsOverTheOneThisRunMade) {
  const base::Bytes theirs = base::crypto::x25519_generate_private();
  const auto their_public = *base::crypto::x25519_public_key(theirs);
  std::optional<base::Bytes> stored;
  // Captures `stored` by reference, so each read sees what the add lambda has just put there.
  // `stored` is reset between cases because a value already present would be returned without
  // reaching the add.
  auto read = [&] { return stored; };

  // The add fails because another process stored its key first.
  auto add_fails = [&](base::ByteView) -> bool {
    stored = theirs;
    throw std::logic_error("add");
  };
  // The error of the add is dropped because the read after it finds a usable key. The key
  // generated by this run is discarded, so both processes end up with the same one.
  EXPECT_EQ(detail::secret_store_transport(true, read, add_fails).public_key(), their_public);

  // The add fails and nothing is stored: the add's error.
  stored.reset();
  EXPECT_THROW(detail::secret_store_transport(
                   true, read, [](base::ByteView) -> bool { throw std::logic_error("add"); }),
               std::logic_error);

  // An item already existed: it is taken as it is.
  stored.reset();
  auto duplicate = [&](base::ByteView) {
    stored = theirs;
    return false;
  };
  // Returning false means the item already existed. That is not an error, and the stored key is
  // used in place of the generated one.
  EXPECT_EQ(detail::secret_store_transport(true, read, duplicate).public_key(), their_public);

  // Reported added, but another key reads back.
  stored.reset();
  auto added_but_replaced = [&](base::ByteView) {
    stored = theirs;
    return true;
  };
  // True claims that this run's key was stored, so a different key on reading back is a conflict.
  // The same stored bytes were acceptable above, where the add had returned false.
  EXPECT_EQ(code_of<SecretStoreFailure>(
                [&] { detail::secret_store_transport(true, read, added_but_replaced); }),
            SecretStoreFailure::Code::conflict);

  // Reported added, and nothing reads back.
  stored.reset();
  EXPECT_EQ(code_of<SecretStoreFailure>([&] {
              detail::secret_store_transport(true, read, [](base::ByteView) { return true; });
            }),
            SecretStoreFailure::Code::unavailable);
}

// ---- The identity lock --------------------------------------------------------------------------

TEST(IdentityLock, RefusesUnsafeFoldersAndFiles) {
  base::testing::TempDir dir;
  const std::filesystem::path folder = dir.path() / "run";
  std::filesystem::create_directory(folder);
  // Set explicitly because the mode create_directory gives depends on the umask, and group or
  // other bits would make the later refusals pass for the wrong reason.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  auto refused = [](const std::optional<std::string>& path) {
    return code_of<ExistingIdentityFailure>([&] { acquire_identity_lock(path); }) ==
           ExistingIdentityFailure::Code::unavailable;
  };
  EXPECT_TRUE(refused(std::nullopt));
  EXPECT_TRUE(refused(std::string()));
  EXPECT_TRUE(refused(std::string(1025, 'a')));

  base::UniqueFd lock = acquire_identity_lock(folder.string());
  EXPECT_TRUE(lock);
  release_identity_lock(lock);
  // Releasing also empties the descriptor object, so its owner cannot close the same descriptor
  // again.
  EXPECT_FALSE(lock);
  struct stat status {};
  // The lock file must still be there after release. If it were removed, a waiting run could get
  // the lock on the deleted file while a new run creates and locks another one, and both would
  // proceed.
  ASSERT_EQ(::lstat((folder / IDENTITY_LOCK_NAME).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_size, 0);

  // A second hard link, then a symbolic link in the lock file's place.
  ASSERT_EQ(::link((folder / IDENTITY_LOCK_NAME).c_str(), (dir.path() / "second").c_str()), 0);
  // The lock file now has two names, so something outside the private folder refers to it too.
  EXPECT_TRUE(refused(folder.string()));
  std::filesystem::remove(folder / IDENTITY_LOCK_NAME);
  // The target is the former lock file itself, an empty file of mode 0600 with a single name
  // again. The refusal is therefore due to the symbolic link and not to the file behind it.
  std::filesystem::create_symlink(dir.path() / "second", folder / IDENTITY_LOCK_NAME);
  EXPECT_TRUE(refused(folder.string()));
  // Removes the link so that the refusals below come from the folder alone.
  std::filesystem::remove(folder / IDENTITY_LOCK_NAME);

  // A folder that its group may read, or a link to a private folder.
  std::filesystem::permissions(folder, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  EXPECT_TRUE(refused(folder.string()));
  // Back to owner-only access, so the folder behind the link is acceptable and the link itself is
  // what gets refused.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink(folder, dir.path() / "link");
  EXPECT_TRUE(refused((dir.path() / "link").string()));
}

TEST(IdentityLock, ASecondRunWaitsForTheFirst) {
  base::testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  base::UniqueFd first = acquire_identity_lock(dir.path().string());
  std::atomic<bool> second_locked = false;
  // A thread can stand in for a second process because flock locks belong to the open file
  // description: each acquire opens the file anew, so the two contend even within one process.
  std::jthread second([&] {
    base::UniqueFd lock = acquire_identity_lock(dir.path().string());
    second_locked = true;
    release_identity_lock(lock);
  });
  // Gives the second thread time to reach the lock. Were the lock not exclusive, the flag would
  // normally be set well before this ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_locked);
  release_identity_lock(first);
  // Joining first makes the last check independent of timing: the thread sets the flag before it
  // ends, and it can end only once it has been given the lock.
  second.join();
  EXPECT_TRUE(second_locked);
}

}  // namespace
}  // namespace device_signer::broker
