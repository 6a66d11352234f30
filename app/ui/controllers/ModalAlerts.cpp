#include "app/ui/controllers/ModalAlerts.h"

#include "app/ui/controllers/MainQueuePump.h"
#include "platform/Dispatch.h"

long runModalSheetWithWindow(AlertPresenter& presenter, AlertRequest request, const void* window) {
    request.window = window;
    auto session = presenter.beginModalSheet(request);
    for (;;) {
        if (auto response = session->runOnce()) {
            session->end();
            return *response;
        }
        runEventLoopFor(std::chrono::milliseconds(20));
    }
}

void presentModalWithCompletion(AlertPresenter& presenter, AlertRequest request, std::function<void(long)> completion) {
    platform::dispatch::Queue::main().async(
        [&presenter, request = std::move(request), completion = std::move(completion)] {
            long response = runModalSheetWithWindow(presenter, request, nullptr);
            if (completion) completion(response);
        });
}
