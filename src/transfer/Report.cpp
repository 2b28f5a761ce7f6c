#include "Report.h"

#include "common/AppInfo.h"
#include "common/Text.h"
#include "platform/AnsiCodePage.h"

namespace qm {

QString TransferReport(const ReportValues& v) {
    const QStringList lines = {
        QStringLiteral("Kundennummer: ") + v.customerNumber,
        QStringLiteral("Kundenname: ") + v.customerName,
        QStringLiteral("Dateiname: ") + v.localPath,
        QStringLiteral("Ordner: ") + v.remoteFolder,
        QStringLiteral("Dateigröße: ") + v.sizeLabel + QStringLiteral(" (") + QString::number(v.sizeBytes) +
            QStringLiteral(" bytes)"),
        QStringLiteral("Erstellungsdatum: ") + v.dateLabel,
        QStringLiteral("Version: ") + kVersion,
        QStringLiteral("Transfer-Timestamp: ") + v.timestamp,
        QStringLiteral("MD5-Prüfsumme: ") + v.md5,
        QStringLiteral("PC-Name: ") + v.computerName,
        QStringLiteral("Windows-Version: ") + v.osDescription,
        QString(),
        QStringLiteral("--- Nachricht ---"),
    };
    QString text;
    for (const QString& line : lines)
        text += line + kBreak;
    return text;
}

QByteArray ReportFileBytes(const QString& report, const QString& message) {
    // Letters written as a base and an accent (file names from a Mac, pasted text) are
    // joined first, so that the code page's own letter stands for them.
    const QString text = (report + message).normalized(QString::NormalizationForm_C);
    const std::string ansi = platform::ToAnsiCodePage(text.toStdWString());
    return QByteArray(ansi.data(), static_cast<qsizetype>(ansi.size()));
}

QStringList ReportMailBody(const QString& report, const QStringList& messageLines) {
    return QStringList{report} + messageLines;
}

QString mailBodyText(const QStringList& entries) {
    QString out;
    for (const QString& entry : entries)
        out += entry + QStringLiteral("\r\n");
    return out;
}

QString NotificationSubject(const QString& trimmedName, const QString& fileName) {
    if (trimmedName.isEmpty())
        return QStringLiteral("Datentransfer von erfolgt: ") + fileName;
    return QStringLiteral("Datentransfer von \"") + trimmedName + QStringLiteral("\" erfolgt: ") + fileName;
}

} // namespace qm
