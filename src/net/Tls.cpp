#include "Tls.h"

#include "common/Error.h"

#include <QFile>

namespace qm::net {

void requireVerifiedTls(CURL* easy, const QString& extraCaFile, QByteArray& store) {
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The system's own store: on Windows its certificate store; with OpenSSL elsewhere
    // libcurl takes the system's bundle anyway and leaves this option aside.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
    store.clear();
    if (extraCaFile.isEmpty())
        return;
    QFile extra(extraCaFile);
    if (!extra.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Die Zertifikatsdatei \"%1\" kann nicht gelesen werden: %2")
                        .arg(extraCaFile, extra.errorString()));
    // A CA blob replaces libcurl's default bundle, so the system bundle goes in too.
    char* bundle = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle) {
        QFile system(QString::fromLocal8Bit(bundle));
        if (system.open(QIODevice::ReadOnly))
            store = system.readAll() + '\n';
    }
    store += extra.readAll();
    curl_blob blob{store.data(), size_t(store.size()), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
}

} // namespace qm::net
