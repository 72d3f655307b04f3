// What several fuzz targets and their seed makers share: parts of their input forms, the one way a
// target stops on a broken property, and an error told as its kind and text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace fuzz {

// Ends the run on a broken property, so that libFuzzer keeps the input as a crash.
inline void check(bool property) {
  if (!property) std::abort();
}

// A 3-byte little-endian length, as the archive targets frame their parts.
inline std::size_t length3(const std::uint8_t* data) {
  return data[0] | (std::size_t{data[1]} << 8) | (std::size_t{data[2]} << 16);
}
inline void put3(base::Bytes& out, std::size_t value) {
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// One part of such a form: its 3-byte length, then its bytes.
inline void put_part(base::Bytes& out, base::ByteView part) {
  put3(out, part.size());
  out.insert(out.end(), part.begin(), part.end());
}

// The keys of a manifest's table `table` (an object of the top-level object) in document order;
// none for a text that is not a manifest with such a table.
inline std::vector<std::string> table_keys(std::string_view text, std::string_view table) {
  std::vector<std::string> keys;
  try {
    const base::Json manifest = base::parse_json(text);
    const base::Json* entries = manifest.is_object() ? manifest.find(table) : nullptr;
    if (entries == nullptr || !entries->is_object()) return keys;
    for (const base::JsonMember& entry : entries->as_object()) keys.emplace_back(entry.key);
  } catch (const base::JsonParseError&) {
  }
  return keys;
}

// An error as its kind and text, which targets compare between outcomes and print.
inline std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "not a std::exception";
  }
}

// One intramodel record as the record targets take it: a 2-byte little-endian length, that many
// bytes of the record's JSON object, then its stored payload. Nothing for an input of another
// form, which a target passes over.
struct RecordInput {
  base::Json record;
  base::ByteView payload;
};
inline std::optional<RecordInput> read_record_input(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  const std::size_t length = data[0] | (std::size_t{data[1]} << 8);
  if (size - 2 < length) return std::nullopt;
  RecordInput input;
  try {
    input.record =
        base::parse_json(std::string_view(reinterpret_cast<const char*>(data + 2), length));
  } catch (const base::JsonParseError&) {
    return std::nullopt;
  }
  if (!input.record.is_object()) return std::nullopt;
  input.payload = base::ByteView(data + 2 + length, size - 2 - length);
  return input;
}

}  // namespace fuzz
