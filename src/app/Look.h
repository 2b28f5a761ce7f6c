#pragma once
// The look the program's windows share: Tahoma, white background, fixed places.
#include <QFont>

class QWidget;

namespace qm::ui {

QFont tahoma(int pixels, bool bold = false);

// Window font Tahoma 11 px (8 pt) and a white background.
void applyWindowLook(QWidget* window);

void centerOnScreen(QWidget* window);

} // namespace qm::ui
