// Feeds directory envelopes to their reader and to the inspection, the verification and the
// restore of a folder: the manifest extension's validation (contract, source accounting, directory
// and file descriptors, storage descriptors, the binding to the container's entries, the tree and
// contract digests), then the extraction, the payload bindings, the decoding of every encoded
// shard and the proof of the rebuilt tree.
//
// An input is a flags byte, a byte that says at which call of its cancellation check a second
// restore is stopped (its top bit writes the container with ZIP64 records), a 3-byte little-endian
// length, that many bytes of extension text, then the bytes of the member that each file
// descriptor of the extension names (its storage's "entry", else "model/" and its path), in the
// descriptors' order, each a 3-byte little-endian length and that many bytes (missing ones are
// empty). The target stores the members as the archive's files, with directory entries for
// "model" and (unless flag 0x02) for the payload root and each declared directory, puts the
// extension under the contract's key and writes the container with the in-memory ZIP writer.
// Flags: the SafeTensors contract (0x01), an undeclared file (0x04) and the last member left out
// (0x08), both of which must be refused, members split into small chunks under varying codecs
// (0x10), the stop-and-resume restore (0x20), and (0x80) the target making the extension agree with
// the members first: each raw entry, each file's or payload's size and digest, the counts, the
// tree digest and the contract digest, and with 0x40 also each encoded file's size and digest
// from decoding its payload, so that mutated layouts reach the restore.
//
// Only the module's VelloxError family, file-system errors and the ZIP layer's errors may come
// out, and the payload decoder's own errors (zstd's, and the plain ones of a wrong index member)
// only for an envelope with a payload that fails to decode on its own. The reader and the
// inspection accept the same envelopes, and the restore none that the reader refuses. An accepted
// restore leaves, inside the destination only, exactly the directories and regular files the
// extension names, with their modes, sizes and digests, and nothing else in the trusted root or
// beside the envelope; the verification then accepts the envelope too; a restore onto the existing
// destination is refused and leaves it alone; a second restore, also one stopped by its
// cancellation check and run again, gives the same tree. Progress never exceeds its total and ends
// at it. Restores sync their files: run it with TMPDIR on a memory file system.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/zip.hpp"
#include "fuzz/input_form.hpp"
#include "fuzz/scratch_file.hpp"
#include "fuzz/zip_writer.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"
#include "vellox/models/mlx_runtime.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace fs = std::filesystem;
namespace envelope = vellox::zediduradi_mlx_bundle;

using base::Json;
using fuzz::check;
using fuzz::length3;

namespace {

// The process's scratch folder; each input gets a fresh "run" folder inside it.
struct Scratch {
  // Restores run in process: no native program may answer for the service's decoder.
  Scratch() { ::unsetenv("VELLOX_ZEDIDURADI_HELPER"); }

  fuzz::ScratchFolder folder{"mlx-envelope"};
  fs::path root = folder.path();
};

const Scratch& scratch() {
  static const Scratch instance;
  return instance;
}

const Json* member(const Json& holder, std::string_view key) {
  return holder.is_object() ? holder.find(key) : nullptr;
}

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string_view() == text;
}

// The archive member a file descriptor names: its storage's "entry", else "model/" and its path;
// none for a descriptor with neither.
std::optional<std::string> member_name(const Json& file) {
  const Json* storage = member(file, "storage");
  const Json* entry = storage != nullptr ? member(*storage, "entry") : nullptr;
  if (entry != nullptr && entry->is_string()) return entry->as_string();
  const Json* path = member(file, "path");
  if (path != nullptr && path->is_string()) return "model/" + path->as_string();
  return std::nullopt;
}

// The file descriptors of an extension, none for a value of another shape.
std::vector<Json>* files_of(Json& extension) {
  Json* source = extension.is_object() ? extension.find("source") : nullptr;
  Json* files = source != nullptr && source->is_object() ? source->find("files") : nullptr;
  return files != nullptr && files->is_array() ? &files->as_array() : nullptr;
}

// The receipt's size and digest of a payload decoded in process, none when it does not decode.
std::optional<std::pair<std::uint64_t, std::string>> decoded(const base::Bytes& payload,
                                                             const fs::path& work) {
  const fs::path stored = work / "repair.vxintra";
  const fs::path restored = work / "repair.restored";
  base::testing::write_file(stored, payload, 0600);
  std::optional<std::pair<std::uint64_t, std::string>> out;
  try {
    const Json receipt = vellox::zediduradi_bundle::detail::native_restore(stored, restored, {});
    out.emplace(*receipt.at("restored_bytes").to_uint64(), receipt.at("sha256").as_string());
  } catch (const vellox::errors::VelloxError&) {
  } catch (const std::system_error&) {
  } catch (const base::CompressionError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  std::error_code ignored;
  fs::remove(stored, ignored);
  fs::remove(restored, ignored);
  return out;
}

// The extension made to agree with the member bytes given: each raw storage's entry, each file's
// size and digest (for an encoded file only when `decode` and its payload decodes), each payload's
// size and digest, the file count, the byte total, the tree digest and the contract digest. The
// value unchanged where its shape does not allow a step.
void repair(Json& extension, const std::vector<base::Bytes>& members, bool decode,
            const fs::path& work) {
  std::vector<Json>* files = files_of(extension);
  if (files == nullptr) return;
  std::uint64_t logical = 0;
  base::JsonArray tree_files;
  for (std::size_t i = 0; i < files->size(); ++i) {
    Json& file = (*files)[i];
    if (!file.is_object()) continue;
    const base::Bytes& bytes = members[i];
    Json* storage = file.find("storage");
    Json* kind = storage != nullptr && storage->is_object() ? storage->find("kind") : nullptr;
    const Json* path = file.find("path");
    if (is_text(kind, "zediduradi")) {
      (*storage)["bytes"] = Json(std::uint64_t{bytes.size()});
      (*storage)["sha256"] = Json(base::sha256_hex(bytes));
      if (decode) {
        if (const auto restored = decoded(bytes, work)) {
          file["size"] = Json(restored->first);
          file["sha256"] = Json(restored->second);
        }
      }
    } else {
      if (is_text(kind, "raw") && path != nullptr && path->is_string()) {
        (*storage)["entry"] = Json("model/" + path->as_string());
      }
      file["size"] = Json(std::uint64_t{bytes.size()});
      file["sha256"] = Json(base::sha256_hex(bytes));
    }
    const Json* size = file.find("size");
    if (const auto bytes_count = size != nullptr ? size->to_uint64() : std::nullopt) {
      logical += *bytes_count;
    }
    base::JsonObject described;
    for (const char* key : {"path", "size", "mode", "sha256"}) {
      if (const Json* value = file.find(key)) described.insert_or_assign(key, *value);
    }
    tree_files.emplace_back(std::move(described));
  }
  Json& source = extension["source"];
  source["files_count"] = Json(std::uint64_t{files->size()});
  source["logical_bytes"] = Json(logical);
  const Json* directories = source.find("directories");
  try {
    source["tree_sha256"] = Json(vellox::mlx_runtime::tree_sha256(
        directories != nullptr ? *directories : Json(base::JsonArray{}),
        Json(std::move(tree_files))));
    extension["contract_sha256"] = Json(envelope::directory_contract_sha256(extension));
  } catch (const std::exception&) {
    // A value the canonical writer refuses (a non-finite number) keeps the stated digests.
  }
}

struct Stopped {};

// The call with only the errors the module's contract allows caught; a stop passes to the caller.
// The payload decoder's own errors (the zstd layer's, and the plain ones of an index member of the
// wrong kind) pass through the module unchanged, so they may come out only when `payload_faults`:
// for an envelope with a payload that fails to decode on its own. With MLX_ENVELOPE_FUZZ_VERBOSE
// set, each refusal is printed (to see how deep inputs get).
template <typename Run>
std::optional<Json> allowed(Run run, bool payload_faults = false) {
  static const bool verbose = std::getenv("MLX_ENVELOPE_FUZZ_VERBOSE") != nullptr;
  const auto note = [](const std::exception& error, bool allowed = true) {
    if (verbose || !allowed) std::fprintf(stderr, "REFUSED %s\n", error.what());
    check(allowed);
  };
  try {
    return run();
  } catch (const vellox::errors::VelloxError& error) {
    note(error);
  } catch (const base::ZipError& error) {
    note(error);
  } catch (const std::system_error& error) {
    note(error);
  } catch (const base::CompressionError& error) {
    note(error, payload_faults);
  } catch (const std::invalid_argument& error) {
    note(error, payload_faults);
  } catch (const std::out_of_range& error) {
    note(error, payload_faults);
  }
  return std::nullopt;
}

std::set<std::string> names_in(const fs::path& folder) {
  const std::vector<std::string> names = base::testing::names_in(folder);
  return {names.begin(), names.end()};
}

std::string octal(std::uint64_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// The restored folder holds exactly what the extension names: its directories and regular files
// with their modes, and each file with its size and digest; no link or other kind of entry.
void check_tree(const Json& extension, const fs::path& destination) {
  const Json& source = extension.at("source");
  std::map<std::string, std::string> expected;  // relative path -> "dir MODE" or "file MODE"
  for (const Json& directory : source.at("directories").as_array()) {
    expected.emplace(directory.at("path").as_string(),
                     "dir " + octal(*directory.at("mode").to_uint64()));
  }
  for (const Json& file : source.at("files").as_array()) {
    const std::string& path = file.at("path").as_string();
    check(expected.emplace(path, "file " + octal(*file.at("mode").to_uint64())).second);
    const base::Bytes bytes = base::testing::read_bytes(destination / path);
    check(file.at("size").to_uint64() == bytes.size());
    check(file.at("sha256").as_string() == base::sha256_hex(bytes));
  }
  const base::testing::TreeSnapshot tree = base::testing::snapshot_tree(destination);
  check(tree.size() == expected.size() + 1 && tree.at(".").starts_with("dir "));
  for (const auto& [path, description] : tree) {
    if (path == ".") continue;
    const auto found = expected.find(path);
    check(found != expected.end());
    // The snapshot adds the content after a file's mode.
    check(description.substr(0, found->second.size()) == found->second);
    check(description.size() == found->second.size() ||
          (description.starts_with("file ") && description[found->second.size()] == ' '));
  }
}

struct Run {
  fs::path archive;       // the envelope file, alone in its folder
  fs::path trusted_root;  // holds only "out"
  fs::path out;
};

// Nothing but the named destinations in the trusted root, and nothing but the envelope beside it.
void check_no_leftovers(const Run& run, const std::set<std::string>& destinations) {
  check(names_in(run.trusted_root) == std::set<std::string>{"out"});
  check(names_in(run.out) == destinations);
  check(names_in(run.archive.parent_path()) == std::set<std::string>{run.archive.filename()});
}

std::optional<Json> restore(const Run& run, const envelope::detail::EnvelopeContract& contract,
                            const std::string& label, const fs::path& destination,
                            std::optional<unsigned> stop_after, bool payload_faults) {
  envelope::RestoreOptions options;
  unsigned calls = 0;
  if (stop_after) {
    options.cancel = [&calls, stop = *stop_after] {
      if (calls++ == stop) throw Stopped{};
    };
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last;
  options.progress = [&last](std::uint64_t done, std::uint64_t total) {
    check(done <= total);
    last.emplace(done, total);
  };
  std::optional<Json> result = allowed(
      [&] {
        return envelope::restore_zediduradi_directory(run.archive, label, destination,
                                                      run.trusted_root, contract, options);
      },
      payload_faults);
  if (result) check(last.has_value() && last->first == last->second);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint8_t flags = data[0];
  const unsigned stop_after = data[1] & 0x7F;
  const bool zip64 = data[1] & 0x80;
  const std::size_t text_length = length3(data + 2);
  if (size - 5 < text_length) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 5), text_length);
  const envelope::detail::EnvelopeContract& contract =
      flags & 1 ? envelope::detail::SAFETENSORS_CONTRACT : envelope::detail::MLX_CONTRACT;

  Json extension;
  try {
    extension = base::parse_json(text, vellox::format::MANIFEST_JSON_READING);
  } catch (const base::JsonParseError&) {
    return 0;
  }
  std::vector<base::Bytes> members;
  std::size_t at = 5 + text_length;
  if (const std::vector<Json>* files = files_of(extension)) {
    for (std::size_t i = 0; i < files->size(); ++i) {
      base::Bytes bytes;
      if (size - at >= 3) {
        const std::size_t length = std::min(length3(data + at), size - at - 3);
        bytes.assign(data + at + 3, data + at + 3 + length);
        at += 3 + length;
      }
      members.push_back(std::move(bytes));
    }
  }

  const fs::path folder = scratch().root / "run";
  base::testing::clear_folder(scratch().root);
  fs::create_directories(folder / "archive");
  fs::create_directories(folder / "root" / "out");
  const Run run{folder / "archive" / "m.vellox", folder / "root", folder / "root" / "out"};
  if (flags & 0x80) repair(extension, members, flags & 0x40, folder);

  // The container: every member as a file entry, in the descriptors' order.
  vellox::testing::ArchiveBuilder builder({.piece_size = flags & 0x10 ? 97u : 0u});
  builder.add_directory("model");
  const std::vector<Json>* files = files_of(extension);
  if (!(flags & 2)) {
    builder.add_directory("model/.vellox-intramodel");
    const Json* source = member(extension, "source");
    const Json* directories = source != nullptr ? member(*source, "directories") : nullptr;
    if (directories != nullptr && directories->is_array()) {
      for (const Json& directory : directories->as_array()) {
        const Json* path = member(directory, "path");
        if (path != nullptr && path->is_string())
          builder.add_directory("model/" + path->as_string());
      }
    }
  }
  const std::size_t kept = files == nullptr ? 0 : files->size() - (flags & 8 && !files->empty());
  for (std::size_t i = 0; i < kept; ++i) {
    const std::optional<std::string> name = member_name((*files)[i]);
    if (!name) continue;
    static const char* const CODECS[] = {"raw", "zlib", "zstd"};
    builder.add_file_with(*name, members[i], [&](std::size_t index, base::ByteView) {
      return vellox::testing::ChunkEncoding{.codec = flags & 0x10 ? CODECS[index % 3] : "raw"};
    });
  }
  if (flags & 4) builder.add_file("model/extra.bin", base::to_bytes(std::string_view("x")));
  Json manifest = builder.manifest();
  manifest[contract.extension] = extension;
  std::vector<fuzz::Member> zip;
  for (const base::JsonMember& chunk : manifest.at("chunks").as_object()) {
    const std::string digest(chunk.key);
    zip.push_back({std::string(vellox::format::CHUNK_PREFIX) + digest, builder.stored(digest), 0});
  }
  try {
    zip.push_back({std::string(vellox::format::MANIFEST_NAME),
                   base::to_bytes(vellox::format::canonical_json(manifest)), 0});
  } catch (const std::exception&) {
    return 0;  // a value the canonical writer refuses
  }
  base::testing::write_file(run.archive, fuzz::write_zip(zip, zip64), 0644);

  // The reader and the inspection take the same envelopes.
  const std::optional<Json> read =
      allowed([&] { return envelope::detail::read(run.archive, contract).second; });
  const std::optional<Json> inspection =
      allowed([&] { return envelope::inspect_zediduradi_directory(run.archive, contract); });
  check(read.has_value() == inspection.has_value());
  if (flags & 0xC) check(!read);
  std::string label = "model";
  bool payload_faults = false;
  if (read) {
    // Whether some payload fails to decode on its own, in process.
    const std::vector<Json>& listed = read->at("source").at("files").as_array();
    for (std::size_t i = 0; i < listed.size() && !payload_faults; ++i) {
      if (is_text(member(listed[i].at("storage"), "kind"), "zediduradi")) {
        payload_faults = !decoded(members[i], folder);
      }
    }
    const Json& source = read->at("source");
    label = read->at("label").as_string();
    const Json& described = inspection->at("members").at(0);
    check(described.at("file_details").size() == source.at("files").size());
    check(inspection->at("raw_family_bytes") == source.at("logical_bytes"));
    check(inspection->at("transport").at("restored_sha256") == source.at("tree_sha256"));
    check(inspection->at("parent").as_string() == label);
  }

  // The first restore; a refused one leaves nothing behind.
  const fs::path first = run.out / "first";
  const std::optional<Json> restored =
      restore(run, contract, label, first, std::nullopt, payload_faults);
  if (!read) check(!restored);
  if (!restored) {
    check_no_leftovers(run, {});
    // A refused restore says nothing of the verification, which proves less than the tree.
    allowed([&] { return envelope::verify_zediduradi_directory(run.archive, contract); },
            payload_faults);
    check_no_leftovers(run, {});
    return 0;
  }
  check(restored->at("verified") == Json(true));
  check(restored->at("destination").as_string() == fs::canonical(first).string());
  check(restored->at("files") == read->at("source").at("files_count"));
  check(restored->at("written_bytes") == read->at("source").at("logical_bytes"));
  check(restored->at("tree_sha256") == read->at("source").at("tree_sha256"));
  check_tree(*read, first);
  check_no_leftovers(run, {"first"});
  const base::testing::TreeSnapshot tree = base::testing::snapshot_tree(first);

  // The verification accepts what restores, and counts its encoded shards.
  const std::optional<Json> verified = allowed(
      [&] { return envelope::verify_zediduradi_directory(run.archive, contract); }, payload_faults);
  check(verified.has_value() && verified->at("valid") == Json(true));
  std::uint64_t encoded = 0;
  for (const Json& file : read->at("source").at("files").as_array()) {
    encoded += is_text(member(file.at("storage"), "kind"), "zediduradi");
  }
  check(verified->at("semantically_verified_shards").to_uint64() == encoded);
  check_no_leftovers(run, {"first"});

  // Onto the existing destination, or under another label: refused, the first tree untouched.
  check(!restore(run, contract, label, first, std::nullopt, payload_faults));
  check(!restore(run, contract, label + "-", run.out / "other", std::nullopt, payload_faults));
  check_no_leftovers(run, {"first"});
  check(base::testing::snapshot_tree(first) == tree);

  // Again elsewhere (stopped first when asked): the same tree.
  const fs::path second = run.out / "second";
  if (flags & 0x20) {
    try {
      restore(run, contract, label, second, stop_after, payload_faults);
    } catch (const Stopped&) {
      check_no_leftovers(run, {"first"});
    }
  }
  if (!fs::exists(second))
    check(restore(run, contract, label, second, std::nullopt, payload_faults).has_value());
  check(base::testing::snapshot_tree(second) == tree);
  check_no_leftovers(run, {"first", "second"});
  return 0;
}
