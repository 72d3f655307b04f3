// What the device signer needs of the system keychain: key items (private keys that never leave
// the store, found by their application tag and access group, in the data-protection keychain or
// the file-based one) and generic-password items (small secrets addressed by service, account and
// group). On macOS these are the Security framework's items; here the keychain is a private folder
// of item files (folder mode 0700, files 0600, opened without following links, written whole
// through base/fs). There is no Secure Enclave here: asking for a key inside one fails as it does
// on a Mac without one.
//
// The item files hold private keys and secrets in the clear, protected by their modes only; nothing
// of them is ever logged or printed. Every call answers a status as the keychain does, so that the
// callers' rules on "not found" and "duplicate" read as on the platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace platform::keychain {

// The outcome of a keychain call.
enum class Status : std::uint8_t {
  success,
  item_not_found,
  duplicate_item,
  failed,  // any other failure (unreadable store, damaged item, refused parameters)
};

// Which keychain an item lives in.
enum class Store : std::uint8_t { data_protection, file_based };

enum class KeyType : std::uint8_t { ec_prime_random };  // elliptic curves over prime fields
enum class KeyClass : std::uint8_t { private_key };
enum class Token : std::uint8_t { none, secure_enclave };

inline constexpr std::string_view ACCESSIBLE_AFTER_FIRST_UNLOCK_THIS_DEVICE_ONLY =
    "after-first-unlock-this-device-only";

struct KeyAttributes {
  KeyClass key_class = KeyClass::private_key;
  KeyType key_type = KeyType::ec_prime_random;
  int size_bits = 0;
  base::Bytes application_tag{};
  base::Bytes application_label{};  // SHA-256 of the public point; identifies the key's item
  std::string label{};
  std::string access_group{};  // empty in the file-based keychain
  Store store = Store::data_protection;
  Token token = Token::none;
  std::string accessible{};
};

// A reference to a private key held by the keychain (SecKeyRef). Copies share the key. A
// reference found in the store whose stored material is not a usable key is "not a key".
class Key {
 public:
  Key() = default;
  bool is_key() const noexcept { return impl_ != nullptr; }
  // The item's attributes; nullopt for "not a key".
  std::optional<KeyAttributes> attributes() const;
  // Whether the key can make ECDSA signatures over the SHA-256 of a message.
  bool supports_ecdsa_sha256() const noexcept;
  // The public key's external representation: the uncompressed SEC1 point (65 bytes for P-256);
  // nullopt when it cannot be exported.
  std::optional<base::Bytes> public_key_external_representation() const;
  // An ECDSA signature over SHA-256 of `message`, DER-encoded (X9.62); nullopt when signing fails.
  std::optional<base::Bytes> sign_ecdsa_sha256(base::ByteView message) const;

  struct Impl;
  explicit Key(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

// The match of a key search (kSecClassKey). Unset optional members match any value.
struct KeyQuery {
  KeyType key_type = KeyType::ec_prime_random;
  KeyClass key_class = KeyClass::private_key;
  base::Bytes application_tag{};
  Store store = Store::data_protection;
  // Only in the data-protection keychain; unset matches every group.
  std::optional<std::string> access_group{};
  std::optional<base::Bytes> application_label{};
};

// What a new key is made with (SecKeyCreateRandomKey).
struct KeyCreation {
  KeyType key_type = KeyType::ec_prime_random;
  int size_bits = 256;  // 256 (P-256) or 384 (P-384)
  bool permanent = true;
  base::Bytes application_tag{};
  std::string label{};
  std::string access_group{};  // data-protection keychain only
  Store store = Store::data_protection;
  Token token = Token::none;
  std::string accessible{};
};

// A generic-password item's address (kSecClassGenericPassword).
struct PasswordQuery {
  std::string service{};
  std::string account{};
  Store store = Store::data_protection;
  std::optional<std::string> access_group{};  // unset matches every group
};

class Keychain {
 public:
  // The keychain kept in `root`, made with mode 0700 when missing. Throws std::system_error when
  // the folder cannot be made or opened, and std::runtime_error ("keychain folder is not
  // private") when it is not a folder of the effective user with mode exactly 0700.
  explicit Keychain(std::filesystem::path root);

  const std::filesystem::path& root() const noexcept { return root_; }

  // Every key matching `query` (kSecMatchLimitAll). item_not_found when there is none.
  Status find_keys(const KeyQuery& query, std::vector<Key>& keys) const;
  // A new random key, stored when `permanent`; nullopt when it cannot be made (always for the
  // Secure Enclave here).
  std::optional<Key> create_random_key(const KeyCreation& creation);
  // Moves every key matching `query` into `access_group` (SecItemUpdate); item_not_found when none
  // matches.
  Status update_key_group(const KeyQuery& query, const std::string& access_group);

  // The first matching secret's bytes (kSecMatchLimitOne).
  Status read_password(const PasswordQuery& query, base::Bytes& value) const;
  // Adds a secret; duplicate_item, with the existing item unchanged, when one with the same
  // service, account, store and group exists. A data-protection item needs its group; a
  // file-based one has none.
  Status add_password(const PasswordQuery& query, base::ByteView value, const std::string& label,
                      const std::string& accessible);
  // Moves every matching secret into `access_group`.
  Status update_password_group(const PasswordQuery& query, const std::string& access_group);

 private:
  std::filesystem::path root_;
};

// Where the user's keychain is kept: ".local/share/vellox-keychain" in the effective user's home
// folder as the password database names it; nullopt when it names none.
std::optional<std::filesystem::path> default_keychain_root();

// The user's private temporary folder (on macOS the per-user temporary directory): here
// $XDG_RUNTIME_DIR, or "/run/user/<effective uid>" when it is unset or empty. The caller checks
// that it is private.
std::optional<std::string> user_temporary_directory();

// ---- Access objects of file-based key items ----
// (SecAccessCreate and SecKeychainItemSetAccess, which the desktop verbs use to rebuild a key's
// access.) Here the access object is an attribute of the item: its descriptor and an empty list
// of trusted applications; nothing on this platform enforces it.

// Gives every file-based key matching `query` a new access object with `descriptor` and no
// trusted applications. item_not_found when none matches; failed for a data-protection query or
// when the store cannot be read or written.
Status set_key_access(Keychain& keychain, const KeyQuery& query, const std::string& descriptor);
// The access descriptor of the first file-based key matching `query` (none when its access was
// never set). item_not_found when none matches.
Status read_key_access(const Keychain& keychain, const KeyQuery& query,
                       std::optional<std::string>& descriptor);

}  // namespace platform::keychain
