// The model root registry on real folders, links and files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"

namespace vellox::diffusion_runtime {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Exercises LocalModelRootStore against real folders under a temporary directory, with the
// registry in one state folder and the model folders in a home folder that HOME points to. The
// tests build several stores over the same state path, so what one store writes must reach the
// next through the file and not through memory. Between them they cover adding and repeating a
// root, refused paths, malformed registries and parallel additions. The last test stands apart
// from the fixture and checks read_registry in its own temporary directory.
class RootRegistry : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  base::testing::ScopedEnvironment env;
  // Not created here: the first test relies on it being absent, and add makes it on demand.
  fs::path state = dir / "state";
  // Made canonical because add returns the real path of a folder; were the temporary directory
  // reached through a link, the expected and returned texts would differ.
  fs::path home = fs::canonical(dir.path()) / "home";

  RootRegistry() {
    base::testing::make_dir(home);
    env.set("HOME", home.string());
  }
  // Creates the folder on the first request and returns the same path afterwards, so a loop may
  // ask for one name repeatedly.
  fs::path folder(const std::string& name) {
    if (!fs::exists(home / name)) base::testing::make_dir(home / name);
    return home / name;
  }
  std::string registry_text() { return base::testing::read_file(state / "model-roots.json"); }
};

// Follows one registry from absence through a first addition, three repeats and a second root.
TEST_F(RootRegistry, FirstAdditionCreatesTheRegistryAndRepeatsChangeNothing) {
  const LocalModelRootStore store(state);
  EXPECT_EQ(store.status(), LocalModelRootStore::default_document());
  EXPECT_FALSE(fs::exists(state));  // reading writes nothing

  const fs::path comfy = folder("ComfyUI");
  const Json added = store.add(comfy);
  EXPECT_EQ(added.at("changed"), Json(true));
  EXPECT_EQ(added.at("path").as_string(), comfy.string());
  EXPECT_EQ(added.at("runtime").as_string(), "comfyui");
  // The id is a hash of path and runtime alone; the time of addition does not enter it.
  EXPECT_EQ(added.at("id").as_string(),
            format::sha256_bytes(format::canonical_json(
                Json(JsonObject{{"path", Json(comfy.string())}, {"runtime", Json("comfyui")}}))));
  EXPECT_EQ(base::testing::mode_of(state / "model-roots.json"), 0600u);
  // The "changed" member is put on the returned copy and is not stored, so it has to go before the
  // comparison.
  Json stored = added;
  stored.as_object().erase("changed");
  EXPECT_EQ(store.status().at("roots"), Json(base::JsonArray{stored}));

  // The same folder spelled otherwise: through "~", a trailing separator, a linked parent.
  const std::string before = registry_text();
  base::testing::make_symlink(home, dir / "linked-home");
  // The linked parent is accepted because add refuses a link only as the last component, then
  // resolves the rest to the real path.
  for (const fs::path& spelling :
       {fs::path("~/ComfyUI"), fs::path(comfy.string() + "/"), dir / "linked-home" / "ComfyUI"}) {
    const Json again = LocalModelRootStore(state).add(spelling);
    EXPECT_EQ(again.at("changed"), Json(false)) << spelling;
    EXPECT_EQ(again.at("id"), added.at("id"));
    EXPECT_EQ(again.at("added_at"), added.at("added_at"));
  }
  // A repeat returns the stored record before the write is reached.
  EXPECT_EQ(registry_text(), before);

  // A folder that sorts first goes first.
  const Json earlier = store.add(folder("AAA"));
  // The new root is appended and then sorted by runtime and path text, so "AAA" moves ahead of
  // "ComfyUI".
  const Json roots = store.status().at("roots");
  ASSERT_EQ(roots.as_array().size(), 2u);
  EXPECT_EQ(roots.as_array()[0].at("id"), earlier.at("id"));
}

// Covers each way a path can fail to be a real folder, and the runtime check that comes before it.
TEST_F(RootRegistry, RefusesLinksFilesMissingFoldersAndOtherRuntimes) {
  const LocalModelRootStore store(state);
  const fs::path comfy = folder("ComfyUI");
  base::testing::make_symlink(comfy, home / "link");
  base::testing::write_file(home / "file", "x");
  // "file/below" makes the lookup fail with ENOTDIR, which add reports as a missing root. The last
  // path needs the explicit length of 9 to carry its NUL; without it the text would end there and
  // name the valid ComfyUI folder.
  for (const fs::path& refused :
       {home / "link", home / "file", home / "missing", home / "file" / "below",
        fs::path(comfy.string() + std::string("\0/../file", 9))}) {
    EXPECT_THAT([&] { store.add(refused); },
                ThrowsMessage<errors::VelloxError>(StrEq("local model root is missing or unsafe")))
        << refused;
  }
  // The folder is missing too, yet the runtime message wins because the runtime is checked first.
  EXPECT_THAT([&] { store.add(home / "missing", "invokeai"); },
              ThrowsMessage<errors::VelloxError>(StrEq("unsupported local model runtime root")));
  EXPECT_FALSE(fs::exists(state / "model-roots.json"));
}

// Both reading and adding must fail on a bad registry and leave its bytes as they were, since add
// validates the document before changing it.
TEST_F(RootRegistry, MalformedRegistriesAreNeverRepaired) {
  base::testing::make_dir(state);
  const fs::path path = state / "model-roots.json";
  // The closing brace is left off so that the third case can append a fifth member; a root must
  // have exactly four.
  const std::string root = R"({"id":"i","path":"/p","runtime":"comfyui","added_at":"t")";
  for (
      const std::string& text : std::vector<std::string>{
          R"({"format":"vellox-local-model-roots","version":2,"roots":[]})",
          R"({"format":"vellox-local-model-roots","version":1,"roots":{}})",
          R"({"format":"vellox-local-model-roots","version":1,"roots":[)" + root + R"(,"x":1}]})",
          R"({"format":"vellox-local-model-roots","version":1,"roots":[{"id":"i","path":"/p","runtime":"a1111","added_at":"t"}]})"}) {
    base::testing::write_file(path, text);
    const LocalModelRootStore store(state);
    EXPECT_THAT([&] { store.status(); }, ThrowsMessage<errors::VelloxError>(
                                             StrEq("local model roots registry is malformed")))
        << text;
    // The folder itself is valid, so the refusal can come only from the registry.
    EXPECT_THROW(store.add(folder("Comfy")), errors::VelloxError);
    EXPECT_EQ(base::testing::read_file(path), text);
  }
  // One byte over the bound is refused by read_json before validation, hence the different
  // message. The store resolves its state folder, so the expected path is canonical.
  base::testing::write_file(path, std::string(MAX_ROOTS_BYTES + 1, ' '));
  EXPECT_THAT([&] { LocalModelRootStore(state).status(); },
              ThrowsMessage<errors::VelloxError>(
                  StrEq("JSON state is missing or unsafe: " + fs::canonical(path).string())));

  // Members the registry does not know survive an addition.
  base::testing::write_file(
      path, R"({"format":"vellox-local-model-roots","version":1,"roots":[],"note":"kept"})");
  // The addition edits the loaded document instead of building a new one, which is what keeps
  // "note".
  LocalModelRootStore(state).add(folder("Comfy"));
  EXPECT_EQ(LocalModelRootStore(state).status().at("note").as_string(), "kept");
}

// Eight threads each use their own store; they are ordered by the mutex shared per registry path
// and by the lock file.
TEST_F(RootRegistry, ConcurrentAdditionsThroughSeparateStoresAreAllKept) {
  std::vector<fs::path> folders;
  for (int i = 0; i < 8; ++i) folders.push_back(folder("models-" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (const fs::path& each : folders) {
    threads.emplace_back([&, each] { LocalModelRootStore(state).add(each); });
  }
  for (std::thread& thread : threads) thread.join();
  // Two overlapping read-change-write rounds would lose a root and leave fewer than eight.
  EXPECT_EQ(LocalModelRootStore(state).status().at("roots").as_array().size(), folders.size());
}

// An absent registry and a link without a target both give the default document, while a present
// but invalid one is an error.
TEST(RuntimeRegistry, ReadsTheManagersDocumentOrItsEmptyForm) {
  base::testing::TempDir dir;
  EXPECT_EQ(read_registry(dir.path()), default_registry());
  base::testing::make_dir(dir / "comfyui");
  base::testing::make_symlink(dir / "gone.json", dir / "comfyui" / "registry.json");
  EXPECT_EQ(read_registry(dir.path()), default_registry());  // a link that leads nowhere
  // The link must go first, because write_state_json refuses a linked target.
  fs::remove(dir / "comfyui" / "registry.json");
  write_state_json(dir / "comfyui" / "registry.json",
                   Json(JsonObject{{"format", Json(REGISTRY_FORMAT)},
                                   {"version", Json(1)},
                                   {"registrations", Json::array()}}));
  EXPECT_THAT([&] { read_registry(dir.path()); },
              ThrowsMessage<errors::VelloxError>(StrEq("ComfyUI runtime registry is malformed")));
}

}  // namespace
}  // namespace vellox::diffusion_runtime
