#include "TForm1.h"

#include "Application.h"
#include "Dialogs.h"
#include "Fertig_Unit.h"
#include "Unit2.h"
#include "common/AppInfo.h"
#include "common/Clock.h"
#include "common/DateFormat.h"
#include "common/FileFacts.h"
#include "common/Text.h"
#include "platform/ProductWindow.h"
#include "platform/Taskbar.h"
#include "ui_TForm1.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QShowEvent>
#include <QStatusBar>
#include <QTimer>

namespace {

TForm1* g_taskbarWindow = nullptr;

qm::platform::WindowHandle taskbarWindowHandle() {
    return g_taskbarWindow ? reinterpret_cast<qm::platform::WindowHandle>(g_taskbarWindow->winId()) : nullptr;
}

QFont windowFont(int pixels, bool bold = false) {
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

} // namespace

TForm1::TForm1(const QStringList& arguments, QWidget* parent)
    : QMainWindow(parent), ui(new Ui::TForm1), m_arguments(arguments) {
    ui->setupUi(this);
    setFont(windowFont(11));

    // Fixed single border with the close box only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);

    // Grey labels use the system colour for disabled text.
    const QColor grey = palette().color(QPalette::Disabled, QPalette::WindowText);
    for (QLabel* l :
         {ui->Label5, ui->DSize_LBL, ui->Label6, ui->DDate_LBL, ui->Label3, ui->StartZeit_LBL, ui->Label4,
          ui->EndZeitPunkt_LBL, ui->Label7, ui->Restdauer_LBL, ui->Label8, ui->Speed_LBL}) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, grey);
        l->setPalette(p);
    }
    // Labels size themselves to their text, as they keep their top-left corner.
    for (QLabel* l : ui->ClientArea->findChildren<QLabel*>())
        l->adjustSize();

    StatusPanel = new QLabel(ui->StatusBar);
    StatusPanel->setObjectName(QStringLiteral("StatusPanel"));
    ui->StatusBar->addWidget(StatusPanel, 1);
    ui->StatusBar->setFixedHeight(19);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(100);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

    connect(ui->FileSelect_BTN, &QPushButton::clicked, this, &TForm1::FileSelect_BTNClick);
    connect(ui->Transfer_BTN, &QPushButton::clicked, this, &TForm1::Transfer_BTNClick);
    connect(ui->Funktionwhlen1, &QAction::triggered, this, &TForm1::Funktionwhlen1Click);

    // Client area 588 x 464 (status bar included) below the menu bar.
    ui->ClientArea->setFixedSize(588, 464 - 19);
    setFixedSize(588, 464 + ui->Menu->sizeHint().height());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }

    qm::setMainWindow(this);
    g_taskbarWindow = this;
    qm::platform::TaskbarSetWindowProvider(&taskbarWindowHandle);
    // An error while creating the window is reported; the window still appears.
    qm::runGuarded(this, [this] { FormCreate(); });
}

TForm1::~TForm1() {
    if (g_taskbarWindow == this) {
        qm::platform::TaskbarRelease();
        g_taskbarWindow = nullptr;
    }
    delete ui;
}

void TForm1::attachDialogs(TAssistent_FRM* assistent, TFertig_FRM* fertig) {
    m_assistent = assistent;
    m_fertig = fertig;
}

void TForm1::FormCreate() {
    setWindowTitle(windowTitle() + QStringLiteral(" ") + qm::kVersion);
    qm::platform::TaskbarInit();
    Status(QStringLiteral("Startklar"));
}

void TForm1::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TForm1::FormShow() {
    Status(QStringLiteral("Programm gestartet ..."));
    ui->Message_MMO->setFocus();
    if (m_arguments.isEmpty() && qm::platform::FindProductWindow()) {
        message(
            {QStringLiteral("Orvan-Auftragsabwicklung ist noch aktiv!"),
             QStringLiteral("Die ORVAN Auftragsabwicklung wird noch ausgeführt!\n\r\n\rBitte beachten Sie, "
                            "dass Orvan-Daten nur dann übertragen werden können, wenn die "
                            "Orvan-Auftragsabwicklung nicht mehr ausgeführt wird.\n\r\n\rBeenden Sie vor dem "
                            "Fortfahren Orvan!"),
             qm::MsgIcon::Warning, qm::MsgButtons::Ok});
    }
    Timer1->start();
}

void TForm1::Timer1Timer() {
    pump();
    Timer1->stop();
    if (ui->FileName_EDT->text().isEmpty())
        ShowAssistent();
}

void TForm1::Funktionwhlen1Click() {
    if (ui->FileSelect_BTN->isEnabled())
        ShowAssistent();
}

void TForm1::Status(const QString& Msg) {
    StatusPanel->setText(qm::formatDateTime(QStringLiteral("HH:NN:SS "), qm::now()) +
                         QStringLiteral("Uhr - ") + Msg);
    pump();
}

void TForm1::DisableButtons() {
    ui->FileSelect_BTN->setEnabled(false);
    ui->Transfer_BTN->setEnabled(false);
}

void TForm1::EnableButtons() {
    ui->FileSelect_BTN->setEnabled(true);
    ui->Transfer_BTN->setEnabled(true);
}

void TForm1::SetControlStatus(bool State) {
    ui->FileName_EDT->setEnabled(State);
    ui->FileSelect_BTN->setEnabled(State);
    ui->KName_EDT->setEnabled(State);
    ui->KNr_EDT->setEnabled(State);
    ui->Message_MMO->setEnabled(State);
    pump();
}

void TForm1::pump() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

qm::MsgAnswer TForm1::message(const qm::MessageRequest& request) {
    return qm::ui::message(this, request);
}

void TForm1::FileSelect_BTNClick() {
    ui->ProgressBar1->setValue(0);
    qm::platform::TaskbarSetValue(static_cast<std::uint64_t>(ui->ProgressBar1->value()),
                                  static_cast<std::uint64_t>(ui->ProgressBar1->maximum()));
    for (QLabel* l : {ui->StartZeit_LBL, ui->EndZeitPunkt_LBL, ui->Speed_LBL, ui->Restdauer_LBL})
        l->setText(QStringLiteral("-"));

    qm::ui::FileRequest request;
    request.caption = QStringLiteral("Wählen Sie eine Datei zur Übertragung aus");
    // "*" as well as "*.*": files without an extension are files too off Windows.
    request.filters = {QStringLiteral("Alle Dateien (*.*) (* *.*)"),
                       QStringLiteral("Gepackte Daten (*.zip *.rar)"),
                       QStringLiteral("Datenbanken (*.dbf *.DBF)")};
    const QString current = ui->FileName_EDT->text();
    if (qm::fileExists(current))
        request.startFolder = QFileInfo(qm::localPath(current)).absolutePath();

    const QString chosen = qm::ui::chooseFile(this, request);
    if (chosen.isEmpty()) {
        Status(QStringLiteral("Dateiauswahl abgebrochen"));
        return;
    }
    ui->Transfer_BTN->setEnabled(true);
    ui->FileName_EDT->setText(chosen);
    ShowFileInfo();
    Status(QStringLiteral("Datei ausgewählt - Tragen Sie Ihre Daten ein und klicken Sie auf \"Übertragung "
                          "starten\""));

    const QString selected = QStringLiteral("Sie haben die Datei \"") + chosen +
                             QStringLiteral("\" ausgewählt.") + QStringLiteral("\n\r\n\r");
    if (!ui->KName_EDT->text().isEmpty() || !ui->KNr_EDT->text().isEmpty()) {
        const auto answer =
            message({QStringLiteral("Bereit zur Übertragung"),
                     selected + QStringLiteral("Soll die Übertragung jetzt automatisch gestartet werden?"),
                     qm::MsgIcon::Information, qm::MsgButtons::YesNo});
        if (answer == qm::MsgAnswer::Yes)
            ui->Transfer_BTN->click();
    } else {
        message({QStringLiteral("Bitte Kundendaten ergänzen"),
                 selected + QStringLiteral("Bitte prüfen und ergänzen Sie ggf. Kundennamen, Kundennummer und "
                                           "Nachrichtentext und klicken dann auf \"Übertragung starten\"."),
                 qm::MsgIcon::Information, qm::MsgButtons::Ok});
        ui->KName_EDT->setFocus();
    }
}

void TForm1::ShowFileInfo() {
    const QString path = ui->FileName_EDT->text();
    SelectedFileSize = qm::GetFileSize(path);
    ui->DSize_LBL->setText(qm::sizeLabel(SelectedFileSize));
    ui->DSize_LBL->adjustSize();
    // A file that vanished shows "-" as its date rather than failing.
    ui->DDate_LBL->setText(qm::fileDateLabel(path));
    ui->DDate_LBL->adjustSize();
}

void TForm1::Transfer_BTNClick() {}

void TForm1::ShowAssistent() {
    if (!m_assistent)
        return;
    StarteAssistent(qm::ui::execModal(*m_assistent));
}

void TForm1::StarteAssistent(int mr) {
    switch (mr) {
    case -1:
        Status(
            QStringLiteral("Übertragung einer bestimmten Datei ausgewählt, bitte wählen Sie die Datei aus"));
        ui->FileSelect_BTN->click();
        break;
    default:
        Status(QStringLiteral("Assistent ohne Auswahl beendet"));
        break;
    }
}
