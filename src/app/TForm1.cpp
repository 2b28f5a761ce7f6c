#include "TForm1.h"

#include "Accessibility.h"
#include "Application.h"
#include "Dialogs.h"
#include "Fertig_Unit.h"
#include "Look.h"
#include "Unit2.h"
#include "common/AppInfo.h"
#include "common/Clock.h"
#include "common/DateFormat.h"
#include "common/FileFacts.h"
#include "common/Text.h"
#include "net/MailMessage.h"
#include "platform/ProductWindow.h"
#include "platform/SystemInfo.h"
#include "platform/Taskbar.h"
#include "transfer/Naming.h"
#include "transfer/Progress.h"
#include "transfer/Report.h"
#include "ui_TForm1.h"

#include <QAbstractTextDocumentLayout>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QShowEvent>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>

namespace {

TForm1* g_taskbarWindow = nullptr;

qm::platform::WindowHandle taskbarWindowHandle() {
    return g_taskbarWindow ? reinterpret_cast<qm::platform::WindowHandle>(g_taskbarWindow->winId()) : nullptr;
}

} // namespace

TForm1::TForm1(const QStringList& arguments, QWidget* parent)
    : QMainWindow(parent), ui(new Ui::TForm1), m_arguments(arguments) {
    ui->setupUi(this);
    qm::ui::applyWindowLook(this);

    // Fixed single border with the close box only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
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
    qm::ui::addMenuBarKey(ui->Menu);

    FTP.setPump([this] { pump(); });
    SMTP.setPump([this] { pump(); });

    // Client area 588 x 464 (status bar included) below the menu bar.
    ui->ClientArea->setFixedSize(588, 464 - 19);
    setFixedSize(588, 464 + ui->Menu->sizeHint().height());
    qm::ui::centerOnScreen(this);

    qm::setMainWindow(this);
    g_taskbarWindow = this;
    qm::platform::TaskbarSetWindowProvider(&taskbarWindowHandle);
    // An error while creating the window is reported; the window still appears.
    qm::runGuarded(this, [this] { FormCreate(); });
}

TForm1::~TForm1() {
    // Copies of the customer's folders do not stay behind, sent or not, except the one a kept
    // transfer is to go on with.
    for (const QString& archive : std::as_const(m_madeArchives))
        if (!m_record || archive != m_record->shownPath)
            QFile::remove(qm::localPath(archive));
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
    qm::PrefillFromParameterList(*this, *this);
}

QString TForm1::customerNumber() const {
    return ui->KNr_EDT->text();
}
void TForm1::setCustomerNumber(const QString& value) {
    ui->KNr_EDT->setText(value);
}
QString TForm1::customerName() const {
    return ui->KName_EDT->text();
}
void TForm1::setCustomerName(const QString& value) {
    ui->KName_EDT->setText(value);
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
    m_continueRefused = false;
    if (offerKeptTransfer() && !m_continueRefused)
        return;
    if (ui->FileName_EDT->text().isEmpty())
        ShowAssistent();
}

void TForm1::Funktionwhlen1Click() {
    if (ui->FileSelect_BTN->isEnabled())
        ShowAssistent();
}

void TForm1::setStatusLine(const QString& Msg) {
    qm::ui::setStatusText(StatusPanel, qm::formatDateTime(QStringLiteral("HH:NN:SS "), qm::now()) +
                                           QStringLiteral("Uhr - ") + Msg);
}

void TForm1::Status(const QString& Msg) {
    setStatusLine(Msg);
    pump();
}

void TForm1::passingStatus(const QString& text) {
    // A round of messages paints the line anew when it changed, and that paint costs far
    // more than the line (under Wine about 0.8 ms, some 15 calls into its server). The scan
    // and the packing let messages run every 2 ms and send a line for each folder and file,
    // by the thousand: a line that comes within 2 ms of the last round waits for the next
    // one, which paints the line then current. The text is set at once; the last one stays.
    constexpr qint64 kRoundMs = 2;
    setStatusLine(text);
    if (!m_sincePump.isValid() || m_sincePump.elapsed() >= kRoundMs)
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
    m_sincePump.start();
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

void TForm1::Transfer_BTNClick() {
    if (TransferState >= 1) {
        askAbort();
        return;
    }
    // The checksum lets window messages run before the state says "running":
    // a second click then must not start a second transfer inside the first.
    if (m_inTransfer)
        return;
    {
        m_inTransfer = true;
        struct Leave {
            bool& flag;
            ~Leave() { flag = false; }
        } leave{m_inTransfer};
        try {
            startTransfer();
        } catch (const qm::Cancelled&) {
            // The window was closed while the checksum ran: nothing is sent.
        }
    }
    closeWhenStopped();
}

void TForm1::closeWhenStopped() {
    if (m_stopRequested && !busy())
        close();
}

void TForm1::startTransfer() {
    // A typed path is shown, reported and mailed in the system's spelling, as a chosen one.
    const QString path = QDir::toNativeSeparators(qm::trimText(ui->FileName_EDT->text()));
    ui->FileName_EDT->setText(path);
    if (path.isEmpty()) {
        message({QStringLiteral("Keine Datei ausgewählt!"),
                 QStringLiteral(
                     "Sie haben keine Datei zur Übertragung ausgewählt!\n\r\n\rBitte überprüfen Sie den "
                     "Dateinamen.\n\rDer Vorgang wird abgebrochen!"),
                 qm::MsgIcon::Error, qm::MsgButtons::Ok});
        EnableButtons();
        return;
    }
    if (!qm::fileExists(path)) {
        message({QStringLiteral("Datei nicht gefunden!"),
                 QStringLiteral("Die angegebene Datei\n\r") + path +
                     QStringLiteral("\n\rkonnte nicht gefunden werden!\n\r\n\rBitte überprüfen Sie den "
                                    "Dateinamen.\n\rDer Vorgang wird abgebrochen!"),
                 qm::MsgIcon::Error, qm::MsgButtons::Ok});
        EnableButtons();
        return;
    }
    // The kept transfer of this file goes on under its names; a new one may need its place.
    const bool continuing = m_record && m_record->shownPath == path;
    if (!continuing && !claimRecordSlot()) {
        EnableButtons();
        return;
    }
    if (continuing) {
        ui->KNr_EDT->setText(m_record->customerNumber);
        ui->KName_EDT->setText(m_record->customerName);
        ui->Message_MMO->setPlainText(m_record->message);
    }
    TransferTimestamp =
        continuing ? m_record->timestamp : qm::formatDateTime(QStringLiteral("hh-nn-ss"), qm::now());
    ui->FileSelect_BTN->setEnabled(false);
    // From the checksum to the mail the system stays awake. It lets go before a question
    // that ends the transfer, and however this function is left.
    m_awake.hold();
    const struct Release {
        qm::StayAwake& awake;
        ~Release() { awake.release(); }
    } release{m_awake};
    // The fields stay as they are while the checksum runs: report, names and mail all
    // speak of the file whose checksum this is.
    SetControlStatus(false);
    try {
        FileMD5 = qm::MD5FromFile(path, *this);
        if (m_stopRequested)
            throw qm::Cancelled();
    } catch (...) {
        SetControlStatus(true);
        EnableButtons();
        throw;
    }
    ShowFileInfo();
    if (continuing) {
        // A kept archive may have been damaged, a file of the customer's changed meanwhile.
        QString problem = qm::localFileProblem(*m_record);
        if (problem.isEmpty() && FileMD5.compare(m_record->md5, Qt::CaseInsensitive) != 0)
            problem = QStringLiteral("Der Inhalt der Datei \"%1\" hat sich seitdem verändert.").arg(path);
        if (!problem.isEmpty()) {
            m_awake.release();
            const QString folder = m_record->folder;
            dropRecord();
            m_continueRefused = true;
            message({QStringLiteral("Übertragung nicht fortsetzbar"),
                     QStringLiteral("Die unterbrochene Übertragung in den Ordner \"%1\" kann nicht "
                                    "fortgesetzt werden:\n\r")
                             .arg(folder) +
                         problem + QStringLiteral("\n\r\n\rBitte starten Sie die Übertragung neu."),
                     qm::MsgIcon::Warning, qm::MsgButtons::Ok});
            ui->FileName_EDT->clear();
            ShowFileInfo();
            SetControlStatus(true);
            EnableButtons();
            return;
        }
    }

    ui->KName_EDT->setText(qm::trimText(ui->KName_EDT->text()));
    ui->KNr_EDT->setText(qm::trimText(qm::replaceAll(ui->KNr_EDT->text(), QStringLiteral(" "), QString())));
    if (ui->KName_EDT->text().isEmpty() && ui->KNr_EDT->text().isEmpty()) {
        m_awake.release();
        message({QStringLiteral("Absenderangaben fehlen"),
                 QStringLiteral(
                     "Bitten tragen Sie Ihren Namen oder Ihre Kundennummer\n\rin die dafür vorgesehenen "
                     "Felder ein.\n\r\n\rKlicken Sie danach auf die Schaltfläche \"Übertragung "
                     "starten\"\n\rUm den Datenversand zu starten!"),
                 qm::MsgIcon::Warning, qm::MsgButtons::Ok});
        SetControlStatus(true);
        EnableButtons();
        return;
    }
    m_remoteFolder = continuing
                         ? m_record->folder
                         : qm::RemoteFolder(qm::now().date(), ui->KNr_EDT->text(), ui->KName_EDT->text());

    ui->Transfer_BTN->setText(QStringLiteral("<<< Übertragung Abbrechen >>>"));
    SetControlStatus(false);
    m_startTime = qm::now();
    m_closeAfterTransfer = false;
    m_abortByClose = false;

    QString sent = path;
    try {
        const QString base =
            continuing ? m_record->baseName : qm::RemoteBaseName(TransferTimestamp, FileMD5, path);
        // Settings are read for each transfer, so a corrected file applies at once.
        m_settings = qm::loadSettings();
        if (const QString problem = m_settings.ftpProblem(); !problem.isEmpty())
            throw qm::Error(problem);
        // Nothing is sent when a name could smuggle a command onto the control line.
        for (const QString& name : {m_remoteFolder, base, qm::uploadingReportName(base)})
            qm::FtpClient::checkRemoteName(name);
        if (continuing) {
            if (const QString problem = keptTransferProblem(*m_record); !problem.isEmpty()) {
                dropRecord();
                throw qm::Error(problem);
            }
        }
        // The report of a kept transfer keeps its start time and MD5.
        QByteArray report = continuing ? m_record->report : QByteArray();
        if (!continuing)
            recordTransfer(sent, base, report);
        qm::TransferJob job{qm::localPath(sent), m_remoteFolder, base, FileMD5, [report] { return report; }};
        job.continuing = continuing;
        m_session.run(m_settings.ftp, job);
    } catch (const qm::Error& e) {
        m_awake.release();
        // The customer's Yes to the abort question drops the transfer; anything else keeps it
        // for another try.
        const auto* ftpError = dynamic_cast<const qm::FtpError*>(&e);
        const bool aborted = m_session.abortRequested() || (ftpError && ftpError->userAborted());
        if (m_record && aborted && !m_abortByClose)
            dropRecord(true);
        reportTransferError(e, m_record.has_value());
        TransferState = 0;
        SetControlStatus(true);
        // Disabled once the data was complete (a refused rename fails after that point).
        ui->Transfer_BTN->setEnabled(true);
        ui->Transfer_BTN->setText(QStringLiteral(">>> Übertragung starten <<<"));
        m_stopRequested = m_stopRequested || m_closeAfterTransfer;
        return;
    }
    if (!m_record)
        removeSentArchive(sent);

    SendNotification();
    if (m_terminated)
        return;
    TransferState = 0;
    ui->FileSelect_BTN->setEnabled(true);
    SetControlStatus(true);
    ui->Transfer_BTN->setText(QStringLiteral(">>> Übertragung starten <<<"));
    ui->Message_MMO->clear();
    // The customer closed the window while the notification went out.
    m_stopRequested = m_stopRequested || m_closeAfterTransfer;
}

void TForm1::transferStateChanged(int state) {
    TransferState = state;
    // The data is complete on the server: from here on there is nothing left to abort.
    if (state == qm::TransferSession::Finishing)
        ui->Transfer_BTN->setEnabled(false);
}

void TForm1::dataUploadStarting() {
    Status(QStringLiteral("Übertrage Datei ") + qm::fileNameOf(ui->FileName_EDT->text()) +
           QStringLiteral(" (") + ui->DSize_LBL->text() + QStringLiteral(")"));
    ui->StartZeit_LBL->setText(qm::formatDateTime(QStringLiteral("HH:MM:SS"), m_startTime) +
                               QStringLiteral(" Uhr"));
    ui->StartZeit_LBL->adjustSize();
    ui->Restdauer_LBL->setText(QStringLiteral("-"));
}

void TForm1::removeSentArchive(const QString& path) {
    // Only archives this program made; a file the customer chose is never touched.
    if (m_madeArchives.removeAll(path) > 0)
        QFile::remove(qm::localPath(path));
}

namespace {

// "der Datei "x" in den Ordner "y" vom 08.04.2014 um 14:03 Uhr" for the questions on a kept transfer.
QString keptTransferText(const qm::TransferRecord& r) {
    return QStringLiteral("Die Übertragung der Datei \"%1\"\n\rin den Ordner \"%2\"\n\rvom %3 um %4 Uhr")
        .arg(qm::fileNameOf(r.shownPath), r.folder,
             qm::formatDateTime(QStringLiteral("dd.mm.yyyy"), r.started),
             qm::formatDateTime(QStringLiteral("hh:nn"), r.started));
}

} // namespace

QString TForm1::keptTransferProblem(const qm::TransferRecord& record) {
    const qm::FtpSettings& ftp = m_settings.ftp;
    if (ftp.host.compare(record.host, Qt::CaseInsensitive) != 0 || ftp.port != record.port ||
        ftp.user != record.user)
        return QStringLiteral("Die Einstellungen nennen inzwischen einen anderen Server oder eine andere "
                              "Anmeldung als bei ihrem Beginn.");
    return qm::localFileProblem(record);
}

bool TForm1::offerKeptTransfer() {
    qm::TransferRecord record;
    QString problem;
    switch (m_store.load(record, &problem)) {
    case qm::TransferStore::Loaded::None:
        return false;
    case qm::TransferStore::Loaded::Unreadable:
        m_store.setAside();
        Status(QStringLiteral("Die vorgemerkte Übertragung ist nicht lesbar und wurde beiseitegelegt: ") +
               problem);
        return false;
    case qm::TransferStore::Loaded::Ok:
        break;
    }
    if (!m_store.lock()) {
        message({QStringLiteral("Übertragung läuft bereits"),
                 QStringLiteral("Die unterbrochene Übertragung in den Ordner \"%1\" wird gerade in einem "
                                "anderen Fenster dieses Programms fortgesetzt.")
                     .arg(record.folder),
                 qm::MsgIcon::Information, qm::MsgButtons::Ok});
        return false;
    }
    m_record = record;
    if (record.started.addDays(qm::TransferStore::kKeepDays) < qm::now()) {
        dropRecord();
        Status(
            QStringLiteral("Die unterbrochene Übertragung vom %1 war älter als %2 Tage und wurde verworfen.")
                .arg(qm::formatDateTime(QStringLiteral("dd.mm.yyyy"), record.started))
                .arg(qm::TransferStore::kKeepDays));
        return false;
    }
    m_settings = qm::loadSettings();
    problem = m_settings.ftpProblem().isEmpty() ? keptTransferProblem(record) : QString();
    if (!problem.isEmpty()) {
        dropRecord();
        message({QStringLiteral("Übertragung nicht fortsetzbar"),
                 keptTransferText(record) +
                     QStringLiteral(" wurde nicht beendet und kann nicht fortgesetzt "
                                    "werden:\n\r") +
                     problem + QStringLiteral("\n\r\n\rBitte starten Sie die Übertragung neu."),
                 qm::MsgIcon::Warning, qm::MsgButtons::Ok});
        return false;
    }
    // What the server holds decides the customer's choice; a server out of reach only says so.
    Status(QStringLiteral("Prüfe, was der Server von der unterbrochenen Übertragung schon hat …"));
    qint64 held = -1;
    if (m_settings.ftpProblem().isEmpty()) {
        m_probing = true;
        held = m_session.heldOnServer(m_settings.ftp, record.folder, record.baseName);
        m_probing = false;
    }
    if (m_stopRequested) {
        m_store.unlock();
        m_record.reset();
        closeWhenStopped();
        return true;
    }
    const QString holds =
        held >= 0
            ? QStringLiteral("Auf dem Server liegen davon %1 von %2.")
                  .arg(qm::megabytesText(std::min(held, record.size)), qm::megabytesText(record.size))
            : QStringLiteral("Die Datei ist %1 groß; wie viel davon schon auf dem Server liegt, ließ sich "
                             "gerade nicht feststellen.")
                  .arg(qm::megabytesText(record.size));
    Status(QStringLiteral("Eine Übertragung wurde nicht beendet"));
    const qm::MsgAnswer answer =
        message({QStringLiteral("Übertragung fortsetzen?"),
                 keptTransferText(record) + QStringLiteral(" wurde nicht beendet.\n\r") + holds +
                     QStringLiteral("\n\r\n\rSoll sie jetzt fortgesetzt werden?\n\r\n\r"
                                    "Ja: Die Übertragung wird fortgesetzt.\n\r"
                                    "Nein: Die Übertragung wird verworfen.\n\r"
                                    "Abbrechen: Beim nächsten Start erneut fragen."),
                 qm::MsgIcon::Question, qm::MsgButtons::YesNoCancel});
    if (answer == qm::MsgAnswer::Yes) {
        ui->FileName_EDT->setText(record.shownPath);
        if (record.archive && !m_madeArchives.contains(record.shownPath))
            m_madeArchives.append(record.shownPath);
        ShowFileInfo();
        ui->Transfer_BTN->setEnabled(true);
        ui->Transfer_BTN->click();
        return true;
    }
    if (answer == qm::MsgAnswer::No) {
        dropRecord();
        Status(QStringLiteral("Die unterbrochene Übertragung wurde verworfen"));
    } else {
        m_record.reset();
        m_store.unlock();
        Status(QStringLiteral("Die unterbrochene Übertragung bleibt für den nächsten Start vorgemerkt"));
    }
    return false;
}

bool TForm1::claimRecordSlot() {
    qm::TransferRecord kept;
    if (m_record) {
        kept = *m_record;
    } else {
        // Another copy of the program works on the kept one: this transfer goes unrecorded.
        if (!m_store.lock())
            return true;
        QString problem;
        const auto loaded = m_store.load(kept, &problem);
        if (loaded == qm::TransferStore::Loaded::Unreadable)
            m_store.setAside();
        if (loaded != qm::TransferStore::Loaded::Ok)
            return true;
    }
    const qm::MsgAnswer answer = message(
        {QStringLiteral("Unterbrochene Übertragung verwerfen?"),
         keptTransferText(kept) +
             QStringLiteral(" wurde nicht beendet und lässt sich noch fortsetzen. Vorgemerkt wird immer nur "
                            "eine Übertragung.\n\r\n\rSoll sie verworfen und die neue Übertragung gestartet "
                            "werden?"),
         qm::MsgIcon::Question, qm::MsgButtons::YesNo});
    if (answer == qm::MsgAnswer::Yes) {
        m_record = kept;
        dropRecord();
        // The place is this program's for the new transfer (unrecorded where it cannot be).
        m_store.lock();
        return true;
    }
    if (!m_record)
        m_store.unlock();
    Status(QStringLiteral("Die neue Übertragung wurde nicht gestartet"));
    return false;
}

void TForm1::recordTransfer(QString& path, const QString& base, QByteArray& report) {
    const bool archive = m_madeArchives.contains(path);
    try {
        if (!m_store.locked() && !m_store.lock())
            throw qm::Error(
                QStringLiteral("Ein anderes Fenster dieses Programms führt schon eine Übertragung."));
        if (archive) {
            // The system's clean-up of temporary files must not take it while it is kept.
            const QString kept = m_store.keepArchive(path);
            m_madeArchives.replace(m_madeArchives.indexOf(path), kept);
            path = kept;
            ui->FileName_EDT->setText(kept);
            ShowFileInfo();
        }
        report = ReportFileBytes();
        const qm::platform::NativeFacts facts = qm::pathFacts(path);
        qm::TransferRecord r;
        r.host = m_settings.ftp.host;
        r.port = m_settings.ftp.port;
        r.user = m_settings.ftp.user;
        r.folder = m_remoteFolder;
        r.baseName = base;
        r.report = report;
        r.shownPath = path;
        r.size = qint64(facts.size);
        r.modifiedMs = facts.modified;
        r.md5 = FileMD5;
        r.archive = archive;
        r.started = m_startTime;
        r.timestamp = TransferTimestamp;
        r.customerNumber = ui->KNr_EDT->text();
        r.customerName = ui->KName_EDT->text();
        r.message = ui->Message_MMO->toPlainText();
        m_store.save(r);
        m_record = r;
    } catch (const qm::Error& e) {
        if (report.isEmpty())
            report = ReportFileBytes();
        Status(QStringLiteral("Die Übertragung ließe sich nach einer Unterbrechung nicht fortsetzen: ") +
               e.message());
    }
}

void TForm1::dropRecord(bool keepArchive) {
    if (m_record) {
        m_store.drop(*m_record, !keepArchive);
        if (m_record->archive && !keepArchive)
            m_madeArchives.removeAll(m_record->shownPath);
        m_record.reset();
    }
    m_store.unlock();
}

void TForm1::reportTransferError(const qm::Error& error, bool kept) {
    // Only an abort the customer asked for takes the abort box; a connection the
    // server closed on its own is a failure.
    const auto* ftpError = dynamic_cast<const qm::FtpError*>(&error);
    if (m_session.abortRequested() || (ftpError && ftpError->userAborted())) {
        Status(QStringLiteral("Übertragung abgebrochen!"));
        message(
            {QStringLiteral("Übertragung Abgebrochen!"),
             QStringLiteral("Die Übertragung war nicht erfolgreich!\n\r\n\rDer Vorgang wurde abgebrochen!"),
             qm::MsgIcon::Information, qm::MsgButtons::Ok});
        return;
    }
    qm::platform::TaskbarSetState(3);
    Status(QStringLiteral("Fehler bei der Übertragung!"));
    message(
        {QStringLiteral("Übertragung fehlgeschlagen!"),
         QStringLiteral("Die Übertragung war nicht erfolgreich!\n\r\n\rDer folgende Fehler ist aufgetreten: "
                        "\n\r") +
             error.message() +
             (kept ? QStringLiteral("\n\r\n\rDie Übertragung lässt sich dort fortsetzen, wo sie unterbrochen "
                                    "wurde:\n\rmit \"Übertragung starten\" oder beim nächsten Start des "
                                    "Programms.")
                   : QString()) +
             QStringLiteral("\n\r\n\rBitte wiederholen Sie den Vorgang oder wenden sich an unsere\n\r"
                            "Kundenbetreuung."),
         qm::MsgIcon::Error, qm::MsgButtons::Ok});
}

void TForm1::askAbort() {
    // One question at a time, and none once the data is complete on the server.
    if (m_askingAbort || m_session.abortRequested() || TransferState == qm::TransferSession::Finishing)
        return;
    qm::platform::TaskbarSetState(4);
    m_askingAbort = true;
    const auto answer = message(
        {QStringLiteral("Übertragung Abbechen?"),
         QStringLiteral("Wollen Sie die laufende Übertragung wirklich abbrechen?\n\r\n\rKlicken Sie auf "
                        "\"Ja\" um die Übertragung zu stoppen\n\rKlicken Sie auf \"Nein\" um die "
                        "Übertragung fortzusetzen."),
         qm::MsgIcon::Question, qm::MsgButtons::YesNo});
    m_askingAbort = false;
    if (answer != qm::MsgAnswer::Yes) {
        qm::platform::TaskbarSetState(2);
        return;
    }
    // The transfer may have ended while the question was open.
    if (TransferState < 1 || TransferState == qm::TransferSession::Finishing)
        return;
    ui->EndZeitPunkt_LBL->setText(QStringLiteral("ABBRUCH"));
    ui->EndZeitPunkt_LBL->adjustSize();
    m_session.abort();
    ui->ProgressBar1->setValue(0);
    EnableButtons();
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (m_terminated) {
        QMainWindow::closeEvent(event);
        return;
    }
    if (TransferState == qm::TransferSession::Finishing) {
        // The data is complete; the window goes once support has been told.
        event->ignore();
        m_closeAfterTransfer = true;
        return;
    }
    if (TransferState >= 1) {
        // The window stays until the transfer has unwound; the customer decides. A transfer
        // stopped so is kept for the next start.
        event->ignore();
        m_abortByClose = true;
        askAbort();
        if (m_session.abortRequested())
            m_closeAfterTransfer = true;
        else
            m_abortByClose = false;
        return;
    }
    if (busy()) {
        // A checksum or an archive is being made: it stops, nothing is sent, then the
        // window closes.
        event->ignore();
        m_stopRequested = true;
        if (m_probing)
            FTP.abort();
        return;
    }
    QMainWindow::closeEvent(event);
}

void TForm1::FTPWorkBegin(qint64 AWorkCountMax) {
    if (TransferState != 1)
        return;
    ui->EndZeitPunkt_LBL->setText(QStringLiteral("-"));
    WorkStart = qm::now();
    m_workBase = 0;
    m_barShift = qm::barShift(AWorkCountMax);
    // A bar without range (an empty file) would show the busy animation.
    ui->ProgressBar1->setMaximum(std::max(1, qm::barValue(AWorkCountMax, m_barShift)));
    ui->ProgressBar1->setValue(0);
    qm::platform::TaskbarSetState(2);
    qm::platform::TaskbarSetValue(0, static_cast<std::uint64_t>(AWorkCountMax));
    m_workMax = AWorkCountMax;
}

void TForm1::FTPWork(qint64 AWorkCount) {
    if (TransferState != 1)
        return;
    // Speed and remaining time count this attempt's bytes only.
    const double elapsed = static_cast<double>(WorkStart.msecsTo(qm::now())) / 1000.0;
    const double speed = qm::uploadSpeed(AWorkCount - m_workBase, elapsed);
    ui->ProgressBar1->setValue(AWorkCount >= m_workMax ? ui->ProgressBar1->maximum()
                                                       : qm::barValue(AWorkCount, m_barShift));
    qm::platform::TaskbarSetValue(static_cast<std::uint64_t>(AWorkCount),
                                  static_cast<std::uint64_t>(m_workMax));
    ui->Speed_LBL->setText(qm::speedText(speed));
    ui->Speed_LBL->adjustSize();
    ui->Restdauer_LBL->setText(qm::remainingText(SelectedFileSize, AWorkCount, speed));
    ui->Restdauer_LBL->adjustSize();
    pump();
}

void TForm1::workResumed(qint64 offset) {
    WorkStart = qm::now();
    m_workBase = offset;
}

void TForm1::FTPWorkEnd() {
    if (TransferState != 1)
        return;
    ui->EndZeitPunkt_LBL->setText(qm::formatDateTime(QStringLiteral("hh:nn:ss "), qm::now()) +
                                  QStringLiteral(" Uhr"));
    ui->EndZeitPunkt_LBL->adjustSize();
}

QString TForm1::TransferReport() {
    qm::ReportValues v;
    v.customerNumber = qm::trimText(ui->KNr_EDT->text());
    v.customerName = qm::trimText(ui->KName_EDT->text());
    v.localPath = ui->FileName_EDT->text();
    v.remoteFolder = m_remoteFolder;
    v.sizeLabel = ui->DSize_LBL->text();
    v.sizeBytes = SelectedFileSize;
    v.dateLabel = ui->DDate_LBL->text();
    v.timestamp = TransferTimestamp;
    v.md5 = FileMD5;
    v.computerName = QString::fromStdWString(qm::platform::GetComputerNameText());
    v.osDescription = QString::fromStdWString(qm::platform::OsDescription());
    return qm::TransferReport(v);
}

QByteArray TForm1::ReportFileBytes() {
    // The field holds its line breaks as LF; typed, they are CR LF.
    QString message = ui->Message_MMO->toPlainText();
    message.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return qm::ReportFileBytes(TransferReport(), message);
}

QStringList TForm1::ReportMailBody() {
    return qm::ReportMailBody(TransferReport(), displayedMessageLines());
}

QStringList TForm1::displayedMessageLines() const {
    QStringList lines;
    QPlainTextEdit* field = ui->Message_MMO;
    const QTextDocument* doc = field->document();
    if (doc->isEmpty())
        return lines;
    // A break at the very end ends the last line; it starts no empty one of its own.
    const QTextBlock end =
        doc->lastBlock().text().isEmpty() && doc->blockCount() > 1 ? doc->lastBlock() : doc->end();
    auto add = [&lines](const QString& text, const QTextLayout& layout) {
        if (layout.lineCount() == 0)
            lines << text;
        for (int i = 0; i < layout.lineCount(); ++i)
            lines << text.mid(layout.lineAt(i).textStart(), layout.lineAt(i).textLength());
    };
    // The lines as the field shows them: also the paragraphs it has not shown yet, which it
    // lays out only when they come into view.
    auto* shown = qobject_cast<QPlainTextDocumentLayout*>(doc->documentLayout());
    if (field->isVisible() && shown) {
        for (QTextBlock block = doc->begin(); block != end; block = block.next()) {
            shown->ensureBlockLayout(block);
            add(block.text(), *block.layout());
        }
        return lines;
    }
    // A hidden field has not laid its text out at its width: do so as it will, with its
    // font and options at the width of its text area.
    QResizeEvent resize(field->size(), QSize());
    QCoreApplication::sendEvent(field, &resize);
    const qreal width = field->viewport()->width() - 2 * doc->documentMargin();
    for (QTextBlock block = doc->begin(); block != end; block = block.next()) {
        QTextLayout layout(block.text(), doc->defaultFont());
        layout.setTextOption(doc->defaultTextOption());
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
            line.setLineWidth(width);
        layout.endLayout();
        add(block.text(), layout);
    }
    return lines;
}

void TForm1::SendNotification() {
    try {
        Status(QStringLiteral("Versende Benachrichtigung"));
        if (const QString problem = m_settings.smtpProblem(); !problem.isEmpty())
            throw qm::Error(problem);
        qm::MailMessage mail;
        mail.from = m_settings.smtp.from;
        mail.to = m_settings.smtp.to;
        mail.subject = qm::NotificationSubject(qm::trimText(ui->KName_EDT->text()),
                                               qm::fileNameOf(ui->FileName_EDT->text()));
        mail.body = qm::mailBodyText(ReportMailBody());
        SMTP.send(m_settings.smtp, qm::buildMailMessage(mail, qm::now()));
        m_awake.release();
        // Support has been told: nothing of the transfer is left to go on with.
        dropRecord();
        Status(QStringLiteral("Übertragung erfolgreich beendet"));
        // The customer closed the window meanwhile and wants no further questions.
        const int result = m_closeAfterTransfer ? int(TFertig_FRM::Close)
                           : m_fertig           ? qm::ui::execModal(*m_fertig)
                                                : 0;
        if (result == TFertig_FRM::Close) {
            // Ends the event loop without asking the windows first: the transfer
            // is complete, there is nothing left to abort.
            m_terminated = true;
            QCoreApplication::exit(0);
            return;
        }
        ui->Transfer_BTN->setEnabled(false);
        TransferState = 0;
    } catch (const qm::Error& e) {
        m_awake.release();
        // The data is complete on the server; a send again is a new transfer.
        dropRecord();
        qm::platform::TaskbarSetState(3);
        Status(QStringLiteral("Fehler beim Senden der Benachrichtigung!"));
        message({QStringLiteral("Keine Benachrichtigung versendet!"),
                 QStringLiteral(
                     "Die Übertragung war erfolgreich, es konnte jedoch\n\rkeine E-Mail-Benachrichtigung "
                     "versendet werden!\n\r\n\rDer folgende Fehler trat auf:\n\r") +
                     e.message() +
                     QStringLiteral(
                         "\n\r\n\rBitte informieren Sie unsere Kundenbetreuung\n\runter der Rufnummer ") +
                     m_settings.supportPhone + QStringLiteral("."),
                 qm::MsgIcon::Information, qm::MsgButtons::Ok});
        // The data is on the server; the customer may still send it again.
        ui->Transfer_BTN->setEnabled(true);
    }
}

void TForm1::ShowAssistent() {
    if (!m_assistent)
        return;
    StarteAssistent(qm::ui::execModal(*m_assistent));
}

void TForm1::StarteAssistent(int mr) {
    const QString completeData =
        QStringLiteral("\n\r\n\rBitte prüfen und ergänzen Sie ggf. Kundennamen, Kundennummer "
                       "und Nachrichtentext und klicken dann auf \"Übertragung starten\".");
    switch (mr) {
    case TAssistent_FRM::ChosenFolder: {
        Status(QStringLiteral(
            "Übertragung eines bestimmten Ordners ausgewählt, bitte wählen Sie den Ordner aus"));
        const QString folder =
            qm::ui::chooseFolder(this, QStringLiteral("Wählen Sie einen Ordner zur Übertragung aus:"));
        if (folder.isEmpty())
            return;
        SubfolderChoice = 0;
        buildArchiveAndSend([&] { return qm::MakeDir2Zip(folder, SubfolderChoice, *this, *this); },
                            QStringLiteral("Die ZIP-Datei mit dem vollständigem Inhalt des Ordners \"") +
                                folder + QStringLiteral("\" wurde erstellt.") + completeData);
        break;
    }
    case TAssistent_FRM::ProductFolder:
        Status(QStringLiteral("Übertragung des gesamten Orvan2000-Ordners ausgewählt"));
        SubfolderChoice = 1;
        buildArchiveAndSend(
            [&] { return qm::MakeDir2Zip(QStringLiteral("C:\\ORVAN2000"), SubfolderChoice, *this, *this); },
            QStringLiteral(
                "Die ZIP-Datei mit dem vollständigem Inhalt des Ordners \"C:\\Orvan2000\" wurde erstellt.") +
                completeData);
        break;
    case TAssistent_FRM::SettingsAndReports:
        Status(QStringLiteral("Übertragung von PARA.DBF und Druckreports ausgewählt"));
        SubfolderChoice = 1;
        buildArchiveAndSend(
            [&] { return qm::MakeParaReports(DataPath, DBMasterPath, SubfolderChoice, *this, *this); },
            QStringLiteral("Die ZIP-Datei mit Ihren Druckreports und Einstellungen wurde erstellt.") +
                completeData);
        break;
    case TAssistent_FRM::OneFile:
        Status(
            QStringLiteral("Übertragung einer bestimmten Datei ausgewählt, bitte wählen Sie die Datei aus"));
        ui->FileSelect_BTN->click();
        break;
    default:
        Status(QStringLiteral("Assistent ohne Auswahl beendet"));
        break;
    }
}

void TForm1::buildArchiveAndSend(const std::function<bool()>& build, const QString& missingCustomerText) {
    DisableButtons();
    bool ok = false;
    try {
        m_building = true;
        ok = build();
        m_building = false;
        if (m_stopRequested)
            throw qm::Cancelled();
    } catch (const qm::Cancelled&) {
        // The window was closed while packing: the archive is neither sent nor kept.
        m_building = false;
        removeSentArchive(ui->FileName_EDT->text());
        ui->ProgressBar1->setValue(0);
        EnableButtons();
        closeWhenStopped();
        return;
    } catch (...) {
        m_building = false;
        // The customer can go on after the error box: choose again, or send what was packed.
        ui->ProgressBar1->setValue(0);
        EnableButtons();
        // An archive that could not be written is gone: its size and date go with it.
        if (ui->FileName_EDT->text().isEmpty())
            ShowFileInfo();
        throw;
    }
    ui->ProgressBar1->setValue(0);
    EnableButtons();
    if (!ok)
        return;
    if (!ui->KName_EDT->text().isEmpty() || !ui->KNr_EDT->text().isEmpty()) {
        ui->Transfer_BTN->click();
        closeWhenStopped();
        return;
    }
    message({QStringLiteral("Bitte Kundendaten ergänzen"), missingCustomerText, qm::MsgIcon::Information,
             qm::MsgButtons::Ok});
    // As after choosing a file: the customer types the name next.
    ui->KName_EDT->setFocus();
}

void TForm1::setFileToSend(const QString& path) {
    ui->FileName_EDT->setText(path);
    if (!path.isEmpty() && !m_madeArchives.contains(path))
        m_madeArchives.append(path);
}

void TForm1::setMessageLines(const QStringList& lines) {
    // Each line ends with its own break, the empty last one too, so that what the
    // customer types follows after it.
    QString text;
    for (const QString& line : lines)
        text += line + u'\n';
    ui->Message_MMO->setPlainText(text);
    ui->Message_MMO->moveCursor(QTextCursor::End);
}

void TForm1::setArchiveProgress(qint64 position, qint64 maximum) {
    const int shift = qm::barShift(maximum);
    // A bar without range would show the busy animation instead of an empty bar.
    ui->ProgressBar1->setMaximum(std::max(1, qm::barValue(maximum, shift)));
    ui->ProgressBar1->setValue(qm::barValue(position, shift));
}
