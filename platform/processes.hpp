// What the caller checks need of the kernel's process table: a process's record (its parent, user
// ids and start time) and the path of the executable it runs. On macOS these are libproc's BSD
// information record and path; on Linux they are read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform::processes {

struct ProcessRecord {
  pid_t pid = 0;
  pid_t parent_pid = 0;
  uid_t uid = 0;  // effective
  uid_t real_uid = 0;
  uid_t saved_uid = 0;
  std::int64_t start_seconds = 0;  // since an origin fixed for the machine's uptime
  std::int64_t start_microseconds = 0;
  friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

// The record of the process `pid`; none when there is no such process or its record cannot be
// read or parsed.
std::optional<ProcessRecord> process_record(pid_t pid);

// The path of the executable that `pid` runs, invalid UTF-8 replaced; none when it cannot be read
// or is empty or longer than 4095 bytes.
std::optional<std::string> process_path(pid_t pid);

}  // namespace platform::processes
