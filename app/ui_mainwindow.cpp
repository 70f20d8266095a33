/*
 * Builds the main window's form in one pass: setupUi() creates the controls, has retranslateUi()
 * write their texts, lets fitCaptions() measure those texts and change the font if one is too
 * wide, and last connects the buttons to the window's slots. The widget pointers are null until
 * setupUi() has run, so it must come before any other use of the form. The two combo boxes are
 * left empty here, for the window to fill.
 */
#include "ui_mainwindow.h"

#include "settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

namespace Ui {

namespace {

template <typename W> W *place(QWidget *parent, const char *name, int x, int y, int w, int h)
{
    // The geometry is relative to the parent and no layout adjusts it later, so a control keeps
    // its place and size when the window is resized.
    auto *widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

} // namespace

void MainWindow::setupUi(QMainWindow *window)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->setWindowModality(Qt::NonModal);
    window->resize(382, 241);
    QSizePolicy fixed(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fixed.setHorizontalStretch(0);
    fixed.setVerticalStretch(0);
    fixed.setHeightForWidth(window->sizePolicy().hasHeightForWidth());
    window->setSizePolicy(fixed);
    window->setMinimumSize(0, 0);
    window->setMaximumSize(9999, 9999);
    window->setContextMenuPolicy(Qt::NoContextMenu);

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    centralWidget->setSizePolicy(fixed);

    // With no explicit tab order, the Tab key follows the order in which the controls are created,
    // so moving these lines changes it.
    url = place<QLineEdit>(centralWidget, "url", 10, 20, 331, 20);

    pushButton = place<QPushButton>(centralWidget, "pushButton", 10, 150, 141, 51);
    // Only size and weight are set here. They hold even when fitCaptions() gives the central
    // widget another font; the family is then inherited from there.
    QFont bold;
    bold.setPointSize(12);
    bold.setBold(true);
    pushButton->setFont(bold);
    pushButton->setAutoDefault(true);
    pushButton->setDefault(true);

    progressBar = place<QProgressBar>(centralWidget, "progressBar", 10, 90, 361, 23);
    label = place<QLabel>(centralWidget, "label", 10, 0, 351, 16);
    toolButton = place<QToolButton>(centralWidget, "toolButton", 340, 60, 25, 20);
    outputfile = place<QLineEdit>(centralWidget, "outputfile", 10, 60, 331, 20);
    label_2 = place<QLabel>(centralWidget, "label_2", 10, 40, 141, 16);

    // Sits on the window's bottom edge: 220 + 21 is the height of 241 set above.
    statusbar = place<QLineEdit>(centralWidget, "statusbar", 0, 220, 381, 21);
    statusbar->setAcceptDrops(false);
    statusbar->setReadOnly(true);

    checkBox = place<QCheckBox>(centralWidget, "checkBox", 10, 120, 271, 18);
    checkBox->setChecked(true);

    searchword = place<QLineEdit>(centralWidget, "searchword", 280, 140, 91, 20);
    label_3 = place<QLabel>(centralWidget, "label_3", 350, 120, 31, 16);
    pushButton_2 = place<QPushButton>(centralWidget, "pushButton_2", 300, 190, 75, 23);
    threadcount = place<QComboBox>(centralWidget, "threadcount", 160, 170, 41, 22);
    label_4 = place<QLabel>(centralWidget, "label_4", 160, 150, 111, 16);
    searchTarget = place<QComboBox>(centralWidget, "searchTarget", 300, 160, 69, 22);

    window->setCentralWidget(centralWidget);

    // The texts must be in place before they are measured: an empty caption has no width and would
    // pass as fitting.
    retranslateUi(window);
    fitCaptions();

    // The window's slots are reached by their signatures, as the form knows
    // the window only as a QMainWindow.
    QObject::connect(toolButton, SIGNAL(clicked()), window, SLOT(DialogOpen()));
    // These names are looked up at run time: a renamed slot still compiles, but its button then
    // does nothing and Qt only logs a warning.
    QObject::connect(pushButton, SIGNAL(clicked()), window, SLOT(StartProcessing()));
    QObject::connect(pushButton_2, SIGNAL(clicked()), window, SLOT(startSearch()));

    // Binds only slots named on_<object>_<signal>. MainWindow's slots have no such names, so the
    // connections above are not made twice.
    QMetaObject::connectSlotsByName(window);
}

void MainWindow::retranslateUi(QMainWindow *window)
{
    window->setWindowTitle(
        QCoreApplication::translate("MainWindow", "Rivu tuvila downloader v0.1.4"));
    pushButton->setText(QCoreApplication::translate("MainWindow", "Tallenna"));
    // The host is part of the source text, so a translation of this caption would be found only
    // under the text with that very host in it.
    const QByteArray caption = "URL (http://" + Settings::webHost().toUtf8() +
                               "/video/xx       ; erotettuna voi laittaa monta)";
    label->setText(QCoreApplication::translate("MainWindow", caption.constData()));
    toolButton->setText(QCoreApplication::translate("MainWindow", "..."));
    label_2->setText(QCoreApplication::translate("MainWindow", "Tallenna kansioon"));
    checkBox->setText(QCoreApplication::translate(
        "MainWindow", "Korjaa mp4 paketti jotta toimii muillakin kuin VLC:llä"));
    label_3->setText(QCoreApplication::translate("MainWindow", "Etsi"));
    pushButton_2->setText(QCoreApplication::translate("MainWindow", "Aloita haku"));
    label_4->setText(QCoreApplication::translate("MainWindow", "Yhtäaikaiset lataukset"));
}

namespace {

// Room that a caption's text has inside its widget: a check box gives part of
// its width to the indicator.
int textRoom(const QWidget *w)
{
    if (auto *box = qobject_cast<const QCheckBox *>(w)) {
        const QStyle *style = box->style();
        // With a 13 pixel indicator and 6 pixels of spacing, for example, a check box 271 wide
        // leaves 252 for its text.
        return box->width() - style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) -
               style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
    }
    return w->contentsRect().width();
}

QString captionText(const QWidget *w)
{
    if (auto *l = qobject_cast<const QLabel *>(w))
        return l->text();
    if (auto *b = qobject_cast<const QAbstractButton *>(w))
        return b->text();
    // Any other widget yields an empty text, which measures 0 and so does not count as too wide.
    return QString();
}

} // namespace

// The geometry was drawn for the Windows dialog font. Other platforms' default
// fonts are wider (Debian's 9 pt sans cuts the address caption short), so there
// the form falls back to an 8 pt font with the Windows font's metrics; the
// positions and sizes stay as drawn.
void MainWindow::fitCaptions()
{
#ifndef Q_OS_WIN
    const QWidget *captions[] = {label, label_2, checkBox, label_3, label_4};
    bool overflows = false;
    // One caption that is too wide is enough, and the rest are then not measured; a text exactly
    // as wide as its room still fits.
    for (const QWidget *caption : captions)
        overflows = overflows || caption->fontMetrics().horizontalAdvance(captionText(caption)) >
                                     textRoom(caption);
    if (!overflows)
        return;
    QFont metricCompatible(QStringLiteral("Liberation Sans"));
    metricCompatible.setPointSize(8);
    // Set on the parent, the font reaches all the controls in it, not just the caption that
    // overflowed, so they keep one look. The check runs only during setup; a later retranslateUi()
    // does not repeat it.
    centralWidget->setFont(metricCompatible);
#endif
}

} // namespace Ui
