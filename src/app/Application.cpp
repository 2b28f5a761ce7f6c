#include "Application.h"

#include "Dialogs.h"
#include "Look.h"
#include "common/AppInfo.h"
#include "common/Error.h"
#include "platform/Process.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>
#include <QWidget>

namespace qm {

namespace {
QPointer<QWidget>& mainWindowRef() {
    static QPointer<QWidget> w;
    return w;
}
} // namespace

void setMainWindow(QWidget* window) {
    mainWindowRef() = window;
}
QWidget* mainWindow() {
    return mainWindowRef().data();
}

void runGuarded(QWidget* owner, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Cancelled&) {
        // The customer ended the program while the work ran; there is nothing to tell.
    } catch (const Error& e) {
        ui::showError(owner, e.message());
    } catch (const std::exception& e) {
        ui::showError(owner, QString::fromLocal8Bit(e.what()));
    }
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    // The archive's pieces are buffers of about 1 MiB made and freed on several threads.
    platform::ReturnLargeBlocksAtOnce();
    setApplicationName(kAppTitle);
    ui::installFontSubstitutes();
}

bool Application::notify(QObject* receiver, QEvent* event) {
    bool handled = false;
    runGuarded(mainWindow(), [&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

void Application::installGermanTranslations() {
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* name : {"qtbase_de", "qt_de"}) {
        auto* t = new QTranslator(this);
        if (t->load(QString::fromLatin1(name), dir))
            installTranslator(t);
        else
            delete t;
    }
}

} // namespace qm
