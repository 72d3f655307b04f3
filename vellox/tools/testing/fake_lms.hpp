// A stand-in for LM Studio's `lms` command line: a small script with its state in files, speaking
// the argument lists and documents the command-line client uses ("--version", "ls --json",
// "ps --json", "server status --json", "server start --port P --bind B", "server stop",
// "import --help", "import SRC --user-repo R <--copy|--hard-link|--symbolic-link> --yes
// [--dry-run]", "load KEY --yes [...]", "unload ID"). Every call is logged; any command's answer
// can be replaced by fixed bytes, an exit status and a delay.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/testing/files.hpp"

namespace vellox::testing {

// The script. Its state folder is its only argument-free input; everything else comes from the
// command line.
inline constexpr std::string_view FAKE_LMS_SCRIPT = R"PY(#!/usr/bin/python3
import json, os, shutil, sys, time

STATE = sys.argv[0] + ".state"


def path(name):
    return os.path.join(STATE, name)


def read(name, default):
    try:
        with open(path(name), "r", encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def write(name, value):
    tmp = path(name + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(tmp, path(name))


def out(value):
    sys.stdout.write(json.dumps(value))
    sys.stdout.write("\n")


def fail(message, code=1):
    sys.stderr.write(message + "\n")
    sys.exit(code)


args = sys.argv[1:]
with open(path("calls.jsonl"), "a", encoding="utf-8") as f:
    f.write(json.dumps(args) + "\n")

if not args:
    fail("usage: lms <command>", 2)
key = args[0]
if key == "server" and len(args) > 1:
    key = "server-" + args[1]
elif key == "import" and "--help" in args:
    key = "import-help"

reply = read("replies.json", {}).get(key)
if reply is not None:
    time.sleep(reply.get("sleep", 0))
    sys.stdout.buffer.write(bytes.fromhex(reply.get("stdout_hex", "")))
    sys.stderr.buffer.write(bytes.fromhex(reply.get("stderr_hex", "")))
    sys.stdout.flush()
    sys.stderr.flush()
    code = reply.get("exit", 0)
    if code < 0:
        os.kill(os.getpid(), -code)
    sys.exit(code)

config = read("config.json", {})
models_root = config.get("models_root", path("models"))


def models_list():
    models = read("models.json", [])
    pending = read("pending.json", [])
    if pending:
        keep = []
        for entry in pending:
            if entry["looks"] <= 0:
                models.append(entry["entry"])
            else:
                entry["looks"] -= 1
                keep.append(entry)
        write("models.json", models)
        write("pending.json", keep)
    return models


def server():
    return read("server.json", {"running": False, "port": 1234})


if key == "--version":
    print("lms 0.3.0 (fake)")
elif key == "ls" and args[1:] == ["--json"]:
    out(models_list())
elif key == "ps" and args[1:] == ["--json"]:
    out(read("loaded.json", []))
elif key == "server-status" and args[2:] == ["--json"]:
    status = server()
    looks = status.pop("starting_after", None)
    if looks is not None:
        if looks > 0:
            status["starting_after"] = looks - 1
            write("server.json", status)
            status = {"running": False, "port": status["port"]}
        else:
            status["running"] = True
            write("server.json", status)
    out(status)
elif key == "server-start":
    rest = args[2:]
    if len(rest) != 4 or rest[0] != "--port" or rest[2] != "--bind":
        fail("usage: lms server start --port PORT --bind ADDRESS", 2)
    port = config.get("start_port", int(rest[1]))
    write("server.json", {"running": False, "port": port,
                          "starting_after": config.get("start_after_looks", 0)})
    print("Starting server on port %d" % port)
elif key == "server-stop" and len(args) == 2:
    status = server()
    status.pop("starting_after", None)
    status["running"] = False
    write("server.json", status)
    print("Stopped the server")
elif key == "import-help":
    print("Usage: lms import <file> --user-repo <publisher/repository> [--yes]")
    for flag in config.get("import_flags", ["--copy", "--hard-link", "--symbolic-link", "--dry-run"]):
        print("  " + flag)
elif key == "import":
    rest = args[1:]
    strategies = {"--copy", "--hard-link", "--symbolic-link"}
    if (len(rest) not in (5, 6) or rest[1] != "--user-repo" or rest[3] not in strategies
            or rest[4] != "--yes" or (len(rest) == 6 and rest[5] != "--dry-run")):
        fail("usage: lms import <file> --user-repo <publisher/repository> <strategy> --yes", 2)
    source, user_repo, strategy = rest[0], rest[2], rest[3]
    dry_run = len(rest) == 6
    name = os.path.basename(source)
    relative = user_repo + "/" + name
    target = os.path.join(models_root, user_repo, name)
    if dry_run:
        print("Would import %s to %s" % (source, target))
        sys.exit(0)
    if not os.path.isfile(source):
        fail("File not found: " + source)
    if os.path.lexists(target):
        fail("Target already exists: " + target)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if strategy == "--copy":
        shutil.copyfile(source, target)
    elif strategy == "--hard-link":
        os.link(source, target)
    else:
        os.symlink(source, target)
    entry = {"type": "llm", "modelKey": relative.rsplit(".", 1)[0].lower(),
             "path": relative, "indexedModelIdentifier": relative,
             "sizeBytes": os.path.getsize(target), "format": "gguf"}
    pending = read("pending.json", [])
    pending.append({"looks": config.get("index_after_looks", 0), "entry": entry})
    write("pending.json", pending)
    print("Imported %s to %s" % (source, target))
elif key == "load":
    rest = args[1:]
    if len(rest) < 2 or rest[1] != "--yes":
        fail("usage: lms load <model> --yes", 2)
    model_key, options = rest[0], rest[2:]
    identifier, estimate = model_key, False
    i = 0
    while i < len(options):
        if options[i] == "--estimate-only":
            estimate = True
            i += 1
        elif options[i] in ("--identifier", "--context-length", "--gpu") and i + 1 < len(options):
            if options[i] == "--identifier":
                identifier = options[i + 1]
            i += 2
        else:
            fail("unknown option " + options[i], 2)
    match = None
    for entry in models_list():
        if model_key in (entry.get("modelKey"), entry.get("path"), entry.get("indexedModelIdentifier")):
            match = entry
            break
    if match is None:
        fail("Model not found: " + model_key)
    if estimate:
        print("Estimated memory for %s: 1 GB" % model_key)
        sys.exit(0)
    loaded = read("loaded.json", [])
    loaded.append({"type": "llm", "modelKey": match.get("modelKey"), "identifier": identifier,
                   "indexedModelIdentifier": match.get("indexedModelIdentifier"),
                   "path": match.get("path")})
    write("loaded.json", loaded)
    print("Model loaded: " + identifier)
elif key == "unload" and len(args) == 2:
    loaded = read("loaded.json", [])
    kept = [e for e in loaded if e.get("identifier") != args[1]]
    if len(kept) == len(loaded):
        fail("No loaded model with identifier " + args[1])
    write("loaded.json", kept)
    print("Unloaded " + args[1])
else:
    fail("unknown command: " + " ".join(args), 2)
)PY";

// A fixed answer for one command: the key is the first argument, "server-<second>" for the server
// commands and "import-help" for "import --help". A negative exit status is a signal.
struct FakeLmsReply {
  std::string stdout_bytes = {};
  std::string stderr_bytes = {};
  int exit = 0;
  double sleep_seconds = 0;
};

class FakeLms {
 public:
  // Writes the script as `folder`/lms (mode 0755) with its state in `folder`/lms.state; imports
  // land in `folder`/lms.state/models unless set_config names another "models_root".
  explicit FakeLms(const std::filesystem::path& folder)
      : binary_(folder / "lms"), state_(folder / "lms.state") {
    base::testing::make_dir(state_);
    base::testing::write_file(binary_, FAKE_LMS_SCRIPT, 0755);
  }

  const std::filesystem::path& binary() const noexcept { return binary_; }
  const std::filesystem::path& state() const noexcept { return state_; }

  // "ls --json" prints this list (imports append to it).
  void set_models(const base::Json& list) { write("models.json", list); }
  base::Json models() const { return read("models.json", base::Json::array()); }
  // "ps --json" prints this list (loads append, unloads remove).
  void set_loaded(const base::Json& list) { write("loaded.json", list); }
  base::Json loaded() const { return read("loaded.json", base::Json::array()); }
  // What "server status --json" prints.
  void set_server(const base::Json& status) { write("server.json", status); }
  // Knobs: "models_root" (where imports land), "index_after_looks" (how many "ls" calls an import
  // stays unlisted), "start_port" (the port a start really takes), "start_after_looks" (status
  // calls that still report a stopped server after a start), "import_flags" (what "import --help"
  // lists).
  void set_config(const base::Json& config) { write("config.json", config); }

  void set_reply(const std::string& key, const FakeLmsReply& reply) {
    base::Json replies = read("replies.json", base::Json::object());
    base::JsonObject entry;
    entry.insert_or_assign("stdout_hex", hex(reply.stdout_bytes));
    entry.insert_or_assign("stderr_hex", hex(reply.stderr_bytes));
    entry.insert_or_assign("exit", reply.exit);
    entry.insert_or_assign("sleep", reply.sleep_seconds);
    replies.as_object().insert_or_assign(key, std::move(entry));
    write("replies.json", replies);
  }
  void clear_reply(const std::string& key) {
    base::Json replies = read("replies.json", base::Json::object());
    replies.as_object().erase(key);
    write("replies.json", replies);
  }

  // The argument lists of every call so far, the executable's path left out.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    const std::filesystem::path log = state_ / "calls.jsonl";
    if (!std::filesystem::exists(log)) return out;
    const std::string text = base::testing::read_file(log);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const base::Json line = base::parse_json(text.substr(start, end - start));
      std::vector<std::string> call;
      for (const base::Json& argument : line.as_array()) call.push_back(argument.as_string());
      out.push_back(std::move(call));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  void clear_calls() const { std::filesystem::remove(state_ / "calls.jsonl"); }

 private:
  static std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
      out += digits[static_cast<unsigned char>(c) >> 4];
      out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
  }
  void write(const std::string& name, const base::Json& value) const {
    base::testing::write_file(state_ / name, base::write_json(value));
  }
  base::Json read(const std::string& name, base::Json fallback) const {
    const std::filesystem::path file = state_ / name;
    if (!std::filesystem::exists(file)) return fallback;
    return base::parse_json(base::testing::read_file(file));
  }

  std::filesystem::path binary_;
  std::filesystem::path state_;
};

}  // namespace vellox::testing
