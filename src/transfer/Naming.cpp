#include "Naming.h"

#include "common/DateFormat.h"
#include "common/Text.h"

namespace qm {

QString CleanFolderName(const QString& text) {
    static const QString kUmlauts = QStringLiteral("äÄöÖüÜß");
    QString out;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool keep = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                          u == '-' || u == ' ' || u == '.' || kUmlauts.contains(c);
        if (keep)
            out += c;
    }
    return out;
}

QString RemoteFolder(const QDate& date, const QString& number, const QString& name) {
    return formatDateTime(QStringLiteral("yyyy-mm-dd"), QDateTime(date, QTime(0, 0))) + QStringLiteral(" ") +
           CleanFolderName(trimText(number + QStringLiteral(" ") + name));
}

QString SecondCopyName(const QString& base) {
    // The extension is a dot after the first letter of the file's own name (after the time
    // stamp and the MD5), which a name like ".profile" lacks.
    const qsizetype nameStart = base.indexOf(u' ', base.indexOf(u' ') + 1) + 1;
    const qsizetype dot = base.lastIndexOf(u'.');
    if (dot > nameStart)
        return base.left(dot) + QStringLiteral(" (2)") + base.mid(dot);
    return base + QStringLiteral(" (2)");
}

QString RemoteBaseName(const QString& timestamp, const QString& md5, const QString& localPath) {
    return timestamp + QStringLiteral(" ") + md5 + QStringLiteral(" ") + fileNameOf(localPath);
}

} // namespace qm
