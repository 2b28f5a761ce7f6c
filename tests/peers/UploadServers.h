#pragma once
// The upload-only account the project ships in deploy/, on the real servers: vsftpd and
// ProFTPD started on 127.0.0.1 with a free port from the shipped configuration files. Only
// the site values (address, ports, paths, certificate, the system account and the PAM
// service) are replaced, by the same directives; every rule of the account stays as
// shipped. The logins are made by the maker's command, deploy/upload-customer.sh. The
// servers need root, as they do in service: they lock each login into its folder and
// switch to the account the uploads belong to.
#include <QList>
#include <QMap>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <sys/types.h>

namespace qm::test {

// vsftpd's program: the one scripts/install-deps.sh unpacks (the Debian package cannot be
// installed beside ProFTPD's), else an installed one; empty when there is none.
QString vsftpdProgram();
// A TCP port on 127.0.0.1 that is free at the moment.
quint16 freePort();
// The first of `count` consecutive TCP ports on 127.0.0.1 that are free at the moment; 0
// when none were found.
quint16 freePorts(int count);

// The files of the shipped recipes and the customer command, wherever they lie: in deploy/ of
// the sources, or where the server's package installed them.
struct RecipeFiles {
    QString customerCommand;
    QString proftpdConf;
    QString vsftpdConf, vsftpdStarter, vsftpdTlsConf, vsftpdPam, loginGuard;
    static RecipeFiles sources();
};

struct UploadServer {
    enum class Kind { Vsftpd, Proftpd };

    // Serves a dropbox with the login kPeerUser / kPeerPassword, with TLS required (the
    // shipped setting) or, for `tls` false, plain FTP. The server's files lie in a folder of
    // its own below the system's temporary folder, which the account can pass, and go
    // with the server. Returns why it did not start (empty when it did); `skip` is set when
    // the machine lacks what it needs (the program, root).
    QString start(Kind kind, bool tls, const QString& certFile, const QString& keyFile, bool* skip);
    void stop();
    ~UploadServer();
    // Ends the processes that serve the open sessions, as when the line breaks; the
    // listener stays.
    void cutSessions();
    // The sessions the server still serves (each is a process of the listener's), those of
    // clients that are gone included until the server has noticed.
    int openSessions() const;
    // The server's listening process (vsftpd's below the recipe's starter); 0 when unknown.
    pid_t serverPid() const;
    // The commands the server logged, in order ("PASS" without its argument).
    QStringList commands() const;
    // The same, each with the code of the server's final reply (0 when it logged none).
    QList<QPair<QString, int>> exchanges() const;

    // The recipe served and the command that makes the logins, set before start().
    RecipeFiles recipe = RecipeFiles::sources();
    // Variations of the shipped policy for a test, set before start(): directives of the
    // shipped file with other values (they must be in the file), and, for ProFTPD, commands
    // taken out of the allowed list or added to it.
    QMap<QString, QString> policy;
    QStringList refused;
    QStringList allowed;
    // vsftpd: another OpenSSL configuration than the shipped one, and the time to log in
    // (0: the shipped time).
    QString tlsConf;
    int loginSeconds = 0;
    // How long an address stays locked out after failed logins, when not as shipped (half an
    // hour, more than a test can wait): only the lock's length changes, not when it begins.
    int lockSeconds = 0;

    // Adds a customer with the maker's command (upload-customer.sh add): its login with a
    // new password (or `password`, given on standard input), its folder, and the settings
    // file to hand over, whose path is returned; empty when the command failed. `output`
    // gets what the command printed.
    QString addCustomer(const QString& login, QString* output, const QString& password = {});
    // upload-customer.sh password: a new password for `login`, and its new settings file.
    QString renewPassword(const QString& login, QString* output);
    // upload-customer.sh remove, with --purge for `purge`; false when the command failed.
    bool removeCustomer(const QString& login, bool purge, QString* output);
    // The folder on disk that the server locks `login` into.
    QString rootOf(const QString& login) const;

    Kind kind = Kind::Proftpd;
    QString root; // kPeerUser's folder on disk
    quint16 port = 0;
    QProcess process;

private:
    // Runs upload-customer.sh with `args`, `input` on its standard input.
    bool customerCommand(const QStringList& args, const QByteArray& input, QString* output);
    // A command that writes a settings file (add, password): its path, empty on failure.
    QString settingsCommand(const QString& command, const QString& login, QString* output,
                            const QString& password);

    QString m_home; // the server's own folder
    int m_handovers = 0;
    QString m_log;
    QString m_pamFile;
    QString m_pidFile; // vsftpd: where the starter writes the listener's pid
};

} // namespace qm::test
