#pragma once
// The column browser on screen: one list per column of the controller's
// BrowserColumns, side by side in a scroll area, each a quarter of its width
// at least, so that four columns show at once and deeper ones scroll in.
#include "app/ui/controllers/BrowserColumns.h"

#include <QScrollArea>

#include <functional>
#include <vector>

class QHBoxLayout;
class QListWidget;

class BrowserColumnsWidget : public QScrollArea {
public:
    BrowserColumnsWidget(const BrowserColumns& browser, QWidget* parent);

    // Shows the controller's columns and selection again; a column whose
    // folder did not change keeps its list (and its scroll position).
    void reload();
    std::function<void(size_t column, size_t row)> clicked, doubleClicked;

    QListWidget* columnList(size_t column) const { return column < lists_.size() ? lists_[column] : nullptr; }
    size_t shownColumns() const { return lists_.size(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int columnWidth() const;
    // Wide enough for its columns, and never narrower than four of them.
    void resizeStrip();
    QListWidget* makeList(size_t column);

    const BrowserColumns& browser_;
    QWidget* strip_ = nullptr;
    QHBoxLayout* layout_ = nullptr;
    std::vector<QListWidget*> lists_;
    std::vector<const FileSystemNode*> shownParents_;
    bool filling_ = false;
};
