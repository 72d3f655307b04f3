// Feeds one record to the restore tool's decoder and to the service's, in the input form of
// zediduradi_record_fuzz (a 2-byte little-endian length, that many bytes of record JSON, then the
// stored payload), so that its seeds serve here too. The tool reads the record through its own
// index reader, with the members a payload file frames every record by (offset, payload offset and
// size, digest) filled in where the input lacks them. The tool may refuse only with ToolError, the
// service with the errors its target allows; the tool must restore the same bytes decoding the
// record alone and beside a copy of itself (which takes the side-by-side loops); and when both
// accept, both must restore the same bytes. The two readers' checks are not the same, so one
// accepting what the other refuses is not a fault here; with INTRAMODEL_TOOL_DIFFERENCES set in
// the environment, each such input prints one line "DIFF <who accepts> <codec> | <message>" on
// standard error, for replaying a corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/compress.hpp"
#include "base/json.hpp"
#include "fuzz/input_form.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"
#include "zediduradi/src/decode.hpp"
#include "zediduradi/src/index.hpp"

namespace zc = vellox::zediduradi_codec;
namespace zt = zediduradi;

namespace {

struct Outcome {
  std::optional<zt::Bytes> bytes;
  std::string error;
};

Outcome service_decode(base::ByteView payload, const base::Json& record) {
  try {
    return {zc::decode_zediduradi_record(payload, record, zc::ZstdDecompressor()), {}};
  } catch (const vellox::errors::VelloxError& e) {
    return {std::nullopt, e.what()};
  } catch (const base::CompressionError& e) {
    return {std::nullopt, e.what()};
  } catch (const std::invalid_argument& e) {
    return {std::nullopt, e.what()};
  } catch (const std::out_of_range& e) {
    return {std::nullopt, e.what()};
  }
}

// The record as the tool's index reader reads it, or nullopt when that reader refuses it.
std::optional<zt::Record> tool_record(base::Json record, std::size_t payload_size) {
  if (record.find("offset") == nullptr) record["offset"] = 0;
  if (record.find("payload_offset") == nullptr) record["payload_offset"] = 0;
  if (record.find("payload_size") == nullptr)
    record["payload_size"] = static_cast<std::uint64_t>(payload_size);
  if (record.find("sha256") == nullptr) record["sha256"] = std::string(64, '0');
  std::string text;
  try {
    text = zc::compact_json_bytes(record);
  } catch (const std::exception&) {
    return std::nullopt;  // not a document that any writer of a payload file could write
  }
  const std::string manifest =
      R"({"block_size":65536,"format":"vellox-intramodel-experiment","records":[)" + text +
      R"(],"source":{"bytes":1,"container":"c","name":"n","sha256":"0"},"version":1,)"
      R"("zstd_level":1})";
  try {
    zt::Manifest parsed = zt::parse_manifest(manifest);
    if (parsed.records.size() != 1) std::abort();
    return std::move(parsed.records.front());
  } catch (const zt::ToolError&) {
    return std::nullopt;
  }
}

Outcome tool_decode(const zt::Record& record, zt::View payload) {
  try {
    return {zt::decode_zediduradi_record(record, payload), {}};
  } catch (const zt::ToolError& e) {
    return {std::nullopt, e.what()};
  }
}

void expect_same(const Outcome& alone, const zt::RecordOutcome& together) {
  if (alone.bytes.has_value() == together.error.has_value()) std::abort();
  if (alone.bytes ? *alone.bytes != together.bytes : alone.error != *together.error) std::abort();
}

void report(const char* who, std::string_view codec, const std::string& message) {
  static const bool wanted = std::getenv("INTRAMODEL_TOOL_DIFFERENCES") != nullptr;
  if (wanted)
    std::fprintf(stderr, "DIFF %s %.*s | %s\n", who, static_cast<int>(codec.size()), codec.data(),
                 message.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<fuzz::RecordInput> input = fuzz::read_record_input(data, size);
  if (!input) return 0;
  const base::Json& record = input->record;
  const base::ByteView payload = input->payload;
  const Outcome service = service_decode(payload, record);
  const std::optional<zt::Record> parsed = tool_record(record, payload.size());
  if (!parsed) {
    if (service.bytes) report("service", "-", "the tool's index reader refuses the record");
    return 0;
  }
  const Outcome tool = tool_decode(*parsed, payload);
  const zt::Record* const pair[] = {&*parsed, &*parsed};
  const zt::View payloads[] = {payload, payload};
  const std::vector<zt::RecordOutcome> together = zt::decode_zediduradi_records(pair, payloads);
  if (together.size() != 2) std::abort();
  expect_same(tool, together[0]);
  expect_same(tool, together[1]);
  if (tool.bytes && service.bytes) {
    if (*tool.bytes != *service.bytes) std::abort();
  } else if (tool.bytes) {
    report("tool", parsed->codec, service.error);
  } else if (service.bytes && service.bytes->size() == parsed->size) {
    // The service leaves the size to its caller; a record it restores to another size the tool
    // refuses by design.
    report("service", parsed->codec, tool.error);
  }
  return 0;
}
