#pragma once
// The run log's window: the log's rich text in a read-only text view without
// spell checking, its title the log's display name.
#include "app/ui/controllers/LogViewerController.h"
#include "app/ui/widgets/AutosavedWindow.h"

class QTextEdit;

class LogViewerWindow : public AutosavedWindow<LogViewerView> {
public:
    explicit LogViewerWindow(QWidget* parent = nullptr);

    void setTitle(const std::string& title) override;
    void setText(const AttributedString& text) override;
    void scrollToEnd() override;

    QTextEdit* textView() const { return text_; }

private:
    QTextEdit* text_ = nullptr;
};
