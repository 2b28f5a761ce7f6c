#pragma once
// The transfer assistant: which of the four ways of sending data to use.
#include <QDialog>

namespace Ui {
class TAssistent_FRM;
}

class TAssistent_FRM : public QDialog {
    Q_OBJECT
public:
    // Results: -1 one file, -2 settings and print reports, -3 the whole product
    // folder, -4 a chosen folder; anything else: nothing chosen.
    enum Result { OneFile = -1, SettingsAndReports = -2, ProductFolder = -3, ChosenFolder = -4 };

    explicit TAssistent_FRM(QWidget* parent = nullptr);
    ~TAssistent_FRM() override;

    Ui::TAssistent_FRM* ui;

    void FormShow();

public slots:
    void BitBtn1Click();

protected:
    void showEvent(QShowEvent* event) override;
};
