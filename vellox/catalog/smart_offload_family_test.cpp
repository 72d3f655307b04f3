#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/testing/files.hpp"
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

base::Bytes pattern(std::size_t size, unsigned seed) {
  base::Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

Json record(std::string id, std::string name, std::optional<std::string> base = {}) {
  JsonObject relationships;
  if (base) relationships["base_artifact"] = Json(*base);
  return Json(JsonObject{{"id", Json(id)},
                         {"name", Json(std::move(name))},
                         {"relationships", Json(std::move(relationships))}});
}

catalog::Records table(const std::vector<Json>& records) {
  catalog::Records result;
  for (const Json& r : records) result.insert_or_assign(r.find("id")->as_string(), r);
  return result;
}

std::string id(char c) { return std::string(64, c); }

TEST(OffloadFamilies, WalkFindsTheRootAndOrdersMembersOrFailsOnABrokenGraph) {
  // a is the root; c and b derive from it (b through c); d and e share a name; f is alone.
  const catalog::Records good =
      table({record(id('a'), "zeta"), record(id('c'), "mid", id('a')),
             record(id('b'), "leaf", id('c')), record(id('e'), "same", id('a')),
             record(id('d'), "same", id('a')), record(id('f'), "other")});
  EXPECT_EQ(detail::family_root(good, id('b')), id('a'));
  std::vector<std::string> order;
  for (const Json& r : detail::family_records(good, id('b')))
    order.push_back(r.find("id")->as_string());
  EXPECT_EQ(order, (std::vector<std::string>{id('a'), id('b'), id('c'), id('d'), id('e')}));

  struct Case {
    std::vector<Json> records;
    std::string message;
  };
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
  base::testing::TempDir dir;
  fs::path root = catalog::catalog_root(dir / "cat", {.create = true});
  std::string alpha, beta, gamma;
  std::string shared_with_gamma, alpha_only, beta_only, delta_base, in_both_members;

  // One file per chunk seed; the same seed is the same object.
  std::string add(const std::string& name, const std::vector<unsigned>& seeds, bool hub,
                  std::optional<std::string> base = {}, bool delta = false) {
    ArchiveBuilder builder({.kind = "checkpoint", .profile = "balanced", .chunk_size = 65536});
    builder.add_directory("model");
    std::uint64_t raw = 0;
    std::size_t files = 0;
    for (const unsigned seed : seeds) {
      const base::Bytes bytes = pattern(4000 + seed, seed);
      std::string digest = builder.add_chunk(bytes);
      if (delta && files == 0) {
        base::Bytes near = bytes;
        near[5] ^= 0x11;
        delta_base = digest;
        digest = builder.add_chunk(near, {.codec = "delta", .base = digest, .delta_codec = "zstd"});
      }
      builder.add_file_from_chunks("model/f" + std::to_string(files++) + ".bin", {digest});
      raw += bytes.size();
    }
    Json manifest = builder.manifest();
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
    const fs::path path = dir / (name + ".vxa");
    builder.write(path, {.manifest = manifest});
    const Json result = catalog::catalog_add(root, path, {.name = name, .base = base});
    return result.find("artifact_id")->as_string();
  }

  std::string chunk_of(const std::string& artifact, std::size_t file) {
    const catalog::Records records = catalog::detail::records(root);
    const Json& entries = *records.find(artifact)->find("content")->find("entries");
    std::vector<std::string> chunks;
    for (const Json& entry : entries.as_array()) {
      if (const Json* c = entry.find("chunks")) chunks.push_back(c->as_array()[0].as_string());
    }
    return chunks.at(file);
  }

  void SetUp() override {
    alpha = add("alpha", {1, 2, 3}, true, {}, true);
    beta = add("beta", {3, 4}, false, alpha);
    gamma = add("gamma", {2}, false);
    alpha_only = chunk_of(alpha, 0);  // a delta object over `delta_base`
    shared_with_gamma = chunk_of(alpha, 1);
    in_both_members = chunk_of(alpha, 2);
    beta_only = chunk_of(beta, 1);
  }

  void offload_payload(const std::string& digest, const std::string& source_artifact,
                       bool keep_payload = false) {
    const Json metadata = catalog::detail::object_metadata(root, digest);
    const Json receipt(JsonObject{{"format", Json("vellox-catalog-object-offload")},
                                  {"version", Json(1)},
                                  {"source", Json("huggingface-public-immutable")},
                                  {"digest", Json(digest)},
                                  {"source_artifact_id", Json(source_artifact)},
                                  {"stored_size", *metadata.find("stored_size")},
                                  {"offloaded_at", Json("2025-03-01T10:00:00Z")}});
    catalog::detail::write_file(offload::catalog_offload_receipt_path(root, digest),
                                vellox::format::canonical_json(receipt));
    if (!keep_payload) fs::remove(catalog::detail::object_dir(root, digest) / "payload");
  }

  std::int64_t size_of(const std::string& digest) {
    return *catalog::detail::object_metadata(root, digest).find("stored_size")->to_int64();
  }
};

TEST_F(OffloadCatalog, CandidatesAreTheFamilysExclusiveObjectsWithTheirSourceMember) {
  const catalog::Records records = catalog::detail::records(root);
  const Json& target = *records.find(beta);  // a member selects its whole family
  const auto k2k = detail::select_candidates(root, records, target, Source::k2k);
  ASSERT_EQ(k2k.selected.size(), 2u);
  EXPECT_EQ(k2k.selected[0].find("id")->as_string(), alpha);
  std::set<std::string> expected = {alpha_only, delta_base, in_both_members, beta_only};
  EXPECT_EQ(std::set<std::string>(k2k.candidates.begin(), k2k.candidates.end()), expected);
  EXPECT_TRUE(std::is_sorted(k2k.candidates.begin(), k2k.candidates.end()));
  EXPECT_EQ(k2k.source_of.at(in_both_members), alpha);  // the root comes first
  EXPECT_EQ(k2k.source_of.at(beta_only), beta);
  EXPECT_EQ(k2k.object_users.at(shared_with_gamma), (std::set<std::string>{alpha, gamma}));

  // Custody leaves whatever a Hub member holds, even when a member without provenance shares it.
  const auto custody = detail::select_candidates(root, records, target, Source::protected_storage);
  EXPECT_EQ(custody.candidates, std::vector<std::string>{beta_only});

  // The Hub takes only objects of members with provenance.
  const auto hub = detail::select_candidates(root, records, target, Source::huggingface);
  EXPECT_EQ(std::set<std::string>(hub.candidates.begin(), hub.candidates.end()),
            (std::set<std::string>{alpha_only, delta_base, in_both_members}));

  struct Case {
    std::string selector;
    Source source;
    std::string message;
  };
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
  offload_payload(in_both_members, alpha, /*keep_payload=*/true);
  // A K2K retirement in progress: the payload moved aside, the receipt already there.
  offload_payload(beta_only, beta);
  const fs::path beta_dir = catalog::detail::object_dir(root, beta_only);
  base::testing::write_file(beta_dir / ".payload.k2k-retiring-x", "x");

  const Json states = offload::catalog_offload_object_states(root, {beta, gamma, beta});
  ASSERT_EQ(states.size(), 5u);
  const Json& shared = *states.find(shared_with_gamma);
  EXPECT_EQ(*shared.find("family_ids"),
            Json(JsonArray{Json(std::min(beta, gamma)), Json(std::max(beta, gamma))}));
  EXPECT_EQ(*shared.find("payload_present"), Json(true));
  EXPECT_TRUE(shared.find("receipt_sha256")->is_null());
  EXPECT_TRUE(shared.find("source")->is_null());
  const Json& gone = *states.find(alpha_only);
  EXPECT_EQ(*gone.find("payload_present"), Json(false));
  EXPECT_EQ(*gone.find("source"), Json("huggingface-public-immutable"));
  EXPECT_EQ(gone.find("receipt_sha256")->as_string().size(), 64u);
  EXPECT_EQ(*states.find(beta_only)->find("retirement_pending"), Json(true));
  EXPECT_EQ(*states.find(delta_base)->find("family_ids"), Json(JsonArray{Json(beta)}));
  EXPECT_EQ(offload::catalog_offload_object_states(root, {}), Json(JsonObject{}));

  // The metadata digest is over the canonical form, not the file's spelling.
  const fs::path metadata_path = catalog::detail::object_dir(root, delta_base) / "metadata.json";
  const std::string before = states.find(delta_base)->find("metadata_sha256")->as_string();
  const Json parsed = catalog::detail::read_json(metadata_path);
  catalog::detail::write_file(metadata_path, "  " + base::write_json(parsed, {.indent = 3}) + "\n",
                              {.overwrite = true});
  EXPECT_EQ(offload::catalog_offload_object_states(root, {beta})
                .find(delta_base)
                ->find("metadata_sha256")
                ->as_string(),
            before);

  const std::int64_t a = size_of(alpha_only), b = size_of(in_both_members), c = size_of(beta_only),
                     s = size_of(shared_with_gamma), d = size_of(delta_base);
  const Json status = offload::catalog_smart_offload_status(root, beta);
  EXPECT_EQ(*status.find("artifact_id"), Json(beta));
  EXPECT_EQ(*status.find("objects"), Json(5));
  EXPECT_EQ(*status.find("local_bytes"), Json(s + d));
  EXPECT_EQ(*status.find("present_payload_bytes"), Json(s + d + b));
  EXPECT_EQ(*status.find("retired_payload_bytes"), Json(a));
  EXPECT_EQ(*status.find("offloaded_bytes"), Json(a + b + c));
  EXPECT_EQ(*status.find("sources"), Json(JsonObject{{"huggingface_bytes", Json(a + b + c)},
                                                     {"protected_storage_bytes", Json(0)},
                                                     {"k2k_bytes", Json(0)}}));
  const Json hub = offload::catalog_huggingface_offload_status(root, alpha);
  EXPECT_EQ(*hub.find("local_bytes"), Json(s + d + b));
  EXPECT_EQ(*hub.find("offloaded_bytes"), Json(a + c));
  EXPECT_EQ(*hub.find("actual"), Json("device"));
  EXPECT_EQ(*offload::catalog_huggingface_offload_status(root, gamma).find("actual"),
            Json("device"));
}

TEST_F(OffloadCatalog, AReceiptLinkFailsTheCutButNotTheStatusWhenDangling) {
  const fs::path receipt = offload::catalog_offload_receipt_path(root, beta_only);
  fs::create_symlink(dir / "nowhere.json", receipt);
  EXPECT_THROW(offload::catalog_offload_object_states(root, {beta}), std::exception);
  EXPECT_EQ(*offload::catalog_smart_offload_status(root, beta).find("objects"), Json(5));
  base::testing::write_file(dir / "nowhere.json", "{}");
  EXPECT_THROW(offload::catalog_smart_offload_status(root, beta), std::exception);
}

}  // namespace
