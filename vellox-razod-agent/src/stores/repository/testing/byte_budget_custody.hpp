// A repository custody over a fixed byte budget, for the native reads: no pool of this build grants
// the real one. Its gate, the documents' permission and every grant can be withdrawn at any time,
// and it records what was asked of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vellox-razod-agent/src/stores/repository/native_custody.hpp"

namespace vellox_razod_agent::repository::testing {

class ByteBudgetRepositoryCustody final : public RepositoryCustody {
 public:
  struct State {
    std::mutex mutex;
    std::uint64_t budget = 0;
    std::uint64_t reserved = 0;
    bool gate = true;        // revalidate and before_open
    bool documents = true;   // documents_permitted
    bool withdrawn = false;  // every grant refused from now on
    std::optional<bool> installed = false;
    std::vector<std::pair<std::string, std::uint64_t>> document_asks;  // (id, bytes)
    std::vector<std::uint64_t> control_asks;
  };

  // Runs `body` on the state under its mutex.
  template <class F>
  auto locked(F&& body) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return body(*state_);
  }

  ByteBudgetRepositoryCustody(std::filesystem::path path, std::uint64_t budget)
      : path_(std::move(path)), state_(std::make_shared<State>()) {
    state_->budget = budget;
  }
  const std::shared_ptr<State>& state() const { return state_; }

  const std::filesystem::path& repository_path() const override { return path_; }
  bool revalidate_repository() const override {
    return locked([](State& s) { return s.gate; });
  }
  bool before_open_repository(const std::filesystem::path&) const override {
    return revalidate_repository();
  }
  std::optional<bool> installed_programme() const override {
    return locked([](State& s) { return s.installed; });
  }
  bool configure_connection(base::sqlite::Connection&) const override { return true; }
  bool documents_permitted() const override {
    return locked([](State& s) { return s.gate && s.documents; });
  }
  std::shared_ptr<const RepositoryMemoryGrant> document_memory(std::string_view id,
                                                               std::uint64_t bytes) const override {
    locked([&](State& s) {
      s.document_asks.emplace_back(std::string(id), bytes);
      return 0;
    });
    return grant(bytes);
  }
  std::shared_ptr<const RepositoryMemoryGrant> control_memory(std::uint64_t bytes) const override {
    locked([&](State& s) {
      s.control_asks.push_back(bytes);
      return 0;
    });
    return grant(bytes);
  }
  std::shared_ptr<common_compute_resources::core_control::NativeCoreControlCustody>
  control_custody() const override {
    return nullptr;  // the owner's control custody comes only from a native pool
  }

 private:
  class Grant final : public RepositoryMemoryGrant {
   public:
    Grant(std::shared_ptr<State> state, std::uint64_t bytes)
        : state_(std::move(state)), bytes_(bytes) {}
    ~Grant() override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->reserved -= bytes_;
    }
    std::uint64_t bytes() const override { return bytes_; }
    bool currently_permitted() const override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      return !state_->withdrawn;
    }

   private:
    std::shared_ptr<State> state_;
    std::uint64_t bytes_;
  };

  std::shared_ptr<const RepositoryMemoryGrant> grant(std::uint64_t bytes) const {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->withdrawn || !state_->gate || bytes > state_->budget - state_->reserved) {
        return nullptr;
      }
      state_->reserved += bytes;
    }
    return std::make_shared<Grant>(state_, bytes);
  }

  std::filesystem::path path_;
  std::shared_ptr<State> state_;
};

}  // namespace vellox_razod_agent::repository::testing
