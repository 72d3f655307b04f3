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

// Sorted members, no spaces, pure ASCII: what the parent's line reader expects.
void write_line(int destination, const Json& line) {
  std::string text = base::write_json(line, {.sort_keys = true, .ascii_only = true});
  text += '\n';
  base::write_all(destination, base::as_bytes(text));
}

}  // namespace

int run_zediduradi_pack_mode(const std::string& source, const std::string& destination,
                             int output) {
  const auto report = [output](std::uint64_t completed, std::uint64_t total) {
    write_line(output, Json(JsonObject{{"completed_bytes", Json(completed)},
                                       {"total_bytes", Json(total)},
                                       {"type", "progress"}}));
  };
  const vellox::zediduradi_codec::PackResult result =
      vellox::zediduradi_codec::pack_archive(source, destination, {.progress = report});
  write_line(output, Json(JsonObject{{"result", vellox::zediduradi_codec::pack_result_json(result)},
                                     {"type", "result"}}));
  return 0;
}

}  // namespace sidecar
