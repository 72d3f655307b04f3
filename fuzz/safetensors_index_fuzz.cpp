// Feeds arbitrary JSON to the check of stored SafeTensors tensor indexes. An object with "index",
// "entry" and "chunks" members supplies all three arguments; anything else is checked as the index
// against a small fixed entry and chunk table. Only FormatError may come out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox/errors.hpp"
#include "vellox/safetensors.hpp"

namespace {

using base::Json;

const Json& fixed_entry() {
  static const Json entry =
      base::parse_json(R"({"size": 520, "chunks": [")" + std::string(64, 'a') + R"(", ")" +
                       std::string(64, 'b') + R"(", ")" + std::string(64, 'c') + R"("]})");
  return entry;
}

const Json& fixed_chunks() {
  static const Json chunks = base::parse_json(
      R"({")" + std::string(64, 'a') + R"(": {"raw_size": 250}, ")" + std::string(64, 'b') +
      R"(": {"raw_size": 230}, ")" + std::string(64, 'c') + R"(": {"raw_size": 40}})");
  return chunks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json document;
  try {
    document = base::parse_json(
        std::string_view(reinterpret_cast<const char*>(data), size),
        {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins, .max_bytes = 1 << 20});
  } catch (const base::JsonParseError&) {
    return 0;
  }
  const Json* index = document.find("index");
  const Json* entry = document.find("entry");
  const Json* chunks = document.find("chunks");
  const bool whole = index != nullptr && entry != nullptr && chunks != nullptr;
  try {
    vellox::safetensors::validate_tensor_index(whole ? *index : document,
                                               whole ? *entry : fixed_entry(),
                                               whole ? *chunks : fixed_chunks());
  } catch (const vellox::errors::FormatError&) {
  }
  return 0;
}
