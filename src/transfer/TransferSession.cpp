#include "TransferSession.h"

#include "Naming.h"
#include "common/FileFacts.h"
#include "net/Failure.h"

#include <QElapsedTimer>
#include <QThread>

namespace qm {

TransferSession::TransferSession(FtpClient& ftp, TransferView& view) : m_ftp(ftp), m_view(view) {
    m_ftp.setBusyNotice([this](int seconds) {
        m_view.status(
            QStringLiteral("Der Server ist ausgelastet – neuer Versuch in %1 Sekunden").arg(seconds));
    });
}

TransferSession::~TransferSession() {
    m_ftp.setBusyNotice({});
}

void TransferSession::setState(State state) {
    m_state = state;
    m_view.transferStateChanged(int(state));
}

void TransferSession::checkpoint() const {
    if (m_abort)
        throw FtpError(QStringLiteral("Die Übertragung wurde abgebrochen."), FtpError::Reason::UserAborted);
}

void TransferSession::abort() {
    // Once the data is on the server and verified, the rest only tells that it is there.
    if (m_state == Idle || m_state == Finishing || m_complete)
        return;
    m_abort = true;
    setState(Idle);
    m_ftp.abort();
    m_ftp.disconnect();
}

void TransferSession::run(const FtpSettings& settings, const TransferJob& job) {
    m_abort = false;
    m_complete = false;
    // The names may change on the way: a second copy goes under a name of its own.
    TransferJob current = job;
    try {
        setState(Connecting);
        m_view.status(QStringLiteral("Verbinde mit Server"));
        checkpoint();
        if (m_ftp.connected())
            m_ftp.disconnect();
        m_ftp.connect(settings);
        checkpoint();
        m_ftp.makeDirectory(job.folder);
        checkpoint();
        m_ftp.changeDirectory(job.folder);
        checkpoint();

        setState(ReportFile);
        m_view.status(QStringLiteral("Erzeuge Bericht"));
        checkpoint();
        m_report = job.reportBytes();
        if (job.continuing && completeAlready(current)) {
            setState(Finishing);
            m_complete = true;
            m_ftp.disconnect();
            return;
        }
        storeReport(current);

        setState(DataFile);
        m_view.dataUploadStarting();
        checkpoint();
        storeData(settings, current);
        checkpoint();

        setState(Finishing);
        m_view.status(QStringLiteral("Schreibe Bericht"));
        finish(settings, current);
    } catch (...) {
        if (m_state != Idle)
            setState(Idle);
        throw;
    }
}

qint64 TransferSession::heldOnServer(const FtpSettings& settings, const QString& folder,
                                     const QString& baseName) {
    // The customer waits for the question: a full server is not waited for.
    const int busyWait = m_ftp.busyWait();
    m_ftp.setBusyWait(0);
    qint64 held = -1;
    try {
        if (m_ftp.connected())
            m_ftp.disconnect();
        m_ftp.connect(settings);
        m_ftp.changeDirectory(folder);
        held = m_ftp.remoteSize(baseName);
    } catch (const Error&) {
        held = -1;
    }
    m_ftp.setBusyWait(busyWait);
    if (m_ftp.connected())
        m_ftp.disconnect();
    return held;
}

namespace {

// The pace at which a server is assumed to compute an MD5, at the least, for the wait for its
// answer: a fifth of what ProFTPD reached from a cold cache on a two-core machine (82 MiB/s),
// for slower disks and servers busy with other uploads.
constexpr qint64 kDigestBytesPerSecond = 16 * 1024 * 1024;

} // namespace

int TransferSession::digestWaitSeconds(int stallTimeoutSeconds, qint64 size) {
    const qint64 seconds = qint64(qMax(1, stallTimeoutSeconds)) +
                           (qMax<qint64>(size, 0) + kDigestBytesPerSecond - 1) / kDigestBytesPerSecond;
    return int(qMin<qint64>(seconds, 24 * 3600));
}

void TransferSession::storeReport(const TransferJob& job) {
    const QString uploading = uploadingReportName(job.baseName);
    // A report of an earlier run stays; one cut short gets the rest behind it (a server
    // that keeps stored files would refuse to replace it).
    const qint64 held = job.continuing ? m_ftp.remoteSize(uploading) : -1;
    checkpoint();
    if (held >= 0 && held <= m_report.size()) {
        if (held < m_report.size())
            m_ftp.store(m_report.mid(held), uploading, true);
    } else {
        m_ftp.store(m_report, uploading);
    }
    checkpoint();
    verify(uploading, m_report.size());
    checkpoint();
}

// The data file goes in attempts of three steps: send what the server lacks (STOR, or APPE
// behind the copy it holds), check the size, ask for the MD5 where the server computes one.
// planNextAttempt() decides what follows a failed attempt; after a copy whose MD5 differs,
// the second copy and a report of its own go under another name (SecondCopyName): a server
// that keeps stored files refuses to replace the first, and the first keeps its report's
// "uploading" name, which marks it as not complete.
void TransferSession::storeData(const FtpSettings& settings, TransferJob& job) {
    // The platform's size, not QFileInfo's: that follows a Windows shortcut (.lnk) to its target.
    const qint64 total = GetFileSize(job.localFile);
    m_view.workBegin(total);
    DataPlan plan;
    const TransferJob first = job;
    try {
        if (job.continuing)
            continueBehindServer(job, total, plan);
        for (;;) {
            const DataOutcome outcome = attemptData(settings, job, total, plan);
            if (outcome.kind == DataOutcome::Kind::Proven)
                break;
            const bool differedBefore = !plan.differing.isEmpty();
            planNextAttempt(outcome, plan, first);
            if (!differedBefore && !plan.differing.isEmpty()) {
                job.baseName = SecondCopyName(first.baseName);
                FtpClient::checkRemoteName(job.baseName);
                storeReport(job);
            }
        }
    } catch (...) {
        m_view.workEnd();
        throw;
    }
}

TransferSession::DataOutcome TransferSession::attemptData(const FtpSettings& settings, const TransferJob& job,
                                                          qint64 total, DataPlan& plan) {
    bool sending = false;
    try {
        if (plan.reconnect)
            reconnect(settings, job, total, plan);
        // A copy that is whole already (the line dropped after its last byte, or while the
        // server computed its MD5) is only checked again.
        if (plan.offset < total || total == 0) {
            sending = true;
            m_ftp.storeFile(
                job.localFile, job.baseName, plan.offset, [this](qint64 count) { m_view.work(count); },
                plan.append);
            sending = false;
        } else {
            m_view.work(total);
        }
        m_view.workEnd();
        checkpoint();
        // Against the local size, not the bytes read: a file cut short meanwhile has a
        // short copy on the server, however well those bytes arrived.
        verify(job.baseName, total);
        QString theirs;
        const Content content = proveContent(settings, job, total, &theirs);
        if (content == Content::Differs)
            return {DataOutcome::Kind::Differs, theirs, {}};
        // After a copy that differed, the size proves nothing: the second copy needs the MD5.
        if (content == Content::Unproven && !plan.differing.isEmpty())
            throw FtpError(
                QStringLiteral("Der Server konnte die Prüfsumme der erneut gesendeten Datei \"%1\" "
                               "nicht nennen; nachdem die erste Kopie verändert angekommen war, gilt "
                               "sie ohne diesen Nachweis nicht als angekommen.")
                    .arg(job.baseName),
                FtpError::Reason::Failed);
        return {};
    } catch (const FtpError& e) {
        if (m_abort || e.userAborted())
            throw;
        DataOutcome::Kind kind = DataOutcome::Kind::Failed;
        if (e.connectionLost())
            kind = DataOutcome::Kind::LineLost;
        else if (e.reason() == FtpError::Reason::Failed && sending && plan.append && e.replyCode() >= 500 &&
                 !net::storageFull(e.replyCode()))
            kind = DataOutcome::Kind::AppendRefused;
        return {kind, {}, e};
    }
}

// What follows a failed attempt at the data file:
// - the line dropped: log in again and continue behind the server's copy;
// - the server refused to continue its copy: the whole file once more, on the same line;
// - the server tells another MD5: the whole file once more;
// - anything else fails the transfer.
// Each new attempt counts, up to kAttempts. The whole file goes again only once: a line that
// drops after the server could not continue fails, so does a second difference, and a
// repeated upload after a difference that fails for another reason reports the difference.
void TransferSession::planNextAttempt(const DataOutcome& outcome, DataPlan& plan, const TransferJob& job) {
    using Kind = DataOutcome::Kind;
    const auto mismatch = [&](const QString& detail) {
        return FtpError(
            QStringLiteral("Die Datei \"%1\" ist auf dem Server nicht so angekommen, wie sie gesendet "
                           "wurde: Der Server nennt die MD5-Prüfsumme %2, die gesendete Datei hat "
                           "die MD5-Prüfsumme %3.")
                    .arg(job.baseName, plan.differing, job.md5.toUpper()) +
                detail,
            FtpError::Reason::Failed);
    };
    // Whether this failure allows another attempt at all.
    switch (outcome.kind) {
    case Kind::Proven:
        return;
    case Kind::Failed:
    case Kind::AppendRefused:
        // The upload after a difference had to replace the copy; when that fails (a server
        // that keeps stored files from being replaced refuses it), the difference is the news.
        if (!plan.differing.isEmpty())
            throw mismatch(QStringLiteral(" Die erneute Übertragung ist fehlgeschlagen: ") +
                           outcome.error->message());
        if (outcome.kind == Kind::Failed || plan.restarted)
            throw *outcome.error;
        break;
    case Kind::Differs:
        if (!plan.differing.isEmpty()) {
            plan.differing = outcome.digest;
            throw mismatch(QStringLiteral(" Auch die erneute Übertragung kam nicht unverändert an."));
        }
        plan.differing = outcome.digest;
        break;
    case Kind::LineLost:
        if (plan.restarted)
            throw *outcome.error;
        break;
    }
    if (plan.attempt >= kAttempts) {
        if (outcome.kind == Kind::Differs)
            throw mismatch(QString());
        throw *outcome.error;
    }
    ++plan.attempt;
    switch (outcome.kind) {
    case Kind::LineLost:
        m_view.status(QStringLiteral("Verbindung unterbrochen – setze fort, Versuch %1 von %2")
                          .arg(plan.attempt)
                          .arg(kAttempts));
        waitBeforeAttempt(plan.attempt);
        plan.reconnect = true;
        return;
    case Kind::AppendRefused:
        // The connection stands; the server only cannot append.
        plan.restarted = true;
        m_view.status(QStringLiteral("Fortsetzen nicht möglich – übertrage neu, Versuch %1 von %2")
                          .arg(plan.attempt)
                          .arg(kAttempts));
        break;
    case Kind::Differs:
        m_view.status(QStringLiteral("Prüfsumme auf dem Server weicht ab – übertrage die Datei neu"));
        break;
    default:
        break;
    }
    plan.offset = 0;
    plan.append = false;
    m_view.workResumed(0);
}

void TransferSession::reconnect(const FtpSettings& settings, const TransferJob& job, qint64 total,
                                DataPlan& plan) {
    m_ftp.connect(settings);
    checkpoint();
    m_ftp.changeDirectory(job.folder);
    checkpoint();
    plan.reconnect = false;
    if (plan.restarted) {
        plan.offset = 0;
        plan.append = false;
        m_view.workResumed(0);
        return;
    }
    continueBehindServer(job, total, plan);
}

void TransferSession::continueBehindServer(const TransferJob& job, qint64 total, DataPlan& plan) {
    plan.offset = m_ftp.remoteSize(job.baseName);
    checkpoint();
    // The server holds a copy to continue, if only an empty one.
    plan.append = plan.offset >= 0;
    if (plan.offset > total) {
        plan.offset = 0;
        plan.append = false;
        plan.restarted = true;
    }
    plan.offset = qMax<qint64>(plan.offset, 0);
    m_view.workResumed(plan.offset);
}

bool TransferSession::completeAlready(const TransferJob& job) {
    if (m_ftp.remoteSize(finishedReportName(job.baseName)) < 0 ||
        m_ftp.remoteSize(uploadingReportName(job.baseName)) >= 0)
        return false;
    checkpoint();
    verify(job.baseName, GetFileSize(job.localFile));
    return true;
}

TransferSession::Content TransferSession::proveContent(const FtpSettings& settings, const TransferJob& job,
                                                       qint64 total, QString* theirs) {
    if (!m_ftp.offersMd5() || job.md5.isEmpty())
        return Content::Unproven;
    m_view.status(QStringLiteral("Der Server prüft die Datei …"));
    checkpoint();
    const FtpClient::RemoteDigest answer =
        m_ftp.remoteMd5(job.baseName, total, digestWaitSeconds(settings.stallTimeoutSeconds, total));
    checkpoint();
    // No MD5, or none in time: the size, checked already, is the proof, as on a server that
    // cannot compute one.
    if (answer.answer != FtpClient::RemoteDigest::Answer::Md5)
        return Content::Unproven;
    if (answer.md5.compare(job.md5, Qt::CaseInsensitive) == 0)
        return Content::Same;
    *theirs = answer.md5;
    return Content::Differs;
}

// The report's final name, once the data file is proven: with the data file's attempts (a line
// that drops, or a server that did not finish its MD5 in time and so lost its line for it,
// means a new login), never sending the data again.
void TransferSession::finish(const FtpSettings& settings, const TransferJob& job) {
    const QString uploading = uploadingReportName(job.baseName);
    const QString finished = finishedReportName(job.baseName);
    for (int attempt = 1;; ++attempt) {
        try {
            if (!m_ftp.connected()) {
                m_ftp.connect(settings);
                m_ftp.changeDirectory(job.folder);
            }
            m_ftp.rename(uploading, finished);
            break;
        } catch (const FtpError& e) {
            if (e.userAborted())
                throw;
            // The rename of the attempt before may have been done, its answer lost with the line.
            if (attempt > 1 && !e.connectionLost() && renamedAlready(settings, job))
                break;
            if (!e.connectionLost() || attempt >= kAttempts)
                throw;
            m_view.status(
                QStringLiteral("Verbindung unterbrochen – benenne den Bericht erneut um, Versuch %1 von %2")
                    .arg(attempt + 1)
                    .arg(kAttempts));
            waitBeforeAttempt(attempt + 1);
        }
    }
    m_complete = true;
    m_ftp.disconnect();
}

bool TransferSession::renamedAlready(const FtpSettings& settings, const TransferJob& job) {
    // (libcurl may have closed the connection after the refusal.)
    if (!m_ftp.connected()) {
        m_ftp.connect(settings);
        m_ftp.changeDirectory(job.folder);
    }
    return m_ftp.remoteSize(finishedReportName(job.baseName)) >= 0 &&
           m_ftp.remoteSize(uploadingReportName(job.baseName)) < 0;
}

void TransferSession::waitBeforeAttempt(int attempt) {
    QElapsedTimer waited;
    waited.start();
    const qint64 pause = m_retryPause.count() * (attempt - 1);
    while (waited.elapsed() < pause) {
        m_view.pump();
        checkpoint();
        QThread::msleep(10);
    }
}

void TransferSession::verify(const QString& name, qint64 expected) {
    const qint64 stored = m_ftp.remoteSize(name);
    if (stored == expected)
        return;
    if (stored < 0)
        throw FtpError(
            QStringLiteral("Der Server kann die Größe der Datei \"%1\" nicht angeben; ob sie vollständig "
                           "angekommen ist, lässt sich nicht prüfen.")
                .arg(name),
            FtpError::Reason::Failed);
    if (stored < expected)
        throw FtpError(QStringLiteral("Auf dem Server sind nur %1 von %2 Bytes der Datei \"%3\" angekommen.")
                           .arg(stored)
                           .arg(expected)
                           .arg(name),
                       FtpError::Reason::Failed);
    throw FtpError(
        QStringLiteral("Auf dem Server liegen %1 statt %2 Bytes der Datei \"%3\"; sie ist dort nicht so "
                       "angekommen, wie sie gesendet wurde.")
            .arg(stored)
            .arg(expected)
            .arg(name),
        FtpError::Reason::Failed);
}

} // namespace qm
