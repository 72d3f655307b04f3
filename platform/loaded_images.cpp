#include "platform/loaded_images.hpp"

#include <link.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/fs.hpp"

namespace platform::loaded_images {
namespace {

struct Registration {
  std::mutex mutex;
  bool registered = false;
  ImageCallback removed = nullptr;
  ImageCallback added = nullptr;
  std::vector<std::pair<const void*, std::intptr_t>> reported;  // in load order
};

Registration& registration() {
  static Registration state;
  return state;
}

std::vector<std::pair<const void*, std::intptr_t>> current_images() {
  std::vector<std::pair<const void*, std::intptr_t>> images;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* out = static_cast<std::vector<std::pair<const void*, std::intptr_t>>*>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type == PT_LOAD && segment.p_offset == 0) {
            out->emplace_back(reinterpret_cast<const void*>(info->dlpi_addr + segment.p_vaddr),
                              static_cast<std::intptr_t>(info->dlpi_addr));
            break;
          }
        }
        return 0;
      },
      &images);
  return images;
}

void deliver_locked(Registration& state) {
  const auto now = current_images();
  for (const auto& old : state.reported) {
    if (std::find(now.begin(), now.end(), old) == now.end()) state.removed(old.first, old.second);
  }
  for (const auto& image : now) {
    if (std::find(state.reported.begin(), state.reported.end(), image) == state.reported.end()) {
      state.added(image.first, image.second);
    }
  }
  state.reported = now;
}

}  // namespace

void register_image_callbacks(ImageCallback removed, ImageCallback added) {
  Registration& state = registration();
  std::lock_guard lock(state.mutex);
  if (state.registered) return;
  state.registered = true;
  state.removed = removed;
  state.added = added;
  deliver_locked(state);
}

void deliver_image_changes() {
  Registration& state = registration();
  std::lock_guard lock(state.mutex);
  if (state.registered) deliver_locked(state);
}

const void* main_image_header() {
  const auto images = current_images();
  return images.empty() ? nullptr : images.front().first;
}

std::optional<MappedRegion> region_of(const void* address) {
  const std::optional<base::Bytes> maps = base::read_file_bounded("/proc/self/maps", 16 << 20);
  if (!maps) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(maps->data()), maps->size());
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(text.substr(at, end - at));
    at = end + 1;
    unsigned long start = 0, stop = 0, inode = 0;
    unsigned long long offset = 0;
    unsigned major = 0, minor = 0;
    char perms[8] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %llx %x:%x %lu %n", &start, &stop, perms, &offset,
                    &major, &minor, &inode, &consumed) < 7) {
      continue;
    }
    if (where < start || where >= stop) continue;
    MappedRegion region{.start = start,
                        .end = stop,
                        .offset = offset,
                        .device = static_cast<std::uint64_t>(makedev(major, minor)),
                        .inode = inode,
                        .path = line.substr(static_cast<std::size_t>(consumed))};
    return region;
  }
  return std::nullopt;
}

}  // namespace platform::loaded_images
