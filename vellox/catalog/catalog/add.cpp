// Adding an archive to the catalog, with the adapter relationship it declares.
#include <chrono>
#include <cmath>

#include "base/json_file.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/restore/runtime_codecs.hpp"
#include "vellox/restore/runtime_delta.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::catalog {

using base::Json;
using base::JsonObject;
using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

namespace {

// True when a number of the document is NaN or infinite (written out of range, for instance).
bool holds_nonfinite(const Json& document) {
  // The walk keeps its own stack of pointers instead of recursing, so deep nesting uses heap
  // rather than call stack. The pointers stay valid because the document is only read while they
  // are held.
  std::vector<const Json*> stack{&document};
  while (!stack.empty()) {
    const Json* value = stack.back();
    stack.pop_back();
    if (value->is_float() && !std::isfinite(value->as_float())) return true;
    if (value->is_array()) {
      for (const Json& item : value->as_array()) stack.push_back(&item);
    } else if (value->is_object()) {
      for (const auto& member : value->as_object()) stack.push_back(&member.value);
    }
  }
  return false;
}

}  // namespace

namespace detail {

// Proves the copied payload of chunk `digest`: it decodes (on its base, taken from the archive and
// proven there) to bytes with that digest.
void check_copied_chunk(const fs::path& copied, const std::string& digest, const Json& metadata,
                        const base::ZipReader& archive, const Json& chunks,
                        runtime_restore::RuntimeChunkCache& bases, std::string_view during) {
  // A short read, a failed decode and a wrong digest are all reported through this one error, so
  // the caller sees the same message with the stage given by `during`.
  const auto changed = [&] {
    return IntegrityError("archive payload for chunk " + digest + " changed during " +
                          std::string(during));
  };
  // The member must be present, since the result of find is dereferenced directly. A value that
  // does not fit a signed 64-bit integer becomes -1.
  const std::int64_t raw_size = metadata.find("raw_size")->to_int64().value_or(-1);
  base::ReadableFile file = base::open_regular_file(copied, base::Links::Refuse);
  // The buffer takes its length from the file that was opened, and the read must fill it exactly.
  // A file that shrinks in between is reported as changed.
  base::Bytes payload(file.status.size);
  if (!base::read_exact_at(file.fd.get(), payload, 0)) throw changed();
  base::Bytes decoded;
  try {
    // A delta chunk takes two steps: its payload is first decoded with `delta_codec` into the
    // delta bytes, then the transform applies those to the base chunk. Both kinds of chunk are
    // decoded against the same raw_size.
    if (base::text_member_or(metadata, "codec") == "delta") {
      const runtime_restore::ChunkBytes base_bytes =
          bases.get(archive, base::text_member_or(metadata, "base"), chunks);
      const base::Bytes delta = runtime_codecs::decode_payload(
          base::text_member_or(metadata, "delta_codec"), std::move(payload), raw_size);
      decoded = runtime_delta::decode_delta(base::text_member_or(metadata, "delta_transform"),
                                            delta, *base_bytes);
    } else {
      decoded = runtime_codecs::decode_payload(base::text_member_or(metadata, "codec"),
                                               std::move(payload), raw_size);
    }
  } catch (const IntegrityError&) {
    // The decoder's own error stays attached as the nested cause. Only IntegrityError is
    // translated; other exceptions leave unchanged.
    std::throw_with_nested(changed());
  }
  // The digest covers the decoded bytes, not the stored ones, so this holds for a plain codec and
  // for a delta alike.
  if (base::sha256_hex(decoded) != digest) throw changed();
}

}  // namespace detail

namespace detail {

// Rebuilds the text of the single adapter_config.json from its chunks, parses it and copies a few
// members out. An empty object comes back when the manifest is no adapter, or when the
// configuration is absent, ambiguous, too large or not usable JSON. Only a repeated key is raised
// as a format error. The result goes into the artifact id, so a member added here changes the ids
// of adapters that carry it.
Json adapter_relationship(const base::ZipReader& archive, const Json& manifest) {
  Json result = Json::object();
  if (base::text_member_or(manifest, "kind") != "adapter") return result;
  const Json* candidate = nullptr;
  std::size_t found = 0;
  for (const Json& entry : manifest.find("entries")->as_array()) {
    if (base::text_member_or(entry, "type") != "file") continue;
    const std::string path(base::text_member_or(entry, "path"));
    // For "lora/Adapter_Config.json" the slash is at 4 and the name starts at 5; without a slash
    // it starts at 0. Case is folded before comparing.
    const std::size_t slash = path.rfind('/');
    if (base::ascii_lower(path.substr(slash == std::string::npos ? 0 : slash + 1)) ==
        "adapter_config.json") {
      candidate = &entry;
      ++found;
    }
  }
  // With two configurations in different folders there is no rule to prefer one, so neither is
  // used.
  if (found != 1) return result;
  const Json* size = candidate->find("size");
  // The declared size is checked before any chunk is fetched. Exactly MAX_ADAPTER_CONFIG bytes is
  // still accepted.
  if (size == nullptr || !size->to_uint64() || *size->to_uint64() > MAX_ADAPTER_CONFIG) {
    return result;
  }
  runtime_restore::RuntimeChunkCache cache;
  const Json& chunks = *manifest.find("chunks");
  std::string text;
  if (const Json* list = candidate->find("chunks"); list != nullptr && list->is_array()) {
    for (const Json& digest : list->as_array()) {
      const runtime_restore::ChunkBytes bytes = cache.get(archive, digest.as_string(), chunks);
      text.append(bytes->begin(), bytes->end());
    }
  }
  Json config;
  try {
    base::JsonReadOptions options;
    // The cap lies one byte above the text in hand, so length is not what makes the parse fail.
    options.max_bytes = text.size() + 1;
    config = base::parse_json(text, options);
  } catch (const base::JsonParseError& error) {
    if (error.reason() == base::JsonParseError::Reason::DuplicateKey) {
      throw FormatError("catalog JSON repeats key " + base::quoted(error.duplicate_key()));
    }
    return result;
  }
  // NaN and the infinities have no JSON form: such a configuration is not JSON, and no value of
  // it may enter an identity that a reader must recompute.
  if (!config.is_object() || holds_nonfinite(config)) return result;
  if (const Json* declared = config.find("base_model_name_or_path");
      declared != nullptr && declared->is_string() && !declared->as_string().empty()) {
    result["declared_base"] = *declared;
  }
  JsonObject peft;
  // A null or an object under one of these keys is skipped. For example {"r":8,"lora_alpha":null}
  // yields a peft object holding only r.
  for (const char* key : {"peft_type", "task_type", "r", "lora_alpha", "target_modules"}) {
    const Json* value = config.find(key);
    if (value != nullptr &&
        (value->is_string() || value->is_number() || value->is_bool() || value->is_array())) {
      peft.insert_or_assign(key, *value);
    }
  }
  // An empty peft object is left out, because its presence alone would change the artifact id.
  if (!peft.empty()) result["peft"] = Json(std::move(peft));
  return result;
}

}  // namespace detail

// The order matters: relationships and content are settled before the id, which is a digest of
// both, and a name clash is refused before any payload is copied. The record comes last, so an
// earlier failure leaves at most objects that this call gave no record.
Json catalog_add(const fs::path& catalog, const fs::path& archive_path, const AddOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const fs::path root = catalog_root(catalog, {.create = true});
  const std::optional<fs::path> expanded = base::expand_user(archive_path);
  if (!expanded)
    throw std::runtime_error("cannot determine the home folder for " + archive_path.string());
  const fs::path archive_file = base::real_path(*expanded);
  // The archive is opened again below for reading, so this proof does not cover later changes to
  // the file. That is why each copied payload is checked against its digest once more.
  const Json verification = runtime_restore::verify_archive(archive_file);
  const Records records = detail::records(root);

  const base::ZipReader archive(archive_file);
  const Json manifest = format::read_manifest(archive);
  Json relationships = detail::adapter_relationship(archive, manifest);
  if (const Json* huggingface = manifest.find("huggingface")) {
    relationships["recovery"] =
        Json(JsonObject{{"provider", Json("huggingface")}, {"provenance", *huggingface}});
  }
  if (options.codec_relationship) relationships["codec"] = *options.codec_relationship;
  if (options.base_catalog && !options.base) {
    throw VelloxError("base_catalog requires an explicit adapter base");
  }
  if (options.base) {
    // The other catalog is opened without `create`, so a wrong path fails instead of making an
    // empty catalog. When both roots are the same, the records already loaded are reused.
    const fs::path relation_root =
        options.base_catalog ? catalog_root(*options.base_catalog) : root;
    const Records other = relation_root == root ? Records{} : detail::records(relation_root);
    const Records& table = relation_root == root ? records : other;
    const Json& chosen = detail::resolve_selector(relation_root, table, *options.base);
    if (base::text_member_or(*chosen.find("content"), "kind") != "checkpoint") {
      throw VelloxError("an adapter base must be a checkpoint artifact");
    }
    const std::string& chosen_id = chosen.find("id")->as_string();
    // The base is proved with its own chain before its id enters the new artifact's identity.
    catalog_verify(relation_root, chosen_id);
    relationships["base_artifact"] = Json(chosen_id);
  } else if (const Json* declared = relationships.find("declared_base")) {
    // A declared base is only a name, so it becomes a link only when exactly one checkpoint record
    // carries that name. With none or several, declared_base is kept and no base_artifact is set.
    const Json* match = nullptr;
    std::size_t matches = 0;
    for (const auto& member : records) {
      if (*member.value.find("name") == *declared &&
          base::text_member_or(*member.value.find("content"), "kind") == "checkpoint") {
        match = &member.value;
        ++matches;
      }
    }
    if (matches == 1) {
      const std::string& id = match->find("id")->as_string();
      catalog_verify(root, id);
      relationships["base_artifact"] = Json(id);
    }
  }
  // The manifest's chunk table is left out, so the codecs and stored sizes listed there do not
  // enter the id.
  const Json content(JsonObject{{"kind", *manifest.find("kind")},
                                {"profile", *manifest.find("profile")},
                                {"chunk_size", *manifest.find("chunk_size")},
                                {"entries", *manifest.find("entries")}});
  const std::string id = detail::compute_artifact_id(content, relationships);
  // "model.vellox" gives "model", and "a.b.vellox" gives "a.b", since only the last extension is
  // dropped.
  const std::string name =
      options.name && !options.name->empty() ? *options.name : archive_file.stem().string();
  bool name_taken = false;
  // Adding the same artifact again under its own name is allowed. The name is refused only when
  // none of the records holding it has the id computed here.
  bool name_is_ours = false;
  for (const auto& member : records) {
    if (base::text_member_or(member.value, "name") == name) {
      name_taken = true;
      name_is_ours = name_is_ours || member.key == id;
    }
  }
  if (name_taken && !name_is_ours) {
    throw VelloxError("catalog artifact name already exists: " + base::quoted(name));
  }
  const Json record(JsonObject{{"format", Json(std::string(CATALOG_ARTIFACT_FORMAT))},
                               {"version", Json(CATALOG_VERSION)},
                               {"id", Json(id)},
                               {"name", Json(name)},
                               {"content", content},
                               {"relationships", relationships}});
  // Done before the first payload is copied, so a bad name or bad metadata leaves no objects
  // behind.
  detail::validate_record(record);

  std::uint64_t new_objects = 0, reused_objects = 0, stored_bytes_added = 0;
  const Json& chunks = *manifest.find("chunks");
  // Chunks are handled in ascending digest order, whatever their order in the manifest. The
  // pointers refer into `manifest`, which outlives them.
  std::vector<const base::JsonMember*> ordered;
  for (const auto& member : chunks.as_object()) ordered.push_back(&member);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return a->key < b->key; });
  runtime_restore::RuntimeChunkCache bases;
  // Until the record names them, a deleting collection would take the objects for orphans.
  detail::PublishingIntent intent(root);
  for (const base::JsonMember* member : ordered) {
    const std::string digest(member->key);
    const Json& metadata = member->value;
    // The digest is announced before its object is written, so there is no moment at which the
    // object exists unannounced.
    intent.add(digest);
    const auto source = [&](const PayloadSink& sink) {
      const base::ZipEntry* entry = archive.find(std::string(format::CHUNK_PREFIX) + digest);
      if (entry == nullptr) {
        throw IntegrityError("archive payload for chunk " + digest + " changed during import");
      }
      archive.read_stream(*entry, sink, 1 << 20);
    };
    // Looked up once and used twice: it chooses between restoring and publishing, and it sets the
    // stage named in the error.
    const bool existed = fs::exists(fs::status(detail::object_dir(root, digest)));
    const auto check = [&](const fs::path& copied) {
      detail::check_copied_chunk(copied, digest, metadata, archive, chunks, bases,
                                 existed ? "restore" : "import");
    };
    if (existed) {
      detail::restore_object_payload(root, digest, metadata, source, check);
      ++reused_objects;
    } else if (detail::publish_object(root, digest, metadata, source, check)) {
      ++new_objects;
      // Bytes are counted only when this call made the object. If another publisher was first,
      // publish_object returns false and the chunk counts as reused.
      stored_bytes_added += metadata.find("stored_size")->to_uint64().value_or(0);
    } else {
      ++reused_objects;
    }
  }

  // This manifest is built from the stored objects rather than taken from the archive, so the
  // proof covers what the catalog will serve later.
  const Json bundle = detail::manifest_for_records(root, {record}, id);
  detail::verify_manifest_content(root, bundle);
  const fs::path path = detail::record_path(root, id);
  const bool created = detail::publish_record(root, record);
  // An existing record is accepted only if it is equal in full. The name is part of the record but
  // not of the id, so the same content under a second name ends here.
  if (!created && detail::read_record(path) != record) {
    throw IntegrityError("catalog artifact id collides with different metadata");
  }
  // An absent relationship is reported as null, which keeps the members of the result the same for
  // each artifact.
  const auto member_or_null = [&](std::string_view key) {
    const Json* value = relationships.find(key);
    return value == nullptr ? Json() : *value;
  };
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return Json(JsonObject{{"catalog", Json(root.string())},
                         {"artifact_id", Json(id)},
                         {"name", Json(name)},
                         {"kind", *content.find("kind")},
                         {"artifact_created", Json(created)},
                         {"base_artifact", member_or_null("base_artifact")},
                         {"declared_base", member_or_null("declared_base")},
                         {"new_objects", Json(new_objects)},
                         {"reused_objects", Json(reused_objects)},
                         {"stored_bytes_added", Json(stored_bytes_added)},
                         {"verified_bytes", *verification.find("verified_bytes")},
                         {"seconds", Json(seconds)}});
}

}  // namespace vellox::catalog
