#include "../NativeFiles.h"

#include "Cp1252.h"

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
std::string systemWords(int error) {
    return std::generic_category().message(error);
}

// The entry's kind and, for a file, its size: one lstat, and a stat for a link.
void describe(const std::string& path, NativeEntry& entry) {
    entry.size = 0;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        entry.kind = NativeKind::DanglingLink; // gone meanwhile: nothing to read either
        return;
    }
    const bool link = S_ISLNK(st.st_mode);
    if (link && ::stat(path.c_str(), &st) != 0) {
        entry.kind = NativeKind::DanglingLink;
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        entry.kind = link ? NativeKind::FolderLink : NativeKind::Folder;
    } else if (S_ISREG(st.st_mode)) {
        entry.kind = NativeKind::File;
        entry.size = static_cast<std::uint64_t>(st.st_size);
    } else {
        entry.kind = NativeKind::Other;
    }
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8Sequence(const unsigned char* p, std::size_t left) {
    const unsigned char b = p[0];
    if (b < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0)
            low = 0xA0;
        else if (b == 0xED)
            high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0)
            low = 0x90;
        else if (b == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (left < n || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    }
    return n;
}

} // namespace

bool ListNativeFolder(const std::string& folder, const std::function<bool(const NativeEntry&)>& each) {
    // Closed however `each` leaves, a raised error included.
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), &::closedir);
    if (!d)
        return false;
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    NativeEntry entry;
    while (const dirent* e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        entry.name = e->d_name;
        describe(prefix + entry.name, entry);
        if (!each(entry))
            break;
    }
    return true;
}

int OpenNativeFile(const std::string& path, std::string& error) {
    // Without waiting: a FIFO opened for reading would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = systemWords(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? systemWords(EISDIR) : "keine gewöhnliche Datei";
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = systemWords(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

void CloseNativeFile(int fd) {
    ::close(fd);
}

std::string ReadableName(std::string_view bytes, bool* exact) {
    std::string out;
    out.reserve(bytes.size());
    bool utf8 = true;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8Sequence(p + i, bytes.size() - i);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            appendUtf8(out, Cp1252Char(p[i]));
            utf8 = false;
            ++i;
        }
    }
    if (exact)
        *exact = utf8;
    return out;
}

} // namespace qm::platform
