// Writes seeds for gguf_family_fuzz: the small plain family (a Q8_0 parent, Q5_0 and Q5_1 children
// with predicted tensors) and the small bundle family of the module's tests, in the target's input
// form, once for each chunk size the target chooses.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "base/json.hpp"
#include "base/zip.hpp"
#include "fuzz/input_form.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/testing/gguf_family_fixture.hpp"

namespace fs = std::filesystem;
namespace family = vellox::gguf_family;

using fuzz::put_part;

namespace {

// The archive at `path` in the target's form, after the flags byte.
base::Bytes input_form(const fs::path& path) {
  const base::ZipReader archive(path);
  const base::Bytes manifest = archive.read(*archive.find(family::MANIFEST_NAME));
  base::Bytes out;
  put_part(out, manifest);
  const base::Json parsed = base::parse_json(base::as_chars(manifest));
  for (const base::JsonMember& object : parsed.at("objects").as_object()) {
    put_part(out, archive.read(*archive.find(family::object_member_name(object.key))));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: gguf_family_seeds DIR\n";
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  const fs::path work = out / ".work";
  fs::create_directories(work / "plain");
  fs::create_directories(work / "bundle");
  const vellox::testing::SmallFamily small = vellox::testing::write_small_family(work / "plain");
  const fs::path plain = work / "plain" / "f.gguffamily.vellox";
  family::pack_gguf_family({{"q8_0", small.parent}, {"q5_0", small.q5_0}, {"q5_1", small.q5_1}},
                           plain, "q8_0");
  const fs::path bundle = vellox::testing::pack_small_bundle(work / "bundle");
  for (const auto& [name, path] : {std::pair{"plain", plain}, std::pair{"bundle", bundle}}) {
    const base::Bytes form = input_form(path);
    // Flags: the default chunk size, then chunks of 1, 7 and 4096 bytes with two threads, then
    // with the manifest's derived fields made consistent by the target.
    for (const std::uint8_t flags : {0x00, 0x10, 0x60, 0x70, 0x80, 0xa0}) {
      std::ofstream file(out / (std::string(name) + "-" + std::to_string(flags)), std::ios::binary);
      file.put(static_cast<char>(flags));
      file.write(reinterpret_cast<const char*>(form.data()),
                 static_cast<std::streamsize>(form.size()));
    }
  }
  fs::remove_all(work);
  return 0;
}
