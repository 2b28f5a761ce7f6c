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

QString RemoteBaseName(const QString& timestamp, const QString& md5, const QString& localPath) {
    return timestamp + QStringLiteral(" ") + md5 + QStringLiteral(" ") + fileNameOf(localPath);
}

} // namespace qm
