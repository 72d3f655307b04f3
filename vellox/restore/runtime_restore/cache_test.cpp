/*
 * Exercises the runtime chunk cache against small archives written to temporary directories.
 * ArchiveBuilder makes the chunks and hands back their digests; Archives then writes a good and a
 * damaged copy, and a test picks the copy a read goes to. A correct result from the damaged copy
 * therefore proves that the bytes came from memory or from a finished file. Eviction is checked
 * through the order of the cache's values, and failures through the exact message. The worker
 * count is a setting of the whole process, so tests that change it set it back to 0 at their end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace vellox::runtime_restore {
namespace {

using base::Bytes;
using base::Json;
using base::testing::TempDir;
using errors::IntegrityError;
using testing::ArchiveBuilder;
using testing::ArchiveWriteOptions;
using testing::ChunkEncoding;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAreArray;

// Repeatable content: the standard fixes the output of mt19937, so a seed and size give the same
// bytes, and hence the same digest, on any platform. Chunks meant to differ need different seeds.
Bytes distinct_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes out(size);
  // Values stay in 0 to 15, so the upper half of each byte is zero and the compressing codecs have
  // something to shrink.
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator() % 16);
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  base::testing::write_file(path, bytes);
}

// Lists the digests as values() yields them, which the tests read as oldest first: the front is
// what plain eviction drops next, the back is the chunk last inserted or hit.
std::vector<std::string> memory_order(const RuntimeChunkCache& cache) {
  std::vector<std::string> digests;
  for (const auto& cached : cache.values()) digests.push_back(cached.digest);
  return digests;
}

Json references(const std::vector<std::string>& digests) {
  base::JsonArray array(digests.begin(), digests.end());
  return array;
}

// One builder written twice: as built, and with every stored chunk damaged at the same size, so
// that a read from the second archive is sure to fail.
struct Archives {
  explicit Archives(const ArchiveBuilder& builder) : chunks(*builder.manifest().find("chunks")) {
    builder.write(dir / "good.vellox");
    ArchiveWriteOptions damage;
    for (const auto& member : chunks.as_object()) {
      Bytes stored = builder.stored(std::string(member.key));
      // An empty member has no first byte to change, so it is written as built.
      if (stored.empty()) continue;
      // XOR with a nonzero constant is sure to change the byte, and the length stays as the
      // manifest records it. The damage thus shows in the content and not as a size mismatch.
      stored[0] ^= 0x5A;
      damage.replace[std::string(format::CHUNK_PREFIX).append(member.key)] = std::move(stored);
    }
    builder.write(dir / "damaged.vellox", damage);
    good = std::make_unique<base::ZipReader>(dir / "good.vellox");
    damaged = std::make_unique<base::ZipReader>(dir / "damaged.vellox");
  }
  // Declared before the readers and so destroyed after them: the archives are let go before the
  // directory that holds them.
  TempDir dir;
  Json chunks;
  std::unique_ptr<base::ZipReader> good;
  std::unique_ptr<base::ZipReader> damaged;
};

// Round trip through the real reader: the manifest read back must equal the one the builder holds,
// with chunks in the four plain codecs and one delta.
TEST(ArchiveBuilder, WritesArchivesTheReaderAccepts) {
  ArchiveBuilder builder({.kind = "checkpoint", .profile = "max", .piece_size = 1000});
  const Bytes content = distinct_bytes(4500, 1);
  const std::vector<std::string> codecs = {"raw", "zlib", "zstd", "lzma", "raw"};
  const std::vector<std::string> pieces = builder.add_file_with(
      "model/weights.bin", content,
      [&](std::size_t index, base::ByteView) { return ChunkEncoding{.codec = codecs[index]}; });
  // 4500 bytes in pieces of 1000 make four full pieces and one of 500, which matches the five
  // entries of `codecs` by index.
  ASSERT_EQ(pieces.size(), 5u);
  // The base is the first full piece, so delta and base are both 1000 bytes long.
  builder.add_chunk(distinct_bytes(1000, 2), {.codec = "delta",
                                              .base = pieces[0],
                                              .delta_codec = "zlib",
                                              .delta_transform = "sub-u16-zigzag-shuffle"});
  builder.add_directory("model");
  builder.add_file("model/empty", {});
  TempDir dir;
  builder.write(dir / "a.vellox");
  const base::ZipReader archive(dir / "a.vellox");
  const Json manifest = format::read_manifest(archive);
  EXPECT_EQ(manifest, builder.manifest());
  // The weights and the empty file count; the directory entry does not.
  EXPECT_EQ(*manifest.find("totals")->find("files"), Json(2));
  EXPECT_EQ(*manifest.find("totals")->find("delta_chunks"), Json(1));
}

TEST(RuntimeChunkCache, MemoryHitsSkipTheArchiveAndEvictLeastRecentlyUsed) {
  ArchiveBuilder builder;
  const std::string a = builder.add_chunk(distinct_bytes(60, 1));
  const std::string b = builder.add_chunk(distinct_bytes(60, 2), {.codec = "zlib"});
  const std::string c = builder.add_chunk(distinct_bytes(30, 3), {.codec = "zstd"});
  const Archives archives(builder);

  RuntimeChunkCache cache({.maximum_bytes = 100});
  // Kept for the next check, which compares shared pointers and not contents: a hit must return
  // the very same buffer.
  const ChunkBytes first = cache.get(*archives.good, a, archives.chunks);
  EXPECT_EQ(*first, builder.raw(a));
  // Served from memory: the damaged archive is never read.
  EXPECT_EQ(cache.get(*archives.damaged, a, archives.chunks), first);
  EXPECT_EQ(cache.current_bytes(), 60u);

  cache.get(*archives.good, b, archives.chunks);  // 120 > 100: a goes
  EXPECT_THAT(memory_order(cache), ElementsAre(b));
  // 60 + 30 = 90 fits in 100, so b stays beside c.
  cache.get(*archives.good, c, archives.chunks);
  EXPECT_THAT(memory_order(cache), ElementsAre(b, c));
  EXPECT_EQ(cache.current_bytes(), 90u);

  // A hit makes the chunk the newest, so the other one is evicted first.
  RuntimeChunkCache recency({.maximum_bytes = 130});
  recency.get(*archives.good, a, archives.chunks);
  recency.get(*archives.good, b, archives.chunks);
  // This hit moves a behind b. Without it a would be the oldest and the next insertion would drop
  // it.
  recency.get(*archives.good, a, archives.chunks);
  EXPECT_THAT(memory_order(recency), ElementsAre(b, a));
  // 60 + 60 + 30 = 150 exceeds 130, so b, now the oldest, goes and 90 bytes remain.
  recency.get(*archives.good, c, archives.chunks);
  EXPECT_THAT(memory_order(recency), ElementsAre(a, c));
  EXPECT_EQ(recency.current_bytes(), 90u);
}

// Dropped chunks' buffers are decoded over again, but only those no one holds any more: chunks
// the caller still has keep their bytes, and every later chunk (shorter ones, delta chunks and
// their bases) comes out whole.
TEST(RuntimeChunkCache, ReusesOnlyTheBuffersOfDroppedChunksThatNoOneHolds) {
  ArchiveBuilder builder;
  const std::string a = builder.add_chunk(distinct_bytes(60, 1), {.codec = "zstd"});
  const std::string b = builder.add_chunk(distinct_bytes(60, 2), {.codec = "zstd"});
  const std::string c = builder.add_chunk(distinct_bytes(60, 3), {.codec = "zstd"});
  const std::string d = builder.add_chunk(
      distinct_bytes(60, 4),
      {.codec = "delta", .base = a, .delta_codec = "zstd", .delta_transform = "xor"});
  const std::string e = builder.add_chunk(distinct_bytes(30, 5), {.codec = "zstd"});
  const Archives archives(builder);

  // Any two 60-byte chunks exceed the budget, so each insertion of one pushes out the one before
  // it and frees its buffer unless a caller still holds it.
  RuntimeChunkCache cache({.maximum_bytes = 100});
  const ChunkBytes held_a = cache.get(*archives.good, a, archives.chunks);
  cache.get(*archives.good, b, archives.chunks);                            // a goes, still held
  const ChunkBytes held_c = cache.get(*archives.good, c, archives.chunks);  // b goes, free
  const ChunkBytes got_d = cache.get(*archives.good, d, archives.chunks);   // a again; c goes
  // At 30 bytes e is shorter than the buffers freed so far. Were one of them used without trimming
  // the result, old bytes would trail the chunk and the comparison would fail.
  const ChunkBytes got_e = cache.get(*archives.good, e, archives.chunks);
  // Compared only after the later decodes: a buffer reused while still held would have been
  // overwritten by now.
  EXPECT_EQ(*held_a, builder.raw(a));
  EXPECT_EQ(*held_c, builder.raw(c));
  EXPECT_EQ(*got_d, builder.raw(d));
  EXPECT_EQ(*got_e, builder.raw(e));
  // b was dropped when c came in, so this decodes it once more, after its old buffer was free for
  // others to use.
  EXPECT_EQ(*cache.get(*archives.good, b, archives.chunks), builder.raw(b));
}

// Compares plain least-recently-used eviction with eviction guided by a plan, both with one worker
// and with several.
TEST(RuntimeChunkCache, UnderAPlanKeepsTheChunksAskedForAgainSoonest) {
  // d is a delta on a: under a plan a stays while b, never asked for again, goes.
  ArchiveBuilder builder;
  const std::string a = builder.add_chunk(distinct_bytes(60, 1));
  const std::string b = builder.add_chunk(distinct_bytes(60, 2), {.codec = "zlib"});
  const std::string c = builder.add_chunk(distinct_bytes(60, 3), {.codec = "zstd"});
  Bytes tuned = builder.raw(a);
  // d differs from its base in a single byte, so their XOR is zero everywhere except at index 7.
  tuned[7] ^= 0x21;
  const std::string d = builder.add_chunk(
      tuned, {.codec = "delta", .base = a, .delta_codec = "zlib", .delta_transform = "xor"});
  const std::string e = builder.add_chunk(distinct_bytes(60, 4));
  const Archives archives(builder);
  struct Case {
    std::size_t workers;
    bool planned;
    std::vector<std::string> after_c;
  };
  // After a and b (120 bytes), c makes 180 and one chunk must leave to get under 130. Without a
  // plan the oldest, a, goes. With one, a has uses at positions 0 and 3, the second as the base of
  // d, while b has only position 1 and is dropped.
  for (const Case& row : {Case{1, false, {b, c}}, Case{1, true, {a, c}}, Case{3, true, {a, c}}}) {
    SCOPED_TRACE(std::to_string(row.workers) + (row.planned ? " planned" : ""));
    // With one worker plan() records the uses but starts no decoding ahead; with three it does
    // both. The same expected order in the two planned rows shows that prefetching does not change
    // what is evicted.
    set_worker_count(row.workers);
    RuntimeChunkCache cache({.maximum_bytes = 130});
    // The plan keeps string views, not copies, and refers to the archive and the records. The
    // digests must therefore outlive it, which they do as locals declared outside the loop.
    if (row.planned) cache.plan(*archives.good, archives.chunks, {a, b, c, d, e});
    for (const std::string& digest : {a, b, c}) cache.get(*archives.good, digest, archives.chunks);
    EXPECT_THAT(memory_order(cache), ::testing::ElementsAreArray(row.after_c));
    // In the unplanned row the base is no longer in memory and has to be decoded again here; in
    // the planned rows it is still held.
    EXPECT_EQ(*cache.get(*archives.good, d, archives.chunks), tuned);
    // Once its last use has passed, the base is the first to go.
    cache.get(*archives.good, e, archives.chunks);
    EXPECT_THAT(memory_order(cache), ElementsAre(d, e));
    // Waits for pool work still running, so that nothing of this row is left when the next one
    // sets another worker count.
    cache.end_plan();
  }
  // Zero means the machine's own concurrency again; without this the last row's count would carry
  // over into later tests.
  set_worker_count(0);
}

// The budget never refuses the chunk just inserted: older ones are evicted to make room, and the
// newest stays even when it exceeds the limit by itself.
TEST(RuntimeChunkCache, AChunkOverTheBudgetStaysAloneUntilTheNextInsertion) {
  ArchiveBuilder builder;
  const std::string small1 = builder.add_chunk(distinct_bytes(40, 1));
  const std::string small2 = builder.add_chunk(distinct_bytes(40, 2));
  const std::string large = builder.add_chunk(distinct_bytes(200, 3), {.codec = "lzma"});
  const Archives archives(builder);

  RuntimeChunkCache cache({.maximum_bytes = 100});
  cache.get(*archives.good, small1, archives.chunks);
  cache.get(*archives.good, small2, archives.chunks);
  // 40 + 40 + 200 = 280: dropping both small chunks still leaves 200 against a limit of 100, and
  // the large one is kept alone.
  cache.get(*archives.good, large, archives.chunks);
  EXPECT_THAT(memory_order(cache), ElementsAre(large));
  EXPECT_EQ(cache.current_bytes(), 200u);
  // small1 was evicted above, so this is an insertion. It brings the total to 240, and dropping
  // the large chunk brings it down to 40.
  cache.get(*archives.good, small1, archives.chunks);
  EXPECT_THAT(memory_order(cache), ElementsAre(small1));

  // Even a budget of zero holds the latest chunk until another one replaces it.
  RuntimeChunkCache none({.maximum_bytes = 0});
  for (const std::string& digest : {small1, large, small2}) {
    none.get(*archives.good, digest, archives.chunks);
    EXPECT_THAT(memory_order(none), ElementsAre(digest));
  }
}

// A zlib chunk under five delta links of different transforms and payload codecs.
struct Chain {
  ArchiveBuilder builder;
  std::vector<std::string> links;  // links[0] is the plain chunk, links[5] the top
  Chain() {
    // 512 is a multiple of four, so the 16-bit and 32-bit transforms work on whole words. The
    // buffer is carried through the loop below, each link starting from the content of the one
    // before.
    Bytes raw = distinct_bytes(512, 9);
    links.push_back(builder.add_chunk(raw, {.codec = "zlib"}));
    const std::vector<ChunkEncoding> steps = {
        {.codec = "delta", .delta_codec = "zstd", .delta_transform = "xor-bitplane"},
        {.codec = "delta", .delta_codec = "raw", .delta_transform = "sub-u32"},
        {.codec = "delta",
         .delta_codec = "lzma",
         .delta_transform = "sub-u16-zigzag-context-exp-low4-shuffle"},
        {.codec = "delta", .delta_codec = "zlib", .delta_transform = "xor"},
        {.codec = "delta", .delta_codec = "zlib", .delta_transform = "sub-u32-zigzag-shuffle"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // The two edits fall on separate offsets, 0 and 5 for the first step, 37 and 106 for the
      // second, up to 148 and 409. No step undoes an earlier one, so the six contents and their
      // digests all differ.
      raw[(i * 37) % raw.size()] ^= 0xFF;
      raw[(i * 101 + 5) % raw.size()] += 3;
      ChunkEncoding step = steps[i];
      // Filled in here because a base's digest is known only once that link has been added.
      step.base = links.back();
      links.push_back(builder.add_chunk(raw, step));
    }
  }
};

// Four delta links above a plain chunk are rebuilt from the archive and five are refused. The
// limit counts the links still to be rebuilt, not the chunk's full height in the chain.
TEST(RuntimeChunkCache, RebuildsDeltaChainsUpToTheDepthLimit) {
  const Chain chain;
  const Archives archives(chain.builder);
  auto verified = std::make_shared<DigestSet>();
  RuntimeChunkCache cache({.verified_digests = verified});
  EXPECT_EQ(*cache.get(*archives.good, chain.links[4], archives.chunks),
            chain.builder.raw(chain.links[4]));
  // Every link was rebuilt, proved and kept on the way.
  const std::vector<std::string> four_links(chain.links.begin(), chain.links.begin() + 5);
  // The list holds five digests despite its name: the plain chunk and the four deltas on it.
  EXPECT_THAT(*verified, UnorderedElementsAreArray(four_links));
  // Bases come first, since a link can only be rebuilt and inserted once its base is there.
  EXPECT_THAT(memory_order(cache), ElementsAre(chain.links[0], chain.links[1], chain.links[2],
                                               chain.links[3], chain.links[4]));

  // A fifth link rebuilt from the archive is refused; the bases made before the refusal stay.
  RuntimeChunkCache deep;
  EXPECT_THAT(
      [&] { deep.get(*archives.good, chain.links[5], archives.chunks); },
      ThrowsMessage<IntegrityError>(StrEq("delta chunk dependency exceeds the safety limit")));
  // The refusal leaves the memory empty: no link of the chain had been inserted by then.
  EXPECT_TRUE(deep.values().empty());
  // With an intermediate link already in memory the chain is short enough.
  deep.get(*archives.good, chain.links[2], archives.chunks);
  // With links[2] held, only links 3, 4 and 5 remain to be rebuilt, which is within the limit of
  // four.
  EXPECT_EQ(*deep.get(*archives.good, chain.links[5], archives.chunks),
            chain.builder.raw(chain.links[5]));
}

TEST(RuntimeChunkCache, ProvesEveryDecodedChunkAgainstItsDigest) {
  ArchiveBuilder builder;
  const std::string plain = builder.add_chunk(distinct_bytes(100, 1));
  const std::string delta = builder.add_chunk(
      distinct_bytes(100, 2), {.codec = "delta", .base = plain, .delta_transform = "xor"});
  const Archives archives(builder);

  for (const std::string& digest : {plain, delta}) {
    SCOPED_TRACE(digest);
    auto verified = std::make_shared<DigestSet>();
    RuntimeChunkCache cache({.verified_digests = verified});
    // The base's member is damaged in the second archive too. Loading it from the good one first
    // makes the failure below the delta's own and not its base's.
    if (digest == delta) cache.get(*archives.good, plain, archives.chunks);
    // Raw payloads damaged at the same size decode fine but to other bytes.
    EXPECT_THAT([&] { cache.get(*archives.damaged, digest, archives.chunks); },
                ThrowsMessage<IntegrityError>(
                    StrEq("decoded chunk " + digest + " fails SHA-256 verification")));
    // Later readers may rely on this set, so a digest whose check failed must not be in it.
    EXPECT_FALSE(verified->contains(digest));
    // For the delta the base loaded above remains; the rejected chunk itself is not inserted in
    // either case.
    EXPECT_EQ(cache.values().size(), digest == delta ? 1u : 0u);
  }

  RuntimeChunkCache cache;
  // A digest of the right length with no record in the manifest is a lookup error, told apart from
  // the IntegrityError that damaged content gives.
  EXPECT_THROW(cache.get(*archives.good, std::string(64, 'a'), archives.chunks), std::out_of_range);
}

// With one worker a chunk is handed out before its check ends, and the next call decodes its
// own chunk meanwhile; failures still come in the order of get() calls preceded by `between`:
// the earlier chunk's failed check first (nothing inserted), then `between`, then the chunk's own.
TEST(RuntimeChunkCache, UnprovenChunksReportFailuresInTheOrderOfTheirCalls) {
  ArchiveBuilder builder;
  const std::string first = builder.add_chunk(distinct_bytes(100, 1));
  const std::string second = builder.add_chunk(distinct_bytes(100, 2));
  const std::string delta = builder.add_chunk(
      distinct_bytes(100, 3), {.codec = "delta", .base = first, .delta_transform = "xor"});
  const Archives archives(builder);
  // With several workers the checks could take another path, so the count is pinned for the whole
  // test.
  set_worker_count(1);
  const std::string failed = " fails SHA-256 verification";
  int betweens = 0;
  const std::function<void()> count = [&] { ++betweens; };
  // Counts like `count` but then throws, so the exception that arrives shows whether `between` or
  // a failed check came first.
  const std::function<void()> stop = [&] {
    ++betweens;
    throw std::runtime_error("stopped");
  };

  {  // Good chunks: all handed out whole, proved and held once settled.
    auto verified = std::make_shared<DigestSet>();
    RuntimeChunkCache cache({.verified_digests = verified});
    for (const std::string& digest : {first, second, delta}) {
      // The bytes are already complete here even if their digest check is still open.
      EXPECT_EQ(*cache.get_unproven(*archives.good, digest, archives.chunks, count),
                builder.raw(digest));
    }
    // The last chunk has no following call to finish its check, so the set and the memory are
    // complete only after this.
    cache.settle();
    EXPECT_EQ(betweens, 3);
    EXPECT_THAT(*verified, UnorderedElementsAreArray({first, second, delta}));
    EXPECT_THAT(memory_order(cache), ElementsAre(first, second, delta));
  }
  struct Row {
    std::string name;
    std::string next;                    // asked for after a damaged `first`
    const base::ZipReader* next_source;  // where `next` is read from
  };
  // In each row the first chunk is damaged, and its failure must win whatever the second request
  // would have given by itself.
  const std::vector<Row> rows = {
      {"a good chunk decoded early", second, archives.good.get()},
      {"a damaged chunk decoded early", second, archives.damaged.get()},
      {"a delta on the damaged chunk", delta, archives.good.get()},
      {"the damaged chunk again", first, archives.damaged.get()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    betweens = 0;
    auto verified = std::make_shared<DigestSet>();
    RuntimeChunkCache cache({.verified_digests = verified});
    cache.get_unproven(*archives.damaged, first, archives.chunks, count);
    // Had `stop` run before the first chunk's check was settled, the message would be "stopped".
    EXPECT_THAT([&] { cache.get_unproven(*row.next_source, row.next, archives.chunks, stop); },
                ThrowsMessage<IntegrityError>(StrEq("decoded chunk " + first + failed)));
    EXPECT_EQ(betweens, 1);  // only the first call's
    EXPECT_TRUE(cache.values().empty());
    // Neither the failed chunk nor the one decoded early behind it is recorded as proved.
    EXPECT_TRUE(verified->empty());
  }
  {  // A good chunk, then a damaged one: `between` runs (and may stop) before its failure.
    RuntimeChunkCache cache;
    cache.get_unproven(*archives.good, first, archives.chunks, count);
    // The first chunk passes its check, then `stop` throws before the damaged second chunk's own
    // failure can be reported.
    EXPECT_THAT([&] { cache.get_unproven(*archives.damaged, second, archives.chunks, stop); },
                ThrowsMessage<std::runtime_error>(StrEq("stopped")));
    RuntimeChunkCache other;
    other.get_unproven(*archives.good, first, archives.chunks, count);
    other.get_unproven(*archives.damaged, second, archives.chunks, count);
    // Here `count` lets the second call return, so its damage comes to light only when the open
    // check is settled.
    EXPECT_THAT([&] { other.settle(); },
                ThrowsMessage<IntegrityError>(StrEq("decoded chunk " + second + failed)));
    // The failure of the second chunk does not take back the first, which was proved and inserted
    // before it.
    EXPECT_THAT(memory_order(other), ElementsAre(first));
    // A plain get() settles first too.
    other.get_unproven(*archives.damaged, second, archives.chunks, count);
    // The chunk asked for is good and already in memory, yet the failure still pending from the
    // earlier call is reported first.
    EXPECT_THAT([&] { other.get(*archives.good, first, archives.chunks); },
                ThrowsMessage<IntegrityError>(StrEq("decoded chunk " + second + failed)));
  }
  set_worker_count(0);
}

TEST(RuntimeChunkCache, RefusesDeltaCycles) {
  ArchiveBuilder builder;
  const std::string plain = builder.add_chunk(distinct_bytes(64, 1));
  const std::string first =
      builder.add_chunk(distinct_bytes(64, 2), {.codec = "delta", .base = plain});
  const std::string second =
      builder.add_chunk(distinct_bytes(64, 3), {.codec = "delta", .base = first});
  const Archives archives(builder);

  for (const auto& [name, edits] :
       std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
           {"self", {{first, first}}},
           {"pair", {{first, second}}},
       }) {
    SCOPED_TRACE(name);
    // The edits go to a copy of the records, so the archives and the other case keep the original
    // graph.
    Json chunks = archives.chunks;
    // Pointing first at itself makes a loop of one. Pointing it at second makes a loop of two,
    // because second already has first as its base.
    for (const auto& [chunk, base] : edits) chunks[chunk]["base"] = base;
    RuntimeChunkCache cache;
    EXPECT_THAT([&] { cache.get(*archives.good, first, chunks); },
                ThrowsMessage<IntegrityError>(StrEq("delta chunk graph contains a cycle")));
  }
}

TEST(RuntimeChunkCache, RemembersWhereChunksLieInFinishedFiles) {
  ArchiveBuilder builder;
  const std::string a = builder.add_chunk(distinct_bytes(10, 1));
  const std::string b = builder.add_chunk(distinct_bytes(20, 2));
  const std::string c = builder.add_chunk(distinct_bytes(5, 3));
  const Json chunks = *builder.manifest().find("chunks");

  // Without a shared location map the call records nothing, and the cache has no map to return.
  RuntimeChunkCache without;
  without.remember_file("/nowhere", references({a, b}), chunks);
  EXPECT_EQ(without.resolved_locations(), nullptr);

  auto locations = std::make_shared<ChunkLocations>();
  RuntimeChunkCache cache({.resolved_locations = locations});
  // Offsets add up the raw sizes in reference order: a at 0, b at 10, c at 30. The repeat of a, at
  // 35, does not replace its first place.
  cache.remember_file("/first", references({a, b, c, a}), chunks);
  // c and b already have a place in the first file and keep it, so six references leave three
  // entries.
  cache.remember_file("/second", references({c, b}), chunks);
  ASSERT_EQ(locations->size(), 3u);
  for (const auto& [digest, path, offset, length] :
       std::vector<std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>>{
           {a, "/first", 0, 10}, {b, "/first", 10, 20}, {c, "/first", 30, 5}}) {
    const ChunkLocation& location = locations->at(digest);
    EXPECT_EQ(location.path, path);
    EXPECT_EQ(location.offset, offset);
    EXPECT_EQ(location.length, length);
  }
}

TEST(RuntimeChunkCache, ReadsFinishedFilesBeforeTheArchive) {
  ArchiveBuilder builder;
  const std::string head = builder.add_chunk(distinct_bytes(300, 1), {.codec = "zlib"});
  const std::string tail = builder.add_chunk(distinct_bytes(200, 2));
  const std::string delta = builder.add_chunk(
      distinct_bytes(200, 3), {.codec = "delta", .base = tail, .delta_transform = "sub-u16"});
  const Archives archives(builder);
  TempDir out;
  const std::filesystem::path file = out / "restored.bin";
  // The layout must follow the reference order given to remember_file: head at 0 to 300, tail at
  // 300 to 500.
  write_file(file, concat({builder.raw(head), builder.raw(tail)}));

  auto locations = std::make_shared<ChunkLocations>();
  auto verified = std::make_shared<DigestSet>();
  RuntimeChunkCache cache({.resolved_locations = locations, .verified_digests = verified});
  cache.remember_file(file, references({head, tail}), archives.chunks);
  // Read back from the file: the damaged archive is never touched.
  EXPECT_EQ(*cache.get(*archives.damaged, tail, archives.chunks), builder.raw(tail));
  // The archive stores this chunk as zlib, but the file holds its raw bytes, so the read back
  // needs no decoding.
  EXPECT_EQ(*cache.get(*archives.damaged, head, archives.chunks), builder.raw(head));
  EXPECT_THAT(*verified, UnorderedElementsAreArray({head, tail}));

  // A delta chunk from the archive finds its base in the file, not in the base's damaged member.
  Bytes damaged_base = builder.stored(tail);
  // Only the base's member is changed, so the delta's own payload in this archive is intact.
  damaged_base[0] ^= 1;
  builder.write(out / "base-damaged.vellox",
                {.replace = {{std::string(format::CHUNK_PREFIX) + tail, damaged_base}}});
  const base::ZipReader base_damaged(out / "base-damaged.vellox");
  // A new cache has nothing in memory, which leaves the recorded location as the only intact
  // source of the base.
  RuntimeChunkCache fresh({.resolved_locations = locations});
  EXPECT_EQ(*fresh.get(base_damaged, delta, archives.chunks), builder.raw(delta));
  RuntimeChunkCache without_file;
  // The counterpart to the check above: without locations the base is read from its damaged member
  // and the delta cannot be rebuilt.
  EXPECT_THROW(without_file.get(base_damaged, delta, archives.chunks), IntegrityError);
}

// Once a location is recorded for a chunk, a file that no longer matches it is an error, and the
// read does not fall back to the archive.
TEST(RuntimeChunkCache, RefusesFinishedFilesThatChanged) {
  ArchiveBuilder builder;
  const std::string head = builder.add_chunk(distinct_bytes(300, 1));
  const std::string tail = builder.add_chunk(distinct_bytes(200, 2));
  const Archives archives(builder);
  const Bytes content = concat({builder.raw(head), builder.raw(tail)});
  // The first message covers a path that is not a regular file or a recorded length that is not
  // the chunk's; the second covers bytes that are cut short or altered.
  const std::string unsafe = "restored base for chunk " + tail + " is missing or unsafe";
  const std::string unverified = "restored base for chunk " + tail + " fails verification";

  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&, ChunkLocations&)> change;
    std::string message;
  };
  // The tail lies at 300 to 500. A recorded length of 199 disagrees with its raw size of 200, and
  // a file cut to 400 bytes holds only half of it.
  for (const Case& c : std::vector<Case>{
           {"removed", [](const auto&path, auto&) { std::filesystem::remove(path); }, unsafe},
           {"symbolic link",
            [&](const auto&path, auto&) {
              // The link's target has the right content, so what is refused is the link itself and
              // not the bytes behind it.
              write_file(path.string() + ".real", content);
              std::filesystem::remove(path);
              std::filesystem::create_symlink(path.string() + ".real", path);
            },
            unsafe},
           {"directory",
            [](const auto&path, auto&) {
              std::filesystem::remove(path);
              std::filesystem::create_directory(path);
            },
            unsafe},
           {"fifo",
            [](const auto&path, auto&) {
              std::filesystem::remove(path);
              // An ordinary blocking open of a FIFO for reading waits for a writer. None exists
              // here, so such an open would hang the test.
              ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            },
            unsafe},
           {"wrong length",
            [](const auto&, auto&locations) { locations.begin()->second.length -= 1; }, unsafe},
           {"shortened", [](const auto&path, auto&) { std::filesystem::resize_file(path, 400); },
            unverified},
           {"rewritten",
            [&](const auto&path, auto&) {
              Bytes changed = content;
              // The last byte belongs to the tail, and the file keeps its size, so only the digest
              // can reveal the change.
              changed.back() ^= 1;
              write_file(path, changed);
            },
            unverified},
       }) {
    SCOPED_TRACE(c.name);
    TempDir out;
    const std::filesystem::path file = out / "restored.bin";
    write_file(file, content);
    auto locations = std::make_shared<ChunkLocations>();
    RuntimeChunkCache cache({.resolved_locations = locations});
    cache.remember_file(file, references({head, tail}), archives.chunks);
    // The map is cut down to the tail so that begin(), used by the wrong-length case, is sure to
    // be its entry.
    ChunkLocations only_tail{{tail, locations->at(tail)}};
    // Applied after remember_file, so the location describes the file as it was while still whole.
    c.change(file, only_tail);
    *locations = only_tail;
    // The intact archive is not tried instead.
    EXPECT_THAT([&] { cache.get(*archives.good, tail, archives.chunks); },
                ThrowsMessage<IntegrityError>(StrEq(c.message)));
    // A refused read must leave nothing behind that a later call could take as a hit.
    EXPECT_TRUE(cache.values().empty());
  }
}

}  // namespace
}  // namespace vellox::runtime_restore
