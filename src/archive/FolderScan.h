#pragma once
// Collects the files of a folder tree for an archive: one entry per file, plus one
// per folder that holds no files, leaving out installer files and thumbnail caches.
#include "common/Error.h"
#include "common/UserHooks.h"
#include "platform/NativeFiles.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <string>

namespace qm {

struct ZIPListEntry_Type {
    QString FileName;        // the file's name; for a folder entry the folder's own name
    QString OrigPath;        // the folder holding the file; for a folder entry the folder itself
    QString RelPath;         // the name inside the archive; the archive builders make it when
                             // they pack the entry and leave the list's field empty (memory)
    qint64 OrigSize = 0;     // bytes; 0 for a folder entry
    qint64 PackedSize = 0;   // never filled
    bool Dir = false;        // a folder entry (a folder without files)
    bool OnlineOnly = false; // a file whose data is only online (a cloud file not on this PC):
                             // packing it downloads it
    QByteArray NativePath;   // a file's path as the system's bytes where a name in it is
                             // no text (POSIX: no UTF-8); empty when the path opens it.
                             // Always set where a name was told apart (Renamed_Type).
};

using ZipList_Type = QList<ZIPListEntry_Type>;

// What the scan leaves out on its own, beside the excluded names: entries that are no
// file to read (a FIFO, a socket, a device, a link to one), links (to a folder, which
// is never followed, or to nothing), and folders it could not list (access denied) or
// list to their end (a network drive gone meanwhile) or nested too deep; at a drive's root the system's own
// entries (the recycle bin with the deleted files of that drive, System Volume Information,
// page, swap and hibernation files). The archive builders add the files kept only online that
// the customer chose to leave out. The first kNamed are named, the others counted.
struct LeftOut_Type {
    enum Reason {
        NoFile,
        FolderLink,
        NoTarget,
        Unreadable,
        CutShort,
        TooDeep,
        RecycleBin,
        VolumeInformation,
        SystemFile,
        OnlineOnly // left out by the customer's answer
    };
    struct Item {
        QString Path; // as the status lines show it
        Reason Why = NoFile;
    };
    static constexpr qsizetype kNamed = 10;
    QList<Item> Named;
    qsizetype More = 0;
    bool isEmpty() const { return Named.isEmpty(); }
    void add(Item item) {
        if (Named.size() < kNamed)
            Named.append(std::move(item));
        else
            ++More;
    }
};

// Entries packed under another name than their own: names of one folder that read
// alike once decoded (POSIX: a name in UTF-8 and one in Latin-1 bytes), which would
// otherwise be one name twice in the archive. The first kNamed are named, the others
// counted.
struct Renamed_Type {
    struct Item {
        QString Path; // the entry as read, as the status lines show it
        QString Name; // its name in the archive
    };
    static constexpr qsizetype kNamed = 10;
    QList<Item> Named;
    qsizetype More = 0;
    bool isEmpty() const { return Named.isEmpty(); }
    void add(Item item) {
        if (Named.size() < kNamed)
            Named.append(std::move(item));
        else
            ++More;
    }
};

// Lets window messages run; raises qm::Cancelled once the customer has ended the
// program meanwhile.
inline void pumpOrStop(UserHooks& hooks) {
    hooks.pump();
    if (hooks.stopRequested())
        throw Cancelled();
}

// Appends the entries of `DirName` and, by `SubfolderChoice` (0 ask at the first
// subfolder, 1 include, -1 leave out), of its subfolders, depth first and in the file
// system's order; raises qm::Cancelled when the customer ends the program. Paths are built from `DirName`
// exactly as given, joined with the native separator, so every OrigPath begins with `DirName`. Links to
// folders (symbolic links, junctions) are neither followed nor listed; links to files are listed as the files
// they point to. A name that is no text (POSIX: no UTF-8) is shown with its other bytes read as code page
// 1252, and NativePath reaches the file. What is left out on its own goes to `leftOut`, links to folders only
// while subfolders are not left out by the customer's answer; names that read alike are told apart by a
// number in FileName (and in the OrigPath of what a renamed folder holds) and listed in `renamed`. The
// folders are read on a thread of its own; the hooks are called on the caller's thread only, which lets
// window messages run every few milliseconds meanwhile.
// `driveRoot`: DirName is a drive's root (isDriveRoot of the path as chosen), whose system
// entries are left out. Files kept only online are listed with OnlineOnly set, nothing of
// them read; whether to pack them is the caller's question.
void AddFilesToList(ZipList_Type& ZipList, const QString& DirName, int& SubfolderChoice, UserHooks& hooks,
                    LeftOut_Type* leftOut = nullptr, Renamed_Type* renamed = nullptr, bool driveRoot = false);

// How the scan lists one folder: platform::ListNativeFolder. Tests put their own in its place
// to give entries what the file system of the test machine cannot hold (files kept only
// online); an empty function restores the system's.
using FolderListing = std::function<platform::Listing(
    const std::string& folder, const std::function<bool(const platform::NativeEntry&)>& each)>;
void setFolderListing(FolderListing listing);

// "E:\" (a USB stick), "C:\" or "C:": a drive's root, where the system keeps entries of its own.
bool isDriveRoot(const QString& dir);

} // namespace qm

// An entry's members move with their bytes, so the list grows in place: tens of thousands
// of entries would otherwise need the old and the new array at once.
Q_DECLARE_TYPEINFO(qm::ZIPListEntry_Type, Q_RELOCATABLE_TYPE);
