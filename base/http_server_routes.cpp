// The route layer: requests and responses, routing, parameter and body validation, middleware,
// CORS, the API description and its page. Nothing here touches sockets.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/hex.hpp"
#include "base/http_server.hpp"
#include "base/text.hpp"

namespace base::http {
namespace {

// The cast to unsigned char is needed because std::tolower has undefined behaviour for a negative
// char, which any byte above 0x7F is where char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Strips only spaces and tabs, the optional white space of HTTP field values. The result views the
// caller's text, so it must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns -1 for anything but a hex digit, so callers test the sign before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound asks for two more bytes after the '%': "%41" has size 3 and decodes, while a
    // trailing "%4" fails the test and is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, the byte '/'. The loop then steps past both digits
        // and never looks at its own output, so "%2541" gives "%41" and not "A".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// Invalid UTF-8 becomes U+FFFD, one per maximal bad sequence start.
std::string replace_invalid_utf8(std::string_view s) {
  // Valid text, the usual case, is copied whole without the walk below.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The length comes from the high bits of the lead byte: 110xxxxx starts two bytes, 1110xxxx
    // three, 11110xxx four. A stray continuation byte or an impossible lead gets 0 and counts as
    // bad.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    // The length is checked against the remaining bytes before the slice is validated, because
    // substr would silently shorten a sequence cut off at the end of the text.
    if (len != 0 && i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // A bad sequence gives up just one byte and the scan resumes at the next, so valid text
      // after it is kept. The bytes E2 82 without their third byte become two replacement
      // characters.
      ++i;
    }
  }
  return out;
}

// Searches arrays and objects recursively and stops at the first NaN or infinity. JSON has no
// notation for these, so Response::json asks this before it writes anything.
bool has_nonfinite(const Json& v) {
  switch (v.kind()) {
    case JsonKind::Float:
      return !std::isfinite(v.as_float());
    case JsonKind::Array:
      return std::any_of(v.as_array().begin(), v.as_array().end(), has_nonfinite);
    case JsonKind::Object:
      return std::any_of(v.as_object().begin(), v.as_object().end(),
                         [](const JsonMember& m) { return has_nonfinite(m.value); });
    default:
      return false;
  }
}

// ---- path templates ----

struct Token {
  // Literal text must match exactly, Segment is "{x}" and Rest is "{x:path}".
  enum Kind { Literal, Segment, Rest } kind;
  std::string text;  // literal text or parameter name
};

// Splits a template into its parts: "/a/{x}/b" gives Literal "/a/", Segment "x" and Literal "/b".
// Router::add and Router::include call it for its exception alone. A '{' without a later '}'
// throws, and match() relies on that having been ruled out.
std::vector<Token> compile(std::string_view path) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t open = path.find('{', i);
    if (open == std::string_view::npos) {
      tokens.push_back({Token::Literal, std::string(path.substr(i))});
      break;
    }
    if (open > i) tokens.push_back({Token::Literal, std::string(path.substr(i, open - i))});
    const std::size_t close = path.find('}', open);
    if (close == std::string_view::npos) throw std::invalid_argument("bad route path");
    std::string_view name = path.substr(open + 1, close - open - 1);
    if (name.ends_with(":path")) {
      // The 5 is the length of ":path", which marks the kind of the parameter and is not part of
      // its name.
      tokens.push_back({Token::Rest, std::string(name.substr(0, name.size() - 5))});
    } else {
      tokens.push_back({Token::Segment, std::string(name)});
    }
    i = close + 1;
  }
  return tokens;
}

// Matches `path` against a template that compile() accepted, reading the template as it goes:
// every request tries many routes, and none of them should cost an allocation.
bool match(std::string_view pattern, std::string_view path,
           std::vector<std::pair<std::string, std::string>>* params) {
  // `i` walks the template and `at` the path. With "/f/{x}/b" and "/f/9/b", the literal "/f/"
  // moves `at` to 3, the parameter takes "9" and moves it to 4, and "/b" brings it to 6, the end
  // of the path. `params` may be null for a plain yes or no; on a failed match it can already hold
  // some entries.
  std::size_t i = 0;
  std::size_t at = 0;
  while (i < pattern.size()) {
    const std::size_t open = pattern.find('{', i);
    const std::string_view literal =
        pattern.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i);
    if (!path.substr(at).starts_with(literal)) return false;
    at += literal.size();
    if (open == std::string_view::npos) break;
    // There is no test for a missing '}', because compile() has refused such templates before a
    // route is stored.
    const std::size_t close = pattern.find('}', open);
    const std::string_view name = pattern.substr(open + 1, close - open - 1);
    const std::string_view rest = path.substr(at);
    if (name.ends_with(":path")) {
      if (params) params->emplace_back(std::string(name.substr(0, name.size() - 5)), rest);
      // A rest parameter takes everything left, slashes included, and may be empty. Template text
      // after it could only match nothing, so it belongs at the end of a template.
      at = path.size();
    } else {
      // A segment runs to the next '/' or to the end of the path, so literal text that follows it
      // in a template has to begin with '/'. The empty segment is refused: "/items/" does not
      // match "/items/{id}".
      const std::size_t n = std::min(rest.find('/'), rest.size());
      if (n == 0) return false;
      if (params) params->emplace_back(std::string(name), std::string(rest.substr(0, n)));
      at += n;
    }
    i = close + 1;
  }
  // The template must use up the whole path; "/a" does not match "/a/b".
  return at == path.size();
}

// The API description knows only plain "{x}" parameters. The search includes the closing brace but
// five characters are erased, so "/files/{p:path}" becomes "/files/{p}" with its brace kept.
std::string schema_path(std::string_view path) {
  std::string out(path);
  for (std::size_t p; (p = out.find(":path}")) != std::string::npos;) out.erase(p, 5);
  return out;
}

Response error_response(const HttpError& e) {
  Response r = Response::json(Json(JsonObject{{"detail", e.detail()}}), e.status());
  // Appending rather than setting keeps repeated fields of the exception, such as two Set-Cookie
  // lines.
  for (const Headers::Field& f : e.headers().fields()) r.headers.append(f.name, f.value);
  return r;
}

const char* source_name(Param::Source s) {
  switch (s) {
    case Param::Source::Path:
      return "path";
    case Param::Source::Query:
      return "query";
    case Param::Source::Header:
      return "header";
  }
  return "";
}

// Accepts an optional sign and then decimal digits only; spaces, a lone sign, empty text and
// values outside int64 give nullopt.
std::optional<std::int64_t> parse_int64(std::string_view s) {
  const bool minus = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // The magnitude is built unsigned, since the negative side reaches one further than the
  // positive: 2^63 against 2^63 - 1.
  const std::uint64_t limit = minus ? std::uint64_t{1} << 63 : std::uint64_t{INT64_MAX};
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so that `value` cannot wrap. For 9223372036854775807 the last step
    // compares 922337203685477580 with (limit - 7) / 10, which is equal, and passes; a final 8
    // lowers the quotient by one and is refused unless the number is negative.
    if (value > (limit - digit) / 10) return std::nullopt;  // beyond int64
    value = value * 10 + digit;
  }
  if (!minus) return static_cast<std::int64_t>(value);
  // The magnitude 2^63 does not fit in int64, so it cannot be cast and negated like the others and
  // is mapped to INT64_MIN directly.
  return value == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(value);
}

// Case does not matter, but the text is not trimmed: "On" is true, while " on" is not a boolean at
// all.
std::optional<bool> parse_bool(std::string_view s) {
  const std::string v = lowered(s);
  for (const char* t : {"true", "1", "yes", "on"}) {
    if (v == t) return true;
  }
  for (const char* f : {"false", "0", "no", "off"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// A request without a Content-Type is read as JSON. Parameters are cut off at the ';', so
// "application/json; charset=utf-8" passes, as do suffixed types such as
// "application/problem+json".
bool is_json_type(const std::string* content_type) {
  if (content_type == nullptr) return true;
  std::string_view v = *content_type;
  v = trim(v.substr(0, std::min(v.find(';'), v.size())));
  const std::string t = lowered(v);
  return t == "application/json" || (t.starts_with("application/") && t.ends_with("+json"));
}

// Fills `values` with one entry for each parameter that could be read or defaulted, and adds to
// `issues` for the rest. It goes on after a failure, so the client learns of all bad parameters in
// one answer.
void check_params(const Route& route, const Request& request, JsonObject& values,
                  std::vector<model::Issue>& issues) {
  for (const Param& p : route.params) {
    // The location names source and parameter, for example ["query", "limit"], and is passed on to
    // the field's own check so that its issues point to the same place.
    const JsonArray loc{Json(source_name(p.source)), Json(p.name)};
    const std::string* raw = p.source == Param::Source::Path    ? request.path_param(p.name)
                             : p.source == Param::Source::Query ? request.query_value(p.name)
                                                                : request.header(p.name);
    if (raw == nullptr) {
      if (p.field.is_required()) {
        issues.push_back({loc, "Field required", "missing"});
      } else {
        // The default is stored as declared, without going through the field's check.
        values.insert_or_assign(p.name, *p.field.default_json());
      }
      continue;
    }
    // The raw value is text from every source. Only fields of integer or boolean type are
    // converted, so that the check below sees a value of the declared type.
    Json value(*raw);
    if (p.field.type() == model::FieldType::Integer) {
      const std::optional<std::int64_t> n = parse_int64(*raw);
      if (!n) {
        issues.push_back({loc,
                          "Input should be a valid integer, unable to parse string as an integer",
                          "int_parsing"});
        // Skipping the field check here keeps one unparsable value from being reported twice.
        continue;
      }
      value = Json(*n);
    } else if (p.field.type() == model::FieldType::Boolean) {
      const std::optional<bool> b = parse_bool(*raw);
      if (!b) {
        issues.push_back(
            {loc, "Input should be a valid boolean, unable to interpret input", "bool_parsing"});
        continue;
      }
      value = Json(*b);
    }
    // The check may add issues and still return a value. That value never reaches a handler,
    // because run_route throws as soon as there is any issue.
    values.insert_or_assign(p.name, p.field.check(value, loc, issues));
  }
}

// Validates parameters and body first, gathering all issues, and calls the handler only when there
// are none. Failures leave as exceptions, which App::dispatch turns into answers. The caller must
// already have filled request.path_params, as path parameters are read from there.
Response run_route(const Route& route, Request& request) {
  std::vector<model::Issue> issues;
  JsonObject values;
  check_params(route, request, values, issues);

  std::optional<Json> body;  // the parsed body, when one is wanted and present
  bool unreadable = false;
  const JsonArray body_loc{Json("body")};
  if (route.body != BodyKind::None && !request.body.empty()) {
    if (!is_json_type(request.header("Content-Type"))) {
      // The raw text is wrapped as a JSON string, so a body of the wrong content type meets the
      // same validation as a JSON body of the wrong type instead of needing an answer of its own.
      body = Json(request.body);  // refused by the type checks below
    } else {
      try {
        JsonReadOptions options;
        options.duplicate_keys = JsonReadOptions::DuplicateKeys::LastWins;
        // The larger of the two bounds keeps the JSON reader from refusing, for its size alone, a
        // body that has already been taken in.
        options.max_bytes = std::max<std::size_t>(route.max_body, request.body.size());
        body = parse_json(request.body, options);
      } catch (const JsonParseError& e) {
        // Remembers that a body was present but broken. Without this flag the switch below would
        // see no body and add a misleading "Field required" to the decode error.
        unreadable = true;
        issues.push_back({JsonArray{Json("body"), Json(static_cast<std::uint64_t>(e.offset()))},
                          "JSON decode error", "json_invalid"});
      }
    }
  }
  // The status starts as the one the route declares, so a JSON handler that leaves it alone
  // answers with that.
  Call call{request, model::Record{}, std::nullopt, Json{}, route.status, Headers{}};
  switch (route.body) {
    case BodyKind::None:
      break;
    case BodyKind::Model:
    case BodyKind::OptionalModel:
      if (unreadable) break;
      if (!body) {
        if (route.body == BodyKind::Model)
          issues.push_back({body_loc, "Field required", "missing"});
        break;
      }
      // A literal JSON null counts as no body for an optional model, and call.body stays empty. A
      // required model gets the null passed to its check instead.
      if (route.body == BodyKind::OptionalModel && body->is_null()) break;
      // The model's own rules run only when every parameter passed too.
      call.body = route.model->check(*body, body_loc, issues, issues.empty());
      break;
    case BodyKind::AnyObject:
      if (unreadable) break;
      if (!body) {
        issues.push_back({body_loc, "Field required", "missing"});
      } else if (!body->is_object()) {
        issues.push_back({body_loc, "Input should be a valid dictionary", "dict_type"});
      } else {
        call.object = std::move(*body);
      }
      break;
  }
  // Nothing has reached the handler yet, so a refused request has no effects from it.
  if (!issues.empty()) throw model::ValidationError(std::move(issues));
  call.params = model::Record(Json(std::move(values)));

  // A handler of this kind makes the complete answer: call.status and call.headers are not applied
  // to it.
  if (route.respond) return route.respond(call);
  Json result = route.json(call);
  Response r = Response::json(result, call.status);
  for (const Headers::Field& f : call.headers.fields()) r.headers.append(f.name, f.value);
  return r;
}

// docs_page() fills in the @TITLE@ and @URL@ marks. The script builds the page from the fetched
// description and puts paths, methods and schemas in through textContent, so markup in them shows
// as text; innerHTML gets only fixed strings. Keep that split when changing the script.
const char* DOCS_PAGE = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>@TITLE@</title>
<style>
body{font:14px/1.45 system-ui,sans-serif;margin:2em auto;max-width:60em;color:#222}
h1{font-size:1.5em}.op{border:1px solid #ccc;border-radius:4px;margin:.5em 0;padding:.5em}
.m{display:inline-block;min-width:4.5em;font-weight:bold}.p{font-family:monospace}
pre{background:#f6f6f6;padding:.5em;overflow:auto;font-size:12px}
</style></head><body><h1>@TITLE@</h1><div id="ops">Loading the API description...</div>
<script>
fetch(@URL@).then(r => r.json()).then(api => {
  const ops = document.getElementById('ops');
  ops.textContent = '';
  for (const [path, item] of Object.entries(api.paths || {})) {
    for (const [method, op] of Object.entries(item)) {
      const d = document.createElement('details');
      d.className = 'op';
      const s = document.createElement('summary');
      s.innerHTML = '<span class="m"></span><span class="p"></span> ';
      s.children[0].textContent = method.toUpperCase();
      s.children[1].textContent = path;
      s.append(op.summary || '');
      const pre = document.createElement('pre');
      pre.textContent = JSON.stringify(op, null, 2);
      d.append(s, pre);
      ops.append(d);
    }
  }
  const d = document.createElement('details');
  d.className = 'op';
  d.innerHTML = '<summary>Schemas</summary><pre></pre>';
  d.children[1].textContent = JSON.stringify((api.components || {}).schemas || {}, null, 2);
  ops.append(d);
}).catch(e => { document.getElementById('ops').textContent = 'Cannot load: ' + e; });
</script></body></html>
)HTML";

// Each input character is replaced once, so the '&' of an entity just written is not escaped
// again. The result fits element text and double-quoted attributes; the single quote is left
// alone.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// ---- headers, requests, responses ----

bool iequals(std::string_view a, std::string_view b) noexcept {
  // Comparing the sizes first also keeps b[i] within bounds in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The pointer leads into the stored field, so any later set, append, add_token or remove may leave
// it dangling. Copy the value if it has to survive a change.
const std::string* Headers::find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (iequals(f.name, name)) return &f.value;
  }
  return nullptr;
}

void Headers::set(std::string name, std::string value) {
  // The removal must come before the move, which would leave `name` empty. A replaced field ends
  // up last in the order.
  remove(name);
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::append(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

// Works on the first field of that name only. Tokens compare without regard to case, so adding
// "origin" to "Accept, Origin" changes nothing.
void Headers::add_token(std::string_view name, std::string_view token) {
  for (Field& f : fields_) {
    if (!iequals(f.name, name)) continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      if (iequals(trim(rest.substr(0, comma)), token)) return;
      // The minimum keeps the last token, which has no comma after it, from moving the view past
      // its end.
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    // A blank value is replaced by the token, so that no leading comma appears; otherwise "Accept"
    // becomes "Accept, Origin".
    f.value = trim(f.value).empty() ? std::string(token) : f.value + ", " + std::string(token);
    return;
  }
  append(std::string(name), std::string(token));
}

void Headers::remove(std::string_view name) {
  // `name` must not view a field stored in this object, because erasing moves the fields while the
  // comparison still reads `name`.
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

const std::string* Request::query_value(std::string_view name) const {
  for (const auto& [k, v] : query) {
    // Unlike header names, query names compare exactly, case included.
    if (k == name) return &v;
  }
  return nullptr;
}

const std::string* Request::path_param(std::string_view name) const {
  for (const auto& [k, v] : path_params) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string content_type_for(const std::filesystem::path& path) {
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".zip", "application/zip"},
  };
  // Only the last extension counts, in any case: "Photo.JPG" is found as ".jpg". A name such as
  // ".html" has no extension by the rules of std::filesystem and gets the fallback type.
  const std::string ext = lowered(path.extension().string());
  for (const auto& [e, type] : table) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

Response Response::json(const Json& value, int status) {
  // Checked before the answer is built. The exception is not an HttpError, so it passes out of
  // App::handle.
  if (has_nonfinite(value)) throw std::invalid_argument("JSON answer holds a non-finite number");
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = write_json(value);
  return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::event_stream(StreamProducer producer) {
  Response r;
  r.headers.set("Content-Type", "text/event-stream; charset=utf-8");
  r.headers.set("Cache-Control", "no-cache");
  r.stream = std::move(producer);
  return r;
}

Response Response::send_file(FileAnswer file) {
  Response r;
  r.headers.set("Content-Type",
                file.content_type.empty() ? content_type_for(file.path) : file.content_type);
  if (file.attachment_name) {
    const std::string& name = *file.attachment_name;
    // Only printable ASCII without a quote or backslash can stand in the quoted form as it is.
    // Control characters fail the test, so a line break in a file name cannot end the header field
    // early. Bytes above 0x7F fail too, whether char is signed or not.
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
      r.headers.set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    } else {
      std::string encoded;
      // The extended form percent-encodes each byte outside the unreserved set: "é" is C3 A9 in
      // UTF-8 and becomes "%C3%A9". Iterating as unsigned char keeps the shift and the table index
      // from going negative.
      for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
          encoded.push_back(static_cast<char>(c));
        } else {
          encoded += '%';
          encoded += HEX_DIGITS_UPPER[c >> 4];
          encoded += HEX_DIGITS_UPPER[c & 15];
        }
      }
      r.headers.set("Content-Disposition", "attachment; filename*=utf-8''" + encoded);
    }
  }
  // The move comes last because `name` and the content type lookup above still read from `file`.
  r.file = std::move(file);
  return r;
}

// The base class is initialised before the members, so `detail` is still intact when its text is
// taken for what(), and only then moved into detail_.
HttpError::HttpError(int status, Json detail, Headers headers)
    : std::runtime_error(detail.is_string() ? detail.as_string() : write_json(detail)),
      status_(status),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

// The views are of string literals and stay valid for the life of the process.
std::string_view reason_phrase(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "Unknown";
  }
}

namespace detail {
bool split_target(std::string_view target, Request& request) {
  if (target.empty() || target.front() != '/') return false;
  const std::size_t q = target.find('?');
  const std::string_view raw_path = target.substr(0, q);
  // The '?' is located before decoding, so "%3F" gives a question mark inside the path and starts
  // no query. An encoded slash becomes a real one and separates segments for the router: "/a%2Fb"
  // is matched as "/a/b". A '+' stays a plus here, while in the query it means a space.
  request.path = replace_invalid_utf8(percent_decode(raw_path, false));
  // Clearing first means that a request object used again keeps nothing of its earlier query, even
  // if the new target has none.
  request.query.clear();
  request.query_string.clear();
  if (q == std::string_view::npos) return true;
  std::string_view rest = target.substr(q + 1);
  // A fragment after the query is dropped: "/p?a=1#x" leaves the query string "a=1".
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  request.query_string = std::string(rest);
  // Pieces are cut at '&' and '=' before decoding, so an encoded "%26" or "%3D" stays inside its
  // value. "a=1&&b" gives ("a", "1") and ("b", ""): empty pieces are skipped, and a name without
  // '=' gets an empty value.
  while (!rest.empty()) {
    const std::size_t amp = std::min(rest.find('&'), rest.size());
    const std::string_view piece = rest.substr(0, amp);
    rest.remove_prefix(std::min(amp + 1, rest.size()));
    if (piece.empty()) continue;
    // Only the first '=' separates, so "a=b=c" gives the name "a" and the value "b=c".
    const std::size_t eq = std::min(piece.find('='), piece.size());
    const std::string_view value = eq < piece.size() ? piece.substr(eq + 1) : std::string_view{};
    request.query.emplace_back(replace_invalid_utf8(percent_decode(piece.substr(0, eq), true)),
                               replace_invalid_utf8(percent_decode(value, true)));
  }
  return true;
}
}  // namespace detail

// ---- routes ----

Param path_param(std::string name, model::Field field) {
  return {Param::Source::Path, std::move(name), std::move(field)};
}
Param query_param(std::string name, model::Field field) {
  return {Param::Source::Query, std::move(name), std::move(field)};
}
Param header_param(std::string name, model::Field field) {
  return {Param::Source::Header, std::move(name), std::move(field)};
}

Router& Router::add(Route route) {
  // Equal truth values mean that both handlers are set or neither is. run_route depends on this
  // rule: it calls `json` without a test whenever `respond` is empty.
  if (static_cast<bool>(route.json) == static_cast<bool>(route.respond)) {
    throw std::invalid_argument("a route needs exactly one handler: " + route.path);
  }
  // run_route and App::openapi dereference the model pointer unchecked for these two body kinds.
  // The route does not own the model, which must live as long as the router.
  if ((route.body == BodyKind::Model || route.body == BodyKind::OptionalModel) && !route.model) {
    throw std::invalid_argument("a model body needs its model: " + route.path);
  }
  compile(route.path);  // refuses a malformed template now rather than per request
  routes_.push_back(std::move(route));
  return *this;
}

Router& Router::include(std::string_view prefix, const Router& other) {
  // Routes are copied, so later additions to `other` do not appear here. `other` must not be this
  // router, since push_back could invalidate the loop's iterators. If a template is refused, the
  // routes before it stay added.
  for (Route route : other.routes()) {
    route.path = std::string(prefix) + route.path;
    compile(route.path);  // a prefix must not break the template either
    routes_.push_back(std::move(route));
  }
  return *this;
}

App::App(AppOptions options) : options_(std::move(options)) {
  // These built-in routes come first in the list, and the first match wins, so a later route with
  // the same method and path is not reached. Both answers are generated anew for each request and
  // so cover routes added afterwards.
  if (!options_.openapi_path.empty()) {
    router_.add(
        {.method = "GET", .path = options_.openapi_path, .in_schema = false, .json = [this](Call&) {
           return openapi();
         }});
  }
  if (!options_.docs_path.empty()) {
    router_.add(
        {.method = "GET", .path = options_.docs_path, .in_schema = false, .respond = [this](Call&) {
           return Response::text(docs_page(), 200, "text/html; charset=utf-8");
         }});
  }
}

void App::use(Middleware layer, bool blocks) {
  // The layer list is read without a lock while requests run, possibly on several threads, so
  // registration has to be finished before serving starts.
  layers_.push_back(std::move(layer));
  // One layer that may wait is enough, and a later one that does not cannot undo it.
  layers_block_ = layers_block_ || blocks;
}

void App::refuse_before_body(std::function<bool(const Request&)> check) {
  // There is a single check: a second call replaces the first.
  refuse_before_body_ = std::move(check);
}

bool App::refuses_before_body(const Request& head) const {
  return refuse_before_body_ && refuse_before_body_(head);
}

// Tries the routes in order and runs the first whose path and method both match. A path match with
// the wrong method only records that method, because a later route may still take the request.
Response App::dispatch(Request& request) const {
  std::vector<std::string> allowed;
  for (const Route& route : router_.routes()) {
    if (!match(route.path, request.path, nullptr)) continue;
    if (route.method != request.method) {
      if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) {
        allowed.push_back(route.method);
      }
      continue;
    }
    // Matching first ran without collecting, so only the chosen route pays for its parameters.
    // Clearing covers a request that is dispatched again, for example by a layer that calls `next`
    // twice.
    request.path_params.clear();
    match(route.path, request.path, &request.path_params);
    try {
      return run_route(route, request);
    } catch (const HttpError& e) {
      // Converting the exception here, inside the middleware, lets the layers see an ordinary
      // response and add their headers to it. Exceptions not caught here pass on outwards.
      return error_response(e);
    } catch (const model::ValidationError& e) {
      return Response::json(Json(JsonObject{{"detail", e.detail()}}), 422);
    }
  }
  // Reached when the path exists but not for this method. With GET and POST routes on the path, a
  // PUT gets 405 and "Allow: GET, POST", in route order and without repeats.
  if (!allowed.empty()) {
    Response r = Response::json(Json(JsonObject{{"detail", Json("Method Not Allowed")}}), 405);
    std::string allow;
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    r.headers.set("Allow", allow);
    return r;
  }
  return Response::json(Json(JsonObject{{"detail", Json("Not Found")}}), 404);
}

Response App::handle(Request& request) const {
  // Each layer wraps the ones registered before it, so the last one registered runs first.
  std::function<Response(Request&, std::size_t)> step = [&](Request& req,
                                                            std::size_t depth) -> Response {
    // `depth` counts the layers still to run. With two layers the chain calls layers_[1], then
    // layers_[0], then the dispatch at 0.
    if (depth == 0) return dispatch(req);
    // `next` refers to the local `step`, so a layer may call it only during its own call and must
    // not keep it. A layer that does not call it answers the request alone.
    const Next next = [&, depth](Request& r) { return step(r, depth - 1); };
    try {
      return layers_[depth - 1](req, next);
    } catch (const HttpError& e) {
      // Caught at the layer that threw, so the layers outside it still receive a response and can
      // mark it, as the CORS layer does with its headers.
      return error_response(e);
    }
  };
  return step(request, layers_.size());
}

std::size_t App::body_limit(std::string_view method, std::string_view path) const {
  // Uses the same order and the same match as dispatch, so the bound is that of the route which
  // would run for this method and path.
  for (const Route& route : router_.routes()) {
    if (route.method == method && match(route.path, path, nullptr)) {
      return route.max_body;
    }
  }
  return DEFAULT_MAX_BODY;
}

std::optional<Response> App::too_large(const Request& request) const {
  for (const Route& route : router_.routes()) {
    if (route.method == request.method && match(route.path, request.path, nullptr)) {
      if (route.too_large) return route.too_large(request);
      // The first matching route decides even when it has no answer of its own; a later route is
      // not asked.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool App::blocks(std::string_view method, std::string_view path) const {
  if (layers_block_) return true;
  // Most applications mark nothing: spare them matching every route a second time.
  const auto& routes = router_.routes();
  // This is also true for an empty route list, so an application without routes counts as
  // blocking.
  if (std::all_of(routes.begin(), routes.end(), [](const Route& r) { return r.blocks; })) {
    return true;
  }
  for (const Route& route : routes) {
    // The first match decides, as in dispatch, so the mark belongs to the route that would really
    // run.
    if (route.method == method && match(route.path, path, nullptr)) return route.blocks;
  }
  return false;
}

Json App::openapi() const {
  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] =
      Json(JsonObject{{"title", Json(options_.title)}, {"version", Json(options_.version)}});
  Json paths = Json::object();
  // Collects the models that the schemas refer to; the calls to schema() below add to it, and the
  // loop at the end turns it into the components section.
  std::vector<const model::Model*> models;
  for (const Route& route : router_.routes()) {
    if (!route.in_schema) continue;
    Json op = Json::object();
    if (!route.summary.empty()) op["summary"] = route.summary;
    JsonArray params;
    for (const Param& p : route.params) {
      params.push_back(Json(JsonObject{{"name", Json(p.name)},
                                       {"in", Json(source_name(p.source))},
                                       {"required", Json(p.field.is_required())},
                                       {"schema", p.field.schema(models)}}));
    }
    if (!params.empty()) op["parameters"] = Json(std::move(params));
    if (route.body != BodyKind::None) {
      Json schema = route.body == BodyKind::AnyObject ? Json(JsonObject{{"type", Json("object")}})
                                                      : model::nested(*route.model).schema(models);
      op["requestBody"] = Json(JsonObject{
          {"required", Json(route.body != BodyKind::OptionalModel)},
          {"content",
           Json(JsonObject{{"application/json", Json(JsonObject{{"schema", schema}})}})}});
    }
    Json responses = Json::object();
    responses[std::to_string(route.status)] =
        Json(JsonObject{{"description", Json(std::string(reason_phrase(route.status)))}});
    // Only a route with parameters or a body can fail validation, so the others do not list a 422.
    if (!route.params.empty() || route.body != BodyKind::None) {
      responses["422"] = Json(JsonObject{{"description", Json("Validation Error")}});
    }
    op["responses"] = std::move(responses);
    // Routes that share a path but differ in method become entries of one path item, under the
    // lower-case method names that OpenAPI requires.
    paths[schema_path(route.path)][lowered(route.method)] = std::move(op);
  }
  doc["paths"] = std::move(paths);
  Json schemas = Json::object();
  // The index and the repeated size() are needed because schema() can append to `models` during
  // the loop, which would invalidate iterators.
  for (std::size_t i = 0; i < models.size(); ++i) {  // grows while nested models are found
    schemas[models[i]->name()] = models[i]->schema(models);
  }
  if (schemas.size() > 0) doc["components"] = Json(JsonObject{{"schemas", schemas}});
  return doc;
}

std::string App::docs_page() const {
  std::string page = DOCS_PAGE;
  const std::string title = html_escape(options_.title);
  for (std::size_t p; (p = page.find("@TITLE@")) != std::string::npos;) page.replace(p, 7, title);
  // The description's path, as a JS string inside a script element.
  std::string url = write_json(Json(options_.openapi_path));
  for (std::size_t p = 0; (p = url.find('<', p)) != std::string::npos;)
    url.replace(p, 1, "\\u003c");
  // The template must keep its @URL@ mark: without it find() returns npos and replace() throws.
  page.replace(page.find("@URL@"), 5, url);
  return page;
}

// ---- CORS ----

Middleware cors(CorsOptions options) {
  std::vector<std::string> allowed_headers = {"Accept", "Accept-Language", "Content-Language",
                                              "Content-Type"};
  for (const std::string& h : options.headers) {
    // Compared without regard to case, so configuring "content-type" does not list that header
    // twice.
    if (std::none_of(allowed_headers.begin(), allowed_headers.end(),
                     [&](const std::string& a) { return iequals(a, h); })) {
      allowed_headers.push_back(h);
    }
  }
  std::sort(allowed_headers.begin(), allowed_headers.end());
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
  };
  const std::string methods_text = join(options.methods);
  const std::string headers_text = join(allowed_headers);
  // The joined texts are made before `options` is moved into the closure. The layer owns copies of
  // all it needs and only reads them, so concurrent requests can share it.
  return [options = std::move(options), allowed_headers, methods_text, headers_text](
             Request& request, const Next& next) -> Response {
    const std::string* origin = request.header("Origin");
    // Without an Origin field this is no cross-origin request in the CORS sense, so it passes
    // through unchanged.
    if (origin == nullptr) return next(request);
    // An exact text comparison: scheme, host and port must all agree, and there are no wildcards.
    const bool origin_ok =
        std::find(options.origins.begin(), options.origins.end(), *origin) != options.origins.end();
    const std::string* wanted_method = request.header("Access-Control-Request-Method");
    // Only OPTIONS together with Access-Control-Request-Method is a preflight. Any other OPTIONS
    // request goes on to the routes.
    if (request.method == "OPTIONS" && wanted_method != nullptr) {
      std::vector<std::string> failures;
      if (!origin_ok) failures.push_back("origin");
      if (std::find(options.methods.begin(), options.methods.end(), *wanted_method) ==
          options.methods.end()) {
        failures.push_back("method");
      }
      if (const std::string* wanted = request.header("Access-Control-Request-Headers")) {
        std::string_view rest = *wanted;
        bool ok = true;
        while (ok && !rest.empty()) {
          const std::size_t comma = std::min(rest.find(','), rest.size());
          const std::string_view name = trim(rest.substr(0, comma));
          rest.remove_prefix(std::min(comma + 1, rest.size()));
          // Empty items, as in "X-A,,X-B", are tolerated; the first name not on the list ends the
          // loop as a failure.
          ok = name.empty() || std::any_of(allowed_headers.begin(), allowed_headers.end(),
                                           [&](const std::string& a) { return iequals(a, name); });
        }
        if (!ok) failures.push_back("headers");
      }
      if (request.header("Access-Control-Request-Private-Network") != nullptr) {
        failures.push_back("private-network");
      }
      // All failures are named in one answer: a wrong origin together with a header that is not
      // allowed gives "Disallowed CORS origin, headers" with status 400.
      Response r = failures.empty() ? Response::text("OK", 200)
                                    : Response::text(
                                          "Disallowed CORS " +
                                              [&] {
                                                std::string out;
                                                for (const std::string& f : failures)
                                                  out += (out.empty() ? "" : ", ") + f;
                                                return out;
                                              }(),
                                          400);
      // An allowed origin is echoed even when the preflight fails for another reason, while a
      // disallowed one is never echoed.
      if (origin_ok) r.headers.set("Access-Control-Allow-Origin", *origin);
      r.headers.add_token("Vary", "Origin");
      r.headers.set("Access-Control-Allow-Methods", methods_text);
      r.headers.set("Access-Control-Allow-Headers", headers_text);
      r.headers.set("Access-Control-Max-Age", std::to_string(options.max_age));
      return r;
    }
    // An HttpError from an inner layer or a handler has already become a response by now, so error
    // answers get the CORS fields too. Other exceptions pass through here unmarked.
    Response r = next(request);
    if (origin_ok) {
      // set() replaces a value that the handler may have given, so the answer carries a single
      // Access-Control-Allow-Origin.
      r.headers.set("Access-Control-Allow-Origin", *origin);
      r.headers.add_token("Vary", "Origin");
    }
    return r;
  };
}

}  // namespace base::http
