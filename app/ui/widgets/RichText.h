#pragma once
// Our rich text in a Qt text field: its fonts, sizes and colours per run.
#include "app/session/text/MLRichText.h"

class QTextEdit;

// Appends `text` at the end of the field's document.
void insertAttributedString(QTextEdit& field, const AttributedString& text);
