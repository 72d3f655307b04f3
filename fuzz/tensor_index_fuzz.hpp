// The shared body of the stored tensor index fuzz targets: arbitrary JSON goes to a validator. An
// object with "index", "entry" and "chunks" members supplies all three arguments; anything else is
// checked as the index against a fixed entry of three chunks. Only FormatError may come out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox/archive/errors.hpp"

namespace fuzz {

using TensorIndexValidator = void (*)(const base::Json& index, const base::Json& entry,
                                      const base::Json& chunks);

inline int check_tensor_index(const std::uint8_t* data, std::size_t size,
                              TensorIndexValidator validate,
                              const std::array<std::uint64_t, 3>& raw_sizes) {
  static const std::array<std::string, 3> digests = {std::string(64, 'a'), std::string(64, 'b'),
                                                     std::string(64, 'c')};
  base::Json document;
  try {
    document = base::parse_json(
        std::string_view(reinterpret_cast<const char*>(data), size),
        {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins, .max_bytes = 1 << 20});
  } catch (const base::JsonParseError&) {
    return 0;
  }
  base::JsonObject fixed_chunks;
  base::JsonArray entry_chunks;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    fixed_chunks.insert_or_assign(digests[i], base::JsonObject{{"raw_size", raw_sizes[i]}});
    entry_chunks.emplace_back(digests[i]);
    total += raw_sizes[i];
  }
  const base::Json fixed_entry =
      base::JsonObject{{"size", total}, {"chunks", base::Json(std::move(entry_chunks))}};
  const base::Json chunks_value(std::move(fixed_chunks));
  const base::Json* index = document.find("index");
  const base::Json* entry = document.find("entry");
  const base::Json* chunks = document.find("chunks");
  const bool whole = index != nullptr && entry != nullptr && chunks != nullptr;
  try {
    validate(whole ? *index : document, whole ? *entry : fixed_entry,
             whole ? *chunks : chunks_value);
  } catch (const vellox::errors::FormatError&) {
  }
  return 0;
}

}  // namespace fuzz
