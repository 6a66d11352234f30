#include "app/session/headless/HeadlessAlertPresenter.h"

#include "foundation/Log.h"

namespace {

const Log& log() {
    static const Log l = LogFactory::vc("AlertPresenter");
    return l;
}

class HeadlessSheet : public AlertSheet {
public:
    void end(long) override { visible_ = false; }
    bool isVisible() const override { return visible_; }
    bool visible_ = true;
};

}  // namespace

std::shared_ptr<AlertSheet> HeadlessAlertPresenter::beginSheet(const AlertRequest& r,
                                                               std::function<void(long)> completion) {
    log().info("Alert without a display: " + r.messageText);
    auto s = std::make_shared<HeadlessSheet>();
    if (!r.buttons.empty()) {
        s->visible_ = false;
        if (completion) completion(kAlertFirstButtonReturn);
    }
    return s;
}
