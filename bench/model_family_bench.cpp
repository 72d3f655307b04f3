// GGUF family analysis over one synthetic family of up to 64 members of 500 tensors each: time per
// member at 8 and at 64 members, beside loading the same members alone. Every candidate parent is
// estimated against every other member, so the analysis per member grows with the family while the
// loading per member does not; the ratios of the two sizes show how much.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "bench/smoke.hpp"
#include "vellox/creation/model_family.hpp"
#include "vellox/creation/testing/gguf_writer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vellox::model_family;

const int TENSORS = bench::sized(500, 5);
const int MEMBERS = bench::sized(64, 10);

struct Type {
  std::uint32_t id;
  std::uint64_t bytes;  // of one 32-element block
};
constexpr Type TYPES[] = {{8, 34}, {6, 22}, {7, 24}, {1, 64}, {0, 128}};  // Q8_0 Q5_0 Q5_1 F16 F32

std::vector<FamilyMember> make_family(const fs::path& folder) {
  std::vector<FamilyMember> members;
  for (int m = 0; m < MEMBERS; ++m) {
    const Type type = TYPES[m % 5];
    std::vector<vellox::testing::GgufWriterTensor> tensors;
    std::vector<base::Bytes> data;
    for (int t = 0; t < TENSORS; ++t) {
      tensors.push_back({"blk." + std::to_string(t) + ".weight", type.id, {32}, type.bytes});
      data.emplace_back(type.bytes, static_cast<std::uint8_t>(m + t));
    }
    const fs::path path = folder / ("m" + std::to_string(m) + ".gguf");
    base::testing::write_file(
        path, vellox::testing::gguf_bytes({{"general.architecture", std::string("llama")}}, tensors,
                                          data));
    members.push_back({"member-" + std::to_string(m), {path}});
  }
  return members;
}

// Best of `rounds` runs, in seconds per member.
template <class F>
double per_member(int members, int rounds, F&& run) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best / members;
}

}  // namespace

int main() {
  base::testing::TempDir dir;
  const std::vector<FamilyMember> all = make_family(dir.path());
  std::printf("%8s %16s %16s\n", "members", "analysis us/mbr", "loading us/mbr");
  double analysis[2] = {}, loading[2] = {};
  int row = 0;
  for (int count : {8, MEMBERS}) {
    const std::vector<FamilyMember> members(all.begin(), all.begin() + count);
    analysis[row] = per_member(count, bench::sized(3, 1), [&] { analyze_gguf_families(members); });
    loading[row] = per_member(count, bench::sized(3, 1), [&] {
      for (const FamilyMember& m : members)
        load_gguf_bundle(m.label, m.paths, true, DEFAULT_CHUNK_SIZE);
    });
    std::printf("%8d %16.1f %16.1f\n", count, analysis[row] * 1e6, loading[row] * 1e6);
    ++row;
  }
  std::printf("per-member ratio 64/8: analysis %.2f, loading %.2f\n", analysis[1] / analysis[0],
              loading[1] / loading[0]);
  return 0;
}
