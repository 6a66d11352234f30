// The controller's command line, the values it reads out of packages and the
// enumerations of the scripting interface.
#include <gtest/gtest.h>

#include <fstream>

#include "scheduler/automatedcopy/ControllerSupport.h"
#include "scheduler/automatedcopy/MirrorlarkScripting.h"
#include "scheduler/automatedcopy/tests/ControllerTestSupport.h"

using namespace automatedcopy;
using namespace controllertest;

// Runs the real controller program once per row and compares its exit status and the exact text of
// both output streams, so a changed word or line break in a message fails here.
TEST(CommandLine, UsageAndOptionForms) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{},
         1,
         "Usage: mlautomatedcopycontroller settings-path-or-URL ...\nRun Mirrorlark using the specified settings.\n"},
        {{"--preauthorize-volumes"}, 1, "Usage: mlautomatedcopycontroller --preauthorize-volumes volume...\n"},
        {{"--mountDisk"}, 1, "Usage: mlautomatedcopycontroller --mountDisk bsdDiskDevices\n"},
        {{"--mountDisk", "nosuchdisk9", "sda"}, 1, "mlautomatedcopycontroller: invalid bsdName nosuchdisk9\n"},
        {{"--mountDisk", "/dev/nosuchdisk9"}, 1, "mlautomatedcopycontroller: invalid bsdName /dev/nosuchdisk9\n"},
    };
    // For the row with nosuchdisk9 and sda, the exact match on the error text also shows that
    // nothing is printed about the second name.
    for (const auto& c : cases) {
        std::vector<std::string> argv{ML_CONTROLLER};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = mltest::run(argv);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
    }
}

TEST(CommandLine, SettingsArgumentsAsURLTextOrPaths) {
    struct Case {
        std::string argument;
        // No value means that the argument must be refused rather than taken as a path.
        std::optional<std::string> path;
    } cases[] = {
        {"file:///tmp/My%20Copy.mlsp", "/tmp/My Copy.mlsp"},
        {"file:///tmp/My%20Copy.mlsp/", "/tmp/My Copy.mlsp/"},
        {"file://localhost/tmp/A.mlsp", "/tmp/A.mlsp"},
        {"/tmp/My Copy.mlsp", "/tmp/My Copy.mlsp"},
        {"file:///tmp/My Copy.mlsp", std::nullopt},  // a blank cannot stand in a URL
        {"file:///tmp/A%2.mlsp", std::nullopt},
        {"file://otherhost/tmp/A.mlsp", std::nullopt},
        {"file:", fs::current_path() / "file:"},  // not the URL prefix: a relative path
        {"FILE:///tmp/A.mlsp", fs::current_path() / "FILE:/tmp/A.mlsp"},
        {"--verbose", fs::current_path() / "--verbose"},
    };
    for (const auto& c : cases) {
        auto p = settingsArgumentPath(c.argument);
        if (!c.path) {
            EXPECT_FALSE(p) << c.argument;
            continue;
        }
        ASSERT_TRUE(p) << c.argument;
        // Compared as paths, element by element; a trailing slash adds an empty last element, so
        // the row that ends in one would not match a result without it.
        EXPECT_EQ(*p, fs::path(*c.path)) << c.argument;
    }
}

TEST(CommandLine, PackageValuesAreThereOnlyAsWritten) {
    mltest::TempDir dir("mlctl-values");
    plist::Value settings = names("Studio", "Backup");
    settings.set("MLIgnoreMissingVolume", true);
    fs::path pkg = makePackage(dir.path(), "Nightly", settings);
    EXPECT_EQ(sessionSettingsText(pkg, "MLsourceVolumeName"), "Studio");
    EXPECT_FALSE(sessionSettingsText(pkg, "MLIgnoreMissingVolume"));  // not text
    // The same key that gives no text above is there as a boolean, so the refusal comes from the
    // value's type and not from a missing key.
    EXPECT_TRUE(settingsPackageValue(pkg, kSessionSettingsFileName, "MLIgnoreMissingVolume")->asBool());
    EXPECT_FALSE(settingsPackageValue(pkg, kSessionSettingsFileName, "Missing"));
    EXPECT_FALSE(settingsPackageValue(pkg, "No Such File", "MLsourceVolumeName"));
    // A missing package is a permitted argument and gives no value, like a missing file or key.
    EXPECT_FALSE(settingsPackageValue(std::nullopt, kSessionSettingsFileName, "MLsourceVolumeName"));
    // Other top levels and broken data give nothing.
    EXPECT_FALSE(propertyListValue("<plist><array><string>a</string></array></plist>", "a"));
    EXPECT_FALSE(propertyListValue("not a property list", "a"));
    EXPECT_FALSE(propertyListValue("<plist><dict/></plist>", "a"));
}

TEST(CommandLine, FourCharCodesAsText) {
    EXPECT_EQ(fourCharCodeString(fourCharCode("core")), "core");
    EXPECT_EQ(fourCharCodeString(fourCharCode("Err ")), "Err ");
    // Bytes above 127 are code points, never UTF-8 pieces.
    EXPECT_EQ(fourCharCodeString(0xA9E9FF41), "\u00A9\u00E9\u00FFA");
    // Built with a count because a literal of NUL characters would convert to an empty string.
    EXPECT_EQ(fourCharCodeString(0), std::string(4, '\0'));
}

TEST(Scripting, EnumerationsMatchRawValuesExactly) {
    // 0x45727220 spells "Err " with its closing blank, which is why "Erro" is refused further
    // down.
    EXPECT_EQ(mirrorlarkEStatus(0x45727220), MirrorlarkEStatus::error);
    EXPECT_EQ(mirrorlarkEStatus(fourCharCode("Busy")), MirrorlarkEStatus::busy);
    EXPECT_EQ(mirrorlarkEStatus(0x49646C65), MirrorlarkEStatus::idle);
    EXPECT_FALSE(mirrorlarkEStatus(fourCharCode("Erro")));
    EXPECT_FALSE(mirrorlarkEStatus(fourCharCode("busy")));
    EXPECT_EQ(static_cast<uint32_t>(MirrorlarkSaveOptions::no), 0x6E6F2020u);
    EXPECT_EQ(mirrorlarkSaveOptions(fourCharCode("ask ")), MirrorlarkSaveOptions::ask);
    // Adding 1 turns the last blank (0x20) into "!" (0x21), a neighbouring code that must not be
    // rounded to a known one.
    EXPECT_FALSE(mirrorlarkSaveOptions(fourCharCode("no  ") + 1));
    EXPECT_EQ(mirrorlarkEAlT(fourCharCode("warN")), MirrorlarkEAlT::warning);
    // Differs from the accepted code only in the case of the last letter.
    EXPECT_FALSE(mirrorlarkEAlT(fourCharCode("warn")));

    EXPECT_EQ(mirrorlarkScripting("disk volume"), MirrorlarkScripting::diskVolume);
    EXPECT_FALSE(mirrorlarkScripting("Disk Volume"));
    EXPECT_EQ(mirrorlarkScripting("settings document"), MirrorlarkScripting::settingsDocument);
    EXPECT_EQ(rawValue(MirrorlarkScripting::window), "window");
    EXPECT_EQ(growlScripting("GrowlNotification"), GrowlScripting::growlnotification);
    EXPECT_FALSE(growlScripting("growlnotification"));
}

// Ties the controller's member names to the interface description in the source tree, so renaming
// a member on one side alone fails here with that name.
TEST(Scripting, TheSharedInterfaceOffersEveryMemberTheControllerSends) {
    auto xml =
        mltest::readFile(fs::path(ML_SOURCE_DIR) / "resources/bundle/Resources/com.fennik.Mirrorlark.Application.xml");
    auto members = introspectedMembers(xml, "com.fennik.Mirrorlark.Application");
    for (Member m : {Member::status, Member::currentSettings, Member::runUsingSettings, Member::ejectSettingsVolume,
                     Member::quitSaving, Member::open})
        EXPECT_TRUE(members.count(std::string(memberName(m)))) << memberName(m);
    // A foreign interface name finds nothing, which shows that the members above were looked up
    // under their own interface.
    EXPECT_TRUE(introspectedMembers(xml, "com.example.Other").empty());
}
