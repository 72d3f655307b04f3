/*
 * Exercises family selection, offload states and status totals, and the offload and restore runs
 * for the Hub, protected storage and K2K, against real catalogs in temporary folders. One base
 * fixture builds three small archives whose chunks overlap on purpose; derived fixtures add a fake
 * remote side made of callbacks, which can be told to fail, alter data or swap a file at a chosen
 * moment. The crash tests prepare a catalog in another process, copy it for each attempt, stop a
 * child at successive changing calls, check that objects are still recoverable and then retry. The
 * fakes keep what matters on disk, because memory changed in a child does not come back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/crash.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/huggingface_contract.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/smart_offload_catalog.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using vellox::testing::ArchiveBuilder;
namespace offload = vellox::smart_offload_catalog;
namespace detail = vellox::smart_offload_catalog::detail;
namespace catalog = vellox::catalog;
namespace fs = std::filesystem;
using Source = detail::RecoverySource;

// Runs the work and turns the outcome into text, so one comparison checks both type and message.
// An exception of another type comes back with a "wrong error: " prefix and a missing one as "no
// error", so neither can match an expected message. The requested type is caught first, which also
// accepts types derived from it.
template <class Error>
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

// Makes bytes that depend only on size and seed, so a repeated seed gives the same chunk and hence
// the same object. Unsigned arithmetic wraps by definition, which keeps the sequence the same
// everywhere. The top byte of the state is used because the low bits of such a generator repeat
// after short periods.
base::Bytes pattern(std::size_t size, unsigned seed) {
  base::Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Builds the least a record needs for the family walk. Without a base the relationships object is
// present but empty, which makes the record a root.
Json record(std::string id, std::string name, std::optional<std::string> base = {}) {
  JsonObject relationships;
  if (base) relationships["base_artifact"] = Json(*base);
  return Json(JsonObject{{"id", Json(id)},
                         {"name", Json(std::move(name))},
                         {"relationships", Json(std::move(relationships))}});
}

// Keys the records by their own id; a later record with the same id would replace the earlier one.
catalog::Records table(const std::vector<Json>& records) {
  catalog::Records result;
  for (const Json& r : records) result.insert_or_assign(r.find("id")->as_string(), r);
  return result;
}

// Repeats one character to the length of a hexadecimal SHA-256, so ids sort by that letter and
// stay readable in the tests.
std::string id(char c) { return std::string(64, c); }

TEST(OffloadFamilies, WalkFindsTheRootAndOrdersMembersOrFailsOnABrokenGraph) {
  // a is the root; c and b derive from it (b through c); d and e share a name; f is alone.
  const catalog::Records good =
      table({record(id('a'), "zeta"), record(id('c'), "mid", id('a')),
             record(id('b'), "leaf", id('c')), record(id('e'), "same", id('a')),
             record(id('d'), "same", id('a')), record(id('f'), "other")});
  // The walk goes from b over c to a, so the root is found through a member in between.
  EXPECT_EQ(detail::family_root(good, id('b')), id('a'));
  std::vector<std::string> order;
  for (const Json& r : detail::family_records(good, id('b')))
    order.push_back(r.find("id")->as_string());
  // The root a leads although its name "zeta" would sort last. Then come "leaf" (b) and "mid" (c)
  // by name, and the two records called "same" by id, d before e. The record f has its own root
  // and is absent.
  EXPECT_EQ(order, (std::vector<std::string>{id('a'), id('b'), id('c'), id('d'), id('e')}));

  struct Case {
    std::vector<Json> records;
    std::string message;
  };
  // The graphs are a record based on itself, two records based on each other, and a base that is
  // not in the table. In the third, the broken link belongs to b while the question is about a:
  // the failure shows that the roots of unrelated records are walked too.
  const std::vector<Case> cases = {
      {{record(id('a'), "a", id('a'))}, "catalog family graph contains a cycle"},
      {{record(id('a'), "a", id('b')), record(id('b'), "b", id('a'))},
       "catalog family graph contains a cycle"},
      {{record(id('a'), "a"), record(id('b'), "b", id('9'))},
       "catalog family dependency is unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of<vellox::errors::IntegrityError>(
                  [&] { detail::family_records(table(c.records), id('a')); }),
              c.message);
  }
}

// A catalog of two families. "alpha" (Hub provenance) and "beta" (a member built on alpha,
// without provenance) form one; "gamma" stands alone and shares one object with alpha.
class OffloadCatalog : public ::testing::Test {
 protected:
  // Must stay ahead of root: members are initialised in the order they are declared, and the
  // initialiser of root already uses this folder. It is also destroyed after root, with the files
  // in it.
  base::testing::TempDir dir;
  fs::path root = catalog::catalog_root(dir / "cat", {.create = true});
  std::string alpha, beta, gamma;
  // Digests of the five objects in the catalog, named after who uses them. delta_base is set by
  // build, the other four by SetUp. No file names delta_base as its chunk; it is in the catalog
  // because alpha_only is stored as a delta over it.
  std::string shared_with_gamma, alpha_only, beta_only, delta_base, in_both_members;

  // How the first file's chunk is stored. Both delta choices give the file the same altered bytes,
  // but only "first" puts the unaltered base into the archive as well.
  enum class Delta { none, first, first_as_raw };

  // One file per chunk seed; the same seed is the same object. With a delta, the first file's
  // chunk is a near copy of its seed's bytes, stored as a delta over them or (the same content,
  // other stored bytes) raw.
  fs::path build(const std::string& name, const std::vector<unsigned>& seeds, bool hub,
                 Delta delta = Delta::none, const std::string& file = "",
                 std::uint64_t chunk_size = 65536) {
    ArchiveBuilder builder({.kind = "checkpoint", .profile = "balanced", .chunk_size = chunk_size});
    builder.add_directory("model");
    std::uint64_t raw = 0;
    std::size_t files = 0;
    for (const unsigned seed : seeds) {
      // The size depends on the seed as well, 4001 bytes for seed 1 and 4004 for seed 4, so
      // objects of different seeds also differ in length.
      base::Bytes bytes = pattern(4000 + seed, seed);
      std::string digest;
      if (delta != Delta::none && files == 0) {
        base::Bytes near = bytes;
        // One changed byte makes this a different chunk of the same length, close enough to its
        // base to be worth a delta.
        near[5] ^= 0x11;
        // The base has to be added first, because the delta refers to it by digest. The raw branch
        // leaves the base out, and the restore tests use that archive as one which can no longer
        // supply delta_base.
        if (delta == Delta::first) {
          delta_base = builder.add_chunk(bytes);
          digest = builder.add_chunk(near,
                                     {.codec = "delta", .base = delta_base, .delta_codec = "zstd"});
        } else {
          digest = builder.add_chunk(near);
        }
        // From here on the file's content is the altered copy, so the raw byte count is taken from
        // what the file really holds.
        bytes = near;
      } else {
        digest = builder.add_chunk(bytes);
      }
      // Files are numbered in the order of the seeds, and chunk_of finds them again by that
      // position.
      builder.add_file_from_chunks("model/f" + std::to_string(files++) + ".bin", {digest});
      raw += bytes.size();
    }
    Json manifest = builder.manifest();
    // The extension is what marks a record as recoverable from the Hub. It has to be built after
    // the files have been added, since the file count, the byte total and the tree digest are all
    // taken from the finished entries.
    if (hub) {
      manifest["huggingface"] = Json(JsonObject{
          {"format", Json("vellox-huggingface")},
          {"version", Json(1)},
          {"kind", Json("checkpoint")},
          {"source", Json(JsonObject{{"type", Json("hub")},
                                     {"identifier", Json("org/" + name)},
                                     {"revision", Json(std::string(40, 'c'))}})},
          {"root", Json("model")},
          {"files", Json(static_cast<std::int64_t>(files))},
          {"raw_bytes", Json(static_cast<std::int64_t>(raw))},
          {"tree_sha256",
           Json(vellox::huggingface_contract::tree_sha256(*manifest.find("entries"), "model"))}});
    }
    // A separate file name lets a test build a variant of an artifact under the same artifact name
    // without overwriting the archive the catalog was filled from, which HubOffload's provider
    // hands out by default.
    const fs::path path = dir / (file.empty() ? name + ".vxa" : file);
    builder.write(path, {.manifest = manifest});
    return path;
  }

  // Builds the archive, adds it to the catalog and returns the new record's id. The archive stays
  // in the test folder as the record's name plus ".vxa", where the Hub provider later looks for
  // it.
  std::string add(const std::string& name, const std::vector<unsigned>& seeds, bool hub,
                  std::optional<std::string> base = {}, bool delta = false) {
    const fs::path path = build(name, seeds, hub, delta ? Delta::first : Delta::none);
    const Json result = catalog::catalog_add(root, path, {.name = name, .base = base});
    return result.find("artifact_id")->as_string();
  }

  // Returns the first chunk of the file at the given position. Entries without chunks, such as the
  // directory, are passed over, so position 0 is the first file and not the first entry. A
  // position past the last file throws.
  std::string chunk_of(const std::string& artifact, std::size_t file) {
    const catalog::Records records = catalog::detail::records(root);
    const Json& entries = *records.find(artifact)->find("content")->find("entries");
    std::vector<std::string> chunks;
    // Files in this fixture have one chunk each, so the first chunk stands for the whole file.
    for (const Json& entry : entries.as_array()) {
      if (const Json* c = entry.find("chunks")) chunks.push_back(c->as_array()[0].as_string());
    }
    return chunks.at(file);
  }

  // Seeds decide the sharing. Seed 3 is in alpha and beta, seed 2 in alpha and gamma, seed 1
  // (altered) only in alpha and seed 4 only in beta. With the delta's base that makes five
  // objects. Alpha must be added first because beta names its id as base.
  void SetUp() override {
    alpha = add("alpha", {1, 2, 3}, true, {}, true);
    beta = add("beta", {3, 4}, false, alpha);
    gamma = add("gamma", {2}, false);
    alpha_only = chunk_of(alpha, 0);  // a delta object over `delta_base`
    shared_with_gamma = chunk_of(alpha, 1);
    in_both_members = chunk_of(alpha, 2);
    // Beta's second file has seed 4; its first file is the object it shares with alpha.
    beta_only = chunk_of(beta, 1);
  }

  // Puts an object into the state a finished Hub offload leaves, without running one. With
  // keep_payload the receipt stands beside the payload, which is the state between writing the
  // receipt and removing the payload.
  void offload_payload(const std::string& digest, const std::string& source_artifact,
                       bool keep_payload = false) {
    // Read before anything changes, since the receipt has to repeat the stored size from the
    // metadata.
    const Json metadata = catalog::detail::object_metadata(root, digest);
    const Json receipt(JsonObject{{"format", Json("vellox-catalog-object-offload")},
                                  {"version", Json(1)},
                                  {"source", Json("huggingface-public-immutable")},
                                  {"digest", Json(digest)},
                                  {"source_artifact_id", Json(source_artifact)},
                                  {"stored_size", *metadata.find("stored_size")},
                                  {"offloaded_at", Json("2025-03-01T10:00:00Z")}});
    // The receipt is written before the payload is removed, so the object has at least one of the
    // two throughout. The object reader refuses an object that has neither.
    catalog::detail::write_file(offload::catalog_offload_receipt_path(root, digest),
                                vellox::format::canonical_json(receipt));
    if (!keep_payload) fs::remove(catalog::detail::object_dir(root, digest) / "payload");
  }

  // Goes through the object reader, so it also works for an object whose payload is gone, provided
  // its receipt is valid.
  std::int64_t size_of(const std::string& digest) {
    return *catalog::detail::object_metadata(root, digest).find("stored_size")->to_int64();
  }
};

TEST_F(OffloadCatalog, CandidatesAreTheFamilysExclusiveObjectsWithTheirSourceMember) {
  const catalog::Records records = catalog::detail::records(root);
  const Json& target = *records.find(beta);  // a member selects its whole family
  // Beta is not a root, yet the family is the same one that alpha would select, with alpha listed
  // first.
  const auto k2k = detail::select_candidates(root, records, target, Source::k2k);
  ASSERT_EQ(k2k.selected.size(), 2u);
  EXPECT_EQ(k2k.selected[0].find("id")->as_string(), alpha);
  // Of the family's five objects only the one shared with gamma is missing, because a record
  // outside the family still needs it. The delta's base is a candidate although no file names it.
  std::set<std::string> expected = {alpha_only, delta_base, in_both_members, beta_only};
  EXPECT_EQ(std::set<std::string>(k2k.candidates.begin(), k2k.candidates.end()), expected);
  EXPECT_TRUE(std::is_sorted(k2k.candidates.begin(), k2k.candidates.end()));
  EXPECT_EQ(k2k.source_of.at(in_both_members), alpha);  // the root comes first
  EXPECT_EQ(k2k.source_of.at(beta_only), beta);
  // The object users cover the whole catalog, so the reason for leaving this object out can be
  // read from them.
  EXPECT_EQ(k2k.object_users.at(shared_with_gamma), (std::set<std::string>{alpha, gamma}));

  // Custody leaves whatever a Hub member holds, even when a member without provenance shares it.
  const auto custody = detail::select_candidates(root, records, target, Source::protected_storage);
  // Alpha holds every other exclusive object, including the one it shares with beta, which leaves
  // the object of seed 4.
  EXPECT_EQ(custody.candidates, std::vector<std::string>{beta_only});

  // The Hub takes only objects of members with provenance.
  const auto hub = detail::select_candidates(root, records, target, Source::huggingface);
  // Beta cannot be a source here because it has no provenance, so its own object drops out. The
  // shared member object stays, with alpha as its source.
  EXPECT_EQ(std::set<std::string>(hub.candidates.begin(), hub.candidates.end()),
            (std::set<std::string>{alpha_only, delta_base, in_both_members}));

  struct Case {
    std::string selector;
    Source source;
    std::string message;
  };
  // Gamma's single object is also used by alpha, so nothing in gamma's family is exclusive and all
  // three sources end empty. The messages differ so that a caller can tell which kind of recovery
  // was asked for.
  const std::vector<Case> empty = {
      {gamma, Source::k2k, "the selected family has no K2K-exclusive payload"},
      {gamma, Source::protected_storage,
       "the selected family has no payload requiring protected storage"},
      {gamma, Source::huggingface,
       "the selected family has no payload eligible for public Hugging Face offload"},
  };
  for (const Case& c : empty) {
    EXPECT_EQ(message_of<vellox::errors::VelloxError>([&] {
                detail::select_candidates(root, records, *records.find(c.selector), c.source);
              }),
              c.message);
  }
}

TEST_F(OffloadCatalog, StatesAndStatusTotalsFollowPayloadsReceiptsAndRetirements) {
  offload_payload(alpha_only, alpha);
  // This object has both a payload and a receipt. It must count as offloaded by its receipt and as
  // present by its payload.
  offload_payload(in_both_members, alpha, /*keep_payload=*/true);
  // A K2K retirement in progress: the payload moved aside, the receipt already there.
  offload_payload(beta_only, beta);
  const fs::path beta_dir = catalog::detail::object_dir(root, beta_only);
  // Only the name prefix matters to the retirement check, so one byte of content is enough to
  // stand for the payload that was moved aside.
  base::testing::write_file(beta_dir / ".payload.k2k-retiring-x", "x");

  // The repeated selector checks that duplicates collapse. Five states come back for both
  // families, because gamma's one object already belongs to beta's.
  const Json states = offload::catalog_offload_object_states(root, {beta, gamma, beta});
  ASSERT_EQ(states.size(), 5u);
  const Json& shared = *states.find(shared_with_gamma);
  // The ids come out of an ordered set, so the expected array puts the smaller one first whichever
  // of the two records that is.
  EXPECT_EQ(*shared.find("family_ids"),
            Json(JsonArray{Json(std::min(beta, gamma)), Json(std::max(beta, gamma))}));
  EXPECT_EQ(*shared.find("payload_present"), Json(true));
  // Without a receipt both receipt fields are present and null, not left out.
  EXPECT_TRUE(shared.find("receipt_sha256")->is_null());
  EXPECT_TRUE(shared.find("source")->is_null());
  const Json& gone = *states.find(alpha_only);
  EXPECT_EQ(*gone.find("payload_present"), Json(false));
  EXPECT_EQ(*gone.find("source"), Json("huggingface-public-immutable"));
  // The value is a hexadecimal SHA-256 of the canonical receipt, hence 64 characters.
  EXPECT_EQ(gone.find("receipt_sha256")->as_string().size(), 64u);
  EXPECT_EQ(*states.find(beta_only)->find("retirement_pending"), Json(true));
  // The id listed is beta's, the record that was selected, although alpha is the root of the
  // family.
  EXPECT_EQ(*states.find(delta_base)->find("family_ids"), Json(JsonArray{Json(beta)}));
  EXPECT_EQ(offload::catalog_offload_object_states(root, {}), Json(JsonObject{}));

  // The metadata digest is over the canonical form, not the file's spelling.
  const fs::path metadata_path = catalog::detail::object_dir(root, delta_base) / "metadata.json";
  const std::string before = states.find(delta_base)->find("metadata_sha256")->as_string();
  const Json parsed = catalog::detail::read_json(metadata_path);
  // Rewrites the metadata with leading spaces, another indent and a final newline. The parsed
  // content is unchanged, so the digest must be the same as before; a digest over the raw file
  // would differ.
  catalog::detail::write_file(metadata_path, "  " + base::write_json(parsed, {.indent = 3}) + "\n",
                              {.overwrite = true});
  EXPECT_EQ(offload::catalog_offload_object_states(root, {beta})
                .find(delta_base)
                ->find("metadata_sha256")
                ->as_string(),
            before);

  // The letters stand for objects in the sums below: a is offloaded, b has a payload and a
  // receipt, c is being retired under a receipt, and s and d are plain local objects.
  const std::int64_t a = size_of(alpha_only), b = size_of(in_both_members), c = size_of(beta_only),
                     s = size_of(shared_with_gamma), d = size_of(delta_base);
  const Json status = offload::catalog_smart_offload_status(root, beta);
  EXPECT_EQ(*status.find("artifact_id"), Json(beta));
  EXPECT_EQ(*status.find("objects"), Json(5));
  // Local bytes are s + d, because a receipt decides before the payload is asked about. Present
  // bytes add b, whose payload is still there. Retired bytes are a alone: c has no payload, but
  // its retirement is pending, so it is in neither of these two totals.
  EXPECT_EQ(*status.find("local_bytes"), Json(s + d));
  EXPECT_EQ(*status.find("present_payload_bytes"), Json(s + d + b));
  EXPECT_EQ(*status.find("retired_payload_bytes"), Json(a));
  // The receipts alone decide here, so a, b and c all count. All three carry the Hub's source,
  // which leaves the other two sources at zero.
  EXPECT_EQ(*status.find("offloaded_bytes"), Json(a + b + c));
  EXPECT_EQ(*status.find("sources"), Json(JsonObject{{"huggingface_bytes", Json(a + b + c)},
                                                     {"protected_storage_bytes", Json(0)},
                                                     {"k2k_bytes", Json(0)}}));
  const Json hub = offload::catalog_huggingface_offload_status(root, alpha);
  // This status goes by payloads, so b moves to the local side and c, without a payload, to the
  // offloaded side. For the same catalog the other status reports s + d as local.
  EXPECT_EQ(*hub.find("local_bytes"), Json(s + d + b));
  EXPECT_EQ(*hub.find("offloaded_bytes"), Json(a + c));
  // Some payloads are still local, so the family counts as being on the device even though a + c
  // bytes are gone.
  EXPECT_EQ(*hub.find("actual"), Json("device"));
  EXPECT_EQ(*offload::catalog_huggingface_offload_status(root, gamma).find("actual"),
            Json("device"));
}

// The two readers treat a receipt link differently on purpose here. The object states look at the
// link itself and fail on it, whether or not its target exists; the family status follows it and
// takes a dangling link for no receipt.
TEST_F(OffloadCatalog, AReceiptLinkFailsTheCutButNotTheStatusWhenDangling) {
  const fs::path receipt = offload::catalog_offload_receipt_path(root, beta_only);
  // The target does not exist yet. The object still has its payload, so the status can count it as
  // local once it has decided that there is no receipt.
  fs::create_symlink(dir / "nowhere.json", receipt);
  EXPECT_THROW(offload::catalog_offload_object_states(root, {beta}), std::exception);
  EXPECT_EQ(*offload::catalog_smart_offload_status(root, beta).find("objects"), Json(5));
  // Now the link resolves, so the status takes the receipt path as well, and an empty object does
  // not pass as a receipt.
  base::testing::write_file(dir / "nowhere.json", "{}");
  EXPECT_THROW(offload::catalog_smart_offload_status(root, beta), std::exception);
}

// The Hub's part: a rebuild of a record is a copy of the archive file named for it.
class HubOffload : public OffloadCatalog {
 protected:
  std::map<std::string, fs::path> rebuilds;  // record name to the archive handed back
  // Names of the records a rebuild was asked for, in order. An empty list proves that a run never
  // turned to the provider.
  std::vector<std::string> rebuilt;

  // Hands back the archive registered for the record's name or, without an entry, the one the
  // catalog was filled from. The function refers to the fixture through this, so entries added to
  // rebuilds later still take effect.
  offload::ArchiveProvider provider() {
    return [this](const Json& record, const fs::path& destination) {
      const std::string name = record.find("name")->as_string();
      rebuilt.push_back(name);
      const auto found = rebuilds.find(name);
      const fs::path from = found == rebuilds.end() ? dir / (name + ".vxa") : found->second;
      // An empty registered path copies nothing and returns normally. This plays a provider that
      // reports success without producing an archive.
      if (!from.empty()) fs::copy_file(from, destination);
    };
  }

  // Options for a real run. The time is fixed so that the receipt can be compared as text, and its
  // 250 ms show up as ".250000" in offloaded_at.
  offload::HuggingfaceOffloadOptions real() {
    using namespace std::chrono;
    return {.now = sys_days(2025y / 3 / 1) + 10h + 250ms, .archive_provider = provider()};
  }

  // Takes a picture of all payload bytes by digest. A missing payload gets a marker instead of
  // being left out, so comparing two pictures also notices files that came or went.
  std::map<std::string, std::string> payloads() {
    std::map<std::string, std::string> out;
    for (const std::string& digest : catalog::detail::all_object_ids(root)) {
      const fs::path payload = catalog::detail::object_dir(root, digest) / "payload";
      out[digest] = fs::exists(payload) ? base::testing::read_file(payload) : "(absent)";
    }
    return out;
  }

  // Turns an object into one that protected storage looks after: a version 2 receipt with
  // custody's extra fields, and no payload. The Hub runs must then leave it to custody's own
  // restore.
  void custody_receipt(const std::string& digest) {
    const Json metadata = catalog::detail::object_metadata(root, digest);
    const Json receipt(JsonObject{{"format", Json("vellox-catalog-object-offload")},
                                  {"version", Json(2)},
                                  {"source", Json("protected-storage-custody-v1")},
                                  {"digest", Json(digest)},
                                  {"source_artifact_id", Json(alpha)},
                                  {"stored_size", *metadata.find("stored_size")},
                                  {"offloaded_at", Json("2025-03-01T10:00:00Z")},
                                  {"artifact_ref_hash", Json(std::string(64, 'a'))},
                                  {"object_sha256", Json(std::string(64, 'b'))},
                                  {"custody_document", Json("document")},
                                  {"operation_id", Json("123e4567-e89b-42d3-a456-426614174000")}});
    // As in offload_payload, the receipt comes first so that the object is not left without both.
    catalog::detail::write_file(offload::catalog_offload_receipt_path(root, digest),
                                vellox::format::canonical_json(receipt));
    fs::remove(catalog::detail::object_dir(root, digest) / "payload");
  }
};

TEST_F(HubOffload, OffloadRemovesOnlyProvenPayloadsAndTheRestoreGivesThemBackByteForByte) {
  const auto before = payloads();
  // No provider is given, which shows that a dry run needs none. It counts the eligible objects
  // but must neither rebuild an archive nor touch a payload.
  const Json dry = offload::catalog_huggingface_offload(root, beta, {.dry_run = true});
  EXPECT_EQ(*dry.find("removed_objects"), Json(0));
  EXPECT_EQ(*dry.find("eligible_objects"), Json(3));
  EXPECT_TRUE(rebuilt.empty());
  EXPECT_EQ(payloads(), before);

  const Json result = offload::catalog_huggingface_offload(root, beta, real());
  // Beta was selected, yet only alpha is rebuilt: the sources of the eligible objects are members
  // with provenance, and beta has none.
  EXPECT_EQ(rebuilt, std::vector<std::string>{"alpha"});
  // The sizes are read after the payloads are gone, which works because valid receipts keep the
  // metadata readable.
  const std::int64_t removed = size_of(alpha_only) + size_of(delta_base) + size_of(in_both_members);
  // The whole result is compared, so a new, missing or renamed field fails here. Eligible and
  // removed agree because nothing had been offloaded before.
  EXPECT_EQ(result, Json(JsonObject{{"format", Json("vellox-huggingface-offload-result")},
                                    {"version", Json(1)},
                                    {"artifact_id", Json(beta)},
                                    {"dry_run", Json(false)},
                                    {"eligible_objects", Json(3)},
                                    {"already_offloaded_objects", Json(0)},
                                    {"removable_bytes", Json(removed)},
                                    {"removed_objects", Json(3)},
                                    {"removed_bytes", Json(removed)},
                                    {"local_intact_on_failure", Json(true)}}));
  const Json receipt =
      catalog::detail::read_json(offload::catalog_offload_receipt_path(root, in_both_members));
  // Both members hold this object; the receipt names the one it can be recovered from.
  EXPECT_EQ(*receipt.find("source_artifact_id"), Json(alpha));
  EXPECT_EQ(*receipt.find("offloaded_at"), Json("2025-03-01T10:00:00.250000Z"));
  // Two payloads must survive: gamma still uses the first, and the second belongs to beta, which
  // the Hub cannot supply.
  EXPECT_EQ(payloads().at(shared_with_gamma), before.at(shared_with_gamma));
  EXPECT_EQ(payloads().at(beta_only), before.at(beta_only));
  EXPECT_EQ(*offload::catalog_huggingface_offload_status(root, alpha).find("offloaded_bytes"),
            Json(removed));

  // Selecting the other member gives the same family, so the three objects are found already
  // offloaded and nothing is removed twice.
  const Json again = offload::catalog_huggingface_offload(root, alpha, real());
  EXPECT_EQ(*again.find("already_offloaded_objects"), Json(3));
  EXPECT_EQ(*again.find("removed_objects"), Json(0));

  // There are objects to bring back here, so a missing provider is an error. The last check of the
  // test passes an empty provider too, but with nothing left to restore, and that succeeds with 0.
  EXPECT_EQ(message_of<vellox::errors::VelloxError>(
                [&] { offload::catalog_huggingface_restore(root, beta); }),
            "Hugging Face recovery provider is unavailable");
  const Json restored = offload::catalog_huggingface_restore(root, beta, provider());
  EXPECT_EQ(*restored.find("restored_objects"), Json(3));
  EXPECT_EQ(*restored.find("restored_bytes"), Json(removed));
  EXPECT_EQ(*restored.find("verified"), Json(true));
  // All payloads equal the first picture, the three restored ones and the two that were never
  // taken.
  EXPECT_EQ(payloads(), before);
  EXPECT_FALSE(fs::exists(offload::catalog_offload_receipt_path(root, in_both_members)));
  EXPECT_EQ(*offload::catalog_huggingface_restore(root, beta, {}).find("restored_objects"),
            Json(0));
}

TEST_F(HubOffload, ARebuildThatDiffersRefusesTheOffloadBeforeAnythingChanges) {
  // Another chunk size changes the content; a re-encoded chunk changes the stored bytes; no
  // extension changes the provenance.
  const fs::path other_content = build("alpha", {1, 2, 3}, true, Delta::first, "sized.vxa", 131072);
  const fs::path reencoded = build("alpha", {1, 2, 3}, true, Delta::first_as_raw, "raw.vxa");
  const fs::path no_extension = build("alpha", {1, 2, 3}, false, Delta::first, "plain.vxa");
  struct Case {
    fs::path rebuild;
    std::string message;
  };
  // The empty path yields no archive, the larger chunk size another content, the raw form other
  // stored bytes for the first file, and the plain archive no Hub extension. Each is refused with
  // its own message, so the test also shows which check stopped it.
  const std::vector<Case> cases = {
      {fs::path(), "Hugging Face recovery preflight did not produce an archive"},
      {other_content, "Hugging Face recovery preflight resolved different content"},
      {reencoded, "local object differs from verified recovery bytes"},
      {no_extension, "Hugging Face recovery preflight resolved different provenance"},
  };
  // One picture serves all cases: since no case may change anything, each starts from the same
  // untouched catalog.
  const auto before = payloads();
  for (const Case& c : cases) {
    rebuilds["alpha"] = c.rebuild;
    // Accepts anything derived from std::runtime_error, so it is the message that tells the cases
    // apart.
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { offload::catalog_huggingface_offload(root, alpha, real()); }),
              c.message);
    EXPECT_EQ(payloads(), before);
    EXPECT_FALSE(fs::exists(offload::catalog_offload_receipt_path(root, in_both_members)));
  }
}

TEST_F(HubOffload, APresentObjectItsSourcesRebuildDoesNotHoldIsKept) {
  // The delta object went elsewhere; a rebuild that stores it raw no longer holds its base, which
  // nothing else could bring back.
  custody_receipt(alpha_only);
  rebuilds["alpha"] = build("alpha", {1, 2, 3}, true, Delta::first_as_raw, "raw.vxa");
  const auto before = payloads();
  // The delta in custody still needs its base, and the raw archive does not contain it. Removing
  // the local base would leave the delta without a way back, so the run has to refuse.
  EXPECT_EQ(message_of<vellox::errors::IntegrityError>(
                [&] { offload::catalog_huggingface_offload(root, alpha, real()); }),
            "catalog object " + delta_base + " is not reproduced by its recovery archive");
  EXPECT_EQ(payloads(), before);
}

TEST_F(HubOffload, APayloadReplacedDuringThePreflightIsKept) {
  const fs::path payload = catalog::detail::object_dir(root, in_both_members) / "payload";
  const std::string bytes = base::testing::read_file(payload);
  auto inner = provider();
  // Delivers a correct archive first, so the preflight has nothing to object to, and then replaces
  // the payload. Comparing bytes would not notice the swap; the run has to notice that it is no
  // longer the file it looked at.
  auto swapping = [&](const Json& record, const fs::path& destination) {
    inner(record, destination);
    fs::remove(payload);
    base::testing::write_file(payload, bytes);  // same bytes, another file
  };
  auto options = real();
  options.archive_provider = swapping;
  EXPECT_EQ(message_of<vellox::errors::IntegrityError>(
                [&] { offload::catalog_huggingface_offload(root, alpha, options); }),
            "catalog object " + in_both_members + " changed during recovery preflight");
  EXPECT_TRUE(fs::exists(payload));
}

TEST_F(HubOffload, TheRestoreTakesARebuildThatStoresTheSameContentOtherwise) {
  const auto before = payloads();
  // Uses the original archive, because an offload would refuse the raw variant. Only the restore
  // is lenient about how the content is stored.
  offload::catalog_huggingface_offload(root, alpha, real());
  // Today's rebuild stores the delta object raw: its content is the same, its bytes are not.
  rebuilds["alpha"] = build("alpha", {1, 2, 3}, true, Delta::first_as_raw, "raw.vxa");
  const Json restored = offload::catalog_huggingface_restore(root, beta, provider());
  EXPECT_EQ(*restored.find("restored_objects"), Json(3));
  EXPECT_EQ(*restored.find("verified"), Json(true));
  const Json metadata = catalog::detail::object_metadata(root, alpha_only);
  // The restored object takes over the stored form of the rebuild, so its metadata must change
  // along with its payload and no longer say "delta".
  EXPECT_NE(*metadata.find("codec"), Json("delta"));
  EXPECT_FALSE(fs::exists(offload::catalog_offload_receipt_path(root, alpha_only)));
  // The raw form no longer needs the delta's base, which the rebuild does not hold: it stays
  // offloaded and out of every closure.
  const auto after = payloads();
  // Two digests are left out: the delta object, whose stored bytes are now others, and its former
  // base. The remaining three must match byte for byte.
  for (const auto& [digest, bytes] : before) {
    if (digest != alpha_only && digest != delta_base) {
      EXPECT_EQ(after.at(digest), bytes) << digest;
    }
  }
  EXPECT_EQ(after.at(delta_base), "(absent)");
  // The base has no payload but keeps its receipt, so the reader still accepts it.
  EXPECT_NO_THROW(catalog::detail::object_metadata(root, delta_base));
  // Nothing of the swap is left beside the object.
  EXPECT_EQ(base::testing::names_in(catalog::detail::object_dir(root, alpha_only).parent_path()),
            std::vector<std::string>{alpha_only});
  // The family verifies although delta_base is absent, since none of its members refers to it any
  // more.
  EXPECT_NO_THROW(catalog::catalog_verify(root, beta));
}

TEST_F(HubOffload, TheRestoreLeavesPayloadsOffloadedElsewhereToTheirOwnRestores) {
  offload::catalog_huggingface_offload(root, alpha, real());
  // Restore the delta's base by hand and hand the delta object to custody instead.
  offload::catalog_huggingface_restore(root, alpha, provider(), false);
  // After the restore the object has its payload and no receipt, which lets custody's receipt be
  // written for it.
  custody_receipt(alpha_only);
  const Json result = offload::catalog_huggingface_restore(root, alpha, provider(), false);
  // The only payload missing is the one custody holds, so the Hub restore has nothing of its own
  // to do.
  EXPECT_EQ(*result.find("restored_objects"), Json(0));
  offload::catalog_huggingface_offload(root, alpha, real());
  const Json back = offload::catalog_huggingface_restore(root, alpha, provider(), false);
  // The second offload took delta_base and the object both members share; alpha_only was already
  // gone. Two come back, and the custody receipt is still in place afterwards.
  EXPECT_EQ(*back.find("restored_objects"), Json(2));
  EXPECT_FALSE(fs::exists(catalog::detail::object_dir(root, alpha_only) / "payload"));
  EXPECT_EQ(*catalog::detail::read_json(offload::catalog_offload_receipt_path(root, alpha_only))
                 .find("source"),
            Json("protected-storage-custody-v1"));
}

// Custody's part: a protector that remembers every call and answers one document per operation.
class CustodyOffload : public OffloadCatalog {
 protected:
  struct Call {
    std::string operation_id;
    std::int64_t size;
  };
  // Every upload attempt, including those that fail afterwards.
  std::vector<Call> calls;
  // The document depends on the operation id alone, so repeating an operation gives the same
  // document, as a service that recognises its own operations would. Tests replace this to make
  // the service fail or answer differently.
  std::function<Json(const std::string&)> answer = [](const std::string& operation_id) {
    return Json("custody document of " + operation_id);
  };

  // The payload must still be a regular file when the upload starts. The call is recorded before
  // the answer is produced, so an answer that throws still leaves its operation id in the list,
  // and the retry test depends on that.
  offload::ProtectedStorageProtector protector() {
    return [this](std::string_view, std::string_view, const fs::path& payload, std::int64_t size,
                  std::string_view operation_id) {
      EXPECT_TRUE(fs::is_regular_file(payload));
      calls.push_back({std::string(operation_id), size});
      return answer(std::string(operation_id));
    };
  }

  fs::path folder() { return catalog::detail::object_dir(root, beta_only); }
  Json receipt() {
    return catalog::detail::read_json(offload::catalog_offload_receipt_path(root, beta_only));
  }
};

TEST_F(CustodyOffload, AnUploadIsKeptInADurableReceiptBeforeThePayloadGoes) {
  // A dry run is given the protector but must not call it. One object is eligible, since alpha
  // holds all the other exclusive ones and the Hub can supply those.
  const Json dry =
      offload::catalog_protected_storage_offload(root, alpha, protector(), {.dry_run = true});
  EXPECT_EQ(*dry.find("eligible_objects"), Json(1));
  EXPECT_EQ(*dry.find("removable_bytes"), Json(size_of(beta_only)));
  EXPECT_TRUE(calls.empty());

  const Json result = offload::catalog_protected_storage_offload(root, alpha, protector());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*result.find("removed_objects"), Json(1));
  EXPECT_EQ(*result.find("removed_bytes"), Json(size_of(beta_only)));
  EXPECT_FALSE(fs::exists(folder() / "payload"));
  // The intent that carried the operation id through the upload is cleared once the receipt has
  // taken over.
  EXPECT_FALSE(fs::exists(folder() / "offload-intent.json"));
  const Json kept = receipt();
  EXPECT_EQ(*kept.find("custody_document"), Json("custody document of " + calls[0].operation_id));
  // Alpha was selected, but the receipt names beta, the member that holds the object.
  EXPECT_EQ(*kept.find("source_artifact_id"), Json(beta));
  EXPECT_NO_THROW(catalog::detail::object_metadata(root, beta_only));

  const Json again = offload::catalog_protected_storage_offload(root, beta, protector());
  // A second run finds payload gone and receipt in place, so it reports the object as already
  // offloaded and uploads nothing.
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(*again.find("already_offloaded_objects"), Json(1));
  EXPECT_EQ(message_of<vellox::errors::VelloxError>(
                [&] { offload::catalog_protected_storage_offload(root, gamma, protector()); }),
            "the selected family has no payload requiring protected storage");
}

TEST_F(CustodyOffload, AFailedUploadIsRetriedUnderTheSameOperation) {
  struct Case {
    std::function<Json(const std::string&)> answer;
    std::string message;
  };
  // A service that throws, an empty document, a document that is no text, and one of 70000
  // characters. The last one was accepted by the service but cannot be kept, so it must count as a
  // failure as well.
  const std::vector<Case> cases = {
      {[](const std::string&) -> Json { throw vellox::errors::VelloxError("service refused"); },
       "service refused"},
      {[](const std::string&) { return Json(""); },
       "protected storage did not return a custody receipt"},
      {[](const std::string&) { return Json(7); },
       "protected storage did not return a custody receipt"},
      {[](const std::string&) { return Json(std::string(70000, 'x')); },
       "protected storage custody receipt is too large to keep"},
  };
  for (const Case& c : cases) {
    answer = c.answer;
    EXPECT_EQ(message_of<vellox::errors::VelloxError>(
                  [&] { offload::catalog_protected_storage_offload(root, beta, protector()); }),
              c.message);
    EXPECT_TRUE(fs::exists(folder() / "payload"));
    // The intent stays after a failure because it holds the operation id; the next attempt reads
    // it and repeats the same operation instead of starting another. The absent receipt shows that
    // the failed upload was not taken for a finished one.
    EXPECT_TRUE(fs::exists(folder() / "offload-intent.json"));
    EXPECT_FALSE(fs::exists(folder() / "offload.json"));
  }
  answer = [](const std::string& id) { return Json("custody document of " + id); };
  offload::catalog_protected_storage_offload(root, beta, protector());
  // Four failures and one success make five uploads, and all of them carry the first operation id.
  ASSERT_EQ(calls.size(), cases.size() + 1);
  for (const Call& call : calls) EXPECT_EQ(call.operation_id, calls[0].operation_id);
  EXPECT_FALSE(fs::exists(folder() / "payload"));
}

TEST_F(CustodyOffload, AnInterruptedOffloadIsReconfirmedBeforeThePayloadGoes) {
  // Stop right after the receipt: the protector removes it again and puts the payload back, as
  // a stop between the receipt and the removal would have left them.
  const fs::path payload = folder() / "payload";
  // Kept now, because the offload removes the payload and the test later puts it back three times.
  const std::string bytes = base::testing::read_file(payload);
  offload::catalog_protected_storage_offload(root, beta, protector());
  // Receipt and payload now exist together, which is what a stop between writing the one and
  // removing the other leaves.
  base::testing::write_file(payload, bytes);
  const std::string first = calls[0].operation_id;

  // The same document: the payload goes.
  offload::catalog_protected_storage_offload(root, beta, protector());
  // The receipt alone was not enough to remove the payload: the protector was asked again, under
  // the operation id from the receipt.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].operation_id, first);
  EXPECT_FALSE(fs::exists(payload));

  // Another document bound by the protector takes the old one's place while the payload is here.
  base::testing::write_file(payload, bytes);
  // The service now answers the same operation with another document. While the payload is still
  // here the receipt can be renewed, and only then does the payload go.
  answer = [](const std::string& id) { return Json("renewed document of " + id); };
  offload::catalog_protected_storage_offload(root, beta, protector());
  EXPECT_EQ(*receipt().find("custody_document"), Json("renewed document of " + first));
  EXPECT_FALSE(fs::exists(payload));

  // An intent of another operation beside the receipt is a conflict.
  base::testing::write_file(payload, bytes);
  // Despite its name this is the receipt. Its two hashes are copied into the intent below, so that
  // the intent matches the object and differs from the receipt in the operation id.
  Json intent = receipt();
  const Json wrong(JsonObject{{"format", Json("vellox-protected-storage-offload-intent")},
                              {"version", Json(1)},
                              {"artifact_ref_hash", *intent.find("artifact_ref_hash")},
                              {"object_sha256", *intent.find("object_sha256")},
                              {"source_artifact_id", Json(beta)},
                              {"stored_size", Json(size_of(beta_only))},
                              {"operation_id", Json("00000000-0000-4000-8000-000000000000")}});
  catalog::detail::write_file(folder() / "offload-intent.json",
                              vellox::format::canonical_json(wrong));
  // With two operations claiming one object, the run cannot tell which document is valid. It stops
  // and leaves the payload.
  EXPECT_EQ(message_of<vellox::errors::IntegrityError>(
                [&] { offload::catalog_protected_storage_offload(root, beta, protector()); }),
            "catalog object " + beta_only + " offload intent conflicts");
  EXPECT_TRUE(fs::exists(payload));
}

TEST_F(CustodyOffload, APayloadRewrittenDuringTheUploadStays) {
  const fs::path payload = folder() / "payload";
  const std::string bytes = base::testing::read_file(payload);
  // Swaps the file after the upload has seen it but before the run can act on the answer. The
  // bytes are equal, so the run has to recognise the new file by something other than its content.
  answer = [&](const std::string& id) {
    fs::remove(payload);
    base::testing::write_file(payload, bytes);  // the same bytes in another file
    return Json("custody document of " + id);
  };
  EXPECT_EQ(message_of<vellox::errors::IntegrityError>(
                [&] { offload::catalog_protected_storage_offload(root, beta, protector()); }),
            "catalog object " + beta_only + " changed after protection");
  EXPECT_TRUE(fs::exists(payload));
  // The object is still readable, so the refused run did no harm to its metadata.
  EXPECT_NO_THROW(catalog::detail::object_metadata(root, beta_only));
}

// A custody service on disk: the upload copies the payload under its SHA-256, the download writes
// it back durably, a release is noted.
struct FileCustody {
  // Lies outside the catalog, so files uploaded by a child process are there for the parent and
  // for the next child.
  fs::path store;
  // Counts in memory, so the number is seen only by the process that made the release.
  int released = 0;
  // Applied to the bytes on their way back, so the stored copy stays intact and a later download
  // can succeed.
  std::function<std::string(std::string)> tamper = [](std::string bytes) { return bytes; };

  offload::ProtectedStorageProtector protector() {
    return [this](std::string_view, std::string_view sha, const fs::path& payload, std::int64_t,
                  std::string_view operation_id) {
      fs::create_directories(store);
      // Repeating an upload is harmless: a file under the same SHA-256 is already there and is not
      // copied again.
      if (!fs::exists(store / std::string(sha))) fs::copy_file(payload, store / std::string(sha));
      return Json("custody document of " + std::string(operation_id));
    };
  }
  offload::ProtectedStorageRestorer restorer() {
    return [this](const Json& receipt, const fs::path& destination) {
      const std::string bytes =
          tamper(base::testing::read_file(store / receipt.find("object_sha256")->as_string()));
      // O_EXCL refuses a destination that already exists, so a restore has to hand over a fresh
      // name. The sync before returning makes the bytes durable, which the power-cut checks depend
      // on.
      base::UniqueFd fd = base::open_file(destination, O_WRONLY | O_CREAT | O_EXCL, 0600);
      base::write_all(fd.get(), base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               bytes.size()));
      base::sync_fd(fd.get());
    };
  }
  offload::ProtectedStorageReleaser releaser() {
    // Only counts; the stored copy is kept, so a test can release and still read it.
    return [this](const Json&) { ++released; };
  }
};

TEST_F(CustodyOffload, TheRestoreBringsEachCopyBackByteForByteThenReleasesIt) {
  FileCustody custody{dir / "store"};
  const fs::path payload = folder() / "payload";
  const std::string bytes = base::testing::read_file(payload);
  offload::catalog_protected_storage_offload(root, beta, custody.protector());

  // One byte too many, one too few, and the right length with one flipped bit. The first two can
  // be caught by size, the third only by its digest.
  const std::vector<std::function<std::string(std::string)>> bad = {
      [](std::string b) { return b + "x"; },
      [](std::string b) { return b.substr(1); },
      [](std::string b) {
        b[0] ^= 1;
        return b;
      },
  };
  for (const auto& tamper : bad) {
    custody.tamper = tamper;
    EXPECT_EQ(message_of<vellox::errors::IntegrityError>([&] {
                offload::catalog_protected_storage_restore(root, alpha, custody.restorer(),
                                                           custody.releaser());
              }),
              "catalog object " + beta_only + " custody restore is invalid");
    // After a refused download the folder holds what it held before, with neither a payload nor a
    // temporary file left over. That is also why the next case can start from the same state.
    EXPECT_EQ(base::testing::names_in(folder()),
              (std::vector<std::string>{"metadata.json", "offload.json"}));
  }
  custody.tamper = [](std::string b) { return b; };
  // With false as the last argument the payload comes back, but the receipt stays and nothing is
  // released.
  const Json first = offload::catalog_protected_storage_restore(root, alpha, custody.restorer(),
                                                                custody.releaser(), false);
  EXPECT_EQ(*first.find("restored_objects"), Json(1));
  EXPECT_EQ(*first.find("restored_bytes"), Json(size_of(beta_only)));
  EXPECT_EQ(*first.find("remote_references_released"), Json(0));
  EXPECT_EQ(base::testing::read_file(payload), bytes);
  EXPECT_TRUE(fs::exists(folder() / "offload.json"));

  // The default call finds the payload in place, so it restores 0 objects. It still has the
  // receipt to deal with: it verifies, releases the remote copy and removes the receipt.
  const Json second = offload::catalog_protected_storage_restore(root, beta, custody.restorer(),
                                                                 custody.releaser());
  EXPECT_EQ(second, Json(JsonObject{{"format", Json("vellox-protected-storage-restore-result")},
                                    {"version", Json(1)},
                                    {"artifact_id", Json(beta)},
                                    {"restored_objects", Json(0)},
                                    {"restored_bytes", Json(0)},
                                    {"verified", Json(true)},
                                    {"remote_references_released", Json(1)}}));
  EXPECT_EQ(custody.released, 1);
  EXPECT_FALSE(fs::exists(folder() / "offload.json"));
  EXPECT_EQ(base::testing::read_file(payload), bytes);
}

TEST_F(CustodyOffload, NothingIsReleasedWhileTheFamilyIsStillOffloadedElsewhere) {
  FileCustody custody{dir / "store"};
  offload::catalog_protected_storage_offload(root, beta, custody.protector());
  // Another of the family's payloads is now missing, and custody cannot bring it back.
  offload_payload(alpha_only, alpha);  // a Hub receipt that this restore leaves alone
  // The custody copy is written back first; the failure comes after that. The payload is therefore
  // present afterwards, but the receipt stays and the remote copy is not released, so a later run
  // can still finish.
  EXPECT_THROW(offload::catalog_protected_storage_restore(root, beta, custody.restorer(),
                                                          custody.releaser()),
               vellox::errors::VelloxError);
  EXPECT_EQ(custody.released, 0);
  EXPECT_TRUE(fs::exists(folder() / "payload"));
  EXPECT_TRUE(fs::exists(folder() / "offload.json"));
}

// Every object keeps its payload or a valid receipt: the object reader refuses anything else.
void expect_every_object_recoverable(const fs::path& root, std::uint64_t point) {
  for (const std::string& digest : catalog::detail::all_object_ids(root)) {
    EXPECT_NO_THROW(catalog::detail::object_metadata(root, digest))
        << digest << " after a stop at call " << point;
  }
}

// The fixture's catalog, made once in a process of its own (adding runs on the worker pool, which
// the forking test process must not start), then copied for every stop.
struct HubSeed : HubOffload {
  // The base class declares this as pure virtual. An empty body lets the struct be created
  // directly, outside the test runner, which also means that SetUp is not called for it.
  void TestBody() override {}

  void run(bool restore) {
    // Stopped children leave their rebuild folders behind: keep them inside the test's folder.
    fs::create_directories(dir / "tmp");
    const base::testing::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    // The child fills the catalog on disk, but its changes to the fixture's members stay in the
    // child. Here alpha, beta and the rest are still empty, so the id comes back as text.
    const std::optional<std::string> made = base::testing::text_from_other_process([&] {
      SetUp();
      if (restore) offload::catalog_huggingface_offload(root, alpha, real());
      return alpha;
    });
    ASSERT_TRUE(made);
    const std::string id = *made;
    const fs::path workspace = dir / "work";
    fs::create_directories(workspace);
    // The operations work on this copy. The prepared catalog in root is left alone and can be
    // copied again for each stop.
    const fs::path copy = workspace / "cat";
    const auto invariant = [&](std::uint64_t point) {
      expect_every_object_recoverable(copy, point);
    };
    const auto work = [&] {
      if (restore) {
        // The restore is called with false as its last argument, the form that the earlier tests
        // use as well.
        offload::catalog_huggingface_restore(copy, id, provider(), false);
      } else {
        offload::catalog_huggingface_offload(copy, id, real());
      }
    };
    // For each stop the scenario copies the catalog, runs the work, checks the invariant, recovers
    // by running the same work again and checks once more. Preparation and recovery run in
    // children so that this process never starts the worker pool it must not have when forking.
    base::testing::CrashScenario scenario{
        .workspace = workspace,
        .root = copy,
        .setup = [&] { fs::copy(root, copy, fs::copy_options::recursive); },
        .operation = work,
        .recover =
            [&] {
              // A write-back stopped midway leaves its temporary, which listings skip.
              for (const std::string& digest : catalog::detail::all_object_ids(copy)) {
                // Leftover temporaries of a write-back are removed before the retry, so that a
                // recovered catalog can be compared with one that was never interrupted.
                const fs::path folder = catalog::detail::object_dir(copy, digest);
                for (const auto& entry : fs::directory_iterator(folder)) {
                  if (entry.path().extension() == ".restoring") fs::remove(entry.path());
                }
              }
              work();
            },
        .after_recovery = invariant,
        .stop_at = base::FsOperation::Change,
        .after_stop = invariant,
        .after_power_cut = invariant,
        .after_power_cut_recovery = invariant,
        .durable_on_return = true,
        .setup_and_recovery_in_child = true,
    };
    const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
    // The message is evaluated only when the check fails, so front is not called on an empty list.
    EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
    // Guards against a run that passes because it was hardly ever stopped.
    EXPECT_GT(outcome.points, 5u);
    EXPECT_GT(outcome.power_cuts, 5u);
  }
};

// Starts from a catalog with all payloads present. Stops fall before, between and after the
// receipts and the removals.
TEST(HubOffloadCrash, AnOffloadStoppedAnywhereKeepsEveryPayloadOrItsReceiptAndFinishesOnRetry) {
  HubSeed().run(false);
}

// Starts from a catalog that was already offloaded in the preparing process, so the stops fall
// into the write-back and the removal of receipts.
TEST(HubOffloadCrash, ARestoreStoppedAnywhereKeepsEveryPayloadOrItsReceiptAndFinishesOnRetry) {
  HubSeed().run(true);
}

TEST(CustodyRestoreCrash, ARestoreStoppedAnywhereKeepsThePayloadOrItsReceiptAndFinishesOnRetry) {
  struct Seed : CustodyOffload {
    void TestBody() override {}
    void run() {
      // Placed beside the workspace and not inside it, so the copies made for each stop do not
      // touch it and the stored payload stays available to all of them.
      FileCustody custody{dir / "store"};
      const std::optional<std::string> made = base::testing::text_from_other_process([&] {
        SetUp();
        offload::catalog_protected_storage_offload(root, beta, custody.protector());
        return beta;
      });
      ASSERT_TRUE(made);
      const fs::path workspace = dir / "work";
      fs::create_directories(workspace);
      const fs::path copy = workspace / "cat";
      const auto invariant = [&](std::uint64_t point) {
        expect_every_object_recoverable(copy, point);
      };
      // Uses the default form, which releases the remote copy and removes the receipt. The stops
      // therefore cover the whole way from the write-back to the end, and the same call serves as
      // the recovery.
      const auto work = [&] {
        offload::catalog_protected_storage_restore(copy, *made, custody.restorer(),
                                                   custody.releaser());
      };
      base::testing::CrashScenario scenario{
          .workspace = workspace,
          .root = copy,
          .setup = [&] { fs::copy(root, copy, fs::copy_options::recursive); },
          .operation = work,
          .recover = work,
          .after_recovery = invariant,
          .stop_at = base::FsOperation::Change,
          .after_stop = invariant,
          .after_power_cut = invariant,
          .after_power_cut_recovery = invariant,
          .durable_on_return = true,
          .setup_and_recovery_in_child = true,
      };
      const base::testing::CrashOutcome outcome = base::testing::run_crash_points(scenario);
      EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
      // A smaller bound than for the Hub, since a single object is restored here.
      EXPECT_GT(outcome.points, 3u);
    }
  };
  Seed().run();
}

// The operation id is new on each first attempt, so a stopped offload is finished by a retry
// rather than matched against one tree: after every stop, process death or power cut, each
// object is still readable, and the retry leaves the payload in custody, byte for byte.
TEST(CustodyOffloadCrash, AnOffloadStoppedAnywhereKeepsThePayloadOrADurableReceipt) {
  struct Seed : CustodyOffload {
    void TestBody() override {}
    void run() {
      // Two ids have to come back from the child, so they are joined by a space. An id has 64
      // characters, which puts the second one at position 65.
      const std::optional<std::string> made = base::testing::text_from_other_process([&] {
        SetUp();
        return beta + " " + beta_only;
      });
      ASSERT_TRUE(made);
      const std::string family = made->substr(0, 64), object = made->substr(65);
      // Read from the prepared catalog, which keeps its payload throughout; it is compared with
      // what custody holds after the retry.
      const std::string original =
          base::testing::read_file(catalog::detail::object_dir(root, object) / "payload");
      const fs::path copy = dir / "work";
      // The loop runs twice: an empty path stands for the death of the process, a folder for a
      // power cut.
      for (const fs::path& keep : {fs::path(), dir / "keep"}) {
        SCOPED_TRACE(keep.empty() ? "process death" : "power cut");
        std::uint64_t point = 1;
        // Stops at the first changing call, then the second, and so on. When a child runs to the
        // end, the point lies past the last call and every stop has been tried.
        for (;; ++point) {
          // Catalog copy, power-cut folder and custody store all start afresh, so one stop cannot
          // profit from an upload made for an earlier one.
          fs::remove_all(copy);
          fs::remove_all(dir / "keep");
          fs::remove_all(dir / "store");
          fs::copy(root, copy, fs::copy_options::recursive);
          FileCustody custody{dir / "store"};
          std::string failure;
          const auto end = base::testing::detail::run_child(
              [&] {
                offload::catalog_protected_storage_offload(copy, family, custody.protector());
              },
              point, failure, base::FsOperation::Change, keep);
          ASSERT_NE(end, base::testing::detail::ChildEnd::Failed) << point << ": " << failure;
          // Leaves before the checks below, which are meant for interrupted runs.
          if (end == base::testing::detail::ChildEnd::Completed) break;
          expect_every_object_recoverable(copy, point);
          // The retry uses the same store as the stopped run, so an upload that had already
          // arrived is found again. It runs in a child, like the first attempt.
          base::testing::detail::run_in_child([&] {
            offload::catalog_protected_storage_offload(copy, family, custody.protector());
          });
          const fs::path folder = catalog::detail::object_dir(copy, object);
          EXPECT_FALSE(fs::exists(folder / "payload")) << point;
          // A finished retry leaves no trace of the intent, whichever step was interrupted.
          EXPECT_FALSE(fs::exists(folder / "offload-intent.json")) << point;
          const Json receipt = catalog::detail::read_json(folder / "offload.json");
          // The receipt names the stored file by its SHA-256. Following it to the original bytes
          // proves that the receipt leads to the right copy, not merely that one exists.
          EXPECT_EQ(
              base::testing::read_file(dir / "store" / receipt.find("object_sha256")->as_string()),
              original)
              << point;
          // One broken point is enough; going on would repeat the same failure for later ones.
          if (HasFailure()) break;
        }
        EXPECT_GT(point, 5u);
      }
    }
  };
  Seed().run();
}

// The peer network and the razod agent, on disk so that they outlive a stopped child: peers hold
// the stored bytes under their SHA-256, and the agent notes every call in its log.
struct FakeK2k {
  // Holds the peers' files and the log. It lies outside the catalog, so copying or deleting a
  // catalog leaves it alone.
  fs::path state;
  // Changes the coverage authorization before the agent answers it.
  std::function<void(Json&)> tamper = [](Json&) {};
  // Runs before the commit is noted, so a hook that throws leaves no commit line in the log, as if
  // the agent had refused.
  std::function<void(std::string_view)> on_commit = [](std::string_view) {};
  // May change the attestation id as well as the bytes, so both parts of a restore answer can be
  // spoiled.
  std::function<void(Json&, base::Bytes&)> tamper_restore = [](Json&, base::Bytes&) {};

  fs::path network() const { return state / "network"; }
  // Files the payload under the digest of its stored bytes, the name by which authorizer and
  // restorer look it up. An object that was never held counts as not covered.
  void hold(const fs::path& payload) const {
    fs::create_directories(network());
    const std::string bytes = base::testing::read_file(payload);
    const std::string sha = base::sha256_hex(
        base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    base::testing::write_file(network() / sha, bytes);
  }
  void note(const std::string& line) const {
    fs::create_directories(state);
    // The stream is a temporary that is closed at the end of the statement. The line is in the
    // file before the call returns and is not lost when the process is stopped later.
    std::ofstream(state / "log", std::ios::app) << line << "\n";
  }
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(state / "log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Counts lines whose first word is the verb. The space keeps a verb from matching a longer one
  // that begins alike.
  std::size_t count(const std::string& verb) const {
    std::size_t n = 0;
    for (const std::string& line : log()) n += line.starts_with(verb + " ");
    return n;
  }

  offload::K2kAuthorizer authorizer() const {
    // Answers with coverage for the object if the peers hold it. The facts appear in three places,
    // the attestation, the authorization and the expectation, and they agree unless a test changes
    // one of them.
    return [this](std::string_view asset, std::string_view revision, std::string_view sha,
                  std::int64_t bytes, const Json* prior) -> Json {
      EXPECT_EQ(prior, nullptr);
      // A refusal is a VelloxError, which the offload takes as "this object is not covered" and
      // passes over. Errors of other types end the run.
      if (!fs::exists(network() / std::string(sha))) {
        throw vellox::errors::VelloxError("K2K coverage is not verified for this object");
      }
      // Fresh for each call, so a log line can be tied to one particular authorization.
      const std::string attestation = base::random_hex(32);
      const Json payload(JsonObject{{"account_subject", Json(std::string(64, 'a'))},
                                    {"asset_id", Json(std::string(asset))},
                                    {"attestation_id", Json(attestation)},
                                    {"authorizes_local_removal", Json(true)},
                                    {"bytes", Json(bytes)},
                                    {"coverage_generation", Json(7)},
                                    {"expires_unix", Json(4102444800)},
                                    {"placements", Json(3)},
                                    {"product_namespace", Json("ai")},
                                    {"revision_id", Json(std::string(revision))},
                                    {"sha256", Json(std::string(sha))}});
      Json coverage(JsonObject{
          {"attestation", Json(JsonObject{{"algorithm", Json("ed25519")},
                                          {"format", Json("vellox-k2k-coverage-attestation")},
                                          {"key_id", Json("k2k-test-key")},
                                          {"payload", payload},
                                          {"schema", Json(1)},
                                          {"signature", Json(std::string(86, 'S'))}})},
          {"authorization", Json(JsonObject{{"asset_id", Json(std::string(asset))},
                                            {"attestation_id", Json(attestation)},
                                            {"authorizes_local_removal", Json(true)},
                                            {"coverage_generation", Json(7)},
                                            {"expires_unix", Json(4102444800)},
                                            {"state", Json("started")}})},
          {"expectation", Json(JsonObject{{"account_subject", Json(std::string(64, 'a'))},
                                          {"asset_id", Json(std::string(asset))},
                                          {"bytes", Json(bytes)},
                                          {"minimum_verified_placements", Json(2)},
                                          {"product_namespace", Json("ai")},
                                          {"revision_id", Json(std::string(revision))},
                                          {"sha256", Json(std::string(sha))}})}});
      // Comes before the log line, so a hook that throws leaves no authorization in the log. The
      // line carries the original attestation id even if the hook changed it in the answer.
      tamper(coverage);
      note("authorize " + attestation);
      return coverage;
    };
  }
  offload::K2kCommitter committer() const {
    return [this](std::string_view attestation) {
      // The order matters to the tests: when the hook throws, the log goes straight from
      // "authorize" to "abort".
      on_commit(attestation);
      note("commit " + std::string(attestation));
    };
  }
  offload::K2kAborter aborter() const {
    return [this](std::string_view attestation) { note("abort " + std::string(attestation)); };
  }
  offload::K2kRestorer restorer() const {
    return [this](const Json& receipt) {
      // Reads what the receipt names, not what the catalog holds, so a receipt with a wrong digest
      // could not be served.
      const std::string bytes =
          base::testing::read_file(network() / receipt.find("object_sha256")->as_string());
      offload::K2kRematerialization back{base::Bytes(bytes.begin(), bytes.end()),
                                         Json(base::random_hex(32))};
      // The restore gets the answer after the hook has run and has to check both the bytes and the
      // id itself.
      tamper_restore(back.attestation_id, back.payload);
      return back;
    };
  }
  offload::K2kRestoreCommitter restore_committer() const {
    return [this](std::string_view attestation) {
      // Logged when the restore confirms that the bytes have arrived; the tests count these lines
      // to see how many objects were accepted.
      note("rematerialized " + std::string(attestation));
    };
  }
};

class K2kOffload : public OffloadCatalog {
 protected:
  FakeK2k k2k{dir / "k2k"};
  std::vector<std::string> candidates;  // beta's family, in digest order

  // Needs the catalog first, then lets the peers hold every object, including the one shared with
  // gamma. That one is covered as well, so when it stays local the reason is its use by gamma and
  // not a lack of coverage.
  void SetUp() override {
    OffloadCatalog::SetUp();
    candidates = {alpha_only, delta_base, in_both_members, beta_only};
    // The offload takes its candidates in digest order. Sorting the list the same way makes front
    // the object that a failing run reaches first.
    std::sort(candidates.begin(), candidates.end());
    for (const std::string& digest : catalog::detail::all_object_ids(root)) {
      k2k.hold(catalog::detail::object_dir(root, digest) / "payload");
    }
  }

  // Runs the offload for beta with the fake agent and a fixed time. Inside this class the name
  // before :: still means the namespace, because that lookup skips functions.
  Json offload(bool dry_run = false) {
    using namespace std::chrono;
    return offload::catalog_k2k_offload(
        root, beta, k2k.authorizer(), k2k.committer(), k2k.aborter(),
        {.dry_run = dry_run, .now = sys_days(2025y / 3 / 1) + 9h + 30min});
  }
  Json restore() {
    return offload::catalog_k2k_restore(root, beta, k2k.restorer(), k2k.restore_committer());
  }
  fs::path folder(const std::string& digest) { return catalog::detail::object_dir(root, digest); }
  // The sum of the stored sizes of the four candidates, which a complete offload reports as
  // removable and a complete restore as restored.
  std::int64_t family_bytes() {
    std::int64_t total = 0;
    for (const std::string& digest : candidates) total += size_of(digest);
    return total;
  }

  // What a process stopped right after the move aside leaves: the intent and the retiring file.
  std::string move_aside(const std::string& digest) {
    const Json metadata = catalog::detail::object_metadata(root, digest);
    const fs::path payload = folder(digest) / "payload";
    // Taken while the payload still lies in its place, since the digest is made from the file. The
    // metadata has to be read before the move for the same reason.
    const auto identity = detail::k2k_object_identity(digest, metadata, payload);
    const std::int64_t size = size_of(digest);
    const Json coverage = k2k.authorizer()(identity.asset_id, identity.revision_id,
                                           identity.object_sha256, size, nullptr);
    // The last digit is the first digit of the object's digest. This completes the id to its full
    // length.
    const std::string operation = "123e4567-e89b-42d3-a456-42661417400" + digest.substr(0, 1);
    // The intent is written before the payload moves. Were it the other way round, a stop in
    // between would leave a retiring file that nothing explains.
    catalog::detail::write_file(detail::k2k_intent_path(root, digest),
                                vellox::format::canonical_json(
                                    Json(JsonObject{{"format", Json("vellox-k2k-offload-intent")},
                                                    {"version", Json(1)},
                                                    {"asset_id", Json(identity.asset_id)},
                                                    {"revision_id", Json(identity.revision_id)},
                                                    {"object_sha256", Json(identity.object_sha256)},
                                                    {"stored_size", Json(size)},
                                                    {"source_artifact_id", Json(beta)},
                                                    {"operation_id", Json(operation)},
                                                    {"offloaded_at", Json("2025-03-01T09:30:00Z")},
                                                    {"coverage", coverage}})));
    fs::rename(payload, detail::retiring_payload_path(root, digest, operation));
    // Returned so that a test can find the matching commit or abort line in the log.
    return coverage.find("authorization")->find("attestation_id")->as_string();
  }
};

TEST_F(K2kOffload, PayloadsGoOnlyUnderDurableReceiptsAndComeBackByteForByte) {
  // Called on the spot to fill a constant. All objects still have their payloads here, so no
  // marker for missing ones is needed.
  const auto before = [&] {
    std::map<std::string, std::string> out;
    for (const std::string& digest : catalog::detail::all_object_ids(root)) {
      out[digest] = base::testing::read_file(folder(digest) / "payload");
    }
    return out;
  }();
  const Json dry = offload(/*dry_run=*/true);
  EXPECT_EQ(*dry.find("removable_bytes"), Json(family_bytes()));
  EXPECT_EQ(*dry.find("removed_objects"), Json(0));
  // A dry run asks for real authorizations to learn what is covered, then gives each one back.
  // That is four authorizations, four aborts and no commit, and nothing is written to the object
  // folders.
  EXPECT_EQ(k2k.count("authorize"), candidates.size());
  EXPECT_EQ(k2k.count("abort"), candidates.size());
  EXPECT_EQ(k2k.count("commit"), 0u);
  for (const std::string& digest : candidates) {
    EXPECT_EQ(base::testing::names_in(folder(digest)),
              (std::vector<std::string>{"metadata.json", "payload"}));
  }

  const Json result = offload();
  // The whole answer is compared. Four of the family's five objects go; the fifth is still used by
  // gamma.
  EXPECT_EQ(result, Json(JsonObject{{"format", Json("vellox-k2k-offload-result")},
                                    {"version", Json(1)},
                                    {"artifact_id", Json(beta)},
                                    {"dry_run", Json(false)},
                                    {"eligible_objects", Json(4)},
                                    {"already_offloaded_objects", Json(0)},
                                    {"removable_bytes", Json(family_bytes())},
                                    {"removed_objects", Json(4)},
                                    {"removed_bytes", Json(family_bytes())},
                                    {"local_intact_on_failure", Json(true)}}));
  EXPECT_EQ(k2k.count("commit"), candidates.size());
  for (const std::string& digest : candidates) {
    // Neither an intent nor a retiring file may remain: once the receipt is there, the folder
    // holds just metadata and receipt.
    EXPECT_EQ(base::testing::names_in(folder(digest)),
              (std::vector<std::string>{"metadata.json", "offload.json"}));
    const Json receipt = offload::read_catalog_offload_receipt(
        root, digest, catalog::detail::object_metadata(root, digest));
    EXPECT_EQ(*receipt.find("source"), Json("k2k-verified-coverage-v1"));
    // A time without a fraction is written without one, unlike the 250 ms in the Hub test.
    EXPECT_EQ(*receipt.find("offloaded_at"), Json("2025-03-01T09:30:00Z"));
  }
  EXPECT_TRUE(fs::exists(folder(shared_with_gamma) / "payload"));  // gamma still uses it

  // The log must not grow during the second run. Objects that already have a receipt cost no
  // further authorization.
  const std::size_t calls = k2k.log().size();
  const Json again = offload();
  EXPECT_EQ(*again.find("already_offloaded_objects"), Json(4));
  EXPECT_EQ(*again.find("removed_objects"), Json(0));
  EXPECT_EQ(k2k.log().size(), calls);

  const Json back = restore();
  EXPECT_EQ(back, Json(JsonObject{{"format", Json("vellox-k2k-restore-result")},
                                  {"version", Json(1)},
                                  {"artifact_id", Json(beta)},
                                  {"restored_objects", Json(4)},
                                  {"restored_bytes", Json(family_bytes())},
                                  {"verified", Json(true)}}));
  EXPECT_EQ(k2k.count("rematerialized"), candidates.size());
  // Covers the shared object too, which was never taken, so the restore is shown to have left it
  // alone.
  for (const auto& [digest, bytes] : before) {
    EXPECT_EQ(base::testing::read_file(folder(digest) / "payload"), bytes) << digest;
    EXPECT_FALSE(fs::exists(folder(digest) / "offload.json"));
  }
  // With no receipts left there is nothing to bring back, and that is a success with 0 and not an
  // error.
  const Json nothing = restore();
  EXPECT_EQ(*nothing.find("restored_objects"), Json(0));
}

TEST_F(K2kOffload, AnObjectWithoutBoundCoverageKeepsItsPayloadAndNothingIsWritten) {
  struct Case {
    std::string name;
    std::function<void(Json&)> tamper;
  };
  // Each change makes one part disagree with the others: the authorization's state, the attested
  // size, the attested digest and the attestation's schema number.
  const std::vector<Case> cases = {
      {"binding", [](Json& c) { c["authorization"]["state"] = Json("committed"); }},
      // The attestation names other bytes: the receipt built from it would not read back.
      {"attested bytes", [](Json& c) { c["attestation"]["payload"]["bytes"] = Json(1); }},
      {"attested digest",
       [](Json& c) { c["attestation"]["payload"]["sha256"] = Json(std::string(64, '0')); }},
      {"envelope", [](Json& c) { c["attestation"]["schema"] = Json(2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    k2k.tamper = c.tamper;
    // The hook spoils every answer, so no object is covered and the run ends with this one message
    // instead of naming a single object.
    EXPECT_EQ(message_of<vellox::errors::VelloxError>([&] { offload(); }),
              "the selected family has no verified K2K coverage");
    EXPECT_EQ(k2k.count("abort") + k2k.count("commit"), 0u);
    for (const std::string& digest : candidates) {
      // The folders have no intent, so the answer is checked before anything is written.
      EXPECT_EQ(base::testing::names_in(folder(digest)),
                (std::vector<std::string>{"metadata.json", "payload"}));
    }
  }
  // An error that is no refusal must reach the caller unchanged. It says nothing about coverage,
  // so passing over the object would hide the real cause.
  k2k.tamper = [](Json&) { throw std::runtime_error("agent unreachable"); };
  EXPECT_EQ(message_of<std::runtime_error>([&] { offload(); }), "agent unreachable");

  // Only covered objects go.
  k2k.tamper = [](Json&) {};
  // Empties the network and gives one object back to it. The other three are refused with a
  // VelloxError, and the run goes on and removes the covered one.
  fs::remove_all(k2k.network());
  k2k.hold(folder(beta_only) / "payload");
  const Json result = offload();
  EXPECT_EQ(*result.find("removed_objects"), Json(1));
  EXPECT_EQ(*result.find("removed_bytes"), Json(size_of(beta_only)));
  EXPECT_FALSE(fs::exists(folder(beta_only) / "payload"));
}

TEST_F(K2kOffload, AFailedCommitPutsThePayloadBackAndTheNextRunAbortsItsIntent) {
  const std::string first = candidates.front();
  // The agent authorizes the object and then refuses the commit, which comes when the payload has
  // already been moved aside.
  k2k.on_commit = [](std::string_view) { throw vellox::errors::VelloxError("agent refused"); };
  EXPECT_EQ(message_of<vellox::errors::VelloxError>([&] { offload(); }), "agent refused");
  // The payload is back under its own name and there is no receipt. The intent stays, so the next
  // run knows of an authorization that may still be open.
  EXPECT_EQ(base::testing::names_in(folder(first)),
            (std::vector<std::string>{"k2k-offload-intent.json", "metadata.json", "payload"}));
  ASSERT_EQ(k2k.count("abort"), 1u);
  // "abort " has six characters, so what follows is the attestation id. The line before it must be
  // the authorization of the same id, since the refused commit left no line.
  const std::string attestation = k2k.log().back().substr(6);
  EXPECT_EQ(k2k.log()[k2k.log().size() - 2], "authorize " + attestation);

  // The next run aborts the pending authorization again, then offloads.
  k2k.on_commit = [](std::string_view) {};
  offload();
  // The second abort clears up the first run's intent before that object is authorized afresh.
  EXPECT_EQ(k2k.count("abort"), 2u);
  EXPECT_NE(std::find(k2k.log().begin(), k2k.log().end(), "abort " + attestation), k2k.log().end());
  EXPECT_FALSE(fs::exists(folder(first) / "payload"));
  EXPECT_FALSE(fs::exists(detail::k2k_intent_path(root, first)));

  // A payload rewritten in place after its authorization stays.
  restore();
  const fs::path payload = folder(first) / "payload";
  const std::string bytes = base::testing::read_file(payload);
  // Rewrites the file while the authorization is under way. Its content stays equal, so the run
  // has to notice the change from the file's other properties before it moves anything.
  k2k.tamper = [&](Json&) {
    base::testing::write_file(payload, bytes);  // same bytes, a new modification time
  };
  EXPECT_EQ(message_of<vellox::errors::IntegrityError>([&] { offload(); }),
            "catalog object " + first + " changed after K2K authorization");
  EXPECT_EQ(base::testing::read_file(payload), bytes);
  // The intent had already been written when the change was noticed. It is left for a later run to
  // abort, while the payload has not been touched.
  EXPECT_TRUE(fs::exists(detail::k2k_intent_path(root, first)));
}

TEST_F(K2kOffload, TheReconciliationFinishesOrRollsBackWhatAStopLeft) {
  // Moved aside, never committed: the reconciliation commits and completes the offload.
  const std::string attestation = move_aside(beta_only);
  // Returns the number of objects it dealt with. The intent holds all the receipt needs, so no new
  // authorization is asked for.
  EXPECT_EQ(offload::catalog_k2k_reconcile(root, k2k.committer(), k2k.aborter()), 1);
  EXPECT_EQ(k2k.log().back(), "commit " + attestation);
  EXPECT_EQ(base::testing::names_in(folder(beta_only)),
            (std::vector<std::string>{"metadata.json", "offload.json"}));
  const Json receipt = offload::read_catalog_offload_receipt(
      root, beta_only, catalog::detail::object_metadata(root, beta_only));
  // The receipt carries the attestation of the interrupted run, which shows that it was completed
  // and not started again.
  EXPECT_EQ(*receipt.find("attestation_id"), Json(attestation));
  // The intent is gone after the first pass, so a second one finds nothing.
  EXPECT_EQ(offload::catalog_k2k_reconcile(root, k2k.committer(), k2k.aborter()), 0);

  // A commit that fails puts the payload back, aborts and forgets the intent.
  restore();
  const std::string pending = move_aside(beta_only);
  k2k.on_commit = [](std::string_view) { throw vellox::errors::VelloxError("gone"); };
  EXPECT_EQ(message_of<vellox::errors::VelloxError>(
                [&] { offload::catalog_k2k_reconcile(root, k2k.committer(), k2k.aborter()); }),
            "gone");
  EXPECT_EQ(k2k.log().back(), "abort " + pending);
  // Unlike a failed offload, a failed reconciliation also removes the intent, so the folder is a
  // plain local object again.
  EXPECT_EQ(base::testing::names_in(folder(beta_only)),
            (std::vector<std::string>{"metadata.json", "payload"}));
  k2k.on_commit = [](std::string_view) {};

  // States that do not add up are refused before anything changes.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string message;
  };
  const std::string prefix = "catalog object " + beta_only;
  const fs::path payload = folder(beta_only) / "payload";
  const std::string bytes = base::testing::read_file(payload);
  // The name contains the operation id made up by move_aside, so it is looked up by its prefix. An
  // empty string means that no retiring file is there.
  const auto retiring_name = [&] {
    for (const std::string& name : base::testing::names_in(folder(beta_only))) {
      if (name.starts_with(".payload.k2k-retiring-")) return name;
    }
    return std::string();
  };
  // The first three cases disturb beta's object, the last one adds a folder elsewhere. They are
  // two retiring files, one of the wrong size, a receipt of one operation beside the leftover of
  // another, and object folders in upper case.
  const std::vector<Case> cases = {
      {"two retiring files",
       [&] {
         move_aside(beta_only);
         base::testing::write_file(folder(beta_only) / ".payload.k2k-retiring-x", "x");
       },
       prefix + " has an invalid K2K recovery state"},
      {"retiring file of another size",
       [&] {
         move_aside(beta_only);
         base::testing::write_file(folder(beta_only) / retiring_name(), "short");
       },
       prefix + " has an unsafe K2K retirement"},
      {"receipt beside another operation's retiring file",
       [&] {
         move_aside(beta_only);
         const fs::path intent = detail::k2k_intent_path(root, beta_only);
         // The reconciliation below deletes the intent after making the receipt, so its text is
         // saved and written back. The retiring file then gets the original bytes, so that its
         // size is right and only its operation id is foreign.
         const std::string kept = base::testing::read_file(intent);
         offload::catalog_k2k_reconcile(root, k2k.committer(), k2k.aborter());
         base::testing::write_file(intent, kept);
         base::testing::write_file(
             folder(beta_only) / ".payload.k2k-retiring-00000000-0000-4000-8000-000000000000",
             bytes);
       },
       prefix + " has conflicting K2K authority"},
      {"upper-case folder",
       [&] {
         const fs::path odd = root / "objects" / "AB" / std::string(64, 'A');
         fs::create_directories(odd);
         base::testing::write_file(odd / "k2k-offload-intent.json", "{}");
       },
       "catalog has an unsafe K2K recovery path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Taken after the case has been set up and compared after the refusal: the reconciliation must
    // look before it moves, deletes or commits anything.
    const auto names = base::testing::names_in(folder(beta_only));
    EXPECT_EQ(message_of<vellox::errors::IntegrityError>(
                  [&] { offload::catalog_k2k_reconcile(root, k2k.committer(), k2k.aborter()); }),
              c.message);
    EXPECT_EQ(base::testing::names_in(folder(beta_only)), names);
    // Back to a plain local object.
    fs::remove_all(root / "objects" / "AB");
    // Removes whatever the case left except the metadata, then writes the payload again, so the
    // order of the cases does not matter.
    for (const std::string& name : names) {
      if (name != "metadata.json") fs::remove(folder(beta_only) / name);
    }
    base::testing::write_file(payload, bytes);
    // Stops the test if the clean-up failed, since the following cases would then fail for the
    // wrong reason.
    ASSERT_NO_THROW(catalog::catalog_verify(root, beta));
  }
}

TEST_F(K2kOffload, TheRestoreTakesOnlyTheAttestedBytesAndLeavesAnythingElseAlone) {
  offload();
  const std::string first = candidates.front();
  const fs::path payload = folder(first) / "payload";
  struct Case {
    std::string name;
    std::function<void(Json&, base::Bytes&)> tamper;
  };
  // The first two spoil the bytes, by length and by content. The other three leave the bytes alone
  // and spoil the attestation id: upper-case digits, one digit too few and a value that is no
  // text.
  const std::vector<Case> invalid = {
      {"one byte short", [](Json&, base::Bytes& b) { b.pop_back(); }},
      {"another byte", [](Json&, base::Bytes& b) { b[0] ^= 1; }},
      {"upper-case attestation", [](Json& a, base::Bytes&) { a = Json(std::string(64, 'A')); }},
      {"63 digits", [](Json& a, base::Bytes&) { a = Json(std::string(63, 'a')); }},
      {"no text", [](Json& a, base::Bytes&) { a = Json(7); }},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.name);
    k2k.tamper_restore = c.tamper;
    // The first object in digest order fails and ends the restore, so no object is confirmed to
    // the agent and none of the others is written.
    EXPECT_EQ(message_of<vellox::errors::IntegrityError>([&] { restore(); }),
              "catalog object " + first + " K2K restore is invalid");
    EXPECT_EQ(base::testing::names_in(folder(first)),
              (std::vector<std::string>{"metadata.json", "offload.json"}));
    EXPECT_EQ(k2k.count("rematerialized"), 0u);
  }
  k2k.tamper_restore = [](Json&, base::Bytes&) {};

  // A payload that appeared meanwhile must be exactly the attested bytes.
  const std::string bytes = base::testing::read_file(
      k2k.network() / offload::read_catalog_offload_receipt(
                          root, first, catalog::detail::object_metadata(root, first))
                          .find("object_sha256")
                          ->as_string());
  std::string other = bytes;
  // The length stays the same, so a check of the size would not tell this payload from the right
  // one.
  other[1] ^= 1;
  base::testing::write_file(payload, other);
  EXPECT_EQ(message_of<vellox::errors::IntegrityError>([&] { restore(); }),
            "catalog object " + first + " payload is unsafe");
  // A payload that does not match is reported and left as it is, neither overwritten nor deleted.
  // With the right bytes in its place, the next restore accepts it.
  EXPECT_EQ(base::testing::read_file(payload), other);
  base::testing::write_file(payload, bytes);

  // A write-back a stopped process left a day ago is swept; a fresh one may be a live writer's.
  const fs::path old_stray = folder(first) / ".payload.0123456789abcdef.k2k";
  const fs::path new_stray = folder(first) / ".payload.fedcba9876543210.k2k";
  base::testing::write_file(old_stray, "old");
  base::testing::write_file(new_stray, "new");
  // Moves the time of one stray 25 hours back. The other keeps the present time and so could
  // belong to a writer that is still at work.
  fs::last_write_time(old_stray, fs::file_time_type::clock::now() - std::chrono::hours(25));

  // Another source's receipt keeps the family from verifying, and every K2K receipt stays.
  offload_payload(shared_with_gamma, alpha);
  EXPECT_THROW(restore(), vellox::errors::VelloxError);
  EXPECT_FALSE(fs::exists(old_stray));
  EXPECT_TRUE(fs::exists(new_stray));
  // All four payloads have been written back before the failure. The receipts are dropped only
  // after the family has verified, so they are all still there and a later run can finish.
  for (const std::string& digest : candidates) {
    EXPECT_TRUE(fs::exists(folder(digest) / "payload"));
    EXPECT_TRUE(fs::exists(folder(digest) / "offload.json"));
  }
  // Earlier failures confirmed nothing, so these four come from the last run. The payload that was
  // already present was confirmed along with the three that were written.
  EXPECT_EQ(k2k.count("rematerialized"), candidates.size());  // the present one again
}

// After every stop (process death or power cut) each object keeps its payload, or its payload
// moved aside under an intent that names its bytes, or a valid receipt; the retry then finishes.
void expect_k2k_invariant(const fs::path& root, std::uint64_t point) {
  for (const std::string& digest : catalog::detail::all_object_ids(root)) {
    const fs::path folder = catalog::detail::object_dir(root, digest);
    // The object reader accepts an object with a payload or a valid receipt, and such an object
    // needs no further look. Being refused is no failure yet: the payload may have been moved
    // aside.
    try {
      catalog::detail::object_metadata(root, digest);
      continue;
    } catch (const std::exception&) {
    }
    std::vector<std::string> retiring;
    for (const std::string& name : base::testing::names_in(folder)) {
      if (name.starts_with(".payload.k2k-retiring-")) retiring.push_back(name);
    }
    // These checks leave the function when they fail, so the intent is read and the retiring file
    // is used only if they exist.
    ASSERT_TRUE(fs::exists(folder / "k2k-offload-intent.json")) << digest << " at " << point;
    ASSERT_EQ(retiring.size(), 1u) << digest << " at " << point;
    const Json intent = catalog::detail::read_json(folder / "k2k-offload-intent.json");
    // The moved file must be the very payload the intent speaks of; otherwise putting it back or
    // committing it would be wrong.
    EXPECT_EQ(Json(detail::file_sha256(folder / retiring[0])), *intent.find("object_sha256"))
        << digest << " at " << point;
  }
}

// The using declarations below make protected members public, because the crash tests use this
// struct from outside.
struct K2kSeed : K2kOffload {
  using K2kOffload::k2k;
  using OffloadCatalog::beta;
  using OffloadCatalog::beta_only;
  using OffloadCatalog::root;
  // As in HubSeed, an empty body is what allows an object of this struct to be created by hand.
  void TestBody() override {}

  // Stops `work` at every changing call in turn, checks what is left, recovers with it, and hands
  // the recovered copy to `finished`.
  void run(bool restore_after_offload, const std::function<void(const fs::path&)>& work,
           const std::function<void(const fs::path&, std::uint64_t)>& finished) {
    // Only text returns from the child, so the two ids are joined and taken apart again below. The
    // restore test starts from a catalog that has already been offloaded.
    const std::optional<std::string> made = base::testing::text_from_other_process([&] {
      SetUp();
      if (restore_after_offload) offload();
      return beta + " " + beta_only;
    });
    ASSERT_TRUE(made);
    // Filled in here because SetUp ran in the child. The work and the checks passed in by the
    // tests read these members when they run.
    beta = made->substr(0, 64);
    beta_only = made->substr(65);
    const fs::path copy = dir / "work";
    for (const fs::path& keep : {fs::path(), dir / "keep"}) {
      SCOPED_TRACE(keep.empty() ? "process death" : "power cut");
      std::uint64_t point = 1;
      // Ends when a child gets through without being stopped, which means that no changing call is
      // left to stop at.
      for (;; ++point) {
        fs::remove_all(copy);
        fs::remove_all(dir / "keep");
        // Just the log is reset. The network folder stays, since the peers still have to hold the
        // payloads for the next attempt.
        fs::remove_all(k2k.state / "log");
        fs::copy(root, copy, fs::copy_options::recursive);
        std::string failure;
        const auto end = base::testing::detail::run_child([&] { work(copy); }, point, failure,
                                                          base::FsOperation::Change, keep);
        ASSERT_NE(end, base::testing::detail::ChildEnd::Failed) << point << ": " << failure;
        // A completed run is not checked here; the work has been checked without stops by the
        // fixture tests.
        if (end == base::testing::detail::ChildEnd::Completed) break;
        expect_k2k_invariant(copy, point);
        base::testing::detail::run_in_child([&] { work(copy); });
        // Called after the retry, so the caller checks a finished state and not the interrupted
        // one.
        finished(copy, point);
        if (HasFailure()) break;
      }
      // Makes sure the loop really stopped the work several times and did not end at the first
      // call.
      EXPECT_GT(point, 8u);
    }
  }
};

TEST(K2kOffloadCrash, AnOffloadStoppedAnywhereKeepsEveryObjectRecoverableAndFinishesOnRetry) {
  K2kSeed seed;
  // Works on whichever copy it is given and reads beta when it is called, after run has filled it
  // in.
  const auto work = [&](const fs::path& copy) {
    offload::catalog_k2k_offload(copy, seed.beta, seed.k2k.authorizer(), seed.k2k.committer(),
                                 seed.k2k.aborter());
  };
  seed.run(false, work, [&](const fs::path& copy, std::uint64_t point) {
    for (const std::string& digest : catalog::detail::all_object_ids(copy)) {
      const fs::path folder = catalog::detail::object_dir(copy, digest);
      // Any other name would be an intent, a retiring file or a temporary that the retry failed to
      // clear away.
      for (const std::string& name : base::testing::names_in(folder)) {
        EXPECT_TRUE(name == "metadata.json" || name == "payload" || name == "offload.json")
            << name << " at " << point;
      }
      // The object gamma shares keeps its payload and has no receipt to follow.
      if (fs::exists(folder / "payload")) continue;
      // The peers hold exactly what left.
      const Json receipt = catalog::detail::read_json(folder / "offload.json");
      // The comparison is with the prepared catalog, which was never offloaded and so still has
      // the original bytes.
      EXPECT_EQ(
          base::testing::read_file(seed.k2k.network() / receipt.find("object_sha256")->as_string()),
          base::testing::read_file(catalog::detail::object_dir(seed.root, digest) / "payload"))
          << point;
    }
    // The loop above would also pass if nothing had been offloaded at all. This names one object
    // that must be gone.
    EXPECT_EQ(base::testing::names_in(catalog::detail::object_dir(copy, seed.beta_only)),
              (std::vector<std::string>{"metadata.json", "offload.json"}))
        << point;
  });
}

TEST(K2kRestoreCrash, ARestoreStoppedAnywhereKeepsEveryObjectRecoverableAndFinishesOnRetry) {
  K2kSeed seed;
  const auto work = [&](const fs::path& copy) {
    offload::catalog_k2k_restore(copy, seed.beta, seed.k2k.restorer(),
                                 seed.k2k.restore_committer());
  };
  seed.run(true, work, [&](const fs::path& copy, std::uint64_t point) {
    for (const std::string& digest : catalog::detail::all_object_ids(copy)) {
      const fs::path folder = catalog::detail::object_dir(copy, digest);
      // After the retry the whole family has been verified, so no receipt may remain, neither for
      // restored objects nor for others.
      EXPECT_FALSE(fs::exists(folder / "offload.json")) << point;
      const std::string bytes = base::testing::read_file(folder / "payload");
      // Hashes the payload once from the bytes in memory and once through file_sha256, so the
      // helper the offload relies on is checked against a plain SHA-256.
      EXPECT_EQ(Json(base::sha256_hex(base::ByteView(
                    reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))),
                Json(std::string(detail::file_sha256(folder / "payload"))));
    }
    // Checks the restored content against the records themselves, which the digests above do not
    // do.
    EXPECT_NO_THROW(catalog::catalog_verify(copy, seed.beta)) << point;
  });
}

}  // namespace
