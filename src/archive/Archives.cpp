#include "Archives.h"

#include "FolderScan.h"
#include "ZipWriter.h"
#include "common/Clock.h"
#include "common/DateFormat.h"
#include "common/FileFacts.h"
#include "common/Text.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <functional>
#include <memory>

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

// Lets window messages run every few milliseconds in a loop that does not wait.
class Pacer {
public:
    explicit Pacer(UserHooks& hooks) : m_hooks(hooks) { m_since.start(); }
    void tick() {
        if (m_since.elapsed() >= kPumpMs) {
            pumpOrStop(m_hooks);
            m_since.restart();
        }
    }

private:
    static constexpr int kPumpMs = 5;
    UserHooks& m_hooks;
    QElapsedTimer m_since;
};

// Fills RelPath from the scan root and returns the sum of the file sizes.
qint64 nameEntries(ZipList_Type& list, const QString& base, const QString& root, UserHooks& hooks) {
    Pacer pacer(hooks);
    qint64 total = 0;
    for (ZIPListEntry_Type& e : list) {
        if (e.Dir) {
            e.RelPath = entryName(base, e.OrigPath, root);
        } else {
            e.RelPath = entryName(base, sourceOf(e), root);
            total += e.OrigSize;
        }
        pacer.tick();
    }
    return total;
}

// One entry as the window shows it: the status line when its writing begins (none
// for a folder), and the bar's step once it is written.
struct PackItem {
    QString source; // empty for a folder
    QString name;
    QString status;
    qint64 step = 0;
};

QList<PackItem> packItems(const ZipList_Type& list, UserHooks& hooks) {
    Pacer pacer(hooks);
    QList<PackItem> items;
    items.reserve(list.size());
    for (const ZIPListEntry_Type& e : list) {
        if (e.Dir)
            items.append({QString(), e.RelPath, QString(), e.OrigSize});
        else
            items.append({sourceOf(e), e.RelPath, packingStatus(e), e.OrigSize});
        pacer.tick();
    }
    return items;
}

// Queues the entries and waits for the writer, showing each entry's status line and
// bar step in order while the window keeps answering. Raises what close() raises,
// and qm::Cancelled when the customer ends the program meanwhile.
void runPacking(ZipWriter& zip, const QList<PackItem>& items, UserHooks& hooks,
                const std::function<void(qint64 done)>& bar) {
    constexpr int kWaitMs = 5;
    {
        Pacer pacer(hooks);
        for (const PackItem& item : items) {
            if (item.source.isEmpty())
                zip.addFolder(item.name, now());
            else
                zip.addFile(item.source, item.name);
            pacer.tick();
        }
    }
    zip.finish();
    qsizetype statusShown = 0, barShown = 0;
    qint64 done = 0;
    for (;;) {
        const bool ended = zip.wait(kWaitMs);
        const ZipWriter::Progress p = zip.progress();
        while (statusShown < p.started || barShown < p.written) {
            if (statusShown == barShown || barShown >= p.written) {
                if (!items[statusShown].status.isEmpty())
                    hooks.status(items[statusShown].status);
                ++statusShown;
            } else {
                done += items[barShown].step;
                bar(done);
                ++barShown;
            }
        }
        pumpOrStop(hooks);
        if (ended)
            break;
    }
    zip.close();
}

// Builds the archive and handles its end: a source that could not be read leaves a
// valid archive of the entries before it and a note in the message lines; a failed
// write or a stop leaves nothing behind and nothing to send.
void packArchive(const QString& archive, const QStringList& lines, const QList<PackItem>& items,
                 ArchiveTarget& target, UserHooks& hooks, qint64 barMaximum,
                 const std::function<void(qint64 done)>& bar) {
    std::unique_ptr<ZipWriter> zip;
    try {
        zip = std::make_unique<ZipWriter>(archive);
        target.setArchiveProgress(0, barMaximum);
        runPacking(*zip, items, hooks, bar);
    } catch (const SourceReadError& e) {
        target.setMessageLines(QStringList(lines.mid(0, 2))
                               << QStringLiteral("Das Archiv ist unvollständig: \"%1\" konnte nicht "
                                                 "gelesen werden (%2).")
                                      .arg(e.path(), e.reason())
                               << QString());
        hooks.status(QStringLiteral("Archiv vollständig erstellt ..."));
        throw;
    } catch (...) {
        if (zip)
            zip->cancel();
        zip.reset(); // the threads end and the file is closed
        QFile::remove(archive);
        target.setFileToSend(QString());
        try {
            throw;
        } catch (const Cancelled&) {
            throw;
        } catch (...) {
            hooks.status(QStringLiteral("Archiv konnte nicht erstellt werden!"));
            throw;
        }
    }
    hooks.status(QStringLiteral("Archiv vollständig erstellt ..."));
}

QStringList messageLines(const QString& archive, const QString& source) {
    return {QStringLiteral("ZIP-Datei \"") + archive + QStringLiteral("\""),
            QStringLiteral("Quelle: \"") + source + QStringLiteral("\""), QString()};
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
    qint64 total = nameEntries(list, base, root, hooks);
    if (total == 0)
        total = 1;

    const QString archive = archivePath(base + QStringLiteral("_AUTO-"));
    target.setFileToSend(archive);
    const QStringList lines = messageLines(archive, DirName);
    target.setMessageLines(lines);
    packArchive(archive, lines, packItems(list, hooks), target, hooks, 1000,
                [&](qint64 done) { target.setArchiveProgress(done * 1000 / total, 1000); });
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
    const qint64 total = nameEntries(list, folderBaseName(root), nativeRoot, hooks);

    const QString archive = archivePath(QStringLiteral("ORVAN2000_REPORTS+PARA-"));
    target.setFileToSend(archive);
    const QStringList lines = messageLines(archive, root);
    target.setMessageLines(lines);

    // The extra tables at the top level; they do not move the bar.
    QList<PackItem> items = packItems(list, hooks);
    items.append(
        {localPath(paraList), QStringLiteral("Para.dbf"), QStringLiteral("Packe Paramterliste ..."), 0});
    if (!DBMasterPath.isEmpty() && fileExists(DBMasterPath))
        items.append({localPath(DBMasterPath), QStringLiteral("DBMaster.dbf"),
                      QStringLiteral("Packe zentrale Paramterliste ..."), 0});
    if (!DataPath.isEmpty()) {
        const PackItem tables[] = {
            {DataPath + QStringLiteral("betrieb.dbf"), QStringLiteral("BETRIEB.DBF"),
             QStringLiteral("Packe Betrieb.DBF ..."), 0},
            {DataPath + QStringLiteral("betrieb.dbt"), QStringLiteral("BETRIEB.DBT"),
             QStringLiteral("Packe Betrieb.DBT ..."), 0},
            {DataPath + QStringLiteral("Dokument.dbf"), QStringLiteral("DOKUMENT.DBF"),
             QStringLiteral("Packe Dokument.DBF ..."), 0},
        };
        for (PackItem t : tables) {
            if (fileExists(t.source)) {
                t.source = localPath(t.source);
                items.append(t);
            }
        }
    }
    packArchive(archive, lines, items, target, hooks, total,
                [&](qint64 done) { target.setArchiveProgress(done, total); });
    target.showFileInfo();
    return true;
}

} // namespace qm
