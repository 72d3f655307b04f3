// The pack driver: plans tensor-aligned blocks, encodes them on a pool of threads, writes the
// records in source order and publishes the assembled payload file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/gguf.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

// Upper bound in bytes (8 MiB) on what copy_file_into holds in memory at once, so splicing a large
// payload does not need a buffer of its size.
constexpr std::size_t COPY_PIECE = 8388608;

// One contiguous source range that becomes one record. Bytes outside the tensors get the dtype
// "BYTES" and no tensor_name.
struct Span {
  std::uint64_t offset;
  std::uint64_t length;
  std::string dtype;
  std::optional<std::string> tensor_name;
};

// A block that has been read but not yet written. One of the two optionals is set: immediate for a
// repeat of an earlier block, future for a block handed to the pool. commit_next treats an entry
// with neither as a logic error.
struct Pending {
  std::uint64_t offset;
  std::uint64_t length;
  std::string dtype;
  std::optional<std::string> tensor_name;
  std::string raw_sha256;
  std::optional<Candidate> immediate;
  std::optional<std::future<Candidate>> future;
};

// A fixed set of named threads running encoding tasks in submission order. Going away, it lets
// the tasks already submitted finish and joins every thread.
class EncodePool {
 public:
  explicit EncodePool(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
      // Threads may start running before the constructor returns. That works because the mutex,
      // condition variable, queue and flag are declared before threads_ and so already exist.
      threads_.emplace_back([this, i] { run(i); });
    }
  }
  ~EncodePool() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that a worker which has just found nothing to do, but is not yet
      // asleep, cannot miss the wake-up below.
      stopping_ = true;
    }
    wake_.notify_all();
    // Destroying a jthread joins it. run() takes no stop token, so it is stopping_ that ends the
    // loops; without the flag this line would block forever.
    threads_.clear();  // joins
  }
  EncodePool(const EncodePool&) = delete;
  EncodePool& operator=(const EncodePool&) = delete;

  // Moves the block and its dtype into the task, so a task owns what it reads and the caller's
  // buffers may go away. Failures of the encoder surface when the returned future is read.
  std::future<Candidate> submit(Bytes raw, std::string dtype, int zstd_level) {
    std::packaged_task<Candidate()> task(
        [raw = std::move(raw), dtype = std::move(dtype), zstd_level] {
          return encode_zediduradi_record_task(raw, dtype, zstd_level);
        });
    // Must come before the task is moved into the queue, where a worker may take it and run it at
    // once.
    std::future<Candidate> future = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return future;
  }

 private:
  void run(std::size_t index) {
    const std::string name = "zediduradi-pack" + std::to_string(index);
    // Thread names are at most 15 bytes; the prefix alone fits.
    base::process::name_current_thread(name);
    for (;;) {
      std::packaged_task<Candidate()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // An empty queue after the wait can only mean stopping_. While tasks remain, a stopping
        // pool keeps draining them, so no future is left without a result.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs with the mutex released; otherwise the workers would encode one at a time and
      // submit() would wait for them.
      task();  // an exception is kept in the future
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Candidate()>> tasks_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the queue goes away
};

// Asks the file system anew at each call, so callers see the size at that moment. A missing file
// becomes a system_error with ENOENT and the path.
std::uint64_t size_of(const fs::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status) throw std::system_error(ENOENT, std::generic_category(), path.string());
  return status->size;
}

// A link whose target is missing counts as absent, because fs::status reports on the target.
// Errors are dropped rather than thrown.
bool exists_following_links(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::status(path, ignored));
}

// Removes a file when the scope ends; a missing file is fine.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    try {
      // Destructors are noexcept by default, so an exception leaving here would end the process;
      // cleanup failures are therefore swallowed.
      base::remove_file(path_);
    } catch (...) {
    }
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  fs::path path_;
};

// A tensor's byte range with the step plan_spans cuts it by. chunk_size must not be zero, or the
// cutting loop would never advance.
struct PlanTensor {
  std::uint64_t offset;
  std::uint64_t length;
  std::string name;
  std::string dtype;
  std::uint64_t chunk_size;
};

std::vector<PlanTensor> gguf_tensors(const fs::path& path, std::uint64_t block_size) {
  const gguf::GGUFIndex index = gguf::parse_gguf(path);
  std::vector<PlanTensor> tensors;
  for (const gguf::GGUFTensor& tensor : index.tensors) {
    const gguf::GGMLType* type = gguf::find_ggml_type(tensor.type_id);
    if (type == nullptr) {
      // Without the type's block size there is no way to cut on block boundaries, so an unknown
      // type stops the pack.
      throw FormatError("unsupported GGML tensor type: " + std::to_string(tensor.type_id));
    }
    const std::uint64_t type_bytes = type->block_bytes;
    // Rounds the requested size down to whole quant blocks: with 34-byte blocks, 1000000 becomes
    // 29411 * 34 = 999974. The max keeps at least one block when the request is smaller than a
    // block, where the division would give 0.
    tensors.push_back({tensor.offset, tensor.length, tensor.name, tensor.dtype,
                       std::max(type_bytes, block_size / type_bytes * type_bytes)});
  }
  return tensors;
}

std::vector<PlanTensor> safetensors_tensors(const fs::path& path, std::uint64_t block_size) {
  const safetensors::SafetensorsIndex index = safetensors::parse_safetensors(path);
  std::vector<PlanTensor> tensors;
  for (const safetensors::TensorDescriptor& tensor : index.tensors) {
    tensors.push_back({tensor.offset, tensor.length, tensor.name, tensor.dtype, block_size});
  }
  return tensors;
}

// Covers the source from byte 0 to its end without holes. A tensor at 100 of length 250 with chunk
// 100 in a 400-byte file gives 0-100 as BYTES, then 100-200, 200-300 and 300-350 as tensor chunks,
// then 350-400 as BYTES.
std::vector<Span> plan_spans(std::vector<PlanTensor> tensors, const fs::path& source) {
  std::sort(tensors.begin(), tensors.end(), [](const PlanTensor& a, const PlanTensor& b) {
    // The name breaks ties between equal offsets, so the plan does not depend on the order the
    // parser listed them in.
    return std::tie(a.offset, a.name) < std::tie(b.offset, b.name);
  });
  std::vector<Span> spans;
  std::uint64_t cursor = 0;
  for (const PlanTensor& tensor : tensors) {
    if (tensor.offset < cursor) throw FormatError("zediduradi tensors overlap or are out of order");
    // A gap becomes one span whatever its length; the block size cuts tensors only.
    if (tensor.offset > cursor) spans.push_back({cursor, tensor.offset - cursor, "BYTES", {}});
    const std::uint64_t end = tensor.offset + tensor.length;
    // The last chunk may be shorter than the rest, and a tensor of length 0 adds no span.
    for (std::uint64_t start = tensor.offset; start < end; start += tensor.chunk_size) {
      spans.push_back({start, std::min(tensor.chunk_size, end - start), tensor.dtype, tensor.name});
    }
    cursor = end;
  }
  const std::uint64_t size = size_of(source);
  if (cursor < size) spans.push_back({cursor, size - cursor, "BYTES", {}});
  if (spans.size() > MAX_RECORDS) {
    throw VelloxError("zediduradi record plan exceeds its safety limit");
  }
  return spans;
}

// Appends the whole file at the current position of out_fd. A 20 MiB file goes through as pieces
// of 8, 8 and 4 MiB, and an empty file writes nothing.
void copy_file_into(const fs::path& from, int out_fd) {
  base::UniqueFd in = base::open_file(from, O_RDONLY);
  const base::FileRegionSource source(in.get(), from.string());
  Bytes piece;
  for (std::uint64_t done = 0; done < source.size();) {
    piece.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(COPY_PIECE, source.size() - done)));
    source.read_at(done, piece);
    base::write_all(out_fd, piece);
    done += piece.size();
  }
}

}  // namespace

// The index stands before the payload in the archive, but its length is known only once the last
// block is encoded. Records and payload therefore grow in two temporary files, which are joined
// behind the header at the end.
PackResult pack_archive(const fs::path& source, const fs::path& destination, PackOptions options) {
  // 1. Arguments.
  const fs::path source_path = as_path(source);
  const fs::path destination_path = as_path(destination);
  const std::optional<base::FileStatus> source_status = base::lstat_path(source_path);
  if (!source_status || !source_status->is_regular()) {
    throw VelloxError("zediduradi source must be one regular model file");
  }
  if (exists_following_links(destination_path) && !options.overwrite) {
    throw VelloxError("zediduradi destination already exists: " + destination_path.string());
  }
  if (source_path == destination_path) {
    throw VelloxError("zediduradi archive cannot replace its source");
  }
  if (options.block_size < MIN_BLOCK_SIZE || options.block_size > MAX_BLOCK_SIZE) {
    throw VelloxError("zediduradi block size is outside the safety limits");
  }
  if (options.zstd_level < 1 || options.zstd_level > 22) {
    throw VelloxError("zediduradi zstd level is outside the safety limits");
  }

  // 2. Start: probe, parse, temporaries.
  const std::uint64_t source_size = size_of(source_path);
  if (options.progress) options.progress(0, source_size);
  // The callback's result is not looked at, so it can stop the pack only by throwing. It is asked
  // again before each span and each final commit.
  if (options.cancel) options.cancel();
  bool is_gguf = false;
  {
    base::UniqueFd probe = base::open_file(source_path, O_RDONLY);
    const base::FileRegionSource region(probe.get(), source_path.string());
    // A file shorter than four bytes is read as far as it goes, so the comparison fails normally
    // instead of the read running past the end.
    Bytes magic(static_cast<std::size_t>(std::min<std::uint64_t>(4, region.size())));
    region.read_at(0, magic);
    is_gguf = base::as_chars(magic) == gguf::GGUF_MAGIC;
  }
  // Anything without the GGUF magic goes to the safetensors parser, which then has to accept or
  // reject it.
  std::vector<PlanTensor> tensors = is_gguf ? gguf_tensors(source_path, options.block_size)
                                            : safetensors_tensors(source_path, options.block_size);
  const fs::path directory = destination_path.parent_path();
  const std::string final_name = destination_path.filename().string();
  base::make_directories(directory);
  // The reported time starts after parsing and includes the final hashing of source and archive.
  const auto started = std::chrono::steady_clock::now();

  base::TempFile payload_temp = base::create_temp_file(directory, final_name, ".payload");
  // Declared straight after its file is created, so an exception from any later step still removes
  // it.
  const RemoveOnExit remove_payload(payload_temp.path);
  base::TempFile records_temp = base::create_temp_file(directory, final_name, ".records");
  const RemoveOnExit remove_records(records_temp.path);

  // 3. Plan.
  base::UniqueFd source_fd = base::open_file(source_path, O_RDONLY);
  const std::vector<Span> spans = plan_spans(std::move(tensors), source_path);
  const base::FileRegionSource source_bytes(source_fd.get(), source_path.string());

  // 4. Stream and encode.
  std::uint64_t cursor = 0;
  // Counted from the start of the payload, not of the archive, since the size of the index before
  // it is not known yet.
  std::uint64_t payload_offset = 0;
  std::uint64_t record_count = 0;
  std::map<std::string, std::uint64_t> codec_counts;
  std::map<std::string, std::uint64_t> codec_raw_bytes;
  std::map<std::string, std::uint64_t> codec_stored_bytes;
  // Maps dtype, length and SHA-256 of a block to the source offset where it was first met. Encoded
  // blocks alone are entered, so a reference never points to another reference.
  std::map<std::tuple<std::string, std::uint64_t, std::string>, std::uint64_t> seen;
  std::deque<Pending> pending;
  // Bytes read but not committed. cursor + pending_bytes is the offset at which the next span has
  // to start.
  std::uint64_t pending_bytes = 0;
  const std::size_t actual_workers = std::max<std::size_t>(1, ENCODING_WORKERS);
  // Never below the worker count, or some workers could sit idle. It also limits how many blocks
  // are held at once.
  const std::size_t max_in_flight = std::max(actual_workers, ENCODING_BLOCKS_IN_FLIGHT);

  // Writes out the oldest pending block, which must exist. Taking the front keeps records and
  // payload in source order even when a later block finishes encoding first.
  const auto commit_next = [&] {
    Pending entry = std::move(pending.front());
    pending.pop_front();
    pending_bytes -= entry.length;
    Candidate candidate;
    if (entry.future) {
      // Blocks until the worker is done, and rethrows here whatever the encoder threw.
      candidate = entry.future->get();
    } else if (entry.immediate) {
      candidate = std::move(*entry.immediate);
      // A reference stores no payload bytes, so its payload_size is 0 and payload_offset stays
      // where it was.
      candidate.payload.clear();
    } else {
      throw std::logic_error("zediduradi pending block has neither a task nor a candidate");
    }
    const Bytes stored = std::move(candidate.payload);
    base::write_all(payload_temp.fd.get(), stored);
    base::Json record = base::Json::object();
    record["codec"] = candidate.codec;
    record["details"] = std::move(candidate.details);
    record["dtype"] = entry.dtype;
    record["offset"] = entry.offset;
    record["payload_offset"] = payload_offset;
    record["payload_size"] = static_cast<std::uint64_t>(stored.size());
    record["sha256"] = entry.raw_sha256;
    record["size"] = entry.length;
    record["tensor"] = entry.tensor_name ? base::Json(*entry.tensor_name) : base::Json();
    // The records file holds the inside of a JSON array without its brackets: a comma goes before
    // every record but the first.
    std::string line = record_count > 0 ? "," : "";
    line += compact_json_bytes(record);
    base::write_all(records_temp.fd.get(), base::as_bytes(line));
    ++record_count;
    ++codec_counts[candidate.codec];
    codec_raw_bytes[candidate.codec] += entry.length;
    codec_stored_bytes[candidate.codec] += stored.size();
    cursor += entry.length;
    payload_offset += stored.size();
    if (options.progress) options.progress(cursor, source_size);
  };

  {
    // Leaving this scope joins the workers. If the loop throws, the blocks already submitted are
    // still encoded before the exception travels on.
    EncodePool pool(actual_workers);
    for (const Span& span : spans) {
      if (options.cancel) options.cancel();
      // With 300 bytes committed and 200 pending, the next span must start at 500. A hole or an
      // overlap would make the record offsets wrong.
      if (span.offset != cursor + pending_bytes) {
        throw FormatError("zediduradi span plan is not contiguous");
      }
      Bytes raw(static_cast<std::size_t>(span.length));
      try {
        source_bytes.read_at(span.offset, raw);
      } catch (const std::out_of_range&) {
        throw IntegrityError("zediduradi source changed while streaming");
      }
      // The hash is taken here because raw may be moved into the pool further down.
      Pending entry{.offset = span.offset,
                    .length = span.length,
                    .dtype = span.dtype,
                    .tensor_name = span.tensor_name,
                    .raw_sha256 = bytes_sha256(raw),
                    .immediate = std::nullopt,
                    .future = std::nullopt};
      // The dtype belongs to the key because it steers the encoding: equal bytes under another
      // dtype are encoded separately.
      const auto key = std::tuple{span.dtype, span.length, entry.raw_sha256};
      if (const auto found = seen.find(key); found != seen.end()) {
        base::Json details = base::Json::object();
        // Identical blocks at 0, 4096 and 8192 give one encoded record and two references, both to
        // source offset 0. Commits run in source order, so the target's record always comes first.
        details["source_offset"] = found->second;
        entry.immediate = Candidate{.codec = "reference-v1", .payload = {}, .details = details};
      } else {
        entry.future = pool.submit(std::move(raw), span.dtype, options.zstd_level);
        seen.emplace(key, span.offset);
      }
      pending.push_back(std::move(entry));
      pending_bytes += span.length;
      // Once the window is full, one block is committed for each one read, which holds memory
      // steady and makes reading wait for encoding.
      if (pending.size() >= max_in_flight) commit_next();
    }
    while (!pending.empty()) {
      if (options.cancel) options.cancel();
      commit_next();
    }
  }

  // 6. Finish: splice the index around the records and publish.
  if (cursor != size_of(source_path)) {
    throw FormatError("zediduradi span plan does not cover its source");
  }
  base::sync_fd(payload_temp.fd.get());
  payload_temp.fd.close();
  records_temp.fd.close();
  source_fd.close();

  base::Json source_descriptor = base::Json::object();
  source_descriptor["bytes"] = size_of(source_path);
  source_descriptor["container"] = is_gguf ? "gguf" : "safetensors";
  source_descriptor["name"] = source_path.filename().string();
  source_descriptor["sha256"] = detail::sha256(source_path);
  const std::string source_sha256 = source_descriptor["sha256"].as_string();
  base::Json manifest = base::Json::object();
  manifest["block_size"] = options.block_size;
  manifest["format"] = std::string(EXPERIMENT_FORMAT);
  manifest["records"] = base::Json::array();
  manifest["source"] = std::move(source_descriptor);
  manifest["version"] = EXPERIMENT_VERSION;
  manifest["zstd_level"] = options.zstd_level;
  // The manifest is built with an empty records array and split around it, so the records can be
  // copied in from their file without ever being parsed or held in memory together.
  const detail::IndexFrame frame = detail::split_manifest_template(manifest);
  // Must equal the bytes written between header and payload, as it is stored as the index length:
  // a prefix of 200, records of 5000 and a suffix of 40 give 5240.
  const std::uint64_t index_bytes =
      frame.prefix.size() + size_of(records_temp.path) + frame.suffix.size();
  if (index_bytes > MAX_INDEX_SIZE) throw VelloxError("zediduradi index exceeds its safety limit");

  const fs::path output_temp =
      directory / ("." + final_name + "." + std::to_string(::getpid()) + ".tmp");
  // O_EXCL refuses a name already taken. The open stands outside the try, so in that case the
  // cleanup does not delete a file this call did not create.
  base::UniqueFd out = base::open_file(output_temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  try {
    // The archive is the magic, the index length as eight little-endian bytes, the index, then the
    // payload.
    Bytes header = base::to_bytes(MAGIC);
    base::store_le<std::uint64_t>(header, index_bytes);
    base::write_all(out.get(), header);
    base::write_all(out.get(), base::as_bytes(frame.prefix));
    copy_file_into(records_temp.path, out.get());
    base::write_all(out.get(), base::as_bytes(frame.suffix));
    copy_file_into(payload_temp.path, out.get());
    // Flushed before publishing, so the final name is not given to data that has yet to reach the
    // disk.
    base::sync_fd(out.get());
    out.close();
    publish_file(output_temp, destination_path, options.overwrite);
  } catch (...) {
    // Closes the descriptor before removing the file. A failed removal is swallowed so that the
    // caller sees the original error.
    out.reset();
    try {
      base::remove_file(output_temp);
    } catch (...) {
    }
    throw;
  }

  // 7. Result.
  PackResult result;
  result.archive = destination_path.string();
  result.archive_bytes = size_of(destination_path);
  result.archive_sha256 = detail::sha256(destination_path);
  result.codec_counts = std::move(codec_counts);
  result.codec_raw_bytes = std::move(codec_raw_bytes);
  result.codec_stored_bytes = std::move(codec_stored_bytes);
  result.encoding_workers = actual_workers;
  result.index_bytes = index_bytes;
  result.payload_bytes = payload_offset;
  result.raw_bytes = size_of(source_path);
  // An archive of 750 bytes from 1000 saves 0.25. The value is negative when header and index
  // outweigh the gain, and an empty source gives 0 instead of a division by zero.
  result.saving_fraction = result.raw_bytes == 0 ? 0.0
                                                 : 1.0 - static_cast<double>(result.archive_bytes) /
                                                             static_cast<double>(result.raw_bytes);
  result.source_sha256 = source_sha256;
  result.pack_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

namespace {

base::Json counts(const std::map<std::string, std::uint64_t>& values) {
  base::JsonObject object;
  for (const auto& [name, value] : values) object.insert_or_assign(name, base::Json(value));
  return base::Json(std::move(object));
}

}  // namespace

// Numbers are wrapped in Json explicitly while strings convert on their own. The keys are listed
// in alphabetical order.
base::Json pack_result_json(const PackResult& result) {
  using base::Json;
  return Json(base::JsonObject{{"archive", result.archive},
                               {"archive_bytes", Json(result.archive_bytes)},
                               {"archive_sha256", result.archive_sha256},
                               {"codec_counts", counts(result.codec_counts)},
                               {"codec_raw_bytes", counts(result.codec_raw_bytes)},
                               {"codec_stored_bytes", counts(result.codec_stored_bytes)},
                               {"encoding_workers", Json(result.encoding_workers)},
                               {"index_bytes", Json(result.index_bytes)},
                               {"pack_seconds", Json(result.pack_seconds)},
                               {"payload_bytes", Json(result.payload_bytes)},
                               {"raw_bytes", Json(result.raw_bytes)},
                               {"saving_fraction", Json(result.saving_fraction)},
                               {"source_sha256", result.source_sha256}});
}

}  // namespace vellox::zediduradi_codec
