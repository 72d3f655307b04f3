// The device signer's common-compute key broker: one method per process for the network agent.
//
//   common-compute-identity --installation-id ID   the public side of the device's keys
//   common-compute-sign                            sign an accepted document read from input
//   common-compute-x25519-shared-secret --peer-public-key KEY
//
// Every answer is one line of canonical JSON; every failure, of any kind, is the one line
// REJECTION_LINE on the error stream and exit status 1, with nothing on the output stream. Private
// keys never leave the key store; messages, signatures, secrets and encoded answers held by the
// broker are wiped once used, on success and on failure.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "device-signer/src/broker/key_storage.hpp"
#include "device-signer/src/common.hpp"

namespace device_signer::broker {

inline constexpr std::size_t MAX_INPUT_CHUNK = 16384;

// The program's broker mode once its caller is authorized and the identity lock is held:
// `arguments` are the command line after the program path (the method first). Runs the method
// with `backend`, writes the answer to `out` or REJECTION_LINE to `err`, and returns the exit
// status (0 or 1). Never throws.
int run(std::span<const std::string> arguments, std::istream& in, std::ostream& out,
        std::ostream& err, Backend& backend);

// The same method run without the failure line: reads input through `read_input` (given a byte
// bound) only for the sign method, writes the whole answer once through `write_output` after
// everything has succeeded, and throws on every failure (CommonComputeBrokerError, the key store's
// failures, base::JsonParseError for a message part that is not JSON, output errors).
void run_method(std::span<const std::string> arguments, Backend& backend,
                const std::function<base::Bytes(std::size_t maximum_bytes)>& read_input,
                const std::function<void(base::ByteView)>& write_output);

// run_method over the process's streams: the sign method's message read from `in`, the answer
// written to `out` once and flushed. Throws as run_method does, and std::runtime_error when `out`
// fails.
void run_method_on_streams(std::span<const std::string> arguments, Backend& backend,
                           std::istream& in, std::ostream& out);

// All of `in`, at most `maximum_bytes`, read in chunks of at most MAX_INPUT_CHUNK. Throws
// CommonComputeBrokerError(invalid_arguments) for a bound below 1, empty input or input over the
// bound (after reading at most one chunk beyond it), std::runtime_error when the stream fails.
base::Bytes read_standard_input(std::istream& in, std::size_t maximum_bytes);

// ECDSA P-256 over SHA-256 of `message` by the key store: r then s, 32 bytes each. Throws
// CommonComputeBrokerError(signature_failed).
base::Bytes sign_raw(const platform::keychain::Key& key, base::ByteView message);

}  // namespace device_signer::broker
