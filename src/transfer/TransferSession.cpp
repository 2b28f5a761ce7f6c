#include "TransferSession.h"

#include "Naming.h"
#include "net/Failure.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

namespace qm {

TransferSession::TransferSession(FtpClient& ftp, TransferView& view) : m_ftp(ftp), m_view(view) {}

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
    const QString uploading = uploadingReportName(job.baseName);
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
        const QByteArray report = job.reportBytes();
        m_ftp.store(report, uploading);
        checkpoint();
        verify(uploading, report.size());
        checkpoint();

        setState(DataFile);
        m_view.dataUploadStarting();
        checkpoint();
        storeData(settings, job);
        checkpoint();

        setState(Finishing);
        m_view.status(QStringLiteral("Schreibe Bericht"));
        m_ftp.rename(uploading, finishedReportName(job.baseName));
        m_complete = true;
        m_ftp.disconnect();
    } catch (...) {
        if (m_state != Idle)
            setState(Idle);
        throw;
    }
}

void TransferSession::storeData(const FtpSettings& settings, const TransferJob& job) {
    const qint64 total = QFileInfo(job.localFile).size();
    const FtpClient::Progress progress = [this](qint64 count) { m_view.work(count); };
    m_view.workBegin(total);
    qint64 offset = 0;
    // Set once the server could not continue a partial file and the upload started over:
    // that happens once, a further break fails the transfer.
    bool restarted = false;
    bool reconnect = false;
    // The server holds a copy to continue, if only an empty one.
    bool held = false;
    // The server's MD5 of a copy that differed from the local file; the file then goes
    // once more from its start, and a second difference fails the transfer.
    QString differing;
    const auto mismatch = [&](const QString& detail) {
        return FtpError(
            QStringLiteral("Die Datei \"%1\" ist auf dem Server nicht so angekommen, wie sie gesendet "
                           "wurde: Der Server nennt die MD5-Prüfsumme %2, die gesendete Datei hat "
                           "die MD5-Prüfsumme %3.")
                    .arg(job.baseName, differing, job.md5.toUpper()) +
                detail,
            FtpError::Reason::Failed);
    };
    for (int attempt = 1;;) {
        QString digest;
        try {
            if (reconnect) {
                m_ftp.connect(settings);
                checkpoint();
                m_ftp.changeDirectory(job.folder);
                checkpoint();
                offset = restarted ? 0 : m_ftp.remoteSize(job.baseName);
                checkpoint();
                held = !restarted && offset >= 0;
                if (offset < 0 || offset > total) {
                    offset = 0;
                    held = false;
                    restarted = true;
                }
                reconnect = false;
                m_view.workResumed(offset);
            }
            // A copy that is whole already (the line dropped after its last byte, or while
            // the server computed its MD5) is only checked again.
            if (offset == 0 || offset < total)
                m_ftp.storeFile(job.localFile, job.baseName, offset, progress, held);
            else
                progress(total);
            m_view.workEnd();
            checkpoint();
            // Against the local size, not the bytes read: a file cut short meanwhile has a
            // short copy on the server, however well those bytes arrived.
            verify(job.baseName, total);
            digest = differingDigest(job);
            if (digest.isEmpty())
                return;
        } catch (const FtpError& e) {
            if (m_abort || e.userAborted()) {
                m_view.workEnd();
                throw;
            }
            if (!differing.isEmpty() && !e.connectionLost()) {
                // The new upload after a differing copy failed (a server that keeps stored
                // files from being replaced refuses it): the difference is what counts.
                m_view.workEnd();
                throw mismatch(QStringLiteral(" Die erneute Übertragung ist fehlgeschlagen: ") + e.message());
            }
            if (attempt >= kAttempts) {
                m_view.workEnd();
                throw;
            }
            const bool appendRefused =
                offset > 0 && !e.connectionLost() && e.replyCode() >= 500 && !net::storageFull(e.replyCode());
            if (appendRefused && !restarted) {
                // The connection stands; the server only cannot append.
                restarted = true;
                offset = 0;
                held = false;
                ++attempt;
                m_view.status(QStringLiteral("Fortsetzen nicht möglich – übertrage neu, Versuch %1 von %2")
                                  .arg(attempt)
                                  .arg(kAttempts));
                m_view.workResumed(0);
                continue;
            }
            if (!e.connectionLost() || restarted) {
                m_view.workEnd();
                throw;
            }
        }
        if (!digest.isEmpty()) {
            const bool again = !differing.isEmpty();
            differing = digest;
            if (again)
                throw mismatch(QStringLiteral(" Auch die erneute Übertragung kam nicht unverändert an."));
            offset = 0;
            held = false;
            m_view.status(QStringLiteral("Prüfsumme auf dem Server weicht ab – übertrage die Datei neu"));
            m_view.workResumed(0);
            continue;
        }
        ++attempt;
        m_view.status(QStringLiteral("Verbindung unterbrochen – setze fort, Versuch %1 von %2")
                          .arg(attempt)
                          .arg(kAttempts));
        waitBeforeAttempt(attempt);
        reconnect = true;
    }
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

QString TransferSession::differingDigest(const TransferJob& job) {
    if (!m_ftp.offersMd5() || job.md5.isEmpty())
        return {};
    m_view.status(QStringLiteral("Prüfe die MD5-Prüfsumme der Datei auf dem Server"));
    checkpoint();
    const QString stored = m_ftp.remoteMd5(job.baseName);
    checkpoint();
    return stored.isEmpty() || stored.compare(job.md5, Qt::CaseInsensitive) == 0 ? QString() : stored;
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
