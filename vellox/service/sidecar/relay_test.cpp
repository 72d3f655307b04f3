/*
 * Exercises the relay read from end to end: a JSON request names one catalog object by derived
 * identities, and the answer is the object's stored bytes or an error. The fixture builds a real
 * catalog with one object and a request that fits it; the refusal tests then spoil one thing at a
 * time. The wording of the error shows how far a request got: refused by its form, refused when
 * bound to the catalog, or refused by the digest after the read. The guarded file read and the
 * identity digests are also tested directly.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/service/sidecar/sidecar.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using testing::StrEq;
using testing::ThrowsMessage;
using vellox::errors::VelloxError;
using vellox::format::canonical_json;

// A catalog at the default location of a private home folder, holding one stored object.
class RelayRead : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    // Asked for only after HOME points into the temporary folder, so the default root resolves
    // there and not in the real home.
    catalog_ = sidecar::default_catalog_root();
    fs::create_directories(catalog_.parent_path());
    vellox::testing::ArchiveBuilder builder;
    builder.add_file("weights.bin", base::as_bytes(std::string(3000, 'w') + "tail"));
    builder.write(home_.path() / "model.vellox");
    vellox::catalog::catalog_add(catalog_, home_.path() / "model.vellox");
    root_ = vellox::catalog::catalog_root(catalog_);
    const auto ids = vellox::catalog::detail::all_object_ids(root_);
    // Stops the set-up here if the object is missing, since the next line dereferences the first
    // id.
    ASSERT_EQ(ids.size(), 1u);
    object_ = *ids.begin();
    payload_ = vellox::catalog::detail::object_dir(root_, object_) / "payload";
    // Taken from disk once: it is both the expected answer and the source of the request's digest
    // and size, so later damage to the payload does not change what is expected.
    stored_ = base::testing::read_file(payload_);
  }

  // Reads the object's metadata from the catalog on every call, so it has to be called while the
  // catalog still exists.
  Json request() const {
    const Json metadata = vellox::catalog::detail::object_metadata(root_, object_);
    return Json(JsonObject{{"format", "vellox-catalog-relay-read-request"},
                           {"version", 1},
                           {"catalog_root", "ai-default-v1"},
                           {"asset_id", sidecar::relay_asset_id(object_)},
                           {"revision_id", sidecar::relay_revision_id(metadata)},
                           {"sha256", base::sha256_hex(base::as_bytes(stored_))},
                           {"bytes", Json(stored_.size())}});
  }

  static base::Bytes bytes_of(const std::string& text) {
    return base::Bytes(text.begin(), text.end());
  }

  // Runs the mode over files standing in for standard input and output.
  std::pair<int, std::string> run_mode(const std::string& input) const {
    const fs::path in = home_.path() / "stdin", out = home_.path() / "stdout";
    base::testing::write_file(in, input);
    // O_WRONLY alone does not create a file, so the output must exist first; emptying it also
    // keeps one run's answer out of the next.
    base::testing::write_file(out, "");
    const base::UniqueFd source = base::open_file(in, O_RDONLY);
    const base::UniqueFd destination = base::open_file(out, O_WRONLY);
    const int status = sidecar::run_relay_read_mode(source.get(), destination.get());
    return {status, base::testing::read_file(out)};
  }

  base::testing::TempDir home_;
  fs::path catalog_, root_, payload_;
  std::string object_, stored_;
};

TEST_F(RelayRead, AnswersTheVerifiedPayloadUnframed) {
  const auto [status, output] = run_mode(canonical_json(request()));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, stored_);
}

TEST_F(RelayRead, RefusesRequestsThatBreakTheirForm) {
  const std::string good = canonical_json(request());
  struct Case {
    const char* name;
    std::string text;
  };
  // These break the text rather than a member. The canonical form ends in exactly one line feed,
  // so one fewer or one more is refused. The last case pads to 16385 bytes, one above 2^14: a
  // 500-byte request would get 15885 line feeds.
  std::vector<Case> cases = {
      {"empty", ""},
      {"no line feed", good.substr(0, good.size() - 1)},
      {"two line feeds", good + "\n"},
      {"spaced", " " + good},
      {"not JSON", "{\n"},
      {"an array", "[]\n"},
      {"over the size limit", good + std::string(16385 - good.size(), '\n')},
  };
  // Applied to the parsed request and serialised again, so the text stays canonical and only the
  // member at fault can cause the refusal.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> changes = {
      {"bytes 0", [](Json& r) { r["bytes"] = 0; }},
      {"bytes 2^26+1", [](Json& r) { r["bytes"] = 67108865; }},
      {"bytes true", [](Json& r) { r["bytes"] = true; }},
      {"bytes 1.5", [](Json& r) { r["bytes"] = 1.5; }},
      {"version 2", [](Json& r) { r["version"] = 2; }},
      {"another catalog", [](Json& r) { r["catalog_root"] = "ai-default-v2"; }},
      {"upper-case digest", [](Json& r) { r["sha256"] = std::string(64, 'A'); }},
      {"an extra member", [](Json& r) { r["extra"] = 1; }},
      {"a missing member", [](Json& r) { r.as_object().erase("format"); }},
  };
  for (const auto& [name, change] : changes) {
    Json changed = request();
    change(changed);
    cases.push_back({name, canonical_json(changed)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { sidecar::read_relay_object(bytes_of(c.text)); },
                ThrowsMessage<VelloxError>(StrEq("Razod relay request is invalid")));
    // The same text through the descriptors: the exception becomes status 1, and nothing may reach
    // the output.
    const auto [status, output] = run_mode(c.text);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "");
  }
  // The largest payload passes the request's own check (and then matches no object).
  Json largest = request();
  // The changed message is the proof: 67108864 gets as far as the binding, while 67108865 above
  // was refused by form.
  largest["bytes"] = 67108864;
  EXPECT_THAT([&] { sidecar::read_relay_object(bytes_of(canonical_json(largest))); },
              ThrowsMessage<VelloxError>(StrEq("Razod relay object binding is invalid")));
}

// The order of steps matters: the hard link is undone, but the altered byte and the removed
// payload are not, so they come last.
TEST_F(RelayRead, RefusesABindingThatDoesNotHold) {
  constexpr const char* BINDING = "Razod relay object binding is invalid";
  const Json metadata = vellox::catalog::detail::object_metadata(root_, object_);
  std::string without_line_feed = canonical_json(metadata);
  without_line_feed.pop_back();
  // Rebuilds the revision digest's input without the final line feed, giving a well-formed digest
  // that is wrong by one input byte.
  std::string revision_input("VELLOX-K2K-CATALOG-REVISION-V1", 30);
  revision_input.push_back('\0');
  revision_input += without_line_feed;
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> changes = {
      {"the object digest itself", [&](Json& r) { r["asset_id"] = object_; }},
      {"revision without line feed",
       [&](Json& r) { r["revision_id"] = base::sha256_hex(base::as_bytes(revision_input)); }},
      {"another size", [&](Json& r) { r["bytes"] = Json(stored_.size() + 1); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Json changed = request();
    change(changed);
    EXPECT_THAT([&] { sidecar::read_relay_object(bytes_of(canonical_json(changed))); },
                ThrowsMessage<VelloxError>(StrEq(BINDING)));
  }

  // A wrong digest is found only after the read.
  Json wrong_digest = request();
  // Still 64 lower-case hex digits, so the form check passes, and the identities and size still
  // match the object.
  wrong_digest["sha256"] = std::string(64, '0');
  EXPECT_THAT([&] { sidecar::read_relay_object(bytes_of(canonical_json(wrong_digest))); },
              ThrowsMessage<VelloxError>(StrEq("Razod relay object failed verification")));

  // A second hard link passes the catalog's own checks but not the guarded read.
  const std::string good = canonical_json(request());
  fs::create_hard_link(payload_, home_.path() / "second-link");
  EXPECT_THAT([&] { sidecar::read_relay_object(bytes_of(good)); },
              ThrowsMessage<VelloxError>(StrEq(BINDING)));
  // Removed so that the next refusal comes from the digest and not from the link count.
  fs::remove(home_.path() / "second-link");

  // One byte changed in place, size kept: the digest tells.
  std::string altered = stored_;
  // Flipping the lowest bit changes the byte whatever its value was.
  altered[0] = static_cast<char>(altered[0] ^ 1);
  fs::permissions(payload_, fs::perms::owner_write, fs::perm_options::add);
  base::testing::write_file(payload_, altered, 0444);
  EXPECT_THAT([&] { sidecar::read_relay_object(bytes_of(good)); },
              ThrowsMessage<VelloxError>(StrEq("Razod relay object failed verification")));

  // An absent payload without an offload receipt is the catalog's own failure.
  fs::remove(payload_);
  EXPECT_THROW(sidecar::read_relay_object(bytes_of(good)), vellox::errors::FormatError);
}

TEST_F(RelayRead, GuardedReadRefusesLinksAndResizedFiles) {
  constexpr const char* BINDING = "Razod relay object binding is invalid";
  const fs::path file = home_.path() / "plain";
  base::testing::write_file(file, "0123456789");
  EXPECT_EQ(sidecar::read_bound_file(file, 10), bytes_of("0123456789"));
  fs::create_symlink(file, home_.path() / "link");
  // The file holds 10 bytes, so 9 and 11 both miss. The link is given the right size, which leaves
  // the link itself as the only reason to refuse it.
  for (const auto& [path, size] :
       std::vector<std::pair<fs::path, std::uint64_t>>{{file, 9},
                                                       {file, 11},
                                                       {home_.path() / "link", 10},
                                                       {home_.path() / "absent", 1},
                                                       {home_.path(), 0}}) {
    SCOPED_TRACE(path.string() + " " + std::to_string(size));
    EXPECT_THAT([&] { sidecar::read_bound_file(path, size); },
                ThrowsMessage<VelloxError>(StrEq(BINDING)));
  }
  // An operating-system failure is attached as the cause.
  try {
    sidecar::read_bound_file(home_.path() / "absent", 1);
    ADD_FAILURE();
  } catch (const VelloxError& error) {
    // rethrow_if_nested does nothing without a nested exception, so a missing cause fails this
    // check.
    EXPECT_THROW(std::rethrow_if_nested(error), std::system_error);
  }
}

TEST_F(RelayRead, AMissingCatalogFailsAndCreatesNothing) {
  // Built before the removal, because the request needs the object's metadata.
  const std::string good = canonical_json(request());
  fs::remove_all(catalog_);
  const auto [status, output] = run_mode(good);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output, "");
  // Reading must not create the catalog, unlike ensure_catalog at service start, which asks for
  // creation.
  EXPECT_FALSE(fs::exists(catalog_));
}

TEST(RelayIdentities, AreDomainSeparatedDigests) {
  const std::string digest(64, 'a');
  std::string input("VELLOX-K2K-CATALOG-OBJECT-V1", 28);
  input.push_back('\0');
  // The 64 hex digits enter as 32 raw bytes, "aa" becoming 0xaa; the hashed input is 28 + 1 + 32 =
  // 61 bytes.
  input += std::string(32, static_cast<char>(0xaa));
  EXPECT_EQ(sidecar::relay_asset_id(digest), base::sha256_hex(base::as_bytes(input)));
  std::string revision("VELLOX-K2K-CATALOG-REVISION-V1", 30);
  revision.push_back('\0');
  // The metadata enters as canonical JSON with its line feed, 18 bytes here, after the 30-byte
  // label and the zero byte.
  revision += "{\"stored_size\":1}\n";
  EXPECT_EQ(sidecar::relay_revision_id(Json(JsonObject{{"stored_size", 1}})),
            base::sha256_hex(base::as_bytes(revision)));
}

}  // namespace
