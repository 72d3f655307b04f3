// Pieces the child modes share: the bounded request read, the one-write answer, and the reading of
// a request that must be canonical JSON.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox/console/worker/worker.hpp"

namespace sidecar::detail {

// Reads until `limit` bytes have arrived or the stream ended (one bounded read request).
base::Bytes read_request(int source, std::size_t limit);

// Writes `answer` whole and flushes it (a descriptor has no buffer of its own to flush).
void write_answer(int destination, base::ByteView answer);

// Parses a request the way the agent's own reader does (the last of repeated keys wins); nullopt
// when the bytes are not JSON text.
std::optional<base::Json> parse_request(std::string_view text);

// True when `value` encodes to exactly `text` in the canonical form (false when it cannot be
// encoded at all, as a NaN cannot).
bool is_canonical_encoding(const base::Json& value, std::string_view text);

// The failures a child mode turns into exit status 1 without a word: the service's own errors,
// operating-system errors and invalid values. Anything else is reported on standard error.
// The content binding file at `target`, or nullopt when it is not a regular canonical JSON object
// file of at most the binding's size limit; never fails.
std::optional<base::Json> read_content_binding_at(const std::filesystem::path& target);

// The LM Studio jobs' tools of this build (LM Studio's command line, the MLX family packer, MLX
// folder retirement), for the service's worker.
vellox::console::worker::LMStudioTools service_lmstudio_tools();

// Writes a line of the process's own output (standard error, usage, help); a failure to write
// has no one left to tell and is ignored.
void write_text(int fd, std::string_view text) noexcept;

// Runs `body` and gives its status; every failure gives 1.
int run_child_mode(const std::function<int()>& body);

}  // namespace sidecar::detail
