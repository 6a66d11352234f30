#include "app/ui/controllers/WindowCopyRun.h"

#include "app/ui/controllers/MainController.h"

WindowCopyRun::WindowCopyRun(MainController& controller) : CopyRun(controller), controller_(controller) {}
