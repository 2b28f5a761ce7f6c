#include "FtpClient.h"

#include "CurlDriver.h"
#include "Failure.h"
#include "SendQueue.h"
#include "Tls.h"
#include "platform/Network.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <curl/curl.h>
#include <optional>

namespace qm {

namespace net {

// The running data store as the driver sees it: delivered bytes and when to hold back.
class StoreWatch final : public UploadWatch {
public:
    StoreWatch(FtpClient& client, qint64 offset, const FtpClient::Progress& progress)
        : m_client(client), m_offset(offset), m_progress(progress) {}

    qint64 delivered(qint64 handedOver) override {
        m_delivered = std::max(m_delivered, handedOver - unsent());
        return m_delivered;
    }
    void progressed(qint64 delivered) override {
        if (m_progress)
            m_progress(m_offset + delivered);
    }
    // The file's end waits until the server has every byte, so that the store ends when
    // the data has arrived rather than when it was queued; a connection that broke
    // meanwhile goes back to libcurl, which then reports it. (An abort resets the
    // connection, so what waits in the queue then is dropped, not delivered.)
    bool holdBack() override {
        const curl_socket_t data = curl_socket_t(m_client.m_dataSocket);
        return m_atEnd && unsentBytes(data) > 0 && connectionOpen(data);
    }

    bool atEnd() const { return m_atEnd; }
    void reachedEnd() { m_atEnd = true; }

private:
    qint64 unsent() const { return unsentBytes(curl_socket_t(m_client.m_dataSocket)); }

    FtpClient& m_client;
    qint64 m_offset;
    const FtpClient::Progress& m_progress;
    qint64 m_delivered = 0;
    bool m_atEnd = false;
};

} // namespace net

namespace {

constexpr long kUploadBuffer = 1024 * 1024;
constexpr long kMinUploadBuffer = 16 * 1024; // libcurl's smallest
// QUIT is a courtesy: a server that does not answer it soon is left.
constexpr int kQuitSeconds = 5;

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

const QString kAborted = QStringLiteral("Die Übertragung wurde abgebrochen.");

int portOf(const curl_sockaddr* address) {
    return platform::PortOfAddress(address->family, &address->addr, address->addrlen);
}

// The size in one line of a LIST reply, Unix ("-rw-r--r-- 1 o g SIZE Mon dd hh:mm name") or
// DOS style ("04-08-14  02:03PM  SIZE name"); -1 when the line is of neither form.
qint64 listedSize(const QString& line) {
    const QStringList t = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    bool ok = false;
    qint64 size = -1;
    if (t.size() >= 9 && t[0].startsWith(u'-'))
        size = t[4].toLongLong(&ok);
    else if (t.size() >= 4)
        size = t[2].toLongLong(&ok);
    return ok ? size : -1;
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
    m_pump = pump;
    m_driver->setPump(std::move(pump));
}

bool FtpClient::connected() const {
    return m_loggedIn && !m_closeRequested && socketAlive();
}

bool FtpClient::socketAlive() const {
    return m_easy && m_controlSocket != qint64(CURL_SOCKET_BAD);
}

// libcurl reconnects silently when a connection has gone; watching the sockets tells us
// whether the control connection is still the one we logged in on, and which socket
// carries the data.
curl_socket_t FtpClient::openSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* client = static_cast<FtpClient*>(self);
    const curl_socket_t s =
        curl_socket_t(platform::OpenSocket(address->family, address->socktype, address->protocol));
    client->m_lastPort = portOf(address);
    if (s == CURL_SOCKET_BAD)
        return s;
    if (client->m_controlSocket == qint64(CURL_SOCKET_BAD))
        client->m_controlSocket = qint64(s);
    else
        client->m_dataSocket = qint64(s);
    return s;
}

int FtpClient::closeSocket(void* self, curl_socket_t s) {
    auto* client = static_cast<FtpClient*>(self);
    if (qint64(s) == client->m_controlSocket)
        client->m_controlSocket = qint64(CURL_SOCKET_BAD);
    if (qint64(s) == client->m_dataSocket)
        client->m_dataSocket = qint64(CURL_SOCKET_BAD);
    // A reset instead of an orderly close drops what still waits in the queue.
    return platform::CloseSocket(qint64(s), client->m_cutOnClose);
}

void FtpClient::resetHandle() {
    if (m_cutOnClose) {
        // libcurl says QUIT when it closes a connection it still trusts, and waits for the
        // answer; on a connection in doubt that wait is what must not happen.
        for (qint64 s : {m_controlSocket, m_dataSocket}) {
            if (s != qint64(CURL_SOCKET_BAD))
                platform::ShutdownSocket(s);
        }
    }
    if (m_easy)
        curl_easy_cleanup(easyOf(m_easy));
    m_easy = nullptr;
    m_driver->reset();
    m_cutOnClose = false;
    m_controlSocket = qint64(CURL_SOCKET_BAD);
    m_dataSocket = qint64(CURL_SOCKET_BAD);
    if (m_quote)
        curl_slist_free_all(m_quote);
    m_quote = nullptr;
    m_loggedIn = false;
    m_pathKnown = false;
    m_folders.clear();
    m_hashMd5 = false;
    m_md5Selected = false;
    m_xmd5 = false;
    m_tls = false;
    m_dataUsed = false;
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
    client->m_readThisRun += n;
    return size_t(n);
}

size_t FtpClient::readFile(char* to, size_t size, size_t count, void* self) {
    auto* client = static_cast<FtpClient*>(self);
    net::StoreWatch* watch = client->m_watch;
    const qint64 n = client->m_file->read(to, qint64(size * count));
    if (n < 0) {
        client->m_readFailed = true;
        return CURL_READFUNC_ABORT;
    }
    if (n == 0 && watch) {
        watch->reachedEnd();
        if (watch->holdBack()) {
            client->m_driver->readPaused();
            return CURL_READFUNC_PAUSE;
        }
    }
    client->m_handedOver += n;
    client->m_readThisRun += n;
    return size_t(n);
}

int FtpClient::seekFile(void* self, curl_off_t offset, int origin) {
    auto* client = static_cast<FtpClient*>(self);
    if (origin != SEEK_SET || !client->m_file || !client->m_file->seek(qint64(offset)))
        return CURL_SEEKFUNC_FAIL;
    return CURL_SEEKFUNC_OK;
}

size_t FtpClient::collect(char* data, size_t size, size_t count, void* self) {
    auto* client = static_cast<FtpClient*>(self);
    // A listing of one file is a line; a server that sends megabytes is not answering us.
    if (client->m_received.size() > 1024 * 1024)
        return 0;
    client->m_received.append(data, qsizetype(size * count));
    return size * count;
}

QString FtpClient::failureText(int code, Kind kind, const QString& target, int replyCode,
                               bool dataRefused) const {
    if (m_readFailed)
        return QStringLiteral("Die Datei \"%1\" konnte nicht gelesen werden (%2).")
            .arg(m_file ? m_file->fileName() : QString(), m_file ? m_file->errorString() : QString());
    net::FailureFacts f;
    f.server = net::FailureFacts::Server::Ftp;
    switch (kind) {
    case Kind::Login:
        f.step = net::FailureFacts::Step::Connect;
        break;
    case Kind::Folder:
        f.step = net::FailureFacts::Step::Folder;
        break;
    case Kind::Store:
        f.step = net::FailureFacts::Step::Store;
        break;
    case Kind::Rename:
        f.step = net::FailureFacts::Step::Rename;
        break;
    case Kind::Size:
        f.step = net::FailureFacts::Step::Size;
        break;
    default:
        f.step = net::FailureFacts::Step::Other;
        break;
    }
    f.host = m_settings.host;
    f.port = m_settings.port;
    if (code == CURLE_COULDNT_CONNECT && m_lastPort != 0 && m_lastPort != m_settings.port)
        f.dataPort = m_lastPort;
    f.code = CURLcode(code);
    f.replyCode = replyCode;
    f.replyText = m_replies->refusal();
    f.libraryText = QString::fromUtf8(m_errorBuffer).trimmed();
    long verify = 0;
    if (m_easy && curl_easy_getinfo(easyOf(m_easy), CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK)
        f.verifyResult = verify;
    f.target = target;
    f.tlsRequired = m_settings.tls == FtpTls::Required;
    f.dataRefused = dataRefused;
    return net::blotSecret(net::describeFailure(f), m_settings.password);
}

void FtpClient::fail(const QString& message, FtpError::Reason reason, int replyCode) {
    throw FtpError(message, reason, replyCode);
}

void FtpClient::run(Kind kind, const QString& target, net::StoreWatch* watch, int stallSeconds) {
    CURL* easy = easyOf(m_easy);
    curl_easy_setopt(easy, CURLOPT_QUOTE, m_quote);
    m_errorBuffer[0] = 0;
    m_replies->clear();
    m_readFailed = false;
    m_readThisRun = 0;
    m_stalled = false;
    if (stallSeconds <= 0)
        stallSeconds = m_settings.stallTimeoutSeconds;
    const int stall = qMax(1, kind == Kind::Quit ? qMin(kQuitSeconds, stallSeconds) : stallSeconds);
    const net::CurlDriver::Result result = m_driver->perform(easy, stall, watch);
    curl_easy_setopt(easy, CURLOPT_QUOTE, nullptr);
    if (m_quote)
        curl_slist_free_all(m_quote);
    m_quote = nullptr;

    // A connection in doubt is dropped at once: nothing is sent on it again, and no QUIT
    // waits for a server that has stopped answering.
    auto drop = [this] {
        m_cutOnClose = true;
        resetHandle();
    };
    if (m_closeRequested) {
        // disconnect() was called from inside this operation.
        m_closeRequested = false;
        drop();
        fail(kAborted, FtpError::Reason::UserAborted);
    }
    if (result.stop == net::CurlDriver::Stop::Aborted) {
        drop();
        fail(kAborted, FtpError::Reason::UserAborted);
    }
    if (result.stop == net::CurlDriver::Stop::Stalled) {
        drop();
        m_stalled = true;
        fail(QStringLiteral("Der FTP-Server antwortet nicht mehr (seit %1 Sekunden kein Fortschritt).")
                 .arg(stall),
             FtpError::Reason::ConnectionLost);
    }
    if (result.code != CURLE_OK) {
        const int reply = m_replies->refusalCode();
        const bool refusedData =
            kind == Kind::Store && m_readThisRun == 0 && net::dataConnectionRefused(result.code, reply);
        const QString message = failureText(result.code, kind, target, reply, refusedData);
        const bool controlRefused = result.code == CURLE_COULDNT_CONNECT && m_lastPort == m_settings.port;
        const bool full = kind == Kind::Login && net::serverFull(reply, m_replies->refusal());
        // A listing the server refused after its data connection (ProFTPD's "450 NAME: No such
        // file or directory" for a name that is not there) is an answer on a line that stands,
        // though libcurl reports it as a partial file.
        const bool listingRefused = kind == Kind::Size && result.code == CURLE_PARTIAL_FILE && reply >= 400;
        const bool lost =
            !refusedData && !listingRefused && (net::connectionLost(result.code, reply) || controlRefused);
        // A refused data connection may have ended the whole session (vsftpd does).
        if (lost || refusedData || kind == Kind::Login)
            drop();
        else
            m_pathKnown = false;
        fail(message,
             full          ? FtpError::Reason::ServerBusy
             : refusedData ? FtpError::Reason::DataRefused
             : lost        ? FtpError::Reason::ConnectionLost
                           : FtpError::Reason::Failed,
             reply);
    }
    m_pathKnown = true;
}

void FtpClient::connect(const FtpSettings& settings) {
    QElapsedTimer busy;
    for (;;) {
        try {
            connectOnce(settings);
            return;
        } catch (const FtpError& e) {
            if (!e.serverBusy())
                throw;
            if (!busy.isValid())
                busy.start();
            const qint64 left = qint64(m_busyWaitSeconds) * 1000 - busy.elapsed();
            if (left <= 0)
                throw FtpError(
                    QStringLiteral("Der FTP-Server ist ausgelastet: Er hat %1 lang keine weitere Verbindung "
                                   "angenommen, da von Ihrer Internetadresse (oder insgesamt) schon so viele "
                                   "Verbindungen bestehen, wie er zulässt. Vielleicht übertragen gerade "
                                   "andere PCs Ihres Netzes. Bitte versuchen Sie es später noch einmal.")
                            .arg(m_busyWaitSeconds % 60 == 0
                                     ? QStringLiteral("%1 Minuten").arg(m_busyWaitSeconds / 60)
                                     : QStringLiteral("%1 Sekunden").arg(m_busyWaitSeconds)) +
                        e.message().mid(e.message().lastIndexOf(QStringLiteral(" ("))),
                    FtpError::Reason::ServerBusy, e.replyCode());
            const int pause = int(qMin<qint64>(kBusyRetrySeconds, (left + 999) / 1000));
            // (The notice may pump, and the abort question be answered in it.)
            m_waitAborted = false;
            if (m_busyNotice)
                m_busyNotice(pause);
            waitWithPump(pause);
        }
    }
}

void FtpClient::waitWithPump(int seconds) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < qint64(seconds) * 1000) {
        if (!m_waitAborted && m_pump)
            m_pump();
        if (m_waitAborted) {
            m_waitAborted = false;
            fail(kAborted, FtpError::Reason::UserAborted);
        }
        QThread::msleep(20);
    }
}

void FtpClient::connectOnce(const FtpSettings& settings) {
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
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &FtpClient::collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    m_replies->attach(easy);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &FtpClient::openSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &FtpClient::closeSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (settings.tls != FtpTls::Off) {
        // "try" goes on in the clear only when the server refuses AUTH TLS; a certificate
        // that fails the checks fails the connection in every mode.
        curl_easy_setopt(easy, CURLOPT_USE_SSL,
                         long(settings.tls == FtpTls::Required ? CURLUSESSL_ALL : CURLUSESSL_TRY));
        curl_easy_setopt(easy, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
        try {
            net::requireVerifiedTls(easy, settings.caFile, m_trusted);
        } catch (const Error& e) {
            resetHandle();
            fail(e.message(), FtpError::Reason::Failed);
        }
    }

    curl_easy_setopt(easy, CURLOPT_URL, urlFor(QString()).constData());
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    // "*": a server that does not know the command still serves us.
    m_quote = curl_slist_append(nullptr, "*OPTS UTF8 ON");
    m_quote = curl_slist_append(m_quote, "*FEAT");
    m_loggedIn = true;
    try {
        run(Kind::Login);
    } catch (...) {
        m_loggedIn = false;
        throw;
    }
    // 234: the server took AUTH TLS ("try" goes on in the clear when it refuses).
    for (const QByteArray& line : m_replies->lines())
        m_tls = m_tls || line.startsWith("234 ");
    readFeatures();
}

void FtpClient::prepareDataConnection() {
    if (m_tls && m_dataUsed) {
        const QStringList folders = m_folders;
        const FtpSettings settings = m_settings;
        disconnect();
        connect(settings);
        for (const QString& folder : folders)
            changeDirectory(folder);
    }
    m_dataUsed = true;
}

void FtpClient::readFeatures() {
    // Between "211-" and "211 " one feature per line, led by a blank: "HASH SHA-1*;MD5"
    // (the star marks the algorithm in use), "XMD5".
    bool inFeat = false;
    for (const QByteArray& line : m_replies->lines()) {
        if (line.startsWith("211-")) {
            inFeat = true;
            continue;
        }
        if (!inFeat)
            continue;
        if (line.startsWith("211 "))
            break;
        const QList<QByteArray> words = line.trimmed().split(' ');
        const QByteArray feature = words.first().toUpper();
        if (feature == "XMD5")
            m_xmd5 = true;
        if (feature == "HASH" && words.size() > 1) {
            for (const QByteArray& algorithm : words[1].split(';')) {
                if (algorithm.toUpper() == "MD5" || algorithm.toUpper() == "MD5*") {
                    m_hashMd5 = true;
                    m_md5Selected = algorithm.endsWith('*');
                }
            }
        }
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
            run(Kind::Quit);
            awaitServerClose();
        } catch (const FtpError&) {
            // The connection is closed either way.
        }
    }
    resetHandle();
}

void FtpClient::awaitServerClose() {
    // A server counts a session against its address's places until it has ended it; the next
    // login, which follows at once, would otherwise find the old session still counted.
    QElapsedTimer waited;
    waited.start();
    while (m_controlSocket != qint64(CURL_SOCKET_BAD) && waited.elapsed() < kCloseWaitMs) {
        if (platform::AwaitPeerClose(m_controlSocket, 40))
            return;
        if (m_pump)
            m_pump();
    }
}

void FtpClient::makeDirectory(const QString& name) {
    checkRemoteName(name);
    runCommands({"*MKD " + name.toUtf8()}, Kind::Command, name);
}

void FtpClient::prepareCommands() {
    requireConnection();
    CURL* easy = easyOf(m_easy);
    curl_easy_setopt(easy, CURLOPT_URL, urlFor(QString()).constData());
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    // Quote commands run before libcurl enters the URL's folder; enter it first when unsure.
    if (!m_pathKnown)
        run(Kind::Folder, m_folders.isEmpty() ? QString() : m_folders.last());
}

void FtpClient::runCommands(const QList<QByteArray>& commands, Kind kind, const QString& target) {
    prepareCommands();
    for (const QByteArray& command : commands)
        m_quote = curl_slist_append(m_quote, command.constData());
    run(kind, target);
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
    run(Kind::Folder, name);
    m_folders.append(name);
}

void FtpClient::prepareUpload(const QString& name, ReadFn read, qint64 size) {
    CURL* easy = easyOf(m_easy);
    curl_easy_setopt(easy, CURLOPT_URL, urlFor(name).constData());
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    // libcurl turns a resumed store into APPE by setting this on the handle; every store
    // says again what it wants.
    curl_easy_setopt(easy, CURLOPT_APPEND, 0L);
    curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, curl_off_t(0));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, read);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    // Only the data file's upload is held to the cap (storeFile sets it).
    curl_easy_setopt(easy, CURLOPT_MAX_SEND_SPEED_LARGE, curl_off_t(0));
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
}

template <typename Once>
auto FtpClient::storeWithTries(const QString& name, qint64 offset, bool append, Once once) {
    for (int tries = 1;; ++tries) {
        const QStringList folders = m_folders;
        std::optional<FtpError> refused;
        try {
            return once(offset, append);
        } catch (const FtpError& e) {
            if (!e.dataRefused() || tries >= kDataConnectionTries)
                throw;
            refused = e;
        }
        // The refusal dropped the connection: a new login brings a new passive port. The
        // server may have made an empty copy for the refused store, which is then appended
        // to (a server that keeps stored files from being replaced refuses a STOR over it);
        // a copy of any other size is not this store's to continue.
        const FtpSettings settings = m_settings;
        connect(settings);
        for (const QString& folder : folders)
            changeDirectory(folder);
        const qint64 held = remoteSize(name);
        if (held == offset)
            append = true;
        else if (held >= 0 || offset > 0 || append)
            throw *refused;
    }
}

void FtpClient::store(const QByteArray& data, const QString& name, bool append) {
    checkRemoteName(name);
    requireConnection();
    storeWithTries(name, 0, append, [&](qint64, bool append) { storeOnce(data, name, append); });
}

void FtpClient::storeOnce(const QByteArray& data, const QString& name, bool append) {
    prepareDataConnection();
    prepareUpload(name, &FtpClient::readBuffer, data.size());
    curl_easy_setopt(easyOf(m_easy), CURLOPT_APPEND, long(append));
    m_buffer = &data;
    m_offset = 0;
    try {
        run(Kind::Store, name);
    } catch (...) {
        m_buffer = nullptr;
        throw;
    }
    m_buffer = nullptr;
}

qint64 FtpClient::storeFile(const QString& localPath, const QString& name, qint64 offset,
                            const Progress& progress, bool append) {
    checkRemoteName(name);
    requireConnection();
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("Die Datei \"%1\" konnte nicht geöffnet werden (%2).")
                 .arg(localPath, file.errorString()),
             FtpError::Reason::Failed);
    if (offset < 0 || offset > file.size())
        offset = 0;
    return storeWithTries(name, offset, append, [&](qint64 from, bool appending) {
        return storeFileOnce(file, name, from, progress, appending);
    });
}

qint64 FtpClient::storeFileOnce(QFile& file, const QString& name, qint64 offset, const Progress& progress,
                                bool append) {
    // libcurl seeks to a resumed store's offset itself, from the file's start.
    if (!file.seek(0))
        fail(QStringLiteral("Die Datei \"%1\" konnte nicht gelesen werden (%2).")
                 .arg(file.fileName(), file.errorString()),
             FtpError::Reason::Failed);
    prepareDataConnection();
    // No size for libcurl: knowing it, libcurl would end the store as soon as the last byte
    // is queued, without asking the read side, which waits for the queue to drain.
    prepareUpload(name, &FtpClient::readFile, -1);
    CURL* easy = easyOf(m_easy);
    // libcurl holds back what it hands to the network to the cap. It sends a buffer at a time
    // and then waits until the average is down to the cap again: with the whole 1 MiB buffer a
    // cap of 64 KiB/s would send nothing for 16 s, which the stall clock would take for a
    // dead line. A quarter of a second's worth at a time keeps the bytes flowing.
    const curl_off_t cap = curl_off_t(m_settings.maxRateKiB) * 1024;
    curl_easy_setopt(easy, CURLOPT_MAX_SEND_SPEED_LARGE, cap);
    if (cap > 0)
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE,
                         long(std::clamp<curl_off_t>(cap / 4, kMinUploadBuffer, kUploadBuffer)));
    curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, curl_off_t(offset));
    curl_easy_setopt(easy, CURLOPT_APPEND, long(append || offset > 0));
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &FtpClient::seekFile);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
    net::StoreWatch watch(*this, offset, progress);
    m_file = &file;
    m_watch = &watch;
    auto done = [&] {
        m_file = nullptr;
        m_watch = nullptr;
        if (m_easy)
            curl_easy_setopt(easyOf(m_easy), CURLOPT_RESUME_FROM_LARGE, curl_off_t(0));
    };
    try {
        run(Kind::Store, name, &watch);
    } catch (...) {
        done();
        throw;
    }
    done();
    const qint64 end = file.pos();
    if (progress)
        progress(end);
    return end;
}

void FtpClient::rename(const QString& from, const QString& to) {
    checkRemoteName(from);
    checkRemoteName(to);
    runCommands({"RNFR " + from.toUtf8(), "RNTO " + to.toUtf8()}, Kind::Rename, from);
}

qint64 FtpClient::sizeFromReplies() const {
    static const QRegularExpression fact(QStringLiteral("(?:^|[\\s;])size=(\\d+)"),
                                         QRegularExpression::CaseInsensitiveOption);
    for (const QByteArray& line : m_replies->lines()) {
        if (line.startsWith("213 ")) {
            bool ok = false;
            const qint64 size = line.mid(4).trimmed().toLongLong(&ok);
            if (ok)
                return size;
        }
    }
    for (const QByteArray& line : m_replies->lines()) {
        const QRegularExpressionMatch m = fact.match(QString::fromUtf8(line));
        if (m.hasMatch())
            return m.captured(1).toLongLong();
    }
    return -1;
}

qint64 FtpClient::sizeFromListing(const QString& name) {
    prepareDataConnection();
    CURL* easy = easyOf(m_easy);
    curl_easy_setopt(easy, CURLOPT_URL, urlFor(QString()).constData());
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, ("LIST " + name.toUtf8()).constData());
    m_received.clear();
    auto restore = [this] {
        if (m_easy) {
            curl_easy_setopt(easyOf(m_easy), CURLOPT_CUSTOMREQUEST, nullptr);
            curl_easy_setopt(easyOf(m_easy), CURLOPT_NOBODY, 1L);
        }
    };
    try {
        run(Kind::Size, name);
    } catch (const FtpError& e) {
        restore();
        if (e.reason() != FtpError::Reason::Failed)
            throw;
        return -1;
    }
    restore();
    for (const QString& line : QString::fromUtf8(m_received).split(u'\n', Qt::SkipEmptyParts)) {
        const QString trimmed = line.trimmed();
        if (trimmed.endsWith(u' ' + name) || trimmed == name) {
            const qint64 size = listedSize(trimmed);
            if (size >= 0)
                return size;
        }
    }
    return -1;
}

qint64 FtpClient::remoteSize(const QString& name) {
    checkRemoteName(name);
    const QByteArray utf8 = name.toUtf8();
    // Each question costs a round trip: the next one only when the one before had no answer.
    runCommands({"TYPE I", "*SIZE " + utf8}, Kind::Size, name);
    qint64 size = sizeFromReplies();
    if (size < 0) {
        runCommands({"*MLST " + utf8}, Kind::Size, name);
        size = sizeFromReplies();
    }
    return size >= 0 ? size : sizeFromListing(name);
}

QString FtpClient::digestFromReplies(const QRegularExpression& pattern) const {
    for (const QByteArray& line : m_replies->lines()) {
        const QRegularExpressionMatch m = pattern.match(QString::fromUtf8(line));
        if (m.hasMatch())
            return m.captured(1).toUpper();
    }
    return {};
}

bool FtpClient::askDigest(const QByteArray& command, const QString& name, int waitSeconds) {
    prepareCommands();
    // "*": a refusal is an answer, not a failure.
    m_quote = curl_slist_append(nullptr, ("*" + command).constData());
    try {
        run(Kind::Command, name, nullptr, waitSeconds);
    } catch (const FtpError&) {
        if (m_stalled)
            return false;
        throw;
    }
    return true;
}

FtpClient::RemoteDigest FtpClient::remoteMd5(const QString& name, qint64 size, int waitSeconds) {
    checkRemoteName(name);
    const QByteArray utf8 = name.toUtf8();
    RemoteDigest result;
    if (m_hashMd5) {
        // "213 MD5 <start>-<end> <digest> <name>": the name may itself hold a digest, so only
        // the field in its place counts, and only for MD5 and a range that is the whole file
        // (its end given as the size or as the last byte).
        static const QRegularExpression hashReply(
            QStringLiteral("^2\\d\\d MD5 (\\d+)-(\\d+) ([0-9A-Fa-f]{32})(?: |$)"),
            QRegularExpression::CaseInsensitiveOption);
        if (!m_md5Selected) {
            runCommands({"*OPTS HASH MD5"}, Kind::Command, name);
            m_md5Selected = m_replies->refusalCode() == 0;
        }
        if (m_md5Selected) {
            if (!askDigest("HASH " + utf8, name, waitSeconds))
                return {RemoteDigest::Answer::Late, {}};
            for (const QByteArray& line : m_replies->lines()) {
                const QRegularExpressionMatch m = hashReply.match(QString::fromUtf8(line));
                if (!m.hasMatch())
                    continue;
                const qint64 start = m.captured(1).toLongLong();
                const qint64 end = m.captured(2).toLongLong();
                if (start == 0 && (end == size || (size > 0 && end == size - 1)))
                    return {RemoteDigest::Answer::Md5, m.captured(3).toUpper()};
                // A digest of part of the file proves nothing of the rest.
                return result;
            }
        }
    }
    if (m_xmd5) {
        // "250 <digest>", some servers add the name. ProFTPD splits the argument at blanks
        // (a start and an end may follow the name) unless the name is quoted; servers that
        // take the argument as it stands refuse the quoted form, and are asked again.
        static const QRegularExpression xmd5Reply(QStringLiteral("^2\\d\\d ([0-9A-Fa-f]{32})(?: |$)"));
        QList<QByteArray> forms;
        if (utf8.contains(' ') && !utf8.contains('"'))
            forms << "XMD5 \"" + utf8 + '"';
        forms << "XMD5 " + utf8;
        for (const QByteArray& form : forms) {
            if (!askDigest(form, name, waitSeconds))
                return {RemoteDigest::Answer::Late, {}};
            const QString digest = digestFromReplies(xmd5Reply);
            if (!digest.isEmpty())
                return {RemoteDigest::Answer::Md5, digest};
            if (m_replies->refusalCode() < 500)
                break;
        }
    }
    return result;
}

void FtpClient::abort() {
    if (m_driver->running())
        m_driver->requestAbort();
    else
        m_waitAborted = true;
}

} // namespace qm
