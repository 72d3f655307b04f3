// The broker's keys in the keychain: look-up rules, moves into the shared group, creation and the
// identity lock.
#include "device-signer/src/broker/key_storage.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/sha256.hpp"
#include "device-signer/src/broker/internal.hpp"

namespace device_signer::broker {

using platform::keychain::Key;
using platform::keychain::Keychain;
using platform::keychain::Status;
using platform::keychain::Store;

// The text is the same whatever the code, here and in the three types below, so what() reveals
// just the kind of failure; callers tell causes apart by the code.
CommonComputeBrokerError::CommonComputeBrokerError(Code code)
    : std::runtime_error("common-compute broker error"), code_(code) {}
ExistingIdentityFailure::ExistingIdentityFailure(Code code)
    : std::runtime_error("common-compute identity failure"), code_(code) {}
GroupMigrationFailure::GroupMigrationFailure(Code code)
    : std::runtime_error("common-compute group migration failure"), code_(code) {}
SecretStoreFailure::SecretStoreFailure(Code code)
    : std::runtime_error("common-compute secret store failure"), code_(code) {}

TransportKey::TransportKey(base::Bytes raw) : raw_(std::move(raw)) {}
// The private bytes belong to one object at a time. Clearing the source makes sure that it keeps
// none of them.
TransportKey::TransportKey(TransportKey&& other) noexcept : raw_(std::move(other.raw_)) {
  other.raw_.clear();
}
TransportKey::~TransportKey() { base::crypto::secure_zero(raw_); }

std::array<std::uint8_t, 32> TransportKey::public_key() const {
  // Derived anew on each call; the object stores the private half alone.
  const auto key = base::crypto::x25519_public_key(raw_);
  if (!key) throw std::runtime_error("X25519 private key is unusable");
  return *key;
}

base::Bytes TransportKey::shared_secret(base::ByteView peer_public_key) const {
  return base::crypto::x25519_shared_secret(raw_, peer_public_key);
}

namespace {

using BrokerCode = CommonComputeBrokerError::Code;
using IdentityCode = ExistingIdentityFailure::Code;
using MigrationCode = GroupMigrationFailure::Code;
using SecretCode = SecretStoreFailure::Code;

base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// Wipes an optional secret buffer when it goes away.
struct SecretGuard {
  // The guard refers to the buffer and reads it when destroyed, so it must be declared after the
  // buffer: locals and members are destroyed in reverse order. An optional that has been reset is
  // skipped.
  std::optional<base::Bytes>& bytes;
  ~SecretGuard() {
    if (bytes) base::crypto::secure_zero(*bytes);
  }
};

// One value of the group is accepted, although callers pass it as a parameter. signing and
// read_secret check it before touching the keychain, so a wrong group causes no reads and no
// moves.
void require_private_group(std::string_view group) {
  if (group != SIGNER_ACCESS_GROUP) throw CommonComputeBrokerError(BrokerCode::key_unavailable);
}

// ---- Key look-ups -------------------------------------------------------------------------------

// One keychain search: the data-protection keychain (in one group, when given) or the file-based
// keychain.
struct LookupCall {
  Store store;
  std::optional<std::string> group;
};

// Says where to search. signing_item is confined to one group so that reconcile can tell a shared
// copy from a private one, which the wider signing rule cannot.
enum class Rule { installation, signing, signing_item };

// The order counts: existing returns the first key it meets, so for the signing key a shared copy
// is preferred to a private one, and that to a file-based one.
std::vector<LookupCall> calls_of(Rule rule, std::string_view group) {
  switch (rule) {
    case Rule::installation:
      // The shared group is not searched for installation keys.
      return {{Store::data_protection, std::string(group)}, {Store::file_based, std::nullopt}};
    case Rule::signing:
      return {{Store::data_protection, std::string(SHARED_ACCESS_GROUP)},
              {Store::data_protection, std::string(group)},
              {Store::file_based, std::nullopt}};
    case Rule::signing_item:
      return {{Store::data_protection, std::string(group)}};
  }
  return {};
}

platform::keychain::KeyQuery keychain_query(const base::Bytes& tag, Store store,
                                            const std::optional<std::string>& group) {
  platform::keychain::KeyQuery query;
  query.application_tag = tag;
  query.store = store;
  // The file-based keychain has no groups: its search never names one.
  if (store == Store::data_protection) query.access_group = group;
  return query;
}

// An empty list means that the search worked and found nothing. Other failures throw, because a
// keychain that cannot be read must not look like a missing key: signing might then create a
// second one.
std::vector<Key> keychain_lookup(const Keychain& keychain, const base::Bytes& tag,
                                 const LookupCall& call) {
  std::vector<Key> keys;
  const Status status = keychain.find_keys(keychain_query(tag, call.store, call.group), keys);
  if (status == Status::item_not_found) return {};
  if (status != Status::success) throw ExistingIdentityFailure(IdentityCode::unavailable);
  for (const Key& key : keys) {
    // One item that is not a key spoils the whole look-up; it is not skipped in favour of the
    // others.
    if (!key.is_key()) throw ExistingIdentityFailure(IdentityCode::invalid_key);
  }
  return keys;
}

// The public point serves as the key's identity: two handles with the same point count as copies
// of one key.
struct Found {
  Key key;
  base::Bytes point;
};

// The one key found under `tags` by `rule`; every other key found must have the same point.
std::optional<Found> existing(const Keychain& keychain, const std::vector<base::Bytes>& tags,
                              Rule rule, std::string_view group) {
  // The search goes on after the first hit, through the remaining tags and places, because a
  // different key further along has to be reported as a conflict and not silently passed over.
  // Each key also goes through public_bytes, so an unsuitable one ends the search with
  // invalid_key.
  std::optional<Found> first;
  for (const base::Bytes& tag : tags) {
    for (const LookupCall& call : calls_of(rule, group)) {
      for (const Key& key : keychain_lookup(keychain, tag, call)) {
        base::Bytes point = public_bytes(key);
        if (!first) {
          first = Found{key, std::move(point)};
        } else if (point != first->point) {
          throw ExistingIdentityFailure(IdentityCode::conflict);
        }
      }
    }
  }
  return first;
}

// New keys are created under the first tag; a key under the second is still found and moved.
std::vector<base::Bytes> signing_tags() {
  return {bytes_of(SIGNING_TAGS[0]), bytes_of(SIGNING_TAGS[1])};
}

// ---- Signing key --------------------------------------------------------------------------------

void move_key(Keychain& keychain, const Key& key, const base::Bytes& tag,
              std::string_view private_group) {
  // Tag and group may match several keys, so the application label is added to narrow the update
  // to this one. Without a usable label, 1 to 128 bytes long, nothing is moved.
  const std::optional<platform::keychain::KeyAttributes> attributes = key.attributes();
  if (!attributes || attributes->application_label.empty() ||
      attributes->application_label.size() > 128) {
    throw CommonComputeBrokerError(BrokerCode::key_unavailable);
  }
  platform::keychain::KeyQuery query =
      keychain_query(tag, Store::data_protection, std::string(private_group));
  query.application_label = attributes->application_label;
  if (keychain.update_key_group(query, std::string(SHARED_ACCESS_GROUP)) != Status::success) {
    throw CommonComputeBrokerError(BrokerCode::key_unavailable);
  }
}

// Brings the lone private copy under `tag` into the shared group; copies must agree.
void reconcile(Keychain& keychain, const base::Bytes& tag, std::string_view private_group) {
  // Runs before and after the move, with fresh searches both times, since another process can
  // change the keychain in between.
  auto read_both = [&] {
    std::optional<Found> shared =
        existing(keychain, {tag}, Rule::signing_item, SHARED_ACCESS_GROUP);
    std::optional<Found> own = existing(keychain, {tag}, Rule::signing_item, private_group);
    if (shared && own && shared->point != own->point) {
      throw GroupMigrationFailure(MigrationCode::conflict);
    }
    return std::pair(std::move(shared), std::move(own));
  };
  auto [shared, own] = read_both();
  if (!own || shared) return;  // neither, only shared, or both and equal

  // Kept from before the move, to check that what turns up in the shared group is the same key.
  const base::Bytes point = own->point;
  std::exception_ptr move_error;
  try {
    move_key(keychain, own->key, tag, private_group);
  } catch (...) {
    // Another process may have moved it first: the fresh read decides.
    move_error = std::current_exception();
  }
  // This read settles the outcome, not the result of the move. A failed move still counts as done
  // when the same key is now shared, and a move that reported success fails when no shared copy is
  // there.
  auto [shared_after, own_after] = read_both();
  if (shared_after) {
    if (shared_after->point != point) throw GroupMigrationFailure(MigrationCode::conflict);
    return;
  }
  // The move's own error says more than unavailable, so it goes first.
  if (move_error) std::rethrow_exception(move_error);
  throw GroupMigrationFailure(MigrationCode::unavailable);
}

// Type and size are those public_bytes insists on, and the group is the first place the signing
// rule searches, so the look-up that follows can find the new key. No value means that the key
// could not be created.
std::optional<Key> create_signing_key(Keychain& keychain, bool secure_enclave) {
  return keychain.create_random_key({
      .key_type = platform::keychain::KeyType::ec_prime_random,
      .size_bits = 256,
      .permanent = true,
      .application_tag = bytes_of(SIGNING_TAGS[0]),
      .label = std::string(SIGNING_KEY_LABEL),
      .access_group = std::string(SHARED_ACCESS_GROUP),
      .store = Store::data_protection,
      .token = secure_enclave ? platform::keychain::Token::secure_enclave
                              : platform::keychain::Token::none,
      .accessible = std::string(platform::keychain::ACCESSIBLE_AFTER_FIRST_UNLOCK_THIS_DEVICE_ONLY),
  });
}

// Tries the Secure Enclave first and an ordinary keychain key second. After each failed attempt it
// searches again before going on, because another process may have stored a key meanwhile, and
// that key is then the answer.
NativeKey create_and_find(Keychain& keychain, std::string_view private_group) {
  auto look_again = [&] {
    return existing(keychain, signing_tags(), Rule::signing, private_group);
  };
  std::optional<Key> created = create_signing_key(keychain, true);
  if (!created) {
    if (std::optional<Found> found = look_again()) return identity(found->key);
    created = create_signing_key(keychain, false);
    if (!created) {
      if (std::optional<Found> found = look_again()) return identity(found->key);
      throw ExistingIdentityFailure(IdentityCode::unavailable);
    }
  }
  const base::Bytes point = public_bytes(*created);
  // Even a key made here is looked up again: the answer has to be the key that later calls will
  // find. If the search finds nothing the result is unavailable, and if it finds another point,
  // conflict.
  const std::optional<Found> found = look_again();
  if (!found) throw ExistingIdentityFailure(IdentityCode::unavailable);
  if (found->point != point) throw ExistingIdentityFailure(IdentityCode::conflict);
  return identity(found->key);
}

// ---- Secret items -------------------------------------------------------------------------------

platform::keychain::PasswordQuery secret_query(std::string_view account, std::string_view group) {
  // Reads, moves and additions build their query here, so they agree on service, store and account
  // and differ in the group.
  return {.service = std::string(SECRET_SERVICE),
          .account = std::string(account),
          .store = Store::data_protection,
          .access_group = std::string(group)};
}

// Nullopt means that the item is not there, which may lead to a new key being stored. Other
// failures throw, so that an unreadable item is not taken for a missing one.
std::optional<base::Bytes> read_item(const Keychain& keychain, std::string_view account,
                                     std::string_view group) {
  base::Bytes value;
  const Status status = keychain.read_password(secret_query(account, group), value);
  if (status == Status::success) return value;
  if (status == Status::item_not_found) return std::nullopt;
  throw CommonComputeBrokerError(BrokerCode::key_unavailable);
}

bool add_item(Keychain& keychain, std::string_view account, base::ByteView value) {
  const Status status = keychain.add_password(
      secret_query(account, SHARED_ACCESS_GROUP), value, std::string(SECRET_LABEL),
      std::string(platform::keychain::ACCESSIBLE_AFTER_FIRST_UNLOCK_THIS_DEVICE_ONLY));
  if (status == Status::success) return true;
  // An existing item is not an error: secret_store_transport reads it back and uses it in place of
  // the key it generated.
  if (status == Status::duplicate_item) return false;
  throw CommonComputeBrokerError(BrokerCode::key_unavailable);
}

class KeychainBackend final : public Backend {
 public:
  // Holds a reference to the keychain, which must outlive the backend.
  KeychainBackend(std::string prefix, std::string private_group, Keychain& keychain)
      : prefix_(std::move(prefix)), private_group_(std::move(private_group)), keychain_(keychain) {}

  NativeKey installation_key(std::string_view installation_id) override {
    base::Bytes tag = bytes_of(prefix_);
    // Prefix and id are joined with nothing between them, so the id must have been validated
    // before it gets here.
    tag.insert(tag.end(), installation_id.begin(), installation_id.end());
    const std::optional<Found> found =
        existing(keychain_, {tag}, Rule::installation, private_group_);
    // A missing installation key is an error; this method has no way to create one.
    if (!found) throw CommonComputeBrokerError(BrokerCode::key_unavailable);
    return identity(found->key);
  }
  NativeKey signing_key(bool allow_create) override {
    return signing(keychain_, allow_create, private_group_);
  }
  TransportKey transport_key(bool allow_create) override {
    return transport(keychain_, allow_create, private_group_);
  }

 private:
  std::string prefix_;
  std::string private_group_;
  Keychain& keychain_;
};

}  // namespace

base::Bytes public_bytes(const Key& key) {
  const std::optional<platform::keychain::KeyAttributes> attributes = key.attributes();
  // Attributes are checked first: a private P-256 key that can sign ECDSA with SHA-256. The same
  // look-ups could return a key with the right tag and the wrong type, and this is where it is
  // stopped.
  if (!attributes || attributes->key_class != platform::keychain::KeyClass::private_key ||
      attributes->key_type != platform::keychain::KeyType::ec_prime_random ||
      attributes->size_bits != 256 || !key.supports_ecdsa_sha256()) {
    throw ExistingIdentityFailure(IdentityCode::invalid_key);
  }
  std::optional<base::Bytes> point = key.public_key_external_representation();
  // The size is tested before the first byte is read. 0x04 marks an uncompressed point, 1 + 32 +
  // 32 bytes, and the last test refuses coordinates that are not a valid P-256 point.
  if (!point || point->size() != 65 || (*point)[0] != 0x04 ||
      !base::crypto::p256_public_point_valid(*point)) {
    throw ExistingIdentityFailure(IdentityCode::invalid_key);
  }
  return std::move(*point);
}

NativeKey identity(const Key& key) {
  const std::optional<platform::keychain::KeyAttributes> attributes = key.attributes();
  // Attributes that cannot be read yield the plain keychain label, so the Secure Enclave is not
  // claimed without evidence.
  const bool enclave = attributes && attributes->token == platform::keychain::Token::secure_enclave;
  return {key, enclave ? "secure-enclave" : "keychain"};
}

// Works in three steps: search, move private copies into the shared group, search again. The first
// search finds conflicts between tags and places before anything is moved; the second provides the
// key to answer with.
NativeKey signing(Keychain& keychain, bool allow_create, std::string_view private_group) {
  require_private_group(private_group);
  const std::optional<Found> before =
      existing(keychain, signing_tags(), Rule::signing, private_group);
  for (const base::Bytes& tag : signing_tags()) reconcile(keychain, tag, private_group);
  const std::optional<Found> after =
      existing(keychain, signing_tags(), Rule::signing, private_group);
  if (after) {
    // The key must be the same on both sides of the move, or the device's identity would change
    // within one call.
    if (before && before->point != after->point) {
      throw GroupMigrationFailure(MigrationCode::conflict);
    }
    return identity(after->key);
  }
  // Creation needs the first search to have found nothing. A key that was seen and has since
  // vanished is reported as unavailable, because a new one would silently replace the device's
  // identity.
  if (!before && allow_create) return create_and_find(keychain, private_group);
  throw ExistingIdentityFailure(IdentityCode::unavailable);
}

std::optional<base::Bytes> read_secret(Keychain& keychain, std::string_view account,
                                       std::string_view private_group) {
  require_private_group(private_group);
  // The lambdas refer to this function's arguments, which is sound because resolve finishes with
  // them before it returns.
  return detail::resolve({
      .read_shared = [&] { return read_item(keychain, account, SHARED_ACCESS_GROUP); },
      .read_private = [&] { return read_item(keychain, account, private_group); },
      .identity = [](const base::Bytes& bytes) { return base::sha256(bytes); },
      .move =
          [&] {
            // The item changes group by a keychain update, so its secret bytes are not read out
            // and stored again for the move.
            if (keychain.update_password_group(secret_query(account, private_group),
                                               std::string(SHARED_ACCESS_GROUP)) !=
                Status::success) {
              throw CommonComputeBrokerError(BrokerCode::key_unavailable);
            }
          },
  });
}

TransportKey transport(Keychain& keychain, bool allow_create, std::string_view private_group) {
  // The read passed on here is read_secret, so each read during creation may also move a private
  // copy into the shared group. The add writes straight into that group.
  return detail::secret_store_transport(
      allow_create, [&] { return read_secret(keychain, TRANSPORT_ACCOUNT, private_group); },
      [&](base::ByteView value) { return add_item(keychain, TRANSPORT_ACCOUNT, value); });
}

std::unique_ptr<Backend> keychain_backend(std::string_view installation_tag_prefix,
                                          Keychain& keychain) {
  // Another prefix would lead installation_key to other tags, so it is refused before a backend
  // exists.
  if (installation_tag_prefix != INSTALLATION_TAG_PREFIX) {
    throw CommonComputeBrokerError(BrokerCode::key_unavailable);
  }
  return std::make_unique<KeychainBackend>(std::string(installation_tag_prefix),
                                           std::string(SIGNER_ACCESS_GROUP), keychain);
}

namespace detail {

namespace {

// Both copies of an item, read in order; differing copies are a conflict.
struct Snapshot {
  // The guards come after the buffers they refer to, so they are destroyed first and can still
  // reach them. If the constructor throws on a conflict, the members are already built and their
  // destructors still wipe what was read.
  std::optional<base::Bytes> shared;
  std::optional<base::Bytes> own;
  SecretGuard wipe_shared{shared};
  SecretGuard wipe_own{own};

  explicit Snapshot(const MigrationOperations& operations) {
    shared = operations.read_shared();
    own = operations.read_private();
    if (shared && own && operations.identity(*shared) != operations.identity(*own)) {
      throw GroupMigrationFailure(MigrationCode::conflict);
    }
  }
  base::Bytes take_shared() {
    base::Bytes taken = std::move(*shared);
    // The optional still holds an emptied buffer after the move; the reset makes it plain that no
    // shared copy is left here. Wiping is now up to whoever took the bytes.
    shared.reset();
    return taken;
  }
};

}  // namespace

// Follows the same course as reconcile, but compares digests of the item's bytes where that one
// compares public points.
std::optional<base::Bytes> resolve(const MigrationOperations& operations) {
  Snapshot first(operations);
  // A shared copy wins at once. When an equal private copy exists as well, it stays where it is.
  if (first.shared) return first.take_shared();
  if (!first.own) return std::nullopt;
  const base::Sha256Digest moved = operations.identity(*first.own);
  std::exception_ptr move_error;
  try {
    operations.move();
  } catch (...) {
    // Held back, not thrown, because the item may have reached the shared group through another
    // process; the next snapshot shows whether it did.
    move_error = std::current_exception();
  }
  Snapshot after(operations);
  if (after.shared) {
    // Guards against a different item having been stored in the shared group while the move was
    // under way.
    if (operations.identity(*after.shared) != moved) {
      throw GroupMigrationFailure(MigrationCode::conflict);
    }
    return after.take_shared();
  }
  if (move_error) std::rethrow_exception(move_error);
  throw GroupMigrationFailure(MigrationCode::unavailable);
}

namespace {

// Takes exactly 32 bytes, not all zero, from which a public key can be derived. The result holds
// its own copy, so callers remain responsible for wiping the buffer they passed in.
TransportKey decode_transport(const base::Bytes& bytes) {
  const bool all_zero =
      std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  if (bytes.size() != base::crypto::X25519_KEY_BYTES || all_zero ||
      !base::crypto::x25519_public_key(bytes)) {
    throw SecretStoreFailure(SecretCode::unavailable);
  }
  return TransportKey(bytes);
}

}  // namespace

// A stored key is used whenever there is one. Otherwise a key is generated, added and read back,
// and the one read back is returned, so that processes racing to create a key end up with the same
// one.
TransportKey secret_store_transport(bool allow_create,
                                    const std::function<std::optional<base::Bytes>()>& read,
                                    const std::function<bool(base::ByteView)>& add) {
  {
    std::optional<base::Bytes> stored = read();
    SecretGuard wipe{stored};
    // A stored value that is unusable throws here and is not replaced by a new key, even when
    // creation is allowed.
    if (stored) return decode_transport(*stored);
  }
  if (!allow_create) throw SecretStoreFailure(SecretCode::unavailable);

  std::optional<base::Bytes> generated = base::crypto::x25519_generate_private();
  // Covers the later exits, by return or by exception, so the generated private key is wiped in
  // each case.
  SecretGuard wipe_generated{generated};
  // Kept for the check at the end, which can then compare public halves.
  const std::optional<std::array<std::uint8_t, 32>> generated_public =
      base::crypto::x25519_public_key(*generated);
  bool added = false;
  try {
    added = add(*generated);
  } catch (...) {
    // Another process may have stored a key first; a failed read is this call's result.
    std::optional<base::Bytes> again = read();
    SecretGuard wipe{again};
    // The add failed but a key is stored, so that key is the answer and the add's error is
    // dropped.
    if (again) return decode_transport(*again);
    // With nothing stored, the add's own error goes on to the caller.
    throw;
  }
  std::optional<base::Bytes> stored = read();
  SecretGuard wipe{stored};
  if (!stored) throw SecretStoreFailure(SecretCode::unavailable);
  TransportKey key = decode_transport(*stored);
  // The comparison applies only if this call added the item. When add returned false, the stored
  // key came from elsewhere and is expected to differ from the generated one.
  if (added && key.public_key() != generated_public) {
    throw SecretStoreFailure(SecretCode::conflict);
  }
  return key;
}

}  // namespace detail

base::UniqueFd acquire_identity_lock(const std::optional<std::string>& temporary_directory) {
  try {
    // As the platform's per-user folder query answers: 1 to 1024 bytes and no NUL inside.
    if (!temporary_directory || temporary_directory->empty() ||
        temporary_directory->size() + 1 > 1025 ||
        temporary_directory->find('\0') != std::string::npos) {
      throw ExistingIdentityFailure(IdentityCode::unavailable);
    }
    const std::filesystem::path folder(*temporary_directory);
    {
      // The folder is opened once and examined through its descriptor, so owner and mode are those
      // of the directory that was opened. The inner block closes it before the wait for the lock,
      // which may be long.
      const base::UniqueFd directory = base::open_directory(folder, false);
      const base::FileStatus status = base::stat_fd(directory.get());
      // The mask 077 covers group and other permissions: mode 0700 gives 0 and passes, while 0750
      // leaves 050 and is refused.
      if (!status.is_directory() || status.owner != ::geteuid() || (status.mode & 077) != 0) {
        throw ExistingIdentityFailure(IdentityCode::unavailable);
      }
    }
    // Opened without following a link, regular, ours, one link, no group or other bits; waits.
    return base::lock_private_file(folder / IDENTITY_LOCK_NAME, true);
  } catch (const ExistingIdentityFailure&) {
    throw;
  } catch (const std::exception&) {
    // File errors and other standard exceptions are turned into this one failure, so callers have
    // a single type to handle.
    throw ExistingIdentityFailure(IdentityCode::unavailable);
  }
}

void release_identity_lock(base::UniqueFd& lock) noexcept {
  // An flock belongs to the open file and not to one descriptor, so closing alone would leave it
  // held if a duplicate, such as one inherited by a child process, were still open. An empty lock
  // skips this step, and the reset then has nothing to close.
  if (lock) ::flock(lock.get(), LOCK_UN);
  lock.reset();
}

}  // namespace device_signer::broker
