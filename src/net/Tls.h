#pragma once
// The TLS rules both clients follow: TLS 1.2 or later, the server's certificate and host
// name always verified, against the system's trusted certificates plus an optional file.
#include <QByteArray>
#include <QString>
#include <curl/curl.h>

namespace qm::net {

// Sets `easy` up to verify. `extraCaFile` (PEM) is trusted beside the system store; its
// certificates are kept in `store`, which must outlive the transfer. Raises qm::Error
// when the file cannot be read.
void requireVerifiedTls(CURL* easy, const QString& extraCaFile, QByteArray& store);

} // namespace qm::net
