#pragma once
// Endpoints, credentials, mailboxes and the support telephone number, read from an
// INI file: $QUELMARK_UPLOAD_CONFIG, else QuelmarkUpload.ini beside the program,
// else QuelmarkUpload.ini in the user's configuration folder.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qm {

// Explicit FTP over TLS: required (no TLS, no transfer), try (TLS when the server offers
// it, as the FTP clients people trust do by default), off (plain FTP).
enum class FtpTls { Required, Try, Off };

struct FtpSettings {
    QString host;
    int port = 21;
    QString user;
    QString password;
    int stallTimeoutSeconds = 120;
    // KiB per second the data file's upload may use at the most, so that a slow office line
    // stays usable meanwhile; 0: no limit.
    int maxRateKiB = 0;
    FtpTls tls = FtpTls::Try;
    QString caFile; // extra trusted CA certificates (PEM), beside the system store
};

struct SmtpSettings {
    QString host;
    int port = 587;
    QString user;
    QString password;
    QString from;
    QString to;
    QString caFile;
};

struct Settings {
    FtpSettings ftp;
    SmtpSettings smtp;
    QString supportPhone;
    QString file;         // the file read; empty when none was found
    QStringList problems; // German descriptions of values that could not be used

    // Empty when the FTP transfer can run, else a German explanation.
    QString ftpProblem() const;
    // Empty when the notification can be sent, else a German explanation.
    QString smtpProblem() const;
};

// Parses INI text: [sections], key=value, full-line comments with ';' or '#', and
// " ;" comments after a value. Unknown keys are ignored.
Settings parseSettings(const QByteArray& ini);

// The file that loadSettings reads (it may not exist).
QString settingsFilePath();

Settings loadSettings();

} // namespace qm
