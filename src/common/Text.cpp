#include "Text.h"

#include <QLocale>

#include <algorithm>

namespace qm {

QString trimText(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= 0x20)
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

QString replaceAll(const QString& text, const QString& what, const QString& with) {
    QString out = text;
    if (!what.isEmpty())
        out.replace(what, with, Qt::CaseSensitive);
    return out;
}

QString textAfter(const QString& text, const QString& what) {
    const qsizetype at = text.indexOf(what, 0, Qt::CaseInsensitive);
    if (at < 0)
        return {};
    return text.mid(at + what.size());
}

QString baseName(const QString& path) {
    QString name = path;
    while (name.contains(QLatin1Char('\\')))
        name = textAfter(name, QStringLiteral("\\"));
    return name;
}

QString fileNameOf(const QString& path) {
    qsizetype cut = -1;
    for (QChar sep : {QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char(':')})
        cut = std::max(cut, path.lastIndexOf(sep));
    return path.mid(cut + 1);
}

QString withoutEndSeparators(const QString& path) {
    QString out = path;
    while (out.size() > 1 && (out.endsWith(QLatin1Char('/')) || out.endsWith(QLatin1Char('\\'))))
        out.chop(1);
    return out;
}

QString asciiUpper(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = QChar(c.unicode() - 'a' + 'A');
    }
    return out;
}

QString megabytesText(qint64 bytes) {
    if (bytes < 100 * 1024)
        return QString::number((qMax<qint64>(bytes, 0) + 1023) / 1024) + QStringLiteral(" KB");
    return QLocale(QLocale::German, QLocale::Germany).toString(double(bytes) / (1024.0 * 1024.0), 'f', 1) +
           QStringLiteral(" MB");
}

} // namespace qm
