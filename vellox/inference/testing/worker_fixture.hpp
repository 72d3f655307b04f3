// The stand-in certified worker and an engine pack around it, for the tests and benchmarks of the
// worker client, the supervisor and the service start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/engine_pack.hpp"
#include "vellox/inference/worker_client.hpp"

namespace vellox::inference::testing {

#ifdef VELLOX_FAKE_WORKER
inline std::filesystem::path fake_worker_program() { return VELLOX_FAKE_WORKER; }
#endif

// A launch of the fake itself, behaviour given by `config`, with short limits.
inline worker_client::WorkerSpec fake_worker_spec(const std::filesystem::path& program,
                                                  const base::Json& config = base::Json::object()) {
  worker_client::WorkerSpec spec;
  spec.command = {program.string()};
  spec.worker_sha256 = base::sha256_file(program, base::Links::Refuse);
  spec.engine_pack_sha256 = std::string(64, 'b');
  spec.upstream_revision = std::string(engine_pack::LLAMA_UPSTREAM_REVISION);
  spec.adapter_version = std::string(engine_pack::ADAPTER_VERSION);
  spec.environment = {{"VELLOX_WORKER_SHA256", spec.worker_sha256},
                      {"FAKE_WORKER_CONFIG", base::write_json(config)}};
  spec.expected_backend_class = "cpu";
  spec.startup_timeout_seconds = 5.0;
  spec.shutdown_grace_seconds = 0.5;
  return spec;
}

// "<parent>/inference-engine-v0": the fake as "bin/vellox-worker" and its manifest for this host.
// The fake reads its behaviour from "fake-worker.json" in the pack, written by set_behaviour.
struct TestEnginePack {
  std::filesystem::path root;
  base::Json manifest;

  static TestEnginePack create(const std::filesystem::path& parent,
                               const std::filesystem::path& program) {
    TestEnginePack pack;
    pack.root = parent / "inference-engine-v0";
    base::testing::make_dir(pack.root);
    base::testing::make_dir(pack.root / "bin");
    std::filesystem::copy_file(program, pack.root / "bin" / "vellox-worker");
    const engine_pack::HostIdentity host = engine_pack::host_identity();
    engine_pack::EnginePackManifestV0 manifest;
    manifest.platform = host.platform;
    manifest.architecture = host.architecture;
    manifest.backend_class = "cpu";
    manifest.worker = {"bin/vellox-worker",
                       base::sha256_file(pack.root / "bin" / "vellox-worker", base::Links::Refuse)};
    pack.manifest = manifest.to_dict();
    base::testing::write_file(pack.root / "engine-pack.json",
                              format::canonical_json(pack.manifest));
    return pack;
  }

  void set_behaviour(const base::Json& config) const {
    base::testing::write_file(root / "fake-worker.json", base::write_json(config));
  }
};

}  // namespace vellox::inference::testing
