// Feeds the peer API's small documents to their one reader. The first byte chooses the probe
// request, the probe answer or the health answer. A reader answers or refuses (nothing comes out
// of it); what it accepts is exactly the canonical document of what it read, which reads again to
// the same document, and what it refuses is no canonical document of its kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_documents.hpp"

namespace {

namespace ph = vellox_razod_agent::peer_http;

void check(bool condition) {
  if (!condition) std::abort();
}

// The refused text, read as JSON and taken by the kind's lenient reader, must not be that value's
// canonical document: the exact reader would then have refused its own writing.
template <class Document>
void refused(std::string_view bytes) {
  std::optional<Document> document;
  try {
    document = Document::read(base::parse_json(bytes));
  } catch (const std::exception&) {
    return;
  }
  if (!document) return;
  const std::optional<std::string> canonical = ph::canonical_document(*document);
  check(!canonical || *canonical != bytes);
}

template <class Document, class Parse>
void exact(std::string_view bytes, Parse parse) {
  const std::optional<Document> document = parse(bytes);
  if (!document) return refused<Document>(bytes);
  const std::optional<std::string> canonical = ph::canonical_document(*document);
  check(canonical && *canonical == bytes && bytes.size() <= ph::MAX_PEER_DOCUMENT_BYTES);
  check(parse(*canonical) == document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      exact<ph::ProbeRequest>(bytes, ph::parse_probe_request);
      break;
    case 1:
      exact<ph::ProbeResponse>(bytes, ph::parse_probe_response);
      break;
    default:
      exact<ph::HealthResponse>(bytes, ph::parse_health_response);
      break;
  }
  return 0;
}
