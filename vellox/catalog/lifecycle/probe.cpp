// One request of a peer answered with a flag per artifact and per object: set when the catalog
// holds it (an artifact verified in full before it is reported). Read-only.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"

namespace vellox::lifecycle {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using errors::VelloxError;

// Counted in characters, not bytes, so a valid name can take more than 256 bytes.
constexpr std::size_t MAX_PROBE_NAME = 256;

// Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. For "é",
// stored as C3 A9, C3 & C0 is C0 and counts, while A9 & C0 is 80 and does not, which makes one
// character. The validity check has to come first, since the count means nothing for malformed
// text.
bool is_valid_name(const Json& name) {
  if (!name.is_string()) return false;
  const std::string_view text = name.as_string_view();
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  if (!base::is_valid_utf8(text)) return false;
  std::size_t characters = 0;
  for (const char byte : text) {
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++characters;
  }
  return characters <= MAX_PROBE_NAME;
}

// With exactly two members and both keys found, there is no room for an unknown key.
bool is_valid_artifact_entry(const Json& entry) {
  if (!entry.is_object() || entry.size() != 2) return false;
  const Json* id = entry.find("id");
  const Json* name = entry.find("name");
  return id != nullptr && name != nullptr && format::is_digest(*id) && is_valid_name(*name);
}

}  // namespace

namespace detail {

// Flag i lands in byte i / 8 at bit i % 8, lowest bit first. Ten flags with 0, 3 and 9 set need
// (10 + 7) / 8 = 2 bytes: the first is 1 + 8 = 0x09, the second 0x02. Unused high bits of the last
// byte stay zero, and an empty list encodes no bytes at all.
std::string presence_bitmap(const std::vector<bool>& values) {
  base::Bytes bytes((values.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i]) bytes[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return base::base64_encode(bytes);
}

}  // namespace detail

// Flags come back in the order of the request's entries. A name conflict or an unsound object
// throws, so the peer gets no partial answer.
Json catalog_probe(const fs::path& catalog, const Json& request) {
  // The request is judged whole before the catalog is touched.
  const Json* protocol = request.is_object() ? request.find("protocol") : nullptr;
  if (protocol == nullptr || !protocol->is_number() || protocol->is_big_integer() ||
      protocol->number_as_double() != static_cast<double>(PROBE_PROTOCOL)) {
    throw VelloxError("presence probe request has an invalid protocol");
  }
  const Json* artifacts_value = request.find("artifacts");
  const Json* objects_value = request.find("objects");
  if (artifacts_value == nullptr || !artifacts_value->is_array() || objects_value == nullptr ||
      !objects_value->is_array()) {
    throw VelloxError("presence probe request is malformed");
  }
  const base::JsonArray& artifacts = artifacts_value->as_array();
  const base::JsonArray& objects = objects_value->as_array();
  // The limit covers both lists together and is checked before the loops below, which bounds their
  // work.
  if (artifacts.size() + objects.size() > static_cast<std::size_t>(PROBE_MAX_ENTRIES)) {
    throw VelloxError("presence probe request exceeds its entry limit");
  }
  for (const Json& entry : artifacts) {
    if (!is_valid_artifact_entry(entry)) {
      throw VelloxError("presence probe request contains invalid entries");
    }
  }
  for (const Json& digest : objects) {
    if (!format::is_digest(digest)) {
      throw VelloxError("presence probe request contains invalid entries");
    }
  }
  {
    // The sets hold views into the request's own strings, which outlive them. Artifacts and
    // objects are checked separately, so a digest may appear once in each list.
    std::unordered_set<std::string_view> seen_artifacts;
    seen_artifacts.reserve(artifacts.size());
    for (const Json& entry : artifacts) {
      if (!seen_artifacts.insert(entry.at("id").as_string_view()).second) {
        throw VelloxError("presence probe request contains duplicate entries");
      }
    }
    std::unordered_set<std::string_view> seen_objects;
    seen_objects.reserve(objects.size());
    for (const Json& digest : objects) {
      if (!seen_objects.insert(digest.as_string_view()).second) {
        throw VelloxError("presence probe request contains duplicate entries");
      }
    }
  }

  const fs::path root = catalog::catalog_root(catalog);
  const catalog::Records records = catalog::detail::records(root);
  // In ascending id order, so that of several records sharing a name the greatest id stands.
  std::unordered_map<std::string_view, const Json*> by_name;
  // Keys and values point into the records, which therefore must stay alive and unchanged while
  // this map is used.
  by_name.reserve(records.size());
  for (const auto& member : records) {
    if (const Json* name = member.value.find("name"); name != nullptr && name->is_string()) {
      by_name[name->as_string_view()] = &member.value;
    }
  }

  std::vector<bool> artifact_flags;
  artifact_flags.reserve(artifacts.size());
  for (const Json& entry : artifacts) {
    const std::string_view id = entry.at("id").as_string_view();
    const Json& name = entry.at("name");
    const Json* by_id = records.find(id);
    // A held artifact must carry exactly the requested name. A stored record without a name counts
    // as a difference too.
    if (by_id != nullptr) {
      const Json* stored_name = by_id->find("name");
      if (stored_name == nullptr || *stored_name != name) {
        throw VelloxError("artifact " + std::string(id) + " has a different destination name");
      }
    }
    // The name must not belong to another id, whether or not the requested artifact is already
    // held. Otherwise a later transfer would bring a second artifact under the same name.
    const auto named = by_name.find(name.as_string_view());
    if (named != by_name.end() && named->second->at("id").as_string_view() != id) {
      throw VelloxError("destination artifact name already exists: " +
                        base::quoted(name.as_string_view()));
    }
    artifact_flags.push_back(by_id != nullptr);
  }

  std::vector<bool> object_flags;
  object_flags.reserve(objects.size());
  for (const Json& digest : objects) {
    const std::string_view id = digest.as_string_view();
    std::error_code error;
    // With an error code given, a failed status does not throw. A folder whose status cannot be
    // read counts as absent.
    const bool present = fs::exists(fs::status(catalog::detail::object_dir(root, id), error));
    // A present object must be sound: its metadata (and, when offloaded, its receipt) is read.
    if (present) catalog::detail::object_metadata(root, id);
    object_flags.push_back(present);
  }

  std::uint64_t verified = 0;
  // Full verification comes last, so a request refused by the checks above never pays for it. The
  // final count equals the number of set artifact flags.
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    if (!artifact_flags[i]) continue;
    catalog::catalog_verify(root, artifacts[i].at("id").as_string());
    ++verified;
  }

  // The request id hashes the canonical form of the request, tying the answer to its content. The
  // two counts tell a reader where the flags end, since the bitmaps are rounded up to whole bytes:
  // 2 bytes may stand for 9 to 16 flags.
  return JsonObject{{"catalog", root.string()},
                    {"protocol", PROBE_PROTOCOL},
                    {"request_id", format::sha256_bytes(format::canonical_json(request))},
                    {"artifact_count", static_cast<std::uint64_t>(artifacts.size())},
                    {"object_count", static_cast<std::uint64_t>(objects.size())},
                    {"artifact_presence", detail::presence_bitmap(artifact_flags)},
                    {"object_presence", detail::presence_bitmap(object_flags)},
                    {"verified_artifacts", verified}};
}

}  // namespace vellox::lifecycle
