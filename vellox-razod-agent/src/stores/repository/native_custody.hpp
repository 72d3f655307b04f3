// What the repository asks of the native core's factory custody it is opened under. The factory
// custody of the resource owner implements it, so the repository depends only on this header and
// the owner may open the repository; the checks themselves (and their codes) are the owner's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/sqlite.hpp"

namespace vellox_razod_agent::common_compute_resources::core_control {
class NativeCoreControlCustody;
}  // namespace vellox_razod_agent::common_compute_resources::core_control

namespace vellox_razod_agent::repository {

// Memory granted on the owner's account; held while the repository lives and asked again at every
// use.
class RepositoryMemoryGrant {
 public:
  virtual ~RepositoryMemoryGrant() = default;
  virtual std::uint64_t bytes() const = 0;
  virtual bool currently_permitted() const = 0;
};

class RepositoryCustody {
 public:
  virtual ~RepositoryCustody() = default;

  // The store path the custody was retained for.
  virtual const std::filesystem::path& repository_path() const = 0;
  // The custody's gate for the state repository.
  virtual bool revalidate_repository() const = 0;
  // Called before the database file is opened, and again once it is.
  virtual bool before_open_repository(const std::filesystem::path& path) const = 0;
  // Whether the owner runs the installed programme; none when it cannot answer.
  virtual std::optional<bool> installed_programme() const = 0;
  // The owner's standard set-up of a store connection.
  virtual bool configure_connection(base::sqlite::Connection& connection) const = 0;
  // Whether reading documents may go on at all.
  virtual bool documents_permitted() const = 0;
  // `bytes` more memory for the documents of download `id`; null when refused.
  virtual std::shared_ptr<const RepositoryMemoryGrant> document_memory(
      std::string_view id, std::uint64_t bytes) const = 0;
  // The control reservation from the owner's metadata memory; null when refused.
  virtual std::shared_ptr<const RepositoryMemoryGrant> control_memory(
      std::uint64_t bytes) const = 0;
  // The owner's control custody when the native authority is selected; null for none or a
  // refusal.
  virtual std::shared_ptr<common_compute_resources::core_control::NativeCoreControlCustody>
  control_custody() const = 0;
};

}  // namespace vellox_razod_agent::repository
