#pragma once

#include <QStyledItemDelegate>

// List rows tall enough for every Finnish capital. A row is as high as the
// font's line, and a font's ascent may stop below the dots of Ä and Ö or the
// ring and carons of Å, Š and Ž ("Öljynporauslautta" would read as
// "Oljynporauslautta"), so each row gets room above and, since the text is
// centred in its row, as much below.
class WholeLetterRows : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The capitals whose marks reach highest above the line.
    static QString markedCapitals();
};
