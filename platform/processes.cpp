#include "platform/processes.hpp"

#include <unistd.h>

#include <charconv>
#include <exception>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "platform/proc_text.hpp"

namespace platform::processes {
namespace {

std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
  return proc::read_text("/proc/" + std::to_string(pid) + "/" + name);
}

template <class Number>
bool parse_number(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

}  // namespace

std::optional<ProcessRecord> process_record(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> status = read_proc_file(pid, "status");
  const std::optional<std::string> stat = read_proc_file(pid, "stat");
  if (!status || !stat) return std::nullopt;
  ProcessRecord record;
  const std::optional<std::string_view> own = proc::status_value(*status, "Pid");
  const std::optional<std::string_view> parent = proc::status_value(*status, "PPid");
  const std::optional<std::string_view> uids = proc::status_value(*status, "Uid");
  if (!own || !parent || !uids) return std::nullopt;
  const std::vector<std::string_view> own_words = split_blanks(*own);
  const std::vector<std::string_view> parent_words = split_blanks(*parent);
  const std::vector<std::string_view> uid_words = split_blanks(*uids);
  // Uid: real, effective, saved, file system.
  if (own_words.size() != 1 || parent_words.size() != 1 || uid_words.size() != 4 ||
      !parse_number(own_words[0], record.pid) ||
      !parse_number(parent_words[0], record.parent_pid) ||
      !parse_number(uid_words[0], record.real_uid) || !parse_number(uid_words[1], record.uid) ||
      !parse_number(uid_words[2], record.saved_uid)) {
    return std::nullopt;
  }
  // The command name in parentheses may hold anything; the fields after its last ")" start with
  // the state (field 3), so the start time (field 22) is the 20th of them.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(*stat);
  rest.remove_prefix(close + 1);
  while (!rest.empty() && (rest.back() == '\n')) rest.remove_suffix(1);
  const std::vector<std::string_view> fields = split_blanks(rest);
  std::uint64_t ticks = 0;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (fields.size() < 20 || !parse_number(fields[19], ticks) || per_second <= 0) {
    return std::nullopt;
  }
  const auto hz = static_cast<std::uint64_t>(per_second);
  record.start_seconds = static_cast<std::int64_t>(ticks / hz);
  record.start_microseconds = static_cast<std::int64_t>((ticks % hz) * 1000000 / hz);
  return record;
}

std::optional<std::string> process_path(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char buffer[4096] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (length <= 0) return std::nullopt;
  const std::string_view raw(buffer, static_cast<std::size_t>(length));
  return base::replace_invalid_utf8(raw.substr(0, raw.find('\0')));
}

}  // namespace platform::processes
