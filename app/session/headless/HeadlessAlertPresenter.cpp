#include "app/session/headless/HeadlessAlertPresenter.h"

#include "foundation/Log.h"

#include <functional>
#include <utility>

namespace {

const Log& log() {
    static const Log l = LogFactory::vc("AlertPresenter");
    return l;
}

// A sheet no one sees. One with buttons is answered at once; one without
// stays up until its owner ends it, and the completion gets that code, once.
class HeadlessSheet : public AlertSheet {
public:
    explicit HeadlessSheet(std::function<void(long)> completion) : completion_(std::move(completion)) {}
    void end(long response) override {
        if (!visible_) return;
        visible_ = false;
        if (auto completion = std::exchange(completion_, nullptr)) completion(response);
    }
    bool isVisible() const override { return visible_; }

private:
    std::function<void(long)> completion_;
    bool visible_ = true;
};

}  // namespace

std::shared_ptr<AlertSheet> HeadlessAlertPresenter::beginSheet(const AlertRequest& r,
                                                               std::function<void(long)> completion) {
    log().info("Alert without a display: " + r.messageText);
    auto s = std::make_shared<HeadlessSheet>(std::move(completion));
    if (!r.buttons.empty()) s->end(kAlertFirstButtonReturn);
    return s;
}
