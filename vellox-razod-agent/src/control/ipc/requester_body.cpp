/*
 * Serves the requester route in two ways. The AI path checks the head, resolves the caller's
 * context, takes a permit and a memory claim, and only then collects, bounds and parses the body;
 * the command runs on an actor thread and its sealed result goes to a streaming sender. Permission
 * is asked again between these steps, and the claim and the permit travel inside the error answer
 * or the sealed packet. The collected path is given the whole body, calls the service directly and
 * returns a plain document. Both paths share the permit gate and the error mapping.
 */
#include "vellox-razod-agent/src/control/ipc/requester_body.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "vellox-razod-agent/src/control/ipc/body_memory.hpp"
#include "vellox-razod-agent/src/control/ipc/synchronous_actor.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/core_control/core_control.hpp"

namespace vellox_razod_agent::ipc::requester_body {
namespace {

namespace ccrs = common_compute_requester_service;
namespace ccr = common_compute_resources;
using Clock = std::chrono::steady_clock;
using Error = ccrs::CommonComputeRequesterError;
using Context = ccrs::CommonComputeRequesterContext;
using Lease = std::shared_ptr<ccr::CommonComputeMemoryLease>;
using physical_resources::ResourceError;

// The whole allocation is overwritten, not only the current length: growing to capacity() needs no
// reallocation, so the second fill also reaches bytes that longer earlier content left past the
// end. Only then is the buffer given up.
void wipe(std::string& bytes) {
  std::fill(bytes.begin(), bytes.end(), '\0');
  bytes.resize(bytes.capacity());
  std::fill(bytes.begin(), bytes.end(), '\0');
  bytes.clear();
  bytes.shrink_to_fit();
}

// The permission of the AI member behind `context`. The agent's lock is never waited for: it is
// tried every millisecond for at most 50 ms (one re-check interval), so that another exchange's
// own re-check holding it for an instant does not read as a withdrawn permission.
bool permitted(IpcState& state, const Context& context, std::string_view member) {
  const auto now = unix_now(state);
  if (!now) return false;
  auto guard = state.agent->try_lock();
  for (int attempt = 0; !guard && !state.agent->poisoned() && attempt < 50; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    guard = state.agent->try_lock();
  }
  if (!guard) return false;
  try {
    return (*guard)->ipc_common_compute_requester_context_permitted("ai", member, context, *now);
  } catch (...) {
    // The exception may have left the agent half changed, so it is poisoned for later callers and
    // this one is denied.
    guard->poison();
    return false;
  }
}

bool memory_permitted(const Lease& memory) { return memory && memory->currently_permitted(); }

// The work claim one requester body and its answer live in.
std::variant<Lease, Error> reserve_work(const Context& context) {
  return reserve_body_memory(context,
                             base::Json(base::JsonObject{
                                 {"format", ALLOCATION_FORMAT},
                                 {"body_limit", static_cast<std::uint64_t>(BODY_LIMIT)},
                                 {"response_limit", static_cast<std::uint64_t>(RESPONSE_LIMIT)},
                                 {"buffer_scope", "bounded_input_command_and_response"},
                             }),
                             WORK_MEMORY_BYTES);
}

// What an answer keeps alive until the server has dropped its body.
struct Custody {
  Lease memory;
  std::shared_ptr<void> permit;

  // Refusals made after the memory is reserved go through here, because the retained list keeps
  // the claim and the permit alive when dispatch has returned.
  IpcResponse answer(Error failure) const {
    IpcResponse response = error(failure);
    response.retained.push_back(memory);
    response.retained.push_back(permit);
    return response;
  }
};

// The sealed result: its bytes (wiped when released) with the memory and the permit.
struct OwnedBytes {
  // The destructor wipes the bytes first; then the members go in reverse order, permit, buffer and
  // claim, so the claim outlives the buffer it covers.
  Lease memory;
  std::string bytes;
  std::shared_ptr<void> permit;
  ~OwnedBytes() { wipe(bytes); }
};

class OutputBudget final : public ccrs::OutputAllowance {
 public:
  OutputBudget(Lease memory, Context context)
      : memory_(std::move(memory)), context_(std::move(context)) {}

  std::optional<Error> require(const Context& context,
                               const std::function<bool()>& check) override {
    // The context given must fit both the lease and the admitted context, so a claim cannot vouch
    // for another owner. Plain comparisons come first, which leaves check(), with its possible
    // wait for the agent's lock, towards the end.
    if (context.authorization.product != network_runtime::NetworkProductNamespace::Ai ||
        !context.ai_permission || !context.resource_owner || !memory_ ||
        !memory_->belongs_to(*context.resource_owner) || !Context::same_owner(context, context_) ||
        !check() || !memory_permitted(memory_)) {
      return Error::Unauthorized;
    }
    return std::nullopt;
  }
  bool control_memory() const override { return false; }

 private:
  Lease memory_;
  Context context_;
};

// Streams the packet in pieces of 64 KiB, each only while the member and the memory still hold.
class Sender {
 public:
  // memory_ is declared before packet_, so the claim is copied before the pointer is moved; with
  // the members swapped it would be read through a null pointer. The state is only referenced and
  // must outlive the stream.
  Sender(IpcState& state, Context context, std::string member, std::shared_ptr<OwnedBytes> packet)
      : state_(state),
        context_(std::move(context)),
        member_(std::move(member)),
        memory_(packet->memory),
        packet_(std::move(packet)) {}

  // The next piece; none at the end. A lapsed permission throws: the server ends the
  // connection short of the announced length.
  std::optional<std::string> next() {
    if (!packet_) return std::nullopt;
    if (!permitted(state_, context_, member_) || !memory_permitted(memory_)) {
      packet_.reset();
      throw std::system_error(EACCES, std::generic_category(), "AI response permission withdrawn");
    }
    const std::string& bytes = packet_->bytes;
    // A packet of 204803 bytes leaves as three pieces of 65536 and one of 8195.
    const std::size_t end = std::min(offset_ + CHUNK_BYTES, bytes.size());
    std::string chunk = bytes.substr(offset_, end - offset_);
    offset_ = end;
    // Dropped with the last piece, so the following call finds no packet and ends the stream; the
    // sender itself still holds the claim.
    if (offset_ >= bytes.size()) packet_.reset();
    return chunk;
  }

 private:
  IpcState& state_;
  Context context_;
  std::string member_;
  Lease memory_;
  std::shared_ptr<OwnedBytes> packet_;
  std::size_t offset_ = 0;
};

// The walk that predicts a canonical length; false as soon as a bound would be passed.
struct Walk {
  std::size_t nodes = 0;
  std::size_t length = 0;

  bool add(std::size_t bytes) {
    // length never passes the limit, so this subtraction cannot wrap, while length + bytes could.
    if (bytes > RESPONSE_LIMIT - length) return false;
    length += bytes;
    return true;
  }
  // Two bytes for the quotes, then the written size of each byte: a newline costs 2, the control
  // byte 0x01 costs 6 as a numeric escape, and a UTF-8 sequence costs its own bytes.
  bool text(std::string_view value) {
    if (!add(2)) return false;
    for (const char c : value) {
      // Where char is signed, bytes from 0x80 up would be negative and pass for control
      // characters.
      const auto byte = static_cast<unsigned char>(c);
      std::size_t cost = 1;
      if (byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r' ||
          byte == '"' || byte == '\\') {
        cost = 2;
      } else if (byte < 0x20) {
        cost = 6;
      }
      if (!add(cost)) return false;
    }
    return true;
  }
  bool value(const base::Json& json, std::size_t depth) {
    // Tested before counting, so the 4096th value passes and the 4097th fails; containers count as
    // values, object keys do not.
    if (nodes > 4095) return false;
    ++nodes;
    if (depth > 64) return false;
    switch (json.kind()) {
      case base::JsonKind::Null:
        return add(4);
      case base::JsonKind::Bool:
        return add(json.as_bool() ? 4 : 5);
      case base::JsonKind::Integer: {
        const auto number = json.to_uint64();
        // From 2^53 on, a reader that keeps numbers as doubles can no longer tell every integer
        // apart.
        if (!number || *number >= (std::uint64_t{1} << 53)) return false;
        std::size_t digits = 1;
        // For 4096 the loop sees 409, 40 and 4 and adds three to the first digit; 0 keeps the
        // initial 1.
        for (std::uint64_t rest = *number / 10; rest != 0; rest /= 10) ++digits;
        return add(digits);
      }
      case base::JsonKind::String:
        return text(json.as_string_view());
      case base::JsonKind::Array: {
        if (!add(2)) return false;
        bool first = true;
        for (const base::Json& member : json.as_array()) {
          if (!first && !add(1)) return false;
          first = false;
          if (!value(member, depth + 1)) return false;
        }
        return true;
      }
      case base::JsonKind::Object: {
        // Braces, then key, colon and value for each entry, with a comma between entries: {"n":1}
        // costs 2 + 3 + 1 + 1 = 7.
        if (!add(2)) return false;
        bool first = true;
        for (const base::JsonMember& entry : json.as_object()) {
          const std::string_view key = entry.key;
          const base::Json& member = entry.value;
          if (!first && !add(1)) return false;
          first = false;
          if (!text(key) || !add(1) || !value(member, depth + 1)) return false;
        }
        return true;
      }
      default:
        return false;  // fractions and integers beyond 64 bits
    }
  }
};

using Sealed = std::variant<std::shared_ptr<OwnedBytes>, Error>;

// Permission is asked before the walk, before the write and after it, because each can take time
// on a large result. The length is predicted first, so an oversized result is refused before the
// writer allocates its text.
Sealed seal(const Context& context, const base::Json& result, const Lease& memory,
            const std::shared_ptr<void>& permit, const std::function<bool()>& check) {
  if (context.authorization.product != network_runtime::NetworkProductNamespace::Ai ||
      !context.ai_permission) {
    return Error::Unauthorized;
  }
  if (!check() || !memory_permitted(memory)) return Error::Unauthorized;
  const std::optional<std::size_t> predicted = length::predict(result);
  // The newline needs a byte too: a prediction of 1048575 fills the limit exactly, while 1048576
  // would pass it.
  if (!predicted || *predicted >= RESPONSE_LIMIT) return Error::Invalid;
  if (!check() || !memory_permitted(memory)) return Error::Unauthorized;
  auto owned = std::make_shared<OwnedBytes>();
  // Set before the bytes are written, so the early returns below wipe the buffer while its claim
  // is still held.
  owned->memory = memory;
  owned->permit = permit;
  try {
    owned->bytes = common_compute_runtime::canonical_json(result);
  } catch (const std::exception&) {
    return Error::Invalid;
  }
  // A writer that disagrees with the walk is not trusted with the member's bytes.
  if (owned->bytes.size() != *predicted + 1) return Error::Unauthorized;
  if (!check() || !memory_permitted(memory)) return Error::Unauthorized;
  return owned;
}

}  // namespace

IpcResponse error(Error failure) {
  // Conflict and Cancelled share status 409; only the code tells them apart.
  switch (failure) {
    case Error::Invalid:
      return IpcResponse::error(400, "common_compute_requester_invalid");
    case Error::Unauthorized:
      return IpcResponse::error(403, "common_compute_requester_unauthorized");
    case Error::Busy:
      return IpcResponse::error(429, "common_compute_requester_busy");
    case Error::Conflict:
      return IpcResponse::error(409, "common_compute_requester_conflict");
    case Error::Unavailable:
      return IpcResponse::error(503, "common_compute_requester_unavailable");
    case Error::Cancelled:
      return IpcResponse::error(409, "common_compute_requester_cancelled");
  }
  return IpcResponse::error(503, "common_compute_requester_unavailable");
}

namespace length {
std::optional<std::size_t> predict(const base::Json& value) {
  Walk walk;
  if (!walk.value(value, 0)) return std::nullopt;
  return walk.length;
}
}  // namespace length

// A single scan without allocation, and not a validator: after an unclosed quote everything counts
// as string and is left to the parser.
bool too_structured(std::string_view body, std::size_t limit) {
  bool in_string = false;
  bool escaped = false;
  std::size_t count = 0;
  for (const char c : body) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not close the string,
      // while after a doubled backslash the quote does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':' || c == '[' || c == '{') {
      if (++count > limit) return true;
    }
  }
  return false;
}

bool is_ai(const RequestHead& head) {
  // The path leaves out the query string and one matching header among several is enough, so such
  // requests still come under dispatch, which refuses them.
  if (head.path != PATH) return false;
  return std::any_of(head.headers.begin(), head.headers.end(), [](const auto& header) {
    return header.first == "x-vellox-product" && header.second == "ai";
  });
}

IpcResponse dispatch(IpcState& state, const RequestHead& head, BodyReader& body) {
  // The head alone decides the first refusals; nothing is held yet.
  if (head.method != "POST" || head.target != PATH) return error(Error::Invalid);
  const auto type = single_header(head.headers, "content-type");
  if (!type || *type != "application/json") return error(Error::Invalid);
  const auto product = single_header(head.headers, "x-vellox-product");
  if (!product || *product != "ai") return error(Error::Invalid);
  const auto member_header = single_header(head.headers, "x-vellox-member-session");
  if (!member_header || member_header->size() != 64) return error(Error::Unauthorized);
  const std::string member(*member_header);

  std::optional<Context> captured;
  {
    // A single try: an agent that cannot be locked now is answered as busy. The guard ends with
    // this block because check takes the same lock.
    auto guard = state.agent->try_lock();
    if (!guard) return error(Error::Busy);
    const auto now = unix_now(state);
    if (!now) return error(Error::Unavailable);
    ccrs::CommonComputeRequesterContext context;
    try {
      auto result = (*guard)->ipc_common_compute_requester_context("ai", member, *now);
      if (const auto* refused = std::get_if<Error>(&result)) return error(*refused);
      captured = std::get<Context>(std::move(result));
    } catch (...) {
      guard->poison();
      return error(Error::Unavailable);
    }
  }
  const Context context = std::move(*captured);
  // Taken after the member is known, so a caller the agent refuses never occupies a place.
  std::shared_ptr<void> permit = state.request_class.try_take();
  if (!permit) return error(Error::Busy);

  const auto check = [&] { return permitted(state, context, member); };
  // Reservation: the member's standing first, then memory from the owner.
  if (context.authorization.product != network_runtime::NetworkProductNamespace::Ai ||
      !context.ai_permission || !check()) {
    return error(Error::Unauthorized);
  }
  if (!context.resource_owner) return error(Error::Unavailable);
  {
    ccr::CommonComputeResourceOwner owner = *context.resource_owner;
    std::unique_ptr<ccr::core_control::NativeCoreControlCustody> control;
    if (const auto failure = owner.native_control_custody_if_selected(control)) {
      return error(capacity_refusal(*failure));
    }
    if (control) {
      // Native control memory for small bodies: this owner never grants it, so a selected
      // custody answers its refusal.
      const auto failure = owner.retain_native_control_memory();
      return error(failure ? capacity_refusal(*failure) : Error::Unavailable);
    }
  }
  // Claimed before any body byte is collected. Earlier refusals drop the permit on return; later
  // ones keep it with their answer.
  auto reserved = reserve_work(context);
  if (const auto* refused = std::get_if<Error>(&reserved)) return error(*refused);
  Custody custody{.memory = std::get<Lease>(std::move(reserved)), .permit = permit};
  if (!check() || !memory_permitted(custody.memory)) return custody.answer(Error::Unauthorized);

  // Collection: the permission and the memory are asked after every piece and every 50 ms.
  std::string collected;
  // Set only by the callback, so a lost permission answers 403 and other interrupted reads 503.
  std::optional<Error> refused;
  const BodyOutcome outcome = body.collect(
      BODY_LIMIT, Clock::now() + std::chrono::seconds(30), std::chrono::milliseconds(50),
      [&] {
        if (!check() || !memory_permitted(custody.memory)) {
          refused = Error::Unauthorized;
          return false;
        }
        return true;
      },
      collected);
  if (outcome == BodyOutcome::TooLarge) return custody.answer(Error::Invalid);
  if (outcome != BodyOutcome::Complete) {
    wipe(collected);
    return custody.answer(refused.value_or(Error::Unavailable));
  }
  if (!check() || !memory_permitted(custody.memory)) {
    wipe(collected);
    return custody.answer(Error::Unauthorized);
  }

  // Parsing: the shape bound before the parser, then the document.
  if (too_structured(collected)) {
    wipe(collected);
    return custody.answer(Error::Invalid);
  }
  auto parsed = ccrs::Request::parse(collected);
  // The raw text goes whether parsing succeeded or not, so the request must not keep views into
  // it.
  wipe(collected);
  if (const auto* invalid = std::get_if<Error>(&parsed)) return custody.answer(*invalid);
  std::optional<ccrs::Request> request = std::get<ccrs::Request>(std::move(parsed));
  if (!check() || !memory_permitted(custody.memory)) return custody.answer(Error::Unauthorized);

  // Dispatch: never onto an owner serving the installed programme.
  {
    ResourceError failure{};
    ccr::CommonComputeResourceOwner owner = *context.resource_owner;
    const std::optional<bool> installed = owner.installed_programme(failure);
    // A failed lookup is treated like a yes; only a definite no lets the command run.
    if (!installed || *installed) return custody.answer(Error::Unavailable);
  }
  const auto actor_check = [&] { return check() && memory_permitted(custody.memory); };
  // The job refers to this frame, so the call must not return while it runs; the separate custody
  // copy gives the actor its own hold on claim and permit. An Error in the outer variant is the
  // actor's failure, one inside Sealed the job's own refusal.
  auto answer = run_synchronous_actor_with_guard<Sealed>(
      REQUESTER_ACTOR_STACK_BYTES, std::make_shared<Custody>(custody), [&]() -> Sealed {
        if (!actor_check()) return Error::Unauthorized;
        if (!request) return Error::Unavailable;
        ccrs::Request taken = std::move(*request);
        request.reset();
        OutputBudget budget(custody.memory, context);
        ccrs::Outcome outcome = state.requester->execute_admitted_ai_shared(
            context, std::move(taken), actor_check, budget);
        if (const auto* failed = std::get_if<Error>(&outcome)) return *failed;
        // Sealed on the actor, so this result document ends with the job and only the finished
        // packet comes back.
        return seal(context, std::get<base::Json>(outcome), custody.memory, custody.permit,
                    actor_check);
      });
  if (const auto* failed = std::get_if<Error>(&answer)) return custody.answer(*failed);
  Sealed sealed = std::get<Sealed>(std::move(answer));
  if (const auto* failed = std::get_if<Error>(&sealed)) return custody.answer(*failed);
  std::shared_ptr<OwnedBytes> packet = std::get<std::shared_ptr<OwnedBytes>>(std::move(sealed));

  // The announced length is read from the packet before the pointer is moved into the sender.
  // Nothing is added to retained, as the packet itself carries the claim and the permit.
  IpcResponse response;
  response.status = 200;
  response.headers = {{"content-type", "application/json"},
                      {"cache-control", "no-store"},
                      {"x-content-type-options", "nosniff"},
                      {"connection", "close"},
                      {"content-length", std::to_string(packet->bytes.size())}};
  auto sender = std::make_shared<Sender>(state, context, member, std::move(packet));
  response.stream = [sender] { return sender->next(); };
  return response;
}

// Unlike dispatch, this waits for the agent's lock, reserves no work memory and passes a missing
// product or member on for the agent to judge. The body is parsed before the caller is identified,
// so a malformed one is answered 400 whoever sent it.
IpcResponse requester_dispatch(IpcState& state, const RequestHead& head, const std::string& body) {
  const auto type = single_header(head.headers, "content-type");
  if (!type || *type != "application/json") {
    return IpcResponse::error(415, "unsupported_media_type");
  }
  auto parsed = ccrs::Request::parse(body);
  if (const auto* invalid = std::get_if<Error>(&parsed)) return error(*invalid);
  const auto product_header = single_header(head.headers, "x-vellox-product");
  const auto member_header = single_header(head.headers, "x-vellox-member-session");
  const std::optional<std::string> product =
      product_header ? std::optional<std::string>(*product_header) : std::nullopt;
  const std::optional<std::string> member =
      member_header ? std::optional<std::string>(*member_header) : std::nullopt;
  const auto view = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  std::optional<Context> context;
  {
    // Released at the end of the block, since check locks the same agent again.
    auto guard = state.agent->lock();
    if (!guard) return error(Error::Unavailable);
    const auto now = unix_now(state);
    if (!now) return error(Error::Unavailable);
    try {
      auto result =
          (*guard)->ipc_common_compute_requester_context(view(product), view(member), *now);
      if (const auto* refused = std::get_if<Error>(&result)) return error(*refused);
      context = std::get<Context>(std::move(result));
    } catch (...) {
      guard->poison();
      return error(Error::Unavailable);
    }
  }
  // The streamed path draws on the same gate, so both kinds of exchange compete for its places.
  std::shared_ptr<void> permit = state.request_class.try_take();
  if (!permit) return error(Error::Busy);
  const auto check = [&] {
    const auto now = unix_now(state);
    if (!now) return false;
    auto guard = state.agent->lock();
    if (!guard) return false;
    try {
      return (*guard)->ipc_common_compute_requester_context_permitted(view(product), view(member),
                                                                      *context, *now);
    } catch (...) {
      guard->poison();
      return false;
    }
  };
  ccrs::Outcome outcome;
  try {
    outcome = state.requester->execute(*context, std::get<ccrs::Request>(std::move(parsed)), check);
  } catch (const std::exception&) {
    return error(Error::Unavailable);
  }
  // The place is free before the answer is built, while dispatch ties it to the answer's lifetime.
  permit.reset();
  if (const auto* failed = std::get_if<Error>(&outcome)) return error(*failed);
  return IpcResponse::document(200, std::get<base::Json>(outcome));
}

}  // namespace vellox_razod_agent::ipc::requester_body
