#include "vellox/restore/runtime_restore/runtime_restore.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/restore/runtime_codecs.hpp"
#include "vellox/restore/runtime_delta.hpp"
#include "vellox/restore/runtime_restore/pipeline.hpp"

namespace vellox::runtime_restore {
namespace {

using errors::IntegrityError;

const base::Json& chunk_metadata(const base::Json& chunks, const std::string& digest) {
  const base::Json* metadata = chunks.find(digest);
  if (metadata == nullptr) throw std::out_of_range("chunk table has no chunk " + digest);
  return *metadata;
}

const base::Json& field(const base::Json& metadata, std::string_view key) {
  const base::Json* value = metadata.find(key);
  if (value == nullptr) throw std::out_of_range("chunk metadata has no " + std::string(key));
  return *value;
}

const std::string& text_field(const base::Json& metadata, std::string_view key) {
  const base::Json& value = field(metadata, key);
  if (!value.is_string()) throw std::invalid_argument("chunk " + std::string(key) + " is not text");
  return value.as_string();
}

std::int64_t raw_size_of(const base::Json& metadata) {
  const std::optional<std::int64_t> size = field(metadata, "raw_size").to_int64();
  if (!size) throw std::invalid_argument("chunk raw_size is not an integer");
  return *size;
}

// Whether `digest` and the bases of its delta chain are all known, within the depth limit, and
// none of them is `other`.
bool independent_of(const base::Json& chunks, std::string_view digest, std::string_view other) {
  for (std::uint64_t depth = 0; depth <= format::MAX_DELTA_DEPTH; ++depth) {
    if (digest == other) return false;
    const base::Json* metadata = chunks.find(digest);
    const base::Json* codec = metadata != nullptr ? metadata->find("codec") : nullptr;
    if (codec == nullptr || !codec->is_string()) return false;
    if (codec->as_string() != "delta") return true;
    const base::Json* base = metadata->find("base");
    if (base == nullptr || !base->is_string()) return false;
    digest = base->as_string();
  }
  return false;
}

// Errors that mean nothing usable is at the path (or it was swapped for a link meanwhile).
bool means_missing(const std::system_error& error) {
  const int code = error.code().value();
  return code == ENOENT || code == ENOTDIR || code == ELOOP;
}

}  // namespace

RuntimeChunkCache::RuntimeChunkCache(RuntimeChunkCacheOptions options)
    : maximum_bytes_(options.maximum_bytes),
      resolved_locations_(std::move(options.resolved_locations)),
      verified_digests_(std::move(options.verified_digests)) {}

RuntimeChunkCache::~RuntimeChunkCache() {
  end_plan();
  pending_.reset();
  proof_thread_.reset();
}

void RuntimeChunkCache::remember_file(const std::filesystem::path& path,
                                      const base::Json& references, const base::Json& chunks) {
  if (!resolved_locations_) return;
  if (!references.is_array()) throw std::invalid_argument("file chunk references are not a list");
  std::uint64_t offset = 0;
  for (const base::Json& reference : references.as_array()) {
    if (!reference.is_string()) throw std::invalid_argument("file chunk reference is not text");
    const std::string& digest = reference.as_string();
    const std::int64_t length = raw_size_of(chunk_metadata(chunks, digest));
    if (length < 0) throw std::invalid_argument("chunk raw_size is negative");
    resolved_locations_->try_emplace(
        digest, ChunkLocation{path, offset, static_cast<std::uint64_t>(length)});
    if (base::add_overflows(offset, static_cast<std::uint64_t>(length), offset)) {
      throw IntegrityError("file chunk offsets exceed the addressable range");
    }
  }
}

std::optional<base::Bytes> RuntimeChunkCache::resolved(const std::string& digest,
                                                       std::int64_t expected_size) const {
  std::optional<base::Bytes> bytes = read_resolved(digest, expected_size);
  if (bytes && format::sha256_bytes(*bytes) != digest) {
    throw IntegrityError("restored base for chunk " + digest + " fails verification");
  }
  return bytes;
}

std::optional<base::Bytes> RuntimeChunkCache::read_resolved(const std::string& digest,
                                                            std::int64_t expected_size) const {
  if (!resolved_locations_) return std::nullopt;
  const auto found = resolved_locations_->find(digest);
  if (found == resolved_locations_->end()) return std::nullopt;
  const ChunkLocation location = found->second;
  const std::string unsafe = "restored base for chunk " + digest + " is missing or unsafe";
  const std::string unverified = "restored base for chunk " + digest + " fails verification";
  if (expected_size < 0 || location.length != static_cast<std::uint64_t>(expected_size)) {
    throw IntegrityError(unsafe);
  }
  std::optional<base::FileStatus> entry;
  try {
    entry = base::lstat_path(location.path);
  } catch (const std::system_error& error) {
    if (means_missing(error)) throw IntegrityError(unsafe);
    throw;
  }
  if (!entry || !entry->is_regular()) throw IntegrityError(unsafe);
  // Opened without following links and without blocking, then checked again through the
  // descriptor, so a path swapped after the check above is refused too.
  base::ReadableFile file;
  try {
    file = base::open_read_only(location.path, base::Links::Refuse);
  } catch (const std::system_error& error) {
    if (means_missing(error)) throw IntegrityError(unsafe);
    throw;
  }
  if (!file.status.is_regular()) throw IntegrityError(unsafe);
  // A file too short for the location would give a short read: refused before any allocation.
  std::uint64_t end = 0;
  if (base::add_overflows(location.offset, location.length, end) || end > file.status.size) {
    throw IntegrityError(unverified);
  }
  base::Bytes bytes(location.length);
  if (!base::read_exact_at(file.fd.get(), bytes, location.offset)) {
    throw IntegrityError(unverified);
  }
  return bytes;
}

ChunkBytes RuntimeChunkCache::get(const base::ZipReader& archive, std::string_view digest,
                                  const base::Json& chunks, const std::vector<std::string>& stack) {
  settle();
  return fetch(archive, std::string(digest), chunks, stack, nullptr);
}

ChunkBytes RuntimeChunkCache::get_at(const base::ZipReader& archive, std::size_t position,
                                     std::string_view digest, const base::Json& chunks) {
  settle();
  return fetch(archive, std::string(digest), chunks, {}, nullptr, nullptr, true, position);
}

bool RuntimeChunkCache::planned_ready(std::size_t position) {
  return !prefetch_ || position == UNPLACED || prefetch_->ready(position);
}

bool RuntimeChunkCache::planned_announced(std::size_t position) const {
  return !prefetch_ || position == UNPLACED || prefetch_->announced(position);
}

void RuntimeChunkCache::skip_planned(std::size_t position) {
  if (prefetch_ && position != UNPLACED) prefetch_->skip(position);
}

ChunkBytes RuntimeChunkCache::get_unproven(const base::ZipReader& archive,
                                           std::string_view digest_text, const base::Json& chunks,
                                           const std::function<void()>& between,
                                           std::shared_ptr<ChunkProof>* proof,
                                           std::size_t position) {
  const std::string digest(digest_text);
  if (proof != nullptr) proof->reset();
  // Workers that decode ahead prove their chunks themselves.
  if (!prefetch_ && !proof_thread_ && worker_count() <= 1) proof_thread_ = ProofThread::make();
  const bool defer = !prefetch_ && proof_thread_ != nullptr;
  // Decoded before the previous chunk's check ends only when it is not held in memory and needs
  // nothing of that chunk: neither it nor any base of its delta chain is that chunk.
  const bool early = defer && pending_ && !index_.contains(digest) &&
                     independent_of(chunks, digest, pending_->digest);
  PendingProof decoded;
  ChunkBytes bytes;
  std::exception_ptr failure;
  if (early) {
    try {
      bytes = fetch(archive, digest, chunks, {}, &decoded);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  settle();
  if (between) between();
  if (failure) std::rethrow_exception(failure);
  if (!early) {
    bytes = fetch(archive, digest, chunks, {}, defer ? &decoded : nullptr, proof, true, position);
  }
  if (decoded.bytes) {
    pending_ = std::move(decoded);
    proof_thread_->start(pending_->bytes);
  }
  return bytes;
}

ChunkBytes RuntimeChunkCache::proven(const base::ZipReader& archive, const base::Json& chunks,
                                     ChunkProof& proof, ChunkBytes bytes) {
  const ChunkProof::State outcome = proof.outcome(/*wait=*/true);
  if (prefetch_) prefetch_->taken_up(proof);
  if (outcome == ChunkProof::PROVED) return adopt(proof.digest, std::move(bytes));
  bytes.reset();
  ChunkBytes fetched = fetch(archive, proof.digest, chunks, {}, nullptr, nullptr, false);
  // Bytes that hashed to something else yet decode right when fetched anew: the caller's file
  // digest saw the wrong ones, and the chunk fails as a decoded chunk that does not match.
  if (outcome == ChunkProof::REFUTED) {
    throw IntegrityError("decoded chunk " + proof.digest + " fails SHA-256 verification");
  }
  return fetched;
}

void RuntimeChunkCache::settle() {
  if (!pending_) return;
  PendingProof pending = std::move(*pending_);
  pending_.reset();
  if (proof_thread_->wait() != pending.digest) {
    throw IntegrityError("decoded chunk " + pending.digest + " fails SHA-256 verification");
  }
  if (verified_digests_) verified_digests_->insert(pending.digest);
  insert(pending.digest, std::move(pending.bytes), pending.recyclable);
}

ChunkBytes RuntimeChunkCache::fetch(const base::ZipReader& archive, const std::string& digest,
                                    const base::Json& chunks, const std::vector<std::string>& stack,
                                    PendingProof* deferred, std::shared_ptr<ChunkProof>* unproven,
                                    bool planned, std::size_t position) {
  std::optional<Prefetched> ahead;
  const bool outermost = stack.empty() && planned;
  if (outermost && position != UNPLACED && prefetch_) {
    ahead = prefetch_->take_at(position, digest);
    // Calls made out of plan order: the memory counts every position not yet taken as ahead.
    planned_next_ = prefetch_->low_water();
  } else {
    if (outermost && planned_next_ < planned_.size() && planned_[planned_next_] == digest) {
      ++planned_next_;
    }
    if (prefetch_ && outermost) ahead = prefetch_->take(digest);
  }
  if (ahead && ahead->proof && unproven == nullptr) {
    // Unproved, for a caller that does not prove it: decoded again below, and nothing waits for
    // this check.
    ahead->proof->resolve(ChunkProof::ABANDONED);
    ahead.reset();
  }
  // What a call without the plan would read from a finished file is read from it here too, so
  // that its checks stay the same.
  const bool hit = index_.contains(digest);
  if (ahead && ahead->proof &&
      (hit || (resolved_locations_ && resolved_locations_->contains(digest)))) {
    ahead->proof->resolve(ChunkProof::ABANDONED);
  }
  if (hit) {
    const auto found = index_.find(digest);
    values_.splice(values_.end(), values_, found->second);
    return found->second->bytes;
  }
  if (ahead && !(resolved_locations_ && resolved_locations_->contains(digest))) {
    // As the call without the plan, the base passes through the memory before the chunk.
    if (ahead->base_bytes) adopt(ahead->base_digest, ahead->base_bytes);
    if (ahead->proof) {
      *unproven = ahead->proof;
      return ahead->bytes;
    }
    return adopt(digest, ahead->bytes);
  }
  if (prefetch_ && !(resolved_locations_ && resolved_locations_->contains(digest))) {
    // Handed out earlier with its check still open (the same chunk further back in the plan):
    // its bytes serve again, with that check or once it has passed.
    if (const Prefetch::Handed* handed = prefetch_->handed(digest)) {
      const Prefetch::Handed earlier = *handed;
      ChunkProof::State outcome = earlier.proof->outcome(/*wait=*/false);
      if (outcome == ChunkProof::PENDING && unproven != nullptr && outermost) {
        *unproven = earlier.proof;
        return earlier.bytes;
      }
      if (outcome == ChunkProof::PENDING) outcome = earlier.proof->outcome(/*wait=*/true);
      if (outcome == ChunkProof::PROVED) return adopt(digest, earlier.bytes);
    }
  }
  if (std::find(stack.begin(), stack.end(), digest) != stack.end()) {
    throw IntegrityError("delta chunk graph contains a cycle");
  }
  const base::Json& metadata = chunk_metadata(chunks, digest);
  const std::int64_t raw_size = raw_size_of(metadata);
  ChunkBytes raw;
  bool recyclable = false;
  if (std::optional<base::Bytes> restored = resolved(digest, raw_size)) {
    // Proved against the digest while it was read back.
    raw = std::make_shared<const base::Bytes>(std::move(*restored));
  } else {
    // The outermost call reads into the buffer it keeps for that, so that no stored chunk costs
    // a fresh, cleared allocation; a delta's base (read while that buffer is still in use) gets
    // its own.
    base::Bytes owned;
    base::ByteView stored;
    if (stack.empty()) {
      stored = format::read_encoded_chunk(archive, digest, metadata, payload_buffer_);
    } else {
      owned = format::read_encoded_chunk(archive, digest, metadata);
      stored = owned;
    }
    // Decoded over the buffer of a dropped chunk where there is one (a base decoded on the way
    // drops one of its own before the delta's payload is decoded).
    const auto decode = [&](const std::string& codec) {
      note_decoded();
      return runtime_codecs::decode_payload(codec, stored, raw_size, std::move(spare_buffer_));
    };
    const std::string& codec = text_field(metadata, "codec");
    if (codec == "delta") {
      if (stack.size() >= format::MAX_DELTA_DEPTH) {
        throw IntegrityError("delta chunk dependency exceeds the safety limit");
      }
      std::vector<std::string> waiting = stack;
      waiting.push_back(digest);
      const ChunkBytes base =
          fetch(archive, text_field(metadata, "base"), chunks, waiting, nullptr);
      base::Bytes transformed = decode(text_field(metadata, "delta_codec"));
      raw = std::make_shared<base::Bytes>(runtime_delta::decode_delta_in_place(
          text_field(metadata, "delta_transform"), std::move(transformed), *base));
    } else {
      raw = std::make_shared<base::Bytes>(decode(codec));
    }
    recyclable = true;
    if (deferred != nullptr) {
      *deferred = PendingProof{digest, raw, recyclable};
      return raw;
    }
    if (format::sha256_bytes(*raw) != digest) {
      throw IntegrityError("decoded chunk " + digest + " fails SHA-256 verification");
    }
  }
  if (verified_digests_) verified_digests_->insert(digest);
  insert(digest, raw, recyclable);
  return raw;
}

ChunkBytes RuntimeChunkCache::adopt(const std::string& digest, ChunkBytes bytes) {
  if (const auto hit = index_.find(digest); hit != index_.end()) {
    values_.splice(values_.end(), values_, hit->second);
    return hit->second->bytes;
  }
  if (verified_digests_) verified_digests_->insert(digest);
  insert(digest, bytes);
  return bytes;
}

void RuntimeChunkCache::insert(const std::string& digest, ChunkBytes bytes, bool recyclable) {
  if (const auto old = index_.find(digest); old != index_.end()) {
    current_bytes_ -= old->second->bytes->size();
    values_.erase(old->second);
    index_.erase(old);
  }
  const std::uint64_t length = bytes->size();
  values_.push_back({digest, std::move(bytes), recyclable});
  index_[digest] = std::prev(values_.end());
  current_bytes_ += length;
  // The newest chunk always stays, even when it alone exceeds the budget. Without a plan the
  // least recently used goes; with one, of the least recently used few, the one asked for again
  // latest (a bounded look, so that many small chunks cost no more than a few large ones).
  constexpr std::size_t CANDIDATES = 64;
  while (current_bytes_ > maximum_bytes_ && values_.size() > 1) {
    auto victim = values_.begin();
    if (!planned_uses_.empty()) {
      std::size_t latest = next_use(victim->digest);
      std::size_t looked = 1;
      for (auto item = std::next(victim);
           item != std::prev(values_.end()) && looked < CANDIDATES && latest != SIZE_MAX;
           ++item, ++looked) {
        const std::size_t use = next_use(item->digest);
        if (use > latest) {
          latest = use;
          victim = item;
        }
      }
    }
    current_bytes_ -= victim->bytes->size();
    // Made here as a non-const buffer, and held by no one else: safe to take over. The fence
    // orders this after the last reads of a thread that has just let go of it.
    if (victim->recyclable && victim->bytes.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      spare_buffer_ = std::move(const_cast<base::Bytes&>(*victim->bytes));
    }
    index_.erase(victim->digest);
    values_.erase(victim);
  }
}

}  // namespace vellox::runtime_restore
