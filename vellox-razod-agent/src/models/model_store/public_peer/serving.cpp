// Serving an indexed model: every answer re-proved against the files at request time.
#include <algorithm>
#include <span>
#include <system_error>
#include <vector>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/models/model_store/public_peer/public_peer.hpp"

namespace vellox_razod_agent::model_store::public_peer {

using source::SourceError;

namespace {

[[noreturn]] void fail(SourceError error) { throw source::SourceFailure(error); }

// Reads a chunk whole, hashing each piece right after it is read: one pass over the bytes. A short
// read or a failed one is Integrity.
ReadChunk read_chunk(int fd, const ChunkReference& reference) {
  // The buffer gets its full length up front, so the loop fills it in place; a length of zero
  // skips the loop and leaves the digest of no bytes.
  ReadChunk chunk{.reference = reference, .bytes = {}, .sha256 = {}};
  chunk.bytes.resize(static_cast<std::size_t>(reference.length));
  base::Sha256 digest;
  for (std::size_t at = 0; at < chunk.bytes.size();) {
    const std::size_t length = std::min(chunk.bytes.size() - at, READ_PIECE_BYTES);
    const std::span<std::uint8_t> piece(chunk.bytes.data() + at, length);
    try {
      if (!base::read_exact_at(fd, piece, reference.offset + at)) fail(SourceError::Integrity);
    } catch (const std::system_error&) {
      fail(SourceError::Integrity);
    }
    digest.update(piece);
    at += length;
  }
  chunk.sha256 = digest.finish_hex();
  return chunk;
}

}  // namespace

PublicModelSource::PublicModelSource(std::string source_id, std::string transport_revision_id,
                                     origin::OriginPlan origin_plan,
                                     std::vector<base::FileStatus> snapshots,
                                     std::map<std::string, IndexedMember, std::less<>> members,
                                     std::shared_ptr<const ModelStore> store,
                                     std::shared_ptr<const NativePublicPeerMemory> consumer,
                                     PermissionCheck permission)
    : source_id_(std::move(source_id)),
      transport_revision_id_(std::move(transport_revision_id)),
      origin_plan_(std::move(origin_plan)),
      snapshots_(std::move(snapshots)),
      members_(std::move(members)),
      store_(std::move(store)),
      consumer_(std::move(consumer)),
      permission_(std::move(permission)) {
  // Indexes the file-backed members by asset ordinal, leaving document members out, so read_ahead
  // can find the next chunk in plan order. It walks members_, since the parameter has been moved
  // from.
  for (const auto& [id, indexed] : members_) {
    if (const auto* reference = std::get_if<ChunkReference>(&indexed.member)) {
      chunks_by_ordinal_.emplace(indexed.asset.ordinal, *reference);
    }
  }
}

// Hands over the background read only if it is for this very reference; a mismatch leaves it in
// place. An empty result means no match or a failed background read, and in both cases read_range
// reads the chunk itself.
std::optional<ReadChunk> PublicModelSource::take_read_ahead(const ChunkReference& reference) {
  std::future<std::optional<ReadChunk>> ahead;
  {
    const std::lock_guard lock(ahead_mutex_);
    if (!ahead_.valid() || !(ahead_reference_ == reference)) return std::nullopt;
    ahead = std::move(ahead_);
  }
  // get() may block until the background read ends, so it runs after the lock is released.
  return ahead.get();
}

// Reads one chunk ahead while requests follow plan order. With chunk ordinals 2, 4, 6, 8, 10:
// serving 2 expects 4 and starts reading it; a jump to 6 starts nothing but expects 8; serving 8
// is in order again and starts 10.
void PublicModelSource::read_ahead(const std::shared_ptr<const ReadFiles>& files,
                                   std::uint64_t ordinal) {
  const auto next = chunks_by_ordinal_.upper_bound(ordinal);
  std::future<std::optional<ReadChunk>> replaced;  // waited for outside the lock
  const std::lock_guard lock(ahead_mutex_);
  // In order: the chunk after the last one served, or any chunk when none is expected (the first,
  // or the first after the last chunk of the plan).
  const bool in_order = !expected_ordinal_ || *expected_ordinal_ == ordinal;
  expected_ordinal_ =
      next == chunks_by_ordinal_.end() ? std::nullopt : std::optional<std::uint64_t>(next->first);
  // A consumer's memory lease covers the chunks it serves, not one more.
  if (!in_order || next == chunks_by_ordinal_.end() || consumer_ != nullptr) return;
  // A future from std::async blocks in its destructor until its task ends. Being declared before
  // the lock, `replaced` is destroyed after it, so that wait holds up no other request.
  replaced = std::move(ahead_);
  ahead_reference_ = next->second;
  // The task shares ownership of the opened files, so their handles stay open even if the request
  // that started it has returned. The reference is copied for the same reason.
  ahead_ = std::async(std::launch::async, [files, reference = next->second] {
    try {
      return std::optional<ReadChunk>(read_chunk(files->files[reference.file].fd.get(), reference));
    } catch (const std::exception&) {
      return std::optional<ReadChunk>();  // the request itself reads it again and reports
    }
  });
}

// Closed takes precedence over Cancelled. An empty permission callback or a null consumer sets no
// condition.
void PublicModelSource::check() const {
  if (closed_.load()) fail(SourceError::Closed);
  if (permission_ && !permission_()) fail(SourceError::Cancelled);
  if (consumer_ != nullptr && consumer_->stopped()) fail(SourceError::Cancelled);
}

// The whole asset must equal the indexed one, so a known transport id with any other field changed
// is Missing too.
const IndexedMember& PublicModelSource::member(const transport::TransportAsset& asset) const {
  const auto found = members_.find(asset.transport_id);
  if (found == members_.end() || !(found->second.asset == asset)) fail(SourceError::Missing);
  return found->second;
}

// Opens the files anew on each call and compares them with the snapshots by position: snapshots_
// must hold the files in the order public_files returns them, the order ChunkReference::file also
// indexes.
ReadFiles PublicModelSource::files() const {
  check();
  ReadFiles opened = public_files(*store_, origin_plan_, consumer_.get());
  for (std::size_t i = 0; i < opened.files.size(); ++i) {
    if (!same(snapshots_[i], opened.files[i].status)) fail(SourceError::Integrity);
  }
  return opened;
}

source::SourceCapabilities PublicModelSource::capabilities() {
  check();
  return {.source_id = source_id_,
          .revision_id = transport_revision_id_,
          .max_probe_assets = MAX_PROBE_ASSETS,
          .supports_head = true,
          .supports_ranges = true,
          .supports_probe = true,
          .source_class = state::SourceClass::Peer};
}

// Answers from the index alone; unlike probe and read_range it does not open the files.
source::SourceHead PublicModelSource::head(const transport::TransportAsset& asset) {
  check();
  const IndexedMember& found = member(asset);
  return {.transport_id = found.asset.transport_id,
          .sha256 = found.asset.sha256,
          .bytes = found.asset.bytes};
}

// One comparison of all the files stands for every asset asked about. The answer has one entry per
// asset, in the order given.
std::vector<bool> PublicModelSource::probe(std::string_view revision_id,
                                           std::span<const transport::TransportAsset> assets) {
  check();
  if (revision_id != transport_revision_id_ || assets.size() > MAX_PROBE_ASSETS) {
    fail(SourceError::Invalid);
  }
  try {
    files();
  } catch (const source::SourceFailure& failure) {
    // Files that are gone or changed mean that nothing can be served, which is an answer of all
    // false; other failures, such as Closed or Cancelled, go to the caller.
    if (failure.code() != SourceError::Missing && failure.code() != SourceError::Integrity) throw;
    return std::vector<bool>(assets.size(), false);
  }
  std::vector<bool> present;
  for (const transport::TransportAsset& asset : assets) {
    const auto found = members_.find(asset.transport_id);
    present.push_back(found != members_.end() && found->second.asset == asset);
  }
  return present;
}

std::uint64_t PublicModelSource::read_range(const transport::TransportAsset& asset,
                                            std::uint64_t start, std::uint64_t end,
                                            std::string_view request_id, source::ByteSink& sink) {
  check();
  // `end` is exclusive and an empty range is refused: for an asset of 100 bytes, 20 to 50 is valid
  // and returns 30, while 50 to 50 or 50 to 101 is Invalid.
  if (start >= end || request_id.empty() || request_id.size() > 256 || end > asset.bytes) {
    fail(SourceError::Invalid);
  }
  const IndexedMember& found = member(asset);
  std::shared_ptr<std::atomic<bool>> cancelled;
  {
    const std::lock_guard lock(reads_mutex_);
    // A duplicate id is refused before the Registration below exists; otherwise its destructor
    // would erase the entry of the read already running under that id.
    if (active_reads_.size() >= MAX_ACTIVE_READS || active_reads_.contains(request_id)) {
      fail(SourceError::Stalled);
    }
    cancelled = std::make_shared<std::atomic<bool>>(false);
    active_reads_.emplace(std::string(request_id), cancelled);
  }
  // Unregisters the read however it ends.
  struct Registration {
    PublicModelSource& source;
    std::string id;
    ~Registration() {
      const std::lock_guard lock(source.reads_mutex_);
      source.active_reads_.erase(id);
    }
  } registration{*this, std::string(request_id)};

  const auto opened = std::make_shared<const ReadFiles>(files());
  std::string document;
  std::optional<ReadChunk> chunk;
  base::ByteView bytes;
  if (const auto* reference = std::get_if<ChunkReference>(&found.member)) {
    const int fd = opened->files[reference->file].fd.get();
    // Read ahead through an earlier request's handles of the same files, which the snapshot
    // comparison above has just found unchanged.
    chunk = take_read_ahead(*reference);
    if (!chunk) chunk = read_chunk(fd, *reference);
    // The digest covers the whole chunk, so the whole chunk is read and compared even when a few
    // bytes of it are asked for.
    if (chunk->bytes.size() != asset.bytes || chunk->sha256 != asset.sha256) {
      fail(SourceError::Integrity);
    }
    base::FileStatus now;
    try {
      // Looks at the handle once more after the read, so a change made since files() compared it
      // is caught before any byte is sent.
      now = base::stat_fd(fd);
    } catch (const std::system_error&) {
      fail(SourceError::Io);
    }
    if (!same(snapshots_[reference->file], now)) fail(SourceError::Integrity);
    bytes = chunk->bytes;
    // Started before sending, so that the next chunk is read while this one goes out.
    read_ahead(opened, asset.ordinal);
  } else {
    // `document` and `chunk` are declared outside the branches because `bytes` only views them and
    // must stay valid through the send loop.
    document = std::get<std::string>(found.member);
    bytes = base::as_bytes(document);
  }
  check();
  for (std::uint64_t at = start; at < end;) {
    // Tested before each piece, so a cancel takes effect between writes; pieces already written
    // stay with the sink.
    if (cancelled->load() || closed_.load() || (consumer_ != nullptr && consumer_->stopped())) {
      fail(SourceError::Cancelled);
    }
    // With a piece limit of 4, the range 3 to 12 would go out as 3 to 7, 7 to 11 and 11 to 12.
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(end - at, SEND_PIECE_BYTES));
    try {
      sink.write_all(bytes.subspan(static_cast<std::size_t>(at), length));
    } catch (const std::exception&) {
      fail(SourceError::Io);
    }
    at += length;
  }
  // Permission lost or a close during the last write still fails the read, although the sink has
  // all the bytes.
  check();
  return end - start;
}

// Only raises the flag; the read notices it in its send loop and removes its own entry. An unknown
// or finished id is ignored.
void PublicModelSource::cancel(std::string_view request_id) {
  const std::lock_guard lock(reads_mutex_);
  const auto found = active_reads_.find(request_id);
  if (found != active_reads_.end()) found->second->store(true);
}

void PublicModelSource::close() {
  // Set before the flags are raised, so a read that registers after the loop below still finds the
  // source closed at its next check.
  closed_.store(true);
  const std::lock_guard lock(reads_mutex_);
  for (auto& [id, flag] : active_reads_) flag->store(true);
}

}  // namespace vellox_razod_agent::model_store::public_peer
