#pragma once
// Pieces every benchmark here uses: medians, peak memory, a large test file.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <algorithm>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace qm::bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Peak resident memory of this process so far, in KiB (0 where unknown).
inline long peakRssKiB() {
#ifdef Q_OS_UNIX
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
#else
    return 0;
#endif
}

// A file of `mib` MiB whose blocks all differ, so no layer can cache one block.
inline bool writeTestFile(const QString& path, qint64 mib) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 2654435761u) >> 24);
    for (qint64 i = 0; i < mib; ++i) {
        block[0] = static_cast<char>(i);
        block[1] = static_cast<char>(i >> 8);
        if (f.write(block) != block.size())
            return false;
    }
    return true;
}

} // namespace qm::bench
