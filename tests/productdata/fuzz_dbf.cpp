// libFuzzer target for the dBASE reader: each input becomes a table file that is
// opened and read by number and by name, then pre-filled from both the quick way and
// the plain way. Only the reader's own errors are expected, and the two pre-fills
// must agree.
#include "DbfProbe.h"
#include "common/UserHooks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct SilentHooks : qm::UserHooks {
    qm::MsgAnswer message(const qm::MessageRequest&) override { return qm::MsgAnswer::Ok; }
    void status(const QString&) override {}
    void pump() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir dir;
    if (!dir.isValid())
        std::abort();
    QFile file(dir.filePath(QStringLiteral("in.dbf")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    if (file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
        std::abort();
    file.close();
    SilentHooks hooks;
    const QStringList log = probeDbf(dir.path() + u'/', QStringLiteral("in.dbf"), hooks);
    for (const QString& line : log) {
        if (line.startsWith(QLatin1String("unexpected: ")))
            std::abort();
    }
    const QStringList quick = prefillOutcome(dir.path() + u'/', QStringLiteral("in.dbf"));
    if (quick != plainPrefillOutcome(dir.path() + u'/', QStringLiteral("in.dbf")))
        std::abort();
    for (const QString& line : quick) {
        if (line.startsWith(QLatin1String("unexpected: ")))
            std::abort();
    }
    return 0;
}
