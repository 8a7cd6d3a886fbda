/*
 * Checks the embedded image and translation resources against fixed expectations: the logo's
 * format and size, the icon's frame count and range of square sizes, and the German message
 * catalogue. Each translation test loads a fresh QTranslator from the build directory through
 * loadGerman, then looks up one source text in one context. Data rows supply the context, the
 * English text and, where one is expected, the German text. The second table lists pairs that must
 * have no German entry, including texts that are translated only in another context, so it also
 * shows that lookups are keyed by context.
 */
#include <QtTest>

#include <QImageReader>
#include <QTranslator>

#include "support/testpaths.h"

// The pictures and the German translation that the updater embeds.
class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void logoIs48By48Png();
    void iconHoldsTenSizesFrom16To256();
    void germanTranslation_data();
    void germanTranslation();
    void untranslatedTextsStayEnglish_data();
    void untranslatedTextsStayEnglish();

private:
    bool loadGerman(QTranslator& translator);
};

void TestResources::logoIs48By48Png()
{
    QImageReader reader(TestPaths::sourceDir() + "/ui/images/corvela_logo.png");
    // format() probes the file before any read, so a file whose contents are not PNG fails here
    // rather than at the size check.
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage logo = reader.read();
    // The reader's own reason is put into the failure message, so a broken file says why it would
    // not decode.
    QVERIFY2(!logo.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(logo.size(), QSize(48, 48));
}

void TestResources::iconHoldsTenSizesFrom16To256()
{
    QImageReader reader(TestPaths::sourceDir() + "/ui/images/application.ico");
    QCOMPARE(reader.format(), QByteArray("ico"));
    // imageCount is the number of frames stored in the icon file.
    QCOMPARE(reader.imageCount(), 10);
    QList<int> sides;
    for (int i = 0; i < reader.imageCount(); ++i) {
        // Each frame is selected by index rather than by relying on read() to advance, so a false
        // return names the frame that cannot be reached.
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(QStringLiteral("image %1: %2").arg(i).arg(reader.errorString())));
        QCOMPARE(image.width(), image.height());
        sides.append(image.width());
    }
    // After sorting, the smallest side is first and the largest last; with ten frames, a set of
    // size ten means no side repeats, while two 32-pixel frames would leave only nine distinct
    // sides.
    std::sort(sides.begin(), sides.end());
    QCOMPARE(sides.first(), 16);
    QCOMPARE(sides.last(), 256);
    QCOMPARE(QSet<int>(sides.begin(), sides.end()).size(), 10);
}

// Returns the loader's result, which is false when the compiled catalogue is absent, so callers
// fail outright instead of comparing against an empty lookup.
bool TestResources::loadGerman(QTranslator& translator)
{
    // The file that the build compiles from ui/i18n/update_de.ts and embeds as :/i18n/update_de.qm.
    return translator.load(TestPaths::buildDir() + "/update_de.qm");
}

void TestResources::germanTranslation_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("german");
    QTest::newRow("start") << "MainWindow" << "Start Update" << "Update starten";
    QTest::newRow("start client") << "MainWindow" << "Start Corvela" << "Corvela starten";
    QTest::newRow("restart") << "MainWindow" << "Restart" << "Neu starten";
    QTest::newRow("update") << "MainWindow" << "Update" << "Aktualisierung";
    QTest::newRow("question") << "MainWindow" << "Question" << "Frage";
    QTest::newRow("abort question") << "MainWindow"
                                    << "<p>Update in progress.</p><p>Are you sure you want to abort?</p>"
                                    << QString::fromUtf8("<p>Aktualisierung läuft momentan.</p><p>Wirklich abbrechen?</p>");
    QTest::newRow("beta") << "MainWindow" << "Beta channel" << "Beta Channel";
    // The placeholder is part of the lookup key and must survive unchanged in the German text,
    // because the caller fills it in after translation.
    QTest::newRow("alpha") << "MainWindow" << "Alpha channel (%1)" << "Alpha Channel (%1)";
    QTest::newRow("error") << "QObject" << "Error" << "Fehler";
    QTest::newRow("version query") << "QObject" << "Failed to query latest client\nversion from update server."
                                   << "Konnte aktuelle Client Version nicht\nvom Aktualisierungsserver abfragen.";
    QTest::newRow("no type") << "QObject" << "No client type specified" << "Kein Client Type angegeben";
    QTest::newRow("no version") << "QObject" << "No client version specified" << "Keine Client Version angegeben";
}

void TestResources::germanTranslation()
{
    QFETCH(QString, context);
    QFETCH(QString, english);
    QFETCH(QString, german);
    QTranslator translator;
    QVERIFY(loadGerman(translator));
    // qPrintable yields a pointer that lives only until the end of this full expression, which is
    // as long as translate needs it.
    QCOMPARE(translator.translate(qPrintable(context), qPrintable(english)), german);
}

void TestResources::untranslatedTextsStayEnglish_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("english");
    QTest::newRow("title") << "MainWindow" << "Corvela 3 Client Update";
    QTest::newRow("details") << "MainWindow" << "Details";
    QTest::newRow("cancelled") << "MainWindow" << "Update cancelled";
    // "Error" is translated in the QObject context, but this row expects no entry under
    // MainWindow.
    QTest::newRow("error in window context") << "MainWindow" << "Error";
    QTest::newRow("start in other context") << "QObject" << "Start Update";
}

void TestResources::untranslatedTextsStayEnglish()
{
    QFETCH(QString, context);
    QFETCH(QString, english);
    QTranslator translator;
    QVERIFY(loadGerman(translator));
    // An empty result means the catalogue holds no entry for this context and text, so the English
    // source text would be shown.
    QVERIFY(translator.translate(qPrintable(context), qPrintable(english)).isEmpty());
}

QTEST_GUILESS_MAIN(TestResources)
#include "tst_resources.moc"
