/*
 * Checks the validation rules, the exact JSON text and the set arithmetic of the resource records.
 * The builders make valid records, and the table tests change a fresh one for each case, so that a
 * refusal points at the rule named in the case. The reading tests start from well-formed text and
 * damage it, since the readers refuse bad shapes without ever calling validate.
 */
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vellox_razod_agent::physical_resources {
namespace {

using native_process_scope::LinuxBirth;
using native_process_scope::NativeProcessScope;
using native_process_scope::NativeScopeKind;

// Four well-formed digests with different digits, so that a field written or read in another's
// place shows up as a mismatch.
const std::string ID(64, '1');
const std::string CONTEXT(64, '2');
const std::string EPOCH(64, '3');
const std::string OTHER(64, '4');

// The baseline: it uses threads, RAM and a GPU together, so every part of a set can be altered
// from it.
ResourceClaimRequest ordinary() {
  ResourceClaimRequest request;
  request.reservation_id = ID;
  request.context_sha256 = CONTEXT;
  request.resources = {.cpu_threads = 2, .ram_bytes = 1024, .gpu_memory_bytes = {{"gpu-0", 512}}};
  return request;
}

// Replaces the whole set, because the ordinary threads and GPU would be refused here. One byte is
// the least RAM this kind may ask for.
ResourceClaimRequest in_process() {
  ResourceClaimRequest request = ordinary();
  request.in_process_memory = true;
  request.resources = {.cpu_threads = 0, .ram_bytes = 1, .gpu_memory_bytes = {}};
  return request;
}

// The parent must differ from the request's own ID. The ordinary set is kept, as it has both the
// threads and the other resources a member needs.
ResourceClaimRequest member() {
  ResourceClaimRequest request = ordinary();
  request.cpu_envelope_parent =
      CpuEnvelopeParent{.reservation_id = OTHER, .programme_sha256 = CONTEXT};
  return request;
}

// Fixed values and not the running process, so the scope and its digest are the same on every run.
NativeProcessScope scope(NativeScopeKind kind = NativeScopeKind::Process) {
  NativeProcessScope scope;
  scope.pid = 99;
  scope.scope = kind;
  scope.birth = LinuxBirth{.ticks = 5};
  scope.pid_namespace = std::string(64, 'e');
  return scope;
}

// Builds a claim that validates for all three request kinds, holding everything the request asks
// for.
ResourceClaim active(ResourceClaimRequest request = ordinary()) {
  ResourceClaim claim;
  claim.request = request;
  claim.owner_epoch = EPOCH;
  claim.lifecycle = ResourceLifecycle::Active;
  claim.held = request.resources;
  // A member's holding may show no threads, though its request names 2.
  if (request.cpu_envelope_parent) claim.held.cpu_threads = 0;
  claim.custody_scope = scope();
  native_process_scope::NativeScopeError error{};
  // Has to follow the scope's assignment, since the digest is taken from it. Were no digest
  // returned, custody_sha256 would stay empty and the claim would fail to validate.
  claim.custody_sha256 = claim.custody_scope->sha256(error);
  claim.revision = 3;
  claim.updated_unix = 1700000000;
  return claim;
}

// Identifiers g0, g1 and so on are distinct, so the map really has count entries.
std::map<std::string, std::uint64_t> gpus(std::size_t count) {
  std::map<std::string, std::uint64_t> map;
  for (std::size_t i = 0; i < count; ++i) map.emplace("g" + std::to_string(i), 1);
  return map;
}

// Runs each limit at its last accepted and first refused value where it has one, such as 4096 and
// 4097 threads, then the rules that belong to one request kind.
TEST(ResourceClaimRequest, ValidationFollowsTheRequestKind) {
  using Change = std::function<void(ResourceClaimRequest&)>;
  const std::vector<std::tuple<std::string, std::function<ResourceClaimRequest()>, Change, bool>>
      cases = {
          {"ordinary", ordinary, [](auto&) {}, true},
          {"all zero", ordinary, [](auto& r) { r.resources = {}; }, false},
          {"upper-case id", ordinary, [](auto& r) { r.reservation_id = std::string(64, 'A'); },
           false},
          {"short context", ordinary, [](auto& r) { r.context_sha256.pop_back(); }, false},
          {"bad localize job", ordinary, [](auto& r) { r.localize_job_sha256 = "x"; }, false},
          {"4096 threads", ordinary, [](auto& r) { r.resources.cpu_threads = 4096; }, true},
          {"4097 threads", ordinary, [](auto& r) { r.resources.cpu_threads = 4097; }, false},
          {"safe RAM", ordinary, [](auto& r) { r.resources.ram_bytes = SAFE_LIMIT; }, true},
          {"RAM past safe", ordinary, [](auto& r) { r.resources.ram_bytes = SAFE_LIMIT + 1; },
           false},
          {"64 GPUs", ordinary, [](auto& r) { r.resources.gpu_memory_bytes = gpus(64); }, true},
          {"65 GPUs", ordinary, [](auto& r) { r.resources.gpu_memory_bytes = gpus(65); }, false},
          {"128-byte GPU id", ordinary,
           [](auto& r) {
             // 128 bytes is the longest identifier accepted; the next case adds one byte.
             r.resources.gpu_memory_bytes = {{std::string(128, 'a'), 1}};
           },
           true},
          {"129-byte GPU id", ordinary,
           [](auto& r) {
             r.resources.gpu_memory_bytes = {{std::string(129, 'a'), 1}};
           },
           false},
          {"empty GPU id", ordinary,
           [](auto& r) {
             r.resources.gpu_memory_bytes = {{"", 1}};
           },
           false},
          {"GPU id of every safe character", ordinary,
           [](auto& r) {
             // Takes letters of both cases, the first and last digit and all four permitted marks.
             r.resources.gpu_memory_bytes = {{"aZ09-.:_", 1}};
           },
           true},
          {"GPU id with a slash", ordinary,
           [](auto& r) {
             r.resources.gpu_memory_bytes = {{"a/b", 1}};
           },
           false},
          {"GPU id with a space", ordinary,
           [](auto& r) {
             r.resources.gpu_memory_bytes = {{"a b", 1}};
           },
           false},
          {"GPU id not ASCII", ordinary,
           [](auto& r) {
             // Two bytes above 127, the UTF-8 form of one accented letter; neither falls in an
             // accepted range.
             r.resources.gpu_memory_bytes = {{"\xc3\xa9", 1}};
           },
           false},
          {"GPU bytes past safe", ordinary,
           [](auto& r) {
             // The identifier is sound, so only the byte count can cause the refusal.
             r.resources.gpu_memory_bytes = {{"g", SAFE_LIMIT + 1}};
           },
           false},
          {"in-process 1 byte", in_process, [](auto&) {}, true},
          {"in-process zero", in_process, [](auto& r) { r.resources.ram_bytes = 0; }, false},
          {"in-process thread", in_process, [](auto& r) { r.resources.cpu_threads = 1; }, false},
          {"in-process GPU", in_process,
           [](auto& r) {
             r.resources.gpu_memory_bytes = {{"g", 1}};
           },
           false},
          {"in-process job", in_process, [](auto& r) { r.localize_job_sha256 = CONTEXT; }, false},
          {"member", member, [](auto&) {}, true},
          {"member zero", member, [](auto& r) { r.resources = {}; }, false},
          {"member of itself", member, [](auto& r) { r.cpu_envelope_parent->reservation_id = ID; },
           false},
          {"member without threads", member, [](auto& r) { r.resources.cpu_threads = 0; }, false},
          {"member of threads only", member,
           [](auto& r) {
             // RAM and GPU both have to go: with either left, the member would still be valid.
             r.resources.ram_bytes = 0;
             r.resources.gpu_memory_bytes.clear();
           },
           false},
          {"member in process", member, [](auto& r) { r.in_process_memory = true; }, false},
          {"member with a bad programme", member,
           [](auto& r) { r.cpu_envelope_parent->programme_sha256 = "p"; }, false},
      };
  for (const auto& [name, make, change, sound] : cases) {
    // A new request per case keeps one case's change from reaching the next.
    ResourceClaimRequest request = make();
    change(request);
    EXPECT_EQ(request.validate(), sound) << name;
  }
}

// Pins the written text byte for byte, so a change of member order or of how unset members are
// treated fails here.
TEST(ResourceClaimRequest, WritesOptionalMembersOnlyWhenSetAndReadsThemBack) {
  const ResourceClaimRequest plain = ordinary();
  const std::string text = write_record(plain.to_json());
  // The flag, the parent and the job are unset and must not appear at all, not even as null or
  // false.
  EXPECT_EQ(text, "{\"reservation_id\":\"" + ID + "\",\"product\":\"quarn\",\"context_sha256\":\"" +
                      CONTEXT +
                      "\",\"resources\":{\"cpu_threads\":2,\"ram_bytes\":1024,"
                      "\"gpu_memory_bytes\":{\"gpu-0\":512}}}");
  EXPECT_EQ(read_request(text), plain);
  EXPECT_TRUE(write_record(in_process().to_json()).starts_with("{\"in_process_memory\":true,"));
  ResourceClaimRequest full = member();
  full.product = CommonAgentProduct::Ai;
  full.localize_job_sha256 = OTHER;
  // Given in the order b, a, B, and expected back as B, a, b: the order is by byte, where capitals
  // come before small letters.
  full.resources.gpu_memory_bytes = {{"b", 2}, {"a", 1}, {"B", 3}};
  const std::string full_text = write_record(full.to_json());
  EXPECT_NE(full_text.find("\"gpu_memory_bytes\":{\"B\":3,\"a\":1,\"b\":2}"), std::string::npos);
  // Whitespace around the object is accepted; other text after it is refused in the list below.
  EXPECT_EQ(read_request("  " + full_text + "\n"), full);
  EXPECT_EQ(write_record(PhysicalResources{}.to_json()),
            "{\"cpu_threads\":0,\"ram_bytes\":0,\"gpu_memory_bytes\":{}}");

  // A complete set of required members without the braces, so each case can put something before
  // or after it and change nothing else.
  const std::string tail = "\"reservation_id\":\"" + ID + "\",\"product\":\"quarn\"," +
                           "\"context_sha256\":\"" + CONTEXT +
                           "\",\"resources\":{\"cpu_threads\":0,\"ram_bytes\":1,"
                           "\"gpu_memory_bytes\":{}}";
  // A null job reads as an absent one, whereas the null in_process_memory in the first case below
  // is refused.
  EXPECT_TRUE(read_request("{\"localize_job_sha256\":null," + tail + "}"));
  // Each text fails in the reader itself: a null or numeric flag, an unknown member, repeated
  // members, missing members, trailing text and an unknown product. The last three are number
  // cases: 4294967296 is one more than 32 bits hold, -1 is negative, and 1.0 is not written as an
  // integer.
  for (const std::string& bad : {
           "{\"in_process_memory\":null," + tail + "}",
           "{\"extra\":1," + tail + "}",
           "{" + tail + "," + tail + "}",
           std::string("{\"product\":\"quarn\"}"),
           "{\"in_process_memory\":1," + tail + "}",
           "{" + tail + "} x",
           "{\"reservation_id\":\"" + ID + "\",\"product\":\"other\",\"context_sha256\":\"" +
               CONTEXT +
               "\",\"resources\":{\"cpu_threads\":0,\"ram_bytes\":1,"
               "\"gpu_memory_bytes\":{}}}",
           "{\"reservation_id\":\"" + ID + "\",\"product\":\"quarn\",\"context_sha256\":\"" +
               CONTEXT +
               "\",\"resources\":{\"cpu_threads\":4294967296,\"ram_bytes\":1,"
               "\"gpu_memory_bytes\":{}}}",
           "{\"reservation_id\":\"" + ID + "\",\"product\":\"quarn\",\"context_sha256\":\"" +
               CONTEXT +
               "\",\"resources\":{\"cpu_threads\":0,\"ram_bytes\":-1,"
               "\"gpu_memory_bytes\":{}}}",
           "{\"reservation_id\":\"" + ID + "\",\"product\":\"quarn\",\"context_sha256\":\"" +
               CONTEXT +
               "\",\"resources\":{\"cpu_threads\":0,\"ram_bytes\":1,"
               "\"gpu_memory_bytes\":{\"g\":1.0}}}",
       }) {
    EXPECT_FALSE(read_request(bad)) << bad;
  }
}

// Starts from an active claim with custody and breaks one link at a time between lifecycle,
// holding and custody.
TEST(ResourceClaim, ValidityBindsLifecycleHoldingAndCustody) {
  using Change = std::function<void(ResourceClaim&)>;
  // Changes both fields, as a released claim must hold nothing. The custody is left in place, so
  // the case that uses this alone also shows that a released claim may keep it.
  const auto released = [](ResourceClaim& c) {
    c.lifecycle = ResourceLifecycle::Released;
    c.held = {};
  };
  const std::vector<std::tuple<std::string, Change, bool>> cases = {
      {"active", [](auto&) {}, true},
      {"bad request", [](auto& c) { c.request.resources = {}; }, false},
      {"bad epoch", [](auto& c) { c.owner_epoch = "e"; }, false},
      {"bad boot", [](auto& c) { c.boot_sha256 = std::string(64, 'G'); }, false},
      {"revision 0", [](auto& c) { c.revision = 0; }, false},
      {"revision past safe", [](auto& c) { c.revision = SAFE_LIMIT + 1; }, false},
      {"time past safe", [](auto& c) { c.updated_unix = SAFE_LIMIT + 1; }, false},
      {"holding beyond request", [](auto& c) { c.held.ram_bytes += 1; }, false},
      {"holding on another GPU",
       [](auto& c) {
         // The amount is small, but gpu-1 is not in the request, so the holding does not fit.
         c.held.gpu_memory_bytes = {{"gpu-1", 1}};
       },
       false},
      {"active holding nothing", [](auto& c) { c.held = {}; }, false},
      {"released", released, true},
      {"released holding one byte",
       [&](auto& c) {
         // Released first, because that step clears the holding; the other order would wipe out
         // the byte.
         released(c);
         c.held.ram_bytes = 1;
       },
       false},
      {"starting with custody", [](auto& c) { c.lifecycle = ResourceLifecycle::Starting; }, false},
      {"reserved with a digest only",
       [](auto& c) {
         // Only the scope is dropped, so the digest left behind is what gets refused.
         c.lifecycle = ResourceLifecycle::Reserved;
         c.custody_scope.reset();
       },
       false},
      {"starting",
       [](auto& c) {
         // With both halves of the custody gone the claim is valid, and it keeps its holding,
         // which a starting claim must have.
         c.lifecycle = ResourceLifecycle::Starting;
         c.custody_scope.reset();
         c.custody_sha256.reset();
       },
       true},
      {"active without scope", [](auto& c) { c.custody_scope.reset(); }, false},
      {"recovery with a digest only",
       [](auto& c) {
         // The same leftover digest that a reserved claim may not have is accepted in recovery.
         c.lifecycle = ResourceLifecycle::RecoveryRequired;
         c.custody_scope.reset();
       },
       true},
      {"scope without its digest", [](auto& c) { c.custody_sha256.reset(); }, false},
      {"scope with another digest", [](auto& c) { c.custody_sha256 = OTHER; }, false},
      {"invalid scope", [](auto& c) { c.custody_scope->pid = 0; }, false},
  };
  for (const auto& [name, change, sound] : cases) {
    // Every case gets its own active claim.
    ResourceClaim claim = active();
    change(claim);
    EXPECT_EQ(claim.validate(), sound) << name;
  }
  EXPECT_TRUE(active(in_process()).validate());
  ResourceClaim grouped = active(in_process());
  grouped.custody_scope = scope(NativeScopeKind::PosixProcessGroup);
  native_process_scope::NativeScopeError error{};
  // The digest is recomputed for the new scope, so the refusal can come only from the scope's kind
  // and not from a digest mismatch.
  grouped.custody_sha256 = grouped.custody_scope->sha256(error);
  EXPECT_FALSE(grouped.validate());
  EXPECT_TRUE(active(member()).validate());
  ResourceClaim member_with_threads = active(member());
  // One thread is within the 2 requested, so the holding fits and only the envelope rule can
  // refuse it.
  member_with_threads.held.cpu_threads = 1;
  EXPECT_FALSE(member_with_threads.validate());
}

// Compares the text piece by piece around the nested request and holding, then reads it back.
TEST(ResourceClaim, WritesAllNineMembersAndReadsBackEqual) {
  ResourceClaim claim = active();
  // Recovery is a state in which custody may be wholly absent, which lets the null members be seen
  // in a claim that is still valid.
  claim.lifecycle = ResourceLifecycle::RecoveryRequired;
  claim.custody_scope.reset();
  claim.custody_sha256.reset();
  const std::string text = write_record(claim.to_json());
  EXPECT_TRUE(text.starts_with("{\"request\":{"));
  EXPECT_NE(text.find("},\"owner_epoch\":\"" + EPOCH +
                      "\",\"boot_sha256\":null,\"lifecycle\":\"RECOVERY_REQUIRED\",\"held\":{"),
            std::string::npos);
  EXPECT_TRUE(
      text.ends_with(",\"custody_sha256\":null,\"custody_scope\":null,\"revision\":3,\"updated_"
                     "unix\":1700000000}"));
  EXPECT_EQ(read_claim(text), claim);
  // The first claim had no custody, so this one covers a scope and its digest going through the
  // text and back.
  const ResourceClaim bound = active();
  EXPECT_EQ(read_claim(write_record(bound.to_json())), bound);

  // Three copies, each with one fault: a lifecycle in small letters, an unknown member and a
  // missing one.
  std::string lower = text;
  // 17 is the length of the lifecycle word being replaced.
  lower.replace(lower.find("RECOVERY_REQUIRED"), 17, "recovery_required");
  std::string extra = text;
  // One before the end puts the new member inside the closing brace, so the text is still proper
  // JSON.
  extra.insert(extra.size() - 1, ",\"x\":0");
  std::string missing = text;
  // The erased piece is 13 characters and takes its leading comma along, so again only the shape
  // is wrong and not the syntax.
  missing.erase(missing.find(",\"revision\":3"), 13);
  for (const std::string& bad : {lower, extra, missing}) EXPECT_FALSE(read_claim(bad)) << bad;
}

// Shows that fits compares a GPU's bytes while subtract_claim ignores them.
TEST(PhysicalResources, FitAndSubtractTreatAGpuAsHeldWhole) {
  const PhysicalResources available{.cpu_threads = 8,
                                    .ram_bytes = 100,
                                    .gpu_memory_bytes = {{"gpu-0", 8ULL << 30}, {"gpu-1", 4}}};
  // One byte out of 8 GiB is enough to take all of gpu-0 in the subtraction below.
  const PhysicalResources one_byte{
      .cpu_threads = 0, .ram_bytes = 0, .gpu_memory_bytes = {{"gpu-0", 1}}};
  EXPECT_TRUE(one_byte.fits(available));
  const PhysicalResources rest = PhysicalResources::subtract_claim(available, one_byte);
  EXPECT_EQ(rest.gpu_memory_bytes, (std::map<std::string, std::uint64_t>{{"gpu-1", 4}}));
  // After the subtraction even the same single byte no longer fits, because gpu-0 is not listed
  // any more.
  EXPECT_FALSE(one_byte.fits(rest));
  // More than is available on both counts, 9 threads against 8 and 200 bytes against 100, so both
  // subtractions must stop at zero.
  const PhysicalResources large{.cpu_threads = 9, .ram_bytes = 200, .gpu_memory_bytes = {}};
  EXPECT_FALSE(large.fits(available));
  const PhysicalResources floored = PhysicalResources::subtract_claim(available, large);
  EXPECT_EQ(floored.cpu_threads, 0u);
  EXPECT_EQ(floored.ram_bytes, 0u);
  EXPECT_TRUE(PhysicalResources{}.fits(PhysicalResources{}));
  // gpu-1 is listed but has 4 bytes, so this refusal comes from the amount and not from a missing
  // GPU.
  EXPECT_FALSE(
      (PhysicalResources{.cpu_threads = 0, .ram_bytes = 0, .gpu_memory_bytes = {{"gpu-1", 5}}})
          .fits(available));
}

}  // namespace
}  // namespace vellox_razod_agent::physical_resources
