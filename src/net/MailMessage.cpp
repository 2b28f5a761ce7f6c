#include "MailMessage.h"

#include <QUuid>
#include <cctype>

namespace qm {

namespace {

QString withoutControls(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u' ';
    }
    return out;
}

bool isPlainAscii(const QString& text) {
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

QByteArray rfc5322Date(const QDateTime& date) {
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate d = date.date();
    const QTime t = date.time();
    const int offset = date.offsetFromUtc() / 60;
    const int absOffset = offset < 0 ? -offset : offset;
    return QStringLiteral("%1, %2 %3 %4 %5:%6:%7 %8%9%10")
        .arg(QLatin1StringView(days[d.dayOfWeek() - 1]))
        .arg(d.day())
        .arg(QLatin1StringView(months[d.month() - 1]))
        .arg(d.year())
        .arg(t.hour(), 2, 10, QLatin1Char('0'))
        .arg(t.minute(), 2, 10, QLatin1Char('0'))
        .arg(t.second(), 2, 10, QLatin1Char('0'))
        .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(absOffset / 60, 2, 10, QLatin1Char('0'))
        .arg(absOffset % 60, 2, 10, QLatin1Char('0'))
        .toLatin1();
}

QByteArray messageId(const QString& from) {
    QByteArray domain = from.mid(from.lastIndexOf(u'@') + 1).toLatin1();
    bool usable = from.contains(u'@') && !domain.isEmpty();
    for (char c : domain)
        usable = usable && (std::isalnum(uchar(c)) || c == '.' || c == '-');
    if (!usable)
        domain = "quelmark.invalid";
    return '<' + QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1() + '@' + domain + '>';
}

// Line breaks of any of the four kinds, a CR LF or LF CR pair counting as one.
QByteArray crlfLines(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 16);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\r' || c == u'\n') {
            if (i + 1 < text.size() && (text[i + 1] == u'\r' || text[i + 1] == u'\n') && text[i + 1] != c)
                ++i;
            out += QStringLiteral("\r\n");
        } else {
            out += c;
        }
    }
    return out.toUtf8();
}

} // namespace

QByteArray encodeHeaderText(const QString& raw) {
    const QString text = withoutControls(raw);
    if (isPlainAscii(text) && text.size() <= 70 && !text.contains(QStringLiteral("=?")))
        return text.toLatin1();
    // Encoded words of at most 39 bytes keep each folded line under 78 characters; a
    // multi-byte letter is never split between two words.
    QByteArray out;
    QByteArray chunk;
    for (qsizetype i = 0; i < text.size(); ++i) {
        qsizetype len = (text[i].isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
        const QByteArray letter = text.mid(i, len).toUtf8();
        i += len - 1;
        if (chunk.size() + letter.size() > 39) {
            out += (out.isEmpty() ? "" : "\r\n ") + ("=?UTF-8?B?" + chunk.toBase64() + "?=");
            chunk.clear();
        }
        chunk += letter;
    }
    if (!chunk.isEmpty() || out.isEmpty())
        out += (out.isEmpty() ? "" : "\r\n ") + ("=?UTF-8?B?" + chunk.toBase64() + "?=");
    return out;
}

QByteArray buildMailMessage(const MailMessage& message, const QDateTime& date) {
    const QByteArray crlf = "\r\n";
    QByteArray out;
    out += "From: " + withoutControls(message.from).toUtf8() + crlf;
    out += "To: " + withoutControls(message.to).toUtf8() + crlf;
    out += "Subject: " + encodeHeaderText(message.subject) + crlf;
    out += "Date: " + rfc5322Date(date) + crlf;
    out += "Message-ID: " + messageId(message.from) + crlf;
    out += "MIME-Version: 1.0" + crlf;
    out += "Content-Type: text/plain; charset=UTF-8" + crlf;
    out += "Content-Transfer-Encoding: base64" + crlf;
    out += QByteArray("X-Mailer: ") + kMailAgent + crlf;
    out += crlf;
    const QByteArray body = crlfLines(message.body).toBase64();
    for (qsizetype i = 0; i < body.size(); i += 76)
        out += body.mid(i, 76) + crlf;
    return out;
}

} // namespace qm
