/*
 * Exercises a SQLite-backed store that takes signed cost manifests and demand shards, reserves
 * demand against a cost when a session starts, and logs what it accepted in a hash-chained event
 * table. The document tests call the readers, validators and keyring directly, while the store
 * tests build signed requests with the shared helpers, run them through a real database in a
 * temporary directory, and then look at the rows through a second connection. Failures travel as
 * exceptions that a helper turns into optional error codes, so an expected error and an expected
 * success are compared the same way. Tests that damage or edit rows close the store first and
 * reopen it, because the checks of interest run at open or on the next status read.
 */
#include "vellox-razod-agent/src/stores/compute_substitution/compute_substitution.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/sqlite.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/stores/compute_substitution/testing/documents.hpp"

namespace vellox_razod_agent::compute_substitution {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using E = ComputeSubstitutionError;
using State = ComputeSubstitutionState;

// Reads whitespace-separated name and value pairs, so neither may contain a blank. A repeated name
// overwrites the earlier one and shows up as a size below seven. The size check does not stop the
// test: with an unreadable file the map is empty and the later at() calls throw.
std::map<std::string, std::string> python_vectors() {
  std::ifstream in(VELLOX_SOURCE_DIR
                   "/vellox-razod-agent/src/stores/compute_substitution/testdata/vectors.txt");
  std::map<std::string, std::string> vectors;
  std::string name, value;
  while (in >> name >> value) vectors[name] = value;
  EXPECT_EQ(vectors.size(), 7u);
  return vectors;
}

// Runs the call, drops its result, and gives nullopt when it returns normally. Exceptions of other
// types pass through, so an unexpected kind of failure breaks the test instead of looking like a
// known error code.
template <class F>
std::optional<E> error_of(F&& call) {
  try {
    call();
    return std::nullopt;
  } catch (const ComputeSubstitutionFailure& failure) {
    return failure.error();
  }
}

// Opening reports its error as a variant alternative, whereas the other store calls throw. Turning
// that alternative into the same exception lets error_of handle both. The store is held by pointer
// so that a test can close it with reset() and open it again.
std::unique_ptr<ComputeSubstitutionStore> opened(const fs::path& directory) {
  auto result = ComputeSubstitutionStore::open(directory, test_keyring());
  if (const auto* error = std::get_if<E>(&result)) throw ComputeSubstitutionFailure(*error);
  return std::make_unique<ComputeSubstitutionStore>(
      std::get<ComputeSubstitutionStore>(std::move(result)));
}

// Gives each test its own temporary root. The store directory below it is only named here, not
// created, so the first open() has to create it.
class SubstitutionStoreTest : public ::testing::Test {
 protected:
  fs::path directory() const { return dir_.path() / STORE_DIRECTORY; }
  fs::path database() const { return directory() / DATABASE_FILE; }
  std::unique_ptr<ComputeSubstitutionStore> open() { return opened(directory()); }
  // The opened store is discarded at once, so a successful check leaves no connection behind and
  // yields nullopt.
  std::optional<E> open_error() {
    return error_of([&] { open(); });
  }
  // Edits the database on a separate connection, bypassing the store's own rules. Call it with no
  // store open, as the tests here do, so that the next open sees the edit from the start.
  void sql(std::string_view text) {
    auto connection = base::sqlite::Connection::open(database(), {.implicit_transactions = false});
    connection.execute_script(text);
  }
  // Reads the first column of the first row, which must exist and be an integer. The connection is
  // read-only, so counting cannot disturb a store that is open at the same time.
  std::int64_t count(std::string_view query) {
    auto connection = base::sqlite::Connection::open(database(), {.read_only = true});
    return connection.query_one(query).value()[0].integer();
  }
  base::testing::TempDir dir_;
};

// Compares signatures, document digests and event digests with stored vectors, which pins the
// exact bytes of the canonical form. A change in member order, spacing or number format would
// alter these values even if the code still agreed with itself.
TEST_F(SubstitutionStoreTest, SignaturesDigestsAndTheChainMatchAnIndependentWriter) {
  const auto vectors = python_vectors();
  const SignedComputeCostManifest manifest = cost_manifest();
  const SignedComputeDemandShard shard = demand("demand 1", 6);
  EXPECT_EQ(base::hex_encode(base::base64url_decode(manifest.signature_base64url)),
            vectors.at("cost_manifest_signature"));
  EXPECT_EQ(base::hex_encode(base::base64url_decode(shard.signature_base64url)),
            vectors.at("demand_signature"));
  EXPECT_EQ(sha256_hex(canonical_document(manifest.to_json())),
            vectors.at("cost_manifest_signed_sha256"));
  const AuthorizedComputeSessionRequest request = session_request({shard});
  EXPECT_EQ(sha256_hex(canonical_document(request.to_json())), vectors.at("request_digest"));

  auto store = open();
  const ComputeSubstitutionStatus status = store->start_authorized_session(request, T0);
  EXPECT_EQ(status.required_units, 10u);
  EXPECT_EQ(status.reserved_units, 6u);
  EXPECT_EQ(status.unified_eta_seconds, 6u);
  auto connection = base::sqlite::Connection::open(database(), {.read_only = true});
  const auto events =
      connection.query("SELECT sequence,event_kind,event_sha256 FROM compute_event ORDER BY 1");
  // One event for the cost manifest, one for the single shard and one for the session start. The
  // first two depend on fixed input, so their digests can be compared directly.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0][2].text(), vectors.at("event_1"));
  EXPECT_EQ(events[1][2].text(), vectors.at("event_2"));
  EXPECT_EQ(events[2][1].text(), "session_started");
  // The third event's digest over the status document with a fixed session id.
  connection.close();
  // The store and the reading connection are both closed before the writer takes its immediate
  // transaction, so neither can hold a lock against it.
  store.reset();
  auto writer = base::sqlite::Connection::open(database(), {.implicit_transactions = false});
  writer.execute("BEGIN IMMEDIATE");
  // Removing event 3 makes event 2 the end of the chain again, so the event appended below links
  // to the same predecessor as the stored vector.
  writer.execute("DELETE FROM compute_event WHERE sequence=3");
  ComputeSubstitutionStatus fixed = status;
  fixed.session_id = digest("session");
  EXPECT_EQ(append_event(writer, "session_started", fixed.to_json()), vectors.at("event_3"));
  // The deletion and the replacement event are undone together, leaving the chain as the store
  // wrote it.
  writer.rollback();
}

// Separates reading from validation: the reader checks which members exist and what kind each
// value has, and leaves the sense of the values to the validators.
TEST(SubstitutionDocuments, TheReaderFixesMembersAndKindsOnly) {
  const std::string canonical = canonical_document(session_request({demand("d", 6)}).to_json());
  EXPECT_EQ(AuthorizedComputeSessionRequest::from_json(canonical),
            session_request({demand("d", 6)}));
  // Any order and white space read the same.
  std::string spaced = base::write_json(base::parse_json(canonical), {.indent = 2});
  EXPECT_EQ(AuthorizedComputeSessionRequest::from_json(" " + spaced + "\n\t"),
            session_request({demand("d", 6)}));
  // Changes the first match in a copy of the canonical text. The expectation names a pattern that
  // is not found, because otherwise a case could pass on unchanged input or fail without a clear
  // reason.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = canonical;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
  };
  // The pattern ending in a brace and a newline picks out the outermost object, since the
  // canonical text ends there. The cases cover extra, missing, repeated and wrongly typed members,
  // a family name in capitals and text after the document. 18446744073709551616 is 2^64, one more
  // than an unsigned 64-bit integer holds.
  for (const std::string& text : {
           replaced("\"version\":1}\n", "\"version\":1,\"extra\":0}\n"),
           replaced("\"verify_p95_seconds\":3", "\"verify_p95_seconds\":3,\"x\":1"),
           replaced("\"kernel_revision\":\"v1\"", "\"kernel_revision\":1"),
           replaced("\"format\":\"vellox-authorized", "\"format\":null,\"f\":\"vellox-authorized"),
           replaced("\"version\":1}\n", "\"version\":\"1\"}\n"),
           replaced("\"version\":1}\n", "\"version\":1.0}\n"),
           replaced("\"version\":1}\n", "\"version\":-1}\n"),
           replaced("\"version\":1}\n", "\"version\":1,\"version\":1}\n"),
           replaced("\"version\":1}\n", "\"version\":18446744073709551616}\n"),
           replaced("\"product_family\":\"ai\"", "\"product_family\":\"AI\""),
           replaced(",\"version\":1}\n", "}\n"),
           canonical + "x",
       }) {
    EXPECT_FALSE(AuthorizedComputeSessionRequest::from_json(text)) << text;
  }
  // The largest 64-bit value is read although it is no usable version, and the next check accepts
  // a product family that no longer fits the other members. Both are questions of value, not of
  // form.
  EXPECT_TRUE(AuthorizedComputeSessionRequest::from_json(
      replaced("\"version\":1}\n", "\"version\":18446744073709551615}\n")));
  EXPECT_TRUE(AuthorizedComputeSessionRequest::from_json(
      replaced("\"product_family\":\"ai\"", "\"product_family\":\"quarn\"")));
}

// Each case changes one valid shard and names the first rule expected to fail. The case with two
// faults fixes the order: an expired shard with a wrong kernel reports Expired, not UnknownKernel.
TEST(SubstitutionDocuments, ValueRulesInTheirOrder) {
  const std::uint64_t now = T0;
  struct Case {
    const char* name;
    std::function<void(SignedComputeDemandShard&)> change;
    std::optional<E> error;
  } cases[] = {
      {"valid", [](auto&) {}, std::nullopt},
      {"key id of 129", [](auto& s) { s.key_id = std::string(129, 'k'); }, E::InvalidSchema},
      {"key id with a slash", [](auto& s) { s.key_id = "a/b"; }, E::InvalidSchema},
      {"capital digest", [](auto& s) { s.payload.demand_id[3] = 'A'; }, E::InvalidSchema},
      {"units 0", [](auto& s) { s.payload.normalized_units = 0; }, E::InvalidSchema},
      {"units 2^53", [](auto& s) { s.payload.normalized_units = 9007199254740992ull; },
       E::InvalidSchema},
      {"profile of another family",
       [](auto& s) { s.payload.profile_namespace = "quarn.mods.profile.v1"; }, E::InvalidSchema},
      {"expires now", [now](auto& s) { s.payload.expires_unix = now; }, E::Expired},
      {"expired and wrong kernel",
       [now](auto& s) {
         s.payload.expires_unix = now;
         s.payload.kernel_id = "ai.model.derive";
       },
       E::Expired},
      {"revision V1", [](auto& s) { s.payload.kernel_revision = "V1"; }, E::UnknownKernel},
      {"kernel of another profile", [](auto& s) { s.payload.kernel_id = "ai.model.derive"; },
       E::UnknownKernel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedComputeDemandShard shard = demand("d", 6);
    // The shard is not signed again after the change. The expected codes therefore come from the
    // value rules alone, and signature checking is left to the keyring.
    c.change(shard);
    EXPECT_EQ(error_of([&] { validate_demand(shard, now); }), c.error);
  }
  // Sits on the accepted side of three limits at once: 2^53 - 1 units, expiry at now + 1 and a key
  // id of 128 characters.
  SignedComputeDemandShard boundary = demand("d", 9007199254740991ull, now + 1);
  boundary.key_id = std::string(128, 'k');
  EXPECT_EQ(error_of([&] { validate_demand(boundary, now); }), std::nullopt);
  EXPECT_TRUE(profile_allows_kernel(WorkProductFamily::Quarn, "quarn.localize.layer.v1",
                                    "quarn.localize.synthesize", "v1"));
  SignedComputeCostManifest manifest = cost_manifest();
  manifest.payload.normalization_revision = "vx-normalized-compute-v2";
  EXPECT_EQ(error_of([&] { validate_cost_manifest(manifest); }), E::InvalidSchema);
  ComputeReuseBinding binding = session_request({}).binding;
  // Zero verification time is allowed, but a zero transfer rate is not, since at that rate the
  // artifact would never arrive. The binding keeps the zero verification time for the second
  // check, so the rate is the sole reason for the refusal.
  binding.verify_p95_seconds = 0;
  EXPECT_EQ(error_of([&] { validate_reuse_binding(binding, now); }), std::nullopt);
  binding.transfer_bytes_per_second = 0;
  EXPECT_EQ(error_of([&] { validate_reuse_binding(binding, now); }), E::InvalidSchema);
}

// Covers both ends of the keyring: which key ids and key texts it takes in, and which error verify
// reports when a document does not match a held key.
TEST(SubstitutionKeyring, KeysAndSignatures) {
  const std::string key = base::base64_encode(authority_key().public_key());
  for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("a:b")}) {
    EXPECT_EQ(error_of([&] { ComputeAuthorityKeyring::from_base64(id, key); }), E::InvalidSchema);
  }
  EXPECT_EQ(error_of([&] { ComputeAuthorityKeyring::from_base64(std::string(128, 'a'), key); }),
            std::nullopt);
  std::string urlsafe = base::base64url_encode(authority_key().public_key());
  std::string trailing = key;
  trailing[42] = trailing[42] == 'A' ? 'B' : 'A';  // non-zero trailing bits or another key
  // A 32-byte key is 44 characters of padded base64. The first two texts lack that padding, while
  // 31 and 33 bytes also encode to 44 characters, so the length of the text is not enough and the
  // decoded size has to be checked.
  for (const std::string& text :
       {urlsafe, key.substr(0, 43), base::base64_encode(base::Bytes(31, 1)),
        base::base64_encode(base::Bytes(33, 1))}) {
    EXPECT_EQ(error_of([&] { ComputeAuthorityKeyring::from_base64(AUTHORITY_KEY_ID, text); }),
              E::InvalidSchema)
        << text;
  }
  const ComputeAuthorityKeyring keyring = test_keyring();
  SignedComputeCostManifest manifest = cost_manifest();
  EXPECT_EQ(error_of([&] { keyring.verify(manifest); }), std::nullopt);
  SignedComputeCostManifest other = manifest;
  other.key_id = "K2K-resolution-ed25519-2026-01";
  // The signature is unreadable as well, yet the answer is UnknownAuthority: the key id is looked
  // up before the signature is judged.
  other.signature_base64url = "!";
  EXPECT_EQ(error_of([&] { keyring.verify(other); }), E::UnknownAuthority);
  // A 64-byte signature is exactly 86 characters of unpadded base64url. Adding padding, cutting it
  // to 85 or appending a letter must each fail, so one signature has one accepted spelling.
  for (const std::string& signature :
       {manifest.signature_base64url + "=", manifest.signature_base64url.substr(0, 85),
        manifest.signature_base64url + "A"}) {
    other = manifest;
    other.signature_base64url = signature;
    EXPECT_EQ(error_of([&] { keyring.verify(other); }), E::InvalidSignature) << signature;
  }
  other = manifest;
  other.payload.normalized_units = 11;
  EXPECT_EQ(error_of([&] { keyring.verify(other); }), E::InvalidSignature);
  other = manifest;
  // The version lies outside the payload, and changing it still gives InvalidSignature, just as
  // changing the units does.
  other.version = 2;
  EXPECT_EQ(error_of([&] { keyring.verify(other); }), E::InvalidSignature);
}

// Checks the modes of a new store, that its identity survives a reopen, and that a store whose
// files others could reach is refused. Each condition is undone before the next is set up, so
// every refusal has a single cause.
TEST_F(SubstitutionStoreTest, ANewStoreIsPrivateAndKeepsItsIdentity) {
  std::string identity;
  {
    auto store = open();
    identity = store->identity_subject();
    EXPECT_TRUE(valid_sha256(identity));
    // With no subject binding stored, the reciprocity subject falls back to the installation's own
    // identity.
    EXPECT_EQ(store->reciprocity_subject(), identity);
  }
  struct stat status {};
  ASSERT_EQ(::stat(directory().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(database().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(count("SELECT schema_version FROM compute_meta"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM compute_event"), 0);
  EXPECT_EQ(open()->identity_subject(), identity);
  fs::permissions(database(), fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(open_error(), E::UnsafeRoot);
  // The group bit is still set after the failed open: the store refuses loose permissions and does
  // not quietly tighten them.
  EXPECT_EQ(fs::status(database()).permissions() & fs::perms::group_read, fs::perms::group_read);
  fs::permissions(database(), fs::perms::owner_read | fs::perms::owner_write);
  // A second name for the same file would allow access from outside the private directory, so a
  // link count above one is refused even though the mode is correct again.
  fs::create_hard_link(database(), dir_.path() / "second");
  EXPECT_EQ(open_error(), E::UnsafeRoot);
  fs::remove(dir_.path() / "second");
  // The real directory is intact and merely reached through a symbolic link, which is already
  // enough for a refusal.
  fs::rename(directory(), dir_.path() / "real");
  fs::create_directory_symlink(dir_.path() / "real", directory());
  EXPECT_EQ(open_error(), E::UnsafeRoot);
}

// Accepting the same signed document twice leaves one row and one event. The same identifier with
// different content is a conflict, because the first accepted version stands.
TEST_F(SubstitutionStoreTest, AcceptanceIsIdempotentByIdentifier) {
  auto store = open();
  const SignedComputeDemandShard shard = demand("d", 6);
  store->accept_demand_shard(shard, T0);
  store->accept_demand_shard(shard, T0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM compute_event"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM compute_demand WHERE state='queued'"), 1);
  // The demand id is derived from the name, so this shard has the same id as the first and differs
  // in its expiry.
  SignedComputeDemandShard later = demand("d", 6, T0 + 7200);
  EXPECT_EQ(error_of([&] { store->accept_demand_shard(later, T0); }), E::IdempotencyConflict);
  store->accept_cost_manifest(cost_manifest());
  SignedComputeCostManifest twin = cost_manifest();
  // The new id gets past the identifier comparison, so the refusal surfaces as Storage and not as
  // IdempotencyConflict. Signing again is needed because the id is part of the signed payload. The
  // event count stays at two: one demand and one manifest.
  twin.payload.manifest_id = digest("another manifest");
  sign(twin);
  EXPECT_EQ(error_of([&] { store->accept_cost_manifest(twin); }), E::Storage);
  EXPECT_EQ(count("SELECT COUNT(*) FROM compute_event"), 2);
  auto connection = base::sqlite::Connection::open(database(), {.read_only = true});
  // Copies the blob into a string while the row that owns it is still alive. The stored form keeps
  // the final newline of the canonical document.
  const std::string stored = [&] {
    const auto row = connection.query_one("SELECT signed_json FROM compute_demand");
    const auto& blob = row.value()[0].blob();
    return std::string(blob.begin(), blob.end());
  }();
  EXPECT_EQ(stored.back(), '\n');
}

// Follows reservation, replay and lookup in one store. Shards are taken whole in expiry order:
// after the first 6 of 10 units, 4 remain, so the second 6 is passed over and stays queued, and
// the 4 fills the gap.
TEST_F(SubstitutionStoreTest, SessionsReserveDemandWorthTheCost) {
  auto store = open();
  // 6, 6 and 4 units in expiry order against a cost of 10: the first 6 and the 4.
  const auto request = session_request(
      {demand("a", 6, T0 + 100), demand("b", 6, T0 + 200), demand("c", 4, T0 + 300)});
  const ComputeSubstitutionStatus status = store->start_authorized_session(request, T0);
  EXPECT_EQ(status.state, State::ReturningCompute);
  EXPECT_EQ(status.reserved_units, 10u);
  EXPECT_EQ(status.gate_units, 10u);
  // Nothing has been completed yet, so releasing now would leave the full cost of 10 units owed.
  EXPECT_EQ(status.deferred_units_if_released_now, 10u);
  EXPECT_FALSE(status.release_allowed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM compute_demand WHERE state='reserved'"), 2);
  EXPECT_EQ(
      count("SELECT state='queued' FROM compute_demand WHERE demand_id='" + digest("b") + "'"), 1);
  // The same request again, its members in another order: the same answer and no event.
  const std::int64_t events = count("SELECT COUNT(*) FROM compute_event");
  const std::string respelled =
      base::write_json(base::parse_json(canonical_document(request.to_json())), {.indent = 1});
  // At T0 + 5000 all three shards have expired, yet the stored answer comes back. A replay must be
  // recognised before expiry is checked, or a client retrying late would lose its session.
  EXPECT_EQ(store->start_authorized_session(*AuthorizedComputeSessionRequest::from_json(respelled),
                                            T0 + 5000),
            status);
  EXPECT_EQ(count("SELECT COUNT(*) FROM compute_event"), events);
  EXPECT_EQ(store->status_for_product(status.session_id, WorkProductFamily::Ai), status);
  // A session asked for under the wrong product family looks the same as one that does not exist.
  EXPECT_EQ(
      error_of([&] { store->status_for_product(status.session_id, WorkProductFamily::Quarn); }),
      E::NotFound);
  std::string upper = status.session_id;
  // A malformed id is rejected as such before any lookup, while the well-formed unknown id below
  // gives NotFound.
  upper[0] = 'F';
  EXPECT_EQ(error_of([&] { store->status_for_product(upper, WorkProductFamily::Ai); }),
            E::InvalidSchema);
  EXPECT_EQ(error_of([&] { store->status_for_product(digest("none"), WorkProductFamily::Ai); }),
            E::NotFound);
  // One shard more under the same key conflicts and changes nothing.
  auto more = request;
  more.demand_shards.push_back(demand("d", 1));
  EXPECT_EQ(error_of([&] { store->start_authorized_session(more, T0); }), E::IdempotencyConflict);
  EXPECT_EQ(count("SELECT COUNT(*) FROM compute_event"), events);

  // A single demand larger than the cost: nothing reserved.
  base::testing::TempDir fresh;
  // The 12-unit shard exceeds the cost of 10 and shards are not split, so nothing is reserved. A
  // separate directory keeps the queued shard and the session from above out of the result.
  const auto big = session_request({demand("big", 12)}, "big key");
  const ComputeSubstitutionStatus waiting =
      opened(fresh.path() / "s")->start_authorized_session(big, T0);
  EXPECT_EQ(waiting.state, State::WaitingForArtifact);
  EXPECT_EQ(waiting.reserved_units, 0u);
  EXPECT_EQ(waiting.deferred_units_if_released_now, 10u);
  EXPECT_EQ(waiting.unified_eta_seconds, 4u);  // 4096 bytes at 1024 per second
}

// All cases share one store, so a row left behind by one of them would also show in the counts of
// those after it.
TEST_F(SubstitutionStoreTest, BadRequestsChangeNothing) {
  auto store = open();
  struct Case {
    const char* name;
    std::function<void(AuthorizedComputeSessionRequest&)> change;
    E error;
  } cases[] = {
      {"quarn binding",
       [](auto& r) {
         r.binding.product_family = WorkProductFamily::Quarn;
         r.binding.profile_namespace = "quarn.archive.compute.v1";
       },
       E::InvalidSchema},
      {"65 shards",
       [](auto& r) {
         r.demand_shards.clear();
         for (int i = 0; i < 65; ++i) r.demand_shards.push_back(demand("s" + std::to_string(i), 1));
       },
       E::InvalidSchema},
      {"size differs", [](auto& r) { r.binding.artifact_bytes = 4097; }, E::InvalidSchema},
      {"bad signature", [](auto& r) { r.demand_shards[0].payload.normalized_units = 7; },
       E::InvalidSignature},
      {"unknown authority", [](auto& r) { r.cost_manifest.key_id = "other-key"; },
       E::UnknownAuthority},
      {"expired shard", [](auto& r) { r.demand_shards[0] = demand("e", 6, T0); }, E::Expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = session_request({demand("a", 6)});
    c.change(request);
    EXPECT_EQ(error_of([&] { store->start_authorized_session(request, T0); }), c.error);
    // Zero events means that even the valid parts of a refused request, such as its cost manifest,
    // were not accepted on the way.
    EXPECT_EQ(count("SELECT COUNT(*) FROM compute_event"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM compute_session"), 0);
  }
  // 64 shards are taken.
  std::vector<SignedComputeDemandShard> shards;
  // 64 is the accepted limit and 65 was refused above. With one unit per shard, ten of them cover
  // the cost and the rest are not reserved.
  for (int i = 0; i < 64; ++i) shards.push_back(demand("s" + std::to_string(i), 1));
  EXPECT_EQ(store->start_authorized_session(session_request(shards), T0).reserved_units, 10u);
}

// The first shard covers the cost of 10. Of the 5 outstanding units, the second shard takes 3, and
// the third, also 3, does not fit in the remaining 2 and stays queued. The balance assignment is
// marked as not blocking release and is not counted in reserved_units.
TEST_F(SubstitutionStoreTest, ABalanceTakesLeftOverDemandWithoutBlockingRelease) {
  auto store = open();
  const std::string subject = store->reciprocity_subject();
  // The subject comes into being with the first open, so it has to be read before the store is
  // closed for the direct insert.
  store.reset();
  sql("INSERT INTO compute_balance(subject_sha256,outstanding_units) VALUES('" + subject + "',5)");
  store = open();
  const auto status = store->start_authorized_session(
      session_request(
          {demand("a", 10, T0 + 100), demand("b", 3, T0 + 200), demand("c", 3, T0 + 300)}),
      T0);
  EXPECT_EQ(status.reserved_units, 10u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM compute_assignment WHERE blocks_release=0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM compute_demand WHERE state='queued'"), 1);
}

// Writes session rows directly to reach states that starting a session does not produce, then
// checks what the status makes of them after a reopen.
TEST_F(SubstitutionStoreTest, StatusRulesFromTheStoredRow) {
  auto store = open();
  const auto status = store->start_authorized_session(session_request({demand("a", 6)}), T0);
  store.reset();
  const std::string where = " WHERE session_id='" + status.session_id + "'";
  sql("UPDATE compute_session SET state='released',completed_units=6,artifact_verified=1" + where);
  store = open();
  auto released = store->status_for_product(status.session_id, WorkProductFamily::Ai);
  EXPECT_EQ(released.state, State::Released);
  EXPECT_TRUE(released.release_allowed);
  store.reset();
  sql("UPDATE compute_session SET state='cancelled'" + where);
  store = open();
  EXPECT_EQ(store->status_for_product(status.session_id, WorkProductFamily::Ai).state,
            State::Cancelled);
  store.reset();
  // 4096 bytes at one byte per second plus the huge verification time far exceed the limit, so the
  // estimate is capped at 2592000 seconds, which is 30 days.
  sql("UPDATE compute_session SET state='returning_compute',completed_units=0,"
      "transfer_bytes_per_second=1,verify_p95_seconds=9999999" +
      where);
  store = open();
  EXPECT_EQ(store->status_for_product(status.session_id, WorkProductFamily::Ai).unified_eta_seconds,
            2592000u);
  store.reset();
  // A gate of 5 no longer agrees with the rest of the row. The open still succeeds, and the
  // mismatch is reported when the status is read.
  sql("UPDATE compute_session SET gate_units=5" + where);
  store = open();
  EXPECT_EQ(error_of([&] { store->status_for_product(status.session_id, WorkProductFamily::Ai); }),
            E::Corrupt);
}

// Applies one kind of damage at a time to a copy of a good database and expects the open to refuse
// it, first without a checkpoint and then with one at event 1.
TEST_F(SubstitutionStoreTest, ABrokenChainOrStoredDataIsCorruptAtOpen) {
  {
    auto store = open();
    store->start_authorized_session(session_request({demand("a", 6), demand("b", 4)}), T0);
  }
  // Copied after the store is closed, so the copy holds a finished state. Each case starts from
  // it, which keeps the damage from adding up.
  const fs::path pristine = dir_.path() / "pristine";
  fs::copy_file(database(), pristine);
  const fs::path checkpoint = store_health::checkpoint_path(database());
  ASSERT_TRUE(store_health::read_checkpoint(checkpoint));
  const std::string subject = [&] {
    auto c = base::sqlite::Connection::open(database(), {.read_only = true});
    return c.query_one("SELECT subject_sha256 FROM compute_identity").value()[0].text();
  }();
  struct Case {
    const char* name;
    std::string sql;
    E error;
  } cases[] = {
      {"a payload byte",
       "UPDATE compute_event SET payload_json=CAST(replace(CAST(payload_json AS TEXT),'4096',"
       "'4097') AS BLOB) WHERE sequence=1",
       E::Corrupt},
      {"a digest in capitals",
       "UPDATE compute_event SET event_sha256=upper(event_sha256) WHERE "
       "sequence=2",
       E::Corrupt},
      {"a middle event", "DELETE FROM compute_event WHERE sequence=2", E::Corrupt},
      {"the first event's previous",
       "UPDATE compute_event SET previous_event_sha256='x' WHERE "
       "sequence=1",
       E::Corrupt},
      {"a kind", "UPDATE compute_event SET event_kind='demand_accepted' WHERE sequence=1",
       E::Corrupt},
      {"schema version 2", "UPDATE compute_meta SET schema_version=2", E::Corrupt},
      {"an identity", "UPDATE compute_identity SET subject_sha256='ABC'", E::Corrupt},
      {"an unreadable binding",
       "INSERT INTO compute_subject_binding VALUES(1,1,'" + subject + "',CAST('{}' AS BLOB))",
       E::Corrupt},
  };
  for (const bool with_checkpoint : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_checkpoint ? " (checkpoint)" : ""));
      fs::copy_file(pristine, database(), fs::copy_options::overwrite_existing);
      // The checkpoint left by the earlier store names the end of the chain. If it stayed, the
      // open could skip the damaged events and the case would prove nothing.
      fs::remove(checkpoint);
      sql(c.sql);
      // The digest is read from the undamaged copy, so the checkpoint itself is right. Cases that
      // alter event 1 must still fail, which means the event a checkpoint names is not passed
      // over.
      if (with_checkpoint) {
        // A checkpoint before the damage: what the open verifies starts above it, and the full
        // verification still finds it.
        store_health::write_checkpoint(checkpoint, {1, [&] {
                                                      auto p = base::sqlite::Connection::open(
                                                          pristine, {.read_only = true});
                                                      return p
                                                          .query_one(
                                                              "SELECT event_sha256 FROM "
                                                              "compute_event WHERE sequence=1")
                                                          .value()[0]
                                                          .text();
                                                    }()});
      }
      EXPECT_EQ(open_error(), c.error);
    }
  }
  // A binding for another installation, well formed and signed.
  fs::copy_file(pristine, database(), fs::copy_options::overwrite_existing);
  fs::remove(checkpoint);
  SignedComputeSubjectBinding binding;
  binding.format = std::string(SUBJECT_BINDING_FORMAT);
  binding.key_id = std::string(AUTHORITY_KEY_ID);
  binding.version = 1;
  binding.payload = ComputeSubjectBinding{.binding_revision = 1,
                                          .installation_subject_sha256 = digest("someone else"),
                                          .issued_unix = T0,
                                          .outstanding_units = 0,
                                          .reciprocity_subject_sha256 = digest("reciprocity")};
  sign(binding);
  // The subject column holds a placeholder that is not corrected later, and the final open still
  // succeeds. What counts is the subject inside the signed document.
  sql("INSERT INTO compute_subject_binding VALUES(1,1,'x',CAST('" +
      canonical_document(binding.to_json()) + "' AS BLOB))");
  EXPECT_EQ(open_error(), E::InvalidSchema);
  // Changing the subject invalidates the old signature, so the binding is signed again. It now
  // names this installation, and its reciprocity subject replaces the fallback to the identity.
  binding.payload.installation_subject_sha256 = subject;
  sign(binding);
  sql("UPDATE compute_subject_binding SET signed_json=CAST('" +
      canonical_document(binding.to_json()) + "' AS BLOB)");
  EXPECT_EQ(open()->reciprocity_subject(), digest("reciprocity"));
}

TEST_F(SubstitutionStoreTest, TheCheckpointSparesTheOpenAndTheFullVerificationFindsOldDamage) {
  {
    auto store = open();
    store->start_authorized_session(session_request({demand("a", 6), demand("b", 4)}), T0);
  }
  const auto tip = store_health::read_checkpoint(store_health::checkpoint_path(database()));
  ASSERT_TRUE(tip);
  // One manifest, two shards and one session start give four events, so the checkpoint stands at
  // the last of them.
  EXPECT_EQ(tip->sequence, 4u);
  // Damage below the checkpoint: the open verifies from the tip and answers; the whole-chain
  // verification finds it and the store then refuses.
  sql("UPDATE compute_event SET payload_json=CAST(replace(CAST(payload_json AS TEXT),'4096',"
      "'4097') AS BLOB) WHERE sequence=1");
  auto store = open();
  const auto fault = store->full_verification()(base::StopEvent{});
  EXPECT_EQ(fault, data_fault(E::Corrupt));
  // The verification returns its finding to the caller, and passing it to the health object is
  // what makes the store refuse further calls.
  store->health()->refuse(*fault);
  // This id belongs to no session and would normally give NotFound. Getting Corrupt shows that the
  // refusal comes before the lookup.
  EXPECT_EQ(error_of([&] { store->status_for_product(digest("x"), WorkProductFamily::Ai); }),
            E::Corrupt);
  // Without a checkpoint the open itself finds it.
  store.reset();
  fs::remove(store_health::checkpoint_path(database()));
  EXPECT_EQ(open_error(), E::Corrupt);
  // A checkpoint that names an event the chain does not hold is a broken chain.
  store_health::write_checkpoint(store_health::checkpoint_path(database()), {9, digest("tip")});
  EXPECT_EQ(open_error(), E::Corrupt);
}

// A process killed anywhere inside a session start leaves the store as before or with the whole
// session, and the chain verifies at the next open.
TEST_F(SubstitutionStoreTest, AKillInsideTheSessionTransactionLeavesTheOldOrTheNewState) {
  const auto request = session_request({demand("a", 6), demand("b", 4)});
  {
    auto store = open();
    // The manifest and shards are accepted beforehand, so the chain holds three events and the
    // start under test adds exactly one.
    store->accept_cost_manifest(request.cost_manifest);
    for (const auto& shard : request.demand_shards) store->accept_demand_shard(shard, T0);
  }
  std::uint64_t stops = 0;
  // Each round kills the child one file change later than the last. The loop ends when a child
  // finishes because it makes fewer than nth changes. The database is not reset between rounds, so
  // once a session has been committed, later children replay the same request.
  for (std::uint64_t nth = 1;; ++nth) {
    base::testing::shed_freed_memory();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The fault is armed after the fork and so exists in the child alone. SIGKILL cannot be
      // caught and runs no destructors, which leaves the files as a sudden process death would.
      base::inject_fs_fault({.operation = base::FsOperation::Change,
                             .nth = nth,
                             .path_contains = std::string(DATABASE_FILE),
                             .action = [](std::string_view) { ::raise(SIGKILL); }});
      try {
        opened(directory())->start_authorized_session(request, T0);
      } catch (...) {
        // A separate exit code keeps an exception in the child from being counted as a kill: the
        // parent asserts a code of zero. _Exit also stops the child from running the fixture
        // teardown it inherited.
        std::_Exit(2);
      }
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      break;
    }
    ++stops;
    // This store lives until the end of the round, so it is closed before the next fork. SQLite
    // connections must not be carried across a fork.
    auto store = open();  // verifies the chain
    const std::int64_t sessions = count("SELECT COUNT(*) FROM compute_session");
    const std::int64_t reserved =
        count("SELECT COUNT(*) FROM compute_demand WHERE state='reserved'");
    const std::int64_t events = count("SELECT COUNT(*) FROM compute_event");
    // The three counts are judged together. A session without its two reservations, or
    // reservations without the event, would be a half-applied transaction even if each count were
    // plausible alone.
    EXPECT_TRUE((sessions == 0 && reserved == 0 && events == 3) ||
                (sessions == 1 && reserved == 2 && events == 4))
        << nth << ": " << sessions << " " << reserved << " " << events;
  }
  // Guards against an empty pass: if the injected fault did not fire, the first child would finish
  // and no interruption would have been tested.
  EXPECT_GT(stops, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM compute_session"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM compute_event"), 4);
}

}  // namespace
}  // namespace vellox_razod_agent::compute_substitution
