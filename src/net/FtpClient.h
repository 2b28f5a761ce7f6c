#pragma once
// FTP client for the upload: one control connection per transfer, passive binary data
// connections, UTF-8 names, progress events for the data file and an abort that can be
// requested from inside those events.
#include "common/Error.h"
#include "common/Settings.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <curl/curl.h>
#include <functional>
#include <memory>

namespace qm {

namespace net {
class CurlDriver;
class ReplyTracker;
} // namespace net

// Raised by every FtpClient operation. userAborted() is true only when abort() cut the
// operation; a connection closed by the server, a refused command or a stall is a failure.
class FtpError : public Error {
public:
    enum class Reason { Failed, UserAborted };
    FtpError(const QString& message, Reason reason) : Error(message), m_reason(reason) {}
    Reason reason() const { return m_reason; }
    bool userAborted() const { return m_reason == Reason::UserAborted; }

private:
    Reason m_reason;
};

// Progress of storeFile(): workBegin(total bytes), work(bytes sent so far, cumulative),
// workEnd() once the store has ended, also when it failed. Every handler may pump and
// may call abort().
struct FtpProgress {
    std::function<void(qint64)> workBegin;
    std::function<void(qint64)> work;
    std::function<void()> workEnd;
};

class FtpClient {
public:
    FtpClient();
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Lets pending window messages run; called at least every 50 ms while an operation waits,
    // except while libcurl waits for the server's reply that ends a store (about once a second).
    void setPump(std::function<void()> pump);
    void setProgress(FtpProgress progress);

    // True while a logged-in control connection is open.
    bool connected() const;
    // Opens the control connection and logs in (USER, PASS, then OPTS UTF8 ON whose refusal
    // is ignored). The current folder is the login folder.
    void connect(const FtpSettings& settings);
    // QUIT and close. Called from inside a progress event it cuts the running operation.
    void disconnect();

    void makeDirectory(const QString& name);   // MKD; a refusal is ignored
    void changeDirectory(const QString& name); // CWD
    void store(const QByteArray& data, const QString& name);
    void storeFile(const QString& localPath, const QString& name); // with progress events
    void rename(const QString& from, const QString& to);           // RNFR, RNTO
    // Cuts the running operation; it then raises an FtpError with userAborted().
    void abort();

    // Raises an Error when `name` cannot be sent as an FTP argument (CR, LF or NUL in it).
    static void checkRemoteName(const QString& name);

private:
    enum class Kind { Login, Command, Store };
    void requireConnection() const;
    // Sends `commands` on the control connection in the current folder.
    void runCommands(std::initializer_list<QByteArray> commands);
    // Sets the handle up to store `size` bytes, read by `read`, under `name`.
    using ReadFn = size_t (*)(char*, size_t, size_t, void*);
    void prepareUpload(const QString& name, ReadFn read, qint64 size);
    QByteArray urlFor(const QString& file) const;
    void resetHandle();
    // Performs the prepared handle; raises FtpError on failure.
    void run(Kind kind, const std::function<void(qint64)>& onUpload = {});
    [[noreturn]] void fail(const QString& message, FtpError::Reason reason);
    QString failureText(int code) const;
    bool socketAlive() const;
    static curl_socket_t openSocket(void* self, curlsocktype purpose, struct curl_sockaddr* address);
    static int closeSocket(void* self, curl_socket_t socket);
    static size_t readBuffer(char* to, size_t size, size_t count, void* self);
    static size_t readFile(char* to, size_t size, size_t count, void* self);

    std::unique_ptr<net::CurlDriver> m_driver;
    std::unique_ptr<net::ReplyTracker> m_replies;
    void* m_easy = nullptr;
    struct curl_slist* m_quote = nullptr;
    FtpSettings m_settings;
    FtpProgress m_progress;
    QStringList m_folders; // current folder below the login folder
    bool m_loggedIn = false;
    qint64 m_controlSocket = -1; // socket of the control connection, -1 when none
    bool m_pathKnown = false;    // whether the server's current folder is m_folders
    bool m_closeRequested = false;
    char m_errorBuffer[256] = {};
    // Source of the running store.
    const QByteArray* m_buffer = nullptr;
    qint64 m_offset = 0;
    QFile* m_file = nullptr;
    bool m_readFailed = false;
};

} // namespace qm
