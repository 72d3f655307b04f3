// parse_json against the plain reference reader on arbitrary bytes, under the default and the
// lenient readings: the same value or the same error. What reads must also write and read back
// to the same text, also when white space makes it large enough to be read into slabs. Seeds:
// fuzz/corpus/json.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_slab.hpp"
#include "base/testing/json_reference.hpp"

namespace {

[[noreturn]] void mismatch(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n  fast:      %s\n  reference: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::JsonReadOptions shallow;
  shallow.max_depth = 4;
  for (const base::JsonReadOptions& options :
       {base::JsonReadOptions{}, base::JsonReadOptions::lenient(), shallow}) {
    const auto [fast, reference] = base::testing::both_readings(text, options);
    if (fast != reference) mismatch("readings differ", fast, reference);
    if (!fast.starts_with("value ")) continue;
    const std::string written = fast.substr(6);
    const auto [again, unused] =
        base::testing::both_readings(written, base::JsonReadOptions::lenient());
    if (again != fast) mismatch("written text reads back differently", again, fast);
  }
  // White space after the value makes the text large enough to be read into slabs: the same
  // value, or again an error. Every eighth input length only, since the padding costs several
  // readings' time.
  if (size % 8 != 0) return 0;
  std::string padded(text);
  padded.append(base::JsonSlabFiller::SLAB_BYTES * 4, ' ');
  const auto [small, unused] = base::testing::both_readings(text, base::JsonReadOptions::lenient());
  const auto [large, unused_too] =
      base::testing::both_readings(padded, base::JsonReadOptions::lenient());
  if (small.starts_with("value ") ? large != small : large.starts_with("value ")) {
    mismatch("padded text reads differently", large, small);
  }
  return 0;
}
