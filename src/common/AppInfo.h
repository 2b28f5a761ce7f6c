#pragma once
#include <QString>

namespace qm {
inline const QString kAppTitle = QStringLiteral("QuelmarkUpload");
inline const QString kVersion = QStringLiteral("V1.24");
} // namespace qm
