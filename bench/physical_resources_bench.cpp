// The hot paths of the agent's resource accounting, in operations per second, each against the
// plain work it cannot avoid measured in the same run: the custody digest of a process scope
// (validation, canonical bytes and SHA-256) against SHA-256 of the same canonical bytes; writing a
// bound claim (validation, which digests its scope again, and the compact writer) against
// base::write_json of the same record; reading a stored claim back (reader and validation)
// against base::parse_json of the same text; observing a live scope's quiescence (boot identity,
// namespace and the kernel's process record) against a bare signal-0 probe of the pid. Each
// figure is the best of several interleaved rounds.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/resources/native_process_scope/native_process_scope.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"

namespace {

namespace scope_ns = vellox_razod_agent::native_process_scope;
namespace pr = vellox_razod_agent::physical_resources;
using Clock = std::chrono::steady_clock;

const int ROUNDS = bench::sized(7, 1);

struct Variant {
  const char* name;
  std::function<void()> run;
  double best_per_second = 0;
};

void measure(std::vector<Variant>& variants, int calls) {
  for (int round = 0; round < ROUNDS; ++round) {
    for (Variant& v : variants) {
      const auto start = Clock::now();
      for (int i = 0; i < calls; ++i) v.run();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      v.best_per_second = std::max(v.best_per_second, calls / seconds);
    }
  }
}

base::ByteView view(const std::string& text) {
  return base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

int main() {
  scope_ns::NativeScopeError error{};
  const std::optional<scope_ns::NativeProcessScope> scope =
      scope_ns::NativeProcessScope::capture_current_process(error);
  if (!scope) {
    std::fprintf(stderr, "cannot capture this process's scope\n");
    return 1;
  }
  const std::string canonical = scope->canonical_bytes(error).value();

  pr::ResourceClaim claim;
  claim.request.reservation_id = std::string(64, '1');
  claim.request.context_sha256 = std::string(64, '2');
  claim.request.resources = {.cpu_threads = 4,
                             .ram_bytes = 8ULL << 30,
                             .gpu_memory_bytes = {{"gpu-0", 4ULL << 30}, {"gpu-1", 4ULL << 30}}};
  claim.owner_epoch = std::string(64, '3');
  claim.boot_sha256 = scope->boot_sha256;
  claim.lifecycle = pr::ResourceLifecycle::Active;
  claim.held = claim.request.resources;
  claim.custody_scope = scope;
  claim.custody_sha256 = scope->sha256(error);
  claim.revision = 7;
  claim.updated_unix = 1767000000;
  const base::Json record = claim.to_json();
  const std::string text = pr::write_record(record);
  std::printf("scope: %zu canonical bytes; claim: %zu bytes\n", canonical.size(), text.size());

  volatile std::size_t sink = 0;
  std::vector<Variant> digests = {
      {"sha256 of the canonical bytes (baseline)",
       [&] { sink = sink + base::sha256_hex(view(canonical)).size(); }},
      {"scope sha256", [&] { sink = sink + scope->sha256(error)->size(); }},
  };
  std::vector<Variant> writes = {
      {"base::write_json of the record (baseline)",
       [&] { sink = sink + base::write_json(record).size(); }},
      {"claim validate + write",
       [&] { sink = sink + (claim.validate() ? pr::write_record(claim.to_json()).size() : 0); }},
  };
  std::vector<Variant> reads = {
      {"base::parse_json of the claim (baseline)",
       [&] { sink = sink + base::parse_json(text).size(); }},
      {"read_claim + validate",
       [&] {
         const std::optional<pr::ResourceClaim> back = pr::read_claim(text);
         sink = sink + (back && back->validate() ? 1 : 0);
       }},
  };
  const pid_t self = ::getpid();
  std::vector<Variant> observations = {
      {"kill(pid, 0) (baseline)", [&] { sink = sink + (::kill(self, 0) == 0 ? 1 : 0); }},
      {"observe_quiescence of a live scope",
       [&] {
         const auto seen = scope_ns::observe_quiescence(*scope, error);
         sink = sink + (seen && !seen->quiescent ? 1 : 0);
       }},
  };
  for (std::vector<Variant>* group : {&digests, &writes, &reads, &observations}) {
    measure(*group, group == &observations ? 2000 : 20000);
    const double baseline = group->front().best_per_second;
    for (const Variant& v : *group) {
      std::printf("%-44s %12.0f /s  %6.3f x baseline\n", v.name, v.best_per_second,
                  v.best_per_second / baseline);
    }
  }
  return 0;
}
