/*
 * Checks how module and runtime pull documents become pull commands, and how a staged
 * shared-layout module is verified. The module fixture builds its manifest and metadata as text,
 * independently of the verifier's own JSON building, and enters their sizes and digests in the
 * plans. A test that changes a document through the fixture must seal the plans again before
 * verifying. Tampering with the staged text alone leaves the plans as they were, which is how a
 * digest mismatch is produced.
 */
#include "vellox-razod-agent/src/documents/module_materialization/module_materialization.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/quarn_runtime/quarn_runtime.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"

namespace vellox_razod_agent::module_materialization {
namespace {

namespace fs = std::filesystem;
using resolution::testing::h;
using resolution::testing::quarn_payload;
using resolution::testing::QuarnKind;
using resolution::testing::refresh;
using state::AgentError;

const std::string DIGEST = h("module archive");

// Yields the error code of a thrown AgentFailure, or nullopt when nothing was thrown, which then
// differs from any expected code. Other exceptions escape and fail the test.
template <typename F>
std::optional<AgentError> agent_error(F&& f) {
  try {
    f();
  } catch (const state::AgentFailure& failure) {
    return failure.error();
  }
  return std::nullopt;
}

TEST(QuarnPullCommands, DocumentsBecomeCachePulls) {
  const state::PullCommand v1 =
      ModulePull{"vellox-quarn-module-pull-v1", "harbor-lantern-1", DIGEST}.command();
  EXPECT_EQ(v1.format, "vellox-razod-pull-request");
  EXPECT_EQ(v1.version, 2u);
  EXPECT_EQ(v1.source.provider, "vellox-quarn-module");
  EXPECT_EQ(v1.source.repository, "quarn/harbor-lantern-1");
  EXPECT_EQ(v1.source.requested_revision, DIGEST);
  EXPECT_FALSE(v1.source.selection);
  EXPECT_EQ(v1.mode, state::Mode::Direct);
  EXPECT_EQ(v1.target, state::Target::Cache);
  EXPECT_TRUE(module_command(v1));
  const state::PullCommand v2 =
      ModulePull{"vellox-quarn-module-pull-v2", "willow-shim-layer-a2", DIGEST}.command();
  EXPECT_EQ(v2.mode, state::Mode::Auto);
  EXPECT_TRUE(module_command(v2));

  const state::PullCommand runtime =
      quarn_runtime::RuntimePull{"vellox-quarn-runtime-pull-v1", "granite-frames-5307-kx42", DIGEST}
          .command();
  EXPECT_EQ(runtime.source.provider, "vellox-quarn-runtime");
  EXPECT_EQ(runtime.source.repository, "runtimes/granite-frames-5307-kx42");
  EXPECT_EQ(runtime.mode, state::Mode::Direct);
  EXPECT_TRUE(state::runtime_command(runtime));
  EXPECT_FALSE(module_command(runtime));
  state::PullCommand automatic = runtime;
  // A runtime pull is valid in direct mode only, whereas a v2 module pull is automatic.
  automatic.mode = state::Mode::Auto;
  EXPECT_FALSE(state::runtime_command(automatic));

  std::string upper = DIGEST;
  // One upper-case digit is enough to make the digest malformed, whatever digit stood there
  // before.
  upper[0] = 'A';
  // Each document breaks one rule: an unknown format, an unlisted family, an upper-case digit and
  // a digest that is too short.
  for (const ModulePull& pull :
       {ModulePull{"vellox-quarn-module-pull-v3", "harbor-lantern-1", DIGEST},
        ModulePull{"vellox-quarn-module-pull-v1", "other-module", DIGEST},
        ModulePull{"vellox-quarn-module-pull-v1", "harbor-lantern-1", upper},
        ModulePull{"vellox-quarn-module-pull-v1", "harbor-lantern-1", "ab"}}) {
    EXPECT_EQ(agent_error([&] { pull.command(); }), AgentError::InvalidCommand) << pull.format;
  }
  EXPECT_EQ(agent_error([&] {
              quarn_runtime::RuntimePull{"vellox-quarn-runtime-pull-v1", "granite-frames-5307-kx42",
                                         upper}
                  .command();
            }),
            AgentError::InvalidCommand);
  EXPECT_EQ(state::runtime_family("runtimes/granite-frames-5307-kx42"), "granite-frames-5307-kx42");
  EXPECT_EQ(state::runtime_family("runtimes/other"), std::nullopt);
}

// A shared-layout module whose staged manifest and metadata are the documents the verifier
// rebuilds from the origin plan, written under `dir` one file per asset ordinal.
struct SharedModule {
  origin::OriginPlan origin;
  transport::TransportPlan transport;
  std::map<std::uint64_t, std::string> staged;

  // Starts from a ready shared-module payload and replaces its manifest and metadata. The id is
  // computed before the manifest that contains it, and the plans are sealed after all the fields
  // have changed.
  SharedModule() {
    const auto payload = quarn_payload(QuarnKind::SharedModule);
    origin = payload.origin;
    transport = payload.transport;
    const origin::OriginFile& file = origin.files.front();
    // The members are written in sorted order without spaces, because the id below is a digest of
    // exactly this text.
    const std::string content = R"({"chunk_size":67108864,"entries":[{"chunks":[")" + file.sha256 +
                                R"("],"mode":384,"path":"module.zip","sha256":")" + file.sha256 +
                                R"(","size":)" + std::to_string(file.bytes) +
                                R"(,"type":"file"}],"kind":"generic","profile":"store"})";
    // The trailing newline is part of the hashed text, as in the verifier.
    const std::string id = h(R"({"content":)" + content + R"(,"relationships":{}})" + "\n");
    // Spaced and in another member order: the verifier compares values, not bytes.
    const std::string manifest =
        R"({ "version": 1, "relationships": {}, "name": ")" + origin.repository + "/" +
        origin.resolved_commit + R"(", "id": ")" + id +
        R"(", "format": "vellox-catalog-artifact", "content": )" + content + "}";
    const std::string metadata = R"({"code":"raw","raw_size":)" + std::to_string(file.bytes) +
                                 R"(,"stored_size":)" + std::to_string(file.bytes) + "}";
    set_document(0, manifest);
    set_document(1, metadata);
    // The new id has to appear in the artifact, in the manifest's asset path and in the origin
    // file alike.
    transport.artifacts[0].id = id;
    transport.artifacts[0].manifest_size = manifest.size();
    transport.assets[0].path = "manifests/" + id + ".json";
    // The verifier returns this asset's path without reading the file, so the text need not match
    // the plan's size or digest.
    staged[2] = "payload";
    origin.files[0].artifact_id = id;
    seal();
  }
  // Changes the staged text together with its size and digest in the plan, so the document still
  // passes the byte checks. The totals are stale until seal() runs.
  void set_document(std::uint64_t ordinal, const std::string& text) {
    transport.assets[ordinal].bytes = text.size();
    transport.assets[ordinal].sha256 = h(text);
    staged[ordinal] = text;
  }
  // The order matters: the sums are set first, the transport plan is refreshed over them, its
  // revision id is copied into the origin plan, and the origin plan is refreshed last.
  void seal() {
    // The object consists of its metadata and its payload, assets 1 and 2; the manifest counts
    // only in the plan's total.
    transport.objects[0].physical_size = transport.assets[1].bytes + transport.assets[2].bytes;
    transport.totals.physical_bytes = 0;
    for (const auto& asset : transport.assets) transport.totals.physical_bytes += asset.bytes;
    refresh(transport);
    origin.transport_revision_id = transport.revision_id;
    refresh(origin);
  }
  fs::path verify(const fs::path& dir) const {
    for (const auto& [ordinal, text] : staged) {
      // Opening the stream truncates an earlier file, so several modules can be verified in one
      // directory in turn.
      std::ofstream(dir / std::to_string(ordinal), std::ios::binary) << text;
    }
    return verified_shared_module_path(
        [&](const transport::TransportAsset& asset) { return dir / std::to_string(asset.ordinal); },
        origin, transport);
  }
};

TEST(SharedModuleVerification, StagedDocumentsMustEqualTheRebuiltOnes) {
  base::testing::TempDir dir;
  const SharedModule module;
  EXPECT_EQ(module.verify(dir.path()), dir.path() / "2");

  // An extra member in the manifest, with its digest in the plan: not the rebuilt document.
  SharedModule extra;
  std::string manifest = extra.staged[0];
  // Position 1 is just after the opening brace, so the result is still valid JSON. Size and digest
  // are updated with it, which leaves the comparison with the rebuilt manifest to refuse it.
  manifest.insert(1, "\"extra\":true,");
  extra.set_document(0, manifest);
  extra.transport.artifacts[0].manifest_size = manifest.size();
  extra.seal();
  EXPECT_EQ(agent_error([&] { extra.verify(dir.path()); }), AgentError::AssetVerificationFailed);

  // Staged bytes that do not hash to the plan's digest.
  SharedModule tampered;
  // Spaces of the same length pass the size check, so it is the digest that differs. The text is
  // changed directly, without set_document, to keep the plan's digest.
  tampered.staged[1] = std::string(tampered.staged[1].size(), ' ');
  EXPECT_EQ(agent_error([&] { tampered.verify(dir.path()); }), AgentError::AssetVerificationFailed);

  // Object metadata of 4097 bytes is refused before any file is read.
  SharedModule large;
  large.set_document(1, std::string(4097, ' '));
  // Sealing brings the totals into line with the larger metadata, so that its size is what remains
  // to be refused.
  large.seal();
  bool read = false;
  EXPECT_EQ(agent_error([&] {
              verified_shared_module_path(
                  [&](const transport::TransportAsset&) {
                    // Records any call, to prove that the refusal came before a staged path was
                    // even requested.
                    read = true;
                    return dir.path();
                  },
                  large.origin, large.transport);
            }),
            AgentError::InvalidResolverOutput);
  EXPECT_FALSE(read);
}

}  // namespace
}  // namespace vellox_razod_agent::module_materialization
