// The seam between the signer's entry and its common-compute key broker.
//
// The entry calls run_broker when the first argument begins with "common-compute-", after it has
// authorized its parent as the network agent (peer_identity::authorize_parent) and before it has
// read any input; a refused parent never gets here. run_broker does the rest of a broker run:
// takes the identity lock, opens the keychain backend over the keychain at `keychain_root` (the
// one the desktop verbs use; none fails the run), runs the one method named by the arguments, and
// releases the lock on every path.
//
// Contract: `arguments` are all the process's arguments after the program path (the method
// first); `input` and `output` are the process's standard input and output. On success it has
// written its whole answer to `output` and returns 0. On any failure it throws (any exception)
// having written nothing to `output`; the entry then writes the one rejection line to standard
// error and exits with status 1. It never writes to standard error itself.
#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "device-signer/src/peer_identity.hpp"

namespace device_signer {

int run_broker(std::span<const std::string> arguments,
               const peer_identity::AuthorizedParent& caller,
               const std::optional<std::filesystem::path>& keychain_root, std::istream& input,
               std::ostream& output);

}  // namespace device_signer
