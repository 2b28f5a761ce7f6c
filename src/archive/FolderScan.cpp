#include "FolderScan.h"

#include "common/FileFacts.h"
#include "common/Text.h"
#include "common/ThreadGroup.h"
#include "platform/NativeFiles.h"
#include "platform/Threads.h"

#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <vector>

namespace qm {

namespace {

bool isExcluded(const QString& fileName) {
    static const QStringList excluded = {QStringLiteral("KAVLIN-VISTA-ADS.EXE"),
                                         QStringLiteral("KAVLIN-XP-ADS.EXE"),
                                         QStringLiteral("KAVLIN-W8-ADS.EXE"),
                                         QStringLiteral("KAVLIN-W8.EXE"),
                                         QStringLiteral("KAVLIN-VISTA.EXE"),
                                         QStringLiteral("KAVLIN-XP.EXE"),
                                         QStringLiteral("THUMBS.DB")};
    return excluded.contains(QLocale().toUpper(fileName));
}

// Why an entry at a drive's root is the system's and not the customer's; NoFile for none.
LeftOut_Type::Reason systemEntryOfDrive(const QString& name) {
    const QString upper = name.toUpper();
    if (upper == QLatin1String("$RECYCLE.BIN") || upper == QLatin1String("RECYCLER") ||
        upper == QLatin1String("RECYCLED"))
        return LeftOut_Type::RecycleBin;
    if (upper == QLatin1String("SYSTEM VOLUME INFORMATION"))
        return LeftOut_Type::VolumeInformation;
    if (upper == QLatin1String("PAGEFILE.SYS") || upper == QLatin1String("HIBERFIL.SYS") ||
        upper == QLatin1String("SWAPFILE.SYS"))
        return LeftOut_Type::SystemFile;
    return LeftOut_Type::NoFile;
}

bool subfoldersWanted(const QString& DirName, UserHooks& hooks) {
    MessageRequest q;
    q.caption = QStringLiteral("Unterordner gefunden ...");
    q.text = QStringLiteral("Der zu übertragende Ordner") + kBreak + QStringLiteral("\"") + DirName +
             QStringLiteral("\"") + kBreak + QStringLiteral("enthält einen oder mehrere Unterordner.") +
             kBreak + kBreak + QStringLiteral("Sollen alle vorhandenen Unterordner mit übertragen werden?");
    q.icon = MsgIcon::Question;
    q.buttons = MsgButtons::YesNo;
    return hooks.message(q) == MsgAnswer::Yes;
}

// The scan runs on a thread of its own: on a busy machine or a slow (network) drive one
// folder read can take a long moment, and the window must keep answering meanwhile. The
// hooks belong to the caller's thread, so the status lines and the one question travel
// through this box; the caller shows them and lets window messages run.
class ScanBox {
public:
    // ---- the scan's side
    void status(const QString& text) {
        {
            std::lock_guard lock(m_mutex);
            m_statuses.append(text);
        }
        wakeCaller();
    }
    // Waits for the caller to ask the customer; raises qm::Cancelled on a stop meanwhile.
    bool askForSubfolders(const QString& dirName) {
        std::unique_lock lock(m_mutex);
        m_question = dirName;
        m_answer = 0;
        wakeCaller();
        m_toScan.wait(lock, [&] { return m_answer != 0 || m_stop; });
        if (m_stop)
            throw Cancelled();
        return m_answer == 1;
    }
    void stopIfAsked() const {
        if (m_stop)
            throw Cancelled();
    }
    void ended(std::exception_ptr error) {
        {
            std::lock_guard lock(m_mutex);
            m_error = error;
            m_ended = true;
        }
        wakeCaller();
    }

    // ---- the caller's side: serves the scan until it ends; what it raised is raised here.
    // It never waits for `m_mutex` while the scan may hold it: a thread kept off the
    // processor on a busy machine would hold up the window.
    void serve(UserHooks& hooks) {
        constexpr auto kPumpEvery = std::chrono::milliseconds(2);
        for (;;) {
            {
                std::unique_lock wake(m_wakeMutex);
                m_toCaller.wait_for(wake, kPumpEvery, [&] { return m_news.load(); });
            }
            QStringList statuses;
            QString question;
            bool ended = false;
            std::unique_lock lock(m_mutex, std::try_to_lock);
            if (lock.owns_lock()) {
                m_news = false;
                statuses.swap(m_statuses);
                question = m_question;
                ended = m_ended;
                lock.unlock();
            }
            for (const QString& s : statuses)
                hooks.passingStatus(s);
            if (!question.isEmpty()) {
                const bool yes = subfoldersWanted(question, hooks);
                lock.lock(); // the scan waits for the answer and holds nothing
                m_question.clear();
                m_answer = yes ? 1 : -1;
                lock.unlock();
                m_toScan.notify_one();
            }
            pumpOrStop(hooks);
            if (ended)
                break;
        }
        if (m_error)
            std::rethrow_exception(m_error);
    }
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_toScan.notify_one();
    }

private:
    void wakeCaller() {
        m_news = true;
        { std::lock_guard wake(m_wakeMutex); }
        m_toCaller.notify_one();
    }

    platform::Mutex m_mutex; // the fields below
    QStringList m_statuses;
    QString m_question; // the folder to ask about; empty when no question waits
    int m_answer = 0;   // 1 yes, -1 no
    bool m_ended = false;
    std::exception_ptr m_error;
    std::atomic<bool> m_stop{false};
    platform::CondVar m_toScan;

    platform::Mutex m_wakeMutex; // held by the scan for no work, only to wake the caller
    platform::CondVar m_toCaller;
    std::atomic<bool> m_news{false};
};

// One entry of a folder as the scan needs it.
struct Listed {
    enum Kind { File, Folder, FolderLink, DanglingLink, Other };
    QString name;      // as shown
    QByteArray native; // the path's bytes where the name or a folder above it is no text
    Kind kind = Other;
    qint64 size = 0;
    bool text = true; // the name's bytes were text already
    bool onlineOnly = false;
};

FolderListing& folderListing() {
    static FolderListing listing;
    return listing;
}

// Calls `each` for every entry of `dir` in the file system's order; `nativeDir` is the
// folder's own bytes where its path is no text, else empty. Nothing for a folder that
// cannot be read. Those names that are no text are reached by their bytes.
template <typename Each>
platform::Listing listFolder(const QString& dir, const QByteArray& nativeDir, Each each) {
    const std::string dirBytes = (nativeDir.isEmpty() ? nativeBytes(dir) : nativeDir).toStdString();
    Listed entry;
    const auto visit = [&](const platform::NativeEntry& e) {
        bool text = true;
        entry.name = QString::fromStdString(platform::ReadableName(e.name, &text));
        entry.text = text;
        entry.native = text && nativeDir.isEmpty()
                           ? QByteArray()
                           : QByteArray::fromStdString(platform::JoinNativePath(dirBytes, e.name));
        entry.size = qint64(e.size);
        entry.onlineOnly = e.onlineOnly;
        switch (e.kind) {
        case platform::NativeKind::File:
            entry.kind = Listed::File;
            break;
        case platform::NativeKind::Folder:
            entry.kind = Listed::Folder;
            break;
        case platform::NativeKind::FolderLink:
            entry.kind = Listed::FolderLink;
            break;
        case platform::NativeKind::DanglingLink:
        case platform::NativeKind::Missing: // gone meanwhile: nothing to read either
            entry.kind = Listed::DanglingLink;
            break;
        default:
            entry.kind = Listed::Other;
            break;
        }
        each(entry);
        return true;
    };
    return folderListing() ? folderListing()(dirBytes, visit) : platform::ListNativeFolder(dirBytes, visit);
}

// What the scan tells of its own doing.
struct ScanNotes {
    LeftOut_Type* leftOut = nullptr;
    Renamed_Type* renamed = nullptr;
};

template <typename List, typename Item> void note(List* list, Item item) {
    if (list)
        list->add(std::move(item));
}

// `name` with " (n)" before its extension; a folder's, or a name whose only dot is its
// first character, at its end.
QString numberedName(const QString& name, int n, bool folder) {
    qsizetype dot = folder ? -1 : name.lastIndexOf(u'.');
    if (dot <= 0)
        dot = name.size();
    return name.left(dot) + QStringLiteral(" (%1)").arg(n) + name.mid(dot);
}

// Names that read alike once decoded (a "Müller.txt" in UTF-8 beside one in Latin-1
// bytes) would be one entry name twice, of which unzip keeps one. The name that was text
// already stays, otherwise the first one listed; each other one is numbered as Windows
// numbers copies, with a number that no name of the folder has. Only entries that go into
// the archive count.
void renameAlikeNames(std::vector<Listed>& entries, bool foldersPacked, const QString& DirName,
                      Renamed_Type* renamed) {
    if (std::all_of(entries.cbegin(), entries.cend(), [](const Listed& e) { return e.text; }))
        return; // names of text bytes are alike only when they are the same name
    const auto packed = [&](const Listed& e) {
        return (e.kind == Listed::File && !isExcluded(e.name)) || (e.kind == Listed::Folder && foldersPacked);
    };
    QSet<QString> names; // every name of the folder, given or made
    QSet<QString> taken; // the names entries of the archive keep
    for (const Listed& e : entries) {
        names.insert(e.name);
        if (e.text && packed(e))
            taken.insert(e.name);
    }
    for (Listed& e : entries) {
        if (e.text || !packed(e))
            continue;
        if (!taken.contains(e.name)) {
            taken.insert(e.name);
            continue;
        }
        QString other;
        for (int n = 2; other.isEmpty() || names.contains(other); ++n)
            other = numberedName(e.name, n, e.kind == Listed::Folder);
        note(renamed, Renamed_Type::Item{joinPath(DirName, e.name), other});
        e.name = other;
        names.insert(other);
        taken.insert(other);
    }
}

// Folders nested deeper than this are named instead of read: each level takes a frame of the
// scan thread's stack (about 1.2 KB; Windows gives a thread 2 MiB), and no real tree goes so deep.
constexpr int kMaxDepth = 1000;

void scanFolder(ZipList_Type& ZipList, const QString& DirName, const QByteArray& nativeDir,
                int& SubfolderChoice, ScanBox& box, const ScanNotes& notes, bool driveRoot = false,
                int depth = 0) {
    box.status(QStringLiteral("Analysiere Verzeichnis: ") + DirName);
    // The whole folder first, so that names alike can be told apart before any is packed.
    std::vector<Listed> entries;
    const platform::Listing listing = listFolder(DirName, nativeDir, [&](const Listed& e) {
        box.stopIfAsked();
        entries.push_back(e);
    });
    // A folder not read, or not to its end, is named: it is no empty folder, and the archive
    // is not complete without it.
    if (listing == platform::Listing::Unreadable) {
        note(notes.leftOut, LeftOut_Type::Item{DirName, LeftOut_Type::Unreadable});
        return;
    }
    if (listing == platform::Listing::CutShort)
        note(notes.leftOut, LeftOut_Type::Item{DirName, LeftOut_Type::CutShort});
    if (SubfolderChoice == 0 && std::any_of(entries.cbegin(), entries.cend(),
                                            [](const Listed& e) { return e.kind == Listed::Folder; }))
        SubfolderChoice = box.askForSubfolders(DirName) ? 1 : -1;
    renameAlikeNames(entries, SubfolderChoice == 1, DirName, notes.renamed);
    int files = 0;
    for (const Listed& e : entries) {
        box.stopIfAsked();
        const QString path = joinPath(DirName, e.name);
        if (driveRoot) {
            if (const auto why = systemEntryOfDrive(e.name); why != LeftOut_Type::NoFile) {
                if (e.kind != Listed::Folder || SubfolderChoice == 1)
                    note(notes.leftOut, LeftOut_Type::Item{path, why});
                continue;
            }
        }
        switch (e.kind) {
        case Listed::Folder:
            if (SubfolderChoice == 1) {
                if (depth + 1 > kMaxDepth)
                    note(notes.leftOut, LeftOut_Type::Item{path, LeftOut_Type::TooDeep});
                else
                    scanFolder(ZipList, path, e.native, SubfolderChoice, box, notes, false, depth + 1);
            }
            break;
        case Listed::FolderLink:
            // Following a link to a folder could lead back into the tree and never end.
            if (SubfolderChoice != -1)
                note(notes.leftOut, LeftOut_Type::Item{path, LeftOut_Type::FolderLink});
            break;
        default:
            if (isExcluded(e.name))
                break;
            if (e.kind == Listed::File) {
                // Only regular files (links resolved): reading a pipe or a device could
                // block the program for good.
                ZIPListEntry_Type entry;
                entry.FileName = e.name;
                entry.OrigPath = DirName;
                entry.OrigSize = e.size;
                entry.NativePath = e.native;
                entry.OnlineOnly = e.onlineOnly;
                ZipList.append(entry);
                ++files;
            } else {
                note(notes.leftOut,
                     LeftOut_Type::Item{path, e.kind == Listed::DanglingLink ? LeftOut_Type::NoTarget
                                                                             : LeftOut_Type::NoFile});
            }
            break;
        }
    }
    if (files == 0 && SubfolderChoice == 1) {
        ZIPListEntry_Type entry;
        entry.FileName = fileNameOf(DirName);
        entry.OrigPath = DirName;
        entry.Dir = true;
        ZipList.append(entry);
    }
}

} // namespace

void setFolderListing(FolderListing listing) {
    folderListing() = std::move(listing);
}

bool isDriveRoot(const QString& dir) {
    static const QRegularExpression root(QStringLiteral("^[A-Za-z]:[\\\\/]?$"));
    return root.match(dir).hasMatch();
}

void AddFilesToList(ZipList_Type& ZipList, const QString& DirName, int& SubfolderChoice, UserHooks& hooks,
                    LeftOut_Type* leftOut, Renamed_Type* renamed, bool driveRoot) {
    // The scan's own, shared with its thread: a thread let go in a listing that never returns
    // (a network drive gone away) writes only there.
    struct Scan {
        ScanBox box;
        ZipList_Type list;
        LeftOut_Type leftOut;
        Renamed_Type renamed;
        int choice = 0;
    };
    const auto scan = std::make_shared<Scan>();
    scan->choice = SubfolderChoice;
    if (leftOut)
        scan->leftOut = *leftOut;
    if (renamed)
        scan->renamed = *renamed;
    ThreadGroup thread;
    try {
        thread.start(
            [scan, DirName, driveRoot,
             notes = ScanNotes{leftOut ? &scan->leftOut : nullptr, renamed ? &scan->renamed : nullptr}] {
                try {
                    scanFolder(scan->list, DirName, QByteArray(), scan->choice, scan->box, notes, driveRoot);
                    scan->box.ended(nullptr);
                } catch (...) {
                    scan->box.ended(std::current_exception());
                }
            });
    } catch (...) {
        throw Error(QStringLiteral("Der Ordner \"%1\" konnte nicht gelesen werden: %2")
                        .arg(DirName, outOfResourcesText()));
    }
    try {
        scan->box.serve(hooks);
    } catch (...) {
        scan->box.stop();
        if (thread.endWithin(ThreadGroup::kPatience))
            SubfolderChoice = scan->choice;
        throw;
    }
    thread.join();
    SubfolderChoice = scan->choice;
    if (ZipList.isEmpty())
        ZipList = std::move(scan->list);
    else
        ZipList.append(scan->list);
    if (leftOut)
        *leftOut = std::move(scan->leftOut);
    if (renamed)
        *renamed = std::move(scan->renamed);
}

} // namespace qm
