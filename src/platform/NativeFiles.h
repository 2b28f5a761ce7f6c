#pragma once
// Files reached by the bytes of their names. On POSIX systems a name is bytes, and a
// folder can hold names that are no UTF-8 (written in code page 1252 or Latin-1 on an
// old Windows PC, a USB stick, a share mounted with a code page): no text path reaches
// those files. On Windows names are UTF-16 text, so nothing here is needed there, and
// only the POSIX sources define these functions.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qm::platform {

enum class NativeKind {
    File,         // a regular file, or a link to one
    Folder,       // a folder that is no link
    FolderLink,   // a link to a folder
    DanglingLink, // a link to nothing
    Other,        // a FIFO, a socket, a device, or a link to one
};

struct NativeEntry {
    std::string name; // the bytes the folder holds
    NativeKind kind = NativeKind::Other;
    std::uint64_t size = 0; // of a File (the file a link leads to)
};

// Calls `each` for every entry of the folder `folder` (its path's bytes), "." and ".."
// left out, in the folder's own order, until `each` returns false (or raises). Never
// opens an entry. False when the folder cannot be read.
bool ListNativeFolder(const std::string& folder, const std::function<bool(const NativeEntry&)>& each);

// Opens the regular file at `path` (bytes) for reading; the descriptor, or -1 with the
// system's words in `error`. Anything else put in a file's place (a FIFO, a device) is
// refused without waiting for a writer or reading without end.
int OpenNativeFile(const std::string& path, std::string& error);
// Closes a descriptor of OpenNativeFile that was not handed on.
void CloseNativeFile(int fd);

// A name as UTF-8 text: UTF-8 where its bytes are UTF-8, every other byte read as code
// page 1252 (the likeliest origin). `exact` tells whether the bytes were UTF-8 already.
std::string ReadableName(std::string_view bytes, bool* exact = nullptr);

} // namespace qm::platform
