// Anonymous usage events of the desktop: application opens, active time, allow-listed feature and
// update outcomes with an allow-listed diagnostic, the person's preference (on until turned off),
// the analytics identifier, deletion requests, and the one report of an update's outcome that
// the updater left behind. This preference is the desktop's own: the network agent keeps its own
// file in its shared root, off unless written on, and neither reads the other.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "desktop/src/serial_queue.hpp"
#include "desktop/src/settings.hpp"

namespace vellox_desktop {

class VelloxTelemetry : public std::enable_shared_from_this<VelloxTelemetry> {
 public:
  // Throws when the analytics identifier can be neither read nor written.
  static std::shared_ptr<VelloxTelemetry> create(std::filesystem::path state_directory,
                                                 DesktopSettings settings,
                                                 std::shared_ptr<SerialQueue> main);
  ~VelloxTelemetry();

  void start();
  void became_active();
  void flush_active_time();
  void clear_active_since();
  void stop();

  bool is_enabled() const;
  base::Json preference_payload(bool deletion_requested) const;
  base::Json set_enabled(bool enabled);  // throws when the preference cannot be saved
  void delete_history(std::function<void(bool)> completion);
  bool record_feature(const std::string& feature, const std::string& outcome,
                      std::int64_t duration_seconds,
                      const std::optional<base::JsonObject>& diagnostic);
  void record_update(const std::string& name, const std::string& outcome,
                     std::int64_t duration_seconds = 0);

  const std::string& analytics_id() const { return analytics_id_; }
  static std::string current_version(const AppBundle& bundle);
  static std::int64_t current_build(const AppBundle& bundle);
  static bool valid_diagnostic(const base::JsonObject& diagnostic);

 private:
  VelloxTelemetry(std::filesystem::path state_directory, DesktopSettings settings,
                  std::shared_ptr<SerialQueue> main);
  base::JsonObject event(std::string_view type, std::int64_t duration, std::string event_id) const;
  void send(std::string method, base::JsonObject payload, std::function<void(bool)> completion);
  void save_preference();
  void report_pending_update_status();
  void schedule_tick();

  std::filesystem::path state_directory_;
  DesktopSettings settings_;
  std::shared_ptr<SerialQueue> main_;
  std::string analytics_id_;
  std::string session_id_;
  mutable std::mutex mutex_;
  bool enabled_ = true;
  bool started_ = false;
  bool heartbeat_ = false;
  std::optional<std::chrono::steady_clock::time_point> active_since_;
  Background requests_;  // last: joined before the fields its work reads go
};

}  // namespace vellox_desktop
