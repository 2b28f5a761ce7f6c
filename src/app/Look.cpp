#include "Look.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace qm::ui {

QFont tahoma(int pixels, bool bold) {
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

void applyWindowLook(QWidget* window) {
    window->setFont(tahoma(11));
    QPalette white = window->palette();
    white.setColor(QPalette::Window, Qt::white);
    window->setPalette(white);
}

void centerOnScreen(QWidget* window) {
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() -
                     QPoint(window->width() / 2, window->height() / 2));
}

void fitWrappedLabel(QLabel* label, int maxHeight) {
    // Grow first; a text that still does not fit is set a little smaller.
    QFont font = label->font();
    for (;;) {
        const int needed = label->heightForWidth(label->width());
        if (needed > label->height())
            label->resize(label->width(), std::min(needed, maxHeight));
        if (needed <= maxHeight || font.pixelSize() <= 10)
            return;
        font.setPixelSize(font.pixelSize() - 1);
        label->setFont(font);
    }
}

void fitSingleLine(QWidget* widget) {
    QFont font = widget->font();
    while (widget->sizeHint().width() > widget->width() && font.pixelSize() > 10) {
        font.setPixelSize(font.pixelSize() - 1);
        widget->setFont(font);
    }
}

void installFontSubstitutes() {
    // Qt tries a family's substitutes only after the family itself, so where Tahoma is
    // installed (Windows) these never stand in.
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                QStringLiteral("DejaVu Sans Condensed")});
}

} // namespace qm::ui
