// The origin staging store as the model store reads it while it prepares a model.
#pragma once

#include <filesystem>
#include <string_view>

#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/program/background/background.hpp"

namespace vellox_razod_agent::background {

class OriginStagingFiles final : public model_store::VerifiedOriginFiles {
 public:
  explicit OriginStagingFiles(const origin_transfer::OriginStagingStore& staging)
      : staging_(&staging) {}
  std::filesystem::path verified_path(std::string_view download_id,
                                      const origin::OriginFile& file) const override;
  void discard_session(std::string_view download_id) const override;

 private:
  const origin_transfer::OriginStagingStore* staging_;
};

}  // namespace vellox_razod_agent::background
