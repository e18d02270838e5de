#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keyring.hpp"
#include "settings.hpp"
#include "temporary_home.hpp"

namespace ostrane::gui {
namespace {

using namespace std::chrono_literals;

// The settings file and the real keyring together, as start-up and the commands use them.
class KeeperTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(store_.remove(), std::nullopt); }
    void TearDown() override {
        if (keyring_.locked()) {
            keyring_.unlock();
        }
    }

    static SavedSettings legacy_file(std::string key) {
        SavedSettings file;
        file.api_key = std::move(key);
        file.depth = 20;
        file.remote = "wss://saved/";
        return file;
    }

    static ConnectionTexts texts() { return {"wss://new/", "ws", "", "quic://t:1", "h:4001"}; }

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
    ASSERT_EQ(keeper_.save_depth(20), std::nullopt);
    EXPECT_EQ(SavedSettings::load().api_key, std::nullopt);
}

TEST_F(KeeperTest, LockedStoreAtStartUpKeepsTheLegacyKeyInUseAndInTheFile) {
    ASSERT_EQ(legacy_file("legacy").save(), std::nullopt);
    keyring_.lock();

    StartupSettings startup = keeper_.load();
    EXPECT_EQ(startup.api_key, "legacy");
    ASSERT_TRUE(startup.secret_error);
    EXPECT_EQ(startup.secret_error->kind, SecretFailure::locked);

    ASSERT_EQ(keeper_.save_depth(40), std::nullopt);
    EXPECT_EQ(SavedSettings::load().api_key, "legacy");
    EXPECT_EQ(SavedSettings::load().depth, 40u);
}

TEST_F(KeeperTest, SaveConnectionStoresTheKeyAndWritesTheTextsKeepingDepth) {
    ASSERT_EQ(legacy_file("legacy").save(), std::nullopt);
    keeper_.load();

    ASSERT_EQ(keeper_.save_connection(texts(), "new-key"), std::nullopt);
    EXPECT_EQ(store_.read().key, "new-key");
    SavedSettings expected;
    expected.remote = "wss://new/";
    expected.protocol = "ws";
    expected.quic_url = "";  // saved empty: it wins over the command line later
    expected.depth = 20;
    expected.tunnel_quic_url = "quic://t:1";
    expected.tunnel_ibkr_host = "h:4001";
    EXPECT_EQ(SavedSettings::load(), expected);
}

TEST_F(KeeperTest, SaveConnectionWithoutKeyDeletesTheItem) {
    ASSERT_EQ(store_.store("old"), std::nullopt);
    keeper_.load();
    for (const auto& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ASSERT_EQ(keeper_.save_connection(texts(), none), std::nullopt);
        EXPECT_EQ(store_.read().key, std::nullopt);
        EXPECT_EQ(store_.read().error, std::nullopt);
    }
}

TEST_F(KeeperTest, RefusedKeyIsReportedAndTheFileStillWrittenWithItsOldKey) {
    ASSERT_EQ(legacy_file("legacy").save(), std::nullopt);
    keyring_.lock();
    keeper_.load();

    EXPECT_EQ(keeper_.save_connection(texts(), "new-key"), SaveError("Secret store is locked"));
    SavedSettings after = SavedSettings::load();
    EXPECT_EQ(after.api_key, "legacy");
    EXPECT_EQ(after.remote, "wss://new/");
    EXPECT_EQ(after.depth, 20u);

    // Once the store takes a key, the file lets go of its own.
    keyring_.unlock();
    ASSERT_EQ(keeper_.save_connection(texts(), "new-key"), std::nullopt);
    EXPECT_EQ(SavedSettings::load().api_key, std::nullopt);
    EXPECT_EQ(store_.read().key, "new-key");
}

TEST_F(KeeperTest, UnwritableFileIsReportedAfterTheKeyIsStored) {
    keeper_.load();
    std::filesystem::create_directories(home_.file() / "occupied");
    const SaveError error = keeper_.save_connection(texts(), "new-key");
    ASSERT_TRUE(error);
    EXPECT_NE(*error, "");
    EXPECT_EQ(store_.read().key, "new-key");
}

TEST_F(KeeperTest, BeforeStartUpHasLookedAFileKeyIsNeverDropped) {
    ASSERT_EQ(legacy_file("legacy").save(), std::nullopt);
    ASSERT_EQ(keeper_.save_depth(11), std::nullopt);
    EXPECT_EQ(SavedSettings::load().api_key, "legacy");
}

}  // namespace
}  // namespace ostrane::gui
