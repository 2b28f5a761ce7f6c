// The transfer as the customer runs it from the main window, against a real FTP
// server and a real SMTP server with STARTTLS on 127.0.0.1. What counts is what
// the servers received and what the customer was shown.
#include "app/Application.h"
#include "app/Dialogs.h"
#include "app/Fertig_Unit.h"
#include "app/TForm1.h"
#include "app/Unit2.h"
#include "archive/ArchiveCheck.h"
#include "common/Clock.h"
#include "common/Text.h"
#include "peers/Peers.h"
#include "platform/Process.h"
#include "platform/SystemInfo.h"
#include "support/MailReader.h"
#include "support/WinePrefix.h"
#include "transfer/Naming.h"
#include "transfer/TransferRecord.h"
#include "ui_TForm1.h"
#include "ui_Unit2.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <optional>

using namespace qm;
namespace t = qm::ui::testing;

namespace {

const QString kFolder = QStringLiteral("2014-04-08 1234 Müller  SöhneGmbH");
const QString kPhone = QStringLiteral("0800 123456");

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray pattern(qint64 size) {
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = 12345;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<char>(x >> 24);
    }
    return data;
}

} // namespace

class TestTransferWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void transferArrives_data();
    void transferArrives();
    void completionDialogResults_data();
    void completionDialogResults();
    void failures_data();
    void failures();
    void fileShrinksDuringUpload();
    void abortYes();
    void abortNo();
    void systemStaysAwakeWhileWorking_data();
    void systemStaysAwakeWhileWorking();
    void closingWindowAsksToAbort_data();
    void closingWindowAsksToAbort();
    void mailFailure_data();
    void mailFailure();
    void earlyStops_data();
    void earlyStops();
    void lineBreakInFileNameIsRefused();
    void assistantRoads_data();
    void assistantRoads();
    void resumedUpload_data();
    void resumedUpload();
    void secondCopy();
    void abortInEveryState_data();
    void abortInEveryState();
    void abortWhileServerComputesMd5();
    void slowMd5_data();
    void slowMd5();
    void loginsAfterTheReport_data();
    void loginsAfterTheReport();
    void closingWindowStopsWork_data();
    void closingWindowStopsWork();
    void unsentArchiveGoesAtProgramEnd();
    void abortedArchiveStaysForTheRun();
    void retryAfterStallStartsAtOnce();
    void emptyFile();
    void fieldsStayDuringChecksum();
    void badSettings_data();
    void badSettings();
    void keptTransferAtStart_data();
    void keptTransferAtStart();
    void keptTransferCompleteOnServer();
    void keptTransferAndANewOne_data();
    void keptTransferAndANewOne();
    void unreadableRecordAtStart();
    void secondCopyOfTheProgram();
    void killedInTheMiddle();
    void uploadingChild();

private:
    bool startPeers(const QString& ftpMode = QStringLiteral("normal"),
                    const QString& smtpMode = QStringLiteral("normal"), bool wrongCertificate = false,
                    int stallSeconds = 120, const QString& ftpTls = {}, const QString& clientTls = {});
    // The product folder and a chosen folder as a customer has them; TEMP points at m_work.
    void makeCustomerTree();
    // Main window and dialogs as the program creates them.
    void createWindows();
    // The transfer completed without a message: the data file and its finished report on
    // the server, the file stored once.
    void completedWithOneStore() {
        QVERIFY2(t::messages().isEmpty(), t::messages().isEmpty() ? "" : qPrintable(t::messages()[0].text));
        QCOMPARE(serverFiles(), (QStringList{base(), base() + QStringLiteral(".TXT")}));
        QCOMPARE(readAll(QDir(folder()).filePath(base())), m_data);
        QCOMPARE(dataStores(), QStringList{QStringLiteral("STOR ") + base()});
    }
    // Runs the transfer to the completion dialog and checks it completed with its file stored
    // once; the status lines seen on the way.
    QStringList runCompletingTransfer() {
        QStringList seen;
        QTimer watch;
        recordStatusLines(watch, seen, 20);
        t::answerModal([](QDialog&) { return int(TFertig_FRM::Continue); });
        runTransfer();
        completedWithOneStore();
        return seen;
    }
    // Every new text of the status line, after its time, into `seen`, while `watch` runs.
    void recordStatusLines(QTimer& watch, QStringList& seen, int milliseconds) {
        connect(&watch, &QTimer::timeout, m_form.get(), [this, &seen] {
            const QString text = m_form->StatusPanel->text().section(QStringLiteral("Uhr - "), 1);
            if (seen.isEmpty() || seen.last() != text)
                seen << text;
        });
        watch.start(milliseconds);
    }
    // The command lines of the server that stored the data file (STOR or APPE).
    QStringList dataStores() const {
        return m_ftp.commands().filter(
            QRegularExpression(QStringLiteral("^(STOR|APPE) ") + QRegularExpression::escape(base()) + u'$'));
    }
    // A transfer of `size` bytes cut at every attempt (the server then accepts the rest):
    // the program keeps it. Returns the bytes the server holds of the data file.
    qint64 failAndKeep(qint64 size);
    // The program ended and started again: the new main window, its question at the start
    // answered with `answer` and its assistant (when it comes) closed.
    void restartProgram(std::optional<MsgAnswer> answer);
    // Appends lines to the settings file of startPeers.
    void addSettings(const QByteArray& lines);
    // Main window with the customer's data and a file of `size` bytes chosen.
    void prepare(qint64 size, const QString& fileName = QStringLiteral("daten.bin"));
    void runTransfer() { m_form->ui->Transfer_BTN->click(); }
    // Runs `action` in the first pump after the data upload has made progress.
    void whenUploading(std::function<void()> action);
    QString folder() const { return QDir(m_ftpRoot.path()).filePath(kFolder); }
    QStringList serverFiles() const { return QDir(folder()).entryList(QDir::Files, QDir::Name); }
    QStringList mails() const {
        return QDir(m_mailDir.path()).entryList({QStringLiteral("*.eml")}, QDir::Files);
    }
    QString base() const {
        return m_form->TransferTimestamp + u' ' +
               QString::fromLatin1(
                   QCryptographicHash::hash(m_data, QCryptographicHash::Md5).toHex().toUpper()) +
               u' ' + QFileInfo(m_file).fileName();
    }

    QTemporaryDir m_caDir;
    test::TestCa m_ca;
    std::unique_ptr<QTemporaryDir> m_work;
    QTemporaryDir m_ftpRoot;
    QTemporaryDir m_mailDir;
    test::FtpPeer m_ftp;
    test::SmtpPeer m_smtp;
    std::unique_ptr<test::WinePrefix> m_prefix;
    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<TAssistent_FRM> m_assistent;
    std::unique_ptr<TFertig_FRM> m_fertig;
    QString m_file;
    QByteArray m_data;
    QString m_keptBase;       // the data file's name on the server of a kept transfer
    QString m_statusAtDialog; // the status line when restartProgram's first dialog came
    QElapsedTimer m_elapsed;
    QByteArray m_temp;
};

void TestTransferWindow::initTestCase() {
    QVERIFY(m_ca.make(m_caDir.path()));
}

void TestTransferWindow::init() {
    t::reset();
    m_temp = qgetenv("TEMP");
    m_elapsed.start();
    // 8 April 2014, 14:03:22, and running from there.
    setClock([this] { return QDateTime(QDate(2014, 4, 8), QTime(14, 3, 22)).addMSecs(m_elapsed.elapsed()); });
    m_prefix = std::make_unique<test::WinePrefix>();
    m_work = std::make_unique<QTemporaryDir>();
    for (const QString& f : QDir(m_ftpRoot.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
        QDir(QDir(m_ftpRoot.path()).filePath(f)).removeRecursively();
    for (const QString& f : QDir(m_mailDir.path()).entryList(QDir::Files))
        QFile::remove(QDir(m_mailDir.path()).filePath(f));
}

void TestTransferWindow::cleanup() {
    m_fertig.reset();
    m_assistent.reset();
    m_form.reset();
    m_ftp.stop();
    m_smtp.stop();
    setClock({});
    qunsetenv("QUELMARK_UPLOAD_CONFIG");
    if (m_temp.isEmpty())
        qunsetenv("TEMP");
    else
        qputenv("TEMP", m_temp);
    m_prefix.reset();
}

bool TestTransferWindow::startPeers(const QString& ftpMode, const QString& smtpMode, bool wrongCertificate,
                                    int stallSeconds, const QString& ftpTls, const QString& clientTls) {
    if (!m_ftp.start(m_ftpRoot.path(), ftpMode, ftpTls, m_ca.localhostCert, m_ca.localhostKey))
        return false;
    const QString cert = wrongCertificate ? m_ca.otherCert : m_ca.localhostCert;
    const QString key = wrongCertificate ? m_ca.otherKey : m_ca.localhostKey;
    if (!m_smtp.start(m_mailDir.path(), cert, key, smtpMode))
        return false;
    const QString ini = m_work->filePath(QStringLiteral("QuelmarkUpload.ini"));
    QFile f(ini);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(QStringLiteral("[ftp]\nhost=localhost\nport=%1\nuser=%2\npassword=%3\nstall_timeout=%4\n"
                           "ca_file=%6\n%8"
                           "[smtp]\nhost=localhost\nport=%5\nuser=%2\npassword=%3\nfrom=upload@localhost\n"
                           "to=support@localhost\nca_file=%6\n[support]\nphone=%7\n")
                .arg(m_ftp.port)
                .arg(test::kPeerUser, test::kPeerPassword)
                .arg(stallSeconds)
                .arg(m_smtp.port)
                .arg(m_ca.caFile, kPhone,
                     clientTls.isEmpty() ? QString() : QStringLiteral("tls=") + clientTls + u'\n')
                .toUtf8());
    f.close();
    qputenv("QUELMARK_UPLOAD_CONFIG", QFile::encodeName(ini));
    return true;
}

void TestTransferWindow::prepare(qint64 size, const QString& fileName) {
    m_data = pattern(size);
    m_file = m_work->filePath(fileName);
    QFile f(m_file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(m_data);
    f.close();
    createWindows();
    auto* ui = m_form->ui;
    ui->FileName_EDT->setText(QStringLiteral("  ") + m_file + QStringLiteral(" "));
    ui->KNr_EDT->setText(QStringLiteral(" 12 34 "));
    ui->KName_EDT->setText(QStringLiteral(" Müller & Söhne/GmbH "));
    ui->Message_MMO->setPlainText(QStringLiteral("Hallo\nGruß"));
}

void TestTransferWindow::createWindows() {
    m_form = std::make_unique<TForm1>(QStringList{});
    m_assistent = std::make_unique<TAssistent_FRM>(m_form.get());
    m_fertig = std::make_unique<TFertig_FRM>(m_form.get());
    m_form->attachDialogs(m_assistent.get(), m_fertig.get());
    // Attempts after a cut follow quickly; the growing pause itself stays.
    m_form->session().setRetryPause(std::chrono::milliseconds(100));
}

void TestTransferWindow::whenUploading(std::function<void()> action) {
    auto done = std::make_shared<bool>(false);
    connect(m_form->ui->ProgressBar1, &QProgressBar::valueChanged, m_form.get(), [this, done, action](int v) {
        if (*done || v <= 0 || m_form->TransferState != 1)
            return;
        *done = true;
        QTimer::singleShot(0, m_form.get(), action);
    });
}

void TestTransferWindow::transferArrives_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("serverTls");
    QTest::addColumn<QString>("clientTls"); // empty: the default
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("check"); // the command that asked for the stored file's MD5
    QTest::newRow("plain server, TLS tried")
        << QStringLiteral("normal") << QString() << QString() << false << QString();
    QTest::newRow("TLS offered, tried")
        << QStringLiteral("normal") << QStringLiteral("offered") << QString() << true << QString();
    QTest::newRow("TLS required") << QStringLiteral("normal") << QStringLiteral("required")
                                  << QStringLiteral("required") << true << QString();
    QTest::newRow("size from MLST") << QStringLiteral("refuse-size") << QString() << QStringLiteral("off")
                                    << false << QString();
    QTest::newRow("size from LIST") << QStringLiteral("refuse-size,refuse-mlst") << QString()
                                    << QStringLiteral("off") << false << QString();
    QTest::newRow("MD5 by HASH") << QStringLiteral("hash,xmd5") << QStringLiteral("offered") << QString()
                                 << true << QStringLiteral("HASH");
    QTest::newRow("MD5 by XMD5") << QStringLiteral("xmd5") << QString() << QString() << false
                                 << QStringLiteral("XMD5");
}

void TestTransferWindow::transferArrives() {
    QFETCH(QString, mode);
    QFETCH(QString, serverTls);
    QFETCH(QString, clientTls);
    QFETCH(bool, encrypted);
    QFETCH(QString, check);
    QVERIFY(startPeers(mode, QStringLiteral("normal"), false, 120, serverTls, clientTls));
    prepare(700 * 1024 + 3);
    t::answerModal([](QDialog&) { return int(TFertig_FRM::Continue); });
    runTransfer();
    auto* ui = m_form->ui;

    QVERIFY2(t::messages().isEmpty(), t::messages().isEmpty() ? "" : qPrintable(t::messages()[0].text));
    QCOMPARE(ui->FileName_EDT->text(), m_file);
    QCOMPARE(ui->KNr_EDT->text(), QStringLiteral("1234"));
    QCOMPARE(ui->KName_EDT->text(), QStringLiteral("Müller & Söhne/GmbH"));
    QVERIFY(QRegularExpression(QStringLiteral("^14-03-2\\d$")).match(m_form->TransferTimestamp).hasMatch());

    // The server holds the data file and the finished report, nothing else.
    QCOMPARE(serverFiles(), (QStringList{base(), base() + QStringLiteral(".TXT")}));
    QCOMPARE(readAll(QDir(folder()).filePath(base())), m_data);
    const QString report =
        QStringLiteral("Kundennummer: 1234\n\rKundenname: Müller & Söhne/GmbH\n\rDateiname: ") + m_file +
        QStringLiteral("\n\rOrdner: ") + kFolder +
        QStringLiteral("\n\rDateigröße: 700 KB (716803 bytes)\n\r") + QStringLiteral("Erstellungsdatum: ") +
        ui->DDate_LBL->text() + QStringLiteral("\n\rVersion: V1.24\n\rTransfer-Timestamp: ") +
        m_form->TransferTimestamp + QStringLiteral("\n\rMD5-Prüfsumme: ") + base().section(u' ', 1, 1) +
        QStringLiteral("\n\rPC-Name: ") + QString::fromStdWString(platform::GetComputerNameText()) +
        QStringLiteral("\n\rWindows-Version: ") + QString::fromStdWString(platform::OsDescription()) +
        QStringLiteral("\n\r\n\r--- Nachricht ---\n\r");
    QCOMPARE(readAll(QDir(folder()).filePath(base() + QStringLiteral(".TXT"))),
             (report + QStringLiteral("Hallo\r\nGruß")).toLatin1());

    // The server saw the steps in order, with the report stored before the data.
    // ("CWD /" is the client's way back to the login folder before it enters the new one.)
    // The MD5 of the data file is asked, where the server offers it, before the rename.
    const QStringList cmds = m_ftp.commands().filter(
        QRegularExpression(QStringLiteral("^(MKD|CWD (?!/$)|STOR|HASH|XMD5|RNFR|RNTO)")));
    QStringList expected{QStringLiteral("MKD ") + kFolder, QStringLiteral("CWD ") + kFolder,
                         QStringLiteral("STOR ") + base() + QStringLiteral(".UPLOADING.TXT")};
    // Over TLS each data connection has a login of its own, so that it can resume that
    // login's TLS session as servers demand.
    if (encrypted)
        expected << QStringLiteral("CWD ") + kFolder;
    expected << QStringLiteral("STOR ") + base();
    // XMD5 is asked with the name quoted first (ProFTPD splits it at its blanks otherwise);
    // this server takes the argument as it stands and is asked again.
    if (check == QStringLiteral("XMD5"))
        expected << check + QStringLiteral(" \"") + base() + u'"';
    if (!check.isEmpty())
        expected << check + u' ' + base();
    expected << QStringLiteral("RNFR ") + base() + QStringLiteral(".UPLOADING.TXT")
             << QStringLiteral("RNTO ") + base() + QStringLiteral(".TXT");
    QCOMPARE(cmds, expected);
    QVERIFY(!m_ftp.commands().join(u'\n').contains(test::kPeerPassword));
    // Both stores went over the connections the settings and the server agreed on.
    QCOMPARE(m_ftp.commands().count(encrypted ? QStringLiteral("SECURE control=1 data=1")
                                              : QStringLiteral("SECURE control=0 data=0")),
             2);

    // One mail, over STARTTLS with AUTH LOGIN, with the report and the message lines.
    QCOMPARE(mails().size(), 1);
    const QJsonObject mail = test::parsedMail(QDir(m_mailDir.path()).filePath(mails()[0]));
    QCOMPARE(mail[u"subject"].toString(),
             QStringLiteral("Datentransfer von \"Müller & Söhne/GmbH\" erfolgt: daten.bin"));
    QCOMPARE(mail[u"to"].toString(), QStringLiteral("support@localhost"));
    QCOMPARE(mail[u"mailer"].toString(), QStringLiteral("Quelmark Uploader"));
    QString wireReport = report;
    wireReport.replace(QStringLiteral("\n\r"), QStringLiteral("\r\n"));
    QString body = mail[u"body"].toString();
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    wireReport.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QCOMPARE(body, wireReport + QStringLiteral("\nHallo\nGruß\n"));
    QCOMPARE(mail[u"bare_breaks"].toInt(), 0);
    const QJsonObject envelope =
        QJsonDocument::fromJson(
            readAll(QDir(m_mailDir.path())
                        .filePath(mails()[0].replace(QStringLiteral(".eml"), QStringLiteral(".json")))))
            .object();
    QCOMPARE(envelope[u"tls"].toBool(), true);
    QCOMPARE(envelope[u"auth"].toString(), QStringLiteral("LOGIN"));
    QCOMPARE(envelope[u"ehlo"].toString(), QStringLiteral("Quelmark Upload"));

    // Back to idle: "Weitere Daten übertragen" leaves the transfer button disabled.
    QCOMPARE(m_form->TransferState, 0);
    QCOMPARE(ui->Transfer_BTN->text(), QStringLiteral(">>> Übertragung starten <<<"));
    QVERIFY(!ui->Transfer_BTN->isEnabled());
    QVERIFY(ui->FileSelect_BTN->isEnabled());
    QVERIFY(ui->KName_EDT->isEnabled());
    QCOMPARE(ui->Message_MMO->toPlainText(), QString());
    QVERIFY(m_form->StatusPanel->text().endsWith(QStringLiteral("Uhr - Übertragung erfolgreich beendet")));
    QVERIFY(
        QRegularExpression(QStringLiteral("^14:03:2\\d Uhr$")).match(ui->StartZeit_LBL->text()).hasMatch());
    QVERIFY(QRegularExpression(QStringLiteral("^14:0\\d:\\d\\d  Uhr$"))
                .match(ui->EndZeitPunkt_LBL->text())
                .hasMatch());
    QVERIFY(ui->Speed_LBL->text().endsWith(QStringLiteral(" KB/s")));
    QCOMPARE(ui->ProgressBar1->value(), ui->ProgressBar1->maximum());
    QCOMPARE(t::modalCount(), 1);
}

void TestTransferWindow::completionDialogResults_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("ends");
    QTest::newRow("Weitere Daten übertragen") << int(TFertig_FRM::Continue) << false;
    QTest::newRow("close box") << 0 << false;
    QTest::newRow("Programm beenden") << int(TFertig_FRM::Close) << true;
}

void TestTransferWindow::completionDialogResults() {
    QFETCH(int, result);
    QFETCH(bool, ends);
    QVERIFY(startPeers());
    prepare(1000);
    t::answerModal([result](QDialog& d) {
        // The dialog's own buttons give these results.
        auto& fertig = static_cast<TFertig_FRM&>(d);
        if (result == TFertig_FRM::Continue)
            fertig.findChild<QPushButton*>(QStringLiteral("Weiter_BTN"))->click();
        else if (result == TFertig_FRM::Close)
            fertig.findChild<QPushButton*>(QStringLiteral("Exit_BTN"))->click();
        else
            fertig.reject();
        return fertig.result();
    });
    runTransfer();
    QCOMPARE(t::modalCount(), 1);
    QCOMPARE(m_form->terminated(), ends);
    if (ends) {
        // The program ends: nothing of the return to idle runs.
        QCOMPARE(m_form->ui->Message_MMO->toPlainText(), QStringLiteral("Hallo\nGruß"));
        // Its windows close without the abort question: the transfer is complete.
        m_form->show();
        QVERIFY(m_form->close());
        QVERIFY(t::messages().isEmpty());
    } else {
        QCOMPARE(m_form->TransferState, 0);
        QVERIFY(!m_form->ui->Transfer_BTN->isEnabled());
        QCOMPARE(m_form->ui->Message_MMO->toPlainText(), QString());
    }
}

void TestTransferWindow::failures_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("stall");
    QTest::addColumn<QString>("reason");   // part of the error text shown
    QTest::addColumn<QStringList>("left"); // files left in the folder, by suffix
    QTest::addColumn<int>("stores");       // attempts at the data file (STOR or APPE)
    QTest::addColumn<int>("renames");      // attempts at the report's rename (RNFR)
    const QStringList partial{QString(), QStringLiteral(".UPLOADING.TXT")};
    QTest::newRow("login refused") << QStringLiteral("refuse-login") << 120
                                   << QStringLiteral("Der FTP-Server hat die Anmeldung abgelehnt")
                                   << QStringList() << 0 << 0;
    QTest::newRow("store refused") << QStringLiteral("refuse-stor") << 120
                                   << QStringLiteral("Speichern nicht erlaubt: Kontingent erschöpft")
                                   << QStringList() << 0 << 0;
    QTest::newRow("connection cut at every attempt")
        << QStringLiteral("cut-after=65536") << 120
        << QStringLiteral("Die Verbindung zum FTP-Server wurde unterbrochen") << partial << 3 << 0;
    // Someone else on the passive port every time: tried on other ports, never counted as a
    // lost line, and the empty report the server made stays as the unfinished mark.
    QTest::newRow("data connection refused every time")
        << QStringLiteral("refuse-data=99") << 120
        << QStringLiteral(".UPLOADING.TXT\" nicht angenommen. Bitte versuchen Sie es später noch einmal.")
        << QStringList{QStringLiteral(".UPLOADING.TXT")} << 0 << 0;
    QTest::newRow("server silent") << QStringLiteral("silent-after=65536") << 1
                                   << QStringLiteral("antwortet nicht mehr") << partial << 3 << 0;
    QTest::newRow("server full: no further attempt")
        << QStringLiteral("full-after=65536") << 120
        << QStringLiteral("Auf dem FTP-Server ist nicht genug Speicherplatz frei") << partial << 1 << 0;
    QTest::newRow("226 after part of the data")
        << QStringLiteral("store-only=32768") << 120
        << QStringLiteral("Auf dem Server sind nur 32768 von 1048576 Bytes der Datei \"") << partial << 1
        << 0;
    QTest::newRow("more stored than sent")
        << QStringLiteral("store-extra=100") << 120
        << QStringLiteral("Auf dem Server liegen 1048676 statt 1048576 Bytes") << partial << 1 << 0;
    QTest::newRow("server cannot tell the size")
        << QStringLiteral("refuse-size,refuse-mlst,refuse-list") << 120
        << QStringLiteral("Der Server kann die Größe der Datei")
        << QStringList{QStringLiteral(".UPLOADING.TXT")} << 0 << 0;
    QTest::newRow("report cut short")
        << QStringLiteral("store-only=100") << 120 << QStringLiteral("Auf dem Server sind nur 100 von ")
        << QStringList{QStringLiteral(".UPLOADING.TXT")} << 0 << 0;
    // The data is complete when the rename fails: the report keeps its "uploading" name.
    QTest::newRow("rename refused") << QStringLiteral("refuse-rename") << 120
                                    << QStringLiteral("hat das Umbenennen der Datei \"") << partial << 1 << 1;
    // The faulty server's digest is that of the bytes with an "x" appended.
    const QByteArray sent = pattern(1024 * 1024);
    const auto md5 = [](const QByteArray& bytes) {
        return QString::fromLatin1(
            QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
    };
    const QString digests = QStringLiteral("Der Server nennt die MD5-Prüfsumme ") + md5(sent + "x") +
                            QStringLiteral(", die gesendete Datei hat die MD5-Prüfsumme ") + md5(sent) +
                            QStringLiteral(". Auch die erneute Übertragung kam nicht unverändert an.");
    // "(2)": the second copy's name. The first copy is never replaced (a server that keeps
    // stored files would refuse it): the second goes beside it, with a report of its own.
    const QStringList twoCopies{QString(), QStringLiteral(".UPLOADING.TXT"), QStringLiteral("(2)"),
                                QStringLiteral("(2).UPLOADING.TXT")};
    QTest::newRow("HASH tells another MD5: sent once more, then failed")
        << QStringLiteral("hash,wrong-digests=9") << 120 << digests << twoCopies << 1 << 0;
    QTest::newRow("XMD5 tells another MD5: sent once more, then failed")
        << QStringLiteral("xmd5,wrong-digests=9") << 120 << digests << twoCopies << 1 << 0;
    // After a copy that differed, only the server's MD5 proves the second.
    QTest::newRow("the second copy's MD5 refused")
        << QStringLiteral("hash,wrong-digests=1,hash-once") << 120
        << QStringLiteral(
               "Die erneute Übertragung ist fehlgeschlagen: Der Server konnte die Prüfsumme der erneut "
               "gesendeten Datei")
        << twoCopies << 1 << 0;
}

void TestTransferWindow::failures() {
    QFETCH(QString, mode);
    QFETCH(int, stall);
    QFETCH(QString, reason);
    QFETCH(QStringList, left);
    QFETCH(int, stores);
    QFETCH(int, renames);
    QVERIFY(startPeers(mode, QStringLiteral("normal"), false, stall));
    prepare(1024 * 1024);
    runTransfer();

    // A failure, not an abort: the customer did not ask to stop.
    QCOMPARE(t::messages().size(), 1);
    const MessageRequest& m = t::messages()[0];
    QCOMPARE(m.caption, QStringLiteral("Übertragung fehlgeschlagen!"));
    QCOMPARE(m.icon, MsgIcon::Error);
    const QString head =
        QStringLiteral("Die Übertragung war nicht erfolgreich!\n\r\n\rDer folgende Fehler ist "
                       "aufgetreten: \n\r");
    const QString tail =
        QStringLiteral("\n\r\n\rBitte wiederholen Sie den Vorgang oder wenden sich an unsere\n\r"
                       "Kundenbetreuung.");
    QVERIFY(m.text.startsWith(head));
    QVERIFY(m.text.endsWith(tail));
    const QString error = m.text.mid(head.size(), m.text.size() - head.size() - tail.size());
    QVERIFY2(!error.isEmpty(), qPrintable(m.text));
    if (!reason.isEmpty())
        QVERIFY2(error.contains(reason), qPrintable(error));
    QVERIFY(!error.contains(test::kPeerPassword));
    QVERIFY(m_form->StatusPanel->text().endsWith(QStringLiteral("Uhr - Fehler bei der Übertragung!")));
    // Nothing the customer did ended it: the transfer is kept to go on with.
    QVERIFY2(error.endsWith(QStringLiteral(
                 "\n\r\n\rDie Übertragung lässt sich dort fortsetzen, wo sie unterbrochen wurde:\n\rmit "
                 "\"Übertragung starten\" oder beim nächsten Start des Programms.")),
             qPrintable(error));
    QVERIFY(m_form->transferStore().exists());

    // The report keeps its "uploading" name: support sees the data is not complete.
    QStringList expected;
    for (const QString& suffix : left) {
        if (suffix.startsWith(QStringLiteral("(2)")))
            expected << SecondCopyName(base()) + suffix.mid(3);
        else
            expected << base() + suffix;
    }
    expected.sort();
    QCOMPARE(serverFiles(), expected);
    if (left.contains(QStringLiteral("(2)")))
        QCOMPARE(m_ftp.commands().count(QStringLiteral("STOR ") + SecondCopyName(base())), 1);
    QCOMPARE(dataStores().size(), stores);
    QCOMPARE(m_ftp.commands().filter(QStringLiteral("RNFR")).size(), renames);
    QVERIFY(mails().isEmpty());
    QCOMPARE(m_form->TransferState, 0);
    QCOMPARE(m_form->ui->Transfer_BTN->text(), QStringLiteral(">>> Übertragung starten <<<"));
    QVERIFY(m_form->ui->Transfer_BTN->isEnabled());
    QVERIFY(m_form->ui->FileSelect_BTN->isEnabled());
    QVERIFY(m_form->ui->Message_MMO->isEnabled());
    QCOMPARE(m_form->ui->Message_MMO->toPlainText(), QStringLiteral("Hallo\nGruß")); // nothing lost
}

// A file cut short while it is sent arrives short, however well its bytes arrived: the
// transfer fails rather than marking a partial copy complete.
void TestTransferWindow::fileShrinksDuringUpload() {
    QVERIFY(startPeers(QStringLiteral("throttle=8388608,rcvbuf=65536")));
    prepare(32 * 1024 * 1024);
    // Cut once the server holds part of the file, far behind the new end: the sending
    // side reads ahead by at most its socket's send buffer (a few MiB).
    constexpr qint64 kLeft = 16 * 1024 * 1024;
    QTimer cut;
    connect(&cut, &QTimer::timeout, this, [&] {
        if (QFileInfo(QDir(folder()).filePath(base())).size() >= 1024 * 1024) {
            cut.stop();
            QVERIFY(QFile::resize(m_file, kLeft));
        }
    });
    cut.start(10);
    runTransfer();

    QCOMPARE(t::messages().size(), 1);
    QCOMPARE(t::messages()[0].caption, QStringLiteral("Übertragung fehlgeschlagen!"));
    QVERIFY2(t::messages()[0].text.contains(
                 QStringLiteral("Auf dem Server sind nur 16777216 von 33554432 Bytes der Datei \"")),
             qPrintable(t::messages()[0].text));
    QCOMPARE(QFileInfo(QDir(folder()).filePath(base())).size(), kLeft);
    QCOMPARE(serverFiles(), (QStringList{base(), base() + QStringLiteral(".UPLOADING.TXT")}));
    QVERIFY(m_ftp.commands().filter(QStringLiteral("RNFR")).isEmpty());
    QVERIFY(mails().isEmpty());
}

void TestTransferWindow::abortYes() {
    QVERIFY(startPeers(QStringLiteral("throttle=262144")));
    prepare(2 * 1024 * 1024);
    whenUploading([this] { m_form->ui->Transfer_BTN->click(); });
    t::answerMessage(MsgAnswer::Yes);
    runTransfer();

    QCOMPARE(t::messages().size(), 2);
    const MessageRequest& q = t::messages()[0];
    QCOMPARE(q.caption, QStringLiteral("Übertragung Abbechen?"));
    QCOMPARE(q.text,
             QStringLiteral("Wollen Sie die laufende Übertragung wirklich abbrechen?\n\r\n\rKlicken Sie auf "
                            "\"Ja\" um die Übertragung zu stoppen\n\rKlicken Sie auf \"Nein\" um die "
                            "Übertragung fortzusetzen."));
    QCOMPARE(q.icon, MsgIcon::Question);
    QCOMPARE(q.buttons, MsgButtons::YesNo);
    const MessageRequest& a = t::messages()[1];
    QCOMPARE(a.caption, QStringLiteral("Übertragung Abgebrochen!"));
    QCOMPARE(a.text,
             QStringLiteral("Die Übertragung war nicht erfolgreich!\n\r\n\rDer Vorgang wurde abgebrochen!"));
    QCOMPARE(a.icon, MsgIcon::Information);

    QCOMPARE(m_form->ui->EndZeitPunkt_LBL->text(), QStringLiteral("ABBRUCH"));
    QVERIFY(m_form->StatusPanel->text().endsWith(QStringLiteral("Uhr - Übertragung abgebrochen!")));
    QCOMPARE(m_form->ui->ProgressBar1->value(), 0);
    QCOMPARE(m_form->TransferState, 0);
    QVERIFY(m_form->ui->Transfer_BTN->isEnabled());
    QVERIFY(m_form->ui->FileSelect_BTN->isEnabled());
    QCOMPARE(m_form->ui->Transfer_BTN->text(), QStringLiteral(">>> Übertragung starten <<<"));
    // The report stays under its "uploading" name; no mail goes out.
    QVERIFY(serverFiles().contains(base() + QStringLiteral(".UPLOADING.TXT")));
    QVERIFY(!serverFiles().contains(base() + QStringLiteral(".TXT")));
    QVERIFY(QFileInfo(QDir(folder()).filePath(base())).size() < m_data.size());
    QVERIFY(mails().isEmpty());
    // The customer's Yes drops it: the next start does not ask.
    QVERIFY(!m_form->transferStore().exists());
}

// A laptop must not fall asleep in the middle of a transfer: from the customer's yes to
// packing, and from the checksum to the mail, the system is held awake, and let go
// before each question that ends the work (the completion dialog, the failure box, the
// abort box). Each row lists the questions with the holds while each was open.
void TestTransferWindow::systemStaysAwakeWhileWorking_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("folder"); // the chosen folder packed first
    QTest::addColumn<bool>("abort");
    QTest::addColumn<QStringList>("asked");
    QTest::newRow("sent") << QStringLiteral("normal") << false << false
                          << QStringList{QStringLiteral("Abschluss 0")};
    QTest::newRow("failed") << QStringLiteral("refuse-stor") << false << false
                            << QStringList{QStringLiteral("Übertragung fehlgeschlagen! 0")};
    QTest::newRow("aborted") << QStringLiteral("throttle=262144") << false << true
                             << QStringList{QStringLiteral("Übertragung Abbechen? 1"),
                                            QStringLiteral("Übertragung Abgebrochen! 0")};
    QTest::newRow("folder packed, then sent")
        << QStringLiteral("normal") << true << false
        << QStringList{QStringLiteral("Komprimieren starten? 0"),
                       QStringLiteral("Unterordner gefunden ... 1"), QStringLiteral("Abschluss 0")};
}

void TestTransferWindow::systemStaysAwakeWhileWorking() {
    QFETCH(QString, mode);
    QFETCH(bool, folder);
    QFETCH(bool, abort);
    QFETCH(QStringList, asked);
    QVERIFY(startPeers(mode));
    QStringList seen;
    const auto holds = [] { return QString::number(platform::SystemAwakeHolds()); };
    t::onMessage([&](const MessageRequest& m) { seen << m.caption + u' ' + holds(); });
    t::answerModal([&](QDialog&) {
        seen << QStringLiteral("Abschluss ") + holds();
        return int(TFertig_FRM::Continue);
    });
    int most = 0;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] { most = std::max(most, platform::SystemAwakeHolds()); });
    watch.start(0);
    if (folder) {
        makeCustomerTree();
        createWindows();
        t::answerFolder(m_work->filePath(QStringLiteral("Belege")));
        t::answerMessage(MsgAnswer::Yes); // start packing
        t::answerMessage(MsgAnswer::Yes); // with the subfolders
        m_form->StarteAssistent(TAssistent_FRM::ChosenFolder);
    } else {
        prepare(2 * 1024 * 1024);
        if (abort) {
            whenUploading([this] { m_form->ui->Transfer_BTN->click(); });
            t::answerMessage(MsgAnswer::Yes);
        }
        runTransfer();
    }
    QCOMPARE(seen, asked);
    QCOMPARE(most, 1); // held while the work ran, once
    QCOMPARE(platform::SystemAwakeHolds(), 0);
}

void TestTransferWindow::abortNo() {
    QVERIFY(startPeers(QStringLiteral("throttle=1048576")));
    prepare(2 * 1024 * 1024);
    whenUploading([this] { m_form->ui->Transfer_BTN->click(); });
    t::answerMessage(MsgAnswer::No);
    t::answerModal([](QDialog&) { return int(TFertig_FRM::Continue); });
    runTransfer();

    QCOMPARE(t::messages().size(), 1);
    QCOMPARE(t::messages()[0].caption, QStringLiteral("Übertragung Abbechen?"));
    // The upload went on from where it stood and completed.
    QCOMPARE(readAll(QDir(folder()).filePath(base())), m_data);
    QVERIFY(serverFiles().contains(base() + QStringLiteral(".TXT")));
    QCOMPARE(mails().size(), 1);
    QVERIFY(m_form->ui->EndZeitPunkt_LBL->text().endsWith(QStringLiteral("  Uhr")));
}

void TestTransferWindow::closingWindowAsksToAbort_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("no: the transfer goes on") << false;
    QTest::newRow("yes: aborted, then closed") << true;
}

void TestTransferWindow::closingWindowAsksToAbort() {
    QFETCH(bool, yes);
    QVERIFY(startPeers(QStringLiteral("throttle=1048576")));
    prepare(2 * 1024 * 1024);
    m_form->show();
    QTRY_VERIFY(!m_form->Timer1->isActive()); // the assistant's turn is over
    t::reset();
    whenUploading([this] { m_form->close(); });
    t::answerMessage(yes ? MsgAnswer::Yes : MsgAnswer::No);
    t::answerModal([](QDialog&) { return int(TFertig_FRM::Continue); });
    runTransfer();

    QVERIFY(t::messages().size() >= 1);
    QCOMPARE(t::messages()[0].caption, QStringLiteral("Übertragung Abbechen?"));
    QCOMPARE(m_form->isVisible(), !yes);
    QCOMPARE(mails().size(), yes ? 0 : 1);
    QCOMPARE(serverFiles().contains(base() + QStringLiteral(".TXT")), !yes);
    // Closed for now, not given up: the next start offers to go on. Complete: nothing to keep.
    QCOMPARE(m_form->transferStore().exists(), yes);
}

void TestTransferWindow::mailFailure_data() {
    QTest::addColumn<QString>("smtpMode");
    QTest::addColumn<bool>("wrongCertificate");
    QTest::newRow("server without STARTTLS") << QStringLiteral("no-starttls") << false;
    QTest::newRow("certificate for another host") << QStringLiteral("normal") << true;
}

void TestTransferWindow::mailFailure() {
    QFETCH(QString, smtpMode);
    QFETCH(bool, wrongCertificate);
    QVERIFY(startPeers(QStringLiteral("normal"), smtpMode, wrongCertificate));
    prepare(5000);
    runTransfer();

    QCOMPARE(t::messages().size(), 1);
    const MessageRequest& m = t::messages()[0];
    QCOMPARE(m.caption, QStringLiteral("Keine Benachrichtigung versendet!"));
    QCOMPARE(m.icon, MsgIcon::Information);
    QVERIFY(m.text.startsWith(
        QStringLiteral("Die Übertragung war erfolgreich, es konnte jedoch\n\rkeine "
                       "E-Mail-Benachrichtigung versendet werden!\n\r\n\rDer folgende Fehler "
                       "trat auf:\n\r")));
    QVERIFY(
        m.text.endsWith(QStringLiteral("\n\r\n\rBitte informieren Sie unsere Kundenbetreuung\n\runter der "
                                       "Rufnummer ") +
                        kPhone + QStringLiteral(".")));
    QVERIFY(!m.text.contains(test::kPeerPassword));
    QVERIFY(m_form->StatusPanel->text().endsWith(
        QStringLiteral("Uhr - Fehler beim Senden der Benachrichtigung!")));
    QVERIFY(mails().isEmpty());
    // The transfer itself is done: the report carries its final name.
    QCOMPARE(serverFiles(), (QStringList{base(), base() + QStringLiteral(".TXT")}));
    QCOMPARE(t::modalCount(), 0);
    QCOMPARE(m_form->TransferState, 0);
    QVERIFY(m_form->ui->Transfer_BTN->isEnabled());
    QCOMPARE(m_form->ui->Message_MMO->toPlainText(), QString());
}

void TestTransferWindow::earlyStops_data() {
    QTest::addColumn<QString>("file"); // "*" stands for a file that exists
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("text");
    QTest::newRow("no file") << QStringLiteral("   ") << QStringLiteral("1")
                             << QStringLiteral("Keine Datei ausgewählt!")
                             << QStringLiteral(
                                    "Sie haben keine Datei zur Übertragung ausgewählt!\n\r\n\rBitte "
                                    "überprüfen Sie den Dateinamen.\n\rDer Vorgang wird abgebrochen!");
    QTest::newRow("missing file") << QStringLiteral("/nicht/da.zip") << QStringLiteral("1")
                                  << QStringLiteral("Datei nicht gefunden!")
                                  << QStringLiteral(
                                         "Die angegebene Datei\n\r/nicht/da.zip\n\rkonnte nicht gefunden "
                                         "werden!\n\r\n\rBitte überprüfen Sie den Dateinamen.\n\rDer "
                                         "Vorgang wird abgebrochen!");
    QTest::newRow("no customer") << QStringLiteral("*") << QStringLiteral("  ")
                                 << QStringLiteral("Absenderangaben fehlen")
                                 << QStringLiteral(
                                        "Bitten tragen Sie Ihren Namen oder Ihre Kundennummer\n\rin die "
                                        "dafür vorgesehenen Felder ein.\n\r\n\rKlicken Sie danach auf die "
                                        "Schaltfläche \"Übertragung starten\"\n\rUm den Datenversand zu "
                                        "starten!");
}

void TestTransferWindow::earlyStops() {
    QFETCH(QString, file);
    QFETCH(QString, number);
    QFETCH(QString, caption);
    QFETCH(QString, text);
    QVERIFY(startPeers());
    prepare(100);
    auto* ui = m_form->ui;
    if (file != QStringLiteral("*"))
        ui->FileName_EDT->setText(file);
    ui->KNr_EDT->setText(number);
    ui->KName_EDT->setText(QString());
    m_form->DisableButtons();
    ui->Transfer_BTN->setEnabled(true);
    runTransfer();
    QCOMPARE(t::messages().size(), 1);
    QCOMPARE(t::messages()[0].caption, caption);
    QCOMPARE(t::messages()[0].text, text);
    QVERIFY(ui->FileSelect_BTN->isEnabled());
    QVERIFY(ui->Transfer_BTN->isEnabled());
    QCOMPARE(m_form->TransferState, 0);
    QVERIFY(!m_ftp.commands().contains(QStringLiteral("CONNECT")));
}

void TestTransferWindow::lineBreakInFileNameIsRefused() {
    QVERIFY(startPeers());
    prepare(100, QStringLiteral("zwei\nZeilen.bin"));
    runTransfer();
    QCOMPARE(t::messages().size(), 1);
    QCOMPARE(t::messages()[0].caption, QStringLiteral("Übertragung fehlgeschlagen!"));
    // Nothing reached the server: not even a connection.
    QVERIFY(!m_ftp.commands().contains(QStringLiteral("CONNECT")));
    QVERIFY(mails().isEmpty());
}

void TestTransferWindow::assistantRoads_data() {
    QTest::addColumn<QString>("radio");
    QTest::addColumn<bool>("demo");           // the demo's sample installation, not the customer's tree
    QTest::addColumn<QString>("sent");        // the data file's name after time stamp and checksum
    QTest::addColumn<QStringList>("entries"); // sorted entry names when an archive was sent
    QTest::newRow("a) product folder")
        << QStringLiteral("ORVAN_RB") << false << QStringLiteral("ORVAN2000_AUTO-")
        << QStringList{QStringLiteral("ORVAN2000\\PARA.DBF"),
                       QStringLiteral("ORVAN2000\\REPORT\\Rechnung.rpt"),
                       QStringLiteral("ORVAN2000\\daten\\betrieb.dbf")};
    QTest::newRow("b) one file") << QStringLiteral("Datei_RB") << false << QStringLiteral("einzeln.pdf")
                                 << QStringList();
    QTest::newRow("c) settings and reports")
        << QStringLiteral("Reports_RB") << false << QStringLiteral("ORVAN2000_REPORTS+PARA-")
        << QStringList{QStringLiteral("BETRIEB.DBF"), QStringLiteral("Para.dbf"),
                       QStringLiteral("Report\\Rechnung.rpt")};
    QTest::newRow("d) chosen folder")
        << QStringLiteral("Ordner_RB") << false << QStringLiteral("Belege_AUTO-")
        << QStringList{QStringLiteral("Belege\\2013\\Jan.pdf"), QStringLiteral("Belege\\Leer\\"),
                       QStringLiteral("Belege\\a.txt")};
    // The demo (scripts/run.sh) shows every way with its sample installation.
    const QStringList reports{QStringLiteral("Report\\Alt\\Mahnung.rpt"),
                              QStringLiteral("Report\\Lieferschein.rpt"),
                              QStringLiteral("Report\\Rechnung.rpt")};
    QTest::newRow("demo a) product folder")
        << QStringLiteral("ORVAN_RB") << true << QStringLiteral("ORVAN2000_AUTO-")
        << QStringList{QStringLiteral("ORVAN2000\\DATEN\\BETRIEB.DBF"),
                       QStringLiteral("ORVAN2000\\DATEN\\BETRIEB.DBT"),
                       QStringLiteral("ORVAN2000\\DATEN\\DOKUMENT.DBF"),
                       QStringLiteral("ORVAN2000\\ORVAN.INI"),
                       QStringLiteral("ORVAN2000\\PARA.DBF"),
                       QStringLiteral("ORVAN2000\\REPORT\\Alt\\Mahnung.rpt"),
                       QStringLiteral("ORVAN2000\\REPORT\\Lieferschein.rpt"),
                       QStringLiteral("ORVAN2000\\REPORT\\Rechnung.rpt"),
                       QStringLiteral("ORVAN2000\\ZENTRAL\\DBMASTER.DBF")};
    QTest::newRow("demo b) one file")
        << QStringLiteral("Datei_RB") << true << QStringLiteral("ORVAN.INI") << QStringList();
    QTest::newRow("demo c) settings and reports")
        << QStringLiteral("Reports_RB") << true << QStringLiteral("ORVAN2000_REPORTS+PARA-")
        << QStringList{QStringLiteral("BETRIEB.DBF"), QStringLiteral("BETRIEB.DBT"),
                       QStringLiteral("DBMaster.dbf"), QStringLiteral("DOKUMENT.DBF"),
                       QStringLiteral("Para.dbf")} +
               reports;
    QTest::newRow("demo d) chosen folder")
        << QStringLiteral("Ordner_RB") << true << QStringLiteral("REPORT_AUTO-")
        << QStringList{QStringLiteral("REPORT\\Alt\\Mahnung.rpt"), QStringLiteral("REPORT\\Lieferschein.rpt"),
                       QStringLiteral("REPORT\\Rechnung.rpt")};
}

void TestTransferWindow::assistantRoads() {
    QFETCH(QString, radio);
    QFETCH(bool, demo);
    QFETCH(QString, sent);
    QFETCH(QStringList, entries);
    QVERIFY(startPeers());
    QString single = m_work->filePath(QStringLiteral("einzeln.pdf"));
    QString folder = m_work->filePath(QStringLiteral("Belege"));
    QString remote = QStringLiteral("2014-04-08 1234 Müller  Söhne GmbH");
    QString customer = QStringLiteral("12 34");
    if (demo) {
        const ToolResult made =
            runHostTool(QStringLiteral(QM_PYTHON3),
                        {QStringLiteral(QM_TEST_SOURCE_DIR "/../scripts/make-demo-product.py"),
                         QDir(m_prefix->driveC()).absoluteFilePath(QStringLiteral(".."))});
        QVERIFY2(made.exitCode == 0, made.out.constData());
        single = m_prefix->driveC(QStringLiteral("ORVAN2000/ORVAN.INI"));
        folder = m_prefix->driveC(QStringLiteral("ORVAN2000/REPORT"));
        remote = QStringLiteral("2014-04-08 10042 Musterfirma Beispiel GmbH");
        customer = QStringLiteral("10042");
    } else {
        makeCustomerTree();
    }
    createWindows();
    QCOMPARE(m_form->ui->KNr_EDT->text(), customer);

    // The customer picks the option and clicks "Funktion ausführen".
    t::answerModal([radio](QDialog& d) {
        auto& a = static_cast<TAssistent_FRM&>(d);
        a.show();
        a.findChild<QRadioButton*>(radio)->setChecked(true);
        a.ui->BitBtn1->click();
        a.hide();
        return a.result();
    });
    t::answerFile(single);
    t::answerFolder(folder);
    t::answerModal([](QDialog&) { return int(TFertig_FRM::Continue); });
    for (int i = 0; i < 3; ++i) // start packing / start the transfer, include subfolders
        t::answerMessage(MsgAnswer::Yes);
    m_form->ShowAssistent();

    remote = QDir(m_ftpRoot.path()).filePath(remote);
    const QStringList files = QDir(remote).entryList(QDir::Files, QDir::Name);
    QCOMPARE(files.size(), 2);
    const QString data = QDir(remote).filePath(files[0]);
    QVERIFY2(files[0].section(u' ', 2).startsWith(sent), qPrintable(files[0]));
    QCOMPARE(files[1], files[0] + QStringLiteral(".TXT"));
    if (!entries.isEmpty()) {
        QStringList names = entryNames(zipCheck(data));
        names.sort();
        QCOMPARE(names, entries);
        QVERIFY(unzipTestPasses(data));
        // The archive's two lines and the empty one, each with its break, are the
        // report's message.
        const QByteArray report = readAll(QDir(remote).filePath(files[1]));
        QVERIFY2(QRegularExpression(QStringLiteral("--- Nachricht ---\n\rZIP-Datei \"[^\r\n]*\"\r\nQuelle: "
                                                   "\"[^\r\n]*\"\r\n\r\n$"))
                     .match(QString::fromLatin1(report))
                     .hasMatch(),
                 report.constData());
    } else {
        QCOMPARE(readAll(data), readAll(single));
    }
    QCOMPARE(mails().size(), 1);
    QCOMPARE(t::modalCount(), 2);
    QVERIFY(m_form->ui->FileSelect_BTN->isEnabled());
    // A copy of the customer's folder does not stay behind once it has been sent.
    QVERIFY(QDir(m_work->path()).entryList({QStringLiteral("*.zip")}, QDir::Files).isEmpty());
    QVERIFY(QFile::exists(single));
}

void TestTransferWindow::makeCustomerTree() {
    // The product as a customer has it; its parameter list names the customer.
    m_prefix->copyFixture(QStringLiteral("dbf/para.dbf"), QStringLiteral("ORVAN2000/PARA.DBF"));
    m_prefix->makeFile(QStringLiteral("ORVAN2000/REPORT/Rechnung.rpt"), "Bericht");
    m_prefix->makeFile(QStringLiteral("ORVAN2000/daten/betrieb.dbf"), "Betrieb");
    const QString single = m_work->filePath(QStringLiteral("einzeln.pdf"));
    const QString folder = m_work->filePath(QStringLiteral("Belege"));
    QDir().mkpath(folder + QStringLiteral("/2013"));
    QDir().mkpath(folder + QStringLiteral("/Leer"));
    for (const QString& path :
         {single, folder + QStringLiteral("/2013/Jan.pdf"), folder + QStringLiteral("/a.txt")}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pattern(3000));
    }
    qputenv("TEMP", QFile::encodeName(m_work->path()));
}

void TestTransferWindow::resumedUpload_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("stores"); // the data file's STOR and APPE, in order
    QTest::addColumn<QString>("status");     // a status line seen on the way
    const QString stor = QStringLiteral("STOR");
    const QString appe = QStringLiteral("APPE");
    QTest::newRow("cut once") << QStringLiteral("cut-after=300000,cuts=1") << QStringList{stor, appe}
                              << QStringLiteral("Verbindung unterbrochen – setze fort, Versuch 2 von 3");
    QTest::newRow("cut twice") << QStringLiteral("cut-after=300000,cuts=2") << QStringList{stor, appe, appe}
                               << QStringLiteral("Verbindung unterbrochen – setze fort, Versuch 3 von 3");
    QTest::newRow("server cannot append: starts over once")
        << QStringLiteral("cut-after=300000,cuts=1,refuse-appe") << QStringList{stor, appe, stor}
        << QStringLiteral("Fortsetzen nicht möglich – übertrage neu, Versuch 3 von 3");
    QTest::newRow("cut, resumed, MD5 proven")
        << QStringLiteral("cut-after=300000,cuts=1,xmd5") << QStringList{stor, appe} << QString();
}

// A line that drops during the data file is picked up again where the server's copy ends:
// the file arrives byte for byte, the report gets its final name, one mail goes out.
void TestTransferWindow::resumedUpload() {
    QFETCH(QString, mode);
    QFETCH(QStringList, stores);
    QFETCH(QString, status);
    QVERIFY(startPeers(mode));
    prepare(2 * 1024 * 1024 + 11);
    QStringList seen;
    connect(m_form->ui->ProgressBar1, &QProgressBar::valueChanged, m_form.get(),
            [&] { seen << m_form->StatusPanel->text().section(QStringLiteral("Uhr - "), 1); });
    t::answerModal([](QDialog&) { return int(TFertig_FRM::Continue); });
    runTransfer();

    QVERIFY2(t::messages().isEmpty(), t::messages().isEmpty() ? "" : qPrintable(t::messages()[0].text));
    QCOMPARE(readAll(QDir(folder()).filePath(base())), m_data);
    QCOMPARE(serverFiles(), (QStringList{base(), base() + QStringLiteral(".TXT")}));
    QStringList verbs;
    for (const QString& line : dataStores())
        verbs << line.left(4);
    QCOMPARE(verbs, stores);
    if (!status.isEmpty())
        QVERIFY2(seen.contains(status), qPrintable(seen.join(u'|')));
    // Where the server computes MD5s, the last copy was proven before the rename.
    // (This server takes XMD5's name as it stands: the quoted form it refuses is left out.)
    const QStringList digests =
        m_ftp.commands().filter(QRegularExpression(QStringLiteral("^(HASH|XMD5) (?!\")")));
    if (mode.contains(QStringLiteral("hash")) || mode.contains(QStringLiteral("xmd5")))
        QCOMPARE(digests.size(), stores.count(QStringLiteral("STOR")));
    QCOMPARE(mails().size(), 1);
    QCOMPARE(m_form->ui->ProgressBar1->value(), m_form->ui->ProgressBar1->maximum());
}

// The server's MD5 of the stored copy differs once: the copy stays as it is, with its report
// still "uploading", and a second copy goes beside it under a name of its own, with a report
// of its own that gets its final name once the server's MD5 proves that copy.
void TestTransferWindow::secondCopy() {
    QVERIFY(startPeers(QStringLiteral("hash,wrong-digests=1")));
    prepare(2 * 1024 * 1024 + 11);
    QStringList seen;
    QTimer watch;
    recordStatusLines(watch, seen, 5);
    t::answerModal([](QDialog&) { return int(TFertig_FRM::Continue); });
    runTransfer();

    QVERIFY2(t::messages().isEmpty(), t::messages().isEmpty() ? "" : qPrintable(t::messages()[0].text));
    const QString second = SecondCopyName(base());
    QCOMPARE(serverFiles(), (QStringList{second, second + QStringLiteral(".TXT"), base(),
                                         base() + QStringLiteral(".UPLOADING.TXT")}));
    QCOMPARE(readAll(QDir(folder()).filePath(second)), m_data);
    QCOMPARE(readAll(QDir(folder()).filePath(second + QStringLiteral(".TXT"))),
             readAll(QDir(folder()).filePath(base() + QStringLiteral(".UPLOADING.TXT"))));
    const QStringList commands = m_ftp.commands();
    QCOMPARE(commands.count(QStringLiteral("STOR ") + base()), 1);
    QCOMPARE(commands.count(QStringLiteral("STOR ") + second), 1);
    QCOMPARE(commands.count(QStringLiteral("HASH ") + base()), 1);
    QCOMPARE(commands.count(QStringLiteral("HASH ") + second), 1);
    QVERIFY(commands.filter(QStringLiteral("RNFR ") + base()).isEmpty());
    QVERIFY2(seen.contains(QStringLiteral("Prüfsumme auf dem Server weicht ab – übertrage die Datei neu")),
             qPrintable(seen.join(u'|')));
    QCOMPARE(mails().size(), 1);
}

void TestTransferWindow::abortInEveryState_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("aborts");
    QTest::newRow("connecting") << 4 << true;
    QTest::newRow("storing the report") << 2 << true;
    QTest::newRow("renaming: the data is complete") << 3 << false;
}

// "Ja" to the abort question stops the transfer in every state: nothing is sent after it and
// the report keeps its "uploading" name. Once the data is complete the question is not
// asked any more, so the screen never shows "ABBRUCH" and then the success dialog.
void TestTransferWindow::abortInEveryState() {
    QFETCH(int, state);
    QFETCH(bool, aborts);
    QVERIFY(startPeers());
    prepare(300000);
    QTimer watch;
    bool clicked = false;
    connect(&watch, &QTimer::timeout, m_form.get(), [&] {
        if (!clicked && m_form->TransferState == state) {
            clicked = true;
            m_form->Transfer_BTNClick();
        }
    });
    watch.start(0);
    t::answerMessage(MsgAnswer::Yes);
    t::answerModal([](QDialog&) { return int(TFertig_FRM::Continue); });
    runTransfer();

    QVERIFY(clicked);
    if (aborts) {
        QCOMPARE(t::messages().size(), 2);
        QCOMPARE(t::messages()[0].caption, QStringLiteral("Übertragung Abbechen?"));
        QCOMPARE(t::messages()[1].caption, QStringLiteral("Übertragung Abgebrochen!"));
        QCOMPARE(m_form->ui->EndZeitPunkt_LBL->text(), QStringLiteral("ABBRUCH"));
        QVERIFY(dataStores().isEmpty());
        QVERIFY(!serverFiles().contains(base() + QStringLiteral(".TXT")));
        QVERIFY(m_ftp.commands().filter(QStringLiteral("RNFR")).isEmpty());
        QVERIFY(mails().isEmpty());
        QCOMPARE(t::modalCount(), 0);
    } else {
        QVERIFY(t::messages().isEmpty());
        QVERIFY(m_form->ui->EndZeitPunkt_LBL->text().endsWith(QStringLiteral("  Uhr")));
        QCOMPARE(serverFiles(), (QStringList{base(), base() + QStringLiteral(".TXT")}));
        QCOMPARE(mails().size(), 1);
        QCOMPARE(t::modalCount(), 1);
    }
    QCOMPARE(m_form->TransferState, 0);
}

// The server takes its time over the stored file's MD5: the window keeps answering, and "Ja"
// to the abort question stops the transfer there as anywhere else.
void TestTransferWindow::abortWhileServerComputesMd5() {
    QVERIFY(startPeers(QStringLiteral("hash,slow-digest=60")));
    prepare(300000);
    QTimer watch;
    bool clicked = false;
    // Clicked once the server has the question, while its answer is awaited.
    connect(&watch, &QTimer::timeout, m_form.get(), [&] {
        if (!clicked &&
            m_form->StatusPanel->text().endsWith(QStringLiteral("Der Server prüft die Datei …")) &&
            m_ftp.commands().contains(QStringLiteral("HASH ") + base())) {
            clicked = true;
            m_form->Transfer_BTNClick();
        }
    });
    watch.start(20);
    t::answerMessage(MsgAnswer::Yes);
    runTransfer();

    QVERIFY(clicked);
    QCOMPARE(t::messages().size(), 2);
    QCOMPARE(t::messages()[0].caption, QStringLiteral("Übertragung Abbechen?"));
    QCOMPARE(t::messages()[1].caption, QStringLiteral("Übertragung Abgebrochen!"));
    QVERIFY(m_ftp.commands().contains(QStringLiteral("HASH ") + base()));
    QCOMPARE(serverFiles(), (QStringList{base(), base() + QStringLiteral(".UPLOADING.TXT")}));
    QVERIFY(m_ftp.commands().filter(QStringLiteral("RNFR")).isEmpty());
    QVERIFY(mails().isEmpty());
    QCOMPARE(m_form->TransferState, 0);
}

void TestTransferWindow::slowMd5_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("logins"); // control connections after the report's
    // With a stall time of 1 s, a file of 20 MiB gives the server 3 s for its MD5.
    QTest::newRow("longer than the stall time, within the wait")
        << QStringLiteral("hash,slow-digest=2") << 20 * 1024 * 1024 << 0;
    // 1 MiB: 2 s. The size is the proof then; the rename needs a login of its own.
    QTest::newRow("longer than the wait: proven by its size")
        << QStringLiteral("hash,slow-digest=60") << 1024 * 1024 << 1;
}

// A server that takes its time over the stored file's MD5 is working, not gone: the wait
// is no lost line, the file goes once, and the transfer completes.
void TestTransferWindow::slowMd5() {
    QFETCH(QString, mode);
    QFETCH(int, size);
    QFETCH(int, logins);
    QVERIFY(startPeers(mode, QStringLiteral("normal"), false, 1));
    prepare(size);
    const QStringList seen = runCompletingTransfer();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_ftp.commands().count(QStringLiteral("HASH ") + base()), 1);
    QCOMPARE(m_ftp.commands().count(QStringLiteral("USER ") + test::kPeerUser), 1 + logins);
    QVERIFY2(seen.contains(QStringLiteral("Der Server prüft die Datei …")), qPrintable(seen.join(u'|')));
    QVERIFY2(seen.filter(QStringLiteral("Verbindung unterbrochen")).isEmpty(), qPrintable(seen.join(u'|')));
    QCOMPARE(mails().size(), 1);
}

void TestTransferWindow::loginsAfterTheReport_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("tls");
    QTest::addColumn<int>("stall");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("status"); // seen on the way
    const QString busy = QStringLiteral("Der Server ist ausgelastet – neuer Versuch in 5 Sekunden");
    // Over TLS each data connection has a login of its own: the data file's comes right after
    // the report's session ended, which the server still counts for a while.
    QTest::newRow("the login after QUIT turned away for a while")
        << QStringLiteral("busy-after-close=3") << QStringLiteral("required") << 120 << 300000 << busy;
    // The MD5 takes longer than the wait: the rename needs a login, which the server turns
    // away while it still counts the session it was computing for.
    QTest::newRow("the rename's login after a late MD5 turned away")
        << QStringLiteral("hash,slow-digest=60,busy-after-close=3") << QString() << 1 << 1024 * 1024 << busy;
    // The rename was done, its answer lost with the line: the next login finds the final name.
    QTest::newRow("the line drops at the rename")
        << QStringLiteral("cut-rename=1") << QString() << 120 << 300000
        << QStringLiteral("Verbindung unterbrochen – benenne den Bericht erneut um, Versuch 2 von 3");
}

// The logins after the report's: one turned away for a while by a server at its limit ("421
// too many connections"), or a line that drops at the rename. The status line says so, the
// program tries again, never sending the data file twice, and the transfer completes.
void TestTransferWindow::loginsAfterTheReport() {
    QFETCH(QString, mode);
    QFETCH(QString, tls);
    QFETCH(int, stall);
    QFETCH(int, size);
    QFETCH(QString, status);
    QVERIFY(startPeers(mode, QStringLiteral("normal"), false, stall, tls, tls));
    prepare(size);
    const QStringList seen = runCompletingTransfer();
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(seen.contains(status), qPrintable(seen.join(u'|')));
    if (mode.contains(QStringLiteral("busy"))) {
        // A full server is no lost line.
        QVERIFY(m_ftp.commands().contains(QStringLiteral("BUSY")));
        QVERIFY2(seen.filter(QStringLiteral("Verbindung unterbrochen")).isEmpty(),
                 qPrintable(seen.join(u'|')));
    }
    QCOMPARE(mails().size(), 1);
}

void TestTransferWindow::closingWindowStopsWork_data() {
    QTest::addColumn<QString>("work");
    QTest::newRow("checksum") << QStringLiteral("checksum");
    QTest::newRow("packing") << QStringLiteral("packing");
}

// Closing the window while the checksum runs or an archive is packed stops that work; no
// transfer follows and the window goes.
void TestTransferWindow::closingWindowStopsWork() {
    QFETCH(QString, work);
    QVERIFY(startPeers());
    if (work == QStringLiteral("checksum")) {
        prepare(32 * 1024 * 1024);
    } else {
        makeCustomerTree();
        createWindows();
        m_form->ui->KNr_EDT->setText(QStringLiteral("1234"));
        for (int i = 0; i < 40; ++i) {
            QFile f(m_work->filePath(QStringLiteral("Belege/teil%1.bin").arg(i)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(pattern(512 * 1024));
        }
    }
    m_form->show();
    QTRY_VERIFY(!m_form->Timer1->isActive()); // the assistant's turn is over
    t::reset();
    QTimer watch;
    bool closed = false;
    connect(&watch, &QTimer::timeout, m_form.get(), [&] {
        const bool busy = work == QStringLiteral("checksum")
                              ? !m_form->ui->FileSelect_BTN->isEnabled()
                              : m_form->StatusPanel->text().contains(QStringLiteral("Packe \""));
        if (!closed && busy) {
            closed = true;
            m_form->close();
        }
    });
    watch.start(0);
    if (work == QStringLiteral("checksum")) {
        runTransfer();
    } else {
        t::answerFolder(m_work->filePath(QStringLiteral("Belege")));
        t::answerMessage(MsgAnswer::Yes); // start packing
        t::answerMessage(MsgAnswer::Yes); // include subfolders
        m_form->StarteAssistent(TAssistent_FRM::ChosenFolder);
    }

    QVERIFY(closed);
    QTRY_VERIFY(!m_form->isVisible());
    QVERIFY(!m_ftp.commands().contains(QStringLiteral("CONNECT")));
    QVERIFY(mails().isEmpty());
    const int questions = work == QStringLiteral("packing") ? 2 : 0; // packing and subfolders
    QCOMPARE(t::messages().size(), questions);
    QCOMPARE(t::modalCount(), 0);
    // A half-made archive is not left behind.
    QVERIFY(QDir(m_work->path()).entryList({QStringLiteral("*.zip")}, QDir::Files).isEmpty());
}

// An archive whose transfer failed stays for another try, out of the temporary folder and
// after the program's end too; dropping the kept transfer at the next start removes it.
void TestTransferWindow::unsentArchiveGoesAtProgramEnd() {
    QVERIFY(startPeers(QStringLiteral("refuse-stor")));
    makeCustomerTree();
    createWindows();
    t::answerFolder(m_work->filePath(QStringLiteral("Belege")));
    t::answerMessage(MsgAnswer::Yes); // start packing
    t::answerMessage(MsgAnswer::Yes); // include subfolders
    m_form->StarteAssistent(TAssistent_FRM::ChosenFolder);
    QCOMPARE(t::messages().last().caption, QStringLiteral("Übertragung fehlgeschlagen!"));
    const QString archive = m_form->ui->FileName_EDT->text();
    QVERIFY(archive.endsWith(QStringLiteral(".zip")));
    QVERIFY(QFile::exists(archive));
    QVERIFY(QDir(m_work->path()).entryList({QStringLiteral("*.zip")}, QDir::Files).isEmpty());
    QCOMPARE(QFileInfo(archive).absolutePath(),
             QFileInfo(m_form->transferStore().folder()).absoluteFilePath());
    restartProgram(MsgAnswer::No);
    QVERIFY(QFile::exists(archive) == false);
    QVERIFY(!m_form->transferStore().exists());
    QCOMPARE(t::modalCount(), 1); // the assistant, as at every start
}

// The customer's abort drops the kept transfer, not the archive: it can still be sent in this
// run, and goes at the program's end.
void TestTransferWindow::abortedArchiveStaysForTheRun() {
    QVERIFY(startPeers(QStringLiteral("throttle=262144")));
    makeCustomerTree();
    QFile big(m_work->filePath(QStringLiteral("Belege/gross.bin")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    big.write(pattern(2 * 1024 * 1024));
    big.close();
    createWindows();
    t::answerFolder(m_work->filePath(QStringLiteral("Belege")));
    t::answerMessage(MsgAnswer::Yes); // start packing
    t::answerMessage(MsgAnswer::Yes); // include subfolders
    t::answerMessage(MsgAnswer::Yes); // abort
    m_form->ui->KNr_EDT->setText(QStringLiteral("1234"));
    whenUploading([this] { m_form->ui->Transfer_BTN->click(); });
    m_form->StarteAssistent(TAssistent_FRM::ChosenFolder);
    QCOMPARE(t::messages().last().caption, QStringLiteral("Übertragung Abgebrochen!"));
    const QString archive = m_form->ui->FileName_EDT->text();
    QVERIFY(QFile::exists(archive));
    QVERIFY(!m_form->transferStore().exists());
    m_fertig.reset();
    m_assistent.reset();
    m_form.reset();
    QVERIFY(!QFile::exists(archive));
}

// After a stall the dead connection is dropped, not sent a QUIT that would wait for it: the
// next transfer starts with a connection of its own at once.
void TestTransferWindow::retryAfterStallStartsAtOnce() {
    QVERIFY(startPeers(QStringLiteral("silent-after=65536"), QStringLiteral("normal"), false, 1));
    prepare(1024 * 1024);
    runTransfer();
    QCOMPARE(t::messages().size(), 1);
    const int connects = m_ftp.commands().count(QStringLiteral("CONNECT"));
    QVERIFY(!m_form->FTP.connected());
    runTransfer();
    QCOMPARE(t::messages().size(), 2);
    QVERIFY(m_ftp.commands().count(QStringLiteral("CONNECT")) > connects);
    QVERIFY2(!m_ftp.commands().contains(QStringLiteral("QUIT")), qPrintable(m_ftp.commands().join(u'|')));
}

// An empty file has a bar with a range, full at the end, never the busy animation.
void TestTransferWindow::emptyFile() {
    QVERIFY(startPeers());
    prepare(0);
    t::answerModal([](QDialog&) { return int(TFertig_FRM::Continue); });
    runTransfer();
    QVERIFY(t::messages().isEmpty());
    QCOMPARE(serverFiles(), (QStringList{base(), base() + QStringLiteral(".TXT")}));
    QVERIFY(m_form->ui->ProgressBar1->maximum() > 0);
    QCOMPARE(m_form->ui->ProgressBar1->value(), m_form->ui->ProgressBar1->maximum());
}

// While the checksum runs the fields cannot change: report, names and mail all speak of the
// file whose checksum it is.
void TestTransferWindow::fieldsStayDuringChecksum() {
    QVERIFY(startPeers());
    prepare(24 * 1024 * 1024);
    QTimer watch;
    QList<bool> editable;
    connect(&watch, &QTimer::timeout, m_form.get(), [&] {
        auto* ui = m_form->ui;
        if (m_form->TransferState == 0 && !ui->FileSelect_BTN->isEnabled())
            editable << (ui->FileName_EDT->isEnabled() || ui->KName_EDT->isEnabled() ||
                         ui->KNr_EDT->isEnabled() || ui->Message_MMO->isEnabled());
    });
    watch.start(0);
    t::answerModal([](QDialog&) { return int(TFertig_FRM::Continue); });
    runTransfer();
    QVERIFY(!editable.isEmpty());
    QVERIFY(!editable.contains(true));
    QCOMPARE(mails().size(), 1);
    QVERIFY(m_form->ui->FileName_EDT->isEnabled());
}

void TestTransferWindow::badSettings_data() {
    QTest::addColumn<QString>("lines"); // appended to the settings file; later values win
    QTest::addColumn<QString>("text");  // the start of the error in the failure box
    QTest::newRow("no FTP server") << QStringLiteral("[ftp]\nhost=\n")
                                   << QStringLiteral("Es ist kein FTP-Server eingestellt");
    QTest::newRow("port out of range")
        << QStringLiteral("[ftp]\nport=70000\n")
        << QStringLiteral("Der Wert \"70000\" für ftp/port ist ungültig (erlaubt: 1 "
                          "bis 65535).");
    QTest::newRow("unknown TLS mode")
        << QStringLiteral("[ftp]\ntls=vielleicht\n")
        << QStringLiteral("Der Wert \"vielleicht\" für ftp/tls ist ungültig (erlaubt: "
                          "required, try, off).");
    QTest::newRow("a password line of 1 MB")
        << QStringLiteral("[ftp]\npassword=") + QString(1024 * 1024, u'x') + u'\n'
        << QStringLiteral("Der Wert für ftp/password ist zu lang (erlaubt sind höchstens 256 Zeichen).");
    QTest::newRow("CA file missing") << QStringLiteral("[ftp]\nca_file=/nicht/da.pem\n")
                                     << QStringLiteral(
                                            "Die Zertifikatsdatei \"/nicht/da.pem\" kann nicht gelesen "
                                            "werden");
}

// A setting that cannot be used is named in German in the failure box, before anything
// goes to the server.
void TestTransferWindow::badSettings() {
    QFETCH(QString, lines);
    QFETCH(QString, text);
    QVERIFY(startPeers());
    addSettings(lines.toUtf8());
    prepare(1000);
    runTransfer();
    QCOMPARE(t::messages().size(), 1);
    QCOMPARE(t::messages()[0].caption, QStringLiteral("Übertragung fehlgeschlagen!"));
    QVERIFY2(t::messages()[0].text.contains(QStringLiteral("aufgetreten: \n\r") + text),
             qPrintable(t::messages()[0].text));
    QVERIFY(!m_ftp.commands().contains(QStringLiteral("CONNECT")));
}

qint64 TestTransferWindow::failAndKeep(qint64 size) {
    if (!startPeers(QStringLiteral("cut-after=262144,cuts=3")))
        return -1;
    prepare(size);
    runTransfer();
    m_keptBase = base();
    if (t::messages().size() != 1 || !m_form->transferStore().exists())
        return -1;
    return QFileInfo(QDir(folder()).filePath(m_keptBase)).size();
}

void TestTransferWindow::restartProgram(std::optional<MsgAnswer> answer) {
    m_fertig.reset();
    m_assistent.reset();
    m_form.reset();
    t::reset();
    if (answer)
        t::answerMessage(*answer);
    // The status line as the customer sees it behind the first dialog.
    m_statusAtDialog.clear();
    t::answerModal([this](QDialog&) {
        m_statusAtDialog = m_form->StatusPanel->text();
        return int(TFertig_FRM::Continue);
    });
    createWindows();
    m_form->Timer1Timer();
}

void TestTransferWindow::addSettings(const QByteArray& lines) {
    QFile ini(QFile::decodeName(qgetenv("QUELMARK_UPLOAD_CONFIG")));
    QVERIFY(ini.open(QIODevice::Append));
    ini.write(lines);
}

void TestTransferWindow::keptTransferAtStart_data() {
    QTest::addColumn<QString>("answer");  // at the question, or the change before the start
    QTest::addColumn<QString>("caption"); // of the first message at the start
    QTest::addColumn<bool>("completes");
    QTest::addColumn<bool>("kept"); // the record after the start
    const QString ask = QStringLiteral("Übertragung fortsetzen?");
    const QString refused = QStringLiteral("Übertragung nicht fortsetzbar");
    QTest::newRow("yes: goes on behind the server's copy") << QStringLiteral("yes") << ask << true << false;
    QTest::newRow("no: dropped") << QStringLiteral("no") << ask << false << false;
    QTest::newRow("cancel: asked again next time") << QStringLiteral("cancel") << ask << false << true;
    QTest::newRow("file changed since") << QStringLiteral("changed") << refused << false << false;
    QTest::newRow("same size and time, other content") << QStringLiteral("content") << ask << false << false;
    QTest::newRow("settings name another login") << QStringLiteral("login") << refused << false << false;
    QTest::newRow("older than 14 days") << QStringLiteral("old") << QString() << false << false;
}

// A transfer kept after a failure, at the next start: the question names it and what the server
// holds; Yes goes on into the same folder under the same names with the rest of the data only,
// the report as it was stored; anything that is no longer the same drops it with a reason.
void TestTransferWindow::keptTransferAtStart() {
    QFETCH(QString, answer);
    QFETCH(QString, caption);
    QFETCH(bool, completes);
    QFETCH(bool, kept);
    const qint64 size = 1024 * 1024 + 7;
    const qint64 held = failAndKeep(size);
    QVERIFY(held > 0 && held < size);
    const QByteArray report = readAll(QDir(folder()).filePath(m_keptBase + QStringLiteral(".UPLOADING.TXT")));
    const int commandsBefore = m_ftp.commands().size();

    if (answer == QStringLiteral("changed")) {
        QFile f(m_file);
        QVERIFY(f.open(QIODevice::Append));
        f.write("x");
    } else if (answer == QStringLiteral("content")) {
        // Damage that keeps size and time: only the MD5 tells.
        const QDateTime modified = QFileInfo(m_file).lastModified();
        QFile f(m_file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.seek(size - 1);
        f.write(QByteArray(1, char(m_data.at(size - 1) ^ 0x55)));
        QVERIFY(f.flush());
        QVERIFY(f.setFileTime(modified, QFileDevice::FileModificationTime));
    } else if (answer == QStringLiteral("login")) {
        addSettings("[ftp]\nuser=anderer\n");
    } else if (answer == QStringLiteral("old")) {
        setClock([] { return QDateTime(QDate(2014, 4, 23), QTime(14, 3, 22)); });
    }
    const MsgAnswer reply = answer == QStringLiteral("no")       ? MsgAnswer::No
                            : answer == QStringLiteral("cancel") ? MsgAnswer::Cancel
                                                                 : MsgAnswer::Yes;
    restartProgram(reply);

    if (caption.isEmpty()) {
        QVERIFY(t::messages().isEmpty());
        QVERIFY2(m_statusAtDialog.contains(
                     QStringLiteral("vom 08.04.2014 war älter als 14 Tage und wurde verworfen")),
                 qPrintable(m_statusAtDialog));
    } else {
        QVERIFY(!t::messages().isEmpty());
        const MessageRequest& q = t::messages()[0];
        QCOMPARE(q.caption, caption);
        QVERIFY2(q.text.startsWith(QStringLiteral("Die Übertragung der Datei \"") +
                                   QFileInfo(m_file).fileName() + QStringLiteral("\"\n\rin den Ordner \"") +
                                   kFolder + QStringLiteral("\"\n\rvom 08.04.2014 um 14:03 Uhr")),
                 qPrintable(q.text));
        if (caption == QStringLiteral("Übertragung fortsetzen?")) {
            QCOMPARE(q.buttons, MsgButtons::YesNoCancel);
            QVERIFY2(
                q.text.contains(
                    QStringLiteral("Auf dem Server liegen davon %1 von 1,0 MB.").arg(megabytesText(held))),
                qPrintable(q.text));
        }
    }
    QCOMPARE(m_form->transferStore().exists(), kept);
    const QStringList after = m_ftp.commands().mid(commandsBefore);
    const QStringList stores = after.filter(QRegularExpression(QStringLiteral("^(STOR|APPE) ")));
    if (completes) {
        QCOMPARE(t::messages().size(), 1);
        // The same folder, names and report; only the rest of the data, behind the server's copy.
        QCOMPARE(serverFiles(), (QStringList{m_keptBase, m_keptBase + QStringLiteral(".TXT")}));
        QCOMPARE(readAll(QDir(folder()).filePath(m_keptBase)), m_data);
        QCOMPARE(readAll(QDir(folder()).filePath(m_keptBase + QStringLiteral(".TXT"))), report);
        QCOMPARE(stores, QStringList{QStringLiteral("APPE ") + m_keptBase});
        QCOMPARE(m_form->FTP.bytesHandedOver(), size - held);
        QCOMPARE(m_form->ui->KNr_EDT->text(), QStringLiteral("1234"));
        QCOMPARE(m_form->ui->KName_EDT->text(), QStringLiteral("Müller & Söhne/GmbH"));
        QCOMPARE(mails().size(), 1);
        QCOMPARE(t::modalCount(), 1); // the completion dialog, no assistant
        return;
    }
    // Nothing more is sent; the server's partial folder stays for the maker to see.
    QVERIFY2(stores.isEmpty(), qPrintable(stores.join(u'|')));
    QCOMPARE(serverFiles(), (QStringList{m_keptBase, m_keptBase + QStringLiteral(".UPLOADING.TXT")}));
    QCOMPARE(QFileInfo(QDir(folder()).filePath(m_keptBase)).size(), held);
    QVERIFY(mails().isEmpty());
    // The start goes on as usual: the customer's file is never removed.
    QCOMPARE(t::modalCount(), 1);
    QVERIFY(QFile::exists(m_file));
    if (answer == QStringLiteral("content"))
        QVERIFY2(t::messages().last().text.contains(QStringLiteral("hat sich seitdem verändert")),
                 qPrintable(t::messages().last().text));
}

// The program died after the report's rename, before the mail: going on sends nothing again
// and tells support.
void TestTransferWindow::keptTransferCompleteOnServer() {
    QVERIFY(failAndKeep(1024 * 1024) > 0);
    const QDir server(folder());
    QFile data(server.filePath(m_keptBase));
    QVERIFY(data.open(QIODevice::WriteOnly | QIODevice::Truncate));
    data.write(m_data);
    data.close();
    QVERIFY(QFile::rename(server.filePath(m_keptBase + QStringLiteral(".UPLOADING.TXT")),
                          server.filePath(m_keptBase + QStringLiteral(".TXT"))));
    const int commandsBefore = m_ftp.commands().size();
    restartProgram(MsgAnswer::Yes);
    QCOMPARE(t::messages().size(), 1);
    QVERIFY2(t::messages()[0].text.contains(QStringLiteral("Auf dem Server liegen davon 1,0 MB von 1,0 MB.")),
             qPrintable(t::messages()[0].text));
    const QStringList after = m_ftp.commands().mid(commandsBefore);
    QVERIFY2(after.filter(QRegularExpression(QStringLiteral("^(STOR|APPE|RNFR) "))).isEmpty(),
             qPrintable(after.join(u'|')));
    QCOMPARE(serverFiles(), (QStringList{m_keptBase, m_keptBase + QStringLiteral(".TXT")}));
    QCOMPARE(mails().size(), 1);
    QVERIFY(!m_form->transferStore().exists());
}

void TestTransferWindow::keptTransferAndANewOne_data() {
    QTest::addColumn<bool>("drop");
    QTest::newRow("the kept one dropped, the new one sent") << true;
    QTest::newRow("the kept one stays, nothing sent") << false;
}

// One transfer is kept at a time: a new one asks first whether to drop the kept one. The same
// file again after a failure goes on instead, without a question.
void TestTransferWindow::keptTransferAndANewOne() {
    QFETCH(bool, drop);
    const qint64 held = failAndKeep(1024 * 1024);
    QVERIFY(held > 0);
    const QString first = m_keptBase;
    restartProgram(MsgAnswer::Cancel);
    QVERIFY(m_form->transferStore().exists());
    const QString other = m_work->filePath(QStringLiteral("andere.bin"));
    QFile f(other);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(pattern(5000));
    f.close();
    m_form->ui->FileName_EDT->setText(other);
    m_form->ui->KNr_EDT->setText(QStringLiteral("1234"));
    t::reset();
    t::answerMessage(drop ? MsgAnswer::Yes : MsgAnswer::No);
    t::answerModal([](QDialog&) { return int(TFertig_FRM::Continue); });
    runTransfer();
    QVERIFY(!t::messages().isEmpty());
    QCOMPARE(t::messages()[0].caption, QStringLiteral("Unterbrochene Übertragung verwerfen?"));
    QCOMPARE(t::messages()[0].buttons, MsgButtons::YesNo);
    QCOMPARE(t::messages().size(), 1);
    QCOMPARE(mails().size(), drop ? 1 : 0);
    QStringList folders = QDir(m_ftpRoot.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(folders.size(), drop ? 2 : 1);
    // The kept one's partial copy stays on the server either way.
    QCOMPARE(QFileInfo(QDir(folder()).filePath(first)).size(), held);
    QCOMPARE(m_form->transferStore().exists(), !drop);
}

// A record cut short by a power cut is set aside with a word in the status line; the start goes
// on as usual.
void TestTransferWindow::unreadableRecordAtStart() {
    QVERIFY(failAndKeep(1024 * 1024) > 0);
    const QString path = QDir(m_form->transferStore().folder()).filePath(QStringLiteral("Übertragung.json"));
    QByteArray bytes = readAll(path);
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes.left(bytes.size() / 3));
    f.close();
    const int commandsBefore = m_ftp.commands().size();
    restartProgram(std::nullopt);
    QVERIFY(t::messages().isEmpty());
    QVERIFY2(m_statusAtDialog.contains(
                 QStringLiteral("Die vorgemerkte Übertragung ist nicht lesbar und wurde beiseitegelegt")),
             qPrintable(m_statusAtDialog));
    QVERIFY(!m_form->transferStore().exists());
    QCOMPARE(m_ftp.commands().size(), commandsBefore);
    QCOMPARE(t::modalCount(), 1);
}

// Two copies of the program started at once: the one that took the kept transfer works on
// it; the other says so and never goes on with it as well.
void TestTransferWindow::secondCopyOfTheProgram() {
    // The first copy failed and keeps its transfer, still running.
    QVERIFY(failAndKeep(1024 * 1024) > 0);
    const int commandsBefore = m_ftp.commands().size();
    t::reset();
    {
        TForm1 second(QStringList{});
        second.Timer1Timer();
        QCOMPARE(t::messages().size(), 1);
        QCOMPARE(t::messages()[0].caption, QStringLiteral("Übertragung läuft bereits"));
        QCOMPARE(m_ftp.commands().size(), commandsBefore);
    }
    QVERIFY(m_form->transferStore().exists());
    // The first goes on with it.
    t::reset();
    t::answerModal([](QDialog&) { return int(TFertig_FRM::Continue); });
    runTransfer();
    QVERIFY(t::messages().isEmpty());
    QCOMPARE(serverFiles(), (QStringList{m_keptBase, m_keptBase + QStringLiteral(".TXT")}));
    QCOMPARE(mails().size(), 1);
}

// The program as a process of its own, killed hard in the middle of the data file (no clean
// exit of any kind), then started again: it goes on into the same folder with the rest.
void TestTransferWindow::killedInTheMiddle() {
    QVERIFY(startPeers());
    addSettings("[ftp]\nmax_rate=256\n");
    const qint64 size = 2 * 1024 * 1024;
    m_data = pattern(size);
    m_file = m_work->filePath(QStringLiteral("daten.bin"));
    QFile f(m_file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(m_data);
    f.close();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QM_UPLOADING_CHILD"), m_file);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("uploadingChild")});
    QVERIFY(child.waitForStarted());
    // Killed once about half of the data is on the server.
    QString data;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QStringList names = QDir(folder()).entryList({QStringLiteral("* daten.bin")}, QDir::Files);
            data = names.isEmpty() ? QString() : QDir(folder()).filePath(names[0]);
            return !data.isEmpty() && QFileInfo(data).size() >= size / 2;
        }(),
        30000);
    child.kill();
    QVERIFY(child.waitForFinished());
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    const qint64 held = QFileInfo(data).size();
    QVERIFY(held < size);
    m_keptBase = QFileInfo(data).fileName();

    restartProgram(MsgAnswer::Yes);
    QCOMPARE(t::messages().size(), 1);
    QCOMPARE(t::messages()[0].caption, QStringLiteral("Übertragung fortsetzen?"));
    QCOMPARE(serverFiles(), (QStringList{m_keptBase, m_keptBase + QStringLiteral(".TXT")}));
    QCOMPARE(readAll(data), m_data);
    QVERIFY(m_form->FTP.bytesHandedOver() <= size - held + 256 * 1024);
    QCOMPARE(mails().size(), 1);
    QVERIFY(!m_form->transferStore().exists());
}

// The uploading program of killedInTheMiddle, run as a process of its own.
void TestTransferWindow::uploadingChild() {
    const QString file = qEnvironmentVariable("QM_UPLOADING_CHILD");
    if (file.isEmpty())
        QSKIP("run by killedInTheMiddle");
    // The parent's application data, not this test's own.
    m_prefix.reset();
    createWindows();
    m_form->ui->FileName_EDT->setText(file);
    m_form->ui->KNr_EDT->setText(QStringLiteral("1234"));
    m_form->ui->KName_EDT->setText(QStringLiteral("Müller & Söhne/GmbH"));
    runTransfer();
    QFAIL("the transfer ended before the parent killed it");
}

int main(int argc, char** argv) {
    qm::Application app(argc, argv);
    t::enable();
    TestTransferWindow tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_transfer_window.moc"
