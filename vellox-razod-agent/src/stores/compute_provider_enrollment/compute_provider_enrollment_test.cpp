/*
 * Exercises the enrollment documents and the store that keeps them, from derived ids and strict
 * readers up to a process killed in the middle of a write. Helpers build valid requests that the
 * tests then alter, and error_of turns a thrown failure into a value to compare. The fixture hands
 * out stores on a directory of its own, and since a second open of a live store is refused, a test
 * has to end one store before it opens the next. Enrollments are driven from registered through
 * preparing, verified and eligible to revoked, and a step's receipt names the receipt before it.
 * Later tests damage or replace the database file and expect the next open to refuse it.
 */
#include "vellox-razod-agent/src/stores/compute_provider_enrollment/compute_provider_enrollment.hpp"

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

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/sqlite.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox_razod_agent::compute_provider_enrollment {
namespace {

namespace fs = std::filesystem;
using E = ComputeProviderEnrollmentError;
using State = ComputeProviderEnrollmentState;
using Kind = ComputeProviderEvidenceKind;
using Request = ComputeProviderEnrollmentRequest;
using Transition = ComputeProviderEnrollmentTransitionRequest;
using Receipt = ComputeProviderEnrollmentReceipt;

// Times in the tests are written as offsets from this base, so T0 - 1 reads as a step dated before
// its registration.
constexpr std::uint64_t T0 = 1700000000;

// Turns a readable label into 64 lower-case hex digits, the form the validators demand of every
// digest member. Equal labels give equal digests, so a label works as an identity.
std::string digest(std::string_view label) { return base::sha256_hex(base::as_bytes(label)); }

// Written by testdata/vectors.py with Python's json and hashlib alone.
std::map<std::string, std::string> python_vectors() {
  // The source directory is a string macro joined to the path by literal concatenation, so the
  // test does not depend on the working directory.
  std::ifstream in(VELLOX_SOURCE_DIR
                   "/vellox-razod-agent/src/stores/compute_provider_enrollment/testdata/"
                   "vectors.txt");
  std::map<std::string, std::string> vectors;
  std::string name, value;
  while (in >> name >> value) vectors[name] = value;
  // A file that cannot be opened leaves the map empty and is reported here, before a lookup with
  // at() throws for a missing name.
  EXPECT_EQ(vectors.size(), 7u);
  return vectors;
}

// The defaults form a request that passes every registration rule. Generation, key and device are
// the parameters because the store's answers turn on them; the independent vectors are compared
// with the default request, so changing a label here breaks those comparisons.
Request quarn_request(std::uint64_t generation = 1, std::string_view key = "register key",
                      std::string_view device = "device") {
  return Request{.adapter_namespace = "quarn.localize.compute.capture.v1",
                 .capability_manifest_sha256 = digest("capability"),
                 .consent_generation = generation,
                 .consent_receipt_sha256 = digest("consent"),
                 .device_id_sha256 = digest(device),
                 .format = std::string(REQUEST_FORMAT),
                 .idempotency_key_sha256 = digest(key),
                 .installation_id_sha256 = digest("installation"),
                 .opt_in = true,
                 .product = ComputeProviderProduct::Quarn,
                 .version = 1};
}

// The evidence digest is made from the key as well, so two calls with equal arguments give the
// same request and a different key changes both members.
Transition step(const std::string& enrollment, State target, Kind kind, std::string_view key) {
  return Transition{.enrollment_id = enrollment,
                    .evidence_kind = kind,
                    .evidence_receipt_sha256 = digest(std::string("evidence ") + std::string(key)),
                    .format = std::string(TRANSITION_FORMAT),
                    .idempotency_key_sha256 = digest(key),
                    .target_state = target,
                    .version = 1};
}

// Returns nothing when the call succeeds. Exceptions of other types are not caught, so they fail
// the test instead of passing for an expected error.
template <class F>
std::optional<E> error_of(F&& call) {
  try {
    call();
    return std::nullopt;
  } catch (const ComputeProviderEnrollmentFailure& failure) {
    return failure.error();
  }
}

// The store, or the open's failure thrown as the operations throw theirs.
std::unique_ptr<ComputeProviderEnrollmentStore> opened(const fs::path& directory) {
  // The open reports failure as a value in a variant, while operations throw. Rethrowing it here
  // lets error_of check both in the same way.
  auto result = ComputeProviderEnrollmentStore::open(directory);
  if (const auto* error = std::get_if<E>(&result)) throw ComputeProviderEnrollmentFailure(*error);
  // The store is moved onto the heap so that a test can end its life early with reset() and
  // release the directory.
  return std::make_unique<ComputeProviderEnrollmentStore>(
      std::get<ComputeProviderEnrollmentStore>(std::move(result)));
}

std::string sha256_of(std::string_view bytes) { return base::sha256_hex(base::as_bytes(bytes)); }

// The test framework builds a new fixture for each test, so no test sees another's database or
// lock.
class EnrollmentStoreTest : public ::testing::Test {
 protected:
  // The store lives one level below the temporary directory. That leaves room beside it for
  // copies, links and moved files that are not part of the store.
  fs::path directory() const { return dir_.path() / STORE_DIRECTORY; }
  fs::path database() const { return directory() / DATABASE_FILE; }
  std::unique_ptr<ComputeProviderEnrollmentStore> open() { return opened(directory()); }
  // Runs SQL on the database as something outside the store would, with its guards lifted.
  void tamper(std::string_view sql) {
    auto connection = base::sqlite::Connection::open(database(), {.implicit_transactions = false});
    connection.execute_script(
        "DROP TRIGGER IF EXISTS compute_provider_event_no_update;"
        "DROP TRIGGER IF EXISTS compute_provider_event_no_delete;"
        "DROP TRIGGER IF EXISTS compute_provider_enrollment_no_delete;"
        "DROP TRIGGER IF EXISTS compute_provider_revoked_immutable;"
        "PRAGMA foreign_keys=OFF;");
    connection.execute_script(sql);
  }
  base::testing::TempDir dir_;
};

// Compares ids and receipt bytes with values computed outside this code, which catches a change of
// key order, null handling, length prefix or domain that a round trip through the same code would
// miss.
TEST_F(EnrollmentStoreTest, IdsAndReceiptsMatchAnIndependentWriter) {
  const auto vectors = python_vectors();
  const Request request = quarn_request();
  EXPECT_EQ(sha256_of(canonical_document(request)), vectors.at("request_sha256"));
  EXPECT_EQ(enrollment_id(request), vectors.at("enrollment_id"));
  auto store = open();
  // The time is part of the receipt's hashed members, so T0 here and T0 + 100 below have to be the
  // times the vectors were made with.
  const Receipt registered = store->register_provider(request, T0);
  EXPECT_EQ(registered.receipt_id, vectors.at("registration_receipt_id"));
  EXPECT_EQ(sha256_of(canonical_compute_provider_enrollment_receipt(registered)),
            vectors.at("registration_receipt_sha256"));
  const Transition prepare =
      step(registered.enrollment_id, State::Preparing, Kind::InventoryAndRuntime, "prepare key");
  // step() would hash the label \"evidence prepare key\". The evidence digest enters both the
  // transition id and the receipt id, so it is replaced by the one the vectors use.
  Transition fixed = prepare;
  fixed.evidence_receipt_sha256 = digest("inventory");
  EXPECT_EQ(transition_id(fixed), vectors.at("transition_id"));
  const Receipt preparing = store->transition(fixed, T0 + 100);
  EXPECT_EQ(preparing.receipt_id, vectors.at("preparing_receipt_id"));
  EXPECT_EQ(sha256_of(canonical_compute_provider_enrollment_receipt(preparing)),
            vectors.at("preparing_receipt_sha256"));
  EXPECT_EQ(preparing.previous_receipt_id, registered.receipt_id);
  // The status of an enrollment is its latest receipt, equal in every member to what the
  // transition returned.
  EXPECT_EQ(store->status(registered.enrollment_id), preparing);
}

TEST(EnrollmentDocuments, RequestRulesAndTheirKinds) {
  // Each change is applied to a fresh valid request, so a refusal comes from that change and the
  // first row proves the starting point is accepted.
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::optional<E> error;
  } cases[] = {
      {"valid", [](Request&) {}, std::nullopt},
      {"other product's namespace, more wrong",
       [](Request& r) {
         // Two rules are broken at once to fix their order: the namespace is checked first, so the
         // answer is UnauthorizedAdapter and not the InvalidRequest that the missing opt-in would
         // give.
         r.adapter_namespace = "ai.personal.compute.capture.v1";
         r.opt_in = false;
       },
       E::UnauthorizedAdapter},
      {"upper-case digest", [](Request& r) { r.device_id_sha256[0] = 'A'; }, E::InvalidRequest},
      {"opt in false", [](Request& r) { r.opt_in = false; }, E::InvalidRequest},
      {"generation 0", [](Request& r) { r.consent_generation = 0; }, E::InvalidRequest},
      {"generation 2^53", [](Request& r) { r.consent_generation = 9007199254740992ull; },
       E::InvalidRequest},
      {"version 2", [](Request& r) { r.version = 2; }, E::InvalidRequest},
      {"format", [](Request& r) { r.format += "x"; }, E::InvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = quarn_request();
    c.change(request);
    EXPECT_EQ(error_of([&] { validate_registration(request); }), c.error);
  }
  // Registered can be entered by registration alone, so it is refused as a target although every
  // other member of this request is valid.
  Transition back = step(digest("e"), State::Registered, Kind::InventoryAndRuntime, "k");
  EXPECT_EQ(error_of([&] { validate_transition_request(back); }), E::InvalidRequest);
  // Any member changes the id, the idempotency key included.
  Request other = quarn_request(1, "another key");
  // Only the idempotency key differs between the two requests, and it is part of the hashed
  // document, so the ids differ.
  EXPECT_NE(enrollment_id(other), enrollment_id(quarn_request()));
  EXPECT_EQ(enrollment_id(quarn_request()), enrollment_id(quarn_request()));
}

TEST(EnrollmentDocuments, ReadersAreStrictAndReceiptsHaveOneText) {
  // The unchanged document has to read back first, otherwise the refusals below could have another
  // cause.
  const base::Json good = quarn_request().to_json();
  EXPECT_EQ(Request::read(good), quarn_request());
  // Each pass breaks the document in one way that a lenient reader might let through.
  for (const char* member : {"extra", "opt_in", "product", "version"}) {
    SCOPED_TRACE(member);
    base::Json changed = good;
    if (std::string_view(member) == "extra") {
      // All listed members are still present and correct. The refusal comes from the count, as the
      // object holds one member more than the reader asked for.
      changed.as_object().insert_or_assign("extra", 1);
    } else if (std::string_view(member) == "opt_in") {
      // The number 1 does not stand in for true.
      changed.as_object().insert_or_assign("opt_in", 1);
    } else if (std::string_view(member) == "product") {
      // Names are matched exactly, and the accepted spelling is \"quarn\" in lower case.
      changed.as_object().insert_or_assign("product", "Quarn");
    } else {
      // The value is parsed from text because 1.0 equals 1 as a number but is not written as an
      // integer, and the reader insists on an integer.
      changed.as_object().insert_or_assign("version", base::parse_json("1.0"));
    }
    EXPECT_FALSE(Request::read(changed));
  }

  base::testing::TempDir dir;
  auto store = opened(dir.path() / "s");
  const Receipt registered = store->register_provider(quarn_request(), T0);
  const std::string bytes = canonical_compute_provider_enrollment_receipt(registered);
  // The canonical text reads back to an equal receipt. The four variants that follow carry nearly
  // the same content in other bytes.
  EXPECT_EQ(parse_receipt(bytes), registered);
  // The text starts with a brace, so this puts one blank behind it: the same JSON value, but not
  // the canonical bytes.
  const std::string spaced = std::string("{ ") + bytes.substr(1);
  // Drops the newline that ends the canonical form.
  const std::string unterminated = bytes.substr(0, bytes.size() - 1);
  std::string reordered = bytes;
  reordered.replace(1, 0, R"("version":1,)");  // a repeated member in front
  std::string nulled = bytes;
  // The null goes directly before \"product\", which is its sorted place, so order is not at
  // fault. The reader takes null as absent, the writer leaves absent members out, and the
  // comparison of bytes then fails.
  nulled.replace(nulled.find(R"("product")"), 0, R"("previous_receipt_id":null,)");
  for (const std::string& text : {spaced, unterminated, reordered, nulled}) {
    EXPECT_EQ(error_of([&] { parse_receipt(text); }), E::Corrupt) << text;
  }
  // Rules of the receipt itself.
  struct Case {
    const char* name;
    std::function<void(Receipt&)> change;
  } cases[] = {
      {"registration with evidence", [](Receipt& r) { r.evidence_kind = Kind::Revocation; }},
      {"preparing without previous",
       [](Receipt& r) {
         // Sequence, kind and evidence are all set as a later receipt needs them, which leaves the
         // missing link to the previous receipt as the broken rule.
         r.state = State::Preparing;
         r.sequence = 1;
         r.evidence_kind = Kind::InventoryAndRuntime;
         r.evidence_receipt_sha256 = digest("x");
       }},
      {"revoked but active", [](Receipt& r) { r.state = State::Revoked; }},
      {"jobs promised", [](Receipt& r) { r.jobs_promised = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receipt changed = registered;
    c.change(changed);
    // The id is derived again after the change, so the receipt is refused for its contents and not
    // for an id that no longer fits.
    changed.receipt_id = derive_receipt_id(changed);
    EXPECT_EQ(error_of([&] { validate_receipt(changed); }), E::Corrupt);
  }
  Receipt forged = registered;
  // A well-formed digest passes validate_receipt. It is the comparison with the derived id that
  // refuses it.
  forged.receipt_id = digest("not derived");
  EXPECT_EQ(error_of([&] { canonical_compute_provider_enrollment_receipt(forged); }), E::Corrupt);
}

TEST_F(EnrollmentStoreTest, RegistrationIsIdempotentAndFollowsConsentGenerations) {
  auto store = open();
  const Receipt first = store->register_provider(quarn_request(), T0);
  // Repeating a request returns the stored receipt with its first time T0; the later T0 + 50 is
  // not recorded.
  EXPECT_EQ(store->register_provider(quarn_request(), T0 + 50), first);
  Request conflicting = quarn_request();
  // The key stays the same while the content differs, which is a conflict and not a repeat.
  conflicting.capability_manifest_sha256 = digest("other capability");
  EXPECT_EQ(error_of([&] { store->register_provider(conflicting, T0); }), E::IdempotencyConflict);
  // A new key does not help while the same device still has a live enrollment.
  EXPECT_EQ(error_of([&] { store->register_provider(quarn_request(1, "second"), T0); }),
            E::ActiveEnrollment);
  // A device without any earlier enrollment cannot begin at generation 2.
  EXPECT_EQ(error_of([&] { store->register_provider(quarn_request(2, "g2", "new device"), T0); }),
            E::InvalidRequest);
  // A key first used by a transition conflicts with a registration.
  const Receipt revoked = store->transition(
      step(first.enrollment_id, State::Revoked, Kind::Revocation, "revoke"), T0 + 10);
  EXPECT_FALSE(revoked.opt_in_active);
  // The registration has sequence 0, so the first transition gets 1 and links back to the
  // registration's receipt.
  EXPECT_EQ(revoked.sequence, 1u);
  EXPECT_EQ(revoked.previous_receipt_id, first.receipt_id);
  // The device is free again and generation 2 would be the next one, so the reused key is what
  // causes the refusal.
  EXPECT_EQ(error_of([&] { store->register_provider(quarn_request(2, "revoke"), T0); }),
            E::IdempotencyConflict);
  // Generation 1 was the last used, so 3 leaves a gap and is refused, while 2 is accepted just
  // below.
  EXPECT_EQ(error_of([&] { store->register_provider(quarn_request(3, "g3"), T0 + 20); }),
            E::InvalidRequest);
  const Receipt renewed = store->register_provider(quarn_request(2, "g2"), T0 + 20);
  EXPECT_NE(renewed.enrollment_id, first.enrollment_id);
  EXPECT_EQ(renewed.consent_generation, 2u);
  // Nothing refused was stored: the history is what the calls above accepted.
  store.reset();
  // The reset has to come first: open() runs before the assignment would destroy the old store,
  // and a second open of a live store fails with AlreadyOpen.
  store = open();
  EXPECT_EQ(store->status(first.enrollment_id), revoked);
  EXPECT_EQ(store->status(renewed.enrollment_id), renewed);
}

TEST_F(EnrollmentStoreTest, TransitionsFollowTheirTableAndTime) {
  auto store = open();
  const std::string id = store->register_provider(quarn_request(), T0).enrollment_id;
  // The rows run in order against one enrollment, so each starts from the state the accepted rows
  // before it left. A refused row must not move that state, or the next accepted row would fail.
  // The rows cover a skipped state, wrong evidence, a time before the registration, a repeated
  // state and steps after revocation; a time equal to the previous one is allowed.
  struct Case {
    State target;
    Kind kind;
    std::uint64_t at;
    std::optional<E> error;
  } cases[] = {
      {State::Verified, Kind::DeviceVerification, T0, E::InvalidTransition},
      {State::Preparing, Kind::DeviceVerification, T0, E::InvalidTransition},
      {State::Preparing, Kind::InventoryAndRuntime, T0 - 1, E::InvalidTransition},
      {State::Preparing, Kind::InventoryAndRuntime, T0, std::nullopt},
      {State::Verified, Kind::DeviceVerification, T0 + 1, std::nullopt},
      {State::Eligible, Kind::EligibilityPolicy, T0 + 2, std::nullopt},
      {State::Eligible, Kind::EligibilityPolicy, T0 + 3, E::InvalidTransition},
      {State::Revoked, Kind::Revocation, T0 + 4, std::nullopt},
      {State::Preparing, Kind::InventoryAndRuntime, T0 + 5, E::InvalidTransition},
      {State::Revoked, Kind::Revocation, T0 + 6, E::InvalidTransition},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(error_of([&] {
                // Each row gets its own key, so no row can be answered as a repeat of an earlier
                // one.
                store->transition(step(id, c.target, c.kind, "k" + std::to_string(n++)), c.at);
              }),
              c.error);
  }
  EXPECT_EQ(store->status(id).state, State::Revoked);
  // Four rows were accepted, for preparing, verified, eligible and revoked, which takes the
  // sequence from 0 to 4.
  EXPECT_EQ(store->status(id).sequence, 4u);
  // Straight from registered to revoked is allowed.
  const std::string other =
      store->register_provider(quarn_request(1, "other", "other device"), T0).enrollment_id;
  EXPECT_EQ(store->transition(step(other, State::Revoked, Kind::Revocation, "r"), T0).state,
            State::Revoked);
  // The id is well formed but unknown, which is told apart from the malformed id below.
  EXPECT_EQ(error_of([&] { store->status(digest("nobody")); }), E::NotFound);
  std::string upper = id;
  // Upper-case hex fails the check of form, so the answer is InvalidRequest and not NotFound.
  upper[0] = 'A';
  EXPECT_EQ(error_of([&] { store->status(upper); }), E::InvalidRequest);
  EXPECT_EQ(error_of([&] {
              store->transition(step(digest("nobody"), State::Revoked, Kind::Revocation, "n"), T0);
            }),
            E::NotFound);
}

TEST_F(EnrollmentStoreTest, TheSnapshotAnswersFromTheLiveOrTheLatestRevokedEnrollment) {
  auto store = open();
  // An empty store gives no snapshot instead of an error.
  EXPECT_FALSE(store->observability_snapshot(ComputeProviderProduct::Quarn));
  const std::string a = store->register_provider(quarn_request(1, "a"), T0).enrollment_id;
  store->transition(step(a, State::Revoked, Kind::Revocation, "ra"), T0 + 1);
  // The second enrollment of the same device uses generation 2, since generation 1 was spent on
  // the revoked one.
  const std::string b = store->register_provider(quarn_request(2, "b"), T0 + 2).enrollment_id;
  store->transition(step(b, State::Revoked, Kind::Revocation, "rb"), T0 + 3);
  // Both enrollments are revoked at this point, so the one revoked last, with generation 2, has to
  // answer.
  auto snapshot = store->observability_snapshot(ComputeProviderProduct::Quarn);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->consent_generation, 2u);
  EXPECT_FALSE(snapshot->opt_in_active);
  const std::string c = store->register_provider(quarn_request(3, "c"), T0 + 4).enrollment_id;
  store->transition(step(c, State::Preparing, Kind::InventoryAndRuntime, "pc"), T0 + 5);
  store->transition(step(c, State::Verified, Kind::DeviceVerification, "vc"), T0 + 6);
  store->transition(step(c, State::Eligible, Kind::EligibilityPolicy, "ec"), T0 + 7);
  // With a live enrollment present, the snapshot moves from the revoked ones to it and shows its
  // latest step.
  snapshot = store->observability_snapshot(ComputeProviderProduct::Quarn);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->state, State::Eligible);
  EXPECT_EQ(snapshot->evidence_kind, Kind::EligibilityPolicy);
  EXPECT_EQ(snapshot->receipt_id, store->status(c).receipt_id);
  // Products are kept apart: enrollments of one do not show up for the other.
  EXPECT_FALSE(store->observability_snapshot(ComputeProviderProduct::Ai));
}

TEST_F(EnrollmentStoreTest, PrivateFilesAndOneProcessAtATime) {
  {
    // The scope ends this store before the checks that follow, which open the same directory
    // again.
    auto store = open();
    EXPECT_EQ(error_of([&] { open(); }), E::AlreadyOpen);
    struct stat status {};
    ASSERT_EQ(::stat(directory().c_str(), &status), 0);
    // The mask strips the file type bits, leaving the permissions: the owner alone may enter the
    // directory and read or write the database.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(database().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
  // Another process holds the lock: refused without waiting.
  EXPECT_TRUE(base::testing::in_other_process([&] {
    auto held = open();
    // The child holds the store while a process of its own tries to open it. If that second open
    // succeeds, the child exits with 1 and the outer expectation fails.
    if (base::testing::in_other_process([&] { open(); })) std::_Exit(1);
  }));
  {
    base::testing::TempDir other;
    fs::create_directory(other.path() / "open");
    // Read and search rights for the group, mode 0750, are already too much for a store directory.
    fs::permissions(other.path() / "open",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(error_of([&] { opened(other.path() / "open"); }), E::UnsafeRoot);
    fs::create_directory(other.path() / "real");
    // The link is a parent of the requested path and not its last part, so the check has to cover
    // the way to the directory too.
    fs::create_directory_symlink(other.path() / "real", other.path() / "link");
    EXPECT_EQ(error_of([&] { opened(other.path() / "link" / "s"); }), E::UnsafeRoot);
  }
  // A second name for the database would let it be reached from outside the private directory.
  fs::create_hard_link(database(), dir_.path() / "second-link");
  EXPECT_EQ(error_of([&] { open(); }), E::UnsafeRoot);
  // Removed before the next check, so that the symbolic link alone explains the refusal that
  // follows.
  fs::remove(dir_.path() / "second-link");
  fs::rename(database(), dir_.path() / "moved.sqlite3");
  fs::create_symlink(dir_.path() / "moved.sqlite3", database());
  EXPECT_EQ(error_of([&] { open(); }), E::UnsafeRoot);
}

TEST_F(EnrollmentStoreTest, AStoredHistoryThatBreaksARuleIsRefusedAtOpen) {
  std::string first_id;
  {
    auto store = open();
    // Builds three events with sequences 0, 1 and 2; the cases below address them by these
    // numbers.
    first_id = store->register_provider(quarn_request(), T0).enrollment_id;
    store->transition(step(first_id, State::Preparing, Kind::InventoryAndRuntime, "p"), T0 + 1);
    store->transition(step(first_id, State::Verified, Kind::DeviceVerification, "v"), T0 + 2);
  }
  const fs::path pristine = dir_.path() / "pristine.sqlite3";
  fs::copy_file(database(), pristine);
  // Each statement breaks one rule that ties the stored data together. Changing sequence 1 to 7
  // keeps the receipt's length but not its hash, deleting event 1 leaves 0 and 2 without their
  // link, and the row claims eligible while the last receipt says verified.
  struct Case {
    const char* name;
    std::string sql;
    E error;
  } cases[] = {
      {"schema version", "UPDATE compute_provider_meta SET schema_version=2", E::UnsupportedSchema},
      {"a receipt byte",
       "UPDATE compute_provider_event SET receipt_json=CAST(replace(CAST(receipt_json AS TEXT),"
       "'\"sequence\":1','\"sequence\":7') AS BLOB) WHERE sequence=1",
       E::Corrupt},
      {"a middle event", "DELETE FROM compute_provider_event WHERE sequence=1", E::Corrupt},
      {"an orphan event",
       "UPDATE compute_provider_event SET enrollment_id='" + digest("gone") + "' WHERE sequence=2",
       E::Corrupt},
      {"the row's state", "UPDATE compute_provider_enrollment SET state='eligible'", E::Corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the undamaged copy, as the harm done by the previous case, dropped
    // triggers included, is still in the file.
    fs::copy_file(pristine, database(), fs::copy_options::overwrite_existing);
    tamper(c.sql);
    EXPECT_EQ(error_of([&] { open(); }), c.error);
  }
  fs::copy_file(pristine, database(), fs::copy_options::overwrite_existing);
  // The copy itself opens and shows the last accepted state, so copying the file is not what the
  // cases above were refused for.
  EXPECT_EQ(open()->status(first_id).state, State::Verified);
  // Only faults of the data itself let start-up attach the store refusing; custody faults do not.
  EXPECT_EQ(data_fault(E::Corrupt),
            (store_health::StoreFault{503, "compute_provider_corrupt_state"}));
  EXPECT_EQ(data_fault(E::UnsupportedSchema),
            (store_health::StoreFault{503, "compute_provider_unsupported_schema"}));
  for (E custody : {E::UnsafeRoot, E::AlreadyOpen, E::Storage}) EXPECT_FALSE(data_fault(custody));
  // A store made from a fault answers reads and writes alike with the error behind that fault,
  // even when the request is valid.
  auto refusing = ComputeProviderEnrollmentStore::refusing(*data_fault(E::Corrupt));
  EXPECT_EQ(error_of([&] { refusing.status(first_id); }), E::Corrupt);
  EXPECT_EQ(error_of([&] { refusing.register_provider(quarn_request(), T0); }), E::Corrupt);
}

// A process killed anywhere inside a registration or a transition leaves the enrollment as it was
// before or as the step made it, and the next open verifies the whole chain.
TEST_F(EnrollmentStoreTest, AKillInsideEachWriteLeavesTheOldOrTheNewHistory) {
  std::optional<Receipt> registered;
  // Runs the operation in a child that kills itself at the nth change to a path containing the
  // database's name. Returns true if the child was killed, and false once the operation finishes
  // with fewer changes than nth, which ends the loops below. With three changes, for example, runs
  // 1 to 3 are killed and run 4 completes.
  const auto killed_at = [&](std::uint64_t nth, const std::function<void()>& operation) {
    base::testing::shed_freed_memory();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Armed before the operation, which opens the store itself, so changes made while opening
      // count as well.
      base::inject_fs_fault({.operation = base::FsOperation::Change,
                             .nth = nth,
                             .path_contains = std::string(DATABASE_FILE),
                             .action = [](std::string_view) { ::raise(SIGKILL); }});
      try {
        operation();
      } catch (...) {
        // An exception must not leave the child's branch, or the child would carry on with the
        // rest of the tests. Exit code 2 fails the parent's expectation.
        std::_Exit(2);
      }
      // _Exit skips destructors and exit handlers, so the child cannot remove the temporary
      // directory the parent still uses.
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << nth;
    return WIFSIGNALED(status);
  };
  open();  // the empty store exists before the first write
  std::uint64_t stops = 0;
  for (std::uint64_t nth = 1;
       killed_at(nth, [&] { open()->register_provider(quarn_request(), T0); }); ++nth, ++stops) {
    // Opening must succeed after every kill; a failure here would throw and fail the test.
    auto store = open();
    const auto answer =
        error_of([&] { registered = store->status(enrollment_id(quarn_request())); });
    EXPECT_TRUE(!answer || *answer == E::NotFound) << nth;
  }
  // Demands at least three kill points, so a fault that never fires cannot make the loop pass
  // unnoticed.
  EXPECT_GT(stops, 2u);
  // The last run was not killed, so the registration is stored now and serves as the old state for
  // the second loop.
  registered = open()->status(enrollment_id(quarn_request()));
  const Transition prepare =
      step(registered->enrollment_id, State::Preparing, Kind::InventoryAndRuntime, "p");
  stops = 0;
  for (std::uint64_t nth = 1; killed_at(nth, [&] { open()->transition(prepare, T0 + 1); });
       ++nth, ++stops) {
    const Receipt now = open()->status(registered->enrollment_id);
    // Either the registration is still the latest receipt or the new one links to it; nothing in
    // between is accepted.
    EXPECT_TRUE(now == *registered || now.previous_receipt_id == registered->receipt_id) << nth;
  }
  EXPECT_GT(stops, 2u);
  const Receipt after = open()->status(registered->enrollment_id);
  EXPECT_EQ(after.state, State::Preparing);
  // Runs after a kill may repeat a step that was already stored. The link to the registration
  // shows that the step was still recorded once.
  EXPECT_EQ(after.previous_receipt_id, registered->receipt_id);
}

}  // namespace
}  // namespace vellox_razod_agent::compute_provider_enrollment
