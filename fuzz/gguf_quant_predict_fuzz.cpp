// Feeds arbitrary Q8_0 blocks, non-finite and subnormal scales included, to the predictor. Both
// routes of the Q5_0 prediction must agree and every output must have its predicted size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bytes.hpp"
#include "vellox/models/gguf_quant.hpp"

using namespace vellox::gguf_quant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t whole = size - size % Q8_0_TYPE_SIZE;
  if (whole == 0) return 0;
  const base::ByteView raw(data, whole);
  const base::Bytes q5_0 = predict_q8_0(raw, "Q5_0");
  if (q5_0 != detail::quantize_q5_0(detail::dequantize_q8_0(raw))) std::abort();
  const base::Bytes q5_1 = predict_q8_0(raw, "Q5_1");
  const auto length = static_cast<std::int64_t>(whole);
  if (static_cast<std::int64_t>(q5_0.size()) != predicted_size(length, "Q5_0")) std::abort();
  if (static_cast<std::int64_t>(q5_1.size()) != predicted_size(length, "Q5_1")) std::abort();
  return 0;
}
