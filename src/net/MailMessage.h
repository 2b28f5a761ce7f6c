#pragma once
// The notification e-mail as it goes over the wire: UTF-8 plain text in base64, header
// texts with non-ASCII letters encoded per RFC 2047, CRLF line ends throughout.
#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace qm {

struct MailMessage {
    QString from;    // mailbox address
    QString to;      // mailbox address
    QString subject; // control characters (CR, LF, ...) become blanks
    QString body;    // every line break ("\n\r", "\r\n", "\n" or "\r") becomes one CRLF
};

QByteArray buildMailMessage(const MailMessage& message, const QDateTime& date);

// A header text as ASCII: unchanged when it is short printable ASCII, else RFC 2047
// encoded words ("=?UTF-8?B?...?=") folded onto continuation lines.
QByteArray encodeHeaderText(const QString& text);

// The name the mail agent header gives.
inline const char* const kMailAgent = "Quelmark Uploader";

} // namespace qm
