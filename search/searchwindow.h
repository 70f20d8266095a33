#pragma once

#include <QDialog>
#include <QProcess>
#include <QString>

class QEvent;
class QLineEdit;
class QTimer;

namespace Ui {
class searchWindow;
}

// One search: fetches the service's result page for a search word and media
// kind, lists the programmes found, and on OK appends the picked programmes'
// addresses to the main window's address line. Each search has a dialog of
// its own, which lives as long as its parent; OK, Cancel and closing only hide
// it, and a hidden dialog still finishes its search.
class searchWindow : public QDialog
{
    Q_OBJECT

public:
    // Builds the dialog; the search starts with beginSearch().
    searchWindow(QWidget *parent, const QString &searchWord, QLineEdit *urlEdit,
                 const QString &target);
    ~searchWindow() override;

    // Starts fetching the service's result page for the dialog's word and
    // target and returns at once; the list fills itself when the fetch ends.
    // Called once per dialog.
    void beginSearch();
    // The same for a result page at the given address.
    void beginSearchAt(const QString &pageAddress);

    Ui::searchWindow *ui;

    // The slots' order is part of the dialog's meta-object; keep it.
public slots:
    // One look at the fetch, every 500 ms until it has ended; then the list
    // gets the page's entries, or "Haku epäonnistui" if the fetch failed.
    void pollProcess();

protected:
    void changeEvent(QEvent *event) override;

private slots:
    void accept() override;

private:
    QProcess process;
    QString word;
    QLineEdit *addressLine; // the main window's; not owned
    QTimer *timer;
    QString mediaKind;
};
