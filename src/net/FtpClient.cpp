#include "FtpClient.h"

#include "CurlDriver.h"

#include <QFile>
#include <QUrl>
#include <cstring>
#include <curl/curl.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace qm {

namespace {

constexpr long kUploadBuffer = 1024 * 1024;

CURL* easyOf(void* handle) {
    return static_cast<CURL*>(handle);
}

void checkHost(const QString& host) {
    if (host.isEmpty())
        throw FtpError(QStringLiteral("Es ist kein FTP-Server eingestellt."), FtpError::Reason::Failed);
    for (QChar c : host) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'.' && c != u'-' && c != u'_')
            throw FtpError(QStringLiteral("Ungültiger Name des FTP-Servers: %1").arg(host),
                           FtpError::Reason::Failed);
    }
}

} // namespace

void FtpClient::checkRemoteName(const QString& name) {
    for (QChar c : name) {
        if (c == u'\r' || c == u'\n' || c == QChar(0))
            throw FtpError(
                QStringLiteral("Der Name auf dem Server enthält einen Zeilenumbruch oder ein Nullzeichen "
                               "und kann nicht verwendet werden."),
                FtpError::Reason::Failed);
    }
}

FtpClient::FtpClient()
    : m_driver(std::make_unique<net::CurlDriver>()), m_replies(std::make_unique<net::ReplyTracker>()) {}

FtpClient::~FtpClient() {
    resetHandle();
}

void FtpClient::setPump(std::function<void()> pump) {
    m_driver->setPump(std::move(pump));
}

void FtpClient::setProgress(FtpProgress progress) {
    m_progress = std::move(progress);
}

bool FtpClient::connected() const {
    return m_loggedIn && !m_closeRequested && socketAlive();
}

bool FtpClient::socketAlive() const {
    return m_easy && m_controlSocket != qint64(CURL_SOCKET_BAD);
}

// libcurl reconnects silently when a connection has gone; watching the sockets tells us
// whether the control connection is still the one we logged in on.
curl_socket_t FtpClient::openSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* client = static_cast<FtpClient*>(self);
    const curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
    if (s != CURL_SOCKET_BAD && client->m_controlSocket == qint64(CURL_SOCKET_BAD))
        client->m_controlSocket = qint64(s);
    return s;
}

int FtpClient::closeSocket(void* self, curl_socket_t s) {
    auto* client = static_cast<FtpClient*>(self);
    if (qint64(s) == client->m_controlSocket)
        client->m_controlSocket = qint64(CURL_SOCKET_BAD);
#ifdef _WIN32
    return ::closesocket(s);
#else
    return ::close(s);
#endif
}

void FtpClient::resetHandle() {
    if (m_easy)
        curl_easy_cleanup(easyOf(m_easy));
    m_easy = nullptr;
    m_driver->reset();
    m_controlSocket = qint64(CURL_SOCKET_BAD);
    if (m_quote)
        curl_slist_free_all(m_quote);
    m_quote = nullptr;
    m_loggedIn = false;
    m_pathKnown = false;
    m_folders.clear();
}

void FtpClient::requireConnection() const {
    if (m_driver->running())
        throw FtpError(QStringLiteral("Der FTP-Client ist beschäftigt."), FtpError::Reason::Failed);
    if (!connected())
        throw FtpError(QStringLiteral("Keine Verbindung zum FTP-Server."), FtpError::Reason::Failed);
}

QByteArray FtpClient::urlFor(const QString& file) const {
    QByteArray url = "ftp://" + m_settings.host.toUtf8() + ':' + QByteArray::number(m_settings.port) + '/';
    for (const QString& folder : m_folders)
        url += QUrl::toPercentEncoding(folder) + '/';
    return url + QUrl::toPercentEncoding(file);
}

size_t FtpClient::readBuffer(char* to, size_t size, size_t count, void* self) {
    auto* client = static_cast<FtpClient*>(self);
    const qint64 left = client->m_buffer->size() - client->m_offset;
    const qint64 n = qMin<qint64>(left, qint64(size * count));
    memcpy(to, client->m_buffer->constData() + client->m_offset, size_t(n));
    client->m_offset += n;
    return size_t(n);
}

size_t FtpClient::readFile(char* to, size_t size, size_t count, void* self) {
    auto* client = static_cast<FtpClient*>(self);
    const qint64 n = client->m_file->read(to, qint64(size * count));
    if (n < 0) {
        client->m_readFailed = true;
        return CURL_READFUNC_ABORT;
    }
    return size_t(n);
}

QString FtpClient::failureText(int code) const {
    if (m_readFailed)
        return QStringLiteral("Die Datei %1 konnte nicht gelesen werden: %2")
            .arg(m_file ? m_file->fileName() : QString(), m_file ? m_file->errorString() : QString());
    return net::failureMessage(*m_replies, m_errorBuffer, CURLcode(code), m_settings.password);
}

void FtpClient::fail(const QString& message, FtpError::Reason reason) {
    throw FtpError(message, reason);
}

void FtpClient::run(Kind kind, const std::function<void(qint64)>& onUpload) {
    CURL* easy = easyOf(m_easy);
    curl_easy_setopt(easy, CURLOPT_QUOTE, m_quote);
    m_errorBuffer[0] = 0;
    m_replies->clear();
    m_readFailed = false;
    const net::CurlDriver::Result result =
        m_driver->perform(easy, qMax(1, m_settings.stallTimeoutSeconds), onUpload);
    curl_easy_setopt(easy, CURLOPT_QUOTE, nullptr);
    if (m_quote)
        curl_slist_free_all(m_quote);
    m_quote = nullptr;

    if (m_closeRequested) {
        // disconnect() was called from inside this operation.
        m_closeRequested = false;
        resetHandle();
        fail(QStringLiteral("Die Übertragung wurde abgebrochen."), FtpError::Reason::UserAborted);
    }
    if (result.stop == net::CurlDriver::Stop::Aborted) {
        m_pathKnown = false;
        fail(QStringLiteral("Die Übertragung wurde abgebrochen."), FtpError::Reason::UserAborted);
    }
    if (result.stop == net::CurlDriver::Stop::Stalled) {
        m_pathKnown = false;
        fail(QStringLiteral("Der FTP-Server antwortet nicht mehr (seit %1 Sekunden kein Fortschritt).")
                 .arg(m_settings.stallTimeoutSeconds),
             FtpError::Reason::Failed);
    }
    if (result.code != CURLE_OK) {
        m_pathKnown = false;
        if (kind == Kind::Login)
            m_loggedIn = false;
        fail(failureText(result.code), FtpError::Reason::Failed);
    }
    m_pathKnown = true;
}

void FtpClient::connect(const FtpSettings& settings) {
    if (m_driver->running())
        fail(QStringLiteral("Der FTP-Client ist beschäftigt."), FtpError::Reason::Failed);
    checkHost(settings.host);
    resetHandle();
    m_settings = settings;
    CURL* easy = curl_easy_init();
    m_easy = easy;
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(easy, CURLOPT_FTP_USE_EPSV, 0L);
    curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_MULTICWD));
    curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, 0L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    curl_easy_setopt(easy, CURLOPT_USERNAME, settings.user.toUtf8().constData());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, settings.password.toUtf8().constData());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_errorBuffer);
    m_replies->attach(easy);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &FtpClient::openSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &FtpClient::closeSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);

    curl_easy_setopt(easy, CURLOPT_URL, urlFor(QString()).constData());
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    // "*": a server that does not know the command still serves us.
    m_quote = curl_slist_append(nullptr, "*OPTS UTF8 ON");
    m_loggedIn = true;
    try {
        run(Kind::Login);
    } catch (...) {
        m_loggedIn = false;
        throw;
    }
}

void FtpClient::disconnect() {
    if (m_driver->running()) {
        m_closeRequested = true;
        m_driver->requestAbort();
        return;
    }
    if (connected()) {
        CURL* easy = easyOf(m_easy);
        curl_easy_setopt(easy, CURLOPT_URL, urlFor(QString()).constData());
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        m_quote = curl_slist_append(nullptr, "QUIT");
        try {
            run(Kind::Command);
        } catch (const FtpError&) {
            // The connection is closed either way.
        }
    }
    resetHandle();
}

void FtpClient::makeDirectory(const QString& name) {
    checkRemoteName(name);
    runCommands({"*MKD " + name.toUtf8()});
}

void FtpClient::runCommands(std::initializer_list<QByteArray> commands) {
    requireConnection();
    CURL* easy = easyOf(m_easy);
    curl_easy_setopt(easy, CURLOPT_URL, urlFor(QString()).constData());
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    // Quote commands run before libcurl enters the URL's folder; enter it first when unsure.
    if (!m_pathKnown)
        run(Kind::Command);
    for (const QByteArray& command : commands)
        m_quote = curl_slist_append(m_quote, command.constData());
    run(Kind::Command);
}

void FtpClient::changeDirectory(const QString& name) {
    checkRemoteName(name);
    requireConnection();
    CURL* easy = easyOf(m_easy);
    m_folders.append(name);
    const QByteArray url = urlFor(QString());
    m_folders.removeLast();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    run(Kind::Command);
    m_folders.append(name);
}

void FtpClient::prepareUpload(const QString& name, ReadFn read, qint64 size) {
    CURL* easy = easyOf(m_easy);
    curl_easy_setopt(easy, CURLOPT_URL, urlFor(name).constData());
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, read);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
}

void FtpClient::store(const QByteArray& data, const QString& name) {
    checkRemoteName(name);
    requireConnection();
    prepareUpload(name, &FtpClient::readBuffer, data.size());
    m_buffer = &data;
    m_offset = 0;
    try {
        run(Kind::Store);
    } catch (...) {
        m_buffer = nullptr;
        throw;
    }
    m_buffer = nullptr;
}

void FtpClient::storeFile(const QString& localPath, const QString& name) {
    checkRemoteName(name);
    requireConnection();
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("Die Datei %1 konnte nicht geöffnet werden: %2")
                 .arg(localPath, file.errorString()),
             FtpError::Reason::Failed);
    prepareUpload(name, &FtpClient::readFile, file.size());
    m_file = &file;
    const FtpProgress progress = m_progress; // a handler may replace m_progress meanwhile
    if (progress.workBegin)
        progress.workBegin(file.size());
    std::function<void(qint64)> onUpload;
    if (progress.work)
        onUpload = progress.work;
    try {
        run(Kind::Store, onUpload);
    } catch (...) {
        m_file = nullptr;
        if (progress.workEnd)
            progress.workEnd();
        throw;
    }
    m_file = nullptr;
    if (progress.workEnd)
        progress.workEnd();
}

void FtpClient::rename(const QString& from, const QString& to) {
    checkRemoteName(from);
    checkRemoteName(to);
    runCommands({"RNFR " + from.toUtf8(), "RNTO " + to.toUtf8()});
}

void FtpClient::abort() {
    if (m_driver->running())
        m_driver->requestAbort();
}

} // namespace qm
