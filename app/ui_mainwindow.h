#pragma once

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QToolButton;
class QWidget;

namespace Ui {

// The main window's controls, placed at fixed positions without layouts. The
// object only points to the widgets: they are children of the window and die
// with it.
class MainWindow
{
public:
    QWidget *centralWidget = nullptr;
    QLineEdit *url = nullptr;
    QPushButton *pushButton = nullptr;
    QProgressBar *progressBar = nullptr;
    QLabel *label = nullptr;
    QToolButton *toolButton = nullptr;
    QLineEdit *outputfile = nullptr;
    QLabel *label_2 = nullptr;
    QLineEdit *statusbar = nullptr;
    QCheckBox *checkBox = nullptr;
    QLineEdit *searchword = nullptr;
    QLabel *label_3 = nullptr;
    QPushButton *pushButton_2 = nullptr;
    QComboBox *threadcount = nullptr;
    QLabel *label_4 = nullptr;
    QComboBox *searchTarget = nullptr;

    void setupUi(QMainWindow *window);
    void retranslateUi(QMainWindow *window);

private:
    void fitCaptions();
};

} // namespace Ui
