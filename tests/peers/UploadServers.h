#pragma once
// The upload-only account the project ships in deploy/, on the real servers: vsftpd and
// ProFTPD started on 127.0.0.1 with a free port from the shipped configuration files. Only
// the site values (address, ports, paths, certificate, the system account and the PAM
// service) are replaced, by the same directives; every rule of the account stays as
// shipped. The servers need root, as they do in service: they lock each login into the
// dropbox and switch to the account the uploads belong to.
#include <QList>
#include <QMap>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace qm::test {

// vsftpd's program: the one scripts/install-deps.sh unpacks (the Debian package cannot be
// installed beside ProFTPD's), else an installed one; empty when there is none.
QString vsftpdProgram();
// A TCP port on 127.0.0.1 that is free at the moment.
quint16 freePort();

struct UploadServer {
    enum class Kind { Vsftpd, Proftpd };

    // Serves a dropbox below `dir` with the login kPeerUser / kPeerPassword, with TLS
    // required (the shipped setting) or, for `tls` false, plain FTP. Returns why it did
    // not start (empty when it did); `skip` is set when the machine lacks what it needs
    // (the program, root).
    QString start(Kind kind, const QString& dir, bool tls, const QString& certFile, const QString& keyFile,
                  bool* skip);
    void stop();
    ~UploadServer();
    // Ends the processes that serve the open sessions, as when the line breaks; the
    // listener stays.
    void cutSessions();
    // The commands the server logged, in order ("PASS" without its argument).
    QStringList commands() const;
    // The same, each with the code of the server's final reply (0 when it logged none).
    QList<QPair<QString, int>> exchanges() const;

    // Variations of the shipped policy for a test, set before start(): directives of the
    // shipped file with other values (they must be in the file), and, for ProFTPD, commands
    // taken out of the allowed list or added to it.
    QMap<QString, QString> policy;
    QStringList refused;
    QStringList allowed;

    Kind kind = Kind::Proftpd;
    QString root; // the dropbox on disk
    quint16 port = 0;
    QProcess process;

private:
    QString m_log;
    QString m_pamFile;
};

} // namespace qm::test
