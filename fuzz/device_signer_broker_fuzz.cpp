// Feeds the device signer's key broker what reaches it from the network. The first byte chooses:
//   0  the message check, with the fixed key of device_signer_broker_key.hpp: an accepted message
//      is its tag, 0x00 and a canonical proof whose parsed value writes back to the same bytes,
//      and so is its payload;
//   1  the whole sign method over a keychain in a scratch folder, with the fixed key's texts
//      replaced by the store's own key: an answer comes only for a message the check accepts,
//      and is one canonical line whose signature verifies with that key;
//   2  the canonical JSON reader and writer: an accepted text is the writing of its value plus a
//      line feed, and whatever the writer gives for a parsed value the reader takes back as is;
//   3  strict base64url (second byte: the bound, third: whether all-zero bytes are refused): a
//      decoded text is the exact encoding of bytes within the bound.
// Allowed refusals: nullopt or false, base::JsonParseError for a part that is not JSON, and on
// the sign path CommonComputeBrokerError. Anything else, and any broken property, aborts.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "device-signer/src/broker/broker.hpp"
#include "device-signer/src/broker/key_storage.hpp"
#include "device-signer/src/broker/messages.hpp"
#include "device-signer/src/common.hpp"
#include "device-signer/src/testing/p256.hpp"
#include "fuzz/device_signer_broker_key.hpp"
#include "fuzz/scratch_file.hpp"
#include "platform/keychain.hpp"

namespace db = device_signer::broker;

namespace {

base::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void require(bool property) {
  if (!property) std::abort();
}

// The store's own key, made once per fuzzing process in a private folder removed at exit.
struct Store {
  fuzz::ScratchFolder folder{"broker-fuzz"};
  std::unique_ptr<platform::keychain::Keychain> keychain;
  std::unique_ptr<db::Backend> backend;
  base::Bytes point;
  std::string fingerprint;
  std::string public_key;

  Store() {
    keychain = std::make_unique<platform::keychain::Keychain>(folder.path() / "keychain");
    const std::string installation_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string tag = std::string(device_signer::INSTALLATION_TAG_PREFIX) + installation_id;
    if (!keychain->create_random_key({.application_tag = base::Bytes(tag.begin(), tag.end()),
                                      .label = "Vellox installation key",
                                      .store = platform::keychain::Store::file_based})) {
      std::abort();
    }
    backend = db::keychain_backend(device_signer::INSTALLATION_TAG_PREFIX, *keychain);
    std::istringstream in;
    std::ostringstream out;
    const std::vector<std::string> arguments{"common-compute-identity", "--installation-id",
                                             installation_id};
    db::run_method_on_streams(arguments, *backend, in, out);
    const base::Json answer = base::parse_json(out.str());
    const base::Json* signing = answer.find("common_signing_key");
    fingerprint = signing->find("fingerprint")->as_string();
    public_key = signing->find("public_key")->as_string();
    point = *db::decode_base64url(public_key, 65, true);
  }
};

Store& store() {
  static Store instance;
  return instance;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The canonical writing of `text`'s value is `text` without its line feed.
void check_canonical(base::ByteView text) {
  const std::optional<base::Json> value = db::canonical_json_object(text, db::MAX_MESSAGE_BYTES);
  if (!value) return;
  const std::optional<std::string> written =
      db::canonical_json_bytes(*value, db::MAX_MESSAGE_BYTES);
  require(written.has_value() && written->size() + 1 == text.size() &&
          std::memcmp(written->data(), text.data(), written->size()) == 0 && text.back() == '\n');
}

void message_check(base::ByteView message) {
  bool accepted = false;
  try {
    accepted = db::valid_common_signing_message(message, fuzz::broker::fixed_fingerprint(),
                                                fuzz::broker::fixed_public_key());
  } catch (const base::JsonParseError&) {
    return;
  }
  if (!accepted) return;
  const auto zero = std::find(message.begin(), message.end(), std::uint8_t{0});
  require(zero != message.end());
  const base::ByteView proof =
      message.subspan(static_cast<std::size_t>(zero - message.begin()) + 1);
  const std::optional<base::Json> value = db::canonical_json_object(proof, db::MAX_MESSAGE_BYTES);
  require(value.has_value());
  check_canonical(proof);
  std::optional<base::Bytes> payload =
      db::decode_base64url(value->find("payload")->as_string_view(), db::MAX_MESSAGE_BYTES, false);
  require(payload.has_value());
  payload->push_back('\n');
  require(db::canonical_json_object(*payload, db::MAX_MESSAGE_BYTES).has_value());
  check_canonical(*payload);
}

void sign_path(std::string message) {
  Store& keys = store();
  replace_all(message, fuzz::broker::fixed_fingerprint(), keys.fingerprint);
  replace_all(message, fuzz::broker::fixed_public_key(), keys.public_key);
  // And inside the payload, so that work-child attestations can name the store's key too (a
  // provider's manifest digest then no longer matches: those reach signing only through mode 0's
  // check).
  const std::string_view member = "\"payload\":\"";
  const std::size_t start = message.find(member);
  const std::size_t end =
      start == std::string::npos ? start : message.find('"', start + member.size());
  if (end != std::string::npos) {
    const std::size_t from = start + member.size();
    if (std::optional<base::Bytes> payload = db::decode_base64url(
            std::string_view(message).substr(from, end - from), db::MAX_MESSAGE_BYTES, false)) {
      std::string text(payload->begin(), payload->end());
      replace_all(text, fuzz::broker::fixed_fingerprint(), keys.fingerprint);
      message.replace(from, end - from, base::base64url_encode(bytes_of(text)));
    }
  }
  bool accepted = false;
  try {
    accepted =
        db::valid_common_signing_message(bytes_of(message), keys.fingerprint, keys.public_key);
  } catch (const base::JsonParseError&) {
  }
  std::istringstream in(message);
  std::ostringstream out;
  const std::vector<std::string> arguments{"common-compute-sign"};
  try {
    db::run_method_on_streams(arguments, *keys.backend, in, out);
  } catch (const db::CommonComputeBrokerError&) {
    require(out.str().empty());
    return;
  } catch (const base::JsonParseError&) {
    require(out.str().empty() && !accepted);
    return;
  }
  require(accepted);
  const std::string answer = out.str();
  require(!answer.empty() && answer.find('\n') == answer.size() - 1);
  const std::optional<base::Json> value =
      db::canonical_json_object(bytes_of(answer), db::MAX_INPUT_CHUNK);
  require(value.has_value() && value->is_object() && value->as_object().size() == 3);
  check_canonical(bytes_of(answer));
  require(value->find("format")->as_string_view() == "vellox-common-compute-native-signature");
  require(db::canonical_unsigned_integer(value->find("schema_version")) == 1u);
  const std::optional<base::Bytes> signature =
      db::decode_base64url(value->find("signature")->as_string_view(), 64, false);
  require(signature.has_value() && signature->size() == 64);
  require(device_signer::testing::verify_p256(keys.point, message, *signature));
}

void canonical_text(base::ByteView text) {
  try {
    check_canonical(text);
  } catch (const base::JsonParseError&) {
  }
  std::optional<base::Json> parsed;
  try {
    parsed =
        base::parse_json(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  } catch (const base::JsonParseError&) {
    return;
  }
  const std::optional<std::string> written = db::canonical_json_bytes(*parsed, 1 << 20);
  if (!written) return;
  require(db::valid_canonical_json_value(*parsed));
  const std::string line = *written + "\n";
  std::optional<base::Json> again;
  try {
    again = db::canonical_json_object(bytes_of(line), db::MAX_MESSAGE_BYTES);
  } catch (const base::JsonParseError&) {
    std::abort();  // the writer wrote text that is not JSON
  }
  require(again.has_value());
  require(db::canonical_json_bytes(*again, 1 << 20) == written);
}

void base64url_text(base::ByteView input) {
  if (input.size() < 2) return;
  const std::size_t bound = input[0];
  const bool require_nonzero = (input[1] & 1) != 0;
  const base::ByteView rest = input.subspan(2);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  const std::optional<base::Bytes> decoded = db::decode_base64url(text, bound, require_nonzero);
  if (decoded) {
    require(!decoded->empty() && decoded->size() <= bound);
    require(base::base64url_encode(*decoded) == text);
    if (require_nonzero) {
      require(std::any_of(decoded->begin(), decoded->end(), [](std::uint8_t b) { return b != 0; }));
    }
  }
  // The exact encoding of any bytes within the bound is taken back.
  if (!rest.empty()) {
    const std::optional<base::Bytes> back =
        db::decode_base64url(base::base64url_encode(rest), rest.size(), false);
    require(back.has_value() && std::equal(back->begin(), back->end(), rest.begin(), rest.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const base::ByteView rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case fuzz::broker::message_check:
      message_check(rest);
      break;
    case fuzz::broker::sign_path:
      sign_path(std::string(reinterpret_cast<const char*>(rest.data()), rest.size()));
      break;
    case fuzz::broker::canonical_text:
      canonical_text(rest);
      break;
    default:
      base64url_text(rest);
      break;
  }
  return 0;
}
