// What only the broker's own files and tests share: the generic moves of one item into the shared
// group and the transport-secret rules, over operations that tests can replace.
#pragma once

#include <functional>
#include <optional>

#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "device-signer/src/broker/key_storage.hpp"

namespace device_signer::broker::detail {

// Four operations on one kind of item: read the shared copy, read the private copy, the identity
// of a copy's bytes, and move the private copy into the shared group (throws on failure).
struct MigrationOperations {
  std::function<std::optional<base::Bytes>()> read_shared;
  std::function<std::optional<base::Bytes>()> read_private;
  std::function<base::Sha256Digest(const base::Bytes&)> identity;
  std::function<void()> move;
};

// The item as stored in the shared group after moving a lone private copy there; nullopt when
// there is none. Throws GroupMigrationFailure(conflict) when the copies differ, (unavailable) when
// a move reported success but left no shared copy, and the move's own error when it failed and no
// shared copy exists.
std::optional<base::Bytes> resolve(const MigrationOperations& operations);

// The transport key read through `read`, or generated and stored through `add` (true when it added
// the item, false when one existed) when missing and `allow_create`. Every buffer that held a
// private value is wiped on every path.
TransportKey secret_store_transport(bool allow_create,
                                    const std::function<std::optional<base::Bytes>()>& read,
                                    const std::function<bool(base::ByteView)>& add);

}  // namespace device_signer::broker::detail
