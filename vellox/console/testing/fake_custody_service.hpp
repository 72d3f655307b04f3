// A stand-in for the product service's custody endpoints on the tests' TLS server on loopback:
// it reserves, takes and keeps uploads, signs custody receipts with an RSA-3072 key made for the
// test, hands out restore capabilities and serves the bytes back, and releases. Only the bytes it
// was given are ever signed for: a commit whose upload does not hash to the reserved digest and
// size is refused, as the real service would.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "vellox/console/protected_storage/protected_storage.hpp"
#include "vellox/desktop_core/product_service.hpp"
#include "vellox/testing/fake_planner.hpp"

namespace vellox::console::testing {

// The server's reply hook hands requests to FakeCustodyService::answer, and three maps carry the
// state from one exchange to the next. A signed POST to prepare opens a reservation, a PUT with
// its token stores the bytes, and a signed POST to commit checks them, signs a receipt and copies
// them into custody. A signed POST to restore then grants a token for one audience, a GET with
// that token fetches the bytes, and release drops them. One mutex guards the maps, because the
// test may ask held() while a request is being answered.
inline constexpr char CUSTODY_HOST[] = "services.vellox.test";
inline constexpr char CUSTODY_KEY_ID[] = "rerorizor-test-rsa";
inline constexpr char STORAGE_ACCOUNT[] = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// The custody signing key of the test process (made once: key generation is slow).
inline const vellox::testing::TestRsaKey& custody_test_key() {
  // A function-local static is made on the first call, even when several threads arrive together,
  // and the reference stays valid until the process ends. Receipts and keys() share this one key.
  static const vellox::testing::TestRsaKey key(3072);
  return key;
}

inline std::string custody_time(std::chrono::system_clock::time_point when) {
  return vellox::testing::planner_time(when);
}

// A signed custody receipt of `claims` (written compactly), as the service sends it.
inline std::string custody_receipt_document(const base::Json& claims,
                                            const vellox::testing::TestRsaKey& key,
                                            const std::string& key_id = CUSTODY_KEY_ID) {
  // The claims are serialised once, and the same bytes are both signed and encoded. Writing them a
  // second time for either use could yield a different text and a signature that no longer matches
  // the payload.
  const std::string payload = base::write_json(claims);
  return base::write_json(base::Json(
      base::JsonObject{{"format", base::Json("vellox-protected-storage-custody-receipt")},
                       {"schema", base::Json(1)},
                       {"key_id", base::Json(key_id)},
                       {"payload", base::Json(base::base64url_encode(base::as_bytes(payload)))},
                       {"signature", base::Json(base::base64url_encode(key.sign(payload)))}}));
}

class FakeCustodyService {
 public:
  using Request = vellox::testing::FakePlannerRequest;
  using Reply = vellox::testing::FakePlannerReply;

  // made() runs while the server is being initialised, so the folder exists before the server's
  // constructor sees it.
  explicit FakeCustodyService(const std::filesystem::path& folder)
      : server(made(folder), CUSTODY_HOST) {
    // The handler holds a bare pointer to this object. The mutex member already makes the class
    // impossible to copy or move, so the pointer keeps naming the right object.
    server.reply_override = [this](const Request& request) { return answer(request); };
  }

  // A client still addresses CUSTODY_HOST on port 443, and connect_to sends that pair to the
  // server's own port on 127.0.0.1. The root bundle is the server's certificate authority, so the
  // TLS name and the chain can both be checked as usual.
  desktop_core::product_service::ProductServiceReach reach() const {
    return {
        .host = CUSTODY_HOST,
        .root_bundle = server.ca_file(),
        .connect_to = {
            {.host = CUSTODY_HOST, .port = 443, .to_host = "127.0.0.1", .to_port = server.port()}}};
  }
  // This is the public half of custody_test_key() even when signing_key is set. A receipt signed
  // with another key therefore still names CUSTODY_KEY_ID but does not verify against this map.
  protected_storage::PublicKeyMap keys() const {
    return {{CUSTODY_KEY_ID,
             protected_storage::PublicKeyValue(custody_test_key().public_key_base64())}};
  }
  std::vector<Request> requests() const { return server.requests(); }
  // Both method and path must match exactly. Refused and overridden requests count too if the
  // server recorded them, because the count comes from its log and not from the maps here.
  std::size_t count(const std::string& method, std::string_view path) const {
    std::size_t n = 0;
    for (const Request& r : requests()) n += r.method == method && r.path == path ? 1 : 0;
    return n;
  }
  // Counts distinct object digests, not commits: two reservations for the same bytes share one
  // entry.
  std::size_t held() const {
    const std::lock_guard lock(mutex_);
    return custody_.size();
  }

  // Settings of the answers; change them before the exchange they are meant for.
  const vellox::testing::TestRsaKey* signing_key = nullptr;  // none: custody_test_key()
  // Runs at commit before the signature is made, so the altered claims go out correctly signed. It
  // is called with mutex_ held and must not call held(), which would lock the same mutex again.
  std::function<void(base::JsonObject& claims)> tamper_claims;
  // Replaces the download's bytes (a short or a long body) after a restore was granted.
  std::function<std::string(std::string)> tamper_download;
  // When it returns a reply, that reply goes out instead of the service's own.
  std::function<std::optional<Reply>(const Request&)> override;

 private:
  // One upload from prepare to commit. bytes stays empty until the PUT arrives, and receipt stays
  // empty until a commit succeeds; once it is set, prepare answers with it instead of an upload
  // offer.
  struct Reservation {
    std::string account, artifact, object, upload_id, token;
    std::int64_t expected = 0;
    std::optional<std::string> bytes;
    std::optional<std::string> receipt;
  };
  struct Held {
    std::string account, artifact, bytes;
  };
  // What a restore token stands for: the digest of the object, looked up again at download, and
  // the audience that the download must name.
  struct Grant {
    std::string object, audience;
  };

  // Returns its own argument, so that creating the folder fits inside the constructor's
  // initialiser list.
  static const std::filesystem::path& made(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder;
  }
  static Reply json(const base::Json& value, int status = 200) {
    return {.status = status, .content_type = "application/json", .body = base::write_json(value)};
  }
  // The body is the same for each refusal; only the status tells a test which rule was broken.
  static Reply refusal(int status) {
    return {.status = status, .content_type = "application/json", .body = R"({"error":"refused"})"};
  }
  static std::string token() { return base::base64url_encode(base::crypto::random_bytes(32)); }
  // "Bearer " is seven characters, so "Bearer abc" yields "abc". A missing header or another
  // scheme yields an empty string, which equals no issued token because those encode 32 random
  // bytes.
  static std::string bearer(const Request& request) {
    const std::string* value = request.header("Authorization");
    return value != nullptr && value->starts_with("Bearer ") ? value->substr(7) : std::string();
  }
  // A key that is absent or not a string reads as empty, so such a field fails the later
  // comparison instead of throwing.
  static std::string text(const base::Json& body, std::string_view key) {
    const base::Json* value = body.find(key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
  }
  // All four proof headers must be present, and the body digest must be the hex SHA-256 of the
  // body as received. The timestamp, nonce and signature are required but their values are not
  // examined.
  static bool signed_request(const Request& request) {
    for (const char* name : {"X-Vellox-Body-SHA256", "X-Vellox-Proof-Timestamp",
                             "X-Vellox-Proof-Nonce", "X-Vellox-Proof-Signature"}) {
      if (request.header(name) == nullptr) return false;
    }
    // The loop has already returned if this header is absent, so there is a value to dereference.
    return *request.header("X-Vellox-Body-SHA256") ==
           base::sha256_hex(base::as_bytes(request.body));
  }

  // Used by commit and by a repeated prepare. The media type is how a client can tell a finished
  // receipt from the plain JSON upload offer.
  Reply receipt_reply(const std::string& document) const {
    return {.status = 200,
            .content_type = std::string(protected_storage::CUSTODY_RECEIPT_MEDIA_TYPE),
            .body = document};
  }

  // Every path returns a reply, so the server is never left to answer by itself. The PUT and the
  // GET are handled first because a bearer token authorises them; whatever remains must be a
  // signed POST.
  std::optional<Reply> answer(const Request& request) {
    // Asked before the lock is taken, so an override may call held(). Returning nullopt lets the
    // request go on to the service's own answer.
    if (override) {
      if (auto reply = override(request)) return reply;
    }
    const std::lock_guard lock(mutex_);
    namespace ps = protected_storage;
    if (request.method == "PUT" && request.path == ps::PROTECTED_STORAGE_CUSTODY_UPLOAD_PATH) {
      const std::string* upload_id = request.header("X-Vellox-Upload-ID");
      // The map is keyed by reservation id while the upload names only its upload id, hence the
      // scan. Without the header every entry is skipped and the answer is 404.
      for (auto& [id, reservation] : reservations_) {
        if (upload_id == nullptr || reservation.upload_id != *upload_id) continue;
        if (bearer(request) != reservation.token) return refusal(401);
        // Kept unchecked, since size and digest are judged at commit. A second PUT replaces the
        // first, so a wrong upload can be corrected.
        reservation.bytes = request.body;
        return json(base::Json(base::JsonObject{{"format", base::Json(ps::UPLOAD_RESULT_FORMAT)},
                                                {"schema", base::Json(1)},
                                                {"status", base::Json("uploaded")},
                                                {"upload_id", base::Json(reservation.upload_id)}}));
      }
      return refusal(404);
    }
    // The restore path serves two steps: this GET downloads the bytes, and the signed POST further
    // down grants the token for it.
    if (request.method == "GET" && request.path == ps::PROTECTED_STORAGE_CUSTODY_RESTORE_PATH) {
      const auto grant = grants_.find(bearer(request));
      const std::string* audience = request.header("X-Vellox-Restore-Audience");
      if (grant == grants_.end() || audience == nullptr || *audience != grant->second.audience) {
        return refusal(401);
      }
      // A copy, so tamper_download changes only this reply and the bytes in custody stay whole.
      std::string bytes = custody_.at(grant->second.object).bytes;
      if (tamper_download) bytes = tamper_download(std::move(bytes));
      return Reply{.status = 200, .content_type = "application/octet-stream", .body = bytes};
    }
    // Any other method ends here with 401 as well. The body is parsed only after its digest has
    // matched.
    if (request.method != "POST" || !signed_request(request)) return refusal(401);
    const base::Json body = base::parse_json(request.body);
    const auto now = std::chrono::system_clock::now();
    if (request.path == ps::PROTECTED_STORAGE_CUSTODY_PREPARE_PATH) {
      const std::string id = text(body, "reservation_id");
      // Makes prepare repeatable: a known id finds the old reservation, keeps its upload id and
      // token, and ignores the other fields of the new body.
      auto [it, fresh] = reservations_.try_emplace(id);
      Reservation& reservation = it->second;
      if (fresh) {
        reservation.account = text(body, "storage_account_id");
        reservation.artifact = text(body, "artifact_ref_hash");
        reservation.object = text(body, "object_sha256");
        reservation.upload_id = base::crypto::random_uuid();
        reservation.token = token();
        // A value that does not convert to an integer becomes 0, and the size check at commit then
        // accepts only an empty upload.
        reservation.expected = body.find("expected_bytes")->to_int64().value_or(0);
      }
      // A client that lost the reply to its commit can prepare again and get the stored receipt,
      // byte for byte.
      if (reservation.receipt) return receipt_reply(*reservation.receipt);
      return json(base::Json(
          base::JsonObject{{"format", base::Json(ps::UPLOAD_FORMAT)},
                           {"schema", base::Json(1)},
                           {"upload_id", base::Json(reservation.upload_id)},
                           {"upload_token", base::Json(reservation.token)},
                           {"upload_path", base::Json(ps::PROTECTED_STORAGE_CUSTODY_UPLOAD_PATH)},
                           {"expires_at", base::Json(custody_time(now + std::chrono::hours(1)))}}));
    }
    if (request.path == ps::PROTECTED_STORAGE_CUSTODY_COMMIT_PATH) {
      for (auto& [id, reservation] : reservations_) {
        // A body without an upload_id reads as empty, matches no reservation and falls through to
        // the 404 after the loop.
        if (reservation.upload_id != text(body, "upload_id")) continue;
        if (reservation.account != text(body, "storage_account_id")) return refusal(403);
        // The order matters: a missing upload stops the test before the bytes are dereferenced.
        // With 5 bytes reserved and 4 uploaded the answer is 409, and the reservation stays open
        // for another PUT and commit.
        if (!reservation.bytes ||
            static_cast<std::int64_t>(reservation.bytes->size()) != reservation.expected ||
            base::sha256_hex(base::as_bytes(*reservation.bytes)) != reservation.object) {
          return refusal(409);
        }
        // The counter moves only here and in release, so a refused commit uses up no generation;
        // the first receipt carries 1.
        base::JsonObject claims{{"format", base::Json(ps::CUSTODY_CLAIMS_FORMAT)},
                                {"schema", base::Json(1)},
                                {"storage_account_id", base::Json(reservation.account)},
                                {"upload_id", base::Json(reservation.upload_id)},
                                {"reservation_id", base::Json(id)},
                                {"artifact_ref_hash", base::Json(reservation.artifact)},
                                {"object_sha256", base::Json(reservation.object)},
                                {"logical_bytes", base::Json(reservation.expected)},
                                {"generation", base::Json(++generation_)},
                                {"verified_at", base::Json("2026-12-28T05:06:07.123456Z")}};
        if (tamper_claims) tamper_claims(claims);
        const std::string document = custody_receipt_document(
            base::Json(std::move(claims)), signing_key ? *signing_key : custody_test_key());
        // Filled from the reservation and not from the claims, so tamper_claims can falsify a
        // receipt without changing what is in custody.
        custody_[reservation.object] = {reservation.account, reservation.artifact,
                                        *reservation.bytes};
        reservation.receipt = document;
        return receipt_reply(document);
      }
      return refusal(404);
    }
    const std::string object = text(body, "object_sha256");
    const auto held = custody_.find(object);
    // Restore and release both need the digest, the account and the artifact to agree. The first
    // test guards the iterator in the other two.
    const bool ours = held != custody_.end() &&
                      held->second.account == text(body, "storage_account_id") &&
                      held->second.artifact == text(body, "artifact_ref_hash");
    if (request.path == ps::PROTECTED_STORAGE_CUSTODY_RESTORE_PATH) {
      if (!ours) return refusal(404);
      const std::string granted = token();
      grants_[granted] = {object, text(body, "audience")};
      // The size announced is that of the held bytes. If 10 are held and tamper_download later
      // sends 4, the client was still told 10 and can notice the short body.
      return json(base::Json(base::JsonObject{
          {"format", base::Json(ps::RESTORE_FORMAT)},
          {"schema", base::Json(1)},
          {"restore_token", base::Json(granted)},
          {"restore_path", base::Json(ps::PROTECTED_STORAGE_CUSTODY_RESTORE_PATH)},
          {"expected_bytes", base::Json(static_cast<std::int64_t>(held->second.bytes.size()))},
          {"expires_at", base::Json(custody_time(now + std::chrono::minutes(10)))}}));
    }
    // Releasing something not held also succeeds, with idempotent set to true. After a commit with
    // generation 1, the first release reports 2 and false, and a repeat reports 3 and true.
    if (request.path == ps::PROTECTED_STORAGE_CUSTODY_RELEASE_PATH) {
      if (ours) custody_.erase(held);
      return json(base::Json(base::JsonObject{{"format", base::Json(ps::RELEASE_RESULT_FORMAT)},
                                              {"schema", base::Json(1)},
                                              {"status", base::Json("released")},
                                              {"generation", base::Json(++generation_)},
                                              {"idempotent", base::Json(!ours)}}));
    }
    return refusal(404);
  }

  vellox::testing::FakePlanner server;
  // Mutable so that the const held() can lock it.
  mutable std::mutex mutex_;
  // Keyed by the client's reservation_id; the two maps below are keyed by object digest and by
  // restore token.
  std::map<std::string, Reservation> reservations_;
  std::map<std::string, Held> custody_;
  std::map<std::string, Grant> grants_;
  std::int64_t generation_ = 0;
};

}  // namespace vellox::console::testing
