// Feeds arbitrary bytes to the HTTP request parser with the connection's bounds and target rules.
// The answer must be 0 (a valid request) or one of the statuses a connection refuses with, and
// the same bytes must give the same answer under tighter bounds unless a bound is what failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const int status = base::http::detail::parse_request_bytes(bytes);
  if (status != 0 && status != 400 && status != 413 && status != 431) std::abort();

  base::http::ServerOptions tight;
  tight.max_header_bytes = 256;
  tight.max_header_count = 4;
  const int bounded = base::http::detail::parse_request_bytes(bytes, tight);
  if (bounded != status && bounded != 431) std::abort();
  return 0;
}
