// What a localize session runs once its connection is upgraded: its paths and their checks, the
// frames it reads and writes itself, and the operation against the localize service.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox-razod-agent/src/control/ipc/localize/localize.hpp"

namespace vellox_razod_agent::ipc::localize {
namespace {

namespace lr = localize_runtime;
using ServiceError = lr::ServiceError;
using Failure = std::optional<LocalizeProductServiceError>;

// The kind is the first byte of a frame. begin() accepts REQUEST_KIND alone, while write_document
// and write_error send the other two, so a client can tell a result from an error before it reads
// the payload.
constexpr std::uint8_t REQUEST_KIND = 0x00;
constexpr std::uint8_t RESULT_KIND = 0x10;
constexpr std::uint8_t ERROR_KIND = 0xFF;

// Builds the five bytes in front of a payload: the kind, then the length with its highest byte
// first. A result of 258 bytes (0x102) gets 10 00 00 01 02. Just the low 32 bits of the length are
// kept, so a payload's size has to be bounded before it comes here.
std::string frame_head(std::uint8_t kind, std::size_t length) {
  std::string head(5, '\0');
  head[0] = static_cast<char>(kind);
  for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<char>((length >> (8 * (3 - i))) & 0xFF);
  return head;
}

// The span borrows the text and must not outlive it. The temporary header in write_frame is fine,
// because it lives until the end of the statement that writes it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sends header and payload as two writes, then flushes. An I/O error in any of the three steps
// becomes AcquisitionUnavailable, and part of the frame may already have gone out by then. Limits
// on the payload are the job of the callers.
Failure write_frame(RuntimeWriter& writer, std::uint8_t kind, std::string_view payload) {
  try {
    writer.write_all(bytes_of(frame_head(kind, payload.size())));
    writer.write_all(bytes_of(payload));
    writer.flush();
  } catch (const common_localize_io::RuntimeIoError&) {
    return ServiceError::AcquisitionUnavailable;
  }
  return std::nullopt;
}

// The stage line, and the result passed on.
template <class T>
lr::Result<T> metadata_stage(std::string_view stage, lr::Result<T> result) {
  // The line is put together first and written with one call, for example
  // "common_localize_metadata_stage stage=authority-binding outcome=complete". A failure adds its
  // error code and is still returned unchanged, so callers must test the result themselves.
  std::string line = "common_localize_metadata_stage stage=" + std::string(stage);
  if (const auto* failure = std::get_if<LocalizeProductServiceError>(&result)) {
    line += " outcome=failed error_code=" + failure->code() + "\n";
  } else {
    line += " outcome=complete\n";
  }
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return result;
}

// Asks the finished document once more whether it is still permitted, just before its bytes are
// used. A lapse replaces the document with the error; a result that already failed passes through
// untouched.
lr::Result<lr::Owned> ensured(lr::Result<lr::Owned> document) {
  if (const auto* owned = std::get_if<lr::Owned>(&document)) {
    if (auto lapsed = (*owned)->ensure_permitted()) return *lapsed;
  }
  return document;
}

// The request already read, put back in front of the rest of the connection.
class PrefixedInput final : public ByteInput {
 public:
  // `rest` is kept by reference, so the connection's reader has to outlive this object.
  PrefixedInput(std::string prefix, ByteInput& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  std::size_t read(std::span<std::uint8_t> buffer) override {
    // One read takes from the prefix or from the connection, not from both, so it may return less
    // than was asked for. With a prefix of 12 bytes and a buffer of 8, the reads give 8, then 4,
    // and after that whatever the connection delivers.
    if (offset_ < prefix_.size() && !buffer.empty()) {
      const std::size_t n = std::min(buffer.size(), prefix_.size() - offset_);
      std::copy_n(prefix_.data() + offset_, n, buffer.data());
      offset_ += n;
      return n;
    }
    return rest_.read(buffer);
  }

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  ByteInput& rest_;
};

// `path` lies below `root`, compared component by component.
bool strictly_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  // Comparing whole components keeps /a/bc from counting as below /a/b, which a plain text prefix
  // would allow.
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  // Something must be left over after the root, so the root itself does not count as lying below
  // it.
  return p != path.end();
}

}  // namespace

// Judges the text of the path alone and does not touch the disk, so a path that passes may be
// absent or lead through a symlink. private_state_parent is the check that looks at real
// directories.
bool normal_absolute(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!path.is_absolute() || text.size() > 4096 || !base::is_valid_utf8(text)) return false;
  // strictly_under relies on this: it compares components as written, so root/../other would seem
  // to lie below root if ".." were let through.
  for (const auto& component : path) {
    if (component == "." || component == "..") return false;
  }
  const auto points = base::decode_utf8(text);
  if (!points) return false;
  // Control characters are looked for in decoded code points, since the byte values 0x80 to 0x9F
  // also occur inside ordinary UTF-8 characters. U+00C5 is stored as C3 85 and must pass, while
  // U+0085, stored as C2 85, is refused.
  for (const char32_t c : *points) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// Derives the paths from the runtime root found for `program` and from HOME. With a root of /a/b,
// the release file is looked for under /a/localize and the service program under
// /a/b/localize-product-service. Nothing here checks that they exist.
std::variant<Paths, LocalizeProductServiceError> installed_paths(
    const std::filesystem::path& program) {
  const LocalizeProductServiceError unsafe = ServiceError::UnsafePath;
  const auto root = lr::installed_common_compute_runtime_root(program);
  // The release file lies beside the root, so the root needs a real parent. The parent of "/" is
  // "/" itself, which the last comparison catches.
  if (!root || !root->has_parent_path() || root->parent_path() == *root) return unsafe;
  const char* home = std::getenv("HOME");
  if (!home || *home == '\0') return unsafe;
  const std::filesystem::path state =
      std::filesystem::path(home) / "Library/Application Support/Vellox Quarn/State-v1";
  // A relative HOME, or one with ".." in it, is refused here.
  if (!normal_absolute(state)) return unsafe;
  return Paths{
      .bootstrap_release = root->parent_path() / "localize/common-bootstrap-release-v1.json",
      .service_program = *root / "localize-product-service" / "vellox-localize-product-service",
      .state_dir = state / "common-localize-v2"};
}

// Checks the directory that holds `path`, not `path` itself, which may therefore not exist yet.
// The walk goes from that directory up to "/", and every step must be a directory in its own
// right.
std::optional<LocalizeProductServiceError> private_state_parent(const std::filesystem::path& path) {
  const LocalizeProductServiceError unsafe = ServiceError::UnsafePath;
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || parent == path || !normal_absolute(parent)) return unsafe;
  try {
    bool first = true;
    for (std::filesystem::path at = parent;; at = at.parent_path()) {
      const auto status = base::lstat_path(at);
      if (!status || !status->is_directory()) return unsafe;
      // Just the nearest directory must belong to the effective user and be closed to group and
      // others; those above it, such as "/", usually belong to root. Mode 0700 passes, while 0750
      // fails because 0750 & 077 leaves 050.
      if (first && ((status->mode & 077) != 0 || status->owner != ::geteuid())) return unsafe;
      first = false;
      // The top directory is its own parent, and that ends the loop.
      if (at == at.parent_path()) break;
    }
  } catch (const std::system_error&) {
    return unsafe;
  }
  return std::nullopt;
}

// Reads one request frame and returns its payload without looking inside. A connection that fails
// or ends early gives AcquisitionUnavailable, while a header that breaks the rules gives
// InvalidArguments.
std::variant<std::string, LocalizeProductServiceError> begin(ByteInput& reader) {
  std::array<std::uint8_t, 5> head{};
  try {
    reader.read_exact(head);
  } catch (const common_localize_io::RuntimeIoError&) {
    return LocalizeProductServiceError(ServiceError::AcquisitionUnavailable);
  }
  // The reverse of frame_head: the length bytes 00 00 01 2C give 300.
  const std::uint32_t length = (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
                               (std::uint32_t{head[3]} << 8) | std::uint32_t{head[4]};
  // The length is checked before the buffer is allocated, so a client cannot make the agent
  // reserve more than MAX_REQUEST_FRAME bytes.
  if (head[0] != REQUEST_KIND || length < 1 || length > MAX_REQUEST_FRAME) {
    return LocalizeProductServiceError(ServiceError::InvalidArguments);
  }
  std::string payload(length, '\0');
  try {
    reader.read_exact({reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()});
  } catch (const common_localize_io::RuntimeIoError&) {
    return LocalizeProductServiceError(ServiceError::AcquisitionUnavailable);
  }
  return payload;
}

std::optional<LocalizeProductServiceError> write_document(RuntimeWriter& writer,
                                                          std::string_view payload) {
  // An empty payload also answers TooLarge, and in both cases nothing has been written yet.
  if (payload.empty() || payload.size() > MAX_RESULT_FRAME) return ServiceError::TooLarge;
  return write_frame(writer, RESULT_KIND, payload);
}

// Sends a failure as a canonical document in an error frame. If the runtime refuses to make that
// document, its refusal is returned and the client gets no frame from here.
std::optional<LocalizeProductServiceError> write_error(lr::LocalizeRuntime& runtime,
                                                       RuntimeWriter& writer,
                                                       const LocalizeProductServiceError& failure) {
  const base::Json document(base::JsonObject{{"error_code", failure.code()},
                                             {"format", "vellox-localize-installed-error-v1"},
                                             {"version", 1}});
  auto canonical = runtime.canonical_document(document);
  if (const auto* refused = std::get_if<LocalizeProductServiceError>(&canonical)) return *refused;
  const std::string& bytes = std::get<std::string>(canonical);
  if (bytes.empty() || bytes.size() > MAX_RESULT_FRAME) return ServiceError::TooLarge;
  return write_frame(writer, ERROR_KIND, bytes);
}

// Returns nothing once the answer has been written or served. Failures found here go back to the
// caller, and this function does not send them with write_error. `begun` is set as soon as a
// request has been read here, so Download and Bootstrap leave it alone.
std::optional<LocalizeProductServiceError> run(const SessionContext& session, ByteInput& reader,
                                               RuntimeWriter& writer, std::atomic<bool>& begun) {
  using K = Operation::Kind;
  lr::LocalizeRuntime& runtime = *session.runtime;
  MemberHost& host = *session.host;
  const Paths& paths = session.paths;
  const K kind = session.operation.kind;
  // 1-3.
  auto sha = session.release->release_sha256();
  if (const auto* failure = std::get_if<LocalizeProductServiceError>(&sha)) return *failure;
  const std::string& release_sha256 = std::get<std::string>(sha);
  if (auto unsafe = private_state_parent(paths.state_dir)) return unsafe;
  // The clock is read once, and the same `now` goes into each call below that takes a time, so the
  // steps cannot disagree about it.
  const auto now = session.clock();
  if (!now) return ServiceError::Internal;
  // 4. The product authority.
  std::string request;
  // A placeholder that both branches below overwrite.
  lr::Result<std::shared_ptr<lr::LocalizeInstalledAuthority>> authority =
      LocalizeProductServiceError(ServiceError::Internal);
  // These two kinds select their authority with the help of the request, so it has to be read
  // first. The others select by the current time instead.
  if (kind == K::Recover || kind == K::CancelDownload) {
    auto read = begin(reader);
    if (const auto* failure = std::get_if<LocalizeProductServiceError>(&read)) return *failure;
    request = std::move(std::get<std::string>(read));
    begun.store(true, std::memory_order_release);
    authority =
        metadata_stage("retained-authority", runtime.select_localize_retained_cleanup_authority(
                                                 paths.bootstrap_release, *session.release,
                                                 release_sha256, paths.state_dir, request, host));
  } else {
    authority = metadata_stage(
        "installed-authority",
        runtime.select_localize_installed_authority(paths.bootstrap_release, *session.release,
                                                    release_sha256, paths.state_dir, *now, host));
  }
  if (const auto* failure = std::get_if<LocalizeProductServiceError>(&authority)) return *failure;
  // 5, 6. Its bindings, under a private state directory.
  auto bound = metadata_stage(
      "authority-binding",
      std::get<std::shared_ptr<lr::LocalizeInstalledAuthority>>(authority)->bindings());
  if (const auto* failure = std::get_if<LocalizeProductServiceError>(&bound)) return *failure;
  const lr::LocalizeBindings& bindings = std::get<lr::LocalizeBindings>(bound);
  // The bindings bring their own state directory, which need not be the one checked above, so it
  // is checked before anything below uses it.
  if (auto unsafe = private_state_parent(bindings.state_dir)) return unsafe;
  const std::filesystem::path service_config = bindings.state_dir / "product-service.json";
  // 7.
  switch (kind) {
    case K::Download:
    case K::CancelDownload: {
      lr::DownloadOutcome outcome;
      if (kind == K::CancelDownload) {
        // begin() has already taken the request off the connection, but serve_download reads from
        // a stream. Header and payload are therefore put back together: a request of 300 bytes is
        // replayed as 305, followed by the live connection.
        PrefixedInput input(frame_head(REQUEST_KIND, request.size()) + request, reader);
        outcome = runtime.serve_download(bindings, service_config, paths.service_program, *now,
                                         input, writer, true, host);
      } else {
        outcome = runtime.serve_download(bindings, service_config, paths.service_program, *now,
                                         reader, writer, false, host);
      }
      if (std::holds_alternative<lr::DownloadServed>(outcome)) return std::nullopt;
      if (std::holds_alternative<lr::DownloadCapacity>(outcome)) return lr::PipelineError::Capacity;
      return ServiceError::AcquisitionUnavailable;
    }
    case K::Recover: {
      auto document = ensured(runtime.recover_localize_runtime_job(
          bindings, service_config, request, host, session.operation.outcome, *now));
      if (const auto* failure = std::get_if<LocalizeProductServiceError>(&document)) {
        return *failure;
      }
      return write_document(writer, std::get<lr::Owned>(document)->bytes());
    }
    case K::Bootstrap: {
      auto made =
          metadata_stage("authority-bootstrap",
                         runtime.bootstrap_localize_product_authority_with_worker_host(
                             bindings, bindings.state_dir, paths.service_program, *now, host));
      // A failed bootstrap returns here, so the log then has no "owned-document" line for it.
      if (const auto* failure = std::get_if<LocalizeProductServiceError>(&made)) return *failure;
      auto document = metadata_stage("owned-document", ensured(std::move(made)));
      if (const auto* failure = std::get_if<LocalizeProductServiceError>(&document)) {
        return *failure;
      }
      return write_document(writer, std::get<lr::Owned>(document)->bytes());
    }
    case K::Provision:
    case K::Runtime: {
      // Here the request is read after authority and bindings have been accepted, so a session
      // refused earlier leaves it unread.
      auto read = begin(reader);
      if (const auto* failure = std::get_if<LocalizeProductServiceError>(&read)) return *failure;
      request = std::move(std::get<std::string>(read));
      begun.store(true, std::memory_order_release);
      auto document = metadata_stage(
          "owned-document",
          ensured(runtime.provision_localize_runtime_job_with_worker_host(
              bindings, service_config, paths.service_program, request, *now, host)));
      if (const auto* failure = std::get_if<LocalizeProductServiceError>(&document)) {
        return *failure;
      }
      const lr::Owned& provisioned = std::get<lr::Owned>(document);
      // Provision ends by sending the document. Runtime uses the same document as input instead:
      // it is admitted, parsed as a client config, and leads to the service that then takes over
      // the connection.
      if (kind == K::Provision) return write_document(writer, provisioned->bytes());
      auto admitted = runtime.admit_localize_document(provisioned->bytes(), host);
      if (const auto* failure = std::get_if<LocalizeProductServiceError>(&admitted)) {
        return *failure;
      }
      auto config =
          runtime.parse_client_config(std::get<lr::Owned>(admitted)->bytes(), MAX_RESULT_FRAME);
      if (const auto* failure = std::get_if<LocalizeProductServiceError>(&config)) return *failure;
      const lr::LocalizeProductClientConfig& client =
          std::get<lr::LocalizeProductClientConfig>(config);
      // The path comes out of a document, so it must stay inside this state directory's
      // runtime-jobs. The check for ".." has to come first, or runtime-jobs/../x would pass the
      // second test.
      if (!normal_absolute(client.common_service_config_path) ||
          !strictly_under(client.common_service_config_path, bindings.state_dir / "runtime-jobs")) {
        return ServiceError::InvalidBinding;
      }
      auto service = runtime.open_bound_with_host_for_platform(
          client.common_service_config_path, client.common_service_config_sha256, host, false);
      if (const auto* failure = std::get_if<LocalizeProductServiceError>(&service)) {
        return *failure;
      }
      return runtime.serve_localize_runtime_job(
          *std::get<std::shared_ptr<lr::LocalizeProductService>>(service), reader, writer);
    }
  }
  // Reached just for a kind that matches none of the cases, since each of them returns.
  return ServiceError::Internal;
}

}  // namespace vellox_razod_agent::ipc::localize
