#include "Accessibility.h"

#include "platform/Accessibility.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QShortcut>

namespace qm::ui {

void setStatusText(QLabel* panel, const QString& text) {
    // The label reports the change of its name, its text, by itself; the AT-SPI bridge
    // forwards that, and screen readers there read the status bar on demand.
    panel->setText(text);
    if (platform::ScreenReadersHearValueChanges()) {
        QAccessibleValueChangeEvent event(panel, text);
        QAccessible::updateAccessibility(&event);
    }
}

void addMenuBarKey(QMenuBar* bar) {
    auto* key = new QShortcut(QKeySequence(Qt::Key_F10), bar->window());
    QObject::connect(key, &QShortcut::activated, bar, [bar] {
        // Qt's menu bar enters (or leaves) its keyboard mode when its window sees Alt
        // pressed and released alone; F10 hands it just that. The press comes as the
        // platforms deliver it, without modifiers of its own: its modifiers() then
        // report the Alt key itself.
        QWidget* window = bar->window();
        QKeyEvent press(QEvent::ShortcutOverride, Qt::Key_Alt, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &release);
    });
}

} // namespace qm::ui
