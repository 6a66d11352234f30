// Deleting a scheduled copy removes only a package inside "Scheduled Copies".
#include "app/session/unattended/ScheduledCopyPackages.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {
namespace fs = std::filesystem;

// The layout holds one real package, a plain folder, a file that merely has the package extension,
// and a link to a package outside.
TEST(ScheduledCopyPackages, OnlyPackagesInsideTheFolderAreDeleted) {
    mltest::TempDir dir("mlsession-delete");
    fs::path sc = dir / "Scheduled Copies";
    fs::path other = dir / "Saved Settings";
    for (const auto& p : {sc / "Nightly.mlsp/Logs", other / "Keep.mlsp", sc / "notes"}) fs::create_directories(p);
    mltest::writeFile(sc / "Nightly.mlsp/Session Settings.mlss", "x");
    mltest::writeFile(sc / "plain.mlsp", "a file, not a package");
    fs::create_directory_symlink(other / "Keep.mlsp", sc / "Link.mlsp");

    // The refusals cover paths outside the folder, directly or through "..", a link, a wrong
    // extension, a file, the folder itself, the root, an empty path and a missing package.
    for (const std::string& refused :
         {(other / "Keep.mlsp").string(), (sc / "../Saved Settings/Keep.mlsp").string(), (sc / "Link.mlsp").string(),
          (sc / "notes").string(), (sc / "plain.mlsp").string(), sc.string(), std::string("/"), std::string(""),
          (sc / "Missing.mlsp").string()}) {
        EXPECT_FALSE(ScheduledCopyPackages::removeScheduledCopyPackage(refused, sc.string())) << refused;
    }
    // Refusing must also leave the disk alone, including the link and what it points to.
    EXPECT_TRUE(fs::exists(other / "Keep.mlsp"));
    EXPECT_TRUE(fs::is_symlink(sc / "Link.mlsp"));
    EXPECT_TRUE(fs::exists(sc / "plain.mlsp"));

    // A trailing slash is accepted, and the package goes with its contents.
    EXPECT_TRUE(ScheduledCopyPackages::removeScheduledCopyPackage((sc / "Nightly.mlsp/").string(), sc.string()));
    EXPECT_FALSE(fs::exists(sc / "Nightly.mlsp"));
}

}  // namespace
