// Stands in for run_broker until the broker's library provides it (then this file goes): broker
// mode refuses every request, so the program still answers in its one failure form.
#include <stdexcept>

#include "device-signer/src/broker_entry.hpp"

namespace device_signer {

int run_broker(std::span<const std::string>, const peer_identity::AuthorizedParent&, std::istream&,
               std::ostream&) {
  throw std::runtime_error("the common-compute key broker is not part of this build");
}

}  // namespace device_signer
