#pragma once
// Sends one e-mail: EHLO "Quelmark Upload", STARTTLS (required), TLS 1.2 or later with
// the server's certificate and host name verified, AUTH LOGIN, MAIL FROM, RCPT TO, DATA,
// QUIT. libcurl does all of that in one transfer, so connect, send and disconnect are
// one call here.
#include "common/Error.h"
#include "common/Settings.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

namespace qm {

namespace net {
class CurlDriver;
}

class SmtpClient {
public:
    SmtpClient();
    ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // Lets pending window messages run; called at least every 50 ms while sending.
    void setPump(std::function<void()> pump);

    // Sends `message` (a complete message with CRLF line ends, e.g. from buildMailMessage)
    // from settings.from to settings.to. Raises qm::Error with the server's or the TLS
    // layer's message text; the text never holds the password.
    void send(const SmtpSettings& settings, const QByteArray& message);

    // The name given in EHLO.
    static QString heloName() { return QStringLiteral("Quelmark Upload"); }

private:
    static size_t read(char* to, size_t size, size_t count, void* self);

    std::unique_ptr<net::CurlDriver> m_driver;
    const QByteArray* m_message = nullptr;
    qint64 m_offset = 0;
};

} // namespace qm
