// The input form of the MLX model-folder target, which its seed maker writes too: a flags byte,
// then entries of the folder, each a 3-byte little-endian length and that many bytes: a kind byte,
// a name-length byte, the name (a "/"-separated path below the folder) and the entry's content.
//
// Kinds (the low three bits): a regular file holding the content; a SafeTensors file whose content
// is its JSON header, a NUL byte and its data (the 8-byte length prefix is formed from the header,
// so that mutated headers keep their framing); a symbolic link to the content (a relative target:
// it may climb out of the folder by leading "../" parts, never out of the target's scratch folder,
// to the files the target keeps beside the models root); an empty
// folder; a FIFO; a further name (hard link) of the earlier entry the content names. Bit 6 keeps
// an entry out of the folder's copy, bit 7 out of the folder itself. Flags: bit 0 writes the copy.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "fuzz/input_form.hpp"

namespace fuzz::mlx_folder {

enum class Kind : std::uint8_t { File = 0, Safetensors, Link, Folder, Fifo, HardLink };

inline constexpr std::uint8_t ONLY_ORIGINAL = 0x40;
inline constexpr std::uint8_t ONLY_COPY = 0x80;
inline constexpr std::uint8_t WRITE_COPY = 0x01;
// Entries beyond this count are passed over, so that one input stays a small folder.
inline constexpr std::size_t MAX_ENTRIES = 24;

struct Entry {
  std::uint8_t kind = 0;  // Kind in the low three bits, and the placement bits
  std::string name;
  std::string content;
};

struct Form {
  std::uint8_t flags = 0;
  std::vector<Entry> entries;
};

inline std::optional<Form> read_form(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return std::nullopt;
  Form form;
  form.flags = data[0];
  std::size_t at = 1;
  while (size - at >= 3 && form.entries.size() < MAX_ENTRIES) {
    const std::size_t length = std::min(length3(data + at), size - at - 3);
    const char* part = reinterpret_cast<const char*>(data + at + 3);
    at += 3 + length;
    if (length < 2 || std::size_t{static_cast<std::uint8_t>(part[1])} > length - 2) continue;
    const std::size_t name_length = static_cast<std::uint8_t>(part[1]);
    form.entries.push_back(
        {.kind = static_cast<std::uint8_t>(part[0]),
         .name = std::string(part + 2, name_length),
         .content = std::string(part + 2 + name_length, length - 2 - name_length)});
  }
  return form;
}

inline base::Bytes write_form(const Form& form) {
  base::Bytes out{form.flags};
  for (const Entry& entry : form.entries) {
    base::Bytes part{entry.kind, static_cast<std::uint8_t>(entry.name.size())};
    part.insert(part.end(), entry.name.begin(), entry.name.end());
    part.insert(part.end(), entry.content.begin(), entry.content.end());
    put_part(out, part);
  }
  return out;
}

// The name's components, or nothing for a name that could leave the folder or is not a path.
inline std::optional<std::vector<std::string>> components(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

// True for a link target of leading "../" parts and then plain names, whose climbs stay below
// `fence` from the link's real folder `parent`: every part a link target names afterwards is a
// plain folder or a link of the same kind, so whatever the chain, it ends inside `fence`.
inline bool fenced_target(std::string_view target, const std::filesystem::path& parent,
                          const std::filesystem::path& fence) {
  std::size_t climbs = 0;
  while (target.starts_with("../")) {
    target.remove_prefix(3);
    ++climbs;
  }
  if (!components(target)) return false;
  std::size_t depth = 0;
  for (const std::filesystem::path& part : parent.lexically_relative(fence)) {
    if (part == "..") return false;
    if (!part.empty() && part != ".") ++depth;
  }
  return climbs <= depth;
}

// Writes the entries into `folder` (made first, below `fence`), the placement bits read with
// `copy`. An entry whose name could leave the folder, whose place is taken or whose parent is no
// plain folder is passed over: nothing is ever written outside `folder`, and no link leads out of
// `fence`.
inline void write_folder(const Form& form, const std::filesystem::path& folder,
                         const std::filesystem::path& fence, bool copy) {
  ::mkdir(folder.c_str(), 0755);
  for (const Entry& entry : form.entries) {
    if (entry.kind & (copy ? ONLY_ORIGINAL : ONLY_COPY)) continue;
    const std::optional<std::vector<std::string>> parts = components(entry.name);
    if (!parts) continue;
    std::filesystem::path path = folder;
    bool placed = true;
    for (std::size_t i = 0; i + 1 < parts->size() && placed; ++i) {
      path /= (*parts)[i];
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0) {
        placed = ::mkdir(path.c_str(), 0755) == 0;
      } else {
        placed = S_ISDIR(status.st_mode);
      }
    }
    if (!placed) continue;
    path /= parts->back();
    switch (static_cast<Kind>(entry.kind & 7)) {
      case Kind::File:
      case Kind::Safetensors: {
        std::string bytes;
        if ((entry.kind & 7) == static_cast<std::uint8_t>(Kind::Safetensors)) {
          const std::size_t nul = std::min(entry.content.find('\0'), entry.content.size());
          base::Bytes prefix;
          base::store_le<std::uint64_t>(prefix, nul);
          bytes.assign(prefix.begin(), prefix.end());
          bytes += entry.content.substr(0, nul);
          if (nul < entry.content.size()) bytes += entry.content.substr(nul + 1);
        } else {
          bytes = entry.content;
        }
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        for (std::size_t done = 0; done < bytes.size();) {
          const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
          if (wrote <= 0) std::abort();
          done += static_cast<std::size_t>(wrote);
        }
        ::close(fd);
        break;
      }
      case Kind::Link:
        if (!fenced_target(entry.content, path.parent_path(), fence)) continue;
        ::symlink(entry.content.c_str(), path.c_str());
        break;
      case Kind::Folder:
        ::mkdir(path.c_str(), 0755);
        break;
      case Kind::Fifo:
        ::mkfifo(path.c_str(), 0644);
        break;
      case Kind::HardLink: {
        if (!components(entry.content)) continue;
        const std::filesystem::path target = folder / entry.content;
        struct stat status {};
        if (::lstat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        ::link(target.c_str(), path.c_str());
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace fuzz::mlx_folder
