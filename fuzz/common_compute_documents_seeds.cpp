// Writes seeds of the common compute documents target into a folder: one valid document of each
// reader, prefixed by the byte that picks it (see the target).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "vellox-razod-agent/src/documents/common_compute_runtime/testing/documents.hpp"

namespace ccr = vellox_razod_agent::common_compute_runtime;
namespace docs = ccr::testing;

// Builds the three job specs first and derives later documents from them: the assignments from the
// inference and batch specs, the partition from the dub spec. Each document goes through
// canonical_json, because the target's generic and partition readers compare what they accept with
// its canonical text.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: common_compute_documents_seeds <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const auto write = [&](const std::string& name, char selector, const std::string& document) {
    // The selector has to stay a char so that it goes out as one raw byte. Streamed as an int, 0
    // would become the digit '0', byte 48, and the target's 48 % 5 = 3 would pick the assignment
    // reader.
    std::ofstream(folder / name, std::ios::binary) << selector << document;
  };
  const base::Json inference = docs::spec_json(docs::Job::Inference);
  const base::Json batch = docs::spec_json(docs::Job::QuarnBatch);
  const base::Json dub = docs::spec_json(docs::Job::OriginalDub);
  write("generic", 0, ccr::canonical_json(docs::original_binding_json(0, 2, 5)));
  write("spec_inference", 1, ccr::canonical_json(inference));
  write("spec_batch", 1, ccr::canonical_json(batch));
  write("spec_original", 2, ccr::canonical_json(dub));
  write("assignment_inference", 3, ccr::canonical_json(docs::assignment_json(inference)));
  write("assignment_batch", 3, ccr::canonical_json(docs::assignment_json(batch)));
  write("partition", 4, ccr::canonical_json(docs::partition_json(dub)));
  return 0;
}
