// The Linux keychains: private folders of items, each key item a folder of its attributes and its
// DER private key, put in place whole by one rename so that a reader finds no item or a complete
// one.
#include "platform/keychain.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"

namespace platform::keychain {
namespace {

constexpr std::uint64_t MAX_ITEM_FILE_BYTES = 64 * 1024;
constexpr std::string_view ATTRIBUTES_FILE = "attributes.json";
constexpr std::string_view PRIVATE_KEY_FILE = "private-key.der";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

std::string_view as_text(const base::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

base::ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_private_folder(const std::optional<base::FileStatus>& status) {
  return status && status->is_directory() && status->owner == ::geteuid() &&
         (status->mode & base::PERMISSION_BITS) == base::PRIVATE_DIRECTORY_MODE;
}

void require_private_folder(const std::filesystem::path& path) {
  if (!is_private_folder(base::lstat_path(path))) {
    throw KeychainError("keychain folder is not private");
  }
}

// A private file of the effective user, read whole within the bound; none when it is absent.
std::optional<base::Bytes> read_private_file(const std::filesystem::path& path) {
  base::ReadableFile file;
  try {
    file = base::open_regular_file(path, base::Links::Refuse);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw KeychainError("keychain item is unreadable");
  }
  if (file.status.owner != ::geteuid() ||
      (file.status.mode & base::PERMISSION_BITS) != base::PRIVATE_FILE_MODE ||
      file.status.link_count != 1) {
    throw KeychainError("keychain item is not private");
  }
  std::optional<base::Bytes> bytes = base::read_fd_bounded(file.fd.get(), MAX_ITEM_FILE_BYTES);
  if (!bytes) throw KeychainError("keychain item is too large");
  return bytes;
}

base::Json read_json_item(const std::filesystem::path& path, const base::Bytes& bytes) {
  try {
    base::Json value = base::parse_json(as_text(bytes));
    if (!value.is_object()) throw KeychainError("keychain item is damaged");
    return value;
  } catch (const base::JsonParseError&) {
    throw KeychainError("keychain item is damaged: " + path.filename().string());
  }
}

std::string key_item_name(base::ByteView tag) { return "key." + base::sha256_hex(tag); }

std::string password_item_name(std::string_view service, std::string_view account) {
  // The length first, so that no other service and account spell the same text.
  std::string identity = std::to_string(service.size()) + ":";
  identity += service;
  identity += account;
  return "password." + base::sha256_hex(as_bytes(identity)) + ".json";
}

const std::string* optional_text(const base::Json& object, std::string_view key) {
  const base::Json* value = object.find(key);
  if (value == nullptr || value->is_null()) return nullptr;
  if (!value->is_string()) throw KeychainError("keychain item is damaged");
  return &value->as_string();
}

Pkey load_private_key(base::Bytes& der) {
  const unsigned char* cursor = der.data();
  Pkey key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
  const bool whole = cursor == der.data() + der.size();
  base::crypto::secure_zero(der);
  if (!key || !whole || !EVP_PKEY_is_a(key.get(), "EC")) {
    throw KeychainError("keychain key is damaged");
  }
  char group[32] = {};
  std::size_t group_length = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &group_length) != 1 ||
      std::string_view(group, group_length) != "prime256v1") {
    throw KeychainError("keychain key is not a P-256 key");
  }
  return key;
}

// Best effort: the staging folder of a failed creation holds no item a reader would take.
void remove_quietly(const std::filesystem::path& staging) noexcept {
  if (staging.empty()) return;
  try {
    base::remove_tree(staging);
  } catch (const std::exception&) {
  }
}

void write_private_file(const std::filesystem::path& path, base::ByteView data) {
  base::atomic_write_file(path, data, {.mode = base::PRIVATE_FILE_MODE, .overwrite = false});
}

}  // namespace

struct PrivateKey::Material {
  Pkey key;
};

PrivateKey::PrivateKey(std::unique_ptr<Material> material, std::optional<std::string> token_id)
    : material_(std::move(material)), token_id_(std::move(token_id)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;  // EVP_PKEY_free clears the private scalar

base::Bytes PrivateKey::public_point() const {
  base::Bytes point(65);
  std::size_t length = 0;
  if (!material_ ||
      EVP_PKEY_get_octet_string_param(material_->key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      point.data(), point.size(), &length) != 1) {
    throw KeychainError("keychain key has no public key");
  }
  point.resize(length);
  return point;
}

base::Bytes PrivateKey::sign_message_x962_sha256(base::ByteView message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!material_ || !context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, material_->key.get()) !=
          1 ||
      EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
    throw KeychainError("keychain signature failed");
  }
  base::Bytes signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
      1) {
    throw KeychainError("keychain signature failed");
  }
  signature.resize(length);
  return signature;
}

std::filesystem::path Keychains::default_root() {
  const std::optional<std::filesystem::path> home = base::expand_user("~");
  if (!home || home->empty() || !home->is_absolute()) {
    throw KeychainError("the user has no home folder");
  }
  return *home / ".local" / "share" / "vellox-keychain";
}

std::filesystem::path Keychains::folder(Keychain keychain) const {
  return root_ / (keychain == Keychain::FileBased ? "file-based" : "data-protection");
}

std::filesystem::path Keychains::writable_folder(Keychain keychain) const {
  const std::filesystem::path path = folder(keychain);
  try {
    base::make_directories(root_.parent_path());
    base::make_directory_if_missing(root_, base::PRIVATE_DIRECTORY_MODE);
    require_private_folder(root_);
    base::make_directory_if_missing(path, base::PRIVATE_DIRECTORY_MODE);
    require_private_folder(path);
  } catch (const KeychainError&) {
    throw;
  } catch (const std::exception&) {
    throw KeychainError("keychain folder cannot be made");
  }
  return path;
}

std::optional<PrivateKey> Keychains::find_private_key(Keychain keychain, base::ByteView tag) const {
  const std::filesystem::path item = folder(keychain) / key_item_name(tag);
  try {
    const std::optional<base::FileStatus> status = base::lstat_path(item);
    if (!status) return std::nullopt;
    require_private_folder(root_);
    require_private_folder(folder(keychain));
    if (!is_private_folder(status)) throw KeychainError("keychain item is not private");
    const std::optional<base::Bytes> attributes_bytes = read_private_file(item / ATTRIBUTES_FILE);
    if (!attributes_bytes) throw KeychainError("keychain item is incomplete");
    const base::Json attributes = read_json_item(item, *attributes_bytes);
    const std::string* stored_tag = optional_text(attributes, "application_tag");
    if (stored_tag == nullptr || *stored_tag != base::hex_encode(tag)) {
      throw KeychainError("keychain item is damaged");
    }
    const std::string* token = optional_text(attributes, "token_id");
    // The private key is read last, and cleared as soon as it is loaded.
    std::optional<base::Bytes> der = read_private_file(item / PRIVATE_KEY_FILE);
    if (!der) throw KeychainError("keychain item is incomplete");
    auto material = std::make_unique<PrivateKey::Material>();
    material->key = load_private_key(*der);
    return PrivateKey(std::move(material),
                      token ? std::optional<std::string>(*token) : std::nullopt);
  } catch (const KeychainError&) {
    throw;
  } catch (const std::exception&) {
    throw KeychainError("keychain item is unreadable");
  }
}

Keychains::CreatedKey Keychains::create_private_key(Keychain keychain, base::ByteView tag,
                                                    std::string_view label,
                                                    std::optional<std::string> token_id) {
  const std::filesystem::path folder_path = writable_folder(keychain);
  const std::string name = key_item_name(tag);
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw KeychainError("keychain key creation failed");
  unsigned char* encoded = nullptr;
  const int encoded_length = i2d_PrivateKey(key.get(), &encoded);
  if (encoded_length <= 0) throw KeychainError("keychain key creation failed");
  base::Bytes der(encoded, encoded + encoded_length);
  OPENSSL_clear_free(encoded, static_cast<std::size_t>(encoded_length));

  base::JsonObject attributes;
  attributes.insert_or_assign("access", nullptr);
  attributes.insert_or_assign("application_tag", base::hex_encode(tag));
  attributes.insert_or_assign("key_type", "ec-p256");
  attributes.insert_or_assign("label", std::string(label));
  attributes.insert_or_assign("permanent", true);
  attributes.insert_or_assign("token_id", token_id ? base::Json(*token_id) : base::Json());
  const std::string attributes_text =
      base::write_json(base::Json(std::move(attributes)), {.sort_keys = true});

  std::filesystem::path staging;
  try {
    staging = base::create_temp_directory(folder_path, name, ".tmp");
    write_private_file(staging / ATTRIBUTES_FILE, as_bytes(attributes_text));
    write_private_file(staging / PRIVATE_KEY_FILE, der);
    base::crypto::secure_zero(der);
    base::sync_directory(staging);
    try {
      base::rename_no_replace(staging, folder_path / name);
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::file_exists &&
          error.code() != std::errc::directory_not_empty) {
        throw;
      }
      // Another process created the key first: keep one key per tag, theirs.
      base::remove_tree(staging);
      std::optional<PrivateKey> existing = find_private_key(keychain, tag);
      if (!existing) throw KeychainError("keychain key creation failed");
      return {.key = std::move(*existing), .created = false};
    }
    base::sync_directory(folder_path);
  } catch (const KeychainError&) {
    base::crypto::secure_zero(der);
    remove_quietly(staging);
    throw;
  } catch (const std::exception&) {
    base::crypto::secure_zero(der);
    remove_quietly(staging);
    throw KeychainError("keychain key creation failed");
  }
  auto material = std::make_unique<PrivateKey::Material>();
  material->key = std::move(key);
  return {.key = PrivateKey(std::move(material), std::move(token_id)), .created = true};
}

void Keychains::set_key_access(base::ByteView tag, std::string_view descriptor) {
  const std::filesystem::path item = folder(Keychain::FileBased) / key_item_name(tag);
  try {
    require_private_folder(root_);
    require_private_folder(folder(Keychain::FileBased));
    require_private_folder(item);
    const std::optional<base::Bytes> bytes = read_private_file(item / ATTRIBUTES_FILE);
    if (!bytes) throw KeychainError("keychain item is incomplete");
    base::Json attributes = read_json_item(item, *bytes);
    attributes.as_object().insert_or_assign(
        "access", base::JsonObject{{"descriptor", std::string(descriptor)},
                                   {"trusted_applications", base::Json::array()}});
    base::atomic_write_file(item / ATTRIBUTES_FILE,
                            as_bytes(base::write_json(attributes, {.sort_keys = true})),
                            {.mode = base::PRIVATE_FILE_MODE, .overwrite = true});
  } catch (const KeychainError&) {
    throw;
  } catch (const std::exception&) {
    throw KeychainError("keychain access cannot be set");
  }
}

std::optional<std::string> Keychains::key_access(base::ByteView tag) const {
  const std::filesystem::path item = folder(Keychain::FileBased) / key_item_name(tag);
  try {
    const std::optional<base::Bytes> bytes = read_private_file(item / ATTRIBUTES_FILE);
    if (!bytes) throw KeychainError("keychain item is missing");
    const base::Json attributes = read_json_item(item, *bytes);
    const base::Json* access = attributes.find("access");
    if (access == nullptr || access->is_null()) return std::nullopt;
    const base::Json* descriptor = access->is_object() ? access->find("descriptor") : nullptr;
    if (descriptor == nullptr || !descriptor->is_string()) {
      throw KeychainError("keychain item is damaged");
    }
    return descriptor->as_string();
  } catch (const KeychainError&) {
    throw;
  } catch (const std::exception&) {
    throw KeychainError("keychain item is unreadable");
  }
}

std::optional<base::Bytes> Keychains::find_generic_password(Keychain keychain,
                                                            std::string_view service,
                                                            std::string_view account) const {
  const std::filesystem::path path = folder(keychain) / password_item_name(service, account);
  try {
    if (!base::lstat_path(path)) return std::nullopt;
    require_private_folder(root_);
    require_private_folder(folder(keychain));
    const std::optional<base::Bytes> bytes = read_private_file(path);
    if (!bytes) return std::nullopt;
    const base::Json item = read_json_item(path, *bytes);
    const std::string* stored_service = optional_text(item, "service");
    const std::string* stored_account = optional_text(item, "account");
    const std::string* data = optional_text(item, "data");
    if (stored_service == nullptr || *stored_service != service || stored_account == nullptr ||
        *stored_account != account || data == nullptr) {
      throw KeychainError("keychain item is damaged");
    }
    return base::base64_decode(*data);
  } catch (const KeychainError&) {
    throw;
  } catch (const std::exception&) {
    throw KeychainError("keychain item is unreadable");
  }
}

AddStatus Keychains::add_generic_password(Keychain keychain, std::string_view service,
                                          std::string_view account, base::ByteView data) {
  const std::filesystem::path folder_path = writable_folder(keychain);
  const base::JsonObject item{{"account", std::string(account)},
                              {"class", "generic-password"},
                              {"data", base::base64_encode(data)},
                              {"service", std::string(service)}};
  std::string text = base::write_json(base::Json(item), {.sort_keys = true});
  try {
    write_private_file(folder_path / password_item_name(service, account), as_bytes(text));
  } catch (const std::system_error& error) {
    base::crypto::secure_zero(text);
    if (error.code() == std::errc::file_exists) return AddStatus::Duplicate;
    throw KeychainError("keychain item cannot be added");
  } catch (const std::exception&) {
    base::crypto::secure_zero(text);
    throw KeychainError("keychain item cannot be added");
  }
  base::crypto::secure_zero(text);
  return AddStatus::Added;
}

}  // namespace platform::keychain
