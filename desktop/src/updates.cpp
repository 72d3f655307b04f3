// The update actions of the desktop controller: the signed manifest, the check, the download of
// the disk image with its proof, and the hand-over to the updater.
#include <fcntl.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/file_copy.hpp"
#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "desktop/src/desktop_controller.hpp"
#include "desktop/src/files.hpp"
#include "desktop/src/localization.hpp"

namespace vellox_desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace L = VelloxLocalization;

namespace {

// Both paths are joined to settings.update_host. The manifest can't choose where the image comes
// from, since valid() requires its download_url to equal the URL built here from DOWNLOAD_PATH.
inline constexpr std::string_view MANIFEST_PATH = "/updates/macos-arm64.json";
inline constexpr std::string_view DOWNLOAD_PATH = "/api/downloads/macos";
// A longer answer is cut at this size, and fetch_validated_update_manifest refuses a truncated
// body instead of parsing the part that arrived.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 32768;

// ^[0-9]+\.[0-9]+\.[0-9]+$
bool is_version(std::string_view text) {
  int parts = 0;
  for (std::size_t at = 0;;) {
    const std::size_t dot = text.find('.', at);
    const std::string_view part =
        text.substr(at, dot == std::string_view::npos ? text.npos : dot - at);
    // The empty test catches "", "1..2" and a trailing dot. For "1.2." the last round starts at
    // the end of the text, where substr still works and gives an empty part.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts == 3;
}

bool ascii(std::string_view text) {
  // The loop variable must be unsigned: as a signed char, a byte such as 0xC3 would be negative
  // and pass the comparison.
  for (const unsigned char c : text) {
    if (c > 0x7F) return false;
  }
  return true;
}

std::string update_text(std::string_view digits, std::string_view english) {
  return L::text(L::UPDATE, digits, english);
}

}  // namespace

// Checks only that each member is there with the right JSON type; VelloxUpdateSecurity::valid
// judges the values afterwards. Unknown members are ignored, and a parse error comes back as
// nullopt, not as an exception.
std::optional<UpdateManifest> decode_update_manifest(std::string_view body) {
  try {
    const base::Json document = base::parse_json(body);
    if (!document.is_object()) return std::nullopt;
    const base::JsonObject& o = document.as_object();
    UpdateManifest m;
    const auto text = [&](std::string_view key, std::string& out) {
      const base::Json* v = o.find(key);
      if (v == nullptr || !v->is_string()) return false;
      out = v->as_string();
      return true;
    };
    // A JSON integer that doesn't convert to 64 bits counts as a bad member, so a huge build or
    // byte count can't wrap into a plausible one.
    const auto integer = [&](std::string_view key, std::int64_t& out) {
      const base::Json* v = o.find(key);
      if (v == nullptr || !v->is_integer() || !v->to_int64()) return false;
      out = *v->to_int64();
      return true;
    };
    const base::Json* flag = o.find("unsigned");
    const base::Json* notes = o.find("release_notes");
    // The chain stops at the first bad member. The null tests on flag and notes must stay ahead of
    // the calls through those pointers.
    if (!text("format", m.format) || !integer("schema", m.schema) ||
        !text("platform", m.platform) || !text("version", m.version) ||
        !integer("build", m.build) || !text("minimum_macos", m.minimum_macos) ||
        !text("download_url", m.download_url) || !text("sha256", m.sha256) ||
        !integer("bytes", m.bytes) || !text("published_at", m.published_at) || flag == nullptr ||
        !flag->is_bool() || notes == nullptr || !notes->is_array() ||
        !text("update_key_id", m.update_key_id) || !text("update_signature", m.update_signature)) {
      return std::nullopt;
    }
    m.unsigned_ = flag->as_bool();
    for (const base::Json& note : notes->as_array()) {
      // One note that isn't a string rejects the whole manifest. Dropping it would change the note
      // count and text that canonical() puts under the signature.
      if (!note.is_string()) return std::nullopt;
      m.release_notes.push_back(note.as_string());
    }
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace VelloxUpdateSecurity {

// Builds the exact text the signature covers: one field per line in a fixed order, then the number
// of notes, then the notes. Notes "A" and "B" end it with "2\nA\nB\n". The signer must produce the
// same bytes, so a change of order, field or separator here makes existing signatures fail.
std::optional<std::string> canonical(const UpdateManifest& m) {
  std::string out = "vellox-update-v1\n" + m.update_key_id + "\n" + m.platform + "\n" + m.version +
                    "\n" + std::to_string(m.build) + "\n" + m.minimum_macos + "\n" +
                    m.download_url + "\n" + m.sha256 + "\n" + std::to_string(m.bytes) + "\n" +
                    m.published_at + "\n" + (m.unsigned_ ? "1" : "0") + "\n" +
                    std::to_string(m.release_notes.size()) + "\n";
  for (const std::string& note : m.release_notes) out += note + "\n";
  // Non-ASCII text has no canonical form, so valid() refuses a manifest with an accented letter in
  // a note even if its signature was made over those bytes.
  if (!ascii(out)) return std::nullopt;
  return out;
}

// Runs the cheap comparisons first and the signature check last. The later steps rely on what is
// fixed here: install_update on bytes and build, stage_and_launch_update on version and sha256.
bool valid(const UpdateManifest& m, const DesktopSettings& settings) {
  if (m.format != "vellox-update" || m.schema != 1 || m.platform != "macos-arm64") return false;
  if (m.build < 1 || m.bytes < 1) return false;
  if (m.minimum_macos != "13.0" || m.download_url != settings.update_host.url(DOWNLOAD_PATH)) {
    return false;
  }
  // The version ends up in a file name during staging, and this form leaves it only digits and
  // dots, so it can't hold a slash. The hash must be lower-case because it is later compared as
  // text with the one computed from the image.
  if (!is_version(m.version) || !base::is_lower_hex(m.sha256, 64)) return false;
  // Without the empty test, a build with no key id configured would match a manifest whose key id
  // is empty too.
  if (settings.update_key_id.empty() || m.update_key_id != settings.update_key_id) return false;
  if (m.unsigned_) return false;
  if (m.release_notes.empty() || m.release_notes.size() > 12) return false;
  for (const std::string& note : m.release_notes) {
    // Line breaks would make the signed text ambiguous: the notes {"a\nb", "c"} and {"a", "b\nc"}
    // both have the count 2 and the same lines a, b, c. The limit is in code points, but as
    // canonical() takes only ASCII, an accepted note has at most 240 bytes as well.
    if (note.empty() || base::utf8_code_points(note) > 240 ||
        note.find_first_of("\n\r") != std::string::npos) {
      return false;
    }
  }
  base::Bytes signature, key;
  // Base64 that fails to decode, in the manifest or in the settings, makes the manifest invalid
  // instead of letting the exception out.
  try {
    signature = base::base64_decode(m.update_signature);
    key = base::base64_decode(settings.update_public_key);
  } catch (const std::exception&) {
    return false;
  }
  // An Ed25519 signature has 64 bytes and a public key 32; both sizes are settled before the
  // verifier sees the buffers.
  if (signature.size() != 64) return false;
  const std::optional<std::string> text = canonical(m);
  if (!text) return false;
  if (key.size() != 32 || !base::crypto::ed25519_point_decodes(key)) return false;
  return base::crypto::ed25519_verify_strict(key, base::as_bytes(*text), signature);
}

}  // namespace VelloxUpdateSecurity

// Fetches, decodes and validates inside a job on work_, then calls done from that same job. A
// network error, a status other than 200, an empty or cut body and a failed check all reach done
// as nullopt, so callers can't tell them apart.
void DesktopController::fetch_validated_update_manifest(
    std::function<void(std::optional<UpdateManifest>)> done) {
  // The settings are copied into the job, so it can run to its end even if the controller is
  // destroyed meanwhile.
  work_.run([settings = parts_.settings, done = std::move(done)] {
    std::optional<UpdateManifest> manifest;
    try {
      base::http_client::Request request{.method = "GET",
                                         .url = settings.update_host.url(MANIFEST_PATH),
                                         .headers = {{"Accept", "application/json"}},
                                         .timeout = 8s,
                                         .max_body_bytes = MAX_MANIFEST_BYTES,
                                         .truncate_body = true};
      base::TlsClientContext tls;
      settings.update_host.prepare(request, tls);
      const base::http_client::Response response = base::http_client::perform(request);
      if (response.status == 200 && !response.truncated && !response.body.empty()) {
        manifest = decode_update_manifest(std::string_view(
            reinterpret_cast<const char*>(response.body.data()), response.body.size()));
        if (manifest && !VelloxUpdateSecurity::valid(*manifest, settings)) manifest.reset();
      }
    } catch (const std::exception&) {
      manifest.reset();
    }
    // Stands outside the try block, so an exception thrown by the callback isn't mistaken for a
    // failed fetch and done isn't called a second time.
    done(std::move(manifest));
  });
}

void DesktopController::check_for_updates(const std::string& id) {
  parts_.telemetry->record_update("update_check", "started");
  // Only a weak pointer is captured, so a pending check doesn't keep the controller alive. If the
  // controller is gone by then, the request is dropped without an answer.
  fetch_validated_update_manifest([weak = weak_from_this(), id](std::optional<UpdateManifest> m) {
    const auto self = weak.lock();
    if (!self) return;
    auto& telemetry = *self->parts_.telemetry;
    if (!m) {
      telemetry.record_update("update_check", "failed");
      return self->resolve(
          id, false,
          base::Json(
              update_text("2063712f43e5f504", "The update service is temporarily unavailable.")));
    }
    const std::int64_t running = VelloxTelemetry::current_build(self->parts_.settings.bundle);
    // Only build numbers decide: running 41 against a manifest with 42 is an update, 42 against 42
    // is not. The version strings are just reported.
    const bool available = running < m->build;
    telemetry.record_update("update_check", available ? "available" : "current");
    base::JsonArray notes;
    for (const std::string& note : m->release_notes) notes.push_back(base::Json(note));
    self->resolve(
        id, true,
        base::Json(base::JsonObject{
            {"current_version",
             base::Json(VelloxTelemetry::current_version(self->parts_.settings.bundle))},
            {"current_build", base::Json(running)},
            {"latest_version", base::Json(m->version)},
            {"latest_build", base::Json(m->build)},
            {"update_available", base::Json(available)},
            {"manual_install", base::Json(m->unsigned_)},
            {"download_url", base::Json(self->parts_.settings.update_host.url(DOWNLOAD_PATH))},
            {"sha256", base::Json(m->sha256)},
            {"bytes", base::Json(m->bytes)},
            {"published_at", base::Json(m->published_at)},
            {"release_notes", base::Json(std::move(notes))}}));
  });
}

// Fetches and validates the manifest afresh instead of reusing what check_for_updates saw,
// downloads the image to a temporary file, tests the response, then hands the file to
// stage_and_launch_update. Each failure removes the temporary file once the download has begun and
// answers the request with false.
void DesktopController::install_update(const std::string& id) {
  fetch_validated_update_manifest([weak = weak_from_this(), id](std::optional<UpdateManifest> m) {
    const auto self = weak.lock();
    if (!self) return;
    const DesktopSettings& settings = self->parts_.settings;
    // Equal builds are refused too, so neither a reinstall nor a downgrade can start here.
    if (!m || VelloxTelemetry::current_build(settings.bundle) >= m->build) {
      return self->resolve(id, false,
                           base::Json(update_text("93e11b4f4a1d58f4",
                                                  "No verified update is currently available.")));
    }
    auto& telemetry = *self->parts_.telemetry;
    telemetry.record_update("update_download", "started");
    // The image goes to a file as it arrives, never into memory.
    const fs::path temporary =
        fs::temp_directory_path() / ("vellox-update-" + base::random_hex(16) + ".download");
    std::optional<base::http_client::Response> response;
    {
      // Lives in its own block so that the descriptor is closed before the file is copied or
      // removed below.
      base::UniqueFd out;
      try {
        // O_EXCL makes the open fail if the name already exists, even as a symbolic link, and 0600
        // keeps the file to this user.
        out = base::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
        base::http_client::Request request{
            .method = "GET",
            .url = settings.update_host.url(DOWNLOAD_PATH),
            .headers = {{"Accept", "application/x-apple-diskimage"},
                        {"X-Vellox-Download-Source", "app_update"}},
            .timeout = 600s,
            .follow_redirects = true,
            .on_body = [&](base::ByteView chunk) { base::write_all(out.get(), chunk); }};
        base::TlsClientContext tls;
        settings.update_host.prepare(request, tls);
        response = base::http_client::perform(request);
      } catch (const std::exception&) {
        response.reset();
      }
    }
    bool acceptable = response && response->status == 200;
    if (acceptable) {
      const std::optional<base::http_client::Url> final_url =
          base::http_client::parse_url(response->effective_url);
      const std::optional<std::string> length = response->header("Content-Length");
      // Redirects are followed, so the address that finally answered must still be https on the
      // update host; host case doesn't matter. Content-Length is compared as text with the signed
      // size: for 1000 bytes the header must read exactly "1000", and a missing header fails.
      acceptable = final_url && final_url->scheme == "https" &&
                   files::lower(final_url->host) == files::lower(settings.update_host.host) &&
                   length && *length == std::to_string(m->bytes);
    }
    if (!acceptable) {
      base::remove_file(temporary);
      telemetry.record_update("update_download", "failed");
      return self->resolve(id, false,
                           base::Json(update_text("dc15efb43f869f31",
                                                  "The verified update could not be downloaded.")));
    }
    telemetry.record_update("update_download", "completed");
    telemetry.record_update("update_install", "started");
    // Until staging has launched the updater, its failures arrive here as exceptions, and this is
    // where the request gets its negative answer. The temporary file is removed after success as
    // well, since the updater works from the copy in the updates directory.
    try {
      self->stage_and_launch_update(temporary, *m, id);
    } catch (const HostError& error) {
      telemetry.record_update("update_install", "failed");
      self->resolve(id, false, base::Json(error.description()));
    } catch (const std::exception& error) {
      telemetry.record_update("update_install", "failed");
      self->resolve(id, false, base::Json(std::string(error.what())));
    }
    base::remove_file(temporary);
  });
}

// Puts the verified image, the updater program and its localization bundle into the private
// updates directory, starts the updater from there and schedules the end of this process. The
// order matters: nothing is launched before the image has passed its check and the target
// directory is known to be writable.
void DesktopController::stage_and_launch_update(const fs::path& image_source,
                                                const UpdateManifest& m, const std::string& id) {
  const fs::path state = ServiceController::state_directory();
  const fs::path updates = state / "updates";
  files::make_private_directory(updates);
  const fs::path image = updates / ("Vellox-AI-" + m.version + "-arm64.dmg");
  base::remove_file(image);
  base::copy_file(image_source, image, {.mode = 0600});
  // Size and hash are taken from the copy the updater will open, not from the download, so a
  // faulty copy is caught too. Neither call follows a symbolic link, and the size test spares
  // hashing a file of the wrong length.
  const std::optional<base::FileStatus> stored = base::lstat_path(image);
  if (!stored || static_cast<std::int64_t>(stored->size) != m.bytes ||
      base::sha256_file(image, base::Links::Refuse) != m.sha256) {
    // A failure to delete the bad image is swallowed so that the caller still gets the
    // verification error.
    try {
      base::remove_file(image);
    } catch (const std::exception&) {
    }
    throw HostError::update_service(
        update_text("aba9f21c30a24983", "The downloaded update failed verification."));
  }
  const fs::path resources = parts_.settings.bundle.resources();
  const fs::path source = resources / "VelloxUpdater";
  if (!fs::is_regular_file(source) || ::access(source.c_str(), X_OK) != 0) {
    throw HostError::missing_resource(update_text("5335848e81b53c81", "the native updater"));
  }
  const fs::path updater = updates / "VelloxUpdater";
  base::remove_file(updater);
  base::copy_file(source, updater, {.mode = 0700});
  const fs::path bundle = updates / "VelloxUpdaterLocalization.bundle";
  // symlink_status looks at the link itself, so a dangling link left at this path is found and
  // removed too, where a plain exists() would report nothing there.
  if (fs::exists(fs::symlink_status(bundle))) base::remove_tree(bundle);
  base::copy_tree(resources / "VelloxUpdaterLocalization.bundle", bundle);
  const fs::path running = parts_.settings.bundle.path;
  // An installed copy is replaced in its own directory: running from /Applications/./Old.app gives
  // /Applications/Vellox AI.app. In any other state the target is the system-wide Applications
  // directory.
  const fs::path target = installation_state(running) == "installed"
                              ? running.lexically_normal().parent_path() / "Vellox AI.app"
                              : fs::path("/Applications/Vellox AI.app");
  // Replacing the bundle means changing entries in its parent directory, so that is what must be
  // writable, not the bundle itself.
  if (::access(target.parent_path().c_str(), W_OK) != 0) {
    throw HostError::update_service(
        update_text("d10927607d8e03c2",
                    "Applications is not writable. Move Vellox AI there once, then retry."));
  }
  // The updater gets this process's id to wait on and runs in a session of its own, so it can
  // outlive the application it replaces.
  base::process::Child child = base::process::Child::spawn(
      {.argv = {updater.string(), "--parent-pid", std::to_string(::getpid()), "--dmg",
                image.string(), "--target", target.string(), "--version", m.version, "--build",
                std::to_string(m.build), "--status", (updates / "update-status.json").string(),
                "--state-directory", state.string(), "--localization-bundle", bundle.string()},
       .environment = {{"PATH", std::string(CHILD_PATH)}},
       .stdin_spec = {.kind = base::process::Stream::Inherit},
       .stdout_spec = {.kind = base::process::Stream::Inherit},
       .stderr_spec = {.kind = base::process::Stream::Inherit},
       .new_session = true});
  child.release();  // it waits for this process to end: never waited for here
  resolve(id, true,
          base::Json(base::JsonObject{{"status", base::Json("installing")},
                                      {"version", base::Json(m.version)}}));
  // The answer is sent first and termination follows half a second later, which gives it time to
  // get out. The process must then end, because the updater is waiting for that.
  parts_.main->post_after(500ms, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->parts_.shell->terminate();
  });
}

}  // namespace vellox_desktop
