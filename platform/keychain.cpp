/*
 * Keeps keys and passwords as files in one private folder, one file per item, and uses OpenSSL to
 * create keys, sign and export public points. Lookups load the whole store through read_items(),
 * oldest first, and pick items by their JSON attributes with key_matches() or password_matches();
 * they take no lock. Changes take the lock file first, read the items under it and store them
 * through write_item(), so that counters and duplicate checks hold against other writers that take
 * the same lock. A Key is a handle on a shared Impl, and one without an Impl answers none or
 * false.
 */
#include "platform/keychain.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"

namespace platform::keychain {

namespace {

constexpr std::string_view ITEM_SUFFIX = ".item";
// The leading dot makes read_items() pass over the lock file, which lives in the same folder as
// the items.
constexpr std::string_view LOCK_NAME = ".lock";
// An item is a line of attributes and the secret; far below this.
constexpr std::uint64_t MAX_ITEM_BYTES = 64 * 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// These names are written into the item files and compared on lookup, so changing one would make
// the existing items of that store unfindable.
const char* store_name(Store store) {
  return store == Store::data_protection ? "data-protection" : "file-based";
}

// One stored item: its attributes as a JSON object and its secret (a key's PKCS#8 DER or a
// password's bytes), wiped when the item goes away.
struct Item {
  // Where the item was read from; an update writes back to this same path.
  std::filesystem::path path;
  base::Json attributes;
  base::Bytes secret;

  // Declaring the moves removes the copy operations, so a secret is not duplicated by copying an
  // Item. Sorting and growing the vector in read_items() need the moves.
  Item() = default;
  Item(Item&&) = default;
  Item& operator=(Item&&) = default;
  ~Item() { base::crypto::secure_zero(secret); }

  // A missing attribute and one that is not a string both read as empty text. The view points into
  // `attributes`, so it must not outlive the item.
  std::string_view text(std::string_view key) const {
    const base::Json* value = attributes.find(key);
    return value != nullptr && value->is_string() ? value->as_string_view() : std::string_view();
  }
  // The callers catch std::invalid_argument around this, for text that is not valid base64.
  base::Bytes bytes(std::string_view key) const { return base::base64_decode(text(key)); }
};

// File layout: one line of compact JSON attributes, a line feed, then the secret bytes.
base::Bytes encode_item(const base::Json& attributes, base::ByteView secret) {
  const std::string head = base::write_json(attributes);
  base::Bytes data;
  // Reserving the full size up front keeps the vector from growing while the secret is appended,
  // which would leave a copy of it in freed memory.
  data.reserve(head.size() + 1 + secret.size());
  data.insert(data.end(), head.begin(), head.end());
  data.push_back('\n');
  data.insert(data.end(), secret.begin(), secret.end());
  return data;
}

std::optional<Item> decode_item(const std::filesystem::path& path, base::Bytes& data) {
  // The first line feed ends the attributes, as JSON text escapes line feeds inside strings. Later
  // ones belong to the secret, which may hold arbitrary bytes.
  const auto newline = std::find(data.begin(), data.end(), '\n');
  if (newline == data.end()) return std::nullopt;
  Item item;
  item.path = path;
  try {
    item.attributes =
        base::parse_json(std::string_view(reinterpret_cast<const char*>(data.data()),
                                          static_cast<std::size_t>(newline - data.begin())));
  } catch (const base::JsonParseError&) {
    return std::nullopt;
  }
  const base::Json* created =
      item.attributes.is_object() ? item.attributes.find("created") : nullptr;
  // Guarantees a numeric "created" on each decoded item. The sort in read_items() and
  // next_counter() dereference that attribute without a check of their own.
  if (created == nullptr || !created->to_uint64()) return std::nullopt;
  item.secret.assign(newline + 1, data.end());
  return item;
}

// Every item of the store, or nullopt when the store cannot be read or an item is damaged.
std::optional<std::vector<Item>> read_items(const std::filesystem::path& root) {
  std::vector<Item> items;
  try {
    for (const std::string& name : base::list_directory(root)) {
      // Skips dot files and names without the item suffix, so unrelated files do not count as
      // damaged items.
      if (name.starts_with('.') || !name.ends_with(ITEM_SUFFIX)) continue;
      const std::filesystem::path path = root / name;
      std::optional<base::Bytes> data;
      try {
        data = base::read_file_bounded(path, MAX_ITEM_BYTES);
      } catch (const std::system_error& error) {
        // The folder is listed before its files are opened and readers hold no lock, so a listed
        // file may be gone by now. Other errors go to the outer handler and fail the whole read.
        if (error.code() == std::errc::no_such_file_or_directory) continue;  // removed meanwhile
        throw;
      }
      if (!data) return std::nullopt;
      std::optional<Item> item = decode_item(path, *data);
      // The raw file contents include the secret, so they are wiped before the result is looked
      // at, whether or not decoding worked.
      base::crypto::secure_zero(*data);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
    }
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // Oldest first by name would be arbitrary; the creation counter keeps the order stable.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.attributes.find("created")->to_uint64() < b.attributes.find("created")->to_uint64();
  });
  return items;
}

// The tag must match, while an absent label or access group in the query matches whatever the item
// has. The group counts only for data-protection items. Attributes with broken base64 make the
// item a mismatch, not an error.
bool key_matches(const Item& item, const KeyQuery& query) {
  if (item.text("kind") != "key" || item.text("store") != store_name(query.store)) return false;
  if (item.text("key_type") != "ec" || item.text("key_class") != "private") return false;
  try {
    if (item.bytes("application_tag") != query.application_tag) return false;
    if (query.store == Store::data_protection && query.access_group &&
        item.text("access_group") != *query.access_group) {
      return false;
    }
    if (query.application_label && item.bytes("application_label") != *query.application_label) {
      return false;
    }
  } catch (const std::invalid_argument&) {
    return false;
  }
  return true;
}

// Store, service and account must be equal. The access group is compared only for a
// data-protection query that names one.
bool password_matches(const Item& item, const PasswordQuery& query) {
  return item.text("kind") == "password" && item.text("store") == store_name(query.store) &&
         item.text("service") == query.service && item.text("account") == query.account &&
         (query.store != Store::data_protection || !query.access_group ||
          item.text("access_group") == *query.access_group);
}

// One more than the highest counter in use: 1 for an empty store, 8 when the items carry 3 and 7.
// Call it with the lock held and write the item before releasing it, or two writers could take the
// same number.
std::uint64_t next_counter(const std::vector<Item>& items) {
  std::uint64_t next = 1;
  for (const Item& item : items) {
    next = std::max(next, item.attributes.find("created")->to_uint64().value_or(0) + 1);
  }
  return next;
}

// With `replace` false an existing file is not to be overwritten, which suits new items; updates
// pass true. The encoded copy of the secret is wiped on success and on failure.
void write_item(const std::filesystem::path& path, const base::Json& attributes,
                base::ByteView secret, bool replace) {
  base::Bytes data = encode_item(attributes, secret);
  try {
    base::atomic_write_file(path, data, {.mode = base::PRIVATE_FILE_MODE, .overwrite = replace});
  } catch (...) {
    base::crypto::secure_zero(data);
    throw;
  }
  base::crypto::secure_zero(data);
}

// The name is random and says nothing about the item; lookups go by attributes and the order by
// "created".
std::filesystem::path new_item_path(const std::filesystem::path& root) {
  return root / (base::random_hex(8) + std::string(ITEM_SUFFIX));
}

int curve_bits(EVP_PKEY* key) { return EVP_PKEY_get_bits(key); }

std::optional<base::Bytes> public_point(EVP_PKEY* key) {
  std::size_t length = 0;
  // The first call, without a buffer, yields the length; the second fills the point, and the final
  // resize trims it to what was written.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) != 1) {
    return std::nullopt;
  }
  base::Bytes point(length);
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &length) != 1) {
    return std::nullopt;
  }
  point.resize(length);
  return point;
}

// Gives none only when a base64 attribute is broken. A missing or non-integer size becomes 0,
// which key_from_item() then refuses because it differs from the real key's size.
std::optional<KeyAttributes> attributes_of(const Item& item) {
  KeyAttributes attributes;
  try {
    const base::Json* bits = item.attributes.find("size_bits");
    attributes.size_bits = bits != nullptr ? static_cast<int>(bits->to_int64().value_or(0)) : 0;
    attributes.application_tag = item.bytes("application_tag");
    attributes.application_label = item.bytes("application_label");
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  attributes.label = item.text("label");
  attributes.access_group = item.text("access_group");
  attributes.store =
      item.text("store") == "file-based" ? Store::file_based : Store::data_protection;
  attributes.token = item.text("token") == "secure-enclave" ? Token::secure_enclave : Token::none;
  attributes.accessible = item.text("accessible");
  return attributes;
}

}  // namespace

// Owns the OpenSSL key and frees it with the last handle. `key` may still be null when an Impl is
// dropped early in create_random_key(); EVP_PKEY_free accepts that.
struct Key::Impl {
  KeyAttributes attributes;
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

std::optional<KeyAttributes> Key::attributes() const {
  if (!impl_) return std::nullopt;
  return impl_->attributes;
}

bool Key::supports_ecdsa_sha256() const noexcept {
  // The null test comes first because a default-made Key has no Impl to look into.
  return impl_ != nullptr && EVP_PKEY_get_base_id(impl_->key) == EVP_PKEY_EC;
}

std::optional<base::Bytes> Key::public_key_external_representation() const {
  if (!impl_) return std::nullopt;
  return public_point(impl_->key);
}

std::optional<base::Bytes> Key::sign_ecdsa_sha256(base::ByteView message) const {
  if (!supports_ecdsa_sha256()) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, impl_->key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
    return std::nullopt;
  }
  base::Bytes signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
      1) {
    return std::nullopt;
  }
  // An ECDSA signature in DER varies in length with its two integers, so the buffer is cut to the
  // length really written.
  signature.resize(length);
  return signature;
}

namespace {

// Rebuilds a handle from a stored item. Broken attributes, an undecodable secret, a key that is
// not EC or a size mismatch give an empty Key.
Key key_from_item(const Item& item) {
  std::optional<KeyAttributes> attributes = attributes_of(item);
  if (!attributes) return Key();
  // d2i_AutoPrivateKey moves the pointer it is given, so it gets this local one.
  const unsigned char* der = item.secret.data();
  Pkey key(d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(item.secret.size())));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return Key();
  // The stored attributes must describe the stored key.
  if (curve_bits(key.get()) != attributes->size_bits) return Key();
  auto impl = std::make_shared<Key::Impl>();
  impl->attributes = std::move(*attributes);
  // release() hands the key from the smart pointer to the Impl, so that it has one owner and is
  // freed once.
  impl->key = key.release();
  return Key(std::move(impl));
}

}  // namespace

Keychain::Keychain(std::filesystem::path root) : root_(std::move(root)) {
  if (root_.has_parent_path()) base::make_directories(root_.parent_path(), 0700);
  // A newly made folder gets its mode set outright, since the umask can narrow the mode given at
  // creation. A folder that was already there is left as it is and has to pass the checks below.
  if (base::make_directory_if_missing(root_, base::PRIVATE_DIRECTORY_MODE)) {
    base::set_directory_permissions(root_, base::PRIVATE_DIRECTORY_MODE);
  }
  const base::UniqueFd folder = base::open_directory(root_, false);
  // The status is taken from the open descriptor, so the checks concern the folder that was opened
  // even if the path is changed meanwhile.
  const base::FileStatus status = base::stat_fd(folder.get());
  // The mode must be exactly 0700: the mask 07777 also takes in the set-id and sticky bits, so
  // 01700 is refused as well.
  if (!status.is_directory() || status.owner != ::geteuid() || (status.mode & 07777) != 0700) {
    throw std::runtime_error("keychain folder is not private: " + root_.string());
  }
}

Status Keychain::find_keys(const KeyQuery& query, std::vector<Key>& keys) const {
  keys.clear();
  std::optional<std::vector<Item>> items = read_items(root_);
  if (!items) return Status::failed;
  for (const Item& item : *items) {
    // A matching item whose key cannot be rebuilt still adds an entry, an empty Key, and so the
    // status is success.
    if (key_matches(item, query)) keys.push_back(key_from_item(item));
  }
  return keys.empty() ? Status::item_not_found : Status::success;
}

// Makes a P-256 or P-384 key and, if it is to be permanent, stores it before handing out the
// handle. A failure at any step gives none.
std::optional<Key> Keychain::create_random_key(const KeyCreation& creation) {
  // No Secure Enclave on this platform.
  if (creation.token == Token::secure_enclave) return std::nullopt;
  const char* curve = creation.size_bits == 256   ? "P-256"
                      : creation.size_bits == 384 ? "P-384"
                                                  : nullptr;
  if (curve == nullptr) return std::nullopt;
  Pkey key(EVP_EC_gen(curve));
  if (!key) return std::nullopt;
  const std::optional<base::Bytes> point = public_point(key.get());
  if (!point) return std::nullopt;
  // The application label is the SHA-256 of the public point, 32 bytes, so it can be worked out
  // again from the public key.
  const base::Sha256Digest label = base::sha256(*point);

  auto impl = std::make_shared<Key::Impl>();
  impl->attributes = {.size_bits = creation.size_bits,
                      .application_tag = creation.application_tag,
                      .application_label = base::Bytes(label.begin(), label.end()),
                      .label = creation.label,
                      .access_group = creation.store == Store::data_protection
                                          ? creation.access_group
                                          : std::string(),
                      .store = creation.store,
                      .token = Token::none,
                      .accessible = creation.accessible};
  // A key that is not permanent skips this block and exists only as long as its handles do.
  if (creation.permanent) {
    const int length = i2d_PrivateKey(key.get(), nullptr);
    if (length <= 0) return std::nullopt;
    base::Bytes der(static_cast<std::size_t>(length));
    // i2d_PrivateKey advances the pointer it writes through, so `der` keeps the start and `out` is
    // spent.
    unsigned char* out = der.data();
    if (i2d_PrivateKey(key.get(), &out) != length) {
      base::crypto::secure_zero(der);
      return std::nullopt;
    }
    try {
      // Held from reading the items until the new one is written, so the counter taken below stays
      // unique among writers using the lock.
      const base::UniqueFd lock = base::lock_private_file(root_ / LOCK_NAME, true);
      std::optional<std::vector<Item>> items = read_items(root_);
      if (!items) {
        base::crypto::secure_zero(der);
        return std::nullopt;
      }
      const base::Json attributes(base::JsonObject{
          {"kind", "key"},
          {"created", next_counter(*items)},
          {"store", store_name(creation.store)},
          {"access_group", impl->attributes.access_group},
          {"key_type", "ec"},
          {"key_class", "private"},
          {"size_bits", creation.size_bits},
          {"application_tag", base::base64_encode(creation.application_tag)},
          {"application_label", base::base64_encode(impl->attributes.application_label)},
          {"label", creation.label},
          {"token", "none"},
          {"accessible", creation.accessible}});
      write_item(new_item_path(root_), attributes, der, false);
    } catch (const std::exception&) {
      base::crypto::secure_zero(der);
      return std::nullopt;
    }
    base::crypto::secure_zero(der);
  }
  // Done last: until here the smart pointer owns the key and frees it on the early returns.
  impl->key = key.release();
  return Key(std::move(impl));
}

namespace {

// Rewrites every item `matches` picks with its `access_group` changed, under the store's lock.
template <class Matches>
Status update_group(const std::filesystem::path& root, Matches matches,
                    const std::string& access_group) {
  try {
    const base::UniqueFd lock = base::lock_private_file(root / LOCK_NAME, true);
    // Read after taking the lock, so the rewrite starts from the current attributes and does not
    // undo another writer's change.
    std::optional<std::vector<Item>> items = read_items(root);
    if (!items) return Status::failed;
    bool any = false;
    for (Item& item : *items) {
      if (!matches(item)) continue;
      any = true;
      // Works on a copy of the attributes and changes one entry; "created" stays, and with it the
      // item's place in the order.
      base::JsonObject changed = item.attributes.as_object();
      changed.insert_or_assign("access_group", base::Json(access_group));
      // Items are rewritten one by one. If a later write throws, the result is failed while the
      // earlier items keep their new group.
      write_item(item.path, base::Json(std::move(changed)), item.secret, true);
    }
    return any ? Status::success : Status::item_not_found;
  } catch (const std::exception&) {
    return Status::failed;
  }
}

}  // namespace

Status Keychain::update_key_group(const KeyQuery& query, const std::string& access_group) {
  // File-based keys carry an empty access group, so there is nothing to move.
  if (query.store != Store::data_protection) return Status::failed;
  return update_group(
      root_, [&](const Item& item) { return key_matches(item, query); }, access_group);
}

Status Keychain::read_password(const PasswordQuery& query, base::Bytes& value) const {
  // clear() alone resets the size and leaves the old bytes in memory, so the caller's former value
  // is wiped first.
  base::crypto::secure_zero(value);
  value.clear();
  std::optional<std::vector<Item>> items = read_items(root_);
  if (!items) return Status::failed;
  for (const Item& item : *items) {
    if (password_matches(item, query)) {
      // The items come oldest first, so the earliest created match wins.
      value = item.secret;
      return Status::success;
    }
  }
  return Status::item_not_found;
}

Status Keychain::add_password(const PasswordQuery& query, base::ByteView value,
                              const std::string& label, const std::string& accessible) {
  // Data-protection items live in a named group; the file-based keychain has none.
  if (query.store == Store::data_protection && !query.access_group) return Status::failed;
  const std::string group = query.store == Store::data_protection ? *query.access_group : "";
  try {
    const base::UniqueFd lock = base::lock_private_file(root_ / LOCK_NAME, true);
    std::optional<std::vector<Item>> items = read_items(root_);
    if (!items) return Status::failed;
    // The duplicate check and the write share one lock; otherwise two callers could both find
    // nothing and both add the same password.
    for (const Item& item : *items) {
      if (password_matches(item, query)) return Status::duplicate_item;
    }
    const base::Json attributes(base::JsonObject{{"kind", "password"},
                                                 {"created", next_counter(*items)},
                                                 {"store", store_name(query.store)},
                                                 {"access_group", group},
                                                 {"service", query.service},
                                                 {"account", query.account},
                                                 {"label", label},
                                                 {"accessible", accessible}});
    write_item(new_item_path(root_), attributes, value, false);
    return Status::success;
  } catch (const std::exception&) {
    return Status::failed;
  }
}

Status Keychain::update_password_group(const PasswordQuery& query,
                                       const std::string& access_group) {
  return update_group(
      root_, [&](const Item& item) { return password_matches(item, query); }, access_group);
}

std::optional<std::filesystem::path> default_keychain_root() {
  // The account's home folder from the password database, not $HOME: the signer's callers run it
  // with environments of their own, and all of them must reach the same keychain.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with `found` null for an unknown account, so both are tested. pw_dir
  // points into `buffer`, and the path is built while that is still alive.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir) / ".local" / "share" / "vellox-keychain";
}

std::optional<std::string> user_temporary_directory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable is treated like an unset one, and the per-user folder under /run/user is
  // named instead without checking that it exists.
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime);
  return "/run/user/" + std::to_string(::geteuid());
}

// ---- Access objects of file-based key items ----

Status set_key_access(Keychain& keychain, const KeyQuery& query, const std::string& descriptor) {
  // Access objects belong to file-based keys; a data-protection query fails before the lock is
  // taken.
  if (query.store != Store::file_based) return Status::failed;
  try {
    const base::UniqueFd lock = base::lock_private_file(keychain.root() / LOCK_NAME, true);
    std::optional<std::vector<Item>> items = read_items(keychain.root());
    if (!items) return Status::failed;
    bool any = false;
    for (const Item& item : *items) {
      if (!key_matches(item, query)) continue;
      any = true;
      base::JsonObject changed = item.attributes.as_object();
      // Replaces the whole access object: an earlier descriptor is dropped and the application
      // list starts out empty.
      changed.insert_or_assign("access",
                               base::JsonObject{{"descriptor", descriptor},
                                                {"trusted_applications", base::Json::array()}});
      write_item(item.path, base::Json(std::move(changed)), item.secret, true);
    }
    return any ? Status::success : Status::item_not_found;
  } catch (const std::exception&) {
    return Status::failed;
  }
}

Status read_key_access(const Keychain& keychain, const KeyQuery& query,
                       std::optional<std::string>& descriptor) {
  // Emptied first, so that after a failure the caller cannot mistake an old value for the answer.
  descriptor.reset();
  if (query.store != Store::file_based) return Status::failed;
  const std::optional<std::vector<Item>> items = read_items(keychain.root());
  if (!items) return Status::failed;
  for (const Item& item : *items) {
    if (!key_matches(item, query)) continue;
    const base::Json* access = item.attributes.find("access");
    // Success with an empty descriptor means that the key exists but has no access object. Only
    // the oldest matching key is looked at.
    if (access == nullptr || access->is_null()) return Status::success;
    const base::Json* text = access->is_object() ? access->find("descriptor") : nullptr;
    // An access entry that is not an object, or that has no descriptor string, is reported as
    // failed and not as absent.
    if (text == nullptr || !text->is_string()) return Status::failed;
    descriptor = text->as_string();
    return Status::success;
  }
  return Status::item_not_found;
}

}  // namespace platform::keychain
