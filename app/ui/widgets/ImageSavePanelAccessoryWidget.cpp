/*
 * Shows the disk image choices of a save panel and keeps them in step with the accessory object. A
 * choice goes to the accessory's setters, and its onRefresh callback leads to refresh, which reads
 * everything back. Programmatic index changes do not emit activated, so a refresh does not set off
 * another choice.
 */
#include "app/ui/widgets/ImageSavePanelAccessoryWidget.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QStandardItemModel>

ImageSavePanelAccessoryWidget::ImageSavePanelAccessoryWidget(MLImageSavePanelAccessoryView& accessory, QWidget* parent)
    : QWidget(parent), accessory_(accessory) {
    setObjectName("Image Save Panel Accessory");
    auto* form = new QFormLayout(this);
    type_ = new QComboBox(this);
    // The item data is the type's tag.
    type_->addItem("Read-only disk image", 0);
    type_->addItem("Sparse disk image", 1);
    type_->addItem("Sparse bundle disk image", 2);
    compression_ = new QComboBox(this);
    // The row number itself is the compression value exchanged with the accessory, so the order of
    // these titles matters.
    for (const char* title : {"Uncompressed", "Compressed", "Compressed (zlib level 5)", "Compressed (zlib level 9)"})
        compression_->addItem(title);
    description_ = new QLabel(this);
    description_->setWordWrap(true);
    description_->setMinimumWidth(320);
    form->addRow("Image Format:", type_);
    form->addRow("Compression:", compression_);
    form->addRow(description_);
    connect(type_, &QComboBox::activated, this,
            [this](int index) { accessory_.setASRimageType(type_->itemData(index).toInt()); });
    connect(compression_, &QComboBox::activated, this, [this](int index) { accessory_.setASRimageCompression(index); });
    accessory_.onRefresh = [this] { refresh(); };
    refresh();
}

// The callback captures this widget, so it must not stay behind. The accessory therefore has to be
// alive still when the widget is destroyed.
ImageSavePanelAccessoryWidget::~ImageSavePanelAccessoryWidget() { accessory_.onRefresh = nullptr; }

void ImageSavePanelAccessoryWidget::refresh() {
    // Types the accessory rejects stay listed but cannot be picked.
    if (auto* model = qobject_cast<QStandardItemModel*>(type_->model()))
        for (int row = 0; row < type_->count(); ++row)
            model->item(row)->setEnabled(accessory_.validateMenuItem(type_->itemData(row).toInt()));
    // A type without a matching tag gives -1 from findData, which leaves the box with nothing
    // selected.
    type_->setCurrentIndex(type_->findData(accessory_.imageType()));
    compression_->setCurrentIndex(accessory_.selectedCompressionIndex());
    compression_->setEnabled(accessory_.compressionEnabled());
    description_->setText(QString::fromStdString(accessory_.descriptionText()));
}
