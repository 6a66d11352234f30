#pragma once
// The formatter of a text field that holds a name: white space around it is
// trimmed, an empty name is refused, and line breaks never get in (a typed
// Return is refused silently; a pasted text has its line breaks turned into
// spaces, with a beep). Texts are in UTF-16 units, as the field counts them.
#include <QString>

#include <optional>

class MLspaceFormatter {
public:
    // The trimmed string as the object, and whether it is not empty.
    static bool getObjectValue(QString& object, const QString& string, QString* errorDescription = nullptr);
    static QString stringForObjectValue(const QString& object) { return object; }

    struct PartialCheck {
        bool accepted = true;
        std::optional<QString> proposedString;  // the text the field takes instead, when refused
        QString errorDescription;
        bool beep = false;
    };
    // An edit from `original` (selection starting at `originalSelectionStart`)
    // to `proposed` (selection starting at `proposedSelectionStart`).
    static PartialCheck isPartialStringValid(const QString& proposed, int proposedSelectionStart,
                                             const QString& original, int originalSelectionStart);
};
