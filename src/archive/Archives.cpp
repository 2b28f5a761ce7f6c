#include "Archives.h"

#include "FolderScan.h"
#include "ZipWriter.h"
#include "common/Clock.h"
#include "common/DateFormat.h"
#include "common/FileFacts.h"
#include "common/Text.h"

#include <QDir>
#include <QFileInfo>

namespace qm {

namespace {

const QString kSep = QDir::separator();

// The folder's own name: the last part of the path, whatever separator it uses.
QString folderBaseName(QString dir) {
    while (dir.size() > 1 && (dir.endsWith(QLatin1Char('\\')) || dir.endsWith(QLatin1Char('/'))))
        dir.chop(1);
    return fileNameOf(dir);
}

// Archive entry names always use "\".
QString entryName(const QString& base, const QString& path, const QString& root) {
    QString name = base + textAfter(path, root);
    name.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return name;
}

QString archivePath(const QString& stem) {
    return tempFolder() + kSep + stem + formatDateTime(QStringLiteral("HHNNSS"), now()) +
           QStringLiteral(".zip");
}

QString sourceOf(const ZIPListEntry_Type& e) {
    return e.OrigPath + kSep + e.FileName;
}

QString packingStatus(const ZIPListEntry_Type& e) {
    return QStringLiteral("Packe \"") + sourceOf(e) + QStringLiteral("\" (") +
           QString::number(e.OrigSize / 1024) + QStringLiteral(" KB)");
}

// Fills RelPath from the scan root and returns the sum of the file sizes.
qint64 nameEntries(ZipList_Type& list, const QString& base, const QString& root) {
    qint64 total = 0;
    for (ZIPListEntry_Type& e : list) {
        if (e.Dir) {
            e.RelPath = entryName(base, e.OrigPath, root);
        } else {
            e.RelPath = entryName(base, sourceOf(e), root);
            total += e.OrigSize;
        }
    }
    return total;
}

void addEntry(ZipWriter& zip, const ZIPListEntry_Type& e, UserHooks& hooks) {
    if (e.Dir) {
        zip.addFolder(e.RelPath, now());
        return;
    }
    hooks.status(packingStatus(e));
    hooks.pump();
    const QString source = sourceOf(e);
    zip.addFile(source, e.RelPath, QFileInfo(source).lastModified(), [&hooks](qint64) { hooks.pump(); });
}

// Runs `pack`, then closes the archive however `pack` ended: an archive with the
// entries completed so far is better than none.
template <typename Pack> void packAndClose(ZipWriter& zip, UserHooks& hooks, Pack pack) {
    try {
        pack();
    } catch (...) {
        try {
            zip.close();
        } catch (const Error&) {
            // The first error is the one to report.
        }
        hooks.status(QStringLiteral("Archiv vollständig erstellt ..."));
        throw;
    }
    zip.close();
    hooks.status(QStringLiteral("Archiv vollständig erstellt ..."));
}

bool confirm(UserHooks& hooks, const QString& text) {
    return hooks.message({QStringLiteral("Komprimieren starten?"), text, MsgIcon::Question,
                          MsgButtons::YesNo}) == MsgAnswer::Yes;
}

} // namespace

bool MakeDir2Zip(const QString& DirName, int& SubfolderChoice, ArchiveTarget& target, UserHooks& hooks) {
    if (!folderExists(DirName)) {
        hooks.message({QStringLiteral("Ordner nicht gefunden!"),
                       QStringLiteral("Der Ordner \"") + DirName +
                           QStringLiteral("\" wurde nicht gefunden!") + kBreak + kBreak +
                           QStringLiteral("Der Vorgang wurde abgebrochen."),
                       MsgIcon::Error, MsgButtons::Ok});
        return false;
    }
    if (!confirm(hooks,
                 QStringLiteral("Der vollständige Inhalt des Ordners \"") + DirName +
                     QStringLiteral("\" wird jetzt in eine ZIP-Datei kopiert und kann anschließend "
                                    "übertragen werden. Das komprimieren der Daten kann einige Zeit in "
                                    "Anspruch nehmen.") +
                     kBreak + kBreak + QStringLiteral("Soll der Vorgang jetzt gestartet werden?")))
        return false;

    hooks.status(QStringLiteral("Bereite Archiv-Erstellung vor ..."));
    const QString base = folderBaseName(DirName);
    const QString root = localPath(DirName);
    ZipList_Type list;
    AddFilesToList(list, root, SubfolderChoice, hooks);
    qint64 total = nameEntries(list, base, root);
    if (total == 0)
        total = 1;

    const QString archive = archivePath(base + QStringLiteral("_AUTO-"));
    target.setFileToSend(archive);
    target.setMessageLines({QStringLiteral("ZIP-Datei \"") + archive + QStringLiteral("\""),
                            QStringLiteral("Quelle: \"") + DirName + QStringLiteral("\""), QString()});
    ZipWriter zip(archive);
    target.setArchiveProgress(0, 1000);
    packAndClose(zip, hooks, [&] {
        qint64 done = 0;
        for (const ZIPListEntry_Type& e : list) {
            addEntry(zip, e, hooks);
            done += e.OrigSize;
            target.setArchiveProgress(done * 1000 / total, 1000);
            hooks.pump();
        }
    });
    target.showFileInfo();
    return true;
}

bool MakeParaReports(const QString& DataPath, const QString& DBMasterPath, int& SubfolderChoice,
                     ArchiveTarget& target, UserHooks& hooks) {
    const QString root = QStringLiteral("c:\\ORVAN2000\\Report");
    const QString paraList = QStringLiteral("c:\\orvan2000\\para.dbf");
    if (!folderExists(QStringLiteral("C:\\ORVAN2000\\REPORT"))) {
        hooks.message(
            {QStringLiteral("Ordner nicht gefunden!"),
             QStringLiteral("Der Ordner \"C:\\ORVAN2000\\REPORT\" wurde nicht gefunden!\n\r\n\rDer Vorgang "
                            "wurde abgebrochen."),
             MsgIcon::Error, MsgButtons::Ok});
        return false;
    }
    if (!fileExists(QStringLiteral("C:\\ORVAN2000\\para.dbf"))) {
        hooks.message(
            {QStringLiteral("Datei nicht gefunden!"),
             QStringLiteral("Die Datei \"C:\\ORVAN2000\\PARA.DBF\" wurde nicht gefunden!\n\r\n\rDer Vorgang "
                            "wurde abgebrochen."),
             MsgIcon::Error, MsgButtons::Ok});
        return false;
    }
    if (!confirm(hooks,
                 QStringLiteral("Ihre Parameterliste und Ihre Orvan-Druckreports werden jetzt in eine "
                                "ZIP-Datei kopiert und können anschließend übertragen werden. \n\r\n\rSoll "
                                "der Vorgang jetzt gestartet werden?")))
        return false;

    hooks.status(QStringLiteral("Bereite Archiv-Erstellung vor ..."));
    const QString nativeRoot = localPath(root);
    ZipList_Type list;
    AddFilesToList(list, nativeRoot, SubfolderChoice, hooks);
    // Sizes are summed in 64 bits: report trees of 2 GiB and more keep a true bar.
    const qint64 total = nameEntries(list, folderBaseName(root), nativeRoot);

    const QString archive = archivePath(QStringLiteral("ORVAN2000_REPORTS+PARA-"));
    target.setFileToSend(archive);
    target.setMessageLines({QStringLiteral("ZIP-Datei \"") + archive + QStringLiteral("\""),
                            QStringLiteral("Quelle: \"") + root + QStringLiteral("\""), QString()});
    ZipWriter zip(archive);
    target.setArchiveProgress(0, total);

    struct Extra {
        QString source, name, status;
        bool pumpAfterStatus;
    };
    QList<Extra> extras{
        {paraList, QStringLiteral("Para.dbf"), QStringLiteral("Packe Paramterliste ..."), false}};
    if (!DBMasterPath.isEmpty() && fileExists(DBMasterPath))
        extras.append({DBMasterPath, QStringLiteral("DBMaster.dbf"),
                       QStringLiteral("Packe zentrale Paramterliste ..."), false});
    if (!DataPath.isEmpty()) {
        const Extra tables[] = {
            {DataPath + QStringLiteral("betrieb.dbf"), QStringLiteral("BETRIEB.DBF"),
             QStringLiteral("Packe Betrieb.DBF ..."), true},
            {DataPath + QStringLiteral("betrieb.dbt"), QStringLiteral("BETRIEB.DBT"),
             QStringLiteral("Packe Betrieb.DBT ..."), true},
            {DataPath + QStringLiteral("Dokument.dbf"), QStringLiteral("DOKUMENT.DBF"),
             QStringLiteral("Packe Dokument.DBF ..."), true},
        };
        for (const Extra& t : tables) {
            if (fileExists(t.source))
                extras.append(t);
        }
    }

    packAndClose(zip, hooks, [&] {
        qint64 done = 0;
        for (const ZIPListEntry_Type& e : list) {
            addEntry(zip, e, hooks);
            done += e.OrigSize;
            target.setArchiveProgress(done, total);
            hooks.pump();
        }
        for (const Extra& x : extras) {
            hooks.status(x.status);
            if (x.pumpAfterStatus)
                hooks.pump();
            const QString source = localPath(x.source);
            zip.addFile(source, x.name, QFileInfo(source).lastModified(), [&hooks](qint64) { hooks.pump(); });
        }
    });
    target.showFileInfo();
    return true;
}

} // namespace qm
