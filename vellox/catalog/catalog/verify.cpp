// The chunk cache, content verification and catalog verification.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "base/json_file.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/restore/runtime_codecs.hpp"
#include "vellox/restore/runtime_delta.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::catalog {

using base::Json;
using base::JsonMember;
using base::JsonObject;
using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

namespace detail {

namespace {}  // namespace

// The limit counts decoded bytes held by the cache, not the stored size of the payloads.
CatalogChunkCache::CatalogChunkCache(fs::path root, std::uint64_t maximum_bytes)
    : root_(std::move(root)), maximum_bytes_(maximum_bytes) {}

// The returned reference is good until the next get on the same cache. last_ shares ownership of
// the bytes, so they survive eviction, but the next call replaces it. The cache has no locking of
// its own, which is why each thread gets a separate one.
const base::Bytes& CatalogChunkCache::get(std::string_view digest, const JsonObject& chunks) {
  std::vector<std::string> stack;
  last_ = produce(std::string(digest), chunks, stack);
  return *last_;
}

std::shared_ptr<const base::Bytes> CatalogChunkCache::produce(const std::string& digest,
                                                              const JsonObject& chunks,
                                                              std::vector<std::string>& stack) {
  // A hit moves the entry to the back of the list, the end that is evicted last. splice keeps list
  // iterators valid, so index_ needs no update.
  if (const auto hit = index_.find(digest); hit != index_.end()) {
    values_.splice(values_.end(), values_, hit->second);
    return hit->second->second;
  }
  // `stack` holds the deltas now being resolved, from the requested object down. Meeting one of
  // them again means that an object depends on itself, and the recursion would not end.
  if (std::find(stack.begin(), stack.end(), digest) != stack.end()) {
    throw IntegrityError("catalog delta graph contains a cycle");
  }
  const Json* metadata = chunks.find(digest);
  // The table must also contain the bases of its delta objects, because the recursion below looks
  // them up in the same table.
  if (metadata == nullptr) {
    throw std::invalid_argument("the chunk table lacks object " + digest);
  }
  // The object's folder decides, not its payload: if the overlay has the folder, the root is not
  // tried, even when the overlay's copy has no payload.
  const bool overlaid = overlay_ && base::lstat_path(object_dir(*overlay_, digest)).has_value();
  const fs::path payload_path = object_dir(overlaid ? *overlay_ : root_, digest) / "payload";
  const auto entry = base::lstat_path(payload_path);
  if (!entry || entry->is_symlink() || !entry->is_regular()) {
    throw VelloxError("catalog object " + digest + " is offloaded; restore the model family first");
  }
  // An absent size becomes -1, which the check after opening refuses.
  const std::int64_t stored_size =
      base::optional_integer_member(*metadata, "stored_size").value_or(-1);
  base::Bytes payload;
  {
    // Links are refused again at opening, as the entry may have changed since it was examined
    // above. The size compared below comes from the opened file, not from that earlier look.
    base::ReadableFile file = base::open_regular_file(payload_path, base::Links::Refuse);
    // The negative test must come first: cast to unsigned, -1 would turn into a huge size. The
    // buffer is allocated after this check, so its length is the one the metadata declares.
    if (stored_size < 0 || file.status.size != static_cast<std::uint64_t>(stored_size)) {
      throw IntegrityError("catalog object " + digest + " has an inconsistent size");
    }
    payload.resize(file.status.size);
    // One byte more than expected tells a file that grew since it was measured.
    std::uint8_t extra = 0;
    // With a stored size of 10 this reads bytes 0 to 9 and then asks for one more at offset 10,
    // where the answer must be zero bytes. A file that shrank fails the first read, one that grew
    // fails the second.
    if (!base::read_exact_at(file.fd.get(), payload, 0) ||
        base::read_at(file.fd.get(), std::span<std::uint8_t>(&extra, 1), payload.size()) != 0) {
      throw IntegrityError("catalog object " + digest + " has an inconsistent size");
    }
  }
  const std::int64_t raw_size = base::optional_integer_member(*metadata, "raw_size").value_or(-1);
  base::Bytes decoded;
  if (base::text_member_or(*metadata, "codec") == "delta") {
    // Checked before the push, so with a limit of 2 the third nested delta throws. A base already
    // in the cache returns before this point and adds no depth.
    if (stack.size() >= format::MAX_DELTA_DEPTH) {
      throw IntegrityError("catalog delta dependency exceeds the safety limit");
    }
    // Pushed before the recursion so that the cycle and depth checks see this object, and popped
    // afterwards. An exception skips the pop, which does no harm because get starts every request
    // with a new stack.
    stack.push_back(digest);
    const std::shared_ptr<const base::Bytes> base_bytes =
        produce(std::string(base::text_member_or(*metadata, "base")), chunks, stack);
    stack.pop_back();
    // Two steps: delta_codec unpacks the payload into the delta, then delta_transform applies that
    // to the base. raw_size therefore describes the unpacked delta here, not the finished object.
    const base::Bytes delta = runtime_codecs::decode_payload(
        base::text_member_or(*metadata, "delta_codec"), std::move(payload), raw_size);
    decoded = runtime_delta::decode_delta(base::text_member_or(*metadata, "delta_transform"), delta,
                                          *base_bytes);
  } else {
    decoded = runtime_codecs::decode_payload(base::text_member_or(*metadata, "codec"),
                                             std::move(payload), raw_size);
  }
  // The digest names the decoded content, so this one check covers the payload, the codec and the
  // base together. It must stay ahead of the insertion, since a cache hit is returned without
  // being hashed again.
  if (base::sha256_hex(decoded) != digest) {
    throw IntegrityError("catalog object " + digest + " fails SHA-256 verification");
  }
  auto value = std::make_shared<const base::Bytes>(std::move(decoded));
  values_.emplace_back(digest, value);
  index_.emplace(digest, std::prev(values_.end()));
  current_bytes_ += value->size();
  // Evicts from the least recently used end but keeps the entry just added, even if it alone
  // exceeds the limit. With a limit of 100 and entries of 60 and 30, adding 50 gives 140; dropping
  // the 60 leaves 80.
  while (current_bytes_ > maximum_bytes_ && values_.size() > 1) {
    current_bytes_ -= values_.front().second->size();
    // The index entry goes first, because its key is read from the list node that pop_front
    // destroys.
    index_.erase(values_.front().first);
    values_.pop_front();
  }
  return value;
}

namespace {

// Shared out among the workers of one parallel pass: 8 workers get 8388608 bytes each.
constexpr std::uint64_t CACHE_BUDGET = 67108864;

// No more threads than items, so none starts without work. Zero items would give zero workers, and
// succeeds_in_parallel divides by this number, so it returns early in that case.
unsigned worker_count(std::size_t items) {
  return static_cast<unsigned>(std::min<std::size_t>({runtime_restore::worker_count(), 16, items}));
}

// Runs `work` for every index on up to 16 threads of the restore's pool (the caller's among
// them), each with a chunk
// cache of its own (together within one cache's budget). True when every call returned; false as
// soon as one threw. Callers then run the sequential walk, which reports exactly the first failure
// of the defined order: a fresh cache checks at least what a warm one checks, so success here
// implies success there.
bool succeeds_in_parallel(const fs::path& root, std::size_t count,
                          const std::function<void(std::size_t, CatalogChunkCache&)>& work) {
  if (count == 0) return true;
  const unsigned workers = worker_count(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // Runs once on each worker. Exceptions are caught inside, so none reaches the pool; what was
  // thrown is dropped, and only the fact of a failure is kept.
  const auto run = [&] {
    try {
      CatalogChunkCache cache(root, CACHE_BUDGET / workers);
      // The atomic increment hands every index to one thread only. The flag is tested before each
      // item, so after a failure the other threads finish what they are doing and take nothing
      // more on.
      for (std::size_t i = next++; i < count && !failed; i = next++) work(i, cache);
    } catch (...) {
      failed = true;
    }
  };
  try {
    runtime_restore::run_on_workers(workers, run);
  } catch (...) {
    failed = true;  // not started
  }
  return !failed;
}

}  // namespace

// Proving an object means fetching it through a cache, which hashes its decoded bytes; the bytes
// themselves are not used.
void prove_objects(const fs::path& root, const JsonObject& chunks) {
  const auto members = chunks.members();
  if (succeeds_in_parallel(root, members.size(), [&](std::size_t i, CatalogChunkCache& cache) {
        cache.get(members[i].key, chunks);
      })) {
    return;
  }
  // Reached when the parallel pass failed for whatever reason, including threads that did not
  // start. The walk in table order then decides: it throws the first failure, or returns normally
  // if it meets none.
  CatalogChunkCache cache(root);
  for (const auto& member : chunks) cache.get(member.key, chunks);
}

namespace {

// A missing or wrongly typed expectation counts as a mismatch. A size that does not fit an
// unsigned 64-bit integer gives an empty optional, which equals no length.
bool matches(const Json* expected_size, std::uint64_t length, const Json* expected_sha,
             const std::string& sha) {
  return expected_size != nullptr && expected_size->is_integer() &&
         expected_size->to_uint64() == length && expected_sha != nullptr &&
         expected_sha->is_string() && expected_sha->as_string_view() == sha;
}

// The SHA-256 and length of one run of chunks, assembled incrementally.
std::string assemble(const Json* list, std::uint64_t& length, CatalogChunkCache& cache,
                     const JsonObject& chunks, const base::Cancel& cancel) {
  base::Sha256 hash;
  length = 0;
  // An absent list is treated as empty content: length 0 and the hash of no bytes. The caller's
  // comparison then passes only if the manifest declares exactly that.
  if (list != nullptr && list->is_array()) {
    for (const Json& digest : list->as_array()) {
      // The return value is not looked at, so a cancel callable stops the work by throwing. It is
      // asked before each chunk, which bounds the wait to one fetch.
      if (cancel) cancel();
      if (!digest.is_string()) throw FormatError("catalog artifact contains a malformed entry");
      // The bytes are consumed before the next get, as the cache's returned reference requires.
      const base::Bytes& bytes = cache.get(digest.as_string_view(), chunks);
      hash.update(bytes);
      length += bytes.size();
    }
  }
  return hash.finish_hex();
}

// One file entry and then its tensors; other entries add nothing.
void verify_entry(const Json& entry, CatalogChunkCache& cache, const JsonObject& chunks,
                  const base::Cancel& cancel, ContentCounts& counts) {
  // The counts grow only after a comparison has succeeded. Tensor lengths are checked but not
  // added to verified_bytes, which is a sum of file lengths.
  const Json* type = entry.find("type");
  if (type == nullptr || !type->is_string() || type->as_string_view() != "file") return;
  const std::string path(entry.find("path")->as_string_view());
  std::uint64_t length = 0;
  const std::string sha = assemble(entry.find("chunks"), length, cache, chunks, cancel);
  if (!matches(entry.find("size"), length, entry.find("sha256"), sha)) {
    throw IntegrityError("catalog file " + path + " fails verification");
  }
  counts.verified_bytes += length;
  const Json* index = entry.find("tensor_index");
  const Json* tensors = index == nullptr ? nullptr : index->find("tensors");
  // A file without a tensor list is complete once its own hash matches.
  if (tensors == nullptr || !tensors->is_array()) return;
  for (const Json& tensor : tensors->as_array()) {
    std::uint64_t tensor_length = 0;
    const std::string tensor_sha =
        assemble(tensor.find("chunks"), tensor_length, cache, chunks, cancel);
    if (!matches(tensor.find("length"), tensor_length, tensor.find("sha256"), tensor_sha)) {
      const Json* name = tensor.find("name");
      throw IntegrityError(
          "catalog tensor " + path + ":" +
          (name != nullptr && name->is_string() ? std::string(name->as_string_view()) : "") +
          " fails verification");
    }
    ++counts.verified_tensors;
  }
}

}  // namespace

// Requires a manifest that has both chunks and entries, as they are dereferenced without a test.
// `proved` may be called from worker threads, though not by two at once, and may be empty.
ContentCounts verify_manifest_content(const fs::path& root, const Json& manifest,
                                      const base::Cancel& cancel,
                                      const std::function<void(std::uint64_t bytes)>& proved) {
  const JsonObject& chunks = manifest.find("chunks")->as_object();
  const base::JsonArray& entries = manifest.find("entries")->as_array();
  std::mutex proved_lock;
  // Reports the growth of the counter, not its value, because the sequential walk uses one counter
  // for all entries: from 100 to 130 it reports 30. An entry that fails throws before it reports.
  const auto verify_and_report = [&](const Json& entry, CatalogChunkCache& cache,
                                     const base::Cancel& check, ContentCounts& counts) {
    const std::uint64_t before = counts.verified_bytes;
    verify_entry(entry, cache, chunks, check, counts);
    if (proved && counts.verified_bytes != before) {
      const std::lock_guard hold(proved_lock);
      proved(counts.verified_bytes - before);
    }
  };
  // With a cancel callable every call stays on the caller's thread, in order. Without one, the
  // objects and then the entries are proven on several threads; any failure there is reported by
  // the sequential walk, so results and the first error are those of the order below. (Delta
  // chains are bounded by the manifest rules, so a cold cache proves exactly what a warm one does.)
  if (!cancel) {
    // Proving the entries proves every object they name (and its delta bases) on the way, so the
    // object pass is left with the objects no entry names.
    std::vector<ContentCounts> each(entries.size());
    // Each index writes to its own slot of `each`, so the counts need no lock.
    const bool entries_proven =
        succeeds_in_parallel(root, entries.size(), [&](std::size_t i, CatalogChunkCache& cache) {
          verify_and_report(entries[i], cache, {}, each[i]);
        });
    bool objects_proven = false;
    if (entries_proven) {
      // Holds views into the manifest, which outlives this set, so no digest is copied.
      std::unordered_set<std::string_view> named;
      const auto collect = [&](const Json* list) {
        if (list == nullptr || !list->is_array()) return;
        // The digests are read as strings without a check, which is sound only because assemble
        // has already refused other types in the pass that just succeeded.
        for (const Json& digest : list->as_array()) named.insert(digest.as_string_view());
      };
      // Must select exactly the lists that verify_entry assembles. A list collected here but not
      // read there would drop its objects from the remaining pass without their having been
      // proven.
      for (const Json& entry : entries) {
        const Json* type = entry.find("type");
        if (type == nullptr || !type->is_string() || type->as_string_view() != "file") continue;
        collect(entry.find("chunks"));
        const Json* index = entry.find("tensor_index");
        const Json* tensors = index == nullptr ? nullptr : index->find("tensors");
        if (tensors == nullptr || !tensors->is_array()) continue;
        for (const Json& tensor : tensors->as_array()) collect(tensor.find("chunks"));
      }
      std::vector<std::string_view> rest;
      for (const auto& member : chunks) {
        if (named.count(member.key) == 0) rest.push_back(member.key);
      }
      // A delta base that no entry names directly is among the rest and is proven again here. An
      // empty rest counts as success.
      objects_proven = succeeds_in_parallel(
          root, rest.size(),
          [&](std::size_t i, CatalogChunkCache& cache) { cache.get(rest[i], chunks); });
    }
    // Both passes must have succeeded; partial counts from a failed one are discarded, and the
    // walk below counts from zero.
    if (entries_proven && objects_proven) {
      ContentCounts counts;
      for (const ContentCounts& part : each) {
        counts.verified_bytes += part.verified_bytes;
        counts.verified_tensors += part.verified_tensors;
      }
      return counts;
    }
  }
  // One cache serves both loops, so entries can reuse objects that the first loop decoded and that
  // are still held. Objects go first, so a damaged one is reported by its digest before the file
  // that uses it.
  CatalogChunkCache cache(root);
  for (const auto& member : chunks) {
    if (cancel) cancel();
    cache.get(member.key, chunks);
  }
  ContentCounts counts;
  for (const Json& entry : entries) verify_and_report(entry, cache, cancel, counts);
  return counts;
}

// Every reference must name an artifact of the catalog.
void check_references(const JsonObject& references, const Records& records) {
  // Expects references that refs has validated, so artifact_id is known to be present and a
  // string.
  for (const auto& member : references) {
    if (records.find(member.value.find("artifact_id")->as_string()) == nullptr) {
      throw IntegrityError("catalog reference '" + std::string(member.key) +
                           "' points to a missing artifact");
    }
  }
}

}  // namespace detail

Json catalog_verify(const fs::path& catalog, const std::optional<std::string>& selector,
                    const base::Progress& progress) {
  const auto started = std::chrono::steady_clock::now();
  const fs::path root = catalog_root(catalog);
  const Records records = detail::records(root);
  const JsonObject references = detail::refs(root);
  // Done before any content is read, so a dangling reference is reported without waiting for the
  // hashing.
  detail::check_references(references, records);
  std::vector<Json> selection;
  if (selector) {
    const Json& target = detail::resolve_selector(root, records, *selector);
    selection = detail::artifact_closure(records, target.find("id")->as_string());
  } else {
    // The closures are computed and dropped: the call matters here only for a failure it may
    // throw. The selection itself is simply every record.
    for (const auto& member : records) detail::artifact_closure(records, member.key);
    for (const auto& member : records) selection.push_back(member.value);
  }
  std::unordered_set<std::string> verified;
  std::set<std::string> needed;
  detail::ContentCounts totals;
  // The total is read from the records, so that manifests are still built one at a time.
  std::uint64_t total_bytes = 0;
  std::vector<const Json*> unique;
  for (const Json& record : selection) {
    // Skips a record whose id was already seen, so its content is neither proven nor counted
    // twice. `unique` points into `selection`, which must not change from here on.
    if (!verified.insert(record.find("id")->as_string()).second) continue;
    unique.push_back(&record);
    for (const Json& entry : record.find("content")->find("entries")->as_array()) {
      // Only a figure for the progress display, so an entry without a usable size counts as 0 here
      // and is left to the verification to judge.
      const Json* size = entry.is_object() ? entry.find("size") : nullptr;
      const std::uint64_t raw = size != nullptr ? size->to_uint64().value_or(0) : 0;
      // Adds without wrapping around: the room left is compared before the sum is made. With 5
      // left and a size of 10 the total stays at UINT64_MAX.
      total_bytes = raw > UINT64_MAX - total_bytes ? UINT64_MAX : total_bytes + raw;
    }
  }
  // Files proved again after a failed parallel pass may count twice: the figure never passes the
  // total.
  std::uint64_t proved_bytes = 0;
  std::function<void(std::uint64_t)> proved;
  if (progress) {
    progress(0, total_bytes);
    // Captures locals by reference, which holds because the callable is used only within this
    // function. proved_bytes needs no lock of its own, as verify_manifest_content makes these
    // calls under a mutex. Without a progress callable `proved` stays empty and is not called.
    proved = [&](std::uint64_t bytes) {
      proved_bytes = std::min(
          total_bytes, bytes > UINT64_MAX - proved_bytes ? UINT64_MAX : proved_bytes + bytes);
      progress(proved_bytes, total_bytes);
    };
  }
  for (const Json* record : unique) {
    const std::string& id = record->find("id")->as_string();
    const Json manifest = detail::manifest_for_records(root, {*record}, id);
    // The empty cancel argument is what lets the manifest be verified on several threads.
    const detail::ContentCounts counts =
        detail::verify_manifest_content(root, manifest, {}, proved);
    totals.verified_bytes += counts.verified_bytes;
    totals.verified_tensors += counts.verified_tensors;
    // A set, so an object shared by several artifacts is counted once.
    for (const auto& member : manifest.find("chunks")->as_object()) needed.emplace(member.key);
  }
  std::uint64_t verified_objects = needed.size();
  std::uint64_t orphans = 0;
  // Without a selector the stored objects are proven too, including those no artifact needs. With
  // one, only the selection was examined, so orphan_objects stays 0 in the result because none
  // were looked for.
  if (!selector) {
    const std::set<std::string> stored = detail::all_object_ids(root);
    const Json manifest = detail::manifest_for_chunks(detail::object_closure(root, stored));
    // Proves objects the artifacts use a second time, since the caches of the passes above are
    // gone.
    detail::prove_objects(root, manifest.find("chunks")->as_object());
    verified_objects = stored.size();
    // Adds 1 for each stored object that no verified manifest lists: with 10 stored, 8 of them
    // needed, the result is 2.
    for (const std::string& digest : stored) orphans += needed.count(digest) == 0;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // "valid" is a constant because every failure leaves by an exception; reaching this line is the
  // proof.
  return Json(JsonObject{{"catalog", Json(root.string())},
                         {"selector", selector ? Json(*selector) : Json()},
                         {"valid", Json(true)},
                         {"verified_artifacts", Json(verified.size())},
                         {"verified_objects", Json(verified_objects)},
                         {"orphan_objects", Json(orphans)},
                         {"verified_bytes", Json(totals.verified_bytes)},
                         {"verified_tensors", Json(totals.verified_tensors)},
                         {"references", Json(references.size())},
                         {"seconds", Json(seconds)}});
}

}  // namespace vellox::catalog
