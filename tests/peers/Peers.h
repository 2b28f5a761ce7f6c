#pragma once
// The real servers the tests talk to, started as child processes on 127.0.0.1 with a
// free port: the FTP peer (ftp_server.py), the SMTP peer (smtp_server.py) and a test CA.
#include <QPair>
#include <QProcess>
#include <QString>

namespace qm::test {

// User name and password both peers accept unless told otherwise.
inline const QString kPeerUser = QStringLiteral("qm");
inline const QString kPeerPassword = QStringLiteral("geheim-Passwort-42");

struct FtpPeer {
    // Serves `root`. `mode`: a comma-separated list of the modes ftp_server.py describes
    // ("normal", "refuse-stor", "cut-after=N,cuts=1", ...). `tls`: empty (plain FTP),
    // "offered", "required" or "old" (TLS 1.1 at most), with the server's certificate and key. Every command
    // line the peer reads goes to logFile (PASS shown as "PASS ******").
    bool start(const QString& root, const QString& mode = QStringLiteral("normal"), const QString& tls = {},
               const QString& certFile = {}, const QString& keyFile = {});
    void stop();
    // The command lines read so far.
    QStringList commands() const;
    ~FtpPeer();

    quint16 port = 0;
    QString logFile;
    QProcess process;
};

// A CA and two server certificates made with openssl in `dir`.
struct TestCa {
    bool make(const QString& dir);
    QString caFile;                      // the CA certificate to trust
    QString localhostCert, localhostKey; // for localhost and 127.0.0.1
    QString otherCert, otherKey;         // for other.example only
    QString expiredCert, expiredKey;     // for localhost, expired
    QString untrustedCert, untrustedKey; // for localhost, signed by nobody trusted
    // Certificate and key by name: "localhost", "other", "expired" or "untrusted".
    QPair<QString, QString> server(const QString& name) const;
};

struct SmtpPeer {
    // Stores each received message in `mailDir` (NNNN.eml and NNNN.json). `mode`:
    // "normal" (STARTTLS required) or "no-starttls".
    bool start(const QString& mailDir, const QString& certFile, const QString& keyFile,
               const QString& mode = QStringLiteral("normal"));
    void stop();
    ~SmtpPeer() { stop(); }

    quint16 port = 0;
    QProcess process;
};

// A network drive that stops answering in the middle of a call (hanging_share.py, FUSE): shows
// `backing` at `mount`, read-only; opening a file named with "HAENGT-OEFFNEN", reading one named
// with "HAENGT-LESEN" or listing a folder named with "HAENGT-LISTE" blocks until release(); a file
// named with "FEHLER-LESEN" fails to read beyond its first MiB.
// Declare it after the temporary folder that holds `mount`: it must be unmounted first.
struct HangingShare {
    // Empty where it can run, else why not (needs root, /dev/fuse and python3-fusepy).
    static QString unavailable();
    bool start(const QString& backing, const QString& mount);
    // Every blocked call goes on.
    void release();
    // Whether a call has blocked since the start.
    bool hanging() const;
    // Releases, ends the file system and unmounts.
    void stop();
    ~HangingShare() { stop(); }

    QString mountPoint;
    QString releaseFile;
    QProcess process;
};

} // namespace qm::test
