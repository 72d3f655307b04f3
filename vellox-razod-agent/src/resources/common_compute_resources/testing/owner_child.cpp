// An owner process for the kill tests. "hold ROOT BOOT" becomes the resource owner (BOOT is a boot
// digest, or "current"), starts a runner child (sleep) and binds a claim to it, keeps a reserved
// claim and an in-process memory lease, prints "<runner id> <runner pid> <reserved id> <lease id>"
// and waits to be killed. "mutate ROOT" prepares the mutation "m-1" and is left inside an
// immediate transaction that commits it, then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/process.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"

namespace ccr = vellox_razod_agent::common_compute_resources;
namespace pc = vellox_razod_agent::platform_contract;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "owner child: %s\n", what);
  std::_Exit(2);
}

[[noreturn]] void wait_for_kill() {
  for (;;) pause();
}

std::optional<ccr::ActivatedCommonState> activate(const char* root,
                                                  const std::optional<std::string>& boot) {
  ccr::ActivationFailure failure;
  auto state =
      ccr::activate_common_state(root, ccr::testing::fixed_seams(), nullptr, boot, failure);
  if (!state) fail("activation failed");
  return state;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) {
    const std::string boot_arg = argv[3];
    auto state = activate(
        argv[2], boot_arg == "current" ? std::nullopt : std::optional<std::string>(boot_arg));
    ccr::ResourceError error{};
    const std::string context(64, 'c');
    auto runner = state->owner.reserve_resident_with_identity(
        ccr::CommonAgentProduct::Quarn, context, std::nullopt,
        {.cpu_threads = 4, .ram_bytes = ccr::testing::GIB, .gpu_id = std::nullopt, .gpu_bytes = 0},
        false, error);
    if (!runner || runner->begin_spawn()) fail("runner reservation");
    base::process::Child child = base::process::Child::spawn({.argv = {"/bin/sleep", "600"}});
    const pid_t pid = child.release();
    vellox_razod_agent::native_process_scope::NativeScopeError scope_error{};
    const auto scope = vellox_razod_agent::native_process_scope::NativeProcessScope::capture_owned(
        pid, vellox_razod_agent::native_process_scope::NativeScopeKind::Process, scope_error);
    if (!scope || runner->bind(*scope)) fail("runner bind");
    auto reserved = state->owner.reserve_resident_with_identity(
        ccr::CommonAgentProduct::Ai, std::string(64, 'd'), std::nullopt,
        {.cpu_threads = 4, .ram_bytes = ccr::testing::GIB, .gpu_id = std::nullopt, .gpu_bytes = 0},
        false, error);
    if (reserved) fail("a second whole-machine claim fit");
    auto lease = state->owner.reserve_in_process_memory(ccr::CommonAgentProduct::Quarn,
                                                        std::string(64, 'e'), 1 << 20, error);
    if (!lease) fail("lease");
    std::printf("%s %d %s\n", runner->stored().request.reservation_id.c_str(),
                static_cast<int>(pid), lease->claim().request.reservation_id.c_str());
    std::fflush(stdout);
    wait_for_kill();
  }
  if (argc == 3 && std::strcmp(argv[1], "mutate") == 0) {
    auto state = activate(argv[2], std::nullopt);
    pc::CommonAgentStateError error(pc::CommonAgentStateError::Kind::Storage);
    const pc::DurableMutationPrepareRequest request{
        .authority_id = "authority-1",
        .format = "vellox-common-agent-mutation-prepare",
        .mutation_id = "m-1",
        .product = pc::CommonAgentProduct::Quarn,
        .value_sha256 = std::string(64, 'a'),
        .version = 1};
    if (!state->store->prepare_durable_mutation(request, 1'800'000'000, error)) fail("prepare");
    auto& connection = state->store->connection();
    connection.execute("BEGIN IMMEDIATE");
    connection.execute(
        "UPDATE durable_mutations SET lifecycle='COMMITTED',updated_unix=1800000001 WHERE "
        "mutation_id='m-1'");
    std::printf("ready\n");
    std::fflush(stdout);
    wait_for_kill();
  }
  fail("usage: hold ROOT BOOT | mutate ROOT");
}
