// Engine packs: a folder holding the inference worker and its libraries, described by the manifest
// "engine-pack.json" that binds them by relative path and SHA-256 to one platform, architecture,
// backend class, protocol version, adapter and reviewed engine source. A certified pack is one
// whose folder, host and every file digest were found sound; it yields worker clients, and checks
// its files again for each.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/inference/contracts.hpp"
#include "vellox/inference/worker_client.hpp"

namespace vellox::inference::engine_pack {

// Fixed by the build: the worker adapter and the reviewed upstream engine source every pack must
// name. The test pack and the authority documents are built from the same values.
inline constexpr std::string_view ADAPTER_VERSION = "vellox-worker-llama-v0.1";
inline constexpr std::string_view LLAMA_UPSTREAM_REVISION =
    "3f1ae2e32cde00c39b96be6d01c2997c29bae555";
inline constexpr std::string_view LLAMA_SOURCE_ARCHIVE_SHA256 =
    "8b0ba3b5a4e9b3c1b6e57cf4e6a5b0d4f6d2cbd6e39e8ac3c5c3f1f3b5a6e2d1";
inline constexpr std::size_t MAX_MANIFEST_BYTES = 65536;

class EnginePackError : public contracts::InferenceContractError {
 public:
  using contracts::InferenceContractError::InferenceContractError;
};

struct EnginePackFileV0 {
  std::string relative_path;
  std::string sha256;

  static EnginePackFileV0 from_dict(const base::Json& payload, const std::string& label);
  base::Json to_dict() const;
  friend bool operator==(const EnginePackFileV0&, const EnginePackFileV0&) = default;
};

struct EnginePackManifestV0 {
  std::string platform;
  std::string architecture;
  std::string backend_class;
  EnginePackFileV0 worker;
  std::vector<EnginePackFileV0> libraries;

  static EnginePackManifestV0 from_dict(const base::Json& payload);
  base::Json to_dict() const;
  // SHA-256 of the canonical JSON of to_dict(): the manifest's identity.
  std::string sha256() const;
  friend bool operator==(const EnginePackManifestV0&, const EnginePackManifestV0&) = default;
};

// The host as packs name it: "darwin", "linux" or "windows"; "arm64" or "x86_64" (aarch64 and
// amd64 mapped). Tests may stand in another host.
struct HostIdentity {
  std::string platform;
  std::string architecture;
};
HostIdentity host_identity();
void set_host_identity_for_testing(std::optional<HostIdentity> host);

class CertifiedEnginePack {
 public:
  // Checks the folder, the manifest, the host and every packaged file; EnginePackError otherwise.
  static CertifiedEnginePack open(const std::filesystem::path& root,
                                  const base::Json& manifest_payload);

  const std::filesystem::path& root() const noexcept { return root_; }
  const EnginePackManifestV0& manifest() const noexcept { return manifest_; }
  std::filesystem::path worker_path() const;

  // Every packaged file still present, regular, inside the root and of its digest, and the worker
  // executable; EnginePackError otherwise.
  void revalidate() const;
  worker_client::WorkerSpec worker_spec(
      const std::optional<std::string>& physical_gpu_id = std::nullopt) const;
  // A new client, not started.
  std::unique_ptr<worker_client::WorkerClient> worker_factory(
      const std::optional<std::string>& physical_gpu_id = std::nullopt) const;

 private:
  CertifiedEnginePack(std::filesystem::path root, EnginePackManifestV0 manifest)
      : root_(std::move(root)), manifest_(std::move(manifest)) {}
  std::filesystem::path root_;
  EnginePackManifestV0 manifest_;
};

}  // namespace vellox::inference::engine_pack
