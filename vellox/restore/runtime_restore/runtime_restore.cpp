#include "vellox/restore/runtime_restore/runtime_restore.hpp"
#include "base/json_file.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/activation_format.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/restore/restore_transaction.hpp"
#include "vellox/restore/runtime_restore/pipeline.hpp"

namespace vellox::runtime_restore {
namespace {

using base::Json;
using errors::IntegrityError;
using errors::UnsafePathError;
using errors::VelloxError;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Reading manifest values that read_manifest has validated ----------------------------------

const Json& member(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr) throw std::out_of_range("manifest value has no " + std::string(key));
  return *value;
}

using base::text_member;
using base::unsigned_member;

// A missing list counts as empty.
const base::JsonArray& list_member(const Json& object, std::string_view key) {
  static const base::JsonArray empty;
  const Json* value = object.find(key);
  if (value == nullptr || value->is_null()) return empty;
  return value->as_array();
}

bool is_file_entry(const Json& entry) { return text_member(entry, "type") == "file"; }

std::uint64_t total_file_size(const std::vector<const Json*>& entries) {
  std::uint64_t total = 0;
  for (const Json* entry : entries) {
    if (is_file_entry(*entry) &&
        base::add_overflows(total, unsigned_member(*entry, "size"), total)) {
      throw IntegrityError("archive file sizes exceed the addressable range");
    }
  }
  return total;
}

// What is written plus the reserve; equal is enough.
void require_free_space(const std::filesystem::path& folder, std::uint64_t bytes) {
  std::uint64_t required = 0;
  if (base::add_overflows(bytes, RESTORE_DISK_SAFETY_RESERVE, required)) required = UINT64_MAX;
  errors::require_free_space(folder, required);
}

// ---- Paths given by the caller ------------------------------------------------------------------

// An unknown user leaves the text as it is.
std::filesystem::path expand_user(const std::filesystem::path& path) {
  return base::expand_user(path).value_or(path);
}

// Made absolute with every symbolic link resolved as far as the path exists; a link whose target is
// missing is still followed to that target, and the rest is joined as written. A chain of links
// that does not end is left unresolved from that point on.
std::filesystem::path resolve_path(const std::filesystem::path& path) {
  constexpr int MAX_LINKS = 40;
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  std::vector<std::string> pending;  // components still to walk, the next one last
  const auto push_components = [&pending](const std::filesystem::path& part) {
    std::vector<std::string> parts;
    for (const auto& component : part.relative_path()) parts.push_back(component.string());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_components(absolute);
  // Grown in place, and not examined once a component is missing (nothing below it can exist),
  // so that a path of very many components costs linear time.
  std::string resolved = "/";
  bool missing = false;
  int links = 0;
  while (!pending.empty()) {
    const std::string component = std::move(pending.back());
    pending.pop_back();
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      resolved = std::filesystem::path(resolved).parent_path().string();
      missing = false;
      continue;
    }
    const std::size_t before = resolved.size();
    if (resolved.back() != '/') resolved.push_back('/');
    resolved.append(component);
    if (missing || links >= MAX_LINKS) continue;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(resolved, error);
    if (error || !std::filesystem::exists(status)) {
      missing = true;
      continue;
    }
    if (!std::filesystem::is_symlink(status)) continue;
    const std::filesystem::path target = std::filesystem::read_symlink(resolved, error);
    if (error) continue;
    ++links;
    resolved.resize(before);
    if (target.is_absolute()) resolved = "/";
    push_components(target);
  }
  return resolved;
}

bool exists_or_is_link(const std::filesystem::path& path) {
  std::error_code error;
  return base::lstat_path(path).has_value() || std::filesystem::exists(path, error);
}

// ---- Error translation at the entry points ------------------------------------------------------

using errors::translate_errors;

// The caller keeps a stream's source alive and open beyond the call; the reader only borrows it.
std::shared_ptr<const base::ByteSource> borrowed(const base::ByteSource& source) {
  return std::shared_ptr<const base::ByteSource>(std::shared_ptr<void>(), &source);
}

// ---- Names that one file system would merge -----------------------------------------------------

// On a case-insensitive or normalising file system (the Mac default) two such paths would become
// one file or folder and one entry would silently overwrite or merge into the other. Components
// are compared level by level, so the work stays linear in the total length of the paths.
void refuse_merged_names(const std::vector<const Json*>& entries) {
  struct Node {
    std::size_t id;
    std::string spelling;
    const std::string* first_path;
  };
  std::unordered_map<std::string, Node> nodes;
  std::size_t next_id = 1;
  for (const Json* entry : entries) {
    const std::string& path = text_member(*entry, "path");
    std::size_t parent = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t slash = std::min(path.find('/', start), path.size());
      const std::string component = path.substr(start, slash - start);
      start = slash + 1;
      std::string key = std::to_string(parent) + "/" + base::fold_for_comparison(component);
      const auto [found, inserted] =
          nodes.try_emplace(std::move(key), Node{next_id, component, &path});
      if (inserted) {
        ++next_id;
      } else if (found->second.spelling != component) {
        throw UnsafePathError("archive paths collide when case and normalization are ignored: " +
                              base::quoted(*found->second.first_path) + " and " +
                              base::quoted(path));
      }
      parent = found->second.id;
    }
  }
}

// Folders below `root` that hold restored entries, and `root` itself, deepest first.
std::vector<std::filesystem::path> folders_deepest_first(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& folders) {
  std::set<std::filesystem::path> all{root};
  for (std::filesystem::path folder : folders) {
    while (folder != root && folder.has_relative_path() && all.insert(folder).second) {
      folder = folder.parent_path();
    }
  }
  std::vector<std::filesystem::path> ordered(all.begin(), all.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  return ordered;
}

std::uint64_t permission_bits(std::uint64_t mode) { return mode & base::PERMISSION_BITS; }

// The size a file entry declares, 0 where it declares none: only a hint, read without failing.
std::uint64_t size_hint(const Json& entry) {
  const Json* size = entry.find("size");
  return size != nullptr ? size->to_uint64().value_or(0) : 0;
}

// Appends the chunk digests of `list` in order; false when one is not text (no plan is made then).
bool append_digests(const base::JsonArray& list, std::vector<std::string_view>& digests) {
  for (const Json& digest : list) {
    if (!digest.is_string()) return false;
    digests.push_back(digest.as_string());
  }
  return true;
}

// The chunks that writing `entries` (file entries and others) asks for, in order.
std::vector<std::string_view> file_chunk_plan(const std::vector<const Json*>& entries) {
  std::vector<std::string_view> digests;
  for (const Json* entry : entries) {
    const Json* type = entry->find("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "file") continue;
    const Json* list = entry->find("chunks");
    if (list == nullptr || list->is_null()) continue;
    if (!list->is_array() || !append_digests(list->as_array(), digests)) return {};
  }
  return digests;
}

// ---- The order of verification's work ------------------------------------------------------
//
// A file's digest is one sequential stream, which one core hashes no faster than it can, so
// verification hashes up to `streams` files side by side: the files in the window take one chunk
// each in turn, and a file is completed (its size and digest compared, its tensors checked, the
// progress reported) only once every file before it is, so results, errors and progress come in
// the order of a file-by-file check. With one stream the steps are exactly that check's.

struct VerifyStep {
  enum Kind : std::uint8_t { ADMIT, FEED, COMPLETE };
  Kind kind;
  std::size_t entry;
  std::size_t chunk = 0;  // for FEED
};

// Files waiting for those before them keep their digest's thread (and its queue): at most this
// many windows of streams are admitted at once.
constexpr std::size_t WINDOW_STREAMS_FACTOR = 4;

// How many files verification hashes side by side: a file's digest thread, which also proves its
// chunks in the same pass, costs about what reading and decoding them costs, so half the pool
// (rounded up); one when the process works on its own thread.
std::size_t parallel_file_digests() { return (worker_count() + 1) / 2; }

// Threads that decode ahead of fewer files than there are streams, and prove the chunks
// themselves (the cores the pool has to spare then do what would slow the few digests that
// run): enough to keep those digests busy (each chunk's decode and proof cost about twice what
// its file's digest costs, two threads to spare), so that idle threads do not take the cores the
// digests run on. 0: the chunks are proved by their files' digests instead.
std::size_t decoding_threads(const base::JsonArray& entries, std::size_t streams) {
  std::size_t files = 0;
  for (const Json& entry : entries) {
    const Json* type = entry.is_object() ? entry.find("type") : nullptr;
    const Json* list = entry.is_object() ? entry.find("chunks") : nullptr;
    if (type != nullptr && type->is_string() && type->as_string() == "file" && list != nullptr &&
        list->is_array() && !list->as_array().empty() && ++files >= streams) {
      return 0;
    }
  }
  return 4 * std::max<std::size_t>(files, 1) + 2;
}

std::vector<VerifyStep> verification_schedule(const base::JsonArray& entries, std::size_t streams) {
  struct Admitted {
    std::size_t entry;
    std::size_t chunks;
    std::size_t fed = 0;
  };
  const auto chunk_count = [](const Json& entry) -> std::optional<std::size_t> {
    // An entry whose type cannot be read is completed like a file: its check reports why.
    const Json* type = entry.is_object() ? entry.find("type") : nullptr;
    if (type != nullptr && type->is_string() && type->as_string() != "file") return std::nullopt;
    const Json* list = entry.find("chunks");
    if (list == nullptr || !list->is_array()) return 0;  // the check reports what is wrong
    return list->as_array().size();
  };
  std::vector<VerifyStep> steps;
  std::deque<Admitted> window;
  std::size_t active = 0;  // admitted files with chunks still to take
  std::size_t next = 0;
  for (;;) {
    while (!window.empty() && window.front().fed == window.front().chunks) {
      steps.push_back({VerifyStep::COMPLETE, window.front().entry});
      window.pop_front();
    }
    if (next < entries.size() && active < streams &&
        window.size() < streams * WINDOW_STREAMS_FACTOR) {
      steps.push_back({VerifyStep::ADMIT, next});
      if (const std::optional<std::size_t> chunks = chunk_count(entries[next])) {
        window.push_back({next, *chunks});
        if (*chunks != 0) ++active;
      }
      ++next;
      continue;
    }
    if (window.empty()) break;
    for (Admitted& file : window) {
      if (file.fed == file.chunks) continue;
      steps.push_back({VerifyStep::FEED, file.entry, file.fed});
      if (++file.fed == file.chunks) --active;
    }
  }
  return steps;
}

}  // namespace

// ---- Verification -------------------------------------------------------------------------------

base::Json verify_archive(const std::filesystem::path& path, VerifyOptions options) {
  const std::filesystem::path resolved = resolve_path(expand_user(path));
  return translate_errors("cannot verify Vellox: " + resolved.string(), [&] {
    const base::ZipReader archive(resolved);
    return detail::verify_open_archive(archive, resolved.string(), options);
  });
}

base::Json verify_archive_stream(const base::ByteSource& source, StreamOptions options) {
  return translate_errors("cannot verify Vellox: " + options.archive_label, [&] {
    const base::ZipReader archive(borrowed(source));
    return detail::verify_open_archive(
        archive, options.archive_label,
        {.progress = std::move(options.progress), .cancel = std::move(options.cancel)});
  });
}

namespace detail {

base::Json verify_open_archive(const base::ZipReader& archive, const std::string& archive_label,
                               const VerifyOptions& options) {
  const Clock::time_point started = Clock::now();
  const Json manifest = format::read_manifest(archive);
  const Json& chunks = member(manifest, "chunks");
  const Json& totals = member(manifest, "totals");
  const base::JsonArray& entries = member(manifest, "entries").as_array();

  const auto verified_digests = std::make_shared<DigestSet>();
  RuntimeChunkCache cache({.verified_digests = verified_digests});
  const auto cancel = [&] {
    if (options.cancel) options.cancel();
  };
  const auto chunk = [&](const Json& digest) {
    cancel();
    return cache.get(archive, digest.as_string(), chunks);
  };

  const std::uint64_t total = unsigned_member(totals, "raw_bytes");
  if (options.progress) options.progress(0, total);
  std::uint64_t verified_bytes = 0;
  std::uint64_t verified_tensors = 0;

  const std::size_t streams = parallel_file_digests();
  const std::vector<VerifyStep> steps = verification_schedule(entries, streams);
  // The plan positions each step asks for: a FEED its chunk's, a COMPLETE its tensors' chunks.
  struct Placed {
    std::size_t first = RuntimeChunkCache::UNPLACED;
    std::size_t end = RuntimeChunkCache::UNPLACED;
  };
  std::vector<Placed> placed(steps.size());
  // What the workers and the digests hand on, for the caller waiting for any of them.
  const auto hand_offs = std::make_shared<HandOffs>();
  {
    // The chunks in the order the steps below ask for them: a file's chunks in turn with the
    // other files hashed beside it, its tensors' chunks once it is complete. With the whole pool
    // busy, a file's chunks are proved by its digest's thread in the pass that hashes them for
    // the file; otherwise by the workers that decode them.
    const std::size_t decoders = decoding_threads(entries, streams);
    const bool deferred = decoders == 0;
    // With the digests proving the chunks, the pool gets the cores the digests leave (its arena
    // keeps one slot for a thread that joins it): more threads would only wait for room in the
    // window, each time spinning on a core a digest runs on and preempting it.
    const std::size_t cap =
        deferred ? std::max<std::size_t>(2, worker_count() + 1 - std::min(worker_count(), streams))
                 : decoders;
    std::vector<std::string_view> ahead;
    std::vector<bool> defer_proofs;
    bool plain = true;
    for (std::size_t index = 0; plain && index < steps.size(); ++index) {
      const VerifyStep& step = steps[index];
      const Json& entry = entries[step.entry];
      placed[index].first = ahead.size();
      if (step.kind == VerifyStep::FEED) {
        const Json& digest = entry.find("chunks")->as_array()[step.chunk];
        plain = digest.is_string();
        if (plain) ahead.push_back(digest.as_string());
        defer_proofs.resize(ahead.size(), deferred);
        placed[index].end = ahead.size();
        continue;
      }
      placed[index].end = ahead.size();
      if (step.kind != VerifyStep::COMPLETE) continue;
      const Json* tensor_index = entry.find("tensor_index");
      if (tensor_index == nullptr || !tensor_index->is_object()) continue;
      const Json* tensors = tensor_index->find("tensors");
      if (tensors == nullptr || tensors->is_null()) continue;
      plain = tensors->is_array();
      for (std::size_t i = 0; plain && i < tensors->as_array().size(); ++i) {
        const Json& tensor = tensors->as_array()[i];
        const Json* tensor_chunks = tensor.is_object() ? tensor.find("chunks") : nullptr;
        if (tensor_chunks == nullptr || tensor_chunks->is_null()) continue;
        plain = tensor_chunks->is_array() && append_digests(tensor_chunks->as_array(), ahead);
      }
      defer_proofs.resize(ahead.size(), false);
      placed[index].end = ahead.size();
    }
    if (plain) {
      cache.plan(archive, chunks, std::move(ahead), cap, std::move(defer_proofs), hand_offs);
    } else {
      placed.assign(steps.size(), Placed{});
    }
  }

  // The files whose digests run. Each chunk fed to a file's digest waits there until it is known
  // good (its check, made by the digest's thread, taken up) or its failure is; the file's first
  // failure is held until every entry before it is complete. The cancel calls of an entry are
  // made only once it is the first incomplete one, and those of a file's chunk only once every
  // chunk before it is known good, so that failures, cancel and progress calls come in the order
  // of a file-by-file check.
  struct Fed {
    ChunkBytes bytes;                   // held for the memory until its check is taken up
    std::shared_ptr<ChunkProof> proof;  // null when proved already
    std::size_t points = 0;             // the file's chunk cancel points reached when fed
    std::exception_ptr failure;         // the chunk could not be had
  };
  struct FileCheck {
    const base::JsonArray* chunks = nullptr;
    std::unique_ptr<DigestStream> hash;
    std::uint64_t size = 0;
    std::deque<Fed> fed;
    std::size_t points = 0;      // chunk cancel points reached
    bool doomed = false;         // a chunk failed: the file fails there or earlier
    std::exception_ptr failure;  // the file's first failure, once known
    std::size_t failure_points = 0;
  };
  std::unordered_map<std::size_t, FileCheck> checks;
  std::vector<bool> admitted(entries.size(), false);
  std::vector<std::size_t> made(entries.size(), 0);  // cancel calls made for each entry
  std::vector<bool> completed(entries.size(), false);
  std::size_t front = 0;                    // the first entry not complete
  std::optional<std::size_t> first_failed;  // nothing after it matters any more
  const auto fail = [&](std::size_t entry, FileCheck& check, std::exception_ptr failure,
                        std::size_t points) {
    check.failure = std::move(failure);
    check.failure_points = points;
    check.fed.clear();
    check.hash.reset();
    if (!first_failed || entry < *first_failed) first_failed = entry;
  };
  // Takes up the checks settled so far, in the file's order (all of them with `wait`).
  const auto take_up = [&](std::size_t entry, FileCheck& check, bool wait) {
    while (!check.failure && !check.fed.empty()) {
      Fed& item = check.fed.front();
      if (!item.failure && item.proof) {
        if (item.proof->outcome(wait) == ChunkProof::PENDING) return;
        try {
          cache.proven(archive, chunks, *item.proof, std::move(item.bytes));
        } catch (const std::exception&) {
          item.failure = std::current_exception();
        }
      }
      if (item.failure) {
        fail(entry, check, item.failure, item.points);
        return;
      }
      check.fed.pop_front();
    }
  };
  // The cancel calls of `entry` that a file-by-file check would have made by now.
  const auto due = [&](std::size_t entry) -> std::size_t {
    if (!admitted[entry]) return 0;
    const auto found = checks.find(entry);
    if (found == checks.end()) return 1;
    const FileCheck& check = found->second;
    if (check.failure) return 1 + check.failure_points;
    return 1 + (check.fed.empty() ? check.points : check.fed.front().points);
  };
  const auto catch_up = [&] {
    if (front == entries.size()) return;
    if (const auto found = checks.find(front); found != checks.end()) {
      take_up(front, found->second, false);
    }
    for (const std::size_t calls = due(front); made[front] < calls;) {
      ++made[front];
      cancel();
    }
  };
  const auto complete = [&](std::size_t entry) {
    completed[entry] = true;
    while (front < entries.size() && completed[front]) {
      // An entry that is not a file completes on admission, before it is the first.
      for (const std::size_t calls = due(front); made[front] < calls;) {
        ++made[front];
        cancel();
      }
      ++front;
    }
    catch_up();
  };
  // One budget for the chunks all files' digests hold waiting.
  const auto digest_budget = std::make_shared<DigestBudget>(DIGEST_QUEUE_BYTES, hand_offs);
  // The plan positions of a step that will not run.
  const auto skip = [&](std::size_t index) {
    for (std::size_t position = placed[index].first; position < placed[index].end; ++position) {
      cache.skip_planned(position);
    }
  };

  const auto run = [&](std::size_t index) {
    const VerifyStep& step = steps[index];
    const Json& entry = entries[step.entry];
    if (step.kind == VerifyStep::ADMIT) {
      admitted[step.entry] = true;
      catch_up();
      FileCheck check;
      try {
        if (!is_file_entry(entry)) {
          complete(step.entry);
          return;
        }
        check.chunks = &list_member(entry, "chunks");
        check.hash = std::make_unique<DigestStream>(size_hint(entry), digest_budget);
      } catch (const std::exception&) {
        fail(step.entry, check, std::current_exception(), 0);
      }
      checks.emplace(step.entry, std::move(check));
      return;
    }
    FileCheck& check = checks.at(step.entry);
    if (step.kind == VerifyStep::FEED) {
      if (check.failure || check.doomed) {
        skip(index);
        return;
      }
      const Json& digest = (*check.chunks)[step.chunk];
      const std::function<void()> between = [&] { ++check.points; };
      Fed item;
      try {
        if (!digest.is_string()) {
          cache.settle();
          between();
          static_cast<void>(digest.as_string());  // throws as a file-by-file check would
        }
        ChunkBytes bytes = cache.get_unproven(archive, digest.as_string(), chunks, between,
                                              &item.proof, placed[index].first);
        // With files side by side a failed check must belong to this file's chunk; alone, the
        // check may run on while the next chunk is decoded.
        if (streams > 1) cache.settle();
        check.size += bytes->size();
        if (item.proof) item.bytes = bytes;
        check.hash->update(std::move(bytes), item.proof);
      } catch (const std::exception&) {
        // A check handed out but never queued: nothing else would settle it.
        if (item.proof) item.proof->resolve(ChunkProof::ABANDONED);
        item.failure = std::current_exception();
        check.doomed = true;
        if (!first_failed || step.entry < *first_failed) first_failed = step.entry;
        skip(index);
      }
      item.points = check.points;
      check.fed.push_back(std::move(item));
      take_up(step.entry, check, false);
      catch_up();
      return;
    }

    // COMPLETE, reached only when every entry before this one is.
    const std::string& path = text_member(entry, "path");
    take_up(step.entry, check, true);
    catch_up();
    if (check.failure) std::rethrow_exception(check.failure);
    cache.settle();
    if (check.size != unsigned_member(entry, "size") ||
        check.hash->finish_hex() != text_member(entry, "sha256")) {
      throw IntegrityError("file " + path + " fails SHA-256 verification");
    }
    verified_bytes += check.size;
    if (options.progress) options.progress(verified_bytes, total);
    checks.erase(step.entry);

    const Json* tensor_index = entry.find("tensor_index");
    static const base::JsonArray no_tensors;
    const base::JsonArray& tensors = tensor_index == nullptr || tensor_index->is_null()
                                         ? no_tensors
                                         : list_member(*tensor_index, "tensors");
    std::size_t position = placed[index].first;
    for (const Json& tensor : tensors) {
      base::Sha256 tensor_hash;
      std::uint64_t length = 0;
      for (const Json& digest : list_member(tensor, "chunks")) {
        cancel();
        const ChunkBytes bytes = position < placed[index].end
                                     ? cache.get_at(archive, position++, digest.as_string(), chunks)
                                     : cache.get(archive, digest.as_string(), chunks);
        tensor_hash.update(*bytes);
        length += bytes->size();
      }
      if (length != unsigned_member(tensor, "length") ||
          tensor_hash.finish_hex() != text_member(tensor, "sha256")) {
        throw IntegrityError("tensor " + path + ":" + text_member(tensor, "name") +
                             " fails verification");
      }
      ++verified_tensors;
    }
    for (; position < placed[index].end; ++position) cache.skip_planned(position);
    complete(step.entry);
  };

  // A chunk fed to a file's digest waits for nothing but its own decode and its file's room in
  // the budget: feeds whose chunk is not decoded yet are passed over (each file's kept in its
  // order), so that one slow decode or one preempted digest holds up only its own file. Files are
  // admitted and completed in the steps' order.
  const auto passed = [&](std::size_t index) {
    return first_failed && steps[index].entry > *first_failed;
  };
  const auto chunk_size = [&](const Json& digest) -> std::uint64_t {
    const Json* metadata = digest.is_string() ? chunks.find(digest.as_string()) : nullptr;
    const Json* size = metadata != nullptr ? metadata->find("raw_size") : nullptr;
    return size != nullptr ? size->to_uint64().value_or(0) : 0;
  };
  const auto feed_ready = [&](std::size_t index) {
    const VerifyStep& step = steps[index];
    const FileCheck& check = checks.at(step.entry);
    if (check.failure || check.doomed || placed[index].first == RuntimeChunkCache::UNPLACED) {
      return true;
    }
    return cache.planned_ready(placed[index].first) &&
           check.hash->has_room(chunk_size((*check.chunks)[step.chunk]));
  };
  // Whether completing `entry` waits for nothing: its chunks' checks settled, its digest done.
  const auto settled = [&](std::size_t entry) {
    const auto found = checks.find(entry);
    if (found == checks.end()) return true;
    FileCheck& check = found->second;
    take_up(entry, check, false);
    return check.failure != nullptr ||
           (check.fed.empty() && (check.hash == nullptr || check.hash->drained()));
  };
  std::size_t next = 0;             // the first step neither run nor waiting
  std::deque<std::size_t> waiting;  // feeds passed over, in the steps' order
  std::vector<std::size_t> waiting_feeds(entries.size(), 0);
  std::vector<std::size_t> blocked;  // files whose first waiting feed must wait
  while (next < steps.size() || !waiting.empty()) {
    const std::uint64_t seen = hand_offs->seen();
    bool ran = false;
    blocked.clear();
    for (auto item = waiting.begin(); item != waiting.end();) {
      const std::size_t index = *item;
      const std::size_t file = steps[index].entry;
      if (std::find(blocked.begin(), blocked.end(), file) != blocked.end()) {
        ++item;
        continue;
      }
      if (passed(index)) {
        skip(index);
      } else if (feed_ready(index)) {
        run(index);
      } else {
        blocked.push_back(file);
        ++item;
        continue;
      }
      --waiting_feeds[file];
      item = waiting.erase(item);
      ran = true;
    }
    while (next < steps.size()) {
      const std::size_t index = next;
      const VerifyStep& step = steps[index];
      if (passed(index)) {
        skip(index);
        ++next;
        continue;
      }
      if (step.kind == VerifyStep::FEED) {
        if (waiting_feeds[step.entry] == 0 && feed_ready(index)) {
          run(index);
          ran = true;
        } else {
          // Beyond what the workers have reached: the feeds waiting come first.
          if (!cache.planned_announced(placed[index].first)) break;
          waiting.push_back(index);
          ++waiting_feeds[step.entry];
        }
        ++next;
        continue;
      }
      if (step.kind == VerifyStep::COMPLETE &&
          (waiting_feeds[step.entry] != 0 || !settled(step.entry))) {
        break;
      }
      run(index);
      ran = true;
      ++next;
    }
    if (!ran) hand_offs->wait_past(seen);
  }
  if (front != entries.size()) throw std::logic_error("verification left entries unchecked");

  cache.end_plan();
  std::uint64_t verified_activation_blocks = 0;
  if (const Json* activation = manifest.find("activation_archive");
      activation != nullptr && !activation->is_null()) {
    std::unordered_map<std::string_view, const Json*> by_path;
    for (const Json& entry : entries) by_path.emplace(text_member(entry, "path"), &entry);
    base::Sha256 stream_hash;
    for (const activation_format::ActivationBlock& block :
         activation_format::activation_blocks(*activation)) {
      const auto found = by_path.find(block.entry);
      if (found == by_path.end()) {
        throw std::out_of_range("activation block names no entry: " + block.entry);
      }
      const std::uint64_t offset = block.offset;
      std::uint64_t limit = 0;
      const bool unbounded = base::add_overflows(offset, block.length, limit);
      if (unbounded) limit = UINT64_MAX;
      std::uint64_t position = 0;
      std::uint64_t gathered = 0;
      for (const Json& digest : list_member(*found->second, "chunks")) {
        const std::uint64_t raw_size =
            unsigned_member(member(chunks, digest.as_string()), "raw_size");
        std::uint64_t chunk_end = 0;
        if (base::add_overflows(position, raw_size, chunk_end)) chunk_end = UINT64_MAX;
        if (chunk_end <= offset) {  // wholly before the block: not read
          position = chunk_end;
          continue;
        }
        if (position >= limit) break;
        const ChunkBytes bytes = chunk(digest);
        const std::uint64_t start = offset > position ? offset - position : 0;
        const std::uint64_t end =
            std::min<std::uint64_t>(std::min(limit - position, raw_size), bytes->size());
        if (end > start) {
          stream_hash.update(base::ByteView(*bytes).subspan(start, end - start));
          gathered += end - start;
        }
        position = chunk_end;
      }
      if (unbounded || gathered != block.length) {
        throw IntegrityError("activation block " + block.model + ":" + std::to_string(block.layer) +
                             ":" + block.sequence + ":" + std::to_string(block.block) +
                             " fails verification");
      }
      ++verified_activation_blocks;
    }
    if (stream_hash.finish_hex() != text_member(*activation, "payload_set_sha256")) {
      throw IntegrityError("activation canonical packet stream fails verification");
    }
  }

  // Every declared chunk is proved at least once, also those no file references.
  {
    std::vector<std::string_view> ahead;
    for (const base::JsonMember& declared : chunks.as_object()) {
      if (!verified_digests->contains(std::string(declared.key))) ahead.push_back(declared.key);
    }
    cache.plan(archive, chunks, std::move(ahead));
  }
  for (const base::JsonMember& declared : chunks.as_object()) {
    if (verified_digests->contains(std::string(declared.key))) continue;
    cancel();
    cache.get(archive, declared.key, chunks);
  }

  return base::JsonObject{{"archive", archive_label},
                          {"valid", true},
                          {"files", member(totals, "files")},
                          {"unique_chunks", member(totals, "unique_chunks")},
                          {"verified_bytes", verified_bytes},
                          {"verified_tensors", verified_tensors},
                          {"verified_activation_blocks", verified_activation_blocks},
                          {"seconds", seconds_since(started)}};
}

}  // namespace detail

// ---- Writing entries ----------------------------------------------------------------------------

std::filesystem::path safe_output_path(const std::filesystem::path& destination,
                                       std::string_view archive_path) {
  if (archive_path == ".") return destination;  // the extraction root itself
  const std::filesystem::path relative = format::validate_member_path(archive_path);
  const std::filesystem::path target = destination / relative;

  const std::filesystem::path root = resolve_path(destination);
  const std::filesystem::path resolved = resolve_path(target);
  const auto [root_end, resolved_end] =
      std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (root_end != root.end()) {
    throw UnsafePathError("archive path escapes extraction root: " + std::string(archive_path));
  }

  // Where a link leads has been decided above; one inside the root is still refused, since the
  // tree written through it would not be the tree the archive describes.
  std::filesystem::path current = destination;
  auto last = relative.end();
  --last;
  for (auto component = relative.begin(); component != last; ++component) {
    current /= *component;
    const std::optional<base::FileStatus> status = base::lstat_path(current);
    std::error_code error;
    if (status && status->is_symlink() && std::filesystem::exists(current, error)) {
      throw UnsafePathError("symlink in extraction path: " + current.string());
    }
  }
  return target;
}

std::uint64_t write_entry_file(const base::ZipReader& archive, const base::Json& chunks,
                               const base::Json& entry, const std::filesystem::path& target,
                               RuntimeChunkCache& cache, const EntryFileOptions& options) {
  // The caller syncs each folder once its files are written.
  base::FilePublication temporary(
      target, {.mode = static_cast<unsigned>(permission_bits(unsigned_member(entry, "mode"))),
               .suffix = options.temporary_suffix,
               .sync_folder = false});
  const base::JsonArray& references = list_member(entry, "chunks");
  std::uint64_t written = 0;
  {
    DigestStream hash(size_hint(entry));
    if (options.started) options.started();
    // Each chunk reaches the file in one write: chunks are large, and a further buffer would only
    // copy them once more.
    for (const Json& digest : references) {
      if (options.cancel) options.cancel();
      ChunkBytes raw = cache.get(archive, digest.as_string(), chunks);
      temporary.write(*raw);
      const std::uint64_t length = raw->size();
      hash.update(std::move(raw));
      written += length;
      if (options.chunk_written) options.chunk_written(length);
    }
    if (written != unsigned_member(entry, "size") ||
        hash.finish_hex() != text_member(entry, "sha256")) {
      throw IntegrityError("file " + text_member(entry, "path") + " fails SHA-256 verification");
    }
    temporary.commit();
  }
  if (options.remember) cache.remember_file(target, member(entry, "chunks"), chunks);
  return written;
}

void apply_directory_modes(DirectoryModes directory_modes,
                           restore_transaction::RestoreDirectoryTransaction* transaction) {
  std::stable_sort(directory_modes.begin(), directory_modes.end(),
                   [](const auto& a, const auto& b) {
                     return std::distance(a.first.begin(), a.first.end()) >
                            std::distance(b.first.begin(), b.first.end());
                   });
  for (const auto& [folder, mode] : directory_modes) {
    // The whole recorded mode: a folder keeps its set-group-id and sticky bits.
    const auto bits = static_cast<unsigned>(mode & 07777);
    if (transaction != nullptr) {
      // The commit flushes the folder through the descriptor opened here, before the mode may
      // forbid opening it (a folder without owner read).
      base::set_permissions_fd(transaction->open_staged_folder(folder), bits);
    } else {
      const base::UniqueFd descriptor = base::open_directory(folder, /*follow=*/false);
      base::set_permissions_fd(descriptor.get(), bits);
    }
  }
}

// ---- Member restore -----------------------------------------------------------------------------

base::Json restore_archive_member(const std::filesystem::path& path,
                                  const std::filesystem::path& destination,
                                  std::string_view archive_member, RestoreOptions options) {
  // Checked before anything is opened or made. "." names the whole archive only for the whole-
  // archive and subtree restores; as a member it is an unsafe path like any other.
  const std::string member_path = format::validate_member_path(archive_member).string();
  const std::filesystem::path requested = expand_user(path);
  if (const auto status = base::lstat_path(requested); status && status->is_symlink()) {
    throw VelloxError("archive member source cannot be a symbolic link");
  }
  const std::filesystem::path archive_path = base::real_path_strict(requested);
  const std::filesystem::path destination_path = resolve_path(expand_user(destination));
  if (exists_or_is_link(destination_path)) {
    throw VelloxError("archive member destination already exists");
  }
  const std::filesystem::path parent = destination_path.parent_path();
  base::make_directories(parent);

  return translate_errors("cannot restore Vellox member: " + archive_path.string(), [&] {
    const base::ZipReader archive(archive_path);
    const Json manifest = format::read_manifest(archive);
    const Json* selected = nullptr;
    std::size_t matches = 0;
    for (const Json& entry : member(manifest, "entries").as_array()) {
      if (text_member(entry, "path") == member_path) {
        selected = &entry;
        ++matches;
      }
    }
    if (matches != 1 || !is_file_entry(*selected)) {
      throw VelloxError("archive contains no unique file " + base::quoted(member_path));
    }
    const std::uint64_t size = unsigned_member(*selected, "size");
    require_free_space(parent, size);

    Clock::time_point started = Clock::now();
    RuntimeChunkCache cache({.resolved_locations = std::make_shared<ChunkLocations>()});
    cache.plan(archive, member(manifest, "chunks"), file_chunk_plan({selected}));
    std::uint64_t done = 0;
    const std::uint64_t written =
        write_entry_file(archive, member(manifest, "chunks"), *selected, destination_path, cache,
                         {.temporary_suffix = ".extracting",
                          .cancel = options.cancel,
                          .started =
                              [&] {
                                started = Clock::now();
                                if (options.progress) options.progress(0, size);
                              },
                          .chunk_written =
                              [&](std::uint64_t length) {
                                done += length;
                                if (options.progress) options.progress(done, size);
                              },
                          .remember = false});
    // The new name is durable only once its folder is.
    base::sync_directory(parent);
    return Json(base::JsonObject{{"archive", archive_path.string()},
                                 {"archive_member", member_path},
                                 {"destination", destination_path.string()},
                                 {"written_bytes", written},
                                 {"sha256", text_member(*selected, "sha256")},
                                 {"verified", true},
                                 {"seconds", seconds_since(started)}});
  });
}

// ---- Subtree restore ----------------------------------------------------------------------------

namespace {

// Checked before the archive is opened, outside the error translation.
std::filesystem::path subtree_root(std::string_view archive_root) {
  const auto one_folder = [] {
    return VelloxError("archive subtree root must be one top-level directory");
  };
  if (archive_root == ".") throw one_folder();  // the whole archive, not one folder of it
  std::filesystem::path root_path = format::validate_member_path(archive_root);
  if (std::distance(root_path.begin(), root_path.end()) != 1) throw one_folder();
  return root_path;
}

}  // namespace

base::Json restore_archive_subtree(const std::filesystem::path& path,
                                   const std::filesystem::path& destination,
                                   std::string_view archive_root, RestoreOptions options) {
  const std::filesystem::path root_path = subtree_root(archive_root);
  const std::filesystem::path archive_path = resolve_path(expand_user(path));
  return translate_errors("cannot restore Vellox subtree: " + archive_path.string(), [&] {
    const base::ZipReader archive(archive_path);
    return restore_open_archive_subtree(archive, destination, root_path,
                                        {.archive_label = archive_path.string(),
                                         .progress = std::move(options.progress),
                                         .cancel = std::move(options.cancel)});
  });
}

base::Json restore_archive_subtree_stream(const base::ByteSource& source,
                                          const std::filesystem::path& destination,
                                          std::string_view archive_root, StreamOptions options) {
  const std::filesystem::path root_path = subtree_root(archive_root);
  return translate_errors("cannot restore Vellox subtree: " + options.archive_label, [&] {
    const base::ZipReader archive(borrowed(source));
    return restore_open_archive_subtree(archive, destination, root_path,
                                        {.archive_label = options.archive_label,
                                         .progress = std::move(options.progress),
                                         .cancel = std::move(options.cancel)});
  });
}

base::Json restore_open_archive_subtree(const base::ZipReader& archive,
                                        const std::filesystem::path& destination,
                                        const std::filesystem::path& root_path,
                                        const OpenSubtreeOptions& options) {
  const std::filesystem::path destination_path = resolve_path(expand_user(destination));
  if (exists_or_is_link(destination_path)) {
    throw VelloxError("subtree restore destination already exists");
  }
  const std::filesystem::path parent = destination_path.parent_path();
  base::make_directories(parent);
  const std::filesystem::path staging =
      base::create_temp_directory(parent, destination_path.filename().string(), ".extracting");

  const std::string root = root_path.string();
  const std::string prefix = root + "/";
  const Clock::time_point started = Clock::now();
  std::uint64_t written = 0;
  std::uint64_t files = 0;
  bool moved = false;
  try {
    const Json manifest = format::read_manifest(archive);
    const Json& chunks = member(manifest, "chunks");
    std::vector<const Json*> selected;
    const Json* root_entry = nullptr;
    std::size_t root_entries = 0;
    for (const Json& entry : member(manifest, "entries").as_array()) {
      const std::string& path = text_member(entry, "path");
      if (path == root) {
        root_entry = &entry;
        ++root_entries;
      }
      if (path == root || path.starts_with(prefix)) selected.push_back(&entry);
    }
    if (root_entries != 1) {
      throw VelloxError("archive contains no unique subtree " + base::quoted(root));
    }
    if (text_member(*root_entry, "type") != "directory") {
      throw VelloxError("archive subtree root is not a directory");
    }
    refuse_merged_names(selected);

    const std::uint64_t total = total_file_size(selected);
    require_free_space(parent, total);

    RuntimeChunkCache cache({.resolved_locations = std::make_shared<ChunkLocations>()});
    cache.plan(archive, chunks, file_chunk_plan(selected));
    DirectoryModes directory_modes{{staging, unsigned_member(*root_entry, "mode")}};
    std::vector<std::filesystem::path> folders;
    if (options.progress) options.progress(0, total);
    const EntryFileOptions file_options{.temporary_suffix = ".tmp",
                                        .cancel = options.cancel,
                                        .started = {},
                                        .chunk_written =
                                            [&](std::uint64_t length) {
                                              written += length;
                                              if (options.progress)
                                                options.progress(written, total);
                                            },
                                        .remember = true};
    for (const Json* entry : selected) {
      const std::string& path = text_member(*entry, "path");
      if (path == root) continue;
      if (options.cancel) options.cancel();
      const std::filesystem::path target =
          safe_output_path(staging, std::string_view(path).substr(prefix.size()));
      if (!is_file_entry(*entry)) {
        base::make_directories(target);
        directory_modes.emplace_back(target, unsigned_member(*entry, "mode"));
        folders.push_back(target);
        continue;
      }
      base::make_directories(target.parent_path());
      folders.push_back(target.parent_path());
      write_entry_file(archive, chunks, *entry, target, cache, file_options);
      ++files;
    }
    cache.end_plan();
    // Names inside the new folders must be durable before the tree appears under its final name;
    // this comes before the modes, which may forbid opening a folder.
    for (const std::filesystem::path& folder : folders_deepest_first(staging, folders)) {
      base::sync_directory(folder);
    }
    apply_directory_modes(std::move(directory_modes), nullptr);
    if (options.cancel) options.cancel();
    base::rename_path(staging, destination_path);
    moved = true;
    base::sync_directory(parent);
  } catch (...) {
    if (!moved) {
      try {
        base::remove_tree(staging);
      } catch (const std::exception&) {
        // Whatever cannot be removed stays under the staging name; the first failure is reported.
      }
    }
    throw;
  }
  return base::JsonObject{{"archive", options.archive_label},
                          {"archive_root", root},
                          {"destination", destination_path.string()},
                          {"files", files},
                          {"written_bytes", written},
                          {"verified", true},
                          {"seconds", seconds_since(started)}};
}

// ---- Whole-archive restore ----------------------------------------------------------------------

base::Json restore_archive(const std::filesystem::path& path,
                           const std::filesystem::path& destination,
                           ArchiveRestoreOptions options) {
  const std::filesystem::path archive_path = resolve_path(expand_user(path));
  restore_transaction::RestoreDirectoryTransaction transaction(
      destination, {.overwrite = options.overwrite, .expected_bytes = 0});
  const std::string destination_text = transaction.destination.string();
  const Clock::time_point started = Clock::now();
  std::uint64_t written = 0;
  Json files;

  std::exception_ptr failure;
  try {
    translate_errors("cannot restore Vellox: " + archive_path.string(), [&] {
      std::optional<base::ZipReader> archive(std::in_place, archive_path);
      const Json manifest = format::read_manifest(*archive);
      const Json& chunks = member(manifest, "chunks");
      const base::JsonArray& entries = member(manifest, "entries").as_array();
      files = member(member(manifest, "totals"), "files");
      std::vector<const Json*> all;
      all.reserve(entries.size());
      for (const Json& entry : entries) all.push_back(&entry);
      refuse_merged_names(all);
      transaction.expected_bytes = total_file_size(all);
      if (options.cancel) options.cancel();

      const std::filesystem::path extraction_root = transaction.prepare();
      RuntimeChunkCache cache({.resolved_locations = std::make_shared<ChunkLocations>()});
      cache.plan(*archive, chunks, file_chunk_plan(all));
      DirectoryModes directory_modes;
      const std::uint64_t total = transaction.expected_bytes;
      std::uint64_t done = 0;
      if (options.progress) options.progress(0, total);
      std::function<void(std::uint64_t)> chunk_written;
      if (options.progress) {
        chunk_written = [&options, &done, total](std::uint64_t length) {
          done += length;
          options.progress(done, total);
        };
      }
      const EntryFileOptions file_options{.temporary_suffix = ".tmp",
                                          .cancel = options.cancel,
                                          .started = {},
                                          .chunk_written = std::move(chunk_written),
                                          .remember = true};
      for (const Json& entry : entries) {
        const std::filesystem::path target =
            safe_output_path(extraction_root, text_member(entry, "path"));
        if (!is_file_entry(entry)) {
          base::make_directories(target);
          directory_modes.emplace_back(target, unsigned_member(entry, "mode"));
          continue;
        }
        if (!options.overwrite && exists_or_is_link(target)) {
          throw VelloxError("restore target already exists: " + target.string());
        }
        base::make_directories(target.parent_path());
        written += write_entry_file(*archive, chunks, entry, target, cache, file_options);
      }
      cache.end_plan();
      apply_directory_modes(std::move(directory_modes), &transaction);
      archive.reset();
      if (options.cancel) options.cancel();
      transaction.commit();
    });
  } catch (...) {
    failure = std::current_exception();
  }
  // Rolls back whatever an unfinished transaction did; its own failure replaces the first one.
  transaction.close();
  if (failure) std::rethrow_exception(failure);
  return base::JsonObject{{"archive", archive_path.string()},
                          {"destination", destination_text},
                          {"files", files},
                          {"written_bytes", written},
                          {"verified", true},
                          {"seconds", seconds_since(started)}};
}

}  // namespace vellox::runtime_restore
