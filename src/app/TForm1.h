#pragma once
// The main window: file, customer fields, message, progress and the status line.
#include "common/UserHooks.h"

#include <QDateTime>
#include <QMainWindow>
#include <QStringList>

class QLabel;
class QTimer;

namespace Ui {
class TForm1;
}

class TAssistent_FRM;
class TFertig_FRM;

class TForm1 : public QMainWindow, public qm::UserHooks {
    Q_OBJECT
public:
    // Runs FormCreate; `arguments` are the command-line arguments after the program name.
    explicit TForm1(const QStringList& arguments, QWidget* parent = nullptr);
    ~TForm1() override;

    // The two dialogs, created after this window.
    void attachDialogs(TAssistent_FRM* assistent, TFertig_FRM* fertig);

    Ui::TForm1* ui;
    QLabel* StatusPanel = nullptr;
    QTimer* Timer1 = nullptr;

    // State shared by the handlers.
    int TransferState = 0;
    QDateTime WorkStart;
    qint64 SelectedFileSize = 0;
    QString FileMD5;
    QString TransferTimestamp;
    int SubfolderChoice = 0;
    QString DataPath;
    QString DBMasterPath;

    void Status(const QString& Msg);
    void DisableButtons();
    void EnableButtons();
    void SetControlStatus(bool State);
    void pump() override;

    void ShowFileInfo();
    void ShowAssistent();
    void StarteAssistent(int mr);

    // qm::UserHooks
    qm::MsgAnswer message(const qm::MessageRequest& request) override;
    void status(const QString& text) override { Status(text); }

public slots:
    void FileSelect_BTNClick();
    void Transfer_BTNClick();
    void Timer1Timer();
    void Funktionwhlen1Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void FormShow();

    QStringList m_arguments;
    TAssistent_FRM* m_assistent = nullptr;
    TFertig_FRM* m_fertig = nullptr;
};
