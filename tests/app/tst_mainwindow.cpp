// The main window and the assistant, driven as the customer would, with the
// user's answers given in advance through the dialog seam.
#include "AccessibleEvents.h"
#include "app/Application.h"
#include "app/Dialogs.h"
#include "app/Fertig_Unit.h"
#include "app/TForm1.h"
#include "app/Unit2.h"
#include "common/AppInfo.h"
#include "common/Clock.h"
#include "common/Error.h"
#include "platform/Accessibility.h"
#include "support/WinePrefix.h"
#include "ui_Fertig_Unit.h"
#include "ui_TForm1.h"
#include "ui_Unit2.h"

#include <QAccessible>
#include <QDir>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

using namespace qm;
namespace t = qm::ui::testing;

namespace {

// The fixed moment init() installs as the clock; every status line in these tests begins with
// "09:05:01 Uhr - ", and the archive name in archiveWithoutCustomerAsksForData takes its "090501"
// from the same time.
const QDateTime kNow(QDate(2014, 4, 8), QTime(9, 5, 1));

// Builds the main window and both dialogs wired together as the program uses them; each test makes
// its own, so no widget state carries over from one data row to the next.
struct Forms {
    std::unique_ptr<TForm1> form;
    std::unique_ptr<TAssistent_FRM> assistent;
    // Members are destroyed in reverse order of declaration, so both dialogs go before the form
    // they were built with.
    std::unique_ptr<TFertig_FRM> fertig;

    // The form is made first because both dialogs take it at construction; attachDialogs then
    // hands them to the form, so the form's own handlers work with these instances.
    explicit Forms(const QStringList& args = {}) {
        form = std::make_unique<TForm1>(args);
        assistent = std::make_unique<TAssistent_FRM>(form.get());
        fertig = std::make_unique<TFertig_FRM>(form.get());
        form->attachDialogs(assistent.get(), fertig.get());
    }
    // Returns the panel text with its "hh:mm:ss Uhr - " prefix, which the tests compare in full.
    QString status() const { return form->StatusPanel->text(); }
};

// Shows the assistant as the customer would see it, picks an option and clicks
// "Funktion ausführen" (or "Abbrechen" when `radio` is null).
std::function<int(QDialog&)> chooseInAssistant(const char* radio) {
    return [radio](QDialog& d) {
        // Every caller hands this function the assistant, so the cast from the seam's QDialog
        // holds.
        auto& a = static_cast<TAssistent_FRM&>(d);
        // Cleared first so that a result left from an earlier run cannot pass for this one; the
        // click below is expected to set it anew.
        a.setResult(0);
        // Showing comes before the click because showing is what sets which options are enabled
        // and checked, as assistantOptions checks.
        a.show();
        if (radio) {
            // The name must match one of the assistant's radio buttons; findChild gives null for a
            // name that matches nothing.
            a.findChild<QRadioButton*>(QString::fromLatin1(radio))->setChecked(true);
            a.ui->BitBtn1->click();
        } else {
            a.ui->BitBtn2->click();
        }
        // Read before hiding: -1 to -4 for the four options and 0 for Abbrechen, the values
        // assistantResults expects.
        const int r = a.result();
        a.hide();
        return r;
    };
}

// Names of the widgets the Tab key visits, starting at `first`.
QStringList tabOrderFrom(QWidget* first) {
    QStringList order;
    // Qt's focus chain is circular, so the walk ends when it comes back to `first` and covers the
    // whole window once.
    QWidget* w = first;
    do {
        // Tested as a bit, since StrongFocus and WheelFocus contain the Tab bit too; widgets
        // without it, such as labels, are passed over but still followed.
        if (w->focusPolicy() & Qt::TabFocus)
            order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != first);
    return order;
}

// The font size the layout gives; where Tahoma is missing the stand-in may be set
// up to three pixels smaller so that the text fits its place.
bool hasLayoutFont(const QWidget* w, int pixels) {
    const int actual = w->font().pixelSize();
    // QFontInfo reports the family actually matched, not the one asked for, so this tells whether
    // the named font is installed.
    if (QFontInfo(w->font()).family() == QStringLiteral("Tahoma"))
        return actual == pixels;
    return actual <= pixels && actual >= pixels - 3;
}

// What a screen reader is given for a control: its role and name, and as its
// description the text of the label named in `describedBy` (none when null).
struct AccessibleRow {
    // Picks the form through windowOf.
    const char* window; // "main", "assistant" or "completion"
    const char* object;
    QAccessible::Role role;
    // Compared exactly with the interface's Name text.
    const char* name;
    // Object name of a label in the same window whose current text must be the description; null
    // means the description must be empty.
    const char* describedBy;
};
// One row per control a screen reader reaches; accessibleNames checks every row, and
// focusableControlsAreNamed fails for any focusable control without one, so a new focusable widget
// needs a row here.
const AccessibleRow kAccessible[] = {
    {"main", "FileName_EDT", QAccessible::EditableText, "Zur Übertragung ausgwählte Datei", nullptr},
    {"main", "FileSelect_BTN", QAccessible::Button, "Datei auswählen", nullptr},
    {"main", "KName_EDT", QAccessible::EditableText, "Ihr Name", nullptr},
    {"main", "KNr_EDT", QAccessible::EditableText, "Ihre Kundennummer", nullptr},
    {"main", "Message_MMO", QAccessible::EditableText, "Ihre Nachricht an uns (optional)", nullptr},
    {"main", "ProgressBar1", QAccessible::ProgressBar, "Fortschritt / Status", nullptr},
    {"main", "Transfer_BTN", QAccessible::Button, ">>> Übertragung starten <<<", nullptr},
    // The value labels, read with their captions.
    {"main", "DSize_LBL", QAccessible::StaticText, "-", "Label5"},
    {"main", "DDate_LBL", QAccessible::StaticText, "-", "Label6"},
    {"main", "StartZeit_LBL", QAccessible::StaticText, "-", "Label3"},
    {"main", "EndZeitPunkt_LBL", QAccessible::StaticText, "-", "Label4"},
    {"main", "Restdauer_LBL", QAccessible::StaticText, "-", "Label7"},
    {"main", "Speed_LBL", QAccessible::StaticText, "-", "Label8"},
    {"main", "StatusBar", QAccessible::StatusBar, "Statuszeile", nullptr},
    {"assistant", "ORVAN_RB", QAccessible::RadioButton,
     "a) Den gesamten ORVAN2000 Ordner von Ihrem PC übertragen", "ORVAN_LBL"},
    {"assistant", "Datei_RB", QAccessible::RadioButton, "b) Eine einzelne Datei übertragen", "Datei_LBL"},
    {"assistant", "Reports_RB", QAccessible::RadioButton,
     "c) Orvan Einstellungen und Druckreports übertragen", "Reports_LBL"},
    {"assistant", "Ordner_RB", QAccessible::RadioButton, "d) Den Inhalt eines bestimmten Ordners übertragen",
     "Ordner_LBL"},
    {"assistant", "BitBtn1", QAccessible::Button, "Funktion ausführen", nullptr},
    {"assistant", "BitBtn2", QAccessible::Button, "Abbrechen", nullptr},
    {"completion", "Exit_BTN", QAccessible::Button, "Programm beenden", nullptr},
    {"completion", "Weiter_BTN", QAccessible::Button, "Weitere Daten übertragen", nullptr},
    {"completion", "Image1", QAccessible::Graphic, "Erfolgreich", nullptr},
};

// Any name other than "assistant" or "completion", including "main", gives the main form.
QWidget* windowOf(const Forms& f, const QString& window) {
    if (window == QLatin1String("assistant"))
        return f.assistent.get();
    if (window == QLatin1String("completion"))
        return f.fertig.get();
    return f.form.get();
}

// The controls below `iface` that a screen reader may move the focus to.
void collectFocusable(QAccessibleInterface* iface, QList<QAccessibleInterface*>& found) {
    // Depth first, a parent before its children; children that are not focusable are still
    // searched, since they can hold focusable controls.
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface* child = iface->child(i);
        // A child index can yield no interface; such entries are passed over rather than failing.
        if (!child)
            continue;
        if (child->state().focusable)
            found << child;
        collectFocusable(child, found);
    }
}

// Types `keys` ("Tab", "Backtab", "Down", "Return", "Escape", "F10", "Alt") into
// whatever has the focus in `window`, as the customer would.
void typeKeys(QWidget* window, const QString& keys) {
    // Keys are separated by blanks; empty pieces from doubled blanks are dropped, so "Tab  Return"
    // is two keys.
    for (const QString& key : keys.split(u' ', Qt::SkipEmptyParts)) {
        // Looked up anew for each key because the previous key may have moved the focus, e.g. Tab
        // onto Weiter before Return; with no focus widget the key goes to the window.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
        // A bare Alt press followed by its release is what activates the menu bar, so Alt is sent
        // as two events rather than as one click.
        if (key == QLatin1String("Alt")) {
            QTest::keyPress(target, Qt::Key_Alt, Qt::AltModifier);
            QTest::keyRelease(target, Qt::Key_Alt);
            continue;
        }
        // Maps each accepted key name to its key and modifiers; Backtab carries Shift as a real
        // Shift+Tab would.
        const QHash<QString, QPair<Qt::Key, Qt::KeyboardModifiers>> named = {
            {QStringLiteral("Tab"), {Qt::Key_Tab, Qt::NoModifier}},
            {QStringLiteral("Backtab"), {Qt::Key_Backtab, Qt::ShiftModifier}},
            {QStringLiteral("Down"), {Qt::Key_Down, Qt::NoModifier}},
            {QStringLiteral("Return"), {Qt::Key_Return, Qt::NoModifier}},
            {QStringLiteral("Escape"), {Qt::Key_Escape, Qt::NoModifier}},
            {QStringLiteral("F10"), {Qt::Key_F10, Qt::NoModifier}},
        };
        // An unlisted name fails the running test with that name as its message.
        QVERIFY2(named.contains(key), qPrintable(key));
        QTest::keyClick(target, named[key].first, named[key].second);
    }
}

// Shows `window` as the active window, as it is when the customer types.
bool showActive(QWidget* window) {
    // Key events and the application's focus widget behave as for the customer only in the active
    // window; false means the window did not become active before the wait timed out.
    window->show();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

} // namespace

// Each slot is one Qt Test case; a _data slot feeds rows to the slot of the same name, and init
// and cleanup run around every row.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void controls_data();
    void controls();
    void tabOrder();
    void titleAndFrame();
    void statusLine();
    void enableHelpers();
    void timerOpensAssistantOnce();
    void timerSkipsAssistantWhenFileNamed();
    void menuInertWhileBusy();
    void fileSelectAsksToStart_data();
    void fileSelectAsksToStart();
    void fileSelectAsksForCustomerData();
    void fileSelectCancelled();
    void fileInfoOfVanishedFile();
    void assistantLayout();
    void completionDialogLayout();
    void accessibleNames_data();
    void accessibleNames();
    void focusableControlsAreNamed();
    void statusChangeIsAnnounced();
    void dialogKeys_data();
    void dialogKeys();
    void menuByKeyboard_data();
    void menuByKeyboard();
    void assistantOptions_data();
    void assistantOptions();
    void assistantResults_data();
    void assistantResults();
    void assistantOneFileOpensFileDialog();
    void assistantFolderBrowserCancelled();
    void archiveWithoutCustomerAsksForData();
    void packingErrorEnablesButtons();
    void errorInHandlerShowsErrorBox();
    void prefillAtStart();
    void mailLinesAreTheFieldsLines_data();
    void mailLinesAreTheFieldsLines();
    void prefillErrorStillShowsWindow();

private:
    // A fresh simulated drive per test, so folders and fixture files made by one case are gone
    // before the next.
    std::unique_ptr<test::WinePrefix> m_prefix;
};

void TestMainWindow::init() {
    // Tests compare modalCount(), messages() and fileRequests() from zero, so the dialog seam is
    // reset before anything else.
    t::reset();
    // Every status text then shows 09:05:01, however long the test runs.
    setClock([] { return kNow; });
    // Made before the environment variable below, whose path points into this prefix's drive.
    m_prefix = std::make_unique<test::WinePrefix>();
    // No servers: a transfer that starts fails at once with the settings message.
    qputenv("QUELMARK_UPLOAD_CONFIG", QFile::encodeName(m_prefix->driveC(QStringLiteral("none.ini"))));
}

void TestMainWindow::cleanup() {
    // The counterpart of the fixed clock set in init.
    setClock({});
    // Removed before the prefix it points into.
    qunsetenv("QUELMARK_UPLOAD_CONFIG");
    // Deletes the simulated drive with whatever the test made in it.
    m_prefix.reset();
}

// One row per control on the main window's client area, checked by controls().
void TestMainWindow::controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry"); // width/height 0: sized to its text
    QTest::addColumn<bool>("bold");
    QTest::addColumn<bool>("grey");
    struct Row {
        const char* name;
        const char* cls;
        const char* text;
        QRect g;
        bool bold, grey;
    };
    // Positions are in client-area pixels; e.g. FileName_EDT sits at 18,28 and measures 430 by 21,
    // while a label with 0 by 0 has only its position checked.
    const Row rows[] = {
        {"Label9", "QLabel", "Zur Übertragung ausgwählte Datei", {18, 13, 0, 0}, true, false},
        {"FileName_EDT", "QLineEdit", "", {18, 28, 430, 21}, false, false},
        {"FileSelect_BTN", "QPushButton", "Datei auswählen", {457, 26, 113, 25}, true, false},
        {"Label5", "QLabel", "Dateigröße:", {19, 55, 0, 0}, false, true},
        {"DSize_LBL", "QLabel", "-", {78, 55, 0, 0}, false, true},
        {"Label6", "QLabel", "Erstellungsdatum:", {179, 55, 0, 0}, false, true},
        {"DDate_LBL", "QLabel", "-", {271, 55, 0, 0}, false, true},
        {"Label10", "QLabel", "Ihr Name", {18, 83, 0, 0}, true, false},
        {"KName_EDT", "QLineEdit", "", {18, 98, 399, 21}, false, false},
        {"Label11", "QLabel", "Ihre Kundennummer", {432, 83, 0, 0}, true, false},
        {"KNr_EDT", "QLineEdit", "", {432, 98, 138, 21}, false, false},
        {"Label1", "QLabel", "Ihre Nachricht an uns (optional)", {18, 132, 0, 0}, true, false},
        {"Message_MMO", "QPlainTextEdit", "", {20, 151, 552, 145}, false, false},
        {"Label2", "QLabel", "Fortschritt / Status", {18, 311, 0, 0}, true, false},
        {"ProgressBar1", "QProgressBar", "", {18, 327, 552, 26}, false, false},
        {"Label3", "QLabel", "Startzeitpunkt:", {20, 359, 0, 0}, false, true},
        {"StartZeit_LBL", "QLabel", "-", {95, 359, 0, 0}, false, true},
        {"Label4", "QLabel", "Endzeitpunkt:", {21, 375, 0, 0}, false, true},
        {"EndZeitPunkt_LBL", "QLabel", "-", {95, 375, 0, 0}, false, true},
        {"Label7", "QLabel", "Restdauer:", {295, 359, 0, 0}, false, true},
        {"Restdauer_LBL", "QLabel", "-", {403, 359, 0, 0}, false, true},
        {"Label8", "QLabel", "Geschwindigkeit:", {295, 375, 0, 0}, false, true},
        {"Speed_LBL", "QLabel", "-", {403, 375, 0, 0}, false, true},
        {"Transfer_BTN", "QPushButton", ">>> Übertragung starten <<<", {18, 405, 552, 25}, true, false},
    };
    // The object name doubles as the row tag, so a failure names the control.
    for (const Row& r : rows)
        QTest::newRow(r.name) << QString::fromLatin1(r.name) << QString::fromLatin1(r.cls)
                              << QString::fromUtf8(r.text) << r.g << r.bold << r.grey;
}

void TestMainWindow::controls() {
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    QFETCH(bool, bold);
    QFETCH(bool, grey);
    Forms f;
    // Searched below the client area only; the parent check that follows requires the control to
    // sit directly in it, so positions are in its coordinates.
    QWidget* w = f.form->ui->ClientArea->findChild<QWidget*>(name);
    QVERIFY2(w, qPrintable(name));
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    QCOMPARE(w->parentWidget(), f.form->ui->ClientArea);
    QCOMPARE(w->pos(), geometry.topLeft());
    // A zero width means sized to its text; then only the whole-text check for labels at the end
    // applies.
    if (geometry.width() > 0)
        QCOMPARE(w->size(), geometry.size());
    QString shown;
    // Each class keeps its text in a different place; a progress bar matches none and keeps the
    // empty string its row expects.
    if (auto* l = qobject_cast<QLabel*>(w))
        shown = l->text();
    else if (auto* b = qobject_cast<QPushButton*>(w))
        shown = b->text();
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        shown = e->text();
    else if (auto* m = qobject_cast<QPlainTextEdit*>(w))
        shown = m->toPlainText();
    QCOMPARE(shown, text);
    QCOMPARE(w->font().bold(), bold);
    QCOMPARE(w->font().family(), QStringLiteral("Tahoma"));
    // Every main-window control uses 11 pixels; pixelSize() is -1 for a font sized in points, so
    // the size must be set in pixels.
    QCOMPARE(w->font().pixelSize(), 11);
    // Grey captions are recognised by the palette's disabled text colour while the label stays
    // enabled; the comparison runs both ways, so a black caption in a grey row fails too.
    const QColor disabledText = f.form->palette().color(QPalette::Disabled, QPalette::WindowText);
    QCOMPARE(w->palette().color(QPalette::WindowText) == disabledText, grey);
    if (auto* l = qobject_cast<QLabel*>(w)) // a label shows its whole text
        QVERIFY(l->width() >= l->sizeHint().width());
}

void TestMainWindow::tabOrder() {
    Forms f;
    const QStringList expected = {QStringLiteral("FileName_EDT"), QStringLiteral("FileSelect_BTN"),
                                  QStringLiteral("KName_EDT"),    QStringLiteral("KNr_EDT"),
                                  QStringLiteral("Message_MMO"),  QStringLiteral("ProgressBar1"),
                                  QStringLiteral("Transfer_BTN")};
    // Starting at the file name field, the walk wraps through the whole window and ends at the
    // transfer button.
    QCOMPARE(tabOrderFrom(f.form->ui->FileName_EDT), expected);
    // Without this the memo would take Tab as typed text and keyboard users could not leave it.
    QVERIFY(f.form->ui->Message_MMO->tabChangesFocus());
    QCOMPARE(f.form->ui->Message_MMO->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(f.form->ui->Message_MMO->lineWrapMode(), QPlainTextEdit::WidgetWidth);
}

void TestMainWindow::titleAndFrame() {
    Forms f;
    QCOMPARE(f.form->windowTitle(),
             QStringLiteral("Quelmark EDV-Systeme - Automatische Dateiübertragung V1.24"));
    // 588 pixels wide; the client area and the status bar together must make the 464 pixel client
    // height.
    QCOMPARE(f.form->ui->ClientArea->size().width(), 588);
    QCOMPARE(f.form->ui->ClientArea->height() + f.form->ui->StatusBar->height(), 464);
    // Equal minimum and maximum sizes keep the window from being resized.
    QCOMPARE(f.form->minimumSize(), f.form->maximumSize()); // fixed border
    const Qt::WindowFlags flags = f.form->windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QCOMPARE(f.form->palette().color(QPalette::Window), QColor(Qt::white));
    const QList<QAction*> menu = f.form->ui->Menu->actions();
    QCOMPARE(menu.size(), 1);
    // Compared by object name because menuInertWhileBusy and menuByKeyboard reach the same action
    // through ui.
    QCOMPARE(menu[0]->objectName(), QStringLiteral("Funktionwhlen1"));
    QCOMPARE(menu[0]->text(), QStringLiteral("Assistenten starten"));
    // Fires every 100 ms, and it runs only once the window is shown, as timerOpensAssistantOnce
    // checks.
    QCOMPARE(f.form->Timer1->interval(), 100);
    QVERIFY(!f.form->Timer1->isActive());
}

void TestMainWindow::statusLine() {
    Forms f;
    // Already set at construction, with the fixed clock's time.
    QCOMPARE(f.status(), QStringLiteral("09:05:01 Uhr - Startklar"));
    // The clock is read when Status() is called, so changing it after construction changes the
    // next line to 14:03:22.
    setClock([] { return QDateTime(QDate(2014, 4, 8), QTime(14, 3, 22)); });
    f.form->Status(QStringLiteral("Verbinde mit Server"));
    QCOMPARE(f.status(), QStringLiteral("14:03:22 Uhr - Verbinde mit Server"));
}

void TestMainWindow::enableHelpers() {
    Forms f;
    auto* ui = f.form->ui;
    const QList<QWidget*> fields = {ui->FileName_EDT, ui->FileSelect_BTN, ui->KName_EDT, ui->KNr_EDT,
                                    ui->Message_MMO};
    // These two affect both buttons together, the pair locked while the program is busy.
    f.form->DisableButtons();
    QVERIFY(!ui->FileSelect_BTN->isEnabled());
    QVERIFY(!ui->Transfer_BTN->isEnabled());
    f.form->EnableButtons();
    QVERIFY(ui->FileSelect_BTN->isEnabled());
    QVERIFY(ui->Transfer_BTN->isEnabled());

    // SetControlStatus covers the five input controls only; Transfer_BTN keeps the state it had,
    // checked after disabling and again after enabling.
    f.form->SetControlStatus(false);
    for (QWidget* w : fields)
        QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(ui->Transfer_BTN->isEnabled()); // not touched
    // Disabled by hand so that the check after SetControlStatus(true) shows it is not enabled
    // either.
    ui->Transfer_BTN->setEnabled(false);
    f.form->SetControlStatus(true);
    for (QWidget* w : fields)
        QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(!ui->Transfer_BTN->isEnabled());
}

void TestMainWindow::timerOpensAssistantOnce() {
    Forms f;
    // Queued before show(), since the timer may open the assistant as soon as events are
    // processed; null answers with Abbrechen.
    t::answerModal(chooseInAssistant(nullptr));
    f.form->show();
    // show() itself sets this status, focuses the message field and starts Timer1.
    QCOMPARE(f.status(), QStringLiteral("09:05:01 Uhr - Programm gestartet ..."));
    QCOMPARE(f.form->focusWidget(), f.form->ui->Message_MMO);
    QVERIFY(f.form->Timer1->isActive());
    // QTRY polls the event loop until the 100 ms timer has fired and the assistant has been
    // answered once.
    QTRY_COMPARE(t::modalCount(), 1);
    QCOMPARE(f.status(), QStringLiteral("09:05:01 Uhr - Assistent ohne Auswahl beendet"));
    QVERIFY(!f.form->Timer1->isActive());
    // 300 ms is three timer intervals; the count staying at 1 shows the timer stopped instead of
    // reopening the assistant.
    QTest::qWait(300);
    QCOMPARE(t::modalCount(), 1);
    QVERIFY(t::messages().isEmpty()); // no product window here: no warning
}

void TestMainWindow::timerSkipsAssistantWhenFileNamed() {
    Forms f;
    // A file name set before show() makes the timer stop without opening the assistant.
    f.form->ui->FileName_EDT->setText(QStringLiteral("/tmp/x.zip"));
    f.form->show();
    QTRY_VERIFY(!f.form->Timer1->isActive());
    QCOMPARE(t::modalCount(), 0);
}

void TestMainWindow::menuInertWhileBusy() {
    Forms f;
    // While the buttons are locked the menu entry opens nothing; once they are enabled, a single
    // trigger opens the assistant exactly once.
    f.form->DisableButtons();
    f.form->ui->Funktionwhlen1->trigger();
    QCOMPARE(t::modalCount(), 0);
    f.form->EnableButtons();
    t::answerModal(chooseInAssistant(nullptr));
    f.form->ui->Funktionwhlen1->trigger();
    QCOMPARE(t::modalCount(), 1);
}

void TestMainWindow::fileSelectAsksToStart_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("number");
    QTest::addColumn<bool>("yes");
    // Either a name or a number is enough to be offered the automatic start; each row answers Yes
    // or No to that prompt.
    QTest::newRow("name, yes") << QStringLiteral("Müller") << QString() << true;
    QTest::newRow("number only, yes") << QString() << QStringLiteral("1234") << true;
    QTest::newRow("blank name counts, no") << QStringLiteral(" ") << QString() << false;
}

void TestMainWindow::fileSelectAsksToStart() {
    QFETCH(QString, name);
    QFETCH(QString, number);
    QFETCH(bool, yes);
    // The file lives in a temporary folder; its 2048 bytes give the "2 KB" checked below.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("daten.zip"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(2048, 'x'));
    file.close();

    Forms f;
    auto* ui = f.form->ui;
    ui->KName_EDT->setText(name);
    ui->KNr_EDT->setText(number);
    // Left from an earlier transfer: choosing a file must enable the button again, and on No reset
    // progress and speed.
    ui->Transfer_BTN->setEnabled(false);
    ui->ProgressBar1->setValue(50);
    ui->Speed_LBL->setText(QStringLiteral("356 KB/s"));
    // The automatic start is seen through the button's clicked signal, so the spy counts whether
    // it happened.
    QSignalSpy transfer(ui->Transfer_BTN, &QPushButton::clicked);
    // Queued answers, taken by the file dialog and then by the message box during the click.
    t::answerFile(path);
    t::answerMessage(yes ? MsgAnswer::Yes : MsgAnswer::No);

    // click() runs the whole handler at once, so everything below is checked without waiting.
    ui->FileSelect_BTN->click();

    QCOMPARE(t::fileRequests().size(), 1);
    const ui::FileRequest& req = t::fileRequests()[0];
    QCOMPARE(req.caption, QStringLiteral("Wählen Sie eine Datei zur Übertragung aus"));
    // Three filter entries, each checked only by how it starts.
    QCOMPARE(req.filters.size(), 3);
    QVERIFY(req.filters[0].startsWith(QStringLiteral("Alle Dateien (*.*) (")));
    QVERIFY(req.filters[1].startsWith(QStringLiteral("Gepackte Daten (*.zip *.rar")));
    QVERIFY(req.filters[2].startsWith(QStringLiteral("Datenbanken (*.dbf")));
    QCOMPARE(req.startFolder, QString()); // no file named before

    QCOMPARE(ui->FileName_EDT->text(), path);
    // 2048 / 1024 = 2, shown as "2 KB".
    QCOMPARE(ui->DSize_LBL->text(), QStringLiteral("2 KB"));
    QCOMPARE(f.form->SelectedFileSize, qint64(2048));
    // Compared from the year onward; the seconds are expected rounded down to an even number, e.g.
    // a file written at second 37 shows 36.
    QVERIFY(ui->DDate_LBL->text().endsWith(
        QFileInfo(path).lastModified().toString(QStringLiteral(".yyyy - hh:mm:")) +
        QStringLiteral("%1").arg(QFileInfo(path).lastModified().time().second() & ~1, 2, 10,
                                 QLatin1Char('0'))));
    QVERIFY(ui->Transfer_BTN->isEnabled());
    // One message for the prompt, and after Yes a second from the transfer that then fails.
    QCOMPARE(t::messages().size(), yes ? 2 : 1);
    const MessageRequest& m = t::messages()[0];
    QCOMPARE(m.caption, QStringLiteral("Bereit zur Übertragung"));
    QCOMPARE(m.text,
             QStringLiteral("Sie haben die Datei \"") + path +
                 QStringLiteral("\" ausgewählt.\n\r\n\rSoll die Übertragung jetzt automatisch gestartet "
                                "werden?"));
    QCOMPARE(m.icon, MsgIcon::Information);
    QCOMPARE(m.buttons, MsgButtons::YesNo);
    // Yes clicks the transfer button once; No leaves it alone.
    QCOMPARE(transfer.count(), yes ? 1 : 0);
    if (yes) {
        // The transfer ran at once; without servers it ends with the failure box.
        QCOMPARE(t::messages()[1].caption, QStringLiteral("Übertragung fehlgeschlagen!"));
        QVERIFY(t::messages()[1].text.contains(QStringLiteral("kein FTP-Server")));
    } else {
        // After No the progress and speed from before are reset, and the status asks for the
        // customer's data.
        QCOMPARE(ui->ProgressBar1->value(), 0);
        QCOMPARE(ui->Speed_LBL->text(), QStringLiteral("-"));
        QCOMPARE(f.status(), QStringLiteral("09:05:01 Uhr - Datei ausgewählt - Tragen Sie Ihre Daten ein und "
                                            "klicken Sie auf \"Übertragung starten\""));
    }

    // The next dialog starts in the chosen file's folder.
    ui->FileSelect_BTN->click();
    QCOMPARE(t::fileRequests().size(), 2);
    // The second file dialog starts in the folder of the file chosen the first time.
    QCOMPARE(t::fileRequests()[1].startFolder, QFileInfo(path).absolutePath());
}

// With neither name nor number the program asks for them instead of offering the automatic start.
void TestMainWindow::fileSelectAsksForCustomerData() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("klein.txt"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // 1023 bytes, one short of a kilobyte, show as "0 KB", so the size is rounded down.
    file.write(QByteArray(1023, 'x'));
    file.close();
    Forms f;
    QSignalSpy transfer(f.form->ui->Transfer_BTN, &QPushButton::clicked);
    t::answerFile(path);
    f.form->ui->FileSelect_BTN->click();
    QCOMPARE(f.form->ui->DSize_LBL->text(), QStringLiteral("0 KB"));
    QCOMPARE(t::messages().size(), 1);
    const MessageRequest& m = t::messages()[0];
    QCOMPARE(m.caption, QStringLiteral("Bitte Kundendaten ergänzen"));
    QCOMPARE(m.text,
             QStringLiteral("Sie haben die Datei \"") + path +
                 QStringLiteral("\" ausgewählt.\n\r\n\rBitte prüfen und ergänzen Sie ggf. Kundennamen, "
                                "Kundennummer und Nachrichtentext und klicken dann auf \"Übertragung "
                                "starten\"."));
    QCOMPARE(m.icon, MsgIcon::Information);
    QCOMPARE(m.buttons, MsgButtons::Ok);
    QCOMPARE(transfer.count(), 0);
    // The focus moves to the name field so the customer can type at once.
    QCOMPARE(f.form->focusWidget(), f.form->ui->KName_EDT);
}

void TestMainWindow::fileSelectCancelled() {
    Forms f;
    auto* ui = f.form->ui;
    // Stale state to see what a cancelled dialog keeps and what it resets: a file name, a disabled
    // transfer button and an end time.
    ui->FileName_EDT->setText(QStringLiteral("/nicht/vorhanden.zip"));
    ui->Transfer_BTN->setEnabled(false);
    ui->EndZeitPunkt_LBL->setText(QStringLiteral("ABBRUCH"));
    // An empty path answers the file dialog as cancelled.
    t::answerFile(QString());
    ui->FileSelect_BTN->click();
    QCOMPARE(t::fileRequests().size(), 1);
    // The named file's folder does not exist, and the dialog opens with no start folder.
    QCOMPARE(t::fileRequests()[0].startFolder, QString());
    QCOMPARE(f.status(), QStringLiteral("09:05:01 Uhr - Dateiauswahl abgebrochen"));
    // The old name stays and the transfer button stays disabled; only the end time goes back to
    // "-".
    QCOMPARE(ui->FileName_EDT->text(), QStringLiteral("/nicht/vorhanden.zip"));
    QCOMPARE(ui->EndZeitPunkt_LBL->text(), QStringLiteral("-"));
    QVERIFY(!ui->Transfer_BTN->isEnabled());
    QVERIFY(t::messages().isEmpty());
}

void TestMainWindow::fileInfoOfVanishedFile() {
    Forms f;
    f.form->ui->FileName_EDT->setText(QStringLiteral("/nicht/vorhanden.zip"));
    // Called directly on a missing file: sizes show "0 KB", the date "-", and no message box
    // appears.
    f.form->ShowFileInfo();
    QCOMPARE(f.form->ui->DSize_LBL->text(), QStringLiteral("0 KB"));
    QCOMPARE(f.form->ui->DDate_LBL->text(), QStringLiteral("-"));
    QVERIFY(t::messages().isEmpty());
}

void TestMainWindow::assistantLayout() {
    Forms f;
    TAssistent_FRM& a = *f.assistent;
    QCOMPARE(a.windowTitle(), QStringLiteral("Übertragungsassistent"));
    // A fixed size of 498 by 533, as the equal minimum and maximum that follow confirm.
    QCOMPARE(a.size(), QSize(498, 533));
    QCOMPARE(a.minimumSize(), a.maximumSize());
    QVERIFY(a.windowFlags().testFlag(Qt::Tool));
    QVERIFY(hasLayoutFont(a.ui->Label1, 19));
    QVERIFY(a.ui->Label1->sizeHint().width() <= a.ui->Label1->width());
    // Description labels use 12 pixels and wrap their text.
    QCOMPARE(a.ui->Datei_LBL->font().pixelSize(), 12);
    QVERIFY(a.ui->Datei_LBL->wordWrap());
    struct Rb {
        QRadioButton* rb;
        QRect g;
        const char* text;
    };
    // Each radio's geometry and text; at 16 pixels the text must fit the given width.
    const Rb rbs[] = {
        {a.ui->ORVAN_RB, {24, 69, 465, 20}, "a) Den gesamten ORVAN2000 Ordner von Ihrem PC übertragen"},
        {a.ui->Datei_RB, {24, 171, 321, 20}, "b) Eine einzelne Datei übertragen"},
        {a.ui->Reports_RB, {24, 267, 433, 20}, "c) Orvan Einstellungen und Druckreports übertragen"},
        {a.ui->Ordner_RB, {24, 363, 465, 20}, "d) Den Inhalt eines bestimmten Ordners übertragen"},
    };
    for (const Rb& r : rbs) {
        QCOMPARE(r.rb->geometry(), r.g);
        QCOMPARE(r.rb->text(), QString::fromUtf8(r.text));
        QVERIFY(hasLayoutFont(r.rb, 16));
        QVERIFY2(r.rb->sizeHint().width() <= r.rb->width(), r.text); // not cut off
    }
    QVERIFY(a.ui->Datei_RB->isChecked()); // checked when first created
    QCOMPARE(a.ui->BitBtn1->geometry(), QRect(40, 457, 417, 25));
    QCOMPARE(a.ui->BitBtn1->text(), QStringLiteral("Funktion ausführen"));
    // Default button, so Return runs the checked option, as dialogKeys shows.
    QVERIFY(a.ui->BitBtn1->isDefault());
    QCOMPARE(a.ui->BitBtn2->geometry(), QRect(40, 496, 417, 25));
    QCOMPARE(a.ui->BitBtn2->text(), QStringLiteral("Abbrechen"));
    // Wrapped description labels must be tall enough for their text at their own width.
    for (QLabel* l : {a.ui->ORVAN_LBL, a.ui->Datei_LBL, a.ui->Reports_LBL, a.ui->Ordner_LBL})
        QVERIFY2(l->heightForWidth(l->width()) <= l->height(), qPrintable(l->objectName()));
    QCOMPARE(a.ui->ORVAN_LBL->pos(), QPoint(40, 90));
    QCOMPARE(a.ui->Ordner_LBL->pos(), QPoint(40, 384));
    // Compared in full; each doubled backslash in the literal is one backslash in the text.
    QCOMPARE(a.ui->Reports_LBL->text(),
             QStringLiteral("Die Orvan-Parameterliste (Para.DBF) sowie alle Druckreports aus dem Ordner "
                            "\"C:\\ORVAN2000\\REPORT\" werden automatisch in eine ZIP-Datei kopiert und dann "
                            "übertragen."));
    // Tab order: b, c, a, execute, d, cancel.
    QCOMPARE(
        tabOrderFrom(a.ui->Datei_RB),
        (QStringList{QStringLiteral("Datei_RB"), QStringLiteral("Reports_RB"), QStringLiteral("ORVAN_RB"),
                     QStringLiteral("BitBtn1"), QStringLiteral("Ordner_RB"), QStringLiteral("BitBtn2")}));
}

void TestMainWindow::completionDialogLayout() {
    Forms f;
    TFertig_FRM& d = *f.fertig;
    QCOMPARE(d.windowTitle(), QStringLiteral("Übertragung abgeschlossen"));
    // A fixed size of 543 by 193 on a white window background.
    QCOMPARE(d.size(), QSize(543, 193));
    QCOMPARE(d.minimumSize(), d.maximumSize());
    QCOMPARE(d.palette().color(QPalette::Window), QColor(Qt::white));
    struct Row {
        QWidget* w;
        QPoint pos;
        int width;
        const char* text;
        int pixels;
        bool bold;
    };
    // Labels use 19 or 16 pixels and buttons 11; widths are fixed, while heights are checked only
    // for the buttons and the title.
    const Row rows[] = {
        {d.ui->Label1, {28, 21}, 477, "Die Übertragung wurde erfolgreich abgeschlossen", 19, true},
        {d.ui->Label2,
         {104, 63},
         412,
         "Unsere Mitarbeiter werden Ihre Daten in Kürze bearbeiten.",
         16,
         false},
        {d.ui->Label3,
         {104, 96},
         413,
         "Sie können das Programm jetzt beenden, oder weitere Daten übertragen.",
         16,
         false},
        {d.ui->Weiter_BTN, {16, 156}, 241, "Weitere Daten übertragen", 11, false},
        {d.ui->Exit_BTN, {280, 156}, 249, "Programm beenden", 11, false},
    };
    for (const Row& r : rows) {
        QCOMPARE(r.w->pos(), r.pos);
        QCOMPARE(r.w->width(), r.width);
        QCOMPARE(r.w->font().bold(), r.bold);
        auto* l = qobject_cast<QLabel*>(r.w);
        QVERIFY(hasLayoutFont(r.w, r.pixels));
        if (l) {
            QCOMPARE(l->text(), QString::fromUtf8(r.text));
            // The whole text shows, whatever font stands in for Tahoma.
            QVERIFY2(!l->wordWrap() || l->heightForWidth(l->width()) <= l->height(), r.text);
        } else {
            QCOMPARE(static_cast<QPushButton*>(r.w)->text(), QString::fromUtf8(r.text));
            // Both buttons are 25 pixels high.
            QCOMPARE(r.w->height(), 25);
        }
    }
    QCOMPARE(d.ui->Label1->height(), 23);
    // Default button, so Return ends the program, as dialogKeys shows.
    QVERIFY(d.ui->Exit_BTN->isDefault());
    QCOMPARE(d.ui->Image1->geometry(), QRect(24, 63, 64, 64));
    // The picture is checked by a few sample pixels rather than by its whole content.
    const QImage picture = d.ui->Image1->pixmap().toImage();
    QCOMPARE(picture.size(), QSize(64, 64));
    QVERIFY(picture.hasAlphaChannel());
    QCOMPARE(qAlpha(picture.pixel(0, 0)), 0);                             // transparent corner
    QVERIFY(qGreen(picture.pixel(12, 32)) > qRed(picture.pixel(12, 32))); // green button
    QCOMPARE(picture.pixelColor(30, 40).lightness() > 200, true);         // white check mark
    // Tab order: Exit first, then Weiter.
    QCOMPARE(tabOrderFrom(d.ui->Exit_BTN),
             (QStringList{QStringLiteral("Exit_BTN"), QStringLiteral("Weiter_BTN")}));
}

void TestMainWindow::accessibleNames_data() {
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("object");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("describedBy");
    // Tags read like "assistant BitBtn1"; a null describedBy becomes an empty string, which means
    // no description.
    for (const AccessibleRow& r : kAccessible)
        QTest::addRow("%s %s", r.window, r.object)
            << QString::fromLatin1(r.window) << QString::fromLatin1(r.object) << int(r.role)
            << QString::fromUtf8(r.name) << QString::fromLatin1(r.describedBy);
}

void TestMainWindow::accessibleNames() {
    QFETCH(QString, window);
    QFETCH(QString, object);
    QFETCH(int, role);
    QFETCH(QString, name);
    QFETCH(QString, describedBy);
    Forms f;
    // findChild returns the first widget of that name anywhere below the chosen window.
    QWidget* w = windowOf(f, window)->findChild<QWidget*>(object);
    QVERIFY(w);
    // The interface Qt builds for the widget, which is what a bridge hands on to a screen reader.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    QVERIFY(iface);
    QCOMPARE(int(iface->role()), role);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QString description;
    // The description must equal the caption label's current text, and that text must not be
    // empty, so a row cannot pass with both sides empty.
    if (!describedBy.isEmpty()) {
        auto* label = windowOf(f, window)->findChild<QLabel*>(describedBy);
        QVERIFY(label);
        description = label->text();
        QVERIFY(!description.isEmpty());
    }
    QCOMPARE(iface->text(QAccessible::Description), description);
}

void TestMainWindow::focusableControlsAreNamed() {
    Forms f;
    // Every control a screen reader can move to stands in the table above.
    for (const char* window : {"main", "assistant", "completion"}) {
        QList<QAccessibleInterface*> focusable;
        collectFocusable(QAccessible::queryAccessibleInterface(windowOf(f, QString::fromLatin1(window))),
                         focusable);
        // An empty list would make the check below pass for nothing, so each window must yield at
        // least one focusable control.
        QVERIFY(!focusable.isEmpty());
        for (QAccessibleInterface* iface : std::as_const(focusable)) {
            const QString object = iface->object()->objectName();
            // Matched on window and object name; a control without a row fails with its window,
            // object name and accessible name.
            const bool listed =
                std::any_of(std::begin(kAccessible), std::end(kAccessible), [&](const auto& r) {
                    return QLatin1String(r.window) == QLatin1String(window) &&
                           object == QLatin1String(r.object);
                });
            QVERIFY2(listed,
                     qPrintable(QStringLiteral("%1: %2 \"%3\"")
                                    .arg(QLatin1String(window), object, iface->text(QAccessible::Name))));
        }
    }
}

void TestMainWindow::statusChangeIsAnnounced() {
    Forms f;
    // A fixed time so the announced text can be spelled out in full below.
    setClock([] { return QDateTime(QDate(2014, 4, 8), QTime(14, 3, 22)); });
    // Drops the events recorded while the forms were built, so only those from this Status() call
    // are examined.
    test::takeAccessibleEvents();
    f.form->Status(QStringLiteral("Übertrage Datei daten.zip (2 KB)"));
    const QList<test::AccessibleEventRecord> events = test::takeAccessibleEvents();

    const QString shown = QStringLiteral("14:03:22 Uhr - Übertrage Datei daten.zip (2 KB)");
    // The panel is static text inside the status bar; its name must be the whole status line as
    // shown.
    QAccessibleInterface* panel = QAccessible::queryAccessibleInterface(f.form->StatusPanel);
    QCOMPARE(panel->role(), QAccessible::StaticText);
    QCOMPARE(panel->text(QAccessible::Name), shown);
    QCOMPARE(panel->parent()->role(), QAccessible::StatusBar);
    QCOMPARE(panel->parent()->text(QAccessible::Name), QStringLiteral("Statuszeile"));
    // The new text is announced from the panel, without the focus moving there.
    QObject* source = f.form->StatusPanel;
    QVERIFY(std::any_of(events.cbegin(), events.cend(), [&](const test::AccessibleEventRecord& e) {
        return e.object == source && e.type == QAccessible::NameChanged;
    }));
    // Where screen readers hear value changes (Windows), the text comes as one too.
    QCOMPARE(std::any_of(events.cbegin(), events.cend(),
                         [&](const test::AccessibleEventRecord& e) {
                             return e.object == source && e.type == QAccessible::ValueChanged &&
                                    e.value == QVariant(shown);
                         }),
             platform::ScreenReadersHearValueChanges());
}

void TestMainWindow::dialogKeys_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<int>("result");
    struct Row {
        const char* what;
        const char* dialog;
        const char* keys;
        // The dialog's result after the keys: the assistant's option value, a completion choice,
        // or 0 when the dialog was cancelled or closed.
        int result;
    };
    // No product folder here: options a) and c) are disabled. Tab enters the options at
    // the checked one; the arrow keys move the check.
    const Row rows[] = {
        {"Return runs the checked option", "assistant", "Return", TAssistent_FRM::OneFile},
        {"option d) by arrow key", "assistant", "Down Return", TAssistent_FRM::ChosenFolder},
        {"Return on Abbrechen", "assistant", "Backtab Return", 0},
        {"Escape", "assistant", "Escape", 0},
        {"Return ends the program", "completion", "Return", TFertig_FRM::Close},
        {"Return on Weiter", "completion", "Tab Return", TFertig_FRM::Continue},
        {"Escape as the close box", "completion", "Escape", 0},
    };
    // Tags read like "assistant: Escape"; in the rows, Down from b) passes over the disabled c) to
    // d), and Backtab from b) wraps round to Abbrechen, last in the tab order.
    for (const Row& r : rows)
        QTest::addRow("%s: %s", r.dialog, r.what)
            << QString::fromLatin1(r.dialog) << QString::fromLatin1(r.keys) << r.result;
}

void TestMainWindow::dialogKeys() {
    QFETCH(QString, dialog);
    QFETCH(QString, keys);
    QFETCH(int, result);
    Forms f;
    auto* d = static_cast<QDialog*>(windowOf(f, dialog));
    // 99 matches no expected result, so a dialog that closed without setting one fails the
    // comparison.
    d->setResult(99);
    QVERIFY(showActive(d));
    // The focus starts on the first control of the tab order.
    QCOMPARE(QApplication::focusWidget(), dialog == QLatin1String("assistant")
                                              ? static_cast<QWidget*>(f.assistent->ui->Datei_RB)
                                              : f.fertig->ui->Exit_BTN);
    typeKeys(d, keys);
    // Every key sequence must end by closing the dialog.
    QVERIFY(!d->isVisible());
    QCOMPARE(d->result(), result);
}

void TestMainWindow::menuByKeyboard_data() {
    QTest::addColumn<QString>("key");
    QTest::newRow("Alt") << "Alt";
    QTest::newRow("F10") << "F10";
}

void TestMainWindow::menuByKeyboard() {
    QFETCH(QString, key);
    Forms f;
    auto* ui = f.form->ui;
    ui->FileName_EDT->setText(QStringLiteral("/tmp/x.zip")); // the assistant does not open by itself
    QVERIFY(showActive(f.form.get()));
    // Waits until the timer has stopped, so it cannot open anything while keys are typed.
    QTRY_VERIFY(!f.form->Timer1->isActive());
    QCOMPARE(QApplication::focusWidget(), ui->Message_MMO);

    // Escape leaves the menu for the field the customer was in.
    typeKeys(f.form.get(), key);
    // Either key moves the focus to the menu bar with its only entry highlighted.
    QCOMPARE(QApplication::focusWidget(), ui->Menu);
    QCOMPARE(ui->Menu->activeAction(), ui->Funktionwhlen1);
    typeKeys(f.form.get(), QStringLiteral("Escape"));
    QCOMPARE(QApplication::focusWidget(), ui->Message_MMO);
    QCOMPARE(t::modalCount(), 0);

    t::answerModal(chooseInAssistant(nullptr));
    // The same key followed by Return triggers the entry, which opens the assistant once, answered
    // with Abbrechen.
    typeKeys(f.form.get(), key + QStringLiteral(" Return"));
    QCOMPARE(t::modalCount(), 1);
    QCOMPARE(f.status(), QStringLiteral("09:05:01 Uhr - Assistent ohne Auswahl beendet"));
}

void TestMainWindow::assistantOptions_data() {
    QTest::addColumn<QStringList>("folders"); // made below drive_c
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("productEnabled");
    QTest::addColumn<bool>("reportsEnabled");
    QTest::newRow("no product") << QStringList() << QStringList() << false << false;
    QTest::newRow("product only") << QStringList{QStringLiteral("ORVAN2000")} << QStringList() << true
                                  << false;
    // The reports option needs both the REPORT subfolder and PARA.DBF; either alone leaves c)
    // disabled.
    QTest::newRow("report without para.dbf")
        << QStringList{QStringLiteral("ORVAN2000/REPORT")} << QStringList() << true << false;
    QTest::newRow("para.dbf without report")
        << QStringList{QStringLiteral("ORVAN2000")} << QStringList{QStringLiteral("ORVAN2000/PARA.DBF")}
        << true << false;
    // Folder and file names are matched regardless of letter case.
    QTest::newRow("all, other letter case")
        << QStringList{QStringLiteral("Orvan2000/Report")}
        << QStringList{QStringLiteral("Orvan2000/Para.dbf")} << true << true;
}

void TestMainWindow::assistantOptions() {
    QFETCH(QStringList, folders);
    QFETCH(QStringList, files);
    QFETCH(bool, productEnabled);
    QFETCH(bool, reportsEnabled);
    // Made before the forms are built and shown, so the assistant finds them when it is shown.
    for (const QString& d : folders)
        m_prefix->makeFolder(d);
    for (const QString& p : files)
        m_prefix->copyFixture(QStringLiteral("dbf/para.dbf"), p);
    Forms f;
    TAssistent_FRM& a = *f.assistent;
    // The customer chose option d) last time; a present product folder preselects a) again.
    a.ui->Ordner_RB->setChecked(true);
    // Options are enabled and checked when the dialog is shown.
    a.show();
    QCOMPARE(a.ui->ORVAN_RB->isEnabled(), productEnabled);
    QCOMPARE(a.ui->ORVAN_LBL->isEnabled(), productEnabled);
    // With a) enabled it becomes checked, replacing d); without it d) stays checked.
    QCOMPARE(a.ui->ORVAN_RB->isChecked(), productEnabled);
    QCOMPARE(a.ui->Ordner_RB->isChecked(), !productEnabled);
    QCOMPARE(a.ui->Reports_RB->isEnabled(), reportsEnabled);
    QCOMPARE(a.ui->Reports_LBL->isEnabled(), reportsEnabled);
    // Options b) and d) stay enabled in every row.
    QVERIFY(a.ui->Datei_RB->isEnabled());
    QVERIFY(a.ui->Ordner_RB->isEnabled());
    a.hide();
}

void TestMainWindow::assistantResults_data() {
    QTest::addColumn<QString>("radio");
    QTest::addColumn<int>("result");
    // The result the assistant returns for each option, with 0 for Abbrechen.
    QTest::newRow("b) one file") << QStringLiteral("Datei_RB") << -1;
    QTest::newRow("c) settings") << QStringLiteral("Reports_RB") << -2;
    QTest::newRow("a) product") << QStringLiteral("ORVAN_RB") << -3;
    QTest::newRow("d) folder") << QStringLiteral("Ordner_RB") << -4;
    QTest::newRow("cancel") << QString() << 0;
}

void TestMainWindow::assistantResults() {
    QFETCH(QString, radio);
    QFETCH(int, result);
    // A full product folder with reports and PARA.DBF, so every option is enabled and can be
    // picked.
    m_prefix->makeFolder(QStringLiteral("ORVAN2000/REPORT"));
    m_prefix->copyFixture(QStringLiteral("dbf/para.dbf"), QStringLiteral("ORVAN2000/PARA.DBF"));
    Forms f;
    // The Latin-1 bytes live in this local, so the pointer passed on stays valid while the
    // returned function runs.
    const QByteArray name = radio.toLatin1();
    // The returned function is called at once on the assistant, without going through the seam.
    const int r = chooseInAssistant(radio.isEmpty() ? nullptr : name.constData())(*f.assistent);
    QCOMPARE(r, result);

    // Nothing chosen: the assistant ends with only its status line.
    if (result == 0) {
        // StarteAssistent(0) sets only the status; no file dialog and no message follow.
        f.form->StarteAssistent(r);
        QCOMPARE(f.status(), QStringLiteral("09:05:01 Uhr - Assistent ohne Auswahl beendet"));
        QVERIFY(t::fileRequests().isEmpty());
        QVERIFY(t::messages().isEmpty());
    }
}

void TestMainWindow::assistantOneFileOpensFileDialog() {
    Forms f;
    // Choosing b) leads straight to the file dialog, which is then answered as cancelled.
    t::answerModal(chooseInAssistant("Datei_RB"));
    t::answerFile(QString());
    // Runs the assistant through the seam, where the queued answer picks b).
    f.form->ShowAssistent();
    QCOMPARE(t::fileRequests().size(), 1);
    QCOMPARE(f.status(), QStringLiteral("09:05:01 Uhr - Dateiauswahl abgebrochen"));
}

void TestMainWindow::assistantFolderBrowserCancelled() {
    Forms f;
    t::answerFolder(QString());
    // Option d) asks for a folder; cancelling leaves only the status line and an empty file name.
    f.form->StarteAssistent(TAssistent_FRM::ChosenFolder);
    QCOMPARE(t::folderPrompts(), QStringList{QStringLiteral("Wählen Sie einen Ordner zur Übertragung aus:")});
    QCOMPARE(f.status(),
             QStringLiteral("09:05:01 Uhr - Übertragung eines bestimmten Ordners ausgewählt, bitte wählen "
                            "Sie den Ordner aus"));
    QVERIFY(t::messages().isEmpty());
    QVERIFY(f.form->ui->FileName_EDT->text().isEmpty());
}

void TestMainWindow::archiveWithoutCustomerAsksForData() {
    QTemporaryDir temp;
    // TEMP points to a temporary folder so the archive is written there; the old value comes back
    // right after the call, before any check can end the test.
    const QByteArray oldTemp = qgetenv("TEMP");
    qputenv("TEMP", QFile::encodeName(temp.path()));
    // An empty product folder, enough to be packed.
    m_prefix->makeFolder(QStringLiteral("ORVAN2000"));
    Forms f;
    QSignalSpy transfer(f.form->ui->Transfer_BTN, &QPushButton::clicked);
    // Yes answers the prompt to start packing; it becomes messages()[0].
    t::answerMessage(MsgAnswer::Yes); // start packing
    f.form->StarteAssistent(TAssistent_FRM::ProductFolder);
    qputenv("TEMP", oldTemp);

    QCOMPARE(f.form->SubfolderChoice, 1);
    // The archive name ends in the fixed clock's hhmmss: 09:05:01 gives 090501.
    QCOMPARE(f.form->ui->FileName_EDT->text(),
             QDir(temp.path()).filePath(QStringLiteral("ORVAN2000_AUTO-090501.zip")));
    // Neither name nor number is set, so after packing the program asks for customer data instead
    // of starting the transfer.
    QCOMPARE(transfer.count(), 0);
    QCOMPARE(t::messages().size(), 2);
    QCOMPARE(t::messages()[1].caption, QStringLiteral("Bitte Kundendaten ergänzen"));
    QCOMPARE(
        t::messages()[1].text,
        QStringLiteral("Die ZIP-Datei mit dem vollständigem Inhalt des Ordners \"C:\\Orvan2000\" wurde "
                       "erstellt.\n\r\n\rBitte prüfen und ergänzen Sie ggf. Kundennamen, Kundennummer und "
                       "Nachrichtentext und klicken dann auf \"Übertragung starten\"."));
    QCOMPARE(t::messages()[1].icon, MsgIcon::Information);
    QVERIFY(f.form->ui->FileSelect_BTN->isEnabled());
    QVERIFY(f.form->ui->Transfer_BTN->isEnabled());
    // The progress bar is back at 0 once packing has ended.
    QCOMPARE(f.form->ui->ProgressBar1->value(), 0);
    // Three lines, each ended by its break; what the customer types follows the empty one.
    const QString head = QStringLiteral("ZIP-Datei \"") + f.form->ui->FileName_EDT->text() +
                         QStringLiteral("\"\nQuelle: \"C:\\ORVAN2000\"\n\n");
    QCOMPARE(f.form->ui->Message_MMO->toPlainText(), head);
    // The report file holds the field text with CR LF breaks after its header, as Latin-1 bytes.
    QVERIFY(f.form->ReportFileBytes().endsWith(
        "--- Nachricht ---\n\r" + QString(head).replace(u'\n', QStringLiteral("\r\n")).toLatin1()));
    // split gives four parts, the last empty after the final \n, and mid(0, 3) keeps the two lines
    // and the empty one; the mail body's first entry holds the header, hence mid(1).
    QCOMPARE(f.form->ReportMailBody().mid(1), head.split(u'\n').mid(0, 3));
    // Typing appends after the empty line: the report then ends with an empty CR LF line and
    // "Hallo", and the mail gains a fourth line.
    QTest::keyClicks(f.form->ui->Message_MMO, QStringLiteral("Hallo"));
    QCOMPARE(f.form->ui->Message_MMO->toPlainText(), head + QStringLiteral("Hallo"));
    QVERIFY(f.form->ReportFileBytes().endsWith("\"\r\n\r\nHallo"));
    QCOMPARE(f.form->ReportMailBody().mid(1), head.split(u'\n').mid(0, 3) << QStringLiteral("Hallo"));
}

void TestMainWindow::packingErrorEnablesButtons() {
    QTemporaryDir temp;
    const QByteArray oldTemp = qgetenv("TEMP");
    qputenv("TEMP", QFile::encodeName(temp.path()));
    // Two small files, so packing has something to read.
    m_prefix->makeFile(QStringLiteral("ORVAN2000/eins.txt"), "1");
    m_prefix->makeFile(QStringLiteral("ORVAN2000/zwei.txt"), "2");
    Forms f;
    // A name is set; the spy then shows that no transfer started after the error.
    f.form->ui->KName_EDT->setText(QStringLiteral("Müller"));
    QSignalSpy transfer(f.form->ui->Transfer_BTN, &QPushButton::clicked);
    // Once the folder is scanned (the message field names the archive), the files
    // vanish before they are read.
    connect(f.form->ui->Message_MMO, &QPlainTextEdit::textChanged, this, [this] {
        QFile::remove(m_prefix->driveC(QStringLiteral("ORVAN2000/eins.txt")));
        QFile::remove(m_prefix->driveC(QStringLiteral("ORVAN2000/zwei.txt")));
    });
    t::answerMessage(MsgAnswer::Yes);
    bool raised = false;
    // The error is expected to leave StarteAssistent; catching it here lets the test check the
    // form afterwards.
    try {
        f.form->StarteAssistent(TAssistent_FRM::ProductFolder);
    } catch (const Error& e) {
        raised = true;
        // The error names the file.
        QVERIFY2(e.message().contains(QRegularExpression(QStringLiteral("/ORVAN2000/(eins|zwei)\\.txt\""))),
                 qPrintable(e.message()));
    }
    // Restored once the call has ended, whether it returned or raised Error.
    qputenv("TEMP", oldTemp);
    QVERIFY(raised); // on to the application's standard error box
    QCOMPARE(transfer.count(), 0);
    QVERIFY(f.form->ui->FileSelect_BTN->isEnabled());
    QVERIFY(f.form->ui->Transfer_BTN->isEnabled());
    QCOMPARE(f.form->ui->ProgressBar1->value(), 0);
    // Packing got as far as its last status line before the error surfaced.
    QVERIFY(f.status().endsWith(QStringLiteral("Archiv vollständig erstellt ...")));
    // The message field, which goes into the report and the mail, says what is missing.
    QVERIFY2(f.form->ui->Message_MMO->toPlainText().contains(
                 QRegularExpression(QStringLiteral("\nDas Archiv ist unvollständig: \".*/ORVAN2000/"
                                                   "(eins|zwei)\\.txt\" konnte nicht gelesen werden \\("))),
             qPrintable(f.form->ui->Message_MMO->toPlainText()));
}

void TestMainWindow::errorInHandlerShowsErrorBox() {
    Forms f;
    bool after = false;
    // An error escaping a handler run from the event loop reaches the standard box.
    QTimer::singleShot(0, this, [] { throw Error(QStringLiteral("E/A-Fehler 5")); });
    // Runs only if the loop went on after the throw; QTRY_VERIFY keeps processing events until
    // then, so `after`, captured by reference, is still alive when it is set.
    QTimer::singleShot(10, this, [&] { after = true; });
    QTRY_VERIFY(after);
    QCOMPARE(t::messages().size(), 1);
    // One box with the program's title, the error text unchanged, the error icon and only OK.
    QCOMPARE(t::messages()[0].caption, kAppTitle);
    QCOMPARE(t::messages()[0].text, QStringLiteral("E/A-Fehler 5"));
    QCOMPARE(t::messages()[0].icon, MsgIcon::Error);
    QCOMPARE(t::messages()[0].buttons, MsgButtons::Ok);
    QVERIFY(f.form->ui->FileSelect_BTN->isEnabled()); // the program goes on
}

void TestMainWindow::mailLinesAreTheFieldsLines_data() {
    QTest::addColumn<int>("linesBefore");
    QTest::addColumn<bool>("shown");
    QTest::newRow("paragraph in view") << 0 << true;
    // 400 lines put the paragraph far below the visible part, so the wrapping must not depend on
    // what is scrolled into view.
    QTest::newRow("paragraph below many lines") << 400 << true;
    // The field lays out only what it has shown; the mail must not get the paragraph
    // unwrapped because the window was hidden (minimized) meanwhile.
    QTest::newRow("window hidden") << 40 << false;
}

void TestMainWindow::mailLinesAreTheFieldsLines() {
    QFETCH(int, linesBefore);
    QFETCH(bool, shown);
    Forms f;
    // Left hidden in the last row, so the field has not yet laid out its text when the lines are
    // read.
    if (shown)
        f.form->show();
    // Four copies of the sentence with the final blank trimmed, too long for one line at the
    // field's width.
    const QString paragraph =
        QStringLiteral("Guten Tag, anbei die Daten vom Monatsabschluss. ").repeated(4).trimmed();
    QString head = QStringLiteral("Hallo\n");
    // Filler lines "Zeile 0", "Zeile 1" and so on before the paragraph.
    for (int i = 0; i < linesBefore; ++i)
        head += QStringLiteral("Zeile %1\n").arg(i);
    f.form->ui->Message_MMO->setPlainText(head + paragraph + QStringLiteral("\nGruß"));
    // Lets pending layout events run before the lines are read.
    QCoreApplication::processEvents();
    const QStringList lines = f.form->displayedMessageLines();
    // The long paragraph wraps at the field's width: several entries, nothing lost.
    QVERIFY2(lines.size() >= 4 + linesBefore, qPrintable(lines.join(u'|')));
    QCOMPARE(lines.first(), QStringLiteral("Hallo"));
    QCOMPARE(lines.last(), QStringLiteral("Gruß"));
    // The pieces between the filler and "Gruß", joined with nothing, must give back the paragraph,
    // so no character is lost or added at the breaks.
    QCOMPARE(lines.mid(1 + linesBefore, lines.size() - 2 - linesBefore).join(QString()), paragraph);
    const QStringList body = f.form->ReportMailBody();
    // The mail body is exactly the displayed lines after its header entry.
    QCOMPARE(body.mid(1), lines);
    QVERIFY(body.first().endsWith(QStringLiteral("--- Nachricht ---\n\r")));
    // The report file keeps the paragraph on one line, with the typed CR LF breaks.
    QVERIFY(f.form->ReportFileBytes().endsWith((paragraph + QStringLiteral("\r\nGruß")).toLatin1()));
    if (!shown) {
        // The same lines as the field shows once the window is back.
        f.form->show();
        QCoreApplication::processEvents();
        // After showing, the field's own layout must give the lines already read while hidden.
        QCOMPARE(f.form->displayedMessageLines(), lines);
    }
}

void TestMainWindow::prefillAtStart() {
    // Lower-case folder and file names; the prefill is expected to find the file anyway.
    m_prefix->copyFixture(QStringLiteral("dbf/para.dbf"), QStringLiteral("Orvan2000/para.dbf"));
    Forms f;
    // First non-empty value of each type, as stored (inner blanks stay until a transfer).
    QCOMPARE(f.form->ui->KNr_EDT->text(), QStringLiteral("12 34"));
    QCOMPARE(f.form->ui->KName_EDT->text(), QStringLiteral("Müller & Söhne GmbH"));
    // Paths are kept as stored in the file, backslashes included.
    QCOMPARE(f.form->DataPath, QStringLiteral("C:\\ORVAN2000\\DATEN\\"));
    QCOMPARE(f.form->DBMasterPath, QStringLiteral("\\\\SERVER\\ORVAN\\PARA.DBF"));
    QVERIFY(t::messages().isEmpty());
    QCOMPARE(f.status(), QStringLiteral("09:05:01 Uhr - Startklar"));
}

void TestMainWindow::prefillErrorStillShowsWindow() {
    // A truncated copy of the file, so reading stops with an I/O error partway through.
    m_prefix->copyFixture(QStringLiteral("dbf/para_truncated.dbf"), QStringLiteral("ORVAN2000/PARA.DBF"));
    Forms f;
    // The error is reported once, while the form is built, with the program's title.
    QCOMPARE(t::messages().size(), 1);
    QCOMPARE(t::messages()[0].caption, kAppTitle);
    QCOMPARE(t::messages()[0].text, QStringLiteral("E/A-Fehler 38"));
    QCOMPARE(t::messages()[0].icon, MsgIcon::Error);
    // What was read before the error stays.
    QCOMPARE(f.form->ui->KNr_EDT->text(), QStringLiteral("4711"));
    QCOMPARE(f.form->DataPath, QStringLiteral("C:\\D\\"));
    // The title is still set despite the error.
    QVERIFY(f.form->windowTitle().endsWith(QStringLiteral(" V1.24")));
    f.form->show();
    QVERIFY(f.form->isVisible());
}

int main(int argc, char** argv) {
    // The application object comes first; t::enable then sends the program's dialogs through the
    // test seam before any test builds a form.
    qm::Application app(argc, argv);
    t::enable();
    TestMainWindow tc;
    // QTest::qExec runs every private slot of tc in declaration order, with the command-line
    // arguments able to select tests.
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_mainwindow.moc"
