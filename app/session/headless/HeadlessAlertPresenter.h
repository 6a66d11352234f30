#pragma once
// The alert presenter of a program without a display: it logs every alert and
// answers one that has buttons with its first button at once; a sheet without
// buttons stays up until its owner ends it.
#include "app/session/ports/AlertPresenter.h"

class HeadlessAlertPresenter : public AlertPresenter {
public:
    std::shared_ptr<AlertSheet> beginSheet(const AlertRequest& request, std::function<void(long)> completion) override;
};
