#include "ZipWriter.h"

#include "DeflatePieces.h"
#include "ZipFormat.h"

#include "common/FileFacts.h"
#include "platform/Process.h"
#include "platform/Threads.h"

#include <QFile>
#include <QThread>

#include <libdeflate.h> // CRC-32 of the pieces
#include <zlib.h>       // crc32_combine

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

namespace qm {

namespace {

// Jobs read ahead of the writer at most (many small files).
constexpr size_t kMaxJobsInFlight = 1024;
constexpr qint64 kReadBackSize = 256 * 1024;
// Items handed to the workers at once.
constexpr size_t kHandOver = 64;
// Files the opener holds open ahead of the workers at most. It opens a file only once the
// workers are due to reach it within kInFlightBytes: a file held open long before it is read
// would keep the product from opening it for itself (a table opened exclusively) while a
// large file ahead of it is packed.
constexpr size_t kOpenAhead = 16;

std::atomic<int> g_workerCount{0};

QString libraryFault() {
    return QStringLiteral("Fehler der Kompressionsbibliothek");
}

} // namespace

SourceReadError::SourceReadError(const QString& path, const QString& reason)
    : Error(QStringLiteral("Die Datei \"%1\" konnte nicht gelesen werden: %2").arg(path, reason)),
      m_path(path), m_reason(reason) {}

// The shared state of the caller, the workers and the writer. `m` guards the queues;
// the counters the caller polls are atomics, with their own lock for waiting.
struct ZipWriter::Pipeline : zipformat::ByteSink {
    // A file being packed: every piece reads through the one file the opener opened, so that
    // a file replaced meanwhile (a safe save renames a new one over it) is packed as it was,
    // not half of each. The worker that reads its last piece looks whether it changed and
    // closes it.
    struct Source {
        std::unique_ptr<ReadOnlyFile> file;
        std::atomic<int> piecesLeft{0};
        qint64 size = 0;
        qint64 modified = 0;
        bool changed = false; // set before that piece is marked done, read by the writer after
    };

    struct Item {
        QString source; // empty for a folder
        QByteArray nativeSource;
        QByteArray name;
        QDateTime when;
        bool folder = false;
        bool leaveOutIfUnreadable = false;
        // Filled when the first worker reaches the file.
        quint64 size = 0;
        std::shared_ptr<Source> open;
        int chunks = 0;
    };

    struct Job {
        qint64 item = 0;
        int chunk = 0;
        quint64 offset = 0;
        qint64 length = 0;
        bool last = false;
        std::shared_ptr<Source> source; // the file the opener opened
        QString openError;
        // Results.
        bool done = false;
        QByteArray out;
        quint32 crc = 0;
        quint64 read = 0;
        bool endsStream = false;
        QString error;
    };

    QString path;
    QFile file;

    platform::Mutex m;
    platform::CondVar workCv;      // workers: a job to take, or the end
    platform::CondVar writerCv;    // writer: an item added, a job done, or the end
    std::vector<Item> incoming;    // the caller's, not yet handed over
    bool finishRequested = false;  // the caller's
    bool finishHandedOver = false; // the caller's
    std::deque<Item> items;        // items[0] is item number itemBase
    qint64 itemBase = 0;
    qint64 itemCount = 0;
    bool finishing = false;
    bool stopping = false; // the writer has ended or was cancelled: no more work
    qint64 planItem = 0;   // next item to give out pieces of
    int planChunk = 0;
    // Files opened ahead by the opener thread, in item order, for their first pieces.
    struct Opened {
        qint64 item = 0;
        std::unique_ptr<ReadOnlyFile> file; // null when it could not be opened
        qint64 size = 0;
        qint64 modified = 0;
        QString error;
    };
    std::deque<Opened> opened;
    qint64 openedBytes = 0; // their sizes
    qint64 openItem = 0;    // next item for the opener
    bool openerWaits = false;
    platform::CondVar openerCv;            // opener: room to open ahead, an item added, or the end
    std::deque<std::unique_ptr<Job>> jobs; // given out and not yet written, in order
    qint64 bytesInFlight = 0;
    // Wake-ups are few and aimed: every one costs a switch of threads, and under Wine a
    // call to its server besides (about 25 per file with every worker woken each time).
    int idleWorkers = 0;                                      // waiting on workCv
    size_t writerAwaits = std::numeric_limits<size_t>::max(); // the job the writer waits for
    std::atomic<bool> cancelled{false};

    platform::Mutex uiMutex;
    platform::CondVar uiCv;
    std::atomic<int> started{0};
    std::atomic<int> written{0};
    std::atomic<bool> ended{false};

    // Writer only, until `ended`.
    zipformat::CentralDirectory directory;
    QByteArray buffer;   // bytes not yet written; they start at flushed
    quint64 flushed = 0; // bytes written to the file so far
    Md5 md5;
    QString digest;
    std::exception_ptr error;
    QStringList changed;             // files that changed while they were packed
    QList<ZipWriter::Unread> unread; // files left out as they could not be read
    std::exception_ptr failure;      // under `m`: what stopped a worker or the opener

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
        const bool wakeWorker = idleWorkers > 0;
        const bool wakeOpener = openerWaits;
        lock.unlock();
        if (wakeWorker)
            workCv.notify_one(); // it wakes the next while there is more to take
        if (wakeOpener)
            openerCv.notify_one();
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
        openerCv.notify_all();
    }

    void notifyUi() {
        { std::lock_guard lock(uiMutex); }
        uiCv.notify_all();
    }

    // Stops the work because a thread of it failed (no memory): the writer raises `failure`
    // rather than close an archive that lacks entries.
    void fail(std::exception_ptr e) {
        {
            std::lock_guard lock(m);
            if (!failure)
                failure = e;
            finishing = true;
            stopping = true;
        }
        workCv.notify_all();
        writerCv.notify_all();
        openerCv.notify_all();
    }

    void rethrowFailure() {
        std::exception_ptr e;
        {
            std::lock_guard lock(m);
            e = failure;
        }
        if (e)
            std::rethrow_exception(e);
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
            return admits(0) && !opened.empty() && opened.front().item == planItem ? planFile(it) : nullptr;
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
        job->source = it.open;
        return give(std::move(job), it);
    }

    bool admits(qint64 length) const {
        return jobs.empty() || (bytesInFlight + length <= kInFlightBytes && jobs.size() < kMaxJobsInFlight);
    }

    // The first piece of a file, whose size (the file as the opener found it) decides the pieces.
    Job* planFile(Item& it) {
        Opened o = std::move(opened.front());
        opened.pop_front();
        openedBytes -= o.size;
        if (openerWaits)
            openerCv.notify_one(); // room to open the next
        auto job = std::make_unique<Job>();
        job->item = planItem;
        if (o.file) {
            it.size = quint64(std::max<qint64>(o.size, 0));
            if (!it.when.isValid())
                it.when = QDateTime::fromMSecsSinceEpoch(o.modified);
            it.chunks = int(std::max<quint64>(1, (it.size + quint64(kChunkSize) - 1) / quint64(kChunkSize)));
            it.open = std::make_shared<Source>();
            it.open->file = std::move(o.file);
            it.open->piecesLeft = it.chunks;
            it.open->size = o.size;
            it.open->modified = o.modified;
            job->length = std::min<qint64>(kChunkSize, qint64(it.size));
            job->last = it.chunks == 1;
            job->source = it.open;
        } else {
            job->openError = o.error;
            it.chunks = 1;
            job->last = true;
        }
        return give(std::move(job), it);
    }

    // The opener: opens the files in item order a little ahead of the workers, without the
    // lock, so that an open (under Wine a call to its server, 0.2 ms) neither holds up the
    // other threads nor waits in line behind them.
    void openAhead() {
        try {
            openFiles();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void openFiles() {
        std::unique_lock lock(m);
        for (;;) {
            // The workers pass folders without it, and the writer lets written items go.
            openItem = std::max(openItem, planItem);
            while (openItem < itemCount && item(openItem).folder)
                ++openItem;
            if (stopping || (finishing && openItem >= itemCount))
                return;
            if (openItem >= itemCount || opened.size() >= kOpenAhead ||
                plannedAhead() + openedBytes >= ZipWriter::kInFlightBytes) {
                openerWaits = true;
                openerCv.wait(lock);
                openerWaits = false;
                continue;
            }
            Opened o;
            o.item = openItem++;
            const QString source = item(o.item).source;
            const QByteArray nativeSource = item(o.item).nativeSource;
            lock.unlock();
            auto f = std::make_unique<ReadOnlyFile>();
            if (f->open(source, nativeSource) && f->facts(o.size, o.modified))
                o.file = std::move(f);
            else
                o.error = f->errorString();
            lock.lock();
            const bool starved = opened.empty(); // the workers may wait for this one
            openedBytes += o.size;
            opened.push_back(std::move(o));
            if (starved && idleWorkers > 0)
                workCv.notify_one();
        }
    }

    Job* give(std::unique_ptr<Job> job, const Item& it) {
        Job* raw = job.get();
        bytesInFlight += raw->length;
        jobs.push_back(std::move(job));
        if (++planChunk >= it.chunks) {
            ++planItem;
            planChunk = 0;
        }
        if (openerWaits && plannedAhead() + openedBytes < ZipWriter::kInFlightBytes)
            openerCv.notify_one(); // the next file is due soon
        return raw;
    }

    // Under `m`: the bytes of the file being given out in pieces that no piece has yet.
    qint64 plannedAhead() {
        if (planChunk == 0 || planItem >= itemCount)
            return 0;
        return std::max<qint64>(0, qint64(item(planItem).size) - qint64(planChunk) * kChunkSize);
    }

    void work() {
        try {
            workOnPieces();
        } catch (...) {
            fail(std::current_exception()); // no memory for a job: the archive cannot be completed
        }
    }

    void workOnPieces() {
        // Workers give way a little to the window's thread and the writer (measured
        // with bench/zip_bench: a little, not far below).
        platform::LowerThisThreadsPriority();
        PieceCompressor compressor;
        QByteArray in;
        QByteArray scratch; // compressed here, then kept at its size until written
        Job* job = nullptr; // the one just run, marked done when the next is taken
        for (;;) {
            bool wakeWriter = false;
            {
                // One hold of the lock hands in a piece and takes the next.
                std::unique_lock lock(m);
                if (job) {
                    job->done = true;
                    wakeWriter = writerAwaits < jobs.size() && jobs[writerAwaits].get() == job;
                    job = nullptr;
                }
                for (;;) {
                    if (stopping)
                        break;
                    job = takeJob();
                    if (job)
                        break;
                    if (finishing && planItem >= itemCount)
                        break;
                    if (wakeWriter) {
                        // The writer may wait for the piece just handed in: told before
                        // this worker waits itself, then the work is looked at afresh.
                        lock.unlock();
                        writerCv.notify_one();
                        wakeWriter = false;
                        lock.lock();
                        continue;
                    }
                    ++idleWorkers;
                    workCv.wait(lock);
                    --idleWorkers;
                }
                if (job) {
                    if (idleWorkers > 0 && planItem < itemCount)
                        workCv.notify_one(); // more may be there to take
                }
            }
            if (wakeWriter)
                writerCv.notify_one();
            if (!job)
                return;
            // The entry fails and the archive is closed before it; the program goes on.
            try {
                run(*job, compressor, in, scratch);
            } catch (const std::bad_alloc&) {
                job->error = outOfResourcesText(); // a literal: no memory needed
            } catch (...) {
                job->error = libraryFault();
            }
        }
    }

    void run(Job& job, PieceCompressor& compressor, QByteArray& in, QByteArray& scratch) {
        if (!job.openError.isEmpty()) {
            job.error = job.openError;
            return;
        }
        Source& source = *job.source;
        // However the piece ends: the last one looks at the file once more and closes it.
        const struct LastPiece {
            Source& source;
            ~LastPiece() {
                if (--source.piecesLeft > 0)
                    return;
                qint64 size = 0, modified = 0;
                source.changed = source.file->facts(size, modified) &&
                                 (size != source.size || modified != source.modified);
                source.file->close();
            }
        } lastPiece{source};
        if (!compressor.ready()) {
            job.error = libraryFault();
            return;
        }
        ReadOnlyFile* f = source.file.get();
        if (in.size() < job.length)
            in.resize(qsizetype(job.length));
        qint64 got = 0;
        while (got < job.length && !cancelled) {
            const qint64 n = f->read(qint64(job.offset) + got, in.data() + got, job.length - got);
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

    // Waits until item `index` exists and, for a file, its first piece is done, which
    // makes its planned facts known: what the writer needs of an entry, in one wait.
    // False when no more will come, or on a stop. `first` is that piece (files only).
    bool waitForEntry(qint64 index, Item& copy, Job*& first) {
        std::unique_lock lock(m);
        writerAwaits = 0; // the pieces of the entries before it are written and gone
        writerCv.wait(lock, [&] {
            if (stopping || index >= itemCount)
                return stopping || finishing;
            return item(index).folder || (!jobs.empty() && jobs.front()->done);
        });
        writerAwaits = std::numeric_limits<size_t>::max();
        if (stopping || index >= itemCount)
            return false;
        copy = item(index);
        first = copy.folder ? nullptr : jobs.front().get();
        return true;
    }

    // Waits for the job at `position` of the queue to be done; null when cancelled.
    Job* waitForJob(size_t position) {
        std::unique_lock lock(m);
        writerAwaits = position;
        writerCv.wait(lock, [&] { return stopping || (jobs.size() > position && jobs[position]->done); });
        writerAwaits = std::numeric_limits<size_t>::max();
        return stopping ? nullptr : jobs[position].get();
    }

    // Drops the written jobs and items and lets the workers read further.
    void release(size_t count, qint64 itemsDone) {
        bool wakeWorker = false;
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
            // Only room in the budget lets a worker go on; the one woken wakes the next.
            wakeWorker = count > 0 && idleWorkers > 0;
        }
        if (wakeWorker)
            workCv.notify_one();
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
        openerCv.notify_all();
        ended = true;
        notifyUi();
    }

    // True when all entries are written, or when a source error stopped them (then
    // `error` is set and the archive is closed with the entries before it).
    bool writeEntries() {
        for (qint64 index = 0;; ++index) {
            Item it;
            Job* first = nullptr;
            if (!waitForEntry(index, it, first)) {
                rethrowFailure();
                return !cancelled;
            }
            // Progress is polled by the caller, which looks every few milliseconds anyway:
            // only the end wakes it.
            started = int(index + 1);
            if (it.folder) {
                writeFolder(it);
                release(0, index + 1);
            } else {
                const bool streams = qint64(it.size) > kInFlightBytes;
                const bool ok = streams ? writeStreaming(it, index) : writeWhole(it, index, first);
                if (cancelled)
                    return false;
                if (!ok) {
                    rethrowFailure();
                    return true;
                }
            }
            written = int(index + 1);
        }
    }

    void writeFolder(const Item& it) {
        zipformat::Entry e = zipformat::folderEntry(it.name, it.when, position());
        append(zipformat::localHeader(e, false), true);
        directory.keep(e);
    }

    // Folds a finished piece into the entry.
    static void addPiece(zipformat::Entry& e, const Job& job) {
        e.crc = quint32(crc32_combine(e.crc, job.crc, z_off_t(job.read)));
        e.size += job.read;
        e.compressedSize += quint64(job.out.size());
    }

    // A file of at most kInFlightBytes: all pieces first, then header and data at once.
    bool writeWhole(const Item& it, qint64 index, Job* first) {
        std::vector<Job*> done;
        bool ended = false; // the last piece always ends the stream; one read short ends it early
        QString failed;
        for (int i = 0; i < it.chunks; ++i) {
            Job* job = i == 0 ? first : waitForJob(size_t(i));
            if (!job)
                return false;
            if (!job->error.isEmpty()) {
                if (!it.leaveOutIfUnreadable)
                    return sourceFailed(it, job->error);
                if (failed.isEmpty())
                    failed = job->error;
            }
            if (!ended)
                done.push_back(job);
            ended = ended || job->endsStream;
        }
        if (!failed.isEmpty()) {
            unread.append({it.source, failed});
            release(size_t(it.chunks), index + 1);
            return true;
        }
        const bool zip64Sizes = zipformat::needsZip64Sizes(it.size);
        zipformat::Entry e = zipformat::fileEntry(it.name, it.when, position(), zip64Sizes);
        for (const Job* job : done)
            addPiece(e, *job);
        append(zipformat::localHeader(e, zip64Sizes), true);
        for (const Job* job : done)
            append(job->out, true);
        directory.keep(e);
        noteChange(it);
        release(size_t(it.chunks), index + 1);
        return true;
    }

    // A file whose size or time differed from the opener's once all of it was read changed
    // while it was packed: its entry may hold parts of two states. It is named.
    void noteChange(const Item& it) {
        if (it.open && it.open->changed)
            changed.append(it.source);
    }

    // A larger file: pieces are written as they come, after a header whose CRC and
    // sizes are filled in at the end. The archive's MD5 waits meanwhile and then reads
    // the entry back, as the header comes before the data in the hash.
    bool writeStreaming(const Item& it, qint64 index) {
        const bool zip64Sizes = zipformat::needsZip64Sizes(it.size);
        zipformat::Entry e = zipformat::fileEntry(it.name, it.when, position(), zip64Sizes);
        const quint64 start = e.offset;
        append(zipformat::localHeader(e, zip64Sizes), false);
        bool ended = false;
        QString failed; // a file left out: its other pieces are taken and dropped
        for (int i = 0; i < it.chunks; ++i) {
            Job* job = waitForJob(0);
            if (!job)
                return false;
            if (!job->error.isEmpty() && failed.isEmpty()) {
                rollBack(start);
                if (!it.leaveOutIfUnreadable)
                    return sourceFailed(it, job->error);
                failed = job->error;
            }
            if (!ended && failed.isEmpty()) {
                addPiece(e, *job);
                append(job->out, false);
            }
            ended = ended || job->endsStream;
            release(1, i + 1 == it.chunks ? index + 1 : 0);
        }
        if (!failed.isEmpty()) {
            unread.append({it.source, failed});
            return true;
        }
        if (!zip64Sizes && (e.size >= zipformat::k32Max || e.compressedSize >= zipformat::k32Max)) {
            rollBack(start);
            return sourceFailed(it, QStringLiteral("die Datei wurde während des Packens größer"));
        }
        const QByteArray header = zipformat::localHeader(e, zip64Sizes);
        patch(start, header);
        md5.add(header.constData(), header.size());
        hashBack(start + quint64(header.size()));
        directory.keep(e);
        noteChange(it);
        return true;
    }

    bool sourceFailed(const Item& it, const QString& reason) {
        error = std::make_exception_ptr(SourceReadError(it.source, reason));
        return false;
    }

    // ---- archive bytes

    // The sink of the format: every byte of the archive in order, hashed as written.
    quint64 position() const override { return flushed + quint64(buffer.size()); }
    void append(const QByteArray& bytes) override { append(bytes, true); }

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
                // Closing the window must not wait for gigabytes read back: the archive of a
                // cancelled writer is deleted anyway.
                if (cancelled)
                    return;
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
        directory.write(*this);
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
    : m_path(archivePath), d(std::make_shared<Pipeline>(archivePath)) {
    // Removing a link removes the link itself; the exclusive create then fails rather
    // than follow one planted again in between.
    QFile::remove(archivePath);
    // Read as well: a streamed entry is read back for the archive's MD5.
    if (!d->file.open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered))
        throw Error(QStringLiteral("Die Datei \"%1\" konnte nicht erstellt werden: %2")
                        .arg(archivePath, d->file.errorString()));
    d->buffer.reserve(qsizetype(kWriteSize));
    startThreads(threads);
}

// Each thread holds the pipeline: one let go in a read that does not return finds it still there.
void ZipWriter::startThreads(int threads) {
    if (threads <= 0)
        threads = g_workerCount;
    if (threads <= 0)
        threads = std::max(1, QThread::idealThreadCount()); // the processors this process may use
    try {
        m_threads.start([p = d] { p->writeAll(); });
        m_threads.start([p = d] { p->openAhead(); });
        for (int i = 0; i < threads; ++i) {
            try {
                m_threads.start([p = d] { p->work(); });
            } catch (...) {
                if (i == 0)
                    throw;
                break; // fewer workers make the same bytes, only later
            }
        }
    } catch (...) {
        // The archive is closed with the pipeline, once its threads let go of it.
        d->cancel();
        m_threads.endWithin(ThreadGroup::kPatience);
        throw Error(QStringLiteral("Das Archiv \"%1\" konnte nicht erstellt werden: %2")
                        .arg(m_path, outOfResourcesText()));
    }
}

ZipWriter::~ZipWriter() {
    try {
        close();
    } catch (...) {
        // A destructor must not throw; close() explicitly to see the error.
    }
    d->cancel();
    m_threads.endWithin(ThreadGroup::kPatience);
}

void ZipWriter::addFolder(const QString& name, const QDateTime& when) {
    Pipeline::Item it;
    it.name = zipformat::entryName(name.endsWith(QLatin1Char('\\')) ? name : name + QLatin1Char('\\'));
    it.when = when;
    it.folder = true;
    d->add(std::move(it));
}

void ZipWriter::addFile(const QString& sourcePath, const QString& name, const QDateTime& when,
                        const QByteArray& nativePath, IfUnreadable ifUnreadable) {
    Pipeline::Item it;
    it.source = sourcePath;
    it.leaveOutIfUnreadable = ifUnreadable == IfUnreadable::LeaveOut;
    it.nativeSource = nativePath;
    it.name = zipformat::entryName(name);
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
    std::unique_lock lock(d->uiMutex);
    d->uiCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return d->ended.load(); });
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
    // The writer has ended and stopped the others; a worker or the opener may still hang in
    // a read of a file behind an entry that failed.
    m_threads.endWithin(ThreadGroup::kPatience);
    if (d->error) {
        std::exception_ptr e = d->error;
        d->error = nullptr; // raised once
        try {
            std::rethrow_exception(e);
        } catch (const Error&) {
            throw;
        } catch (...) {
            throw Error(QStringLiteral("Das Archiv \"%1\" konnte nicht erstellt werden: %2")
                            .arg(m_path, outOfResourcesText()));
        }
    }
}

void ZipWriter::cancel() {
    d->cancel();
}

void ZipWriter::setWorkerCount(int threads) {
    g_workerCount = threads;
}

int ZipWriter::entryCount() const {
    return d->ended ? int(d->directory.count()) : 0;
}

QString ZipWriter::md5() const {
    return d->ended ? d->digest : QString();
}

QStringList ZipWriter::changedWhilePacked() const {
    return d->ended ? d->changed : QStringList();
}

QList<ZipWriter::Unread> ZipWriter::leftOutUnread() const {
    return d->ended ? d->unread : QList<Unread>();
}

} // namespace qm
