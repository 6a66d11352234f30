#pragma once
// The two ways of running an alert modally, on whichever AlertPresenter the
// application installed (the Qt one; tests script theirs):
//   runModalSheetWithWindow     shows the alert as a sheet of the window and
//                               returns only when it has ended, with its response;
//   presentModalWithCompletion  from any thread: later, on the main thread, runs
//                               the alert modally and hands its response on.
// Responses: 1000, 1001, 1002 for the first, second and third button.
#include "app/session/ports/AlertPresenter.h"

#include <functional>

long runModalSheetWithWindow(AlertPresenter& presenter, AlertRequest request, const void* window);
void presentModalWithCompletion(AlertPresenter& presenter, AlertRequest request, std::function<void(long)> completion);
