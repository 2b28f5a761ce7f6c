#pragma once
// Raw Deflate of a file in pieces held in memory, compressed one by one (on any number
// of threads) and joined into one stream: every piece but the last ends on a byte
// boundary with an empty stored block (what zlib's Z_SYNC_FLUSH writes), after the
// final-block bit of its last block is cleared. libdeflate does not say where that
// block begins, so zlib's inflate finds it (Z_BLOCK stops at each block boundary).
// How a piece is compressed depends on its bytes alone.
#include <QByteArray>

#include <cstddef>

struct libdeflate_compressor;

namespace qm {

// The compressor of one worker: libdeflate at level 6; pieces that sample as already
// compressed are stored.
class PieceCompressor {
public:
    PieceCompressor();
    ~PieceCompressor();
    PieceCompressor(const PieceCompressor&) = delete;
    PieceCompressor& operator=(const PieceCompressor&) = delete;

    // False when the library could not make its compressors.
    bool ready() const;

    // Raw Deflate of data[0, n) into `out`; `final` ends the stream, else the output
    // ends on a byte boundary and the next piece can follow it. False on a library fault.
    bool compress(const char* data, size_t n, bool final, QByteArray& out);

private:
    // Samples at the start, the middle and the end, compressed at the fastest level.
    bool incompressible(const char* data, size_t n);
    // Stored blocks of at most 65535 bytes; they start and end on a byte boundary.
    static void stored(const char* data, size_t n, bool final, QByteArray& out);
    bool endOnByteBoundary(QByteArray& out);
    // zlib at its default level, ended with Z_SYNC_FLUSH: the same kind of joint,
    // should libdeflate's output ever not be what endOnByteBoundary expects.
    static bool zlibPiece(const char* data, size_t n, QByteArray& out);

    libdeflate_compressor* m_c;
    libdeflate_compressor* m_sample;
    QByteArray m_scratch;
    QByteArray m_sampleOut;
};

} // namespace qm
