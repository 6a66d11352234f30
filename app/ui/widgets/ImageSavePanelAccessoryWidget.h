#pragma once
// The accessory of the new-image save panel on screen: the image type, the
// compression of a read-only image and the type's description, shown from
// and forwarded to its display-free half.
#include "app/ui/controllers/MLImageSavePanelAccessoryView.h"

#include <QWidget>

class QComboBox;
class QLabel;

class ImageSavePanelAccessoryWidget : public QWidget {
public:
    ImageSavePanelAccessoryWidget(MLImageSavePanelAccessoryView& accessory, QWidget* parent = nullptr);
    ~ImageSavePanelAccessoryWidget() override;

    QComboBox* typeMenu() const { return type_; }
    QComboBox* compressionMenu() const { return compression_; }
    QLabel* descriptionField() const { return description_; }

private:
    void refresh();

    MLImageSavePanelAccessoryView& accessory_;
    QComboBox* type_ = nullptr;
    QComboBox* compression_ = nullptr;
    QLabel* description_ = nullptr;
};
