#include "Dialogs.h"

#include "common/AppInfo.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace qm::ui {

namespace {

struct TestState {
    bool enabled = false;
    QList<MsgAnswer> messageAnswers;
    QStringList fileAnswers;
    QStringList folderAnswers;
    QList<std::function<int(QDialog&)>> modalAnswers;
    std::function<void(const MessageRequest&)> onMessage;
    QList<MessageRequest> messages;
    QList<FileRequest> fileRequests;
    QStringList folderPrompts;
    int modalCount = 0;
    int unanswered = 0;
};

TestState& state() {
    static TestState s;
    return s;
}

QMessageBox::Icon toIcon(MsgIcon icon) {
    switch (icon) {
    case MsgIcon::Error:
        return QMessageBox::Critical;
    case MsgIcon::Warning:
        return QMessageBox::Warning;
    case MsgIcon::Question:
        return QMessageBox::Question;
    case MsgIcon::Information:
        return QMessageBox::Information;
    case MsgIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

QString displayText(const QString& text) {
    QString out = text;
    out.replace(QStringLiteral("\n\r"), QStringLiteral("\n"));
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return out;
}

MsgAnswer message(QWidget* owner, const MessageRequest& request) {
    TestState& s = state();
    if (s.enabled) {
        s.messages.append(request);
        if (s.onMessage)
            s.onMessage(request);
        if (!s.messageAnswers.isEmpty())
            return s.messageAnswers.takeFirst();
        ++s.unanswered;
        return request.buttons == MsgButtons::YesNo         ? MsgAnswer::No
               : request.buttons == MsgButtons::YesNoCancel ? MsgAnswer::Cancel
                                                            : MsgAnswer::Ok;
    }
    QMessageBox box(toIcon(request.icon), request.caption, displayText(request.text), QMessageBox::NoButton,
                    owner);
    // Button texts set here, so they are German whatever translations are installed.
    if (request.buttons == MsgButtons::YesNo || request.buttons == MsgButtons::YesNoCancel) {
        QPushButton* yes = box.addButton(QStringLiteral("Ja"), QMessageBox::YesRole);
        QPushButton* no = box.addButton(QStringLiteral("Nein"), QMessageBox::NoRole);
        QPushButton* cancel = request.buttons == MsgButtons::YesNoCancel
                                  ? box.addButton(QStringLiteral("Abbrechen"), QMessageBox::RejectRole)
                                  : nullptr;
        box.setDefaultButton(yes);
        box.setEscapeButton(cancel ? cancel : no);
        box.exec();
        return box.clickedButton() == yes  ? MsgAnswer::Yes
               : box.clickedButton() == no ? MsgAnswer::No
                                           : MsgAnswer::Cancel;
    }
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
    return MsgAnswer::Ok;
}

QString chooseFile(QWidget* owner, const FileRequest& request) {
    TestState& s = state();
    if (s.enabled) {
        s.fileRequests.append(request);
        if (!s.fileAnswers.isEmpty())
            return s.fileAnswers.takeFirst();
        ++s.unanswered;
        return {};
    }
    QFileDialog dialog(owner, request.caption, request.startFolder);
    dialog.setFileMode(QFileDialog::ExistingFile); // path and file must exist
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setNameFilters(request.filters);
    if (!request.filters.isEmpty())
        dialog.selectNameFilter(request.filters.first());
    dialog.setSizeGripEnabled(true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return QDir::toNativeSeparators(dialog.selectedFiles().first());
}

QString chooseFolder(QWidget* owner, const QString& prompt) {
    TestState& s = state();
    if (s.enabled) {
        s.folderPrompts.append(prompt);
        if (!s.folderAnswers.isEmpty())
            return s.folderAnswers.takeFirst();
        ++s.unanswered;
        return {};
    }
    const QString folder =
        QFileDialog::getExistingDirectory(owner, prompt, QString(), QFileDialog::ShowDirsOnly);
    return folder.isEmpty() ? QString() : QDir::toNativeSeparators(folder);
}

int execModal(QDialog& dialog) {
    TestState& s = state();
    if (s.enabled) {
        ++s.modalCount;
        if (!s.modalAnswers.isEmpty())
            return s.modalAnswers.takeFirst()(dialog);
        ++s.unanswered;
        return 0;
    }
    return dialog.exec();
}

void showError(QWidget* owner, const QString& text) {
    message(owner, {kAppTitle, text, MsgIcon::Error, MsgButtons::Ok});
}

namespace testing {

void enable() {
    state().enabled = true;
}
void reset() {
    state() = TestState();
    state().enabled = true;
}
void answerMessage(MsgAnswer answer) {
    state().messageAnswers.append(answer);
}
void answerFile(const QString& path) {
    state().fileAnswers.append(path);
}
void answerFolder(const QString& path) {
    state().folderAnswers.append(path);
}
void answerModal(std::function<int(QDialog&)> handler) {
    state().modalAnswers.append(std::move(handler));
}
void onMessage(std::function<void(const MessageRequest&)> hook) {
    state().onMessage = std::move(hook);
}
const QList<MessageRequest>& messages() {
    return state().messages;
}
const QList<FileRequest>& fileRequests() {
    return state().fileRequests;
}
const QStringList& folderPrompts() {
    return state().folderPrompts;
}
int modalCount() {
    return state().modalCount;
}
int unanswered() {
    return state().unanswered;
}

} // namespace testing

} // namespace qm::ui
