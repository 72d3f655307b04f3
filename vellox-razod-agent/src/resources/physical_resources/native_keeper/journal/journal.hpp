// The native pool keeper's journal: two bank files of sealed, chained frames (one `Event` each)
// and an anchors file of two sealed slots naming the current bank and where its valid end lies.
// Nothing the anchors name is ever overwritten, so a crash at any point leaves the old or the new
// state anchored; the bytes after an anchored end belong to no state.
//
// One writer, no locks: the owner calls it under the resource pool's lock. Another writer is not
// excluded but detected, as the next verification then finds the anchors moved on
// (RecoveryRequired). A failure once writing has begun poisons the journal: every later operation
// is RecoveryRequired until the files are opened again. This system never creates a journal; it
// opens and verifies one that the installed native core keeps.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/files/files.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/records.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::journal {

inline constexpr std::string_view FRAME_MAGIC = "VXKNp132";
inline constexpr std::string_view SLOT_MAGIC = "VXKAp132";
inline constexpr std::string_view CHECKSUM_TAG = "vellox-private-proposed-native-pool-b132";
inline constexpr std::size_t FRAME_HEADER_BYTES = 52;
inline constexpr std::size_t FRAME_OVERHEAD = 84;
inline constexpr std::size_t MAX_PAYLOAD = 65536;
inline constexpr std::size_t MAX_FRAME = MAX_PAYLOAD + FRAME_OVERHEAD;
inline constexpr std::uint64_t MAX_BANK = 16777216;
inline constexpr std::size_t SLOT_BYTES = 104;
inline constexpr std::size_t ANCHORS_BYTES = 2 * SLOT_BYTES;
inline constexpr std::size_t MAX_EVENT_DEPTH = 128;

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the tag, one zero byte and `data`: every seal and chain digest of the journal.
Digest checksum(base::ByteView data);
std::string hex(std::span<const std::uint8_t> bytes);

struct Anchor {
  Tip tip;
  std::uint64_t generation = 0;
  std::uint8_t bank = 0;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

struct EncodedFrame {
  base::Bytes frame;
  Tip tip;  // after the frame
};
// The frame that appends `event` after `tip`: Invalid when the event does not serialise or its
// text is empty or above 65,536 bytes; JournalFull past the last sequence number or 16 MiB.
std::optional<EncodedFrame> encode(const Event& event, const Tip& tip, KeeperError& error);
// The event of a payload, accepted only in the writer's exact form; else Inconsistent.
std::optional<Event> decode_event(base::ByteView payload, KeeperError& error);
// The 104 bytes of an anchor slot.
std::array<std::uint8_t, SLOT_BYTES> slot(const Anchor& anchor);

struct JournalPaths {
  std::filesystem::path root;  // 0700, the effective user's
  std::filesystem::path bank0;
  std::filesystem::path bank1;
  std::filesystem::path anchors;
  std::filesystem::path extra;  // held and verified with the others, never read or written
};

class Journal {
 public:
  // Holds the files and takes the newer anchor slot as current. Io when a file or the root
  // cannot be opened; the anchors' own failures; Invalid for a capacity above 16 MiB. Nothing is
  // verified beyond the anchors: callers run verify_records before they trust the journal.
  static std::optional<Journal> open(const JournalPaths& paths, std::uint64_t capacity,
                                     KeeperError& error);

  // Custody, anchors against memory, the active bank's size, and every anchored frame of both
  // banks (payloads decoded in the inactive bank, or everywhere with `decode_all`).
  std::optional<KeeperError> verify_records(bool decode_all = false) const;
  // One event at the end of the active bank, then its anchor; two syncs.
  std::optional<KeeperError> append(const Event& event);
  // The live state (the header with the pending change folded in, the claims, the released
  // claims of the active bank) rewritten into the other bank, which the anchor then names.
  std::optional<KeeperError> checkpoint(const LedgerHeader& header,
                                        const std::map<std::string, ResourceClaim>& claims,
                                        const std::optional<Event>& pending);

  struct Anchors {
    Anchor slot0;
    Anchor slot1;
  };
  std::optional<Anchors> read_anchors(KeeperError& error) const;
  std::optional<KeeperError> write_slot(std::size_t index, const Anchor& anchor) const;

  // Walks `bank` from 0 to `length` checking frames, seals and the chain; `visit` sees every
  // frame's sequence number, end offset, seal and payload and may end the walk with a failure.
  using FrameVisitor = std::function<std::optional<KeeperError>(
      std::uint64_t sequence, std::uint64_t end, const Digest& seal, base::ByteView payload)>;
  std::optional<Tip> walk(std::uint8_t bank, std::uint64_t length, const FrameVisitor& visit,
                          KeeperError& error) const;
  // Verification's walk of `bank`: payloads decoded with `decode_all` or in the inactive bank;
  // every anchor of `naming` met at its frame (Inconsistent when that frame ends elsewhere or has
  // another seal), counted in `met`.
  std::optional<Tip> scan_frames(std::uint8_t bank, std::uint64_t length, bool decode_all,
                                 const std::vector<Anchor>& naming, std::size_t& met,
                                 KeeperError& error) const;
  // The claim lookup: the last "checkpoint_claim" or "claim" record of `reservation_id` in the
  // active bank up to `length`.
  std::optional<Tip> scan(std::uint64_t length, std::string_view reservation_id,
                          std::optional<ResourceClaim>& found, KeeperError& error) const;
  // Every frame of `bank` decoded.
  std::optional<Tip> scan_bank(std::uint8_t bank, std::uint64_t length, KeeperError& error) const;

  const Anchor& anchor() const { return anchor_; }
  const Tip& tip() const { return tip_; }
  bool poisoned() const { return poisoned_; }

 private:
  Journal() = default;
  const files::HeldFile& bank_file(std::uint8_t bank) const { return bank == 0 ? bank0_ : bank1_; }
  std::optional<KeeperError> verify_custody(bool after) const;
  std::optional<KeeperError> poison(KeeperError error);

  files::RootCustody root_;
  files::HeldFile bank0_;
  files::HeldFile bank1_;
  files::HeldFile anchors_;
  files::HeldFile extra_;
  Anchor anchor_;
  Tip tip_;
  std::uint64_t capacity_ = MAX_BANK;
  bool poisoned_ = false;
};

}  // namespace vellox_razod_agent::physical_resources::native_keeper::journal
