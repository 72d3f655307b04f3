// Writes seeds for mlx_cross_quant_fuzz: each small pair of fuzz/mlx_cross_quant_pairs.hpp with
// its child encoded against its parent by the module's own encoder, in the target's input form,
// from the archive and from the residual folder, plain, with the digests repaired by the target,
// and stopped and resumed at a few points.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "fuzz/input_form.hpp"
#include "fuzz/mlx_cross_quant_pairs.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"

namespace fs = std::filesystem;
namespace xq = vellox::mlx_cross_quant;

using fuzz::put_part;

namespace {

// The residual folder at `bundle` in the target's form, after the flags and stop bytes.
base::Bytes input_form(const fs::path& bundle) {
  const base::Bytes manifest = base::testing::read_bytes(bundle / xq::MANIFEST_NAME);
  base::Bytes out;
  put_part(out, manifest);
  const base::Json parsed = base::parse_json(base::as_chars(manifest));
  for (const base::JsonMember& payload : parsed.at("payloads").as_object()) {
    put_part(out, base::testing::read_bytes(bundle / payload.value.at("path").as_string()));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mlx_cross_quant_seeds DIR\n";
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  const fs::path work = out / ".work";
  fs::remove_all(work);
  const base::Bytes parent_archive(16, 7);
  const base::Json archive_record = base::JsonObject{{"path", std::string(xq::PARENT_ARCHIVE_NAME)},
                                                     {"size", std::uint64_t{parent_archive.size()}},
                                                     {"sha256", base::sha256_hex(parent_archive)}};
  int written = 0;
  for (std::size_t i = 0; i < fuzz::mlx_cross_quant_pairs::pairs().size(); ++i) {
    const fs::path pair = work / std::to_string(i);
    fuzz::mlx_cross_quant_pairs::write_parent(i, pair / "parent");
    fuzz::mlx_cross_quant_pairs::write_child(i, pair / "child");
    xq::build_cross_quant_child(
        pair / "child", pair / "parent", archive_record, pair / "bundle",
        {.child_label = "child", .parent_label = "parent", .cancel = {}, .progress = {}});
    const base::Bytes form = input_form(pair / "bundle");
    // Flags: the pair, the residual folder (4), the resume check (0x20) and the repair (0x80).
    // The stops of a resume check; the other seeds take the first only.
    static constexpr unsigned STOPS[] = {0, 3, 11};
    for (const unsigned extra : {0x00u, 0x04u, 0x80u, 0x84u, 0x20u, 0x24u, 0xA4u}) {
      const std::span<const unsigned> stops(STOPS, extra & 0x20 ? std::size(STOPS) : 1);
      for (const unsigned stop : stops) {
        base::Bytes seed{static_cast<std::uint8_t>(i | extra), static_cast<std::uint8_t>(stop)};
        seed.insert(seed.end(), form.begin(), form.end());
        std::ofstream(out / ("seed-" + std::to_string(written++)), std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()),
                   static_cast<std::streamsize>(seed.size()));
      }
    }
  }
  fs::remove_all(work);
  std::cout << written << " seeds in " << out.string() << "\n";
  return 0;
}
