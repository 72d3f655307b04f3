// The bundle inspector's command line: one inspection document, printed as sorted, indented,
// ASCII-only JSON.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/creation/diffusion_bundle/diffusion_bundle.hpp"

namespace vellox::diffusion_bundle {
namespace {

// Goes to the error stream before a usage error, and to the output stream ahead of HELP, which for
// that reason opens with a blank line.
constexpr std::string_view USAGE =
    "usage: vellox-diffusion-bundle [-h] [--kind {diffusers,lora}] [--declared-base "
    "DECLARED_BASE]\n"
    "                               [--selected-base SELECTED_BASE]\n"
    "                               path\n";

constexpr std::string_view HELP =
    "\n"
    "Inspect a Diffusers bundle or a LoRA adapter and print its inspection document.\n"
    "\n"
    "positional arguments:\n"
    "  path\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --kind {diffusers,lora}\n"
    "  --declared-base DECLARED_BASE\n"
    "  --selected-base SELECTED_BASE\n";

// Not derived from std::exception, so the handler in main would not catch it: run_command has to
// turn it into status 2 itself.
struct UsageError {
  std::string message;
};

struct Arguments {
  std::optional<std::string> path;
  std::string kind = "diffusers";
  std::optional<std::string> declared_base;
  std::optional<std::string> selected_base;
  bool help = false;
};

// Reads the arguments from left to right and throws UsageError at the first bad one, so a
// half-filled result never reaches the caller. When an option is repeated, its last value wins.
Arguments parse(const std::vector<std::string>& args) {
  Arguments parsed;
  bool options_ended = false;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string& arg = args[at];
    // A lone "-" counts as a path, and after "--" so does anything else: "-- -x" gives the path
    // "-x".
    if (options_ended || arg == "-" || !arg.starts_with("-")) {
      if (parsed.path.has_value()) throw UsageError{"unrecognized arguments: " + arg};
      parsed.path = arg;
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      // Returns before the rest is read, so "-h --kind" succeeds although the path and the value
      // of --kind are absent. An error further left still wins.
      return parsed;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Splits at the first equals sign, so "--declared-base=a=b" carries the value "a=b". Arguments
    // with a single dash stay whole.
    if (const std::size_t equals = arg.find('=');
        arg.starts_with("--") && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    std::string* target = nullptr;
    if (name == "--kind") {
      target = &parsed.kind;
    } else if (name == "--declared-base") {
      // The optional must hold a string before target can point into it; the value is filled in
      // below, or the throw discards the whole result.
      parsed.declared_base.emplace();
      target = &*parsed.declared_base;
    } else if (name == "--selected-base") {
      parsed.selected_base.emplace();
      target = &*parsed.selected_base;
    } else {
      throw UsageError{"unrecognized arguments: " + arg};
    }
    if (!value.has_value()) {
      // A separate value may not start with a dash, except "-" itself, so a forgotten value does
      // not swallow the next option. The joined form "--declared-base=-x" still passes such a
      // value.
      if (at + 1 >= args.size() || (args[at + 1].starts_with("-") && args[at + 1] != "-")) {
        throw UsageError{"argument " + name + ": expected one argument"};
      }
      // Moves past the value as well, or the loop would read it again as a path.
      value = args[++at];
    }
    *target = *value;
    // Checked here, after both ways of giving a value have met, so "--kind=ckpt" and "--kind ckpt"
    // are refused alike.
    if (name == "--kind" && *value != "diffusers" && *value != "lora") {
      throw UsageError{"argument --kind: invalid choice: '" + *value +
                       "' (choose from 'diffusers', 'lora')"};
    }
  }
  if (!parsed.path.has_value()) throw UsageError{"the following arguments are required: path"};
  return parsed;
}

}  // namespace

int run_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Arguments parsed;
  try {
    parsed = parse(args);
  } catch (const UsageError& error) {
    err << USAGE << "vellox-diffusion-bundle: error: " << error.message << "\n";
    return 2;
  }
  if (parsed.help) {
    out << USAGE << HELP;
    return 0;
  }
  // The document is complete before anything is printed, so an inspection that throws leaves the
  // output stream untouched. The two bases matter for an adapter only; for a bundle they are
  // accepted and ignored.
  const base::Json document =
      parsed.kind == "lora" ? inspect_lora(*parsed.path, parsed.declared_base, parsed.selected_base)
                            : inspect_diffusers_bundle(*parsed.path);
  out << base::write_json(document, {.sort_keys = true, .ascii_only = true, .indent = 2}) << "\n";
  return 0;
}

}  // namespace vellox::diffusion_bundle
