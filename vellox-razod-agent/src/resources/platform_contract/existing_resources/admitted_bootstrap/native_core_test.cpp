/*
 * Exercises the keeper-code table, each gate of the native core and the check on an existing
 * SQLite file. A small builder turns plain flags into seams and counts how often the prelude and
 * the journal are asked, so the tests can pin the order of the checks as well as their answers.
 * The gate tests are tables of cases, and each case gets a fresh builder where the counts matter.
 * The database test works on real files in a temporary directory.
 */
#include "vellox-razod-agent/src/resources/platform_contract/existing_resources/admitted_bootstrap/native_core.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/sqlite.hpp"
#include "base/testing/temp_dir.hpp"

namespace vellox_razod_agent::platform_contract::native_core {
namespace {

using Contract = CommonAgentContractError;

const std::string EPOCH(64, 'e');

// Held through a shared pointer, so the counts stay readable after the bootstrap that owns the
// seams has gone, and a const build() can still hand them out.
struct Asked {
  int prelude = 0;
  int journal = 0;
};

// The defaults describe an agent with no installed programme, whose own program holds, whose
// journal verifies and whose preferences are present. A test changes only the fields it is about.
struct Bootstrap {
  std::shared_ptr<Asked> asked = std::make_shared<Asked>();
  bool programme = false;
  bool origin_holds = true;
  bool own_holds = true;
  std::optional<std::uint8_t> journal_failure;
  std::variant<CommonResourcePreferences, std::uint8_t> preferences = CommonResourcePreferences{};
  NativeCoreFacts facts;

  NativeCoreBootstrap build() const {
    NativeCoreBootstrap::Seams seams;
    // Flags are captured by value, so changing a field after build() does not alter a bootstrap
    // already made; build again to pick up the change.
    const bool origin = origin_holds;
    // The seam stays empty without a programme, since its mere presence is what
    // installed_programme() reports.
    if (programme) seams.programme_origin_holds = [origin] { return origin; };
    const bool own = own_holds;
    seams.own_program_holds = [own] { return own; };
    auto counts = asked;
    seams.prelude_custody = [counts] {
      ++counts->prelude;
      return std::uint8_t{0};
    };
    const auto journal = journal_failure;
    seams.journal_verify = [counts, journal] {
      ++counts->journal;
      return journal;
    };
    return NativeCoreBootstrap(std::move(seams), EPOCH, preferences, facts, 1);
  }
};

TEST(NativeCoreKeeperCodes, MapByTheFixedTable) {
  // Indexed by keeper code. It also pins the numeric order of ResourceError, because codes 6 to 11
  // are converted by subtracting 4.
  const ResourceError expected[13] = {ResourceError::Invalid,
                                      ResourceError::Storage,
                                      ResourceError::Storage,
                                      ResourceError::Storage,
                                      ResourceError::Storage,
                                      ResourceError::Storage,
                                      ResourceError::OwnerChanged,
                                      ResourceError::CapacityStale,
                                      ResourceError::CapacityUnavailable,
                                      ResourceError::Conflict,
                                      ResourceError::NotFound,
                                      ResourceError::InvalidTransition,
                                      ResourceError::RecoveryRequired};
  for (std::uint8_t code = 0; code <= 12; ++code) {
    SCOPED_TRACE(int(code));
    EXPECT_EQ(resource_error(code), expected[code]);
    EXPECT_EQ(signed_resource_error(code), expected[code]);
  }
  // Only -1 means success in the signed form; 0 is still the Invalid failure, as the loop above
  // shows.
  EXPECT_EQ(signed_resource_error(-1), std::nullopt);
}

TEST(NativeCoreBootstrapGates, TheCustodyGateNeverGrants) {
  struct Case {
    const char* name;
    bool programme, origin_holds, own_holds;
    Contract code;
    int prelude_asked;
  };
  // Where a programme is installed, the own-program flag is set to the opposite of the origin
  // flag, so consulting the wrong one would change the expected code.
  const Case cases[] = {
      {"own program holds", false, true, true, Contract::ReservedProduct, 1},
      {"own program changed", false, true, false, Contract::UnknownProduct, 0},
      {"programme's origin holds", true, true, false, Contract::ReservedProduct, 1},
      {"programme's origin changed", true, false, true, Contract::UnknownProduct, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bootstrap b;
    b.programme = c.programme;
    b.origin_holds = c.origin_holds;
    b.own_holds = c.own_holds;
    const NativeCoreBootstrap bootstrap = b.build();
    const auto gate = bootstrap.revalidate_custody_preferences();
    ASSERT_TRUE(std::holds_alternative<CommonAgentStateError>(gate));
    EXPECT_EQ(std::get<CommonAgentStateError>(gate), CommonAgentStateError::contract(c.code));
    // Read before the calls below, because each further pass through the custody gate may ask the
    // prelude again.
    EXPECT_EQ(b.asked->prelude, c.prelude_asked);
    EXPECT_EQ(bootstrap.revalidate_custody(), CommonAgentStateError::contract(c.code));
    // The preference read and the reopening check refuse at the same gate; the backend's gate
    // turns every refusal into RecoveryRequired.
    const auto preferences = bootstrap.resource_preferences();
    ASSERT_TRUE(std::holds_alternative<CommonAgentStateError>(preferences));
    EXPECT_EQ(std::get<CommonAgentStateError>(preferences),
              CommonAgentStateError::contract(c.code));
    // The path need not exist: the custody gate refuses before the path is compared or opened.
    EXPECT_EQ(bootstrap.verify_existing_sqlite("/any"), CommonAgentStateError::contract(c.code));
    EXPECT_EQ(backend_gate(bootstrap, EPOCH), ResourceError::RecoveryRequired);
  }
  // Marks this thread until the test ends. The default bootstrap would otherwise answer
  // ReservedProduct, so Storage proves that the runtime check comes before the custody gate.
  AsyncRuntimeScope runtime;
  const NativeCoreBootstrap bootstrap = Bootstrap{}.build();
  const auto inside = bootstrap.resource_preferences();
  ASSERT_TRUE(std::holds_alternative<CommonAgentStateError>(inside));
  EXPECT_EQ(std::get<CommonAgentStateError>(inside), CommonAgentStateError::Kind::Storage);
  EXPECT_EQ(bootstrap.verify_existing_sqlite("/any"), CommonAgentStateError::Kind::Storage);
}

TEST(NativeCoreBootstrapGates, TheOwnerGateChecksEpochJournalAndPreferences) {
  struct Case {
    const char* name;
    std::string owner;
    bool programme;
    std::optional<std::uint8_t> journal_failure;
    std::optional<std::uint8_t> preferences_code;
    std::optional<ResourceError> expected;
    int journal_asked;
  };
  // The installed-programme case carries both a journal failure and a preferences code, yet
  // expects success with no journal call, which shows that both are skipped. Codes 5 and 6 sit on
  // either side of the boundary where Storage ends and the subtraction begins; preferences code 8
  // gives 8 - 4 = 4, CapacityUnavailable.
  const Case cases[] = {
      {"another epoch", std::string(64, 'f'), false, std::nullopt, std::nullopt,
       ResourceError::OwnerChanged, 0},
      {"installed programme", EPOCH, true, 3, 8, std::nullopt, 0},
      {"journal keeper code 5", EPOCH, false, 5, std::nullopt, ResourceError::Storage, 1},
      {"journal keeper code 6", EPOCH, false, 6, std::nullopt, ResourceError::OwnerChanged, 1},
      {"preferences absent, code 8", EPOCH, false, std::nullopt, 8,
       ResourceError::CapacityUnavailable, 1},
      {"all hold", EPOCH, false, std::nullopt, std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bootstrap b;
    b.programme = c.programme;
    b.journal_failure = c.journal_failure;
    if (c.preferences_code) b.preferences = *c.preferences_code;
    // The bootstrap is a temporary here; the journal count survives it through the shared counter.
    EXPECT_EQ(b.build().require_owner_epoch_and_preferences(c.owner), c.expected);
    EXPECT_EQ(b.asked->journal, c.journal_asked);
  }
}

TEST(NativeCoreBootstrapGates, FactoryPathsUnderAnInstalledProgramme) {
  Bootstrap b;
  b.facts.state_directory = "/state";
  b.facts.existing_database_path = "/shared/state-v1/common-agent-state.sqlite";
  EXPECT_TRUE(b.build().factory_path_allowed(5, "/anywhere"));  // no programme: every path
  b.programme = true;
  // Built again after the flag changes, since the earlier bootstrap had copied the seams without a
  // programme.
  const NativeCoreBootstrap bootstrap = b.build();
  struct Case {
    std::uint8_t kind;
    const char* path;
    bool allowed;
  };
  // The doubled slash is allowed because path iteration collapses it, while the ".." spelling is
  // refused although it names the same place lexically: components are compared as written. Kinds
  // from 4 up are refused even with a path that kinds 0 and 1 may use.
  const Case cases[] = {
      {0, "/state/agent-state.db", true},
      {1, "/state//agent-state.db", true},
      {1, "/state/other.db", false},
      {2, "/state/coverage-authorizations.sqlite", true},
      {2, "/state/agent-state.db", false},
      {3, "/shared/state-v1/common-agent-state.sqlite", true},
      {3, "/shared/state-v1/../state-v1/common-agent-state.sqlite", false},
      {4, "/state/agent-state.db", false},
      {5, "/state/agent-state.db", false},
      {11, "/state/agent-state.db", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.path);
    EXPECT_EQ(bootstrap.factory_path_allowed(c.kind, c.path), c.allowed);
  }
}

TEST(NativeCoreBootstrapGates, PreferenceUpdatesAreCheckedBeforeAnything) {
  using resource_preferences::CommonResourcePreferencesUpdate;
  // Each case starts from a default update, which must itself pass, and changes one field, so a
  // refusal can be put down to that field.
  const auto with = [](auto change) {
    CommonResourcePreferencesUpdate update;
    change(update);
    return validate_native_preferences_update(update);
  };
  EXPECT_EQ(with([](auto&) {}), std::nullopt);
  EXPECT_EQ(with([](auto& u) { u.expected_generation = (1ULL << 53) - 2; }), std::nullopt);
  // The expected 0 is an optional holding code 0, a refusal, not an empty one. The pairs here fix
  // the limits: a generation of 2^53 - 2 passes and 2^53 - 1 fails, 4096 threads pass and 4097
  // fail.
  EXPECT_EQ(with([](auto& u) { u.expected_generation = (1ULL << 53) - 1; }), 0);
  EXPECT_EQ(with([](auto& u) { u.version = 2; }), 0);
  EXPECT_EQ(with([](auto& u) { u.format = "vellox-common-resource-preferences"; }), 0);
  EXPECT_EQ(with([](auto& u) { u.limits.maximum_cpu_threads = 4096; }), std::nullopt);
  EXPECT_EQ(with([](auto& u) { u.limits.maximum_cpu_threads = 4097; }), 0);
  EXPECT_EQ(with([](auto& u) { u.limits.maximum_ram_bytes = 1ULL << 53; }), 0);
}

TEST(NativeCoreExistingDatabase, OnlyAPrivateRollbackJournalDatabaseIsSound) {
  base::testing::TempDir dir;
  const auto database = [&](const std::string& name, bool wal) {
    const std::filesystem::path path = dir.path() / name;
    {
      // The inner block closes the connection before the mode is set and the file inspected, so
      // the header on disk is complete.
      auto connection = base::sqlite::Connection::open(path);
      // The journal mode is stored in the file: SQLite sets header bytes 18 and 19 to 2, which is
      // what the check refuses after the connection has closed.
      if (wal) connection.execute_script("PRAGMA journal_mode=WAL;");
      // SQLite leaves a new database file empty until something is written, so a table is needed
      // for a header to exist.
      connection.execute_script("CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    }
    ::chmod(path.c_str(), 0600);
    return path;
  };
  const std::filesystem::path sound = database("sound.sqlite", false);
  EXPECT_TRUE(existing_sqlite_file_sound(sound));

  const std::filesystem::path open_mode = database("open.sqlite", false);
  ::chmod(open_mode.c_str(), 0644);
  const std::filesystem::path linked = database("linked.sqlite", false);
  // The second hard link raises the file's link count to 2; its content and mode stay acceptable.
  ASSERT_EQ(::link(linked.c_str(), (dir.path() / "second-link").c_str()), 0);
  const std::filesystem::path symlink = dir.path() / "symlink.sqlite";
  // Points at the sound file, so the refusal must come from the link itself and not from what it
  // leads to.
  std::filesystem::create_symlink(sound, symlink);
  const std::filesystem::path wal = database("wal.sqlite", true);
  const auto write = [&](const std::string& name, std::string bytes) {
    const std::filesystem::path path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0600);
    return path;
  };
  std::string header(100, '\0');
  // Replaces 15 characters and leaves the zero byte at index 15, which the 16-byte signature
  // comparison needs.
  header.replace(0, 15, "SQLite format 3");
  header[18] = header[19] = 1;
  // One byte short of the 100 that must be read, with all the bytes present still valid.
  const std::filesystem::path short_file = write("short.sqlite", header.substr(0, 99));
  std::string other = header;
  other.replace(0, 15, "SQLite format 4");
  const std::filesystem::path foreign = write("foreign.sqlite", other);
  // A lone header passes: the check looks no further than the first 100 bytes and does not show
  // that SQLite could use the file.
  EXPECT_TRUE(existing_sqlite_file_sound(write("bare-header.sqlite", header)));

  // The missing file and the directory must yield false too, not an exception that escapes to the
  // caller.
  for (const auto& path : {open_mode, linked, symlink, wal, short_file, foreign,
                           dir.path() / "missing.sqlite", dir.path()}) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_FALSE(existing_sqlite_file_sound(path));
  }
}

}  // namespace
}  // namespace vellox_razod_agent::platform_contract::native_core
