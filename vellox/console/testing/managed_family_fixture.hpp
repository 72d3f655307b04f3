// Managed family archives and restored copies for the console's family tests: a GGUF family
// archive packed by the family writer from a Q8_0 parent and two children predicted from it
// exactly (so the archive is much smaller than its members), and a materialization cache entry
// whose restored copy is intact, as a restore would record it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/testing/gguf_family_fixture.hpp"
#include "vellox/library/materialization/materialization.hpp"

namespace vellox::console::app::testing {

struct PackedFamily {
  std::filesystem::path archive;
  std::uint64_t raw_bytes = 0;      // the three model files together
  std::uint64_t archive_bytes = 0;  // the archive on disk
};

// `family_root`/`name`.gguffamily.vellox with members "q8_0" (the parent), "q5_0" and "q5_1",
// each of two tensors; the model files are written to `work`.
inline PackedFamily pack_managed_gguf_family(const std::filesystem::path& work,
                                             const std::filesystem::path& family_root,
                                             const std::string& name = "Tiny") {
  namespace t = vellox::testing;
  std::filesystem::create_directories(work);
  constexpr std::size_t BLOCKS = 2048;
  const base::Bytes weight = t::q8_blocks(BLOCKS, 11);
  const base::Bytes norm(256, 3);
  const auto write = [&](const std::filesystem::path& path, std::uint32_t type,
                         const base::Bytes& data) {
    base::testing::write_file(path,
                              t::gguf_bytes({{"general.name", std::string("tiny")}},
                                            {{"blk.0.weight", type, {32 * BLOCKS}, data.size()},
                                             {"norm", t::GGML_F32, {64}, norm.size()}},
                                            {data, norm}));
  };
  write(work / "q8_0.gguf", t::GGML_Q8_0, weight);
  write(work / "q5_0.gguf", t::GGML_Q5_0, t::predicted_child(weight, "Q5_0", 0));
  write(work / "q5_1.gguf", t::GGML_Q5_1, t::predicted_child(weight, "Q5_1", 0));
  PackedFamily packed;
  packed.archive = family_root / (name + ".gguffamily.vellox");
  gguf_family::pack_gguf_family(
      {{"q8_0", work / "q8_0.gguf"}, {"q5_0", work / "q5_0.gguf"}, {"q5_1", work / "q5_1.gguf"}},
      packed.archive, "q8_0");
  for (const char* file : {"q8_0.gguf", "q5_0.gguf", "q5_1.gguf"}) {
    packed.raw_bytes += std::filesystem::file_size(work / file);
  }
  packed.archive_bytes = std::filesystem::file_size(packed.archive);
  return packed;
}

// A restored copy of `label` from `archive` (recorded as `archive_text`) with the LM Studio
// registration `lmstudio` (null for none), added to the registry of `cache`.
inline void add_cache_entry(const materialization::MaterializationCache& cache,
                            const std::string& archive_text, const std::string& label,
                            const base::Json& lmstudio, const std::string& digest) {
  const std::string content = "restored " + label;
  const std::filesystem::path target = cache.target(digest, label, label + ".gguf");
  std::filesystem::create_directories(target.parent_path());
  base::testing::write_file(target, content);
  const std::string sha = base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  const auto bytes = static_cast<std::int64_t>(content.size());
  base::Json record(base::JsonObject{{"id", materialization::detail::entry_id(digest, label)},
                                     {"archive", archive_text},
                                     {"archive_sha256", digest},
                                     {"label", label},
                                     {"model_format", "gguf"},
                                     {"kind", "file"},
                                     {"filename", label + ".gguf"},
                                     {"path", target.string()},
                                     {"bytes", bytes},
                                     {"sha256", sha},
                                     {"files", base::JsonArray{base::Json(
                                                   base::JsonObject{{"kind", "gguf"},
                                                                    {"filename", label + ".gguf"},
                                                                    {"path", target.string()},
                                                                    {"bytes", bytes},
                                                                    {"sha256", sha}})}},
                                     {"created_unix_seconds", 1700000000},
                                     {"last_access_unix_seconds", 1700000000},
                                     {"lmstudio", lmstudio},
                                     {"last_inference", nullptr}});
  base::Json registry = cache.load();
  registry.at("entries").as_object().insert_or_assign(record.at("id").as_string(), record);
  base::testing::write_file(cache.registry_path(), vellox::format::canonical_json(registry));
}

}  // namespace vellox::console::app::testing
