#include "app/ui/widgets/QtAlertPresenter.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <optional>

namespace {

// One message box and the one answer it gives.
class Box : public AlertSheet, public ModalAlertSession, public std::enable_shared_from_this<Box> {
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
        std::vector<std::string> buttons = r.buttons.empty() ? std::vector<std::string>{"OK"} : r.buttons;
        for (size_t i = 0; i < buttons.size(); ++i) {
            auto* b = box_->addButton(QString::fromStdString(buttons[i]), QMessageBox::ActionRole);
            if (i == 0) box_->setDefaultButton(b);
            QObject::connect(b, &QAbstractButton::clicked, box_,
                             [this, i] { answer(kAlertFirstButtonReturn + long(i)); });
        }
        box_->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
        box_->open();
    }
    // A sheet stays up until it is answered, whoever keeps the handle.
    void keepUntilAnswered() { self_ = shared_from_this(); }

    // AlertSheet
    void end(long response) override { answer(response); }
    bool isVisible() const override { return !response_ && box_ && box_->isVisible(); }
    // ModalAlertSession
    std::optional<long> runOnce() override { return response_; }
    void stop(long code) override { answer(code); }
    void end() override {
        if (box_) box_->close();
    }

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

class BoxSession : public ModalAlertSession {
public:
    explicit BoxSession(std::shared_ptr<Box> b) : box_(std::move(b)) {}
    std::optional<long> runOnce() override { return box_->runOnce(); }
    void stop(long code) override { box_->stop(code); }
    void end() override { static_cast<ModalAlertSession&>(*box_).end(); }

private:
    std::shared_ptr<Box> box_;
};

}  // namespace

QWidget* QtAlertPresenter::parentFor(const AlertRequest& request) const {
    // Windows are named by the handle their view gives: the widget itself.
    if (request.window) return const_cast<QWidget*>(static_cast<const QWidget*>(request.window));
    return mainWindow_.data();
}

std::shared_ptr<AlertSheet> QtAlertPresenter::beginSheet(const AlertRequest& request,
                                                         std::function<void(long)> completion) {
    auto box = std::make_shared<Box>(parentFor(request), request, std::move(completion));
    box->keepUntilAnswered();
    return box;
}

std::unique_ptr<ModalAlertSession> QtAlertPresenter::beginModalSheet(const AlertRequest& request) {
    return std::make_unique<BoxSession>(std::make_shared<Box>(parentFor(request), request, nullptr));
}
