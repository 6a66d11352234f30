// "mlplatform config": the update settings the shell runtime reads, with
// their defaults (the bundle's public key, the maker's host) and as a
// platform configuration sets them.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Plist.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The run goes through env so that MIRRORLARK_PLATFORM is set for the child alone and the test's
// own environment stays as it is. A non-zero status is reported with the child's error text but
// does not end the test, and the output comes back with its line end.
std::string config(const std::string& key, const fs::path& file) {
    std::vector<std::string> argv{"/usr/bin/env", "MIRRORLARK_PLATFORM=" + file.string()};
    argv.insert(argv.end(), {std::string(ML_BUNDLE_DIR) + "/Contents/Platform/bin/mlplatform", "config", key});
    auto r = mltest::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(UpdateConfigTool, DefaultsAndConfiguredValues) {
    mltest::TempDir dir("mlconfig-tool");
    fs::path empty = dir.path() / "empty.plist";
    ASSERT_TRUE(
        platform::plist::writeFile(empty.string(), platform::plist::Value(platform::plist::Dict{})).has_value());
    const fs::path bundled = fs::path(ML_BUNDLE_DIR) / "Contents/Resources/UpdateSigningKey.pem";
    EXPECT_EQ(config("UpdatePublicKey", empty), bundled.string() + "\n");
    EXPECT_EQ(config("UpdateHost", empty), "updates.fennik.com\n");
    // A key without a value prints nothing, not even a line end, and still counts as success,
    // since config() expects status 0.
    EXPECT_EQ(config("UpdateCAFile", empty), "");
    // The bundled key is a public key and nothing more.
    auto r = mltest::run({"openssl", "pkey", "-pubin", "-in", bundled.string(), "-noout"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The openssl check reads one public key and would not by itself show a private block
    // elsewhere in the same file, so the text is searched too.
    EXPECT_EQ(mltest::readFile(bundled).find("PRIVATE"), std::string::npos);

    platform::plist::Value v(platform::plist::Dict{});
    v.set("UpdatePublicKey", "/etc/mirrorlark/release.pem");
    v.set("UpdateHost", "mirror.example.org");
    v.set("UpdateCAFile", "/etc/mirrorlark/ca.pem");
    fs::path set = dir.path() / "set.plist";
    ASSERT_TRUE(platform::plist::writeFile(set.string(), v).has_value());
    EXPECT_EQ(config("UpdatePublicKey", set), "/etc/mirrorlark/release.pem\n");
    EXPECT_EQ(config("UpdateHost", set), "mirror.example.org\n");
    EXPECT_EQ(config("UpdateCAFile", set), "/etc/mirrorlark/ca.pem\n");

    // This run bypasses config(), which expects status 0: a key the tool does not offer must end
    // with 64 and be named on standard error.
    auto bad =
        mltest::run({std::string(ML_BUNDLE_DIR) + "/Contents/Platform/bin/mlplatform", "config", "SnapshotSocket"});
    EXPECT_EQ(bad.status, 64);
    EXPECT_NE(bad.err.find("unknown key SnapshotSocket"), std::string::npos);
}

}  // namespace
