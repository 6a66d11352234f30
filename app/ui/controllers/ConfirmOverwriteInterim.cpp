// Until Copy Now's question is here: a run that would overwrite its target
// is confirmed without asking.
#include "app/ui/controllers/MainController.h"

void MainController::_confirmOverwrite(std::function<void(bool confirmed)> then) { then(true); }
