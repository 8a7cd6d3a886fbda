/*
 * Tests the clickable label by routing https URLs to a sink object instead of the desktop browser.
 * initTestCase registers UrlSink's open slot as the handler for that scheme, init empties its
 * record before each test, and cleanupTestCase removes the handler. Each test shows a label, sends
 * a single mouse press with QTest and counts the URLs that reached the sink. A PressRecorder
 * parent counts presses that propagate, which shows whether the label accepted the event.
 */
#include <QtTest>

#include <QDesktopServices>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/urlclicklabel.h"

// Receives what the label hands to the desktop, in place of a browser.
class UrlSink : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;

public slots:
    // QDesktopServices invokes this by name, so it has to stay a slot of a Q_OBJECT class.
    void open(const QUrl& url) { opened.append(url); }
};

// Records whether a mouse press reached the label's parent.
class PressRecorder : public QWidget
{
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class TestUrlClickLabel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void anyButtonOpensUrl_data();
    void anyButtonOpensUrl();
    void emptyUrlOpensNothing();
    void pressIsNotPassedToParent();

private:
    UrlSink sink;
};

void TestUrlClickLabel::initTestCase()
{
    // The sink is a member of the test object, so it outlives every test that can trigger the
    // handler.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
}

void TestUrlClickLabel::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

void TestUrlClickLabel::init()
{
    // The sink is shared by all tests; clearing it here keeps each test's count its own.
    sink.opened.clear();
}

void TestUrlClickLabel::anyButtonOpensUrl_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::newRow("left") << Qt::LeftButton;
    QTest::newRow("right") << Qt::RightButton;
    QTest::newRow("middle") << Qt::MiddleButton;
}

void TestUrlClickLabel::anyButtonOpensUrl()
{
    QFETCH(Qt::MouseButton, button);
    UrlClickLabel label;
    label.setUrl(QStringLiteral("https://www.corvela.net/news?x=1"));
    QCOMPARE(label.getUrl(), QStringLiteral("https://www.corvela.net/news?x=1"));
    label.resize(100, 30);
    label.show();
    // Only a press is sent, with no release, so the URL has to be opened on the press itself.
    QTest::mousePress(&label, button);
    QCOMPARE(sink.opened.size(), 1);
    QCOMPARE(sink.opened.first(), QUrl(QStringLiteral("https://www.corvela.net/news?x=1")));
}

void TestUrlClickLabel::emptyUrlOpensNothing()
{
    UrlClickLabel label;
    label.resize(100, 30);
    label.show();
    // No URL was ever set on this label.
    QTest::mousePress(&label, Qt::LeftButton);
    QVERIFY(sink.opened.isEmpty());
}

void TestUrlClickLabel::pressIsNotPassedToParent()
{
    PressRecorder parent;
    auto* layout = new QVBoxLayout(&parent);
    auto* label = new UrlClickLabel(&parent);
    label->setText(QStringLiteral("banner"));
    layout->addWidget(label);
    parent.show();
    // This press comes before any URL is set, yet it must still not reach the parent.
    QTest::mousePress(label, Qt::LeftButton);
    QCOMPARE(parent.presses, 0);
    label->setUrl(QStringLiteral("https://www.corvela.net/"));
    QTest::mousePress(label, Qt::LeftButton);
    QCOMPARE(parent.presses, 0);
    // Only the second press, made after the URL was set, added an entry; the first added none.
    QCOMPARE(sink.opened.size(), 1);
}

QTEST_MAIN(TestUrlClickLabel)
#include "tst_urlclicklabel.moc"
