/*
 * Shows the scheduled copies as a table and passes commands on them to the controller, whose
 * selection is the one that counts. A user's selection goes to the controller first; the buttons,
 * the menu and their commands then read it back from there. showRows rebuilds the table from the
 * rows it is handed, with a flag raised so that the selection changes it causes are not reported.
 * Button titles also serve as keys for lookup, enabling and validation, so a changed title must be
 * changed in all these places.
 */
#include "app/ui/widgets/ScheduledJobsWindow.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {
// The order must match the header labels and the texts array in showRows, since both are filled by
// position; ColumnCount stays last to give the number.
enum Column { Name, Schedule, NextRun, LastRun, Status, ColumnCount };
}

ScheduledJobsWindow::ScheduledJobsWindow(MLScheduledJobsWindowController& controller, QWidget* parent)
    : AutosavedWindow(parent), controller_(controller) {
    setObjectName("MLScheduledJobs");
    setWindowTitle("Scheduled Copies");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 12);
    column->setSpacing(8);

    table_ = new QTableWidget(0, ColumnCount, this);
    table_->setHorizontalHeaderLabels({"Name", "Schedule", "Next Run", "Last Run", "Status"});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    auto* header = table_->horizontalHeader();
    header->setSectionResizeMode(Name, QHeaderView::Interactive);
    header->setSectionResizeMode(Schedule, QHeaderView::Stretch);
    header->setSectionResizeMode(NextRun, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(LastRun, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(Status, QHeaderView::Fixed);
    table_->setColumnWidth(Name, 340);
    table_->setColumnWidth(Status, 52);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    column->addWidget(table_, 1);

    summary_ = new QLabel(this);
    summary_->setWordWrap(true);
    summary_->setMinimumHeight(40);
    summary_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    summary_->setTextFormat(Qt::PlainText);
    column->addWidget(summary_);

    auto* row = new QHBoxLayout;
    // The action is copied into the connection because the parameter ends with this call. The
    // button is also kept in buttons_, where updateButtons and button find it.
    auto add = [&](const char* title, std::function<void()> act) {
        auto* b = new QPushButton(title, this);
        connect(b, &QPushButton::clicked, this, [act] { act(); });
        buttons_.push_back(b);
        row->addWidget(b);
        return b;
    };
    add("?", [this] { controller_.showHelp(); })->setFixedWidth(32);
    row->addStretch(1);
    add("Show Log", [this] { controller_.showLogFiles(controller_.selectedJobs()); });
    add("Run Now", [this] { controller_.runAutomaticCopiesNow(controller_.selectedJobs()); });
    add("Delete", [this] { controller_.removeAutomaticCopies(controller_.selectedJobs()); });
    add("Edit...", [this] { controller_.editAutomaticCopySchedule(MLScheduledJobsWindowController::Sender::Window); });
    column->addLayout(row);

    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] {
        if (filling_) return;
        std::vector<std::size_t> rows;
        for (const auto& r : table_->selectionModel()->selectedRows()) rows.push_back(std::size_t(r.row()));
        // The controller must have the new selection first, because updateButtons asks it and not
        // the table.
        controller_.setSelectionIndexes(rows);
        updateButtons();
    });
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int, int) {
        controller_.editAutomaticCopySchedule(MLScheduledJobsWindowController::Sender::Window);
    });
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        auto item = [&](const char* title, std::function<void()> act) {
            auto* a = menu.addAction(title);
            // With nothing selected the item is off without asking the controller; otherwise the
            // title is the name it validates.
            a->setEnabled(!controller_.selectedJobs().empty() && controller_.validateMenuItem(title));
            connect(a, &QAction::triggered, this, [act] { act(); });
        };
        item("Edit...",
             [this] { controller_.editAutomaticCopySchedule(MLScheduledJobsWindowController::Sender::Window); });
        item("Run Now", [this] { controller_.runAutomaticCopiesNow(controller_.selectedJobs()); });
        item("Show Log", [this] { controller_.showLogFiles(controller_.selectedJobs()); });
        menu.addSeparator();
        item("Delete", [this] { controller_.removeAutomaticCopies(controller_.selectedJobs()); });
        // The position is in viewport coordinates, hence the viewport's mapping. exec blocks until
        // the menu closes, so the menu can live on the stack.
        menu.exec(table_->viewport()->mapToGlobal(at));
    });
    resize(1080, 360);
    updateButtons();
}

QPushButton* ScheduledJobsWindow::button(const QString& title) const {
    for (auto* b : buttons_)
        if (b->text() == title) return b;
    return nullptr;
}

void ScheduledJobsWindow::updateButtons() {
    const auto selected = controller_.selectedJobs();
    for (auto* b : buttons_) {
        if (b->text() == "?") continue;
        bool on = !selected.empty();
        // Editing takes exactly one copy: with 2 selected this button is off, while Run Now and
        // Delete stay on.
        if (b->text() == "Edit...") on = selected.size() == 1;
        if (b->text() == "Show Log") on = on && controller_.validateMenuItem("Show Log");
        b->setEnabled(on);
    }
}

void ScheduledJobsWindow::showRows(const std::vector<ScheduledJobRow>& rows,
                                   const std::vector<std::size_t>& selection) {
    // Shrinking the table and selecting rows change the selection; without the flag those changes
    // would reach the controller as the user's own.
    filling_ = true;
    table_->clearContents();
    table_->setRowCount(int(rows.size()));
    for (int r = 0; r < int(rows.size()); ++r) {
        const auto& row = rows[std::size_t(r)];
        const QString texts[] = {QString::fromStdString(row.name), QString::fromStdString(row.summary),
                                 QString::fromStdString(row.nextRun.empty() ? "—" : row.nextRun),
                                 QString::fromStdString(row.lastRun.empty() ? "Never" : row.lastRun), QString()};
        for (int c = 0; c < ColumnCount; ++c) {
            auto* item = new QTableWidgetItem(texts[c]);
            item->setToolTip(texts[c]);
            // A copy whose last run failed reads in red.
            if (!row.exitStatusIsNormal) item->setForeground(QColor(Qt::red));
            table_->setItem(r, c, item);
        }
        if (row.status.animating || row.status.displayedWhenStopped) {
            auto* spinner = new QProgressBar;
            // A range of 0 to 0 makes Qt show a busy bar; 0 to 1 gives one that stands still.
            spinner->setRange(0, row.status.animating ? 0 : 1);
            spinner->setTextVisible(false);
            spinner->setFixedSize(row.status.width * 2, row.status.height);
            // A cell widget is stretched to fill its cell, so the holder takes that size and keeps
            // the fixed-size bar centred. The table owns the holder, and the holder owns the bar.
            auto* holder = new QWidget;
            auto* l = new QHBoxLayout(holder);
            l->setContentsMargins(0, 0, 0, 0);
            l->addWidget(spinner, 0, Qt::AlignCenter);
            table_->setCellWidget(r, Status, holder);
        }
    }
    table_->clearSelection();
    for (auto i : selection) table_->selectRow(int(i));
    filling_ = false;
    // This reads the controller's selection, not the rows just selected, so the controller has to
    // hold the matching selection before showRows is called.
    updateButtons();
}

void ScheduledJobsWindow::setSummary(const std::string& text, bool placeholder) {
    summary_->setText(QString::fromStdString(text));
    // Disabling the label greys its text, which sets a placeholder apart from a real summary.
    summary_->setEnabled(!placeholder);
}
