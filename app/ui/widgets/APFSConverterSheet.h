/*
 * Puts the conversion's view interface on Qt widgets. The class is not a widget itself: it holds
 * the dialog and pointers to its parts, and the APFSConverterView overrides are how the controller
 * changes the text, progress and button states between begin and end. The accessors hand out the
 * same widgets without passing ownership on.
 */
#pragma once
// The conversion sheet on screen: a window-modal dialog over the main window
// with the explanation, a progress bar and the Convert and Cancel buttons.
#include "app/ui/controllers/APFSConverterViewController.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

class APFSConverterSheet : public APFSConverterView {
public:
    explicit APFSConverterSheet(QWidget* parent);
    ~APFSConverterSheet() override;

    void setInformativeText(const std::string& text) override;
    void setProgressIndicatorHidden(bool hidden) override;
    void setProgressIndeterminate(bool indeterminate) override;
    void setProgressValue(double percent) override;
    void setConvertEnabled(bool enabled) override;
    void setCancelEnabled(bool enabled) override;
    void begin(const void* window) override;
    void end() override;

    QDialog* dialog() const { return dialog_; }
    QPushButton* convertButton() const { return convert_; }
    QPushButton* cancelButton() const { return cancel_; }
    QProgressBar* progressIndicator() const { return progress_; }
    QLabel* informativeText() const { return text_; }

private:
    // QPointer turns null when the dialog is destroyed, so dialog() can return null. The plain
    // pointers below get no such reset.
    QPointer<QDialog> dialog_;
    QLabel* title_ = nullptr;
    QLabel* text_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* convert_ = nullptr;
    QPushButton* cancel_ = nullptr;
};
