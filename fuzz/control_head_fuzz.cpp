// Feeds request heads to the local control API's head parser (parse_head), as the server hands
// it the bytes before the blank line. A head it accepts has a method, a target, the version
// "HTTP/1.1" or "HTTP/1.0", the path of the target before any "?", field names in lower case
// without white space and values without white space around them; written out again from those
// parts it parses to the same head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vellox-razod-agent/src/control/ipc/ipc.hpp"

namespace {

namespace ipc = vellox_razod_agent::ipc;

void check(bool condition) {
  if (!condition) std::abort();
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ipc::RequestHead head;
  if (!ipc::parse_head(text, head)) return 0;
  check(!head.method.empty() && !head.target.empty());
  check(head.version == "HTTP/1.1" || head.version == "HTTP/1.0");
  const std::size_t query = head.target.find('?');
  check(head.has_query == (query != std::string::npos));
  check(head.path == head.target.substr(0, query));
  std::string again = head.method + " " + head.target + " " + head.version;
  for (const auto& [name, value] : head.headers) {
    check(!name.empty() && name.find_first_of(" \t:") == std::string::npos);
    for (const char c : name) check(c < 'A' || c > 'Z');
    check(value.empty() || (!blank(value.front()) && !blank(value.back())));
    again += "\r\n" + name + ": " + value;
  }
  ipc::RequestHead reparsed;
  check(ipc::parse_head(again, reparsed));
  check(reparsed.method == head.method && reparsed.target == head.target &&
        reparsed.path == head.path && reparsed.has_query == head.has_query &&
        reparsed.version == head.version && reparsed.headers == head.headers);
  return 0;
}
