// A test-only protected archive kind: a JSON file listing members with their bytes, so that the
// retirement tests control inspection, verification and restore exactly and cheaply.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/protected_archives.hpp"

namespace vellox::testing {

// Keeps a whole archive in one readable JSON document, with each member's bytes beside their
// SHA-256. write_vault computes the digests, verification recomputes them from the stored content,
// and restore writes one member's content to the destination. The callbacks read the file anew on
// each call, so editing the vault between calls changes what the next one sees.
inline constexpr const char* VAULT_SUFFIX = ".testvault";

// Only what a test chooses is given here; write_vault derives the digest and size from the
// content. Restore takes its path from the caller and does not use `filename`.
struct VaultMember {
  std::string label;
  std::string filename;
  std::string content;
};

// A recovery summary whose first journal that could not be settled is raised with its message,
// for tests that tell each journal's refusal by message; the summary itself otherwise.
inline base::Json raise_first_failure(base::Json summary) {
  // An absent list and an empty one both count as no failure. With several failures only the first
  // is raised and the others are dropped.
  if (const base::Json* failed = summary.find("failed"); failed != nullptr && failed->size() > 0) {
    throw std::runtime_error(failed->at(std::size_t{0}).at("error").as_string());
  }
  return summary;
}

inline std::string sha256_text(const std::string& text) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A vault written here verifies, because each digest comes from the content stored with it. A test
// that needs a broken member must alter the document afterwards.
inline void write_vault(const std::filesystem::path& path,
                        const std::vector<VaultMember>& members) {
  base::Json list = base::Json::array();
  for (const VaultMember& m : members) {
    base::Json member = base::Json::object();
    member["label"] = m.label;
    member["filename"] = m.filename;
    member["sha256"] = sha256_text(m.content);
    member["size"] = static_cast<std::uint64_t>(m.content.size());
    member["content"] = m.content;
    list.as_array().push_back(std::move(member));
  }
  base::Json document = base::Json::object();
  document["members"] = std::move(list);
  base::testing::write_file(path, base::write_json(document));
}

inline base::Json read_vault(const std::filesystem::path& path) {
  return base::parse_json(base::testing::read_file(path));
}

// The vault kind; `restore_content` replaces what a restore writes (a faulty restorer).
inline protected_archives::ArchiveKind vault_kind(std::string restore_content = {}) {
  return {
      .name = "vault",
      .suffix = VAULT_SUFFIX,
      .inspect = [](const std::filesystem::path& archive) { return read_vault(archive); },
      .verify =
          [](const std::filesystem::path& archive) {
            const base::Json vault = read_vault(archive);
            // A mismatch throws instead of answering "valid" false, unlike the folder kind. One
            // bad member fails the whole vault, and a vault without members verifies.
            for (const base::Json& member : vault.at("members").as_array()) {
              if (sha256_text(member.at("content").as_string()) !=
                  member.at("sha256").as_string()) {
                throw errors::IntegrityError("vault member does not rebuild");
              }
            }
            base::Json result = base::Json::object();
            result["valid"] = true;
            return result;
          },
      .restore =
          [restore_content](const std::filesystem::path& archive, const std::string& label,
                            const std::filesystem::path& destination, const std::filesystem::path&,
                            const protected_archives::RestoreOptions&) {
            const base::Json vault = read_vault(archive);
            for (const base::Json& member : vault.at("members").as_array()) {
              if (member.at("label").as_string() != label) continue;
              // An empty replacement selects the member's own bytes. A replacement touches only
              // what is restored: the vault file is unchanged, so verification still succeeds and
              // the fault shows only in the restored file.
              const std::string content =
                  restore_content.empty() ? member.at("content").as_string() : restore_content;
              // Overwriting is turned off so that a restore does not replace a file already at the
              // destination.
              base::atomic_write_file(
                  destination,
                  base::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()),
                                 content.size()),
                  {.overwrite = false});
              return base::Json::object();
            }
            // Reached only when no label matched, before anything has been written.
            throw errors::VelloxError("vault has no member");
          },
  };
}

inline protected_archives::ArchiveKinds vault_kinds(std::string restore_content = {}) {
  protected_archives::ArchiveKinds kinds;
  kinds.add(vault_kind(std::move(restore_content)));
  return kinds;
}

}  // namespace vellox::testing
