// The raw public model restore: a public model that arrived as one staged "store" checkpoint
// artifact of raw chunks is checked, document by document, against the transport and origin
// plans, then written back into the model's own files through origin staging's verified per-file
// restore. Nothing is written before every staged document has been checked. No state is kept
// between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent::state {
struct PullCommand;
}  // namespace vellox_razod_agent::state

namespace vellox_razod_agent::ai_public_source::raw {

inline constexpr std::size_t MAX_OBJECTS = 1023;
inline constexpr std::size_t MAX_FILES = 128;
inline constexpr std::size_t MAX_ASSETS = 2048;
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = 65536;
inline constexpr std::uint64_t MAX_CHUNK_SIZE = 4194304;
inline constexpr std::uint64_t COPY_BUFFER_BYTES = 65536;
inline constexpr std::uint64_t NATIVE_COPY_BUFFER_BYTES = 4194304;

// True while the work may go on; asked often, and before every write.
using Continuation = std::function<bool()>;

// The ordinary path: restore_raw_model_with_buffer with a 64 KiB copy buffer. Throws
// origin_transfer::OriginStagingFailure ("origin_staging_invalid", "origin_staging_unsafe_path",
// "origin_staging_integrity", "origin_staging_io", "origin_adapter_cancelled", or the per-file
// restore's own error unchanged).
void restore_raw_model(const staging::StagingStore& staged,
                       const origin_transfer::OriginStagingStore& origin_staging,
                       std::string_view download_id, const transport::TransportPlan& plan,
                       const origin::OriginPlan& origin_plan, const Continuation& keep_going);
void restore_raw_model_with_buffer(const staging::StagingStore& staged,
                                   const origin_transfer::OriginStagingStore& origin_staging,
                                   std::string_view download_id,
                                   const transport::TransportPlan& plan,
                                   const origin::OriginPlan& origin_plan,
                                   const Continuation& keep_going, std::uint64_t buffer_bytes);

// The custody-bound path, for staging areas held under native custody and a transfer running on
// admitted public-transport memory: before anything is read, the memory must bind this transfer,
// the transport store's native binding and the origin store must share one custody and one root,
// and every native verification and origin staging's permission for public work on the memory
// must pass; any failure is "origin_staging_unsafe_path". Then the restore runs with a 4 MiB copy
// buffer, going on only while `cancelled` is clear and the custody, the memory's owner and the
// origin store's verification still hold. Throws as above.
void restore_native_public_model(const staging::StagingStore& staged,
                                 const origin_transfer::OriginStagingStore& origin_staging,
                                 std::string_view download_id, const state::PullCommand& command,
                                 const transport::TransportPlan& plan,
                                 const origin::OriginPlan& origin_plan,
                                 const staging::PublicTransportMemory& memory,
                                 const std::atomic<bool>& cancelled);

// One staged document (a manifest or an object's metadata), read whole, verified and required to
// be canonical. Throws as above.
base::Json document(const staging::StagingStore& staged, std::string_view download_id,
                    const transport::TransportAsset& asset, const Continuation& keep_going);

// The canonical text; "origin_staging_invalid" when the value has none.
std::string canonical(const base::Json& value);

}  // namespace vellox_razod_agent::ai_public_source::raw
