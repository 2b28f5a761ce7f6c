#include "../NativeFiles.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qm::platform {

namespace {

// The system's words for an error number; strerror itself may share one buffer among
// the threads that read files at once.
FileError systemError(int number) {
    return {number, false, std::generic_category().message(number)};
}

FileError noRegularFile(int number) {
    return {number, true,
            number == EISDIR ? std::generic_category().message(EISDIR) : "keine gewöhnliche Datei"};
}

std::int64_t modifiedMs(const struct stat& st) {
    return std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The entry's kind and facts: one lstat, and a stat for a link.
NativeFacts describe(const std::string& path, bool gone) {
    NativeFacts facts;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        facts.kind = gone ? NativeKind::DanglingLink : NativeKind::Missing;
        return facts;
    }
    const bool link = S_ISLNK(st.st_mode);
    if (link && ::stat(path.c_str(), &st) != 0) {
        facts.kind = NativeKind::DanglingLink;
        return facts;
    }
    facts.modified = modifiedMs(st);
    if (S_ISDIR(st.st_mode)) {
        facts.kind = link ? NativeKind::FolderLink : NativeKind::Folder;
    } else if (S_ISREG(st.st_mode)) {
        facts.kind = NativeKind::File;
        facts.size = static_cast<std::uint64_t>(st.st_size);
    } else {
        facts.kind = NativeKind::Other;
    }
    return facts;
}

} // namespace

Listing ListNativeFolder(const std::string& folder, const std::function<bool(const NativeEntry&)>& each) {
    // Closed however `each` leaves, a raised error included.
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), &::closedir);
    if (!d)
        return Listing::Unreadable;
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    NativeEntry entry;
    for (;;) {
        // readdir tells its end and its errors apart only by errno.
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e)
            return errno == 0 ? Listing::Whole : Listing::CutShort;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        entry.name = e->d_name;
        // An entry gone meanwhile has nothing to read either.
        const NativeFacts facts = describe(prefix + entry.name, true);
        entry.kind = facts.kind;
        entry.size = facts.size;
        if (!each(entry))
            return Listing::Whole;
    }
}

std::string JoinNativePath(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + '/' + name;
}

NativeFacts DescribeNativePath(const std::string& path) {
    return describe(path, false);
}

NativeFile OpenNativeFile(const std::string& path, FileError& error) {
    // Looked at first, so that no device is ever opened; then opened without waiting, as
    // a FIFO opened for reading would wait for a writer should one take the file's place.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = systemError(errno);
        return kNoNativeFile;
    }
    if (!S_ISREG(st.st_mode)) {
        error = noRegularFile(S_ISDIR(st.st_mode) ? EISDIR : 0);
        return kNoNativeFile;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = systemError(errno);
        return kNoNativeFile;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = noRegularFile(S_ISDIR(st.st_mode) ? EISDIR : 0);
        ::close(fd);
        return kNoNativeFile;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = systemError(errno);
        ::close(fd);
        return kNoNativeFile;
    }
    return fd;
}

bool NativeFileFacts(NativeFile file, NativeFacts& facts, FileError& error) {
    struct stat st {};
    if (::fstat(int(file), &st) != 0) {
        error = systemError(errno);
        return false;
    }
    facts.kind = NativeKind::File;
    facts.size = static_cast<std::uint64_t>(st.st_size);
    facts.modified = modifiedMs(st);
    return true;
}

bool ReadNativeFile(NativeFile file, std::uint64_t position, void* buffer, std::size_t count,
                    std::size_t& got, FileError& error) {
    got = 0;
    while (got < count) {
        const ssize_t n = ::pread(int(file), static_cast<char*>(buffer) + got, count - got,
                                  static_cast<off_t>(position + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = systemError(errno);
            return false;
        }
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    return true;
}

bool CloseNativeFile(NativeFile file, FileError& error) {
    if (::close(int(file)) != 0) {
        error = systemError(errno);
        return false;
    }
    return true;
}

int NegativePositionErrorNumber() {
    return EINVAL;
}

} // namespace qm::platform
