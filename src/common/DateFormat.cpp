#include "DateFormat.h"

#include <QLocale>

namespace qm {

namespace {

QString two(int v) {
    return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
}

qsizetype runLength(const QString& s, qsizetype at) {
    const QChar c = s.at(at).toLower();
    qsizetype n = 0;
    while (at + n < s.size() && s.at(at + n).toLower() == c)
        ++n;
    return n;
}

} // namespace

QString formatDateTime(const QString& pattern, const QDateTime& when) {
    const QDate date = when.date();
    const QTime time = when.time();
    QString out;
    bool afterHour = false;
    for (qsizetype i = 0; i < pattern.size();) {
        const QChar c = pattern.at(i).toLower();
        const qsizetype n = runLength(pattern, i);
        if (c == QLatin1Char('h') && n == 2) {
            out += two(time.hour());
            afterHour = true;
        } else if (c == QLatin1Char('n') && n == 2) {
            out += two(time.minute());
            afterHour = false;
        } else if (c == QLatin1Char('m') && n == 2) {
            out += afterHour ? two(time.minute()) : two(date.month());
            afterHour = false;
        } else if (c == QLatin1Char('s') && n == 2) {
            out += two(time.second());
            afterHour = false;
        } else if (c == QLatin1Char('y') && n == 4) {
            out += QStringLiteral("%1").arg(date.year(), 4, 10, QLatin1Char('0'));
            afterHour = false;
        } else if (c == QLatin1Char('d') && n == 2) {
            out += two(date.day());
            afterHour = false;
        } else if (c == QLatin1Char('d') && n == 3) {
            out += QLocale().dayName(date.dayOfWeek(), QLocale::ShortFormat);
            afterHour = false;
        } else {
            // Not a token: copied as it stands (separators keep the hour context).
            out += pattern.mid(i, n);
        }
        i += n;
    }
    return out;
}

} // namespace qm
