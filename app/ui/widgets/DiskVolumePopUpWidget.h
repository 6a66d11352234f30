#pragma once
// The pop-up of a volume menu: a combo box that tells its controller, as its
// list opens, whether the Option key (Alt here) is held, so that the menu
// can offer every volume.
#include <QComboBox>
#include <QGuiApplication>

#include <functional>

class DiskVolumePopUpWidget : public QComboBox {
public:
    using QComboBox::QComboBox;
    std::function<void(bool optionKeyHeld)> willOpen;

    void showPopup() override {
        if (willOpen) willOpen(QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier));
        QComboBox::showPopup();
    }
};
