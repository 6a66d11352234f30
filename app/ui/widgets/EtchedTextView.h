#pragma once
// A text drawn with a light shadow one point below it, for layouts that want
// an engraved label.
#include <QColor>
#include <QFont>
#include <QWidget>

#include <optional>

class EtchedTextView : public QWidget {
public:
    struct Attributes {
        std::optional<QFont> font;
        std::optional<QColor> foreground;  // the shadow's colour
        Qt::Alignment alignment = Qt::AlignLeft;
    };
    // The shadow's grey.
    static QColor shadowColor() { return QColor::fromRgbF(0.71f, 0.71f, 0.71f, 1.0f); }

    // Made by a layout: the attributes of the text and of its shadow.
    explicit EtchedTextView(QWidget* parent = nullptr);

    // None without a font and without the shadow.
    std::optional<Attributes> createAttributes(const std::optional<QFont>& font, bool shadow) const;

    const QString& text() const { return text_; }
    void setText(const QString& t);
    const std::optional<QFont>& textFont() const { return font_; }
    void setTextFont(std::optional<QFont> f) { font_ = std::move(f); }
    Qt::Alignment alignment() const { return alignment_; }
    void setAlignment(Qt::Alignment a) { alignment_ = a; }
    const std::optional<Attributes>& textAttributes() const { return textAttributes_; }
    void setTextAttributes(std::optional<Attributes> a) { textAttributes_ = std::move(a); }
    const std::optional<Attributes>& shadowAttributes() const { return shadowAttributes_; }
    void setShadowAttributes(std::optional<Attributes> a) { shadowAttributes_ = std::move(a); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    std::optional<QFont> font_;
    Qt::Alignment alignment_ = Qt::AlignLeft;  // the natural alignment of a left-to-right text
    std::optional<Attributes> textAttributes_, shadowAttributes_;
};
