#include "app/ui/widgets/QtAlertPresenter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>

#include <optional>

namespace {

// One message box and the one answer it gives.
class Box : public AlertSheet, public std::enable_shared_from_this<Box> {
public:
    Box(QWidget* parent, const AlertRequest& r, std::function<void(long)> completion)
        : completion_(std::move(completion)) {
        box_ = new QMessageBox(parent);
        box_->setAttribute(Qt::WA_DeleteOnClose);
        switch (r.style) {
            case AlertStyle::Warning:
                box_->setIcon(QMessageBox::Warning);
                break;
            case AlertStyle::Informational:
                box_->setIcon(QMessageBox::Information);
                break;
            case AlertStyle::Critical:
                box_->setIcon(QMessageBox::Critical);
                break;
        }
        // Texts are shown as they are: a volume name is never markup.
        box_->setTextFormat(Qt::PlainText);
        box_->setText(QString::fromStdString(r.messageText));
        box_->setInformativeText(QString::fromStdString(r.informativeText));
        for (size_t i = 0; i < r.buttons.size(); ++i) {
            auto* b = box_->addButton(QString::fromStdString(r.buttons[i]), QMessageBox::ActionRole);
            if (i == 0) box_->setDefaultButton(b);
            if (i < r.keyEquivalents.size() && !r.keyEquivalents[i].empty()) {
                auto* key = new QShortcut(
                    QKeySequence(QStringLiteral("Ctrl+") + QString::fromStdString(r.keyEquivalents[i])), box_);
                QObject::connect(key, &QShortcut::activated, box_,
                                 [this, i] { answer(kAlertFirstButtonReturn + long(i)); });
            }
            QObject::connect(b, &QAbstractButton::clicked, box_,
                             [this, i] { answer(kAlertFirstButtonReturn + long(i)); });
        }
        if (r.buttons.empty()) {
            // A "please wait" sheet: only its owner ends it. The message box
            // would add an OK button of its own; this one is there to be
            // neither seen nor pressed (Escape presses nothing either).
            auto* hidden = box_->addButton(QMessageBox::Ok);
            hidden->setEnabled(false);
            hidden->hide();
        }
        // open() makes a dialog window-modal whatever was set before; an
        // alert of no window blocks the whole application instead.
        if (parent) {
            box_->open();
        } else {
            box_->setWindowModality(Qt::ApplicationModal);
            box_->show();
        }
    }
    // A sheet stays up until it is answered, whoever keeps the handle.
    void keepUntilAnswered() { self_ = shared_from_this(); }

    // AlertSheet
    void end(long response) override { answer(response); }
    bool isVisible() const override { return !response_ && box_ && box_->isVisible(); }

    void answer(long response) {
        if (response_) return;
        response_ = response;
        auto keep = std::move(self_);
        if (box_) box_->close();
        if (completion_) completion_(response);
    }

private:
    QPointer<QMessageBox> box_;
    std::function<void(long)> completion_;
    std::optional<long> response_;
    std::shared_ptr<Box> self_;
};

}  // namespace

QWidget* QtAlertPresenter::parentFor(const AlertRequest& request) const {
    // Windows are named by the handle their view gives: the widget itself.
    // A handle that is no widget of this application (a window controller
    // without a window names itself) is never taken for one: the sheet goes
    // to the main window.
    if (request.window)
        for (QWidget* w : QApplication::topLevelWidgets())
            if (static_cast<const void*>(w) == request.window) return w;
    return mainWindow_.data();
}

std::shared_ptr<AlertSheet> QtAlertPresenter::beginSheet(const AlertRequest& request,
                                                         std::function<void(long)> completion) {
    auto box = std::make_shared<Box>(parentFor(request), request, std::move(completion));
    box->keepUntilAnswered();
    return box;
}
