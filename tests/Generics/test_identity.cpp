/*
 * Sets the program's identity from a few given texts and checks the global names built from them.
 * The names are shared state that each call to InitAppIdentity overwrites, so every test that
 * reads them makes its own call first.
 */
#include "Generics/APIRegistry.h"
#include "Generics/Parameters.h"

#include <gtest/gtest.h>

namespace {

// One program of the pair. Of the derived names only the program name differs by kind: the
// settings program adds "_Settings", the service adds nothing.
struct IdentityRow {
    const char *name;
    TProgramKind kind;
    const char *caption;
    const char *programName;
};

class Identity : public ::testing::TestWithParam<IdentityRow> {};

TEST_P(Identity, DerivesEveryNameFromTheShortName) {
    const auto &row = GetParam();
    InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", row.caption, row.kind);

    EXPECT_EQ(AppName, "VORLAN");
    EXPECT_EQ(AppDisplayName, "VORLAN Access To Biostar 2");
    EXPECT_EQ(AppVersion, "V.1.0.0");
    EXPECT_EQ(AppParamsCaption, row.caption);
    // Both kinds expect the same service name, so the settings program and the service refer to
    // one service.
    EXPECT_EQ(AppServiceName, "BS2_VORLAN_Service");
    EXPECT_EQ(AppServiceDisplayName, "DRAVEK-BS2 - VORLAN Access To Biostar 2");
    EXPECT_EQ(AppProgramName, row.programName);
    EXPECT_EQ(AppConfFolder, "BS2_VORLAN_CONF");
    EXPECT_EQ(AppRootKey, "HKEY_LOCAL_MACHINE");
    EXPECT_TRUE(AppHasService);
}

INSTANTIATE_TEST_SUITE_P(Programs, Identity,
                         ::testing::Values(IdentityRow{"Settings", TProgramKind::Settings,
                                                       ">> Parameters VORLAN Access Service >>",
                                                       "BS2_VORLAN_Settings"},
                                           IdentityRow{"Service", TProgramKind::Service, "", "BS2_VORLAN"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Identity, OtherShortNameChangesEveryDerivedName) {
    InitAppIdentity("X1", "Other", "V.2", "", TProgramKind::Service);
    EXPECT_EQ(AppServiceName, "BS2_X1_Service");
    // The display name is built from the long name, the others here from the short one.
    EXPECT_EQ(AppServiceDisplayName, "DRAVEK-BS2 - Other");
    EXPECT_EQ(AppProgramName, "BS2_X1");
    EXPECT_EQ(AppConfFolder, "BS2_X1_CONF");
}

TEST(Identity, KeyPathIsBelowTheServicesKey) {
    // The path starts with a backslash and leaves out the root key, which is held separately in
    // AppRootKey.
    EXPECT_EQ(TAPIRegistry::KeyPath("BS2_VORLAN_CONF"),
              "\\SYSTEM\\CurrentControlSet\\Services\\BS2_VORLAN_CONF");
}

} // namespace
