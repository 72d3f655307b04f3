// Feeds several records at once to the intramodel decoder, whose entropy streams then share one
// loop, and checks every outcome against the same record decoded alone and decoded with a mark (as
// the restore's workers decode a large record): the same bytes, or the same error. An input is a
// count byte (1 + its value modulo 8 records at most), then for each record a 2-byte little-endian
// length, that many bytes of record JSON, a 3-byte little-endian length and that many bytes of
// stored payload; the records end where the input does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/json.hpp"
#include "fuzz/input_form.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

namespace zc = vellox::zediduradi_codec;

using fuzz::describe;

namespace {

constexpr std::size_t MAX_RECORDS = 8;

// The mark of a decoder that no one follows: it only lends the buffer.
class PlainMark final : public zc::OutputMark {
 public:
  std::uint8_t* buffer(std::size_t size) override {
    buffer_.resize(size);
    return buffer_.data();
  }
  void reached(std::size_t bytes) noexcept override {
    if (bytes > buffer_.size()) std::abort();
  }
  zc::Bytes take() override { return std::move(buffer_); }

 private:
  zc::Bytes buffer_;
};

zc::DecodeOutcome alone(base::ByteView payload, const base::Json& record, zc::OutputMark* mark) {
  zc::DecodeOutcome outcome;
  try {
    outcome.bytes = zc::decode_zediduradi_record(payload, record, zc::ZstdDecompressor(), mark);
  } catch (...) {
    outcome.error = std::current_exception();
  }
  return outcome;
}

void expect_same(const zc::DecodeOutcome& a, const zc::DecodeOutcome& b) {
  if (static_cast<bool>(a.error) != static_cast<bool>(b.error)) std::abort();
  if (a.error) {
    if (describe(a.error) != describe(b.error)) std::abort();
  } else if (a.bytes != b.bytes) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t wanted = 1 + data[0] % MAX_RECORDS;
  std::size_t at = 1;
  std::vector<base::Json> records;
  std::vector<base::ByteView> payloads;
  while (records.size() < wanted && size - at >= 2) {
    const std::size_t length = data[at] | (std::size_t{data[at + 1]} << 8);
    at += 2;
    if (size - at < length) break;
    base::Json record;
    try {
      record = base::parse_json(std::string_view(reinterpret_cast<const char*>(data + at), length));
    } catch (const base::JsonParseError&) {
      return 0;
    }
    at += length;
    if (!record.is_object() || size - at < 3) break;
    const std::size_t stored =
        data[at] | (std::size_t{data[at + 1]} << 8) | (std::size_t{data[at + 2]} << 16);
    at += 3;
    if (size - at < stored) break;
    records.push_back(std::move(record));
    payloads.emplace_back(data + at, stored);
    at += stored;
  }
  if (records.empty()) return 0;
  std::vector<const base::Json*> pointers;
  for (const base::Json& record : records) pointers.push_back(&record);
  const std::vector<zc::DecodeOutcome> together =
      zc::decode_zediduradi_records(payloads, pointers, zc::ZstdDecompressor());
  if (together.size() != records.size()) std::abort();
  for (std::size_t i = 0; i < records.size(); ++i) {
    expect_same(together[i], alone(payloads[i], records[i], nullptr));
    PlainMark mark;
    expect_same(together[i], alone(payloads[i], records[i], &mark));
  }
  return 0;
}
