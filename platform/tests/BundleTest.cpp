/*
 * Checks how a bundle is found from the path of an executable and how its Info.plist, resources
 * and helper programs are looked up. Most tests build a small bundle in a temporary folder, while
 * one examines the bundle produced by the build. Finding the bundle of the running program needs a
 * process that really runs from inside one, so the last test copies this test program into a
 * bundle and starts the copy with a filter that selects the child test. The expected answers reach
 * that child through environment variables.
 */
#include "platform/Bundle.h"

#include "platform/tests/EnvGuard.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// A bundle of our own in a temporary folder.
fs::path makeBundle(const fs::path& at, const std::string& identifier) {
    // Only the folders, Info.plist and a few resources are made. Programs are left out, so a test
    // that needs one must add it. "Other" exists to have a folder under Contents that is not a
    // place for executables.
    fs::path app = at / "Mirrorlark.app";
    for (const char* d : {"MacOS", "Helpers", "XPCServices", "Platform/bin", "Resources/Transcripts", "Other"})
        fs::create_directories(app / "Contents" / d);
    plist::writeFile(app / "Contents/Info.plist", plist::Dict{{"CFBundleIdentifier", identifier},
                                                              {"CFBundleExecutable", "Mirrorlark"},
                                                              {"CFBundleShortVersionString", "9.8.7"},
                                                              {"CFBundleVersion", "987"}});
    mltest::writeFile(app / "Contents/Resources/Transcripts/A.plist", "x");
    mltest::writeFile(app / "Contents/Resources/Transcripts/B.plist", "x");
    // A file of another type among the plists, to be left out when resources are listed by type.
    mltest::writeFile(app / "Contents/Resources/Transcripts/notes.txt", "x");
    return app;
}

}  // namespace

TEST(Bundle, FindsTheBundleAroundAnExecutable) {
    mltest::TempDir dir("bundle-find");
    fs::path app = makeBundle(dir.path(), "com.example.test");
    struct Case {
        fs::path exe;
        bool inBundle;
    };
    // None of these files under the temporary folder exist; the answer comes from the place of the
    // path and the bundle around it. "MacOS/tool" has the right folder name but no Contents above
    // it, so it belongs to no bundle.
    const std::vector<Case> cases = {
        {app / "Contents/MacOS/Mirrorlark", true},
        {app / "Contents/Helpers/MLDiag", true},
        {app / "Contents/XPCServices/Warden", true},
        {app / "Contents/Platform/bin/diskutil", true},
        {app / "Contents/Other/tool", false},
        {app / "Contents/Resources/tool", false},
        {dir / "MacOS/tool", false},
        {"/usr/bin/env", false},
    };
    for (const auto& c : cases) {
        auto found = Bundle::bundlePathForExecutable(c.exe);
        EXPECT_EQ(found.has_value(), c.inBundle) << c.exe;
        if (found) {
            EXPECT_EQ(*found, app) << c.exe;
        }
    }
    // Without Info.plist there is no bundle.
    fs::remove(app / "Contents/Info.plist");
    // The same path was accepted in the table above, so the missing Info.plist alone makes the
    // difference.
    EXPECT_FALSE(Bundle::bundlePathForExecutable(app / "Contents/MacOS/Mirrorlark"));
}

TEST(Bundle, ResourcesExecutablesAndInfo) {
    mltest::TempDir dir("bundle-res");
    fs::path app = makeBundle(dir.path(), "com.example.test");
    mltest::writeFile(app / "Contents/Helpers/MLDiag", "#!/bin/sh\n");
    fs::permissions(app / "Contents/Helpers/MLDiag", fs::perms(0755));
    // Lies in a folder for executables but has no execute permission, so the lookup by name below
    // must pass over it.
    mltest::writeFile(app / "Contents/MacOS/NotExecutable", "");
    fs::permissions(app / "Contents/MacOS/NotExecutable", fs::perms(0644));

    Bundle b(app);
    ASSERT_TRUE(b.isValid());
    EXPECT_EQ(b.bundleIdentifier(), "com.example.test");
    EXPECT_EQ(b.shortVersionString(), "9.8.7");
    EXPECT_EQ(b.bundleVersion(), "987");
    // The name comes from CFBundleExecutable; the file itself was never created.
    EXPECT_EQ(b.executablePath(), app / "Contents/MacOS/Mirrorlark");
    EXPECT_EQ(b.pathForResource("Transcripts"), app / "Contents/Resources/Transcripts");
    EXPECT_EQ(b.pathForResource("A", "plist", "Transcripts"), app / "Contents/Resources/Transcripts/A.plist");
    EXPECT_FALSE(b.pathForResource("C", "plist", "Transcripts"));
    // Contents/Info.plist does exist, so this lookup and the next fail because they leave
    // Resources and not because nothing is there.
    EXPECT_FALSE(b.pathForResource("Info", "plist", ".."));  // nothing outside Resources
    EXPECT_FALSE(b.pathForResource("../Info.plist"));
    EXPECT_EQ(b.pathsForResourcesOfType("plist", "Transcripts"),
              (std::vector<fs::path>{app / "Contents/Resources/Transcripts/A.plist",
                                     app / "Contents/Resources/Transcripts/B.plist"}));
    EXPECT_EQ(b.pathForAuxiliaryExecutable("MLDiag"), app / "Contents/Helpers/MLDiag");
    EXPECT_FALSE(b.pathForAuxiliaryExecutable("NotExecutable"));
    // The path leads to the very MLDiag found two lines above; a name with folders in it must be
    // refused all the same.
    EXPECT_FALSE(b.pathForAuxiliaryExecutable("../Helpers/MLDiag"));
    EXPECT_FALSE(b.isInstalled());
    // Nothing exists at this path, so being installed is judged by where the bundle lies, here
    // under lib/mirrorlark, and not by its content.
    EXPECT_TRUE(Bundle(dir / "lib/mirrorlark/Mirrorlark.app").isInstalled());
    EXPECT_FALSE(Bundle(dir / "nothing.app").isValid());
}

TEST(Bundle, TheBuiltBundle) {
    // The path must be set before main() is asked for the bundle. It holds for this process only;
    // a child started by another test looks for its own bundle.
    Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
    const Bundle& b = Bundle::main();
    ASSERT_TRUE(b.isValid());
    EXPECT_EQ(b.bundlePath(), fs::path(ML_BUNDLE_DIR));
    EXPECT_EQ(b.bundleIdentifier(), "com.fennik.Mirrorlark");
    EXPECT_EQ(b.versionDictionary()["ProjectName"].asString(), "Mirrorlark");
    EXPECT_EQ(b.versionDictionary()["CFBundleShortVersionString"].asString(), b.shortVersionString());
    EXPECT_TRUE(b.versionDictionary()["SourceVersion"].isString());
    EXPECT_EQ(b.pathForAuxiliaryExecutable("mlplatform"), b.platformToolsPath() / "mlplatform");
}

// Run inside a copied bundle by the test below: reports what the program
// finds from its own /proc/self/exe.
TEST(BundleChild, ReportsItsBundle) {
    // In an ordinary run of all tests the variable is not set, and the test skips itself.
    const char* expected = std::getenv("ML_TEST_EXPECTED_BUNDLE");
    if (!expected) GTEST_SKIP() << "runs only as the child of Bundle.FoundFromTheRunningProgram";
    EXPECT_EQ(Bundle::main().bundlePath(), fs::path(expected));
    EXPECT_EQ(Bundle::programBundleIdentifier(), std::getenv("ML_TEST_EXPECTED_IDENTIFIER"));
}

TEST(Bundle, FoundFromTheRunningProgram) {
    mltest::TempDir dir("bundle-exe");
    fs::path app = makeBundle(dir.path(), "com.example.running");
    fs::path self = Bundle::runningExecutable();
    ASSERT_FALSE(self.empty());
    // Outside any bundle, the main bundle is not valid.
    EXPECT_FALSE(Bundle::bundlePathForExecutable(self));
    EXPECT_EQ(Bundle::programBundleIdentifier(), "");
    struct Case {
        const char* place;
        const char* identifier;  // the program's own identifier: only in Contents/MacOS
    };
    // Both copies must find the bundle, but only the one in MacOS may report the bundle's
    // identifier as its own. The one in Helpers must report an empty string.
    for (const Case& c : {Case{"MacOS", "com.example.running"}, Case{"Helpers", ""}}) {
        fs::path exe = app / "Contents" / c.place / "probe";
        // A real copy is needed: /proc/self/exe resolves symbolic links, so a linked program would
        // find itself outside the bundle.
        fs::copy_file(self, exe);
        fs::permissions(exe, fs::perms(0755));
        mltest::EnvGuard env{{"ML_TEST_EXPECTED_BUNDLE", app.string()}, {"ML_TEST_EXPECTED_IDENTIFIER", c.identifier}};
        auto r = mltest::run({exe.string(), "--gtest_filter=BundleChild.ReportsItsBundle"});
        EXPECT_EQ(r.status, 0) << c.place << "\n" << r.out << r.err;
        // A skipped test also exits with 0. The summary then counts no passed test, so this line
        // proves that the child really made its checks.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        fs::remove(exe);
    }
}
