// Copying a selection between two real catalogs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/lifecycle.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace {

using base::Json;
using base::JsonObject;
using base::testing::make_symlink;
using base::testing::snapshot_tree;
using base::testing::TempDir;
using base::testing::write_file;
using vellox::errors::IntegrityError;
using vellox::errors::VelloxError;
using vellox::testing::ArchiveBuilder;
namespace catalog = vellox::catalog;
namespace lifecycle = vellox::lifecycle;
namespace fs = std::filesystem;

// The tests build catalogs from short texts, and the digest of such a text is the id of the object
// that stores it, so this also gives expected object ids.
std::string sha(std::string_view text) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// Turns the outcome of a call into text, so that one comparison checks both the type and the
// message. The handler for Error must come first. Another standard exception comes back with the
// "wrong error: " prefix and a call that returns gives "no error", so neither can match an
// expected message.
template <class Error>
std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("wrong error: ") + error.what();
  }
  return "no error";
}

class Sync : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path source = dir / "source";
  fs::path destination = dir / "destination";
  // Numbers the archive files, so two adds in one test never write to the same path; the first is
  // a1.vellox.
  int archives = 0;

  // Writes each text as its own file into a fresh archive, adds that archive to the given catalog
  // and returns the artifact id. The catalog need not exist beforehand. The kind matters to
  // chain(), which needs a checkpoint for its adapter to build on.
  std::string add(const fs::path& catalog_path, const std::vector<std::string>& texts,
                  catalog::AddOptions options = {}, std::string kind = "generic") {
    ArchiveBuilder builder({.kind = kind});
    for (std::size_t i = 0; i < texts.size(); ++i) {
      builder.add_file("f" + std::to_string(i) + ".bin", bytes_of(texts[i]));
    }
    const fs::path archive = dir / ("a" + std::to_string(++archives) + ".vellox");
    builder.write(archive);
    return catalog::catalog_add(catalog_path, archive, options).at("artifact_id").as_string();
  }
  // A checkpoint "org/base" and an adapter on it that shares one of its objects.
  std::pair<std::string, std::string> chain() {
    // The base goes in before the adapter, whose config names it as org/base. The text "shared" is
    // in both artifacts, which gives the tests an object that two records need.
    const std::string base_id =
        add(source, {"weights", "shared"}, {.name = "org/base"}, "checkpoint");
    ArchiveBuilder adapter({.kind = "adapter"});
    adapter.add_file("adapter_config.json", bytes_of(R"({"base_model_name_or_path":"org/base"})"));
    adapter.add_file("shared.bin", bytes_of("shared"));
    const fs::path archive = dir / "adapter.vellox";
    adapter.write(archive);
    const std::string adapter_id =
        catalog::catalog_add(source, archive, {.name = "tuned"}).at("artifact_id").as_string();
    return {base_id, adapter_id};
  }
  // Measures an object folder independently of the sync, as the sizes of its two files, to check
  // the physical byte count that the sync reports.
  std::uint64_t folder_bytes(const fs::path& root, const std::string& digest) {
    const fs::path folder = catalog::detail::object_dir(root, digest);
    return fs::file_size(folder / "metadata.json") + fs::file_size(folder / "payload");
  }
};

TEST_F(Sync, CopiesTheClosureOnceAndReusesItTheSecondTime) {
  const auto [base_id, adapter_id] = chain();
  catalog::catalog_ref_set(source, "org/tuned", adapter_id);
  // Lies outside the closure of org/tuned, so it shows that a selector limits the copy. It is
  // copied only by the later call without a selector.
  add(source, {"unrelated"}, {.name = "unrelated"});

  // The selector is a reference name. It resolves to the adapter, and the closure then brings in
  // the base, which gives two artifacts.
  const Json first = lifecycle::catalog_sync(source, destination, std::string("org/tuned"));
  const fs::path src = catalog::catalog_root(source);
  const fs::path dst = catalog::catalog_root(destination);
  const std::string config = R"({"base_model_name_or_path":"org/base"})";
  // Three objects for four files: "shared" belongs to both artifacts but is stored and counted
  // once.
  const std::uint64_t physical = folder_bytes(dst, sha("weights")) +
                                 folder_bytes(dst, sha("shared")) + folder_bytes(dst, sha(config));
  // Payload bytes are 7 for "weights", 6 for "shared" and 38 for the config, 51 in all. The
  // duration can't be predicted, so it is taken from the answer itself and only its type is
  // checked below.
  Json expected = JsonObject{{"source", src.string()},
                             {"destination", dst.string()},
                             {"selector", "org/tuned"},
                             {"artifacts", 2},
                             {"objects", 3},
                             {"transferred_objects", 3},
                             {"reused_objects", 0},
                             {"transferred_manifests", 2},
                             {"reused_manifests", 0},
                             {"transferred_payload_bytes", 7 + 6 + config.size()},
                             {"transferred_physical_bytes", physical},
                             {"verified", true},
                             {"seconds", first.at("seconds")}};
  EXPECT_EQ(first, expected);
  EXPECT_TRUE(first.at("seconds").is_float());
  // Records come over unchanged; references stay behind; the unrelated artifact is not copied.
  const catalog::Records copied = catalog::detail::records(dst);
  EXPECT_EQ(copied.size(), 2u);
  EXPECT_EQ(*copied.find(adapter_id), *catalog::detail::records(src).find(adapter_id));
  EXPECT_EQ(catalog::detail::refs(dst).size(), 0u);

  // Only the transfer counters change on a repeat. The artifact and object counts describe the
  // selection and stay at 2 and 3, while the byte counts drop to zero because reused objects add
  // nothing to them.
  const Json again = lifecycle::catalog_sync(source, destination, std::string("org/tuned"));
  expected["transferred_objects"] = 0;
  expected["reused_objects"] = 3;
  expected["transferred_manifests"] = 0;
  expected["reused_manifests"] = 2;
  expected["transferred_payload_bytes"] = 0;
  expected["transferred_physical_bytes"] = 0;
  expected["seconds"] = again.at("seconds");
  EXPECT_EQ(again, expected);

  // The whole source: the base and its objects count as reused.
  const Json whole = lifecycle::catalog_sync(source, destination);
  EXPECT_EQ(whole.at("artifacts"), Json(3));
  EXPECT_EQ(whole.at("transferred_manifests"), Json(1));
  EXPECT_EQ(whole.at("reused_manifests"), Json(2));
  EXPECT_EQ(whole.at("transferred_objects"), Json(1));
  EXPECT_EQ(whole.at("reused_objects"), Json(3));
  EXPECT_EQ(whole.at("selector"), Json());
}

TEST_F(Sync, RefusesBeforeWritingAnything) {
  add(source, {"one"}, {.name = "model"});
  make_symlink(source, dir / "link");
  const auto before = snapshot_tree(source);
  // The path goes through a link and a trailing dot, so the texts differ although the catalog is
  // the same. The refusal depends on comparing resolved roots rather than the arguments.
  EXPECT_EQ(message_of<VelloxError>([&] { lifecycle::catalog_sync(source, dir / "link" / "."); }),
            "source and destination catalogs must differ");
  EXPECT_EQ(snapshot_tree(source), before);

  // The source is opened before the destination is created, so a wrong source path leaves no empty
  // catalog behind. The expected path resolves only the parent, because fs::canonical throws for a
  // path that doesn't exist.
  EXPECT_EQ(message_of<VelloxError>([&] { lifecycle::catalog_sync(dir / "nothing", destination); }),
            "not a Vellox catalog: " + (fs::canonical(dir.path()) / "nothing").string());
  EXPECT_FALSE(fs::exists(destination));

  // Another artifact under a selected name: nothing is copied.
  add(destination, {"two"}, {.name = "model"});
  // Taken after the add, so an equal tree later proves that the name check ran before the first
  // object was published.
  const auto destination_before = snapshot_tree(destination);
  EXPECT_EQ(message_of<VelloxError>([&] { lifecycle::catalog_sync(source, destination); }),
            "destination artifact name already exists: 'model'");
  EXPECT_EQ(snapshot_tree(destination), destination_before);
}

TEST_F(Sync, EmptySourceMakesAndVerifiesTheDestination) {
  // The source has to be created explicitly, since a sync creates only its destination.
  catalog::catalog_root(source, {.create = true});
  const Json result = lifecycle::catalog_sync(source, destination);
  for (const char* key :
       {"artifacts", "objects", "transferred_objects", "reused_objects", "transferred_manifests",
        "reused_manifests", "transferred_payload_bytes", "transferred_physical_bytes"}) {
    EXPECT_EQ(result.at(key), Json(0)) << key;
  }
  EXPECT_EQ(result.at("verified"), Json(true));
  EXPECT_TRUE(fs::is_regular_file(destination / "CATALOG.json"));
}

TEST_F(Sync, StopsAtADifferingRecordOrADamagedObjectKeepingWhatItCopied) {
  // The name differs from the one in the destination, so the name check finds no clash and both
  // objects are reused. The difference shows only when the two records are compared.
  const std::string id = add(source, {"alpha", "beta"}, {.name = "model"});
  // The same content under another name has the same id.
  ASSERT_EQ(add(destination, {"alpha", "beta"}, {.name = "renamed"}), id);
  EXPECT_EQ(message_of<IntegrityError>([&] { lifecycle::catalog_sync(source, destination); }),
            "destination artifact " + id + " differs from the source");

  const fs::path other = dir / "other";
  // Holds "alpha" under a name of its own, so the sync gets past the name check and reaches the
  // object that is damaged below.
  add(other, {"alpha"}, {.name = "alpha-only"});
  const fs::path damaged = catalog::detail::object_dir(catalog::catalog_root(other), sha("alpha"));
  write_file(damaged / "metadata.json", "{}");
  EXPECT_THROW(lifecycle::catalog_sync(source, other), IntegrityError);
  // Digests below the damaged one were published before the stop.
  const bool beta_first = sha("beta") < sha("alpha");
  EXPECT_EQ(fs::exists(catalog::detail::object_dir(catalog::catalog_root(other), sha("beta"))),
            beta_first);
}

// The record is written under the catalog's reference lock after its objects are proven present
// once more, so an object taken away after the copy cannot leave a record that names it.
TEST_F(Sync, RechecksTheObjectsUnderTheLockBeforeTheRecord) {
  const std::string id = add(source, {"alpha"}, {.name = "model"});
  catalog::catalog_root(destination, {.create = true});
  // Computed before the sync, while the object doesn't exist yet; the destination was created
  // first so that its root can be resolved.
  const fs::path lost =
      catalog::detail::object_dir(catalog::catalog_root(destination), sha("alpha"));
  // The action runs when the reference lock file is created, which is after the object was copied
  // and before the record is written. It removes the object in exactly that gap.
  base::inject_fs_fault({.operation = base::FsOperation::Create,
                         .path_contains = "destination/refs/.lock",
                         .action = [&](std::string_view) { fs::remove_all(lost); }});
  EXPECT_THROW(lifecycle::catalog_sync(source, destination), IntegrityError);
  // The hook must be gone before the next run, which has to keep the object it copies.
  base::clear_fs_faults();
  EXPECT_FALSE(fs::exists(catalog::detail::record_path(catalog::catalog_root(destination), id)));
  // The next run copies the object again and completes.
  const Json result = lifecycle::catalog_sync(source, destination);
  // The object was deleted, so it is transferred again rather than reused, and the record follows
  // for the first time.
  EXPECT_EQ(result.at("transferred_objects"), Json(1));
  EXPECT_EQ(result.at("transferred_manifests"), Json(1));
}

}  // namespace
