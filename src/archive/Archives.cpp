#include "Archives.h"

#include "FolderScan.h"
#include "ZipWriter.h"
#include "common/Clock.h"
#include "common/DateFormat.h"
#include "common/FileFacts.h"
#include "common/StayAwake.h"
#include "common/Text.h"
#include "platform/Process.h"

#include <QElapsedTimer>
#include <QFile>

#include <functional>
#include <memory>

namespace qm {

namespace {

// The folder's own name: the last part of the path, whatever separator it uses; of a
// drive's root its letter, so that the archive and its entries are named after it.
QString folderBaseName(const QString& dir) {
    const QString path = withoutEndSeparators(dir);
    const QString name = fileNameOf(path);
    if (name.isEmpty() && path.endsWith(QLatin1Char(':')))
        return fileNameOf(path.chopped(1));
    return name;
}

// Archive entry names always use "\". The part after the root keeps its separator in
// front, also where the root ends in one.
QString entryName(const QString& base, const QString& path, const QString& root) {
    QString name = base + textAfter(path, withoutEndSeparators(root));
    name.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return name;
}

QString archivePath(const QString& stem) {
    return joinPath(tempFolder(),
                    stem + formatDateTime(QStringLiteral("HHNNSS"), now()) + QStringLiteral(".zip"));
}

QString sourceOf(const ZIPListEntry_Type& e) {
    return joinPath(e.OrigPath, e.FileName);
}

QString packingStatus(const ZIPListEntry_Type& e) {
    return QStringLiteral("Packe \"") + sourceOf(e) + QStringLiteral("\" (") +
           QString::number(e.OrigSize / 1024) + QStringLiteral(" KB)");
}

// The name inside the archive (RelPath): the base name plus the path after the root.
QString relPath(const ZIPListEntry_Type& e, const QString& base, const QString& root) {
    return entryName(base, e.Dir ? e.OrigPath : sourceOf(e), root);
}

// The sum of the file sizes. RelPath is made when the entry is handed to the writer
// rather than kept for every entry: tens of thousands of names cost megabytes.
qint64 totalSize(const ZipList_Type& list) {
    qint64 total = 0;
    for (const ZIPListEntry_Type& e : list)
        total += e.Dir ? 0 : e.OrigSize;
    return total;
}

// The top-level extra files of the settings archive.
struct Extra {
    QString source;
    QString name;
    QString status;
};

// The entries of an archive, in order: the scan list, then the extras. Texts are
// made when needed, so that a list of many thousand files costs little memory more.
class PackList {
public:
    PackList(ZipList_Type& list, const QString& base, const QString& root, const QList<Extra>& extras)
        : m_list(list), m_base(base), m_root(root), m_extras(extras) {}
    qsizetype size() const { return m_list.size() + m_extras.size(); }
    void addTo(ZipWriter& zip, qsizetype i) const {
        if (i >= m_list.size())
            zip.addFile(extra(i).source, extra(i).name);
        else if (m_list[i].Dir)
            zip.addFolder(relPath(m_list[i], m_base, m_root), now());
        else
            // A file kept only online that cannot be downloaded now (no connection) is left out and
            // named, not the end of the archive.
            zip.addFile(sourceOf(m_list[i]), relPath(m_list[i], m_base, m_root), {}, m_list[i].NativePath,
                        m_list[i].OnlineOnly ? ZipWriter::IfUnreadable::LeaveOut
                                             : ZipWriter::IfUnreadable::StopArchive);
    }
    // The status line when the entry's writing begins; empty for a folder.
    QString status(qsizetype i) const {
        if (i >= m_list.size())
            return extra(i).status;
        return m_list[i].Dir ? QString() : packingStatus(m_list[i]);
    }
    // The bar's step once the entry is written; the extras do not move it.
    qint64 step(qsizetype i) const { return i < m_list.size() ? m_list[i].OrigSize : 0; }
    // An entry written and shown is not needed again: its texts go, which at tens of
    // thousands of files is megabytes.
    void release(qsizetype i) const {
        if (i < m_list.size()) {
            m_list[i].FileName = QString();
            m_list[i].OrigPath = QString();
            m_list[i].NativePath = QByteArray();
        }
    }

private:
    const Extra& extra(qsizetype i) const { return m_extras[i - m_list.size()]; }
    ZipList_Type& m_list;
    const QString m_base;
    const QString m_root;
    const QList<Extra>& m_extras;
};

// Memory freed by the workers' and the writer's many small and large blocks goes back to
// the system now and then, rather than staying with the process until it ends.
constexpr qint64 kTrimMs = 500;

// Feeds the entries to the writer a few thousand ahead of it and waits, showing each
// entry's status line and bar step in order while the window keeps answering. Raises
// what close() raises, and qm::Cancelled when the customer ends the program meanwhile.
void runPacking(ZipWriter& zip, const PackList& items, UserHooks& hooks,
                const std::function<void(qint64 done)>& bar) {
    constexpr int kWaitMs = 2; // a wait of a few ms can end several ms late on a loaded machine
    constexpr qsizetype kAhead = 1024;
    qsizetype added = 0, statusShown = 0, barShown = 0;
    qint64 done = 0;
    QElapsedTimer sinceTrim;
    sinceTrim.start();
    if (items.size() == 0)
        zip.finish();
    for (;;) {
        ZipWriter::Progress p = zip.progress();
        bool waitNow = true;
        if (added < items.size()) {
            QElapsedTimer adding;
            adding.start();
            while (added < items.size() && added - p.written < kAhead && adding.elapsed() < kWaitMs)
                items.addTo(zip, added++);
            if (added == items.size())
                zip.finish();
            waitNow = added == items.size() || added - p.written >= kAhead;
        }
        const bool ended = zip.wait(waitNow ? kWaitMs : 0);
        p = zip.progress();
        while (statusShown < p.started || barShown < p.written) {
            if (statusShown == barShown || barShown >= p.written) {
                const QString status = items.status(statusShown++);
                if (!status.isEmpty())
                    hooks.passingStatus(status);
            } else {
                done += items.step(barShown);
                items.release(barShown++);
                bar(done);
            }
        }
        pumpOrStop(hooks);
        if (sinceTrim.elapsed() >= kTrimMs) {
            platform::ReturnFreeMemory();
            sinceTrim.restart();
        }
        if (ended)
            break;
    }
    zip.close();
}

// Builds the archive and handles its end: a source that could not be read leaves a
// valid archive of the entries before it and a note in the message lines; a failed
// write or a stop leaves nothing behind and nothing to send.
void packArchive(const QString& archive, const QStringList& lines, const PackList& items,
                 ArchiveTarget& target, UserHooks& hooks, qint64 barMaximum,
                 const std::function<void(qint64 done)>& bar) {
    std::unique_ptr<ZipWriter> zip;
    try {
        zip = std::make_unique<ZipWriter>(archive);
        target.setArchiveProgress(0, barMaximum);
        runPacking(*zip, items, hooks, bar);
        // Named like what was left out, so that the report and the mail say it: entries that may
        // mix two states of their file, and files kept only online that could not be downloaded.
        QStringList more;
        QStringList changed = zip->changedWhilePacked();
        changed.removeDuplicates();
        if (!changed.isEmpty()) {
            QStringList named;
            for (const QString& path : std::as_const(changed))
                named << u'"' + path + u'"';
            more << QStringLiteral("Während des Packens verändert, im Archiv womöglich uneinheitlich: ") +
                        named.join(QStringLiteral(", ")) + u'.';
        }
        const QList<ZipWriter::Unread> unread = zip->leftOutUnread();
        if (!unread.isEmpty()) {
            QStringList named;
            for (qsizetype i = 0; i < unread.size() && i < LeftOut_Type::kNamed; ++i)
                named << QStringLiteral("\"%1\" (%2)").arg(unread[i].path, unread[i].reason);
            if (unread.size() > LeftOut_Type::kNamed)
                named << QStringLiteral("%1 weitere").arg(unread.size() - LeftOut_Type::kNamed);
            more << QStringLiteral("Das Archiv ist unvollständig, nur online gespeichert und nicht "
                                   "heruntergeladen: ") +
                        named.join(QStringLiteral(", ")) + u'.';
        }
        if (!more.isEmpty())
            target.setMessageLines(QStringList(lines.mid(0, lines.size() - 1)) << more << QString());
    } catch (const SourceReadError& e) {
        target.setMessageLines(QStringList(lines.mid(0, lines.size() - 1))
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

// Why the scan left an entry out, as the message names it.
QString leftOutReason(LeftOut_Type::Reason why) {
    switch (why) {
    case LeftOut_Type::FolderLink:
        return QStringLiteral("Verknüpfung auf einen Ordner");
    case LeftOut_Type::NoTarget:
        return QStringLiteral("Verknüpfung ohne Ziel");
    case LeftOut_Type::Unreadable:
        return QStringLiteral("Ordner nicht lesbar");
    case LeftOut_Type::CutShort:
        return QStringLiteral("Ordner nicht vollständig lesbar");
    case LeftOut_Type::TooDeep:
        return QStringLiteral("Ordner zu tief verschachtelt");
    case LeftOut_Type::RecycleBin:
        return QStringLiteral("Papierkorb");
    case LeftOut_Type::VolumeInformation:
        return QStringLiteral("Systemordner");
    case LeftOut_Type::SystemFile:
        return QStringLiteral("Auslagerungs- oder Ruhezustandsdatei");
    case LeftOut_Type::OnlineOnly:
        return QStringLiteral("nur online gespeichert");
    case LeftOut_Type::NoFile:
        break;
    }
    return QStringLiteral("keine gewöhnliche Datei");
}

// The archive's lines of the message; what the scan left out on its own is named
// there, so that the report and the mail say what is missing.
QStringList messageLines(const QString& archive, const QString& source, const LeftOut_Type& leftOut,
                         const Renamed_Type& renamed) {
    QStringList lines{QStringLiteral("ZIP-Datei \"") + archive + QStringLiteral("\""),
                      QStringLiteral("Quelle: \"") + source + QStringLiteral("\"")};
    if (!leftOut.isEmpty()) {
        // The drive's own entries are no part of the customer's data: a line of their own.
        QStringList named;
        QStringList system;
        for (const LeftOut_Type::Item& item : leftOut.Named) {
            const QString why = leftOutReason(item.Why);
            const bool ofTheDrive = item.Why == LeftOut_Type::RecycleBin ||
                                    item.Why == LeftOut_Type::VolumeInformation ||
                                    item.Why == LeftOut_Type::SystemFile;
            (ofTheDrive ? system : named) << QStringLiteral("\"%1\" (%2)").arg(item.Path, why);
        }
        if (leftOut.More > 0)
            named << QStringLiteral("%1 weitere").arg(leftOut.More);
        if (!named.isEmpty())
            lines << QStringLiteral("Das Archiv ist unvollständig, nicht gepackt: ") +
                         named.join(QStringLiteral(", ")) + u'.';
        if (!system.isEmpty())
            lines << QStringLiteral("Nicht gepackt, da Teil des Laufwerks selbst: ") +
                         system.join(QStringLiteral(", ")) + u'.';
    }
    if (!renamed.isEmpty()) {
        QStringList named;
        for (const Renamed_Type::Item& item : renamed.Named)
            named << QStringLiteral("\"%1\" als \"%2\"").arg(item.Path, item.Name);
        if (renamed.More > 0)
            named << QStringLiteral("%1 weitere").arg(renamed.More);
        lines << QStringLiteral("Im Archiv umbenannt, da ein anderer Name gleich lautet: ") +
                     named.join(QStringLiteral(", ")) + u'.';
    }
    lines << QString();
    return lines;
}

// Files kept only online (OneDrive's and other cloud files not on this PC) are downloaded
// when packing reads them: on a slow line that can take hours, and it leaves them on the PC.
// The customer learns how many there are and how large, and packs them or leaves them out;
// left out, each is named as every file left out.
void askAboutOnlineOnly(ZipList_Type& list, const QString& source, LeftOut_Type& leftOut, UserHooks& hooks) {
    qsizetype count = 0;
    qint64 bytes = 0;
    for (const ZIPListEntry_Type& e : std::as_const(list)) {
        if (e.OnlineOnly) {
            ++count;
            bytes += e.OrigSize;
        }
    }
    if (count == 0)
        return;
    const QString size = megabytesText(bytes);
    const QString files = count == 1 ? QStringLiteral("ist 1 Datei (%1)").arg(size)
                                     : QStringLiteral("sind %1 Dateien (zusammen %2)").arg(count).arg(size);
    const MessageRequest question{
        QStringLiteral("Dateien nur online gespeichert"),
        QStringLiteral("Im Ordner \"%1\" %2 nur online gespeichert, zum Beispiel in OneDrive, und nicht "
                       "auf diesem PC.")
                .arg(source, files) +
            kBreak + kBreak +
            QStringLiteral(
                "Sollen sie jetzt heruntergeladen und mit gepackt werden? Je nach Internetverbindung "
                "kann das lange dauern.") +
            kBreak + kBreak +
            QStringLiteral("Bei \"Nein\" werden sie nicht gepackt und in der Nachricht genannt."),
        MsgIcon::Question, MsgButtons::YesNo};
    if (hooks.message(question) == MsgAnswer::Yes)
        return;
    list.removeIf([&](const ZIPListEntry_Type& e) {
        if (e.OnlineOnly)
            leftOut.add({sourceOf(e), LeftOut_Type::OnlineOnly});
        return e.OnlineOnly;
    });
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

    const StayAwake awake;
    hooks.status(QStringLiteral("Bereite Archiv-Erstellung vor ..."));
    const QString base = folderBaseName(DirName);
    const QString root = localPath(DirName);
    ZipList_Type list;
    LeftOut_Type leftOut;
    Renamed_Type renamed;
    AddFilesToList(list, root, SubfolderChoice, hooks, &leftOut, &renamed, isDriveRoot(DirName));
    askAboutOnlineOnly(list, DirName, leftOut, hooks);
    qint64 total = totalSize(list);
    if (total == 0)
        total = 1;

    const QString archive = archivePath(base + QStringLiteral("_AUTO-"));
    target.setFileToSend(archive);
    const QStringList lines = messageLines(archive, DirName, leftOut, renamed);
    target.setMessageLines(lines);
    const QList<Extra> none;
    packArchive(archive, lines, PackList(list, base, root, none), target, hooks, 1000,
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

    const StayAwake awake;
    hooks.status(QStringLiteral("Bereite Archiv-Erstellung vor ..."));
    const QString nativeRoot = localPath(root);
    ZipList_Type list;
    LeftOut_Type leftOut;
    Renamed_Type renamed;
    AddFilesToList(list, nativeRoot, SubfolderChoice, hooks, &leftOut, &renamed);
    askAboutOnlineOnly(list, root, leftOut, hooks);
    // Sizes are summed in 64 bits: report trees of 2 GiB and more keep a true bar.
    const qint64 total = totalSize(list);

    const QString archive = archivePath(QStringLiteral("ORVAN2000_REPORTS+PARA-"));
    target.setFileToSend(archive);
    const QStringList lines = messageLines(archive, root, leftOut, renamed);
    target.setMessageLines(lines);

    // The extra tables at the top level, each written after its status line.
    QList<Extra> extras{
        {localPath(paraList), QStringLiteral("Para.dbf"), QStringLiteral("Packe Paramterliste ...")}};
    if (!DBMasterPath.isEmpty() && fileExists(DBMasterPath))
        extras.append({localPath(DBMasterPath), QStringLiteral("DBMaster.dbf"),
                       QStringLiteral("Packe zentrale Paramterliste ...")});
    if (!DataPath.isEmpty()) {
        const Extra tables[] = {
            {DataPath + QStringLiteral("betrieb.dbf"), QStringLiteral("BETRIEB.DBF"),
             QStringLiteral("Packe Betrieb.DBF ...")},
            {DataPath + QStringLiteral("betrieb.dbt"), QStringLiteral("BETRIEB.DBT"),
             QStringLiteral("Packe Betrieb.DBT ...")},
            {DataPath + QStringLiteral("Dokument.dbf"), QStringLiteral("DOKUMENT.DBF"),
             QStringLiteral("Packe Dokument.DBF ...")},
        };
        for (Extra t : tables) {
            if (fileExists(t.source)) {
                t.source = localPath(t.source);
                extras.append(t);
            }
        }
    }
    packArchive(archive, lines, PackList(list, folderBaseName(root), nativeRoot, extras), target, hooks,
                total, [&](qint64 done) { target.setArchiveProgress(done, total); });
    target.showFileInfo();
    return true;
}

} // namespace qm
