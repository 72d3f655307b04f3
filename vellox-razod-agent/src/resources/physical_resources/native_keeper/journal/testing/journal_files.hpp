// Journal files written by hand, as the installed native core would leave them: a private root,
// bank 0 opened by a genesis record, an empty bank 1, both anchor slots naming bank 0's tip, and
// the fourth file. Tests only; this system never creates a journal.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/fs.hpp"
#include "vellox-razod-agent/src/documents/native_boot_identity/native_boot_identity.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/journal/journal.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::journal::testing {

inline JournalPaths paths_in(const std::filesystem::path& root) {
  return JournalPaths{.root = root,
                      .bank0 = root / "bank-0",
                      .bank1 = root / "bank-1",
                      .anchors = root / "anchors",
                      .extra = root / "pool"};
}

inline std::string digest_of(char c) { return std::string(64, c); }

inline LedgerHeader sample_header() {
  native_process_scope::NativeScopeError error{};
  const auto scope = native_process_scope::NativeProcessScope::capture_current_process(error);
  if (!scope) throw std::runtime_error("no process scope");
  const auto boot = native_boot_identity::NativeBootIdentity::current();
  return LedgerHeader{.pool_sha256 = digest_of('a'),
                      .owner = KeeperOwner{.epoch = digest_of('e'),
                                           .boot_sha256 = boot ? boot->sha256 : digest_of('b'),
                                           .scope = *scope},
                      .preferences = CommonResourcePreferences{.generation = 0,
                                                               .limits = {.gpu_enabled = true,
                                                                          .maximum_cpu_threads = 8,
                                                                          .maximum_ram_bytes = {}}},
                      .state6_origin = {},
                      .installed_state6_projection = {}};
}

inline void write_file(const std::filesystem::path& path, base::ByteView bytes) {
  base::UniqueFd fd = base::open_file(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  base::write_all(fd.get(), bytes);
  base::sync_fd(fd.get());
}

// The files of a new pool whose bank 0 holds a genesis record of `header`.
inline JournalPaths create_journal(const std::filesystem::path& root, const LedgerHeader& header) {
  base::make_directory(root, 0700);
  ::chmod(root.c_str(), 0700);
  const JournalPaths paths = paths_in(root);
  KeeperError error{};
  const std::optional<EncodedFrame> first = encode(Event::genesis(header), Tip{}, error);
  if (!first) throw std::runtime_error("genesis does not encode");
  write_file(paths.bank0, first->frame);
  write_file(paths.bank1, {});
  write_file(paths.extra, {});
  const Anchor anchor{.tip = first->tip, .generation = 1, .bank = 0};
  base::Bytes anchors;
  for (int i = 0; i < 2; ++i) {
    const auto bytes = slot(anchor);
    anchors.insert(anchors.end(), bytes.begin(), bytes.end());
  }
  write_file(paths.anchors, anchors);
  return paths;
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper::journal::testing
