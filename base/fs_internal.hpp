// What base/fs's own files share: the hooks of the power-cut recording (fs_power_cut.cpp) that the
// calls of fs.cpp make around their system calls. Every hook is a no-op while no recording runs.
#pragma once

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>

namespace base::power_cut {

extern std::atomic<bool> active;

// Held across one recorded call, so that a power cut taken on another thread never sees a call
// half done (a rename without its record), and so that calls after a frozen cut never run.
class CallGuard {
 public:
  CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// An entry that a rename is about to replace or a removal about to take away, kept alive under a
// link in the recording's folder so that the cut can put it back.
struct Displaced {
  std::optional<std::filesystem::path> kept = {};
  bool directory = false;
  unsigned mode = 0;
};
Displaced displace(const std::filesystem::path& path);
void forget(Displaced& displaced);  // the call failed: nothing was displaced
// Before a name change of the entries at `paths`: the times of the folders it touches are kept.
void before_change(std::initializer_list<std::filesystem::path> paths);
// rmdir(2) while recording (nullopt when not): false with errno set on failure.
std::optional<bool> remove_directory(const std::filesystem::path& path);

// Data: the file's durable content is saved before its first change since its last fsync.
void before_write(int fd);
// An open that truncates an existing file: its content is saved before the open.
std::optional<std::filesystem::path> before_truncate(const std::filesystem::path& path);
void after_open(int fd, const std::filesystem::path& path, bool created,
                std::optional<std::filesystem::path> saved);
void after_sync(int fd);

// Names.
void record_mkdir(const std::filesystem::path& path);
void record_rename(const std::filesystem::path& from, const std::filesystem::path& to,
                   Displaced replaced);
void record_exchange(const std::filesystem::path& first, const std::filesystem::path& second);
void record_link(const std::filesystem::path& from, const std::filesystem::path& to);
void record_remove(const std::filesystem::path& path, Displaced removed);

}  // namespace base::power_cut
