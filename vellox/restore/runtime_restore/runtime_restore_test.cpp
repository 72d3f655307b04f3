/*
 * Packs small archives in a temporary folder, damages some of them on purpose, runs verification
 * and the member, subtree and whole restores over them, and compares what they return, which
 * callbacks ran and what is left on disk. Data flows from the shared Corpus through write_corpus()
 * or write_damaged() into an entry point, and outcome() turns the error into one line of text that
 * a table row can state in advance. The worker-thread tests take a run with one worker as the
 * reference and demand the same calls, errors and files from larger pools. Injected faults, the
 * pool size and the file-creation mask are process-wide state, so the fixture puts them back after
 * a test.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "base/byte_source.hpp"
#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/zip.hpp"
#include "vellox/archive/activation_format.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace vellox::runtime_restore {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::Json;
using base::JsonObject;
using base::testing::TempDir;
using testing::ArchiveBuilder;
using testing::ArchiveWriteOptions;
using testing::ChunkEncoding;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// A restore asks for the bytes it will write plus this reserve. For models/c.bin that is 16384 +
// 268435456 = 268451840; the tests answer with exactly that sum, which has to pass, and with one
// byte less, which has to be refused.
constexpr std::uint64_t RESERVE = RESTORE_DISK_SAFETY_RESERVE;

// ---- Helpers ------------------------------------------------------------------------------------

Bytes pattern(std::size_t size, unsigned seed) {
  // The C++ standard fixes the output of mt19937 for a given seed, so the bytes, and with them the
  // chunk digests, are the same in each run. Only the low 8 bits of a generated number are kept.
  // Files that must not share chunks need different seeds: the same seed with a smaller size gives
  // a prefix of the same data.
  std::mt19937 generator(seed);
  Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// `base` with every 7th byte changed: related, but another chunk.
Bytes edited(const Bytes& base, std::uint8_t step) {
  // The addition wraps modulo 256, so a step of 1 to 255 changes each byte it touches, the first
  // one included. In a 4096-byte piece the indices 0, 7, ..., 4095 are hit, 586 bytes in all,
  // which leaves most of an xor against the unedited piece zero.
  Bytes out = base;
  for (std::size_t i = 0; i < out.size(); i += 7) out[i] = static_cast<std::uint8_t>(out[i] + step);
  return out;
}

Bytes slice(const Bytes& bytes, std::size_t offset, std::size_t length) {
  // There is no bounds check: offset + length must not exceed the size of `bytes`, since the
  // iterators would otherwise run past its end. The result is a copy, so it may outlive its
  // source.
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

using base::testing::mode_of;
using base::testing::names_in;
using base::testing::read_bytes;

void write_bytes(const fs::path& path, const Bytes& bytes) {
  base::testing::write_file(path, bytes);
}

// Every entry at and below `root`: its kind, permission bits and contents (or link target).
base::testing::TreeSnapshot snapshot(const fs::path& root) {
  // The keys are paths relative to `root`, so trees restored into different folders can be
  // compared directly, and a test can erase one expected name from the map before comparing the
  // rest.
  return base::testing::snapshot_tree(root);
}

// The first matching type wins, so a class that derives from another one in this list has to be
// tested before it. std::filesystem::filesystem_error derives from std::system_error and therefore
// shows as "system_error".
std::string kind_of(const std::exception& error) {
  if (dynamic_cast<const errors::IntegrityError*>(&error)) return "IntegrityError";
  if (dynamic_cast<const errors::FormatError*>(&error)) return "FormatError";
  if (dynamic_cast<const errors::UnsafePathError*>(&error)) return "UnsafePathError";
  if (dynamic_cast<const errors::StorageSpaceError*>(&error)) return "StorageSpaceError";
  if (dynamic_cast<const errors::VelloxError*>(&error)) return "VelloxError";
  if (dynamic_cast<const std::system_error*>(&error)) return "system_error";
  if (dynamic_cast<const base::ZipError*>(&error)) return "ZipError";
  if (dynamic_cast<const base::CompressionError*>(&error)) return "CompressionError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "std::out_of_range";
  // Types outside the list get the implementation's own name for them, which is why the tests for
  // Cancelled build their expected text from typeid(Cancelled).name() instead of spelling it out.
  return typeid(error).name();
}

// "<kind>: <message>" of what `action` throws, followed by " <- <kind of its cause>" when it
// carries one; "no error" when it returns.
std::string outcome(const std::function<void()>& action) {
  // Exceptions not derived from std::exception are not caught here and would fail the test in
  // gtest itself. The text is built in full before the cause is looked at, so an error without a
  // cause gives just "<kind>: <message>".
  try {
    action();
  } catch (const std::exception& error) {
    std::string text = kind_of(error) + ": " + error.what();
    try {
      // This rethrows the nested cause when `error` carries one and simply returns otherwise. The
      // inner handler adds the kind of the cause but not its message, because that text may come
      // from the platform. An unreadable path thus gives "VelloxError: cannot verify Vellox:
      // <path> <- system_error". Causes nested deeper than one level are not shown.
      std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
      text += " <- " + kind_of(cause);
    }
    return text;
  }
  return "no error";
}

// An error type the restore code cannot know. If an entry point wrapped or translated what the
// cancel callable throws, the kind in the outcome would change to VelloxError and the comparison
// would fail. Deriving from std::runtime_error lets outcome() catch it and read its message.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("stopped by the caller") {}
};

// Faults and the free-space answer never leak into the next test; nor does the file-creation
// mask a test sets.
class RestoreTest : public ::testing::Test {
 protected:
  // gtest calls this after the test body even when an ASSERT ended the body early, so state set
  // before a failed assertion is undone as well.
  void TearDown() override {
    base::clear_fs_faults();
    // 0 is the default of one worker per core; a count left behind by one test would silently
    // change how many threads the next one exercises.
    set_worker_count(0);
    ::umask(saved_mask_);
  }
  // The override gives the same number whatever path is asked about. `bytes` is captured by value
  // because the callable is kept after this function has returned.
  void free_space_is(std::uint64_t bytes) {
    base::set_free_space_override(
        [bytes](const fs::path&) -> std::optional<std::uint64_t> { return bytes; });
  }

  // gtest makes a new fixture object for each test, so each one starts with a folder of its own
  // and names such as "out" can be used again from test to test.
  TempDir dir;

 private:
  // The mask can be read only by setting it, so it is set to 0 for a moment and put back at once.
  // This member initializer runs while the fixture is constructed, before the test body can change
  // the mask, and so records the value the process had.
  mode_t saved_mask_ = [] {
    // Between this call and the next the process has no mask at all; nothing on this thread
    // creates a file in that interval.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }();
};

// ---- The corpus every restore test reads --------------------------------------------------------
//
// models/            directory 0750
// models/a.bin       raw, zlib and zstd chunks
// models/sub/        directory 0500 (forbids writing: its mode must come after its files)
// models/sub/b.bin   an xz chunk and a delta (xor, zstd payload) on a chunk of a.bin
// models/c.bin       raw, zstd, a sub-u16 delta on a.bin and a two-link xor-bitplane chain;
//                    recorded with set-user-id 04755, which is never restored
// models/empty.bin   no chunks
// models2/x.bin      a sibling whose name begins with the subtree root's
// notes.txt          one raw chunk
struct Corpus {
  // Files are cut into pieces of this size, one chunk per piece, and the callbacks below receive
  // the piece's index. a.bin has 3 pieces, b.bin 2 and c.bin 4, which gives the subtree its 9
  // chunks; x.bin and notes.txt add one each, 11 in the whole archive.
  static constexpr std::size_t PIECE = 4096;

  // The order of the files matters twice. A delta names its base by digest, so a_chunks has to be
  // filled before b.bin is added and b_chunks before c.bin. The tests also refer to a.bin, b.bin
  // and c.bin as the first, second and third file, and an operation reports the damage it meets
  // first in that order.
  Corpus() : builder(ArchiveBuilder::Options{.chunk_size = 65536, .piece_size = PIECE}) {
    a = pattern(3 * PIECE, 1);
    builder.add_directory("models", 0750);
    a_chunks = builder.add_file_with("models/a.bin", a, [](std::size_t i, base::ByteView) {
      return ChunkEncoding{.codec = i == 0 ? "raw" : i == 1 ? "zlib" : "zstd"};
    });
    builder.add_directory("models/sub", 0500);
    // The second piece is the first piece of a.bin with every 7th byte raised by 3, so the delta
    // declared for it below has a base of equal length and related content.
    b = concat({pattern(PIECE, 2), edited(slice(a, 0, PIECE), 3)});
    b_chunks = builder.add_file_with(
        "models/sub/b.bin", b,
        [&](std::size_t i, base::ByteView) {
          // b_chunks is still empty while this callback runs; it can name digests of a.bin only
          // because that file was added before.
          if (i == 0) return ChunkEncoding{.codec = "lzma"};
          return ChunkEncoding{.codec = "delta",
                               .base = a_chunks[0],
                               .delta_codec = "zstd",
                               .delta_transform = "xor"};
        },
        0640);
    // Pieces 2 and 3 are edits of the pieces their deltas are based on: piece 1 of a.bin and piece
    // 1 of b.bin. The first two pieces are independent data, so damage to one of them does not
    // involve a base.
    c = concat({pattern(PIECE, 4), pattern(PIECE, 5), edited(slice(a, PIECE, PIECE), 9),
                edited(slice(b, PIECE, PIECE), 11)});
    c_chunks = builder.add_file_with(
        "models/c.bin", c,
        [&](std::size_t i, base::ByteView) {
          switch (i) {
            case 0:
              return ChunkEncoding{.codec = "raw"};
            case 1:
              return ChunkEncoding{.codec = "zstd"};
            case 2:
              return ChunkEncoding{.codec = "delta",
                                   .base = a_chunks[1],
                                   .delta_codec = "zlib",
                                   .delta_transform = "sub-u16"};
            default:
              // The base is itself a delta, so rebuilding this chunk takes three decodes in a row:
              // a_chunks[0], then b_chunks[1] on it, then this one. A restore of c.bin alone has
              // to fetch the first two even though it writes neither a.bin nor b.bin.
              return ChunkEncoding{.codec = "delta",
                                   .base = b_chunks[1],
                                   .delta_codec = "raw",
                                   .delta_transform = "xor-bitplane"};
          }
        },
        04755);
    builder.add_file("models/empty.bin", {}, {}, 0600);
    builder.add_directory("models2", 0755);
    builder.add_file("models2/x.bin", pattern(100, 6));
    notes = base::to_bytes("restored notes\n");
    builder.add_file("notes.txt", notes, {}, 0644);
  }

  // 12288 + 8192 + 16384 = 36864 bytes. empty.bin adds nothing, and x.bin is left out because
  // models2 is a different top-level folder.
  std::uint64_t subtree_bytes() const { return a.size() + b.size() + c.size(); }

  // Kept beyond the construction because the tests take the manifest and the stored bytes of
  // single chunks from it in order to write altered archives.
  ArchiveBuilder builder;
  Bytes a, b, c, notes;
  std::vector<std::string> a_chunks, b_chunks, c_chunks;
};

// Built on first use and shared by the tests that follow in the process. It is handed out as
// const, so a test that wants a different archive has to change a copy of the manifest or pass
// write options, and cannot affect the tests after it.
const Corpus& corpus() {
  static const Corpus instance;
  return instance;
}

// `edit` works on a copy of the manifest. The chunk data stays that of the corpus, so the archive
// written with the result is consistent except for what `edit` changed.
Json edited_manifest(const std::function<void(Json&)>& edit) {
  Json manifest = corpus().builder.manifest();
  edit(manifest);
  return manifest;
}

// The reference points into `manifest` and holds only until its entry list is changed. A path that
// is not there throws, so a misspelled name in a test stops it instead of leaving the archive
// undamaged.
Json& entry_named(Json& manifest, const std::string& path) {
  for (Json& entry : (*manifest.find("entries")).as_array()) {
    if (entry.find("path")->as_string() == path) return entry;
  }
  throw std::out_of_range(path);
}

// Finds the first place where `needle` occurs and flips the lowest bit of its middle byte: for a
// 4096-byte raw chunk, byte 2048 of it. The change is made in the finished file, so the checksum
// the container recorded for the member no longer matches, unlike a member replaced while writing.
void flip_in_file(const fs::path& path, const Bytes& needle) {
  Bytes bytes = read_bytes(path);
  const auto found = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  // ASSERT returns from this helper only, not from the test that called it; the test is marked as
  // failed and goes on with an unchanged file.
  ASSERT_NE(found, bytes.end());
  *(found + static_cast<std::ptrdiff_t>(needle.size() / 2)) ^= 0x01;
  write_bytes(path, bytes);
}

// Damage to the third file (models/c.bin) that only reading its chunks reveals, with the error
// every operation must report.
struct Damage {
  std::string name;
  // Runs before the archive is written and can replace members or the manifest, so the container
  // itself comes out consistent and the fault has to be found by the checks above it.
  std::function<void(ArchiveWriteOptions&)> change;
  // Runs on the finished file, for damage that the container's own checksum must catch.
  std::function<void(const fs::path&)> after_writing;
  // The full text outcome() must give. Left empty in the worker tests, where a row is compared
  // only with its one-thread run.
  std::string expected;
};

// One list for verification, the three restores and the stream entry points, which keeps their
// errors the same for the same damage. The closures returned here outlive this function, so they
// hold the digests by value.
std::vector<Damage> damages() {
  const Corpus& k = corpus();
  // One chunk of c.bin for each way of storing it: raw, zstd, a delta on a.bin, and the end of the
  // two-link chain.
  const std::string raw_c = k.c_chunks[0], zstd_c = k.c_chunks[1], delta_c = k.c_chunks[2];
  const std::string chain_c = k.c_chunks[3];
  // The stored bytes of `digest` with one byte changed, in place of the original member.
  const auto changed = [](const std::string& digest, std::size_t at) {
    // Inverting all eight bits guarantees that the byte differs from what was there. `at` must lie
    // below the stored size. The same closure gives different errors depending on the codec: a raw
    // chunk or raw delta payload still decodes and fails on its digest, while byte 0 of a zstd
    // chunk belongs to the frame's magic number and makes the decoder refuse.
    return [digest, at](ArchiveWriteOptions& o) {
      Bytes stored = corpus().builder.stored(digest);
      stored[at] ^= 0xFF;
      o.replace[std::string(format::CHUNK_PREFIX) + digest] = std::move(stored);
    };
  };
  const auto unchanged = [](ArchiveWriteOptions&) {};
  const auto none = [](const fs::path&) {};
  return {
      {"raw chunk bytes changed", changed(raw_c, 10), none,
       "IntegrityError: decoded chunk " + raw_c + " fails SHA-256 verification"},
      {"zstd frame header broken", changed(zstd_c, 0), none,
       "IntegrityError: cannot decode zstd chunk <- CompressionError"},
      {"delta payload changed", changed(chain_c, 100), none,
       "IntegrityError: decoded chunk " + chain_c + " fails SHA-256 verification"},
      {"stored chunk of another size",
       [raw_c](ArchiveWriteOptions& o) {
         // One byte more than the 4096 the manifest still declares. The expected error speaks of
         // the size, so the mismatch has to be noticed before the digest is considered.
         Bytes stored = corpus().builder.stored(raw_c);
         stored.push_back(0);
         o.replace[std::string(format::CHUNK_PREFIX) + raw_c] = std::move(stored);
       },
       none, "IntegrityError: stored chunk " + raw_c + " has an inconsistent ZIP size"},
      {"container CRC no longer matches", unchanged,
       [raw_c](const fs::path& path) { flip_in_file(path, corpus().builder.stored(raw_c)); },
       "IntegrityError: stored chunk " + raw_c + " is corrupt <- ZipError"},
      {"delta rebuilt on the wrong base",
       [delta_c](ArchiveWriteOptions& o) {
         // The substitute base is another 4096-byte chunk of a.bin, so the delta can be applied
         // without complaint and yields 4096 wrong bytes. The digest of the result is the check
         // that shows it.
         o.manifest = edited_manifest(
             [&](Json& m) { (*m.find("chunks"))[delta_c]["base"] = corpus().a_chunks[2]; });
       },
       none, "IntegrityError: decoded chunk " + delta_c + " fails SHA-256 verification"},
      {"file digest differs from its chunks",
       [](ArchiveWriteOptions& o) {
         // The chunks are intact and prove correct one by one; the file's own digest is a second
         // check, made once its last byte has been hashed. A restore has by then written the whole
         // temporary file and must still discard it.
         o.manifest = edited_manifest([](Json& m) {
           entry_named(m, "models/c.bin")["sha256"] = format::sha256_bytes(std::string_view("x"));
         });
       },
       none, "IntegrityError: file models/c.bin fails SHA-256 verification"},
  };
}

// The three steps have a fixed order: `change` fills the options the writer uses, and
// `after_writing` needs the finished file. The file name is fixed, so a second call for the same
// folder replaces the first archive.
fs::path write_damaged(const fs::path& folder, const Damage& damage) {
  ArchiveWriteOptions options;
  damage.change(options);
  const fs::path path = folder / "damaged.vellox";
  corpus().builder.write(path, options);
  damage.after_writing(path);
  return path;
}

fs::path write_corpus(const fs::path& folder) {
  const fs::path path = folder / "corpus.vellox";
  corpus().builder.write(path);
  return path;
}

// ---- Verification -------------------------------------------------------------------------------

TEST_F(RestoreTest, VerificationProvesEveryFileAndChunkAndReportsItsProgress) {
  // Pieces of 1000 bytes cut the 2500-byte file into 1000, 1000 and 500. With the single chunk of
  // two.bin and the one no file uses, that makes the 5 unique chunks expected below.
  ArchiveBuilder builder(ArchiveBuilder::Options{.chunk_size = 65536, .piece_size = 1000});
  builder.add_directory("m");
  const Bytes first = pattern(2500, 7);
  builder.add_file("m/one.bin", first, {.codec = "zstd"});
  builder.add_file("m/two.bin", pattern(1000, 8), {.codec = "lzma"});
  const Bytes unused = pattern(1000, 9);
  // This chunk is in the chunk table but no entry refers to it. It counts as a unique chunk, while
  // `verified_bytes` and the progress total stay at the 3500 bytes of the two files.
  const std::string unused_digest = builder.add_chunk(unused, {.codec = "zlib"});
  const fs::path archive = dir / "v.vellox";
  builder.write(archive);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  int cancels = 0;
  const Json summary = verify_archive(
      archive, {.progress = [&](auto done, auto total) { reports.emplace_back(done, total); },
                .cancel = [&] { ++cancels; }});

  std::vector<std::string> keys;
  // The order of the keys is checked as well as their presence, since it is the order in which the
  // summary is written out.
  for (const auto& item : summary.as_object()) keys.emplace_back(item.key);
  EXPECT_THAT(keys, ElementsAre("archive", "valid", "files", "unique_chunks", "verified_bytes",
                                "verified_tensors", "verified_activation_blocks", "seconds"));
  // Verification resolves links before it names the archive, so the expected path is the canonical
  // one; the temporary folder itself may be reached through a link.
  EXPECT_EQ(*summary.find("archive"), Json(fs::canonical(archive).string()));
  EXPECT_EQ(*summary.find("valid"), Json(true));
  EXPECT_EQ(*summary.find("files"), Json(2));
  EXPECT_EQ(*summary.find("unique_chunks"), Json(5));
  EXPECT_EQ(*summary.find("verified_bytes"), Json(3500));
  EXPECT_EQ(*summary.find("verified_tensors"), Json(0));
  EXPECT_EQ(*summary.find("verified_activation_blocks"), Json(0));
  EXPECT_TRUE(summary.find("seconds")->is_float());
  EXPECT_THAT(reports, ElementsAre(Pair(0, 3500), Pair(2500, 3500), Pair(3500, 3500)));
  EXPECT_EQ(cancels, 3 + 4 + 1);  // entries, file chunks, the one chunk left to the sweep

  // The sweep proves chunks no file uses: damage there fails an archive whose files are intact.
  Bytes damaged = builder.stored(unused_digest);
  damaged[3] ^= 0x40;
  builder.write(archive,
                {.replace = {{std::string(format::CHUNK_PREFIX) + unused_digest, damaged}}});
  // Only the kind is compared: whether the changed zlib data fails in the decoder or on the
  // chunk's digest depends on what the flipped bit does to the stream.
  EXPECT_THAT(outcome([&] { verify_archive(archive); }), ::testing::StartsWith("IntegrityError: "));

  // A cancel that raises in the sweep stops verification with its own error.
  builder.write(archive);
  int calls = 0;
  EXPECT_EQ(outcome([&] {
              // The run above counted 8 cancel calls, the last of them for the chunk the sweep
              // reads, so throwing on call 8 stops after both files have been verified.
              verify_archive(archive, {.cancel = [&] {
                               if (++calls == 8) throw Cancelled();
                             }});
            }),
            std::string(typeid(Cancelled).name()) + ": stopped by the caller");
}

TEST_F(RestoreTest, VerificationChecksTensorsAndActivationBlocks) {
  // One shard of 3000 bytes in chunks of 1000; two blocks of 1500 split the middle chunk.
  ArchiveBuilder builder(
      ArchiveBuilder::Options{.kind = "activations", .chunk_size = 65536, .piece_size = 1000});
  const Bytes shard = pattern(3000, 10);
  builder.add_directory("shards");
  const std::vector<std::string> shard_chunks = builder.add_file("shards/a.bin", shard);
  const Bytes weights = pattern(3000, 11);
  const std::vector<std::string> weight_chunks = builder.add_file("w.safetensors", weights);

  using activation_format::BlockIndex;
  // Both records belong to the one shard, as the record count of 2 says. With 1500 bytes each, the
  // first covers bytes 0 to 1500 (chunks 0 and 1) and the second bytes 1500 to 3000 (chunks 1 and
  // 2), so chunk 1 has to be read for both.
  const BlockIndex index{.entries = {"shards/a.bin"},
                         .entry_record_counts = {2},
                         .layers = {0},
                         .sequences = {"seq"},
                         .dtypes = {"u8"},
                         .shape_tails = {{1500}},
                         .records = {{0, 0, 0, 1500, 1, 0, 0}, {0, 0, 1, 1500, 1, 0, 0}}};
  // Builds the same manifest around two digests given by the caller. Correct values make an
  // archive that verifies; replacing one of them spoils a single claim while the stored bytes stay
  // as they are.
  const auto manifest_with = [&](const std::string& payload_digest,
                                 const std::string& tensor_digest) {
    Json manifest = builder.manifest();
    Json extension = JsonObject{
        {"format", "vellox-activations"},
        {"version", 1},
        {"model", JsonObject{{"id", "org/m"},
                             {"revision", "main"},
                             {"sha256", format::sha256_bytes(std::string_view("model"))}}},
        {"codec", JsonObject{{"abi", "vellox.activation-codec"},
                             {"abi_version", 1},
                             {"id", "vx"},
                             {"version", "1.0.0"},
                             {"packet_format", "vx.packet"},
                             {"mode", "lossless"},
                             {"status", "stable"}}},
        {"dictionary", JsonObject{{"storage", "none"}, {"id", "none"}, {"bytes", 0}}},
        {"block_index", activation_format::encode_activation_block_index(index)},
        {"payload_set_sha256", payload_digest},
        {"totals",
         JsonObject{
             {"blocks", 2}, {"tokens", 2}, {"marginal_bits", 3000 * 8}, {"dictionary_bytes", 0}}}};
    // The contract digest is computed from the extension as it stands here, so it has to come
    // after the other fields. Because it is computed anew for each payload digest, a wrong payload
    // digest still has a matching contract and verification gets as far as hashing the packet
    // stream.
    extension["contract_sha256"] = activation_format::activation_contract_sha256(extension);
    manifest["activation_archive"] = extension;
    // Each tensor is exactly chunk i of the file. Offsets count from the start of the file, not
    // from `data_offset`: tensor "a" with i = 1 has offset 1000 and the digest of bytes 1000 to
    // 2000, and the first 1000 bytes belong to no tensor.
    const auto tensor = [&](const char* name, std::size_t i, const std::string& digest) {
      return Json(JsonObject{{"name", name},
                             {"dtype", "U8"},
                             {"shape", base::JsonArray{Json(1000)}},
                             {"offset", 1000 * i},
                             {"length", 1000},
                             {"sha256", digest},
                             {"chunks", base::JsonArray{Json(weight_chunks[i])}}});
    };
    entry_named(manifest, "w.safetensors")["tensor_index"] = JsonObject{
        {"format", "safetensors"},
        {"data_offset", 1000},
        {"metadata", JsonObject{}},
        {"tensors", base::JsonArray{tensor("a", 1, tensor_digest),
                                    tensor("b", 2, base::sha256_hex(slice(weights, 2000, 1000)))}}};
    (*manifest.find("totals"))["tensor_files"] = 1;
    (*manifest.find("totals"))["tensors"] = 2;
    return manifest;
  };
  const std::string payload = base::sha256_hex(shard);
  const std::string tensor_a = base::sha256_hex(slice(weights, 1000, 1000));
  const fs::path archive = dir / "act.vellox";

  builder.write(archive, {.manifest = manifest_with(payload, tensor_a)});
  int cancels = 0;
  const Json summary = verify_archive(archive, {.cancel = [&] { ++cancels; }});
  EXPECT_EQ(*summary.find("verified_tensors"), Json(2));
  EXPECT_EQ(*summary.find("verified_activation_blocks"), Json(2));
  // The 3000 bytes of the shard plus the 3000 of the weights. The tensor and block checks read
  // chunks again, which shows in the cancel calls but adds nothing here.
  EXPECT_EQ(*summary.find("verified_bytes"), Json(6000));
  // 3 entries, 6 file chunks, 2 tensor chunks, then 2 + 2 chunk reads for the blocks (the first
  // chunk is skipped for the second block, the last is never reached by the first).
  EXPECT_EQ(cancels, 3 + 6 + 2 + 4);

  const std::string other = format::sha256_bytes(std::string_view("other"));
  // Each archive below has one wrong claim over intact bytes, so files and chunks pass and the
  // error can only come from the check named in the message.
  builder.write(archive, {.manifest = manifest_with(other, tensor_a)});
  EXPECT_EQ(outcome([&] { verify_archive(archive); }),
            "IntegrityError: activation canonical packet stream fails verification");
  builder.write(archive, {.manifest = manifest_with(payload, other)});
  EXPECT_EQ(outcome([&] { verify_archive(archive); }),
            "IntegrityError: tensor w.safetensors:a fails verification");
}

TEST_F(RestoreTest, FilesHashedSideBySideReportTheFirstDamageInFileOrder) {
  // Two damages at once: the one in the earlier file wins, whichever is found first while
  // several files are read side by side.
  const Corpus& k = corpus();
  // A wrong file digest shows up only after the file has been hashed to its end, which makes it
  // the slowest damage to find. Combined with a bad chunk in another file it tempts a pool to
  // report whichever is discovered first.
  const auto wrong_digest = [](const std::string& path) {
    return [path](Json& m) {
      entry_named(m, path)["sha256"] = format::sha256_bytes(std::string_view("x"));
    };
  };
  struct Case {
    std::string name;
    std::function<void(Json&)> edit_manifest;
    std::string damaged_chunk;  // its stored bytes changed
    std::string expected;
  };
  // In the first row workers may meet the bad chunk of c.bin long before a.bin is hashed to its
  // end, yet a.bin must be reported. In the other two rows the chunk lies in the earlier file and
  // the digest in a later one, so the chunk wins.
  const std::vector<Case> cases = {
      {"digest of the first file, chunk of the third", wrong_digest("models/a.bin"), k.c_chunks[0],
       "IntegrityError: file models/a.bin fails SHA-256 verification"},
      {"digest of the third file, chunk of the first", wrong_digest("models/c.bin"), k.a_chunks[0],
       "IntegrityError: decoded chunk " + k.a_chunks[0] + " fails SHA-256 verification"},
      {"digest of the last file, chunk of the second", wrong_digest("notes.txt"), k.b_chunks[0],
       "IntegrityError: cannot decode lzma chunk <- CompressionError"},
  };
  // One worker gives the order of a plain loop over the files; the other counts change how many
  // files and chunks are in progress at once, and the expected text is the same for each.
  for (const std::size_t workers : {1u, 4u, 8u, 12u}) {
    set_worker_count(workers);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " with " + std::to_string(workers) + " workers");
      ArchiveWriteOptions options{.manifest = edited_manifest(c.edit_manifest)};
      Bytes stored = k.builder.stored(c.damaged_chunk);
      // In the raw chunk and the xz stream alike the middle byte is payload or coded data.
      // Inverting it gives a digest failure for the raw chunks and a decoder failure for the lzma
      // chunk, as the rows expect.
      stored[stored.size() / 2] ^= 0xFF;
      options.replace[std::string(format::CHUNK_PREFIX) + c.damaged_chunk] = std::move(stored);
      const fs::path archive = dir / "two-damages.vellox";
      k.builder.write(archive, options);
      EXPECT_EQ(outcome([&] { verify_archive(archive); }), c.expected);
    }
  }
  set_worker_count(0);
}

TEST_F(RestoreTest, VerificationReportsDamageAndUnreadableArchives) {
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    const fs::path archive = write_damaged(dir.path(), damage);
    EXPECT_EQ(outcome([&] { verify_archive(archive); }), damage.expected);
  }

  const fs::path missing = dir / "missing.vellox";
  // The failure to open comes wrapped, with the platform's error as its cause. The member restore
  // differs here: for a missing archive it lets the platform's error through as it is.
  EXPECT_EQ(outcome([&] { verify_archive(missing); }),
            "VelloxError: cannot verify Vellox: " + missing.string() + " <- system_error");
  write_bytes(dir / "plain.txt", base::to_bytes("not a container"));
  EXPECT_EQ(outcome([&] { verify_archive(dir / "plain.txt"); }),
            "VelloxError: cannot verify Vellox: " + (dir / "plain.txt").string() + " <- ZipError");
  // A link to the archive names the resolved archive.
  fs::create_symlink(dir / "plain.txt", dir / "link.vellox");
  EXPECT_EQ(outcome([&] { verify_archive(dir / "link.vellox"); }),
            "VelloxError: cannot verify Vellox: " + (dir / "plain.txt").string() + " <- ZipError");
  // Manifest faults are the container's own.
  corpus().builder.write(dir / "bare.vellox", {.omit = {std::string(format::MANIFEST_NAME)}});
  // The container opens without trouble, so this is neither a container nor an operating-system
  // error and passes through without the "cannot verify Vellox" prefix.
  EXPECT_EQ(outcome([&] { verify_archive(dir / "bare.vellox"); }),
            "FormatError: Vellox manifest is missing <- std::out_of_range");
}

// ---- Safe output paths --------------------------------------------------------------------------

TEST_F(RestoreTest, SafeOutputPathRefusesEscapesAndLinksOnTheWay) {
  // The links cover each case: `a` and `x` lead to a folder inside the root, `out` to one outside,
  // `dangling` to a name inside that does not exist, and `alias` stands for the root itself.
  const fs::path root = dir / "root";
  fs::create_directories(root / "inside");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(root / "inside", root / "a");
  fs::create_directory_symlink(dir / "outside", root / "out");
  fs::create_directory_symlink(root / "inside", root / "x");
  fs::create_symlink(root / "missing-target", root / "dangling");
  fs::create_directory_symlink(root, dir / "alias");

  struct Case {
    fs::path destination;
    std::string archive_path;
    std::string expected;  // the path returned, or the refusal
  };
  // Escape is judged on the resolved target and takes precedence over the link check: "out/b/c" is
  // reported as an escape and "a/b/c", which stays inside, as a link. "x" is accepted because the
  // last component is not tested for a link, while "out" still fails since it leads outside.
  // "dangling/y" passes, as there is no existing folder behind that link. An accepted path comes
  // back as it was joined, so the `alias` spelling is kept.
  for (const Case& c : std::vector<Case>{
           {root, "a/b/c", "UnsafePathError: symlink in extraction path: " + (root / "a").string()},
           {root, "out/b/c", "UnsafePathError: archive path escapes extraction root: out/b/c"},
           {root, "x", (root / "x").string()},
           {root, "out", "UnsafePathError: archive path escapes extraction root: out"},
           {root, "dangling/y", (root / "dangling/y").string()},
           {dir / "alias", "inside/f", (dir / "alias/inside/f").string()},
           {root, ".", root.string()},
           {root, "a/../b", "UnsafePathError: unsafe archive path: 'a/../b'"},
           {root, "/etc/x", "UnsafePathError: unsafe archive path: '/etc/x'"},
           {root, "a//b", "UnsafePathError: non-canonical archive path: 'a//b'"},
           {root, "", "UnsafePathError: unsafe archive path: ''"},
       }) {
    SCOPED_TRACE(c.archive_path);
    std::string got;
    const std::string failure =
        outcome([&] { got = safe_output_path(c.destination, c.archive_path); });
    // `got` is assigned only if the call returns, so one expected string can stand for either the
    // path or the refusal.
    EXPECT_EQ(failure == "no error" ? got : failure, c.expected);
  }
}

// ---- Member restore -----------------------------------------------------------------------------

TEST_F(RestoreTest, MemberRestoreWritesOneVerifiedFileWithItsExactMode) {
  const fs::path archive = write_corpus(dir.path());
  ::umask(077);
  ::setenv("HOME", dir.path().c_str(), 1);
  // The mask of 077 set above would reduce 0755 to 0700. The mode checked below therefore holds
  // only if the restore sets the bits explicitly after creating the file.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  int cancels = 0;
  // c.bin holds deltas on chunks of a.bin and b.bin, which have to be decoded on the way. Progress
  // and cancel nevertheless follow the member's own four chunks: five reports with the initial
  // one, and four cancel calls.
  const Json result = restore_archive_member(
      archive, "~/out/deeper/c.bin", "models/c.bin",
      {.progress = [&](auto done, auto total) { reports.emplace_back(done, total); },
       .cancel = [&] { ++cancels; }});

  const fs::path destination = dir / "out/deeper/c.bin";
  EXPECT_EQ(read_bytes(destination), corpus().c);
  EXPECT_EQ(mode_of(destination), 0755u);  // the recorded 04755 without its set-user-id bit
  // The temporary file was written into this same folder, so finding just the final name shows
  // that it is gone.
  EXPECT_THAT(names_in(dir / "out/deeper"), ElementsAre("c.bin"));
  EXPECT_THAT(reports, ElementsAre(Pair(0, 16384), Pair(4096, 16384), Pair(8192, 16384),
                                   Pair(12288, 16384), Pair(16384, 16384)));
  EXPECT_EQ(cancels, 4);
  std::vector<std::string> keys;
  for (const auto& item : result.as_object()) keys.emplace_back(item.key);
  EXPECT_THAT(keys, ElementsAre("archive", "archive_member", "destination", "written_bytes",
                                "sha256", "verified", "seconds"));
  EXPECT_EQ(*result.find("archive"), Json(archive.string()));
  EXPECT_EQ(*result.find("archive_member"), Json("models/c.bin"));
  EXPECT_EQ(*result.find("destination"), Json(destination.string()));
  EXPECT_EQ(*result.find("written_bytes"), Json(16384));
  EXPECT_EQ(*result.find("sha256"), Json(base::sha256_hex(corpus().c)));
  EXPECT_EQ(*result.find("verified"), Json(true));

  // A destination through a link whose target does not exist yet is written at that target.
  fs::create_symlink(dir / "target.bin", dir / "via-link");
  // The link dangles, so nothing exists at the destination yet, and the result names the resolved
  // target. A link to an existing file is refused instead, as the next test shows.
  const Json linked = restore_archive_member(archive, dir / "via-link", "notes.txt");
  EXPECT_EQ(*linked.find("destination"), Json((dir / "target.bin").string()));
  EXPECT_EQ(read_bytes(dir / "target.bin"), corpus().notes);

  // A file without chunks still gets created, verified and given its mode.
  reports.clear();
  restore_archive_member(
      archive, dir / "empty.bin", "models/empty.bin",
      {.progress = [&](auto done, auto total) { reports.emplace_back(done, total); }});
  // The initial report (0, 0) is the only one, because the later reports come from written chunks
  // and there are none.
  EXPECT_THAT(reports, ElementsAre(Pair(0, 0)));
  EXPECT_TRUE(read_bytes(dir / "empty.bin").empty());
  EXPECT_EQ(mode_of(dir / "empty.bin"), 0600u);
}

TEST_F(RestoreTest, MemberRestoreRefusesBeforeWritingAnything) {
  const fs::path archive = write_corpus(dir.path());
  fs::create_symlink(archive, dir / "link.vellox");
  write_bytes(dir / "taken", {});
  fs::create_symlink(dir / "taken", dir / "link-to-file");
  write_bytes(dir / "plain.txt", base::to_bytes("not a container"));
  const std::uint64_t c_size = corpus().c.size();

  struct Case {
    std::string name;
    fs::path archive;
    std::string destination;  // below dir
    std::string member;
    // Without a value the row runs with the free space the disk really has.
    std::optional<std::uint64_t> free;
    std::string expected;
    // Whether the refusal comes after the destination's parent folder was made. Rows refused on
    // the paths alone have false; those that need the archive opened have true, and the folder
    // then stays behind, empty.
    bool parents_made;
  };
  for (const Case& c : std::vector<Case>{
           {"unsafe member path",
            archive,
            "p1/f",
            "a/../b",
            {},
            "UnsafePathError: unsafe archive path: 'a/../b'",
            false},
           {"archive is a link",
            dir / "link.vellox",
            "p2/f",
            "models/c.bin",
            {},
            "VelloxError: archive member source cannot be a symbolic link",
            false},
           {"destination exists",
            archive,
            "taken",
            "models/c.bin",
            {},
            "VelloxError: archive member destination already exists",
            false},
           {"destination links to a file",
            archive,
            "link-to-file",
            "models/c.bin",
            {},
            "VelloxError: archive member destination already exists",
            false},
           {"member is a folder",
            archive,
            "p3/f",
            "models",
            {},
            "VelloxError: archive contains no unique file 'models'",
            true},
           {"member is absent",
            archive,
            "p4/f",
            "models/none.bin",
            {},
            "VelloxError: archive contains no unique file 'models/none.bin'",
            true},
           {"the whole archive is no member",
            archive,
            "p5/f",
            ".",
            {},
            "UnsafePathError: unsafe archive path: '.'",
            false},
           {"one byte short of space", archive, "p6/f", "models/c.bin", c_size + RESERVE - 1,
            "StorageSpaceError: not enough storage for a safe operation: required=" +
                std::to_string(c_size + RESERVE) +
                ", available=" + std::to_string(c_size + RESERVE - 1),
            true},
           {"not a container",
            dir / "plain.txt",
            "p7/f",
            "models/c.bin",
            {},
            "VelloxError: cannot restore Vellox member: " + (dir / "plain.txt").string() +
                " <- ZipError",
            true},
       }) {
    SCOPED_TRACE(c.name);
    // Clears what the row before has set, so that a row without a `free` value does not inherit
    // the space answer of another.
    base::clear_fs_faults();
    if (c.free) free_space_is(*c.free);
    const fs::path destination = dir / c.destination;
    // The snapshot covers the whole test folder, so a stray file anywhere in it would be noticed,
    // not just one beside the destination.
    const auto before = snapshot(dir.path());
    EXPECT_EQ(outcome([&] { restore_archive_member(c.archive, destination, c.member); }),
              c.expected);
    auto after = snapshot(dir.path());
    if (c.parents_made) {
      // Checked before the folder is removed from the comparison; otherwise a temporary file left
      // inside it would disappear from view along with it.
      EXPECT_THAT(names_in(destination.parent_path()), IsEmpty());
      after.erase(destination.parent_path().filename().string());
    }
    EXPECT_EQ(after, before);
  }

  // Exactly the reserve is enough; a missing archive is the platform's own error.
  free_space_is(c_size + RESERVE);
  EXPECT_EQ(outcome([&] { restore_archive_member(archive, dir / "p8/f", "models/c.bin"); }),
            "no error");
  // Just the beginning is compared because the rest of the message is the platform's text.
  EXPECT_THAT(
      outcome([&] { restore_archive_member(dir / "none.vellox", dir / "p9/f", "notes.txt"); }),
      ::testing::StartsWith("system_error: "));
  // The member path is refused before the archive is looked at.
  EXPECT_EQ(outcome([&] { restore_archive_member(dir / "none.vellox", dir / "p10/f", "."); }),
            "UnsafePathError: unsafe archive path: '.'");
  // Even the parent folder is missing, so the member path was checked before any folder was made.
  EXPECT_FALSE(base::lstat_path(dir / "p10"));
}

TEST_F(RestoreTest, MemberRestoreLeavesNothingWhenAChunkOrTheDiskFails) {
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    const fs::path archive = write_damaged(dir.path(), damage);
    EXPECT_EQ(outcome([&] { restore_archive_member(archive, dir / "out/c.bin", "models/c.bin"); }),
              damage.expected);
    // The parent folder was created by the first round and stays, as documented; what matters is
    // that it holds neither the target nor a temporary file.
    EXPECT_THAT(names_in(dir / "out"), IsEmpty());
  }

  const fs::path archive = write_corpus(dir.path());
  int calls = 0;
  EXPECT_EQ(outcome([&] {
              restore_archive_member(archive, dir / "out/c.bin", "models/c.bin", {.cancel = [&] {
                                       // The cancel call comes before a chunk is read, so at the
                                       // third call two chunks, 8192 bytes, are already in the
                                       // temporary file that has to be removed.
                                       if (++calls == 3) throw Cancelled();
                                     }});
            }),
            std::string(typeid(Cancelled).name()) + ": stopped by the caller");
  EXPECT_THAT(names_in(dir / "out"), IsEmpty());

  struct Fault {
    base::FsOperation operation;
    int error;
  };
  // The three faults hit the steps in the life of the temporary file one after the other: while it
  // is being written, when it is synced complete, and when it is about to take its final name.
  // Matching on ".extracting" keeps other file operations out of it.
  for (const Fault& fault :
       {Fault{base::FsOperation::Write, ENOSPC}, Fault{base::FsOperation::Fsync, EIO},
        Fault{base::FsOperation::Rename, EXDEV}}) {
    // Drops the fault of the round before, so that the error seen belongs to this round's
    // operation.
    base::clear_fs_faults();
    base::inject_fs_fault(
        {.operation = fault.operation, .path_contains = ".extracting", .error = fault.error});
    EXPECT_EQ(
        outcome([&] { restore_archive_member(archive, dir / "out/c.bin", "models/c.bin"); }),
        "VelloxError: cannot restore Vellox member: " + archive.string() + " <- system_error");
    EXPECT_THAT(names_in(dir / "out"), IsEmpty());
  }
}

TEST_F(RestoreTest, NewNamesAreSyncedAfterTheFinalRename) {
  const fs::path archive = write_corpus(dir.path());
  std::vector<std::string> synced;
  // With no error code the entry merely observes: the restores below succeed while the path of
  // each sync is noted in order.
  base::inject_fs_fault({.operation = base::FsOperation::Fsync,
                         .action = [&](std::string_view path) { synced.emplace_back(path); },
                         .every = true});

  restore_archive_member(archive, dir / "member/c.bin", "models/c.bin");
  // The file has to be on disk before it gets its name, and the folder has to be synced after the
  // rename because the new name is stored in the folder. In the other order a crash could leave
  // the final name on incomplete data.
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_THAT(synced[0], ::testing::EndsWith(".extracting"));  // the file, before its rename
  EXPECT_EQ(synced[1], (dir / "member").string());

  synced.clear();
  restore_archive_subtree(archive, dir / "tree/models", "models");
  // back() on an empty vector is undefined, so the test has to stop here if nothing was recorded.
  ASSERT_FALSE(synced.empty());
  EXPECT_EQ(synced.back(), (dir / "tree").string());
  // Every staged folder was flushed before the tree took its final name.
  const auto staged = std::count_if(synced.begin(), synced.end(), [](const std::string& path) {
    return path.find(".extracting") != std::string::npos && !path.ends_with(".tmp");
  });
  EXPECT_EQ(staged, 2);  // the staging folder and sub/
}

// A shared folder's set-group-id and sticky bits come back with it, through the whole restore and
// the subtree restore alike: a tree packed with them is made again exactly.
TEST_F(RestoreTest, FoldersComeBackWithTheirSetGroupIdAndStickyBits) {
  ArchiveBuilder builder;
  builder.add_directory("m", 02750);
  builder.add_directory("m/drop", 01770);
  builder.add_file("m/drop/one.bin", pattern(100, 3), {}, 0640);
  const fs::path archive = dir / "modes.vellox";
  builder.write(archive);

  // The modes are above the nine permission bits, and mkdir or a plain copy of the permissions
  // would lose them. Files are treated differently: c.bin's set-user-id bit is dropped in the
  // tests around this one.
  restore_archive(archive, dir / "whole");
  EXPECT_EQ(mode_of(dir / "whole/m"), 02750u);
  EXPECT_EQ(mode_of(dir / "whole/m/drop"), 01770u);
  EXPECT_EQ(mode_of(dir / "whole/m/drop/one.bin"), 0640u);
  restore_archive_subtree(archive, dir / "part", "m");
  // The destination itself plays the part of the folder "m", under another name, and so has to
  // carry that entry's mode.
  EXPECT_EQ(mode_of(dir / "part"), 02750u);
  EXPECT_EQ(mode_of(dir / "part/drop"), 01770u);
}

// ---- Subtree restore ----------------------------------------------------------------------------

TEST_F(RestoreTest, SubtreeRestoreBuildsTheFolderAndRenamesItIntoPlace) {
  const fs::path archive = write_corpus(dir.path());
  const fs::path destination = dir / "parent/models-copy";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  int cancels = 0;
  const Json result = restore_archive_subtree(
      archive, destination, "models",
      {.progress = [&](auto done, auto total) { reports.emplace_back(done, total); },
       .cancel = [&] { ++cancels; }});

  const Corpus& k = corpus();
  EXPECT_EQ(read_bytes(destination / "a.bin"), k.a);
  EXPECT_EQ(read_bytes(destination / "sub/b.bin"), k.b);
  EXPECT_EQ(read_bytes(destination / "c.bin"), k.c);
  EXPECT_TRUE(read_bytes(destination / "empty.bin").empty());
  // The contents of the archived folder appear directly in the destination; the name "models" is
  // not repeated below it.
  EXPECT_THAT(names_in(destination), ElementsAre("a.bin", "c.bin", "empty.bin", "sub"));
  EXPECT_THAT(names_in(dir / "parent"), ElementsAre("models-copy"));
  EXPECT_EQ(mode_of(destination), 0750u);
  // 0500 forbids creating files in the folder, so this mode can be set only after b.bin has been
  // written there and renamed.
  EXPECT_EQ(mode_of(destination / "sub"), 0500u);
  EXPECT_EQ(mode_of(destination / "sub/b.bin"), 0640u);
  EXPECT_EQ(mode_of(destination / "c.bin"), 0755u);

  const std::uint64_t total = k.subtree_bytes();
  // Nine chunks and the initial report. empty.bin contributes none.
  ASSERT_EQ(reports.size(), 1u + 3 + 2 + 4);  // the start, then one report per chunk
  EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t{0}, total));
  EXPECT_EQ(reports.back(), std::make_pair(total, total));
  // The five entries are a.bin, sub, sub/b.bin, c.bin and empty.bin. The sum of 15 is used again
  // in the failure test, where the last call is made to throw.
  EXPECT_EQ(cancels, 5 + 9 + 1);  // entries below the root, chunks, the rename

  std::vector<std::string> keys;
  for (const auto& item : result.as_object()) keys.emplace_back(item.key);
  EXPECT_THAT(keys, ElementsAre("archive", "archive_root", "destination", "files", "written_bytes",
                                "verified", "seconds"));
  EXPECT_EQ(*result.find("archive_root"), Json("models"));
  EXPECT_EQ(*result.find("destination"), Json(destination.string()));
  // Four files, the empty one included; the folder sub is not counted.
  EXPECT_EQ(*result.find("files"), Json(4));
  EXPECT_EQ(*result.find("written_bytes"), Json(total));

  // A sibling whose name begins with the root's is its own subtree.
  const Json sibling = restore_archive_subtree(archive, dir / "m2", "models2");
  EXPECT_EQ(*sibling.find("files"), Json(1));
  EXPECT_THAT(names_in(dir / "m2"), ElementsAre("x.bin"));
}

TEST_F(RestoreTest, SubtreeRestoreRefusals) {
  const fs::path archive = write_corpus(dir.path());
  ArchiveBuilder loose;  // files under a folder that has no entry of its own, and a root file
  loose.add_file("models/x.bin", pattern(10, 1));
  loose.add_file("single", pattern(10, 2));
  loose.write(dir / "loose.vellox");
  ArchiveBuilder merged;
  merged.add_directory("m");
  merged.add_file("m/Weights.bin", pattern(10, 3));
  merged.add_file("m/weights.bin", pattern(10, 4));
  merged.write(dir / "merged.vellox");
  fs::create_directories(dir / "exists");
  const std::uint64_t total = corpus().subtree_bytes();

  struct Case {
    std::string name;
    fs::path archive;
    std::string root;
    std::string destination;
    std::optional<std::uint64_t> free;
    std::string expected;
  };
  // The rows also fix the order of the checks. The root's name is judged before the archive is
  // looked at, and the row for the missing archive uses a destination that already exists: its
  // error is about the archive, so the archive is opened before the destination is tested.
  for (const Case& c : std::vector<Case>{
           {"two components",
            archive,
            "models/sub",
            "t1/d",
            {},
            "VelloxError: archive subtree root must be one top-level directory"},
           {"the whole archive",
            archive,
            ".",
            "t2/d",
            {},
            "VelloxError: archive subtree root must be one top-level directory"},
           {"parent component",
            archive,
            "..",
            "t3/d",
            {},
            "UnsafePathError: unsafe archive path: '..'"},
           {"empty root", archive, "", "t4/d", {}, "UnsafePathError: unsafe archive path: ''"},
           {"root without an entry",
            dir / "loose.vellox",
            "models",
            "t5/d",
            {},
            "VelloxError: archive contains no unique subtree 'models'"},
           {"root is a file",
            dir / "loose.vellox",
            "single",
            "t6/d",
            {},
            "VelloxError: archive subtree root is not a directory"},
           {"destination exists",
            archive,
            "models",
            "exists",
            {},
            "VelloxError: subtree restore destination already exists"},
           {"missing archive",
            dir / "none.vellox",
            "models",
            "exists",
            {},
            "VelloxError: cannot restore Vellox subtree: " + (dir / "none.vellox").string() +
                " <- system_error"},
           {"names one file system would merge",
            dir / "merged.vellox",
            "m",
            "t7/d",
            {},
            "UnsafePathError: archive paths collide when case and normalization are ignored: "
            "'m/Weights.bin' and 'm/weights.bin'"},
           {"one byte short of space", archive, "models", "t8/d", total + RESERVE - 1,
            "StorageSpaceError: not enough storage for a safe operation: required=" +
                std::to_string(total + RESERVE) +
                ", available=" + std::to_string(total + RESERVE - 1)},
       }) {
    SCOPED_TRACE(c.name);
    base::clear_fs_faults();
    if (c.free) free_space_is(*c.free);
    const fs::path destination = dir / c.destination;
    const auto before = snapshot(dir.path());
    EXPECT_EQ(outcome([&] { restore_archive_subtree(c.archive, destination, c.root); }),
              c.expected);
    auto after = snapshot(dir.path());
    // Only the destination's parent folders may have appeared, and they are empty.
    if (!before.contains(destination.parent_path().filename().string()) &&
        after.contains(destination.parent_path().filename().string())) {
      // A parent folder that this call created may stay, but a staging folder inside it would show
      // up here.
      EXPECT_THAT(names_in(destination.parent_path()), IsEmpty());
      after.erase(destination.parent_path().filename().string());
    }
    EXPECT_EQ(after, before);
  }

  // 36864 + 268435456 = 268472320 bytes, one more than the refused row had.
  free_space_is(total + RESERVE);
  EXPECT_EQ(outcome([&] { restore_archive_subtree(archive, dir / "t9/d", "models"); }), "no error");
}

TEST_F(RestoreTest, SubtreeRestoreNeverCreatesTheDestinationOnFailure) {
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    const fs::path archive = write_damaged(dir.path(), damage);
    EXPECT_EQ(outcome([&] { restore_archive_subtree(archive, dir / "out/models", "models"); }),
              damage.expected);
    EXPECT_THAT(names_in(dir / "out"), IsEmpty());
  }

  // Stopped at the last moment, after every file and mode: still nothing.
  const fs::path archive = write_corpus(dir.path());
  int calls = 0;
  EXPECT_EQ(outcome([&] {
              restore_archive_subtree(archive, dir / "out/models", "models", {.cancel = [&] {
                                        // Call 15 is the one before the final rename (5 entries +
                                        // 9 chunks + 1), when the staged tree is complete with its
                                        // modes, including a folder that forbids writing. Removing
                                        // it has to work all the same.
                                        if (++calls == 15) throw Cancelled();
                                      }});
            }),
            std::string(typeid(Cancelled).name()) + ": stopped by the caller");
  EXPECT_THAT(names_in(dir / "out"), IsEmpty());

  // The fifth rename is the staging folder's own, after the four files inside it.
  base::inject_fs_fault({.operation = base::FsOperation::Rename,
                         .nth = 5,
                         .path_contains = ".extracting",
                         .error = EACCES});
  EXPECT_EQ(outcome([&] { restore_archive_subtree(archive, dir / "out/models", "models"); }),
            "VelloxError: cannot restore Vellox subtree: " + archive.string() + " <- system_error");
  EXPECT_THAT(names_in(dir / "out"), IsEmpty());
}

// ---- Whole-archive restore ----------------------------------------------------------------------

TEST_F(RestoreTest, WholeRestoreCommitsTheCompleteTree) {
  const fs::path archive = write_corpus(dir.path());
  const fs::path destination = dir / "restored";
  int cancels = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const Json result = restore_archive(
      archive, destination,
      {.cancel =
           [&] {
             // The callable runs inside the restore, so this looks at the destination from the
             // middle of the operation, 13 times in all.
             ++cancels;
             // Nothing appears at the destination before the
             // commit.
             EXPECT_FALSE(fs::exists(destination / "notes.txt"));
           },
       .progress = [&](std::uint64_t done,
                       std::uint64_t total) { reports.emplace_back(done, total); }});

  const Corpus& k = corpus();
  EXPECT_EQ(read_bytes(destination / "models/c.bin"), k.c);
  EXPECT_EQ(read_bytes(destination / "models/sub/b.bin"), k.b);
  EXPECT_EQ(read_bytes(destination / "notes.txt"), k.notes);
  EXPECT_EQ(mode_of(destination / "models"), 0750u);
  EXPECT_EQ(mode_of(destination / "models/sub"), 0500u);
  EXPECT_EQ(mode_of(destination / "models/c.bin"), 0755u);
  EXPECT_THAT(names_in(destination), ElementsAre("models", "models2", "notes.txt"));
  // The 11 chunks are 3 + 2 + 4 in models, one in models2 and one in notes.txt. Unlike the subtree
  // restore, this one makes no cancel call per entry.
  EXPECT_EQ(cancels, 1 + 11 + 1);  // before preparing, every chunk, before the commit

  std::vector<std::string> keys;
  for (const auto& item : result.as_object()) keys.emplace_back(item.key);
  EXPECT_THAT(
      keys, ElementsAre("archive", "destination", "files", "written_bytes", "verified", "seconds"));
  EXPECT_EQ(*result.find("destination"), Json(destination.string()));
  EXPECT_EQ(*result.find("files"), Json(6));
  // 36864 + 100 + 15 = 36979 bytes, the 15 being the text of notes.txt.
  EXPECT_EQ(*result.find("written_bytes"), Json(k.subtree_bytes() + 100 + k.notes.size()));
  EXPECT_EQ(*result.find("verified"), Json(true));
  // Progress: (0, total) first, then once per chunk, rising to the bytes written.
  const std::uint64_t total = k.subtree_bytes() + 100 + k.notes.size();
  ASSERT_EQ(reports.size(), 1u + 11u);
  EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t{0}, total));
  EXPECT_EQ(reports.back(), std::make_pair(total, total));
  // Strictly rising, because a report follows a written chunk and each chunk of the corpus has at
  // least one byte.
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GT(reports[i].first, reports[i - 1].first);
    EXPECT_EQ(reports[i].second, total);
  }

  // Over an existing tree only with overwrite: files the archive names are replaced, the rest
  // stays.
  fs::permissions(destination / "models/sub", fs::perms::owner_all);
  write_bytes(destination / "notes.txt", base::to_bytes("local edit"));
  write_bytes(destination / "mine.txt", base::to_bytes("kept"));
  // Taken with the local edit and the extra file in place, so the refused restore is shown to
  // leave the user's changes alone as well as the restored files.
  const auto before = snapshot(destination);
  EXPECT_EQ(outcome([&] { restore_archive(archive, destination); }),
            "VelloxError: restore destination is not empty; pass overwrite=True");
  EXPECT_EQ(snapshot(destination), before);
  restore_archive(archive, destination, {.overwrite = true});
  EXPECT_EQ(read_bytes(destination / "notes.txt"), k.notes);
  EXPECT_EQ(read_bytes(destination / "mine.txt"), base::to_bytes("kept"));
}

// A folder whose mode lacks owner read cannot be opened again by an unprivileged user once the
// mode is set, so the commit must flush it through a descriptor opened before. Root opens anything,
// so the order of the calls is what the test checks, through the fault table.
TEST_F(RestoreTest, WholeRestoreFlushesFoldersOpenedBeforeTheirModesForbidReading) {
  ArchiveBuilder builder;
  builder.add_directory("locked", 0300);
  builder.add_file("locked/inner.bin", base::to_bytes("inside"), {}, 0600);
  builder.add_directory("locked/deeper", 0300);
  const fs::path archive = dir / "locked.vellox";
  builder.write(archive);

  std::vector<std::string> calls;
  // Makes a callback that notes the kind of operation and the folder's last name component. The
  // staged path differs from the final one but ends in the same name, so filtering on the ending
  // follows a folder wherever it is being built and skips the files inside it.
  const auto record = [&](const char* kind) {
    return [&calls, kind](std::string_view path) {
      if (path.ends_with("/locked") || path.ends_with("/deeper")) {
        calls.push_back(std::string(kind) + " " + std::string(path.substr(path.rfind('/') + 1)));
      }
    };
  };
  // The three observers share one list, which is what makes the order between different kinds of
  // operation visible.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Open, .action = record("open"), .every = true});
  base::inject_fs_fault(
      {.operation = base::FsOperation::Chmod, .action = record("chmod"), .every = true});
  base::inject_fs_fault(
      {.operation = base::FsOperation::Fsync, .action = record("fsync"), .every = true});
  restore_archive(archive, dir / "restored");
  // The callbacks refer to the local `calls`, and the file accesses below would add to it, so they
  // are removed before the list is examined.
  base::clear_fs_faults();

  EXPECT_EQ(mode_of(dir / "restored/locked"), 0300u);
  EXPECT_EQ(mode_of(dir / "restored/locked/deeper"), 0300u);
  // Mode 0300 lacks the read bit; the folder is opened up again so that an unprivileged run can
  // work with what is in it.
  fs::permissions(dir / "restored/locked", fs::perms::owner_all);
  EXPECT_EQ(read_bytes(dir / "restored/locked/inner.bin"), base::to_bytes("inside"));
  for (const char* name : {"locked", "deeper"}) {
    SCOPED_TRACE(name);
    // Index of the first such call, or calls.size() when there is none; the assertion below uses
    // that to demand that the mode change was seen at all.
    const auto at = [&](const std::string& call) {
      return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    // Index of the last such call, found from the back: with three calls and a match at the end, 3
    // - 0 - 1 = 2. Without a match it is -1.
    const auto last_of = [&](const std::string& call) {
      return calls.rend() - std::find(calls.rbegin(), calls.rend(), call) - 1;
    };
    const std::string folder = name;
    ASSERT_LT(at("chmod " + folder), static_cast<std::ptrdiff_t>(calls.size()));
    // The last time the folder was opened must come before its first mode change. The flush after
    // that can then go only through a descriptor that was already open.
    EXPECT_LT(last_of("open " + folder), at("chmod " + folder)) << ::testing::PrintToString(calls);
    EXPECT_GT(last_of("fsync " + folder), at("chmod " + folder));  // flushed, after all
  }
}

TEST_F(RestoreTest, WholeRestoreLeavesTheDestinationAsItWas) {
  const fs::path destination = dir / "existing";
  fs::create_directories(destination / "old");
  write_bytes(destination / "old/data.bin", pattern(50, 3));
  write_bytes(destination / "notes.txt", base::to_bytes("previous notes"));
  const auto before = snapshot(destination);
  // The check shared by the failures below. The transaction's own folder beside the destination
  // may remain, but not with a staged tree or a set-aside previous one in it, which would mean
  // that the restore was left half undone.
  const auto settled = [&] {
    EXPECT_EQ(snapshot(destination), before);
    const fs::path transaction = dir / ".existing.vellox-restore";
    if (fs::exists(transaction)) {
      for (const std::string& name : names_in(transaction)) {
        EXPECT_NE(name, "staged");
        EXPECT_NE(name, "previous");
      }
    }
  };

  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    const fs::path archive = write_damaged(dir.path(), damage);
    EXPECT_EQ(outcome([&] { restore_archive(archive, destination, {.overwrite = true}); }),
              damage.expected);
    settled();
  }

  const fs::path archive = write_corpus(dir.path());
  EXPECT_EQ(outcome([&] {
              // Throws on the first call, the one before preparing, so nothing has been staged at
              // that point.
              restore_archive(archive, destination,
                              {.overwrite = true, .cancel = [] { throw Cancelled(); }});
            }),
            std::string(typeid(Cancelled).name()) + ": stopped by the caller");
  settled();

  // Exactly the reserve leaves nothing for the files themselves, so the transaction has to be
  // refused however small the archive is.
  free_space_is(RESERVE);
  EXPECT_THAT(outcome([&] { restore_archive(archive, destination, {.overwrite = true}); }),
              ::testing::StartsWith("StorageSpaceError: not enough storage"));
  settled();
  // The rows after this one need room to run far enough to reach their own failure.
  base::clear_fs_faults();

  // Lets two files take their names in the staged tree and fails on the third, so the rollback has
  // finished and unfinished files to remove.
  base::inject_fs_fault(
      {.operation = base::FsOperation::Rename, .nth = 3, .path_contains = ".tmp", .error = EIO});
  EXPECT_EQ(outcome([&] { restore_archive(archive, destination, {.overwrite = true}); }),
            "VelloxError: cannot restore Vellox: " + archive.string() + " <- system_error");
  settled();

  // The missing archive is wrapped here, in contrast to the member restore, and an existing
  // destination with overwrite set is not touched by the attempt.
  EXPECT_EQ(
      outcome([&] { restore_archive(dir / "none.vellox", destination, {.overwrite = true}); }),
      "VelloxError: cannot restore Vellox: " + (dir / "none.vellox").string() + " <- system_error");
  settled();
}

TEST_F(RestoreTest, WholeRestoreRefusesNamesOneFileSystemWouldMerge) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string expected;
  };
  const std::string prefix =
      "UnsafePathError: archive paths collide when case and normalization are ignored: ";
  // The second row spells the same letter as one code point (C3 A9) and as "e" with a combining
  // accent (CC 81), which differ as bytes but not after normalization. In the third row the file
  // names differ and the collision lies in the folder: "Data" and "data" would become one folder.
  // The last row shows that ordinary neighbours pass.
  for (const Case& c : std::vector<Case>{
           {"case", {"README.md", "readme.md"}, prefix + "'README.md' and 'readme.md'"},
           {"composed and decomposed",
            {"caf\xC3\xA9.txt", "cafe\xCC\x81.txt"},
            prefix + "'caf\xC3\xA9.txt' and 'cafe\xCC\x81.txt'"},
           {"folders spelled two ways", {"Data/x", "data/y"}, prefix + "'Data/x' and 'data/y'"},
           {"distinct names", {"a/x", "a/y", "b"}, "no error"},
       }) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder builder;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      // The index serves as the seed, so the files have different contents and the collision is in
      // the names alone.
      builder.add_file(c.files[i], pattern(10, static_cast<unsigned>(i)));
    }
    const fs::path archive = dir / "names.vellox";
    builder.write(archive);
    const fs::path destination = dir / ("d-" + c.name);
    fs::create_directories(destination);
    EXPECT_EQ(outcome([&] { restore_archive(archive, destination, {.overwrite = true}); }),
              c.expected);
    if (c.expected != "no error") {
      EXPECT_THAT(names_in(destination), IsEmpty());
    }
  }
}

// ---- Archives held in byte sources --------------------------------------------------------------

// The summary or result without its timing, which differs from run to run.
Json without_seconds(Json result) {
  // erase() reports whether the key was there, so the helper also checks that the result has a
  // time before dropping it.
  EXPECT_TRUE(result.as_object().erase("seconds"));
  return result;
}

// A file holding `archive` between other bytes, open for reading; the archive's region of it.
struct EmbeddedArchive {
  // `archive` is read before the trailer is written, and the trailer goes to "corpus.vellox" in
  // `folder`. The archive therefore belongs in a different folder if it is to be used again
  // afterwards, as the tests do with "plain".
  EmbeddedArchive(const fs::path& folder, const fs::path& archive) {
    const Bytes inner = read_bytes(archive);
    Bytes outer = base::to_bytes("bundle header ");
    // 14 bytes of header, so the container starts at an offset other than 0 and each position
    // inside it has to be shifted by the source.
    offset = outer.size();
    outer.insert(outer.end(), inner.begin(), inner.end());
    // A complete container after it, which a reader looking past the region would take instead.
    const Bytes trailer = read_bytes(write_corpus(folder / ""));
    outer.insert(outer.end(), trailer.begin(), trailer.end());
    length = inner.size();
    path = folder / "bundle.bin";
    write_bytes(path, outer);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  // The descriptor belongs to this object. A region made by region() borrows it and must not be
  // used after the object is gone.
  ~EmbeddedArchive() { ::close(fd); }
  base::FileRegionSource region() const { return base::FileRegionSource(fd, offset, length); }
  // F_GETFD fails on a closed descriptor and changes nothing on an open one, so it tells whether a
  // reader has closed what it was only lent.
  bool still_open() const { return ::fcntl(fd, F_GETFD) != -1; }

  fs::path path;
  int fd = -1;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Fails every read that touches the container's first bytes (the first chunk member's local
// header), so opening succeeds and the restore stops at its first chunk.
class FailingSource : public base::ByteSource {
 public:
  explicit FailingSource(Bytes bytes) : inner_(std::move(bytes)) {}
  std::uint64_t size() const override { return inner_.size(); }
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // 30 bytes is the fixed part of a ZIP local file header. A read that starts there fails, and
    // others go through; opening relies on the directory at the end of the container and is not
    // affected.
    if (offset < 30) throw std::system_error(EIO, std::generic_category(), "device failed");
    inner_.read_at(offset, out);
  }

 private:
  base::MemorySource inner_;
};

TEST_F(RestoreTest, StreamEntryPointsReadAnArchiveEmbeddedInALargerFile) {
  fs::create_directories(dir / "plain");
  const fs::path archive = write_corpus(dir / "plain");
  const EmbeddedArchive embedded(dir.path(), archive);
  ASSERT_GE(embedded.fd, 0);
  // Moves the file position to a value nobody would reach by accident. It is compared at the end:
  // reads that went through the shared position instead of giving their own offset would have
  // moved it.
  ASSERT_EQ(::lseek(embedded.fd, 3, SEEK_SET), 3);
  const base::FileRegionSource region = embedded.region();

  // The summary from the path is the model: apart from the time and the name of the archive, the
  // stream has to give the same one.
  Json expected = without_seconds(verify_archive(archive));
  expected["archive"] = "<embedded>";
  EXPECT_EQ(without_seconds(verify_archive_stream(region)), expected);
  int reports = 0;
  const Json labelled =
      verify_archive_stream(region, {.archive_label = "bundle.bin#0",
                                     .progress = [&](std::uint64_t, std::uint64_t) { ++reports; }});
  EXPECT_EQ(*labelled.find("archive"), Json("bundle.bin#0"));
  EXPECT_EQ(reports, 1 + 6);  // the start, then one report per file entry

  const Json from_path = restore_archive_subtree(archive, dir / "by-path", "models");
  const Json from_stream =
      restore_archive_subtree_stream(region, dir / "by-stream", "models", {.archive_label = "b"});
  // The snapshots include kinds and permission bits, so both ways restore the modes as well as the
  // contents.
  EXPECT_EQ(snapshot(dir / "by-stream"), snapshot(dir / "by-path"));
  EXPECT_EQ(*from_stream.find("archive"), Json("b"));
  EXPECT_EQ(*from_stream.find("destination"), Json((dir / "by-stream").string()));
  EXPECT_EQ(*from_stream.find("written_bytes"), *from_path.find("written_bytes"));
  EXPECT_EQ(*restore_archive_subtree_stream(region, dir / "default", "models").find("archive"),
            Json("<embedded>"));

  // The caller's descriptor stays open, its position untouched.
  EXPECT_TRUE(embedded.still_open());
  EXPECT_EQ(::lseek(embedded.fd, 0, SEEK_CUR), 3);
  // The same bytes in memory.
  const base::MemorySource memory(read_bytes(archive));
  EXPECT_EQ(without_seconds(verify_archive_stream(memory)), expected);
}

TEST_F(RestoreTest, StreamEntryPointsNameTheirLabelInErrors) {
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    fs::create_directories(dir / "plain");
    const EmbeddedArchive embedded(dir.path(), write_damaged(dir / "plain", damage));
    const base::FileRegionSource region = embedded.region();
    EXPECT_EQ(outcome([&] { verify_archive_stream(region); }), damage.expected);
    EXPECT_EQ(outcome([&] { restore_archive_subtree_stream(region, dir / "out/m", "models"); }),
              damage.expected);
    EXPECT_THAT(names_in(dir / "out"), IsEmpty());
    EXPECT_TRUE(embedded.still_open());
  }

  fs::create_directories(dir / "plain");
  const Bytes archive = read_bytes(write_corpus(dir / "plain"));
  const base::MemorySource junk(base::to_bytes("not a container at all"));
  // Without its last byte the container's end record is incomplete, so it cannot be opened.
  const base::MemorySource cut(Bytes(archive.begin(), archive.end() - 1));
  const FailingSource failing(archive);
  struct Case {
    std::string name;
    const base::ByteSource* source;
    std::string label;  // empty: the default
    std::string cause;
  };
  for (const Case& c : std::vector<Case>{
           {"not a container", &junk, "", "ZipError"},
           {"a region shorter than the container", &cut, "cut.bin", "ZipError"},
           // It opens: only its first chunk cannot be read, after the staging folder exists.
           {"a read that fails", &failing, "", "system_error"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string label = c.label.empty() ? "<embedded>" : c.label;
    StreamOptions options;
    // An empty label in a row leaves the option alone, which tests the default name "<embedded>"
    // as it appears in errors.
    if (!c.label.empty()) options.archive_label = c.label;
    EXPECT_EQ(outcome([&] { verify_archive_stream(*c.source, options); }),
              "VelloxError: cannot verify Vellox: " + label + " <- " + c.cause);
    EXPECT_EQ(outcome([&] {
                restore_archive_subtree_stream(*c.source, dir / "out/m", "models", options);
              }),
              "VelloxError: cannot restore Vellox subtree: " + label + " <- " + c.cause);
    EXPECT_THAT(names_in(dir / "out"), IsEmpty());
  }

  // The root is refused before the source is read at all.
  const FailingSource unreadable(Bytes(100));
  EXPECT_EQ(outcome([&] { restore_archive_subtree_stream(unreadable, dir / "x", "a/b"); }),
            "VelloxError: archive subtree root must be one top-level directory");
  EXPECT_EQ(outcome([&] { restore_archive_subtree_stream(unreadable, dir / "x", ".."); }),
            "UnsafePathError: unsafe archive path: '..'");
  EXPECT_FALSE(fs::exists(dir / "x"));
}

// ---- Worker threads
// -------------------------------------------------------------------------------

// Each operation on `archive`, writing below `out` (which must not exist yet): what it returns
// (without its time) or throws, and what it leaves below `out`.
struct Outcomes {
  // One text per operation, in the order run_every_operation() makes the calls: index 0 is the
  // verification and 1 the whole restore, which other tests refer to by number.
  std::vector<std::string> results;
  std::map<std::string, std::string> left;
  friend bool operator==(const Outcomes&, const Outcomes&) = default;
};

// Runs the four operations on a path and two on the same bytes in memory, one after the other, and
// goes on after a failure. The whole restore gets a destination with a file of its own, so `left`
// also shows whether that file survived.
Outcomes run_every_operation(const fs::path& archive, const fs::path& out) {
  Outcomes outcomes;
  fs::create_directories(out / "whole");
  write_bytes(out / "whole/kept.txt", base::to_bytes("kept"));
  // `value` stays a non-object when the action throws, so a failure is recorded by its error text
  // and a success as "no error" followed by the result as JSON.
  const auto result = [&](const std::function<Json()>& action) {
    Json value;
    outcomes.results.push_back(outcome([&] { value = action(); }));
    if (value.is_object()) {
      value.as_object().erase("seconds");
      std::string text = base::write_json(value);
      // Replaces the output folder's path, which differs between the runs being compared, by a
      // fixed word. The loop ends because the replacement does not contain the path it looks for.
      for (std::size_t at; (at = text.find(out.string())) != std::string::npos;) {
        text.replace(at, out.string().size(), "<out>");
      }
      outcomes.results.back() += " " + text;
    }
  };
  result([&] { return verify_archive(archive); });
  result([&] { return restore_archive(archive, out / "whole", {.overwrite = true}); });
  result([&] { return restore_archive_subtree(archive, out / "subtree", "models"); });
  result([&] { return restore_archive_member(archive, out / "c.bin", "models/c.bin"); });
  const base::MemorySource memory(read_bytes(archive));
  result([&] { return verify_archive_stream(memory); });
  result([&] { return restore_archive_subtree_stream(memory, out / "stream", "models"); });
  outcomes.left = snapshot(out);
  return outcomes;
}

TEST_F(RestoreTest, WorkersGiveTheOneThreadOutcomeForEveryDamage) {
  std::vector<Damage> cases = damages();
  const Corpus& k = corpus();
  // Damage in two files: the earlier one is what every operation reports, however far ahead the
  // workers have got.
  cases.push_back({"damage in the first and the third file",
                   [&k](ArchiveWriteOptions& o) {
                     // Both are zstd chunks, and a changed byte 0 breaks their frames. The member
                     // restore never reads this chunk of a.bin for c.bin's own pieces, so it meets
                     // the second damage, the others the first.
                     for (const std::string& digest : {k.a_chunks[2], k.c_chunks[1]}) {
                       Bytes stored = corpus().builder.stored(digest);
                       stored[0] ^= 0xFF;
                       o.replace[std::string(format::CHUNK_PREFIX) + digest] = std::move(stored);
                     }
                   },
                   [](const fs::path&) {}, ""});
  // A delta whose base is damaged fails on the base, reported where the base is first read.
  cases.push_back({"the base of a delta damaged",
                   [&k](ArchiveWriteOptions& o) {
                     // This chunk is a piece of a.bin and also the base of piece 2 of c.bin.
                     // Verification and the tree restores meet it in a.bin, the member restore on
                     // its way to the delta.
                     Bytes stored = corpus().builder.stored(k.a_chunks[1]);
                     stored[stored.size() / 2] ^= 0x10;
                     o.replace[std::string(format::CHUNK_PREFIX) + k.a_chunks[1]] =
                         std::move(stored);
                   },
                   [](const fs::path&) {}, ""});
  cases.push_back({"intact", [](ArchiveWriteOptions&) {}, [](const fs::path&) {}, ""});
  // Numbers a folder for each row, so the trees of one row do not become the starting state of the
  // next.
  int row = 0;
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.name);
    fs::create_directories(dir / std::to_string(row));
    const fs::path archive = write_damaged(dir / std::to_string(row), damage);
    set_worker_count(1);
    // The archive is written once and used for all pool sizes of the row, so a difference in the
    // outcomes can come only from the threads.
    const Outcomes alone = run_every_operation(archive, dir / std::to_string(row) / "alone");
    if (!damage.expected.empty()) {
      // The entry points add nothing to an integrity error, so the six results are the same text
      // whether the archive came as a path or a stream.
      for (const std::string& result : alone.results) EXPECT_EQ(result, damage.expected);
    }
    for (const std::size_t workers : {2, 5, 12}) {
      SCOPED_TRACE(workers);
      set_worker_count(workers);
      EXPECT_EQ(run_every_operation(
                    archive, dir / std::to_string(row) / ("workers-" + std::to_string(workers))),
                alone);
    }
    ++row;
  }
}

TEST_F(RestoreTest, WorkersHashALargeFileBesideItsWriter) {
  // Large enough for its digest to get a thread of its own, in many chunks.
  ArchiveBuilder builder(ArchiveBuilder::Options{.chunk_size = 65536, .piece_size = 65536});
  builder.add_directory("models");
  // 9 << 20 is 9437184 bytes, 144 chunks of 65536.
  const Bytes large = pattern(9 << 20, 12);
  const std::vector<std::string> digests =
      builder.add_file("models/c.bin", large, {.codec = "zstd"});
  const fs::path good = dir / "good.vellox";
  builder.write(good);
  const fs::path wrong = dir / "wrong.vellox";
  Json manifest = builder.manifest();
  entry_named(manifest, "models/c.bin")["sha256"] = format::sha256_bytes(std::string_view("x"));
  builder.write(wrong, {.manifest = manifest});
  const fs::path damaged = dir / "damaged.vellox";
  // The damage is in the last chunk, so it is met after the rest of the file has been written and
  // handed to the digest thread, which has to be wound down in order.
  Bytes stored = builder.stored(digests.back());
  stored[0] ^= 0xFF;
  builder.write(damaged,
                {.replace = {{std::string(format::CHUNK_PREFIX) + digests.back(), stored}}});
  for (const fs::path& archive : {good, wrong, damaged}) {
    SCOPED_TRACE(archive.filename().string());
    set_worker_count(1);
    const Outcomes alone = run_every_operation(archive, dir / (archive.stem().string() + "-alone"));
    set_worker_count(3);
    EXPECT_EQ(run_every_operation(archive, dir / (archive.stem().string() + "-three")), alone);
    if (archive == good) {
      EXPECT_EQ(read_bytes(dir / "good-three/c.bin"), large);
    } else {
      EXPECT_THAT(alone.results[1], ::testing::StartsWith("IntegrityError: "));
    }
  }
}

TEST_F(RestoreTest, LargeFilesHashedSideBySideGiveTheOneThreadOutcome) {
  // Files large enough for digests of their own, hashed side by side and sharing one budget for
  // the chunks they hold waiting: a file given up on its first failure leaves the others theirs,
  // and results, progress and cancel calls stay those of the file-by-file check.
  ArchiveBuilder builder(ArchiveBuilder::Options{.chunk_size = 262144, .piece_size = 262144});
  builder.add_directory("models");
  std::map<std::string, std::vector<std::string>> digests;
  unsigned seed = 20;
  for (const std::string name : {"models/a.bin", "models/b.bin", "models/c.bin"}) {
    digests[name] = builder.add_file(name, pattern(9 << 20, seed++), {.codec = "zstd"});
  }
  const auto damaged = [&](const std::string& path, std::size_t chunk) {
    Bytes stored = builder.stored(digests[path][chunk]);
    stored[stored.size() / 2] ^= 0x20;
    return std::pair{std::string(format::CHUNK_PREFIX) + digests[path][chunk], stored};
  };
  Json wrong_digest = builder.manifest();
  entry_named(wrong_digest, "models/a.bin")["sha256"] = format::sha256_bytes(std::string_view("x"));
  struct Case {
    std::string name;
    ArchiveWriteOptions options;
    std::string verified;  // how verification's outcome starts
  };
  // The intact row expects "no error {" because run_every_operation() puts the JSON result behind
  // the outcome. Rows that expect just "IntegrityError: " leave the precise text to the comparison
  // with the one-thread run.
  const std::vector<Case> cases = {
      {"intact", {}, "no error {"},
      {"a chunk of the second file",
       {.replace = {damaged("models/b.bin", 30)}},
       "IntegrityError: "},
      {"the first file's digest and a chunk of the last",
       {.manifest = wrong_digest, .replace = {damaged("models/c.bin", 2)}},
       "IntegrityError: file models/a.bin fails SHA-256 verification"},
      // Found while the earlier files are still being hashed: reported after they complete.
      {"the first chunk of the last file",
       {.replace = {damaged("models/c.bin", 0)}},
       "IntegrityError: "},
      {"the last chunk of the first file and the first of the last",
       {.replace = {damaged("models/a.bin", 35), damaged("models/c.bin", 0)}},
       "IntegrityError: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    fs::create_directories(folder);
    const fs::path archive = folder / "large.vellox";
    builder.write(archive, c.options);
    // Collects the progress values and cancel calls as they happen and the outcome last: outcome()
    // runs to its end before its text is added to the list the callbacks have been filling.
    const auto verify_calls = [&] {
      std::vector<std::string> calls;
      calls.push_back(outcome([&] {
        verify_archive(archive,
                       {.progress = [&](std::uint64_t done,
                                        std::uint64_t) { calls.push_back(std::to_string(done)); },
                        .cancel = [&] { calls.emplace_back("cancel"); }});
      }));
      return calls;
    };
    set_worker_count(1);
    const std::vector<std::string> calls_alone = verify_calls();
    const Outcomes alone = run_every_operation(archive, folder / "alone");
    // Each file's chunks are fed as they are decoded, whatever the other files wait for.
    for (const std::size_t workers : {2u, 5u, 16u}) {
      SCOPED_TRACE(workers);
      set_worker_count(workers);
      EXPECT_EQ(verify_calls(), calls_alone);
    }
    set_worker_count(12);
    EXPECT_EQ(verify_calls(), calls_alone);
    EXPECT_EQ(run_every_operation(archive, folder / "twelve"), alone);
    EXPECT_THAT(alone.results[0], ::testing::StartsWith(c.verified));
  }
  set_worker_count(0);
}

TEST_F(RestoreTest, LargeDeltaFilesCheckedSideBySideKeepTheOneThreadCallsWhenStopped) {
  // The chunks of files hashed side by side are proved by their files' digests as they are
  // hashed, a delta's base sometimes by another file's: a damage anywhere, and a cancel that
  // stops at any of its calls, still give the calls and the outcome of the file-by-file check.
  constexpr std::size_t CHUNK = 262144;
  ArchiveBuilder builder(ArchiveBuilder::Options{.chunk_size = CHUNK, .piece_size = CHUNK});
  builder.add_directory("models");
  const Bytes first = pattern(9 << 20, 40);
  const std::vector<std::string> bases = builder.add_file("models/a.bin", first, {.codec = "zstd"});
  // Deltas on the chunks of the file before (fed just before them) and, for b.bin, of the file
  // after (decoded by the worker that needs it).
  const Bytes tuned = edited(first, 3);
  const std::vector<std::string> deltas =
      builder.add_file_with("models/b.bin", tuned, [&](std::size_t i, base::ByteView) {
        return ChunkEncoding{
            .codec = "delta", .base = bases[i], .delta_codec = "zstd", .delta_transform = "xor"};
      });
  const std::vector<std::string> plain =
      builder.add_file("models/c.bin", pattern(9 << 20, 41), {.codec = "zstd"});
  const auto damaged = [&](const std::string& digest) {
    Bytes stored = builder.stored(digest);
    stored[stored.size() / 2] ^= 0x20;
    return std::pair{std::string(format::CHUNK_PREFIX) + digest, stored};
  };
  struct Case {
    std::string name;
    ArchiveWriteOptions options;
  };
  // The fourth row damages delta 30 and the base of delta 31. That base is a chunk of a.bin, which
  // is checked first, so it decides the error although the damaged delta comes earlier in the
  // order of b.bin.
  const std::vector<Case> cases = {
      {"intact", {}},
      {"a base in the first file", {.replace = {damaged(bases[7])}}},
      {"a delta of the second file", {.replace = {damaged(deltas[20])}}},
      {"a delta and the base of a later one",
       {.replace = {damaged(deltas[30]), damaged(bases[31])}}},
      {"the last file", {.replace = {damaged(plain[3])}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = dir / (c.name + ".vellox");
    builder.write(archive, c.options);
    // `stop_at` counts cancel calls from 1, so -1 never matches and lets the run go to its end.
    const auto verify_calls = [&](std::size_t workers, int stop_at) {
      set_worker_count(workers);
      std::vector<std::string> calls;
      int cancels = 0;
      calls.push_back(outcome([&] {
        verify_archive(archive,
                       {.progress = [&](std::uint64_t done,
                                        std::uint64_t) { calls.push_back(std::to_string(done)); },
                        .cancel =
                            [&] {
                              calls.emplace_back("cancel");
                              if (++cancels == stop_at) throw Cancelled();
                            }});
      }));
      return calls;
    };
    // An intact run makes 4 cancel calls for the entries and 3 * 36 for the chunks, 112 in all, so
    // each positive value stops it somewhere before the end. A damaged archive may fail before a
    // late stop is reached, and then has to do so with the same calls.
    for (const int stop_at : {-1, 1, 9, 40, 77, 110}) {
      SCOPED_TRACE(stop_at);
      const std::vector<std::string> alone = verify_calls(1, stop_at);
      EXPECT_EQ(verify_calls(4, stop_at), alone);
      EXPECT_EQ(verify_calls(12, stop_at), alone);
      if (stop_at == -1) {
        EXPECT_THAT(alone.back(),
                    ::testing::StartsWith(c.name == "intact" ? "no error" : "IntegrityError: "));
      }
    }
  }
  set_worker_count(0);
}

TEST_F(RestoreTest, VerificationDecodesEachChunkOnceWhileTheMemoryHoldsItsBases) {
  // Bases shared by deltas of several files, near and far behind them in the order they are
  // checked, deltas on earlier chunks of their own file, and chunks repeated in a file of their
  // own: all of it fits the chunk memory, so no chunk is decoded twice, whatever the pool's size.
  constexpr std::size_t CHUNK = 262144;
  // Five files of 36 distinct chunks make 180, or 47185920 bytes, which stays below the cache's
  // default budget of 67108864. With more data, bases could be dropped and decoded again, and the
  // count below would no longer hold.
  constexpr std::size_t CHUNKS = 36;
  ArchiveBuilder builder(ArchiveBuilder::Options{.chunk_size = CHUNK, .piece_size = CHUNK});
  builder.add_directory("models");
  const Bytes first = pattern(CHUNKS * CHUNK, 50);
  const std::vector<std::string> bases = builder.add_file("models/a.bin", first, {.codec = "zstd"});
  const auto on = [](const std::string& base) {
    return ChunkEncoding{
        .codec = "delta", .base = base, .delta_codec = "zstd", .delta_transform = "xor"};
  };
  builder.add_file_with("models/b.bin", edited(first, 3),
                        [&](std::size_t i, base::ByteView) { return on(bases[i]); });
  builder.add_file("models/c.bin", pattern(CHUNKS * CHUNK, 51), {.codec = "zstd"});
  builder.add_file_with("models/d.bin", edited(first, 5),
                        [&](std::size_t i, base::ByteView) { return on(bases[(i + 7) % CHUNKS]); });
  // Each chunk after the first few on the one a few places before it, itself a base.
  const Bytes own = pattern(CHUNKS * CHUNK, 52);
  std::vector<std::string> own_digests;
  // The deltas of this file name chunks of the same file, whose digests add_file_with() returns
  // only at its end, so they are computed beforehand with the same cut.
  for (std::size_t i = 0; i < CHUNKS; ++i) {
    own_digests.push_back(format::sha256_bytes(slice(own, i * CHUNK, CHUNK)));
  }
  builder.add_file_with("models/e.bin", own, [&](std::size_t i, base::ByteView) {
    // Chunks 0, 1, 2 and each multiple of 3 are stored whole; the others build on the multiple of
    // 3 before them, so 4 and 5 use 3, and 7 and 8 use 6.
    return i < 3 || i % 3 == 0 ? ChunkEncoding{.codec = "zstd"} : on(own_digests[i - i % 3]);
  });
  std::vector<std::string> repeated;
  // 5 and 36 have no common factor, so the 36 steps visit each base once, in the order 0, 5, 10,
  // ..., 35, 4 and so on. The file adds no new chunk to the archive.
  for (std::size_t i = 0; i < CHUNKS; ++i) repeated.push_back(bases[(i * 5) % CHUNKS]);
  builder.add_file_from_chunks("models/f.bin", repeated);
  const fs::path archive = dir / "shared.vellox";
  builder.write(archive);
  const std::uint64_t unique = builder.manifest()["chunks"].as_object().size();
  for (const std::size_t workers : {1, 2, 3, 4, 5, 7, 8, 12, 16}) {
    SCOPED_TRACE(workers);
    set_worker_count(workers);
    // The counter runs on for the whole process, so only the difference across one verification
    // says something about it.
    const std::uint64_t before = decoded_chunk_count();
    EXPECT_EQ(verify_archive(archive)["valid"], Json(true));
    // Equality works both ways: a higher count means that a chunk was decoded twice, a lower one
    // that a declared chunk was not decoded at all.
    EXPECT_EQ(decoded_chunk_count() - before, unique);
  }
}

TEST_F(RestoreTest, SharedWorkRunsOnThePoolWithinItsSize) {
  struct Case {
    std::size_t configured;
    std::size_t asked;
    std::size_t calls;
  };
  // The number of calls is the smaller of the two sizes, with at least one: asking for 8 on a pool
  // of 4 gives 4, and asking for 0 still runs the work once, on the caller's thread.
  for (const Case& row : {Case{1, 8, 1}, Case{4, 8, 4}, Case{4, 2, 2}, Case{3, 0, 1}}) {
    SCOPED_TRACE(std::to_string(row.configured) + " of " + std::to_string(row.asked));
    set_worker_count(row.configured);
    std::mutex mutex;
    std::vector<std::thread::id> callers;
    run_on_workers(row.asked, [&] {
      // The calls run at the same time and append to one vector.
      const std::lock_guard lock(mutex);
      callers.push_back(std::this_thread::get_id());
    });
    EXPECT_EQ(callers.size(), row.calls);
    EXPECT_NE(std::find(callers.begin(), callers.end(), std::this_thread::get_id()), callers.end());
  }
  // A call that throws: every other call still ends before the first failure reaches the caller.
  set_worker_count(4);
  std::atomic<int> finished{0};
  EXPECT_THROW(run_on_workers(4,
                              [&] {
                                // The call that arrives first throws, but only after it has
                                // counted itself. The final count of 4 therefore proves that the
                                // failure did not cut the other three short or return before them.
                                if (finished++ == 0) throw std::runtime_error("first");
                              }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 4);
}

TEST_F(RestoreTest, AChildForkedAfterTheWorkersRanDoesItsWorkOnItsOwnThread) {
  // fork copies only the calling thread: a child that waited for the parent's pool would hang.
  const fs::path archive = write_corpus(dir.path());
  set_worker_count(4);
  // Runs a verification in the parent first, so that the pool is in use before the process forks.
  ASSERT_NO_THROW(verify_archive(archive));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);  // a hang ends the child by SIGALRM instead of stalling the suite
    // The exit code tells the cases apart: 0 is success, 2 a wrong pool size or result, and 3 an
    // exception. The catch-all keeps an exception from unwinding into the child's copy of the test
    // framework, and _exit() skips the parent's exit handlers for the same reason.
    int code = 1;
    try {
      code = worker_count() == 1 && verify_archive(archive).is_object() ? 0 : 2;
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The single worker the child saw is a matter of the child; the setting in the parent is as it
  // was.
  EXPECT_EQ(worker_count(), 4u);
}

TEST_F(RestoreTest, WorkersKeepProgressAndCancelCallsOnTheCallersThreadInTheirOrder) {
  const fs::path archive = write_corpus(dir.path());
  // Every progress and cancel call in order, with whether it came from the caller's thread.
  const auto calls_of = [&](std::size_t workers, int stop_at, const std::string& name) {
    set_worker_count(workers);
    std::vector<std::string> calls;
    const std::thread::id caller = std::this_thread::get_id();
    const auto record = [&](std::string call) {
      if (std::this_thread::get_id() != caller) call += " off the caller's thread";
      calls.push_back(std::move(call));
    };
    const auto progress = [&](std::uint64_t done, std::uint64_t total) {
      record("progress " + std::to_string(done) + "/" + std::to_string(total));
    };
    const auto cancel = [&] {
      record("cancel");
      // Compares with the length of the whole list, progress calls and outcomes included. It
      // matches at most once per run, so after one operation is stopped the following ones run
      // normally. When entry number `stop_at` is not a cancel call, nothing is stopped and the
      // full lists are compared.
      if (static_cast<int>(calls.size()) == stop_at) throw Cancelled();
    };
    const fs::path out = dir / name;
    calls.push_back(
        outcome([&] { verify_archive(archive, {.progress = progress, .cancel = cancel}); }));
    calls.push_back(outcome([&] {
      restore_archive_subtree(archive, out / "subtree", "models",
                              {.progress = progress, .cancel = cancel});
    }));
    calls.push_back(outcome([&] { restore_archive(archive, out / "whole", {.cancel = cancel}); }));
    calls.push_back(outcome([&] {
      restore_archive_member(archive, out / "c.bin", "models/c.bin",
                             {.progress = progress, .cancel = cancel});
    }));
    calls.push_back(snapshot(out).size() == 0 ? "nothing left" : "files left");
    for (const auto& [path, description] : snapshot(out)) calls.push_back(path + " " + description);
    return calls;
  };
  const std::vector<std::string> alone = calls_of(1, -1, "alone");
  EXPECT_EQ(calls_of(4, -1, "four"), alone);
  EXPECT_EQ(calls_of(12, -1, "twelve"), alone);
  // Stopped at each call in turn: the same calls, the same error, the same tree left.
  for (int stop_at = 1; stop_at <= 40; stop_at += 3) {
    SCOPED_TRACE(stop_at);
    const std::vector<std::string> stopped_alone =
        calls_of(1, stop_at, "alone-" + std::to_string(stop_at));
    EXPECT_EQ(calls_of(4, stop_at, "four-" + std::to_string(stop_at)), stopped_alone);
    EXPECT_EQ(calls_of(12, stop_at, "twelve-" + std::to_string(stop_at)), stopped_alone);
  }
}

}  // namespace
}  // namespace vellox::runtime_restore
