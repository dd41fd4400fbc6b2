/*
 * Opens a Control on the machine the test runs on and checks the errors its lookup and configure
 * calls give for malformed names and for a device that is not there.
 */
#include "wireguard/wgctrl.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace wendal::wireguard {
namespace {

static_assert(!std::is_copy_constructible_v<Control> && std::is_move_constructible_v<Control>);

// Runs with or without the kernel module: open must succeed either way.
TEST(ControlTest, RejectsNamesThatCannotBeInterfaces) {
    auto control = Control::open();
    ASSERT_TRUE(control.ok()) << control.error().message;
    // The fourth name has 16 characters, one more than Linux allows an interface. The last needs
    // its explicit length: without the 4 the string would end at the NUL and become "wg".
    for (const std::string& name : {std::string(), std::string("../wg0"), std::string("wg/0"), std::string("wg0123456789abcd"),
                                   std::string("wg\0x", 4)}) {
        Status lookup = control->getDevice(name);
        ASSERT_FALSE(lookup.ok()) << name;
        EXPECT_EQ(lookup.error().message.rfind("invalid interface name", 0), 0u) << lookup.error().message;
        EXPECT_FALSE(control->configureDevice(name, DeviceConfig{}).ok()) << name;
    }
}

TEST(ControlTest, MissingDevice) {
    auto control = Control::open();
    ASSERT_TRUE(control.ok()) << control.error().message;
    Status lookup = control->getDevice("wgabsent0");
    ASSERT_FALSE(lookup.ok());
    EXPECT_EQ(lookup.error().message, "no such device \"wgabsent0\"");
    // An empty configuration must not pass as nothing to do: the missing device is still reported.
    Status configure = control->configureDevice("wgabsent0", DeviceConfig{});
    ASSERT_FALSE(configure.ok());
    EXPECT_EQ(configure.error().message, "no such device \"wgabsent0\"");
}

}  // namespace
}  // namespace wendal::wireguard
