/*
 * Raises a row's default height by twice the distance the marked capitals reach above the font's
 * ascent.
 */
#include "wholeletterrows.h"

#include <QFontMetrics>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

QString WholeLetterRows::markedCapitals()
{
    return u"ÅÄÖŠŽ"_s;
}

QSize WholeLetterRows::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    const QFontMetrics metrics(option.font);
    // One pixel more for the antialiased edge of the marks' ink.
    const int above = -metrics.tightBoundingRect(markedCapitals()).top() + 1 - metrics.ascent();
    // Ink top at -15 with ascent 13 gives 3, so the row grows by 6.
    if (above > 0)
        size.setHeight(size.height() + 2 * above);
    return size;
}
