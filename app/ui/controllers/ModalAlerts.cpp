/*
 * Sets the alert's window and hands the request to the presenter, either at once or from a block
 * queued on the main thread.
 */
#include "app/ui/controllers/ModalAlerts.h"

#include "platform/Dispatch.h"

void runModalSheetWithWindow(AlertPresenter& presenter, AlertRequest request, const void* window,
                             std::function<void(long)> completion) {
    request.window = window;
    // The presenter keeps the sheet until it is answered; the handle is not needed.
    presenter.beginSheet(request, std::move(completion));
}

void presentModalWithCompletion(AlertPresenter& presenter, AlertRequest request, std::function<void(long)> completion) {
    // The block holds the presenter by reference, so it must outlive the queue's delay.
    platform::dispatch::Queue::main().async(
        [&presenter, request = std::move(request), completion = std::move(completion)]() mutable {
            runModalSheetWithWindow(presenter, std::move(request), nullptr, std::move(completion));
        });
}
