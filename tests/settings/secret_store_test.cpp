#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "keyring.hpp"
#include "secret_store.hpp"

namespace ostrane::gui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Each case starts from a keyring without our item and leaves it unlocked.
class SecretStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(store_.remove(), std::nullopt); }
    void TearDown() override {
        if (keyring_.locked()) {
            keyring_.unlock();
        }
    }

    // Generous: these run on loaded machines and must not fail for being slow.
    SecretStore store_{30s};
    testing::Keyring keyring_;
};

struct KeyCase {
    const char* name;
    std::string key;

    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class KeyRoundTrip : public SecretStoreTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyRoundTrip, StoredKeyReadsBackUnchanged) {
    ASSERT_EQ(store_.store(GetParam().key), std::nullopt);
    SecretRead read = store_.read();
    EXPECT_EQ(read.error, std::nullopt);
    EXPECT_EQ(read.key, GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(Secret, KeyRoundTrip,
                         ::testing::Values(KeyCase{"plain", "k-123"}, KeyCase{"empty", ""},
                                           KeyCase{"unicode", "ключ 🔑 with blanks "},
                                           KeyCase{"long", std::string(4096, 'x')}));

TEST_F(SecretStoreTest, NothingStoredReadsAsNoKeyWithoutError) {
    SecretRead read = store_.read();
    EXPECT_EQ(read.key, std::nullopt);
    EXPECT_EQ(read.error, std::nullopt);
}

TEST_F(SecretStoreTest, StoreReplacesAndRemoveDeletes) {
    ASSERT_EQ(store_.store("first"), std::nullopt);
    ASSERT_EQ(store_.store("second"), std::nullopt);
    EXPECT_EQ(store_.read().key, "second");
    // One item, not two: replacing must not pile up copies.
    EXPECT_EQ(testing::run("secret-tool search --all application com.vorlanth.ostrane 2>&1 | "
                           "grep -c '^secret = '"),
              "1\n");

    ASSERT_EQ(store_.remove(), std::nullopt);
    EXPECT_EQ(store_.read().key, std::nullopt);
    EXPECT_EQ(store_.remove(), std::nullopt);
}

// Every item that carries our two attributes, as another client lists them. The keyring
// shows its own item type as "schema = org.freedesktop.Secret.Generic" on some items; only a
// schema name of ours would be an attribute of the item.
std::string listing() {
    const std::string all = testing::run(
        "secret-tool search --all application com.vorlanth.ostrane setting api_key 2>&1");
    EXPECT_EQ(all.find("com.vorlanth.ostrane.ApiKey"), std::string::npos) << all;
    return testing::run(
        "secret-tool search --all application com.vorlanth.ostrane setting api_key "
        "2>&1 | grep -E '^(label|secret|attribute\\.)' | sort");
}

std::size_t item_count() {
    return std::stoul(testing::run(
        "secret-tool search --all application com.vorlanth.ostrane setting api_key 2>&1 | "
        "grep -c '^secret = '"));
}

TEST_F(SecretStoreTest, ItemCarriesExactlyTheTwoAttributesAndTheLabel) {
    ASSERT_EQ(store_.store("visible"), std::nullopt);
    EXPECT_EQ(testing::run("secret-tool lookup application com.vorlanth.ostrane setting api_key"),
              "visible");
    // No third attribute (such as a schema name) that other clients would have to know.
    EXPECT_EQ(listing(),
              "attribute.application = com.vorlanth.ostrane\n"
              "attribute.setting = api_key\n"
              "label = Ostrane API key\n"
              "secret = visible\n");
}

struct ForeignItem {
    const char* name;
    const char* extra_attributes;  // besides the two of ours

    friend void PrintTo(const ForeignItem& c, std::ostream* os) { *os << c.name; }
};

class ItemFromAnotherClient : public SecretStoreTest,
                              public ::testing::WithParamInterface<ForeignItem> {
  protected:
    void SetUp() override {
        SecretStoreTest::SetUp();
        testing::run(std::string("printf seeded | secret-tool store --label='Their label' ") +
                     GetParam().extra_attributes +
                     " application com.vorlanth.ostrane setting api_key");
        ASSERT_EQ(item_count(), 1u);
    }
};

// Whoever created the item, it is the one key: read, replaced in place and removed, never
// duplicated and never left behind.
TEST_P(ItemFromAnotherClient, IsReadReplacedAndRemovedAsOurOwn) {
    EXPECT_EQ(store_.read().key, "seeded");

    ASSERT_EQ(store_.store("replaced"), std::nullopt);
    EXPECT_EQ(store_.read().key, "replaced");
    EXPECT_EQ(listing(),
              "attribute.application = com.vorlanth.ostrane\n"
              "attribute.setting = api_key\n"
              "label = Ostrane API key\n"
              "secret = replaced\n");

    ASSERT_EQ(store_.remove(), std::nullopt);
    EXPECT_EQ(item_count(), 0u);
    EXPECT_EQ(store_.read().key, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Secret, ItemFromAnotherClient,
                         ::testing::Values(ForeignItem{"two_attributes_only", ""},
                                           ForeignItem{"with_a_schema_name",
                                                       "xdg:schema com.vorlanth.ostrane.ApiKey"}));

TEST_F(SecretStoreTest, LockedCollectionIsReportedAsLockedNotAsNoKey) {
    ASSERT_EQ(store_.store("kept"), std::nullopt);
    keyring_.lock();
    ASSERT_TRUE(keyring_.locked());

    SecretRead read = store_.read();
    EXPECT_EQ(read.key, std::nullopt);
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->kind, SecretFailure::locked);
    EXPECT_EQ(read.error->text, "Secret store is locked");

    auto stored = store_.store("new");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kind, SecretFailure::locked);
    auto removed = store_.remove();
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->kind, SecretFailure::locked);

    // Neither the refused store nor the refused removal touched the item.
    keyring_.unlock();
    EXPECT_EQ(store_.read().key, "kept");
}

TEST_F(SecretStoreTest, ProviderThatNeverAnswersIsCutOffByTheTimeout) {
    ASSERT_EQ(store_.store("kept"), std::nullopt);
    const pid_t daemon = keyring_.daemon_pid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    const SecretStore impatient(300ms);
    const SecretRead read = impatient.read();
    const auto stored = impatient.store("new");
    const auto removed = impatient.remove();
    ASSERT_EQ(::kill(daemon, SIGCONT), 0);

    const SecretError timeout{SecretFailure::unavailable,
                              "Secret store did not answer within 300 ms"};
    EXPECT_EQ(read.key, std::nullopt);
    EXPECT_EQ(read.error, timeout);
    EXPECT_EQ(stored, timeout);
    EXPECT_EQ(removed, timeout);
    // Once the provider answers again, so does the store.
    EXPECT_EQ(store_.read().key, "kept");
}

// Without a bus every operation fails on its own, long before the timeout. Run in a fresh
// process: the session bus connection is made once per process and then kept.
void expect_unreachable(const char* address) {
    if (address == nullptr) {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    }
    ::unsetenv("DISPLAY");  // no X11 autolaunch of a bus either
    const SecretStore store(60s);
    const SecretRead read = store.read();
    const std::optional<SecretError> errors[] = {read.error, store.store("k"), store.remove()};
    bool as_expected = !read.key;
    for (const auto& error : errors) {
        std::fprintf(stderr, "error: %s\n", error ? error->text.c_str() : "none");
        as_expected = as_expected && error && error->kind == SecretFailure::unavailable &&
                      error->text.find("did not answer") == std::string::npos;
    }
    std::exit(as_expected ? 0 : 1);
}

TEST(SecretStoreWithoutBus, DeadSocketFailsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(expect_unreachable("unix:path=/nonexistent/ostrane/bus"),
                ::testing::ExitedWithCode(0), "error: Secret store: ");
}

TEST(SecretStoreWithoutBus, NoAddressFailsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(expect_unreachable(nullptr), ::testing::ExitedWithCode(0), "error: Secret store: ");
}

}  // namespace
}  // namespace ostrane::gui
