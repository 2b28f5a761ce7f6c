#include "SmtpClient.h"

#include "CurlDriver.h"
#include "Failure.h"
#include "Tls.h"

#include <QUrl>
#include <cstring>
#include <curl/curl.h>

namespace qm {

namespace {

// Seconds without progress before the notification gives up.
constexpr int kStallSeconds = 60;

void checkAddress(const QString& address, const QString& what) {
    bool bad = address.isEmpty();
    for (QChar c : address)
        bad = bad || c.unicode() <= 0x20 || c == u'<' || c == u'>';
    if (bad)
        throw Error(QStringLiteral("Die %1 \"%2\" ist keine gültige E-Mail-Adresse.").arg(what, address));
}

} // namespace

SmtpClient::SmtpClient() : m_driver(std::make_unique<net::CurlDriver>()) {}

SmtpClient::~SmtpClient() = default;

void SmtpClient::setPump(std::function<void()> pump) {
    m_driver->setPump(std::move(pump));
}

size_t SmtpClient::read(char* to, size_t size, size_t count, void* self) {
    auto* client = static_cast<SmtpClient*>(self);
    const qint64 n = qMin<qint64>(client->m_message->size() - client->m_offset, qint64(size * count));
    memcpy(to, client->m_message->constData() + client->m_offset, size_t(n));
    client->m_offset += n;
    return size_t(n);
}

void SmtpClient::send(const SmtpSettings& settings, const QByteArray& message) {
    if (settings.host.isEmpty())
        throw Error(QStringLiteral("Es ist kein SMTP-Server eingestellt."));
    checkAddress(settings.from, QStringLiteral("Absenderadresse"));
    checkAddress(settings.to, QStringLiteral("Empfängeradresse"));

    std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    CURL* easy = handle.get();
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> recipients(
        curl_slist_append(nullptr, ("<" + settings.to.toUtf8() + ">").constData()), curl_slist_free_all);
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // The EHLO name travels as the URL's path; libcurl decodes it, so the blank arrives.
    const QByteArray url = "smtp://" + QUrl::toPercentEncoding(settings.host, ".-_:[]") + ':' +
                           QByteArray::number(settings.port) + '/' + QUrl::toPercentEncoding(heloName());
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    QByteArray certificates;
    net::requireVerifiedTls(easy, settings.caFile, certificates);
    curl_easy_setopt(easy, CURLOPT_USERNAME, settings.user.toUtf8().constData());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, settings.password.toUtf8().constData());
    curl_easy_setopt(easy, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    curl_easy_setopt(easy, CURLOPT_MAIL_FROM, ("<" + settings.from.toUtf8() + ">").constData());
    curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &SmtpClient::read);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(message.size()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    net::ReplyTracker replies;
    replies.attach(easy);

    m_message = &message;
    m_offset = 0;
    const net::CurlDriver::Result result = m_driver->perform(easy, kStallSeconds);
    m_message = nullptr;
    // Each message gets its own connection; nothing stays open between notifications.
    m_driver->reset();

    if (result.stop == net::CurlDriver::Stop::Stalled)
        throw Error(
            QStringLiteral("Der SMTP-Server antwortet nicht mehr (seit %1 Sekunden kein Fortschritt).")
                .arg(kStallSeconds));
    if (result.stop == net::CurlDriver::Stop::Aborted)
        throw Error(QStringLiteral("Der Versand wurde abgebrochen."));
    if (result.code == CURLE_OK)
        return;
    net::FailureFacts f;
    f.server = net::FailureFacts::Server::Mail;
    f.host = settings.host;
    f.port = settings.port;
    f.code = result.code;
    f.replyCode = replies.refusalCode();
    f.replyText = replies.refusal();
    f.libraryText = QString::fromUtf8(errorBuffer).trimmed();
    long verify = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK)
        f.verifyResult = verify;
    throw Error(net::blotSecret(net::describeFailure(f), settings.password));
}

} // namespace qm
