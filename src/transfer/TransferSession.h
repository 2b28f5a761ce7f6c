#pragma once
// The protocol steps of one transfer on the FTP server, with their state: connect, make and
// enter the folder, store and verify the report, store the data file (resumed when the
// line drops) and verify its size and, where the server can compute it, its MD5; rename
// the report to mark the data complete, disconnect. The
// main window is the view; the steps here know no widgets.
#include "common/UserHooks.h"
#include "net/FtpClient.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

namespace qm {

// What the session shows while it runs. Every call may pump.
class TransferView : public UserHooks {
public:
    // The transfer's phase changed (the values of TransferSession::State).
    virtual void transferStateChanged(int state) = 0;
    // The data file's upload is about to begin: its status line and start time.
    virtual void dataUploadStarting() = 0;
    virtual void workBegin(qint64 total) = 0;
    // A new attempt continues from `offset`: speed and remaining time count from here.
    virtual void workResumed(qint64 offset) = 0;
    // Bytes of the data file the network has taken, counted from its first byte.
    virtual void work(qint64 count) = 0;
    virtual void workEnd() = 0;
};

struct TransferJob {
    QString localFile;                       // the file to send, as it is opened here
    QString folder;                          // the transfer's folder on the server
    QString baseName;                        // name of the data file; the report's names derive from it
    QString md5;                             // the local file's MD5, hex
    std::function<QByteArray()> reportBytes; // built when the report is stored
    // A transfer of an earlier run goes on: the report is stored only where the server lacks
    // it, the data file continues behind the server's copy, and a transfer that was complete
    // already only ends.
    bool continuing = false;
};

class TransferSession {
public:
    enum State { Idle = 0, DataFile = 1, ReportFile = 2, Finishing = 3, Connecting = 4 };
    // Attempts at the data file, the first included.
    static constexpr int kAttempts = 3;

    // While it lives, the status line tells when a full server makes a login wait.
    TransferSession(FtpClient& ftp, TransferView& view);
    ~TransferSession();
    TransferSession(const TransferSession&) = delete;
    TransferSession& operator=(const TransferSession&) = delete;

    // Runs every step; raises FtpError (userAborted() after abort()) or qm::Error.
    void run(const FtpSettings& settings, const TransferJob& job);

    // The customer's Yes to the abort question: what runs is cut, nothing more is sent and
    // the report keeps its "uploading" name. Does nothing once the data is complete.
    void abort();
    bool abortRequested() const { return m_abort; }
    // True from the moment the report carries its final name.
    bool complete() const { return m_complete; }
    State state() const { return m_state; }
    // The pause before attempt n is n - 1 times this.
    void setRetryPause(std::chrono::milliseconds pause) { m_retryPause = pause; }

    // The bytes of `baseName` in `folder` on the server, for the question whether a transfer of
    // an earlier run goes on; -1 when that cannot be told now (no connection, a full server,
    // no such file). Leaves no connection open.
    qint64 heldOnServer(const FtpSettings& settings, const QString& folder, const QString& baseName);

    // How long the server may take to compute the MD5 of a stored file of `size` bytes before
    // the upload counts as proven by its size alone.
    static int digestWaitSeconds(int stallTimeoutSeconds, qint64 size);

private:
    // Where the data file's upload stands between attempts.
    struct DataPlan {
        int attempt = 1;
        bool reconnect = false; // the line dropped: log in again, continue from the server's copy
        qint64 offset = 0;      // bytes of the file the server holds and keeps
        bool append = false;    // APPE from `offset` (also at 0: a copy that must not be replaced)
        bool restarted = false; // the server could not continue a copy; the file went whole
        QString differing;      // the server's MD5 of a copy that differed from the file
    };
    // How one attempt at the data file ended.
    struct DataOutcome {
        enum class Kind {
            Proven,        // the size is right, and the MD5 where the server tells it
            Differs,       // the server tells another MD5 (in digest)
            LineLost,      // the connection broke or stopped answering
            AppendRefused, // the server refused to continue its copy
            Failed,        // any other failure
        };
        Kind kind = Kind::Proven;
        QString digest;
        std::optional<FtpError> error;
    };
    // The server's word on a stored copy's content.
    enum class Content { Same, Differs, Unproven };

    void setState(State state);
    // Raises the abort error when the customer has asked to stop.
    void checkpoint() const;
    // Stores the report under `job`'s uploading name and checks its size; when continuing,
    // only what the server lacks of it.
    void storeReport(const TransferJob& job);
    // Whether the report of an earlier run holds its final name already; then the data file
    // is checked for its size.
    bool completeAlready(const TransferJob& job);
    // The data file; `job`'s names change when a second copy goes under a name of its own.
    void storeData(const FtpSettings& settings, TransferJob& job);
    // One attempt: log in again where the line dropped, send what the server lacks, check.
    DataOutcome attemptData(const FtpSettings& settings, const TransferJob& job, qint64 total,
                            DataPlan& plan);
    // The rules for another attempt; raises the failure that stands when there is none.
    void planNextAttempt(const DataOutcome& outcome, DataPlan& plan, const TransferJob& job);
    // Logs in again and sets the plan to continue from what the server holds.
    void reconnect(const FtpSettings& settings, const TransferJob& job, qint64 total, DataPlan& plan);
    // Sets the plan to continue behind the server's copy; a longer one is replaced.
    void continueBehindServer(const TransferJob& job, qint64 total, DataPlan& plan);
    // Raises a failure unless the server holds exactly `expected` bytes under `name`.
    void verify(const QString& name, qint64 expected);
    // Asks the server for the stored file's MD5 where it can compute one; `theirs` receives
    // a differing one.
    Content proveContent(const FtpSettings& settings, const TransferJob& job, qint64 total, QString* theirs);
    void waitBeforeAttempt(int attempt);
    // Gives the report its final name and disconnects.
    void finish(const FtpSettings& settings, const TransferJob& job);
    // Whether the report holds its final name already (and its uploading name no more).
    bool renamedAlready(const FtpSettings& settings, const TransferJob& job);

    FtpClient& m_ftp;
    TransferView& m_view;
    State m_state = Idle;
    bool m_abort = false;
    bool m_complete = false;
    std::chrono::milliseconds m_retryPause{1000};
    QByteArray m_report; // the report's bytes, made once a transfer
};

} // namespace qm
