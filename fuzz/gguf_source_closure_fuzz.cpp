// Feeds GGUF source closures to the private reader: opening (confinement, guarded inputs, the ZIP
// structure, the manifest's strict checks, the source binding and the tensor contracts),
// inspection, the full restore and each single-tensor restore, with the payload inflater, the
// source tensor reads and the derivation codecs in between.
//
// An input is a flags byte, a chunk byte (the stream chunk size, 0 for the default), then parts
// of a 3-byte little-endian length and that many bytes: the manifest text, the SafeTensors source
// file, then the stored bytes of each payload member in the order the manifest first names them
// (prefix, suffix, then each record's gap and payloads; missing ones are empty). The members are
// written as a ZIP with correct CRC-32s (ZIP64 records with flag 0x04). Flag 0x80 has the target
// make the manifest agree with the rest first: each descriptor keyed by its member's bytes (name,
// stored size and digest, raw size and digest when the stream inflates), the source binding set to
// the source part, both digests sealed again; so mutated layouts and streams reach the restores.
// Flag 0x01 also restores every tensor alone; 0x02 adds an undeclared member.
//
// Only the reader's VelloxError family, operating-system errors and the ZIP layer's own errors
// may come out. A restore that succeeds leaves exactly the manifest's target (size and digest) at
// its output and nothing else in the output folder, its receipt passes the check and replays to
// itself, and each tensor restored alone equals its slice of the whole; a failed one leaves
// nothing. Restores sync their files: run it with TMPDIR on a memory file system.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/bytes.hpp"
#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "fuzz/input_form.hpp"
#include "fuzz/scratch_file.hpp"
#include "fuzz/zip_writer.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/models/gguf_source_closure/gguf_source_closure.hpp"
#include "vellox/models/gguf_source_closure/internal.hpp"

namespace fs = std::filesystem;
namespace closure = vellox::gguf_source_closure;

using base::Json;
using fuzz::check;
using fuzz::length3;

namespace {

// Every payload descriptor of a manifest, in the order the reader declares them.
std::vector<Json*> descriptors(Json& manifest) {
  std::vector<Json*> out;
  Json* target = manifest.is_object() ? manifest.find("target") : nullptr;
  if (target == nullptr || !target->is_object()) return out;
  for (const char* key : {"prefix", "suffix"}) {
    if (Json* d = target->find(key); d != nullptr && d->is_object()) out.push_back(d);
  }
  Json* records = target->find("records");
  if (records == nullptr || !records->is_array()) return out;
  for (Json& record : records->as_array()) {
    if (!record.is_object()) continue;
    if (Json* gap = record.find("gap_before"); gap != nullptr && gap->is_object()) {
      out.push_back(gap);
    }
    if (Json* payloads = record.find("payloads"); payloads != nullptr && payloads->is_array()) {
      for (Json& d : payloads->as_array()) {
        if (d.is_object()) out.push_back(&d);
      }
    }
  }
  return out;
}

std::string member_of(const Json& descriptor) {
  const Json* member = descriptor.find("member");
  return member != nullptr && member->is_string() ? std::string(member->as_string_view()) : "";
}

struct Layout {
  std::string manifest_text;
  std::vector<fuzz::Member> members;
};

Layout lay_out(std::string_view text, const std::vector<base::Bytes>& stored, bool repair,
               const base::Bytes& source) {
  Layout layout{std::string(text), {}};
  Json manifest;
  try {
    manifest = base::parse_json(text);
  } catch (const base::JsonParseError&) {
    return layout;
  }
  std::map<std::string, std::string> renamed;  // old member name -> new one
  std::size_t next = 0;
  for (Json* descriptor : descriptors(manifest)) {
    const std::string name = member_of(*descriptor);
    if (name.empty()) continue;
    if (!renamed.contains(name)) {
      const base::Bytes bytes = next < stored.size() ? stored[next] : base::Bytes{};
      ++next;
      const std::string digest = base::sha256_hex(bytes);
      const std::string final_name = repair ? "payloads/" + digest + ".zlib" : name;
      renamed[name] = final_name;
      layout.members.push_back({final_name, bytes, 0});
    }
  }
  if (!repair) return layout;
  // Second pass: every descriptor agrees with the member it names.
  std::map<std::string, const base::Bytes*> contents;
  for (const fuzz::Member& member : layout.members) contents[member.name] = &member.content;
  for (Json* descriptor : descriptors(manifest)) {
    const std::string name = member_of(*descriptor);
    if (name.empty()) continue;
    const base::Bytes& bytes = *contents.at(renamed.at(name));
    (*descriptor)["member"] = renamed.at(name);
    (*descriptor)["stored_bytes"] = bytes.size();
    (*descriptor)["stored_sha256"] = base::sha256_hex(bytes);
    try {
      const base::StreamDecode raw = base::zlib_decompress(bytes, 1 << 20);
      if (raw.ended) {
        (*descriptor)["raw_bytes"] = raw.output.size();
        (*descriptor)["raw_sha256"] = base::sha256_hex(raw.output);
      }
    } catch (const base::CompressionError&) {
    }
  }
  if (manifest.is_object()) {
    if (Json* binding = manifest.find("source"); binding != nullptr && binding->is_object()) {
      (*binding)["bytes"] = source.size();
      (*binding)["sha256"] = base::sha256_hex(source);
    }
    if (Json* generator = manifest.find("generator");
        generator != nullptr && generator->is_object()) {
      (*generator)["sha256"] = closure::detail::generator_binding_digest(*generator);
    }
    manifest["manifest_sha256"] = closure::detail::manifest_digest(manifest);
  }
  layout.manifest_text = base::write_json(manifest);
  return layout;
}

// The reader's own errors and the platform's; anything else is a fault.
template <typename Body>
bool refused(Body&& body) {
  try {
    body();
    return false;
  } catch (const vellox::errors::VelloxError&) {
  } catch (const std::system_error&) {
  } catch (const base::ZipError&) {
  } catch (...) {
    std::abort();
  }
  return true;
}

base::Bytes read_output(const fs::path& path) {
  return base::read_file_bounded(path, UINT64_MAX).value();
}

bool only_outputs(const fs::path& folder, std::size_t expected) {
  return base::list_directory(folder).size() == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchFolder scratch("gguf-closure");
  if (size < 5) return 0;
  const std::uint8_t flags = data[0];
  const std::uint8_t chunk = data[1];
  std::size_t at = 2;
  std::vector<base::Bytes> parts;
  while (size - at >= 3) {
    const std::size_t length = std::min(length3(data + at), size - at - 3);
    parts.emplace_back(data + at + 3, data + at + 3 + length);
    at += 3 + length;
  }
  if (parts.size() < 2) return 0;
  const std::string text(parts[0].begin(), parts[0].end());
  const base::Bytes source = parts[1];
  const std::vector<base::Bytes> stored(parts.begin() + 2, parts.end());
  Layout layout = lay_out(text, stored, (flags & 0x80) != 0, source);
  std::vector<fuzz::Member> members;
  members.push_back({std::string(closure::MANIFEST), base::to_bytes(layout.manifest_text), 0});
  members.insert(members.end(), layout.members.begin(), layout.members.end());
  if (flags & 0x02) members.push_back({"notes.txt", base::to_bytes("x"), 0});

  const fs::path run = scratch.path() / "run";
  base::remove_tree(run);
  for (const char* folder : {"", "closures", "sources", "out"})
    base::make_directories(run / folder);
  const fs::path archive = run / "closures" / "model.zip";
  const fs::path source_path = run / "sources" / "model.safetensors";
  const fs::path out = run / "out";
  base::atomic_write_file(archive, fuzz::write_zip(members, (flags & 0x04) != 0));
  base::atomic_write_file(source_path, source);

  closure::GGUFSourceClosurePolicy policy{
      .enabled = true,
      .archive_roots = {run / "closures"},
      .source_roots = {run / "sources"},
      .output_roots = {out},
      .limits = closure::GGUFSourceClosureLimits(
          {.stream_chunk_bytes = chunk == 0 ? closure::IO_CHUNK : std::int64_t{chunk}})};
  std::optional<closure::GGUFSourceClosureReader> reader;
  if (refused([&] {
        reader.emplace(closure::GGUFSourceClosureReader::open(archive, source_path, policy));
      })) {
    return 0;
  }
  const Json document = reader->inspect();
  check(document.find("target")->find("tensors")->to_uint64() == reader->records().size());

  const Json& target = *reader->manifest().find("target");
  Json receipt;
  if (refused([&] { receipt = reader->restore(out / "model.gguf"); })) {
    check(only_outputs(out, 0));
  } else {
    const base::Bytes restored = read_output(out / "model.gguf");
    check(restored.size() == target.find("bytes")->to_uint64());
    check(base::sha256_hex(restored) == target.find("sha256")->as_string_view());
    check(only_outputs(out, 1));
    check(&closure::verify_gguf_source_closure_receipt(receipt) == &receipt);
    check(reader->replay_receipt(receipt, out / "replayed.gguf") == receipt);
    base::remove_file(out / "replayed.gguf");
    if (flags & 0x01) {
      for (const auto& [name, record] : reader->records()) {
        const fs::path tensor = out / "tensor.bin";
        Json tensor_receipt;
        check(!refused([&] { tensor_receipt = reader->restore_tensor(name, tensor); }));
        const base::Bytes bytes = read_output(tensor);
        const std::uint64_t offset = *record->find("offset")->to_uint64();
        check(bytes ==
              base::Bytes(restored.begin() + static_cast<std::ptrdiff_t>(offset),
                          restored.begin() + static_cast<std::ptrdiff_t>(offset + bytes.size())));
        check(closure::verify_gguf_source_closure_receipt(tensor_receipt) == tensor_receipt);
        base::remove_file(tensor);
      }
    }
  }
  return 0;
}
