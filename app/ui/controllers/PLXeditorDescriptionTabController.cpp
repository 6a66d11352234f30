/*
 * Passes the tab's check box and text field straight through to the document and keeps no copy, so
 * each getter reads its present state; both setters call changed last, when one is set.
 */
#include "app/ui/controllers/PLXeditorDescriptionTabController.h"

bool PLXeditorDescriptionTabController::directiveSetClassIsComposite() const {
    return _directiveSetDocument->getClass() == "Composite";
}

std::string PLXeditorDescriptionTabController::directiveSetDescription() const {
    return _directiveSetDocument->getDescription();
}

void PLXeditorDescriptionTabController::setDirectiveSetClass(bool on) {
    _directiveSetDocument->setClass(on ? "Composite" : "Include");
    if (changed) changed();
}

void PLXeditorDescriptionTabController::controlTextDidChange(const std::string& text) {
    _directiveSetDocument->setDescription(text);
    if (changed) changed();
}
