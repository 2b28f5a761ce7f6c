#pragma once
#include <QApplication>
#include <functional>

class QWidget;

namespace qm {

// An error that escapes an event handler is shown in the standard error box with
// its message text; the program then goes on.
class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // German texts for the toolkit's own dialogs (file dialog, folder browser).
    void installGermanTranslations();
};

// Runs `fn`; an error it raises goes to the standard error box owned by `owner`.
void runGuarded(QWidget* owner, const std::function<void()>& fn);

// The window that owns the program's message boxes (the main window).
void setMainWindow(QWidget* window);
QWidget* mainWindow();

} // namespace qm
