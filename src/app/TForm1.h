#pragma once
// The main window: file, customer fields, message, progress and the status line.
#include "archive/Archives.h"
#include "common/Settings.h"
#include "common/StayAwake.h"
#include "common/UserHooks.h"
#include "net/FtpClient.h"
#include "net/SmtpClient.h"
#include "productdata/Prefill.h"
#include "transfer/TransferRecord.h"
#include "transfer/TransferSession.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QStringList>
#include <optional>

class QLabel;
class QTimer;

namespace Ui {
class TForm1;
}

class TAssistent_FRM;
class TFertig_FRM;

class TForm1 : public QMainWindow,
               public qm::TransferView,
               public qm::PrefillTarget,
               public qm::ArchiveTarget {
    Q_OBJECT
public:
    // Runs FormCreate; `arguments` are the command-line arguments after the program name.
    explicit TForm1(const QStringList& arguments, QWidget* parent = nullptr);
    ~TForm1() override;

    // The two dialogs, created after this window.
    void attachDialogs(TAssistent_FRM* assistent, TFertig_FRM* fertig);

    Ui::TForm1* ui;
    QLabel* StatusPanel = nullptr;
    QTimer* Timer1 = nullptr;

    // State shared by the handlers.
    int TransferState = 0;
    QDateTime WorkStart;
    qint64 SelectedFileSize = 0;
    QString FileMD5;
    QString TransferTimestamp;
    int SubfolderChoice = 0;
    // DataPath and DBMasterPath come with qm::PrefillTarget.

    void Status(const QString& Msg);
    void DisableButtons();
    void EnableButtons();
    void SetControlStatus(bool State);
    void pump() override;

    void ShowFileInfo();
    QString TransferReport();
    QByteArray ReportFileBytes();
    QStringList ReportMailBody();
    void SendNotification();

    // Upload progress events; they act only while the data file is uploaded.
    void FTPWorkBegin(qint64 AWorkCountMax);
    void FTPWork(qint64 AWorkCount);
    void FTPWorkEnd();

    // The e-mail's lines of the message field: each line as the field shows it.
    QStringList displayedMessageLines() const;

    // True once the customer chose to end the program in the completion dialog.
    bool terminated() const { return m_terminated; }

    qm::FtpClient FTP;
    qm::SmtpClient SMTP;

    void ShowAssistent();
    void StarteAssistent(int mr);

    // qm::UserHooks
    qm::MsgAnswer message(const qm::MessageRequest& request) override;
    void status(const QString& text) override { Status(text); }
    void passingStatus(const QString& text) override;
    bool stopRequested() const override { return m_stopRequested; }

    // qm::TransferView: the session's steps as the window shows them.
    void transferStateChanged(int state) override;
    void dataUploadStarting() override;
    void workBegin(qint64 total) override { FTPWorkBegin(total); }
    void workResumed(qint64 offset) override;
    void work(qint64 count) override { FTPWork(count); }
    void workEnd() override { FTPWorkEnd(); }

    qm::TransferSession& session() { return m_session; }
    // Where a transfer that did not finish is kept for the next start.
    qm::TransferStore& transferStore() { return m_store; }

    // qm::PrefillTarget: the customer fields.
    QString customerNumber() const override;
    void setCustomerNumber(const QString& value) override;
    QString customerName() const override;
    void setCustomerName(const QString& value) override;

    // qm::ArchiveTarget: where a freshly built archive shows.
    void setFileToSend(const QString& path) override;
    void setMessageLines(const QStringList& lines) override;
    void setArchiveProgress(qint64 position, qint64 maximum) override;
    void showFileInfo() override { ShowFileInfo(); }

public slots:
    void FileSelect_BTNClick();
    void Transfer_BTNClick();
    void Timer1Timer();
    void Funktionwhlen1Click();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void startTransfer();
    void askAbort();
    // True while a checksum, an archive or a transfer runs inside a handler.
    bool busy() const { return m_inTransfer || m_building || m_probing; }
    // After work stopped because the window was closed: close it now.
    void closeWhenStopped();
    // Deletes an archive this program made once it has been sent.
    void removeSentArchive(const QString& path);
    // `kept`: the transfer is kept, and the message says that it can go on.
    void reportTransferError(const qm::Error& error, bool kept);
    // At the start: offers to continue a transfer that did not finish. True when it goes on.
    bool offerKeptTransfer();
    // Before a new transfer: true when it may go (a kept one of another file is dropped, when
    // the customer agrees, first).
    bool claimRecordSlot();
    // Keeps the transfer about to go out for a later run: moves an archive of this program
    // beside the record (`path` follows it) and writes the record with the report's bytes.
    void recordTransfer(QString& path, const QString& base, QByteArray& report);
    // Removes the record of this run's transfer and the archive it keeps; with `keepArchive`
    // the archive stays for another try in this run, and goes at the program's end.
    void dropRecord(bool keepArchive = false);
    // The kept transfer of the question at the start, and why it cannot go on, if it cannot.
    QString keptTransferProblem(const qm::TransferRecord& record);
    // Builds an archive with both buttons disabled; afterwards starts the transfer
    // when a customer field holds text, else asks for the customer data.
    void buildArchiveAndSend(const std::function<bool()>& build, const QString& missingCustomerText);

    qm::Settings m_settings;
    qm::TransferSession m_session{FTP, *this};
    qm::TransferStore m_store;
    std::optional<qm::TransferRecord> m_record; // this run's kept transfer; m_store is locked
    bool m_continueRefused = false;             // the kept transfer's file was no longer the same
    bool m_abortByClose = false;                // the abort question came from closing the window
    bool m_probing = false;                     // asking the server what it holds
    QString m_remoteFolder;
    QDateTime m_startTime;
    int m_barShift = 0;
    qint64 m_workMax = 0;
    qint64 m_workBase = 0;      // where the running attempt of the upload began
    QStringList m_madeArchives; // archives built in this run and not yet deleted
    bool m_askingAbort = false;
    bool m_inTransfer = false;
    bool m_building = false;
    bool m_stopRequested = false;
    bool m_closeAfterTransfer = false;
    bool m_terminated = false;
    qm::StayAwake m_awake{false}; // from the checksum to the mail
    QElapsedTimer m_sincePump;    // since the window last let its messages run

    // Shows `Msg` in the status line, after the time.
    void setStatusLine(const QString& Msg);

    QStringList m_arguments;
    TAssistent_FRM* m_assistent = nullptr;
    TFertig_FRM* m_fertig = nullptr;
};
