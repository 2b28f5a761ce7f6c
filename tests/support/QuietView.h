#pragma once
// A transfer session's view that answers every message with OK and shows nothing: for tests that
// judge only what arrived.
#include "transfer/TransferSession.h"

namespace qm::test {

class QuietView : public TransferView {
public:
    MsgAnswer message(const MessageRequest&) override { return MsgAnswer::Ok; }
    void status(const QString&) override {}
    void pump() override {}
    void transferStateChanged(int) override {}
    void dataUploadStarting() override {}
    void workBegin(qint64) override {}
    void workResumed(qint64) override {}
    void work(qint64) override {}
    void workEnd() override {}
};

} // namespace qm::test
