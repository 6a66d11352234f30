#pragma once
// The copy-script editor's includes tab: the scripts whose directives come
// first, by file name when they lie in a search folder (the standard scripts,
// then the user's "Copy Scripts"), else by path. An entry opens in an editor
// of its own; rows move by drag and drop. The table edits the document's own
// "Include Directives" array.
#include "app/session/settings/PLXeditorDocument.h"
#include "app/ui/controllers/EditorTableTab.h"
#include "app/ui/controllers/MainWindowView.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class PLXeditorIncludesTabController : public EditorTableTab {
public:
    // Shows an open panel as a sheet; the completion gets the chosen paths,
    // none when it was cancelled.
    using OpenPanel = std::function<void(const FilePanelRequest& request,
                                         std::function<void(std::optional<std::vector<std::string>>)> completion)>;

    PLXeditorIncludesTabController(PLXeditorDocument::Ptr document, OpenPanel openPanel,
                                   std::function<const void*()> window);

    // Takes the search folders and loads the table.
    void awakeFromNib();

    std::string entry(size_t row) const;
    void tableSingleClick(std::optional<size_t> row);
    // Opens the entry in an editor window; an alert when it cannot be found or opened.
    void tableDoubleClick(size_t row);
    platform::plist::Array includedList() const;
    const std::vector<std::string>& searchPaths() const { return _searchPaths; }

    void addSet();
    // The panel's end: the chosen files are added; nothing when it was cancelled.
    void addChosenSets(const std::optional<std::vector<std::string>>& chosen);
    void removeSet();
    void setUIstate() override;
    bool addSetEnabled() const { return true; }
    bool removeSetEnabled() const { return removeEnabled_; }

private:
    platform::plist::Array& rows() const override { return includes(); }
    platform::plist::Array& includes() const { return _directiveSetDocument->getIncludes(); }

    OpenPanel openPanel_;
    std::function<const void*()> window_;
    std::vector<std::string> _searchPaths;
    bool removeEnabled_ = false;
    // A panel that ends after the tab has gone does nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
