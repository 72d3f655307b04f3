/*
 * Checks the arguments from cheapest to costliest, elects this process owner of the root, rolls
 * back through that owner and prints the receipt. Each refusal goes through one helper that writes
 * a single line and yields status 1. The owner lives until the function returns, so the lock
 * covers the printing too.
 */
#include "vellox-razod-agent/src/resources/shared_runtime_owner/rollback_command.hpp"

#include <exception>
#include <filesystem>
#include <string_view>
#include <variant>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_owner/shared_runtime_owner.hpp"

namespace vellox_razod_agent::shared_runtime_owner {
namespace {

int fail(std::FILE* err, std::string_view reason) {
  std::fprintf(err, "Vellox Zirad Arado could not start: %.*s\n", static_cast<int>(reason.size()),
               reason.data());
  std::fflush(err);
  return 1;
}

// Iterating a path does not normalise it, so "/tmp/../x" still shows its ".." part and is refused.
bool absolute_plain(const std::filesystem::path& root) {
  if (!root.is_absolute()) return false;
  for (const auto& part : root) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

std::optional<int> run_platform_state_rollback(int argc, const char* const* argv, std::FILE* out,
                                               std::FILE* err) {
  if (argc < 2 || std::string_view(argv[1]) != ROLLBACK_MODE) return std::nullopt;
  if (argc != 6 || std::string_view(argv[5]) != "--discard-post-backup-state") {
    return fail(err,
                "rollback requires root, exact current/backup SHA-256 and "
                "--discard-post-backup-state");
  }
  const std::filesystem::path root(argv[2]);
  if (!absolute_plain(root)) return fail(err, "rollback requires an absolute private shared root");
  const std::string_view current(argv[3]);
  const std::string_view backup(argv[4]);
  // A SHA-256 in hex has the same form as a token, 64 lowercase digits, so one check serves both.
  if (!valid_token(current) || !valid_token(backup)) return fail(err, "invalid rollback hash");
  std::string token;
  try {
    // 32 bytes become 64 hex digits, the length an election token must have.
    token = base::hex_encode(base::crypto::random_bytes(32));
  } catch (const std::exception&) {
    return fail(err, "rollback owner token unavailable");
  }
  auto elected = elect_shared_runtime(root, token, SHARED_RUNTIME_PROTOCOL);
  if (const auto* error = std::get_if<SharedRuntimeOwnerError>(&elected)) {
    return fail(err, display_text(*error));
  }
  auto* owner =
      std::get_if<std::shared_ptr<SharedRuntimeOwner>>(&std::get<SharedRuntimeElection>(elected));
  // Being elected a member means another process holds the lock.
  if (owner == nullptr) return fail(err, "rollback requires an offline Agent");
  // The confirmation may be passed as true because the discard flag was checked above.
  const auto rolled = (*owner)->rollback_platform_state(current, backup, true);
  if (const auto* error = std::get_if<platform_state_rollout::PlatformStateRolloutError>(&rolled)) {
    return fail(err, platform_state_rollout::display_text(*error));
  }
  const std::string line =
      base::write_json(
          std::get<platform_state_rollout::PlatformStateRollbackReceipt>(rolled).to_json()) +
      "\n";
  // The rollback is already done here, so status 1 from this branch does not mean the state is
  // unchanged.
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    return fail(err, "rollback receipt could not be written");
  }
  return 0;
}

}  // namespace vellox_razod_agent::shared_runtime_owner
