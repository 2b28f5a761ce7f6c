/*
 * Sets up the completion dialog: a fixed-size window with resized fonts, labels fitted into their
 * places, a drawn success picture, and two buttons whose clicks end the dialog with Continue or
 * Close as the result of its modal run.
 */
#include "Fertig_Unit.h"

#include "Look.h"
#include "ui_Fertig_Unit.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QStyle>

using qm::ui::tahoma;

TFertig_FRM::TFertig_FRM(QWidget* parent) : QDialog(parent), ui(new Ui::TFertig_FRM) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(543, 193);
    qm::ui::applyWindowLook(this);

    ui->Label1->setFont(tahoma(19, true));
    qm::ui::fitSingleLine(ui->Label1);
    ui->Label2->setFont(tahoma(16));
    ui->Label3->setFont(tahoma(16));
    // Each may grow down to the next control.
    qm::ui::fitWrappedLabel(ui->Label2, ui->Label3->y() - ui->Label2->y());
    // Label3 stops 4 px above the Weiter button; for example, at y 100 with the button at y 150 it
    // may grow to 46 px.
    qm::ui::fitWrappedLabel(ui->Label3, ui->Weiter_BTN->y() - ui->Label3->y() - 4);
    ui->Image1->setPixmap(successPicture());

    ui->Weiter_BTN->setIcon(style()->standardIcon(QStyle::SP_ArrowRight));
    ui->Exit_BTN->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    connect(ui->Weiter_BTN, &QPushButton::clicked, this, [this] { done(Continue); });
    connect(ui->Exit_BTN, &QPushButton::clicked, this, [this] { done(Close); });
}

TFertig_FRM::~TFertig_FRM() {
    delete ui;
}

QPixmap TFertig_FRM::successPicture() {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The gradient is lighter at (26, 22), up and left of the circle's centre (32, 32), so the
    // button looks lit from the top left.
    QRadialGradient g(QPointF(26, 22), 40);
    g.setColorAt(0, QColor(0x7C, 0xD6, 0x5A));
    g.setColorAt(1, QColor(0x1E, 0x8B, 0x24));
    p.setPen(QPen(QColor(0x17, 0x6B, 0x1C), 2));
    p.setBrush(g);
    // The 3 px margin keeps the 2 px outline inside the 64 px pixmap.
    p.drawEllipse(QRectF(3, 3, 58, 58));
    QPainterPath tick;
    tick.moveTo(18, 33);
    tick.lineTo(28, 44);
    tick.lineTo(47, 21);
    p.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
    return pm;
}
