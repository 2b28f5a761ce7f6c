#include "FileFacts.h"

#include "ThreadGroup.h"

#include "DateFormat.h"
#include "Text.h"
#include "platform/SystemInfo.h"
#include "platform/Threads.h"
#include "platform/WinPath.h"

#include <QDir>
#include <QFileInfo>

#include <openssl/evp.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace qm {

QString localPath(const QString& path) {
    return QString::fromStdString(platform::ResolveWindowsPath(path.toStdString()));
}

QString joinPath(const QString& folder, const QString& name) {
    return QString::fromStdString(platform::JoinNativePath(folder.toStdString(), name.toStdString()));
}

QByteArray nativeBytes(const QString& path) {
    return path.toUtf8();
}

platform::NativeFacts pathFacts(const QString& path) {
    return platform::DescribeNativePath(nativeBytes(localPath(path)).toStdString());
}

namespace {

bool isFolder(platform::NativeKind kind) {
    return kind == platform::NativeKind::Folder || kind == platform::NativeKind::FolderLink;
}

bool isThere(platform::NativeKind kind) {
    return kind != platform::NativeKind::Missing && kind != platform::NativeKind::DanglingLink;
}

} // namespace

bool fileExists(const QString& path) {
    const platform::NativeKind kind = pathFacts(path).kind;
    return isThere(kind) && !isFolder(kind);
}

bool folderExists(const QString& path) {
    return isFolder(pathFacts(path).kind);
}

qint64 GetFileSize(const QString& path) {
    const platform::NativeFacts facts = pathFacts(path);
    return facts.kind == platform::NativeKind::File ? qint64(facts.size) : 0;
}

QDateTime dosFileTime(const QString& path) {
    const platform::NativeFacts facts = pathFacts(path);
    if (!isThere(facts.kind))
        return {};
    QDateTime t = QDateTime::fromMSecsSinceEpoch(facts.modified);
    const QTime time = t.time();
    t.setTime(QTime(time.hour(), time.minute(), time.second() & ~1));
    return t;
}

ReadOnlyFile::~ReadOnlyFile() {
    close();
}

bool ReadOnlyFile::open(const QString& path, const QByteArray& nativePath) {
    close();
    m_error = {};
    m_file = platform::OpenNativeFile((nativePath.isEmpty() ? nativeBytes(path) : nativePath).toStdString(),
                                      m_error);
    return isOpen();
}

bool ReadOnlyFile::facts(qint64& size, qint64& modifiedMs) {
    const std::lock_guard lock(m_turn);
    platform::NativeFacts facts;
    if (!platform::NativeFileFacts(m_file, facts, m_error))
        return false;
    size = qint64(facts.size);
    modifiedMs = facts.modified;
    return true;
}

qint64 ReadOnlyFile::read(qint64 position, char* buffer, qint64 count) {
    const std::lock_guard lock(m_turn);
    std::size_t got = 0;
    if (position < 0 || count < 0 ||
        !platform::ReadNativeFile(m_file, quint64(position), buffer, std::size_t(count), got, m_error))
        return -1;
    return qint64(got);
}

bool ReadOnlyFile::close() {
    if (!isOpen())
        return true;
    const platform::NativeFile file = m_file;
    m_file = platform::kNoNativeFile;
    return platform::CloseNativeFile(file, m_error);
}

QString sizeLabel(qint64 bytes) {
    return QString::number(bytes / 1024) + QStringLiteral(" KB");
}

QString fileDateLabel(const QString& path) {
    const QDateTime t = dosFileTime(path);
    if (!t.isValid())
        return QStringLiteral("-");
    return formatDateTime(QStringLiteral("ddd, dd.mm.yyyy - hh:nn:ss"), t);
}

Md5::Md5() : m_ctx(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_md5(), nullptr);
}

Md5::~Md5() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
}

void Md5::add(const char* data, qint64 size) {
    if (size > 0)
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, size_t(size));
}

QString Md5::hex() {
    auto* ctx = static_cast<EVP_MD_CTX*>(m_ctx);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(size)).toHex().toUpper());
}

namespace {

// Digests of files this program wrote, by absolute path, with the facts that show
// the file unchanged.
struct KnownDigest {
    QString path;
    qint64 size = 0;
    qint64 modified = 0; // ms since the epoch
    QString md5;
};

std::mutex g_knownMutex;
std::deque<KnownDigest> g_known;
constexpr size_t kKnownMax = 8;

QString knownMD5(const QString& path, qint64 size, qint64 modified) {
    std::lock_guard lock(g_knownMutex);
    for (const KnownDigest& k : g_known) {
        if (k.path == path)
            return k.size == size && k.modified == modified ? k.md5 : QString();
    }
    return {};
}

// Pieces small enough that a piece read is still in the cache when it is hashed.
constexpr qint64 kPiece = 256 * 1024;
constexpr int kPieces = 4;
constexpr int kWaitMs = 2; // a wait of a few ms can end several ms late on a loaded machine

// One thread reads pieces into a ring, another hashes them; both stop on `stop`. Each holds
// the run and the file, so that one let go in a read that never returns finds them still there.
class Md5Run {
public:
    explicit Md5Run(std::shared_ptr<ReadOnlyFile> f) : m_file(std::move(f)) {
        for (QByteArray& p : m_ring)
            p.resize(kPiece);
    }
    Md5Run(const Md5Run&) = delete;
    Md5Run& operator=(const Md5Run&) = delete;

    static void start(const std::shared_ptr<Md5Run>& run, ThreadGroup& threads) {
        threads.start([run] { run->read(); });
        threads.start([run] { run->hash(); });
    }

    // True once the hash is complete or reading failed. Waits on a lock of its own:
    // the window's thread never waits for one that the reader or hasher holds.
    bool wait(int ms) {
        std::unique_lock lock(m_uiMutex);
        return m_uiCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_ended.load(); });
    }
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
    }
    // After wait() returned true.
    QString error() const { return m_error; }
    QString digest() const { return m_digest; }

private:
    void read() {
        for (int i = 0;; ++i) {
            QByteArray& piece = m_ring[i % kPieces];
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [&] { return m_stop || m_filled - m_hashed < kPieces; });
                if (m_stop)
                    return;
            }
            const qint64 n = m_file->read(m_read, piece.data(), kPiece);
            std::lock_guard lock(m_mutex);
            if (n < 0) {
                m_error = m_file->errorString();
                end();
                return;
            }
            m_sizes[i % kPieces] = n;
            m_read += n;
            ++m_filled;
            m_cv.notify_all();
            if (n == 0)
                return;
        }
    }
    void hash() {
        Md5 md5;
        for (int i = 0;; ++i) {
            qint64 n = 0;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [&] { return m_stop || m_filled > i; });
                if (m_stop)
                    return;
                n = m_sizes[i % kPieces];
            }
            if (n == 0)
                break;
            md5.add(m_ring[i % kPieces].constData(), n);
            {
                std::lock_guard lock(m_mutex);
                ++m_hashed;
            }
            m_cv.notify_all();
        }
        std::lock_guard lock(m_mutex);
        m_digest = md5.hex();
        end();
    }

    // Under m_mutex.
    void end() {
        m_ended = true;
        { std::lock_guard lock(m_uiMutex); }
        m_uiCv.notify_all();
        m_cv.notify_all();
    }

    std::shared_ptr<ReadOnlyFile> m_file;
    qint64 m_read = 0; // the reader's position
    QByteArray m_ring[kPieces];
    qint64 m_sizes[kPieces] = {};
    platform::Mutex m_mutex;
    platform::CondVar m_cv;
    int m_filled = 0; // pieces read (a piece of 0 bytes ends the file)
    int m_hashed = 0;
    bool m_stop = false;
    std::atomic<bool> m_ended{false};
    platform::Mutex m_uiMutex;
    platform::CondVar m_uiCv;
    QString m_error;
    QString m_digest;
};

} // namespace

void rememberMD5(const QString& path, const QString& md5) {
    const platform::NativeFacts facts = platform::DescribeNativePath(nativeBytes(path).toStdString());
    if (facts.kind != platform::NativeKind::File)
        return;
    KnownDigest k{QFileInfo(path).absoluteFilePath(), qint64(facts.size), facts.modified, md5};
    std::lock_guard lock(g_knownMutex);
    std::erase_if(g_known, [&](const KnownDigest& o) { return o.path == k.path; });
    g_known.push_front(std::move(k));
    if (g_known.size() > kKnownMax)
        g_known.pop_back();
}

QString MD5FromFile(const QString& path, UserHooks& hooks) {
    const QString local = localPath(path);
    const auto f = std::make_shared<ReadOnlyFile>();
    qint64 size = 0;
    qint64 modified = 0;
    if (!f->open(local) || !f->facts(size, modified)) {
        hooks.message({QStringLiteral("Fehler"), QStringLiteral("Unable to open file"), MsgIcon::Error,
                       MsgButtons::Ok});
        return {};
    }
    const QString known = knownMD5(QFileInfo(local).absoluteFilePath(), size, modified);
    if (!known.isEmpty())
        return known;
    const auto run = std::make_shared<Md5Run>(f);
    ThreadGroup threads;
    // However this ends: the threads stop, and one that hangs in a read is let go.
    const struct StopAtEnd {
        Md5Run& run;
        ThreadGroup& threads;
        ~StopAtEnd() {
            run.stop();
            threads.endWithin(ThreadGroup::kPatience);
        }
    } stopAtEnd{*run, threads};
    try {
        Md5Run::start(run, threads);
    } catch (...) {
        throw Error(QStringLiteral("Die Prüfsumme von \"%1\" konnte nicht berechnet werden: %2")
                        .arg(path, outOfResourcesText()));
    }
    for (;;) {
        hooks.pump();
        if (hooks.stopRequested())
            throw Cancelled();
        if (run->wait(kWaitMs))
            break;
    }
    hooks.pump();
    const QString error = run->error();
    if (!error.isEmpty())
        throw Error(QStringLiteral("Fehler beim Lesen von \"%1\": %2").arg(path, error));
    return run->digest();
}

QString tempFolder() {
    const QString temp = QString::fromStdWString(platform::GetEnvVarValue(L"TEMP"));
    return QDir::toNativeSeparators(withoutEndSeparators(temp.isEmpty() ? QDir::tempPath() : temp));
}

} // namespace qm
