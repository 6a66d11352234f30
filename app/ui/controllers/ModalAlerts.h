#pragma once
// The two ways of running an alert modally, on whichever AlertPresenter the
// application installed (the Qt one; tests script theirs). Neither waits:
// the response comes to the completion once the alert has ended.
//   runModalSheetWithWindow     shows the alert as a sheet of the window now
//                               (on the main thread);
//   presentModalWithCompletion  from any thread: later, on the main thread,
//                               shows the alert on the main window.
// Responses: 1000, 1001, 1002 for the first, second and third button.
#include "app/session/ports/AlertPresenter.h"

#include <functional>

void runModalSheetWithWindow(AlertPresenter& presenter, AlertRequest request, const void* window,
                             std::function<void(long)> completion);
void presentModalWithCompletion(AlertPresenter& presenter, AlertRequest request, std::function<void(long)> completion);
