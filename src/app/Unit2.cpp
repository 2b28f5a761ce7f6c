/*
 * A chooser dialog offers four ways to pick what to send and closes with a code for the chosen
 * one. The constructor sets a fixed-size tool window, fonts, exclusive radio buttons and their
 * explaining labels. Each programmatic show re-enables the options whose folders and files exist
 * on this machine. Confirming returns the checked option's code through done(), and cancelling
 * rejects.
 */
#include "Unit2.h"

#include "Look.h"
#include "common/FileFacts.h"
#include "ui_Unit2.h"

#include <QButtonGroup>
#include <QShowEvent>
#include <QStyle>

using qm::ui::tahoma;

TAssistent_FRM::TAssistent_FRM(QWidget* parent) : QDialog(parent), ui(new Ui::TAssistent_FRM) {
    ui->setupUi(this);
    // Tool-window frame: small title bar, fixed size.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(498, 533);
    qm::ui::applyWindowLook(this);

    ui->Label1->setFont(tahoma(19));
    qm::ui::fitSingleLine(ui->Label1);
    // The group makes the four radio buttons exclusive, so at most one is checked when
    // BitBtn1Click reads them.
    auto* group = new QButtonGroup(this);
    for (QRadioButton* rb : {ui->ORVAN_RB, ui->Datei_RB, ui->Reports_RB, ui->Ordner_RB}) {
        rb->setFont(tahoma(16));
        qm::ui::fitSingleLine(rb);
        group->addButton(rb);
    }
    // A screen reader reads each option with the text that explains it.
    const QPair<QRadioButton*, QLabel*> options[] = {{ui->ORVAN_RB, ui->ORVAN_LBL},
                                                     {ui->Datei_RB, ui->Datei_LBL},
                                                     {ui->Reports_RB, ui->Reports_LBL},
                                                     {ui->Ordner_RB, ui->Ordner_LBL}};
    for (const auto& [rb, label] : options)
        rb->setAccessibleDescription(label->text());
    // Each explaining label is paired with the widget below it; the gap between their tops is the
    // height the wrapped label may fill.
    const QPair<QLabel*, QWidget*> texts[] = {{ui->ORVAN_LBL, ui->Datei_RB},
                                              {ui->Datei_LBL, ui->Reports_RB},
                                              {ui->Reports_LBL, ui->Ordner_RB},
                                              {ui->Ordner_LBL, ui->BitBtn1}};
    for (const auto& [label, next] : texts) {
        label->setFont(tahoma(12));
        qm::ui::fitWrappedLabel(label, next->y() - label->y());
    }

    ui->BitBtn1->setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));
    ui->BitBtn2->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
    connect(ui->BitBtn1, &QPushButton::clicked, this, &TAssistent_FRM::BitBtn1Click);
    connect(ui->BitBtn2, &QPushButton::clicked, this, &QDialog::reject);

    qm::ui::centerOnScreen(this);
}

TAssistent_FRM::~TAssistent_FRM() {
    delete ui;
}

void TAssistent_FRM::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Spontaneous shows come from the window system, such as restoring from minimized, so the
    // checks run only when the program itself shows the dialog.
    if (!event->spontaneous())
        FormShow();
}

void TAssistent_FRM::FormShow() {
    // The product option is preselected whenever its folder exists.
    if (qm::folderExists(QStringLiteral("c:\\orvan2000"))) {
        ui->ORVAN_RB->setEnabled(true);
        ui->ORVAN_LBL->setEnabled(true);
        ui->ORVAN_RB->setChecked(true);
    } else {
        ui->ORVAN_RB->setEnabled(false);
        ui->ORVAN_LBL->setEnabled(false);
    }
    // Settings-and-reports needs both the report folder and the parameter file.
    const bool reports = qm::folderExists(QStringLiteral("c:\\orvan2000\\report")) &&
                         qm::fileExists(QStringLiteral("c:\\orvan2000\\para.dbf"));
    ui->Reports_RB->setEnabled(reports);
    ui->Reports_LBL->setEnabled(reports);
}

void TAssistent_FRM::BitBtn1Click() {
    int result = 0;
    if (ui->Datei_RB->isChecked())
        result = OneFile;
    if (ui->Reports_RB->isChecked())
        result = SettingsAndReports;
    if (ui->ORVAN_RB->isChecked())
        result = ProductFolder;
    if (ui->Ordner_RB->isChecked())
        result = ChosenFolder;
    // With no button checked the result stays 0 and the dialog stays open.
    if (result != 0)
        done(result);
}
