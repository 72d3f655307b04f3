/*
 * Exercises the public transfer from its construction to its last permission check, against a real
 * state machine, a SQLite repository and staging directories on disk. The fixture activates a
 * resource owner, admits memory for one small two-file model, and brings a download of that model
 * to Downloading before a test body starts. Tests then build a transfer through
 * with_public_transfer and run it with a peer that serves the assets from memory. The custody's
 * on_revalidate hook is their way into a running restore: it lets them look at the registry,
 * signal a cancel or withdraw the permission midway.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/models/common_compute_resources/testing/job_memory.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"
#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/program/background/testing/fixture.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/testing/staging_custody.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent::background {
namespace {

namespace fs = std::filesystem;
using origin_transfer::OriginAdapterError;
using origin_transfer::OriginAdapterFailure;
using state::DownloadStatus;

// Gives the error of an OriginAdapterFailure, or an empty value when the call returns normally.
// Exceptions of other types are not caught and fail the test, so a wrong type cannot pass for a
// missing error.
template <class F>
std::optional<OriginAdapterError> adapter_error_of(F&& call) {
  try {
    call();
  } catch (const OriginAdapterFailure& failure) {
    return failure.error();
  }
  return std::nullopt;
}

template <class F>
std::optional<AgentError> agent_error_of(F&& call) {
  try {
    call();
  } catch (const AgentFailure& failure) {
    return failure.error();
  }
  return std::nullopt;
}

// The members describe one consistent setup: memory_, resolved_ and both stores belong to command_
// and model_. A test that varies one of them, such as the command, should expect the checks that
// bind them together to refuse.
class NativePublicTest : public ::testing::Test {
 protected:
  using Custody = origin_transfer::testing::SwitchableStagingCustody;

  // The order matters: the owner comes first because the job, the memory and the custody are made
  // from it, and the stores come last because they need the custody's binding and the admitted
  // memory.
  void SetUp() override {
    fs::create_directories(dir_.path() / "owner");
    // The staging root must exist before root() is called, since fs::canonical throws for a
    // missing path.
    fs::create_directories(root_path());
    common_compute_resources::ActivationFailure failure;
    owned_ = common_compute_resources::activate_common_state(
        dir_.path() / "owner", common_compute_resources::testing::fixed_seams(), nullptr,
        std::nullopt, failure);
    // A fatal assertion, because the lines below dereference owned_.
    ASSERT_TRUE(owned_);
    job_ = common_compute_resources::core_background::JobMemoryUnderTest::make(
        owned_->owner, command_, false, std::make_shared<std::atomic<bool>>(true),
        std::make_shared<std::atomic<bool>>(false));
    memory_ = origin_transfer::testing::public_memory(owned_->owner, command_, model_.transport,
                                                      model_.origin);
    // adapter_ hands this memory out when asked for an admission. An AdmittingAdapter left without
    // it stands for a job that admits nothing.
    adapter_->memory = memory_.memory;

    state::Agent machine = state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(0),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(dir_.path() / "state" / "agent-state.db",
                                                         std::nullopt));
    // The download goes through the same steps as in the worker: enqueued, resolution begun,
    // resolution accepted. The envelope is built from the command and plans that the tests use
    // later, so the resolved pull matches them.
    id_ = machine.enqueue_download_inner(command_, "key").record.id;
    machine.begin_resolution(id_);
    machine.accept_owned_resolution_bytes(
        id_, {.bytes = testing::public_model_envelope(command_, model_.transport, model_.origin)
                           .canonical_bytes()});
    // On failure the message shows the error recorded for the download, if there is one.
    ASSERT_EQ(machine.download(id_).status, DownloadStatus::Downloading)
        << (machine.download(id_).error ? state::json_text(*machine.download(id_).error) : "");
    // Must be read before the machine is moved into agent_ on the next line; from then on the
    // state is reached through agent_->with.
    resolved_ = machine.resolved_pull(id_);
    agent_ = std::make_shared<Poisonable<state::Agent>>(std::move(machine));

    custody_ = std::make_shared<Custody>(owned_->owner, std::vector<fs::path>{root()});
    // Binding, custody and both stores use the same canonical root, and the two stores share this
    // one binding.
    binding_ = origin_transfer::NativeOriginStaging::create(custody_, root());
    origin_ = std::make_unique<origin_transfer::OriginStagingStore>(
        origin_transfer::OriginStagingStore::open_native(binding_));
    staging_ = std::make_unique<staging::StagingStore>(
        staging::StagingStore::open_native(root(), binding_, memory_.memory));
  }

  fs::path root_path() const { return dir_.path() / "staging-root"; }
  fs::path root() const { return fs::canonical(root_path()); }
  std::shared_ptr<const peer_ticket::PeerTicketKeyring> keyring() const {
    return std::make_shared<const peer_ticket::PeerTicketKeyring>(
        state::testing::test_keyring().peer_ticket_keyring());
  }
  // Varies the adapter, the keyring and the command, and keeps plan, resolved pull and job fixed.
  // The second adapter slot stays empty, so HTTP is the one origin adapter in these tests.
  NativeTransferSet transfer_set(std::shared_ptr<origin_transfer::OriginAdapter> http,
                                 std::shared_ptr<const peer_ticket::PeerTicketKeyring> keys,
                                 const state::PullCommand& command) {
    return with_public_transfer({std::move(http), {}}, keys, command, model_.transport,
                                model_.origin, resolved_, *job_);
  }
  // Makes a fresh source on each call, holding all the model's assets under the plan's revision,
  // so one peer is enough to complete the rounds.
  std::shared_ptr<source::Source> peer() {
    return std::make_shared<testing::MemorySource>(
        "peer-a", state::SourceClass::Peer, model_.transport.revision_id, model_.asset_bytes);
  }
  TransportOutcome execute(const NativePublicTransfer& transfer) {
    return native_public::execute(agent_, transfer, {peer()}, *staging_, *origin_, registry_, id_,
                                  settings_);
  }
  // Where a restored file ends up: the staging root, the download id, "origin", the artifact id
  // and the file's own path. The tests use it to see whether a file was put in place.
  fs::path final_path(const origin::OriginFile& file) const {
    return root() / id_ / "origin" / file.artifact_id / file.path;
  }
  DownloadStatus status() {
    return agent_->with([&](state::Agent& machine) { return machine.download(id_).status; });
  }

  base::testing::TempDir dir_;
  state::PullCommand command_ = state::PullCommand::huggingface(
      "acme/model-a", "main", state::Mode::Auto, state::Target::Model);
  // The second file is five bytes longer than one CHUNK, so it cannot fit in a single chunk of
  // that size.
  model_store::testing::CatalogModel model_ = model_store::testing::catalog_model(
      {{"config.json", "{\"a\":1}"},
       {"weights.bin", model_store::testing::pattern(model_store::testing::CHUNK + 5, 3)}});
  std::optional<common_compute_resources::ActivatedCommonState> owned_;
  std::shared_ptr<JobMemory> job_;
  origin_transfer::testing::PublicMemory memory_;
  std::shared_ptr<testing::AdmittingAdapter> adapter_ =
      std::make_shared<testing::AdmittingAdapter>();
  std::string id_;
  state::ResolvedPull resolved_;
  SharedAgent agent_;
  SharedRegistry registry_ = std::make_shared<Registry>();
  std::shared_ptr<Custody> custody_;
  std::shared_ptr<const origin_transfer::NativeOriginStaging> binding_;
  std::unique_ptr<origin_transfer::OriginStagingStore> origin_;
  std::unique_ptr<staging::StagingStore> staging_;
  TransferSettings settings_;
};

// Three factories that are not native must all refuse: one with the inherited
// create_native_transfer, and the Hugging Face factory without and with a keyring. The last shows
// that a keyring alone does not open this path.
TEST_F(NativePublicTest, OnlyANativeFactoryFillsTheThirdSlot) {
  struct OrdinaryOnly final : OriginAdapterFactory {
    OriginAdapterSet create(const origin::OriginPlan&) override { return {}; }
  } base;
  HuggingFaceOriginAdapterFactory hub(huggingface_http::OriginSettings{});
  HuggingFaceOriginAdapterFactory keyed(huggingface_http::OriginSettings{});
  keyed.set_peer_ticket_keyring(keyring());
  // The list type is spelled out because the three pointers have different types, from which a
  // plain braced list could not deduce one.
  for (OriginAdapterFactory* factory :
       std::initializer_list<OriginAdapterFactory*>{&base, &hub, &keyed}) {
    EXPECT_EQ(adapter_error_of([&] {
                factory->create_native_transfer(command_, model_.transport, model_.origin,
                                                resolved_, *job_);
              }),
              OriginAdapterError::Unauthorized);
  }
  EXPECT_TRUE(job_->currently_permitted());  // nothing was claimed on a refusal
}

// Each row changes one thing against the admitted case and states both the exact line on standard
// error and whether a transfer results. The exact text matters because it tells Invalid, from the
// plan check, apart from Unauthorized, from the adapter and memory checks.
TEST_F(NativePublicTest, APublicTransferIsMadeOnlyWithAKeyringAndAnAdmission) {
  struct Case {
    const char* name;
    std::shared_ptr<origin_transfer::OriginAdapter> http;
    bool keyed;
    state::PullCommand command;
    std::string line;  // on standard error
    bool transfer;
  };
  auto refusing =
      std::make_shared<testing::AdmittingAdapter>();  // its job admits no public transport
  // This adapter does not implement PublicTransportAdmitter, so the cast in create yields null.
  auto plain = std::make_shared<testing::FakeAdapter>(std::map<std::string, std::string>{});
  // Differs from command_ in the target alone, which is enough for the plan check to refuse it.
  state::PullCommand cache = command_;
  cache.target = state::Target::Cache;
  const std::string unavailable = "native_public_source_unavailable stage=construction error=";
  // The first row expects an empty line because a missing keyring returns before construction is
  // tried.
  const Case cases[] = {
      {"no keyring", adapter_, false, command_, "", false},
      {"admitted", adapter_, true, command_, "", true},
      {"an adapter that cannot speak for the job", plain, true, command_,
       unavailable + "origin_adapter_unauthorized\n", false},
      {"no public transport admitted", refusing, true, command_,
       unavailable + "origin_adapter_unauthorized\n", false},
      {"a plan that is no public model", adapter_, true, cache,
       unavailable + "origin_adapter_invalid\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const NativeTransferSet set = transfer_set(c.http, c.keyed ? keyring() : nullptr, c.command);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(set.adapters.http, c.http);  // the adapter is returned in every case
    // Fatal on a mismatch, so the lines after the continue can dereference the transfer.
    ASSERT_EQ(set.transfer != nullptr, c.transfer);
    if (!set.transfer) continue;
    EXPECT_EQ(set.transfer->http(), c.http);
    // Compares pointers: the transfer must hold the very memory the adapter handed out, not an
    // equal one.
    EXPECT_EQ(set.transfer->memory(), memory_.memory);
    EXPECT_TRUE(set.transfer->keyring());
    EXPECT_TRUE(set.transfer->memory()->binds(command_, model_.transport, model_.origin));
  }
  // Memory bound to another plan is refused even when the job hands it out.
  adapter_->memory =
      origin_transfer::testing::public_memory(owned_->owner, cache, model_.transport, model_.origin)
          .memory;
  ::testing::internal::CaptureStderr();
  // The command and plan are the good ones here, so the plan check passes and the refusal comes
  // from the binding check on the memory.
  EXPECT_FALSE(transfer_set(adapter_, keyring(), command_).transfer);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            unavailable + "origin_adapter_unauthorized\n");
}

// The full successful path. The hook records which operation is registered while the custody is
// consulted, and the files are then read back from the origin store.
TEST_F(NativePublicTest, FetchesAndRestoresUnderTheRestoreOperation) {
  const NativeTransferSet set = transfer_set(adapter_, keyring(), command_);
  ASSERT_TRUE(set.transfer);
  std::string seen;
  custody_->on_revalidate = [&] {
    registry_->with([&](auto& entries) {
      if (const auto found = entries.find(id_); found != entries.end()) {
        // Later calls overwrite earlier ones, so the value compared below is that of the last call
        // that found an entry.
        seen = found->second.operation_id;
      }
    });
  };
  ASSERT_EQ(execute(*set.transfer), TransportOutcome::Completed);
  EXPECT_EQ(seen, id_ + ":restore");
  // The expected contents are in model_.files and the staged locations follow from the plan, so
  // the two lists are matched by path.
  for (const model_store::testing::ModelFile& file : model_.files) {
    for (const origin::OriginFile& planned : model_.origin.files) {
      if (planned.path == file.path) {
        EXPECT_EQ(base::testing::read_file(origin_->verified_path(id_, planned)), file.content);
      }
    }
  }
  // The guards must have removed their entries; a leftover would block the next operation on this
  // download.
  EXPECT_TRUE(registry_->with([](auto& entries) { return entries.empty(); }));
}

// Cancels through the registry entry alone. The download's status is not changed, so the Cancelled
// outcome has to come from the operation's flag.
TEST_F(NativePublicTest, ACancelThroughTheRestoreOperationEndsIt) {
  const NativeTransferSet set = transfer_set(adapter_, keyring(), command_);
  ASSERT_TRUE(set.transfer);
  int cancels = 0;
  custody_->on_revalidate = [&] {
    registry_->with([&](auto& entries) {
      const auto found = entries.find(id_);
      // Calls made before the restore has registered are ignored, so the cancel hits the restore
      // and not the transport rounds.
      if (found == entries.end() || found->second.operation_id != id_ + ":restore") return;
      signal_operation(found->second, false);  // what a cancel of the download does
      ++cancels;
    });
  };
  EXPECT_EQ(execute(*set.transfer), TransportOutcome::Cancelled);
  EXPECT_EQ(cancels, 1);  // the restore stopped at its next check
  // The last file of the plan must not be in place, which shows that the cancel took effect before
  // the restore was done.
  EXPECT_FALSE(fs::exists(final_path(model_.origin.files.back())));
}

// Covers the gap between the last file being placed and the download being reported complete.
TEST_F(NativePublicTest, APermissionWithdrawnAfterTheRestoreKeepsTheDownloadFromCompleting) {
  const NativeTransferSet set = transfer_set(adapter_, keyring(), command_);
  ASSERT_TRUE(set.transfer);
  // Once the last file is in place, the custody no longer permits public work on the memory.
  const fs::path last = final_path(model_.origin.files.back());
  custody_->on_revalidate = [&] {
    // Waiting for the last file lets the whole restore run under a valid permission, so it is the
    // check afterwards that fails.
    if (fs::exists(last)) custody_->public_work = false;
  };
  EXPECT_EQ(agent_error_of([&] { execute(*set.transfer); }), AgentError::StateCorrupt);
  for (const origin::OriginFile& file : model_.origin.files) {
    EXPECT_TRUE(fs::exists(final_path(file))) << file.path;
  }
  // execute reports the failure by throwing and does not itself move the download to another
  // status.
  EXPECT_EQ(status(), DownloadStatus::Downloading);
}

}  // namespace
}  // namespace vellox_razod_agent::background
