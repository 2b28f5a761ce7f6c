// The product-window search on X11, under an Xvfb display the test starts itself:
// stand-in windows titled like the product (as Wine shows it), framed the way
// window managers frame them; and the program itself, warning or not depending on
// its command line.
#include "platform/ProductWindow.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <optional>

using namespace qm::platform;

namespace {

const std::wstring kV35 = kProductWindowTitles[1];

// How a stand-in window carries its title and where it stands in the window tree.
enum class Place {
    NetWmName,    // _NET_WM_NAME in UTF-8, as Wine sets it, on a child of the root
    WmNameLatin1, // only WM_NAME, type STRING (ISO 8859-1)
    InFrame,      // inside a frame of a reparenting window manager, marked by WM_STATE
    InClientList, // deep inside frames, listed in the root's _NET_CLIENT_LIST
};

class Stand {
public:
    explicit Stand(Display* d) : m_d(d) {}
    ~Stand() {
        for (auto it = m_windows.rbegin(); it != m_windows.rend(); ++it)
            XDestroyWindow(m_d, *it);
        XDeleteProperty(m_d, DefaultRootWindow(m_d), atom("_NET_CLIENT_LIST"));
        XSync(m_d, False);
    }
    Stand(const Stand&) = delete;
    Stand& operator=(const Stand&) = delete;

    void add(const QString& title, Place place) {
        Window parent = DefaultRootWindow(m_d);
        const int frames = place == Place::InFrame ? 1 : place == Place::InClientList ? 4 : 0;
        for (int i = 0; i < frames; ++i)
            parent = window(parent);
        const Window w = window(parent);
        if (place == Place::WmNameLatin1) {
            const QByteArray latin1 = title.toLatin1();
            XChangeProperty(m_d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(latin1.constData()), int(latin1.size()));
        } else {
            const QByteArray utf8 = title.toUtf8();
            XChangeProperty(m_d, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(utf8.constData()), int(utf8.size()));
        }
        if (place == Place::InFrame) {
            const long state[2] = {1 /* NormalState */, 0};
            XChangeProperty(m_d, w, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(state), 2);
        }
        if (place == Place::InClientList)
            XChangeProperty(m_d, DefaultRootWindow(m_d), atom("_NET_CLIENT_LIST"), XA_WINDOW, 32,
                            PropModeAppend, reinterpret_cast<const unsigned char*>(&w), 1);
        XSync(m_d, False);
    }

private:
    Atom atom(const char* name) { return XInternAtom(m_d, name, False); }
    Window window(Window parent) {
        const Window w = XCreateSimpleWindow(m_d, parent, 0, 0, 100, 50, 0, 0, 0);
        XMapWindow(m_d, w);
        m_windows.push_back(w);
        return w;
    }

    Display* m_d;
    std::vector<Window> m_windows;
};

} // namespace

class TestX11ProductWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void search_data();
    void search();
    void productTitlesInOrder();
    void noDisplay();
    void warningAtStart_data();
    void warningAtStart();

private:
    // Waits until one of `titles` has a window, or `ms` pass.
    std::optional<std::wstring> waitForWindow(const std::vector<std::wstring>& titles, int ms);

    QProcess m_xvfb;
    QByteArray m_display;
    Display* m_d = nullptr;
};

void TestX11ProductWindow::initTestCase() {
    // -displayfd picks a free display and writes its number when the server is ready.
    m_xvfb.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("640x480x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
    QVERIFY2(m_xvfb.waitForStarted(10000), "Xvfb did not start (scripts/install-deps.sh installs xvfb)");
    QByteArray number;
    QElapsedTimer clock;
    clock.start();
    while (!number.contains('\n') && clock.elapsed() < 20000) {
        m_xvfb.waitForReadyRead(1000);
        number += m_xvfb.readAllStandardOutput();
    }
    QVERIFY2(number.contains('\n'), "Xvfb did not report its display");
    m_display = ':' + number.trimmed();
    qputenv("DISPLAY", m_display);
    m_d = XOpenDisplay(m_display.constData());
    QVERIFY(m_d);
}

void TestX11ProductWindow::cleanupTestCase() {
    if (m_d)
        XCloseDisplay(m_d);
    m_xvfb.terminate();
    m_xvfb.waitForFinished(10000);
}

void TestX11ProductWindow::cleanup() {
    SetX11Session(false);
    qputenv("DISPLAY", m_display);
}

void TestX11ProductWindow::search_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("place");
    QTest::addColumn<QString>("searched");
    QTest::addColumn<bool>("x11");
    QTest::addColumn<bool>("found");
    const QString v35 = QString::fromStdWString(kV35);
    const auto net = int(Place::NetWmName);
    QTest::newRow("exact title") << v35 << net << v35 << true << true;
    QTest::newRow("other letter case")
        << QStringLiteral("ORVAN V3.5 - auftragsabwicklung") << net << v35 << true << true;
    QTest::newRow("another title") << QStringLiteral("Orvan v3.6 - Auftragsabwicklung") << net << v35 << true
                                   << false;
    QTest::newRow("title only begins so") << QStringLiteral("Orvan v3.5") << net << v35 << true << false;
    QTest::newRow("title with a blank more") << v35 + u' ' << net << v35 << true << false;
    QTest::newRow("session not X11") << v35 << net << v35 << false << false;
    QTest::newRow("WM_NAME in ISO 8859-1, umlaut in other case")
        << QStringLiteral("Prüfung") << int(Place::WmNameLatin1) << QStringLiteral("PRÜFUNG") << true << true;
    QTest::newRow("in a window manager's frame") << v35 << int(Place::InFrame) << v35 << true << true;
    QTest::newRow("listed by the window manager") << v35 << int(Place::InClientList) << v35 << true << true;
}

void TestX11ProductWindow::search() {
    QFETCH(QString, title);
    QFETCH(int, place);
    QFETCH(QString, searched);
    QFETCH(bool, x11);
    QFETCH(bool, found);
    Stand stand(m_d);
    stand.add(QStringLiteral("Quelmark Test"), Place::NetWmName);
    stand.add(title, Place(place));
    SetX11Session(x11);
    // The Windows class cannot be seen on X11: any class name finds the title.
    QCOMPARE(FindTopLevelWindow(kProductWindowClass, searched.toStdWString()), found);
    QCOMPARE(FindTopLevelWindow(L"OtherClass", searched.toStdWString()), found);
}

void TestX11ProductWindow::productTitlesInOrder() {
    SetX11Session(true);
    QVERIFY(!FindProductWindow());
    Stand stand(m_d);
    stand.add(QString::fromStdWString(kProductWindowTitles[2]), Place::InFrame);
    QCOMPARE(FindProductWindow(), std::optional<std::wstring>(kProductWindowTitles[2]));
    stand.add(QString::fromStdWString(kProductWindowTitles[0]), Place::NetWmName);
    stand.add(QString::fromStdWString(kProductWindowTitles[1]), Place::NetWmName);
    // All three: the first title, so one warning.
    QCOMPARE(FindProductWindow(), std::optional<std::wstring>(kProductWindowTitles[0]));
}

void TestX11ProductWindow::noDisplay() {
    Stand stand(m_d);
    stand.add(QString::fromStdWString(kV35), Place::NetWmName);
    SetX11Session(true);
    for (const char* display : {":4711", "", "no such display"}) {
        qputenv("DISPLAY", display);
        QElapsedTimer clock;
        clock.start();
        QVERIFY2(!FindProductWindow(), display);
        QVERIFY2(clock.elapsed() < 5000, display);
    }
}

std::optional<std::wstring> TestX11ProductWindow::waitForWindow(const std::vector<std::wstring>& titles,
                                                                int ms) {
    SetX11Session(true);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        if (auto found = FindFirstTopLevelWindow(L"", titles))
            return found;
        QTest::qWait(50);
    }
    return std::nullopt;
}

// The program under this display with a stand-in product window: without arguments it
// warns; with any argument, Qt's own options too, it goes on to open the assistant.
void TestX11ProductWindow::warningAtStart_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("warning");
    QTest::newRow("no argument") << QStringList() << true;
    QTest::newRow("an argument of its own") << QStringList{QStringLiteral("x")} << false;
    QTest::newRow("Qt's -style fusion")
        << QStringList{QStringLiteral("-style"), QStringLiteral("fusion")} << false;
}

void TestX11ProductWindow::warningAtStart() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, warning);
    Stand stand(m_d);
    stand.add(QString::fromStdWString(kV35), Place::NetWmName);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("WINEPREFIX"), home.filePath(QStringLiteral("wine"))); // no parameter list
    env.insert(QStringLiteral("QUELMARK_UPLOAD_CONFIG"), home.filePath(QStringLiteral("none.ini")));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(QM_PROGRAM), arguments);
    QVERIFY(program.waitForStarted(10000));

    const std::wstring warningTitle = L"Orvan-Auftragsabwicklung ist noch aktiv!";
    const std::wstring assistantTitle = L"Übertragungsassistent";
    // The warning comes while the main window is shown, before the assistant's timer
    // starts: whichever window appears first tells.
    const auto first = waitForWindow({warningTitle, assistantTitle}, 30000);
    program.kill();
    program.waitForFinished(10000);
    QVERIFY2(first, "neither the warning nor the assistant appeared");
    QCOMPARE(QString::fromStdWString(*first),
             QString::fromStdWString(warning ? warningTitle : assistantTitle));
}

QTEST_GUILESS_MAIN(TestX11ProductWindow)
#include "tst_x11productwindow.moc"
