/*
 * Mirrors the state of the controller: each call of its changed hook runs refresh(), which
 * rewrites the headline and the notes, refits the notes field and reports the new height through
 * heightChanged. The buttons only pass clicks on to the controller's notNow and upgrade hooks,
 * which may be unset.
 */
#include "app/ui/widgets/UpgradeView.h"

#include "app/ui/controllers/MLInfoUpgradeController.h"
#include "app/ui/widgets/RichText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// The notes take the height they need, within these bounds (longer ones scroll).
constexpr int kNotesMinimum = 48, kNotesMaximum = 240;
}  // namespace

UpgradeView::UpgradeView(MLInfoUpgradeController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("upgrade");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 8);
    headline_ = new QLabel(this);
    QFont bold = headline_->font();
    bold.setBold(true);
    headline_->setFont(bold);
    headline_->setWordWrap(true);
    column->addWidget(headline_);
    notes_ = new QTextEdit(this);
    notes_->setReadOnly(true);
    notes_->setObjectName("Release Notes");
    notes_->document()->setDocumentMargin(6);
    column->addWidget(notes_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    notNow_ = new QPushButton("Not Now", this);
    upgrade_ = new QPushButton("Upgrade", this);
    for (auto* b : {notNow_, upgrade_}) {
        b->setMinimumWidth(110);
        buttons->addWidget(b);
    }
    column->addLayout(buttons);

    connect(notNow_, &QPushButton::clicked, this, [this] {
        if (controller_.notNow) controller_.notNow();
    });
    connect(upgrade_, &QPushButton::clicked, this, [this] {
        if (controller_.upgrade) controller_.upgrade();
    });
    // The assignment replaces an earlier handler, so of several views on one controller only the
    // newest follows its changes.
    controller_.changed = [this] { refresh(); };
    // heightChanged cannot be set yet during this first fill; the owner has to ask wantedHeight()
    // for the starting height.
    refresh();
}

int UpgradeView::wantedHeight() const { return layout()->sizeHint().height(); }

void UpgradeView::refresh() {
    headline_->setText(QString::fromStdString(controller_.headline()));
    notes_->clear();
    // Notes already at hand win over the loading state, and the failure text appears only when
    // there are neither notes nor a load under way.
    if (const auto& info = controller_.releaseInfo()) {
        insertAttributedString(*notes_, *info);
    } else if (controller_.isLoadingReleaseInfo()) {
        notes_->setPlainText("Loading the release notes of the new version...");
    } else {
        notes_->setPlainText("The release notes of the new version could not be loaded.");
    }
    // The field's height follows the notes at the field's width.
    notes_->document()->setTextWidth(std::max(200, notes_->viewport()->width()));
    // The height is that of the text wrapped at no less than 200 pixels, which covers a field not
    // laid out yet. The frame counts twice, for top and bottom.
    const int needed = int(notes_->document()->size().height()) + 2 * notes_->frameWidth();
    // A needed height of 30 becomes 48, 102 stays, and 900 becomes 240 with scrolling.
    notes_->setFixedHeight(std::clamp(needed, kNotesMinimum, kNotesMaximum));
    // Reported after every refresh, even when the height is the same as before.
    if (heightChanged) heightChanged(wantedHeight());
}
