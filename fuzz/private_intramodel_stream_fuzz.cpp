// Feeds private intramodel streams to their reader: the header, the canonical manifest and every
// record check, then the restore with each record's decoder (raw, zstd, byte shuffle, bit planes,
// nibbles and float fields over ANS) and its size and digest checks.
//
// An input is a flags byte, then the stream's bytes. Flag 0x80 has the target make a stream whose
// manifest passes agree with its payloads first: each record that decodes gets its decoded size
// and digest, the source its total and whole digest, and the manifest is written again in its
// canonical form, so that mutated payloads reach the end of the restore. Flag 0x01 states the
// stream one byte longer than it is.
//
// Only the reader's VelloxError family and operating-system errors may come out. A restore that
// succeeds leaves exactly the manifest's source (size and digest) at its output.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/bytes.hpp"
#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "fuzz/input_form.hpp"
#include "fuzz/scratch_file.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/private_zediduradi_reader/private_zediduradi_reader.hpp"

namespace fs = std::filesystem;
namespace reader = vellox::private_zediduradi_reader;

using base::Json;
using fuzz::check;

namespace {

const vellox::private_mlx_policy::PrivateMlxReadPolicy& policy() {
  static const vellox::private_mlx_policy::PrivateMlxReadPolicy value = [] {
    vellox::private_mlx_policy::PrivateMlxReadPolicy::Fields fields;
    fields.limits.max_manifest_bytes = 1 << 20;
    fields.limits.max_memory_bytes = vellox::private_mlx_policy::MIN_MEMORY_BYTES;
    return vellox::private_mlx_policy::PrivateMlxReadPolicy(std::move(fields));
  }();
  return value;
}

// The stream with its manifest made to agree with what its payloads decode to, or nothing when
// the manifest does not pass as it is.
std::optional<base::Bytes> repaired(const fuzz::ScratchFile& file, const base::Bytes& stream) {
  file.write(stream.data(), stream.size());
  base::UniqueFd fd = base::open_file(file.path(), O_RDONLY);
  reader::ManifestRead read;
  try {
    read = reader::read_private_zediduradi_manifest(fd.get(), stream.size(), policy());
  } catch (const vellox::errors::VelloxError&) {
    return std::nullopt;
  }
  base::Bytes payloads(stream.begin() + static_cast<std::ptrdiff_t>(read.payload_start),
                       stream.end());
  base::Sha256 whole;
  std::uint64_t offset = 0;
  for (Json& record : read.manifest["records"].as_array()) {
    const std::uint64_t at = *record.find("payload_offset")->to_uint64();
    const std::uint64_t size = *record.find("payload_size")->to_uint64();
    try {
      const base::Bytes restored =
          reader::decode_private_record(base::ByteView(payloads).subspan(at, size), record);
      if (!restored.empty()) {
        record["size"] = static_cast<std::uint64_t>(restored.size());
        record["sha256"] = base::sha256_hex(restored);
      }
      whole.update(restored);
    } catch (const vellox::errors::VelloxError&) {
    } catch (const base::CompressionError&) {
    }
    record["offset"] = offset;
    offset += *record.find("size")->to_uint64();
  }
  read.manifest["source"]["bytes"] = offset;
  read.manifest["source"]["sha256"] = whole.finish_hex();
  const std::string manifest = reader::canonical_bytes(read.manifest);
  base::Bytes out(reader::MAGIC.begin(), reader::MAGIC.end());
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(manifest.size() >> (8 * i)));
  out.insert(out.end(), manifest.begin(), manifest.end());
  out.insert(out.end(), payloads.begin(), payloads.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const fuzz::ScratchFile file("private-intramodel-fuzz");
  static const fuzz::ScratchFolder folder("private-intramodel-out");
  const std::uint8_t flags = data[0];
  base::Bytes stream(data + 1, data + size);
  if ((flags & 0x80) != 0) {
    std::optional<base::Bytes> agreed = repaired(file, stream);
    if (agreed) stream = std::move(*agreed);
  }
  file.write(stream.data(), stream.size());
  const fs::path out = folder.path() / "model.safetensors";
  std::error_code ignored;
  fs::remove(out, ignored);
  base::UniqueFd fd = base::open_file(file.path(), O_RDONLY);
  const std::uint64_t stated = stream.size() + ((flags & 0x01) != 0 ? 1 : 0);
  try {
    const Json result = reader::restore_private_zediduradi_stream(fd.get(), stated, out, policy());
    check(result.find("verified")->as_bool());
    check(fs::file_size(out) == *result.find("bytes")->to_uint64());
    check(base::sha256_file_hex(out) == result.find("sha256")->as_string());
  } catch (const vellox::errors::VelloxError&) {
  } catch (const std::system_error&) {
  }
  return 0;
}
