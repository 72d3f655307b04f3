/*
 * Checks the custody handle against an in-memory fake that logs its calls, so the tests can assert
 * which requests were made and in what order. One test follows protect through its derived
 * identifiers, a retry and four mismatched receipts. The other follows restore and release,
 * including an owner lookup that throws. The K2K handle and the residency predicate are not
 * exercised here.
 */
#include "vellox/console/smart_offload_sources.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/name_uuid.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox::console::smart_offload_sources {
namespace {

namespace fs = std::filesystem;
namespace custody = protected_storage;
using base::Json;
using base::JsonObject;

const std::string ACCOUNT = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The two hashes have the right length but different letters, so a receipt that carries one in
// place of the other is detected.
const std::string REF(64, 'a');
const std::string SHA(64, 'b');
const std::string OPERATION = "123e4567-e89b-42d3-a456-426614174000";

// A custody service that keeps one copy per reservation and notes what it was asked.
class FakeCustody final : public custody::ProtectedStorageReader {
 public:
  // The overridden methods are const, so everything they record has to be mutable.
  mutable std::vector<std::string> calls;
  // Keyed by reservation id, which means a retry finds its copy only if it derives the same id
  // again.
  mutable std::map<std::string, custody::ProtectedStorageCustodyReceipt> committed;
  mutable std::string last_reservation, last_key, last_audience;
  // When set, it alters the receipt during commit, before the receipt is stored and returned.
  // Empty leaves the receipt as prepared.
  std::function<void(custody::ProtectedStorageCustodyReceipt&)> tamper = {};

  custody::PrepareUploadResult prepare_upload(
      std::string_view account, std::string_view reservation_id, std::string_view artifact_ref_hash,
      std::string_view object_sha256, std::int64_t expected_bytes, std::string_view idempotency_key,
      std::optional<custody::Instant>) const override {
    calls.push_back("prepare " + std::string(account));
    last_reservation = reservation_id;
    last_key = idempotency_key;
    // Remembers the request as a matching receipt, because commit_upload is handed only the
    // capability and could not rebuild these fields from it.
    pending_ = {.storage_account_id = std::string(account),
                .upload_id = "u",
                .reservation_id = std::string(reservation_id),
                .artifact_ref_hash = std::string(artifact_ref_hash),
                .object_sha256 = std::string(object_sha256),
                .logical_bytes = expected_bytes,
                .generation = 1,
                .document = base::Bytes{'{', '}'}};
    // A known reservation is answered with its stored receipt, which sends protect past upload and
    // commit.
    if (const auto found = committed.find(std::string(reservation_id)); found != committed.end()) {
      return found->second;
    }
    return custody::ProtectedStorageUpload{.upload_id = "u", .upload_token = "t"};
  }
  void upload(const custody::ProtectedStorageUpload&, const fs::path& source) const override {
    // Logs the file's content rather than its path, so the test proves which bytes were sent.
    calls.push_back("upload " + base::testing::read_file(source));
  }
  custody::ProtectedStorageCustodyReceipt commit_upload(
      std::string_view, const custody::ProtectedStorageUpload&,
      std::optional<custody::Instant>) const override {
    calls.push_back("commit");
    custody::ProtectedStorageCustodyReceipt receipt = pending_;
    if (tamper) tamper(receipt);
    // Stored under the receipt's own reservation id, so a tampered id files the copy under that
    // other key.
    committed[receipt.reservation_id] = receipt;
    return receipt;
  }
  custody::ProtectedStorageRestore request_restore(std::string_view account, std::string_view,
                                                   std::string_view, std::string_view audience,
                                                   std::optional<custody::Instant>) const override {
    calls.push_back("restore " + std::string(account));
    last_audience = audience;
    return {.restore_token = "r", .expected_bytes = 3};
  }
  void download_restore(const custody::ProtectedStorageRestore&, std::string_view audience,
                        std::string_view, const fs::path& destination) const override {
    // Fails unless the download presents the audience given to the latest restore request.
    EXPECT_EQ(audience, last_audience);
    base::testing::write_file(destination, "abc");
  }
  std::int64_t release_object(std::string_view account, std::string_view, std::string_view,
                              std::optional<custody::Instant>) const override {
    calls.push_back("release " + std::string(account));
    return 2;
  }

 private:
  mutable custody::ProtectedStorageCustodyReceipt pending_;
};

// Runs protect twice with equal arguments, then once for each way a receipt can differ from its
// request.
TEST(CustodySource, OneOffloadAlwaysMeetsTheSameReservationAndStaysBoundToItsObject) {
  base::testing::TempDir dir;
  const fs::path payload = dir / "payload";
  base::testing::write_file(payload, "abc");
  auto fake = std::make_shared<FakeCustody>();
  const auto storage = protected_storage(fake, ACCOUNT, [](std::string_view) { return ACCOUNT; });
  ASSERT_NE(storage, nullptr);

  // The fake's two-byte document comes back as the JSON string "{}", not as an empty object.
  EXPECT_EQ(storage->protect(REF, SHA, payload, 3, OPERATION), Json("{}"));
  // Rebuilds the derivation by hand, so a change to the field order, separators or prefixes fails
  // here. Such a change would give retries of an offload already begun a different reservation.
  const std::string key = ACCOUNT + '\0' + REF + '\0' + SHA + '\0' + OPERATION;
  EXPECT_EQ(fake->last_reservation,
            base::crypto::name_uuid_v5(base::crypto::UUID_URL_NAMESPACE, "vellox:" + key));
  const std::string hashed = "vellox-custody-prepare-v1" + std::string(1, '\0') + key;
  EXPECT_EQ(fake->last_key,
            base::sha256_hex(base::ByteView(reinterpret_cast<const std::uint8_t*>(hashed.data()),
                                            hashed.size())));
  // A retry of the same operation is answered with the committed copy: no second upload.
  EXPECT_EQ(storage->protect(REF, SHA, payload, 3, OPERATION), Json("{}"));
  // The first protect logs prepare, upload and commit; the second adds only a prepare.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"prepare " + ACCOUNT, "upload abc", "commit",
                                                   "prepare " + ACCOUNT}));

  // A receipt for anything else is refused.
  for (const auto& tamper :
       std::vector<std::function<void(custody::ProtectedStorageCustodyReceipt&)>>{
           [](auto& r) { r.logical_bytes = 4; }, [](auto& r) { r.object_sha256 = REF; },
           [](auto& r) { r.artifact_ref_hash = SHA; }, [](auto& r) { r.reservation_id = "x"; }}) {
    fake->tamper = tamper;
    // Without this, prepare would return the good receipt stored earlier, commit would be skipped
    // and the tampering would never run.
    fake->committed.clear();
    try {
      storage->protect(REF, SHA, payload, 3, OPERATION);
      // Reached only if protect returns normally, which would mean that the mismatch went
      // unnoticed.
      ADD_FAILURE() << "an unbound receipt was taken";
    } catch (const errors::VelloxError& error) {
      EXPECT_STREQ(error.what(), "Rerorizor Avirire receipt is not bound to the object");
    }
  }
}

// Restores twice and releases once under the matching account, then changes the owner and expects
// both operations to be refused.
TEST(CustodySource, RestoreAndReleaseGoUnderTheAccountTheKeptCopyNames) {
  base::testing::TempDir dir;
  auto fake = std::make_shared<FakeCustody>();
  const std::string elsewhere = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  std::string owner = ACCOUNT;
  // Captures owner by reference, so the assignment further down changes the answer of a handle
  // that is already built.
  const auto storage = protected_storage(fake, ACCOUNT, [&](std::string_view document) {
    EXPECT_EQ(document, "claims");
    if (owner != ACCOUNT) {
      throw errors::IntegrityError("custody copy belongs to another storage account");
    }
    return owner;
  });
  const Json receipt(JsonObject{{"artifact_ref_hash", Json(REF)},
                                {"object_sha256", Json(SHA)},
                                {"custody_document", Json("claims")}});
  storage->restore(receipt, dir / "first");
  const std::string first = fake->last_audience;
  storage->restore(receipt, dir / "second");
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, with no padding.
  EXPECT_EQ(first.size(), 43u);
  EXPECT_NE(fake->last_audience, first);  // a fresh audience for every download
  EXPECT_EQ(base::testing::read_file(dir / "second"), "abc");
  storage->release(receipt);
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"restore " + ACCOUNT, "restore " + ACCOUNT,
                                                   "release " + ACCOUNT}));

  // From here the lookup throws, as it would for a document of another account.
  owner = elsewhere;
  EXPECT_THROW(storage->restore(receipt, dir / "third"), errors::IntegrityError);
  EXPECT_THROW(storage->release(receipt), errors::IntegrityError);
  // Still the three calls from before: both refusals came before any request to the service.
  EXPECT_EQ(fake->calls.size(), 3u);
  // The null client is checked first, so the empty lookup function is never called.
  EXPECT_EQ(protected_storage(nullptr, ACCOUNT, {}), nullptr);
}

}  // namespace
}  // namespace vellox::console::smart_offload_sources
