#pragma once
// FTP client for the upload: one control connection per transfer (explicit TLS when the
// settings ask for it), passive binary data connections, UTF-8 names, progress of the data
// file as the network takes it, and an abort that can be requested from inside the pump.
#include "common/Error.h"
#include "common/Settings.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <curl/curl.h>
#include <functional>
#include <memory>

namespace qm {

namespace net {
class CurlDriver;
class ReplyTracker;
class StoreWatch;
} // namespace net

// Raised by every FtpClient operation. userAborted() only when abort() cut the operation;
// connectionLost() when the connection broke or stopped answering (the client has dropped
// it then); dataRefused() when the server took no data connection of ours for a store,
// again and again, before a byte of it was sent (the client has dropped the connection);
// serverBusy() when a login was refused because the server was full, for longer than
// connect() waits; any other failure (a refusal, a certificate, a local file) is plain Failed.
class FtpError : public Error {
public:
    enum class Reason { Failed, UserAborted, ConnectionLost, DataRefused, ServerBusy };
    FtpError(const QString& message, Reason reason, int replyCode = 0)
        : Error(message), m_reason(reason), m_replyCode(replyCode) {}
    Reason reason() const { return m_reason; }
    bool userAborted() const { return m_reason == Reason::UserAborted; }
    bool connectionLost() const { return m_reason == Reason::ConnectionLost; }
    bool dataRefused() const { return m_reason == Reason::DataRefused; }
    bool serverBusy() const { return m_reason == Reason::ServerBusy; }
    // The server's refusal code (4xx, 5xx) behind the failure, 0 when there was none.
    int replyCode() const { return m_replyCode; }

private:
    Reason m_reason;
    int m_replyCode;
};

class FtpClient {
public:
    // Called with the bytes of the file the network has taken so far, counted from the
    // file's first byte; may pump and may call abort().
    using Progress = std::function<void(qint64)>;

    FtpClient();
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Lets pending window messages run; called at least every 50 ms while an operation waits.
    void setPump(std::function<void()> pump);

    // True while a logged-in control connection is open.
    bool connected() const;
    // Opens the control connection (with AUTH TLS, PBSZ 0, PROT P as settings.tls says) and
    // logs in (USER, PASS, then OPTS UTF8 ON whose refusal is ignored). The current folder
    // is the login folder.
    //
    // A login the server refuses because it is full (as many sessions as it serves, of all or
    // of this address: five PCs of one office, or sessions it still holds of a PC that crashed
    // or was cut off) is tried again every kBusyRetrySeconds, for kBusyWaitSeconds at the most:
    // the servers free a dead session's place only when their time-outs end it (vsftpd's and
    // ProFTPD's recipes: 120 s without a command, 300 s for a stalled data connection), so the
    // wait outlasts the longest of them. Every login of the client waits so, the extra ones of
    // a transfer too. The busy notice is told before each pause; abort() cuts the wait.
    void connect(const FtpSettings& settings);
    static constexpr int kBusyRetrySeconds = 5;
    static constexpr int kBusyWaitSeconds = 6 * 60;
    // Told the seconds until the next try, whenever a full server makes connect() wait.
    void setBusyNotice(std::function<void(int)> notice) { m_busyNotice = std::move(notice); }
    // The time connect() waits in all; for tests.
    void setBusyWait(int seconds) { m_busyWaitSeconds = seconds; }
    int busyWait() const { return m_busyWaitSeconds; }
    // QUIT and close; a connection in doubt is closed without waiting for the server.
    // Called from inside a running operation it cuts that operation.
    void disconnect();

    void makeDirectory(const QString& name);   // MKD; a refusal is ignored
    void changeDirectory(const QString& name); // CWD
    // STOR, or APPE behind what the server holds with `append`.
    void store(const QByteArray& data, const QString& name, bool append = false);
    // Stores the local file from byte `offset` on: STOR from the start, APPE behind the
    // `offset` bytes the server already holds (also at 0 with `append`: a server that
    // keeps stored files from being replaced refuses a STOR over an empty copy). Returns
    // the size of the file as read to its end. `progress` follows what the network has taken.
    //
    // A store whose data connection the server did not take (someone else reached the
    // passive port first, or its TLS session was not the login's) is tried again on a new
    // login and passive port, up to kDataConnectionTries in all, behind what the server
    // then holds of the file (an empty copy it made for the refused store is appended to).
    qint64 storeFile(const QString& localPath, const QString& name, qint64 offset = 0,
                     const Progress& progress = {}, bool append = false);
    static constexpr int kDataConnectionTries = 5;
    void rename(const QString& from, const QString& to); // RNFR, RNTO
    // The size the server reports for `name` (SIZE in binary mode, else the size fact of
    // MLST, else from a LIST of the file); -1 when the server cannot tell.
    qint64 remoteSize(const QString& name);
    // Whether the server said in its FEAT reply that it computes the MD5 of a stored file
    // (HASH with MD5, or XMD5); read once per connection.
    bool offersMd5() const { return m_hashMd5 || m_xmd5; }
    // What the server says of a stored file's content.
    struct RemoteDigest {
        enum class Answer {
            Md5,  // the MD5 of the whole file, in md5
            None, // no MD5 of the whole file: not offered, refused, or of another range
            Late, // no answer within the wait; the connection has been closed
        };
        Answer answer = Answer::None;
        QString md5; // upper-case hex
    };
    // Asks the server for the MD5 of `name`, which holds `size` bytes (HASH, else XMD5), and
    // waits up to `waitSeconds` for the answer while the pump runs; abort() cuts the wait.
    // A server computes the digest before it answers, so the wait is no stall; the line
    // breaking meanwhile is (FtpError with connectionLost()).
    RemoteDigest remoteMd5(const QString& name, qint64 size, int waitSeconds);
    // Cuts the running operation; it then raises an FtpError with userAborted().
    void abort();

    // Bytes of data files handed to the network since the client was made, resent ones
    // included.
    qint64 bytesHandedOver() const { return m_handedOver; }

    // Raises an Error when `name` cannot be sent as an FTP argument (CR, LF or NUL in it).
    static void checkRemoteName(const QString& name);

private:
    friend class net::StoreWatch;
    enum class Kind { Login, Command, Folder, Store, Rename, Size, Quit };
    void requireConnection() const;
    // After QUIT's answer: until the server has closed the connection, at most kCloseWaitMs.
    void awaitServerClose();
    static constexpr int kCloseWaitMs = 2000;
    // One try at connect().
    void connectOnce(const FtpSettings& settings);
    // Lets `seconds` pass with the pump running; raises the abort error once abort() was
    // called (since m_waitAborted was last cleared).
    void waitWithPump(int seconds);
    // Sets the handle up for commands on the control connection in the current folder.
    void prepareCommands();
    // Sends `commands` on the control connection in the current folder.
    void runCommands(const QList<QByteArray>& commands, Kind kind, const QString& target);
    // The features of FEAT's reply among the lines of the login.
    void readFeatures();
    // The first hex digest of 32 digits in a positive reply that `pattern` captures.
    QString digestFromReplies(const QRegularExpression& pattern) const;
    // Sets the handle up to store `size` bytes, read by `read`, under `name`.
    using ReadFn = size_t (*)(char*, size_t, size_t, void*);
    void prepareUpload(const QString& name, ReadFn read, qint64 size);
    // Runs `once(offset, append)`, a store of `name` from `offset` on, and again where the
    // server refused its data connection (see storeFile).
    template <typename Once> auto storeWithTries(const QString& name, qint64 offset, bool append, Once once);
    qint64 storeFileOnce(QFile& file, const QString& name, qint64 offset, const Progress& progress,
                         bool append);
    void storeOnce(const QByteArray& data, const QString& name, bool append);
    QByteArray urlFor(const QString& file) const;
    void resetHandle();
    // Performs the prepared handle; raises FtpError on failure. `stallSeconds` > 0 replaces
    // the setting's time without progress.
    void run(Kind kind, const QString& target = {}, net::StoreWatch* watch = nullptr, int stallSeconds = 0);
    // Before each data connection: a server that requires the data connection to resume
    // the control connection's TLS session refuses the second one of a TLS 1.3 login
    // (libcurl offers it a session ticket that the first one used up), so every data
    // connection after the first gets a login of its own.
    void prepareDataConnection();
    // Sends a digest question and waits for its answer; false when the wait ran out.
    bool askDigest(const QByteArray& command, const QString& name, int waitSeconds);
    [[noreturn]] void fail(const QString& message, FtpError::Reason reason, int replyCode = 0);
    QString failureText(int code, Kind kind, const QString& target, int replyCode,
                        bool dataRefused = false) const;
    bool socketAlive() const;
    qint64 sizeFromReplies() const;
    qint64 sizeFromListing(const QString& name);
    static curl_socket_t openSocket(void* self, curlsocktype purpose, struct curl_sockaddr* address);
    static int closeSocket(void* self, curl_socket_t socket);
    static size_t readBuffer(char* to, size_t size, size_t count, void* self);
    static size_t readFile(char* to, size_t size, size_t count, void* self);
    static int seekFile(void* self, curl_off_t offset, int origin);
    static size_t collect(char* data, size_t size, size_t count, void* self);

    std::unique_ptr<net::CurlDriver> m_driver;
    std::function<void()> m_pump;
    std::function<void(int)> m_busyNotice;
    int m_busyWaitSeconds = kBusyWaitSeconds;
    bool m_waitAborted = false; // abort() came during waitWithPump()
    std::unique_ptr<net::ReplyTracker> m_replies;
    void* m_easy = nullptr;
    struct curl_slist* m_quote = nullptr;
    FtpSettings m_settings;
    QByteArray m_trusted;  // CA certificates for the running connection
    QStringList m_folders; // current folder below the login folder
    bool m_loggedIn = false;
    qint64 m_controlSocket = -1; // socket of the control connection, -1 when none
    qint64 m_dataSocket = -1;    // socket of the running data connection, -1 when none
    int m_lastPort = 0;          // port of the last connection opened
    bool m_cutOnClose = false;   // close with a reset, so that nothing queued still goes out
    bool m_pathKnown = false;    // whether the server's current folder is m_folders
    bool m_closeRequested = false;
    bool m_hashMd5 = false;     // FEAT offers HASH with MD5
    bool m_md5Selected = false; // MD5 is HASH's algorithm on this connection
    bool m_xmd5 = false;        // FEAT offers XMD5
    bool m_tls = false;         // the control connection runs over TLS
    bool m_dataUsed = false;    // a data connection was opened on this login
    bool m_stalled = false;     // the last operation ended for want of progress
    char m_errorBuffer[CURL_ERROR_SIZE] = {};
    QByteArray m_received; // body of a listing
    // Source of the running store.
    const QByteArray* m_buffer = nullptr;
    qint64 m_offset = 0;
    QFile* m_file = nullptr;
    bool m_readFailed = false;
    qint64 m_readThisRun = 0; // bytes the running operation has read for the network
    net::StoreWatch* m_watch = nullptr;
    qint64 m_handedOver = 0;
};

} // namespace qm
