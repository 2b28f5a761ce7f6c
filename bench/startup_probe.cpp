// A Qt generic plugin that startup_bench puts into the program through Qt's own
// QT_QPA_GENERIC_PLUGINS, so that the program measured is the built one, unchanged.
// It writes one line to the file descriptor named by QM_STARTUP_PROBE_FD when the
// main window is first exposed ("window", then the customer number it shows), and
// closes each message box the start-up shows ("box", then its text), as a customer
// would.
#include <QApplication>
#include <QEvent>
#include <QGenericPlugin>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QWindow>

#include <unistd.h>

namespace {

class StartupProbe : public QObject {
public:
    StartupProbe() : m_fd(qEnvironmentVariableIntValue("QM_STARTUP_PROBE_FD")) {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose) {
            if (auto* window = qobject_cast<QWindow*>(watched); window && window->isExposed())
                exposed(window);
        }
        return false;
    }

private:
    void exposed(QWindow* window) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->windowHandle() != window)
                continue;
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                tell("box " + box->text().left(120).toUtf8());
                QMetaObject::invokeMethod(
                    box, [box] { box->done(QMessageBox::Ok); }, Qt::QueuedConnection);
            } else if (qobject_cast<QMainWindow*>(w) && !m_windowSeen) {
                m_windowSeen = true;
                const auto* number = w->findChild<QLineEdit*>(QStringLiteral("KNr_EDT"));
                tell("window " + (number ? number->text().toUtf8() : QByteArray("?")));
            }
        }
    }
    void tell(QByteArray line) {
        line.replace('\n', ' ').replace('\r', ' ');
        line += '\n';
        if (m_fd > 0 && ::write(m_fd, line.constData(), size_t(line.size())) < 0)
            m_fd = -1;
    }

    int m_fd;
    bool m_windowSeen = false;
};

class StartupProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "startup_probe.json")
public:
    QObject* create(const QString&, const QString&) override { return new StartupProbe; }
};

} // namespace

#include "startup_probe.moc"
