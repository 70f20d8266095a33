/*
 * Creates the search dialog's widgets as children of the given dialog, at fixed pixel positions,
 * and wires the buttons to it. setupUi() finishes the texts through retranslateUi(), which can run
 * again after a language change because it only sets texts on widgets that already exist.
 */
#include "ui_searchwindow.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>

namespace Ui {

void searchWindow::setupUi(QDialog *dialog)
{
    // A name the caller has already given the dialog is kept.
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("searchWindow"));
    dialog->resize(541, 405);

    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setGeometry(190, 370, 341, 32);
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);

    list = new QListWidget(dialog);
    list->setObjectName(QStringLiteral("list"));
    list->setGeometry(20, 30, 501, 331);
    list->setAlternatingRowColors(true);
    // A click toggles one entry, so that several programmes can be picked
    // without a modifier key.
    list->setSelectionMode(QAbstractItemView::MultiSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);

    label = new QLabel(dialog);
    label->setObjectName(QStringLiteral("label"));
    label->setGeometry(20, 10, 381, 16);

    // Runs only after the label exists, since it writes through that pointer.
    retranslateUi(dialog);

    // accept() and reject() are virtual, so the dialog's own accept() runs.
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    // Qt pairs slots named on_<object name>_<signal> with children by object name, so the names
    // must be set before this call.
    QMetaObject::connectSlotsByName(dialog);
}

void searchWindow::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("searchWindow", "Haku tuvilasta"));
    label->setText(QCoreApplication::translate("searchWindow", "Löytyi seuraavat tiedot"));
}

} // namespace Ui
