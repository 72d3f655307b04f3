// The downloadable variants of one hub repository at a revision: its weight files grouped into
// single files and shard sets, each with the small companion files that belong with it, labelled,
// ordered by suitability and the first one recommended.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/huggingface_contract.hpp"
#include "vellox/console/imports.hpp"
#include "vellox/console/model_search/internal.hpp"
#include "vellox/console/model_search/model_search.hpp"

namespace vellox::console::model_search {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;

// 64 MiB, that is 67,108,864 bytes. A larger file is not counted as a companion even if its name
// fits; shard indexes are exempt.
constexpr std::int64_t MAX_COMPANION_BYTES = 64 << 20;
constexpr std::size_t MAX_REVISION = 200;

// `path` has been normalized by sibling_path and `bytes` is never negative, because entries
// lacking either are skipped when the list is built.
struct FileRecord {
  std::string path;
  std::int64_t bytes = 0;
};

// One variant: a single weight file or a set of shards. `id` is the path without the shard suffix,
// extension included. `files` points into the caller's file list, which must not grow or move
// while groups exist.
struct WeightGroup {
  std::string id;
  std::string directory;
  std::vector<const FileRecord*> files;
};

// Only `text` is lowered, so `suffix` must be given in lower case.
bool iends_with(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  }
  return true;
}

// True for empty text as well; the callers pass five-character pieces.
bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `name` without a "-NNNNN-of-NNNNN" shard suffix standing directly before its extension.
std::string without_shard_suffix(const std::string& name, std::size_t extension) {
  // One hyphen, five digits, "-of-" and five digits make 15. For "model-00001-of-00002.gguf", 25
  // characters with a 5-character extension, the suffix starts at 25 - 5 - 15 = 5 and the result
  // is "model.gguf".
  constexpr std::size_t SUFFIX = 15;  // "-00001-of-00002"
  // Guards the unsigned subtraction below, which would wrap around for a short name.
  if (name.size() < extension + SUFFIX) return name;
  const std::size_t at = name.size() - extension - SUFFIX;
  const std::string_view suffix = std::string_view(name).substr(at, SUFFIX);
  const bool shard = suffix[0] == '-' && digits(suffix.substr(1, 5)) && suffix[6] == '-' &&
                     std::tolower(static_cast<unsigned char>(suffix[7])) == 'o' &&
                     std::tolower(static_cast<unsigned char>(suffix[8])) == 'f' &&
                     suffix[9] == '-' && digits(suffix.substr(10, 5));
  return shard ? name.substr(0, at) + name.substr(at + SUFFIX) : name;
}

// A file in the root gets an empty directory, which is_companion_file relies on to recognise root
// files.
std::pair<std::string, std::string> split_directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// (group id, directory) of a weight file, or none for any other file.
std::optional<std::pair<std::string, std::string>> weight_group_key(const std::string& path) {
  // The shards of a set share one id: "Q4/model-00001-of-00002.gguf" and its second part both give
  // "Q4/model.gguf" with directory "Q4". The extension stays in the id, so "model.bin" and
  // "model.safetensors" form separate groups.
  const auto [directory, name] = split_directory(path);
  std::optional<std::string> base;
  for (std::string_view extension :
       {".gguf", ".safetensors", ".bin", ".pt", ".pth", ".ckpt", ".onnx"}) {
    if (iends_with(name, extension)) {
      base = without_shard_suffix(name, extension.size());
      break;
    }
  }
  if (!base.has_value()) return std::nullopt;
  return std::pair(directory.empty() ? *base : directory + "/" + *base, directory);
}

// Matches file names without regard to ASCII case. A readme or license may stand alone or have
// exactly one extension: "README.md" matches, "readme.en.md" and "readme." do not.
bool is_companion_name(const std::string& name) {
  const std::string lowered = base::ascii_lower(name);
  for (const char* stem : {"readme", "license"}) {
    if (lowered == stem) return true;
    const std::string prefix = std::string(stem) + ".";
    if (lowered.starts_with(prefix) && lowered.size() > prefix.size() &&
        lowered.find('.', prefix.size()) == std::string::npos) {
      return true;
    }
  }
  for (const char* exact :
       {"config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json",
        "special_tokens_map.json", "added_tokens.json", "preprocessor_config.json",
        "processor_config.json", "chat_template.json", "chat_template.jinja", "vocab.json",
        "vocab.txt", "merges.txt", "sentencepiece.bpe.model", "tokenizer.model"}) {
    if (lowered == exact) return true;
  }
  // The size test demands something before the extension, so a file named just ".tiktoken" does
  // not match.
  return lowered.size() > std::string_view(".tiktoken").size() && lowered.ends_with(".tiktoken");
}

// Decides for one file and one group, so a companion in the root can belong to several variants
// and is counted in each of them. Weight files are ruled out first and never count as companions
// of another group.
bool is_companion_file(const FileRecord& file, const WeightGroup& selected) {
  if (weight_group_key(file.path).has_value()) return false;
  const std::string folded = base::case_fold(file.path);
  // A shard index belongs to one set only: "model.safetensors.index.json" goes with the group
  // "model.safetensors". It is matched by its full path, so the name and size rules below do not
  // apply.
  if (folded.ends_with(".safetensors.index.json") || folded.ends_with(".bin.index.json")) {
    return folded == base::case_fold(selected.id + ".index.json");
  }
  const auto [directory, name] = split_directory(file.path);
  return (directory.empty() || directory == selected.directory) &&
         file.bytes <= MAX_COMPANION_BYTES && is_companion_name(name);
}

// The order of the tests decides. GGUF comes first, so a .gguf file in a repository with "mlx" in
// its name is still GGUF; the MLX test precedes safetensors because those files share that
// extension.
std::string variant_format(const std::string& group_id, const std::string& repository) {
  const std::string folded = base::case_fold(group_id);
  if (folded.ends_with(".gguf")) return "GGUF";
  if (folded.find("mlx") != std::string::npos ||
      base::case_fold(repository).find("mlx") != std::string::npos) {
    return "MLX safetensors";
  }
  if (folded.ends_with(".safetensors")) return "safetensors";
  if (folded.ends_with(".onnx")) return "ONNX";
  const std::string name = split_directory(group_id).second;
  const std::size_t dot = name.rfind('.');
  // Covers a name with no usable extension, such as one that is nothing but ".bin". Otherwise the
  // extension is shown in upper case, so "model.bin" gives "BIN".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "model weights";
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return extension;
}

// The id includes the directory, and the last token wins, so the file name outranks its folder:
// "Q4_K_M/model-Q5_K_S.gguf" gives "Q5_K_S". A folder's token is used when the name has none.
Json variant_quantization(const std::string& group_id) {
  const std::vector<std::string> tokens = quantization_tokens(group_id);
  return tokens.empty() ? Json(nullptr) : Json(quantization_label(tokens.back()));
}

// Lower is better. The five named quantizations get 0 to 4, safetensors normally 5, other GGUF
// files 20, and anything unmatched 60.
int variant_rank(const std::string& repository, const std::string& path) {
  // Larger than any preference, so files in the root come before those in folders: "x.safetensors"
  // ranks 5, "sub/x-Q4_K_M.gguf" ranks 1000.
  const int root_penalty = path.find('/') == std::string::npos ? 0 : 1000;
  const std::string folded = base::case_fold(path);
  int preference = 60;
  if (folded.find("q4_k_m") != std::string::npos) {
    preference = 0;
  } else if (folded.find("q4_k_s") != std::string::npos) {
    preference = 1;
  } else if (folded.find("q5_k_m") != std::string::npos) {
    preference = 2;
  } else if (folded.find("q5_k_s") != std::string::npos) {
    preference = 3;
  } else if (folded.find("q8_0") != std::string::npos) {
    preference = 4;
  } else if (folded.ends_with(".gguf")) {
    preference = 20;
  } else if (folded.ends_with(".safetensors")) {
    // In a repository named after GGUF the safetensors files fall behind its GGUF files, 40
    // against at most 20.
    preference = base::case_fold(repository).find("gguf") != std::string::npos ? 40 : 5;
  }
  return root_penalty + preference;
}

// An invalid direct size falls back to the "lfs" entry, as in repository_size. With neither there
// is no result, and the caller leaves the file out.
std::optional<std::int64_t> sibling_size(const Json& sibling) {
  const auto valid = [](const Json& value) -> std::optional<std::int64_t> {
    if (!value.is_integer()) return std::nullopt;
    const std::optional<std::int64_t> number = value.to_int64();
    return number.has_value() && *number >= 0 ? number : std::nullopt;
  };
  if (auto size = valid(info_field(sibling, {"size"})); size.has_value()) return size;
  return valid(info_field(info_field(sibling, {"lfs"}), {"size"}));
}

// Allows slashes, so "refs/pr/1" passes, but refuses empty, "." and ".." segments. A leading,
// trailing or doubled slash is therefore refused too.
bool valid_revision(std::string_view revision) {
  if (revision.empty() || detail::code_points(revision) > MAX_REVISION ||
      revision.find('\\') != std::string_view::npos ||
      revision.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  // With "<=" the empty segment after a trailing slash is still visited: for "main/" the second
  // round starts at 5, finds nothing and returns false.
  while (start <= revision.size()) {
    const std::size_t slash = std::min(revision.find('/', start), revision.size());
    const std::string_view segment = revision.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

// Validates its input, fetches the file list, groups the weight files, then measures and ranks
// each group. It throws when the repository is gated or private or has no weight file, so a
// returned list holds at least one variant.
Json list_huggingface_variants(std::string_view repository, std::string_view revision,
                               HubClient* client) {
  const std::string repository_id(repository);
  if (!imports::is_repository_id(repository_id)) {
    throw VelloxError("Hugging Face repository is invalid");
  }
  if (!valid_revision(revision)) throw VelloxError("Hugging Face revision is invalid");

  // Keeps a client made here alive for the whole call; a client passed in remains the caller's.
  std::unique_ptr<HubClient> own;
  if (client == nullptr) {
    own = huggingface_download::make_hub_metadata_client();
    client = own.get();
  }
  Json info;
  try {
    info = client->model_info(repository_id, std::string(revision), /*files_metadata=*/true);
  } catch (const huggingface_download::HubHttpError&) {
    // As in the search, the listed failures get one common message and the original exception
    // stays nested inside.
    std::throw_with_nested(VelloxError("Hugging Face variants are unavailable"));
  } catch (const base::http_client::Error&) {
    std::throw_with_nested(VelloxError("Hugging Face variants are unavailable"));
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError("Hugging Face variants are unavailable"));
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(VelloxError("Hugging Face variants are unavailable"));
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(VelloxError("Hugging Face variants are unavailable"));
  }

  const Json gated = info_field(info, {"gated"});
  const Json is_private = info_field(info, {"private"});
  // Gating may come as a boolean or as a mode name. The check runs before the file list is read,
  // so a restricted repository gets this message rather than the one about missing variants.
  if ((gated.is_bool() && gated.as_bool()) ||
      (gated.is_string() && (gated.as_string() == "auto" || gated.as_string() == "manual")) ||
      (is_private.is_bool() && is_private.as_bool())) {
    throw VelloxError("Hugging Face variants are not public");
  }

  // Has to be complete before grouping starts: the groups keep pointers to its elements, and a
  // later push_back could move them.
  std::vector<FileRecord> files;
  const Json siblings = info_field(info, {"siblings"});
  if (siblings.is_array()) {
    for (const Json& sibling : siblings.as_array()) {
      std::optional<std::string> path = sibling_path(sibling);
      if (!path.has_value()) continue;
      const std::optional<std::int64_t> size = sibling_size(sibling);
      // A file of unknown size is skipped entirely, so it appears in no group, file count or
      // total.
      if (!size.has_value()) continue;
      files.push_back({std::move(*path), *size});
    }
  }

  std::vector<WeightGroup> groups;
  // Maps a group id to an index, not a pointer, because `groups` still grows and may relocate its
  // elements.
  std::map<std::string, std::size_t> group_of;
  for (const FileRecord& file : files) {
    const auto key = weight_group_key(file.path);
    if (!key.has_value()) continue;
    // groups.size() is read before the push below, so a new id is mapped to the position its group
    // is about to take.
    auto [found, created] = group_of.try_emplace(key->first, groups.size());
    if (created) groups.push_back({key->first, key->second, {}});
    groups[found->second].files.push_back(&file);
  }
  if (groups.empty()) throw VelloxError("No compatible model variants were found");

  // Keeps the two sort keys beside the finished record, so sorting need not read them back out of
  // the JSON.
  struct Built {
    int rank;
    std::string folded_path;
    JsonObject record;
  };
  std::vector<Built> variants;
  for (const WeightGroup& group : groups) {
    // Never empty, since a group is created only together with its first file. The loop then picks
    // the lowest folded path, which for a shard set is its lowest-numbered part, whatever order
    // the hub listed them in.
    const FileRecord* first = group.files.front();
    std::int64_t weight_bytes = 0;
    for (const FileRecord* file : group.files) {
      weight_bytes += file->bytes;
      if (base::case_fold(file->path) < base::case_fold(first->path)) first = file;
    }
    std::int64_t companion_bytes = 0;
    std::size_t companions = 0;
    for (const FileRecord& file : files) {
      if (!is_companion_file(file, group)) continue;
      companion_bytes += file.bytes;
      ++companions;
    }
    // Two shards of 4000 bytes with companions of 600 and 50 bytes give weight_bytes 8000,
    // size_bytes 8650 and files 4. Rank and path come from the first file, while format and
    // quantization come from the group id.
    variants.push_back(
        {variant_rank(repository_id, first->path), base::case_fold(first->path),
         JsonObject{{"path", Json(first->path)},
                    {"format", Json(variant_format(group.id, repository_id))},
                    {"quantization", variant_quantization(group.id)},
                    {"size_bytes", Json(weight_bytes + companion_bytes)},
                    {"weight_bytes", Json(weight_bytes)},
                    {"files", Json(static_cast<std::int64_t>(group.files.size() + companions))}}});
  }
  // Equal ranks are ordered by folded path, which makes the recommendation independent of the
  // hub's listing order unless two paths fold alike.
  std::stable_sort(variants.begin(), variants.end(), [](const Built& a, const Built& b) {
    return std::tie(a.rank, a.folded_path) < std::tie(b.rank, b.folded_path);
  });
  JsonArray listed;
  for (std::size_t index = 0; index < variants.size(); ++index) {
    // Can only be set after sorting, and marks exactly one variant because the list is not empty
    // here.
    variants[index].record.insert_or_assign("recommended", Json(index == 0));
    listed.emplace_back(std::move(variants[index].record));
  }

  // Counts each file of known size once, whether or not it belongs to a variant. Adding up the
  // variants' size_bytes can give more, since shared companions are included in each.
  std::int64_t repository_size = 0;
  for (const FileRecord& file : files) repository_size += file.bytes;
  const Json sha = info_field(info, {"sha"});
  // The requested revision is echoed as given; the resolved one is the hub's commit, or null when
  // "sha" is no valid commit id.
  return Json(JsonObject{
      {"format", Json("vellox-network-model-variants")},
      {"version", Json(1)},
      {"repository", Json(repository_id)},
      {"requested_revision", Json(std::string(revision))},
      {"resolved_revision",
       sha.is_string() && huggingface_contract::is_commit(sha.as_string()) ? sha : Json(nullptr)},
      {"repository_size_bytes", Json(repository_size)},
      {"variants", Json(std::move(listed))},
  });
}

}  // namespace vellox::console::model_search
