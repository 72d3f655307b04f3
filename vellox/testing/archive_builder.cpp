/*
 * Builds archives in memory and writes them as ZIP containers. Added content is cut into pieces,
 * each identified by the digest of its raw bytes and encoded once, either directly or as a delta
 * against an earlier chunk. File entries refer to chunks by digest, so chunks have to be added
 * before the deltas and entries that use them. The manifest is computed from the collected chunks
 * and entries on request, and write emits the chunks first and the manifest after them, applying
 * the requested corruptions on the way.
 */
#include "vellox/testing/archive_builder.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <stdexcept>

#include "base/compress.hpp"
#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/restore/runtime_delta.hpp"

namespace vellox::testing {
namespace {

// Reads a little-endian word; the index counts words, not bytes. Bytes 34 12 with width 2 give
// 0x1234. The width may be at most 4, as the result has 32 bits.
std::uint32_t word_at(base::ByteView bytes, std::size_t index, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < width; ++k) {
    value |= static_cast<std::uint32_t>(bytes[index * width + k]) << (8 * k);
  }
  return value;
}

// ZigZag code of (target - base) taken as a signed difference of `bits` bits.
std::uint32_t zigzag_code(std::uint32_t target, std::uint32_t base, unsigned bits) {
  // Held in 64 bits because 2^32, needed for 32-bit words, does not fit in 32.
  const std::uint64_t modulus = std::uint64_t{1} << bits;
  // The subtraction may wrap, and the mask brings it back into the word size. For target 1, base 3
  // and 16 bits this gives 65534.
  const std::uint64_t raw = (std::uint64_t{target} - base) & (modulus - 1);
  // The upper half of the range stands for negative differences, so 65534 becomes -2.
  const std::int64_t difference =
      raw >= modulus / 2 ? static_cast<std::int64_t>(raw) - static_cast<std::int64_t>(modulus)
                         : static_cast<std::int64_t>(raw);
  // Differences 0, -1, 1, -2 become 0, 1, 2, 3. Small changes of either sign thus get small codes,
  // whose high bytes are zero.
  return static_cast<std::uint32_t>(difference >= 0 ? 2 * difference : -2 * difference - 1);
}

// Codes of every word, written as byte planes in the order `order` gives.
base::Bytes zigzag_planes(base::ByteView target, base::ByteView base, std::size_t width,
                          const std::vector<std::size_t>& order) {
  const std::size_t words = target.size() / width;
  base::Bytes out(target.size());
  for (std::size_t stored = 0; stored < words; ++stored) {
    // The word stored at this position is taken from index i, in the target and the base alike.
    const std::size_t i = order[stored];
    const std::uint32_t code = zigzag_code(word_at(target, i, width), word_at(base, i, width),
                                           static_cast<unsigned>(8 * width));
    for (std::size_t plane = 0; plane < width; ++plane) {
      // Puts the lowest bytes of all codes first, then the next ones. Codes 0x1234 and 0x5678 are
      // written as 34 78 12 56.
      out[plane * words + stored] = static_cast<std::uint8_t>(code >> (8 * plane));
    }
  }
  return out;
}

base::Bytes zigzag_encode(base::ByteView target, base::ByteView base, std::size_t width,
                          const std::function<std::uint32_t(std::uint16_t)>& context) {
  // Words are compared pairwise, so both sides need equal lengths and a whole number of words.
  if (target.size() != base.size() || target.size() % width != 0) {
    throw std::invalid_argument("ZigZag operands are not word-aligned");
  }
  std::vector<std::size_t> order(target.size() / width);
  std::iota(order.begin(), order.end(), 0);
  // An empty function means the words keep their natural order.
  if (context) {
    // The sort key comes from the base alone, so a reader holding the base can work out the same
    // order without having it stored. The sort must be stable: words with equal keys stay in index
    // order, which makes the order unique.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      // Reads 2-byte words whatever the width is, so a context may only be given together with
      // width 2.
      return context(static_cast<std::uint16_t>(word_at(base, a, 2))) <
             context(static_cast<std::uint16_t>(word_at(base, b, 2)));
    });
  }
  return zigzag_planes(target, base, width, order);
}

}  // namespace

base::Bytes encode_delta(std::string_view transform, base::ByteView target, base::ByteView base) {
  if (transform == "xor") return runtime_delta::exclusive_or(target, base);
  if (transform == "xor-bitplane") {
    // The bit transposition works on the XOR result, not on the target.
    return runtime_delta::transpose_bit_tiles(runtime_delta::exclusive_or(target, base));
  }
  // The last argument is the word size in bytes.
  if (transform == "sub-u16") return runtime_delta::subtract_words(target, base, 2);
  if (transform == "sub-u32") return runtime_delta::subtract_words(target, base, 4);
  if (transform == "sub-u64") return runtime_delta::subtract_words(target, base, 8);
  if (transform == "sub-u16-zigzag-shuffle") return zigzag_encode(target, base, 2, {});
  if (transform == "sub-u32-zigzag-shuffle") return zigzag_encode(target, base, 4, {});
  if (transform == "sub-u16-zigzag-context-exp-low4-shuffle") {
    // Bits 10 to 14 form the main key and the low four bits the second one. For 0x3C05 the key is
    // 15 * 16 + 5 = 245. The top bit is ignored.
    return zigzag_encode(target, base, 2,
                         [](std::uint16_t w) { return ((w >> 10) & 31u) * 16 + (w & 15u); });
  }
  if (transform == "sub-u16-zigzag-context-exponent-shuffle") {
    // Bits 10 to 14 only, so 0x3C05 and 0xBC05 share key 15.
    return zigzag_encode(target, base, 2, [](std::uint16_t w) { return (w >> 10) & 31u; });
  }
  if (transform == "sub-u16-zigzag-context-exponent-mantissa2-shuffle") {
    // Bits 8 to 14, two more than the exponent; 0x3E00 gives key 62.
    return zigzag_encode(target, base, 2, [](std::uint16_t w) { return (w >> 8) & 127u; });
  }
  throw std::invalid_argument("no encoder for delta transform " + std::string(transform));
}

// "delta" is not accepted here, so the payload of a delta chunk cannot itself name "delta" as its
// codec.
base::Bytes encode_payload(std::string_view codec, base::ByteView raw) {
  if (codec == "raw") return base::Bytes(raw.begin(), raw.end());
  if (codec == "zlib") return base::zlib_compress(raw, 6);
  if (codec == "zstd") return base::zstd_compress(raw);
  if (codec == "lzma") return base::xz_compress(raw, 6);
  throw std::invalid_argument("no encoder for codec " + std::string(codec));
}

ArchiveBuilder::ArchiveBuilder(Options options) : options_(std::move(options)) {}
ArchiveBuilder::ArchiveBuilder() : ArchiveBuilder(Options{}) {}

// Looks a chunk up by the digest of its raw bytes and throws if it was never added. The reference
// points into chunks_, so adding another chunk may invalidate it; the same goes for what raw() and
// stored() return.
const ArchiveBuilder::Chunk& ArchiveBuilder::chunk(const std::string& digest) const {
  const auto found = chunk_index_.find(digest);
  if (found == chunk_index_.end()) throw std::invalid_argument("no chunk " + digest);
  return chunks_[found->second];
}

std::string ArchiveBuilder::add_chunk(base::ByteView raw, const ChunkEncoding& encoding) {
  // Taken over the raw bytes, so the same content has the same digest under any codec.
  std::string digest = format::sha256_bytes(raw);
  // Returns before the encoding is looked at, so for known content not even a wrong codec name is
  // noticed.
  if (chunk_index_.contains(digest)) return digest;
  Chunk added{.digest = digest,
              .raw = base::Bytes(raw.begin(), raw.end()),
              .stored = {},
              .encoding = encoding,
              .depth = 0};
  if (encoding.codec == "delta") {
    // The reference stays valid to the end of this block, as chunks_ grows only afterwards. An
    // unknown base throws here, before anything has been recorded.
    const Chunk& base = chunk(encoding.base);
    // A chunk stored directly has depth 0, a delta on it 1, and a delta on that one 2.
    added.depth = base.depth + 1;
    // The delta is taken against the raw bytes of the base, however the base is stored.
    added.stored =
        encode_payload(encoding.delta_codec, encode_delta(encoding.delta_transform, raw, base.raw));
  } else {
    added.stored = encode_payload(encoding.codec, raw);
  }
  // Must come before push_back: the current size is the position the new chunk will get.
  chunk_index_.emplace(digest, chunks_.size());
  chunks_.push_back(std::move(added));
  return digest;
}

std::vector<std::string> ArchiveBuilder::add_file(std::string path, base::ByteView content,
                                                  const ChunkEncoding& encoding,
                                                  std::uint32_t mode) {
  return add_file_with(
      std::move(path), content, [&](std::size_t, base::ByteView) { return encoding; }, mode);
}

std::vector<std::string> ArchiveBuilder::add_file_with(std::string path, base::ByteView content,
                                                       const EncodingChoice& choose,
                                                       std::uint32_t mode) {
  // Must not end up as zero, since the loop advances by this amount.
  const std::size_t piece = options_.piece_size != 0 ? options_.piece_size : options_.chunk_size;
  std::vector<std::string> digests;
  // Ten bytes in pieces of 4 give 4, 4 and 2. Empty content gives no chunks, and the file entry
  // then has size 0.
  for (std::size_t offset = 0; offset < content.size(); offset += piece) {
    const base::ByteView part = content.subspan(offset, std::min(piece, content.size() - offset));
    // The number of digests so far is the index of this piece.
    digests.push_back(add_chunk(part, choose(digests.size(), part)));
  }
  // The digests are passed as a copy, because they are returned afterwards.
  add_file_from_chunks(std::move(path), digests, mode);
  return digests;
}

void ArchiveBuilder::add_file_from_chunks(std::string path, std::vector<std::string> digests,
                                          std::uint32_t mode) {
  // Hashing the raw chunks in order gives the digest of the whole file, so its content is not
  // needed here.
  base::Sha256 hash;
  std::uint64_t size = 0;
  base::JsonArray references;
  for (const std::string& digest : digests) {
    // Throws for an unknown digest before the entry is appended, so a failed call leaves the
    // entries as they were.
    const base::Bytes& bytes = chunk(digest).raw;
    hash.update(bytes);
    size += bytes.size();
    references.emplace_back(digest);
  }
  entries_.emplace_back(base::JsonObject{{"path", std::move(path)},
                                         {"type", "file"},
                                         {"mode", mode},
                                         {"size", size},
                                         {"sha256", hash.finish_hex()},
                                         {"chunks", std::move(references)}});
}

// Has neither sha256 nor chunks, which is why manifest() must tell directories from files.
void ArchiveBuilder::add_directory(std::string path, std::uint32_t mode) {
  entries_.emplace_back(base::JsonObject{
      {"path", std::move(path)}, {"type", "directory"}, {"mode", mode}, {"size", 0}});
}

base::Json ArchiveBuilder::manifest() const {
  base::JsonObject chunks;
  std::uint64_t unique_raw = 0, stored_bytes = 0, delta_chunks = 0, delta_stored = 0;
  for (const Chunk& c : chunks_) {
    base::JsonObject metadata{
        {"raw_size", c.raw.size()}, {"stored_size", c.stored.size()}, {"codec", c.encoding.codec}};
    // The base, the payload codec, the transform and the depth are recorded for delta chunks only.
    if (c.encoding.codec == "delta") {
      metadata.insert_or_assign("base", c.encoding.base);
      metadata.insert_or_assign("delta_codec", c.encoding.delta_codec);
      metadata.insert_or_assign("delta_transform", c.encoding.delta_transform);
      metadata.insert_or_assign("delta_depth", c.depth);
      ++delta_chunks;
      delta_stored += c.stored.size();
    }
    // Counts each chunk once, however often files refer to it.
    unique_raw += c.raw.size();
    stored_bytes += c.stored.size();
    chunks.insert_or_assign(c.digest, std::move(metadata));
  }
  std::uint64_t raw_bytes = 0, files = 0, directories = 0, references = 0;
  for (const base::Json& entry : entries_) {
    if (entry.find("type")->as_string() == "directory") {
      ++directories;
      // Skips the reads below, which need a "chunks" member that directories do not have.
      continue;
    }
    ++files;
    // Counts repeats, unlike unique_raw. A file that uses one 4-byte chunk twice adds 8 here and 2
    // references, but only 4 unique bytes.
    raw_bytes += *entry.find("size")->to_uint64();
    references += entry.find("chunks")->size();
  }
  return base::JsonObject{{"format", std::string(format::FORMAT_NAME)},
                          {"version", format::FORMAT_VERSION},
                          {"kind", options_.kind},
                          {"profile", options_.profile},
                          {"chunk_size", options_.chunk_size},
                          {"entries", entries_},
                          {"chunks", std::move(chunks)},
                          {"totals", base::JsonObject{{"raw_bytes", raw_bytes},
                                                      {"files", files},
                                                      {"directories", directories},
                                                      {"unique_raw_bytes", unique_raw},
                                                      {"stored_payload_bytes", stored_bytes},
                                                      {"unique_chunks", chunks_.size()},
                                                      {"chunk_references", references},
                                                      {"delta_chunks", delta_chunks},
                                                      {"delta_stored_bytes", delta_stored}}}};
}

const base::Bytes& ArchiveBuilder::raw(const std::string& digest) const {
  return chunk(digest).raw;
}

const base::Bytes& ArchiveBuilder::stored(const std::string& digest) const {
  return chunk(digest).stored;
}

void ArchiveBuilder::write(const std::filesystem::path& path,
                           const ArchiveWriteOptions& options) const {
  base::ZipWriter writer(path);
  auto add = [&](const std::string& name, base::ByteView bytes) {
    // Checked first, so a member that is both omitted and replaced is left out.
    if (options.omit.contains(name)) return;
    const auto replaced = options.replace.find(name);
    writer.add(format::zip_info(name),
               replaced != options.replace.end() ? base::ByteView(replaced->second) : bytes);
  };
  for (const Chunk& c : chunks_) add(std::string(format::CHUNK_PREFIX) + c.digest, c.stored);
  // Kept in a variable because the bytes handed to the writer are a view of this text.
  const std::string manifest_text =
      format::canonical_json(options.manifest ? *options.manifest : manifest());
  // Goes through the same helper as the chunks, so it can be omitted too, and a replacement under
  // its name wins over options.manifest.
  add(std::string(format::MANIFEST_NAME), base::as_bytes(manifest_text));
  // Bypasses the helper: omit and replace do not apply, so a member omitted above can be put back
  // here at the end.
  for (const auto& [name, bytes] : options.extra) writer.add(format::zip_info(name), bytes);
  // Comes after the last member, because a ZIP file ends with the directory of its members.
  writer.finish();
}

}  // namespace vellox::testing
