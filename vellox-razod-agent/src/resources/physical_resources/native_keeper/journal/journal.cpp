#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/journal/journal.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::journal {
namespace {

void store_be(std::uint8_t* out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    out[width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::uint64_t load_be(const std::uint8_t* data, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | data[i];
  return value;
}

bool same_digest(const std::uint8_t* data, const Digest& digest) {
  return std::memcmp(data, digest.data(), digest.size()) == 0;
}

// The anchor of one slot's bytes, or none when a rule of the slot fails.
std::optional<Anchor> read_slot(const std::uint8_t* bytes) {
  if (std::memcmp(bytes, SLOT_MAGIC.data(), SLOT_MAGIC.size()) != 0) return std::nullopt;
  if (!same_digest(bytes + 72, checksum(base::ByteView(bytes, 72)))) return std::nullopt;
  Anchor anchor;
  anchor.generation = load_be(bytes + 8, 8);
  const std::uint64_t bank = load_be(bytes + 16, 8);
  anchor.tip.sequence = load_be(bytes + 24, 8);
  anchor.tip.length = load_be(bytes + 32, 8);
  std::memcpy(anchor.tip.sha256.data(), bytes + 40, 32);
  if (anchor.generation < 1 || anchor.generation > SAFE_LIMIT || bank > 1 ||
      anchor.tip.sequence < 1 || anchor.tip.sequence > SAFE_LIMIT || anchor.tip.length < 1 ||
      anchor.tip.length > MAX_BANK) {
    return std::nullopt;
  }
  anchor.bank = static_cast<std::uint8_t>(bank);
  return anchor;
}

std::optional<std::uint64_t> file_size(const files::HeldFile& file, KeeperError& error) {
  try {
    return base::stat_fd(file.fd.get()).size;
  } catch (const std::system_error&) {
    error = KeeperError::Io;
    return std::nullopt;
  }
}

std::optional<KeeperError> write_at(const files::HeldFile& file, base::ByteView data,
                                    std::uint64_t offset) {
  try {
    base::write_all_at(file.fd.get(), data, offset);
  } catch (const std::system_error&) {
    return KeeperError::Io;
  }
  return std::nullopt;
}

}  // namespace

Digest checksum(base::ByteView data) {
  base::Sha256 state;
  state.update(base::as_bytes(CHECKSUM_TAG));
  const std::uint8_t zero = 0;
  state.update(base::ByteView(&zero, 1));
  state.update(data);
  return state.finish();
}

std::string hex(std::span<const std::uint8_t> bytes) { return base::hex_encode(bytes); }

std::optional<EncodedFrame> encode(const Event& event, const Tip& tip, KeeperError& error) {
  const std::optional<std::string> payload = event.encode();
  if (!payload || payload->empty() || payload->size() > MAX_PAYLOAD) {
    error = KeeperError::Invalid;
    return std::nullopt;
  }
  const std::uint64_t frame_size = payload->size() + FRAME_OVERHEAD;
  if (tip.sequence > SAFE_LIMIT - 1 || tip.length > MAX_BANK ||
      frame_size > MAX_BANK - tip.length) {
    error = KeeperError::JournalFull;
    return std::nullopt;
  }
  EncodedFrame out;
  out.frame.resize(frame_size);
  std::uint8_t* frame = out.frame.data();
  std::memcpy(frame, FRAME_MAGIC.data(), FRAME_MAGIC.size());
  store_be(frame + 8, tip.sequence + 1, 8);
  store_be(frame + 16, payload->size(), 4);
  std::memcpy(frame + 20, tip.sha256.data(), 32);
  std::memcpy(frame + FRAME_HEADER_BYTES, payload->data(), payload->size());
  const std::size_t sealed = FRAME_HEADER_BYTES + payload->size();
  const Digest seal = checksum(base::ByteView(frame, sealed));
  std::memcpy(frame + sealed, seal.data(), seal.size());
  out.tip = Tip{.sequence = tip.sequence + 1, .length = tip.length + frame_size, .sha256 = seal};
  return out;
}

std::optional<Event> decode_event(base::ByteView payload, KeeperError& error) {
  error = KeeperError::Inconsistent;
  try {
    const base::Json value = base::parse_json(
        base::as_chars(payload), {.max_bytes = MAX_PAYLOAD, .max_depth = MAX_EVENT_DEPTH});
    std::optional<Event> event = Event::from_json(value);
    if (!event) return std::nullopt;
    const std::optional<std::string> again = event->encode();
    if (!again || *again != base::as_chars(payload)) return std::nullopt;
    return event;
  } catch (const base::JsonParseError&) {
    return std::nullopt;
  }
}

std::array<std::uint8_t, SLOT_BYTES> slot(const Anchor& anchor) {
  std::array<std::uint8_t, SLOT_BYTES> out{};
  std::memcpy(out.data(), SLOT_MAGIC.data(), SLOT_MAGIC.size());
  store_be(out.data() + 8, anchor.generation, 8);
  store_be(out.data() + 16, anchor.bank, 8);
  store_be(out.data() + 24, anchor.tip.sequence, 8);
  store_be(out.data() + 32, anchor.tip.length, 8);
  std::memcpy(out.data() + 40, anchor.tip.sha256.data(), 32);
  const Digest seal = checksum(base::ByteView(out.data(), 72));
  std::memcpy(out.data() + 72, seal.data(), seal.size());
  return out;
}

std::optional<Journal> Journal::open(const JournalPaths& paths, std::uint64_t capacity,
                                     KeeperError& error) {
  if (capacity > MAX_BANK) {
    error = KeeperError::Invalid;
    return std::nullopt;
  }
  std::optional<files::RootCustody> root = files::RootCustody::hold(paths.root, error);
  if (!root) return std::nullopt;
  std::optional<files::HeldFile> bank0 = files::HeldFile::open(paths.bank0, error);
  std::optional<files::HeldFile> bank1 =
      bank0 ? files::HeldFile::open(paths.bank1, error) : std::nullopt;
  std::optional<files::HeldFile> anchors =
      bank1 ? files::HeldFile::open(paths.anchors, error) : std::nullopt;
  std::optional<files::HeldFile> extra =
      anchors ? files::HeldFile::open(paths.extra, error) : std::nullopt;
  if (!extra) return std::nullopt;
  Journal journal;
  journal.root_ = std::move(*root);
  journal.bank0_ = std::move(*bank0);
  journal.bank1_ = std::move(*bank1);
  journal.anchors_ = std::move(*anchors);
  journal.extra_ = std::move(*extra);
  journal.capacity_ = capacity;
  const std::optional<Anchors> read = journal.read_anchors(error);
  if (!read) return std::nullopt;
  journal.anchor_ = read->slot1.generation > read->slot0.generation ? read->slot1 : read->slot0;
  journal.tip_ = journal.anchor_.tip;
  return journal;
}

std::optional<Journal::Anchors> Journal::read_anchors(KeeperError& error) const {
  const std::optional<std::uint64_t> size = file_size(anchors_, error);
  if (!size) return std::nullopt;
  if (*size != ANCHORS_BYTES) {
    error = KeeperError::Inconsistent;
    return std::nullopt;
  }
  std::array<std::uint8_t, ANCHORS_BYTES> bytes{};
  if (const std::optional<KeeperError> failed = files::read_at(anchors_, bytes, 0)) {
    error = *failed;
    return std::nullopt;
  }
  const std::optional<Anchor> first = read_slot(bytes.data());
  const std::optional<Anchor> second = read_slot(bytes.data() + SLOT_BYTES);
  error = KeeperError::Inconsistent;
  if (!first || !second) return std::nullopt;
  const std::uint64_t gap = first->generation > second->generation
                                ? first->generation - second->generation
                                : second->generation - first->generation;
  if (gap >= 2 || (gap == 0 && *first != *second)) return std::nullopt;
  return Anchors{.slot0 = *first, .slot1 = *second};
}

std::optional<KeeperError> Journal::write_slot(std::size_t index, const Anchor& anchor) const {
  const std::array<std::uint8_t, SLOT_BYTES> bytes = slot(anchor);
  return write_at(anchors_, bytes, index * SLOT_BYTES);
}

std::optional<Tip> Journal::walk(std::uint8_t bank, std::uint64_t length, const FrameVisitor& visit,
                                 KeeperError& error) const {
  if (length > MAX_BANK) {
    error = KeeperError::Inconsistent;
    return std::nullopt;
  }
  Tip tip;
  if (length == 0) return tip;
  const files::HeldFile& file = bank_file(bank);
  // One window of the bank, refilled forward from the frame that does not fit in it: a frame is
  // read at most twice (its header with what precedes it, then itself).
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, MAX_FRAME)));
  std::uint64_t window_start = 0;
  std::uint64_t window_end = 0;
  const auto hold = [&](std::uint64_t from, std::uint64_t size) -> std::optional<KeeperError> {
    if (from >= window_start && from + size <= window_end) return std::nullopt;
    const std::uint64_t fill = std::min<std::uint64_t>(buffer.size(), length - from);
    if (const auto failed =
            files::read_at(file, std::span(buffer.data(), static_cast<std::size_t>(fill)), from)) {
      return failed;
    }
    window_start = from;
    window_end = from + fill;
    return std::nullopt;
  };
  std::uint64_t offset = 0;
  while (offset < length) {
    error = KeeperError::Inconsistent;
    if (length - offset < FRAME_OVERHEAD) return std::nullopt;
    if (const auto failed = hold(offset, FRAME_HEADER_BYTES)) {
      error = *failed;
      return std::nullopt;
    }
    const std::uint8_t* header = buffer.data() + (offset - window_start);
    const std::uint64_t sequence = load_be(header + 8, 8);
    const std::uint64_t payload_size = load_be(header + 16, 4);
    const std::uint64_t frame_size = payload_size + FRAME_OVERHEAD;
    if (std::memcmp(header, FRAME_MAGIC.data(), FRAME_MAGIC.size()) != 0 ||
        sequence != tip.sequence + 1 || sequence > SAFE_LIMIT ||
        !same_digest(header + 20, tip.sha256) || payload_size < 1 || payload_size > MAX_PAYLOAD ||
        frame_size > length - offset) {
      return std::nullopt;
    }
    if (const auto failed = hold(offset, frame_size)) {
      error = *failed;
      return std::nullopt;
    }
    const std::uint8_t* frame = buffer.data() + (offset - window_start);
    const std::size_t sealed = FRAME_HEADER_BYTES + payload_size;
    const Digest seal = checksum(base::ByteView(frame, sealed));
    if (!same_digest(frame + sealed, seal)) return std::nullopt;
    offset += frame_size;
    if (visit) {
      if (const std::optional<KeeperError> failed = visit(
              sequence, offset, seal, base::ByteView(frame + FRAME_HEADER_BYTES, payload_size))) {
        error = *failed;
        return std::nullopt;
      }
    }
    tip = Tip{.sequence = sequence, .length = offset, .sha256 = seal};
  }
  return tip;
}

std::optional<Tip> Journal::scan_frames(std::uint8_t bank, std::uint64_t length, bool decode_all,
                                        const std::vector<Anchor>& naming, std::size_t& met,
                                        KeeperError& error) const {
  const bool decode = decode_all || bank != anchor_.bank;
  met = 0;
  return walk(
      bank, length,
      [&](std::uint64_t sequence, std::uint64_t frame_end, const Digest& seal,
          base::ByteView payload) -> std::optional<KeeperError> {
        if (decode) {
          KeeperError failure = KeeperError::Inconsistent;
          if (!decode_event(payload, failure)) return failure;
        }
        for (const Anchor& anchor : naming) {
          if (anchor.tip.sequence != sequence) continue;
          if (anchor.tip.length != frame_end || anchor.tip.sha256 != seal) {
            return KeeperError::Inconsistent;
          }
          ++met;
        }
        return std::nullopt;
      },
      error);
}

std::optional<Tip> Journal::scan(std::uint64_t length, std::string_view reservation_id,
                                 std::optional<ResourceClaim>& found, KeeperError& error) const {
  found.reset();
  return walk(
      anchor_.bank, length,
      [&](std::uint64_t, std::uint64_t, const Digest&,
          base::ByteView payload) -> std::optional<KeeperError> {
        KeeperError failure = KeeperError::Inconsistent;
        std::optional<Event> event = decode_event(payload, failure);
        if (!event) return failure;
        const ResourceClaim* claim = event->recorded_claim();
        if (claim != nullptr && claim->request.reservation_id == reservation_id) found = *claim;
        return std::nullopt;
      },
      error);
}

std::optional<Tip> Journal::scan_bank(std::uint8_t bank, std::uint64_t length,
                                      KeeperError& error) const {
  return walk(
      bank, length,
      [](std::uint64_t, std::uint64_t, const Digest&,
         base::ByteView payload) -> std::optional<KeeperError> {
        KeeperError failure = KeeperError::Inconsistent;
        if (!decode_event(payload, failure)) return failure;
        return std::nullopt;
      },
      error);
}

std::optional<KeeperError> Journal::verify_custody(bool after) const {
  if (const auto failed = root_.verify()) return failed;
  if (const auto failed = extra_.verify()) return failed;
  if (after) {
    if (const auto failed = bank0_.verify()) return failed;
    if (const auto failed = bank1_.verify()) return failed;
    return anchors_.verify();
  }
  if (const auto failed = anchors_.verify()) return failed;
  return bank0_.verify();
}

std::optional<KeeperError> Journal::verify_records(bool decode_all) const {
  if (poisoned_) return KeeperError::RecoveryRequired;
  if (const auto failed = verify_custody(false)) return failed;
  KeeperError error = KeeperError::Io;
  std::array<std::uint64_t, 2> sizes{};
  for (std::uint8_t bank = 0; bank < 2; ++bank) {
    if (bank == 1) {
      if (const auto failed = bank1_.verify()) return failed;
    }
    const std::optional<std::uint64_t> size = file_size(bank_file(bank), error);
    if (!size) return error;
    if (*size > MAX_BANK) return KeeperError::Inconsistent;
    sizes[bank] = *size;
  }
  const std::optional<Anchors> read = read_anchors(error);
  if (!read) return error;
  if ((anchor_ != read->slot0 && anchor_ != read->slot1) ||
      anchor_.generation < read->slot0.generation || anchor_.generation < read->slot1.generation ||
      tip_ != anchor_.tip) {
    return KeeperError::RecoveryRequired;
  }
  if (sizes[anchor_.bank] != tip_.length) return KeeperError::RecoveryRequired;
  for (std::uint8_t bank = 0; bank < 2; ++bank) {
    std::vector<Anchor> naming;
    // Slot 1 last, so that it wins a tie on the sequence number.
    for (const Anchor& anchor : {read->slot0, read->slot1}) {
      if (anchor.bank == bank) naming.push_back(anchor);
    }
    if (naming.empty()) continue;
    const Anchor& furthest = naming.size() == 2 && naming[0].tip.sequence > naming[1].tip.sequence
                                 ? naming[0]
                                 : naming.back();
    std::size_t met = 0;
    const std::optional<Tip> end =
        scan_frames(bank, furthest.tip.length, decode_all, naming, met, error);
    if (!end) return error;
    if (*end != furthest.tip || met != naming.size()) return KeeperError::Inconsistent;
  }
  return verify_custody(true);
}

std::optional<KeeperError> Journal::poison(KeeperError error) {
  poisoned_ = true;
  return error;
}

std::optional<KeeperError> Journal::append(const Event& event) {
  if (const auto failed = verify_records(false)) return failed;
  KeeperError error = KeeperError::Invalid;
  const std::optional<EncodedFrame> encoded = encode(event, tip_, error);
  if (!encoded) return error;
  if (encoded->tip.length > capacity_ || anchor_.generation >= SAFE_LIMIT) {
    return KeeperError::JournalFull;
  }
  const files::HeldFile& active = bank_file(anchor_.bank);
  if (const auto failed = write_at(active, encoded->frame, tip_.length)) return poison(*failed);
  if (const auto failed = files::sync_file(active)) return poison(*failed);
  const Anchor next{
      .tip = encoded->tip, .generation = anchor_.generation + 1, .bank = anchor_.bank};
  if (const auto failed = write_slot(next.generation % 2, next)) return poison(*failed);
  if (const auto failed = files::sync_file(anchors_)) return poison(*failed);
  anchor_ = next;
  tip_ = next.tip;
  if (const auto failed = verify_records(false)) return poison(*failed);
  return std::nullopt;
}

std::optional<KeeperError> Journal::checkpoint(const LedgerHeader& header,
                                               const std::map<std::string, ResourceClaim>& claims,
                                               const std::optional<Event>& pending) {
  if (const auto failed = verify_records(false)) return failed;

  // The new bank's content, from the keeper's memory and the released claims of the active bank.
  LedgerHeader folded = header;
  const ResourceClaim* pending_claim = nullptr;
  std::optional<std::string> pending_digest;
  if (pending) {
    switch (pending->kind) {
      case EventKind::Owner:
        if (const KeeperOwner* owner = std::get_if<KeeperOwner>(&pending->data)) {
          folded.owner = *owner;
        } else {
          return KeeperError::Invalid;
        }
        break;
      case EventKind::Preferences:
        if (const PreferencesChange* change = std::get_if<PreferencesChange>(&pending->data)) {
          folded.preferences = change->preferences;
        } else {
          return KeeperError::Invalid;
        }
        break;
      case EventKind::Claim:
        pending_claim = pending->recorded_claim();
        if (pending_claim == nullptr) return KeeperError::Invalid;
        break;
      default:
        return KeeperError::Invalid;
    }
    const std::optional<std::string> text = pending->encode();
    if (!text) return KeeperError::Invalid;
    pending_digest = hex(checksum(base::as_bytes(*text)));
  }
  std::vector<Event> content;
  content.push_back(Event::checkpoint(CheckpointHeader{.header = std::move(folded),
                                                       .prior_revision = anchor_.generation,
                                                       .prior_journal_sha256 = hex(tip_.sha256),
                                                       .pending_event_sha256 = pending_digest}));
  for (const auto& [id, claim] : claims) {
    if (pending_claim != nullptr &&
        claim.request.reservation_id == pending_claim->request.reservation_id) {
      continue;
    }
    content.push_back(Event::checkpoint_claim(claim));
  }
  const bool pending_released =
      pending_claim != nullptr && pending_claim->lifecycle == ResourceLifecycle::Released;
  if (pending_claim != nullptr && !pending_released) {
    content.push_back(Event::checkpoint_claim(*pending_claim));
  }
  KeeperError error = KeeperError::Inconsistent;
  const std::optional<Tip> active_end = walk(
      anchor_.bank, tip_.length,
      [&](std::uint64_t, std::uint64_t, const Digest&,
          base::ByteView payload) -> std::optional<KeeperError> {
        KeeperError failure = KeeperError::Inconsistent;
        std::optional<Event> event = decode_event(payload, failure);
        if (!event) return failure;
        const ResourceClaim* claim = event->recorded_claim();
        if (claim != nullptr && claim->lifecycle == ResourceLifecycle::Released) {
          content.push_back(Event::checkpoint_claim(*claim));
        }
        return std::nullopt;
      },
      error);
  if (!active_end) return error;
  if (*active_end != tip_) return KeeperError::Inconsistent;
  if (pending_released) content.push_back(Event::checkpoint_claim(*pending_claim));

  // Measure: everything must fit before anything is written.
  std::vector<base::Bytes> frames;
  frames.reserve(content.size());
  Tip measured;
  for (const Event& event : content) {
    std::optional<EncodedFrame> encoded = encode(event, measured, error);
    if (!encoded) return error;
    if (encoded->tip.length > capacity_) return KeeperError::JournalFull;
    measured = encoded->tip;
    frames.push_back(std::move(encoded->frame));
  }
  if (anchor_.generation > SAFE_LIMIT - 1) return KeeperError::JournalFull;

  // Both slots name the current anchor first, so that a crash before the switch leaves only it.
  const std::optional<Anchors> slots = read_anchors(error);
  if (!slots) return poison(error);
  for (std::size_t index = 0; index < 2; ++index) {
    if ((index == 0 ? slots->slot0 : slots->slot1) == anchor_) continue;
    if (const auto failed = write_slot(index, anchor_)) return poison(*failed);
    if (const auto failed = files::sync_file(anchors_)) return poison(*failed);
  }
  if (const auto failed = verify_records(false)) return poison(*failed);

  const std::uint8_t target = static_cast<std::uint8_t>(1 - anchor_.bank);
  const files::HeldFile& bank = bank_file(target);
  try {
    base::truncate_fd(bank.fd.get(), 0);
  } catch (const std::system_error&) {
    return poison(KeeperError::Io);
  }
  Tip written;
  for (std::size_t i = 0; i < content.size(); ++i) {
    std::optional<EncodedFrame> encoded = encode(content[i], written, error);
    if (!encoded) return poison(error);
    if (encoded->frame != frames[i]) return poison(KeeperError::Inconsistent);
    if (const auto failed = write_at(bank, encoded->frame, written.length)) return poison(*failed);
    written = encoded->tip;
  }
  if (written != measured) return poison(KeeperError::Inconsistent);
  if (const auto failed = files::sync_file(bank)) return poison(*failed);
  const std::optional<Tip> reread = scan_bank(target, measured.length, error);
  if (!reread) return poison(error);
  if (*reread != measured) return poison(KeeperError::Inconsistent);
  if (const auto failed = verify_records(false)) return poison(*failed);

  const Anchor next{.tip = measured, .generation = anchor_.generation + 1, .bank = target};
  if (const auto failed = write_slot(next.generation % 2, next)) return poison(*failed);
  if (const auto failed = files::sync_file(anchors_)) return poison(*failed);
  anchor_ = next;
  tip_ = measured;
  if (const auto failed = verify_records(false)) return poison(*failed);
  return std::nullopt;
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper::journal
