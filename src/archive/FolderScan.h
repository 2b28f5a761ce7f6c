#pragma once
// Collects the files of a folder tree for an archive: one entry per file, plus one
// per folder that holds no files, leaving out installer files and thumbnail caches.
#include "common/Error.h"
#include "common/UserHooks.h"

#include <QList>
#include <QString>
#include <QtGlobal>

namespace qm {

struct ZIPListEntry_Type {
    QString FileName;      // the file's name; for a folder entry the folder's own name
    QString OrigPath;      // the folder holding the file; for a folder entry the folder itself
    QString RelPath;       // the name inside the archive; the archive builders make it when
                           // they pack the entry and leave the list's field empty (memory)
    qint64 OrigSize = 0;   // bytes; 0 for a folder entry
    qint64 PackedSize = 0; // never filled
    bool Dir = false;      // a folder entry (a folder without files)
};

using ZipList_Type = QList<ZIPListEntry_Type>;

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
// they point to. The folders are read on a thread of its own; the hooks are called on the caller's
// thread only, which lets window messages run every few milliseconds meanwhile.
void AddFilesToList(ZipList_Type& ZipList, const QString& DirName, int& SubfolderChoice, UserHooks& hooks);

} // namespace qm

// An entry's members move with their bytes, so the list grows in place: tens of thousands
// of entries would otherwise need the old and the new array at once.
Q_DECLARE_TYPEINFO(qm::ZIPListEntry_Type, Q_RELOCATABLE_TYPE);
