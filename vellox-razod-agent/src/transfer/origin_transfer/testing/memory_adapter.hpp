// An origin adapter over files held in memory, for tests of the staging store: it can declare a
// range limit, fail a read after some bytes, deliver short, or report other capabilities.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"

namespace vellox_razod_agent::origin_transfer::testing {

// A file of `content` at `ordinal` of an artifact whose id is the digest of `artifact`.
inline OriginFile make_file(std::uint64_t ordinal, const std::string& path,
                            const std::string& content, const std::string& artifact = "a") {
  // The size and digest are computed from `content`, so they agree with what MemoryAdapter::head
  // reports once the same content is added for this file. Files made with the default `artifact`
  // share one artifact id.
  OriginFile file;
  file.ordinal = ordinal;
  file.artifact_id = base::sha256_hex(base::as_bytes(artifact));
  file.path = path;
  file.origin_path = path;
  file.bytes = content.size();
  file.sha256 = base::sha256_hex(base::as_bytes(content));
  return file;
}

// The default repository and commit equal those of MemoryAdapter, so a plan and an adapter made
// with defaults name the same source.
inline OriginPlan make_plan(const std::vector<OriginFile>& files,
                            const std::string& repository = "owner/model",
                            const std::string& commit = std::string(40, 'c')) {
  OriginPlan plan;
  plan.repository = repository;
  plan.resolved_commit = commit;
  plan.files = files;
  return plan;
}

// Copies the file's identity, size and digest so the record matches `file`, and the default
// adapter name equals MemoryAdapter::adapter_id.
inline OriginFileProgress progress_for(const std::string& session, const OriginFile& file,
                                       std::uint64_t completed = 0,
                                       std::string adapter = "memory:test") {
  OriginFileProgress progress;
  progress.download_id = session;
  progress.ordinal = file.ordinal;
  progress.artifact_id = file.artifact_id;
  progress.path = file.path;
  progress.origin_path = file.origin_path;
  progress.expected_bytes = file.bytes;
  progress.expected_sha256 = file.sha256;
  progress.xet_file_id = file.xet_file_id;
  progress.completed_bytes = completed;
  // Zero alone gives Pending: for a file of 10 bytes, 4 and 10 completed bytes both give Partial.
  progress.state = completed == 0 ? repository::AssetProgressState::Pending
                                  : repository::AssetProgressState::Partial;
  progress.selected_adapter = std::move(adapter);
  return progress;
}

// The public members are read on each call, so a test can change the behaviour between two reads.
// They are plain and unlocked, so they must not be changed while another thread is in a call.
class MemoryAdapter final : public OriginAdapter {
 public:
  MemoryAdapter(std::string repository = "owner/model", std::string commit = std::string(40, 'c'))
      : repository_(std::move(repository)), commit_(std::move(commit)) {}

  // Contents are keyed by origin path, so adding a second time for the same path replaces the
  // first content.
  void add(const OriginFile& file, std::string content) { contents_[file.origin_path] = content; }

  std::optional<std::uint64_t> range_limit;
  // A read fails with `fail_with` once this many bytes of the file have been written in all.
  std::optional<std::uint64_t> fail_at;
  OriginAdapterError fail_with = OriginAdapterError::Stalled;
  bool short_reads = false;  // every read delivers one byte less and reports it
  bool wrong_commit = false;
  // Recorded on entry with an exclusive end, so a read that later fails is listed too.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;  // ranges asked for
  int heads = 0;

  std::string_view adapter_id() const override { return "memory:test"; }
  std::optional<std::uint64_t> maximum_range_bytes() const override { return range_limit; }
  OriginAdapterCapabilities capabilities() override {
    return {"memory:test", repository_, wrong_commit ? std::string(40, 'd') : commit_, true, true};
  }
  OriginFileHead head(const OriginFile& file) override {
    ++heads;
    const auto found = contents_.find(file.origin_path);
    if (found == contents_.end()) throw OriginAdapterFailure(OriginAdapterError::Missing);
    // Digest and size come from the held content, not from `file`, so adding content that differs
    // from the file's claims makes the head disagree with them.
    return {file.origin_path, base::sha256_hex(base::as_bytes(found->second)), file.xet_file_id,
            found->second.size()};
  }
  std::uint64_t read_range(const OriginFile& file, std::uint64_t start, std::uint64_t end,
                           std::string_view, ByteWriter& writer) override {
    reads.emplace_back(start, end);
    const std::string& content = contents_.at(file.origin_path);
    std::uint64_t stop = short_reads ? end - 1 : end;
    // `fail_at` is an offset in the file, not a count for this read. With 5000, a read of 0 to
    // 10000 writes 5000 bytes and throws; a read from 8192 gets stop = 8192, writes nothing and
    // throws.
    if (fail_at && *fail_at < stop) stop = std::max(start, *fail_at);
    for (std::uint64_t at = start; at < stop;) {
      // Pieces of at most 4096 bytes let the writer fail partway with earlier pieces already
      // written.
      const std::uint64_t piece = std::min<std::uint64_t>(stop - at, 4096);
      try {
        writer.write_all(base::as_bytes(std::string_view(content).substr(at, piece)));
      } catch (const std::system_error& error) {
        // A full disk is kept apart from other write errors, so tests can tell Storage from Io.
        throw OriginAdapterFailure(error.code() == std::errc::no_space_on_device
                                       ? OriginAdapterError::Storage
                                       : OriginAdapterError::Io);
      }
      at += piece;
    }
    // Compared with `end`, not `stop`: a short read of 0 to 10 with `fail_at` 9 writes 9 bytes and
    // still throws.
    if (fail_at && *fail_at < end) throw OriginAdapterFailure(fail_with);
    return stop - start;
  }
  void cancel(std::string_view) override {}
  void close() override {}

 private:
  std::string repository_;
  std::string commit_;
  std::map<std::string, std::string> contents_;
};

}  // namespace vellox_razod_agent::origin_transfer::testing
