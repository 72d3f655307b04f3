// The snapshot credits each family with no more removable bytes than it holds locally, taking
// the sources in the order they are preferred: a pinned public revision first, custody next, the
// peer network last (its attestation expires). The application offloads and restores in whole
// families and measures what it really committed object by object.
#include "vellox/library/smart_offload_coordinator.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <system_error>

#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"

namespace vellox::smart_offload_coordinator {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;
namespace catalog_ops = smart_offload_catalog;
namespace fs = std::filesystem;

namespace {

// Each sum of byte counts goes through here, because signed overflow is undefined in C++.
// INT64_MAX plus 1 throws instead of wrapping to a negative size that would pass the later
// comparisons.
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw VelloxError("Smart Offload byte count overflows");
  return sum;
}

// A missing, non-integer or oversized figure raises std::invalid_argument, not VelloxError. The
// difference matters: `removable_or_zero` and the per-source handlers of `apply_target` catch only
// VelloxError, so a malformed figure is not taken for an unavailable source.
std::int64_t integer(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr || !value->is_integer() || !value->to_int64()) {
    throw std::invalid_argument("Smart Offload figure " + std::string(key) + " is not an integer");
  }
  return *value->to_int64();
}

// Only absence gives zero; a present value of the wrong type still throws. `zero_entry` leaves out
// "pending_reference_bytes", which is why the pending test in `apply_target` reads it this way.
std::int64_t integer_or_zero(const Json& object, std::string_view key) {
  return object.find(key) == nullptr ? 0 : integer(object, key);
}

// Duplicates must go before any summing, or a family named twice would be counted twice: {"b",
// "a", "b"} becomes {"a", "b"}. The sorted order also fixes the order of the snapshot's families.
std::vector<std::string> distinct_sorted(const std::vector<std::string>& ids) {
  std::set<std::string> unique(ids.begin(), ids.end());
  return {unique.begin(), unique.end()};
}

// The family's exclusive custody candidates whose payload is here: what a custody dry run would
// report, without hashing a byte.
std::int64_t custody_sizes(const fs::path& root, const std::string& family_id) {
  // Held until the function returns, so the records, the selection and the sizes are all read
  // under one lock.
  const catalog::detail::RefLock lock(root);
  const catalog::Records records = catalog::detail::records(root);
  const Json& target = catalog::detail::resolve_selector(root, records, family_id);
  const auto selection = catalog_ops::detail::select_candidates(
      root, records, target, catalog_ops::detail::RecoverySource::protected_storage);
  std::int64_t total = 0;
  for (const std::string& digest : selection.candidates) {
    // The status is taken without following a final link, so a link is passed over and never
    // credited with its target's size. A missing payload adds nothing.
    const auto entry = base::lstat_path(catalog::detail::object_dir(root, digest) / "payload");
    if (!entry || entry->is_symlink() || !entry->is_regular()) continue;
    total = add(total, static_cast<std::int64_t>(entry->size));
  }
  return total;
}

// The entry of a family whose status cannot be read. With zero removable and offloaded bytes and
// no pending figure, `apply_target` picks it neither for offload nor for restore.
Json zero_entry(const std::string& family_id) {
  return Json(JsonObject{{"family_id", Json(family_id)},
                         {"source", Json("none")},
                         {"local_bytes", Json(0)},
                         {"offloaded_bytes", Json(0)},
                         {"removable_bytes", Json(0)},
                         {"sources", Json(JsonObject{{"huggingface_bytes", Json(0)},
                                                     {"huggingface_removable_bytes", Json(0)},
                                                     {"protected_storage_bytes", Json(0)},
                                                     {"protected_storage_removable_bytes", Json(0)},
                                                     {"k2k_bytes", Json(0)}})}});
}

// Turns a source's refusal into "nothing removable", so one unavailable source does not fail the
// snapshot. Only VelloxError counts as a refusal; system errors and malformed figures pass through
// to the caller.
template <class Work>
std::int64_t removable_or_zero(Work&& work) {
  try {
    return integer(work(), "removable_bytes");
  } catch (const VelloxError&) {
    return 0;
  }
}

// Without a residency callback no family counts as living on the peer network. The first test also
// keeps an empty std::function from being called, which would throw.
bool k2k_lives_there(const K2kResidency& residency, const std::string& family_id) {
  return residency && residency(family_id);
}

}  // namespace

// Asks each source in turn what it could remove, clips the answers to the family's local bytes and
// sums them. No payload is offloaded here, but unfinished K2K work may be settled first through
// the caller's `commit` and `abort`, so the call is not purely a read.
Json smart_offload_snapshot(const fs::path& catalog, const std::vector<std::string>& family_ids,
                            const SnapshotOptions& options) {
  // A null `k2k` skips both the reconcile and the peer dry runs. Bytes already recorded under K2K
  // still show, since they come from the family status.
  const K2kStorage* k2k = options.sizes_only ? nullptr : options.k2k_storage;
  if (k2k != nullptr) {
    try {
      // Runs before any status is read, so the figures below reflect its outcome. If it fails in
      // one of the three ways caught here, peers offer no removable bytes in this snapshot and the
      // other sources are still counted.
      catalog_ops::catalog_k2k_reconcile(catalog, k2k->commit, k2k->abort);
    } catch (const VelloxError&) {
      k2k = nullptr;
    } catch (const std::system_error&) {
      k2k = nullptr;
    } catch (const std::invalid_argument&) {
      k2k = nullptr;
    }
  }
  JsonArray entries;
  std::int64_t current = 0, removable = 0, hub_total = 0, k2k_total = 0, custody_total = 0;
  for (const std::string& family_id : distinct_sorted(family_ids)) {
    Json status;
    try {
      status = catalog_ops::catalog_smart_offload_status(catalog, family_id);
    } catch (const VelloxError&) {
      // An unreadable family stays in the list with zeros, so the result has one entry for each
      // distinct id asked for.
      entries.push_back(zero_entry(family_id));
      continue;
    }
    // The dry run skips content verification, so this figure is an estimate. The real offload in
    // `apply_target` does not pass that option and may remove less.
    std::int64_t hub = removable_or_zero([&] {
      return catalog_ops::catalog_huggingface_offload(catalog, family_id,
                                                      {.dry_run = true, .verify_content = false});
    });
    std::int64_t custody = 0;
    if (options.protected_storage_available) {
      custody = removable_or_zero([&]() -> Json {
        // Here the sizes come from file status alone. An overflow in `custody_sizes` is a
        // VelloxError too and therefore also ends as zero.
        if (options.sizes_only) {
          return Json(JsonObject{{"removable_bytes", Json(custody_sizes(catalog, family_id))}});
        }
        // The callback ignores its arguments and returns a fixed string, so this path cannot reach
        // the caller's real protector.
        return catalog_ops::catalog_protected_storage_offload(
            catalog, family_id,
            [](std::string_view, std::string_view, const fs::path&, std::int64_t,
               std::string_view) { return Json("dry-run-does-not-call-protector"); },
            {.dry_run = true});
      });
    }
    std::int64_t peers = 0;
    if (k2k != nullptr && k2k_lives_there(options.k2k_residency, family_id)) {
      peers = removable_or_zero([&] {
        return catalog_ops::catalog_k2k_offload(catalog, family_id, k2k->authorize, k2k->commit,
                                                k2k->abort, {.dry_run = true});
      });
    }
    // The sources may each claim the same payload, so each gets only what those before it left.
    // With 100 local bytes and claims of 70, 50 and 40, hub keeps 70, custody is cut to 30 and
    // peers to 0. The sum is then 100, not 160, and never exceeds the local bytes.
    const std::int64_t local = integer(status, "present_payload_bytes");
    hub = std::min(hub, local);
    custody = std::min(custody, std::max<std::int64_t>(0, local - hub));
    peers = std::min(peers, std::max<std::int64_t>(0, local - hub - custody));
    const std::int64_t family_removable = add(add(hub, custody), peers);

    const Json& sources = *status.find("sources");
    const std::int64_t hub_bytes = integer(sources, "huggingface_bytes");
    const std::int64_t custody_bytes = integer(sources, "protected_storage_bytes");
    const std::int64_t k2k_bytes = integer(sources, "k2k_bytes");
    // Names each source that already holds bytes or could take some, joined by "+". With hub 0 +
    // 70, custody 0 + 30 and K2K 0 + 0 the text is "huggingface+protected-storage"; with all sums
    // zero it becomes "none".
    std::string active;
    for (const auto& [name, sum] :
         {std::pair<const char*, std::int64_t>{"huggingface", add(hub_bytes, hub)},
          {"protected-storage", add(custody_bytes, custody)},
          {"k2k", add(k2k_bytes, peers)}}) {
      if (sum > 0) active += (active.empty() ? "" : "+") + std::string(name);
    }
    // Receipted bytes can exceed retired ones. With 100 receipted and 80 retired, the entry
    // reports 80 offloaded and 20 pending; the pending part is kept out of the current total and
    // gives `apply_target` a reason to visit the family.
    const std::int64_t retired = integer(status, "retired_payload_bytes");
    const std::int64_t receipted = integer(status, "offloaded_bytes");
    entries.push_back(Json(JsonObject{
        {"family_id", Json(family_id)},
        {"source", Json(active.empty() ? std::string("none") : active)},
        {"local_bytes", Json(local)},
        {"offloaded_bytes", Json(retired)},
        {"pending_reference_bytes", Json(std::max<std::int64_t>(0, receipted - retired))},
        {"removable_bytes", Json(family_removable)},
        {"sources", Json(JsonObject{{"huggingface_bytes", Json(hub_bytes)},
                                    {"huggingface_removable_bytes", Json(hub)},
                                    {"protected_storage_bytes", Json(custody_bytes)},
                                    {"protected_storage_removable_bytes", Json(custody)},
                                    {"k2k_bytes", Json(k2k_bytes)},
                                    {"k2k_removable_bytes", Json(peers)}})}}));
    current = add(current, retired);
    removable = add(removable, family_removable);
    // The totals per source mix what is recorded there with what could still go there, unlike the
    // family entries, which keep the two apart. They describe the state at full offload, not the
    // present one.
    hub_total = add(hub_total, add(hub_bytes, hub));
    custody_total = add(custody_total, add(custody_bytes, custody));
    k2k_total = add(k2k_total, add(k2k_bytes, peers));
  }
  // The maximum is the ceiling `apply_target` holds a target against: 80 bytes retired and 100
  // removable allow a target of up to 180.
  return Json(
      JsonObject{{"format", Json("vellox-smart-offload-local-snapshot")},
                 {"version", Json(1)},
                 {"current_offloaded_bytes", Json(current)},
                 {"removable_bytes", Json(removable)},
                 {"maximum_offloaded_bytes", Json(add(current, removable))},
                 {"sources", Json(JsonObject{{"huggingface_bytes", Json(hub_total)},
                                             {"k2k_bytes", Json(k2k_total)},
                                             {"protected_storage_bytes", Json(custody_total)}})},
                 {"families", Json(std::move(entries))}});
}

namespace detail {

// Derives what really happened from two object states keyed by digest, without trusting what any
// operation reported. Both must describe the same objects, otherwise it throws and returns no
// partial list. Objects with no change of payload or receipt leave no record.
Json object_operations(const Json& initial, const Json& current) {
  JsonArray records;
  // Reads an absent key as null, so a key missing from both states compares equal and one missing
  // from a single state counts as a difference unless the other is null.
  const auto text_or_null = [](const Json& state, std::string_view key) {
    const Json* value = state.find(key);
    return value == nullptr ? Json(nullptr) : *value;
  };
  for (const auto& [digest, before] : initial.as_object()) {
    const Json* after = current.find(digest);
    if (after == nullptr) throw VelloxError("Smart Offload object identity changed");
    // These fields identify the object. If one moved, the two states cannot be compared and a byte
    // count drawn from them would be meaningless.
    for (const char* key : {"metadata_sha256", "stored_bytes", "family_ids"}) {
      if (text_or_null(before, key) != text_or_null(*after, key)) {
        throw VelloxError("Smart Offload object identity changed");
      }
    }
    // Only a literal true counts as present; an absent or null value reads as not present.
    const bool was = text_or_null(before, "payload_present") == Json(true);
    const bool is = text_or_null(*after, "payload_present") == Json(true);
    const Json before_receipt = text_or_null(before, "receipt_sha256");
    const Json after_receipt = text_or_null(*after, "receipt_sha256");
    std::string action;
    // A payload change takes precedence over a receipt change, so an object whose payload left and
    // whose receipt is new gives one "offload" record, not two. Only with the payload unchanged
    // does the receipt decide: a non-empty string means "protection", null or empty means
    // "release".
    if (was && !is) {
      action = "offload";
    } else if (!was && is) {
      action = "restore";
    } else if (before_receipt != after_receipt) {
      const bool has = after_receipt.is_string() && !after_receipt.as_string().empty();
      action = has ? "protection" : "release";
    } else {
      continue;
    }
    // A release may clear these fields. Falling back to the initial value lets the record still
    // name the source and receipt that were given up.
    const auto current_or_initial = [&](std::string_view key) {
      const Json now = text_or_null(*after, key);
      return now.is_null() ? text_or_null(before, key) : now;
    };
    records.push_back(
        Json(JsonObject{{"action", Json(action)},
                        {"object_digest", Json(std::string(digest))},
                        {"family_ids", text_or_null(*after, "family_ids")},
                        {"bytes", text_or_null(*after, "stored_bytes")},
                        {"source", current_or_initial("source")},
                        {"receipt_sha256", current_or_initial("receipt_sha256")},
                        {"retirement_pending", text_or_null(*after, "retirement_pending")},
                        {"remote_reference_retained", Json(!after_receipt.is_null())}}));
  }
  // The loop above has shown that each initial object still exists, so a different count can only
  // mean that objects were added.
  if (current.size() != initial.size()) throw VelloxError("Smart Offload family objects changed");
  for (const auto& [digest, state] : current.as_object()) {
    (void)state;
    if (initial.find(digest) == nullptr) throw VelloxError("Smart Offload family objects changed");
  }
  return Json(std::move(records));
}

}  // namespace detail

namespace {

// Counts an object only when its payload is gone and its retirement is no longer pending. Of three
// 10-byte objects, one present, one gone but pending and one gone and settled, the result is 10.
std::int64_t offloaded_bytes(const Json& states) {
  std::int64_t total = 0;
  for (const auto& [digest, state] : states.as_object()) {
    (void)digest;
    if (*state.find("payload_present") == Json(false) &&
        *state.find("retirement_pending") == Json(false)) {
      total = add(total, integer(state, "stored_bytes"));
    }
  }
  return total;
}

// `bytes` drives the comparisons, while `requested` is copied into the result, so an oversized
// request is echoed as given and not as the clipped number.
struct Target {
  std::int64_t bytes = 0;
  bool beyond = false;  // an integer past int64: above every maximum
  Json requested;       // as the caller gave it
};

Json error_entry(std::string_view source, const std::string& family_id) {
  return Json(JsonObject{{"stage", Json("offload")},
                         {"source", Json(std::string(source))},
                         {"family_id", Json(family_id)},
                         {"code", Json("source_unavailable")}});
}

// Moves whole families towards the target and then measures again. Errors of single sources are
// added to `errors`, a reference owned by the caller, so they survive when this function throws
// and its own result is lost.
Json apply_target(const fs::path& catalog, const std::vector<std::string>& family_ids,
                  const Target& target, const ApplyOptions& options, JsonArray& errors) {
  const SnapshotOptions snapshot_options{
      .protected_storage_available = options.protected_storage != nullptr,
      .k2k_storage = options.k2k_storage,
      .k2k_residency = options.k2k_residency};
  const Json opening = smart_offload_snapshot(catalog, family_ids, snapshot_options);
  const std::int64_t maximum = integer(opening, "maximum_offloaded_bytes");
  // Refused before any family is offloaded or restored. `beyond` needs its own test because its
  // clipped `bytes` could equal a maximum of INT64_MAX.
  if (target.beyond || target.bytes > maximum) {
    throw VelloxError("Smart Offload target exceeds verified recovery capacity");
  }
  const std::int64_t opening_current = integer(opening, "current_offloaded_bytes");
  std::int64_t current = opening_current;
  // The distance in either direction: going from 30 to 100 or from 100 to 30 both give 70 bytes of
  // progress to report.
  const std::int64_t total =
      target.bytes > current ? target.bytes - current : current - target.bytes;
  std::int64_t completed = 0;
  JsonArray operations;
  if (options.progress) options.progress(0, total);
  std::vector<Json> families = opening.find("families")->as_array();
  const auto pending = [](const Json& family) {
    return integer_or_zero(family, "pending_reference_bytes") != 0;
  };
  const bool any_pending = std::any_of(families.begin(), families.end(), pending);

  if (target.bytes > current) {
    std::vector<Json> candidates;
    for (const Json& family : families) {
      if (integer(family, "removable_bytes") > 0) candidates.push_back(family);
    }
    // The smallest families go first. Equal sizes are ordered by id, and since ids are distinct
    // the order is the same on each run with the same figures.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Json& a, const Json& b) {
      const std::int64_t left = integer(a, "removable_bytes"),
                         right = integer(b, "removable_bytes");
      if (left != right) return left < right;
      return a.find("family_id")->as_string() < b.find("family_id")->as_string();
    });
    for (const Json& family : candidates) {
      // Checked between families only, so the total may overshoot: 40 bytes reached of a target of
      // 50 still sends the next family, even one of 70.
      if (current >= target.bytes) break;
      // Called between families. It stops the run by throwing, which leaves the families already
      // moved as they are.
      if (options.cancel) options.cancel();
      const std::string& id = family.find("family_id")->as_string();
      std::int64_t moved = 0;
      // A failed hub offload is noted and the next source is tried. The loop's own test already
      // showed that bytes are still missing, so no check is needed here.
      try {
        auto hub = catalog_ops::HuggingfaceOffloadOptions{};
        hub.archive_provider = options.archive_provider;
        moved = add(moved, integer(catalog_ops::catalog_huggingface_offload(catalog, id, hub),
                                   "removed_bytes"));
      } catch (const VelloxError&) {
        errors.push_back(error_entry("huggingface", id));
      }
      const bool peers =
          options.k2k_storage != nullptr && k2k_lives_there(options.k2k_residency, id);
      // Later sources run only while the target is still missed. With 50 current, a target of 100
      // and 60 moved by the hub, custody and peers are both skipped.
      if (options.protected_storage != nullptr && add(current, moved) < target.bytes) {
        try {
          moved = add(moved, integer(catalog_ops::catalog_protected_storage_offload(
                                         catalog, id, options.protected_storage->protect),
                                     "removed_bytes"));
        } catch (const VelloxError&) {
          errors.push_back(error_entry("protected-storage", id));
          // A custody failure ends the run only when the hub moved nothing and no peer source is
          // left for this family. Otherwise the noted error is enough and the work goes on.
          if (moved == 0 && !peers) throw;
        }
      }
      if (peers && add(current, moved) < target.bytes) {
        const K2kStorage& k2k = *options.k2k_storage;
        try {
          moved = add(moved, integer(catalog_ops::catalog_k2k_offload(catalog, id, k2k.authorize,
                                                                      k2k.commit, k2k.abort),
                                     "removed_bytes"));
        } catch (const VelloxError&) {
          errors.push_back(error_entry("k2k", id));
        }
      }
      // A family that moved nothing leaves no operation and no progress call; its failures remain
      // in `errors`.
      if (moved == 0) continue;
      current = add(current, moved);
      // Capped, because whole families can pass the target: 40 of 50 done plus 70 moved reports
      // 50, not 110.
      completed = std::min(total, add(completed, moved));
      operations.push_back(Json(JsonObject{
          {"action", Json("offload")}, {"family_id", Json(id)}, {"bytes", Json(moved)}}));
      if (options.progress) options.progress(completed, total);
    }
  } else if (target.bytes < current || any_pending) {
    std::vector<Json> candidates;
    for (const Json& family : families) {
      if (integer(family, "offloaded_bytes") > 0 || pending(family)) candidates.push_back(family);
    }
    // The largest families come back first, so those with only pending bytes and nothing offloaded
    // sort last.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Json& a, const Json& b) {
      const std::int64_t left = integer(a, "offloaded_bytes"),
                         right = integer(b, "offloaded_bytes");
      if (left != right) return left > right;
      return a.find("family_id")->as_string() < b.find("family_id")->as_string();
    });
    for (const Json& family : candidates) {
      // This must skip and not stop: once the target is met, a family further down may still have
      // pending references to settle.
      if (current <= target.bytes && !pending(family)) continue;
      if (options.cancel) options.cancel();
      const std::string& id = family.find("family_id")->as_string();
      const Json& sources = *family.find("sources");
      const std::int64_t peer_bytes = integer(sources, "k2k_bytes");
      const std::int64_t custody_bytes = integer(sources, "protected_storage_bytes");
      const std::int64_t hub_bytes = integer(sources, "huggingface_bytes");
      std::int64_t moved = 0;
      if (custody_bytes > 0) {
        if (options.protected_storage == nullptr) {
          throw VelloxError("Rerorizor Avirire restore is unavailable");
        }
        // The last argument is true only when custody is the family's sole source. Otherwise
        // custody is called a second time below, after the other sources have run.
        moved = add(moved, integer(catalog_ops::catalog_protected_storage_restore(
                                       catalog, id, options.protected_storage->restore,
                                       options.protected_storage->release,
                                       hub_bytes == 0 && peer_bytes == 0),
                                   "restored_bytes"));
      }
      if (hub_bytes > 0) {
        moved = add(moved, integer(catalog_ops::catalog_huggingface_restore(
                                       catalog, id, options.archive_provider, peer_bytes == 0),
                                   "restored_bytes"));
      }
      if (peer_bytes > 0) {
        // A throw here can follow a custody or hub restore of the same family that has no
        // operation entry yet. `apply_smart_offload_target` still reports it, because it compares
        // object states.
        if (options.k2k_storage == nullptr) throw VelloxError("K2K restore is unavailable");
        moved =
            add(moved,
                integer(catalog_ops::catalog_k2k_restore(catalog, id, options.k2k_storage->restore,
                                                         options.k2k_storage->commit_restore),
                        "restored_bytes"));
      }
      // The closing custody pass for families with several sources, now with the last argument
      // true. It must follow the hub and peer restores, and its returned bytes are not added to
      // `moved`.
      if (custody_bytes > 0 && (hub_bytes > 0 || peer_bytes > 0)) {
        catalog_ops::catalog_protected_storage_restore(catalog, id,
                                                       options.protected_storage->restore,
                                                       options.protected_storage->release, true);
      }
      // Held at zero, since `moved` is what the restores report and may exceed this running
      // estimate.
      current = std::max<std::int64_t>(0, current - moved);
      completed = std::min(total, add(completed, moved));
      operations.push_back(Json(JsonObject{
          {"action", Json("restore")}, {"family_id", Json(id)}, {"bytes", Json(moved)}}));
      if (options.progress) options.progress(completed, total);
    }
  }

  // `current` was only a running sum of reported bytes. Success is judged by a fresh snapshot, in
  // the direction set at the start: offloading may end above the target and restoring below it, as
  // families are not split.
  const Json closing = smart_offload_snapshot(catalog, family_ids, snapshot_options);
  const std::int64_t actual = integer(closing, "current_offloaded_bytes");
  const bool reached =
      target.bytes > opening_current ? actual >= target.bytes : actual <= target.bytes;
  if (!reached) {
    throw VelloxError(
        "Smart Offload could not reach the verified target; confirmed progress is retained");
  }
  return Json(JsonObject{{"format", Json("vellox-smart-offload-apply-result")},
                         {"version", Json(1)},
                         {"requested_target_bytes", target.requested},
                         {"actual_offloaded_bytes", Json(actual)},
                         {"maximum_offloaded_bytes", *closing.find("maximum_offloaded_bytes")},
                         {"family_granularity", Json(true)},
                         {"operations", Json(std::move(operations))},
                         {"local_intact_on_failure", Json(true)}});
}

// Rethrows to learn the type, since an exception_ptr cannot be inspected directly. The answer
// decides whether a failure that changed nothing is wrapped or reaches the caller as it was
// thrown.
bool wrapped_kind(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const VelloxError&) {
    return true;
  } catch (const std::system_error&) {
    return true;
  } catch (const std::invalid_argument&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Wraps `apply_target` with object states taken before and after, so the result tells what was
// committed even when the work stops halfway. On failure the same result travels inside the
// exception.
Json apply_smart_offload_target(const fs::path& catalog, const std::vector<std::string>& family_ids,
                                const Json& target_bytes, const ApplyOptions& options) {
  if (!target_bytes.is_integer()) throw VelloxError("Smart Offload target is invalid");
  Target target;
  if (const std::optional<std::int64_t> bytes = target_bytes.to_int64()) {
    if (*bytes < 0) throw VelloxError("Smart Offload target is invalid");
    target.bytes = *bytes;
  } else if (target_bytes.to_uint64()) {
    target.bytes = INT64_MAX;
    target.beyond = true;
  } else {
    throw VelloxError("Smart Offload target is invalid");
  }
  target.requested = target_bytes;
  const std::vector<std::string> ids = distinct_sorted(family_ids);
  Json initial;
  if (options.initial_objects) {
    // Called only for its checks: it throws if the objects differ from those the caller recorded
    // earlier. The earlier state stays the baseline, so changes made since then are reported as
    // committed too.
    detail::object_operations(*options.initial_objects,
                              catalog_ops::catalog_offload_object_states(catalog, ids));
    initial = *options.initial_objects;
  } else {
    initial = catalog_ops::catalog_offload_object_states(catalog, ids);
  }
  // Saved before anything moves, so a stopped process leaves the baseline that a later call can
  // pass as `initial_objects`.
  if (options.checkpoint) {
    options.checkpoint(Json(JsonObject{{"initial_objects", initial}, {"result", Json(nullptr)}}));
  }
  JsonArray errors;
  std::exception_ptr failure;
  Json result;
  try {
    result = apply_target(catalog, ids, target, options, errors);
  } catch (...) {
    // Kept rather than passed on at once, because the states must still be read and the result
    // saved.
    failure = std::current_exception();
  }
  const Json current = catalog_ops::catalog_offload_object_states(catalog, ids);
  Json committed = detail::object_operations(initial, current);
  const std::int64_t actual = offloaded_bytes(current);
  const std::int64_t starting = offloaded_bytes(initial);
  // The direction comes from the baseline, which may be older than this call. Starting at 40, a
  // target of 100 is reached at 110; a target of 20 is reached at 10.
  const bool reached = target.bytes >= starting ? actual >= target.bytes : actual <= target.bytes;
  if (!failure && !reached) {
    failure =
        std::make_exception_ptr(VelloxError("Smart Offload target still has retained payloads"));
  }
  // Null means `apply_target` threw. This result has no "maximum_offloaded_bytes", as no closing
  // snapshot exists.
  if (result.is_null()) {
    result = Json(JsonObject{{"format", Json("vellox-smart-offload-apply-result")},
                             {"version", Json(1)},
                             {"requested_target_bytes", target.requested},
                             {"operations", Json(JsonArray{})},
                             {"family_granularity", Json(true)}});
  }
  // Must be computed before `committed` is moved into the result below.
  const bool changed = !committed.as_array().empty();
  if (failure)
    errors.push_back(
        Json(JsonObject{{"stage", Json("apply")}, {"code", Json("operation_incomplete")}}));
  result["committed_operations"] = std::move(committed);
  result["errors"] = Json(std::move(errors));
  // Replaces the snapshot's figure with the one measured from the object states.
  result["actual_offloaded_bytes"] = Json(actual);
  result["target_reached"] = Json(reached);
  // A failure is "partial" when any object changed and "failed" when none did.
  // "local_intact_on_failure" likewise overwrites the fixed true set by `apply_target`.
  result["status"] = Json(!failure ? "completed" : changed ? "partial" : "failed");
  result["local_intact_on_failure"] = Json(!changed);
  // Runs before any throw, so a failed outcome is recorded as well.
  if (options.checkpoint) {
    options.checkpoint(Json(JsonObject{{"initial_objects", initial}, {"result", result}}));
  }
  if (!failure) return result;
  // With nothing changed there is no progress to report, so foreign exceptions, such as one thrown
  // by `cancel` outside the three known kinds, keep their type.
  if (!changed && !wrapped_kind(failure)) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    // Must run inside the handler: the exception being handled becomes the nested cause, while the
    // new one carries the result.
    std::throw_with_nested(SmartOffloadIncompleteError(result));
  }
}

}  // namespace vellox::smart_offload_coordinator
