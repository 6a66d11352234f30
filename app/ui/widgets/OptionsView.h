#pragma once
// The options view of the main window's information area: the copy mode,
// repair of permissions, access-control lists, the scripts before and after
// the copy, the restorable image, the installer package and the action after
// a successful copy. Every control shows the controller's state and sends
// its action to the controller, which keeps the values in the document.
#include "app/ui/controllers/OptionsViewController.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class OptionsViewWidget : public QWidget {
public:
    OptionsViewWidget(OptionsViewController& controller, QWidget* parent = nullptr);

    std::function<void()> done;  // the Done button: back to the summary

    QCheckBox* checkBox(const QString& name) const;
    QComboBox* copyModePopup() const { return copyMode_; }
    QComboBox* uponSuccessPopup() const { return uponSuccess_; }
    QLabel* copyModeDescription() const { return description_; }

private:
    struct Chooser {
        QCheckBox* box = nullptr;
        QPushButton* choose = nullptr;
        QLineEdit* field = nullptr;
    };
    void refresh();
    Chooser addChooser(class QGridLayout* grid, int row, const QString& name, const QString& title,
                       std::function<void(bool)> toggled, std::function<void()> choose);

    OptionsViewController& controller_;
    QComboBox* copyMode_ = nullptr;
    QComboBox* uponSuccess_ = nullptr;
    QLabel* description_ = nullptr;
    QCheckBox* repair_ = nullptr;
    QCheckBox* acls_ = nullptr;
    Chooser before_, after_, image_, package_;
    bool filling_ = false;
};
