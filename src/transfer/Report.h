#pragma once
// The transfer report: who sent what. The same text is stored beside the data
// file on the server and is the body of the notification e-mail.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qm {

struct ReportValues {
    QString customerNumber; // trimmed, blanks already removed
    QString customerName;   // trimmed
    QString localPath;      // as shown in the file field
    QString remoteFolder;
    QString sizeLabel; // e.g. "512 KB"
    qint64 sizeBytes = 0;
    QString dateLabel;
    QString timestamp; // hh-nn-ss
    QString md5;       // 32 hex digits or empty
    QString computerName;
    QString osDescription;
};

// Thirteen lines, each ended by "\n\r".
QString TransferReport(const ReportValues& v);

// The report file: the report and the message exactly as typed, in the machine's
// ANSI code page, no byte-order mark.
QByteArray ReportFileBytes(const QString& report, const QString& message);

// The e-mail body entries: the report as one entry, then each displayed line of
// the message field.
QStringList ReportMailBody(const QString& report, const QStringList& messageLines);

// The body entries as one text, each entry on lines of its own. The entries keep
// their inner breaks ("\n\r" in the report); the mail message turns every break
// into the CRLF that SMTP requires.
QString mailBodyText(const QStringList& entries);

// Subject of the notification.
QString NotificationSubject(const QString& trimmedName, const QString& fileName);

} // namespace qm
