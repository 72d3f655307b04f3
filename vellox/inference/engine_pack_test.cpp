/*
 * Exercises engine packs against a real folder holding a fake worker program, from opening through
 * a started client to the refusals. The fixture makes a new pack for each test, and tests then
 * damage the folder, the manifest or the pretended host and compare the exact refusal text. Steps
 * within the refusal test build on each other, so the folder and host are put back where a later
 * step needs them.
 */
#include "vellox/inference/engine_pack.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/inference/testing/worker_fixture.hpp"

namespace vellox::inference::engine_pack {
namespace {

using base::Json;
namespace fs = std::filesystem;

// Catches the pack's own error type only, so a refusal raised as some other exception fails the
// test instead of passing as text.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const EnginePackError& error) {
    return error.what();
  }
  return "<accepted>";
}

// The parent is resolved first because open() refuses a root reached through links, and temporary
// folders are often behind one, as on macOS. Members are initialized in declaration order: the
// folder, its resolved path, then the pack inside it.
class EnginePackTest : public ::testing::Test {
 protected:
  EnginePackTest()
      : parent_(base::real_path_strict(dir_.path())),
        pack_(testing::TestEnginePack::create(parent_, testing::fake_worker_program())) {}
  // The host override is global to the process, so it is cleared even when an assertion ends a
  // test early.
  ~EnginePackTest() override { set_host_identity_for_testing(std::nullopt); }

  base::testing::TempDir dir_;
  fs::path parent_;
  testing::TestEnginePack pack_;
};

TEST_F(EnginePackTest, ACertifiedPackYieldsAClientThatStartsItsVerifiedWorker) {
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("PATH", "/usr/bin", 1);
  const CertifiedEnginePack pack = CertifiedEnginePack::open(pack_.root, pack_.manifest);
  const worker_client::WorkerSpec spec = pack.worker_spec();
  EXPECT_EQ(spec.command,
            std::vector<std::string>{(pack_.root / "bin" / "vellox-worker").string()});
  // The digest in the spec is that of the whole manifest, not of the worker file.
  EXPECT_EQ(spec.engine_pack_sha256, EnginePackManifestV0::from_dict(pack_.manifest).sha256());
  EXPECT_EQ(spec.environment.at("LANG"), "C.UTF-8");
  // PATH was set above, so its absence shows that the environment is filtered and not that the
  // variable was unset.
  EXPECT_FALSE(spec.environment.contains("PATH"));
  EXPECT_FALSE(spec.environment.contains("VELLOX_PHYSICAL_GPU_ID"));
  EXPECT_EQ(spec.startup_timeout_seconds, 5.0);
  EXPECT_EQ(spec.cwd, pack_.root);
  // A cpu pack takes no device binding.
  EXPECT_THROW(pack.worker_factory("metal-registry:00000000000000a1"),
               worker_client::WorkerUnavailableError);
  const std::unique_ptr<worker_client::WorkerClient> client = pack.worker_factory();
  // The started worker reports a digest, which must be the one the manifest records.
  EXPECT_EQ(client->start().at("worker_sha256"), pack_.manifest.at("worker").at("sha256"));
  client->close();
}

TEST_F(EnginePackTest, OpeningRefusesAnUnsafeRootAnotherHostAndChangedFiles) {
  base::testing::make_symlink(pack_.root, parent_ / "linked");
  base::testing::make_dir(parent_ / "real");
  base::testing::make_symlink(parent_ / "real", parent_ / "via");
  EXPECT_EQ(refusal([&] { CertifiedEnginePack::open(parent_ / "linked", pack_.manifest); }),
            "engine-pack root is missing or unsafe");
  EXPECT_EQ(refusal([&] { CertifiedEnginePack::open(parent_ / "missing", pack_.manifest); }),
            "engine-pack root is missing or unsafe");
  // This path leads to the very folder that opens without trouble elsewhere; only the ".." in its
  // text makes it differ from the resolved path.
  EXPECT_EQ(refusal([&] {
              CertifiedEnginePack::open(parent_ / "real" / ".." / "inference-engine-v0",
                                        pack_.manifest);
            }),
            "engine-pack root must not traverse symbolic links");
  // Moves the pack so that the root itself is a plain folder and just its parent "via" is a link,
  // then moves it back for the steps below.
  fs::rename(pack_.root, parent_ / "real" / "pack");
  EXPECT_EQ(refusal([&] { CertifiedEnginePack::open(parent_ / "via" / "pack", pack_.manifest); }),
            "engine-pack root must not traverse symbolic links");
  fs::rename(parent_ / "real" / "pack", pack_.root);

  set_host_identity_for_testing(HostIdentity{"darwin", "arm64"});
  EXPECT_EQ(refusal([&] { CertifiedEnginePack::open(pack_.root, pack_.manifest); }),
            "engine pack does not target this host");
  Json cuda = pack_.manifest;
  cuda["platform"] = Json("linux");
  cuda["architecture"] = Json("arm64");
  cuda["backend_class"] = Json("cuda");
  // The pretended host matches the altered manifest, so the host check passes and the backend rule
  // is what refuses.
  set_host_identity_for_testing(HostIdentity{"linux", "arm64"});
  EXPECT_EQ(refusal([&] { CertifiedEnginePack::open(pack_.root, cuda); }),
            "CUDA engine packs require Windows/Linux x64");
  set_host_identity_for_testing(std::nullopt);

  const CertifiedEnginePack pack = CertifiedEnginePack::open(pack_.root, pack_.manifest);
  const fs::path worker = pack_.root / "bin" / "vellox-worker";
  // Changes the mode but not the content: the digest still matches, and the executable check at
  // the end is reached.
  ASSERT_EQ(::chmod(worker.c_str(), 0644), 0);
  EXPECT_EQ(refusal([&] { pack.revalidate(); }), "engine-pack worker is not executable");
  ASSERT_EQ(::chmod(worker.c_str(), 0755), 0);
  {
    // One more byte is enough to change the digest. The mode was restored first, so the digest is
    // the only fault.
    std::ofstream append(worker, std::ios::app);
    append << "x";
  }
  // Every new worker checks again; the pack stays refused until the file is restored.
  EXPECT_EQ(refusal([&] { pack.worker_factory(); }), "engine-pack file digest changed");
  fs::remove(worker);
  EXPECT_EQ(refusal([&] { pack.revalidate(); }), "engine-pack file is missing");
  // The link's target exists, so resolving succeeds and the refusal is "unsafe", not "missing".
  base::testing::make_symlink(testing::fake_worker_program(), worker);
  EXPECT_EQ(refusal([&] { pack.revalidate(); }), "engine-pack file is unsafe");
}

// Each case makes one change to a valid manifest. The 33 copies of the worker also repeat a path,
// yet the size is reported, since the bound of 32 is checked first; a single copy then shows the
// repeat.
TEST_F(EnginePackTest, TheManifestIsReadStrictly) {
  const struct {
    std::function<void(Json&)> change;
    const char* message;
  } cases[] = {
      {[](Json& m) { m.as_object().erase("libraries"); },
       "EnginePackManifest v0 keys do not match the engine-pack contract"},
      {[](Json& m) { m["version"] = Json(false); },
       "engine pack does not bind the reviewed source contract"},
      {[](Json& m) { m["upstream_revision"] = Json(std::string(40, '0')); },
       "engine pack does not bind the reviewed source contract"},
      {[](Json& m) { m["libraries"] = Json(base::JsonArray(33, m.at("worker"))); },
       "engine-pack libraries must be a bounded list"},
      {[](Json& m) { m["libraries"] = Json(base::JsonArray{m.at("worker")}); },
       "engine pack repeats a packaged file path"},
      {[](Json& m) { m["worker"]["path"] = Json("bin/./vellox-worker"); },
       "worker.path is not a canonical relative path"},
      {[](Json& m) { m["worker"]["path"] = Json("/bin/sh"); },
       "worker.path is not a canonical relative path"},
      {[](Json& m) { m["worker"]["sha256"] = Json(std::string(64, 'F')); },
       "worker.sha256 must be a lowercase SHA-256 digest"},
      {[](Json& m) { m["backend_class"] = Json("vulkan"); },
       "backend is not supported by engine-pack v0"},
      {[](Json& m) { m["platform"] = Json("Linux"); },
       "platform is not supported by engine-pack v0"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that changes do not add up.
    Json manifest = pack_.manifest;
    c.change(manifest);
    EXPECT_EQ(refusal([&] { EnginePackManifestV0::from_dict(manifest); }), c.message);
  }
  const EnginePackManifestV0 manifest = EnginePackManifestV0::from_dict(pack_.manifest);
  // Writing back what was read must give the same document, which is why the digest can be taken
  // from the parsed manifest.
  EXPECT_EQ(manifest.to_dict(), pack_.manifest);
  EXPECT_EQ(manifest.sha256(), format::sha256_bytes(format::canonical_json(pack_.manifest)));
}

}  // namespace
}  // namespace vellox::inference::engine_pack
