#pragma once
// A received e-mail as a mail program would show it, read by Python's email
// package: decoded subject and body, addresses, header names and line facts.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

namespace qm::test {

inline QJsonObject parsedMail(const QString& emlPath) {
    const QString script = QStringLiteral(R"(
import email, email.policy, json, sys
raw = open(sys.argv[1], 'rb').read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
print(json.dumps({
    'subject': str(msg['subject']),
    'from': str(msg['from']), 'to': str(msg['to']),
    'mailer': str(msg['x-mailer']), 'type': msg.get_content_type(),
    'charset': msg.get_content_charset(), 'date_ok': msg['date'].datetime is not None,
    'message_id': str(msg['message-id']),
    'headers': list(msg.keys()),
    'body': msg.get_payload(decode=True).decode('utf-8'),
    'longest_line': max(len(l) for l in raw.split(b'\r\n')),
    'bare_breaks': raw.replace(b'\r\n', b'').count(b'\n') + raw.replace(b'\r\n', b'').count(b'\r'),
}))
)");
    QProcess python;
    python.start(QStringLiteral(QM_PYTHON3), {QStringLiteral("-c"), script, emlPath});
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

} // namespace qm::test
