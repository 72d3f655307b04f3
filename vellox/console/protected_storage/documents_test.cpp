/*
 * Exercises the readers one by one and then the whole custody receipt check, mostly through tables
 * that pair an input with the exact error text expected. A helper turns the outcome of a call into
 * a string, so success, a protocol error and an unexpected exception can be compared alike.
 * Receipt tests start from one valid set of claims, sign it with a test key, and alter it either
 * before or after signing. Where the change is made decides which step of the verification is
 * reached.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "vellox/console/protected_storage/protected_storage.hpp"
#include "vellox/console/testing/fake_custody_service.hpp"

namespace {

using base::Json;
using base::JsonObject;
namespace ps = vellox::console::protected_storage;
namespace t = vellox::console::testing;

// Errors thrown with a nested cause still derive from the protocol error, so the first handler
// catches them and reports the outer text. The prefix on other exceptions keeps them from matching
// an expected message even when their wording is the same.
std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const ps::ProtectedStorageProtocolError& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("wrong error: ") + error.what();
  }
  return "no error";
}

base::Bytes der_of(const vellox::testing::TestRsaKey& key) {
  return base::base64_decode(key.public_key_base64());
}

// Wraps the base64 at 64 characters per line as PEM does; substr shortens the last line by itself.
std::string pem_of(const vellox::testing::TestRsaKey& key) {
  const std::string b64 = key.public_key_base64();
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END PUBLIC KEY-----\n";
}

// Loads one key as PEM bytes, DER bytes and base64 text and expects a single fingerprint, which
// holds because the hash is taken over the re-encoded key.
TEST(CustodyReaders, KeysLoadInEveryFormWithOneFingerprintAndWeakOnesAreRefused) {
  const auto& key = t::custody_test_key();
  const std::string pem = pem_of(key);
  const std::string fingerprint = ps::protected_storage_public_key_fingerprint(
      ps::PublicKeyValue(base::Bytes(pem.begin(), pem.end())));
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(ps::protected_storage_public_key_fingerprint(ps::PublicKeyValue(der_of(key))),
            fingerprint);
  EXPECT_EQ(
      ps::protected_storage_public_key_fingerprint(ps::PublicKeyValue(key.public_key_base64())),
      fingerprint);

  static const vellox::testing::TestRsaKey weak(2048);
  std::string broken = key.public_key_base64();
  // A newline inside the base64 text must be refused, not skipped as a lenient decoder would do.
  broken.insert(10, "\n");
  // The PEM here is a string and not bytes, so it takes the base64 branch and fails, although the
  // same text loaded as bytes above.
  const std::vector<std::pair<ps::PublicKeyValue, std::string>> refused = {
      {ps::PublicKeyValue(pem), "Rerorizor Avirire public key is invalid"},  // PEM as text
      {ps::PublicKeyValue(broken), "Rerorizor Avirire public key is invalid"},
      {ps::PublicKeyValue(base::Bytes{1, 2, 3}), "Rerorizor Avirire public key is invalid"},
      {ps::PublicKeyValue(weak.public_key_base64()), "Rerorizor Avirire public key is too weak"},
  };
  for (const auto& [value, message] : refused) {
    EXPECT_EQ(message_of([&] { (void)ps::load_storage_public_key(value); }), message);
  }
}

TEST(CustodyReaders, StrictJsonNamesTheFirstFaultItMeets) {
  // An empty ending means the text must parse. A repeated field is reported even inside a nested
  // object, and also when stray text follows the object, since the parser meets the repetition
  // first. A byte order mark and invalid UTF-8 both count as invalid JSON.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"( {"a":1} )", ""},
      {R"({"a":1,"a":1})", " repeats a field"},
      {R"({"o":{"a":1,"a":2}})", " repeats a field"},
      {R"({"a":1,"a":2} tail)", " repeats a field"},
      {R"([1])", " must be an object"},
      {R"({"a":NaN})", " contains a non-finite number"},
      {R"({"a":[1,-Infinity]})", " contains a non-finite number"},
      {R"({"a":Infinity})", " contains a non-finite number"},
      {R"({"a":1} x)", " is not valid JSON"},
      {"", " is not valid JSON"},
      {"\xEF\xBB\xBF{}", " is not valid JSON"},
      {"{\"a\":\"\xff\"}", " is not valid JSON"},
  };
  for (const auto& [text, ending] : cases) {
    // The label "L" shows that each message is the caller's label followed by the ending.
    const std::string got =
        message_of([&] { (void)ps::parse_strict_json_object(base::as_bytes(text), "L"); });
    EXPECT_EQ(got, ending.empty() ? "no error" : "L" + ending) << text;
  }
}

TEST(CustodyReaders, Base64urlTimestampsAndIntegersFollowTheirRules) {
  const auto decode = [](const Json& value) {
    return ps::decode_base64url_field(&value, "custody payload");
  };
  EXPECT_EQ(decode(Json("AA")), base::Bytes{0});
  EXPECT_EQ(decode(Json("AB")), base::Bytes{0});  // unused low bits are not examined
  // The characters stand for 63, 62 and 60, that is 111111 111110 111100. The first 16 bits give
  // ff ef and the last two are dropped. It also covers both characters that differ from standard
  // base64.
  EXPECT_EQ(decode(Json("_-8")), (base::Bytes{0xff, 0xef}));
  EXPECT_EQ(decode(Json(base::base64url_encode(base::as_bytes("hello world")))),
            base::to_bytes("hello world"));
  // Covers impossible lengths, padding, the standard alphabet, empty text and values that are not
  // strings.
  for (const Json& bad : {Json("A"), Json("AAAAA"), Json("AA=="), Json("+/"), Json(""), Json(5),
                          Json(nullptr), Json(std::string(65537, 'A'))}) {
    EXPECT_EQ(message_of([&] { (void)decode(bad); }),
              "Rerorizor Avirire custody payload encoding is invalid");
  }
  // 65536 characters are still accepted: 16384 groups of four give three bytes each, 49152 in all.
  EXPECT_EQ(decode(Json(std::string(65536, 'A'))).size(), 49152u);

  const auto at = [](const char* text) {
    const Json value(text);
    return ps::parse_utc_z_timestamp(&value);
  };
  const ps::Instant base = std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) +
                           std::chrono::hours(3) + std::chrono::minutes(4) +
                           std::chrono::seconds(5);
  EXPECT_EQ(at("2024-01-02T03:04:05Z"), base);
  // A single fraction digit means tenths, so it is scaled up to 500000 microseconds and not read
  // as 5.
  EXPECT_EQ(at("2024-01-02T03:04:05.5Z"), base + std::chrono::microseconds(500000));
  EXPECT_EQ(at("2024-01-02T03:04:05.000001Z"), base + std::chrono::microseconds(1));
  // 29 February is accepted in the leap year 2024; the list below refuses it for 2023.
  EXPECT_EQ(at("2024-02-29T00:00:00Z") - at("2024-02-28T00:00:00Z"), std::chrono::hours(24));
  // Each text departs from the format in one respect: seven fraction digits, a lower-case or
  // missing 'Z', a space for the 'T', a date that does not exist, year 0, hour 24, second 60, or a
  // newline after the 'Z'.
  for (const char* bad :
       {"2024-01-02T03:04:05.1234567Z", "2024-01-02T03:04:05z", "2024-01-02T03:04:05+00:00",
        "2024-01-02 03:04:05Z", "2024-02-30T00:00:00Z", "0000-01-01T00:00:00Z",
        "2023-02-29T00:00:00Z", "2024-01-02T24:00:00Z", "2024-01-02T03:04:60Z",
        "2024-01-02T03:04:05Z\n"}) {
    EXPECT_EQ(message_of([&] { (void)at(bad); }), "Rerorizor Avirire timestamp is invalid") << bad;
  }
  const Json number(5);
  EXPECT_EQ(message_of([&] { (void)ps::parse_utc_z_timestamp(&number); }),
            "Rerorizor Avirire timestamp is invalid");

  // Parses from text instead of building a Json value, so that the way a number is written, such
  // as 1.0 or 1e3, reaches the check.
  const auto safe = [](const char* text, std::int64_t minimum) {
    const Json value = base::parse_json(text);
    return ps::require_safe_integer(&value, minimum);
  };
  EXPECT_TRUE(safe("0", 0));
  EXPECT_FALSE(safe("0", 1));
  // This is 2^53 - 1, the largest value allowed; the list below starts again one higher.
  EXPECT_TRUE(safe("9007199254740991", 1));
  // With a minimum of 0, -1 fails on range, and the 30-digit number fails because it does not fit
  // 64 bits. The forms 1.0 and 1e3 are whole numbers in value but are not integers to the parser.
  for (const char* no : {"true", "1.0", "1e3", "\"5\"", "null", "-1", "9007199254740992",
                         "123456789012345678901234567890"}) {
    EXPECT_FALSE(safe(no, 0)) << no;
  }
}

// Claims as the custody service signs them.
JsonObject claims() {
  // These values must pass every check, since the failing cases each change this baseline and
  // would otherwise fail for another reason. The two literal UUIDs have versions 1 and 4, and the
  // time uses all six fraction digits.
  return {{"format", Json("vellox-protected-storage-custody-claims")},
          {"schema", Json(1)},
          {"storage_account_id", Json(t::STORAGE_ACCOUNT)},
          {"upload_id", Json("6ba7b810-9dad-11d1-80b4-00c04fd430c8")},
          {"reservation_id", Json("6ba7b811-9dad-41d1-80b4-00c04fd430c8")},
          {"artifact_ref_hash", Json(std::string(64, 'a'))},
          {"object_sha256", Json(std::string(64, 'b'))},
          {"logical_bytes", Json(4096)},
          {"generation", Json(3)},
          {"verified_at", Json("2025-03-04T05:06:07.123456Z")}};
}

// An envelope with a given payload text, signed over exactly those bytes.
std::string envelope(const std::string& payload, const std::string& key_id = t::CUSTODY_KEY_ID,
                     const vellox::testing::TestRsaKey& key = t::custody_test_key()) {
  // The payload need not be valid claims or even an object, so malformed content can be placed
  // behind a good signature. Key id and signing key are separate parameters, which lets a test
  // name one key and sign with another.
  return base::write_json(
      Json(JsonObject{{"format", Json("vellox-protected-storage-custody-receipt")},
                      {"schema", Json(1)},
                      {"key_id", Json(key_id)},
                      {"payload", Json(base::base64url_encode(base::as_bytes(payload)))},
                      {"signature", Json(base::base64url_encode(key.sign(payload)))}}));
}

TEST(CustodyReceipts, AGoodReceiptReadsTheSameFromBytesAndText) {
  const std::string document = t::custody_receipt_document(Json(claims()), t::custody_test_key());
  const auto keys = ps::PublicKeyMap{
      {t::CUSTODY_KEY_ID, ps::PublicKeyValue(t::custody_test_key().public_key_base64())}};
  const ps::ProtectedStorageCustodyReceipt from_text =
      ps::verify_protected_storage_custody_receipt(std::string_view(document), keys);
  const ps::ProtectedStorageCustodyReceipt from_bytes =
      ps::verify_protected_storage_custody_receipt(base::as_bytes(document), keys);
  // Compares complete receipts, so the stored document must agree between the two overloads as
  // well.
  EXPECT_EQ(from_text, from_bytes);
  EXPECT_EQ(from_text.storage_account_id, t::STORAGE_ACCOUNT);
  EXPECT_EQ(from_text.logical_bytes, 4096);
  EXPECT_EQ(from_text.generation, 3);
  EXPECT_EQ(from_text.verified_at, std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) +
                                       std::chrono::hours(5) + std::chrono::minutes(6) +
                                       std::chrono::seconds(7) + std::chrono::microseconds(123456));
  // The receipt must hold the document exactly as passed in, not a rewritten form of it.
  EXPECT_EQ(base::to_string(from_text.document), document);
}

// Each case expects the message of one particular step, so moving a check in the verification can
// fail this test even if the same documents are still refused.
TEST(CustodyReceipts, EveryFaultIsRefusedAtItsOwnStep) {
  static const vellox::testing::TestRsaKey weak(2048);
  // At 3072 bits this key meets the size limit, so a document signed with it gets past the key
  // check and fails on the signature.
  static const vellox::testing::TestRsaKey other(3072);
  // The 2048-bit key is registered on purpose: its id has to be found before its strength can be
  // refused.
  const ps::PublicKeyMap keys = {
      {t::CUSTODY_KEY_ID, ps::PublicKeyValue(t::custody_test_key().public_key_base64())},
      {"weak-key", ps::PublicKeyValue(weak.public_key_base64())}};
  // Alters the claims before signing, so the signature matches and the fault is met only in the
  // claims checks.
  const auto with = [](const std::function<void(JsonObject&)>& change) {
    JsonObject c = claims();
    change(c);
    return envelope(base::write_json(Json(std::move(c))));
  };
  // Alters the envelope after signing, for faults that must be caught before the signature is
  // examined.
  const auto edit_envelope = [](const std::function<void(JsonObject&)>& change) {
    Json e = base::parse_json(envelope(base::write_json(Json(claims()))));
    change(e.as_object());
    return base::write_json(e);
  };
  const std::string good_payload = base::write_json(Json(claims()));
  struct Case {
    std::string document;
    std::string message;
  };
  Json padded = base::parse_json(envelope(good_payload));
  padded["payload"] = Json(padded.find("payload")->as_string() + "=");
  std::string changed_payload = good_payload;
  // Flips one bit of the payload after it was signed. The length and the encoding stay valid, so
  // only the signature check can object.
  changed_payload[changed_payload.size() - 3] ^= 1;
  Json swapped = base::parse_json(envelope(good_payload));
  swapped["payload"] = Json(base::base64url_encode(base::as_bytes(changed_payload)));
  Json signed_text = base::parse_json(envelope(good_payload));
  // Signs the base64url text in place of the decoded bytes. It must fail, which pins down what the
  // signature covers.
  signed_text["signature"] = Json(base::base64url_encode(
      t::custody_test_key().sign(base::base64url_encode(base::as_bytes(good_payload)))));
  // The 65534 spaces plus "[]" make exactly 65536 bytes, the largest size allowed, so that
  // document reaches the parser and fails for not being an object. Key ids of 2 and 129 characters
  // lie just outside the limits. A schema of true or 1.0 is refused because neither is an integer.
  const std::vector<Case> cases = {
      {"", "Rerorizor Avirire custody receipt size is invalid"},
      {std::string(65537, ' '), "Rerorizor Avirire custody receipt size is invalid"},
      {std::string(65534, ' ') + "[]", "Rerorizor Avirire custody receipt must be an object"},
      {"{", "Rerorizor Avirire custody receipt is not valid JSON"},
      {edit_envelope([](JsonObject& e) { e["algorithm"] = Json("rsa"); }),
       "Rerorizor Avirire custody receipt is invalid"},
      {edit_envelope([](JsonObject& e) { e.erase("signature"); }),
       "Rerorizor Avirire custody receipt is invalid"},
      {edit_envelope([](JsonObject& e) { e["schema"] = Json(2); }),
       "Rerorizor Avirire custody receipt is invalid"},
      {edit_envelope([](JsonObject& e) { e["schema"] = Json(true); }),
       "Rerorizor Avirire custody receipt is invalid"},
      {edit_envelope([](JsonObject& e) { e["schema"] = Json(1.0); }),
       "Rerorizor Avirire custody receipt is invalid"},
      {edit_envelope([](JsonObject& e) { e["key_id"] = Json("ab"); }),
       "Rerorizor Avirire custody key is invalid"},
      {edit_envelope([](JsonObject& e) { e["key_id"] = Json(std::string(129, 'k')); }),
       "Rerorizor Avirire custody key is invalid"},
      {edit_envelope([](JsonObject& e) { e["key_id"] = Json(".abc"); }),
       "Rerorizor Avirire custody key is invalid"},
      {edit_envelope([](JsonObject& e) {
         // Two faults at once: the payload is unreadable too, but the key is looked up before
         // anything is decoded, so the unknown key is reported.
         e["key_id"] = Json("missing-key");
         e["payload"] = Json("=");
       }),
       "Rerorizor Avirire custody key is unknown"},
      {base::write_json(padded), "Rerorizor Avirire custody payload encoding is invalid"},
      {edit_envelope([](JsonObject& e) { e["signature"] = Json("A"); }),
       "Rerorizor Avirire custody signature encoding is invalid"},
      {envelope(good_payload, "weak-key", weak), "Rerorizor Avirire public key is too weak"},
      {envelope(good_payload, t::CUSTODY_KEY_ID, other),
       "Rerorizor Avirire custody signature is invalid"},
      {base::write_json(swapped), "Rerorizor Avirire custody signature is invalid"},
      {base::write_json(signed_text), "Rerorizor Avirire custody signature is invalid"},
      {envelope(R"({"format":"x","format":"y"})"),
       "Rerorizor Avirire custody claims repeats a field"},
      {envelope("[]"), "Rerorizor Avirire custody claims must be an object"},
      {with([](JsonObject& c) { c.erase("generation"); }),
       "Rerorizor Avirire custody claims are invalid"},
      {with([](JsonObject& c) {
         // Version and variant digits are acceptable here; only the upper-case letters cause the
         // refusal.
         c["storage_account_id"] = Json("7D444840-9DC0-11D1-B245-5FFDCE74FAD2");
       }),
       "Rerorizor Avirire custody claims are invalid"},
      {with([](JsonObject& c) { c["upload_id"] = Json("6ba7b810-9dad-61d1-80b4-00c04fd430c8"); }),
       "Rerorizor Avirire custody claims are invalid"},
      {with([](JsonObject& c) { c["object_sha256"] = Json(std::string(64, 'B')); }),
       "Rerorizor Avirire custody claims are invalid"},
      {with([](JsonObject& c) { c["logical_bytes"] = Json(0); }),
       "Rerorizor Avirire custody claims are invalid"},
      {with([](JsonObject& c) { c["logical_bytes"] = Json(true); }),
       "Rerorizor Avirire custody claims are invalid"},
      {with([](JsonObject& c) { c["generation"] = base::parse_json("9007199254740992"); }),
       "Rerorizor Avirire custody claims are invalid"},
      {with([](JsonObject& c) {
         // Two faults again: the generation is below its minimum of 1 and is checked before the
         // timestamp is parsed, so the claims message wins.
         c["verified_at"] = Json("nonsense");
         c["generation"] = Json(0);
       }),
       "Rerorizor Avirire custody claims are invalid"},
      {with([](JsonObject& c) { c["verified_at"] = Json("2025-03-04T05:06:07"); }),
       "Rerorizor Avirire timestamp is invalid"},
      {with([](JsonObject& c) { c["verified_at"] = Json("2025-03-04T05:06:07.1234567Z"); }),
       "Rerorizor Avirire timestamp is invalid"},
      {with([](JsonObject& c) { c["verified_at"] = Json("1001-01-01T00:00:00Z"); }), ""},
  };
  // An empty message stands for success. It is used for the receipt dated 1001, since the
  // timestamp reader refuses years only below 1 and sets no other lower bound.
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] {
                (void)ps::verify_protected_storage_custody_receipt(std::string_view(c.document),
                                                                   keys);
              }),
              c.message.empty() ? "no error" : c.message)
        << c.document.substr(0, 200);
  }
  // Without keys every receipt is refused.
  EXPECT_EQ(message_of([&] {
              (void)ps::verify_protected_storage_custody_receipt(
                  std::string_view(envelope(good_payload)), ps::PublicKeyMap{});
            }),
            "Rerorizor Avirire custody key is unknown");
}

}  // namespace
