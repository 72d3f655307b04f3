// The signature checks that an updater makes of an application bundle on disk: the static check
// of its signed code against a requirement (the Security framework's static code validation on
// macOS) and the deep, strict verification of every file ("/usr/bin/codesign --verify --deep
// --strict"). Checks of running code and of callers belong elsewhere.
//
// Linux has no code signing. The stand-in signature is the JSON file SIGNATURE_FILE inside the
// bundle: {"identifier": text, "team_identifier": text, "files": {relative path: value}}, where
// each regular file of the bundle (the signature file aside) is listed with the lower-case
// SHA-256 of its bytes and each link with "symlink:" and its target. Nothing on Linux proves who
// wrote that file: it seals the bundle's content and names its identifier and team, no more.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform::bundle_signature {

inline constexpr std::string_view SIGNATURE_FILE = "Contents/_CodeSignature/CodeResources";

// Flags of the static check.
inline constexpr unsigned CHECK_ALL_ARCHITECTURES = 0x1;
inline constexpr unsigned STRICT_VALIDATE = 0x10;

// Whether the bundle's signature satisfies `requirement`. Only requirements of the form
//   anchor apple generic and identifier "ID" and certificate leaf[subject.OU] = "TEAM"
// can be made from text here: any other text fails, as does a bundle without a signature or with
// another identifier or team. With STRICT_VALIDATE the main code ("Contents/MacOS/") and
// "Contents/Info.plist" must also be sealed and match their seals. Never throws.
bool static_code_satisfies(const std::filesystem::path& bundle, std::string_view requirement,
                           unsigned flags);

// The deep and strict verification: every file and link of the bundle is sealed, matches its
// seal, and every seal names something present; any other kind of entry fails. Never throws.
bool verify_deep_strict(const std::filesystem::path& bundle);

}  // namespace platform::bundle_signature
