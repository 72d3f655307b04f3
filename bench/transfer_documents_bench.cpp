// The agent's signed-envelope verification and exact plan reading, each against the plain work it
// cannot avoid measured in the same run: strict Ed25519 verification of a resolution's signing
// bytes against OpenSSL's own Ed25519 verification and SHA-256 of the same bytes; the whole
// resolution reader (canonical checks, strict signature, payload rules) against base::parse_json
// and SHA-256 of the envelope; the exact transport plan reader against base::parse_json and
// SHA-256 of the plan. The plan carries one artifact and --objects=N objects (default 2000, so
// 4001 assets). Each figure is the best of several interleaved rounds.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/documents/resolution/resolution.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"

namespace {

namespace resolution = vellox_razod_agent::resolution;
namespace transport = vellox_razod_agent::transport;
namespace docs = resolution::testing;
using Clock = std::chrono::steady_clock;

// Not constexpr, because the smoke setting comes from the environment when the program starts: 7
// rounds in a real run, 1 in a smoke run.
const int ROUNDS = bench::sized(7, 1);

// One row of a group. `run` makes a single call of the measured work; `best_per_second` starts at
// 0, so the first round's rate replaces it and later rounds can only raise it.
struct Variant {
  const char* name;
  std::function<void()> run;
  double best_per_second = 0;
};

// Each round times every variant once, in turn, so a slow spell of the machine falls on all of
// them rather than on one. `calls` is the batch timed as one: 2000 calls in 0.1 s make 20000
// calls/s.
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

// The first variant of the group is the baseline, so the order in which a group is listed matters:
// its own ratio prints as 1.000, and a variant at half its rate prints 0.500. The group must not
// be empty.
void report(const char* title, std::vector<Variant>& group, int calls) {
  measure(group, calls);
  std::printf("%s\n", title);
  const double baseline = group.front().best_per_second;
  for (const Variant& v : group) {
    std::printf("  %-44s %11.1f calls/s  %6.3f x baseline\n", v.name, v.best_per_second,
                v.best_per_second / baseline);
  }
}

// The last --objects= wins. Text that is no number reads as 0.
std::size_t objects_requested(int argc, char** argv) {
  std::size_t objects = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--objects=")) objects = std::strtoull(argv[i] + 10, nullptr, 10);
  }
  // The lower bound matters to main, which divides by this count. The upper one gives a plan of at
  // most 2 * 249999 + 1 = 499999 assets.
  return std::clamp<std::size_t>(objects, 1, 249999);
}

// One artifact and `count` objects of 1 MiB each.
transport::TransportPlan large_plan(std::size_t count) {
  using namespace transport;
  TransportPlan plan;
  plan.format = TRANSPORT_PLAN_FORMAT;
  plan.version = 2;
  const std::string artifact = docs::h("artifact");
  plan.artifacts.push_back({.id = artifact,
                            .name = "model",
                            .kind = TransportArtifactKind::Checkpoint,
                            .base_artifact = std::nullopt,
                            .manifest_size = 4096,
                            .codec = std::nullopt});
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(docs::h("object " + std::to_string(i)));
  // Sorted before the loop below, so that the objects, the metadata assets and the payload assets
  // all come out in the same id order.
  std::sort(ids.begin(), ids.end());
  std::vector<TransportAsset> metadata;
  std::vector<TransportAsset> payloads;
  // Starts at the manifest's 4096 bytes, the figure also given as `manifest_size` and as the
  // manifest asset's size; the three must change together. Each object then adds 128 + 1048576, so
  // 2000 objects total 2097412096 bytes.
  std::uint64_t bytes = 4096;
  for (const std::string& id : ids) {
    // The physical size is the payload plus the 128 bytes of metadata, which is the sum of the two
    // assets made for this object below.
    plan.objects.push_back({.id = id, .stored_size = 1 << 20, .physical_size = (1 << 20) + 128});
    const std::string directory = "objects/" + id.substr(0, 2) + "/" + id + "/";
    // The ordinal stays 0 here because the asset's place is known only once the three kinds are
    // joined.
    metadata.push_back({.ordinal = 0,
                        .kind = AssetKind::ObjectMetadata,
                        .transport_id = {},
                        .path = directory + "metadata.json",
                        .bytes = 128,
                        .sha256 = docs::h(directory + "m")});
    payloads.push_back({.ordinal = 0,
                        .kind = AssetKind::ObjectPayload,
                        .transport_id = {},
                        .path = directory + "payload",
                        .bytes = 1 << 20,
                        .sha256 = docs::h(directory + "p")});
    bytes += 128 + (1 << 20);
  }
  plan.assets.push_back({.ordinal = 0,
                         .kind = AssetKind::ArtifactManifest,
                         .transport_id = {},
                         .path = "manifests/" + artifact + ".json",
                         .bytes = 4096,
                         .sha256 = docs::h("manifest")});
  // The manifest comes first, then all metadata, then all payloads. With two objects the ordinals
  // are 0 for the manifest, 1 and 2 for metadata, 3 and 4 for payloads.
  plan.assets.insert(plan.assets.end(), metadata.begin(), metadata.end());
  plan.assets.insert(plan.assets.end(), payloads.begin(), payloads.end());
  for (std::size_t i = 0; i < plan.assets.size(); ++i) plan.assets[i].ordinal = i;
  plan.totals = {.assets = plan.assets.size(), .physical_bytes = bytes};
  // Comes last, once the assets, their ordinals and the totals are all in place.
  docs::refresh(plan);
  return plan;
}

// The key object and the context are made anew on every call, so the baseline includes that setup.
// Ed25519 takes no separate digest, hence the null digest at init and the one-shot verify over the
// whole message. Any failed step gives false, and the unique_ptrs free whatever was made.
bool openssl_verify(base::ByteView key, std::string_view message, base::ByteView signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  return pkey && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const std::uint8_t*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

// The envelope, its signature and the plan are built once, before any timing, so the variants
// measure only reading and verifying. The lambdas hold these values by reference, so they must
// outlive the reports at the end.
int main(int argc, char** argv) {
  const resolution::ResolutionEnvelope envelope = docs::sign(docs::sample_payload());
  const std::string envelope_bytes = envelope.canonical_bytes();
  const std::string signing = envelope.signing_bytes();
  const base::Bytes signature = base::base64url_decode(envelope.signature);
  const auto key = docs::test_key().public_key();
  const resolution::ResolutionKeyring keyring = docs::test_keyring();

  const std::size_t count = objects_requested(argc, argv);
  const std::string plan_bytes = large_plan(count).canonical_bytes();
  std::printf("resolution envelope: %zu bytes; transport plan of %zu assets: %zu bytes\n",
              envelope_bytes.size(), 2 * count + 1, plan_bytes.size());

  // Every variant adds part of its result to this volatile, so the compiler can't drop a call
  // whose result would otherwise go unused.
  volatile std::size_t sink = 0;
  std::vector<Variant> signatures = {
      {"OpenSSL Ed25519 verify (baseline)",
       [&] { sink = sink + openssl_verify(key, signing, signature); }},
      {"ed25519_verify_strict",
       [&] {
         sink = sink + base::crypto::ed25519_verify_strict(key, base::as_bytes(signing), signature);
       }},
      {"SHA-256 of the signing bytes",
       [&] { sink = sink + base::sha256(base::as_bytes(signing))[0]; }},
  };
  // The baseline here is the bare signature check, not the JSON parse: the ratio shows what the
  // full reader costs beyond that check, and the parse is a second row to compare with.
  std::vector<Variant> envelopes = {
      {"OpenSSL Ed25519 verify (baseline)",
       [&] { sink = sink + openssl_verify(key, signing, signature); }},
      {"base::parse_json of the envelope",
       [&] { sink = sink + base::parse_json(envelope_bytes).size(); }},
      {"parse_resolution_envelope",
       [&] {
         sink = sink + resolution::parse_resolution_envelope(envelope_bytes, keyring, docs::ISSUED)
                           .payload.transport.assets.size();
       }},
  };
  std::vector<Variant> plans = {
      {"base::parse_json of the plan (baseline)",
       [&] {
         // The limit is set to the plan's own size, so a large --objects can't push the text over
         // it.
         sink = sink + base::parse_json(plan_bytes, {.max_bytes = plan_bytes.size()}).size();
       }},
      {"SHA-256 of the plan", [&] { sink = sink + base::sha256(base::as_bytes(plan_bytes))[0]; }},
      {"parse_transport_plan",
       [&] { sink = sink + transport::parse_transport_plan(plan_bytes).assets.size(); }},
  };
  report("signature verification", signatures, bench::sized(2000, 2));
  report("resolution envelope reading", envelopes, bench::sized(500, 2));
  // Fewer calls for larger plans keep the time of a round roughly level: 2000 objects give 10
  // calls, and anything above 20000 divides to 0 and is raised to 1.
  report("transport plan reading", plans,
         bench::sized(std::max<int>(1, static_cast<int>(20000 / count)), 1));
  return 0;
}
