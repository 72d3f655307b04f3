// LM Studio registration of cached entries: GGUF files through LM Studio's import, MLX folders
// staged and published in its models root, the per-file registrations and their checks, and what
// the cache reads of LM Studio's model listings.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file_copy.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/materialization/internal.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::materialization {
namespace fs = std::filesystem;

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;

namespace {

// Bounds the wait for LM Studio to list a newly published MLX folder: one listing, then a pause of
// 500 ms, so about twenty rounds at the most in 10 seconds.
constexpr double INDEX_WAIT_SECONDS = 10.0;
constexpr std::chrono::milliseconds INDEX_POLL{500};

// Brings both separators to one form, so that "pub\repo" and "pub/repo" compare as equal.
std::string slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Only the outer separators go: "\pub\repo\" becomes "pub/repo". A text of nothing but separators
// gives an empty one.
std::string trimmed_root(std::string_view text) {
  std::string out = slashes(text);
  const std::size_t first = out.find_first_not_of('/');
  if (first == std::string::npos) return "";
  const std::size_t last = out.find_last_not_of('/');
  return out.substr(first, last - first + 1);
}

bool is_link(const fs::path& path) {
  const std::optional<base::FileStatus> status = detail::lstat_quiet(path);
  return status && status->is_symlink();
}

// A link to nothing reads as absent here, so callers that must find a place free ask is_link too.
bool exists_followed(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

// The "[^/\\]+/[^/\\]+" form, as a whole.
bool is_user_repo(std::string_view text) {
  // "pub/repo" passes; "/repo", "pub/", "a/b/c" and any text with a backslash do not. The
  // functions that split the name with halves rely on there being exactly one slash.
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  if (text.find('/', slash + 1) != std::string_view::npos) return false;
  return text.find('\\') == std::string_view::npos;
}

// Needs a text that passed is_user_repo. Without a slash both halves would come out as the whole
// text, since the position after "not found" wraps to 0.
std::pair<std::string, std::string> halves(const std::string& user_repo) {
  const std::size_t slash = user_repo.find('/');
  return {user_repo.substr(0, slash), user_repo.substr(slash + 1)};
}

// Has to turn unknown names away, because the functions that create and check registrations treat
// whatever is not one of the two link strategies as a copy.
bool is_safe_strategy(std::string_view strategy) {
  return std::find(SAFE_STRATEGIES.begin(), SAFE_STRATEGIES.end(), strategy) !=
         SAFE_STRATEGIES.end();
}

fs::path relative_of(const Json& file) {
  const std::optional<fs::path> relative = detail::safe_relative_path(file.at("filename"));
  // Entries that loaded have safe names only.
  if (!relative) throw std::logic_error("cached file record has an unsafe name");
  return *relative;
}

// The set has already sorted the texts and dropped duplicates, so the same names give the same
// array in the registry whatever order they were found in.
JsonArray sorted_texts(const std::set<std::string>& texts) {
  JsonArray out;
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

// Entries without a text key are passed over. With no key at all the callers store the user and
// repository name in its place.
std::optional<std::string> first_model_key(const JsonArray& models) {
  for (const Json& model : models) {
    const Json* key = model.is_object() ? model.find("modelKey") : nullptr;
    if (key != nullptr && key->is_string()) return key->as_string();
  }
  return std::nullopt;
}

// The models root a registration uses: a real folder, else `message`.
fs::path usable_models_root(const std::optional<fs::path>& requested, const char* message) {
  // The root's own status is read, so a link is refused here even when it leads to a real folder.
  const fs::path root = lmstudio::default_models_root(requested);
  const std::optional<base::FileStatus> status = detail::lstat_quiet(root);
  if (!status || status->is_symlink() || !status->is_directory()) throw VelloxError(message);
  return root;
}

// models root / publisher / repository, resolved, refused outside the models root.
fs::path repository_folder(const fs::path& models_root, const std::string& user_repo) {
  const auto [publisher, repository] = halves(user_repo);
  // If the publisher folder is a link to "/other", this gives "/other/repo", which the next check
  // refuses before anything is written there.
  const fs::path folder = detail::resolve(models_root / publisher / repository);
  if (!detail::is_within(folder, models_root)) {
    throw VelloxError("LM Studio registration escapes its models root");
  }
  return folder;
}

// A new hidden folder beside `repository`: ".<name>.vellox-registering-<8 characters>", 0700.
fs::path make_staging_folder(const fs::path& repository) {
  // Only a name that is already taken is worth another try, up to 16 in all; other errors pass on
  // at once. The folder lies beside the repository so that publishing is a single rename within
  // one parent folder.
  for (int attempt = 1;; ++attempt) {
    const fs::path staging =
        repository.parent_path() /
        ("." + repository.filename().string() + ".vellox-registering-" + base::random_hex(4));
    try {
      base::make_directory(staging, 0700);
      return staging;
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::file_exists || attempt == 16) throw;
    }
  }
}

// Registrations that an interrupted earlier registration of this entry made before it could
// record them: links at the entry's registration paths that map exactly onto its cached files (a
// copy could be the user's and stays). They go, so that the import can make them again; anything
// else there stays, and the import refuses it.
void remove_unrecorded_registrations(const JsonArray& files, const std::string& user_repo,
                                     const std::string& strategy,
                                     const std::optional<fs::path>& requested_root) {
  if (strategy == "copy") return;
  const fs::path models_root = lmstudio::default_models_root(requested_root);
  const std::optional<base::FileStatus> status = detail::lstat_quiet(models_root);
  if (!status || status->is_symlink() || !status->is_directory()) return;
  const auto [publisher, repository_name] = halves(user_repo);
  const fs::path repository = detail::resolve(models_root / publisher / repository_name);
  if (!detail::is_within(repository, models_root)) return;
  for (const Json& file : files) {
    const fs::path path = repository / relative_of(file);
    // The check runs with the strategy of this call, so a hard link is not removed by a call that
    // asks for symbolic links, and the import is left to deal with it.
    if (!MaterializationCache::registration_is_intact(file, path, strategy)) continue;
    // What goes is a link or a second name of the file; the bytes stay under the cached path.
    base::remove_file(path);
    base::sync_directory(path.parent_path());
  }
}

// A copy that a stopped registration wrote part way: a regular file of ours no larger than the
// cached file, whose bytes are the cached file's first bytes.
bool is_partial_copy(const Json& file, const fs::path& registration) {
  const std::optional<base::FileStatus> status = detail::lstat_quiet(registration);
  if (!status || !status->is_regular() || status->owner != ::getuid()) return false;
  try {
    const base::ReadableFile copy = base::open_regular_file(registration, base::Links::Refuse);
    const base::ReadableFile cached =
        base::open_regular_file(file.at("path").as_string(), base::Links::Follow);
    // The cached file must still have its recorded size, or it would be no measure for the copy. A
    // copy of equal size is let through to the comparison, as the stop may have come right after
    // the last byte.
    if (copy.status.size > cached.status.size ||
        cached.status.size != *file.at("bytes").to_uint64()) {
      return false;
    }
    std::vector<std::uint8_t> ours(1 << 20);
    std::vector<std::uint8_t> theirs(ours.size());
    // Compares in blocks of 1 MiB, so memory use does not grow with the file: 2,500,000 bytes take
    // two blocks of 1,048,576 and one of 402,848. An empty copy skips the loop and counts as
    // partial, as a copy stopped before its first byte would be.
    for (std::uint64_t offset = 0; offset < copy.status.size;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(ours.size(), copy.status.size - offset));
      const std::span<std::uint8_t> a(ours.data(), want);
      const std::span<std::uint8_t> b(theirs.data(), want);
      if (!base::read_exact_at(copy.fd.get(), a, offset) ||
          !base::read_exact_at(cached.fd.get(), b, offset) ||
          !std::equal(a.begin(), a.end(), b.begin())) {
        return false;
      }
      offset += want;
    }
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Whether `folder` is one that a registration of this entry made: an owner-only folder of ours
// holding nothing but the entry's registrations by `strategy` (and the folders leading to them),
// each one intact. `complete`: every file is there; otherwise files may be missing and, for
// copies, the last one written part way, as a stop while staging leaves them.
bool is_own_registration_folder(const fs::path& folder, const JsonArray& files,
                                const std::string& strategy, bool complete) {
  // Works from the outside in: first the folder's owner and mode, then a walk in which a single
  // entry that is not expected ends the answer with false. The callers take over or delete a
  // folder on this answer, so doubt has to count against it.
  const std::optional<base::FileStatus> status = detail::lstat_quiet(folder);
  // Mode 0700 is what make_staging_folder sets, and the rename that publishes the folder keeps it.
  // A folder with other permissions is taken to be somebody else's.
  if (!status || status->is_symlink() || !status->is_directory() || status->owner != ::getuid() ||
      (status->mode & base::PERMISSION_BITS) != 0700) {
    return false;
  }
  std::map<std::string, const Json*> expected;
  std::set<std::string> folders;
  for (const Json& file : files) {
    const fs::path relative = relative_of(file);
    expected.emplace(relative.generic_string(), &file);
    // Each folder on the way to a file is allowed: "a/b/w.bin" adds "a/b" and "a". The loop ends
    // at the empty path, which stands for the folder itself.
    for (fs::path up = relative.parent_path(); !up.empty(); up = up.parent_path()) {
      folders.insert(up.generic_string());
    }
  }
  std::size_t intact = 0;
  // The walk starts with the empty relative path, and everything found is named relative to the
  // folder, so it can be looked up in the two tables above.
  std::vector<fs::path> pending{fs::path()};
  // A folder that cannot be read through is not known to be ours.
  try {
    while (!pending.empty()) {
      const fs::path relative_folder = pending.back();
      pending.pop_back();
      for (const std::string& name : base::list_directory(folder / relative_folder)) {
        const fs::path relative = relative_folder / name;
        const fs::path path = folder / relative;
        const std::optional<base::FileStatus> entry = detail::lstat_quiet(path);
        // An entry that vanished between the listing and this look means that something else is at
        // work in the folder.
        if (!entry) return false;
        if (entry->is_directory() && !entry->is_symlink()) {
          // A folder that leads to none of the files is foreign, even when it is empty.
          if (!folders.contains(relative.generic_string())) return false;
          pending.push_back(relative);
          continue;
        }
        const auto file = expected.find(relative.generic_string());
        if (file == expected.end()) return false;
        // A link is either there and right or it is wrong, so the allowance for unfinished files
        // is for copies alone, and only while a staging folder is judged.
        if (MaterializationCache::registration_is_intact(*file->second, path, strategy)) {
          ++intact;
        } else if (complete || strategy == "symbolic-link" || strategy == "hard-link" ||
                   !is_partial_copy(*file->second, path)) {
          return false;
        }
      }
    }
  } catch (const std::system_error&) {
    return false;
  }
  // Foreign and broken entries have already returned false, so only missing files are left to
  // find. With 2 of 3 files intact a staging folder passes, but a published folder does not.
  return !complete || intact == files.size();
}

// Staging folders that a stopped registration of this entry left beside `repository`: ours by
// their name (".<repository>.vellox-registering-" and eight characters of the suffix alphabet)
// and by holding nothing but this entry's registrations. They go; any other folder stays.
void remove_stopped_stagings(const fs::path& repository, const JsonArray& files,
                             const std::string& strategy) {
  const fs::path publisher = repository.parent_path();
  const std::optional<base::FileStatus> status = detail::lstat_quiet(publisher);
  // A publisher folder that does not exist yet can hold no leftovers, and a link there is not
  // followed.
  if (!status || status->is_symlink() || !status->is_directory()) return;
  const std::string prefix = "." + repository.filename().string() + ".vellox-registering-";
  for (const std::string& name : base::list_directory(publisher)) {
    // For the repository "repo" the prefix has 25 characters, so only names of exactly 33 are
    // looked at further.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 8) continue;
    const std::string_view suffix = std::string_view(name).substr(prefix.size());
    if (!std::all_of(suffix.begin(), suffix.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        })) {
      continue;
    }
    // The name alone does not decide: a folder whose contents do not fit this entry and this
    // strategy stays. Missing files are allowed, because the stop may have come at any point of
    // the staging.
    if (!is_own_registration_folder(publisher / name, files, strategy, false)) continue;
    base::remove_tree(publisher / name);
    base::sync_directory(publisher);
  }
}

void remove_quietly(const fs::path& path) {
  try {
    base::remove_tree(path);
  } catch (const std::system_error&) {
    // Best effort on a path that is failing anyway; the original error is what the caller sees.
  }
}

}  // namespace

namespace detail {

// Gathers the names under which LM Studio lists these models, sorted and without repeats. They end
// up in the registration's state, where evict compares them with the loaded models, so a name left
// out here could not stop an eviction.
std::vector<std::string> model_identifiers(const JsonArray& models) {
  std::set<std::string> found;
  for (const Json& model : models) {
    if (!model.is_object()) continue;
    for (const char* key : {"modelKey", "identifier", "indexedModelIdentifier", "path"}) {
      const Json* value = model.find(key);
      if (value != nullptr && value->is_string() && !value->as_string_view().empty()) {
        found.insert(value->as_string());
      }
    }
  }
  return {found.begin(), found.end()};
}

// Matches whole paths only, unlike models_under_root: "Pub\Repo\M.gguf" in the list fits the
// expected "pub/repo/m.gguf", but a file in a folder below does not.
JsonArray models_matching_path(const JsonArray& models, std::string_view expected_relative_path) {
  const std::string expected = base::case_fold(slashes(expected_relative_path));
  JsonArray out;
  for (const Json& model : models) {
    if (!model.is_object()) continue;
    for (const char* key : {"path", "indexedModelIdentifier"}) {
      const Json* value = model.find(key);
      if (value != nullptr && value->is_string() &&
          base::case_fold(slashes(value->as_string_view())) == expected) {
        out.push_back(model);
        // Leaves the loop over the keys, so a model that matches by both is returned once.
        break;
      }
    }
  }
  return out;
}

JsonArray models_under_root(const JsonArray& models, std::string_view expected_relative_root) {
  const std::string root = base::case_fold(trimmed_root(expected_relative_root));
  JsonArray out;
  for (const Json& model : models) {
    if (!model.is_object()) continue;
    for (const char* key : {"path", "indexedModelIdentifier", "modelKey"}) {
      const Json* value = model.find(key);
      if (value == nullptr || !value->is_string()) continue;
      const std::string text = base::case_fold(trimmed_root(value->as_string_view()));
      // The added "/" keeps neighbours apart: "pub/repo/w.bin" lies under "pub/repo", while
      // "pub/repo-2" does not.
      if (text == root || text.starts_with(root + "/")) {
        out.push_back(model);
        break;
      }
    }
  }
  return out;
}

// Goes from checks to a hidden staging folder, a verified rename to the final name, the wait for
// LM Studio's index and a second check. It does not touch the registry: the caller stores the
// returned state, so a stop before that leaves a complete folder that the next call recognises and
// takes over.
MlxRegistration register_mlx_directory(const Json& record, const std::string& user_repo,
                                       const std::string& strategy,
                                       lmstudio::CommandLineQueries& client,
                                       const std::optional<fs::path>& models_root_argument,
                                       bool dry_run, const base::Progress& progress,
                                       const base::Cancel& cancel,
                                       const std::function<void()>& waiting) {
  const fs::path models_root =
      usable_models_root(models_root_argument, "LM Studio models root is unavailable");
  const auto [publisher, repository_name] = halves(user_repo);
  // Kept beside the resolved form, because resolving hides a link at the repository's own name,
  // and such a link must not be taken over.
  const fs::path unresolved = models_root / publisher / repository_name;
  const fs::path repository = repository_folder(models_root, user_repo);
  const JsonArray& files = record.at("files").as_array();
  JsonObject report{{"model_format", "mlx"},
                    {"dry_run", dry_run},
                    {"source", record.at("path")},
                    {"expected_relative_root", slashes(user_repo)},
                    {"files", static_cast<std::uint64_t>(files.size())},
                    {"bytes", record.at("bytes")},
                    {"strategy", strategy},
                    {"mapping_verified", true}};
  // A dry run has only looked at the models root and the target path up to here. The missing state
  // tells register_lmstudio to store nothing.
  if (dry_run) return {Json(std::move(report)), std::nullopt};

  // A registration stopped after its folder was published and before its state was recorded
  // left exactly what this call would publish: it is taken over instead of refused.
  const bool own_published =
      !is_link(unresolved) && is_own_registration_folder(repository, files, strategy, true);
  // Both questions are needed: the first finds files and folders, the second a link that leads
  // nowhere.
  if (!own_published && (exists_followed(repository) || is_link(repository))) {
    throw VelloxError("LM Studio MLX registration already exists: " + unresolved.string());
  }
  // Comes after the refusal above, so a call that is turned away removes nothing, and before the
  // new staging folder exists, which could otherwise match as a leftover.
  remove_stopped_stagings(repository, files, strategy);
  base::make_directories(repository.parent_path());

  // Remembers which folder is ours, so that the clean-up at the end can tell it from another one
  // that has come to stand under the same name.
  base::FileIdentity staged;
  if (own_published) {
    staged = base::lstat_path(repository)->identity();
  } else {
    const fs::path staging = make_staging_folder(repository);
    try {
      // Progress counts recorded bytes and moves on once per file: for files of 100 and 300 bytes
      // it reports 0, 100 and 400 of 400.
      const std::uint64_t total = *record.at("bytes").to_uint64();
      std::uint64_t done = 0;
      if (progress) progress(0, total);
      for (const Json& file : files) {
        // An exception from here, as from the other steps of this block, removes the staging
        // folder and then passes on, so nothing has appeared under the repository's name.
        if (cancel) cancel();
        MaterializationCache::create_auxiliary_registration(file, staging / relative_of(file),
                                                            strategy);
        done += *file.at("bytes").to_uint64();
        if (progress) progress(done, total);
      }
      // Everything is checked while still hidden, so the visible name appears only with a complete
      // and matching set of files.
      for (const Json& file : files) {
        if (!MaterializationCache::registration_is_intact(file, staging / relative_of(file),
                                                          strategy)) {
          throw IntegrityError("staged MLX registration fails byte mapping");
        }
      }
      if (cancel) cancel();
      // Taken before the rename, which keeps a folder's identity, so the value also holds for the
      // published folder.
      staged = base::lstat_path(staging)->identity();
      // Refuses to replace: if something took the name since the check above, this fails and that
      // other thing stays as it is.
      base::rename_no_replace(staging, repository);
    } catch (...) {
      remove_quietly(staging);
      throw;
    }
  }

  // Published: from here a failure takes our folder away again, so that no registration of ours
  // outlives the call without a record naming it.
  try {
    if (waiting) waiting();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(INDEX_WAIT_SECONDS));
    JsonArray found;
    // Asks at least once, whatever the deadline. A listing that fails ends the wait but not the
    // registration: `found` is still empty then, and the state becomes "pending-refresh".
    for (;;) {
      if (cancel) cancel();
      Json listing;
      try {
        listing = client.models();
      } catch (const VelloxError&) {
        break;
      }
      found = listing.is_array() ? models_under_root(listing.as_array(), user_repo) : JsonArray{};
      if (!found.empty() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(INDEX_POLL);
    }

    std::set<std::string> paths;
    for (const Json& file : files) {
      const fs::path published = repository / relative_of(file);
      // Checked again at the final place, because the folder has been visible to LM Studio and to
      // the user during the wait.
      if (!MaterializationCache::registration_is_intact(file, published, strategy)) {
        throw IntegrityError("published MLX registration fails byte mapping");
      }
      paths.insert(published.string());
    }

    const bool indexed = !found.empty();
    std::vector<std::string> keys = model_identifiers(found);
    std::set<std::string> identifiers(keys.begin(), keys.end());
    // Put in even when LM Studio has listed nothing yet, so that an eviction has a name to compare
    // with the loaded models.
    identifiers.insert(slashes(user_repo));
    // "pending-refresh" makes a later register_lmstudio call with the same settings ask LM Studio
    // again, and the model key is the user and repository name until a listing supplies one.
    JsonObject state{{"user_repo", user_repo},
                     {"model_key", first_model_key(found).value_or(user_repo)},
                     {"identifiers", sorted_texts(identifiers)},
                     {"registration_paths", sorted_texts(paths)},
                     {"mapping_verified", true},
                     {"indexed", indexed},
                     {"state", indexed ? "ready" : "pending-refresh"},
                     {"models_root", models_root.string()},
                     {"strategy", strategy},
                     {"registered_unix_seconds", unix_seconds()}};
    report.insert_or_assign("indexed", indexed);
    report.insert_or_assign("imported_models", std::move(found));
    return {Json(std::move(report)), Json(std::move(state))};
  } catch (...) {
    const std::optional<base::FileStatus> now = lstat_quiet(repository);
    // Only the folder with the remembered identity goes. That includes one taken over from a
    // stopped call, since its identity was stored in the same variable.
    if (now && !now->is_symlink() && now->is_directory() && now->identity() == staged) {
      remove_quietly(repository);
    }
    throw;
  }
}

}  // namespace detail

// The three strategies need different proof. A symbolic link must resolve to the cached path, a
// hard link must be the same file as the cached one, and neither has its bytes read. A copy is
// compared by size and SHA-256 with the record, so checking a large one takes as long as reading
// it.
bool MaterializationCache::registration_is_intact(const Json& file, const fs::path& registration,
                                                  std::string_view strategy) {
  const fs::path source(file.at("path").as_string());
  if (strategy == "symbolic-link") {
    if (!is_link(registration)) return false;
    try {
      return detail::same_path(detail::resolve(registration).native(), source.native());
    } catch (const std::system_error&) {
      return false;
    }
  }
  std::error_code error;
  const fs::file_status status = fs::status(registration, error);
  if (error || !fs::is_regular_file(status)) return false;
  if (strategy == "hard-link") {
    const bool same = fs::equivalent(registration, source, error);
    return !error && same;
  }
  // The size is the cheap test and comes first, so a file of another length is turned down without
  // being hashed.
  const std::uintmax_t size = fs::file_size(registration, error);
  if (error || size != *file.at("bytes").to_uint64()) return false;
  return detail::sha256(registration) == file.at("sha256").as_string_view();
}

void MaterializationCache::create_auxiliary_registration(const Json& file,
                                                         const fs::path& registration,
                                                         std::string_view strategy) {
  // Never overwrites. A link to nothing is refused too, as is_link sees what the followed status
  // misses.
  if (exists_followed(registration) || is_link(registration)) {
    throw VelloxError("LM Studio auxiliary registration already exists: " + registration.string());
  }
  base::make_directories(registration.parent_path());
  const fs::path source(file.at("path").as_string());
  if (strategy == "symbolic-link") {
    base::make_symlink(source, registration);
  } else if (strategy == "hard-link") {
    // A hard link can only be made within one file system; if the models root lies on another,
    // this step fails.
    base::link_path(source, registration);
  } else {
    base::copy_file(source, registration, {.keep_times = true});
  }
}

// Only reads: it neither settles leftovers nor checks the files, so it tells what the registry
// says and not whether the registration still works.
bool MaterializationCache::has_lmstudio_registration(std::string_view entry_id) const {
  const Lock held = locked();
  const Json registry = load();
  const Json* record = registry.at("entries").find(entry_id);
  if (record == nullptr) throw VelloxError("unknown materialization: " + std::string(entry_id));
  const Json* lmstudio = record->find("lmstudio");
  return lmstudio != nullptr && !lmstudio->is_null();
}

// Takes one of three ways: an existing registration is checked, mended where links are missing,
// and reused; an MLX folder is staged and published; GGUF files go through LM Studio's import,
// with the auxiliary files added beside them. A new registration is written to the registry only
// after its files are in place, and a dry run writes nothing there.
Json MaterializationCache::register_lmstudio(std::string_view entry_id,
                                             const std::string& user_repo,
                                             RegisterOptions options) const {
  const Lock held = locked();
  Json registry = load();
  detail::settle_evictions(root_, registry);
  Json* found = registry.at("entries").find(entry_id);
  if (found == nullptr) throw VelloxError("unknown materialization: " + std::string(entry_id));
  Json& record = *found;
  if (!record_is_intact(record)) {
    throw IntegrityError("materialization changed before LM Studio import");
  }
  const std::string& strategy = options.strategy;
  // Checked before either is used, as both decide which paths are touched: halves relies on the
  // single slash, and an unknown strategy would be carried out as a copy.
  if (!is_safe_strategy(strategy) || !is_user_repo(user_repo)) {
    throw VelloxError("LM Studio registration settings are invalid");
  }
  const bool mlx = record.at("model_format").as_string_view() == "mlx";
  const JsonArray& files = record.at("files").as_array();

  std::optional<lmstudio::LMSClient> own_client;
  // The client is made on first use, so reusing a registration that is whole and ready does not
  // need one.
  const auto client = [&]() -> lmstudio::LMSClient& {
    if (options.client != nullptr) return *options.client;
    if (!own_client) own_client.emplace();
    return *own_client;
  };
  const auto answer = [&](Json lmstudio, Json registration, bool reused) {
    return Json(JsonObject{{"id", std::string(entry_id)},
                           {"path", record.at("path")},
                           {"lmstudio", std::move(lmstudio)},
                           {"registration", std::move(registration)},
                           {"reused", reused}});
  };

  if (const Json* existing = record.find("lmstudio"); existing != nullptr && !existing->is_null()) {
    Json state = *existing;
    // Other settings would mean other files in other places, so the old registration is neither
    // converted nor replaced.
    if (state.at("user_repo").as_string() != user_repo ||
        state.at("strategy").as_string() != strategy) {
      throw VelloxError("materialization is already registered with different settings");
    }
    if (!state.at("mapping_verified").as_bool()) {
      throw VelloxError("existing LM Studio registration mapping needs repair");
    }
    // Maps each file name of the record to its registered path. For MLX the key is the path below
    // the repository folder, such as "sub/w.bin", as equal last names may occur in different
    // folders; otherwise it is the last component.
    std::map<std::string, fs::path> keyed;
    const auto [publisher, repository] = halves(user_repo);
    const fs::path registration_root =
        fs::path(state.at("models_root").as_string()) / publisher / repository;
    for (const Json& path : state.at("registration_paths").as_array()) {
      const fs::path registered(path.as_string());
      if (mlx) {
        // A path outside the repository folder, or the folder itself, gets no key, so the count
        // below comes out short and the registration is refused.
        if (!detail::is_within(registered, registration_root) ||
            detail::same_path(registered.native(), registration_root.native())) {
          continue;
        }
        keyed[registered.lexically_normal()
                  .lexically_relative(registration_root.lexically_normal())
                  .generic_string()] = registered;
      } else {
        keyed[registered.filename().string()] = registered;
      }
    }
    // Paths that share a key fall together in the map, so repeated entries in the list also show
    // up here as a shortage.
    if (keyed.size() != files.size()) {
      throw VelloxError("existing LM Studio registration has incomplete bundle paths");
    }
    // An eviction stopped after it unlinked some of the links but before it dropped the record
    // leaves them gone while the rest still map onto the cached files: such a registration is
    // made whole again rather than refused. A path that holds anything else is not ours to
    // touch.
    const fs::path own_folder = detail::resolve(registration_root);
    std::vector<std::pair<const Json*, fs::path>> unlinked;
    for (const Json& file : files) {
      const auto it = keyed.find(file.at("filename").as_string());
      if (it != keyed.end() && registration_is_intact(file, it->second, strategy)) continue;
      // Only a symbolic link that is gone may be made again. A link to nothing still has a status
      // of its own and so counts as something in the way, and the parent must still resolve to a
      // place inside the repository folder.
      if (it == keyed.end() || strategy != "symbolic-link" || detail::lstat_quiet(it->second) ||
          !detail::is_within(detail::resolve(it->second.parent_path()), own_folder)) {
        throw VelloxError("existing LM Studio registration changed and needs repair");
      }
      // Collected first and made afterwards, so a later file that is refused leaves no half of the
      // links behind.
      unlinked.emplace_back(&file, it->second);
    }
    if (!unlinked.empty()) {
      for (const auto& [file, path] : unlinked) {
        create_auxiliary_registration(*file, path, strategy);
        base::sync_directory(path.parent_path());
      }
      // LM Studio may have dropped the model while its links were gone: asked again below.
      state["indexed"] = false;
      state["state"] = "pending-refresh";
      // Saved before LM Studio is asked, so if the listing below fails, the next call still finds
      // the registration marked for a refresh.
      record["lmstudio"] = state;
      detail::write_json_atomic(registry_path_, registry);
    }
    // Also reached when an earlier call ended before LM Studio had indexed the model. There is one
    // listing and no waiting loop: if the model is still not found, the state stays as it is and
    // the next call asks again.
    if (state.at("state").as_string_view() == "pending-refresh") {
      lmstudio::LMSClient& lms = client();
      if (options.waiting) options.waiting();
      JsonArray indexed;
      if (mlx) {
        const Json listing = lms.models();
        indexed = detail::models_under_root(listing.as_array(), user_repo);
      } else {
        // The first GGUF file stands for the whole entry, because the listing is searched for one
        // file path.
        const Json* gguf = nullptr;
        for (const Json& file : files) {
          if (file.at("kind").as_string_view() == "gguf") {
            gguf = &file;
            break;
          }
        }
        if (gguf == nullptr)
          throw VelloxError("LM Studio registration has no GGUF file to refresh");
        // For "pub/repo" and the file "m.gguf" this is "pub/repo/m.gguf", the path relative to the
        // models root.
        const std::string expected = slashes(user_repo + "/" + gguf->at("filename").as_string());
        const Json listing = lms.models();
        indexed = detail::models_matching_path(listing.as_array(), expected);
      }
      if (!indexed.empty()) {
        // The new names are joined to the old ones, not put in their place, so evict still
        // recognises a model that was loaded under an earlier name.
        std::set<std::string> identifiers;
        for (const Json& identifier : state.at("identifiers").as_array()) {
          identifiers.insert(identifier.as_string());
        }
        for (const std::string& key : detail::model_identifiers(indexed)) identifiers.insert(key);
        state["identifiers"] = sorted_texts(identifiers);
        // Without a text key in the listing the stored one is kept.
        if (std::optional<std::string> key = first_model_key(indexed)) state["model_key"] = *key;
        state["indexed"] = true;
        state["state"] = "ready";
        record["lmstudio"] = state;
        detail::write_json_atomic(registry_path_, registry);
      }
    }
    return answer(JsonObject{{"reused", true}}, state, true);
  }

  if (mlx) {
    detail::MlxRegistration registration = detail::register_mlx_directory(
        record, user_repo, strategy, client(), options.models_root, options.dry_run,
        options.progress, options.cancel, options.waiting);
    // No state comes back from a dry run, and the registry is then left alone.
    if (registration.state) {
      record["lmstudio"] = *registration.state;
      detail::write_json_atomic(registry_path_, registry);
    }
    return answer(std::move(registration.report), registration.state ? *registration.state : Json(),
                  false);
  }

  lmstudio::LMSClient& lms = client();
  if (!options.dry_run) {
    // Has to come before the import, which refuses a path that is already taken. A dry run must
    // change nothing and skips it.
    remove_unrecorded_registrations(files, user_repo, strategy, options.models_root);
  }
  // Keeps the order of the record's files, so reports[i] belongs to gguf_files[i]; the renewed
  // checks further down rely on that.
  std::vector<const Json*> gguf_files;
  for (const Json& file : files) {
    if (file.at("kind").as_string_view() == "gguf") gguf_files.push_back(&file);
  }
  JsonArray reports;
  for (const Json* file : gguf_files) {
    reports.push_back(lms.import_model(fs::path(file->at("path").as_string()), user_repo, strategy,
                                       {.dry_run = options.dry_run}));
  }
  if (!options.dry_run && options.waiting) options.waiting();
  // Reads `reports` at the time of the call, so the call near the end picks up the flags that were
  // renewed just before. A missing flag, or one that is not a boolean, counts as not verified.
  const auto bundle_report = [&] {
    bool verified = true;
    for (const Json& report : reports) {
      const Json* flag = report.find("mapping_verified");
      verified = verified && flag != nullptr && flag->is_bool() && flag->as_bool();
    }
    return Json(JsonObject{{"bundle", true},
                           {"files", reports},
                           {"dry_run", options.dry_run},
                           {"mapping_verified", verified}});
  };
  if (options.dry_run) {
    return answer(gguf_files.size() == 1 ? reports[0] : bundle_report(), Json(), false);
  }

  const fs::path models_root =
      usable_models_root(options.models_root, "LM Studio models root is unavailable after import");
  const fs::path repository = repository_folder(models_root, user_repo);
  // The import was given only the GGUF files. The auxiliary ones are put beside them here, and
  // something already at one of their paths ends the call with an error.
  for (const Json& file : files) {
    if (file.at("kind").as_string_view() == "auxiliary") {
      create_auxiliary_registration(file, repository / relative_of(file), strategy);
    }
  }
  JsonArray imported;
  std::set<std::string> identifiers;
  for (const Json& report : reports) {
    const Json* models = report.find("imported_models");
    if (models != nullptr && models->is_array()) {
      for (const Json& model : models->as_array()) {
        if (model.is_object()) imported.push_back(model);
      }
    }
  }
  for (const std::string& key : detail::model_identifiers(imported)) identifiers.insert(key);
  // The expected path goes in even when no model was listed, so an eviction before the first
  // refresh still has a name to compare.
  for (const Json& report : reports) {
    const Json* expected = report.find("expected_relative_path");
    if (expected != nullptr && expected->is_string()) identifiers.insert(expected->as_string());
  }
  std::set<std::string> paths;
  bool verified = true;
  for (const Json& file : files) {
    const fs::path path = repository / relative_of(file);
    paths.insert(path.string());
    // Once one file has failed, the rest are not checked any more, which can spare the hashing of
    // large copies; their paths are still recorded.
    verified = verified && registration_is_intact(file, path, strategy);
  }
  const bool indexed = !imported.empty();
  // The import's own flags are replaced by a check made here, after all files were placed, and
  // this must happen before the report is put together.
  for (std::size_t i = 0; i < reports.size(); ++i) {
    reports[i]["mapping_verified"] =
        registration_is_intact(*gguf_files[i], repository / relative_of(*gguf_files[i]), strategy);
  }
  Json report = reports.size() == 1 ? reports[0] : bundle_report();
  // The bundle report draws its flag from the GGUF reports alone, so it is overwritten with the
  // one that covers the auxiliary files too.
  if (reports.size() >= 2) {
    report["mapping_verified"] = verified;
    report["indexed"] = indexed;
  }
  // "ready" needs both a listed model and a verified mapping. A state with an unverified mapping
  // is stored as well; evict and a repeated registration then refuse it.
  const Json state = JsonObject{{"user_repo", user_repo},
                                {"model_key", first_model_key(imported).value_or(user_repo)},
                                {"identifiers", sorted_texts(identifiers)},
                                {"registration_paths", sorted_texts(paths)},
                                {"mapping_verified", verified},
                                {"indexed", indexed},
                                {"state", indexed && verified ? "ready" : "pending-refresh"},
                                {"models_root", models_root.string()},
                                {"strategy", strategy},
                                {"registered_unix_seconds", detail::unix_seconds()}};
  record["lmstudio"] = state;
  // A stop before this write leaves registrations that no record names; for the link strategies
  // the next call clears those that still map onto the cached files and imports again.
  detail::write_json_atomic(registry_path_, registry);
  return answer(std::move(report), state, false);
}

}  // namespace vellox::materialization
