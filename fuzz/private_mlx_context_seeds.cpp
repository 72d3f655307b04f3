// Writes seeds for private_mlx_context_fuzz: the valid manifest text, and every member of the
// small archive as it is, plain and with the manifest adjusted to it.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "fuzz/private_mlx_context_fixture.hpp"
#include "vellox/archive/format.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: private_mlx_context_seeds <corpus folder>\n";
    return 2;
  }
  const fs::path folder = argv[1];
  fs::create_directories(folder);
  const fs::path work = fs::temp_directory_path() / "private-mlx-context-seeds";
  fs::remove_all(work);
  const auto parts = fuzz::context_family(work);
  int count = 0;
  const auto write = [&](std::uint8_t flags, const std::string& bytes) {
    std::ofstream out(folder / ("seed-" + std::to_string(count++)), std::ios::binary);
    out.put(static_cast<char>(flags));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  write(0, vellox::format::canonical_json(parts.manifest));
  for (std::size_t i = 0; i < parts.members.size(); ++i) {
    const std::string bytes(parts.members[i].second.begin(), parts.members[i].second.end());
    write(static_cast<std::uint8_t>(i + 1), bytes);
    write(static_cast<std::uint8_t>(0x80 | (i + 1)), bytes);
  }
  fs::remove_all(work);
  std::cout << count << " seeds\n";
  return 0;
}
