#pragma once
// German sentences for the failures a customer can meet on the way to the FTP and e-mail
// servers: what happened and, where the customer can act, what to do. The server's own
// reply or libcurl's text follows in parentheses for support.
#include <QString>
#include <curl/curl.h>

namespace qm::net {

struct FailureFacts {
    enum class Server { Ftp, Mail };
    enum class Step { Connect, Folder, Store, Size, Rename, Other };

    Server server = Server::Ftp;
    Step step = Step::Other;
    QString host;
    int port = 0;
    // The port of the connection that could not be opened when it was not the control
    // connection (an FTP data connection); 0 otherwise.
    int dataPort = 0;
    CURLcode code = CURLE_OK;
    int replyCode = 0;        // the server's last reply when it was a refusal (4xx, 5xx), else 0
    QString replyText;        // that reply's text, without its code
    QString libraryText;      // libcurl's error buffer
    long verifyResult = 0;    // OpenSSL's verdict on the certificate chain (X509_V_*)
    QString target;           // the folder or file the step was about
    bool tlsRequired = false; // the FTP setting demanded TLS
    bool dataRefused = false; // the server took no data connection of ours for the store
};

// True for failures that mean the connection itself is gone: cut, reset, silent.
bool connectionLost(CURLcode code, int replyCode);

// True for the failures of a store whose data connection the server did not take, before
// anything went over it: the server said so (425 "can't open data connection", 522 as
// vsftpd says it of a data connection that did not resume the login's TLS session), or the
// connection broke off before the store began (libcurl then names the reply to the PASV or
// to the store, 150, as a bad one), or its TLS handshake failed. Another passive port may
// do: on a port of the server's range someone else may have been first.
bool dataConnectionRefused(CURLcode code, int replyCode);

// True for a login the server refused because it serves as many sessions as it will, of all
// or of the client's address, for now: 421 (vsftpd: "There are too many connections from your
// internet address"), or a 530 that says so (ProFTPD: "Sorry, the maximum number of
// connections (5) for your host are already connected"). A lock after failed logins is no
// such answer: it lasts longer than anyone should wait.
bool serverFull(int replyCode, const QString& replyText);

// True for the server's answers that its storage is full (452, 552).
inline bool storageFull(int replyCode) {
    return replyCode == 452 || replyCode == 552;
}

QString describeFailure(const FailureFacts& facts);

// `text` with every occurrence of `secret` replaced by "***". Short secrets are replaced
// where they stand as a word of their own, so that a two-letter password echoed by a
// server is hidden without garbling every word that holds those letters.
QString blotSecret(QString text, const QString& secret);

} // namespace qm::net
