/*
 * Fetches file heads and byte ranges over HTTP and checks the answers against the size and digests
 * the caller already expects. The factory functions end in build(), which validates its input and
 * fills one State with base URL, endpoint kind and token; the relay factories then add their own
 * settings. Heads and reads derive the URL from the endpoint and follow redirects by hand,
 * checking a target before the next request goes there. Range reads register a channel first and
 * remove it afterwards. Running transfers poll that channel, the caller's flag and the closed flag
 * through the request's cancel callback.
 */
#include "vellox-razod-agent/src/transfer/huggingface_http/huggingface_http.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "vellox-razod-agent/src/stores/repository/repository.hpp"

namespace vellox_razod_agent::huggingface_http {

namespace {

using Headers = base::http_client::Headers;
using Clock = std::chrono::steady_clock;
using origin_transfer::OriginAdapterFailure;

[[noreturn]] void fail(OriginAdapterError error) { throw OriginAdapterFailure(error); }

// Upper-case digits are refused, so digests can be compared as plain strings afterwards.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Space passes; other control bytes, DEL and non-ASCII bytes do not.
bool visible_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

// The casts to unsigned char matter: std::tolower has undefined behaviour for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Names are matched without regard to case and the first match wins; a repeated header further
// down is not seen.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// ---- URLs --------------------------------------------------------------------------------------

struct Url {
  // Stored in lower case, like host, so that same_origin() can compare with ==.
  std::string scheme;
  bool has_authority = false;
  // Only the fact is kept. text() does not put the user info back, so callers that must not accept
  // it have to test this flag.
  bool has_userinfo = false;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::uint16_t effective_port() const {
    if (port) return *port;
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return 0;
  }
  std::string text() const {
    std::string out = scheme + ":";
    if (has_authority) {
      out += "//" + host;
      if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }
};

std::optional<Url> parse_url(std::string_view text) {
  if (text.empty() || !visible_or_tab(text) || text.find_first_of(" \t") != std::string::npos) {
    return std::nullopt;
  }
  Url url;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  url.scheme = lower(std::string(scheme));
  std::string_view rest = text.substr(colon + 1);
  // The fragment has to be cut off before the query, since a '?' behind the '#' belongs to the
  // fragment: "/a#b?c" has the fragment "b?c" and no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' separates user info from host, so "a@b@h" has the host "h".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.has_userinfo = true;
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 literal has colons of its own, so the port is looked for only behind the closing
    // bracket. The brackets stay part of the host.
    if (authority.starts_with("[")) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    // A colon with nothing behind it, as in "h:", is accepted and leaves the port unset.
    if (!port.empty()) {
      // Five digits at most keep std::stoul within range; a value such as 99999 gets past this
      // test and fails the next one.
      if (port.size() > 5 ||
          !std::all_of(port.begin(), port.end(), [](char d) { return d >= '0' && d <= '9'; })) {
        return std::nullopt;
      }
      const unsigned long value = std::stoul(std::string(port));
      if (value > 65535) return std::nullopt;
      url.port = static_cast<std::uint16_t>(value);
    }
    url.host = lower(std::string(host));
    if (rest.empty()) rest = "/";
  }
  url.path = std::string(rest);
  return url;
}

// Resolves "." and ".." in a path that must begin with '/', as the scan starts at index 1.
// "/a/b/../c/./d" becomes "/a/c/d", and "/a/b/.." becomes "/a/".
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  const bool trailing = path.ends_with("/") || path.ends_with("/.") || path.ends_with("/..");
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, so the result cannot climb above
      // "/".
      if (!out.empty()) out.pop_back();
    } else if (part != ".") {
      out.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A trailing slash leaves an empty last part; it is skipped here and the slash is added once
    // below.
    if (i + 1 == out.size() && out[i].empty()) break;
    result += "/" + std::string(out[i]);
  }
  if (trailing || result.empty()) result += "/";
  return result;
}

// A Location value resolved against the URL it came from.
std::optional<Url> resolve_location(const Url& base, std::string_view location) {
  if (location.empty() || !visible_or_tab(location)) return std::nullopt;
  const std::size_t colon = location.find(':');
  const std::size_t slash = location.find('/');
  // A colon before the first slash marks an absolute URL; in "a/b:c" the colon is part of a path.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    return parse_url(location);
  }
  // A reference that starts with "//" names its own host and takes only the scheme from the base.
  if (location.starts_with("//")) return parse_url(base.scheme + ":" + std::string(location));
  // Scheme, host and port carry over from the base. Query and fragment are cleared, as they belong
  // to the old address.
  Url target = base;
  target.query.reset();
  target.fragment.reset();
  std::string_view reference = location;
  std::string suffix;
  if (const std::size_t hash = reference.find('#'); hash != std::string_view::npos) {
    target.fragment = std::string(reference.substr(hash + 1));
    reference = reference.substr(0, hash);
  }
  if (const std::size_t question = reference.find('?'); question != std::string_view::npos) {
    target.query = std::string(reference.substr(question + 1));
    reference = reference.substr(0, question);
  }
  if (reference.empty()) {
    // A reference without a path keeps the base path, and keeps the base query too unless it
    // brings its own.
    if (!target.query) target.query = base.query;
  } else if (reference.front() == '/') {
    target.path = remove_dot_segments(reference);
  } else {
    const std::size_t last = base.path.rfind('/');
    // A relative path replaces whatever follows the last slash: base "/a/b" with reference "c"
    // gives "/a/c".
    target.path = remove_dot_segments(base.path.substr(0, last + 1) + std::string(reference));
  }
  return target;
}

// Hosts and schemes are lower case after parsing, and ports are compared with their defaults
// filled in.
bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

// Percent-encodes one path segment: controls, space, '"', '#', '%', '/', '<', '>', '?', '`', '{',
// '}' and every non-ASCII byte.
std::string encode_segment(std::string_view segment) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : segment) {
    const auto u = static_cast<unsigned char>(c);
    // strchr also finds the terminator when c is a zero byte, but u < 0x20 has caught that by
    // then. "a b%" becomes "a%20b%25", so text that already holds escapes is escaped once more.
    const bool escape = u < 0x20 || u >= 0x7F || std::strchr(" \"#%/<>?`{}", c) != nullptr;
    if (escape) {
      out += '%';
      out += HEX[u >> 4];
      out += HEX[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and empty text gives one empty part.
// valid_repository() counts on this to refuse a doubled or trailing slash.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The first character must be a letter or digit, which rules out "." and ".." as parts.
bool valid_repository_part(std::string_view part) {
  if (part.empty() || part.size() > 96 || !std::isalnum(static_cast<unsigned char>(part.front()))) {
    return false;
  }
  return std::all_of(part.begin(), part.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

bool valid_repository(std::string_view repository) {
  const auto parts = split(repository, '/');
  return parts.size() == 2 && valid_repository_part(parts[0]) && valid_repository_part(parts[1]);
}

// The number of hex digits a revision must have. For Modules and RuntimeDependencies file_url()
// requires the revision to equal the file's SHA-256, hence 64.
std::size_t revision_length(HttpOriginEndpoint endpoint) {
  switch (endpoint) {
    case HttpOriginEndpoint::Hub:
    case HttpOriginEndpoint::RuntimeModels:
    case HttpOriginEndpoint::PublicArtifactRelay:
      return 40;
    case HttpOriginEndpoint::Modules:
    case HttpOriginEndpoint::ModuleRelay:
    case HttpOriginEndpoint::RuntimeDependencies:
      return 64;
  }
  return 40;
}

bool is_module_repository(std::string_view repository) {
  return std::find(std::begin(QUARN_MODULE_REPOSITORIES), std::end(QUARN_MODULE_REPOSITORIES),
                   repository) != std::end(QUARN_MODULE_REPOSITORIES);
}

// Runs before a URL is built or a request is sent. The xet id is optional, but if present it must
// be well formed.
void validate_file_identity(const OriginFile& file) {
  if (!is_lower_hex(file.artifact_id, 64) || !origin_transfer::is_safe_path(file.path) ||
      !origin_transfer::is_safe_path(file.origin_path) || !is_lower_hex(file.sha256, 64) ||
      (file.xet_file_id && !is_lower_hex(*file.xet_file_id, 64))) {
    fail(OriginAdapterError::Invalid);
  }
}

// A full disk or an exceeded quota (ENOSPC, EDQUOT) while writing the body.
bool is_storage_error(const std::system_error& error) {
  const int value = error.code().value();
  return value == ENOSPC || value == EDQUOT;
}

// What a transfer failure of the HTTP client means to the adapter.
[[noreturn]] void fail_transport(const base::http_client::Error& error) {
  using base::http_client::Error;
  // A timeout gets the same error as a 429 or 5xx answer. Other failures become Io, and a failed
  // connection also leaves a line on stderr.
  if (error.kind() == Error::Kind::Timeout) fail(OriginAdapterError::Stalled);
  if (error.kind() == Error::Kind::Connect) std::cerr << "origin_http_connection_failed\n";
  fail(OriginAdapterError::Io);
}

// A redirect to follow, thrown out of a GET's head callback so its body is never read.
struct RedirectSeen {
  std::string location;
  // Tells a missing Location header from an empty one, which the string alone cannot.
  bool location_present = false;
};

}  // namespace

// ---- The adapter's state -----------------------------------------------------------------------

struct HuggingFaceHttpAdapter::State {
  OriginSettings settings;
  std::string repository;
  std::string revision;
  // Null means that requests go out without authorization.
  std::unique_ptr<SecretToken> token;
  Url base;
  HttpOriginEndpoint endpoint = HttpOriginEndpoint::Hub;
  // Makes operations register as exclusive and puts a cap on the range size reported to callers.
  bool native = false;
  // Sent with each request when set, and compared with the peer that a relay names in its answer.
  std::optional<std::string> exclude_peer;
  // Set by ai_public_relay() alone. The revision is what the relay's answers must repeat.
  std::optional<std::pair<std::string, std::string>> relay_body;  // body, transport revision
  origin_transfer::OriginRequestRegistry requests;
  // Goes from false to true once and is not reset.
  std::atomic<bool> closed = false;

  bool relay() const {
    return endpoint == HttpOriginEndpoint::ModuleRelay ||
           endpoint == HttpOriginEndpoint::PublicArtifactRelay;
  }

  // Decides per endpoint where a redirect may lead and fails with Integrity otherwise. It must run
  // before the target is requested. User info, a fragment or a missing host is refused for all
  // endpoints.
  void validate_redirect(const Url& target) const {
    if (target.has_userinfo || target.fragment || !target.has_authority || target.host.empty()) {
      fail(OriginAdapterError::Integrity);
    }
    switch (endpoint) {
      case HttpOriginEndpoint::Hub: {
        const std::string& hub = settings.hub_host;
        const std::string& short_domain = settings.hub_short_domain;
        const std::string& host = target.host;
        // The added dot makes the suffix match whole labels: with hub "h.co", "cdn.h.co" passes
        // and "xh.co" does not. The short domain itself is not accepted, only hosts below it.
        const bool allowed = host == hub ||
                             (host.size() > hub.size() && host.ends_with("." + hub)) ||
                             (!short_domain.empty() && host.size() > short_domain.size() &&
                              host.ends_with("." + short_domain));
        if (target.scheme != "https" || !allowed) fail(OriginAdapterError::Integrity);
        return;
      }
      case HttpOriginEndpoint::RuntimeModels:
      case HttpOriginEndpoint::Modules:
      case HttpOriginEndpoint::RuntimeDependencies: {
        // These endpoints may redirect only within their own origin and below their own base path.
        if (!same_origin(target, base) || target.query || !target.path.starts_with(base.path)) {
          fail(OriginAdapterError::Integrity);
        }
        // Modules and RuntimeDependencies serve one file per revision, so the target has to be
        // exactly that file's path.
        if (endpoint != HttpOriginEndpoint::RuntimeModels && target.path != base.path + revision) {
          fail(OriginAdapterError::Integrity);
        }
        return;
      }
      case HttpOriginEndpoint::ModuleRelay:
      case HttpOriginEndpoint::PublicArtifactRelay:
        fail(OriginAdapterError::Integrity);
    }
  }

  base::http_client::Request request(
      std::string_view method, const Url& url,
      std::optional<std::pair<std::uint64_t, std::uint64_t>> range) const {
    base::http_client::Request request;
    request.method = std::string(method);
    request.url = url.text();
    request.headers = {{"Accept-Encoding", "identity"}, {"User-Agent", std::string(USER_AGENT)}};
    request.connect_timeout = settings.connect_timeout;
    // A GET may run as long as data keeps coming; read() watches for silence itself through the
    // cancel callback.
    request.timeout = method == "HEAD" ? settings.head_timeout : std::chrono::milliseconds(0);
    request.tls = settings.tls.get();
    request.connect_to = settings.connect_to;
    // The size limits are applied by the body callbacks of the callers, which know what they
    // expect.
    request.max_body_bytes = UINT64_MAX;
    // The range is half-open, while the header names the last byte: 0 to 100 is sent as
    // "bytes=0-99".
    if (range) {
      request.headers.emplace_back("Range", "bytes=" + std::to_string(range->first) + "-" +
                                                std::to_string(range->second - 1));
    }
    // The token never leaves the base URL's origin (a content host gets none).
    if (same_origin(url, base) && token) {
      request.headers.emplace_back("Authorization", token->authorization_header());
    }
    if (exclude_peer) request.headers.emplace_back("X-Vellox-Exclude-Peer", *exclude_peer);
    if (relay_body) {
      request.headers.emplace_back("Content-Type", "application/vnd.vellox.razod-pull+json");
      request.headers.emplace_back("Accept", "application/octet-stream");
      request.body = base::to_bytes(relay_body->first);
    }
    return request;
  }

  // Turns a file into the URL its endpoint serves it under and refuses files that the endpoint
  // cannot serve. For the Hub, repository "org/m", revision R and origin path "a/b.json" give
  // "/org/m/resolve/R/a/b.json".
  std::string file_url(const OriginFile& file) const {
    if (!origin_transfer::is_safe_path(file.origin_path)) fail(OriginAdapterError::Invalid);
    Url url = base;
    std::string path = url.path;
    if (path.empty()) fail(OriginAdapterError::Invalid);
    // append() puts a slash before each segment, so the base path must not end in one; "/" becomes
    // empty here.
    if (path.ends_with("/")) path.pop_back();
    const auto append = [&path](std::string_view segment) {
      path += "/" + encode_segment(segment);
    };
    const auto has_xet = file.xet_file_id.has_value();
    const auto small = [&file](std::uint64_t limit) {
      return file.bytes >= 1 && file.bytes <= limit;
    };
    switch (endpoint) {
      case HttpOriginEndpoint::Hub:
        for (const auto part : split(repository, '/')) append(part);
        append("resolve");
        append(revision);
        for (const auto part : split(file.origin_path, '/')) append(part);
        break;
      case HttpOriginEndpoint::RuntimeModels:
        // Addressed by content digest; the revision and the origin path do not enter the URL.
        append(file.sha256);
        break;
      case HttpOriginEndpoint::Modules:
        // A revision here stands for a single archive with a fixed name whose digest is the
        // revision itself, between 1 byte and 64 MiB in size.
        if (file.sha256 != revision || file.path != "module.zip" ||
            file.origin_path != "module.zip" || has_xet || !small(67108864)) {
          fail(OriginAdapterError::Invalid);
        }
        append(file.sha256);
        break;
      case HttpOriginEndpoint::ModuleRelay:
        // The repository is checked against the fixed list first because the code below cuts off
        // its first six characters, and substr throws if the name is shorter than that.
        if (!is_module_repository(repository) || !is_lower_hex(file.origin_path, 64) || has_xet ||
            !small(67108864)) {
          fail(OriginAdapterError::Invalid);
        }
        append(std::string_view(repository).substr(6));
        append(revision);
        append("assets");
        append(file.origin_path);
        break;
      case HttpOriginEndpoint::PublicArtifactRelay:
        // The origin path becomes the last URL segment and must be 64 hex digits. The limit of 8
        // MiB is the one that ai_public_relay() applies to a plan's assets.
        if (!is_lower_hex(file.origin_path, 64) || has_xet || !small(8388608)) {
          fail(OriginAdapterError::Invalid);
        }
        append(file.origin_path);
        break;
      case HttpOriginEndpoint::RuntimeDependencies:
        // The same rule as for Modules, with another file name and a limit of 512 MiB.
        if (file.sha256 != revision || file.path != "runtime.zip" ||
            file.origin_path != "runtime.zip" || has_xet || !small(536870912)) {
          fail(OriginAdapterError::Invalid);
        }
        append(file.sha256);
        break;
    }
    url.path = path;
    return url.text();
  }

  // Throws Cancelled when `closed`, the flag or the channel says so.
  void check_cancel(const CancelFlag* cancel,
                    const origin_transfer::OriginRequestRegistry::Channel* channel) const {
    // A null flag or channel simply does not take part. Closing the adapter ends running work with
    // Cancelled, while a head or capabilities() call that starts after the close gets Closed.
    if (closed.load(std::memory_order_acquire) ||
        (cancel != nullptr && cancel->load(std::memory_order_acquire)) ||
        (channel != nullptr && (channel->cancelled.load(std::memory_order_acquire) ||
                                channel->dropped.load(std::memory_order_acquire)))) {
      fail(OriginAdapterError::Cancelled);
    }
  }

  // Asks for the headers hop by hop until size and xet id are confirmed. What one hop has
  // confirmed is remembered for the next, so the proof may be spread over several answers.
  OriginFileHead head_following_redirects(const OriginFile& file, const CancelFlag* cancel) const {
    // The text comes from a parsed base and encoded segments, so it parses again.
    Url current = *parse_url(file_url(file));
    std::optional<std::uint64_t> linked_size;
    bool xet_match = false;
    for (int hop = 0; hop < MAX_REQUESTS_PER_FILE; ++hop) {
      base::http_client::Request request = this->request("HEAD", current, std::nullopt);
      // The callback stops a running request by throwing, and the Cancelled failure passes the
      // catch below, which takes only client errors.
      request.cancel = [this, cancel] { check_cancel(cancel, nullptr); };
      base::http_client::Response response;
      try {
        response = base::http_client::perform(request);
      } catch (const base::http_client::Error& error) {
        fail_transport(error);
      }
      const long status = response.status;
      if (status == 400 || status == 416) fail(OriginAdapterError::Invalid);
      if (status == 401 || status == 403) fail(OriginAdapterError::Unauthorized);
      if (status == 404) fail(OriginAdapterError::Missing);
      // Throttling and server errors are reported like a timeout.
      if (status == 429 || (status >= 500 && status <= 599)) fail(OriginAdapterError::Stalled);
      if (relay()) {
        validate_peer_response(response.headers, file.sha256, exclude_peer,
                               relay_body ? std::optional(relay_body->second) : std::nullopt);
      }
      if (const auto size = header_u64(response.headers, X_LINKED_SIZE)) {
        // Hops that declare a linked size must agree on it.
        if (linked_size && *linked_size != *size) fail(OriginAdapterError::Integrity);
        linked_size = size;
      }
      // A missing ETag, or one that is not a SHA-256, proves nothing and is ignored; a digest that
      // is present has to match.
      for (const std::string_view name : {X_LINKED_ETAG, std::string_view("ETag")}) {
        if (const auto digest = header_digest(response.headers, name)) {
          if (*digest != file.sha256) fail(OriginAdapterError::Integrity);
        }
      }
      if (const auto xet = header_digest(response.headers, X_XET_HASH)) {
        // An empty optional compares unequal to a value, so a xet id for a file that expects none
        // is refused as well.
        if (file.xet_file_id != *xet) fail(OriginAdapterError::Integrity);
        xet_match = true;
      }
      const bool xet_ok = !file.xet_file_id || xet_match;
      if (status >= 300 && status <= 399) {
        const auto location = response.header("Location");
        if (!location || !visible_or_tab(*location)) fail(OriginAdapterError::Integrity);
        const auto target = resolve_location(current, *location);
        if (!target) fail(OriginAdapterError::Integrity);
        validate_redirect(*target);
        // A redirect can already carry the full proof, and then the content host is not contacted.
        // The target is validated first, so a forbidden target fails even in that case.
        if (linked_size && *linked_size == file.bytes && xet_ok) return head_of(file);
        // The last permitted request may not end in another redirect.
        if (hop == MAX_REQUESTS_PER_FILE - 1) fail(OriginAdapterError::Invalid);
        current = *target;
        continue;
      }
      if (status >= 200 && status <= 299) {
        // The linked size outranks Content-Length, and one of the two must be present.
        std::optional<std::uint64_t> size = linked_size;
        if (!size) size = header_u64(response.headers, "Content-Length");
        if (!size) fail(OriginAdapterError::Integrity);
        if (*size == file.bytes && xet_ok) return head_of(file);
        fail(OriginAdapterError::Integrity);
      }
      fail(OriginAdapterError::Io);
    }
    fail(OriginAdapterError::Invalid);
  }

  // Repeats the caller's own values. It is called once the size, and the xet id if there is one,
  // have been found equal to them.
  static OriginFileHead head_of(const OriginFile& file) {
    return {file.origin_path, file.sha256, file.xet_file_id, file.bytes};
  }

  // Writes the bytes from start up to but not including end to the writer. phase, http_status and
  // wire_bytes are references so that the caller can still see how far the transfer got after an
  // exception.
  std::uint64_t read(const OriginFile& file, std::uint64_t start, std::uint64_t end,
                     ByteWriter& writer, const CancelFlag* cancel,
                     const origin_transfer::OriginRequestRegistry::Channel* channel,
                     std::string& phase, std::optional<long>& http_status,
                     std::uint64_t& wire_bytes) const {
    const std::uint64_t n = end - start;
    Url current = *parse_url(file_url(file));
    for (int hop = 0; hop < MAX_REQUESTS_PER_FILE; ++hop) {
      phase = "request";
      base::http_client::Request request = this->request("GET", current, std::pair(start, end));
      // Restarted for each hop, by an accepted head and after each written chunk.
      auto last_activity = Clock::now();
      request.cancel = [&] {
        check_cancel(cancel, channel);
        // Limits the silence between chunks, not the whole duration: a slow but steady transfer
        // goes on.
        if (Clock::now() - last_activity > settings.chunk_timeout) {
          fail(OriginAdapterError::Stalled);
        }
      };
      request.on_head = [&](long status, const Headers& headers) {
        if (status >= 300 && status <= 399) {
          const auto location = find_header(headers, "Location");
          // Thrown before http_status is set, so the status of a redirect does not show up as the
          // status of the transfer.
          throw RedirectSeen{location.value_or(""), location.has_value()};
        }
        phase = "range_headers";
        http_status = status;
        if (status == 404) fail(OriginAdapterError::Missing);
        if (status == 400 || status == 416) fail(OriginAdapterError::Invalid);
        if (status == 401 || status == 403) fail(OriginAdapterError::Unauthorized);
        if (status == 429 || (status >= 500 && status <= 599)) fail(OriginAdapterError::Stalled);
        // A 200 answer holds the whole file. It fits only if the whole file was asked for;
        // otherwise the bytes would land at the wrong offset.
        if (status == 200) {
          if (start != 0 || end != file.bytes) fail(OriginAdapterError::Integrity);
        } else if (status == 206) {
          const auto range = find_header(headers, "Content-Range");
          // For bytes 200 to 500 of a 1000-byte file this is "bytes 200-499/1000". The comparison
          // is exact, so an answer with an unknown total, written as "*", is refused.
          const std::string expected = "bytes " + std::to_string(start) + "-" +
                                       std::to_string(end - 1) + "/" + std::to_string(file.bytes);
          if (!range || !visible_or_tab(*range) || *range != expected) {
            fail(OriginAdapterError::Integrity);
          }
        } else {
          fail(OriginAdapterError::Integrity);
        }
        // The length is mandatory here, so a mismatch is found before the first byte reaches the
        // writer.
        const auto length = header_u64(headers, "Content-Length");
        if (!length || *length != n) fail(OriginAdapterError::Integrity);
        phase = "peer_identity";
        // Comes before the body, so nothing from an unverified peer is written.
        if (relay()) {
          validate_peer_response(headers, file.sha256, exclude_peer,
                                 relay_body ? std::optional(relay_body->second) : std::nullopt);
        }
        phase = "response_body";
        last_activity = Clock::now();
      };
      request.on_body = [&](base::ByteView chunk) {
        // wire_bytes cannot exceed n because of this test, so the subtraction does not wrap
        // around.
        if (chunk.size() > n - wire_bytes) fail(OriginAdapterError::Integrity);
        // Counted before the write, so a chunk whose write fails is included in the number
        // reported.
        wire_bytes += chunk.size();
        phase = "destination_write";
        try {
          writer.write_all(chunk);
        } catch (const std::system_error& error) {
          // A full destination is kept apart from other write errors, which become Io.
          fail(is_storage_error(error) ? OriginAdapterError::Storage : OriginAdapterError::Io);
        } catch (const std::exception&) {
          fail(OriginAdapterError::Io);
        }
        phase = "response_body";
        // Taken after the write, so time spent on a slow destination is not held against the
        // server.
        last_activity = Clock::now();
      };
      try {
        const base::http_client::Response response = base::http_client::perform(request);
        // The call stays inside the try block because it may throw RedirectSeen too, and that
        // redirect is then followed like one seen during the transfer.
        if (!http_status) {
          // A response without a body never passed the head callback.
          request.on_head(response.status, response.headers);
        }
      } catch (const RedirectSeen& redirect) {
        if (hop == MAX_REQUESTS_PER_FILE - 1) fail(OriginAdapterError::Invalid);
        if (!redirect.location_present || !visible_or_tab(redirect.location)) {
          fail(OriginAdapterError::Integrity);
        }
        const auto target = resolve_location(current, redirect.location);
        if (!target) fail(OriginAdapterError::Integrity);
        validate_redirect(*target);
        // The request is built anew for the next hop, so whether the token is sent is decided
        // again for the new address.
        current = *target;
        continue;
      } catch (const base::http_client::Error& error) {
        fail_transport(error);
      }
      // The body ended early. Bytes already handed to the writer are not taken back.
      if (wire_bytes != n) fail(OriginAdapterError::Integrity);
      return wire_bytes;
    }
    fail(OriginAdapterError::Invalid);
  }
};

// ---- Module functions --------------------------------------------------------------------------

std::string_view adapter_id_of(HttpOriginEndpoint endpoint) noexcept {
  switch (endpoint) {
    case HttpOriginEndpoint::Modules:
      return "vellox:module-http";
    case HttpOriginEndpoint::ModuleRelay:
      return "vellox:module-peer-relay";
    case HttpOriginEndpoint::RuntimeDependencies:
      return "vellox:runtime-http";
    case HttpOriginEndpoint::Hub:
    case HttpOriginEndpoint::RuntimeModels:
    case HttpOriginEndpoint::PublicArtifactRelay:
      return "huggingface:http";
  }
  return "huggingface:http";
}

// The token becomes part of a header line, where a line break would end the header, so control
// characters are refused. The length must be 1 to 4096 bytes.
SecretToken::SecretToken(std::string_view token) {
  if (token.empty() || token.size() > 4096 || std::any_of(token.begin(), token.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 32 || u == 127;
      })) {
    fail(OriginAdapterError::Invalid);
  }
  bytes_.assign(token);
}

// The volatile pointer keeps the compiler from dropping writes to memory that is about to be
// freed.
SecretToken::~SecretToken() {
  volatile char* p = bytes_.data();
  for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
}

std::string SecretToken::authorization_header() const { return "Bearer " + bytes_; }

// An absent header gives nothing, while a malformed number is an Integrity failure. Callers can
// therefore treat a missing value as undeclared without hiding a broken one.
std::optional<std::uint64_t> header_u64(const Headers& headers, std::string_view name) {
  const auto value = find_header(headers, name);
  if (!value) return std::nullopt;
  if (!visible_or_tab(*value)) fail(OriginAdapterError::Integrity);
  std::string_view digits = *value;
  // One leading plus sign is accepted, so "+5" reads as 5 while "+" and "++5" fail.
  if (digits.starts_with("+")) digits.remove_prefix(1);
  if (digits.empty()) fail(OriginAdapterError::Integrity);
  std::uint64_t result = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') fail(OriginAdapterError::Integrity);
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying. At 1844674407370955161 a further digit 5 gives exactly UINT64_MAX
    // and passes, while a 6 would overflow and is refused.
    if (result > (UINT64_MAX - digit) / 10) fail(OriginAdapterError::Integrity);
    result = result * 10 + digit;
  }
  return result;
}

// Returns the digest if the value is one and nothing if it is some other text, such as a weak
// ETag. head_following_redirects() ignores the latter, whereas validate_peer_response() refuses
// it.
std::optional<std::string> header_digest(const Headers& headers, std::string_view name) {
  const auto value = find_header(headers, name);
  if (!value) return std::nullopt;
  if (!visible_or_tab(*value)) fail(OriginAdapterError::Integrity);
  std::string_view text = *value;
  while (text.starts_with("\"")) text.remove_prefix(1);
  while (text.ends_with("\"")) text.remove_suffix(1);
  // The quotes are gone by now, so the prefix is found inside a quoted value too.
  if (text.starts_with("sha256:")) text.remove_prefix(7);
  if (!is_lower_hex(text, 64)) return std::nullopt;
  return std::string(text);
}

// Checks that a relay's answer names a peer, comes from the peer relay and carries the digest
// expected for the file. Missing headers count as failures, unlike in the checks on Hub answers.
void validate_peer_response(const Headers& headers, std::string_view expected_sha256,
                            const std::optional<std::string>& exclude_peer,
                            const std::optional<std::string>& transport_revision) {
  const auto peer = find_header(headers, "X-Vellox-K2K-Peer");
  if (!peer || peer->empty() || !visible_or_tab(*peer) || !is_lower_hex(*peer, 64)) {
    fail(OriginAdapterError::Integrity);
  }
  // The relay was asked to leave this peer out, so an answer from it is refused.
  if (exclude_peer && exclude_peer->size() == 64 && *peer == *exclude_peer) {
    fail(OriginAdapterError::Integrity);
  }
  const auto source = find_header(headers, "X-Vellox-Source");
  if (!source || source->empty() || !visible_or_tab(*source) || *source != "peer-relay") {
    fail(OriginAdapterError::Integrity);
  }
  const auto etag = header_digest(headers, "ETag");
  if (!etag || *etag != expected_sha256) fail(OriginAdapterError::Integrity);
  // The module relay passes no revision and ends here; the content type is checked only for the
  // public artifact relay.
  if (!transport_revision) return;
  const auto revision = find_header(headers, "X-Vellox-Transport-Revision");
  if (!revision || !visible_or_tab(*revision) || *revision != *transport_revision) {
    fail(OriginAdapterError::Integrity);
  }
  const auto type = find_header(headers, "Content-Type");
  if (!type || type->empty() || !visible_or_tab(*type) || *type != "application/octet-stream") {
    fail(OriginAdapterError::Integrity);
  }
}

// ---- Construction ------------------------------------------------------------------------------

HuggingFaceHttpAdapter::HuggingFaceHttpAdapter(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

// An exception that left a destructor would end the program, so whatever close() throws is
// swallowed.
HuggingFaceHttpAdapter::~HuggingFaceHttpAdapter() {
  try {
    close();
  } catch (...) {
  }
}

// The common end of the factory functions. Everything is validated before the State is created, so
// a failure leaves nothing behind.
std::shared_ptr<HuggingFaceHttpAdapter> HuggingFaceHttpAdapter::build(
    const OriginSettings& settings, std::string repository, std::string revision,
    std::optional<std::string> token, std::string base_url, HttpOriginEndpoint endpoint,
    bool native) {
  if (!valid_repository(repository)) fail(OriginAdapterError::Invalid);
  if (!is_lower_hex(revision, revision_length(endpoint))) fail(OriginAdapterError::Invalid);
  const auto base = parse_url(base_url);
  // file_url() appends to the base path, which a query or fragment in the base would get in the
  // way of.
  if (!base || !base->has_authority || base->host.empty() || base->has_userinfo || base->query ||
      base->fragment) {
    fail(OriginAdapterError::Invalid);
  }
  // For the Hub the base must be plain https on the configured host, at the root and without a
  // written port; even ":443" is refused.
  if (endpoint == HttpOriginEndpoint::Hub &&
      (base->scheme != "https" || base->host != lower(settings.hub_host) || base->port ||
       base->path != "/")) {
    fail(OriginAdapterError::Invalid);
  }
  auto state = std::make_unique<State>();
  // The SecretToken constructor throws Invalid for a malformed token.
  if (token) state->token = std::make_unique<SecretToken>(*token);
  state->settings = settings;
  state->repository = std::move(repository);
  state->revision = std::move(revision);
  state->base = *base;
  state->endpoint = endpoint;
  state->native = native;
  return std::shared_ptr<HuggingFaceHttpAdapter>(new HuggingFaceHttpAdapter(std::move(state)));
}

std::shared_ptr<HuggingFaceHttpAdapter> HuggingFaceHttpAdapter::create(
    const OriginSettings& settings, std::string repository, std::string revision,
    std::optional<std::string> token) {
  return build(settings, std::move(repository), std::move(revision), std::move(token),
               settings.hub_base_url(), HttpOriginEndpoint::Hub, false);
}

// Maps the provider of a plan to an endpoint. The token is passed on for the Hub only; the other
// two endpoints are built without one, and it is dropped.
std::shared_ptr<HuggingFaceHttpAdapter> HuggingFaceHttpAdapter::new_native(
    const OriginSettings& settings, const origin::OriginPlan& plan,
    std::optional<std::string> token, bool native) {
  using origin::OriginProvider;
  switch (plan.provider) {
    case OriginProvider::HuggingFace:
      return build(settings, plan.repository, plan.resolved_commit, std::move(token),
                   settings.hub_base_url(), HttpOriginEndpoint::Hub, native);
    case OriginProvider::QuarnModule:
      if (!is_module_repository(plan.repository)) fail(OriginAdapterError::Invalid);
      return build(settings, plan.repository, plan.resolved_commit, std::nullopt,
                   "https://" + settings.quarn_api_host + "/api/runtime/modules/",
                   HttpOriginEndpoint::Modules, native);
    case OriginProvider::QuarnRuntime:
      if (plan.repository != QUARN_RUNTIME_REPOSITORY) fail(OriginAdapterError::Invalid);
      return build(settings, plan.repository, plan.resolved_commit, std::nullopt,
                   "https://" + settings.quarn_api_host + "/api/runtime/dependencies/",
                   HttpOriginEndpoint::RuntimeDependencies, native);
    case OriginProvider::InstalledRuntime:
      // Leads to Invalid below; installed_runtime() is the function that builds an adapter for
      // that endpoint.
      break;
  }
  fail(OriginAdapterError::Invalid);
}

std::shared_ptr<HuggingFaceHttpAdapter> HuggingFaceHttpAdapter::installed_runtime(
    const OriginSettings& settings, std::string repository, std::string revision) {
  return build(settings, std::move(repository), std::move(revision), std::nullopt,
               "https://" + settings.quarn_api_host + "/api/runtime/models/",
               HttpOriginEndpoint::RuntimeModels, false);
}

// Builds a relay adapter whose requests carry the pull command as their body. The command, the
// transport plan and the origin plan have to agree, and relay-specific state is added before the
// adapter is handed out.
std::shared_ptr<HuggingFaceHttpAdapter> HuggingFaceHttpAdapter::ai_public_relay(
    const OriginSettings& settings, const state::PullCommand& command,
    const transport::TransportPlan& transport, const origin::OriginPlan& plan,
    std::string exclude_peer) {
  const std::string base_url = "https://" + settings.coordination_host + "/v1/ai/public-artifacts/";
  if (!parse_url(base_url)) fail(OriginAdapterError::Invalid);
  if (!command.validate()) fail(OriginAdapterError::Invalid);
  try {
    transport.validate();
    plan.validate_against(transport);
  } catch (const transport::PlanDocumentFailure&) {
    fail(OriginAdapterError::Invalid);
  }
  if (command.source.provider != "huggingface" || command.source.repository != plan.repository ||
      command.mode != state::Mode::Auto || plan.provider != origin::OriginProvider::HuggingFace ||
      !is_lower_hex(exclude_peer, 64) || transport.objects.empty() ||
      std::any_of(transport.assets.begin(), transport.assets.end(),
                  [](const transport::TransportAsset& asset) {
                    // file_url() has the same limit, so an asset of the wrong size is refused here
                    // and not in the middle of a transfer.
                    return asset.bytes < 1 || asset.bytes > 8388608;
                  })) {
    fail(OriginAdapterError::Invalid);
  }
  std::string body;
  try {
    body = repository::encode_document(command.to_json()).bytes;
  } catch (const std::exception&) {
    fail(OriginAdapterError::Invalid);
  }
  if (body.size() > 16384) fail(OriginAdapterError::Invalid);
  auto adapter = build(settings, plan.repository, plan.resolved_commit, std::nullopt, base_url,
                       HttpOriginEndpoint::PublicArtifactRelay, false);
  adapter->state_->exclude_peer = std::move(exclude_peer);
  // validate_peer_response() compares this revision with the one in the relay's answers.
  adapter->state_->relay_body = std::pair(std::move(body), transport.revision_id);
  return adapter;
}

// Leaves relay_body unset: requests carry no body, and answers are checked for peer, source and
// digest but not for a transport revision.
std::shared_ptr<HuggingFaceHttpAdapter> HuggingFaceHttpAdapter::quarn_module_relay(
    const OriginSettings& settings, std::string repository, std::string revision,
    std::string exclude_peer) {
  if (!is_module_repository(repository) || !is_lower_hex(exclude_peer, 64)) {
    fail(OriginAdapterError::Invalid);
  }
  const std::string base_url = "https://" + settings.coordination_host + "/v1/quarn/modules/";
  if (!parse_url(base_url)) fail(OriginAdapterError::Invalid);
  auto adapter = build(settings, std::move(repository), std::move(revision), std::nullopt, base_url,
                       HttpOriginEndpoint::ModuleRelay, false);
  adapter->state_->exclude_peer = std::move(exclude_peer);
  return adapter;
}

// ---- Operations --------------------------------------------------------------------------------

HttpOriginEndpoint HuggingFaceHttpAdapter::endpoint() const noexcept { return state_->endpoint; }

std::string HuggingFaceHttpAdapter::file_url(const OriginFile& file) const {
  return state_->file_url(file);
}

std::string_view HuggingFaceHttpAdapter::adapter_id() const {
  return adapter_id_of(state_->endpoint);
}

// Without a value the adapter itself names no limit.
std::optional<std::uint64_t> HuggingFaceHttpAdapter::maximum_range_bytes() const {
  if (state_->native) return NATIVE_MAXIMUM_RANGE_BYTES;
  return std::nullopt;
}

OriginAdapterCapabilities HuggingFaceHttpAdapter::capabilities() {
  if (state_->closed.load(std::memory_order_acquire)) fail(OriginAdapterError::Closed);
  return {std::string(adapter_id()), state_->repository, state_->revision, true, true};
}

namespace {

// Shared by both head functions; a null flag means that the caller cannot cancel. An earlier
// cancel is reported before a closed adapter, and both before a bad file.
OriginFileHead head_controlled(HuggingFaceHttpAdapter::State& state, const OriginFile& file,
                               const CancelFlag* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) {
    fail(OriginAdapterError::Cancelled);
  }
  if (state.closed.load(std::memory_order_acquire)) fail(OriginAdapterError::Closed);
  validate_file_identity(file);
  // The URL is thrown away. The call makes a file that the endpoint cannot serve fail before a
  // native slot is taken.
  state.file_url(file);
  // Under native custody one operation runs at a time, a head included.
  static constexpr std::string_view NATIVE_HEAD = "native:head";
  if (state.native) state.requests.register_request(NATIVE_HEAD, state.closed, true);
  OriginFileHead head;
  try {
    head = state.head_following_redirects(file, cancel);
    // A cancel that arrives with the last answer still turns the result into Cancelled.
    state.check_cancel(cancel, nullptr);
  } catch (const OriginAdapterFailure&) {
    // The slot is released before the failure goes on, since a slot left behind would block later
    // native operations.
    if (state.native) state.requests.remove(NATIVE_HEAD);
    // Cancellation takes precedence over whatever error the request ended with.
    state.check_cancel(cancel, nullptr);
    throw;
  }
  if (state.native) state.requests.remove(NATIVE_HEAD);
  return head;
}

}  // namespace

OriginFileHead HuggingFaceHttpAdapter::head(const OriginFile& file) {
  return head_controlled(*state_, file, nullptr);
}

OriginFileHead HuggingFaceHttpAdapter::head_with_cancel(const OriginFile& file,
                                                        const CancelFlag& cancel) {
  return head_controlled(*state_, file, &cancel);
}

namespace {

// Runs one registered range read. Failures are first collected and thrown at the end, so that
// logging, the cancel check and the removal of the request id take place either way.
std::uint64_t read_range_routed(HuggingFaceHttpAdapter::State& state, const OriginFile& file,
                                std::uint64_t start, std::uint64_t end, std::string_view request_id,
                                ByteWriter& writer, const CancelFlag* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) {
    fail(OriginAdapterError::Cancelled);
  }
  validate_file_identity(file);
  // The range is half-open and may not be empty, so end - 1 in read() cannot wrap around.
  if (start >= end || end > file.bytes) fail(OriginAdapterError::Invalid);
  if (!origin_transfer::is_identifier(request_id)) fail(OriginAdapterError::Invalid);
  const auto channel = state.requests.register_request(request_id, state.closed, state.native);
  std::string phase = "admission";
  std::optional<long> http_status;
  std::uint64_t wire_bytes = 0;
  std::optional<OriginAdapterError> failure;
  std::uint64_t result = 0;
  try {
    result =
        state.read(file, start, end, writer, cancel, channel.get(), phase, http_status, wire_bytes);
  } catch (const OriginAdapterFailure& error) {
    failure = error.error();
  }
  // Logged before cancellation can replace the error, so the line shows what the transfer itself
  // ran into.
  if (failure && state.endpoint == HttpOriginEndpoint::PublicArtifactRelay) {
    std::cerr << "ai_public_relay_failed ordinal=" << file.ordinal << " range=" << start << "-"
              << end << " phase=" << phase << " http_status="
              << (http_status ? "Some(" + std::to_string(*http_status) + ")" : std::string("None"))
              << " wire_bytes=" << wire_bytes << " error=" << origin_transfer::code(*failure)
              << "\n";
  }
  // A cancel wins even over a read that has just completed, though its bytes have gone to the
  // writer by then.
  if (channel->cancelled.load(std::memory_order_acquire) ||
      state.closed.load(std::memory_order_acquire) ||
      (cancel != nullptr && cancel->load(std::memory_order_acquire))) {
    failure = OriginAdapterError::Cancelled;
  }
  // Must follow each successful registration; it frees the id for a later request.
  state.requests.remove(request_id);
  if (failure) fail(*failure);
  return result;
}

}  // namespace

std::uint64_t HuggingFaceHttpAdapter::read_range(const OriginFile& file, std::uint64_t start,
                                                 std::uint64_t end, std::string_view request_id,
                                                 ByteWriter& writer) {
  return read_range_routed(*state_, file, start, end, request_id, writer, nullptr);
}

std::uint64_t HuggingFaceHttpAdapter::read_range_with_cancel(const OriginFile& file,
                                                             std::uint64_t start, std::uint64_t end,
                                                             std::string_view request_id,
                                                             ByteWriter& writer,
                                                             const CancelFlag& cancel) {
  return read_range_routed(*state_, file, start, end, request_id, writer, &cancel);
}

// The id is checked before the closed flag, so a malformed id gives Invalid even on a closed
// adapter.
void HuggingFaceHttpAdapter::cancel(std::string_view request_id) {
  if (!origin_transfer::is_identifier(request_id)) fail(OriginAdapterError::Invalid);
  if (state_->closed.load(std::memory_order_acquire)) fail(OriginAdapterError::Closed);
  state_->requests.cancel(request_id);
}

void HuggingFaceHttpAdapter::close() {
  // exchange() lets only the first caller go on, so repeated calls, the destructor's included, do
  // nothing. The flag is set before the registry is told, so running transfers can see it at their
  // next poll.
  if (state_->closed.exchange(true, std::memory_order_acq_rel)) return;
  state_->requests.cancel_all();
}

// Sends one POST to the coordination host and returns the JSON reply as text. The action becomes
// part of the URL and must be one of the three names; the body may hold 1 to 262144 bytes. No
// token is sent.
std::string HuggingFaceHttpAdapter::public_peer_exchange(std::string_view action,
                                                         std::string_view body) {
  if ((action != "announce" && action != "discover" && action != "withdraw") || body.empty() ||
      body.size() > 262144) {
    fail(OriginAdapterError::Invalid);
  }
  if (state_->native) fail(OriginAdapterError::Invalid);
  static constexpr std::string_view ID = "ai-public:discovery";
  const auto channel = state_->requests.register_request(ID, state_->closed);
  std::optional<OriginAdapterError> failure;
  std::string reply;
  try {
    const auto url = parse_url("https://" + state_->settings.coordination_host +
                               "/v1/ai/public-peers/" + std::string(action));
    if (!url) fail(OriginAdapterError::Invalid);
    base::http_client::Request request;
    request.method = "POST";
    request.url = url->text();
    request.headers = {{"Content-Type", "application/vnd.vellox.ai-public-peer-v1+json"},
                       {"Accept", "application/json"},
                       {"Accept-Encoding", "identity"},
                       {"User-Agent", std::string(USER_AGENT)}};
    request.body = base::to_bytes(body);
    request.connect_timeout = state_->settings.connect_timeout;
    request.timeout = state_->settings.exchange_timeout;
    request.tls = state_->settings.tls.get();
    request.connect_to = state_->settings.connect_to;
    request.max_body_bytes = UINT64_MAX;
    // Polls only the channel, so close() takes effect here by way of cancel_all().
    request.cancel = [&] {
      if (channel->cancelled.load(std::memory_order_acquire) ||
          channel->dropped.load(std::memory_order_acquire)) {
        fail(OriginAdapterError::Cancelled);
      }
    };
    request.on_head = [](long status, const Headers& headers) {
      const auto type = find_header(headers, "Content-Type");
      // The type must match exactly, so "application/json; charset=utf-8" is refused. Redirects
      // are not followed, as their status is not 200.
      if (status != 200 || !type || !visible_or_tab(*type) || *type != "application/json") {
        fail(OriginAdapterError::Io);
      }
      const auto declared = find_header(headers, "Content-Length");
      if (declared) {
        std::optional<std::uint64_t> length;
        try {
          length = header_u64(headers, "Content-Length");
        } catch (const OriginAdapterFailure&) {
          // A malformed length is reported as Io here, like the other faults in this head, and not
          // as Integrity.
          fail(OriginAdapterError::Io);
        }
        if (*length > 1048576) fail(OriginAdapterError::Io);
      }
    };
    request.on_body = [&reply](base::ByteView chunk) {
      // Limits the reply to 1 MiB even if no length was declared. reply stays within the limit by
      // this test, so the subtraction does not wrap around.
      if (chunk.size() > 1048576 - reply.size()) fail(OriginAdapterError::Integrity);
      reply.append(base::as_chars(chunk));
    };
    bool head_seen = false;
    // A copy, because request.on_head is replaced next and the new callback would otherwise call
    // itself.
    const auto on_head = request.on_head;
    request.on_head = [&](long status, const Headers& headers) {
      head_seen = true;
      on_head(status, headers);
    };
    const auto response = base::http_client::perform(request);
    // The head callback may not run for an answer without a body, so its checks are made up for
    // here.
    if (!head_seen) on_head(response.status, response.headers);
  } catch (const OriginAdapterFailure& error) {
    failure = error.error();
  } catch (const base::http_client::Error& error) {
    try {
      // Throws in each case; the catch turns the throw into a stored error so that the id is still
      // removed below.
      fail_transport(error);
    } catch (const OriginAdapterFailure& mapped) {
      failure = mapped.error();
    }
  }
  state_->requests.remove(ID);
  if (failure) fail(*failure);
  return reply;
}

}  // namespace vellox_razod_agent::huggingface_http
