#include "../NativeFiles.h"

#include "ListedAttributes.h"
#include "WinApi.h"
#include "WinText.h"

#include <algorithm>
#include <memory>

namespace qm::platform {

namespace {

FileError systemError(DWORD number) {
    return {int(number), false, SystemWords(number)};
}

FileError noRegularFile() {
    return {ERROR_FILE_NOT_FOUND, true, "keine gewöhnliche Datei"};
}

// FILETIME counts 100 ns from 1601; the facts count ms from 1970.
std::int64_t unixMs(const FILETIME& t) {
    const std::int64_t ticks = std::int64_t((std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    return (ticks - 116444736000000000LL) / 10000;
}

std::uint64_t sizeOf(DWORD high, DWORD low) {
    return (std::uint64_t(high) << 32) | low;
}

// A reparse point that names another place: a symbolic link, a junction. Others (cloud
// placeholders, deduplicated or compressed files) are the files and folders they seem.
// One whose tag is not told (0, which no reparse point has; Wine reports the host's
// symbolic links so) may lead anywhere and counts as a link too.
bool isLink(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == 0 || IsReparseTagNameSurrogate(tag));
}

// Not all in MinGW's headers.
constexpr DWORD kRecallOnOpen = 0x00040000;
constexpr DWORD kRecallOnDataAccess = 0x00400000;

// A file whose data is elsewhere: a cloud placeholder not (wholly) downloaded, which the
// cloud files' filter marks to be recalled on open or on reading, or a file moved to offline
// storage. A cloud placeholder without these (its reparse tag IO_REPARSE_TAG_CLOUD_* alone)
// has been downloaded whole and reads from the disk as any file. Folders do not count:
// listing one fetches names, not data.
bool onlineOnly(DWORD attributes) {
    return !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           (attributes & (FILE_ATTRIBUTE_OFFLINE | kRecallOnOpen | kRecallOnDataAccess));
}

struct Handle {
    HANDLE h;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Where a link leads: opened through it without access rights, which tells the kind of
// what is there and nothing more (a folder needs the backup flag to be opened at all).
NativeFacts followLink(const std::wstring& path) {
    NativeFacts facts;
    const Handle target(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILE_BASIC_INFO info{};
    if (target.h == INVALID_HANDLE_VALUE ||
        !GetFileInformationByHandleEx(target.h, FileBasicInfo, &info, sizeof info)) {
        facts.kind = NativeKind::DanglingLink;
        return facts;
    }
    facts.modified = unixMs(FILETIME{DWORD(info.LastWriteTime.LowPart), DWORD(info.LastWriteTime.HighPart)});
    LARGE_INTEGER size{};
    if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        facts.kind = NativeKind::FolderLink;
    } else if (GetFileType(target.h) == FILE_TYPE_DISK && GetFileSizeEx(target.h, &size)) {
        facts.kind = NativeKind::File;
        facts.size = std::uint64_t(size.QuadPart);
        facts.onlineOnly = onlineOnly(info.FileAttributes);
    } else {
        facts.kind = NativeKind::Other;
    }
    return facts;
}

// The facts of an entry that is no link, from its attributes as a folder listing gives them.
NativeFacts fromAttributes(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, const FILETIME& written) {
    NativeFacts facts;
    facts.modified = unixMs(written);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        facts.kind = NativeKind::Folder;
    } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
        facts.kind = NativeKind::Other;
    } else {
        facts.kind = NativeKind::File;
        facts.size = sizeOf(sizeHigh, sizeLow);
        facts.onlineOnly = onlineOnly(attributes);
    }
    return facts;
}

// The reparse tag, which GetFileAttributesEx does not give: the folder's listing does.
DWORD reparseTag(const std::wstring& path) {
    WIN32_FIND_DATAW data{};
    const HANDLE find =
        FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return 0;
    FindClose(find);
    return data.dwReserved0;
}

} // namespace

ListedAttributes ReadListedAttributes(unsigned long attributes, unsigned long reparseTag) {
    ListedAttributes listed;
    listed.link = isLink(attributes, reparseTag);
    listed.onlineOnly = !listed.link && onlineOnly(attributes);
    return listed;
}

Listing ListNativeFolder(const std::string& folder, const std::function<bool(const NativeEntry&)>& each) {
    std::wstring base = LongPath(FromWtf8(folder));
    if (!base.empty() && base.back() != L'\\')
        base += L'\\';
    WIN32_FIND_DATAW data{};
    // The basic level leaves out the 8.3 names; large fetches take many entries per call.
    const HANDLE find = FindFirstFileExW((base + L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                         nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) // an empty folder (a drive's root) has no entries
        return GetLastError() == ERROR_FILE_NOT_FOUND ? Listing::Whole : Listing::Unreadable;
    const std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> closer(find, &FindClose);
    NativeEntry entry;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        entry.name = ToWtf8(name);
        const NativeFacts facts = ReadListedAttributes(data.dwFileAttributes, data.dwReserved0).link
                                      ? followLink(base + name)
                                      : fromAttributes(data.dwFileAttributes, data.nFileSizeHigh,
                                                       data.nFileSizeLow, data.ftLastWriteTime);
        entry.kind = facts.kind;
        entry.size = facts.size;
        entry.onlineOnly = facts.onlineOnly;
        if (!each(entry))
            return Listing::Whole;
    } while (FindNextFileW(find, &data));
    // Anything but the end of the entries (a network drive gone meanwhile) cut the listing.
    return GetLastError() == ERROR_NO_MORE_FILES ? Listing::Whole : Listing::CutShort;
}

std::string JoinNativePath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '\\' || folder.back() == '/')
        return folder + name;
    return folder + '\\' + name;
}

NativeFacts DescribeNativePath(const std::string& path) {
    const std::wstring wide = LongPath(FromWtf8(path));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
        return {};
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        isLink(data.dwFileAttributes, reparseTag(wide)))
        return followLink(wide);
    return fromAttributes(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
}

NativeFile OpenNativeFile(const std::string& path, FileError& error) {
    const std::wstring wide = LongPath(FromWtf8(path));
    // Looked at first, so that no device is ever opened.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = systemError(GetLastError());
        return kNoNativeFile;
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
        error = noRegularFile();
        return kNoNativeFile;
    }
    // Shared for reading, writing and deleting: the product may hold its files open, and its
    // safe saves (a new file renamed over the old one) and clean-ups must not fail on a sharing
    // violation while we read.
    const HANDLE h =
        CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = systemError(GetLastError());
        return kNoNativeFile;
    }
    // A pipe or a character device behind the name could block or never end.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        error = noRegularFile();
        return kNoNativeFile;
    }
    return reinterpret_cast<NativeFile>(h);
}

// Size and time only: GetFileInformationByHandle also asks for the volume's serial number,
// which costs a call into another process per file under Wine.
bool NativeFileFacts(NativeFile file, NativeFacts& facts, FileError& error) {
    const HANDLE h = reinterpret_cast<HANDLE>(file);
    LARGE_INTEGER size{};
    FILETIME written{};
    if (!GetFileSizeEx(h, &size) || !GetFileTime(h, nullptr, nullptr, &written)) {
        error = systemError(GetLastError());
        return false;
    }
    facts.kind = NativeKind::File;
    facts.size = std::uint64_t(size.QuadPart);
    facts.modified = unixMs(written);
    return true;
}

// Placed with the file pointer rather than an OVERLAPPED position: a read with an
// OVERLAPPED is offered to an I/O completion port, which under Wine is a call to its server
// for every read. Each handle here has one reader.
bool ReadNativeFile(NativeFile file, std::uint64_t position, void* buffer, std::size_t count,
                    std::size_t& got, FileError& error) {
    const HANDLE h = reinterpret_cast<HANDLE>(file);
    got = 0;
    LARGE_INTEGER at{};
    at.QuadPart = LONGLONG(position);
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
        error = systemError(GetLastError());
        return false;
    }
    while (got < count) {
        // ReadFile counts in 32 bits.
        const DWORD want = DWORD(std::min<std::size_t>(count - got, std::size_t(1) << 30));
        DWORD n = 0;
        if (!ReadFile(h, static_cast<char*>(buffer) + got, want, &n, nullptr)) {
            error = systemError(GetLastError());
            return false;
        }
        if (n == 0)
            break;
        got += n;
    }
    return true;
}

bool CloseNativeFile(NativeFile file, FileError& error) {
    if (!CloseHandle(reinterpret_cast<HANDLE>(file))) {
        error = systemError(GetLastError());
        return false;
    }
    return true;
}

int NegativePositionErrorNumber() {
    return ERROR_NEGATIVE_SEEK;
}

} // namespace qm::platform
