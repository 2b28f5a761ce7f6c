#include "Progress.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm {

double uploadSpeed(qint64 count, double elapsedSeconds) {
    if (elapsedSeconds <= 0)
        return 0;
    return static_cast<double>(count) / 1024.0 / elapsedSeconds;
}

QString speedText(double kbPerSecond) {
    return QString::number(static_cast<qint64>(std::llround(kbPerSecond))) + QStringLiteral(" KB/s");
}

QString remainingText(qint64 expectedSize, qint64 count, double kbPerSecond) {
    if (!(kbPerSecond > 0))
        return QStringLiteral("unbekannt");
    const double exact = static_cast<double>(expectedSize - count) / kbPerSecond / 1024.0;
    // Bounded so that a crawling line cannot overflow the conversion.
    const qint64 seconds = exact < 0 ? 0 : static_cast<qint64>(std::min(exact, 1e15));
    if (seconds < 180)
        return QString::number(seconds) + QStringLiteral(" Sekunden");
    return QString::number(seconds / 60 + 1) + QStringLiteral(" Minuten");
}

int barShift(qint64 maximum) {
    int shift = 0;
    while ((maximum >> shift) > std::numeric_limits<int>::max())
        ++shift;
    return shift;
}

} // namespace qm
