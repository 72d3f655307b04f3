/*
 * Describes a model by its content, as a JSON document with the SHA-256 of each member file, the
 * GGUF facts and the dialogue profile. Capturing hashes the members one by one between two
 * revalidations of the registration, then runs the result through the same validation that outside
 * documents get. Verification compares the declared size with the approved one before it captures,
 * and the artifact id after. That id is the digest of the files, gguf and dialogue parts alone, so
 * it does not depend on the capsule id.
 */
#include "vellox/inference/model_artifact.hpp"

#include <sys/stat.h>

#include <array>
#include <limits>
#include <system_error>
#include <tuple>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::inference::model_artifact {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
namespace checks = contracts::detail;

namespace {

constexpr std::int64_t MAX_BYTES = std::numeric_limits<std::int64_t>::max();

using FileIdentity = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t,
                                std::int64_t, std::int64_t>;

// Device and inode reveal a replaced file; size and the two times reveal one edited in place.
// Access time is left out, so reading the file does not alter its identity.
FileIdentity stat_identity(const base::FileStatus& status) {
  return {status.device, status.inode,           status.mode,
          status.size,   status.modification_ns, status.status_change_ns};
}

// True only when resolving the path changes nothing, so a link in a parent folder counts as well
// as one at the end. A failed resolution throws, and `hash_member` turns that into its own error.
bool is_own_resolution(const fs::path& path) {
  std::error_code error;
  const fs::path resolved = base::real_path_strict(path, error);
  if (error) throw std::system_error(error);
  return resolved == path;
}

// Has to hold the same three members as `portable` in `capture_model_artifact`; otherwise a
// freshly captured document would fail its own identity check.
Json portable_part(const Json& document) {
  return JsonObject{{"files", document.at("files")},
                    {"gguf", document.at("gguf")},
                    {"dialogue", document.at("dialogue")}};
}

std::string artifact_digest(const Json& portable) {
  return format::sha256_bytes(format::canonical_json(portable));
}

}  // namespace

namespace detail {

Json hash_member(const fs::path& path, std::int64_t expected_bytes) {
  checks::integer(Json(expected_bytes), "model artifact member bytes",
                  {.minimum = 1, .maximum = MAX_BYTES});
  // The check above has refused values below 1, so no negative size can wrap to a huge unsigned
  // one.
  const auto expected = static_cast<std::uint64_t>(expected_bytes);
  try {
    if (!path.is_absolute() || !is_own_resolution(path)) {
      throw ModelArtifactReadError("model artifact member is not a direct file");
    }
    // Does not follow a final link, so a link is seen as itself and refused as not regular.
    const std::optional<base::FileStatus> named = base::lstat_path(path);
    // A missing file becomes a system error, so it leaves through the handler below like any other
    // failed file operation.
    if (!named) throw std::system_error(ENOENT, std::generic_category());
    if (!named->is_regular() || named->size != expected) {
      throw ModelArtifactReadError("model artifact member size or type changed");
    }
    // Non-blocking, no final link: a pipe or a link put in place cannot stall or redirect it.
    const base::ReadableFile file = base::open_read_only(path, base::Links::Refuse);
    const base::FileStatus& before = file.status;
    // Ties the opened descriptor to the file examined by name just before; a file swapped in
    // between shows up here.
    if (stat_identity(before) != stat_identity(*named)) {
      throw ModelArtifactReadError("model artifact member changed before hashing");
    }
    base::Sha256 hash;
    std::vector<std::uint8_t> block;
    std::uint64_t consumed = 0;
    // Runs once more when all declared bytes are in, to look for the end. For a 10-byte file and a
    // block of at least 11, it asks for 11, gets 10, then asks for 1 and gets 0.
    while (consumed <= expected) {
      // At most one byte past the declared size: a longer file shows itself by that byte.
      const std::uint64_t want = std::min<std::uint64_t>(HASH_BLOCK_BYTES, expected - consumed + 1);
      block.resize(want);
      const std::size_t got = base::read_some(file.fd.get(), block);
      // `want` is at least 1, so 0 means end of file. A file that ends early leaves `consumed`
      // below `expected` and is refused after the loop.
      if (got == 0) break;
      consumed += got;
      if (consumed > expected) {
        throw ModelArtifactReadError("model artifact member grew while hashing");
      }
      hash.update(std::span(block).first(got));
    }
    // The descriptor shows changes to the file that was read, and the path shows whether its name
    // still leads to that file. Both must match the status taken at opening before the digest is
    // given out.
    const base::FileStatus after = base::stat_fd(file.fd.get());
    const std::optional<base::FileStatus> again = base::lstat_path(path);
    if (consumed != expected || stat_identity(before) != stat_identity(after) || !again ||
        stat_identity(before) != stat_identity(*again) || !is_own_resolution(path)) {
      throw ModelArtifactReadError("model artifact member changed while hashing");
    }
    return JsonObject{{"bytes", expected_bytes}, {"sha256", hash.finish_hex()}};
  } catch (const std::system_error&) {
    std::throw_with_nested(ModelArtifactReadError("model artifact member cannot be hashed"));
  }
}

}  // namespace detail

Json capture_model_artifact(const capsules::RegisteredTextCapsule& registration) {
  const auto& members = registration.capsule.files;
  if (members.empty() || members.size() > MAX_ARTIFACT_FILES) {
    throw contracts::InferenceContractError("model artifact files must be bounded");
  }
  Json capsule;
  base::JsonArray files;
  try {
    // Revalidated before and after hashing, so a registration that changes in between yields no
    // document.
    registration.revalidate();
    capsule = registration.capsule.to_dict();
    for (std::size_t i = 0; i < members.size(); ++i) {
      // `private_files` has to run parallel to the capsule's files: entry i is hashed against the
      // size declared for member i.
      Json hashed = detail::hash_member(registration.private_files.at(i), members[i].bytes);
      files.push_back(JsonObject{
          {"ordinal", i}, {"bytes", hashed.at("bytes")}, {"sha256", hashed.at("sha256")}});
    }
    registration.revalidate();
  } catch (const capsules::CapsuleChangedError&) {
    std::throw_with_nested(ModelArtifactReadError("model artifact registration changed"));
  }
  // An empty list means there is nothing to compare with. Otherwise it needs one digest for each
  // file, in the same order.
  if (!registration.expected_sha256.empty()) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].at("sha256").as_string() != registration.expected_sha256.at(i)) {
        throw ModelArtifactReadError("model artifact differs from its Common origin manifest");
      }
    }
  }
  const Json dialogue =
      JsonObject{{"profile", capsule.at("dialogue_profile")},
                 {"template_sha256", registration.dialogue_template_sha256
                                         ? Json(*registration.dialogue_template_sha256)
                                         : Json()}};
  // Takes a copy of `files`, because the document below moves the original away.
  const Json portable =
      JsonObject{{"files", Json(files)}, {"gguf", capsule.at("gguf")}, {"dialogue", dialogue}};
  Json document = JsonObject{{"format", MODEL_ARTIFACT_FORMAT},
                             {"version", CONTRACT_VERSION},
                             {"artifact_id", artifact_digest(portable)},
                             {"capsule_id", capsule.at("capsule_id")},
                             {"identity_strength", "content_sha256"},
                             {"files", Json(std::move(files))},
                             {"gguf", capsule.at("gguf")},
                             {"dialogue", dialogue}};
  validate_model_artifact(document);
  return document;
}

const Json& validate_model_artifact(const Json& payload) {
  using contracts::InferenceContractError;
  const auto& document = checks::object(payload, "ModelArtifact v1");
  checks::exact_keys(document, "ModelArtifact v1",
                     {"format", "version", "artifact_id", "capsule_id", "identity_strength",
                      "files", "gguf", "dialogue"});
  // The exact key check above guarantees that each `find` here succeeds, so the pointers can be
  // dereferenced.
  const Json& format = *document.find("format");
  const Json& version = *document.find("version");
  const Json& strength = *document.find("identity_strength");
  if (!format.is_string() || format.as_string_view() != MODEL_ARTIFACT_FORMAT ||
      !version.is_integer() || version.to_int64() != CONTRACT_VERSION || !strength.is_string() ||
      strength.as_string_view() != "content_sha256") {
    throw InferenceContractError("unsupported ModelArtifact format or version");
  }
  checks::sha256(*document.find("artifact_id"), "artifact_id");
  checks::sha256(*document.find("capsule_id"), "artifact capsule_id");
  const Json& files = *document.find("files");
  if (!files.is_array() || files.as_array().empty() ||
      files.as_array().size() > MAX_ARTIFACT_FILES) {
    throw InferenceContractError("model artifact files must be bounded");
  }
  for (std::size_t i = 0; i < files.as_array().size(); ++i) {
    const auto& entry = checks::object(files.as_array()[i], "model artifact member");
    checks::exact_keys(entry, "model artifact member", {"bytes", "ordinal", "sha256"});
    const std::int64_t ordinal = checks::integer(*entry.find("ordinal"), "artifact member ordinal",
                                                 {.minimum = 0, .maximum = 63});
    // Each ordinal must equal its position: ordinals 0 and 2 fail at the second entry. File order
    // is thus part of the identity.
    if (ordinal != static_cast<std::int64_t>(i)) {
      throw InferenceContractError("model artifact ordinals are not contiguous");
    }
    checks::integer(*entry.find("bytes"), "artifact member bytes",
                    {.minimum = 1, .maximum = MAX_BYTES});
    checks::sha256(*entry.find("sha256"), "artifact member sha256");
  }
  const auto& gguf = checks::object(*document.find("gguf"), "model artifact gguf");
  checks::exact_keys(gguf, "model artifact gguf",
                     {"architecture", "quantization", "training_context", "tensor_schema_sha256"});
  checks::bounded_string(*gguf.find("architecture"), "artifact architecture",
                         {.maximum_bytes = 128});
  checks::bounded_string(*gguf.find("quantization"), "artifact quantization",
                         {.maximum_bytes = 128});
  checks::integer(*gguf.find("training_context"), "artifact training_context",
                  {.minimum = 1, .maximum = MAX_BYTES});
  checks::sha256(*gguf.find("tensor_schema_sha256"), "artifact tensor_schema_sha256");
  const auto& dialogue = checks::object(*document.find("dialogue"), "model artifact dialogue");
  checks::exact_keys(dialogue, "model artifact dialogue", {"profile", "template_sha256"});
  checks::bounded_string(*dialogue.find("profile"), "artifact dialogue profile",
                         {.maximum_bytes = 128});
  checks::sha256(*dialogue.find("template_sha256"), "artifact dialogue template_sha256");
  // Comes last because it relies on the members checked above. It shows that the document agrees
  // with itself, not that the files on disk still match.
  if (artifact_digest(portable_part(payload)) != document.find("artifact_id")->as_string()) {
    throw InferenceContractError("model artifact identity does not match content");
  }
  // Hands back the argument itself, so the reference lives no longer than the caller's payload.
  return payload;
}

Json verify_model_artifact(const capsules::RegisteredTextCapsule& registration,
                           const std::string& approved_artifact_sha256,
                           std::int64_t approved_artifact_bytes) {
  checks::sha256(Json(approved_artifact_sha256), "approved model artifact");
  checks::integer(Json(approved_artifact_bytes), "approved artifact bytes",
                  {.minimum = 1, .maximum = MAX_BYTES});
  std::int64_t declared = 0;
  // Adds up declared sizes only, so a wrong total is refused before any file is read. Capturing
  // then holds each file to its declared size.
  for (const auto& file : registration.capsule.files) declared += file.bytes;
  if (declared != approved_artifact_bytes) {
    throw ModelArtifactReadError("model artifact size does not match the approved catalog");
  }
  Json document = capture_model_artifact(registration);
  if (document.at("artifact_id").as_string() != approved_artifact_sha256) {
    throw ModelArtifactReadError("model artifact identity does not match the approved catalog");
  }
  return document;
}

}  // namespace vellox::inference::model_artifact
