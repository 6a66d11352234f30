/*
 * Paints one string twice, first as a grey shadow and then as the text. Each pass takes its font,
 * colour and alignment from its own attributes, and falls back to the widget's font and palette
 * where they are missing. The constructor starts without a font, so the text has no attributes at
 * first and the shadow has only colour and alignment.
 */
#include "app/ui/widgets/EtchedTextView.h"

#include <QPainter>

EtchedTextView::EtchedTextView(QWidget* parent) : QWidget(parent) {
    textAttributes_ = createAttributes(font_, false);
    shadowAttributes_ = createAttributes(font_, true);
}

std::optional<EtchedTextView::Attributes> EtchedTextView::createAttributes(const std::optional<QFont>& font,
                                                                           bool shadow) const {
    if (!font && !shadow) return std::nullopt;
    Attributes a;
    a.font = font;
    if (shadow) a.foreground = shadowColor();
    a.alignment = alignment_;
    return a;
}

void EtchedTextView::setText(const QString& t) {
    text_ = t;
    update();
}

void EtchedTextView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    QPainter p(this);
    auto draw = [&](const std::optional<Attributes>& a, const QRect& r) {
        p.save();
        p.setFont(a && a->font ? *a->font : font());
        p.setPen(a && a->foreground ? *a->foreground : palette().color(QPalette::WindowText));
        p.drawText(r, int(a ? a->alignment : alignment_) | Qt::AlignVCenter, text_);
        p.restore();
    };
    // The shadow comes first so that the text covers it where the two overlap.
    draw(shadowAttributes_, rect().translated(0, 1));
    draw(textAttributes_, rect());
}
