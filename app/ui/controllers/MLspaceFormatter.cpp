/*
 * Cleans and checks the text of a name field at two moments: getObjectValue trims the finished
 * text, while isPartialStringValid judges each edit as it is made. Both are free of stored state.
 */
#include "app/ui/controllers/MLspaceFormatter.h"

namespace {

// Spaces and tabs, not line breaks: those are the formatter's other rule.
bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

}  // namespace

bool MLspaceFormatter::getObjectValue(QString& object, const QString& string, QString*) {
    // Two indexes close in from both ends: "  My Disk" plus a tab has 10 units, giving begin 2,
    // end 9 and "My Disk". Text of blanks alone makes them meet.
    qsizetype begin = 0, end = string.size();
    while (begin < end && isBlank(string[begin])) ++begin;
    while (end > begin && isBlank(string[end - 1])) --end;
    if (begin == end) {
        object = QString("");
        return false;
    }
    object = string.mid(begin, end - begin);
    return true;
}

MLspaceFormatter::PartialCheck MLspaceFormatter::isPartialStringValid(const QString& proposed,
                                                                      int proposedSelectionStart,
                                                                      const QString& /*original*/,
                                                                      int originalSelectionStart) {
    PartialCheck check;
    // A deletion inserts nothing.
    if (proposedSelectionStart <= originalSelectionStart) return check;
    // The inserted text lies between the old and new selection starts: 3 to 5 means two units.
    QString inserted = proposed.mid(originalSelectionStart, proposedSelectionStart - originalSelectionStart);
    // Length alone separates typing from pasting, so a single pasted line break is also refused
    // silently.
    if (inserted.size() < 2) {
        check.accepted = !inserted.contains(u'\r') && !inserted.contains(u'\n');
        return check;
    }
    QString cleaned = inserted;
    bool replaced = false;
    for (auto& c : cleaned)
        if (c == u'\r' || c == u'\n') {
            c = u' ';
            replaced = true;
        }
    if (!replaced) return check;
    check.accepted = false;
    check.proposedString = cleaned;
    check.errorDescription = "Carriage return not allowed";
    check.beep = true;
    return check;
}
