/*
 * Checks how the settings are divided between a file and the keyring: the API key moves to the
 * secret store, the rest stays in the file. A test prepares both places directly, calls load() as
 * start-up does, saves through the keeper, and then reads both places back without it. The order
 * of load and save matters, because the key in an old file may be dropped only once the store is
 * known to hold a key. The last case runs in a process of its own, with no bus to reach.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "keyring.hpp"
#include "settings.hpp"
#include "temporary_home.hpp"

namespace ostrane::gui {
namespace {

using namespace std::chrono_literals;

// The settings file and the real keyring together, as start-up and the commands use them.
class KeeperTest : public ::testing::Test {
  protected:
    // The keyring outlives a single test, so an item left by an earlier one is deleted first.
    // Removing an absent item also counts as success.
    void SetUp() override { ASSERT_EQ(store_.remove(), std::nullopt); }
    // A test can end with the keyring locked, also through a failed ASSERT. The next SetUp would
    // then be refused its removal.
    void TearDown() override {
        if (keyring_.locked()) {
            keyring_.unlock();
        }
    }

    // A file that still carries the key itself. Depth and remote are set so that later checks can
    // tell whether a save preserved them.
    static SavedSettings legacy_file(std::string key) {
        SavedSettings file;
        file.api_key = std::move(key);
        file.depth = 20;
        file.remote = "wss://saved/";
        return file;
    }

    // In the order remote, protocol, quic_url, tunnel_quic_url, tunnel_ibkr_host; the expected
    // settings in the save test below spell this out.
    static ConnectionTexts texts() { return {"wss://new/", "ws", "", "quic://t:1", "h:4001"}; }

    // Members are built in this order, so the temporary home is in place before the keeper, and
    // the store exists before the keeper that takes it.
    testing::TemporaryHome home_;
    testing::Keyring keyring_;
    SecretStore store_{30s};
    SettingsKeeper keeper_{store_};
};

TEST_F(KeeperTest, NoKeyAnywhere) {
    StartupSettings startup = keeper_.load();
    EXPECT_EQ(startup.api_key, std::nullopt);
    EXPECT_EQ(startup.secret_error, std::nullopt);
    EXPECT_EQ(startup.file, SavedSettings{});
}

TEST_F(KeeperTest, LegacyFileKeyMovesIntoTheStoreAndLeavesTheFileAtTheNextSave) {
    ASSERT_EQ(legacy_file("legacy").save(), std::nullopt);

    StartupSettings startup = keeper_.load();
    EXPECT_EQ(startup.api_key, "legacy");
    EXPECT_EQ(startup.secret_error, std::nullopt);
    // The snapshot returned by load() still carries the key, although the store has it by now. Its
    // absence from the file is checked only after the next save.
    EXPECT_EQ(startup.file, legacy_file("legacy"));
    EXPECT_EQ(store_.read().key, "legacy");

    ASSERT_EQ(keeper_.save_depth(30), std::nullopt);
    SavedSettings after = SavedSettings::load();
    EXPECT_EQ(after.api_key, std::nullopt);
    EXPECT_EQ(after.depth, 30u);
    EXPECT_EQ(after.remote, "wss://saved/");
}

TEST_F(KeeperTest, StoredKeyWinsOverTheFileAndTheFileKeyIsDropped) {
    ASSERT_EQ(store_.store("stored"), std::nullopt);
    ASSERT_EQ(legacy_file("legacy").save(), std::nullopt);

    EXPECT_EQ(keeper_.load().api_key, "stored");
    EXPECT_EQ(store_.read().key, "stored");
    // The depth is 20 already, yet the save must still write the file, since the key leaves it
    // with that write.
    ASSERT_EQ(keeper_.save_depth(20), std::nullopt);
    EXPECT_EQ(SavedSettings::load().api_key, std::nullopt);
}

TEST_F(KeeperTest, LockedStoreAtStartUpKeepsTheLegacyKeyInUseAndInTheFile) {
    ASSERT_EQ(legacy_file("legacy").save(), std::nullopt);
    keyring_.lock();

    StartupSettings startup = keeper_.load();
    EXPECT_EQ(startup.api_key, "legacy");
    // An error and a usable key can come together: the store could not be read, and the key is the
    // one from the file.
    ASSERT_TRUE(startup.secret_error);
    EXPECT_EQ(startup.secret_error->kind, SecretFailure::locked);

    // The file may hold the only copy of the key, so this save has to carry it along while
    // changing the depth.
    ASSERT_EQ(keeper_.save_depth(40), std::nullopt);
    EXPECT_EQ(SavedSettings::load().api_key, "legacy");
    EXPECT_EQ(SavedSettings::load().depth, 40u);
}

TEST_F(KeeperTest, SaveConnectionStoresTheKeyAndWritesTheTextsKeepingDepth) {
    ASSERT_EQ(legacy_file("legacy").save(), std::nullopt);
    keeper_.load();

    ASSERT_EQ(keeper_.save_connection(texts(), KeyChange::store, "new-key"), ConnectionSaved{});
    EXPECT_EQ(store_.read().key, "new-key");
    // api_key is left unset, so comparing whole objects also proves that the legacy key is gone.
    // Depth 20 comes from the old file, as the texts contain none.
    SavedSettings expected;
    expected.remote = "wss://new/";
    expected.protocol = "ws";
    expected.quic_url = "";  // saved empty: it wins over the command line later
    expected.depth = 20;
    expected.tunnel_quic_url = "quic://t:1";
    expected.tunnel_ibkr_host = "h:4001";
    EXPECT_EQ(SavedSettings::load(), expected);
}

TEST_F(KeeperTest, SaveConnectionRemovingTheKeyDeletesTheItem) {
    ASSERT_EQ(store_.store("old"), std::nullopt);
    keeper_.load();
    // The second pass removes an item that no longer exists and must report success just the same.
    for (int twice = 0; twice < 2; ++twice) {
        ASSERT_EQ(keeper_.save_connection(texts(), KeyChange::remove), ConnectionSaved{});
        EXPECT_EQ(store_.read().key, std::nullopt);
        // Without this check an unreadable store would pass for an empty one, since the key is
        // missing in both cases.
        EXPECT_EQ(store_.read().error, std::nullopt);
    }
}

// The keyring locked at start-up: the key is unknown, and a save that keeps it touches
// neither the item nor a legacy key in the file, while the other settings are saved.
TEST_F(KeeperTest, AKeyThatCouldNotBeReadSurvivesASaveThatKeepsIt) {
    ASSERT_EQ(store_.store("stored"), std::nullopt);
    ASSERT_EQ(legacy_file("legacy").save(), std::nullopt);
    keyring_.lock();

    StartupSettings startup = keeper_.load();
    ASSERT_TRUE(startup.secret_error);
    EXPECT_EQ(startup.secret_error->kind, SecretFailure::locked);
    EXPECT_EQ(startup.api_key, "legacy");

    EXPECT_EQ(keeper_.save_connection(texts(), KeyChange::keep), ConnectionSaved{});
    SavedSettings after = SavedSettings::load();
    EXPECT_EQ(after.remote, "wss://new/");
    EXPECT_EQ(after.api_key, "legacy");

    // The item can be read only after unlocking. Its old value shows that the save neither
    // replaced it with the legacy key nor removed it.
    keyring_.unlock();
    EXPECT_EQ(store_.read().key, "stored");
}

TEST_F(KeeperTest, RefusedKeyIsReportedAndTheFileStillWrittenWithItsOldKey) {
    ASSERT_EQ(legacy_file("legacy").save(), std::nullopt);
    keyring_.lock();
    keeper_.load();

    // The two outcomes are separate: the empty first member says the file was written, the second
    // carries the refusal of the store.
    EXPECT_EQ(keeper_.save_connection(texts(), KeyChange::store, "new-key"),
              (ConnectionSaved{std::nullopt,
                               SecretError{SecretFailure::locked, "Secret store is locked"}}));
    SavedSettings after = SavedSettings::load();
    EXPECT_EQ(after.api_key, "legacy");
    EXPECT_EQ(after.remote, "wss://new/");
    EXPECT_EQ(after.depth, 20u);

    // Once the store takes a key, the file lets go of its own.
    keyring_.unlock();
    ASSERT_EQ(keeper_.save_connection(texts(), KeyChange::store, "new-key"), ConnectionSaved{});
    EXPECT_EQ(SavedSettings::load().api_key, std::nullopt);
    EXPECT_EQ(store_.read().key, "new-key");
}

TEST_F(KeeperTest, UnwritableFileIsReportedAfterTheKeyIsStored) {
    keeper_.load();
    // Puts a directory with an entry in it where the file should go. It can be neither opened for
    // writing nor replaced by renaming a file over it, whatever the user's permissions.
    std::filesystem::create_directories(home_.file() / "occupied");
    const ConnectionSaved saved = keeper_.save_connection(texts(), KeyChange::store, "new-key");
    EXPECT_EQ(saved.secret, std::nullopt);
    ASSERT_TRUE(saved.file);
    EXPECT_NE(*saved.file, "");
    EXPECT_EQ(store_.read().key, "new-key");
}

TEST_F(KeeperTest, BeforeStartUpHasLookedAFileKeyIsNeverDropped) {
    ASSERT_EQ(legacy_file("legacy").save(), std::nullopt);
    // No load() came first, so the keeper cannot know whether the store has a key, and dropping
    // the one in the file could lose it.
    ASSERT_EQ(keeper_.save_depth(11), std::nullopt);
    EXPECT_EQ(SavedSettings::load().api_key, "legacy");
}

// Without any Secret Service the key cannot be read or saved, yet the other settings are
// written; the secret store's failure comes apart from the file's outcome. Run in a fresh
// process: the session bus connection is made once per process and then kept.
void save_without_secret_service() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ostrane/bus", 1);
    ::unsetenv("DISPLAY");
    // The fixture is not used here because its SetUp needs a keyring that answers.
    testing::TemporaryHome home;
    SettingsKeeper keeper{SecretStore(60s)};
    const StartupSettings startup = keeper.load();
    const ConnectionSaved saved =
        keeper.save_connection({"wss://new/", "ws", "", "", ""}, KeyChange::store, "typed");
    // Gathered into an exit code, since a failed expectation in the child process would not be
    // reported by the parent.
    const bool as_expected =
        startup.secret_error && startup.secret_error->kind == SecretFailure::unavailable &&
        !saved.file && saved.secret && SavedSettings::load().remote == "wss://new/";
    // EXPECT_EXIT matches its pattern against standard error, so the error text has to be printed
    // there.
    std::fprintf(stderr, "secret: %s\n", saved.secret ? saved.secret->text.c_str() : "none");
    std::exit(as_expected ? 0 : 1);
}

TEST(KeeperWithoutSecretService, SavesTheOtherSettingsAndReportsTheStoreApart) {
    // This style runs the test binary again for the child instead of only forking, so no bus
    // connection is inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(save_without_secret_service(), ::testing::ExitedWithCode(0),
                "secret: Secret store: ");
}

}  // namespace
}  // namespace ostrane::gui
