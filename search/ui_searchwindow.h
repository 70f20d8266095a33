#pragma once

class QDialog;
class QDialogButtonBox;
class QLabel;
class QListWidget;

namespace Ui {

// The search dialog's controls, placed at fixed positions without layouts. The
// object only points to the widgets: they are children of the dialog and die
// with it.
class searchWindow
{
public:
    QDialogButtonBox *buttonBox = nullptr;
    QListWidget *list = nullptr;
    QLabel *label = nullptr;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

} // namespace Ui
