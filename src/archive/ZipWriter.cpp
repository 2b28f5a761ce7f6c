#include "ZipWriter.h"

#include "common/FileFacts.h"

#include <QFile>
#include <QFileInfo>

#include <libdeflate.h>
#include <zlib.h>

#if defined(Q_OS_LINUX)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

namespace {

constexpr quint64 k32Max = 0xFFFFFFFFu; // this value and above need ZIP64
constexpr quint16 kVersionPlain = 20;
constexpr quint16 kVersionZip64 = 45;
constexpr quint16 kFlagUtf8 = 0x0800;
constexpr quint16 kMethodStored = 0;
constexpr quint16 kMethodDeflate = 8;
constexpr quint32 kDosDirectory = 0x10;
constexpr int kLocalHeaderSize = 30;
// libdeflate's level 6 is both faster and a little smaller than zlib's default level
// on this kind of data; measured by bench/zip_bench.
constexpr int kLevel = 6;
// Jobs read ahead of the writer at most (many small files).
constexpr size_t kMaxJobsInFlight = 1024;
// A piece whose samples do not shrink below this share is stored, not compressed:
// already-compressed data costs a compressor much time for nothing.
constexpr int kSampleSize = 16 * 1024;
constexpr double kIncompressible = 0.98;
constexpr qint64 kReadBackSize = 256 * 1024;
// Items handed to the workers at once.
constexpr size_t kHandOver = 64;

void put16(QByteArray& b, quint16 v) {
    b.append(char(v & 0xFF));
    b.append(char(v >> 8));
}

void put32(QByteArray& b, quint32 v) {
    put16(b, quint16(v & 0xFFFF));
    put16(b, quint16(v >> 16));
}

void put64(QByteArray& b, quint64 v) {
    put32(b, quint32(v & 0xFFFFFFFFu));
    put32(b, quint32(v >> 32));
}

quint32 clamp32(quint64 v) {
    return v >= k32Max ? quint32(k32Max) : quint32(v);
}

// Worst case for raw Deflate of `size` bytes, with room to spare; our own formula,
// as the libraries' bounds take 32-bit lengths on Windows.
quint64 deflateWorstCase(quint64 size) {
    return size + (size >> 12) + (size >> 14) + (size >> 25) + 64;
}

void dosDateTime(const QDateTime& when, quint16& dosTime, quint16& dosDate) {
    QDate d = when.isValid() ? when.date() : QDate(1980, 1, 1);
    QTime t = when.isValid() ? when.time() : QTime(0, 0);
    if (d.year() < 1980) {
        d = QDate(1980, 1, 1);
        t = QTime(0, 0);
    } else if (d.year() > 2107) {
        d = QDate(2107, 12, 31);
        t = QTime(23, 59, 58);
    }
    dosTime = quint16((t.hour() << 11) | (t.minute() << 5) | (t.second() / 2));
    dosDate = quint16(((d.year() - 1980) << 9) | (d.month() << 5) | d.day());
}

QByteArray entryName(const QString& name) {
    QByteArray utf8 = name.toUtf8();
    if (utf8.size() > 0xFFFF)
        throw Error(QStringLiteral("Der Name \"%1\" ist zu lang für ein ZIP-Archiv.").arg(name));
    return utf8;
}

// The compressor of one worker: libdeflate for a piece held in memory. Pieces of one
// file are joined into one Deflate stream: every piece but the last ends on a byte
// boundary with an empty stored block (what zlib's Z_SYNC_FLUSH writes), after the
// final-block bit of its last block is cleared. libdeflate does not say where that
// block begins, so zlib's inflate finds it (Z_BLOCK stops at each block boundary).
class Compressor {
public:
    Compressor() : m_c(libdeflate_alloc_compressor(kLevel)), m_sample(libdeflate_alloc_compressor(1)) {
        m_scratch.resize(256 * 1024);
        m_sampleOut.resize(kSampleSize + 1024);
    }
    ~Compressor() {
        libdeflate_free_compressor(m_c);
        libdeflate_free_compressor(m_sample);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    bool ready() const { return m_c && m_sample; }

    // Raw Deflate of data[0, n) into `out`; `final` ends the stream, else the output
    // ends on a byte boundary and the next piece can follow it. False on a library fault.
    bool compress(const char* data, size_t n, bool final, QByteArray& out) {
        if (n == 0) {
            // An empty fixed-Huffman block (final) or nothing.
            out.resize(0);
            if (final)
                out.append("\x03\x00", 2);
            return true;
        }
        if (incompressible(data, n)) {
            stored(data, n, final, out);
            return true;
        }
        const size_t bound = libdeflate_deflate_compress_bound(m_c, n);
        out.resize(qsizetype(bound + 8));
        const size_t size = libdeflate_deflate_compress(m_c, data, n, out.data(), bound);
        if (size == 0)
            return false;
        out.resize(qsizetype(size));
        return final || endOnByteBoundary(out) || zlibPiece(data, n, out);
    }

private:
    // Samples at the start, the middle and the end, compressed at the fastest level.
    bool incompressible(const char* data, size_t n) {
        if (n < size_t(4 * kSampleSize))
            return false;
        const size_t at[] = {0, n / 2 - kSampleSize / 2, n - kSampleSize};
        for (size_t offset : at) {
            const size_t size = libdeflate_deflate_compress(m_sample, data + offset, kSampleSize,
                                                            m_sampleOut.data(), size_t(m_sampleOut.size()));
            if (size != 0 && double(size) < kIncompressible * kSampleSize)
                return false;
        }
        return true;
    }

    // Stored blocks of at most 65535 bytes; they start and end on a byte boundary.
    static void stored(const char* data, size_t n, bool final, QByteArray& out) {
        out.resize(0); // keeps the capacity of a reused buffer
        out.reserve(qsizetype(n + (n / 65535 + 1) * 5));
        for (size_t done = 0; done < n;) {
            const quint16 len = quint16(std::min<size_t>(n - done, 65535));
            const bool last = final && done + len == n;
            out.append(char(last ? 1 : 0));
            put16(out, len);
            put16(out, quint16(~len));
            out.append(data + done, len);
            done += len;
        }
    }

    bool endOnByteBoundary(QByteArray& out) {
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK)
            return false;
        z.next_in = reinterpret_cast<Bytef*>(out.data());
        z.avail_in = uInt(out.size());
        quint64 lastBlock = 0; // bit position of the final block's header
        quint64 end = 0;       // bit position after the final block
        bool endSeen = false;
        int rc = Z_OK;
        while (rc == Z_OK) {
            z.next_out = reinterpret_cast<Bytef*>(m_scratch.data());
            z.avail_out = uInt(m_scratch.size());
            rc = inflate(&z, Z_BLOCK);
            // After an end-of-block code: bit 128, plus 64 when that block was the final one.
            if (rc == Z_OK && (z.data_type & 128)) {
                const quint64 at = quint64(out.size() - z.avail_in) * 8 - quint64(z.data_type & 7);
                if (z.data_type & 64) {
                    end = at;
                    endSeen = true;
                } else {
                    lastBlock = at;
                }
            }
        }
        const bool whole = rc == Z_STREAM_END && z.avail_in == 0 && endSeen;
        inflateEnd(&z);
        if (!whole || (end + 7) / 8 != quint64(out.size()))
            return false;
        char& header = out[qsizetype(lastBlock >> 3)];
        const char finalBit = char(1 << (lastBlock & 7));
        if (!(header & finalBit))
            return false;
        header = char(header & ~finalBit);
        // Clear the padding bits, then the stored block's three header bits (in the
        // padding where there is room), the byte boundary and LEN 0, NLEN 0xFFFF.
        const int used = int(end & 7); // bits of the last byte in use; 0: all 8
        if (used != 0) {
            char& lastByte = out[out.size() - 1];
            lastByte = char(lastByte & ((1 << used) - 1));
        }
        if (used == 0 || used > 5)
            out.append('\0');
        out.append("\x00\x00\xff\xff", 4);
        return true;
    }

    // zlib at its default level, ended with Z_SYNC_FLUSH: the same kind of joint,
    // should libdeflate's output ever not be what endOnByteBoundary expects.
    static bool zlibPiece(const char* data, size_t n, QByteArray& out) {
        z_stream z{};
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return false;
        out.resize(qsizetype(deflateWorstCase(n) + 16));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = uInt(n);
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = uInt(out.size());
        const int rc = deflate(&z, Z_SYNC_FLUSH);
        const bool ok = rc == Z_OK && z.avail_in == 0 && z.avail_out > 0;
        out.resize(qsizetype(out.size() - z.avail_out));
        deflateEnd(&z);
        return ok;
    }

    libdeflate_compressor* m_c;
    libdeflate_compressor* m_sample;
    QByteArray m_scratch;
    QByteArray m_sampleOut;
};

std::atomic<int> g_workerCount{0};

// Workers give way a little to the window's thread (and to the writer): when that
// thread wakes to let window messages run, it should not wait behind a compressor's
// time slice. Only a little: on a machine kept busy by another program, workers far
// below it would take ten times as long (measured with bench/zip_bench). Windows,
// whose priorities are strict, keeps them normal; its waking threads get a boost.
void lowerThisThreadsPriority() {
#if defined(Q_OS_LINUX)
    setpriority(PRIO_PROCESS, id_t(gettid()), 5); // on Linux the nice value belongs to the thread
#endif
}

QString libraryFault() {
    return QStringLiteral("Fehler der Kompressionsbibliothek");
}

} // namespace

SourceReadError::SourceReadError(const QString& path, const QString& reason)
    : Error(QStringLiteral("Die Datei \"%1\" konnte nicht gelesen werden: %2").arg(path, reason)),
      m_path(path), m_reason(reason) {}

// The shared state of the caller, the workers and the writer. `m` guards the queues;
// the counters the caller polls are atomics, with their own lock for waiting.
struct ZipWriter::Pipeline {
    struct Item {
        QString source; // empty for a folder
        QByteArray nativeSource;
        QByteArray name;
        QDateTime when;
        bool folder = false;
        // Filled when the first worker reaches the file.
        quint64 size = 0;
        int chunks = 0;
    };

    struct Job {
        qint64 item = 0;
        int chunk = 0;
        quint64 offset = 0;
        qint64 length = 0;
        bool last = false;
        std::unique_ptr<QFile> file; // the first piece reads through the file the planner opened
        QString openError;
        // Results.
        bool done = false;
        QByteArray out;
        quint32 crc = 0;
        quint64 read = 0;
        bool endsStream = false;
        QString error;
    };

    struct Entry {
        QByteArray name;
        quint16 method = 0;
        quint16 dosTime = 0;
        quint16 dosDate = 0;
        quint32 crc = 0;
        quint64 compressedSize = 0;
        quint64 size = 0;
        quint64 offset = 0;
        bool zip64 = false; // version 45: ZIP64 sizes in the local header, or an offset beyond 4 GiB
        bool folder = false;
        qsizetype nameAt = 0; // in cdNames, once the entry is kept for the central directory
        quint16 nameSize = 0;
    };

    QString path;
    QFile file;

    std::mutex m;
    std::condition_variable workCv;   // workers: a job to take, or the end
    std::condition_variable writerCv; // writer: an item added, a job done, or the end
    std::vector<Item> incoming;       // the caller's, not yet handed over
    bool finishRequested = false;     // the caller's
    bool finishHandedOver = false;    // the caller's
    std::deque<Item> items;           // items[0] is item number itemBase
    qint64 itemBase = 0;
    qint64 itemCount = 0;
    bool finishing = false;
    bool stopping = false; // the writer has ended or was cancelled: no more work
    qint64 planItem = 0;   // next item to give out pieces of
    int planChunk = 0;
    std::deque<std::unique_ptr<Job>> jobs; // given out and not yet written, in order
    qint64 bytesInFlight = 0;
    std::atomic<bool> cancelled{false};

    std::mutex uiMutex;
    std::condition_variable uiCv;
    std::atomic<int> started{0};
    std::atomic<int> written{0};
    std::atomic<bool> ended{false};

    // Writer only, until `ended`.
    std::deque<Entry> entries; // a deque: no copy of them all as it grows
    QByteArray cdNames;        // their names, one after the other: little memory per entry
    QByteArray buffer;         // bytes not yet written; they start at flushed
    quint64 flushed = 0;       // bytes written to the file so far
    Md5 md5;
    QString digest;
    std::exception_ptr error;

    std::vector<std::thread> workers;
    std::thread writer;

    explicit Pipeline(const QString& p) : path(p), file(p) {}

    // ---- caller

    // The caller's side. Items wait in `incoming` (the caller's own) until `m` is free:
    // the window's thread never waits for a lock that a worker holds, as a worker
    // can be kept off the processor for a while on a busy machine.
    void add(Item item) {
        if (finishRequested)
            throw Error(QStringLiteral("Das Archiv \"%1\" ist bereits geschlossen.").arg(path));
        incoming.push_back(std::move(item));
        if (incoming.size() >= kHandOver)
            handOver(false);
    }

    void finish() {
        finishRequested = true;
        handOver(false);
    }

    // Moves the incoming items to the workers; `block` waits for the lock.
    void handOver(bool block) {
        if (incoming.empty() && !(finishRequested && !finishHandedOver))
            return;
        std::unique_lock lock(m, std::defer_lock);
        if (block)
            lock.lock();
        else if (!lock.try_lock())
            return;
        for (Item& it : incoming)
            items.push_back(std::move(it));
        itemCount += qint64(incoming.size());
        incoming.clear();
        if (finishRequested) {
            finishing = true;
            finishHandedOver = true;
        }
        lock.unlock();
        workCv.notify_all();
        writerCv.notify_all();
    }

    void cancel() {
        cancelled = true;
        {
            std::lock_guard lock(m);
            finishing = true;
            stopping = true;
        }
        workCv.notify_all();
        writerCv.notify_all();
    }

    void notifyUi() {
        { std::lock_guard lock(uiMutex); }
        uiCv.notify_all();
    }

    void start(int threads) {
        if (threads <= 0)
            threads = g_workerCount;
        if (threads <= 0)
            threads = int(std::max(1u, std::thread::hardware_concurrency()));
        writer = std::thread([this] { writeAll(); });
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([this] { work(); });
    }

    void join() {
        if (writer.joinable())
            writer.join();
        for (std::thread& t : workers)
            t.join();
        workers.clear();
    }

    // ---- workers

    Item& item(qint64 index) { return items[size_t(index - itemBase)]; }

    // Under `m`: the next piece in item order, or null when the budget (or the
    // queue) has none to give now.
    Job* takeJob() {
        while (planItem < itemCount && item(planItem).folder)
            ++planItem;
        if (planItem >= itemCount)
            return nullptr;
        Item& it = item(planItem);
        if (planChunk == 0)
            return admits(0) ? planFile(it) : nullptr;
        const qint64 offset = qint64(planChunk) * kChunkSize;
        const qint64 length = std::min<qint64>(kChunkSize, qint64(it.size) - offset);
        if (!admits(length))
            return nullptr;
        auto job = std::make_unique<Job>();
        job->item = planItem;
        job->chunk = planChunk;
        job->offset = quint64(offset);
        job->length = length;
        job->last = planChunk + 1 == it.chunks;
        return give(std::move(job), it);
    }

    bool admits(qint64 length) const {
        return jobs.empty() || (bytesInFlight + length <= kInFlightBytes && jobs.size() < kMaxJobsInFlight);
    }

    // The first piece of a file: opened here, so that its size decides the pieces.
    Job* planFile(Item& it) {
        auto job = std::make_unique<Job>();
        job->item = planItem;
        auto f = std::make_unique<QFile>();
        QString error;
        if (openForReading(*f, it.source, it.nativeSource, error)) {
            it.size = quint64(std::max<qint64>(f->size(), 0));
            if (!it.when.isValid())
                it.when = f->fileTime(QFileDevice::FileModificationTime).toLocalTime();
            it.chunks = int(std::max<quint64>(1, (it.size + quint64(kChunkSize) - 1) / quint64(kChunkSize)));
            job->length = std::min<qint64>(kChunkSize, qint64(it.size));
            job->last = it.chunks == 1;
            job->file = std::move(f);
        } else {
            job->openError = error;
            it.chunks = 1;
            job->last = true;
        }
        return give(std::move(job), it);
    }

    Job* give(std::unique_ptr<Job> job, const Item& it) {
        Job* raw = job.get();
        bytesInFlight += raw->length;
        jobs.push_back(std::move(job));
        if (++planChunk >= it.chunks) {
            ++planItem;
            planChunk = 0;
        }
        return raw;
    }

    void work() {
        lowerThisThreadsPriority();
        Compressor compressor;
        QByteArray in;
        QByteArray scratch; // compressed here, then kept at its size until written
        for (;;) {
            Job* job = nullptr;
            QString source;
            QByteArray nativeSource;
            {
                std::unique_lock lock(m);
                for (;;) {
                    if (stopping)
                        return;
                    job = takeJob();
                    if (job)
                        break;
                    if (finishing && planItem >= itemCount)
                        return;
                    workCv.wait(lock);
                }
                source = item(job->item).source;
                nativeSource = item(job->item).nativeSource;
            }
            try {
                run(*job, source, nativeSource, compressor, in, scratch);
            } catch (...) {
                job->error = libraryFault(); // out of memory: the entry fails, the program goes on
            }
            {
                std::lock_guard lock(m);
                job->done = true;
            }
            writerCv.notify_one();
        }
    }

    void run(Job& job, const QString& source, const QByteArray& nativeSource, Compressor& compressor,
             QByteArray& in, QByteArray& scratch) {
        if (!job.openError.isEmpty()) {
            job.error = job.openError;
            return;
        }
        if (!compressor.ready()) {
            job.error = libraryFault();
            return;
        }
        std::unique_ptr<QFile> f = std::move(job.file);
        if (!f) {
            f = std::make_unique<QFile>();
            if (!openForReading(*f, source, nativeSource, job.error))
                return;
            if (!f->seek(qint64(job.offset))) {
                job.error = f->errorString();
                return;
            }
        }
        if (in.size() < job.length)
            in.resize(qsizetype(job.length));
        qint64 got = 0;
        while (got < job.length && !cancelled) {
            const qint64 n = f->read(in.data() + got, job.length - got);
            if (n < 0) {
                job.error = f->errorString();
                return;
            }
            if (n == 0)
                break; // the file shrank: its stream ends in this piece
            got += n;
        }
        if (cancelled)
            return;
        job.read = quint64(got);
        job.endsStream = job.last || got < job.length;
        job.crc = quint32(libdeflate_crc32(0, in.constData(), size_t(got)));
        // The piece waits for the writer at its compressed size, not in a buffer of the
        // worst case: what is in flight then costs what it holds.
        if (!compressor.compress(in.constData(), size_t(got), job.endsStream, scratch))
            job.error = libraryFault();
        else
            job.out = QByteArray(scratch.constData(), scratch.size());
    }

    // ---- writer

    // Waits until item `index` exists or no more will come; false at the end.
    bool waitForItem(qint64 index, Item& copy) {
        std::unique_lock lock(m);
        writerCv.wait(lock, [&] { return stopping || index < itemCount || finishing; });
        if (stopping || index >= itemCount)
            return false;
        copy = item(index);
        return true;
    }

    // Waits for the job at `position` of the queue to be done; null when cancelled.
    Job* waitForJob(size_t position) {
        std::unique_lock lock(m);
        writerCv.wait(lock, [&] { return stopping || (jobs.size() > position && jobs[position]->done); });
        return stopping ? nullptr : jobs[position].get();
    }

    // The item's planned facts, known once its first job exists.
    void plannedFacts(qint64 index, Item& copy) {
        std::lock_guard lock(m);
        copy = item(index);
    }

    // Drops the written jobs and items and lets the workers read further.
    void release(size_t count, qint64 itemsDone) {
        {
            std::lock_guard lock(m);
            for (size_t i = 0; i < count; ++i) {
                Job& job = *jobs.front();
                bytesInFlight -= job.length;
                jobs.pop_front();
            }
            const qint64 keep = std::min(itemsDone, planItem);
            while (itemBase < keep) {
                items.pop_front();
                ++itemBase;
            }
        }
        workCv.notify_all();
    }

    void writeAll() {
        try {
            if (writeEntries())
                finishArchive();
            else
                file.close(); // cancelled: the caller deletes the file
        } catch (...) {
            error = std::current_exception();
            file.close();
        }
        end();
    }

    void end() {
        {
            std::lock_guard lock(m);
            stopping = true;
        }
        workCv.notify_all();
        ended = true;
        notifyUi();
    }

    // True when all entries are written, or when a source error stopped them (then
    // `error` is set and the archive is closed with the entries before it).
    bool writeEntries() {
        for (qint64 index = 0;; ++index) {
            Item it;
            if (!waitForItem(index, it))
                return !cancelled;
            if (it.folder) {
                started = int(index + 1);
                notifyUi();
                writeFolder(it);
            } else {
                Job* first = waitForJob(0);
                if (!first)
                    return false;
                plannedFacts(index, it);
                started = int(index + 1);
                notifyUi();
                const bool streams = qint64(it.size) > kInFlightBytes;
                const bool ok = streams ? writeStreaming(it) : writeWhole(it);
                if (cancelled)
                    return false;
                if (!ok)
                    return true;
            }
            release(0, index + 1);
            written = int(index + 1);
            notifyUi();
        }
    }

    void writeFolder(const Item& it) {
        Entry e;
        e.name = it.name;
        e.method = kMethodStored;
        e.folder = true;
        dosDateTime(it.when, e.dosTime, e.dosDate);
        e.offset = position();
        e.zip64 = e.offset >= k32Max;
        append(localHeader(e, false), true);
        keep(e);
    }

    Entry fileEntry(const Item& it, bool zip64Sizes) const {
        Entry e;
        e.name = it.name;
        e.method = kMethodDeflate;
        dosDateTime(it.when, e.dosTime, e.dosDate);
        e.offset = position();
        e.zip64 = zip64Sizes || e.offset >= k32Max;
        return e;
    }

    static bool zip64SizesFor(const Item& it) {
        return it.size >= k32Max || deflateWorstCase(it.size) >= k32Max;
    }

    // Folds a finished piece into the entry.
    static void addPiece(Entry& e, const Job& job) {
        e.crc = quint32(crc32_combine(e.crc, job.crc, z_off_t(job.read)));
        e.size += job.read;
        e.compressedSize += quint64(job.out.size());
    }

    // A file of at most kInFlightBytes: all pieces first, then header and data at once.
    bool writeWhole(const Item& it) {
        std::vector<Job*> done;
        bool ended = false; // the last piece always ends the stream; one read short ends it early
        for (int i = 0; i < it.chunks; ++i) {
            Job* job = waitForJob(size_t(i));
            if (!job)
                return false;
            if (!job->error.isEmpty())
                return sourceFailed(it, job->error);
            if (!ended)
                done.push_back(job);
            ended = ended || job->endsStream;
        }
        const bool zip64Sizes = zip64SizesFor(it);
        Entry e = fileEntry(it, zip64Sizes);
        for (const Job* job : done)
            addPiece(e, *job);
        append(localHeader(e, zip64Sizes), true);
        for (const Job* job : done)
            append(job->out, true);
        keep(e);
        release(size_t(it.chunks), 0);
        return true;
    }

    // A larger file: pieces are written as they come, after a header whose CRC and
    // sizes are filled in at the end. The archive's MD5 waits meanwhile and then reads
    // the entry back, as the header comes before the data in the hash.
    bool writeStreaming(const Item& it) {
        const bool zip64Sizes = zip64SizesFor(it);
        Entry e = fileEntry(it, zip64Sizes);
        const quint64 start = e.offset;
        append(localHeader(e, zip64Sizes), false);
        bool ended = false;
        for (int i = 0; i < it.chunks; ++i) {
            Job* job = waitForJob(0);
            if (!job)
                return false;
            if (!job->error.isEmpty()) {
                rollBack(start);
                return sourceFailed(it, job->error);
            }
            if (!ended) {
                addPiece(e, *job);
                append(job->out, false);
            }
            ended = ended || job->endsStream;
            release(1, 0);
        }
        if (!zip64Sizes && (e.size >= k32Max || e.compressedSize >= k32Max)) {
            rollBack(start);
            return sourceFailed(it, QStringLiteral("die Datei wurde während des Packens größer"));
        }
        const QByteArray header = localHeader(e, zip64Sizes);
        patch(start, header);
        md5.add(header.constData(), header.size());
        hashBack(start + quint64(header.size()));
        keep(e);
        return true;
    }

    bool sourceFailed(const Item& it, const QString& reason) {
        error = std::make_exception_ptr(SourceReadError(it.source, reason));
        return false;
    }

    // For the central directory.
    void keep(Entry& e) {
        e.nameAt = cdNames.size();
        e.nameSize = quint16(e.name.size());
        cdNames.append(e.name);
        e.name = QByteArray(); // the length stays in nameSize
        entries.push_back(e);
    }

    // ---- archive bytes

    quint64 position() const { return flushed + quint64(buffer.size()); }

    QByteArray localHeader(const Entry& e, bool zip64Sizes) const {
        QByteArray h;
        h.reserve(kLocalHeaderSize + e.name.size() + 20);
        put32(h, 0x04034b50);
        put16(h, e.zip64 ? kVersionZip64 : kVersionPlain);
        put16(h, kFlagUtf8);
        put16(h, e.method);
        put16(h, e.dosTime);
        put16(h, e.dosDate);
        put32(h, e.crc);
        if (zip64Sizes) {
            put32(h, quint32(k32Max));
            put32(h, quint32(k32Max));
        } else {
            put32(h, quint32(e.compressedSize));
            put32(h, quint32(e.size));
        }
        put16(h, quint16(e.name.size()));
        put16(h, zip64Sizes ? 20 : 0);
        h.append(e.name);
        if (zip64Sizes) {
            // The local ZIP64 field always holds both sizes, uncompressed first.
            put16(h, 0x0001);
            put16(h, 16);
            put64(h, e.size);
            put64(h, e.compressedSize);
        }
        return h;
    }

    void append(const QByteArray& bytes, bool hash) {
        if (hash)
            md5.add(bytes.constData(), bytes.size());
        if (buffer.size() + bytes.size() > kWriteSize) {
            flush();
            if (bytes.size() >= kWriteSize) {
                write(bytes.constData(), bytes.size());
                return;
            }
        }
        buffer.append(bytes);
    }

    void write(const char* data, qint64 size) {
        qint64 done = 0;
        while (done < size) {
            const qint64 n = file.write(data + done, size - done);
            if (n <= 0)
                writeFailed();
            done += n;
        }
        flushed += quint64(done);
    }

    void flush() {
        write(buffer.constData(), buffer.size());
        buffer.resize(0);
    }

    [[noreturn]] void writeFailed() {
        throw Error(QStringLiteral("Die Datei \"%1\" konnte nicht geschrieben werden: %2")
                        .arg(path, file.errorString()));
    }

    void patch(quint64 at, const QByteArray& bytes) {
        if (at >= flushed) {
            std::memcpy(buffer.data() + (at - flushed), bytes.constData(), size_t(bytes.size()));
            return;
        }
        flush();
        if (!file.seek(qint64(at)) || file.write(bytes) != bytes.size() || !file.seek(qint64(flushed)))
            writeFailed();
    }

    // Hashes the archive's bytes from `from` to the end, reading back what has left the buffer.
    void hashBack(quint64 from) {
        if (from < flushed) {
            QByteArray piece(qsizetype(kReadBackSize), Qt::Uninitialized);
            if (!file.seek(qint64(from)))
                writeFailed();
            for (quint64 at = from; at < flushed;) {
                const qint64 want = qint64(std::min<quint64>(quint64(kReadBackSize), flushed - at));
                const qint64 n = file.read(piece.data(), want);
                if (n <= 0)
                    throw Error(QStringLiteral("Die Datei \"%1\" konnte nicht gelesen werden: %2")
                                    .arg(path, file.errorString()));
                md5.add(piece.constData(), n);
                at += quint64(n);
            }
            if (!file.seek(qint64(flushed)))
                writeFailed();
            from = flushed;
        }
        md5.add(buffer.constData() + (from - flushed), qint64(position() - from));
    }

    void rollBack(quint64 entryStart) {
        if (entryStart >= flushed) {
            buffer.truncate(qsizetype(entryStart - flushed));
            return;
        }
        buffer.resize(0);
        if (!file.resize(qint64(entryStart)) || !file.seek(qint64(entryStart)))
            writeFailed();
        flushed = entryStart;
    }

    void finishArchive() {
        const quint64 cdOffset = position();
        for (const Entry& e : entries) {
            QByteArray extra;
            if (e.size >= k32Max || e.compressedSize >= k32Max || e.offset >= k32Max) {
                // Only the fields that overflow, in the order of the application note.
                put16(extra, 0x0001);
                put16(extra, 0);
                if (e.size >= k32Max)
                    put64(extra, e.size);
                if (e.compressedSize >= k32Max)
                    put64(extra, e.compressedSize);
                if (e.offset >= k32Max)
                    put64(extra, e.offset);
                const quint16 len = quint16(extra.size() - 4);
                extra[2] = char(len & 0xFF);
                extra[3] = char(len >> 8);
            }
            const bool zip64 = e.zip64 || !extra.isEmpty();
            QByteArray h;
            const QByteArrayView name = QByteArrayView(cdNames).sliced(e.nameAt, e.nameSize);
            h.reserve(46 + name.size() + extra.size());
            put32(h, 0x02014b50);
            put16(h, zip64 ? kVersionZip64 : kVersionPlain); // made by, host 0 (MS-DOS)
            put16(h, zip64 ? kVersionZip64 : kVersionPlain); // needed
            put16(h, kFlagUtf8);
            put16(h, e.method);
            put16(h, e.dosTime);
            put16(h, e.dosDate);
            put32(h, e.crc);
            put32(h, clamp32(e.compressedSize));
            put32(h, clamp32(e.size));
            put16(h, e.nameSize);
            put16(h, quint16(extra.size()));
            put16(h, 0); // comment
            put16(h, 0); // disk
            put16(h, 0); // internal attributes
            put32(h, e.folder ? kDosDirectory : 0);
            put32(h, clamp32(e.offset));
            h.append(name);
            h.append(extra);
            append(h, true);
        }
        const quint64 cdEnd = position();
        const quint64 cdSize = cdEnd - cdOffset;
        const quint64 count = entries.size();

        QByteArray end;
        if (count >= 0xFFFF || cdSize >= k32Max || cdOffset >= k32Max) {
            put32(end, 0x06064b50);
            put64(end, 44);
            put16(end, kVersionZip64);
            put16(end, kVersionZip64);
            put32(end, 0);
            put32(end, 0);
            put64(end, count);
            put64(end, count);
            put64(end, cdSize);
            put64(end, cdOffset);
            put32(end, 0x07064b50);
            put32(end, 0);
            put64(end, cdEnd);
            put32(end, 1);
        }
        const quint16 count16 = count >= 0xFFFF ? quint16(0xFFFF) : quint16(count);
        put32(end, 0x06054b50);
        put16(end, 0);
        put16(end, 0);
        put16(end, count16);
        put16(end, count16);
        put32(end, clamp32(cdSize));
        put32(end, clamp32(cdOffset));
        put16(end, 0);
        append(end, true);
        flush();
        // A failed truncation after an error must not leave old bytes behind the end record.
        if (file.size() > qint64(flushed) && !file.resize(qint64(flushed)))
            writeFailed();
        file.close();
        if (file.error() != QFileDevice::NoError)
            throw Error(QStringLiteral("Die Datei \"%1\" konnte nicht geschlossen werden: %2")
                            .arg(path, file.errorString()));
        digest = md5.hex();
        rememberMD5(path, digest);
    }
};

ZipWriter::ZipWriter(const QString& archivePath, int threads)
    : m_path(archivePath), d(std::make_unique<Pipeline>(archivePath)) {
    // Removing a link removes the link itself; the exclusive create then fails rather
    // than follow one planted again in between.
    QFile::remove(archivePath);
    // Read as well: a streamed entry is read back for the archive's MD5.
    if (!d->file.open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered))
        throw Error(QStringLiteral("Die Datei \"%1\" konnte nicht erstellt werden: %2")
                        .arg(archivePath, d->file.errorString()));
    d->buffer.reserve(qsizetype(kWriteSize));
    d->start(threads);
}

ZipWriter::~ZipWriter() {
    try {
        close();
    } catch (...) {
        // A destructor must not throw; close() explicitly to see the error.
    }
    d->cancel();
    d->join();
}

void ZipWriter::addFolder(const QString& name, const QDateTime& when) {
    Pipeline::Item it;
    it.name = entryName(name.endsWith(QLatin1Char('\\')) ? name : name + QLatin1Char('\\'));
    it.when = when;
    it.folder = true;
    d->add(std::move(it));
}

void ZipWriter::addFile(const QString& sourcePath, const QString& name, const QDateTime& when,
                        const QByteArray& nativePath) {
    Pipeline::Item it;
    it.source = sourcePath;
    it.nativeSource = nativePath;
    it.name = entryName(name);
    it.when = when;
    d->add(std::move(it));
}

void ZipWriter::finish() {
    d->finish();
}

bool ZipWriter::wait(int timeoutMs) {
    d->handOver(false);
    if (d->ended)
        return true;
    const Progress before = progress();
    std::unique_lock lock(d->uiMutex);
    d->uiCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return d->ended || d->started != before.started || d->written != before.written;
    });
    return d->ended;
}

ZipWriter::Progress ZipWriter::progress() const {
    return {d->started, d->written};
}

void ZipWriter::close() {
    if (d->cancelled)
        return;
    d->finish();
    d->handOver(true);
    {
        std::unique_lock lock(d->uiMutex);
        d->uiCv.wait(lock, [&] { return d->ended.load(); });
    }
    d->join();
    if (d->error) {
        std::exception_ptr e = d->error;
        d->error = nullptr; // raised once
        std::rethrow_exception(e);
    }
}

void ZipWriter::cancel() {
    d->cancel();
}

void ZipWriter::setWorkerCount(int threads) {
    g_workerCount = threads;
}

int ZipWriter::entryCount() const {
    return d->ended ? int(d->entries.size()) : 0;
}

QString ZipWriter::md5() const {
    return d->ended ? d->digest : QString();
}

} // namespace qm
