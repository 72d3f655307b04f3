// Writes seeds for mlx_envelope_fuzz: small model folders written to disk, their weight shards
// encoded by the payload writer and described as the packer describes them, in the target's input
// form under both contracts, plain, repaired by the target, stopped and resumed, and with the
// container changes that must be refused.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "fuzz/input_form.hpp"
#include "vellox/archive/zediduradi_mlx_contract.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"
#include "vellox/models/mlx_runtime.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace fs = std::filesystem;
namespace envelope = vellox::zediduradi_mlx_bundle;

using base::Json;
using base::JsonArray;
using base::JsonObject;

namespace {

// One file of a seed folder, held in memory. input_form writes it to disk so that the manifest is
// taken from a real tree, then finds it again by path to choose how its member is stored.
struct SourceFile {
  std::string path;
  std::string content;
  unsigned mode = 0644;
  // True sends the file through pack_archive and stores the payload, so the content has to be a
  // SafeTensors file; false stores the content unchanged as a raw member.
  bool encode = false;
};

struct Folder {
  // Paths are relative to the folder, and the modes are the final ones, which input_form applies
  // after the files are in place.
  std::vector<std::pair<std::string, unsigned>> directories;  // parents first
  std::vector<SourceFile> files;
};

// The cases differ in shape: an empty directory, a read-only one and a mixed-case shard name; two
// encoded weights at different depths; and a flat folder with an empty file. The position matters,
// since main gives the folder at index 2 another stop byte.
std::vector<Folder> folders() {
  return {
      {.directories = {{"empty", 0750}, {"shards", 0555}},
       .files = {{"config.json", R"({"model_type":"llama"})", 0644, false},
                 {"shards/Model-00001.SafeTensors",
                  vellox::testing::repeating_f32_safetensors(1024, 1), 0640, true},
                 {"shards/model.safetensors.index.json", "{}", 0644, false}}},
      {.directories = {{"a", 0755}, {"a/b", 0700}},
       .files = {{"a/b/w.safetensors", vellox::testing::repeating_f32_safetensors(768, 2), 0600,
                  true},
                 {"w2.safetensors", vellox::testing::repeating_f32_safetensors(512, 3), 0444, true},
                 {"tokenizer.json", R"({"v":[1,2,3]})", 0664, false}}},
      {.directories = {},
       .files = {{"model.safetensors", vellox::testing::repeating_f32_safetensors(640, 4), 0644,
                  true},
                 {"empty.txt", "", 0600, false}}},
  };
}

// The folder in the target's input form (after its flags and stop bytes): the extension text,
// then the bytes of the member each file descriptor names, in the descriptors' order.
base::Bytes input_form(const fs::path& work, const Folder& folder,
                       const vellox::zediduradi_mlx_bundle::detail::EnvelopeContract& contract) {
  const fs::path source = work / "source";
  fs::remove_all(work);
  base::testing::make_dir(work, 0755);
  base::testing::make_dir(source, 0755);
  // Every directory starts as 0755 because a final mode such as the 0555 of "shards" could refuse
  // the files written next.
  for (const auto& [path, mode] : folder.directories) base::testing::make_dir(source / path, 0755);
  for (const SourceFile& file : folder.files) {
    base::testing::write_file(source / file.path, file.content, file.mode);
  }
  // Children come before their parents, so "a/b" is set before "a": a parent that lost its search
  // permission could block the change below it.
  for (auto it = folder.directories.rbegin(); it != folder.directories.rend(); ++it) {
    fs::permissions(source / it->first, static_cast<fs::perms>(it->second));
  }
  // Taken only once contents and modes are final, so that it describes the finished tree.
  const Json manifest = vellox::mlx_runtime::directory_manifest(source);

  // Each pass of the loop below adds one descriptor and one member, which keeps member k the bytes
  // of descriptor k.
  JsonArray files;
  std::vector<base::Bytes> members;
  for (const Json& entry : manifest.at("files").as_array()) {
    const std::string& path = entry.at("path").as_string();
    // The manifest sets the order, which need not be that of folder.files, so the match is by
    // path. The source holds just the files written above, so each entry finds one.
    const SourceFile* file = nullptr;
    for (const SourceFile& candidate : folder.files) {
      if (candidate.path == path) file = &candidate;
    }
    Json described = entry;
    if (file->encode) {
      // files grows only at the end of the pass, so its size is the index of the current
      // descriptor. Raw files count too: an encoded weight after one raw file gets number 1, here
      // and in its entry name.
      const fs::path payload = work / ("payload-" + std::to_string(files.size()));
      vellox::zediduradi_codec::pack_archive(source / path, payload);
      base::Bytes bytes = base::testing::read_bytes(payload);
      // The size and hash are those of the encoded payload, not of the source file, and are read
      // before the bytes are moved away below.
      described["storage"] = JsonObject{{"kind", "zediduradi"},
                                        {"entry", std::string(envelope::PAYLOAD_ENTRY_PREFIX) +
                                                      std::to_string(files.size()) + ".vxintra"},
                                        {"container", "safetensors"},
                                        {"format", "vellox-intramodel-experiment"},
                                        {"magic", "VXINTRA1"},
                                        {"version", 1},
                                        {"bytes", Json(bytes.size())},
                                        {"sha256", base::sha256_hex(bytes)}};
      members.push_back(std::move(bytes));
    } else {
      described["storage"] = JsonObject{{"kind", "raw"}, {"entry", "model/" + path}};
      members.push_back(base::to_bytes(file->content));
    }
    files.push_back(std::move(described));
  }
  Json extension = JsonObject{{"format", contract.format},
                              {"version", 1},
                              {"method", contract.method},
                              {"label", "Qwen2.5-0.5B-4bit"},
                              {"archive_root", "model"},
                              {"self_contained", true},
                              {"required_parents", JsonArray{}},
                              {"source", JsonObject{{"directories", manifest.at("directories")},
                                                    {"files", Json(std::move(files))},
                                                    {"files_count", manifest.at("files_count")},
                                                    {"logical_bytes", manifest.at("logical_bytes")},
                                                    {"tree_sha256", manifest.at("tree_sha256")}}}};
  // Computed last, when all the other fields are in place; a field changed after this would leave
  // the digest stale.
  extension["contract_sha256"] = envelope::directory_contract_sha256(extension);
  base::Bytes out;
  // The extension goes first, and the members follow in descriptor order, which is all that ties
  // them to their descriptors.
  fuzz::put_part(out, base::to_bytes(base::write_json(extension, {.spaced = true})));
  for (const base::Bytes& member : members) fuzz::put_part(out, member);
  fs::remove_all(work);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mlx_envelope_seeds DIR\n";
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  const fs::path work = out / ".work";
  int written = 0;
  // Puts the flags and stop bytes before the form. Both are cut to eight bits, so callers must
  // stay within 0 to 255. The number runs on across all folders and contracts, so no seed of a run
  // overwrites another.
  const auto write_seed = [&](unsigned flags, unsigned stop, const base::Bytes& form) {
    base::Bytes seed{static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(stop)};
    seed.insert(seed.end(), form.begin(), form.end());
    std::ofstream(out / ("seed-" + std::to_string(written++)), std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()),
               static_cast<std::streamsize>(seed.size()));
  };
  const std::vector<Folder> all = folders();
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (const bool safetensors : {false, true}) {
      // Built once per folder and contract, then shared by ten seeds: seven flag variants and
      // three stops. With three folders and two contracts that makes 60.
      const base::Bytes form = input_form(
          work, all[i],
          safetensors ? envelope::detail::SAFETENSORS_CONTRACT : envelope::detail::MLX_CONTRACT);
      // The contract takes bit 0, which the flag values below leave clear, so the two combine
      // without clashing: 1 with 0xC0 gives 0xC1.
      const unsigned contract = safetensors ? 1 : 0;
      // Flags: plain, repaired (0x80, 0xC0 with the decode), small chunks (0x10), the directory
      // entries left out (0x02), and the refused extra (0x04) and missing (0x08) members.
      for (const unsigned extra : {0x00u, 0x80u, 0xC0u, 0x10u, 0x02u, 0x04u, 0x08u}) {
        write_seed(contract | extra, i == 2 ? 0x80 : 0, form);
      }
      // Stopped at a few of the second restore's cancellation checks, then run again.
      for (const unsigned stop : {0u, 2u, 5u}) write_seed(contract | 0x20u, stop, form);
    }
  }
  fs::remove_all(work);
  std::cout << written << " seeds in " << out.string() << "\n";
  return 0;
}
