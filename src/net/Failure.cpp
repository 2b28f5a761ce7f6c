#include "Failure.h"

#include <QRegularExpression>

namespace qm::net {

namespace {

// X509_V_ERR_* values of OpenSSL's certificate verdict.
constexpr long kCertNotYetValid = 9;
constexpr long kCertExpired = 10;
constexpr long kHostMismatch = 62;

bool isWordChar(QChar c) {
    return c.isLetterOrNumber() || c == u'_';
}

QString serverWord(const FailureFacts& f) {
    return f.server == FailureFacts::Server::Ftp ? QStringLiteral("FTP-Server")
                                                 : QStringLiteral("E-Mail-Server");
}

bool tlsTooOld(const QString& libraryText) {
    const QString t = libraryText.toLower();
    return t.contains(QLatin1String("protocol version")) ||
           t.contains(QLatin1String("unsupported protocol")) ||
           t.contains(QLatin1String("no protocols available")) ||
           t.contains(QLatin1String("version too low"));
}

QString sentence(const FailureFacts& f) {
    const QString server = serverWord(f);
    const bool ftp = f.server == FailureFacts::Server::Ftp;
    if (f.dataRefused)
        return QStringLiteral("Der %1 hat die Datenverbindung für die Datei \"%2\" nicht angenommen. Bitte "
                              "versuchen Sie es später noch einmal.")
            .arg(server, f.target);
    if (storageFull(f.replyCode))
        return QStringLiteral(
                   "Auf dem %1 ist nicht genug Speicherplatz frei. Bitte wenden Sie sich an unsere "
                   "Kundenbetreuung.")
            .arg(server);
    switch (f.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return QStringLiteral("Der Name des %1s \"%2\" wurde nicht gefunden. Bitte prüfen Sie Ihre "
                              "Internetverbindung.")
            .arg(server, f.host);
    case CURLE_COULDNT_CONNECT:
        if (f.dataPort != 0)
            return QStringLiteral("Die Datenverbindung zum %1 %2 (Port %3) kam nicht zustande. Eine Firewall "
                                  "könnte sie sperren.")
                .arg(server, f.host)
                .arg(f.dataPort);
        return QStringLiteral("Der %1 %2 ist unter Port %3 nicht erreichbar. Bitte prüfen Sie Ihre "
                              "Internetverbindung oder versuchen Sie es später noch einmal.")
            .arg(server, f.host)
            .arg(f.port);
    case CURLE_LOGIN_DENIED:
        return QStringLiteral(
                   "Der %1 hat die Anmeldung abgelehnt. Bitte prüfen Sie Benutzername und Kennwort "
                   "in der Einstellungsdatei.")
            .arg(server);
    case CURLE_USE_SSL_FAILED:
        if (ftp)
            return QStringLiteral("Der FTP-Server bietet keine verschlüsselte Verbindung an (AUTH TLS). Die "
                                  "Einstellung tls=required im Abschnitt [ftp] verlangt sie.");
        return QStringLiteral("Der E-Mail-Server bietet keine verschlüsselte Verbindung an (STARTTLS); ohne "
                              "Verschlüsselung wird keine E-Mail versendet.");
    case CURLE_PEER_FAILED_VERIFICATION:
        if (f.verifyResult == kCertExpired)
            return QStringLiteral("Das Zertifikat des %1s %2 ist abgelaufen. Die Verbindung wurde aus "
                                  "Sicherheitsgründen nicht aufgebaut.")
                .arg(server, f.host);
        if (f.verifyResult == kCertNotYetValid)
            return QStringLiteral(
                       "Das Zertifikat des %1s %2 ist noch nicht gültig. Bitte prüfen Sie Datum und "
                       "Uhrzeit Ihres PCs.")
                .arg(server, f.host);
        if (f.verifyResult == kHostMismatch || f.libraryText.contains(QLatin1String("host name")))
            return QStringLiteral(
                       "Das Zertifikat des %1s gilt nicht für %2, sondern für einen anderen Server. "
                       "Die Verbindung wurde aus Sicherheitsgründen nicht aufgebaut.")
                .arg(server, f.host);
        return QStringLiteral(
                   "Das Zertifikat des %1s %2 ist nicht vertrauenswürdig. Die Verbindung wurde aus "
                   "Sicherheitsgründen nicht aufgebaut.")
            .arg(server, f.host);
    case CURLE_SSL_CONNECT_ERROR:
        if (tlsTooOld(f.libraryText))
            return QStringLiteral(
                       "Der %1 %2 unterstützt nur eine veraltete Verschlüsselung (älter als TLS 1.2). "
                       "Die Verbindung wurde aus Sicherheitsgründen nicht aufgebaut.")
                .arg(server, f.host);
        return QStringLiteral("Die verschlüsselte Verbindung zum %1 %2 konnte nicht aufgebaut werden.")
            .arg(server, f.host);
    default:
        break;
    }
    if (connectionLost(f.code, f.replyCode))
        return QStringLiteral("Die Verbindung zum %1 wurde unterbrochen. Bitte prüfen Sie Ihre "
                              "Internetverbindung und wiederholen Sie den Vorgang.")
            .arg(server);
    if (f.replyCode != 0) {
        switch (f.step) {
        case FailureFacts::Step::Folder:
            return QStringLiteral("Der FTP-Server hat den Ordner \"%1\" nicht geöffnet.").arg(f.target);
        case FailureFacts::Step::Store:
            return QStringLiteral("Der FTP-Server hat das Speichern der Datei \"%1\" abgelehnt.")
                .arg(f.target);
        case FailureFacts::Step::Rename:
            return QStringLiteral("Der FTP-Server hat das Umbenennen der Datei \"%1\" abgelehnt.")
                .arg(f.target);
        default:
            return QStringLiteral("Der %1 hat den Auftrag abgelehnt.").arg(server);
        }
    }
    return ftp ? QStringLiteral("Die Verbindung mit dem FTP-Server ist fehlgeschlagen.")
               : QStringLiteral("Die E-Mail konnte nicht versendet werden.");
}

} // namespace

bool serverFull(int replyCode, const QString& replyText) {
    static const QRegularExpression full(
        QStringLiteral("too many (connections|connected users|clients|users)|maximum number of "
                       "(connections|clients|users)|already connected"),
        QRegularExpression::CaseInsensitiveOption);
    return replyCode == 421 || (replyCode == 530 && full.match(replyText).hasMatch());
}

bool dataConnectionRefused(CURLcode code, int replyCode) {
    if (replyCode == 425 || replyCode == 522)
        return true;
    return replyCode == 0 && (code == CURLE_FTP_WEIRD_PASV_REPLY || code == CURLE_SSL_CONNECT_ERROR);
}

bool connectionLost(CURLcode code, int replyCode) {
    if (storageFull(replyCode))
        return false;
    switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_ACCEPT_TIMEOUT:
        return true;
    case CURLE_UPLOAD_FAILED:
        // 426: the server closed the data connection in the middle of the store.
        return replyCode == 0 || replyCode == 426;
    default:
        return false;
    }
}

QString describeFailure(const FailureFacts& f) {
    QString detail;
    if (f.replyCode != 0)
        detail = QString::number(f.replyCode) + u' ' + f.replyText;
    else if (!f.libraryText.isEmpty())
        detail = f.libraryText;
    else
        detail = QString::fromUtf8(curl_easy_strerror(f.code));
    return sentence(f) + QStringLiteral(" (") + detail.trimmed() + u')';
}

QString blotSecret(QString text, const QString& secret) {
    if (secret.isEmpty())
        return text;
    const QString mask = QStringLiteral("***");
    if (secret.size() >= 3)
        return text.replace(secret, mask);
    qsizetype from = 0;
    while ((from = text.indexOf(secret, from)) >= 0) {
        const qsizetype end = from + secret.size();
        const bool startsWord = from == 0 || !isWordChar(text.at(from - 1)) || !isWordChar(secret.front());
        const bool endsWord = end == text.size() || !isWordChar(text.at(end)) || !isWordChar(secret.back());
        if (startsWord && endsWord) {
            text.replace(from, secret.size(), mask);
            from += mask.size();
        } else {
            from = end;
        }
    }
    return text;
}

} // namespace qm::net
