#pragma once
// Small text helpers shared by every module.
#include <QString>

namespace qm {

// Removes every character up to U+0020 (blanks and control characters) from both ends.
QString trimText(const QString& text);

// Every occurrence of `what` in `text` replaced by `with`.
QString replaceAll(const QString& text, const QString& what, const QString& with);

// The part of `text` after the first occurrence of `what`, searched without regard
// to letter case; empty when `what` does not occur.
QString textAfter(const QString& text, const QString& what);

// The part of a Windows path after its last backslash.
QString baseName(const QString& path);

// A file's name without its folder: the text after the last "/", "\" or ":".
QString fileNameOf(const QString& path);

// A path without the separators ("/", "\") it ends in; a root of one stays as it is.
QString withoutEndSeparators(const QString& path);

// Upper case for the ASCII letters a-z only; every other character stays as it is.
QString asciiUpper(const QString& text);

// "128,4 MB": a size as the questions to the customer give it; below a tenth of a MB in KB
// ("48 KB", rounded up), so that a small file is never "0,0 MB".
QString megabytesText(qint64 bytes);

// The line breaks of message texts and reports: line feed, then carriage return.
inline const QString kBreak = QStringLiteral("\n\r");

} // namespace qm
