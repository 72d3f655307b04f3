// Materialize, record inference and evict on real archives of every kind this build packs, and
// the crash runs of materialize and evict.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/testing/fake_archive_planner.hpp"
#include "vellox/creation/testing/gguf_family_fixture.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"
#include "vellox/library/materialization/internal.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::materialization {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::testing::make_dir;
using base::testing::make_symlink;
using base::testing::names_in;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using errors::IntegrityError;
using errors::VelloxError;

// Turns the outcome of `work` into text that one comparison can check. The type counts too: a
// std::exception that is not an `Error` comes back with the prefix "wrong error: ", so it cannot
// match the expected message. Something thrown outside std::exception passes through.
template <class Error = VelloxError>
std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("wrong error: ") + error.what();
  }
  return "no error";
}

// Runs `work` in a child of its own: the crash harness forks for every stop, and its parent must
// not have started the packers' or restorers' worker threads by then.
bool in_child(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  // Each path of the child ends in _exit. Returning instead would let a second process carry on
  // with the test run, and a normal exit would run the handlers and static destructors inherited
  // from the parent.
  if (child == 0) {
    try {
      work();
    } catch (const std::exception& error) {
      // stderr is unbuffered, so the message is out before _exit, which flushes no stdio buffers.
      std::fprintf(stderr, "child failed: %s\n", error.what());
      ::_exit(1);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  // True only when the child was reaped, ended by itself and returned 0; a child killed by a
  // signal counts as failed.
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Values that repeat, so that the intramodel codec saves enough to keep an envelope.
std::string repeating_floats(std::size_t elements, unsigned seed) {
  std::string data(elements * 4, '\0');
  // Since 7 and 13 share no factor, the values run through 13 steps from 0 to 1.5 and then repeat.
  // With seed 0 they begin 0, 0.875, 0.125, because 7 % 13 is 7 and 14 % 13 is 1. Another seed
  // shifts the cycle.
  for (std::size_t i = 0; i < elements; ++i) {
    const float value = static_cast<float>((i * 7 + seed) % 13) * 0.125f;
    std::memcpy(data.data() + 4 * i, &value, 4);
  }
  return data;
}

// Builds a whole safetensors file with the one tensor "w": the header's length in eight bytes, the
// JSON header, then the data. For 60000 elements the data is 240000 bytes long, which is also the
// end offset that the header names.
std::string safetensors_shard(std::size_t elements, unsigned seed) {
  const std::string data = repeating_floats(elements, seed);
  const std::string header = R"({"w":{"dtype":"F32","shape":[)" + std::to_string(elements) +
                             R"(],"data_offsets":[0,)" + std::to_string(data.size()) + "]}}";
  std::string out;
  // Writes the length with its lowest byte first, as the format requires: a header of 300 bytes
  // gives 44, 1 and then six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
  return out + header + data;
}

// One archive of every kind, packed once (in a child) for the whole suite.
struct Archives {
  // Declared first because the paths below are built from it when the members are initialized in
  // order.
  TempDir dir;
  fs::path envelope = dir / "m.zediduradi.vellox";
  fs::path family = dir / "f.gguffamily.vellox";
  fs::path bundle;
  fs::path mlx = dir / "x.zediduradi-mlx.vellox";
  bool packed = false;

  // The child shares the disk with the parent but not its memory. The archives it writes stay,
  // while anything it assigned to a member would be lost, so the outcome comes back as its exit
  // status and `bundle` is set afterwards in the parent.
  Archives() {
    packed = in_child([&] {
      base::testing::ScopedEnvironment env{{{"VELLOX_ZEDIDURADI_PACK_HELPER", std::nullopt}}};
      const testing::FakeArchivePlanner planner;
      for (const char* folder : {"src", "src/b", "src/mlx", "src/mlx/nested"})
        make_dir(dir / folder);
      const std::string floats = repeating_floats(60000, 0);
      const base::Bytes gguf =
          testing::gguf_file({{"w", 0, 60000, base::Bytes(floats.begin(), floats.end())}});
      write_file(dir / "src/model.gguf", std::string(gguf.begin(), gguf.end()));
      zediduradi_bundle::pack_zediduradi_bundle(dir / "src/model.gguf", envelope, "m", planner);

      const testing::SmallFamily small = testing::write_small_family(dir / "src");
      gguf_family::pack_gguf_family({{"q8_0", small.parent}, {"q5_0", small.q5_0}}, family, "q8_0");
      testing::pack_small_bundle(dir / "src/b");

      const fs::path folder = dir / "src/mlx";
      write_file(folder / "config.json", R"({"model_type":"llama"})");
      write_file(folder / "tokenizer.json", "{}");
      // The two shards take different seeds, so their contents and digests differ and a restore
      // that swapped them would show. The second lies in a subfolder to cover relative paths with
      // more than one part.
      write_file(folder / "model-00001-of-00002.safetensors", safetensors_shard(60000, 1));
      write_file(folder / "nested/model-00002-of-00002.safetensors", safetensors_shard(60000, 2));
      zediduradi_mlx_bundle::pack_zediduradi_mlx_bundle(folder, mlx, "mlxm", planner);
    });
    bundle = dir / "src/b/b.gguffamily.vellox";
  }
};

const Archives& archives() {
  // Built by the first test that asks for it. Every test using the archives asserts `packed`
  // first, so a failed packing stops that test at once, and children forked later find the object
  // already made.
  static const Archives* made = new Archives();  // kept for the whole run
  return *made;
}

// The order of the members matters: `root` is built from `dir`, and `cache` from `root`. The
// budget of 1073741824 bytes is far above what the small archives restore to, so nothing here goes
// over it.
struct Fixture {
  TempDir dir;
  fs::path root = dir / "cache";
  MaterializationCache cache{root, 1 << 30};
};

std::string file_sha(const fs::path& path) { return base::sha256_file(path, base::Links::Refuse); }

// ---- materialize -------------------------------------------------------------------------------

TEST(Materialize, EveryKindRestoresRecordsAndIsReused) {
  ASSERT_TRUE(archives().packed);
  struct Case {
    fs::path archive;
    std::string label;
    std::string kind;
    std::string model_format;
    std::string filename;
    std::size_t files;
  };
  // The two bundles take the label as their name, while the single files carry a GGUF name. The
  // four files of the last case are the config, the tokenizer and the two shards packed from
  // "src/mlx".
  const std::vector<Case> cases = {
      {archives().envelope, "m", "file", "gguf", "model.gguf", 1},
      {archives().family, "q5_0", "file", "gguf", "q5_0.gguf", 1},
      {archives().bundle, "q8_0", "bundle", "gguf", "q8_0", 3},
      {archives().mlx, "mlxm", "bundle", "mlx", "mlxm", 4},
  };
  Fixture f;
  // The cases share one cache, so the budget expected after each is the running sum of what has
  // been restored so far.
  std::int64_t used = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive.filename().string());
    const std::string registry_before =
        fs::exists(f.cache.registry_path()) ? read_file(f.cache.registry_path()) : "";
    const Json result = f.cache.materialize(c.archive, c.label);
    EXPECT_EQ(result.at("reused"), Json(false));
    EXPECT_EQ(result.at("kind"), Json(c.kind));
    EXPECT_EQ(result.at("model_format"), Json(c.model_format));
    EXPECT_EQ(result.at("filename"), Json(c.filename));
    EXPECT_EQ(result.at("archive"), Json(c.archive.string()));
    EXPECT_EQ(result.at("archive_sha256"), Json(file_sha(c.archive)));
    EXPECT_EQ(result.at("id"), Json(detail::entry_id(file_sha(c.archive), c.label)));
    EXPECT_EQ(result.at("lmstudio"), Json());
    EXPECT_EQ(result.at("last_inference"), Json());
    ASSERT_EQ(result.at("files").as_array().size(), c.files);
    std::int64_t total = 0;
    // Sizes and digests are taken again from the files on disk, so the record is held against what
    // was really written and not against itself.
    for (const Json& file : result.at("files").as_array()) {
      const fs::path path(file.at("path").as_string());
      EXPECT_EQ(file.at("sha256"), Json(file_sha(path))) << path;
      EXPECT_EQ(file.at("bytes"), Json(fs::file_size(path))) << path;
      total += *file.at("bytes").to_int64();
    }
    EXPECT_EQ(result.at("bytes"), Json(total));
    used += total;
    // What restored is exactly what the record holds, and the stored record is the result's.
    Json stored = *f.cache.entry_summary(result.at("id").as_string());
    EXPECT_TRUE(MaterializationCache::record_is_intact(stored));
    JsonObject expected_budget{{"bytes", 1 << 30},
                               {"used_bytes", used},
                               {"available_bytes", (1 << 30) - used},
                               {"over_budget", false},
                               {"policy", "warn"}};
    EXPECT_EQ(result.at("budget"), Json(expected_budget));
    // "reused" and "budget" belong to the result alone; without them it must equal the stored
    // record member for member.
    Json stripped = result;
    stripped.as_object().erase("reused");
    stripped.as_object().erase("budget");
    EXPECT_EQ(stripped, stored);
    EXPECT_NE(read_file(f.cache.registry_path()), registry_before);

    // The same bytes under another name give the same entry, reused with only its access time set.
    const fs::path copy = f.dir / ("copy-" + c.archive.filename().string());
    fs::copy_file(c.archive, copy, fs::copy_options::overwrite_existing);
    // The access time is set to 0 here and in the second result below, so the two can be compared
    // whole without depending on the clock. "archive" is compared as well, so the entry must keep
    // the path of the first archive, not that of the copy.
    stored.as_object().insert_or_assign("last_access_unix_seconds", 0);
    const Json again = f.cache.materialize(copy, c.label);
    EXPECT_EQ(again.at("reused"), Json(true));
    Json same = again;
    same.as_object().erase("reused");
    same.as_object().erase("budget");
    same.as_object().insert_or_assign("last_access_unix_seconds", 0);
    EXPECT_EQ(same, stored);
    // Reuse adds no bytes, so the budget has to read exactly as it did after the restore.
    EXPECT_EQ(again.at("budget"), result.at("budget"));
  }
  // Each case was materialized twice, yet only one entry apiece may remain.
  EXPECT_EQ(f.cache.load().at("entries").size(), cases.size());
}

TEST(Materialize, ReportsTheBudgetAndRefusesWhatItCannotTake) {
  ASSERT_TRUE(archives().packed);
  TempDir dir;
  const MaterializationCache cache(dir / "cache", 1000);  // smaller than one model
  const Json result = cache.materialize(archives().envelope, "m");
  const std::int64_t bytes = *result.at("bytes").to_int64();
  // Going over the budget is reported and does not stop the restore. The model's 60000 floats
  // alone take 240000 bytes against a budget of 1000, and "available_bytes" stops at 0 instead of
  // turning negative.
  EXPECT_EQ(result.at("budget"), Json(JsonObject{{"bytes", 1000},
                                                 {"used_bytes", bytes},
                                                 {"available_bytes", 0},
                                                 {"over_budget", true},
                                                 {"policy", "warn"}}));

  const std::string registry = read_file(cache.registry_path());
  EXPECT_EQ(message_of([&] { cache.materialize(archives().envelope, "other"); }),
            "model family contains no member 'other'");
  // The quoting in the message switches to double quotes when the label itself holds a single
  // quote.
  EXPECT_EQ(message_of([&] { cache.materialize(archives().bundle, "it's"); }),
            "model family contains no member \"it's\"");
  make_symlink(archives().envelope, dir / "link.zediduradi.vellox");
  EXPECT_EQ(message_of([&] { cache.materialize(dir / "missing.zediduradi.vellox", "m"); }),
            "model family archive is unsafe: " + (dir / "missing.zediduradi.vellox").string());
  // A folder whose name looks like an archive's: the path exists, so it is the check for a regular
  // file that refuses it.
  make_dir(dir / "folder.zediduradi.vellox");
  EXPECT_EQ(message_of([&] { cache.materialize(dir / "folder.zediduradi.vellox", "m"); }),
            "model family archive is unsafe: " + (dir / "folder.zediduradi.vellox").string());
  // A link is followed to the archive it names, and judged by that archive's own name.
  EXPECT_EQ(cache.materialize(dir / "link.zediduradi.vellox", "m").at("reused"), Json(true));

  // A changed file is not reused; a cancelled restore leaves the registry byte for byte.
  const fs::path restored(result.at("path").as_string());
  // Write permission is added first so that the overwrite works even where the restored file is
  // read-only.
  fs::permissions(restored, fs::perms::owner_write, fs::perm_options::add);
  write_file(restored, "changed");
  const std::string before = read_file(cache.registry_path());
  // This type has no link to std::exception, so EXPECT_THROW shows that what the cancel callback
  // throws reaches the caller as it is, neither wrapped nor turned into a VelloxError.
  struct Stop {};
  EXPECT_THROW(cache.materialize(archives().envelope, "m", {.cancel = [] { throw Stop{}; }}), Stop);
  EXPECT_EQ(read_file(cache.registry_path()), before);
  // Without the cancel the same call restores over the changed file: it is not a reuse, and the
  // digest is the first one again.
  EXPECT_EQ(cache.materialize(archives().envelope, "m").at("reused"), Json(false));
  EXPECT_EQ(file_sha(restored), result.at("sha256").as_string());
  (void)registry;
}

TEST(Materialize, AnotherHolderOfTheLockMakesItBusy) {
  ASSERT_TRUE(archives().packed);
  Fixture f;
  // The holder lives in the same process and comes from the same cache object, so the lock shuts
  // out a second request there too. materialize then fails at once instead of waiting.
  const auto held = f.cache.locked();
  EXPECT_EQ(message_of([&] { f.cache.materialize(archives().envelope, "m"); }),
            "materialization cache is busy");
}

// ---- record_inference --------------------------------------------------------------------------

// A materialized entry given a registration state by hand (the registration itself talks to LM
// Studio), with links in a models root.
struct Registered : Fixture {
  fs::path models = dir / "models";
  Json entry;

  explicit Registered(const fs::path& archive, const std::string& label,
                      const std::string& strategy = "symbolic-link") {
    entry = cache.materialize(archive, label);
    // Brings the result back to the form of a stored record, because save() writes `entry` into
    // the registry as it stands.
    entry.as_object().erase("reused");
    entry.as_object().erase("budget");
    const fs::path repo = models / "pub" / "repo";
    JsonArray paths;
    for (const Json& file : entry.at("files").as_array()) {
      const fs::path link = repo / file.at("filename").as_string();
      // Folders are made for each file because a filename can hold a subfolder: the second shard's
      // link is "nested/model-00002-of-00002.safetensors" below the repo folder.
      fs::create_directories(link.parent_path());
      if (strategy == "symbolic-link") {
        fs::create_symlink(file.at("path").as_string(), link);
      } else {
        fs::create_hard_link(file.at("path").as_string(), link);
      }
      paths.push_back(link.string());
    }
    // A complete registration, verified and ready, from which a test then alters a single member.
    // The paths must lie inside "models_root", since loading the registry refuses one that leaves
    // it.
    entry["lmstudio"] = JsonObject{{"user_repo", "pub/repo"},
                                   {"model_key", "pub/repo"},
                                   {"strategy", strategy},
                                   {"registered_unix_seconds", 1700000000},
                                   {"identifiers", JsonArray{"ident-a", "ident-b"}},
                                   {"registration_paths", std::move(paths)},
                                   {"mapping_verified", true},
                                   {"indexed", true},
                                   {"state", "ready"},
                                   {"models_root", models.string()}};
    save();
  }

  // Puts `entry` back under its id and leaves the other entries alone. A test that edits `entry`
  // has to call this before the cache can see the change.
  void save() {
    Json registry = cache.load();
    registry["entries"][entry.at("id").as_string()] = entry;
    detail::write_json_atomic(cache.registry_path(), registry);
  }
  std::string id() const { return entry.at("id").as_string(); }
};

// A result that passes as it stands. The tests remove or replace single members of it, so a
// refusal can be traced to that one change.
Json check_result() {
  return JsonObject{{"model", "pub/repo"},
                    {"model_instance_id", "pub/repo:1"},
                    {"nonce", "VX-0123456789abcdef"},
                    {"nonce_echoed", true},
                    {"response_sha256", std::string(64, 'c')},
                    {"response_characters", 0},
                    {"stats", JsonObject{{"output_tokens", 3}}},
                    {"verified", true},
                    {"verification_mode", "nonce-echo"},
                    {"verified_unix_seconds", 1700000001},
                    {"seconds", 0.5}};
}

TEST(RecordInference, StoresTheEightMembersOfAPassedCheck) {
  ASSERT_TRUE(archives().packed);
  Registered r(archives().envelope, "m");
  r.entry["lmstudio"]["state"] = "pending-refresh";  // any registration state will do
  r.save();
  const Json evidence = r.cache.record_inference(r.id(), check_result());
  // Of the eleven members handed in, "nonce_echoed", "verification_mode" and "seconds" are not
  // kept.
  EXPECT_EQ(evidence, Json(JsonObject{{"model", "pub/repo"},
                                      {"model_instance_id", "pub/repo:1"},
                                      {"nonce", "VX-0123456789abcdef"},
                                      {"response_sha256", std::string(64, 'c')},
                                      {"response_characters", 0},
                                      {"stats", JsonObject{{"output_tokens", 3}}},
                                      {"verified", true},
                                      {"verified_unix_seconds", 1700000001}}));
  EXPECT_EQ(r.cache.entry_summary(r.id())->at("last_inference"), evidence);

  // Absent members: an empty "stats", the current time.
  Json bare = check_result();
  bare.as_object().erase("stats");
  bare.as_object().erase("verified_unix_seconds");
  // Taken before the call, so the time filled in for the missing member can be bounded from below
  // without a fixed clock.
  const std::int64_t before = detail::unix_seconds();
  const Json second = r.cache.record_inference(r.id(), bare);
  EXPECT_EQ(second.at("stats"), Json::object());
  EXPECT_GE(*second.at("verified_unix_seconds").to_int64(), before);
  EXPECT_EQ(r.cache.entry_summary(r.id())->at("last_inference"), second);
}

TEST(RecordInference, RefusesInOrderAndLeavesTheRegistry) {
  ASSERT_TRUE(archives().packed);
  Registered r(archives().envelope, "m");
  // Replaces one member in a fresh copy, so each malformed case differs from a passing result in
  // that member alone.
  const auto with = [](const char* key, Json value) {
    Json result = check_result();
    result[key] = std::move(value);
    return result;
  };
  // Types are strict here: true is not accepted as a count, nor the number 1 as true. A digest
  // needs 64 characters in lower case, so both 63 characters and upper-case letters are refused.
  const std::vector<std::pair<Json, std::string>> malformed = {
      {with("response_sha256", std::string(64, 'C')), "upper-case digest"},
      {with("response_sha256", std::string(63, 'c')), "short digest"},
      {with("response_characters", true), "boolean count"},
      {with("response_characters", -1), "negative count"},
      {with("verified", 1), "verified 1"},
      {with("model", nullptr), "no model"},
  };
  const std::string registry = read_file(r.cache.registry_path());
  for (const auto& [result, name] : malformed) {
    SCOPED_TRACE(name);
    EXPECT_EQ(message_of([&] { r.cache.record_inference(r.id(), result); }),
              "inference verification evidence is malformed");
  }
  EXPECT_EQ(message_of([&] { r.cache.record_inference(std::string(64, 'e'), check_result()); }),
            "unknown materialization: " + std::string(64, 'e'));
  // Only the registration is taken away; the check result still passes, so the refusal can come
  // from nothing else.
  r.entry["lmstudio"] = nullptr;
  r.save();
  EXPECT_EQ(message_of([&] { r.cache.record_inference(r.id(), check_result()); }),
            "inference verification requires an LM Studio registration");
  // A changed file is reported before the registration or the result is looked at.
  const fs::path file(r.entry.at("path").as_string());
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  write_file(file, "changed");
  // The registration is still null from the step above and the result passed in is null too.
  // Either would be refused for itself, so this message proves that the files are checked first.
  EXPECT_EQ(message_of<IntegrityError>([&] { r.cache.record_inference(r.id(), Json()); }),
            "materialization changed before inference verification");
  (void)registry;
}

TEST(ModelIdentifiers, GathersDistinctSortedTexts) {
  // "b" appears under two keys and is kept once. The number, the empty text, the null, the unknown
  // key "other" and the entry that is no object add nothing, which leaves "a", "b" and the path in
  // sorted order.
  const JsonArray models = {
      JsonObject{{"modelKey", "b"}, {"identifier", "b"}, {"path", 3}},
      JsonObject{{"indexedModelIdentifier", "a"}, {"path", ""}, {"other", "z"}},
      JsonObject{{"path", "pub/repo/m.gguf"}, {"modelKey", nullptr}},
      Json("not an object"),
      JsonObject{},
  };
  EXPECT_EQ(detail::model_identifiers(models),
            (std::vector<std::string>{"a", "b", "pub/repo/m.gguf"}));
  EXPECT_TRUE(detail::model_identifiers({}).empty());
}

// ---- evict -------------------------------------------------------------------------------------

TEST(Evict, FreesTheEntryAndItsLinksAndKeepsTheArchive) {
  ASSERT_TRUE(archives().packed);
  const std::string archive_sha = file_sha(archives().mlx);
  Registered r(archives().mlx, "mlxm");
  // This file lies in "pub", one level above the evicted repo folder. It keeps "pub" from being
  // empty, so clearing emptied folders has to stop there.
  write_file(r.models / "pub/other.txt", "the user's");
  const Json result = r.cache.evict(r.id(), std::set<std::string>{"unrelated"});
  JsonArray removed = r.entry.at("lmstudio").at("registration_paths").as_array();
  EXPECT_EQ(result.at("removed_lmstudio_registrations"), Json(removed));
  EXPECT_EQ(result.at("id"), Json(r.id()));
  EXPECT_EQ(result.at("path"), r.entry.at("path"));
  EXPECT_EQ(result.at("freed_bytes"), r.entry.at("bytes"));
  // Only a lower bound is checked, because the space a file really takes depends on the file
  // system.
  EXPECT_GE(*result.at("freed_allocated_bytes").to_int64(), 4096);
  EXPECT_EQ(result.at("evicted"), Json(true));
  EXPECT_EQ(result.at("archive_preserved"), Json(true));
  // symlink_status does not follow links, so even a dangling link left at the target would count
  // as existing and fail the check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.entry.at("path").as_string())));
  EXPECT_FALSE(fs::exists(r.models / "pub/repo"));                 // emptied folders go
  EXPECT_EQ(read_file(r.models / "pub/other.txt"), "the user's");  // the user's stay
  EXPECT_FALSE(r.cache.entry_summary(r.id()));
  EXPECT_EQ(file_sha(archives().mlx), archive_sha);
  EXPECT_EQ(names_in(fs::path(r.entry.at("path").as_string()).parent_path()),
            std::vector<std::string>{});  // no quarantine left

  // Hard links stay LM Studio's: they are not removed and free no allocated bytes.
  Registered h(archives().envelope, "m", "hard-link");
  // The link in the models root is a second name for the same file, so deleting the cache's name
  // releases no blocks and the count of allocated bytes is 0.
  const Json hard = h.cache.evict(h.id(), std::set<std::string>{});
  EXPECT_EQ(hard.at("freed_allocated_bytes"), Json(0));
  EXPECT_EQ(hard.at("removed_lmstudio_registrations"), Json::array());
  EXPECT_TRUE(fs::is_regular_file(
      h.entry.at("lmstudio").at("registration_paths").as_array()[0].as_string()));

  // An entry never registered needs no loaded set.
  Fixture plain;
  const Json entry = plain.cache.materialize(archives().family, "q8_0");
  EXPECT_EQ(plain.cache.evict(entry.at("id").as_string()).at("evicted"), Json(true));
}

TEST(Evict, RefusesBeforeChangingAnything) {
  ASSERT_TRUE(archives().packed);
  // `change` damages a freshly registered entry before the eviction. `loaded` without a value
  // means that the caller does not know what is loaded, which is refused for a registered model;
  // an empty set means that nothing is loaded.
  struct Case {
    std::string name;
    std::function<void(Registered&)> change;
    std::optional<std::set<std::string>> loaded;
    std::string message;
  };
  const auto first_link = [](Registered& r) {
    return fs::path(r.entry.at("lmstudio").at("registration_paths").as_array()[0].as_string());
  };
  const std::vector<Case> cases = {
      {"no loaded set", [](Registered&) {}, std::nullopt,
       "LM Studio loaded state is required before evicting a registered model"},
      {"unverified mapping",
       [](Registered& r) {
         r.entry["lmstudio"]["mapping_verified"] = false;
         r.save();
       },
       std::set<std::string>{"pub/repo"},
       "LM Studio registration mapping is unverified; refusing to evict"},
      {"model key loaded", [](Registered&) {}, std::set<std::string>{"pub/repo"},
       "cannot evict a model loaded by LM Studio"},
      {"identifier loaded", [](Registered&) {}, std::set<std::string>{"x", "ident-b"},
       "cannot evict a model loaded by LM Studio"},
      {"target replaced by a link",
       [](Registered& r) {
         const fs::path target(r.entry.at("path").as_string());
         fs::rename(target, r.root / "moved");  // inside the cache, so the registry still loads
         make_symlink(r.root / "moved", target);
       },
       std::set<std::string>{}, "materialization target is missing or unsafe"},
      {"target gone", [](Registered& r) { fs::remove_all(r.entry.at("path").as_string()); },
       std::set<std::string>{}, "materialization target is missing or unsafe"},
      {"extra file in the bundle",
       [](Registered& r) { write_file(fs::path(r.entry.at("path").as_string()) / "x", "x"); },
       std::set<std::string>{}, "materialization changed; refusing to evict it"},
      {"link points elsewhere",
       [&](Registered& r) {
         // The new link leads to a file that exists, so the refusal comes from where it points and
         // not from a dangling link.
         fs::remove(first_link(r));
         write_file(r.dir / "elsewhere", "x");
         make_symlink(r.dir / "elsewhere", first_link(r));
       },
       std::set<std::string>{}, "LM Studio registration changed; refusing to evict"},
      {"link replaced by a file",
       [&](Registered& r) {
         fs::remove(first_link(r));
         write_file(first_link(r), "x");
       },
       std::set<std::string>{}, "LM Studio registration changed; refusing to evict"},
      // Loading the registry already refuses a registration path that leaves its models root.
      {"registration folder moved outside",
       [&](Registered& r) {
         // The registered paths keep their spelling, but now lead through a link out of the models
         // root.
         fs::rename(r.models / "pub", r.dir / "outside");
         make_symlink(r.dir / "outside", r.models / "pub");
       },
       std::set<std::string>{}, "materialization cache registry contains an unsafe LM Studio path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own cache and models root, because the change made to one would spoil
    // the next.
    Registered r(archives().mlx, "mlxm");
    c.change(r);
    // Taken after the damage and before the eviction, so the comparison at the end covers only
    // what evict itself did.
    const base::testing::TreeSnapshot before = base::testing::snapshot_tree(r.dir.path());
    // Changed content must be reported as an IntegrityError; the other refusals are caught as
    // VelloxError. With the wrong type the text would gain the "wrong error: " prefix and fail the
    // comparison.
    const std::string message =
        c.message == "materialization changed; refusing to evict it"
            ? message_of<IntegrityError>([&] { r.cache.evict(r.id(), c.loaded); })
            : message_of([&] { r.cache.evict(r.id(), c.loaded); });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(base::testing::snapshot_tree(r.dir.path()), before);
  }
  Fixture f;
  EXPECT_EQ(message_of([&] { f.cache.evict(std::string(64, 'e')); }),
            "unknown materialization: " + std::string(64, 'e'));
}

TEST(Evict, AQuarantineIsPutBackWhileItsRecordExistsAndDeletedOnceNoneDoes) {
  ASSERT_TRUE(archives().packed);
  Fixture f;
  const Json entry = f.cache.materialize(archives().family, "q8_0");
  const fs::path target(entry.at("path").as_string());
  const std::string content = read_file(target);
  // Sets the target aside under the kind of name an eviction uses, in the same folder and with the
  // same suffix. This stands for an eviction that stopped after the rename.
  const fs::path quarantine = base::temporary_name(target.parent_path(), target.filename().string(),
                                                   detail::EVICTING_SUFFIX);
  fs::rename(target, quarantine);
  // A sibling whose name only resembles a quarantine is not one.
  const std::string lookalike = "." + target.filename().string() + ".x.evicting";
  write_file(target.parent_path() / lookalike, "keep");
  // The set-aside file is put back before the entry is looked up, so the record is intact again
  // and the call counts as a reuse. Without that step the target would be missing and the call
  // would have to restore it.
  EXPECT_EQ(f.cache.materialize(archives().family, "q8_0").at("reused"), Json(true));
  EXPECT_EQ(read_file(target), content);
  EXPECT_EQ(names_in(target.parent_path()),
            (std::vector<std::string>{lookalike, target.filename().string()}));

  // The second half repeats the rename but takes the record away, so there is no longer an entry
  // to put the file back for.
  fs::rename(target, quarantine);
  Json registry = f.cache.load();
  registry["entries"].as_object().erase(entry.at("id").as_string());
  detail::write_json_atomic(f.cache.registry_path(), registry);
  // The eviction itself fails because its id is unknown, yet the leftover is deleted on the way,
  // as the listing below shows. Settling therefore comes before the lookup of the id here too.
  EXPECT_EQ(message_of([&] { f.cache.evict(entry.at("id").as_string()); }),
            "unknown materialization: " + entry.at("id").as_string());
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{lookalike});
}

// ---- crash runs --------------------------------------------------------------------------------

// Leftovers that no operation removes and that change nothing: registry temporaries, cleanup
// quarantines and the GGUF restorer's own temporaries (".materializing").
void sweep_inert(const fs::path& folder) {
  // A run stopped early may not have created the folder yet, and the iterator would throw on a
  // missing one.
  if (!fs::exists(folder)) return;
  // Paths are gathered first and removed after the walk, since deleting folders while the
  // recursive iterator stands in them would pull them from under it.
  std::vector<fs::path> doomed;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if ((name.starts_with(".CACHE.json.") && name.ends_with(".tmp")) ||
        name.ends_with(".cleanup") || name.ends_with(".materializing")) {
      doomed.push_back(it->path());
      // A doomed folder is removed with everything in it, so there is no need to walk into it and
      // list its contents as well.
      it.disable_recursion_pending();
    }
  }
  for (const fs::path& path : doomed) fs::remove_all(path);
}

TEST(MaterializeCrash, EveryStopRecoversToTheMaterializedEntry) {
  ASSERT_TRUE(archives().packed);
  TempDir dir;
  const fs::path root = dir / "cache";
  // The digest names the archive's folder in the cache, and together with the label it gives the
  // entry's id. Both are worked out here the same way as in materialize, so the checks need no
  // result from a run that was stopped.
  const std::string digest = file_sha(archives().family);
  const std::string id = detail::entry_id(digest, "q5_0");
  base::testing::CrashScenario scenario{
      .workspace = dir.path(),
      .root = root / digest,  // the registry carries times, so it is checked on its own below
      .setup = [&] { (void)MaterializationCache(root).locked(); },
      .operation = [&] { MaterializationCache(root).materialize(archives().family, "q5_0"); },
      .recover =
          [&] {
            // Staging an interrupted restore left is old enough to clear by the next hour.
            if (fs::exists(root / digest)) {
              // Setting the time two hours back stands in for waiting: a staging folder fresh from
              // the stopped run would still look as if it were in use.
              for (const fs::directory_entry& item : fs::recursive_directory_iterator(root)) {
                if (item.path().filename().string().ends_with(".extracting")) {
                  fs::last_write_time(item.path(),
                                      fs::file_time_type::clock::now() - std::chrono::hours(2));
                }
              }
            }
            // The recovery is simply the same call again. It runs in a child so that the
            // restorer's threads never start in the process that forks for the next stop.
            EXPECT_TRUE(in_child(
                [&] { MaterializationCache(root).materialize(archives().family, "q5_0"); }));
            sweep_inert(root);
          },
      .after_recovery =
          [&](std::uint64_t) {
            // A new cache object reads the registry from disk, so the check sees what a later
            // process would find, and the intact test goes to the files themselves.
            const MaterializationCache cache(root);
            const std::optional<Json> entry = cache.entry_summary(id);
            ASSERT_TRUE(entry);
            EXPECT_TRUE(MaterializationCache::record_is_intact(*entry));
          },
      .stop_at = base::FsOperation::Change,
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  // Guards against a run that passes because it hardly stopped anywhere.
  EXPECT_GT(outcome.points, 3u);
  EXPECT_GT(outcome.power_cuts, 3u);
}

TEST(EvictCrash, EveryStopEndsWithTheEntryWholeOrGone) {
  ASSERT_TRUE(archives().packed);
  // The entry is prepared once, outside the workspace, and copied in for every attempt.
  TempDir prepared;
  // Filled in by the setup of each attempt and read by the operation and the recovery, so it has
  // to live outside all three.
  std::string id;
  TempDir dir;
  const fs::path root = dir / "cache";
  // Built in a child so that the parent starts no restore threads.
  ASSERT_TRUE(in_child([&] {
    Registered r(archives().mlx, "mlxm");
    // Links are copied as links. Following them would put regular files into the models root, and
    // the eviction would refuse those as a changed registration.
    fs::copy(r.dir.path(), prepared.path() / "tree",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The child's variables are gone once it ends, so the folder's path goes to the parent through
    // a file.
    write_file(prepared / "dir", r.dir.path().string());
    fs::remove_all(r.dir.path());  // the child ends without running destructors
  }));
  // This folder no longer exists; its path serves only as the text to look for in the registry and
  // in the links.
  const fs::path original(read_file(prepared / "dir"));
  base::testing::CrashScenario scenario{
      .workspace = dir.path(),
      .root = dir.path(),
      .setup =
          [&] {
            // The registry and the links name the original folder; rewrite them for this one.
            fs::copy(prepared / "tree", dir.path(),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            const std::string text = read_file(dir / "cache/CACHE.json");
            std::string moved;
            // Replaces each occurrence of the old path. With "/old" as the old path and
            // "/old/cache" as the text, the first pass finds it at 0, appends the new path and
            // moves on to 4. The second finds nothing, copies "/cache" and stops, because substr
            // cuts an overlong count at the end of the text.
            for (std::size_t at = 0;;) {
              const std::size_t next = text.find(original.string(), at);
              moved += text.substr(at, next - at);
              if (next == std::string::npos) break;
              moved += dir.path().string();
              at = next + original.string().size();
            }
            write_file(dir / "cache/CACHE.json", moved);
            for (auto it = fs::recursive_directory_iterator(dir / "models");
                 it != fs::recursive_directory_iterator(); ++it) {
              if (!it->is_symlink()) continue;
              const std::string link = fs::read_symlink(it->path()).string();
              fs::remove(it->path());
              // Swaps the leading folder and keeps the rest: a link to "/old/cache/x" becomes the
              // new folder followed by "/cache/x". This relies on the links being absolute and
              // starting with the old path, which is how Registered makes them.
              fs::create_symlink(dir.path().string() + link.substr(original.string().size()),
                                 it->path());
            }
            // Loading also validates the rewritten registry, so a path that was moved wrongly
            // shows up before the crash run. The prepared tree holds a single entry, so the first
            // key is its id.
            const Json registry = MaterializationCache(root).load();
            id = std::string(registry.at("entries").as_object().begin()->key);
          },
      .operation = [&] { MaterializationCache(root).evict(id, std::set<std::string>{}); },
      .recover =
          [&] {
            // Any locked operation settles a quarantine; a second eviction finishes the job.
            try {
              // Two outcomes are right: the eviction completes, or the stopped run had already
              // dropped the record and the id is unknown. A VelloxError with any other text fails
              // the check below.
              MaterializationCache(root).evict(id, std::set<std::string>{});
            } catch (const VelloxError& error) {
              EXPECT_EQ(std::string(error.what()), "unknown materialization: " + id);
            }
            sweep_inert(root);
          },
  };
  const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  EXPECT_GT(outcome.points, 5u);
  // Since the recovery evicts again, no stop may end with the tree as it was before the operation.
  EXPECT_EQ(outcome.ended_old, 0u);
}

}  // namespace
}  // namespace vellox::materialization
