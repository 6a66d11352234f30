/*
 * Appends rich text to a text field run by run: each run's bytes are cut from one shared UTF-8
 * string and inserted with a character format built from that run's attributes.
 */
#include "app/ui/widgets/RichText.h"

#include <QColor>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>

void insertAttributedString(QTextEdit& field, const AttributedString& text) {
    QTextCursor cursor(field.document());
    cursor.movePosition(QTextCursor::End);
    const std::string& all = text.string();
    for (const auto& run : text.runs()) {
        QTextCharFormat format;
        const auto& a = run.attributes;
        if (!a.fontName.empty()) format.setFontFamilies({QString::fromStdString(a.fontName)});
        // Ten points on the desktop read smaller than where the texts were
        // designed; the sizes keep their proportions.
        if (a.fontSize > 0) format.setFontPointSize(a.fontSize + 1);
        if (a.foregroundColor)
            format.setForeground(QColor((*a.foregroundColor)[0], (*a.foregroundColor)[1], (*a.foregroundColor)[2]));
        else
            format.setForeground(field.palette().color(QPalette::Text));
        // Start and length count bytes, not characters, so a run must not begin or end inside a
        // multi-byte character.
        cursor.insertText(QString::fromUtf8(all.data() + run.start, qsizetype(run.length)), format);
    }
}
