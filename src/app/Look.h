#pragma once
// The look the program's windows share: Tahoma, white background, fixed places.
#include <QFont>

class QLabel;
class QWidget;

namespace qm::ui {

QFont tahoma(int pixels, bool bold = false);

// Window font Tahoma 11 px (8 pt) and a white background.
void applyWindowLook(QWidget* window);

void centerOnScreen(QWidget* window);

// The windows are laid out for Tahoma; where it is missing, fonts of similar
// width stand in, so the texts stay inside their fixed places.
void installFontSubstitutes();

// A word-wrapped label keeps its place and width; where the font at hand sets its
// text on more lines than the place holds (fonts other than Tahoma run wider),
// the label grows downwards, up to `maxHeight`, and then sets its text a little
// smaller, instead of cutting it off.
void fitWrappedLabel(QLabel* label, int maxHeight);

// A one-line text (a heading, a radio button) that the font at hand sets wider
// than its place is set a little smaller, so that it is not cut off.
void fitSingleLine(QWidget* widget);

} // namespace qm::ui
