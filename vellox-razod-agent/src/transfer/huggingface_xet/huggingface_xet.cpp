/*
 * Serves file heads and byte ranges from a hub repository pinned to one revision. Construction
 * checks the repository, revision and token, then builds a hub HTTP adapter for heads and opens a
 * client session for ranges. A range read validates the file, registers its request id, obtains
 * the shared download group, and copies chunks from a stream to the writer while counting them
 * against the requested length. Errors from the client are translated into adapter errors before
 * they leave. An atomic closed flag and the request registry let other threads stop reads that are
 * still running.
 */
#include "vellox-razod-agent/src/transfer/huggingface_xet/huggingface_xet.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vellox_razod_agent::huggingface_xet {

namespace {

using origin_transfer::OriginAdapterFailure;

[[noreturn]] void fail(OriginAdapterError error) { throw OriginAdapterFailure(error); }

// Uppercase digits do not count: with length 2, "ab" passes and "AB" fails.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Requiring an alphanumeric first character also rules out "." and ".." as parts. The casts matter
// because std::isalnum is undefined for negative char values.
bool valid_repository_part(std::string_view part) {
  if (part.empty() || part.size() > 96 || !std::isalnum(static_cast<unsigned char>(part.front()))) {
    return false;
  }
  return std::all_of(part.begin(), part.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// Control bytes are refused because the token ends up in an HTTP header value, where a line break
// would end the header. Bytes of 128 and above pass.
bool valid_token(std::string_view token) {
  return !token.empty() && token.size() <= 4096 &&
         std::none_of(token.begin(), token.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u < 32 || u == 127;
         });
}

// Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead stores.
// The loop must run before clear(), which sets the size to 0.
void wipe(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

}  // namespace

OriginAdapterError map_xet_error(XetErrorKind kind) noexcept {
  switch (kind) {
    case XetErrorKind::KeyboardInterrupt:
    case XetErrorKind::UserCancelled:
    case XetErrorKind::OperationCancelled:
      return OriginAdapterError::Cancelled;
    case XetErrorKind::InvalidTaskId:
    case XetErrorKind::Configuration:
      return OriginAdapterError::Invalid;
    case XetErrorKind::Authentication:
      return OriginAdapterError::Unauthorized;
    case XetErrorKind::Timeout:
      return OriginAdapterError::Stalled;
    case XetErrorKind::NotFound:
      return OriginAdapterError::Missing;
    case XetErrorKind::DataIntegrity:
      return OriginAdapterError::Integrity;
    case XetErrorKind::Network:
    case XetErrorKind::Io:
    case XetErrorKind::Internal:
    case XetErrorKind::Task:
    case XetErrorKind::Runtime:
    case XetErrorKind::AlreadyCompleted:
      return OriginAdapterError::Io;
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is left out.
  return OriginAdapterError::Io;
}

bool is_safe_path(std::string_view path) noexcept {
  if (path.empty() || path.size() > 512 || path.front() == '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c == '\\' || c < 32 || c == 127) return false;
    // In UTF-8 the control characters U+0080 to U+009F are encoded as C2 80 to C2 9F, so they take
    // two bytes to recognise. Other characters that start with C2, such as C2 A9, pass.
    if (c == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // For the last part slash is npos; slash - start is then still larger than what remains, and
    // substr cuts it to the end. A trailing "/" leaves an empty last part and is refused: "a/b/"
    // gives "a", "b" and "".
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string validate_file_identity(const OriginFile& file) {
  if (!is_lower_hex(file.artifact_id, 64) || !is_lower_hex(file.sha256, 64) ||
      !is_safe_path(file.path) || !is_safe_path(file.origin_path) || !file.xet_file_id ||
      !is_lower_hex(*file.xet_file_id, 64)) {
    fail(OriginAdapterError::Invalid);
  }
  return *file.xet_file_id;
}

// The arguments are checked before anything is built, and the strings are moved into the adapter
// only after the hub adapter has been given them. If a later step throws, the shared_ptr destroys
// the half-built adapter, so close() has to cope with a null hub adapter or session.
std::shared_ptr<HuggingFaceXetAdapter> HuggingFaceXetAdapter::create(
    const huggingface_http::OriginSettings& settings, std::shared_ptr<XetClient> client,
    std::string repository, std::string revision, std::optional<std::string> token) {
  const std::size_t slash = repository.find('/');
  if (slash == std::string::npos || repository.find('/', slash + 1) != std::string::npos ||
      !valid_repository_part(std::string_view(repository).substr(0, slash)) ||
      !valid_repository_part(std::string_view(repository).substr(slash + 1))) {
    fail(OriginAdapterError::Invalid);
  }
  if (!is_lower_hex(revision, 40)) fail(OriginAdapterError::Invalid);
  if (token && !valid_token(*token)) fail(OriginAdapterError::Invalid);
  if (!client) fail(OriginAdapterError::Invalid);
  std::shared_ptr<HuggingFaceXetAdapter> adapter(new HuggingFaceXetAdapter());
  adapter->hub_adapter_ = huggingface_http::HuggingFaceHttpAdapter::build(
      settings, repository, revision, token, settings.hub_base_url(),
      huggingface_http::HttpOriginEndpoint::Hub, false);
  adapter->hub_base_url_ = settings.hub_base_url();
  adapter->repository_ = std::move(repository);
  adapter->revision_ = std::move(revision);
  adapter->token_ = std::move(token);
  adapter->chunk_timeout_ = settings.chunk_timeout;
  adapter->client_ = std::move(client);
  try {
    adapter->session_ = adapter->client_->new_session();
  } catch (const XetClientError& error) {
    fail(map_xet_error(error.kind()));
  }
  if (!adapter->session_) fail(OriginAdapterError::Io);
  return adapter;
}

HuggingFaceXetAdapter::~HuggingFaceXetAdapter() {
  // An exception leaving a destructor would end the process, so a failed abort is dropped here;
  // callers who need to see it call close() themselves.
  try {
    close();
  } catch (...) {
  }
  if (token_) wipe(*token_);
}

std::string HuggingFaceXetAdapter::token_endpoint() const {
  std::string base = hub_base_url_;
  if (base.ends_with("/")) base.pop_back();
  return base + "/api/models/" + repository_ + "/xet-read-token/" + revision_;
}

HeaderMap HuggingFaceXetAdapter::auth_headers() const {
  HeaderMap headers;
  if (!token_) return headers;
  std::string value = "Bearer " + *token_;
  // Looser than the check in create(), since a tab is let through here.
  if (std::any_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 32 && u != '\t') || u == 127;
      })) {
    wipe(value);
    fail(OriginAdapterError::Invalid);
  }
  // emplace builds the map's own copy of the string, so wiping value afterwards leaves the header
  // intact.
  headers.emplace("Authorization", value);
  wipe(value);
  return headers;
}

OriginAdapterCapabilities HuggingFaceXetAdapter::capabilities() {
  if (closed_.load(std::memory_order_acquire)) fail(OriginAdapterError::Closed);
  return {std::string(XET_ADAPTER_ID), repository_, revision_, true, true};
}

OriginFileHead HuggingFaceXetAdapter::head(const OriginFile& file) {
  if (closed_.load(std::memory_order_acquire)) fail(OriginAdapterError::Closed);
  validate_file_identity(file);
  return hub_adapter_->head(file);
}

OriginFileHead HuggingFaceXetAdapter::head_with_cancel(const OriginFile& file,
                                                       const CancelFlag& cancel) {
  // Cancellation is tested before the closed flag, so a caller whose flag is already set gets
  // Cancelled even from a closed adapter.
  if (cancel.load(std::memory_order_acquire)) fail(OriginAdapterError::Cancelled);
  if (closed_.load(std::memory_order_acquire)) fail(OriginAdapterError::Closed);
  validate_file_identity(file);
  return hub_adapter_->head_with_cancel(file, cancel);
}

// Creates the group on first use and hands the same one to later reads. The mutex is not held
// during the client call, so two first reads may each create a group.
std::shared_ptr<XetDownloadGroup> HuggingFaceXetAdapter::group() {
  {
    const std::lock_guard lock(group_mutex_);
    if (group_) return group_;
  }
  std::shared_ptr<XetDownloadGroup> created;
  const HeaderMap headers = auth_headers();
  try {
    created = session_->create_download_group(token_endpoint(), headers);
  } catch (const XetClientError& error) {
    fail(map_xet_error(error.kind()));
  }
  if (!created) fail(OriginAdapterError::Io);
  const std::lock_guard lock(group_mutex_);
  // The first group stored wins; a thread that lost the race drops its own and returns the stored
  // one, so both reads share it.
  if (!group_) group_ = std::move(created);
  return group_;
}

std::uint64_t HuggingFaceXetAdapter::read_range(const OriginFile& file, std::uint64_t start,
                                                std::uint64_t end, std::string_view request_id,
                                                ByteWriter& writer) {
  // All argument checks come before the id is registered, so a refused call leaves nothing to
  // remove. They also precede the closed check: bad arguments on a closed adapter give Invalid,
  // not Closed.
  const std::string xet_hash = validate_file_identity(file);
  if (start >= end || end > file.bytes) fail(OriginAdapterError::Invalid);
  if (!origin_transfer::is_identifier(request_id)) fail(OriginAdapterError::Invalid);
  if (closed_.load(std::memory_order_acquire)) fail(OriginAdapterError::Closed);
  const auto channel = requests_.register_request(request_id, closed_);
  std::optional<OriginAdapterError> failure;
  std::uint64_t written = 0;
  std::unique_ptr<XetDownloadStream> stream;
  try {
    const std::shared_ptr<XetDownloadGroup> download_group = group();
    try {
      stream = download_group->open_stream(xet_hash, file.sha256, file.bytes, start, end);
    } catch (const XetClientError& error) {
      fail(map_xet_error(error.kind()));
    }
    if (!stream) fail(OriginAdapterError::Io);
    const std::uint64_t expected = end - start;
    while (true) {
      // The flags are looked at once per chunk, so a cancel that arrives during a wait takes
      // effect when next_chunk returns or its timeout expires.
      if (channel->cancelled.load(std::memory_order_acquire) ||
          channel->dropped.load(std::memory_order_acquire)) {
        fail(OriginAdapterError::Cancelled);
      }
      std::optional<base::Bytes> chunk;
      try {
        chunk = stream->next_chunk(chunk_timeout_);
      } catch (const XetClientError& error) {
        fail(error.kind() == XetErrorKind::Timeout ? OriginAdapterError::Stalled
                                                   : map_xet_error(error.kind()));
      }
      if (!chunk) break;
      // written never exceeds expected, so the subtraction cannot wrap. For the range 0 to 1500,
      // after a 1000-byte chunk a 501-byte one is refused before it reaches the writer, which
      // keeps the first 1000 bytes.
      if (chunk->size() > expected - written) fail(OriginAdapterError::Integrity);
      try {
        writer.write_all(*chunk);
      } catch (const std::system_error& error) {
        // A full disk or an exhausted quota is told apart from other write errors, so the caller
        // sees Storage instead of Io.
        const int value = error.code().value();
        fail(value == ENOSPC || value == EDQUOT ? OriginAdapterError::Storage
                                                : OriginAdapterError::Io);
      }
      written += chunk->size();
    }
    // Catches a stream that ends early; excess bytes were already refused in the loop.
    if (written != expected) fail(OriginAdapterError::Integrity);
  } catch (const OriginAdapterFailure& error) {
    failure = error.error();
    if (stream) stream->cancel();
  }
  requests_.remove(request_id);
  if (failure) fail(*failure);
  return written;
}

void HuggingFaceXetAdapter::cancel(std::string_view request_id) {
  if (!origin_transfer::is_identifier(request_id)) fail(OriginAdapterError::Invalid);
  if (closed_.load(std::memory_order_acquire)) fail(OriginAdapterError::Closed);
  requests_.cancel(request_id);
}

void HuggingFaceXetAdapter::close() {
  // The exchange lets exactly one caller do the shutdown; later calls return at once, even if the
  // first one's abort threw.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // Running reads are told to stop before the session under them is aborted.
  requests_.cancel_all();
  if (hub_adapter_) hub_adapter_->close();
  if (!session_) return;
  try {
    session_->abort();
  } catch (const XetClientError& error) {
    fail(map_xet_error(error.kind()));
  }
}

}  // namespace vellox_razod_agent::huggingface_xet
