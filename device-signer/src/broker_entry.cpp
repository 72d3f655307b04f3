/*
 * Runs one broker method under the identity lock: the lock comes first, then the keychain and the
 * backend over it, and the method reads and writes the caller's streams.
 */
#include "device-signer/src/broker_entry.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/fs.hpp"
#include "device-signer/src/broker/broker.hpp"
#include "device-signer/src/broker/key_storage.hpp"
#include "device-signer/src/common.hpp"
#include "platform/keychain.hpp"

namespace device_signer {

int run_broker(std::span<const std::string> arguments, const peer_identity::AuthorizedParent&,
               const std::optional<std::filesystem::path>& keychain_root, std::istream& input,
               std::ostream& output) {
  // One broker at a time touches the common-compute identity.
  base::UniqueFd lock =
      broker::acquire_identity_lock(platform::keychain::user_temporary_directory());
  // Declared before the keychain and the backend, so it is destroyed after them: the lock is
  // released once both are gone, on a return and on a throw alike. It refers to the descriptor,
  // which is still open then because `lock` outlives it.
  struct Held {
    base::UniqueFd& lock;
    ~Held() { broker::release_identity_lock(lock); }
  } held{lock};
  if (!keychain_root) throw std::runtime_error("the user has no keychain folder");
  platform::keychain::Keychain keychain(*keychain_root);
  const std::unique_ptr<broker::Backend> backend =
      broker::keychain_backend(INSTALLATION_TAG_PREFIX, keychain);
  broker::run_method_on_streams(arguments, *backend, input, output);
  return 0;
}

}  // namespace device_signer
