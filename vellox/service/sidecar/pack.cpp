// The intramodel pack child mode: the service packs a model file in a process of its own and reads
// progress and the result from it, one JSON line at a time.
#include <unistd.h>

#include <string>

#include "base/fs.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"
#include "vellox/service/sidecar/sidecar.hpp"

namespace sidecar {
namespace {

using base::Json;
using base::JsonObject;

Json counts(const std::map<std::string, std::uint64_t>& values) {
  JsonObject object;
  for (const auto& [name, value] : values) object.insert_or_assign(name, Json(value));
  return Json(std::move(object));
}

// Sorted members, no spaces, pure ASCII: what the parent's line reader expects.
void write_line(int destination, const Json& line) {
  std::string text = base::write_json(line, {.sort_keys = true, .ascii_only = true});
  text += '\n';
  base::write_all(destination, base::as_bytes(text));
}

}  // namespace

Json pack_result_json(const vellox::zediduradi_codec::PackResult& result) {
  return Json(JsonObject{{"archive", result.archive},
                         {"archive_bytes", Json(result.archive_bytes)},
                         {"archive_sha256", result.archive_sha256},
                         {"codec_counts", counts(result.codec_counts)},
                         {"codec_raw_bytes", counts(result.codec_raw_bytes)},
                         {"codec_stored_bytes", counts(result.codec_stored_bytes)},
                         {"encoding_workers", Json(result.encoding_workers)},
                         {"index_bytes", Json(result.index_bytes)},
                         {"pack_seconds", Json(result.pack_seconds)},
                         {"payload_bytes", Json(result.payload_bytes)},
                         {"raw_bytes", Json(result.raw_bytes)},
                         {"saving_fraction", Json(result.saving_fraction)},
                         {"source_sha256", result.source_sha256}});
}

int run_zediduradi_pack_mode(const std::string& source, const std::string& destination,
                             int output) {
  const auto report = [output](std::uint64_t completed, std::uint64_t total) {
    write_line(output, Json(JsonObject{{"completed_bytes", Json(completed)},
                                       {"total_bytes", Json(total)},
                                       {"type", "progress"}}));
  };
  const vellox::zediduradi_codec::PackResult result =
      vellox::zediduradi_codec::pack_archive(source, destination, {.progress = report});
  write_line(output, Json(JsonObject{{"result", pack_result_json(result)}, {"type", "result"}}));
  return 0;
}

}  // namespace sidecar
