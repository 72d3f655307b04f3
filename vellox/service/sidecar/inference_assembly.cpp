// Inference at start-up. With an agent client: the network-native shape, in which tasks run on
// the shared network through the agent. Otherwise the local shape: capsules from the network model
// root and LM Studio's models root, the certified engine pack beside the service, the job store
// beside the console database.
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "vellox/console/razod/native.hpp"
#include "vellox/inference/capsules.hpp"
#include "vellox/inference/common_models.hpp"
#include "vellox/inference/common_selection.hpp"
#include "vellox/inference/engine_pack.hpp"
#include "vellox/inference/selection_consumer.hpp"
#include "vellox/inference/supervisor.hpp"
#include "vellox/network/network_model_archive.hpp"
#include "vellox/service/sidecar/sidecar.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
namespace inference = vellox::inference;
using inference::supervisor::CapsuleMap;
using inference::supervisor::VelloxRuntimeSupervisor;

// The pack's worker factory, or none for a pack that is absent or cannot be certified.
inference::supervisor::WorkerFactory engine_pack_factory(const fs::path& runtime_root) {
  const fs::path folder = runtime_root / "inference-engine-v0";
  const fs::path manifest = folder / "engine-pack.json";
  // Every refusal ends in an empty factory, so a bad pack does not stop start-up. Exceptions of
  // types not caught below still leave this function and build_inference_supervisor.
  try {
    const std::optional<base::FileStatus> status = base::lstat_path(manifest);
    // lstat does not follow links, so a linked manifest is turned away here along with folders and
    // devices. The open below refuses links as well, which covers a path changed in between.
    if (!status || status->is_symlink() || !status->is_regular()) return {};
    base::ReadableFile file = base::open_read_only(manifest, base::Links::Refuse);
    const std::optional<base::Bytes> bytes =
        base::read_fd_bounded(file.fd.get(), inference::engine_pack::MAX_MANIFEST_BYTES);
    // No value means the manifest exceeds the limit; an empty one is refused before parsing.
    if (!bytes || bytes->empty()) return {};
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!base::is_valid_utf8(text)) return {};
    auto pack = std::make_shared<const inference::engine_pack::CertifiedEnginePack>(
        inference::engine_pack::CertifiedEnginePack::open(folder,
                                                          parse_engine_pack_manifest(text)));
    // The returned function shares ownership of the opened pack, which therefore lives as long as
    // any copy of the function does.
    return [pack] { return pack->worker_factory(); };
  } catch (const std::invalid_argument&) {  // the pack's refusals, a repeated key
  } catch (const std::system_error&) {
  } catch (const base::JsonParseError&) {
  }
  return {};
}

// The models the agent materialized, with LM Studio's laid over them: a capsule id present in
// both keeps the LM Studio registration.
CapsuleMap discover_capsules(inference::common_models::CommonModelCapsuleDiscovery& network) {
  // Outside the try blocks, so a failure of the network discovery reaches the caller, while a
  // failure on LM Studio's side merely leaves its models out.
  std::map<std::string, inference::capsules::RegisteredTextCapsule> registrations = network();
  // Captures by reference, so each return gives the map as it is at that moment: network models
  // alone on the early exits, both sets at the end.
  const auto listed = [&registrations] {
    return CapsuleMap(registrations.begin(), registrations.end());
  };
  fs::path root;
  try {
    root = vellox::lmstudio::default_models_root();
  } catch (const std::runtime_error&) {
    return listed();
  }
  try {
    const std::optional<base::FileStatus> status = base::lstat_path(root);
    if (!status || status->is_symlink() || !status->is_directory()) return listed();
    for (auto& [capsule_id, registration] :
         inference::capsules::TextCapsuleRegistry::from_lmstudio(root).registrations()) {
      // A plain insert would keep the network's entry for a shared id.
      registrations.insert_or_assign(capsule_id, std::move(registration));
    }
  } catch (const std::system_error&) {
  } catch (const std::invalid_argument&) {
  }
  return listed();
}

// Passes the two stop steps on to the supervisor and shares its ownership, so the supervisor stays
// alive until this handle is released.
class SupervisorStop final : public RuntimeSupervisorStop {
 public:
  explicit SupervisorStop(std::shared_ptr<VelloxRuntimeSupervisor> supervisor)
      : supervisor_(std::move(supervisor)) {}
  void stop_admission() override { supervisor_->stop_admission(); }
  void close() override { supervisor_->close(); }

 private:
  std::shared_ptr<VelloxRuntimeSupervisor> supervisor_;
};

}  // namespace

// The agent gives the network shape only without a selection source; when both are passed, the
// local shape is built and the agent is not used.
std::shared_ptr<VelloxRuntimeSupervisor> build_inference_supervisor(
    const fs::path& database_path, const std::optional<fs::path>& runtime_root,
    const inference::selection_consumer::SelectionSource& selection_source,
    std::shared_ptr<vellox::console::razod::RazodAgentClient> razod_client) {
  // Both shapes use the same store: for state/console.db it is state/inference/runtime-v0.db.
  const fs::path store = database_path.parent_path() / "inference" / "runtime-v0.db";
  if (razod_client && !selection_source) {
    // One agent object serves as both the resolver's source and the client.
    auto agent = std::make_shared<vellox::console::razod::RazodNativeAgent>(razod_client);
    return std::make_shared<VelloxRuntimeSupervisor>(inference::supervisor::SupervisorOptions{
        .database = inference::database::InferenceDatabase(store),
        .native_resolver =
            std::make_shared<inference::common_selection::CommonNativeTaskResolver>(agent),
        .native_client = agent});
  }
  // Links in the executable's path are resolved first, so a service started through a link still
  // looks beside the real file.
  const fs::path root =
      runtime_root ? *runtime_root
                   : base::real_path_strict(base::process::current_executable()).parent_path();
  inference::supervisor::WorkerFactory factory = engine_pack_factory(root);
  auto network = std::make_shared<inference::common_models::CommonModelCapsuleDiscovery>(
      vellox::network_model_archive::network_model_root(database_path));
  // Runs once below for the first set of capsules and is also handed to the supervisor for later
  // refreshes. Holding the discovery object by shared pointer keeps it alive after this function
  // returns.
  auto discovery = [network] { return discover_capsules(*network); };
  inference::supervisor::SupervisorOptions options{
      .database = inference::database::InferenceDatabase(store),
      .capsules = discovery(),
      .worker_factory = std::move(factory),
      .capsule_discovery = discovery};
  // Without a source the resolver stays unset, and a task request is refused as unavailable while
  // requests that name a model still work.
  if (selection_source) {
    options.automatic_resolver =
        inference::selection_consumer::LocalTaskInferenceResolver(selection_source);
  }
  return std::make_shared<VelloxRuntimeSupervisor>(std::move(options));
}

std::shared_ptr<RuntimeSupervisorStop> supervisor_stop(
    std::shared_ptr<VelloxRuntimeSupervisor> supervisor) {
  return std::make_shared<SupervisorStop>(std::move(supervisor));
}

}  // namespace sidecar
