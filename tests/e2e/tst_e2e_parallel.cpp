// Seven addresses with five downloads at a time: the batch never runs more
// than five tools at once, starts the next address as soon as one ends, and
// saves all seven programmes complete.
//
// The downloads run at the pace of real time (the paced rtmpdump-rivu comes
// first on PATH), so that they overlap long enough to be counted; the
// programmes are made short for it here, instead of the demo's long ones.
#include "e2esupport.h"
#include "mainwindow.h"
#include "rtmpserver.h"
#include "testmedia.h"
#include "ui_mainwindow.h"

#include <QDir>
#include <QLineEdit>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

class TestE2eParallel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fiveAtOnceOfSeven();
};

void TestE2eParallel::initTestCase()
{
    QString why;
    QVERIFY2(E2e::prepareWorkingDirectory(QStringLiteral(RIVU_E2E_WORKDIR), &why), qPrintable(why));
}

void TestE2eParallel::fiveAtOnceOfSeven()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString media = root.filePath(u"media"_s);
    const QString html = root.filePath(u"html"_s);
    QVERIFY(QDir().mkpath(media + u"/video"_s) && QDir().mkpath(media + u"/audio"_s) &&
            QDir().mkpath(html));
    QList<E2e::Programme> programmes;
    for (int n = 1; n <= 7; ++n) {
        const QString kind = n % 2 ? u"video"_s : u"audio"_s;
        const E2e::Programme p{u"jakso-%1"_s.arg(n), kind, 3, u"Yöjakso %1"_s.arg(n)};
        QString error;
        QVERIFY2(TestMedia::makeFlv(E2e::servedFile(media, kind, p.id),
                                    {p.title, double(p.seconds), kind == u"video"_s}, &error),
                 qPrintable(error));
        programmes.append(p);
    }

    QTemporaryDir out;
    QVERIFY(out.isValid());
    E2e::Session session(media, html);
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();
    QStringList line;
    for (const E2e::Programme &p : programmes)
        line.append(session.pageAddress(p.kind, p.id));
    E2e::typeText(window.ui->url, line.join(u';'));
    E2e::typeText(window.ui->outputfile, out.path());
    QVERIFY(E2e::chooseItem(window.ui->threadcount, u"5"_s));
    session.statusTexts.clear();

    E2e::ChildSampler tools("rtmpdump-rivu");
    const bool ended = session.runBatch(120000);
    tools.stop();
    QVERIFY2(ended, qPrintable(session.statusTexts.join(u" | "_s)));
    // Five at most, and five indeed: fewer would mean the downloads were too
    // short to overlap, and the count proved nothing.
    QVERIFY2(
        tools.maximum() == 5,
        qPrintable(
            u"at most %1 tools at once in %2 samples"_s.arg(tools.maximum()).arg(tools.samples())));

    QCOMPARE(session.statusTexts, E2e::batchTexts(7, 5));
    QCOMPARE(window.ui->progressBar->value(), 100);

    QStringList names;
    for (const E2e::Programme &p : programmes)
        names.append(E2e::savedName(p));
    names.sort();
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name), names);
    for (const E2e::Programme &p : programmes) {
        const QString output = out.filePath(E2e::savedName(p));
        const QString difference =
            E2e::frameDifference(output, E2e::servedFile(media, p.kind, p.id));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        const E2e::Probe info = E2e::probe(output);
        QVERIFY2(qAbs(info.duration - p.seconds) < 0.15, qPrintable(output));
    }
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
}

QTEST_MAIN(TestE2eParallel)
#include "tst_e2e_parallel.moc"
