#pragma once
// Date and time patterns: hh/HH hour, nn/NN minute (mm/MM right after an hour token
// too), ss/SS second, yyyy year, mm month elsewhere, dd day, ddd the locale's
// abbreviated weekday name. Every other character is copied.
#include <QDateTime>
#include <QString>

namespace qm {

QString formatDateTime(const QString& pattern, const QDateTime& when);

} // namespace qm
