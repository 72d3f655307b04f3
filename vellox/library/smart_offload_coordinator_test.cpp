/*
 * Drives the snapshot and the apply function against a real catalog on disk, with an in-memory
 * peer network as the only recovery source, and checks the returned documents, the payload files
 * and the calls the peers saw. The fixture adds two families and then hands every stored payload
 * to the network, so the peers could cover both and only the residency predicate tells them apart.
 * The fixture tests compare payload bytes or call counts from before and after an operation. The
 * last test needs no catalog: it feeds hand-built object states straight to the comparison behind
 * the committed operation records.
 */
#include "vellox/library/smart_offload_coordinator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/library/testing/fake_k2k_storage.hpp"
#include "vellox/testing/archive_builder.hpp"
#include "vellox/testing/lifecycle_fixture.hpp"

namespace vellox::smart_offload_coordinator {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Keeps the order in which the object iterates its members, so comparing the result with a list
// pins the order as well as the set of names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.as_object()) keys.emplace_back(member.key);
  return keys;
}

// Two families of plain checkpoints whose stored bytes the peers hold; only "near" lives on the
// peer network.
class Coordinator : public ::testing::Test {
 protected:
  // Members initialize in declaration order: the catalog root needs the directory, and the binding
  // needs the network, so these lines cannot be reordered freely.
  base::testing::TempDir dir;
  fs::path root = catalog::catalog_root(dir / "cat", {.create = true});
  std::shared_ptr<testing::FakeK2kNetwork> network = std::make_shared<testing::FakeK2kNetwork>();
  std::shared_ptr<const K2kStorage> k2k = testing::fake_k2k_storage(network);
  std::string near, far;
  // Reads `near` through `this` at each call, so it may be set up while the id is still empty.
  // Copies of it stay valid only as long as the fixture does.
  K2kResidency residency = [this](const std::string& family) { return family == near; };

  // Packs two files into an archive, adds it to the catalog and returns the artifact id, which the
  // tests use as the family id. With seeds 1 and 2 the four files ask for patterns 1, 51, 2 and
  // 52, so no two files share a seed.
  std::string add(const std::string& name, unsigned seed, std::size_t size) {
    testing::ArchiveBuilder builder({.kind = "checkpoint"});
    builder.add_file("weights.bin", testing::lifecycle::pattern(size, seed));
    builder.add_file("config.json", testing::lifecycle::pattern(300, seed + 50));
    const fs::path archive = dir / (name + ".vellox");
    builder.write(archive);
    return catalog::catalog_add(root, archive, {.name = name}).at("artifact_id").as_string();
  }

  // The families must be added first, because the loop copies what the catalog has stored by then.
  // The network files each payload under the hash of the bytes read from disk, not under the
  // object id used to find it.
  void SetUp() override {
    near = add("near", 1, 70000);
    far = add("far", 2, 90000);
    for (const std::string& digest : catalog::detail::all_object_ids(root)) {
      const std::string bytes = base::testing::read_file(payload(digest));
      network->hold(base::Bytes(bytes.begin(), bytes.end()));
    }
  }

  fs::path payload(const std::string& digest) {
    return catalog::detail::object_dir(root, digest) / "payload";
  }
  // An absent payload becomes an empty string and its object keeps its key. Comparing two of these
  // maps therefore shows a payload that went missing as well as one whose bytes changed.
  std::map<std::string, std::string> payloads() {
    std::map<std::string, std::string> out;
    for (const std::string& digest : catalog::detail::all_object_ids(root)) {
      out[digest] = fs::exists(payload(digest)) ? base::testing::read_file(payload(digest)) : "";
    }
    return out;
  }
  // Counts what is present now, so the figure falls once payloads are offloaded. Tests that need a
  // family's full size as a target read it before applying anything.
  std::int64_t local_of(const std::string& family) {
    return *smart_offload_catalog::catalog_smart_offload_status(root, family)
                .at("present_payload_bytes")
                .to_int64();
  }
  // The storage pointer is borrowed from the fixture and the checkpoint callback writes through
  // the caller's pointer, so both must outlive the options. Protected storage and the archive
  // provider stay unset.
  ApplyOptions options(std::vector<Json>* checkpoints = nullptr) {
    ApplyOptions o;
    o.k2k_storage = k2k.get();
    o.k2k_residency = residency;
    if (checkpoints != nullptr) {
      o.checkpoint = [checkpoints](const Json& state) { checkpoints->push_back(state); };
    }
    return o;
  }
};

TEST_F(Coordinator, TheSnapshotCreditsThePeerNetworkOnlyWithFamiliesThatLiveThere) {
  // Has the length of a SHA-256 in hex but was never added to the catalog.
  const std::string unknown(64, 'f');
  const Json snapshot = smart_offload_snapshot(
      root, {far, unknown, near, far}, {.k2k_storage = k2k.get(), .k2k_residency = residency});
  const JsonArray& families = snapshot.at("families").as_array();
  // Four ids go in and three entries come out: `far` is given twice and counts once, while the
  // unknown id still gets an entry.
  ASSERT_EQ(families.size(), 3u);
  std::vector<std::string> order;
  for (const Json& family : families) order.push_back(family.at("family_id").as_string());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  const auto entry = [&](const std::string& id) {
    for (const Json& family : families) {
      if (family.at("family_id") == Json(id)) return family;
    }
    return Json(nullptr);
  };
  const std::int64_t local = local_of(near);
  EXPECT_EQ(entry(near).at("source"), Json("k2k"));
  EXPECT_EQ(entry(near).at("sources").at("k2k_removable_bytes"), Json(local));
  EXPECT_EQ(entry(near).at("removable_bytes"), Json(local));
  // The peers hold the bytes of `far` too, so its "none" comes from the residency predicate and
  // not from lacking coverage.
  EXPECT_EQ(entry(far).at("source"), Json("none"));
  EXPECT_EQ(entry(far).at("removable_bytes"), Json(0));
  EXPECT_EQ(entry(far).at("local_bytes"), Json(local_of(far)));
  // An unknown family carries the same members in the same order as any other, so a reader needs
  // no special case for it.
  EXPECT_EQ(keys_of(entry(unknown)),
            (std::vector<std::string>{"family_id", "source", "local_bytes", "offloaded_bytes",
                                      "removable_bytes", "sources"}));
  EXPECT_EQ(snapshot.at("current_offloaded_bytes"), Json(0));
  // The maximum is the size of `near` alone, since `far` adds 0 removable bytes despite its local
  // ones.
  EXPECT_EQ(snapshot.at("maximum_offloaded_bytes"), Json(local));
  EXPECT_EQ(snapshot.at("sources").at("k2k_bytes"), Json(local));
  // Dry runs authorize and abort at once.
  EXPECT_EQ(network->count("authorize"), network->count("abort"));
  EXPECT_EQ(network->count("commit"), 0u);

  // What the storage page takes on every look: sizes only, nothing asked of the peers.
  const std::size_t calls = network->calls.size();
  const Json sizes = smart_offload_snapshot(
      root, {near, far},
      {.k2k_storage = k2k.get(), .k2k_residency = residency, .sizes_only = true});
  // The same families gave a maximum above 0 before. Here 0 means that no source was asked, not
  // that nothing could be offloaded.
  EXPECT_EQ(sizes.at("maximum_offloaded_bytes"), Json(0));
  EXPECT_EQ(network->calls.size(), calls);
}

TEST_F(Coordinator, ATargetIsReachedInWholeFamiliesAndComesBackByteForByte) {
  // Taken before the first offload, as the reference for the byte comparison after the restore.
  const auto before = payloads();
  const std::int64_t local = local_of(near);
  std::vector<Json> checkpoints;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  ApplyOptions offload = options(&checkpoints);
  offload.progress = [&](std::int64_t done, std::int64_t total) {
    progress.emplace_back(done, total);
  };
  // The target equals the size of `near`, which is also the most that can go, so offloading that
  // one family meets it exactly.
  const Json result = apply_smart_offload_target(root, {near, far}, Json(local), offload);
  EXPECT_EQ(result.at("status"), Json("completed"));
  EXPECT_EQ(result.at("target_reached"), Json(true));
  EXPECT_EQ(result.at("actual_offloaded_bytes"), Json(local));
  EXPECT_EQ(result.at("local_intact_on_failure"), Json(false));
  // This list has one entry per family step with the family's total bytes, whereas the committed
  // operations checked next are records of object changes.
  EXPECT_EQ(result.at("operations"),
            Json(JsonArray{Json(JsonObject{
                {"action", Json("offload")}, {"family_id", Json(near)}, {"bytes", Json(local)}})}));
  for (const Json& op : result.at("committed_operations").as_array()) {
    EXPECT_EQ(op.at("action"), Json("offload"));
    EXPECT_EQ(op.at("source"), Json("k2k-verified-coverage-v1"));
    EXPECT_EQ(op.at("remote_reference_retained"), Json(true));
  }
  EXPECT_EQ(progress.front(), std::make_pair(std::int64_t{0}, local));
  EXPECT_EQ(progress.back(), std::make_pair(local, local));
  // One checkpoint comes before any result exists and one carries the final result. Both hold the
  // same starting objects, which is what a later run needs to pass on.
  ASSERT_EQ(checkpoints.size(), 2u);
  EXPECT_TRUE(checkpoints[0].at("result").is_null());
  EXPECT_EQ(checkpoints[1].at("initial_objects"), checkpoints[0].at("initial_objects"));
  EXPECT_EQ(checkpoints[1].at("result"), result);

  // A resumed run against the first run's objects reports the first run's work too.
  ApplyOptions again = options();
  again.initial_objects = checkpoints[0].at("initial_objects");
  const Json resumed = apply_smart_offload_target(root, {far, near, far}, Json(local), again);
  // The disk already meets the target, so this run takes no step of its own. The committed records
  // still match because they come from comparing the first run's starting objects with the current
  // ones.
  EXPECT_EQ(resumed.at("committed_operations"), result.at("committed_operations"));
  EXPECT_EQ(resumed.at("operations"), Json(JsonArray{}));

  // A target of 0 asks for every offloaded byte back, so this run goes the other way and restores
  // `near` from the peers.
  const Json back = apply_smart_offload_target(root, {near, far}, Json(0), options());
  EXPECT_EQ(back.at("status"), Json("completed"));
  EXPECT_EQ(back.at("actual_offloaded_bytes"), Json(0));
  EXPECT_EQ(payloads(), before);
  EXPECT_NO_THROW(catalog::catalog_verify(root, near));
}

TEST_F(Coordinator, RefusedTargetsChangeNothing) {
  // A boolean, a negative number, a string and a fraction are all refused with one message.
  // SmartOffloadIncompleteError would land in the same handler, being a VelloxError, so the text
  // is what tells the two apart.
  for (const Json& bad : {Json(true), Json(-1), Json("10"), Json(1.5)}) {
    try {
      apply_smart_offload_target(root, {near}, bad, options());
      ADD_FAILURE() << "accepted " << base::write_json(bad);
    } catch (const errors::VelloxError& error) {
      EXPECT_STREQ(error.what(), "Smart Offload target is invalid");
    }
  }
  const auto before = payloads();
  std::vector<Json> checkpoints;
  try {
    // One byte above the maximum, the smallest target that must be refused for capacity.
    apply_smart_offload_target(root, {near, far}, Json(local_of(near) + 1), options(&checkpoints));
    ADD_FAILURE() << "accepted a target above the verified maximum";
  } catch (const SmartOffloadIncompleteError& error) {
    const Json& result = error.result();
    EXPECT_EQ(result.at("status"), Json("failed"));
    EXPECT_EQ(result.at("local_intact_on_failure"), Json(true));
    EXPECT_EQ(result.find("maximum_offloaded_bytes"), nullptr);
    EXPECT_EQ(result.at("errors"),
              Json(JsonArray{Json(
                  JsonObject{{"stage", Json("apply")}, {"code", Json("operation_incomplete")}})}));
    // The outer message is general; the specific reason travels as a nested exception.
    try {
      std::rethrow_if_nested(error);
    } catch (const errors::VelloxError& cause) {
      EXPECT_STREQ(cause.what(), "Smart Offload target exceeds verified recovery capacity");
    }
  }
  EXPECT_EQ(payloads(), before);
  // A refused target still writes both the opening and the closing checkpoint.
  EXPECT_EQ(checkpoints.size(), 2u);
  // A target past the integer range is above every maximum, never cut down to one.
  const Json huge(static_cast<unsigned long long>(UINT64_MAX));
  try {
    apply_smart_offload_target(root, {near}, huge, options());
    ADD_FAILURE() << "accepted a target past the integer range";
  } catch (const SmartOffloadIncompleteError& error) {
    // The value is above the signed 64-bit maximum of 9223372036854775807, and the result must
    // echo it unchanged.
    EXPECT_EQ(error.result().at("requested_target_bytes"), huge);
    EXPECT_EQ(error.result().at("status"), Json("failed"));
  }

  // A cancellation before any change reaches the caller as itself.
  struct Stop {};
  ApplyOptions cancelled = options();
  // The thrown type is unrelated to VelloxError, so the expectation below fails if the apply wraps
  // it in an error of its own.
  cancelled.cancel = [] { throw Stop{}; };
  EXPECT_THROW(apply_smart_offload_target(root, {near}, Json(1), cancelled), Stop);
  EXPECT_EQ(payloads(), before);
}

TEST(CoordinatorObjects, TheComparisonRefusesChangedIdentitiesAndMembership) {
  // Builds one object's record in which only presence and receipt vary; the other members stay
  // fixed, so a difference in them is always deliberate.
  const auto state = [](bool present, Json receipt) {
    return Json(JsonObject{{"family_ids", Json(JsonArray{Json("f")})},
                           {"metadata_sha256", Json("m")},
                           {"payload_present", Json(present)},
                           {"receipt_sha256", std::move(receipt)},
                           {"retirement_pending", Json(false)},
                           {"source", Json(nullptr)},
                           {"stored_bytes", Json(10)}});
  };
  // Object `a` starts local without a receipt and `b` starts offloaded with receipt "r", giving
  // each case one object to move in either direction.
  const Json initial(JsonObject{{"a", state(true, Json(nullptr))}, {"b", state(false, Json("r"))}});
  struct Case {
    Json current;
    std::string outcome;
  };
  Json resized = initial;
  resized["a"]["stored_bytes"] = Json(11);
  Json grown = initial;
  grown["c"] = state(true, Json(nullptr));
  Json missing(JsonObject{{"a", state(true, Json(nullptr))}});
  // In the first case presence flips: `a` goes from present to absent, an offload, and `b` comes
  // back, a restore. In the second presence stays and only the receipt moves: null to "q" is a
  // protection, "r" to null a release. A changed size or a lost object breaks identity, while an
  // added object has its own message.
  const std::vector<Case> cases = {
      {Json(JsonObject{{"a", state(false, Json("r"))}, {"b", state(true, Json(nullptr))}}),
       "offload,restore"},
      {Json(JsonObject{{"a", state(true, Json("q"))}, {"b", state(false, Json(nullptr))}}),
       "protection,release"},
      {resized, "Smart Offload object identity changed"},
      {missing, "Smart Offload object identity changed"},
      {grown, "Smart Offload family objects changed"},
  };
  // Folds both endings into one string, either the actions joined by commas in record order or the
  // error text, so one comparison serves every case.
  for (const Case& c : cases) {
    std::string outcome;
    try {
      const Json records = detail::object_operations(initial, c.current);
      for (const Json& op : records.as_array()) {
        outcome += (outcome.empty() ? "" : ",") + op.at("action").as_string();
      }
    } catch (const errors::VelloxError& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

}  // namespace
}  // namespace vellox::smart_offload_coordinator
