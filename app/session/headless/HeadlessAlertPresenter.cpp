#include "app/session/ports/AlertPresenter.h"

#include "foundation/Log.h"

#include <atomic>

namespace {

const Log& log()
{
    static const Log l = LogFactory::vc("AlertPresenter");
    return l;
}

class HeadlessSheet : public AlertSheet {
public:
    void end(long) override { visible_ = false; }
    bool isVisible() const override { return visible_; }
    bool visible_ = true;
};

class HeadlessPresenter : public AlertPresenter {
public:
    std::shared_ptr<AlertSheet> beginSheet(const AlertRequest& r, std::function<void(long)> completion) override
    {
        log().info("Alert without a display: " + r.messageText);
        auto s = std::make_shared<HeadlessSheet>();
        if (!r.buttons.empty()) {
            s->visible_ = false;
            if (completion) completion(kAlertFirstButtonReturn);
        }
        return s;
    }
};

std::atomic<AlertPresenter*> gPresenter{nullptr};

}  // namespace

AlertPresenter& AlertPresenter::shared()
{
    static HeadlessPresenter headless;
    AlertPresenter* p = gPresenter.load();
    return p ? *p : headless;
}

void AlertPresenter::setShared(AlertPresenter* presenter) { gPresenter.store(presenter); }
