// The text of a child's output as the download job and the search read it:
// the tools' progress records and the fetch tool's result page alike.
#include "childoutput.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;

class TestChildOutput : public QObject
{
    Q_OBJECT

private slots:
    void textOfRead_data();
    void textOfRead();
};

void TestChildOutput::textOfRead_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("progress record") << QByteArray("12.5%)\r") << u"12.5%)\r"_s;
    QTest::newRow("page markup") << QByteArray("<p>abc</p>") << u"<p>abc</p>"_s;
    QTest::newRow("latin-1 letters") << QByteArray("s\xe4\xe4 \xd6") << u"sää Ö"_s;
    QTest::newRow("bytes above 127 one by one") << QByteArray("P\xc3\xb6") << u"P\u00c3\u00b6"_s;
    QTest::newRow("utf-8 is read byte by byte") << QByteArray("s\xc3\xa4") << u"s\u00c3\u00a4"_s;
    QTest::newRow("zero byte ends the read") << QByteArray("ab\0cd", 5) << u"ab"_s;
    QTest::newRow("zero byte ends the page")
        << QByteArray("<p>a</p>\0<p>b</p>", 17) << u"<p>a</p>"_s;
    QTest::newRow("zero byte first") << QByteArray("\0abc", 4) << QString();
}

void TestChildOutput::textOfRead()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(ChildOutput::textOfRead(bytes), text);
}

QTEST_APPLESS_MAIN(TestChildOutput)
#include "tst_childoutput.moc"
