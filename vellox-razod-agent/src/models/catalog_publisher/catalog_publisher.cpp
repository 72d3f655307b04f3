#include "vellox-razod-agent/src/models/catalog_publisher/catalog_publisher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"

namespace vellox_razod_agent::catalog_publisher {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using transport::TransportPlan;
using E = TransportPublicationError;
using R = CoverageRelayError;
using Clock = std::chrono::steady_clock;

// How long a reader may take to see the end of the output once the child has ended and its
// process group has been killed; a reader still blocked then (an escaped grandchild holds the
// pipe) is abandoned rather than joined.
constexpr std::chrono::seconds READER_JOIN_LIMIT{2};

[[noreturn]] void fail(E error) { throw TransportPublicationFailure(error); }
[[noreturn]] void fail(R error) { throw CoverageRelayFailure(error); }

bool lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- The child run ---------------------------------------------------------------------------

// Why a child run ended without an exit status to judge.
enum class RunFault : std::uint8_t { Start, Write, Poll, Reader, Cancelled, Deadline, Program };

struct RunFailure {
  RunFault fault;
};

struct ChildRun {
  base::process::ExitStatus status;
  base::Bytes output;
};

// The reader's result, shared with a thread that may be abandoned.
struct ReaderState {
  std::mutex lock;
  std::condition_variable done_signal;
  bool done = false;
  bool failed = false;
  base::Bytes bytes;
};

class OutputReader {
 public:
  OutputReader(base::UniqueFd fd, std::uint64_t limit) : state_(std::make_shared<ReaderState>()) {
    thread_ = std::thread([state = state_, fd = std::move(fd), limit]() mutable {
      base::Bytes bytes;
      bool failed = false;
      try {
        bytes = read_output(std::move(fd), limit);
      } catch (...) {
        failed = true;
      }
      const std::lock_guard guard(state->lock);
      state->bytes = std::move(bytes);
      state->failed = failed;
      state->done = true;
      state->done_signal.notify_all();
    });
  }
  OutputReader(const OutputReader&) = delete;
  ~OutputReader() {
    if (thread_.joinable()) thread_.detach();
  }

  // The output once the reader has ended within `limit`; nothing when it failed or is still
  // blocked, in which case it is left to end on its own.
  std::optional<base::Bytes> join(std::chrono::milliseconds limit) {
    std::unique_lock guard(state_->lock);
    if (!state_->done_signal.wait_for(guard, limit, [&] { return state_->done; })) {
      guard.unlock();
      thread_.detach();
      return std::nullopt;
    }
    guard.unlock();
    thread_.join();
    if (state_->failed) return std::nullopt;
    return std::move(state_->bytes);
  }

 private:
  std::shared_ptr<ReaderState> state_;
  std::thread thread_;
};

// The whole group: the child leads it, and whatever it started without leaving it goes too.
void kill_group(pid_t group) noexcept {
  if (group > 0) ::kill(-group, SIGKILL);
}

// Fails unless the file at `program` is still the file verified as `identity`.
void recheck_program(const fs::path& program, const ProgramIdentity& identity) {
  try {
    base::ReadableFile file = base::open_regular_file(program, base::Links::Refuse);
    const base::FileStatus& status = file.status;
    if (status.device != identity.device || status.inode != identity.inode ||
        status.size != identity.size || status.modification_ns != identity.modification_ns) {
      throw RunFailure{RunFault::Program};
    }
    // Touched since it was verified: only the same bytes may still run.
    if (status.status_change_ns != identity.status_change_ns &&
        base::sha256_fd_hex(file.fd.get(), 65536) != identity.sha256) {
      throw RunFailure{RunFault::Program};
    }
  } catch (const RunFailure&) {
    throw;
  } catch (...) {
    throw RunFailure{RunFault::Program};
  }
}

struct RunLimits {
  std::uint64_t output_limit = 0;
  std::optional<Clock::time_point> deadline;
  const std::atomic<bool>* cancelled = nullptr;
};

bool should_stop(const RunLimits& limits, RunFault& why) {
  if (limits.cancelled != nullptr && limits.cancelled->load(std::memory_order_acquire)) {
    why = RunFault::Cancelled;
    return true;
  }
  if (limits.deadline && Clock::now() >= *limits.deadline) {
    why = RunFault::Deadline;
    return true;
  }
  return false;
}

// Writes the request without ever blocking on a child that does not read it: the write waits
// in steps of the poll interval, so cancellation and the deadline still hold.
void write_request(base::process::Child& child, const std::string& request,
                   const RunLimits& limits) {
  base::UniqueFd input = std::move(child.stdin_pipe());
  const int fd = input.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw RunFailure{RunFault::Write};
  }
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  std::optional<RunFault> fault;
  std::size_t done = 0;
  while (done < request.size()) {
    RunFault why{};
    if (should_stop(limits, why)) {
      fault = why;
      break;
    }
    const ssize_t n = ::write(fd, request.data() + done, request.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd waiting{fd, POLLOUT, 0};
      ::poll(&waiting, 1, static_cast<int>(CHILD_POLL_INTERVAL.count()));
      continue;
    }
    fault = RunFault::Write;
    break;
  }
  if (!was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  input.reset();
  if (fault) throw RunFailure{*fault};
}

// Steps 2 to 7 of a child run: spawn, request, reader, polling, and the reader's join. Throws
// RunFailure; the child and its group are gone in every case.
ChildRun run_child(const fs::path& program, const ProgramIdentity& identity,
                   const std::vector<std::string>& arguments, std::string_view flag,
                   const std::string& request, const RunLimits& limits) {
  recheck_program(program, identity);
  base::process::SpawnOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.argv.emplace_back(flag);
  options.environment = base::process::current_environment();
  options.stdin_spec.kind = base::process::Stream::Pipe;
  options.stdout_spec.kind = base::process::Stream::Pipe;
  options.stderr_spec.kind = base::process::Stream::Null;
  options.new_session = true;
  std::optional<base::process::Child> spawned;
  try {
    spawned.emplace(base::process::Child::spawn(options));
  } catch (...) {
    throw RunFailure{RunFault::Start};
  }
  base::process::Child& child = *spawned;
  const pid_t group = child.pid();
  // The group goes with every way out of here, so no child outlives the operation.
  struct GroupGuard {
    pid_t group;
    base::process::Child& child;
    ~GroupGuard() {
      // A child already reaped had its group killed when it ended.
      if (child.exited()) return;
      kill_group(group);
      try {
        child.wait();
      } catch (...) {
      }
    }
  } guard{group, child};

  if (!child.stdin_pipe() || !child.stdout_pipe()) throw RunFailure{RunFault::Start};
  OutputReader reader(std::move(child.stdout_pipe()), limits.output_limit);
  write_request(child, request, limits);

  std::optional<base::process::ExitStatus> status;
  while (true) {
    RunFault why{};
    if (should_stop(limits, why)) {
      kill_group(group);
      try {
        child.wait();
      } catch (...) {
      }
      (void)reader.join(READER_JOIN_LIMIT);
      throw RunFailure{why};
    }
    try {
      status = child.poll();
    } catch (...) {
      throw RunFailure{RunFault::Poll};
    }
    if (status) break;
    std::this_thread::sleep_for(CHILD_POLL_INTERVAL);
  }
  // Whatever the child left running in its group would hold the output open.
  kill_group(group);
  std::optional<base::Bytes> output = reader.join(READER_JOIN_LIMIT);
  if (!output) throw RunFailure{RunFault::Reader};
  return ChildRun{*status, std::move(*output)};
}

ProgramIdentity verify_program(const fs::path& resolved) {
  base::ReadableFile file = base::open_regular_file(resolved, base::Links::Refuse);
  ProgramIdentity identity;
  identity.device = file.status.device;
  identity.inode = file.status.inode;
  identity.size = file.status.size;
  identity.modification_ns = file.status.modification_ns;
  identity.status_change_ns = file.status.status_change_ns;
  identity.sha256 = base::sha256_fd_hex(file.fd.get(), 65536);
  return identity;
}

// ---- Publication -------------------------------------------------------------------------------

std::string path_text(const fs::path& path) {
  std::string text = path.string();
  if (!base::is_valid_utf8(text)) fail(E::Invalid);
  return text;
}

fs::path named_root_location() {
  fs::path home;
  if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') {
    home = value;
  } else if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir) {
    home = account->pw_dir;
  }
  return home / "Library" / "Application Support" / "ai.vellox.local" / "catalog";
}

bool session_gone(const fs::path& session) {
  try {
    return !base::lstat_path(session).has_value();
  } catch (...) {
    return true;  // asking for its metadata fails
  }
}

// Whether the catalog already holds this plan: the staging was taken over, and every artifact
// manifest of the plan sits in the catalog's records with the plan's size and digest. A child
// that received the model and then died or answered badly has published all the same.
bool catalog_holds(const CatalogReceivePublisher::Target& target, const TransportPlan& plan) {
  const fs::path root = std::holds_alternative<CatalogReceivePublisher::CatalogDirectory>(target)
                            ? std::get<CatalogReceivePublisher::CatalogDirectory>(target).path
                            : named_root_location();
  std::size_t manifests = 0;
  try {
    for (const transport::TransportAsset& asset : plan.assets) {
      if (asset.kind != transport::AssetKind::ArtifactManifest) continue;
      const fs::path record = root / asset.path;
      const std::optional<base::FileStatus> status = base::lstat_path(record);
      if (!status || !status->is_regular() || status->size != asset.bytes) return false;
      if (base::sha256_file(record, base::Links::Refuse, 65536) != asset.sha256) return false;
      ++manifests;
    }
  } catch (...) {
    return false;
  }
  return manifests > 0 && manifests >= plan.artifacts.size();
}

PublishedTransport from_plan(const TransportPlan& plan) {
  PublishedTransport published;
  published.revision_id = plan.revision_id;
  for (const transport::TransportArtifact& artifact : plan.artifacts) {
    published.artifact_ids.push_back(artifact.id);
  }
  published.physical_bytes = plan.totals.physical_bytes;
  return published;
}

std::optional<PublishedTransport> checked_answer(const ChildRun& run) {
  if (!run.status.success()) return std::nullopt;
  if (run.output.empty() || run.output.size() > MAX_PUBLICATION_ANSWER_BYTES) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(run.output.data()), run.output.size());
  const std::optional<Json> parsed = transport::document::read_one_value(text);
  if (!parsed) return std::nullopt;
  std::string canonical;
  try {
    canonical = canonical_document(*parsed);
  } catch (...) {
    return std::nullopt;
  }
  if (canonical != text) return std::nullopt;
  PublicationResponse response;
  try {
    response = read_publication_response(*parsed);
  } catch (...) {
    return std::nullopt;
  }
  if (response.format != PUBLICATION_RESPONSE_FORMAT || response.version != 1 ||
      !response.publication.is_object()) {
    return std::nullopt;
  }
  return PublishedTransport{std::move(response.revision_id), std::move(response.artifact_ids),
                            response.physical_bytes};
}

}  // namespace

std::string_view code(CoverageRelayError error) noexcept {
  constexpr std::array<std::string_view, 5> CODES = {
      "k2k_relay_invalid", "k2k_relay_cross_identity", "k2k_relay_size_mismatch",
      "k2k_relay_digest_mismatch", "k2k_relay_unavailable"};
  return CODES[static_cast<std::size_t>(error)];
}

CoverageRelayFailure::CoverageRelayFailure(CoverageRelayError error)
    : std::runtime_error(std::string(catalog_publisher::code(error))), code_(error) {}

ContentBindingFailure::ContentBindingFailure(std::string code)
    : std::runtime_error(code), code_(std::move(code)) {}

PublicationResponse read_publication_response(const Json& value) {
  if (!value.is_object()) {
    throw std::invalid_argument("invalid type: expected struct PublicationResponse");
  }
  constexpr std::array<std::string_view, 6> FIELDS = {
      "format", "version", "revision_id", "artifact_ids", "physical_bytes", "publication"};
  std::array<bool, 6> seen{};
  PublicationResponse out;
  for (const base::JsonMember& member : value.as_object()) {
    std::size_t index = FIELDS.size();
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
      if (member.key == FIELDS[i]) index = i;
    }
    if (index == FIELDS.size()) {
      throw std::invalid_argument("unknown field `" + std::string(member.key) + "`");
    }
    if (seen[index])
      throw std::invalid_argument("duplicate field `" + std::string(member.key) + "`");
    seen[index] = true;
    const Json& field = member.value;
    const auto wrong = [&] {
      throw std::invalid_argument("invalid type for field `" + std::string(FIELDS[index]) + "`");
    };
    switch (index) {
      case 0:
      case 2:
        if (!field.is_string()) wrong();
        (index == 0 ? out.format : out.revision_id) = field.as_string();
        break;
      case 1:
      case 4: {
        const std::optional<std::uint64_t> number = field.to_uint64();
        if (!number) wrong();
        (index == 1 ? out.version : out.physical_bytes) = *number;
        break;
      }
      case 3:
        if (!field.is_array()) wrong();
        for (const Json& id : field.as_array()) {
          if (!id.is_string()) wrong();
          out.artifact_ids.push_back(id.as_string());
        }
        break;
      default:
        out.publication = field;
        break;
    }
  }
  for (std::size_t i = 0; i < FIELDS.size(); ++i) {
    if (!seen[i]) throw std::invalid_argument("missing field `" + std::string(FIELDS[i]) + "`");
  }
  return out;
}

base::Bytes read_output(base::UniqueFd fd, std::uint64_t limit) {
  base::Bytes bytes;
  std::array<std::uint8_t, 65536> buffer{};
  while (bytes.size() < limit) {
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - bytes.size()));
    const std::optional<std::size_t> got =
        base::process::read_pipe(fd.get(), std::span(buffer.data(), room), "read child output");
    if (!got) continue;
    if (*got == 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  fd.reset();
  return bytes;
}

std::string canonical_document(const Json& value) {
  std::string out;
  if (transport::document::write_canonical(value, MAX_RELAY_OBJECT_BYTES, out) !=
      transport::document::WriteStatus::Written) {
    throw std::invalid_argument("value has no canonical document form");
  }
  return out;
}

std::string sha256_bytes(base::ByteView bytes) { return base::sha256_hex(bytes); }

fs::path canonical_directory(const fs::path& path) {
  const std::optional<base::FileStatus> entry = base::lstat_path(path);
  if (!entry || entry->is_symlink() || !entry->is_directory()) {
    throw std::invalid_argument("not a directory: " + path.string());
  }
  return base::real_path_strict(path);
}

fs::path canonical_regular_file(const fs::path& path) {
  const std::optional<base::FileStatus> entry = base::lstat_path(path);
  if (!entry || entry->is_symlink() || !entry->is_regular()) {
    throw std::invalid_argument("not a regular file: " + path.string());
  }
  return base::real_path_strict(path);
}

// ---- CatalogReceivePublisher ----------------------------------------------------------------

CatalogReceivePublisher::CatalogReceivePublisher(
    fs::path program, ProgramIdentity identity, Target target,
    std::shared_ptr<const InferenceAuthority> authority)
    : program_(std::move(program)),
      identity_(std::move(identity)),
      target_(std::move(target)),
      authority_(std::move(authority)) {}

CatalogReceivePublisher CatalogReceivePublisher::open_with_arguments(
    const fs::path& program, std::vector<std::string> arguments, const fs::path& catalog) {
  try {
    const fs::path resolved_program = canonical_regular_file(program);
    const fs::path resolved_catalog = canonical_directory(catalog);
    CatalogReceivePublisher publisher(resolved_program, verify_program(resolved_program),
                                      CatalogDirectory{resolved_catalog}, nullptr);
    publisher.arguments_ = std::move(arguments);
    return publisher;
  } catch (const TransportPublicationFailure&) {
    throw;
  } catch (...) {
    fail(E::Invalid);
  }
}

std::chrono::milliseconds CatalogReceivePublisher::publication_deadline(
    std::uint64_t physical_bytes) noexcept {
  const std::uint64_t transfer_ms = physical_bytes / (PUBLICATION_BYTES_PER_SECOND / 1000);
  return std::chrono::duration_cast<std::chrono::milliseconds>(PUBLICATION_BASE_DEADLINE) +
         std::chrono::milliseconds(transfer_ms);
}

void CatalogReceivePublisher::set_deadlines_for_testing(std::chrono::milliseconds publication,
                                                        std::chrono::milliseconds relay) {
  publication_deadline_ = publication;
  relay_deadline_ = relay;
}

PublishedTransport CatalogReceivePublisher::publish(std::string_view download_id,
                                                    const TransportPlan& plan,
                                                    const StagedSessions& staging,
                                                    const std::atomic<bool>& cancelled) {
  if (cancelled.load(std::memory_order_acquire)) fail(E::Cancelled);
  try {
    plan.validate();
  } catch (...) {
    fail(E::Invalid);
  }
  fs::path session;
  try {
    session = staging.verified_session_path(download_id, plan);
  } catch (...) {
    fail(E::Integrity);
  }

  JsonObject request;
  if (const auto* directory = std::get_if<CatalogDirectory>(&target_)) {
    request.insert_or_assign("catalog", Json(path_text(directory->path)));
  } else {
    request.insert_or_assign("catalog_root", Json(std::get<NamedRoot>(target_).name));
  }
  request.insert_or_assign("download_id", Json(std::string(download_id)));
  request.insert_or_assign("format", Json(std::string(PUBLICATION_REQUEST_FORMAT)));
  request.insert_or_assign("incoming", Json(path_text(session)));
  request.insert_or_assign("plan", plan.to_json());
  request.insert_or_assign("version", Json(1));
  std::string body;
  try {
    body = canonical_document(Json(std::move(request)));
  } catch (...) {
    fail(E::Invalid);
  }

  RunLimits limits;
  limits.output_limit = MAX_PUBLICATION_ANSWER_BYTES + 1;
  limits.cancelled = &cancelled;
  limits.deadline = Clock::now() + publication_deadline_.value_or(
                                       publication_deadline(plan.totals.physical_bytes));
  std::optional<E> failure;
  std::optional<PublishedTransport> answer;
  try {
    const ChildRun run = run_child(program_, identity_, arguments_, PUBLISH_FLAG, body, limits);
    answer = checked_answer(run);
    if (!answer) failure = E::Integrity;
  } catch (const RunFailure& run_failure) {
    switch (run_failure.fault) {
      case RunFault::Cancelled:
        failure = E::Cancelled;
        break;
      case RunFault::Program:
        // The program at the path is no longer the one verified: nothing was started.
        fail(E::Integrity);
      default:
        failure = E::Storage;
        break;
    }
  }
  const bool taken_over = session_gone(session);
  if (answer && taken_over) return std::move(*answer);
  if (taken_over && catalog_holds(target_, plan)) {
    std::fputs("catalog_publication_recognised reason=answer_lost\n", stderr);
    return from_plan(plan);
  }
  fail(failure.value_or(E::Integrity));
}

base::Bytes CatalogReceivePublisher::read_exact_coverage_objects(
    const RelayObjectReference& reference) const {
  for (const std::string* id : {&reference.asset_id, &reference.revision_id, &reference.sha256,
                                &reference.placement_id, &reference.lease_id}) {
    if (!lower_hex(*id, 64)) fail(R::Invalid);
  }
  if (reference.bytes == 0 || reference.bytes > MAX_RELAY_OBJECT_BYTES) fail(R::Invalid);
  const std::string root = std::holds_alternative<NamedRoot>(target_)
                               ? std::get<NamedRoot>(target_).name
                               : std::string(AI_CATALOG_ROOT);
  std::string body;
  try {
    body = canonical_document(Json(JsonObject{
        {"asset_id", Json(reference.asset_id)},
        {"bytes", Json(reference.bytes)},
        {"catalog_root", Json(root)},
        {"format", Json(std::string(RELAY_READ_REQUEST_FORMAT))},
        {"revision_id", Json(reference.revision_id)},
        {"sha256", Json(reference.sha256)},
        {"version", Json(1)},
    }));
  } catch (...) {
    fail(R::Invalid);
  }
  RunLimits limits;
  limits.output_limit = reference.bytes + 1;
  limits.deadline = Clock::now() + relay_deadline_;
  ChildRun run;
  try {
    run = run_child(program_, identity_, arguments_, RELAY_READ_FLAG, body, limits);
  } catch (const RunFailure&) {
    fail(R::Unavailable);
  }
  if (!run.status.success() || run.output.size() != reference.bytes) fail(R::SizeMismatch);
  if (sha256_bytes(run.output) != reference.sha256) fail(R::DigestMismatch);
  return std::move(run.output);
}

// ---- NamespaceCatalogPublisher --------------------------------------------------------------

NamespaceCatalogPublisher::NamespaceCatalogPublisher() : slot_(std::make_shared<Slot>()) {}

PublishedTransport NamespaceCatalogPublisher::publish(std::string_view download_id,
                                                      const TransportPlan& plan,
                                                      const StagedSessions& staging,
                                                      const std::atomic<bool>& cancelled) {
  const std::shared_lock guard(slot_->lock);
  if (!slot_->publisher) fail(E::Invalid);
  return slot_->publisher->publish(download_id, plan, staging, cancelled);
}

void NamespaceCatalogPublisher::bind_allowlisted_ai(
    const fs::path& program, std::string_view expected_sha256,
    std::shared_ptr<const InferenceAuthority> authority) {
  if (!lower_hex(expected_sha256, 64)) fail(E::Invalid);
  fs::path resolved;
  ProgramIdentity identity;
  try {
    resolved = canonical_regular_file(program);
    identity = verify_program(resolved);
  } catch (...) {
    fail(E::Invalid);
  }
  if (identity.sha256 != expected_sha256) fail(E::Integrity);
  if (authority && !authority->matches_publisher(resolved, expected_sha256)) fail(E::Integrity);

  const std::unique_lock guard(slot_->lock);
  if (slot_->publisher && slot_->publisher->program() == resolved) {
    const auto& bound = slot_->publisher->authority();
    const bool equivalent =
        (!bound && !authority) || (bound && authority && bound->same_document(*authority));
    if (equivalent) return;
  }
  slot_->publisher.emplace(resolved, std::move(identity),
                           CatalogReceivePublisher::NamedRoot{std::string(AI_CATALOG_ROOT)},
                           std::move(authority));
}

bool NamespaceCatalogPublisher::ai_is_bound() const {
  const std::shared_lock guard(slot_->lock);
  return slot_->publisher.has_value();
}

namespace {

bool memory_check(const InferenceAuthority& authority) {
  if (authority.memory_currently_permitted()) return true;
  std::fputs("initial_authority_admission_failed stage=memory-permission\n", stderr);
  return false;
}

}  // namespace

std::shared_ptr<const InferenceAuthority> NamespaceCatalogPublisher::inference_authority() const {
  const std::shared_lock guard(slot_->lock);
  if (!slot_->publisher || !slot_->publisher->authority()) return nullptr;
  const std::shared_ptr<const InferenceAuthority>& authority = slot_->publisher->authority();
  const std::string storage(CONTENT_BINDING_STORAGE);
  if (!authority->has_initial_memory_admission()) throw ContentBindingFailure(storage);
  if (!memory_check(*authority)) throw ContentBindingFailure(storage);
  authority->revalidate_bound_files();
  if (!memory_check(*authority)) throw ContentBindingFailure(storage);
  return authority;
}

bool NamespaceCatalogPublisher::inference_authority_is_current(
    const std::shared_ptr<const InferenceAuthority>& authority) const {
  const std::shared_lock guard(slot_->lock);
  if (!slot_->publisher || !authority) return false;
  const std::shared_ptr<const InferenceAuthority>& bound = slot_->publisher->authority();
  if (bound.get() != authority.get()) return false;
  if (!bound->has_initial_memory_admission() || !memory_check(*bound)) return false;
  try {
    bound->revalidate_bound_files();
  } catch (...) {
    return false;
  }
  return memory_check(*bound);
}

base::Bytes NamespaceCatalogPublisher::read_exact_ai_coverage_object(
    const RelayObjectReference& reference) const {
  if (reference.product_namespace != "ai") fail(R::CrossIdentity);
  const std::shared_lock guard(slot_->lock);
  if (!slot_->publisher) fail(R::Unavailable);
  return slot_->publisher->read_exact_coverage_objects(reference);
}

}  // namespace vellox_razod_agent::catalog_publisher
