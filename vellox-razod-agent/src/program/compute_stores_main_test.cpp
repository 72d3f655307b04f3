// The compute-provider enrollment and compute substitution stores in the real agent program: an
// enrollment's receipt chain across a restart, and stores whose data went bad that the owner
// attaches refusing while it starts and serves.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/http_connection.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/sqlite.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/stores/compute_provider_enrollment/compute_provider_enrollment.hpp"
#include "vellox-razod-agent/src/stores/compute_substitution/compute_substitution.hpp"

namespace vellox_razod_agent {
namespace {

namespace fs = std::filesystem;
namespace cpe = compute_provider_enrollment;

// A file that can't be opened reads as an empty string. The empty stderr check is still meaningful
// because start_owner creates that file before launching the program.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Turns a readable label into 64 hex characters that are the same on each run, for fields and
// paths that need a digest.
std::string digest(std::string_view label) { return base::sha256_hex(base::as_bytes(label)); }

class ComputeStoresProgramTest : public ::testing::Test {
 protected:
  // base_ and root_ are built from dir_, so dir_ has to stay declared before them. The shared root
  // is only named here; the fixture doesn't create it.
  ComputeStoresProgramTest() : base_(fs::canonical(dir_.path())), root_(base_ / "shared") {}

  // Port and member session come from the ready line, so both are usable only after a successful
  // start. The tests therefore assert that `ready` is an object before they call control.
  struct Owner {
    std::unique_ptr<base::process::Child> child;
    base::Json ready;
    fs::path err_path;
    std::uint16_t port() const {
      return static_cast<std::uint16_t>(ready.at("port").to_uint64().value());
    }
    std::string session() const { return ready.at("member_session").as_string(); }
  };

  // A quarn owner, started as the desktop app starts it, once its ready line is out.
  Owner start_owner() {
    Owner owner;
    // The counter gives each launch its own file, stderr-1 and then stderr-2, so the output of a
    // restarted owner isn't mixed with that of the first.
    owner.err_path = base_ / ("stderr-" + std::to_string(++launches_));
    const base::UniqueFd err = base::open_file(owner.err_path, O_WRONLY | O_CREAT | O_TRUNC);
    owner.child = std::make_unique<base::process::Child>(base::process::Child::spawn(
        {.argv = {VELLOX_AGENT_PROGRAM, "--shared-root", root_.string(), "--state-database",
                  (root_ / "state-v1" / "agent-state.db").string(), "--catalog",
                  (base_ / "catalog").string(), "--catalog-publisher", "/bin/true", "--app-version",
                  "1.4.2", "--app-build", "42", "--product-namespace", "quarn",
                  "--disable-observability"},
         .environment = {{"HOME", base_.string()}},
         .stdin_spec = {.kind = base::process::Stream::Pipe},
         .stdout_spec = {.kind = base::process::Stream::Pipe},
         .stderr_spec = {.kind = base::process::Stream::Descriptor, .fd = err.get()},
         .kill_with_parent = true}));
    // A new token of 32 random bytes, 64 hex characters, is written as a line on the program's
    // stdin. control sends the token of the latest launch, so an earlier Owner can't be addressed
    // once another has started.
    token_ = base::hex_encode(base::crypto::random_bytes(32));
    const std::string line = token_ + "\n";
    EXPECT_EQ(::write(owner.child->stdin_pipe().get(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    const auto ready =
        base::testing::read_line(owner.child->stdout_pipe().get(), std::chrono::seconds(15));
    // ASSERT macros can't be used in a function that returns a value, so a missing ready line is
    // recorded with the program's stderr and the caller gets an Owner without `ready` filled in.
    if (!ready) {
      ADD_FAILURE() << "no ready line: " << read_text(owner.err_path);
      return owner;
    }
    owner.ready = base::parse_json(*ready);
    return owner;
  }

  std::pair<int, std::string> control(const Owner& owner, std::string_view method,
                                      std::string_view path, std::string_view body = {}) {
    // Opens a new connection for each call and returns status and body together, so a test can
    // compare both with one pair.
    base::http_connection::Connection connection("127.0.0.1", owner.port(), 10);
    base::http_connection::Headers headers = {{"X-Vellox-Razod-Session", token_},
                                              {"X-Vellox-Product", "quarn"},
                                              {"X-Vellox-Member-Session", owner.session()}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    connection.send(method, path, headers, body);
    connection.read_head();
    std::string reply;
    // Joins lines until an empty piece arrives. Line ends are kept, which is why the expected
    // bodies in the tests finish with a newline.
    for (std::string piece; !(piece = connection.read_line(1 << 20)).empty();) reply += piece;
    return {connection.status(), reply};
  }

  // Releases the owner's own lease; it then leaves on its own.
  void stop(Owner& owner) {
    EXPECT_EQ(control(owner, "POST", "/razod/v2/products/release",
                      "{\"format\":\"vellox-razod-product-release\",\"product\":\"quarn\","
                      "\"version\":1}\n")
                  .first,
              200);
    // The exit is awaited before anything else happens, so a later launch or a direct look at the
    // databases doesn't overlap with this process. A failed ASSERT here leaves stop but not the
    // calling test.
    const auto status = owner.child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << read_text(owner.err_path);
  }

  // Sorted keys and a single closing newline give the same bytes for the same request, in whatever
  // order its fields were added.
  static std::string canonical(const base::Json& value) {
    return base::write_json(value, {.sort_keys = true}) + "\n";
  }

  // The idempotency key is derived from the target state and the evidence digest from its kind.
  // Steps to different states thus carry different keys, while repeating a step would repeat its
  // key.
  cpe::ComputeProviderEnrollmentTransitionRequest step(const std::string& id,
                                                       cpe::ComputeProviderEnrollmentState target,
                                                       cpe::ComputeProviderEvidenceKind kind) {
    return {.enrollment_id = id,
            .evidence_kind = kind,
            .evidence_receipt_sha256 = digest(std::string(cpe::name(kind))),
            .format = std::string(cpe::TRANSITION_FORMAT),
            .idempotency_key_sha256 = digest("step " + std::string(cpe::name(target))),
            .target_state = target,
            .version = 1};
  }

  fs::path enrollment_database() const { return root_ / cpe::STORE_DIRECTORY / cpe::DATABASE_FILE; }

  base::testing::TempDir dir_;
  fs::path base_;
  fs::path root_;
  std::string token_;
  int launches_ = 0;
};

// Each filler digest repeats a different hex digit, so no two of these fields hold the same value.
// The second test sends this same request again after the restart.
const cpe::ComputeProviderEnrollmentRequest REQUEST{
    .adapter_namespace = "quarn.localize.compute.capture.v1",
    .capability_manifest_sha256 = std::string(64, 'c'),
    .consent_generation = 1,
    .consent_receipt_sha256 = std::string(64, 'd'),
    .device_id_sha256 = std::string(64, 'e'),
    .format = std::string(cpe::REQUEST_FORMAT),
    .idempotency_key_sha256 = std::string(64, 'f'),
    .installation_id_sha256 = std::string(64, '0'),
    .opt_in = true,
    .product = cpe::ComputeProviderProduct::Quarn,
    .version = 1};

TEST_F(ComputeStoresProgramTest, AnEnrollmentRegistersAndMovesAcrossARestartWithItsReceiptChain) {
  using State = cpe::ComputeProviderEnrollmentState;
  using Kind = cpe::ComputeProviderEvidenceKind;
  Owner first = start_owner();
  ASSERT_TRUE(first.ready.is_object());
  const auto registered = control(first, "POST", "/razod/v2/compute-provider/enrollments",
                                  canonical(REQUEST.to_json()));
  ASSERT_EQ(registered.first, 201) << registered.second;
  const cpe::ComputeProviderEnrollmentReceipt receipt = cpe::parse_receipt(registered.second);
  // Registration has sequence 0 and this step takes 1. The refused step that follows takes no
  // number, so the Verified step after the restart gets 2.
  const auto prepared = control(
      first, "POST", "/razod/v2/compute-provider/enrollments/transitions",
      canonical(
          step(receipt.enrollment_id, State::Preparing, Kind::InventoryAndRuntime).to_json()));
  ASSERT_EQ(prepared.first, 200) << prepared.second;
  // A refused step changes nothing.
  EXPECT_EQ(
      control(first, "POST", "/razod/v2/compute-provider/enrollments/transitions",
              canonical(
                  step(receipt.enrollment_id, State::Eligible, Kind::EligibilityPolicy).to_json())),
      std::make_pair(409, std::string("{\"error\":\"compute_provider_invalid_transition\"}\n")));
  // The owner must have exited before the next start, so that what the second one answers has to
  // come from the stored data.
  stop(first);
  // The store lives in the shared root, private; the substitution store beside it.
  EXPECT_EQ(fs::status(root_ / cpe::STORE_DIRECTORY).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(root_ / compute_substitution::STORE_DIRECTORY /
                         compute_substitution::DATABASE_FILE));

  Owner second = start_owner();
  ASSERT_TRUE(second.ready.is_object());
  const auto status =
      control(second, "GET", "/razod/v2/compute-provider/enrollments/" + receipt.enrollment_id);
  // The whole body must equal the receipt of the Preparing step, which shows that it survived the
  // restart and that the refused Eligible step didn't replace it.
  EXPECT_EQ(status, std::make_pair(200, prepared.second));
  const auto verified = control(
      second, "POST", "/razod/v2/compute-provider/enrollments/transitions",
      canonical(step(receipt.enrollment_id, State::Verified, Kind::DeviceVerification).to_json()));
  ASSERT_EQ(verified.first, 200) << verified.second;
  const auto chain = cpe::parse_receipt(verified.second);
  // The new receipt names the Preparing receipt as its predecessor and keeps the registration time
  // of the first one, so the chain runs unbroken through both processes.
  EXPECT_EQ(chain.sequence, 2u);
  EXPECT_EQ(chain.previous_receipt_id, cpe::parse_receipt(prepared.second).receipt_id);
  EXPECT_EQ(chain.registered_unix, receipt.registered_unix);
  // The substitution routes answer from the store: the quarn product does not see it.
  EXPECT_EQ(control(second, "GET", "/razod/v2/community-compute/sessions/" + digest("s")),
            std::make_pair(404, std::string("{\"error\":\"compute_substitution_not_found\"}\n")));
  stop(second);
  // Empty stderr means that no store was reported as refusing, in contrast to the two lines
  // expected in the next test.
  EXPECT_EQ(read_text(second.err_path), "");
}

TEST_F(ComputeStoresProgramTest, StoresWhoseDataWentBadAreAttachedRefusingAndTheOwnerServes) {
  Owner first = start_owner();
  ASSERT_TRUE(first.ready.is_object());
  const auto registered = control(first, "POST", "/razod/v2/compute-provider/enrollments",
                                  canonical(REQUEST.to_json()));
  ASSERT_EQ(registered.first, 201);
  const std::string id = cpe::parse_receipt(registered.second).enrollment_id;
  // The databases are edited below only after the owner has exited, so the damage is met at its
  // next start.
  stop(first);
  {
    // One byte of the stored receipt flipped, as a failing disk would; and a substitution store
    // written by a newer schema.
    auto db =
        base::sqlite::Connection::open(enrollment_database(), {.implicit_transactions = false});
    // The trigger is dropped first because it guards the event rows against updates. Changing 0 to
    // 1 keeps the receipt well-formed JSON of the same length, so a check of syntax or size alone
    // wouldn't notice. The casts allow a text replace on a blob column.
    db.execute_script(
        "DROP TRIGGER compute_provider_event_no_update;"
        "UPDATE compute_provider_event SET receipt_json=CAST(replace(CAST(receipt_json AS TEXT),"
        "'\"sequence\":0','\"sequence\":1') AS BLOB);");
    auto substitution = base::sqlite::Connection::open(
        root_ / compute_substitution::STORE_DIRECTORY / compute_substitution::DATABASE_FILE,
        {.implicit_transactions = false});
    substitution.execute_script("UPDATE compute_meta SET schema_version=2;");
  }
  // Opens the database read-only so that looking at the receipts doesn't alter them; it is called
  // before the restart and after the final stop.
  const auto stored_receipts = [&] {
    auto db = base::sqlite::Connection::open(enrollment_database(), {.read_only = true});
    std::string all;
    for (const auto& row :
         db.query("SELECT CAST(receipt_json AS TEXT) FROM compute_provider_event"))
      all += row[0].text();
    return all;
  };
  const std::string before = stored_receipts();
  Owner second = start_owner();
  // A ready line must still arrive: damaged stores don't keep the owner from starting.
  ASSERT_TRUE(second.ready.is_object()) << read_text(second.err_path);
  EXPECT_EQ(control(second, "GET", "/razod/v2/compute-provider/enrollments/" + id),
            std::make_pair(503, std::string("{\"error\":\"compute_provider_corrupt_state\"}\n")));
  // Writes are refused like reads, even for a request identical to the one registered before the
  // damage.
  EXPECT_EQ(control(second, "POST", "/razod/v2/compute-provider/enrollments",
                    canonical(REQUEST.to_json()))
                .first,
            503);
  // A route outside the two damaged stores still answers normally.
  EXPECT_EQ(control(second, "GET", "/razod/v2/network").first, 200);
  stop(second);
  // The comparison is exact, so the order of the two lines counts and any further output fails the
  // test.
  EXPECT_EQ(
      read_text(second.err_path),
      "store_refusing store=compute_substitution kind=compute_substitution_corrupt\n"
      "store_refusing store=compute_provider_enrollment kind=compute_provider_corrupt_state\n");
  // Nothing was repaired.
  EXPECT_EQ(stored_receipts(), before);
}

}  // namespace
}  // namespace vellox_razod_agent
