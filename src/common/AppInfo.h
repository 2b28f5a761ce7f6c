#pragma once
#include <QString>

namespace qm {
inline const QString kAppTitle = QStringLiteral("QuelmarkUpload");
// The build's version (CMake's project version), the same that the Windows files carry.
inline const QString kVersion = QStringLiteral("V" QM_VERSION);
} // namespace qm
