#pragma once
// The copy-script editor's description tab: the check box that lists the
// script in the copy-script menu ("Composite") or keeps it for inclusion
// ("Include"), and the free text of its description.
#include "app/session/settings/PLXeditorDocument.h"

#include <functional>
#include <string>

class PLXeditorDescriptionTabController {
public:
    explicit PLXeditorDescriptionTabController(PLXeditorDocument::Ptr document)
        : _directiveSetDocument(std::move(document)) {}

    // What the tab shows of the document now.
    bool directiveSetClassIsComposite() const;
    std::string directiveSetDescription() const;
    // The check box's action: on "Composite", off "Include".
    void setDirectiveSetClass(bool on);
    // Every change of the text field's text.
    void controlTextDidChange(const std::string& text);

    // The document changed through this tab.
    std::function<void()> changed;

private:
    PLXeditorDocument::Ptr _directiveSetDocument;
};
