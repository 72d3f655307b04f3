// Upload, restore and release: the custody operations the smart-offload coordinator calls, one
// object at a time. Payloads are streamed in pieces of at most 1 MiB both ways.
#include <fcntl.h>

#include <array>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/https.hpp"
#include "vellox/console/protected_storage/internal.hpp"
#include "vellox/console/protected_storage/protected_storage.hpp"

namespace vellox::console::protected_storage {
namespace {

using base::Json;
using base::JsonObject;
namespace fs = std::filesystem;
namespace product_service = desktop_core::product_service;

// A given time is used as it stands. The system clock is floored to microseconds, so a reading
// that ends in .1234567 seconds becomes .123456 and is never rounded into the future.
Instant reference_time(std::optional<Instant> now) {
  return now ? *now
             : std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The answer must have exactly these four fields and name the upload that was sent, so a success
// message for another upload does not count.
bool is_upload_result(const JsonObject& object, std::string_view upload_id) {
  return detail::has_exact_fields(object, {"format", "schema", "status", "upload_id"}) &&
         detail::is_text(object.find("format"), UPLOAD_RESULT_FORMAT) &&
         detail::is_integer(object.find("schema"), 1) &&
         detail::is_text(object.find("status"), "uploaded") &&
         detail::is_text(object.find("upload_id"), upload_id);
}

// upload takes both statuses from the same open descriptor, so it is the size and the modification
// time that reveal a write to the file during the transfer.
bool same_file(const base::FileStatus& before, const base::FileStatus& after) {
  return before.device == after.device && before.inode == after.inode &&
         before.size == after.size && before.modification_ns == after.modification_ns;
}

// lstat looks at the entry itself, where is_directory would follow a link. A missing entry gives
// true as well, so that the caller refuses both with one test.
bool is_symlink_or_missing(const fs::path& path) {
  const auto status = base::lstat_path(path);
  return !status || status->is_symlink();
}

}  // namespace

// Asks for custody of one object and has two good outcomes, told apart by the media type of the
// answer. A custody receipt means that there is nothing left to upload; a JSON capability is what
// upload and then commit_upload take. The same `now` serves the signed request and the expiry
// check.
PrepareUploadResult ProtectedStorageStatusClient::prepare_upload(
    std::string_view storage_account_id, std::string_view reservation_id,
    std::string_view artifact_ref_hash, std::string_view object_sha256, std::int64_t expected_bytes,
    std::string_view idempotency_key, std::optional<Instant> now) const {
  // Checked before anything is signed or sent. The size must lie between 1 and MAX_SAFE_INTEGER,
  // so an empty object cannot be put into custody.
  if (storage_account_id.empty() || !is_uuid(reservation_id) || !is_digest(artifact_ref_hash) ||
      !is_digest(object_sha256) || expected_bytes < 1 || expected_bytes > MAX_SAFE_INTEGER ||
      !is_token(idempotency_key)) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire upload intent is invalid");
  }
  const Json request(JsonObject{{"artifact_ref_hash", Json(artifact_ref_hash)},
                                {"expected_bytes", Json(static_cast<long long>(expected_bytes))},
                                {"idempotency_key", Json(idempotency_key)},
                                {"installation_id", Json(credential_.installation_id)},
                                {"object_sha256", Json(object_sha256)},
                                {"recovery_class", Json("protected-required")},
                                {"reservation_id", Json(reservation_id)},
                                {"storage_account_id", Json(storage_account_id)}});
  auto [media_type, body] =
      signed_custody_exchange(PROTECTED_STORAGE_CUSTODY_PREPARE_PATH, request, now);
  if (media_type == CUSTODY_RECEIPT_MEDIA_TYPE) {
    ProtectedStorageCustodyReceipt receipt =
        verify_protected_storage_custody_receipt(base::ByteView(body), options_.public_keys);
    // A valid signature alone does not show that the receipt answers this request. Account,
    // reservation, artifact, object and size must all be the ones asked for, or a receipt for some
    // other object would pass as proof for this one.
    if (receipt.storage_account_id != storage_account_id ||
        receipt.reservation_id != reservation_id ||
        receipt.artifact_ref_hash != artifact_ref_hash || receipt.object_sha256 != object_sha256 ||
        receipt.logical_bytes != expected_bytes) {
      throw ProtectedStorageProtocolError("Rerorizor Avirire recovered receipt binding is invalid");
    }
    return receipt;
  }
  // Neither of the two expected kinds of answer: reported as unavailable, not as a protocol error,
  // and the body is not parsed.
  if (media_type != "application/json") {
    throw ProtectedStorageUnavailableError("Rerorizor Avirire custody request was rejected");
  }
  const JsonObject capability =
      parse_strict_json_object(body, "Rerorizor Avirire custody response");
  const ProtectedStorageProtocolError invalid("Rerorizor Avirire upload capability is invalid");
  // The exact field check comes first because the lines after it dereference upload_id and
  // upload_token without a null test.
  if (!detail::has_exact_fields(capability, {"format", "schema", "upload_id", "upload_token",
                                             "upload_path", "expires_at"}) ||
      !detail::is_text(capability.find("format"), UPLOAD_FORMAT) ||
      !detail::is_integer(capability.find("schema"), 1) ||
      !detail::is_text(capability.find("upload_path"), PROTECTED_STORAGE_CUSTODY_UPLOAD_PATH)) {
    throw invalid;
  }
  const Instant expires_at = parse_utc_z_timestamp(capability.find("expires_at"));
  const Json* upload_id = capability.find("upload_id");
  const Json* upload_token = capability.find("upload_token");
  // The expiry must be strictly later than the reference time: a capability that expires at
  // 12:00:00 is already refused at 12:00:00.
  if (!upload_id->is_string() || !is_uuid(upload_id->as_string_view()) ||
      !upload_token->is_string() || !is_token(upload_token->as_string_view()) ||
      !(expires_at > reference_time(now))) {
    throw invalid;
  }
  return ProtectedStorageUpload{.upload_id = upload_id->as_string(),
                                .upload_token = upload_token->as_string(),
                                .expires_at = expires_at};
}

// Sends the file under a capability from prepare_upload and returns nothing: success means that
// the answer named this upload id and that the file did not change on the way. The receipt comes
// only from commit_upload, which has to follow.
void ProtectedStorageStatusClient::upload(const ProtectedStorageUpload& capability,
                                          const fs::path& source) const {
  const ProtectedStorageProtocolError unsafe("Rerorizor Avirire upload source is unsafe");
  const auto entry = base::lstat_path(source);
  // Tested with lstat before opening, so a link is refused even when it leads to a regular file.
  if (!entry || entry->is_symlink() || !entry->is_regular()) throw unsafe;
  base::UniqueFd fd = base::open_file(source, O_RDONLY);
  // Type and size are taken again from the open descriptor, since they must describe the bytes
  // that will be sent. This size goes into Content-Length and is the baseline for the comparison
  // after the transfer.
  const base::FileStatus before = base::stat_fd(fd.get());
  if (!before.is_regular() || before.size < 1) throw unsafe;

  HeaderList headers = product_service::product_service_headers();
  product_service::set_header(headers, "Authorization", "Bearer " + capability.upload_token);
  product_service::set_header(headers, "Content-Length", std::to_string(before.size));
  product_service::set_header(headers, "Content-Type", "application/octet-stream");
  product_service::set_header(headers, "X-Vellox-Upload-ID", capability.upload_id);

  CustodyResponse response;
  const std::string path(PROTECTED_STORAGE_CUSTODY_UPLOAD_PATH);
  // A transport given in the options replaces the HTTPS client. It takes the payload as one
  // buffer, so on this path the whole file is held in memory.
  if (options_.custody_transport) {
    base::Bytes payload;
    std::vector<std::uint8_t> piece(CUSTODY_PIECE_BYTES);
    while (const std::size_t got = base::read_some(fd.get(), piece)) {
      // Only the first `got` bytes are fresh; the last read usually fills just part of the buffer,
      // and the rest still holds the piece before it.
      payload.insert(payload.end(), piece.begin(), piece.begin() + static_cast<long>(got));
    }
    response = options_.custody_transport("PUT", path, payload, headers);
  } else {
    const base::TlsClientContext tls = https::verified_https_context(options_.reach.root_bundle);
    base::http_client::Request request = connection(tls);
    request.method = "PUT";
    request.url = url(path);
    request.headers = std::move(headers);
    request.headers.emplace_back(detail::NO_ACCEPT, "");
    request.body_size = before.size;
    // Reads on from the current file position at each call and hands out at most
    // CUSTODY_PIECE_BYTES, even if the client offers more room. It refers to fd, which therefore
    // has to stay open until perform returns.
    request.body_source = [&fd](std::span<std::uint8_t> out) {
      return base::read_some(fd.get(), out.first(std::min(out.size(), CUSTODY_PIECE_BYTES)));
    };
    // One byte more than the limit is kept, so a cut-off answer is still longer than any permitted
    // one and cannot pass for a document that just fits.
    request.max_body_bytes = MAX_PROTECTED_STORAGE_DOCUMENT_BYTES + 1;
    request.truncate_body = true;
    base::http_client::Response answer = base::http_client::perform(request);
    response = {.status = answer.status,
                .content_type = answer.header("Content-Type").value_or(""),
                .body = std::move(answer.body)};
  }
  const base::FileStatus after = base::stat_fd(fd.get());
  // Judged before the answer is looked at: if the file changed while it was read, the upload fails
  // even when the server accepted the bytes.
  if (!same_file(before, after)) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire upload source changed");
  }
  fd.reset();
  const JsonObject result =
      checked_custody_response(response.status, response.content_type, response.body);
  if (!is_upload_result(result, capability.upload_id)) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire upload result is invalid");
  }
}

// Turns a finished upload into a receipt. The receipt is verified with the configured keys and
// must name the same account and upload id, so that a genuine receipt of another upload is not
// taken for this one.
ProtectedStorageCustodyReceipt ProtectedStorageStatusClient::commit_upload(
    std::string_view storage_account_id, const ProtectedStorageUpload& capability,
    std::optional<Instant> now) const {
  const Json request(JsonObject{{"installation_id", Json(credential_.installation_id)},
                                {"storage_account_id", Json(storage_account_id)},
                                {"upload_id", Json(capability.upload_id)}});
  const base::Bytes body = signed_custody_request(PROTECTED_STORAGE_CUSTODY_COMMIT_PATH, request,
                                                  now, CUSTODY_RECEIPT_MEDIA_TYPE);
  ProtectedStorageCustodyReceipt receipt =
      verify_protected_storage_custody_receipt(base::ByteView(body), options_.public_keys);
  if (receipt.storage_account_id != storage_account_id ||
      receipt.upload_id != capability.upload_id) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire receipt binding is invalid");
  }
  return receipt;
}

// Obtains a token for one object and one audience. The caller passes the same audience and object
// digest on to download_restore, because the returned capability carries only the token, the size
// and the expiry.
ProtectedStorageRestore ProtectedStorageStatusClient::request_restore(
    std::string_view storage_account_id, std::string_view artifact_ref_hash,
    std::string_view object_sha256, std::string_view audience, std::optional<Instant> now) const {
  if (!is_digest(artifact_ref_hash) || !is_digest(object_sha256) || !is_token(audience)) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire restore intent is invalid");
  }
  const Json request(JsonObject{{"artifact_ref_hash", Json(artifact_ref_hash)},
                                {"audience", Json(audience)},
                                {"installation_id", Json(credential_.installation_id)},
                                {"object_sha256", Json(object_sha256)},
                                {"storage_account_id", Json(storage_account_id)}});
  const JsonObject capability =
      signed_custody_json(PROTECTED_STORAGE_CUSTODY_RESTORE_PATH, request, now);
  const Json* token = capability.find("restore_token");
  // Short-circuit order matters: `token` may be null until the exact field check has passed, and
  // it is dereferenced only at the end of the condition.
  if (!detail::has_exact_fields(capability, {"format", "schema", "restore_token", "restore_path",
                                             "expected_bytes", "expires_at"}) ||
      !detail::is_text(capability.find("format"), RESTORE_FORMAT) ||
      !detail::is_integer(capability.find("schema"), 1) ||
      !detail::is_text(capability.find("restore_path"), PROTECTED_STORAGE_CUSTODY_RESTORE_PATH) ||
      !require_safe_integer(capability.find("expected_bytes"), 1) || !token->is_string() ||
      !is_token(token->as_string_view())) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire restore capability is invalid");
  }
  const Instant expires_at = parse_utc_z_timestamp(capability.find("expires_at"));
  // As with uploads, a capability that expires at the very reference time counts as expired.
  if (!(expires_at > reference_time(now))) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire restore capability is expired");
  }
  // The size can be dereferenced without a test because require_safe_integer has accepted it
  // above.
  return {.restore_token = token->as_string(),
          .expected_bytes = *capability.find("expected_bytes")->to_int64(),
          .expires_at = expires_at};
}

// Writes the object to a new file and leaves it there only if its length and SHA-256 are right. A
// failure after the file has been created removes it again, so callers never find a partial object
// at the destination unless the removal itself fails.
void ProtectedStorageStatusClient::download_restore(const ProtectedStorageRestore& capability,
                                                    std::string_view audience,
                                                    std::string_view object_sha256,
                                                    const fs::path& destination) const {
  const ProtectedStorageProtocolError unsafe("Rerorizor Avirire restore destination is unsafe");
  const fs::path parent = destination.has_parent_path() ? destination.parent_path() : ".";
  std::error_code error;
  // The parent must be a real folder, not a link to one, and the destination must be free. exists
  // follows links and would miss a dangling one, which the added lstat catches.
  if (!fs::is_directory(parent, error) || is_symlink_or_missing(parent) ||
      fs::exists(destination, error) || error || base::lstat_path(destination) ||
      !is_token(audience) || !is_digest(object_sha256)) {
    throw unsafe;
  }
  HeaderList headers = product_service::product_service_headers();
  product_service::set_header(headers, "Authorization", "Bearer " + capability.restore_token);
  product_service::set_header(headers, "X-Vellox-Restore-Audience", std::string(audience));

  // O_EXCL makes creation fail if something has taken the name since the check. This stands before
  // the try block on purpose of the cleanup: a file that this call did not create must not be
  // deleted by it.
  base::UniqueFd fd = base::open_file(destination, O_WRONLY | O_CREAT | O_EXCL, 0600);
  base::Sha256 digest;
  std::uint64_t count = 0;
  const auto expected = static_cast<std::uint64_t>(capability.expected_bytes);
  // Shared by both transports, so that an error page is refused by its status or media type and is
  // not written out as object data.
  const auto check_head = [](long status, std::string_view content_type) {
    if (status != 200 || detail::media_type(content_type) != "application/octet-stream") {
      throw ProtectedStorageUnavailableError("Rerorizor Avirire restore was rejected");
    }
  };
  // Counts before writing. With 10 bytes expected and 8 received, a piece of 3 makes 11 and throws
  // while the file still holds 8 bytes. The digest covers exactly the bytes that are written.
  const auto take = [&](base::ByteView piece) {
    count += piece.size();
    if (count > expected) {
      throw ProtectedStorageProtocolError("Rerorizor Avirire restore is oversized");
    }
    digest.update(piece);
    base::write_all(fd.get(), piece);
  };
  try {
    const std::string path(PROTECTED_STORAGE_CUSTODY_RESTORE_PATH);
    if (options_.custody_transport) {
      const CustodyResponse response = options_.custody_transport("GET", path, {}, headers);
      check_head(response.status, response.content_type);
      // The body arrives as a single piece here but passes the same size limit and digest as a
      // streamed one.
      take(response.body);
    } else {
      const base::TlsClientContext tls = https::verified_https_context(options_.reach.root_bundle);
      base::http_client::Request request = connection(tls);
      request.method = "GET";
      request.url = url(path);
      request.headers = headers;
      request.headers.emplace_back(detail::NO_ACCEPT, "");
      // The pieces are bounded in `take`, before they are written; this only keeps the
      // transport's own bound out of the way.
      request.max_body_bytes = expected + CUSTODY_PIECE_BYTES;
      // Header names are compared without regard to case and the first match wins. Without a
      // Content-Type header the string stays empty, and check_head refuses the answer.
      request.on_head = [&](long status, const base::http_client::Headers& answer) {
        std::string content_type;
        for (const auto& [name, value] : answer) {
          if (base::ascii_lower(name) == "content-type") {
            content_type = value;
            break;
          }
        }
        check_head(status, content_type);
      };
      request.on_body = take;
      (void)base::http_client::perform(request);
    }
    base::sync_fd(fd.get());
    // A short object fails on the count, one of the right length with wrong bytes on the digest.
    // finish_hex is reached only when the count matches.
    if (count != expected || digest.finish_hex() != object_sha256) {
      throw ProtectedStorageProtocolError("Rerorizor Avirire restore checksum is invalid");
    }
    // Closed inside the try block, so that an error thrown by the close also leads to the removal
    // of the file.
    fd.close();
  } catch (...) {
    // The descriptor is given up before the file is removed; after an exception from close or a
    // write, this is where it is let go.
    fd.reset();
    try {
      (void)base::remove_file(destination);
    } catch (const std::system_error&) {
      // The first failure is the one to report.
    }
    throw;
  }
}

// Gives up custody of one object and returns the generation that the service reports. The answer
// must say "released" and have exactly the expected fields.
std::int64_t ProtectedStorageStatusClient::release_object(std::string_view storage_account_id,
                                                          std::string_view artifact_ref_hash,
                                                          std::string_view object_sha256,
                                                          std::optional<Instant> now) const {
  const Json request(JsonObject{{"artifact_ref_hash", Json(artifact_ref_hash)},
                                {"installation_id", Json(credential_.installation_id)},
                                {"object_sha256", Json(object_sha256)},
                                {"storage_account_id", Json(storage_account_id)}});
  const JsonObject result =
      signed_custody_json(PROTECTED_STORAGE_CUSTODY_RELEASE_PATH, request, now);
  // Has to be a boolean, but its value is not passed on: callers get the generation alone, whether
  // it was true or false.
  const Json* idempotent = result.find("idempotent");
  if (!detail::has_exact_fields(result,
                                {"format", "schema", "status", "generation", "idempotent"}) ||
      !detail::is_text(result.find("format"), RELEASE_RESULT_FORMAT) ||
      !detail::is_integer(result.find("schema"), 1) ||
      !detail::is_text(result.find("status"), "released") ||
      !require_safe_integer(result.find("generation"), 1) || !idempotent->is_bool()) {
    throw ProtectedStorageProtocolError("Rerorizor Avirire release result is invalid");
  }
  return *result.find("generation")->to_int64();
}

}  // namespace vellox::console::protected_storage
