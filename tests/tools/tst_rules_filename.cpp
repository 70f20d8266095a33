// The names the tool saves under: the title made safe for any file system,
// the programme's ID, the copy number, and a length cut at a whole
// character.
#include "filename.h"
#include "rulesupport.h"

#include <QtTest>

using namespace rtmptool;

namespace {

// The decoded text must also encode back to the very same bytes, so anything the decoder drops or
// changes fails the test. Stateless makes a character cut off at the end count as an error.
bool isValidUtf8(const QByteArray &a)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens on conversion to QString, so hasError() means something only after this
    // line.
    const QString s = decoder.decode(a);
    return !decoder.hasError() && s.toUtf8() == a;
}

} // namespace

class TestFileNameRules : public QObject
{
    Q_OBJECT

private slots:
    void savedFileName_data();
    void savedFileName();
};

// Values in a row must follow the column order and types, as QFETCH reads them back by name.
void TestFileNameRules::savedFileName_data()
{
    QTest::addColumn<QByteArray>("title");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<int>("copy");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray aa = "\xc3\xa4"; // ä, two bytes
    QTest::newRow("Finnish title") << QByteArray("S\xc3\xa4\xc3\xa4tiedote") << QByteArray("1001")
                                   << 1 << QByteArray("S\xc3\xa4\xc3\xa4tiedote-1001.flv");
    QTest::newRow("second copy") << QByteArray("S\xc3\xa4\xc3\xa4tiedote") << QByteArray("1001")
                                 << 2 << QByteArray("S\xc3\xa4\xc3\xa4tiedote-1001 (2).flv");
    QTest::newRow("no title") << QByteArray() << QByteArray("1001") << 1 << QByteArray("1001.flv");
    QTest::newRow("no title, third copy")
        << QByteArray() << QByteArray("1001") << 3 << QByteArray("1001 (3).flv");
    QTest::newRow("characters forbidden on Windows and Linux")
        << QByteArray("Uutiset: \"A/B\" <1|2>?*\\") << QByteArray("7") << 1
        << QByteArray("Uutiset_ _A_B_ _1_2____-7.flv");
    // A tab inside the title is replaced, not trimmed. The literal is split because \x7f would
    // otherwise take the d as another hex digit.
    QTest::newRow("control characters") << QByteArray("a\tb\rc\x7f"
                                                      "d\x01")
                                        << QByteArray("7") << 1 << QByteArray("a_b_c_d_-7.flv");
    // U+0085 is two bytes but one character, hence a single underscore.
    QTest::newRow("C1 control character") << QByteArray("a\xc2\x85"
                                                        "b")
                                          << QByteArray("7") << 1 << QByteArray("a_b-7.flv");
    QTest::newRow("blanks and line breaks around")
        << QByteArray("\n  Uutiset \t\r\n") << QByteArray("7") << 1 << QByteArray("Uutiset-7.flv");
    QTest::newRow("leading dots") << QByteArray("..piilo") << QByteArray("7") << 1
                                  << QByteArray("__piilo-7.flv");
    // The dot leads only once the blanks are gone, so trimming has to come before the check for
    // dots.
    QTest::newRow("leading dot after blanks")
        << QByteArray("  .x") << QByteArray("7") << 1 << QByteArray("_x-7.flv");
    QTest::newRow("dots inside stay")
        << QByteArray("Osa 1. ja 2.") << QByteArray("7") << 1 << QByteArray("Osa 1. ja 2.-7.flv");
    // Nothing is left after trimming, so the hyphen before the ID goes too.
    QTest::newRow("only blanks") << QByteArray(" \t ") << QByteArray("7") << 1
                                 << QByteArray("7.flv");
    // Bytes that form no character are replaced one by one, two here.
    QTest::newRow("invalid UTF-8") << QByteArray("a\xff\xfe"
                                                 "b")
                                   << QByteArray("7") << 1 << QByteArray("a__b-7.flv");
    QTest::newRow("overlong slash")
        << QByteArray("\xc0\xaf") << QByteArray("7") << 1 << QByteArray("__-7.flv");
    QTest::newRow("cut-off character at the end")
        << QByteArray("ab\xc3") << QByteArray("7") << 1 << QByteArray("ab_-7.flv");
    QTest::newRow("emoji kept") << QByteArray("Juhla \xf0\x9f\x8e\x89") << QByteArray("7") << 1
                                << QByteArray("Juhla \xf0\x9f\x8e\x89-7.flv");
    // 150 bytes at most: "-1001.flv" takes 9 of them, leaving 141 bytes for
    // the title, which is 70 whole ä.
    QTest::newRow("long title cut at a character")
        << aa.repeated(100) << QByteArray("1001") << 1 << aa.repeated(70) + "-1001.flv";
    // "-1001 (12).flv" takes 14 bytes, leaving 136, which is exactly 68 ä.
    QTest::newRow("long title with copy number")
        << aa.repeated(100) << QByteArray("1001") << 12 << aa.repeated(68) + "-1001 (12).flv";
    // The 141 bytes left hold 140 x and one blank; that blank is dropped after the cut, so the
    // name has 149 bytes.
    QTest::newRow("cut leaves no trailing blank")
        << QByteArray("x").repeated(140) + "  tail" << QByteArray("1001") << 1
        << QByteArray("x").repeated(140) + "-1001.flv";
    // The ID itself is cut, to 150 - 4 = 146 digits before ".flv", and the title disappears with
    // its hyphen.
    QTest::newRow("very long ID alone") << QByteArray("Nimi") << QByteArray("9").repeated(200) << 1
                                        << QByteArray("9").repeated(146) + ".flv";
}

void TestFileNameRules::savedFileName()
{
    QFETCH(QByteArray, title);
    QFETCH(QByteArray, id);
    QFETCH(int, copy);
    QFETCH(QByteArray, expected);

    // The namespace must be spelled out: inside this class the plain name would find the test
    // slot.
    const QByteArray name = q(rtmptool::savedFileName(title.toStdString(), id.toStdString(), copy));
    QCOMPARE(name, expected);
    // The long rows above spell out 150 bytes, so they need new numbers if this constant changes.
    QVERIFY(name.size() <= int(maxFileNameBytes));
    QVERIFY(isValidUtf8(name));
}

QTEST_APPLESS_MAIN(TestFileNameRules)
#include "tst_rules_filename.moc"
