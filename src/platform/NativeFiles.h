#pragma once
// Files and folders as the system holds them: folder listing, the kind and facts of an
// entry, and reading a regular file. Paths travel as "native bytes":
// - POSIX: the name's own bytes. A folder can hold names that are no UTF-8 (written in
//   code page 1252 or Latin-1 on an old Windows PC, a USB stick, a share mounted with a
//   code page); no text path reaches those files, their bytes do.
// - Windows: the UTF-16 name as WTF-8, UTF-8 that also carries unpaired surrogates, so
//   that every name a folder lists reaches its file again. Valid UTF-8 text is a path
//   as it stands; "/" and "\" both separate.
// A shortcut (.lnk) is a plain file here, read and sized as its own bytes; symbolic
// links are followed to a file, and links to folders (junctions too) are never
// followed. A file whose data lies only online (a cloud file of OneDrive's and the like
// not kept on this PC, a file moved to offline storage) is told as such, from what the
// folder's listing says: reading it would download it. POSIX has no such files.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qm::platform {

enum class NativeKind {
    File,         // a regular file, or a link to one
    Folder,       // a folder that is no link
    FolderLink,   // a link to a folder (a symbolic link, a junction)
    DanglingLink, // a link to nothing
    Other,        // a FIFO, a socket, a device, or a link to one
    Missing,      // nothing at the path
};

struct NativeEntry {
    std::string name; // the bytes the folder holds
    NativeKind kind = NativeKind::Other;
    std::uint64_t size = 0;  // of a File (the file a link leads to)
    bool onlineOnly = false; // a File whose data is not on this PC (never on POSIX)
};

// How a listing ended: every entry told (or `each` stopped it), the folder not readable at
// all (access denied), or broken off by an error of the system (a network drive gone).
enum class Listing { Whole, Unreadable, CutShort };

// Calls `each` for every entry of the folder `folder`, "." and ".." left out, in the
// folder's own order, until `each` returns false (or raises). Never opens a plain
// file; one system call per entry at most.
Listing ListNativeFolder(const std::string& folder, const std::function<bool(const NativeEntry&)>& each);

// `name` inside `folder`, joined with the system's separator.
std::string JoinNativePath(const std::string& folder, const std::string& name);

struct NativeFacts {
    NativeKind kind = NativeKind::Missing;
    std::uint64_t size = 0;    // of a File
    std::int64_t modified = 0; // last modification, ms since 1970 UTC; 0 when Missing
    bool onlineOnly = false;   // a File whose data is not on this PC (never on POSIX)
};

// What stands at `path` (links to files resolved, as in a listing).
NativeFacts DescribeNativePath(const std::string& path);

// Why a file could not be opened or read.
struct FileError {
    int number = 0;             // the system's number (errno; GetLastError on Windows)
    bool noRegularFile = false; // something else stands at the path: a folder, a FIFO, a device
    std::string words;          // the system's words, UTF-8
};

// An open file: a descriptor, on Windows a HANDLE.
using NativeFile = std::intptr_t;
inline constexpr NativeFile kNoNativeFile = -1;

// Opens the regular file at `path` for reading, sharing it with programs that read and
// write it meanwhile. Anything else in a file's place (a FIFO, a device, a folder) is
// refused before it is opened, and again once open, so that no open waits for a writer
// and no read goes on without end.
NativeFile OpenNativeFile(const std::string& path, FileError& error);
// Size and last modification of the open file.
bool NativeFileFacts(NativeFile file, NativeFacts& facts, FileError& error);
// Up to `count` bytes from `position` into `buffer`; `got` falls short only where the
// file ends.
bool ReadNativeFile(NativeFile file, std::uint64_t position, void* buffer, std::size_t count,
                    std::size_t& got, FileError& error);
bool CloseNativeFile(NativeFile file, FileError& error);

// The system's number for a file position before the start (EINVAL; on Windows
// ERROR_NEGATIVE_SEEK).
int NegativePositionErrorNumber();

// A name as UTF-8 text: UTF-8 where its bytes are UTF-8, every other byte read as code
// page 1252 (the likeliest origin). `exact` tells whether the bytes were UTF-8 already.
std::string ReadableName(std::string_view bytes, bool* exact = nullptr);

} // namespace qm::platform
