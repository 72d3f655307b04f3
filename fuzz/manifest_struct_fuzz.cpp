// Structure-aware manifest fuzzing: inputs are manifest texts, mutated as JSON trees (values
// swapped for boundary values, members and elements dropped, copied or moved, keys renamed) and
// then, most of the time, repaired where the validator checks sums and seals (totals, file sizes,
// extension digests). Starting from valid manifests, that keeps mutants deep enough to reach the
// chunk graph, the tensor indexes, the extension validators and the catalog walk.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/ratio.hpp"
#include "base/text.hpp"
#include "fuzz/manifest_check.hpp"
#include "vellox/archive/activation_format.hpp"
#include "vellox/archive/codec_bundle_contract.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/huggingface_contract.hpp"
#include "vellox/archive/zediduradi_contract.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"

// Mutates manifests as JSON trees for libFuzzer and runs the shared manifest check on the results.
// The custom mutator parses the input, applies one to three rounds of tree or block index changes,
// and then repairs file sizes, totals and seals in that order, because each repair reads values
// that the earlier ones may have changed. It falls back to this byte mutator of libFuzzer when the
// input does not parse, when the new text does not fit, and in a tenth of the other cases. One
// random generator, seeded by libFuzzer, is passed through all helpers.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using Random = std::mt19937_64;

// The result lies in 0 to count - 1. The count must not be 0, since count - 1 would then wrap to
// the largest std::size_t; callers test for empty containers first.
std::size_t pick(Random& random, std::size_t count) {
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
}

// Compares a draw from 0 to 99 with the percentage, so 85 succeeds for 0 to 84, 0 never succeeds
// and 100 always does.
bool chance(Random& random, int percent) { return static_cast<int>(pick(random, 100)) < percent; }

// Every node of the tree, parents before children.
void collect(Json& node, std::vector<Json*>& out) {
  // The pointers lead into the live tree and hold only until it is changed, which is why
  // mutate_tree collects them anew on each call. The first one is the root, so the list is never
  // empty.
  out.push_back(&node);
  if (node.is_array()) {
    for (Json& element : node.as_array()) collect(element, out);
  } else if (node.is_object()) {
    for (auto&& member : node.as_object()) collect(member.value, out);
  }
}

// Copies the keys, so the result stays usable after the tree changes. It is empty when chunks is
// missing or is not an object.
std::vector<std::string> digests_in(const Json& manifest) {
  std::vector<std::string> out;
  if (const Json* chunks = manifest.find("chunks"); chunks && chunks->is_object()) {
    for (const auto& member : chunks->as_object()) out.emplace_back(member.key);
  }
  return out;
}

Json boundary_value(Random& random, const Json& manifest) {
  const std::vector<std::string> digests = digests_in(manifest);
  // The cases cover 0 to 31, so the default takes the draws 32 and 33: two times in 34 the value
  // is a digest from the manifest itself.
  switch (pick(random, 34)) {
    case 0:
      return Json(0);
    case 1:
      return Json(-1);
    case 2:
      return Json(1);
    case 3:
      return Json(65535);
    case 4:
      // One more than the largest 16-bit value, paired with the case before it; 67108864, which is
      // 2^26, is followed by its successor in the same way.
      return Json(65536);
    case 5:
      return Json(67108864);
    case 6:
      return Json(67108865);
    case 7:
      return Json(static_cast<long long>(vellox::format::MAX_TOTAL_RAW_SIZE));
    case 8:
      return Json(std::numeric_limits<long long>::max());
    case 9:
      return Json(std::numeric_limits<unsigned long long>::max());
    case 10:
      // This is 2^128, too large for the built-in 64-bit types, so it has to be built from its
      // text.
      return Json::integer_from_text("340282366920938463463374607431768211456");
    case 11:
      // Equal in value to the integer 1 above but of floating-point type, which separates checks
      // on the type from checks on the value.
      return Json(1.0);
    case 12:
      return Json(std::nan(""));
    case 13:
      return Json(std::numeric_limits<double>::infinity());
    case 14:
      return Json(-0.0);
    case 15:
      return Json(true);
    case 16:
      return Json(false);
    case 17:
      return Json(nullptr);
    case 18:
      return Json("");
    case 19:
      // The next three differ in one respect each from what a digest looks like: lower case with
      // the full 64 characters, upper case, and one character short.
      return Json(std::string(64, 'a'));
    case 20:
      return Json(std::string(64, 'A'));
    case 21:
      return Json(std::string(63, 'f'));
    case 22:
      // A path that climbs out of its directory; the next case has an empty component in the
      // middle.
      return Json("../a");
    case 23:
      return Json("a//b");
    case 24:
      return Json("delta");
    case 25:
      return Json("file");
    case 26:
      return Json("directory");
    case 27:
      return Json(JsonArray{});
    case 28:
      return Json(JsonObject{});
    case 29:
      // Four is the depth of the delta chain in the chunk graph seed, and the next case is one
      // more.
      return Json(4);
    case 30:
      return Json(5);
    case 31:
      return Json(std::string(129, 'x'));
    default:
      // Without chunks there is nothing to choose from, and pick must not be called with 0.
      if (digests.empty()) return Json(std::string(64, '0'));
      // A digest that exists lets a changed reference point at a real chunk, for example a delta's
      // base at another delta, so the chunk graph changes shape without a dangling name.
      return Json(digests[pick(random, digests.size())]);
  }
}

// About three times in ten the key is a digest of an existing chunk, provided there is one;
// otherwise it is a name from the table, so that a new or renamed member is one the manifest
// format may look at.
std::string fresh_key(Random& random, const Json& manifest) {
  static const char* const keys[] = {"base",
                                     "delta_depth",
                                     "delta_codec",
                                     "delta_transform",
                                     "tensor_index",
                                     "tensors",
                                     "chunks",
                                     "catalog",
                                     "huggingface",
                                     "codec_bundle",
                                     "activation_archive",
                                     "zediduradi_archive",
                                     "zediduradi_mlx_archive",
                                     "zediduradi_safetensors_archive",
                                     "delta_chunks",
                                     "delta_stored_bytes",
                                     "tensor_files",
                                     "base_artifact",
                                     "format",
                                     "path",
                                     "type",
                                     "size",
                                     "sha256",
                                     "mode",
                                     "evaluation",
                                     "gates",
                                     "storage",
                                     "required_parents",
                                     "metadata",
                                     "data_offset",
                                     "offset",
                                     "length"};
  const std::vector<std::string> digests = digests_in(manifest);
  if (!digests.empty() && chance(random, 30)) return digests[pick(random, digests.size())];
  return keys[pick(random, std::size(keys))];
}

// Byte-level mutation of a text, kept only when it stays UTF-8.
void mutate_text(std::string& text) {
  // An empty text starts as "a" so that the mutator has at least one byte to work on; the size
  // passed below is raised to 1 to match.
  std::string buffer = text.empty() ? std::string("a") : text;
  // The mutator may lengthen the text up to this limit: a text of 10 bytes can grow to 36.
  const std::size_t capacity = buffer.size() * 2 + 16;
  buffer.resize(capacity);
  const std::size_t size = LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(buffer.data()),
                                            std::max<std::size_t>(text.size(), 1), capacity);
  // Cuts off the unused rest of the buffer; without it the padding zeros would become part of the
  // text.
  buffer.resize(size);
  // When the bytes are no longer UTF-8, the caller's text stays as it was and the round may change
  // nothing.
  if (base::is_valid_utf8(buffer)) text = std::move(buffer);
}

void mutate_tree(Json& manifest, Random& random) {
  std::vector<Json*> nodes;
  collect(manifest, nodes);
  // Each node is equally likely, including the root, so a whole manifest can be replaced by a
  // single value.
  Json& node = *nodes[pick(random, nodes.size())];
  // Draws 0 and 1 set a boundary value, 2 copies a subtree, 3 makes a small change to an integer
  // or string, and the remaining six go on to the structural changes below the switch.
  switch (pick(random, 10)) {
    case 0:
    case 1:
      node = boundary_value(random, manifest);
      return;
    case 2:  // another subtree in its place (copied first: it may lie inside this node)
      node = Json(*nodes[pick(random, nodes.size())]);
      return;
    case 3:
      if (node.is_integer()) {
        const auto value = node.to_int64();
        const bool up = chance(random, 50);
        // The optional is empty when the integer does not fit 64 signed bits. The limits are
        // tested before the step, since going past them would be signed overflow: INT64_MAX can
        // only go down and INT64_MIN only up.
        if (value && (up ? *value < INT64_MAX : *value > INT64_MIN)) {
          node = Json(static_cast<long long>(*value + (up ? 1 : -1)));
        }
      } else if (node.is_string()) {
        std::string text = node.as_string();
        mutate_text(text);
        node = Json(std::move(text));
      }
      return;
    default:
      break;
  }
  if (node.is_array() && !node.as_array().empty()) {
    JsonArray& array = node.as_array();
    const std::size_t at = pick(random, array.size());
    switch (pick(random, 3)) {
      case 0:
        array.erase(array.begin() + static_cast<std::ptrdiff_t>(at));
        return;
      case 1:
        // The element is copied before the insertion shifts the array. The position is drawn from
        // the existing indexes, so the copy lands in front of some element and not after the last.
        array.insert(array.begin() + static_cast<std::ptrdiff_t>(pick(random, array.size())),
                     Json(array[at]));
        return;
      default:
        // Both positions may be the same, in which case nothing changes.
        std::swap(array[at], array[pick(random, array.size())]);
        return;
    }
  }
  if (node.is_object()) {
    JsonObject& object = node.as_object();
    const std::size_t choice = pick(random, 3);
    // An empty object always gets a new member, because the other two choices need an existing one
    // to pick.
    if (choice == 0 || object.empty()) {
      // When the key is already there, its value is replaced instead of a member being added.
      object.insert_or_assign(fresh_key(random, manifest), boundary_value(random, manifest));
      return;
    }
    const std::size_t at = pick(random, object.size());
    // A copy of the key is needed, because erasing or rebuilding the object destroys the member it
    // belongs to.
    const std::string key(object.members()[at].key);
    if (choice == 1) {
      object.erase(key);
      return;
    }
    // Renamed in place; a new name that exists already takes this value.
    JsonObject renamed;
    std::string name = fresh_key(random, manifest);
    // Three times in ten the new name is a byte mutation of the old one, which gives near misses;
    // otherwise it is a name from fresh_key.
    if (chance(random, 30)) {
      name = key;
      mutate_text(name);
    }
    for (const auto& member : object) {
      renamed.insert_or_assign(member.key == key ? std::string_view(name) : member.key,
                               member.value);
    }
    // The object is replaced only after the loop has finished reading it.
    object = std::move(renamed);
    return;
  }
  // Reached by scalars and by empty arrays, which have no elements or members to move around.
  node = boundary_value(random, manifest);
}

// The block index of an activation archive is stored compressed and sealed by its digest, so byte
// mutations never get into its tables; this edits the decoded tables and writes them back, with
// the extension's totals recomputed most of the time.
void mutate_block_index(Json& manifest, Random& random) {
  namespace activation = vellox::activation_format;
  Json* extension = manifest.find("activation_archive");
  if (extension == nullptr || !extension->is_object()) return;
  activation::BlockIndex index;
  // An index that does not decode ends the round with the manifest unchanged.
  try {
    index = activation::decode_activation_block_index(*extension);
  } catch (const std::exception&) {
    return;
  }
  static constexpr std::uint64_t values[] = {
      0, 1, 2, 3, 7, 8, 100, 1u << 20, (std::uint64_t{1} << 63) - 1};
  // One value is drawn up front and shared by the cases that set a number.
  const std::uint64_t value = values[pick(random, std::size(values))];
  auto& records = index.records;
  switch (pick(random, 9)) {
    case 0:
      if (!records.empty()) {
        // Overwrites one of the seven numbers of a record. An index into the layers, sequences,
        // dtypes or shapes can then point past its table, while length and tokens change the sums
        // computed further down.
        activation::BlockRecord& record = records[pick(random, records.size())];
        std::uint64_t* fields[] = {&record.layer_index, &record.sequence_index, &record.ordinal,
                                   &record.length,      &record.tokens,         &record.dtype_index,
                                   &record.shape_index};
        *fields[pick(random, std::size(fields))] = value;
      }
      break;
    case 1:
      if (!records.empty())
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(pick(random, records.size())));
      break;
    case 2:
      if (!records.empty()) records.push_back(records[pick(random, records.size())]);
      break;
    case 3:
      // Only the count changes, not the records, so the counts and the number of records can
      // disagree afterwards.
      if (!index.entry_record_counts.empty()) {
        index.entry_record_counts[pick(random, index.entry_record_counts.size())] = value;
      } else {
        index.entry_record_counts.push_back(value);
      }
      break;
    case 4:
      if (!index.layers.empty()) index.layers[pick(random, index.layers.size())] = value;
      break;
    case 5:
      if (!index.shape_tails.empty()) {
        auto& tail = index.shape_tails[pick(random, index.shape_tails.size())];
        // An empty tail has no dimension to overwrite, so it grows; otherwise one time in three a
        // dimension is added and the rest of the time one is replaced.
        if (tail.empty() || pick(random, 3) == 0) {
          tail.push_back(value);
        } else {
          tail[pick(random, tail.size())] = value;
        }
      }
      break;
    case 6: {
      // The three tables have the same type and share one set of texts, so a dtype name can end up
      // among the entries or a path among the sequences.
      std::vector<std::string>* tables[] = {&index.entries, &index.sequences, &index.dtypes};
      std::vector<std::string>& table = *tables[pick(random, std::size(tables))];
      static const char* const texts[] = {"",      "shards/a.bin", "shards/b.bin",
                                          "../x",  "bf16",         "f32",
                                          "seq-a", "a//b",         "dictionary.bin"};
      const std::string text = texts[pick(random, std::size(texts))];
      if (table.empty() || pick(random, 2) == 0) {
        table.push_back(text);
      } else {
        table[pick(random, table.size())] = text;
      }
      break;
    }
    case 7:
      // At least two records are needed; the first one is exchanged with a random one, which can
      // be itself.
      if (records.size() > 1) std::swap(records[0], records[pick(random, records.size())]);
      break;
    default:
      if (!index.entries.empty()) {
        // The entry and its count go together so that both tables shrink by one, but the records
        // that were counted stay in the index.
        index.entries.pop_back();
        if (!index.entry_record_counts.empty()) index.entry_record_counts.pop_back();
      }
      break;
  }
  // The encoder may refuse the changed tables. It runs before the assignment, so on an exception
  // the old block index stays in place and the totals are left alone.
  try {
    (*extension)["block_index"] = activation::encode_activation_block_index(index);
  } catch (const std::exception&) {
    return;
  }
  if (chance(random, 70)) {
    // 64 bits are not enough: a single length of 2^63 - 1 already gives 2^66 - 8 bits.
    base::Uint128 tokens = 0, bits = 0;
    for (const activation::BlockRecord& record : records) {
      tokens += record.tokens;
      bits += static_cast<base::Uint128>(record.length) * 8;
    }
    // Writes a 128-bit sum as decimal digits from the last to the first, so 1536 is built as 6,
    // 36, 536, 1536. The loop tests at its end so that 0 yields the digit "0" and not an empty
    // text.
    const auto text = [](base::Uint128 value) {
      std::string digits;
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
      } while (value != 0);
      return Json::integer_from_text(digits);
    };
    // A manifest whose totals were dropped or replaced by another type keeps that damage.
    Json* totals = extension->find("totals");
    if (totals != nullptr && totals->is_object()) {
      (*totals)["blocks"] = Json(static_cast<unsigned long long>(records.size()));
      (*totals)["tokens"] = text(tokens);
      (*totals)["marginal_bits"] = text(bits);
      // Evidence repeats the two sums it was measured on.
      if (Json* evaluation = extension->find("evaluation"); evaluation && evaluation->is_object()) {
        (*evaluation)["tokens"] = text(tokens);
        (*evaluation)["marginal_bits"] = text(bits);
      }
    }
  }
}

// --- Repairs: sums and seals recomputed as a writer would --------------------------------------

// A member the repair needs; its absence abandons that repair.
const Json& member(const Json& object, std::string_view key) {
  // The exception derives from std::exception and is caught by the attempt lambda in repair_seals,
  // so calls have to stay inside one, directly or through directory_tree_sha256.
  const Json* value = object.find(key);
  if (value == nullptr) throw std::out_of_range("missing member");
  return *value;
}

// A missing member, or a value that has no std::uint64_t form, counts as 0, so one bad number does
// not stop the summing.
std::uint64_t integer_or_zero(const Json* value) {
  return value != nullptr ? value->to_uint64().value_or(0) : 0;
}

// Sets the size of each file entry to the sum of the raw sizes of its listed chunks. A chunk
// listed twice counts twice, so three references to 4096-byte chunks give 12288.
void repair_file_sizes(Json& manifest) {
  Json* entries = manifest.find("entries");
  const Json* chunks = manifest.find("chunks");
  if (!entries || !entries->is_array() || !chunks || !chunks->is_object()) return;
  for (Json& entry : entries->as_array()) {
    const Json* list = entry.find("chunks");
    const Json* type = entry.find("type");
    if (!list || !list->is_array() || !type || !type->is_string() || type->as_string() != "file") {
      continue;
    }
    std::uint64_t size = 0;
    for (const Json& digest : list->as_array()) {
      // Elements that are not strings, like digests without a chunk record below, add nothing to
      // the sum.
      if (!digest.is_string()) continue;
      if (const Json* record = chunks->find(digest.as_string())) {
        size += integer_or_zero(record->find("raw_size"));
      }
    }
    entry["size"] = Json(static_cast<unsigned long long>(size));
  }
}

// Recounts the whole manifest. It has to follow repair_file_sizes, because raw_bytes is summed
// from the size members that function rewrites.
void repair_totals(Json& manifest) {
  const Json* entries = manifest.find("entries");
  const Json* chunks = manifest.find("chunks");
  Json* totals = manifest.find("totals");
  if (!totals || !totals->is_object()) return;
  std::uint64_t raw_bytes = 0, files = 0, directories = 0, references = 0, tensor_files = 0,
                tensors = 0;
  if (entries && entries->is_array()) {
    for (const Json& entry : entries->as_array()) {
      const Json* type = entry.find("type");
      const bool is_file = type && type->is_string() && type->as_string() == "file";
      const bool is_directory = type && type->is_string() && type->as_string() == "directory";
      if (is_file) {
        ++files;
        raw_bytes += integer_or_zero(entry.find("size"));
      }
      if (is_directory) ++directories;
      // References are counted for any entry that has a chunk list, whatever its type, and
      // repeated digests are counted each time.
      if (const Json* list = entry.find("chunks"); list && list->is_array()) {
        references += list->size();
      }
      // The presence of an index is enough to count the file; its tensors are added only when they
      // form an array.
      if (const Json* index = entry.find("tensor_index")) {
        ++tensor_files;
        if (const Json* list = index->find("tensors"); list && list->is_array()) {
          tensors += list->size();
        }
      }
    }
  }
  std::uint64_t unique_raw = 0, stored = 0, count = 0, delta = 0, delta_stored = 0;
  if (chunks && chunks->is_object()) {
    for (const auto& member : chunks->as_object()) {
      ++count;
      unique_raw += integer_or_zero(member.value.find("raw_size"));
      stored += integer_or_zero(member.value.find("stored_size"));
      const Json* codec = member.value.find("codec");
      // Delta chunks are counted a second time on their own and remain part of the overall
      // figures. The four deltas of 300 bytes in the chunk graph seed make 4 chunks and 1200
      // stored bytes here.
      if (codec && codec->is_string() && codec->as_string() == "delta") {
        ++delta;
        delta_stored += integer_or_zero(member.value.find("stored_size"));
      }
    }
  }
  // Optional totals are updated only where the manifest already has them, so the repair does not
  // add members that were left out; the others are created if a mutation removed them.
  const auto set = [&](const char* key, std::uint64_t value, bool optional) {
    if (optional && totals->find(key) == nullptr) return;
    (*totals)[key] = Json(static_cast<unsigned long long>(value));
  };
  set("raw_bytes", raw_bytes, false);
  set("files", files, false);
  set("directories", directories, false);
  set("unique_raw_bytes", unique_raw, false);
  set("stored_payload_bytes", stored, false);
  set("unique_chunks", count, false);
  set("chunk_references", references, false);
  set("delta_chunks", delta, true);
  set("delta_stored_bytes", delta_stored, true);
  set("tensor_files", tensor_files, true);
  set("tensors", tensors, true);
}

// Hashes the canonical JSON of the directories and of a reduced file list that keeps four members
// per file. Anything else a file record holds does not enter the digest, and a missing member
// throws, which abandons the repair.
std::string directory_tree_sha256(const Json& source) {
  JsonArray files;
  for (const Json& file : member(source, "files").as_array()) {
    files.emplace_back(JsonObject{{"path", member(file, "path")},
                                  {"size", member(file, "size")},
                                  {"mode", member(file, "mode")},
                                  {"sha256", member(file, "sha256")}});
  }
  return vellox::format::sha256_bytes(vellox::format::canonical_json(JsonObject{
      {"directories", member(source, "directories")}, {"files", Json(std::move(files))}}));
}

// Each seal is recomputed from what the extension now holds; one that cannot be computed (its
// inputs are malformed) is left as it was, for the validator to refuse.
void repair_seals(Json& manifest, Random& random) {
  const Json* entries = manifest.find("entries");
  // Each seal runs in its own attempt, so a malformed extension does not keep the other seals from
  // being recomputed.
  const auto attempt = [](auto&& action) {
    try {
      action();
    } catch (const std::exception&) {
    }
  };
  if (Json* hf = manifest.find("huggingface"); hf && hf->is_object() && entries) {
    attempt([&] {
      const std::string root = member(*hf, "root").as_string();
      std::uint64_t files = 0, bytes = 0;
      // The tree digest expects entries that passed the entry rules; these are the parts it reads.
      for (const Json& entry : entries->as_array()) {
        // The returned values are not used; the calls are there to throw on a wrong type, so that
        // the repair ends before tree_sha256 sees the entry. Directories need only a path and a
        // type, files also a size and a digest.
        member(entry, "path").as_string();
        if (member(entry, "type").as_string() != "file") continue;
        member(entry, "size").integer_text();
        member(entry, "sha256").as_string();
      }
      // Counts the file entries of the whole manifest; for the seeds that gives 2 files and 12 +
      // 3000 = 3012 bytes.
      for (const Json& entry : entries->as_array()) {
        if (member(entry, "type").as_string() != "file") continue;
        ++files;
        bytes += integer_or_zero(entry.find("size"));
      }
      (*hf)["files"] = Json(static_cast<unsigned long long>(files));
      (*hf)["raw_bytes"] = Json(static_cast<unsigned long long>(bytes));
      (*hf)["tree_sha256"] = vellox::huggingface_contract::tree_sha256(*entries, root);
    });
  }
  if (Json* z = manifest.find("zediduradi_archive"); z && z->is_object()) {
    attempt([&] {
      (*z)["contract_sha256"] = vellox::zediduradi_contract::zediduradi_contract_sha256(*z);
    });
  }
  // Both envelope kinds go through the same two functions and differ here only in their key.
  for (const char* key : {"zediduradi_mlx_archive", "zediduradi_safetensors_archive"}) {
    if (Json* z = manifest.find(key); z && z->is_object()) {
      // The tree digest lies inside the envelope from which the contract digest is computed next,
      // so it has to be renewed first. The attempts are separate, so the contract digest is still
      // tried when the source is malformed.
      attempt([&] { (*z)["source"]["tree_sha256"] = directory_tree_sha256(member(*z, "source")); });
      attempt([&] {
        (*z)["contract_sha256"] = vellox::zediduradi_mlx_bundle::directory_contract_sha256(*z);
      });
    }
  }
  if (Json* bundle = manifest.find("codec_bundle"); bundle && bundle->is_object()) {
    attempt([&] {
      (*bundle)["bundle_sha256"] = vellox::codec_bundle_contract::codec_bundle_sha256(*bundle);
    });
  }
  // Left out one time in five, so that some mutants keep a contract digest that no longer matches
  // their content.
  if (Json* activation = manifest.find("activation_archive");
      activation && activation->is_object() && chance(random, 80)) {
    attempt([&] {
      (*activation)["contract_sha256"] =
          vellox::activation_format::activation_contract_sha256(*activation);
      // The evaluation quotes the contract digest, so it is updated after the new value has been
      // stored.
      if (Json* evaluation = activation->find("evaluation");
          evaluation && evaluation->is_object()) {
        (*evaluation)["contract_sha256"] = member(*activation, "contract_sha256");
      }
    });
  }
}

}  // namespace

// Follows the libFuzzer contract: data holds size bytes in a buffer of max_size, the mutant is
// written over it and its length is returned.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  // The choices made in this code depend only on the input and this seed.
  Random random(seed);
  Json manifest;
  try {
    manifest = base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size),
                                fuzz::manifest_read_options());
  } catch (const base::JsonParseError&) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  if (chance(random, 10)) return LLVMFuzzerMutate(data, size, max_size);
  const std::size_t rounds = 1 + pick(random, 3);
  for (std::size_t i = 0; i < rounds; ++i) {
    // For a manifest without an activation archive that decodes, such a round does nothing.
    if (chance(random, 15)) {
      mutate_block_index(manifest, random);
    } else {
      mutate_tree(manifest, random);
    }
  }
  // File sizes are repaired less often than the rest, so many mutants reach the validator with
  // sizes that disagree with their chunks. A skipped repair leaves the values of the mutated tree.
  if (chance(random, 30)) repair_file_sizes(manifest);
  if (chance(random, 85)) repair_totals(manifest);
  if (chance(random, 85)) repair_seals(manifest, random);
  const std::string text = base::write_json(manifest);
  // The buffer must not be overrun, so this test comes before the copy. The tree was changed apart
  // from data, which still holds the original input for the byte mutator.
  if (text.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, text.data(), text.size());
  return text.size();
}

// Findings show up as an abort, a crash or an exception that escapes the check; returning 0 tells
// libFuzzer that the input was processed normally.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_manifest_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
