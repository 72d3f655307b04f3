// The user's keychains as the device signer uses them: P-256 private keys found by their
// application tag, created as permanent software keys, their access rebuilt, and generic-password
// items found by service and account.
//
// On macOS these are the Security framework's file-based and data-protection keychains, and a
// private key never leaves them. The Linux stand-in keeps each keychain as a private folder
// (mode 0700) of the effective user under one root, and each item as files of mode 0600 in it: a
// key item is a folder holding its attributes and its private key (PKCS#8 DER). A private key
// file of mode 0600 is this platform's equivalent of the keychain's protection; nothing else
// holds the key in the clear. Every file is reached through base/fs without following links, and
// an item or folder of another user, with another mode or with more than one link is refused.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace platform::keychain {

enum class Keychain {
  FileBased,       // the user's default keychain
  DataProtection,  // the data-protection keychain, where Secure Enclave keys live
};

// The token identifier of a key held by the Secure Enclave.
inline constexpr std::string_view SECURE_ENCLAVE_TOKEN = "com.apple.setoken";

// A keychain call failed: an item is unreadable, damaged or unprotected, or a write failed.
class KeychainError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reference to a P-256 private key in a keychain. The private half stays inside: callers get
// its public point and signatures. Move-only; the key material is cleared when it goes away.
class PrivateKey {
 public:
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  // The public key's uncompressed point: 0x04, X, Y (65 bytes). Throws KeychainError.
  base::Bytes public_point() const;
  // An ECDSA signature over the SHA-256 of `message`, X9.62 DER encoded. Throws KeychainError.
  base::Bytes sign_message_x962_sha256(base::ByteView message) const;
  // The key's token identifier (SECURE_ENCLAVE_TOKEN for an enclave key); none for a software
  // key.
  const std::optional<std::string>& token_id() const noexcept { return token_id_; }

 private:
  friend class Keychains;
  struct Material;
  PrivateKey(std::unique_ptr<Material> material, std::optional<std::string> token_id);
  std::unique_ptr<Material> material_;
  std::optional<std::string> token_id_;
};

// Whether an added item was new or one with the same service and account was there already (and
// is left as it is).
enum class AddStatus { Added, Duplicate };

class Keychains {
 public:
  // The keychains under `root`, whose folders are made (mode 0700) at the first write.
  explicit Keychains(std::filesystem::path root) : root_(std::move(root)) {}

  // The user's own root: ".local/share/vellox-keychain" in the home folder ($HOME, else the
  // user database's entry). Throws KeychainError when there is no home folder.
  static std::filesystem::path default_root();
  const std::filesystem::path& root() const noexcept { return root_; }

  // The private key with application tag `tag` in `keychain`; none when there is no such item.
  // Throws KeychainError when the item is there but unreadable, damaged or unprotected.
  std::optional<PrivateKey> find_private_key(Keychain keychain, base::ByteView tag) const;

  struct CreatedKey {
    PrivateKey key;
    bool created = false;  // false: an item with the tag appeared first and is the one returned
  };
  // Creates a permanent P-256 key with `tag` and `label` in `keychain` (a software key, unless a
  // token identifier is given, which only a platform holding that token can make real). One item
  // per tag: when another process stores one first, that item is returned instead of a second.
  // Throws KeychainError.
  CreatedKey create_private_key(Keychain keychain, base::ByteView tag, std::string_view label,
                                std::optional<std::string> token_id = std::nullopt);

  // Gives the file-based key item with `tag` a new access object with `descriptor` and no
  // trusted applications. Throws KeychainError (also when there is no such item).
  void set_key_access(base::ByteView tag, std::string_view descriptor);
  // The access descriptor last set on the file-based key item with `tag`; none when never set.
  // Throws KeychainError when the item is missing or unreadable.
  std::optional<std::string> key_access(base::ByteView tag) const;

  // The data of the generic-password item with `service` and `account`; none when absent.
  // Throws KeychainError when it is there but unreadable or damaged.
  std::optional<base::Bytes> find_generic_password(Keychain keychain, std::string_view service,
                                                   std::string_view account) const;
  // Adds a generic-password item; an existing one with the same service and account stays as it
  // is (AddStatus::Duplicate). Throws KeychainError.
  AddStatus add_generic_password(Keychain keychain, std::string_view service,
                                 std::string_view account, base::ByteView data);

 private:
  std::filesystem::path folder(Keychain keychain) const;
  std::filesystem::path writable_folder(Keychain keychain) const;
  std::filesystem::path root_;
};

}  // namespace platform::keychain
