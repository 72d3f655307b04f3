/*
 * Restores a file from an archive, or checks how the decoders react to altered records, and
 * reports the result as JSON text. A restore reads the index, decodes records in batches on a
 * worker pool, appends them to a temporary file in manifest order, and links that file to the
 * destination once the total size and the SHA-256 match. Payload reads and output writes stay on
 * the calling thread; the pool decodes and hashes. Errors travel as exceptions up to the
 * command-line entry, which turns them into one line of error text and an exit status.
 */
#include "zediduradi/src/tool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "zediduradi/src/decode.hpp"
#include "zediduradi/src/index.hpp"

namespace zediduradi {

namespace {

// Caps the raw bytes and, separately, the payload bytes of one batch at 24 MiB, which bounds the
// memory a batch holds. A single record above the cap still runs, in a batch of its own.
constexpr std::uint64_t BATCH_LIMIT = 25'165'824;
constexpr std::size_t DIGEST_BLOCK = 8'388'608;

// Strict check: the lead byte gives the sequence length, then the continuation bytes and the
// narrower second-byte ranges are tested. Stray continuation bytes, C0, C1 and F5 to FF get length
// 0 and fail. An empty text is valid.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80                   ? 1
                    : (c >= 0xC2 && c <= 0xDF) ? 2
                    : (c >= 0xE0 && c <= 0xEF) ? 3
                    : (c >= 0xF0 && c <= 0xF4) ? 4
                                               : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    const auto c1 = static_cast<unsigned char>(n > 1 ? text[i + 1] : 0);
    // These lead bytes allow only part of the 80 to BF range next. E0 and F0 would otherwise admit
    // overlong forms, ED the surrogates, and F4 values above U+10FFFF; ED A0 80, for example,
    // would be U+D800.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 >= 0x90))
      return false;
    i += n;
  }
  return true;
}

void write_string(std::string& out, std::string_view text) {
  // Paths that are not UTF-8 cannot be JSON strings; their bad bytes become U+FFFD.
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = 1;
      while (n <= 4 && i + n <= text.size() && !valid_utf8(text.substr(i, n))) ++n;
      if (n <= 4 && i + n <= text.size()) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        // Only one byte is given up, so the bytes after it get their own chance: FF 41 becomes
        // U+FFFD followed by A.
        out += "\xEF\xBF\xBD";
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += base::HEX_DIGITS[c >> 4];
          out += base::HEX_DIGITS[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string io_from(const std::system_error& error) { return io_message(error.code()); }

struct Status {
  bool exists = false;
  bool regular = false;
  bool symlink = false;
  std::uint64_t size = 0;
};

// Examines `path`, following a final link or not; a failure other than absence is an I/O error.
Status examine(const std::filesystem::path& path, bool follow) {
  std::error_code ec;
  const auto st =
      follow ? std::filesystem::status(path, ec) : std::filesystem::symlink_status(path, ec);
  Status out;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    fail_io(ec);
  }
  if (!std::filesystem::exists(st)) return out;
  out.exists = true;
  out.regular = std::filesystem::is_regular_file(st);
  out.symlink = std::filesystem::is_symlink(st);
  if (out.regular) {
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) fail_io(ec);
    out.size = size;
  }
  return out;
}

// Returns the archive's size. The link itself is examined, so a link to a good archive is refused
// too, and a missing path is reported as an I/O error.
std::uint64_t examine_archive(const std::string& archive) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(archive, ec);
  if (ec) fail_io(ec);
  if (!std::filesystem::is_regular_file(st)) fail("archive must be one regular non-symlink file");
  const auto size = std::filesystem::file_size(archive, ec);
  if (ec) fail_io(ec);
  return size;
}

base::UniqueFd open_read(const std::filesystem::path& path) {
  try {
    return base::open_file(path, O_RDONLY);
  } catch (const std::system_error& error) {
    fail(io_from(error));
  }
}

// Exactly N threads that run one batch of jobs at a time; the first failure is kept.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count) {
    try {
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error& error) {
      // The destructor does not run when a constructor throws, and destroying a joinable
      // std::thread ends the program, so the threads already started are joined here before the
      // failure is reported.
      stop();
      fail(std::string("cannot create worker pool: ") + error.what());
    }
  }
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job(i) for every i below count; returns the first failure message, if any.
  std::optional<std::string> run(std::size_t count, const std::function<void(std::size_t)>& job) {
    std::unique_lock lock(mutex_);
    // Only the address is stored. That is enough because run does not return before the last job
    // is counted, so the caller's function outlives its use.
    job_ = &job;
    count_ = count;
    next_ = 0;
    done_ = 0;
    failure_.reset();
    ++generation_;
    wake_.notify_all();
    // Waits on finished jobs rather than claimed ones, since a claimed job may still be running.
    // With a count of 0 it returns at once.
    finished_.wait(lock, [&] { return done_ == count_; });
    job_ = nullptr;
    return failure_;
  }

 private:
  void loop() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && next_ < count_); });
      if (stopping_) return;
      while (next_ < count_) {
        const std::size_t index = next_++;
        // After a failure the remaining jobs are still claimed and counted but not run, otherwise
        // done_ would not reach count_ and run would wait forever.
        const bool skip = failure_.has_value();
        const auto* job = job_;
        lock.unlock();
        std::optional<std::string> error;
        if (!skip) {
          try {
            (*job)(index);
          } catch (const std::exception& e) {
            error = e.what();
          }
        }
        lock.lock();
        // First means first to finish with an error, not the lowest job index, so with several bad
        // records the reported one can vary between runs.
        if (error && !failure_) failure_ = std::move(error);
        if (++done_ == count_) finished_.notify_all();
      }
      // The lock has been held since this worker's last job was counted, so generation_ still
      // names the batch just worked on.
      seen = generation_;
    }
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that a worker between testing its condition and falling asleep
      // cannot miss the wake-up.
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::vector<std::thread> threads_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0, next_ = 0, done_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<std::string> failure_;
  bool stopping_ = false;
};

// Nothing here seeks, so the file grows in the order of the calls, and the restore loop must call
// this in manifest order.
void write_at_end(int fd, const Bytes& data) {
  try {
    base::write_all(fd, data);
  } catch (const std::system_error& error) {
    fail(io_from(error));
  }
}

}  // namespace

std::string write_document(const Document& document) {
  Document sorted = document;
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{\n";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    out += "  ";
    write_string(out, sorted[i].first);
    out += ": ";
    const auto& v = sorted[i].second.value;
    if (const auto* s = std::get_if<std::string>(&v)) {
      write_string(out, *s);
    } else if (const auto* n = std::get_if<std::uint64_t>(&v)) {
      out += std::to_string(*n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      if (!std::isfinite(*d)) {
        out += "null";
      } else {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, *d);
        out.append(buffer, result.ptr);
      }
    } else if (const auto* b = std::get_if<bool>(&v)) {
      out += *b ? "true" : "false";
    } else {
      const auto& items = std::get<std::vector<std::string>>(v);
      if (items.empty()) {
        out += "[]";
      } else {
        out += "[\n";
        for (std::size_t k = 0; k < items.size(); ++k) {
          out += "    ";
          write_string(out, items[k]);
          out += k + 1 < items.size() ? ",\n" : "\n";
        }
        out += "  ]";
      }
    }
    out += i + 1 < sorted.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

// Only builds the name; the restore creates the file. The temporary sits beside the destination
// because a hard link cannot cross file systems, and the process identifier keeps two processes
// apart. With process 42, /models/a.gguf gives /models/.a.gguf.42.native-restoring.
std::filesystem::path create_native_restore_temporary(const std::filesystem::path& destination) {
  const std::string text = destination.native();
  if (text.empty() || destination == destination.root_path())
    fail("restore destination has no parent");
  const std::string name = destination.filename().native();
  if (name.empty() || name == "." || name == ".." || !valid_utf8(name))
    fail("restore destination name is invalid");
  return destination.parent_path() /
         ("." + name + "." + std::to_string(::getpid()) + ".native-restoring");
}

Document restore_zediduradi_archive(const std::string& archive, const std::string& destination,
                                    unsigned workers) {
  const std::uint64_t archive_size = examine_archive(archive);
  const std::filesystem::path dest(destination);
  // Links are followed, so a link to an existing file is refused here, while a dangling one passes
  // and is stopped by the link step at the end.
  if (examine(dest, true).exists) fail("restore destination already exists");
  if (destination.empty() || dest == dest.root_path()) fail("restore destination has no parent");
  std::filesystem::path parent = dest.parent_path();
  // A bare file name has an empty parent, which means the current directory.
  if (parent.empty()) parent = ".";
  try {
    base::make_directories(parent, 0777);
  } catch (const std::system_error& error) {
    fail(io_from(error));
  }
  const Status parent_status = examine(parent, false);
  if (!parent_status.exists) fail_io(std::make_error_code(std::errc::no_such_file_or_directory));
  if (parent_status.symlink) fail("restore destination parent cannot be a symlink");
  const std::filesystem::path temporary = create_native_restore_temporary(dest);
  if (examine(temporary, true).exists) fail("native restore temporary path already exists");
  const auto start = std::chrono::steady_clock::now();

  // True only while the temporary belongs to this run, so that the handler below does not delete a
  // file this run did not create.
  bool temporary_created = false;
  try {
    const base::UniqueFd source = open_read(archive);
    const ZediduradiIndex index = read_zediduradi_index(source.get(), archive_size);
    const Manifest& manifest = index.manifest;
    base::UniqueFd output;
    try {
      // O_EXCL refuses a file that appeared since the check above, and O_RDWR is needed because
      // reference records read back from the output.
      output = base::open_file(temporary, O_RDWR | O_CREAT | O_EXCL, 0666);
    } catch (const std::system_error& error) {
      fail(io_from(error));
    }
    temporary_created = true;
    WorkerPool pool(workers);
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown; the worker count is then used.
    // With 16 workers on 8 cores a batch is cut into at most 8 jobs.
    const std::size_t running = cores == 0 ? workers : std::min(workers, cores);

    std::uint64_t written = 0;
    const auto& records = manifest.records;
    std::size_t next = 0;
    while (next < records.size()) {
      const Record& first = records[next];
      // A reference repeats bytes already in the output. It also ends a batch, so the records
      // before it have been written by the time it is read back.
      if (first.codec == "reference-v1") {
        const auto& source_offset = first.details.ints[SOURCE_OFFSET];
        if (!source_offset) fail("reference source offset is malformed");
        if (first.size > RECORD_LIMIT) fail("reference size exceeds the safety limit");
        const Bytes copy = read_exact_at(output.get(), *source_offset, first.size);
        if (sha256_hex(copy) != first.sha256)
          fail("reference record at offset " + std::to_string(first.offset) +
               " fails SHA-256 verification");
        write_at_end(output.get(), copy);
        written = add_extent(written, first.size, "restore output");
        ++next;
        continue;
      }
      std::size_t end = next;
      std::uint64_t raw_total = 0, payload_total = 0;
      while (end < records.size() && end - next < workers && records[end].codec != "reference-v1") {
        const std::uint64_t raw_sum = add_extent(raw_total, records[end].size, "batch raw bytes");
        const std::uint64_t payload_sum =
            add_extent(payload_total, records[end].payload_size, "batch payload bytes");
        // The first record is admitted whatever its size, or the loop could not advance. Three
        // records of 10 MiB with enough workers make a batch of two, since the third would bring
        // the sum to 30 MiB.
        if (end > next && (raw_sum > BATCH_LIMIT || payload_sum > BATCH_LIMIT)) break;
        raw_total = raw_sum;
        payload_total = payload_sum;
        ++end;
      }
      // Holds when workers is 0, which the command line refuses but a direct caller may pass;
      // without this test next would stay put forever.
      if (end == next) fail("native restore produced an empty worker batch");
      std::vector<Bytes> payloads;
      payloads.reserve(end - next);
      for (std::size_t i = next; i < end; ++i) {
        const std::uint64_t at =
            add_extent(index.payload_base, records[i].payload_offset, "payload seek");
        if (records[i].payload_size > RECORD_LIMIT) fail("payload exceeds the safety limit");
        payloads.push_back(read_exact_at(source.get(), at, records[i].payload_size));
      }
      // A job takes consecutive records and decodes their entropy streams side by side; the jobs
      // stay as many as the threads that can run at once, so the lanes only ever take up records
      // that would otherwise wait for a thread.
      const std::size_t count = end - next;
      const std::size_t jobs = std::min<std::size_t>(count, running);
      std::vector<Bytes> decoded(count);
      const auto failure = pool.run(jobs, [&](std::size_t j) {
        // Splits the batch as evenly as whole numbers allow: 10 records in 4 jobs give the bounds
        // 0, 2, 5, 7 and 10. As there are no more jobs than records, each job gets at least one.
        const std::size_t from = j * count / jobs, to = (j + 1) * count / jobs;
        std::vector<const Record*> job_records;
        std::vector<View> job_payloads;
        for (std::size_t k = from; k < to; ++k) {
          job_records.push_back(&records[next + k]);
          job_payloads.emplace_back(payloads[k]);
        }
        std::vector<RecordOutcome> outcomes = decode_zediduradi_records(job_records, job_payloads);
        for (std::size_t k = from; k < to; ++k) {
          RecordOutcome& outcome = outcomes[k - from];
          if (outcome.error) fail(*outcome.error);
          const Record& r = records[next + k];
          if (sha256_hex(outcome.bytes) != r.sha256)
            fail("record at offset " + std::to_string(r.offset) + " fails SHA-256 verification");
          // decoded was sized beforehand and each job fills its own slots, so no lock is needed.
          decoded[k] = std::move(outcome.bytes);
        }
      });
      if (failure) fail(*failure);
      payloads.clear();
      for (std::size_t k = 0; k < decoded.size(); ++k) {
        write_at_end(output.get(), decoded[k]);
        written = add_extent(written, records[next + k].size, "restore output");
      }
      next = end;
    }
    try {
      // The data is synchronised before the destination name exists, so that name is not given to
      // a file still waiting to be flushed.
      base::sync_fd(output.get());
    } catch (const std::system_error& error) {
      fail(io_from(error));
    }
    if (written != manifest.source.bytes) fail("native restore wrote the wrong total size");
    std::string digest;
    try {
      // Reads the temporary back from its path. The digests of single records would not show
      // records in the wrong order; this one does.
      digest = base::sha256_file_hex(temporary, DIGEST_BLOCK);
    } catch (const std::system_error& error) {
      fail(io_from(error));
    }
    if (digest != manifest.source.sha256) fail("native restore fails the complete source SHA-256");
    try {
      output.close();
    } catch (const std::system_error& error) {
      fail(io_from(error));
    }
    try {
      // Linking fails if the destination has appeared meanwhile, where a rename would replace it.
      base::link_path(temporary, dest);
    } catch (const std::system_error& error) {
      fail(io_from(error));
    }
    try {
      base::remove_file(temporary);
    } catch (const std::system_error& error) {
      fail(io_from(error));
    }
    temporary_created = false;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return {{"archive", {archive}},
            {"destination", {destination}},
            {"native_restore_seconds", {elapsed.count()}},
            {"restored_bytes", {written}},
            {"sha256", {digest}},
            {"verified", {true}},
            {"workers", {static_cast<std::uint64_t>(workers)}}};
  } catch (...) {
    if (temporary_created) {
      // A failed removal is swallowed so that the original error is the one that leaves this
      // function.
      try {
        base::remove_file(temporary);
      } catch (...) {
      }
    }
    throw;
  }
}

// Takes the first record of each distinct codec, checks that it decodes properly, then passes
// altered copies of it to adversarial_decode_record together with the three counters. The archive
// is only read.
Document audit_zediduradi_archive(const std::string& archive) {
  const std::uint64_t archive_size = examine_archive(archive);
  const base::UniqueFd source = open_read(archive);
  const ZediduradiIndex index = read_zediduradi_index(source.get(), archive_size);
  std::vector<std::string> codecs;
  std::uint64_t selected = 0, cases = 0, equivalent = 0, rejected = 0;
  for (const Record& record : index.manifest.records) {
    if (record.codec == "reference-v1" ||
        std::find(codecs.begin(), codecs.end(), record.codec) != codecs.end())
      continue;
    codecs.push_back(record.codec);
    ++selected;
    const std::uint64_t at =
        add_extent(index.payload_base, record.payload_offset, "audit payload seek");
    if (record.payload_size > RECORD_LIMIT) fail("audit payload exceeds the safety limit");
    const Bytes payload = read_exact_at(source.get(), at, record.payload_size);
    const Bytes baseline = decode_zediduradi_record(record, payload);
    // A refused mutation tells something only if the unaltered record decodes, so a bad baseline
    // ends the audit.
    if (baseline.size() != record.size || sha256_hex(baseline) != record.sha256)
      fail("baseline decode fails before adversarial audit for " + record.codec);
    const auto attempt = [&](const Record& r, View p) {
      adversarial_decode_record(r, p, cases, rejected, equivalent);
    };
    const View whole(payload);
    const std::size_t length = payload.size();
    // Three cuts: nothing, half, and one byte short; 3000 bytes give 0, 1500 and 2999. The test
    // for 0 keeps length - 1 from wrapping around.
    attempt(record, whole.first(0));
    attempt(record, whole.first(length / 2));
    attempt(record, whole.first(length == 0 ? 0 : length - 1));
    Bytes longer = payload;
    longer.push_back(0);
    attempt(record, longer);
    Record altered = record;
    altered.size = U64_MAX;
    attempt(altered, whole);
    altered = record;
    altered.dtype = "INVALID";
    attempt(altered, whole);
    altered = record;
    altered.codec = "unsupported-adversarial-codec";
    attempt(altered, whole);
    // Each integer that is present is tried at both extremes; absent ones are left out, so the
    // number of cases depends on the record. One without details gets 3 cuts, 1 longer payload and
    // 3 altered fields, 7 cases in all.
    for (std::size_t m = 0; m < DETAIL_INT_COUNT; ++m) {
      if (!record.details.ints[m]) continue;
      for (const std::uint64_t value : {std::uint64_t{0}, U64_MAX}) {
        altered = record;
        altered.details.ints[m] = value;
        attempt(altered, whole);
      }
    }
    const Codebook huge = {{U64_MAX, 0}};
    for (Codebook Details::*member :
         {&Details::anchor_codebook, &Details::anchor_sign_codebook, &Details::codebook}) {
      if ((record.details.*member).empty()) continue;
      altered = record;
      (altered.details.*member).clear();
      attempt(altered, whole);
      altered = record;
      altered.details.*member = huge;
      attempt(altered, whole);
    }
    for (std::optional<std::string> Details::*member :
         {&Details::auxiliary_codec, &Details::residual_codec}) {
      if (!(record.details.*member)) continue;
      altered = record;
      altered.details.*member = "invalid-adversarial-codec";
      attempt(altered, whole);
    }
    if (record.details.auxiliary_details) {
      altered = record;
      altered.details.auxiliary_details.reset();
      attempt(altered, whole);
      altered = record;
      altered.details.auxiliary_details = AuxiliaryDetails{};
      attempt(altered, whole);
      altered = record;
      altered.details.auxiliary_details->ints[AUX_BLOCKS] = U64_MAX;
      altered.details.auxiliary_details->position_codebook = huge;
      altered.details.auxiliary_details->residual_codebook = huge;
      attempt(altered, whole);
    }
  }
  return {{"archive", {archive}},
          {"cases", {cases}},
          {"codecs", {codecs}},
          {"equivalent_mutations", {equivalent}},
          {"panics", {std::uint64_t{0}}},
          {"rejected_mutations", {rejected}},
          {"selected_records", {selected}},
          {"verified", {cases == equivalent + rejected}}};
}

int zediduradi_restore_main(int argc, const char* const* argv, std::string& out, std::string& err) {
  const std::vector<std::string> args(argv, argv + argc);
  enum { RESTORE, AUDIT, USAGE } command = USAGE;
  if ((args.size() == 4 || (args.size() == 6 && args[4] == "--workers")) && args[1] == "restore")
    command = RESTORE;
  else if (args.size() == 3 && args[1] == "adversarial")
    command = AUDIT;
  if (command == USAGE) {
    err +=
        "usage:\n  vellox-intramodel restore ARCHIVE DESTINATION [--workers N]\n"
        "  vellox-intramodel adversarial ARCHIVE\n";
    return 2;
  }
  try {
    Document document;
    if (command == RESTORE) {
      std::uint64_t workers = 1;
      if (args.size() == 6) {
        std::string_view n = args[5];
        // from_chars takes no plus sign, so one is removed; ++4 keeps its second and fails the
        // digit test.
        if (!n.empty() && n[0] == '+') n.remove_prefix(1);
        const bool digits =
            !n.empty() && valid_utf8(args[5]) &&
            std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
        const auto parsed = std::from_chars(n.data(), n.data() + n.size(), workers);
        // An overflowing number leaves workers at 1 and shows only in ec, so without that test it
        // would run with one worker.
        if (!digits || parsed.ec != std::errc() || parsed.ptr != n.data() + n.size())
          fail("worker count must be an integer");
        // Tested while still 64 bits wide; after the cast below, 4294967297 would look like 1.
        if (workers < 1 || workers > 16) fail("native restore workers must be between 1 and 16");
      }
      document = restore_zediduradi_archive(args[2], args[3], static_cast<unsigned>(workers));
    } else {
      document = audit_zediduradi_archive(args[2]);
    }
    out += write_document(document);
    return 0;
  } catch (const std::exception& error) {
    err += "native intramodel codec error: " + std::string(error.what()) + "\n";
    return 1;
  }
}

}  // namespace zediduradi
