// Writes seeds for gguf_source_closure_fuzz: the tests' sample closures (a tensor of each codec
// with gaps and a suffix; a closure of Q8_0 tensors only) in the target's input form, plain and
// repaired by the target, under several stream chunk sizes, and with a few changes the reader
// must refuse.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "fuzz/input_form.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/models/testing/gguf_closure_fixtures.hpp"

namespace fs = std::filesystem;
namespace fx = vellox::testing::gguf_closure;
using base::Json;

namespace {

// The stored bytes of each member in the order the manifest first names them.
void put_members(base::Bytes& out, const fx::Closure& closure) {
  std::set<std::string> seen;
  const auto add = [&](const Json& descriptor) {
    if (!descriptor.is_object()) return;
    const std::string member(descriptor.find("member")->as_string_view());
    if (seen.insert(member).second) fuzz::put_part(out, closure.payloads.at(member));
  };
  const Json& target = *closure.manifest.find("target");
  add(*target.find("prefix"));
  add(*target.find("suffix"));
  for (const Json& record : target.find("records")->as_array()) {
    add(*record.find("gap_before"));
    for (const Json& payload : record.find("payloads")->as_array()) add(payload);
  }
}

base::Bytes input(const fx::Closure& closure, std::uint8_t flags, std::uint8_t chunk) {
  base::Bytes out{flags, chunk};
  fuzz::put_part(out, base::to_bytes(vellox::format::canonical_json(closure.manifest)));
  fuzz::put_part(out, closure.source);
  put_members(out, closure);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: gguf_source_closure_seeds <corpus folder>\n";
    return 2;
  }
  const fs::path folder = argv[1];
  fs::create_directories(folder);
  int count = 0;
  const auto write = [&](const base::Bytes& bytes) {
    std::ofstream(folder / ("seed-" + std::to_string(count++)), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };

  fx::ClosureSpec q8;
  q8.sources = {{"a", {2, 64}, fx::bf16_ramp(128, 7)}, {"b", {32}, fx::bf16_ramp(32, 8)}};
  q8.tensors = {{.name = "a", .codec = vellox::gguf_source_closure::CODEC_Q8, .source = "a"},
                {.name = "b", .codec = vellox::gguf_source_closure::CODEC_Q8, .source = "b"}};
  for (const fx::Closure& closure : {fx::sample_closure(), fx::make_closure(q8)}) {
    for (const std::uint8_t chunk : {0, 1, 7, 100}) {
      write(input(closure, 0x00, chunk));
      write(input(closure, 0x81, chunk));
    }
    write(input(closure, 0x04, 0));  // ZIP64 records
    write(input(closure, 0x82, 0));  // an undeclared member
    fx::Closure changed = closure;
    changed.manifest["target"]["records"].at(0)["target_sha256"] = std::string(64, '0');
    fx::seal(changed.manifest);
    write(input(changed, 0x80, 0));
    changed = closure;
    changed.manifest["target"]["prefix"]["raw_bytes"] = 1;
    fx::seal(changed.manifest);
    write(input(changed, 0x00, 0));
  }
  std::cout << count << " seeds in " << folder << "\n";
  return 0;
}
