#include "DeflatePieces.h"

#include "ZipFormat.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

namespace qm {

namespace {

// libdeflate's level 6 is both faster and a little smaller than zlib's default level
// on this kind of data; measured by bench/zip_bench.
constexpr int kLevel = 6;
// A piece whose samples do not shrink below this share is stored, not compressed:
// already-compressed data costs a compressor much time for nothing.
constexpr int kSampleSize = 16 * 1024;
constexpr double kIncompressible = 0.98;

void put16(QByteArray& b, quint16 v) {
    b.append(char(v & 0xFF));
    b.append(char(v >> 8));
}

} // namespace

PieceCompressor::PieceCompressor()
    : m_c(libdeflate_alloc_compressor(kLevel)), m_sample(libdeflate_alloc_compressor(1)) {
    m_scratch.resize(256 * 1024);
    m_sampleOut.resize(kSampleSize + 1024);
}

PieceCompressor::~PieceCompressor() {
    libdeflate_free_compressor(m_c);
    libdeflate_free_compressor(m_sample);
}

bool PieceCompressor::ready() const {
    return m_c && m_sample;
}

bool PieceCompressor::compress(const char* data, size_t n, bool final, QByteArray& out) {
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

// Samples at the start, the middle and the end, compressed at the fastest level.
bool PieceCompressor::incompressible(const char* data, size_t n) {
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
void PieceCompressor::stored(const char* data, size_t n, bool final, QByteArray& out) {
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

bool PieceCompressor::endOnByteBoundary(QByteArray& out) {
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
bool PieceCompressor::zlibPiece(const char* data, size_t n, QByteArray& out) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    out.resize(qsizetype(zipformat::deflateWorstCase(n) + 16));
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

} // namespace qm
