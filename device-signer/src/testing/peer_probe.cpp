// Runs the broker's caller check as the signer would and prints "authorized" or "unauthorized".
#include <cstdio>

#include "device-signer/src/common.hpp"
#include "device-signer/src/peer_identity.hpp"

int main() {
  namespace peer = device_signer::peer_identity;
  try {
    (void)peer::authorize_parent(device_signer::OWN_IDENTIFIER, peer::Caller::agent);
    std::puts("authorized");
    return 0;
  } catch (const peer::Failure&) {
    std::puts("unauthorized");
    return 1;
  }
}
