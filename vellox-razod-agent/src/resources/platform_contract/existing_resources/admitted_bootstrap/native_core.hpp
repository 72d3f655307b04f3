// The native core as the agent holds it: the pool state admitted by the native foundation, and the
// gates every native-core custody passes through. The custody gate ends in refusal whatever the
// checks before it find, so no custody is ever granted from here; the checks before it still run,
// in their order, because their codes are what the pool and the custodies report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_error.hpp"
#include "vellox-razod-agent/src/resources/resource_preferences/resource_preferences.hpp"

namespace vellox_razod_agent::platform_contract::native_core {

using physical_resources::ResourceError;
using resource_preferences::CommonResourcePreferences;

// A pool-keeper error (0 to 12) as a ResourceError.
ResourceError resource_error(std::uint8_t keeper_code);
// A keeper answer in which -1 is success.
std::optional<ResourceError> signed_resource_error(std::int16_t keeper_code);

// Is the calling thread running an asynchronous runtime? The agent's runtimes mark their threads.
bool inside_async_runtime();
class AsyncRuntimeScope {  // marks the current thread while it lives
 public:
  AsyncRuntimeScope();
  ~AsyncRuntimeScope();
  AsyncRuntimeScope(const AsyncRuntimeScope&) = delete;
  AsyncRuntimeScope& operator=(const AsyncRuntimeScope&) = delete;

 private:
  bool previous_;
};

// The existing database file as the native core reopens it: a private regular file with one link,
// owned by the effective user, whose 100-byte header is SQLite's in rollback-journal form.
bool existing_sqlite_file_sound(const std::filesystem::path& path);

struct NativeCoreFacts {
  std::filesystem::path state_directory;
  std::filesystem::path existing_database_path;
  bool existing_native_projection = false;
  bool sqlite_opened = false;
  bool external_transport_constructed = false;
};

class NativeCoreBootstrap {
 public:
  struct Seams {
    // The installed control programme's origin and integrity; empty when none is installed.
    std::function<bool()> programme_origin_holds;
    std::function<bool()> own_program_holds;        // the agent's own running program
    std::function<std::uint8_t()> prelude_custody;  // 0 when the prelude's custody holds
    std::function<std::optional<std::uint8_t>()> journal_verify;  // a keeper code on failure
  };

  NativeCoreBootstrap(Seams seams, std::string current_actor_epoch,
                      std::variant<CommonResourcePreferences, std::uint8_t> preferences,
                      NativeCoreFacts facts, std::uint8_t product_class);

  bool installed_programme() const { return static_cast<bool>(seams_.programme_origin_holds); }
  std::uint8_t product_class() const { return product_class_; }

  // The custody gate: the revalidated preferences, or a refusal. It never grants.
  std::variant<CommonResourcePreferences, CommonAgentStateError> revalidate_custody_preferences()
      const;
  std::optional<CommonAgentStateError> revalidate_custody() const;
  // The owner gate.
  std::optional<ResourceError> require_owner_epoch_and_preferences(std::string_view owner_id) const;
  // May a store of this kind live at `path`?
  bool factory_path_allowed(std::uint8_t kind, const std::filesystem::path& path) const;
  std::variant<CommonResourcePreferences, CommonAgentStateError> resource_preferences() const;
  // The checks on the existing database file before it is reopened.
  std::optional<CommonAgentStateError> verify_existing_sqlite(
      const std::filesystem::path& path) const;

 private:
  bool origin_holds() const;

  Seams seams_;
  std::string current_actor_epoch_;
  std::variant<CommonResourcePreferences, std::uint8_t> preferences_;
  NativeCoreFacts facts_;
  std::uint8_t product_class_;
};

// The pool operations on the native core share one gate: an installed programme, the custody gate,
// the owner gate. None passes it in this system.
std::optional<ResourceError> backend_gate(const NativeCoreBootstrap& bootstrap,
                                          std::string_view owner_id);

// The value checks of a preferences update on the native core: code 0 when any fails.
std::optional<std::uint8_t> validate_native_preferences_update(
    const resource_preferences::CommonResourcePreferencesUpdate& update);

}  // namespace vellox_razod_agent::platform_contract::native_core
