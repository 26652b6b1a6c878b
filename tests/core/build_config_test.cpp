/*
 * Pins the values of a shipped build, the rules by which derived() adjusts a set of flags, and the
 * texts read from the result. derived() returns an adjusted copy, so its result has to be used.
 * buildconfig() reads one process-wide configuration, which a test that changes it must reset.
 */
#include "core/build_config.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(BuildConfigTest, ShippedValues) {
    const BuildConfig config = shipped_buildconfig();
    EXPECT_TRUE(config.productionmode);
    EXPECT_FALSE(config.devmode);
    EXPECT_FALSE(config.inventorymode);
    EXPECT_FALSE(config.disablenetwork);
    EXPECT_FALSE(config.disablefirmwareupdate);
    EXPECT_FALSE(config.skip_sensor_unassigned);
    EXPECT_FALSE(config.inventorydevice);
    EXPECT_EQ(config.versionlabel(), "5.1.14");
    EXPECT_EQ(kelvosyncersyncsemaphorenum, 10);
    EXPECT_EQ(kelvosynceruploadsemaphorenum, 5);
    EXPECT_EQ(kelvosyncercommemaphorenum, 10);
    EXPECT_EQ(kelvosyncerfw2semaphorenum, 10);
    EXPECT_EQ(kelvosyncersetserial2semaphorenum, 1);
    EXPECT_EQ(kelvosyncerftdiaccesssemaphorenum("darwin"), 1);
    EXPECT_EQ(kelvosyncerftdiaccesssemaphorenum("win32"), 5);
    EXPECT_FALSE(kelvosyncerftdiaccesssemaphorenum("linux"));
}

TEST(BuildConfigTest, DerivedRules) {
    // Leaves productionmode at its default, under which derived() clears devmode and inventorymode
    // again. With productionmode off, as in the second half, devmode stays and switches on
    // disablefirmwareupdate and skip_sensor_unassigned.
    BuildConfig prod;
    prod.devmode = prod.inventorymode = true;
    const BuildConfig p = prod.derived();
    EXPECT_FALSE(p.devmode);
    EXPECT_FALSE(p.inventorymode);
    EXPECT_FALSE(p.disablefirmwareupdate);

    BuildConfig dev;
    dev.productionmode = false;
    dev.devmode = true;
    const BuildConfig d = dev.derived();
    EXPECT_TRUE(d.devmode);
    EXPECT_TRUE(d.disablefirmwareupdate);
    EXPECT_TRUE(d.skip_sensor_unassigned);
}

TEST(BuildConfigTest, VersionLabelSuffixes) {
    BuildConfig c;
    c.productionmode = false;
    c.alpha = c.beta = c.devmode = c.inventorymode = c.disablenetwork = c.devdomain = true;
    c.debugmode_dontcleardata = true;
    c.inventorydevice = "kelvo2q";
    // Has to run before the label is read: the last two suffixes, disfwup and skipnotassign, come
    // from flags that only derived() sets here.
    c = c.derived();
    EXPECT_EQ(
        c.versionlabel(),
        "5.1.14ab, devmode, invmode:kelvo2q, offline, devdomain, noclear, disfwup, skipnotassign");
    // The address follows devdomain at the time of the call, so no further derived() is needed.
    c.devdomain = false;
    c.devbaseurl = "https://dev";
    c.prodbaseurl = "https://prod";
    EXPECT_EQ(c.baseurl(), "https://prod");
    c.devdomain = true;
    EXPECT_EQ(c.baseurl(), "https://dev");
}

TEST(BuildConfigTest, ProcessWideConfigurationIsReplaceableForTests) {
    BuildConfig changed = buildconfig();
    changed.disablenetwork = true;
    set_buildconfig(changed);
    EXPECT_TRUE(buildconfig().disablenetwork);
    // Without this the changed value would reach later tests in the same process. A failed EXPECT
    // above does not skip it.
    reset_buildconfig();
    EXPECT_FALSE(buildconfig().disablenetwork);
}

}  // namespace
}  // namespace kelvo
