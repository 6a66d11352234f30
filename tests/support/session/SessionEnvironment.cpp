// Every test of the session logic runs against the bundle of the build tree,
// with the headless implementations of the ports unless a test installs its own.
#include "app/session/headless/HeadlessDefaults.h"
#include "platform/Bundle.h"

#include <gtest/gtest.h>

namespace {
class BundleEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
        installHeadlessDefaults();
    }
};
[[maybe_unused]] ::testing::Environment* const gEnv = ::testing::AddGlobalTestEnvironment(new BundleEnvironment);
}  // namespace
