/*
 * Turns the text of /proc/meminfo into installed and obtainable bytes, and the scheduler's
 * affinity mask into a processor count. host_memory() reads the file and hands its text to
 * parse_meminfo(), which works on text alone and so can be run on fixed samples. Unreadable,
 * incomplete or contradictory figures come back as an empty optional.
 */
#include "platform/host_memory.hpp"

#include <sched.h>

#include <charconv>
#include <string>

#include "base/fs.hpp"

namespace platform::host_memory {
namespace {

// The value of "Name:   123 kB" in bytes, for the line that starts with `name`.
std::optional<std::uint64_t> field_bytes(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The length test comes first so that the character after the name exists; requiring a colon
    // there keeps "MemTotal" from matching "MemTotalish:".
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ':') {
      continue;
    }
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    // A missing, negative or overflowing number ends the search; later lines of the same name are
    // not tried.
    if (error != std::errc() || stop == line.data()) return std::nullopt;
    const std::string_view unit(stop, static_cast<std::size_t>(line.data() + line.size() - stop));
    if (unit == " kB") {
      if (value > UINT64_MAX / 1024) return std::nullopt;
      return value * 1024;
    }
    if (unit.empty()) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<HostMemory> parse_meminfo(std::string_view text) {
  const auto total = field_bytes(text, "MemTotal");
  const auto free = field_bytes(text, "MemFree");
  const auto inactive_file = field_bytes(text, "Inactive(file)");
  const auto inactive_anon = field_bytes(text, "Inactive(anon)");
  if (!total || !free || !inactive_file || !inactive_anon || *total == 0) return std::nullopt;
  std::uint64_t available = *free;
  for (const std::uint64_t part : {*inactive_file, *inactive_anon}) {
    // Checked before adding, because a wrapped unsigned sum could come out small and pass the
    // comparison with the total.
    if (available > UINT64_MAX - part) return std::nullopt;
    available += part;
  }
  if (available > *total) return std::nullopt;
  return HostMemory{.total_bytes = *total, .available_bytes = available};
}

std::optional<HostMemory> host_memory() {
  try {
    const std::optional<base::Bytes> bytes = base::read_file_bounded("/proc/meminfo", 1 << 16);
    if (!bytes) return std::nullopt;
    return parse_meminfo(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  // Counts the set bits, so a process pinned to 2 of 16 processors gets 2.
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(count);
}

}  // namespace platform::host_memory
