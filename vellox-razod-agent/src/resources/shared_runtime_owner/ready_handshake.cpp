/*
 * Turns a ready record into one line of JSON and writes it to a stream in three steps, the object,
 * the newline and the flush, stopping at the first that fails. Both public functions build their
 * text with the same helper, so the returned line and the written one agree.
 */
#include "vellox-razod-agent/src/resources/shared_runtime_owner/ready_handshake.hpp"

#include <cerrno>
#include <cstring>

#include "base/json.hpp"

namespace vellox_razod_agent::shared_runtime_owner {
namespace {

std::string object_text(const ReadyRecord& record) {
  base::Json object = base::Json::object();
  object["format"] = record.format;
  object["version"] = static_cast<unsigned long long>(record.version);
  object["protocol"] = static_cast<unsigned long long>(record.protocol);
  object["host"] = record.host;
  object["port"] = static_cast<unsigned long long>(record.port);
  object["pid"] = static_cast<unsigned long long>(record.pid);
  if (record.launcher_pid) {
    object["launcher_pid"] = static_cast<unsigned long long>(*record.launcher_pid);
  }
  if (record.owner) object["owner"] = *record.owner;
  if (record.member_session) object["member_session"] = *record.member_session;
  return base::write_json(object);
}

std::string error_text() { return std::strerror(errno); }

}  // namespace

std::string ready_line(const ReadyRecord& record) { return object_text(record) + "\n"; }

std::optional<std::string> write_ready_handshake(ReadyRecord record, std::FILE* out) {
  const std::string object = object_text(record);
  // errno is cleared before the step and saved before unlocking, which may change it. A step that
  // fails without setting errno, such as a short fwrite, is reported as EIO instead of "Success".
  const auto locked = [out](auto&& step) {
    ::flockfile(out);
    errno = 0;
    const bool done = step();
    const int error = errno;
    ::funlockfile(out);
    errno = error == 0 ? EIO : error;
    return done;
  };
  if (!locked([&] { return std::fwrite(object.data(), 1, object.size(), out) == object.size(); })) {
    return error_text();
  }
  if (!locked([&] { return std::fputc('\n', out) != EOF; })) return error_text();
  if (!locked([&] { return std::fflush(out) == 0; })) return error_text();
  return std::nullopt;
}

}  // namespace vellox_razod_agent::shared_runtime_owner
