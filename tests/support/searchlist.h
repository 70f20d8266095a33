#pragma once

// What a search dialog's result list shows, for the tests of the dialog and
// of the window that opens it.
#include "searchwindow.h"
#include "ui_searchwindow.h"

#include <QListWidget>
#include <QStringList>

inline QStringList listTexts(const searchWindow *dialog)
{
    QStringList texts;
    for (int row = 0; row < dialog->ui->list->count(); ++row)
        texts << dialog->ui->list->item(row)->text();
    return texts;
}
