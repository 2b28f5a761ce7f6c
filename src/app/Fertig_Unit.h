#pragma once
// The completion dialog: end the program or send more data.
#include <QDialog>

namespace Ui {
class TFertig_FRM;
}

class TFertig_FRM : public QDialog {
    Q_OBJECT
public:
    // Results; closing with the close box gives 0 and counts as "continue".
    enum Result { Continue = 1, Close = 2 };

    explicit TFertig_FRM(QWidget* parent = nullptr);
    ~TFertig_FRM() override;

    Ui::TFertig_FRM* ui;

    // The success symbol: a green round button with a white check mark, 64 x 64.
    static QPixmap successPicture();
};
