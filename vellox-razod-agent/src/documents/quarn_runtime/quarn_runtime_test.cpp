/*
 * Pins the written and read forms of the Quarn pull and receipt documents, and the rules that
 * admit a plan as a runtime or as a module. The document tests parse small JSON texts and gather
 * compact output in a Collect sink for comparison. The origin tests start from sample payloads
 * that are accepted, change one property on a copy and check the verdict, so a failure points at
 * that property.
 */
#include "vellox-razod-agent/src/documents/quarn_runtime/quarn_runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vellox-razod-agent/src/documents/module_materialization/module_materialization.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"

namespace vellox_razod_agent::quarn_runtime {
namespace {

using module_materialization::ModulePull;
using origin::legacy_module_transport;
using origin::MAX_RUNTIME_ARCHIVE_BYTES;
using origin::module_origin;
using origin::runtime_origin;
using resolution::testing::quarn_payload;
using resolution::testing::QuarnKind;

// Appends instead of replacing, so a writer may deliver its text in several pieces; use a fresh
// instance for each document.
class Collect : public state::CompactSink {
 public:
  void write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

TEST(QuarnPullDocuments, ReadOnlyTheirShape) {
  const base::Json good = base::parse_json(
      R"({"format":"vellox-quarn-runtime-pull-v1","family":"granite-frames-5307-kx42","artifact_sha256":"ab"})");
  const std::optional<RuntimePull> pull = RuntimePull::read(good);
  // ASSERT stops the test here when the read fails, because the lines below dereference the
  // optional.
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->family, "granite-frames-5307-kx42");
  // The positional form reads too; the control API's canonical check refuses it later.
  EXPECT_EQ(RuntimePull::read(base::parse_json(R"(["f","g","h"])")), (RuntimePull{"f", "g", "h"}));
  // In turn: one member too many, a number where a string belongs, a missing member, and an array
  // one element short. The module pull has the same three members, so it must refuse the same
  // texts.
  for (const char* text : {
           R"({"format":"f","family":"g","artifact_sha256":"h","mode":"direct"})",
           R"({"format":"f","family":7,"artifact_sha256":"h"})",
           R"({"format":"f","family":"g"})",
           R"(["f","g"])",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(RuntimePull::read(base::parse_json(text)));
    EXPECT_FALSE(ModulePull::read(base::parse_json(text)));
  }
  // A format outside the two accepted ones still reads: only the command is refused.
  EXPECT_TRUE(
      ModulePull::read(base::parse_json(R"({"format":"v9","family":"g","artifact_sha256":"h"})")));

  Collect counted;
  pull->write_compact(counted);
  // The compact text has to equal the plain JSON writer's output, since a size check on it would
  // otherwise measure a different document.
  EXPECT_EQ(counted.text, base::write_json(pull->to_json()));
  EXPECT_TRUE(counted.text.starts_with("{\"format\":"));
}

TEST(QuarnPullDocuments, ReceiptsWriteFormatFirstAndPathLast) {
  MaterializedQuarnRuntime runtime{.download_id = std::string(32, 'a'),
                                   .family = "granite-frames-5307-kx42",
                                   .artifact_sha256 = std::string(64, 'b'),
                                   .artifact_bytes = 1000,
                                   .runtime_catalog_sha256 = std::string(64, 'c'),
                                   .origin_plan_id = std::string(64, 'd'),
                                   .path = "/var/x/runtime.zip"};
  Collect runtime_text;
  runtime.write_compact(runtime_text);
  // Member order is part of what is tested: to_json assigns format first and path last, and the
  // compact text keeps that order.
  EXPECT_TRUE(runtime_text.text.starts_with(
      "{\"format\":\"vellox-quarn-runtime-materialization-v1\",\"download_id\":"));
  EXPECT_TRUE(runtime_text.text.ends_with(",\"path\":\"/var/x/runtime.zip\"}"));

  module_materialization::MaterializedQuarnModule module{
      .download_id = std::string(32, 'a'),
      .family = "harbor-lantern-1",
      .artifact_sha256 = std::string(64, 'b'),
      .artifact_bytes = 5,
      .module_manifest_sha256 = std::string(64, 'c'),
      .origin_plan_id = std::string(64, 'd'),
      .path = "/m/module.zip"};
  Collect module_text;
  module.write_compact(module_text);
  // Compared in full, so a renamed, reordered or added member of the module receipt fails here.
  EXPECT_EQ(module_text.text,
            "{\"format\":\"vellox-quarn-module-materialization-v1\",\"download_id\":\"" +
                std::string(32, 'a') + "\",\"family\":\"harbor-lantern-1\",\"artifact_sha256\":\"" +
                std::string(64, 'b') + "\",\"artifact_bytes\":5,\"module_manifest_sha256\":\"" +
                std::string(64, 'c') + "\",\"origin_plan_id\":\"" + std::string(64, 'd') +
                "\",\"path\":\"/m/module.zip\"}");
  // The control API sends the sorted canonical form of the same value.
  EXPECT_TRUE(transport::canonical_json(module.to_json()).starts_with("{\"artifact_bytes\":5,"));
}

TEST(QuarnOrigins, RuntimeAndModuleShapes) {
  const auto runtime = quarn_payload(QuarnKind::Runtime);
  const auto legacy = quarn_payload(QuarnKind::LegacyModule);
  const auto shared = quarn_payload(QuarnKind::SharedModule);
  EXPECT_TRUE(runtime_origin(runtime.origin, runtime.transport));
  // The two rules must not overlap: a module payload is no runtime, and further down a runtime
  // payload is no module.
  EXPECT_FALSE(runtime_origin(legacy.origin, legacy.transport));
  EXPECT_TRUE(module_origin(legacy.origin, legacy.transport));
  EXPECT_TRUE(module_origin(shared.origin, shared.transport));
  EXPECT_FALSE(module_origin(runtime.origin, runtime.transport));

  struct Case {
    const char* name;
    std::function<void(origin::OriginPlan&)> edit;
    bool accepted;
  };
  // The size limit is inclusive, so the limit itself passes and one byte more is refused. The
  // remaining edits leave the size alone and break one other rule each.
  for (const Case& c : std::vector<Case>{
           {"an archive of 536,870,912 bytes",
            [](origin::OriginPlan& p) { p.files[0].bytes = MAX_RUNTIME_ARCHIVE_BYTES; }, true},
           {"an archive of 536,870,913 bytes",
            [](origin::OriginPlan& p) { p.files[0].bytes = MAX_RUNTIME_ARCHIVE_BYTES + 1; }, false},
           {"another family", [](origin::OriginPlan& p) { p.repository = "runtimes/other"; },
            false},
           {"a Xet id",
            [](origin::OriginPlan& p) { p.files[0].xet_file_id = std::string(64, 'e'); }, false},
           {"another file name", [](origin::OriginPlan& p) { p.files[0].path = "r.zip"; }, false},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one edit from leaking into the next.
    origin::OriginPlan plan = runtime.origin;
    c.edit(plan);
    // The transport plan stays unedited, so the verdict depends on the origin edit alone.
    EXPECT_EQ(runtime_origin(plan, runtime.transport), c.accepted);
  }
  origin::OriginPlan empty_module = legacy.origin;
  // Zero bytes is refused although the rest of the plan is still the accepted legacy one.
  empty_module.files[0].bytes = 0;
  EXPECT_FALSE(module_origin(empty_module, legacy.transport));
  origin::OriginPlan unlisted = legacy.origin;
  unlisted.repository = "quarn/other-module";
  EXPECT_FALSE(module_origin(unlisted, legacy.transport));

  // The legacy layout: one artifact whose id is the digest, no object, one asset.
  const std::string& commit = legacy.origin.resolved_commit;
  EXPECT_TRUE(legacy_module_transport(commit, legacy.transport));
  EXPECT_FALSE(legacy_module_transport(commit, shared.transport));  // one object
  transport::TransportPlan two_assets = legacy.transport;
  // A copy of the existing asset keeps the entry itself well formed, so the count is what gets
  // refused.
  two_assets.assets.push_back(two_assets.assets[0]);
  EXPECT_FALSE(legacy_module_transport(commit, two_assets));
  transport::TransportPlan no_artifacts = legacy.transport;
  // An empty artifact list must give false rather than a read of a first element that is not
  // there.
  no_artifacts.artifacts.clear();
  EXPECT_FALSE(legacy_module_transport(commit, no_artifacts));
}

}  // namespace
}  // namespace vellox_razod_agent::quarn_runtime
