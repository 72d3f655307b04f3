// Managed family archives for tests: single-file intramodel envelopes that the protected family
// listing can open, declared to restore a model file of a chosen label, name and size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/zediduradi_contract.hpp"
#include "vellox/testing/archive_builder.hpp"
#include "vellox/testing/fixtures.hpp"

namespace vellox::testing {

// Writes a single-payload archive whose extension agrees with the bytes stored in it. The spec's
// values replace those of the fixture sample, the payload's size and digest are measured from its
// bytes, and the contract digest is computed once all of them are in place. The source size, name
// and digest are only declared, since no source file is stored.
struct EnvelopeSpec {
  std::string label = "qwen-7b.Q4_K";
  std::string filename = "model.gguf";
  std::string source_sha256 = std::string(64, 'a');
  std::uint64_t source_bytes = 10000;
  std::string payload = std::string(4096, 'p');
};

inline void write_zediduradi_envelope(const std::filesystem::path& path, EnvelopeSpec spec = {}) {
  const base::ByteView payload(reinterpret_cast<const std::uint8_t*>(spec.payload.data()),
                               spec.payload.size());
  ArchiveBuilder builder;
  builder.add_directory("zediduradi");
  builder.add_file("zediduradi/payload.vxintra", payload);
  base::Json extension = sample_zediduradi_envelope().extension;
  // The copied digest belongs to the sample's values. It is removed first so that the new one is
  // computed over an extension without that member, as in the sample.
  extension.as_object().erase("contract_sha256");
  extension["label"] = base::Json(spec.label);
  extension["archive"]["bytes"] = base::Json(spec.payload.size());
  extension["archive"]["sha256"] = base::Json(base::sha256_hex(payload));
  extension["source"]["bytes"] = base::Json(spec.source_bytes);
  extension["source"]["filename"] = base::Json(spec.filename);
  extension["source"]["sha256"] = base::Json(spec.source_sha256);
  extension["contract_sha256"] =
      base::Json(zediduradi_contract::zediduradi_contract_sha256(extension));
  // The manifest is taken after both entries are added, then handed back to the builder with the
  // extension attached.
  base::Json manifest = builder.manifest();
  manifest["zediduradi_archive"] = extension;
  builder.write(path, ArchiveWriteOptions{.manifest = manifest});
}

}  // namespace vellox::testing
