#pragma once
// Figures of the upload's progress display.
#include <QString>
#include <QtGlobal>

namespace qm {

// Kilobytes per second: count / 1024 / seconds, 0 when no time has passed.
double uploadSpeed(qint64 count, double elapsedSeconds);

// "356 KB/s": rounded to whole kilobytes per second.
QString speedText(double kbPerSecond);

// Remaining time: "<R> Sekunden" below 180 s, else "<R/60 + 1> Minuten";
// "unbekannt" while the speed is 0. More sent than expected (the file grew)
// shows "0 Sekunden".
QString remainingText(qint64 expectedSize, qint64 count, double kbPerSecond);

// The progress bar holds 32-bit values: sizes of 2 GiB and more are shifted
// right by the same number of bits for maximum and position.
int barShift(qint64 maximum);
inline int barValue(qint64 value, int shift) {
    return static_cast<int>(value >> shift);
}

} // namespace qm
