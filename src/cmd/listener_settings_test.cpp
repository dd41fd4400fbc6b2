/*
 * Checks how environment variables become listener settings, including unset and empty ones. The
 * tests change the variables of the whole process, so the fixture records them before each test
 * and restores them afterwards. Every case calls listenerSettingsFromEnvironment again after
 * setting its variable, since the settings are a snapshot of that moment.
 */
#include "cmd/listener_settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace wendal::cmd {
namespace {

// Sets the listener's variables for one case and puts back what was there before.
class ListenerEnvironment : public ::testing::Test {
protected:
    // A variable changed by a test must be listed here, or its value leaks into later tests.
    static constexpr const char* kNames[] = {"CONFIG_ADDRESS", "CONFIG_TOKEN", "ENV", "WENDAL_SYSTEMD_ADDRESS"};

    void SetUp() override {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            // An optional keeps "unset" apart from "set but empty", so that TearDown can restore
            // either.
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        // saved_ was filled in the order of kNames, so the same index names the same variable.
        for (size_t i = 0; i < saved_.size(); ++i) set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
    // A null value removes the variable; the 1 makes setenv replace an existing one.
    static void set(const char* name, const char* value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }

    std::vector<std::optional<std::string>> saved_;
};

TEST_F(ListenerEnvironment, DevelopmentFilesOnlyForEnvExactlyDev) {
    struct Case {
        const char* env;
        bool devFiles;
    };
    // "Dev" and "dev " show that neither case nor a trailing blank is forgiven.
    for (const auto& c : std::vector<Case>{{nullptr, false}, {"Dev", false}, {"dev ", false}, {"dev", true}}) {
        set("ENV", c.env);
        EXPECT_EQ(listenerSettingsFromEnvironment().host.devFiles, c.devFiles) << (c.env ? c.env : "(unset)");
    }
}

TEST_F(ListenerEnvironment, SystemdAddressComesFromTheEnvironmentWhenSet) {
    struct Case {
        const char* value;
        std::string address;
    };
    // Unset and empty both have to leave the default in place; only the last row replaces it.
    for (const auto& c : std::vector<Case>{{nullptr, "unix:path=/run/systemd/private"},
                                           {"", "unix:path=/run/systemd/private"},
                                           {"unix:path=/tmp/elsewhere", "unix:path=/tmp/elsewhere"}}) {
        set("WENDAL_SYSTEMD_ADDRESS", c.value);
        EXPECT_EQ(listenerSettingsFromEnvironment().host.systemdAddress, c.address) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(ListenerEnvironment, AddressAndTokenAsTheyAre) {
    set("CONFIG_ADDRESS", "127.0.0.1:8081");
    set("CONFIG_TOKEN", " t0k/en ");
    const auto settings = listenerSettingsFromEnvironment();
    EXPECT_EQ(settings.address, "127.0.0.1:8081");
    // The blanks around the token must survive, so the value is not trimmed.
    EXPECT_EQ(settings.token, " t0k/en ");
    set("CONFIG_ADDRESS", nullptr);
    set("CONFIG_TOKEN", nullptr);
    EXPECT_EQ(listenerSettingsFromEnvironment().address, "");
    EXPECT_EQ(listenerSettingsFromEnvironment().token, "");
}

}  // namespace
}  // namespace wendal::cmd
