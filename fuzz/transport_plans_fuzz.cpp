// Feeds transport plans and origin plans to their exact readers. The first byte chooses: even, the
// bytes are a transport plan for parse_transport_plan; odd, an origin plan for parse_origin_plan
// against the tests' sample transport plan. Only PlanDocumentFailure may come out; an accepted
// plan is exactly its canonical bytes, validates, and reads again to the same plan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/network_samples.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"

namespace {

namespace tp = vellox_razod_agent::transport;
namespace og = vellox_razod_agent::origin;
namespace samples = fuzz::network_samples;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] % 2 == 0) {
      const tp::TransportPlan plan = tp::parse_transport_plan(bytes);
      check(plan.canonical_bytes() == bytes);
      plan.validate();
      check(plan.computed_revision_id() == plan.revision_id);
      check(tp::parse_transport_plan(plan.canonical_bytes()) == plan);
    } else {
      const og::OriginPlan plan = og::parse_origin_plan(bytes, samples::transport_plan());
      check(plan.canonical_bytes() == bytes);
      plan.validate_against(samples::transport_plan());
      check(og::parse_origin_plan(plan.canonical_bytes(), samples::transport_plan()) == plan);
    }
  } catch (const tp::PlanDocumentFailure&) {
  }
  return 0;
}
