/*
 * Exercises local archive creation end to end: builds small source trees, runs
 * create_local_archive against a planner, then checks the summary, the manifest and the planner's
 * recorded requests, and in several tests restores the archive and compares it with the source.
 * Most tests use an in-process fake planner, in either plain batch or family session mode; one
 * talks to a loopback server over TLS. Failure tests check that a refused or interrupted run
 * leaves the output path as it was. The digest test pins exact archive bytes, so its inputs,
 * recipes and session names must be reproducible from run to run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/local_executor/internal.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/creation/testing/fake_archive_planner.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"
#include "vellox/testing/fake_planner.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::make_dir;
using base::testing::TempDir;
using base::testing::write_file;
using testing::StrEq;
using testing::ThrowsMessage;
using vellox::errors::IntegrityError;
using vellox::errors::VelloxError;
using vellox::local_executor::create_local_archive;
using vellox::local_executor::CreateOptions;
using vellox::local_executor::detail::Schedule;
using namespace vellox::planning;

// A SafeTensors file of one tensor "w" (F16 unless said) whose bytes are `data`.
void write_safetensors(const fs::path& path, const std::string& data, const char* dtype = "F16") {
  // The shape counts elements, not bytes: 200000 bytes of F16 give [100000], while 70000 bytes of
  // an F8 type give [70000]. Data of a two-byte type therefore needs an even length.
  const std::size_t width = std::string_view(dtype).starts_with("F8") ? 1 : 2;
  // Trailing spaces are legal after JSON and bring the header to a multiple of 8 bytes. For 200000
  // bytes of F16 the text is already 64 bytes long, so nothing is added.
  std::string header = std::string("{\"w\":{\"dtype\":\"") + dtype + "\",\"shape\":[" +
                       std::to_string(data.size() / width) + "],\"data_offsets\":[0," +
                       std::to_string(data.size()) + "]}}";
  while (header.size() % 8 != 0) header += ' ';
  // The format starts with the header length as 8 little-endian bytes, so this must be computed
  // after the padding. A 64-byte header gives 64 followed by seven zero bytes, and the whole file
  // is 8 + 64 + 200000 = 200072 bytes.
  std::string file(8, '\0');
  for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
  write_file(path, file + header + data);
}

// Pseudo-random bytes that deflate cannot shrink much, so that a delta against a near copy wins.
std::string noise(std::size_t size, unsigned seed) {
  // The bytes depend on the seed alone, so calling again with the same seed rebuilds the same
  // content, and a shorter call gives a prefix of a longer one. Changing this generator changes
  // the recorded digests further down.
  std::string out(size, '\0');
  // A xorshift state of zero would stay zero and yield a run of null bytes; the added 1 keeps seed
  // 0 away from that.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

Json manifest_of(const fs::path& archive) {
  return vellox::format::read_manifest(base::ZipReader(archive));
}

// Restores the archived folder `root` and compares every file with its source.
void expect_restores(const fs::path& archive, const fs::path& source, const fs::path& scratch) {
  // Verification comes first, so a damaged archive is reported as such and not just as a file
  // mismatch. The walk then follows the source tree, directories included, which is how an empty
  // folder is checked too.
  EXPECT_EQ(vellox::runtime_restore::verify_archive(archive).at("valid"), true);
  const fs::path restored = scratch / "restored";
  vellox::runtime_restore::restore_archive_subtree(archive, restored, source.filename().string());
  for (const auto& item : fs::recursive_directory_iterator(source)) {
    const fs::path copy = restored / fs::relative(item.path(), source);
    // A fatal assertion returns from this helper only; the calling test carries on after it.
    ASSERT_TRUE(fs::exists(copy)) << copy;
    if (item.is_regular_file()) {
      EXPECT_EQ(base::testing::read_file(copy), base::testing::read_file(item.path())) << copy;
    }
  }
}

// Shared source tree for the tests below: one empty folder, two nearly equal tensors and two
// identical text files, so that a single run meets differences, duplicates and a directory without
// content.
class CreateLocalArchive : public testing::Test {
 protected:
  void SetUp() override {
    model = dir.path() / "model";
    make_dir(model);
    make_dir(model / "empty");
    write_safetensors(model / "a.safetensors", noise(200000, 1));
    // Regenerated from the same seed, then changed in two bits. Offsets 1000 and 150000 lie in the
    // first and third 65536-byte stretches of the tensor, so the other stretches stay equal to
    // those of a.safetensors and the changed ones differ from it by a single bit.
    std::string near = noise(200000, 1);
    near[1000] ^= 1;
    near[150000] ^= 4;
    write_safetensors(model / "b.safetensors", near);
    write_file(model / "notes.txt", std::string(100000, 'n'));
    write_file(model / "same.txt", std::string(100000, 'n'));
    // The "out" folder is not made here, so a successful run has to create the parent directory
    // itself.
    output = dir.path() / "out" / "model.vellox";
  }

  std::vector<fs::path> inputs() const { return {model}; }

  TempDir dir;
  fs::path model;
  fs::path output;
};

TEST_F(CreateLocalArchive, PlainBatchesMeasureCommitAndRestoreByteExact) {
  vellox::testing::FakeArchivePlanner planner(false);
  std::vector<std::uint64_t> progress;
  // The callback receives running totals, not increments: the values must never fall, and the last
  // one must equal the full raw size, content found to be duplicate included.
  const Json summary = create_local_archive(
      inputs(), output, planner,
      {.chunk_size = 65536, .progress_callback = [&](std::uint64_t n) { progress.push_back(n); }});

  EXPECT_EQ(summary.at("archive"), fs::canonical(output).string());
  EXPECT_EQ(summary.at("kind"), "checkpoint");
  EXPECT_EQ(summary.at("files"), 4);
  // The model folder itself counts along with "empty".
  EXPECT_EQ(summary.at("directories"), 2);
  const Json manifest = manifest_of(output);
  const std::int64_t raw_bytes = *manifest.at("totals").at("raw_bytes").to_int64();
  EXPECT_EQ(*summary.at("raw_bytes").to_int64(), raw_bytes);
  EXPECT_LT(*summary.at("unique_raw_bytes").to_int64(), raw_bytes);  // same.txt repeats notes.txt
  EXPECT_EQ(summary.at("transcripts"), 3);  // one batch per file holding new chunks
  // Each of the three batches costs one discovery and one commit, so 3 x 2 = 6.
  EXPECT_EQ(summary.at("planner_requests"), 6);
  EXPECT_EQ(summary.at("family_sessions"), 0);
  EXPECT_GT(*summary.at("delta_chunks").to_int64(), 0);  // b's tensor spans against a's
  // The plain fake planner's chosen differences are all xor, so that one counter must account for
  // every delta chunk.
  EXPECT_EQ(summary.at("delta_transforms").at("xor"), summary.at("delta_chunks"));
  EXPECT_EQ(manifest.at("protected_runtime").at("version"), 2);
  // In version 2 the key is absent altogether, not present with an empty list.
  EXPECT_EQ(manifest.at("protected_runtime").find("family_sessions"), nullptr);
  EXPECT_EQ(manifest.at("features").at("tensor_index"), true);
  EXPECT_EQ(progress.back(), static_cast<std::uint64_t>(raw_bytes));
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // Only the owner may read or write the finished archive.
  EXPECT_EQ(base::testing::mode_of(output) & 0777, 0600u);
  // The archive must be the sole entry, which shows that no temporary file was left beside it.
  EXPECT_EQ(base::testing::names_in(output.parent_path()),
            std::vector<std::string>{"model.vellox"});
  EXPECT_EQ(planner.requests.front().substr(0, 16), "discover session");

  // Relations name earlier targets, with the base's depth; nothing else leaves the machine.
  bool related = false;
  for (const DiscoveryTarget& target : planner.discovered) {
    EXPECT_EQ(target.target_id.size(), 31u);
    for (const DiscoveryRelation& relation : target.relations) {
      related = true;
      EXPECT_EQ(relation.relation_id.substr(0, 9), "relation_");
      EXPECT_EQ(relation.base_depth, 0);
    }
  }
  // Without this flag the loops above would pass even if no target carried a relation.
  EXPECT_TRUE(related);
  expect_restores(output, model, dir.path());
}

TEST_F(CreateLocalArchive, AFamilySessionCommitsPagesAndClosesWithItsCounters) {
  vellox::testing::FakeArchivePlanner planner(true);
  const Json summary = create_local_archive(inputs(), output, planner, {.chunk_size = 65536});
  const Json manifest = manifest_of(output);
  const Json& runtime = manifest.at("protected_runtime");
  EXPECT_EQ(runtime.at("version"), 3);
  EXPECT_TRUE(runtime.at("transcripts").as_array().empty());
  // Fatal because the lines below rely on a session having been recorded; version 3 moves the
  // record from the transcripts list into this one.
  ASSERT_EQ(runtime.at("family_sessions").as_array().size(), 1u);
  EXPECT_EQ(runtime.at("policy_versions"), Json(base::JsonArray{Json("family_policy_abcdefgh")}));
  // One page per file with new chunks, chained by their commit digests.
  ASSERT_GE(planner.requests.size(), 3u);
  // The first page has no predecessor and shows "-" in its place. The fake planner's page digests
  // count up from hex64(100), so page 1 must quote hex64(100), the digest given to page 0.
  EXPECT_EQ(planner.requests[0], "open balanced");
  EXPECT_EQ(planner.requests[1].substr(0, 9), "page 0 - ");
  EXPECT_EQ(planner.requests[2].substr(0, 7 + 64), "page 1 " + vellox::testing::hex64(100));
  // The opening and closing requests are not pages. With the fixture's three files holding new
  // chunks this gives 3 pages, and the close must quote the last digest, hex64(100 + 3 - 1) =
  // hex64(102).
  const std::int64_t pages = static_cast<std::int64_t>(planner.requests.size()) - 2;
  EXPECT_EQ(summary.at("planner_requests"), pages + 2);
  // The prefix length of 8 covers "close ", a single digit and a space, so this comparison holds
  // for up to nine pages.
  EXPECT_EQ(planner.requests.back().substr(0, 8 + 64),
            "close " + std::to_string(pages) + " " + vellox::testing::hex64(100 + pages - 1));
  EXPECT_GT(*summary.at("delta_chunks").to_int64(), 0);
  EXPECT_EQ(base::testing::names_in(output.parent_path()),
            std::vector<std::string>{"model.vellox"});
  expect_restores(output, model, dir.path());
}

TEST_F(CreateLocalArchive, RefusesBadRequestsAndLeavesNothingBehind) {
  vellox::testing::FakeArchivePlanner planner(false);
  struct Case {
    const char* name;
    CreateOptions options;
    std::string message;
  };
  // The two sizes lie one byte outside the accepted range at either end. The extensions case
  // passes "kind" before "chunks" and expects them in alphabetical order, with the permitted
  // "extra" left out. The loop variable is a non-const reference so that the options can be moved
  // out of each case.
  for (Case& c : std::vector<Case>{
           {"store profile",
            {.profile = "store"},
            "protected creation does not support profile: store"},
           {"chunk too small",
            {.chunk_size = 65535},
            "chunk size must be between 65536 and 67108864 bytes"},
           {"chunk too large",
            {.chunk_size = 67108865},
            "chunk size must be between 65536 and 67108864 bytes"},
           {"reserved extensions",
            {.manifest_extensions = base::parse_json(R"({"kind":1,"chunks":2,"extra":3})")},
            "manifest extensions replace reserved fields: chunks, kind"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { create_local_archive(inputs(), output, planner, std::move(c.options)); },
                ThrowsMessage<VelloxError>(StrEq(c.message)));
    EXPECT_FALSE(fs::exists(output));
  }
  EXPECT_TRUE(base::testing::names_in(output.parent_path()).empty());

  // An existing output stays unless overwriting is allowed, and also when the run then fails.
  write_file(output, "old");
  EXPECT_THAT([&] { create_local_archive(inputs(), output, planner); },
              ThrowsMessage<VelloxError>(
                  StrEq("output already exists: " + fs::canonical(output).string())));
  // Answers every target with a recipe id that was never measured. The run gets as far as the
  // commit and fails there, after the overwrite was already allowed, which is what the check for
  // "old" below depends on.
  planner.choose = [](const std::vector<TargetMeasurement>& measurements) {
    Ordered<std::string> none;
    for (const TargetMeasurement& target : measurements)
      none.emplace_back(target.target_id, "nothing_measured_here");
    return none;
  };
  EXPECT_THAT(
      [&] { create_local_archive(inputs(), output, planner, {.overwrite = true}); },
      ThrowsMessage<IntegrityError>(StrEq("signed commit did not select a measured recipe")));
  EXPECT_EQ(base::testing::read_file(output), "old");
  EXPECT_EQ(base::testing::names_in(output.parent_path()),
            std::vector<std::string>{"model.vellox"});
}

TEST_F(CreateLocalArchive, ASourceThatChangesWhileItIsReadFailsTheRun) {
  vellox::testing::FakeArchivePlanner planner(true);
  const fs::path single = dir.path() / "single.bin";
  write_file(single, noise(300000, 9));
  // Also captured by reference in the callbacks, so the count stays shared even if the options are
  // copied.
  std::atomic<int> calls = 0;  // recipe workers call the check too
  // The cancellation check runs before every span: its third call grows the file.
  CreateOptions grow{.chunk_size = 65536, .check_cancelled = [&] {
                       // Comparing the result of the atomic increment lets exactly one caller act,
                       // whichever thread it is on. Call 1 precedes the file and call 2 its first
                       // span, so the file grows just before the second span.
                       if (++calls == 3) {
                         std::ofstream(single, std::ios::app) << "more";
                       }
                     }};
  EXPECT_THAT([&] { create_local_archive(std::vector<fs::path>{single}, output, planner, grow); },
              ThrowsMessage<IntegrityError>(
                  StrEq("source grew while archiving: " + fs::canonical(single).string())));
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(base::testing::names_in(output.parent_path()).empty());

  // Changed between measurement and the page commit: the page re-reads every chosen target.
  write_file(single, noise(300000, 9));
  // The count has to restart, since the trigger below is an exact call number.
  calls = 0;
  // 300000 bytes make five spans: four of 65536 and one of 37856. That gives 1 + 5 + 1 + 5 = 12
  // calls before the page's own, the 13th. The replacement has the same length, so only its
  // content can give it away. A change in the number or place of cancellation checks shifts this
  // number.
  CreateOptions change{.chunk_size = 65536, .check_cancelled = [&] {
                         // 1 before the file, 5 before its spans, 1 for the batch, 5 on the
                         // measuring workers; then the page's own check, before its commit.
                         if (++calls == 13) write_file(single, noise(300000, 10));
                       }};
  EXPECT_THAT(
      [&] { create_local_archive(std::vector<fs::path>{single}, output, planner, change); },
      ThrowsMessage<IntegrityError>(StrEq("local source changed after its protected measurement")));
  EXPECT_FALSE(fs::exists(output));
}

// Runs the same overwrite with a stop at successive file system changes. After recovery the output
// folder must match either the state before the run or the state after a complete one.
TEST(CreateLocalArchiveCrash, AStopAtAnyCallLeavesTheOldArchiveOrTheNewOne) {
  TempDir dir;
  const fs::path workspace = dir.path() / "workspace";
  make_dir(workspace);
  const fs::path out = workspace / "out";
  const fs::path output = out / "model.vellox";
  base::testing::CrashScenario scenario{
      .workspace = workspace,
      .root = out,
      .setup =
          [&] {
            make_dir(workspace / "model");
            write_safetensors(workspace / "model" / "w.safetensors", noise(150000, 3));
            write_file(workspace / "model" / "notes.txt", std::string(70000, 'n'));
            make_dir(out);
            write_file(output, "old");
          },
      .operation =
          [&] {
            // Built anew for each run so that no recorded requests carry over. Fixed ids make the
            // new archive the same bytes every time, which the digest test below relies on as
            // well.
            vellox::testing::FakeArchivePlanner planner(true);
            planner.fixed_ids = true;
            create_local_archive(std::vector<fs::path>{workspace / "model"}, output, planner,
                                 {.chunk_size = 65536, .overwrite = true});
          },
      // A killed creation leaves its temporary beside the output; whoever runs creations (the
      // worker's housekeeping) clears such names, which nothing else uses.
      .recover =
          [&] {
            // The leading dot in the prefix keeps model.vellox itself out of the match. The names
            // are collected before the loop starts, so removing entries does not disturb the walk.
            for (const std::string& name : base::testing::names_in(out)) {
              if (name.starts_with(".model.vellox.")) fs::remove(out / name);
            }
          },
      .stop_at = base::FsOperation::Change,
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  EXPECT_THAT(outcome.failures, testing::IsEmpty());
  // Both counts must be above zero, or the stops would have fallen on just one side of the
  // replacement and shown nothing about the other.
  EXPECT_GT(outcome.ended_old, 0u);
  EXPECT_GT(outcome.ended_new, 0u);
}

// The whole road through the real client: TLS to a planner on loopback that signs its answers.
TEST_F(CreateLocalArchive, RunsAFamilySessionThroughThePlannerClientOverTls) {
  class Signer : public InstallationProofSigner {
   public:
    // A constant stands in for a real proof; this test is about the exchange and the planner's
    // signed answers.
    std::string sign(const ProofFields&) const override { return std::string(86, 'S'); }
  };
  constexpr char HOST[] = "planner.vellox.test";
  vellox::testing::FakePlanner server(dir.path(), HOST);
  PlannerKeyTable keys;
  for (const auto& [id, key] : server.key_table()) keys.emplace(id, key);
  // The server must exist first, because its port, CA file and public keys configure the client.
  // The URL keeps the host name and port 443, while connect_to sends the connection to loopback,
  // so the TLS name is still that of HOST.
  const PlannerClient client(
      {.installation_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
       .installation_id_hash = std::string(64, 'a'),
       .signer = std::make_shared<Signer>()},
      {.endpoint = std::string("https://") + HOST + "/v3/plans",
       .timeout_seconds = 5,
       .public_keys = keys,
       .product_service_host = HOST,
       .root_bundle = server.ca_file(),
       .connect_to = {
           {.host = HOST, .port = 443, .to_host = "127.0.0.1", .to_port = server.port()}}});
  const vellox::local_executor::PlannerClientPlanner planner(client);
  const Json summary = create_local_archive(inputs(), output, planner, {.chunk_size = 65536});
  EXPECT_EQ(summary.at("family_sessions"), 1);
  const std::vector<vellox::testing::FakePlannerRequest> requests = server.requests();
  // The summary's own count must agree with what the server actually received.
  EXPECT_EQ(*summary.at("planner_requests").to_int64(), static_cast<std::int64_t>(requests.size()));
  expect_restores(output, model, dir.path());
}

// Offers every direct recipe and every difference transform, so that a batch mixes long and short
// encodings, and names its sessions itself: the archive's bytes then depend on nothing random.
class EveryRecipePlanner final : public vellox::testing::FakeArchivePlanner {
 public:
  // Lets the base class build the challenge and then adds to each target's recipes; the document
  // is returned as the base made it.
  std::pair<Json, VerifiedChallenge> discover(const std::vector<DiscoveryTarget>& targets,
                                              std::string_view profile,
                                              const std::string& session_id) const override {
    auto [document, challenge] = FakeArchivePlanner::discover(targets, profile, session_id);
    for (auto& [target_id, recipes] : challenge.targets) {
      // Holds the number of recipes the base class gave, relations included. It bounds the loop
      // below, which would otherwise walk into the recipes it is adding.
      const std::size_t direct = recipes.size();
      for (const auto& [prefix, opcode, level] :
           {std::tuple{"z_", "xz", 6}, std::tuple{"f_", "deflate", 1}}) {
        recipes.push_back({.recipe_id = prefix + target_id,
                           .opcode = opcode,
                           .level = level,
                           .word_bytes = std::nullopt,
                           .base_target_id = std::nullopt,
                           .dependency_depth = 0});
      }
      // Relies on the base class listing two direct recipes first and relations after them. A
      // target with three recipes gains two direct ones and two for its single relation, seven in
      // all. The id prefixes keep the new recipes distinct from the ones they derive from.
      for (std::size_t i = 2; i < direct; ++i) {
        // A copy, not a reference: push_back may reallocate the vector while the relation's fields
        // are still needed.
        const ChallengeRecipe relation = recipes[i];
        recipes.push_back({.recipe_id = "b" + relation.recipe_id,
                           .opcode = "xor-bitplane-deflate",
                           .level = 9,
                           .word_bytes = std::nullopt,
                           .base_target_id = relation.base_target_id,
                           .dependency_depth = relation.dependency_depth});
        // Subtraction works on words, and 2 bytes is the width of the F16 elements in the tensors
        // of the digest test.
        recipes.push_back({.recipe_id = "u" + relation.recipe_id,
                           .opcode = "subtract-deflate",
                           .level = 6,
                           .word_bytes = 2,
                           .base_target_id = relation.base_target_id,
                           .dependency_depth = relation.dependency_depth});
      }
    }
    return {document, challenge};
  }
  VerifiedCommit commit(const Json& document, const VerifiedChallenge& challenge,
                        const std::vector<TargetMeasurement>& measurements) const override {
    // The session name is replaced with one made from the number of recorded requests. That number
    // grows with each batch, so names differ within a run yet repeat exactly in the next.
    VerifiedCommit commit = FakeArchivePlanner::commit(document, challenge, measurements);
    commit.session_id = "session_" + std::to_string(requests.size());
    return commit;
  }
};

// Archive bytes are what they have always been: the digests below are those of the archives this
// fixture gave before recipes were scheduled one by one and spans read ahead of the batch.
TEST(CreateLocalArchiveBytes, AreThoseOfTheRecordedArchives) {
  TempDir dir;
  const fs::path model = dir.path() / "model";
  make_dir(model);
  make_dir(model / "empty");
  // Two checkpoints of one tensor: the second differs in a few places, so its spans go as
  // differences against the first one's.
  const std::string weights = noise(1 << 20, 21);
  std::string tuned = weights;
  // The step is shorter than a 65536-byte span, so each such stretch of the tensor has at least
  // one changed byte and none is a plain duplicate. There are 26 changes, at 0, 40961 and so on up
  // to 1024025.
  for (std::size_t i = 0; i < tuned.size(); i += 40961) tuned[i] ^= 2;
  write_safetensors(model / "a.safetensors", weights);
  write_safetensors(model / "b.safetensors", tuned);
  // 88 spans, two batches: noise, text, runs and repeats, the last span short.
  std::string mixed;
  for (int i = 0; i < 88; ++i) {
    const std::size_t size = i == 87 ? 12345 : 65536;
    // Tested before the multiple-of-3 case, so i = 27, which fits both, becomes a repeat. The
    // first hit is i = 5, when a full first span is already there to copy.
    if (i % 11 == 5) {
      mixed += mixed.substr(0, size);  // a repeat of the first span
    } else if (i % 3 == 0) {
      mixed += noise(size, 100 + i);
    } else {
      std::string text;
      // The modulus sets how soon the numbers start over: 978 for i = 1, but 66437 from i = 68,
      // more than a span's length. From there on the number is simply the current length, so those
      // text spans come out identical to one another.
      while (text.size() < size)
        text += "layer " + std::to_string(text.size() % (977 * i + 1)) + ";";
      mixed += text.substr(0, size);
    }
  }
  write_file(model / "mixed.bin", mixed);
  write_file(model / "notes.txt", std::string(100000, 'n'));

  struct Case {
    const char* name;
    bool family;
    const char* sha256;
  };
  for (const Case& c : {Case{"plain batches", false,
                             "8092d39c461d547dd33141aa6d2e03545b1cb368aaadae9d9a87337027667b9f"},
                        Case{"family pages", true,
                             "c7f7113c186cf239f7f53f2cf62c7d350449f6b675e2f336a3e1a3d55519e4d5"}}) {
    SCOPED_TRACE(c.name);
    // Lives outside the schedule loop so that the second schedule is compared with the first, and
    // inside the case loop because the two modes send different requests.
    std::vector<std::string> requests;
    // The pools as they run, then one worker with every span read as its turn comes.
    for (const Schedule& schedule : {Schedule{}, Schedule{.workers = 1, .read_ahead = false}}) {
      // The worker count is part of the name because a run without overwrite refuses an existing
      // output.
      const fs::path output = dir.path() / (std::string(c.family ? "family" : "plain") +
                                            std::to_string(schedule.workers) + ".vellox");
      std::unique_ptr<vellox::testing::FakeArchivePlanner> planner;
      if (c.family) {
        planner = std::make_unique<vellox::testing::FakeArchivePlanner>(true);
        planner->fixed_ids = true;
      } else {
        planner = std::make_unique<EveryRecipePlanner>();
      }
      const Json summary = vellox::local_executor::detail::create_local_archive(
          std::vector<fs::path>{model}, output, *planner, {.chunk_size = 65536}, schedule);
      // Both schedules are held to the same digest: neither the number of workers nor reading
      // ahead may affect the order or content of what is written.
      EXPECT_EQ(base::sha256_file_hex(output), c.sha256) << schedule.workers;
      EXPECT_GT(*summary.at("delta_chunks").to_int64(), 0);
      // The same requests in the same order, up to the run's random identifiers.
      std::vector<std::string> kinds;
      for (const std::string& request : planner->requests) {
        // Keeps the word before the first space, so "page 1 ..." becomes "page" and the
        // identifiers after it drop out.
        kinds.push_back(request.substr(0, request.find(' ')));
      }
      if (requests.empty()) {
        requests = kinds;
      } else {
        EXPECT_EQ(kinds, requests);
      }
    }
  }
}

TEST(CreateLocalArchiveDiscovery, AnOpaqueTensorIsDescribedWithoutRankOrElementCount) {
  TempDir dir;
  // One-byte elements, so the header does state one dimension and 70000 elements; the checks below
  // show that neither reaches the planner. The length exceeds one 65536-byte chunk.
  write_safetensors(dir.path() / "f8.safetensors", noise(70000, 5), "F8_E4M3");
  vellox::testing::FakeArchivePlanner planner(false);
  create_local_archive(std::vector<fs::path>{dir.path() / "f8.safetensors"},
                       dir.path() / "f8.vellox", planner, {.chunk_size = 65536});
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(planner.discovered.empty());
  for (const DiscoveryTarget& target : planner.discovered) {
    EXPECT_EQ(target.dtype_bucket, "opaque");
    EXPECT_EQ(target.rank_bucket, "none");
    EXPECT_EQ(target.element_count_bucket, 0);
  }
}

}  // namespace
