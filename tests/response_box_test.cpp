// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/response_box.h"

#include <gtest/gtest.h>

#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "support/window_fixture.h"

namespace {

constexpr QChar ZERO_WIDTH_SPACE(0x200B);

// The box, with what a copy of its selection gives.
class Box : public ResponseBox {
public:
    QString copied() const {
        const std::unique_ptr<QMimeData> data(createMimeDataFromSelection());
        return data->text();
    }
    // Selects the document's characters [from, to).
    void select(int from, int to) {
        QTextCursor cursor(document());
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        setTextCursor(cursor);
    }
};

class ResponseBoxTest : public testing::Test {
protected:
    void SetUp() override { test_application(); }

    // Lets the box lay out everything it has received; gives whether it did.
    static bool wait_until_laid_out(const ResponseBox& box) {
        return QTest::qWaitFor([&] { return !box.laying_out(); }, 60000);
    }
};

// `length` characters cycling through the digits and letters: any stretch of it tells where it came from.
QString varied(int length, const QString& separator = {}, int every = 0) {
    static const QString SYMBOLS = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz");
    QString text;
    for (int i = 0; i < length; ++i) {
        text += SYMBOLS[i % SYMBOLS.size()];
        if (every > 0 && i % every == every - 1) text += separator;
    }
    return text;
}

struct DisplayCase {
    const char* name;
    QString text;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class DisplayTest : public ResponseBoxTest, public testing::WithParamInterface<DisplayCase> {};

// However the box lays a text out, the text it keeps and the text it copies are the text it received.
TEST_P(DisplayTest, KeepsAndCopiesTheTextAsReceived) {
    const QString& received = GetParam().text;
    Box box;
    box.resize(400, 200);
    box.set_text(received);
    ASSERT_TRUE(wait_until_laid_out(box));

    EXPECT_EQ(box.text(), received);
    box.selectAll();
    EXPECT_EQ(box.copied(), received);

    // Any stretch copied is the received text from where it starts to where it ends, without the places
    // to break that the display added.
    // As the document holds it: paragraph ends as U+2029, no-break spaces as they are.
    const QString shown = box.document()->toRawText();
    const int length = static_cast<int>(shown.size());
    for (const auto& [from, to] : {std::pair{0, length / 3}, std::pair{length / 3, length - 5},
                                   std::pair{length / 2, length / 2 + 70}}) {
        box.select(from, std::min(to, length));
        const QString copied = box.copied();
        EXPECT_TRUE(received.contains(copied)) << from << ".." << to;
        if (!received.contains(ZERO_WIDTH_SPACE) && !received.contains(u'\n') && !received.contains(u'\r')) {
            QString expected = shown.mid(from, std::min(to, length) - from);
            expected.remove(ZERO_WIDTH_SPACE).remove(QChar::ParagraphSeparator);
            EXPECT_EQ(copied, expected) << from << ".." << to;
        }
    }

    // The display has a place to break at least every RUN_CHARACTERS, and no paragraph much longer than
    // BLOCK_CHARACTERS.
    int run = 0;
    for (const QChar c : shown) {
        if (c.isLowSurrogate()) continue;  // one character with the high one before it
        run = c.isSpace() || c == ZERO_WIDTH_SPACE ? 0 : run + 1;
        ASSERT_LE(run, ResponseBox::RUN_CHARACTERS + 1);
    }
    for (QTextBlock block = box.document()->begin(); block.isValid(); block = block.next()) {
        EXPECT_LE(block.length(), ResponseBox::BLOCK_CHARACTERS + ResponseBox::RUN_CHARACTERS + 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DisplayTest,
    testing::Values(DisplayCase{"Short", QStringLiteral("Action: power on")},
                    DisplayCase{"LongRunWithoutSpaces", varied(20000)},
                    DisplayCase{"LongParagraphWithSpaces", varied(30000, QStringLiteral(" "), 7)},
                    DisplayCase{"NoBreakSpacesDoNotBreak", varied(5000, QString(QChar(0x00A0)), 5)},
                    DisplayCase{"LineEndsOfEveryKind",
                                QStringLiteral("one\r\ntwo\rthree\nfour") + QChar(0x2029) + "five"},
                    DisplayCase{
                        "CarriageReturnsAndLineFeedsAcrossSlices",
                        QString(ResponseBox::SLICE_CHARACTERS - 1, u'x') + "\r\n" + varied(100) + "\r\r\n\n"},
                    DisplayCase{"CharactersOutsideTheBasicPlane",
                                QString::fromUtf8(QByteArray("\xf0\x9f\x92\xa1").repeated(20000))},
                    DisplayCase{"ZeroWidthSpacesOfItsOwn", varied(3000, QString(ZERO_WIDTH_SPACE), 100)},
                    DisplayCase{"Empty", QString()}),
    [](const testing::TestParamInfo<DisplayCase>& info) { return std::string(info.param.name); });

TEST_F(ResponseBoxTest, ShortTextIsShownAtOnceAsItIs) {
    Box box;
    box.set_text(QStringLiteral("first line\nsecond line"));
    EXPECT_FALSE(box.laying_out());
    EXPECT_EQ(box.toPlainText(), QStringLiteral("first line\nsecond line"));
}

// A long text is laid out a slice at a time, with the event loop running in between: what is waiting
// meanwhile (input, a close, a paint) is handled before the text is all laid out.
TEST_F(ResponseBoxTest, LongTextIsLaidOutInSlicesBetweenEvents) {
    Box box;
    const QString long_text = varied(10 * ResponseBox::SLICE_CHARACTERS, QStringLiteral(" "), 9);
    box.set_text(long_text);
    EXPECT_TRUE(box.laying_out());
    EXPECT_EQ(box.text(), long_text);
    EXPECT_LT(box.document()->characterCount(), 2 * ResponseBox::SLICE_CHARACTERS);

    bool handled_while_laying_out = false;
    QTimer::singleShot(0, &box, [&] { handled_while_laying_out = box.laying_out(); });
    int laid_out = 0;
    QObject::connect(&box, &ResponseBox::laid_out, [&] { ++laid_out; });
    ASSERT_TRUE(wait_until_laid_out(box));

    EXPECT_TRUE(handled_while_laying_out);
    EXPECT_EQ(laid_out, 1);
    box.selectAll();
    EXPECT_EQ(box.copied(), long_text);
}

TEST_F(ResponseBoxTest, NewTextReplacesWhatWasStillBeingLaidOut) {
    Box box;
    box.set_text(varied(10 * ResponseBox::SLICE_CHARACTERS));
    box.set_text(QStringLiteral("Processing..."));
    ASSERT_TRUE(wait_until_laid_out(box));
    EXPECT_EQ(box.toPlainText(), QStringLiteral("Processing..."));
    EXPECT_EQ(box.text(), QStringLiteral("Processing..."));
}

// A reply shown as it is written grows at the end; a text that continues it (the reply with an error
// after it) is only added, and shown from the top like any new text.
TEST_F(ResponseBoxTest, GrowsAtTheEndAndKeepsWhatItShows) {
    Box box;
    box.resize(300, 100);
    box.show();
    box.set_text(QStringLiteral("bot: "));
    const QString reply = varied(40000, QStringLiteral(" "), 11);
    for (qsizetype at = 0; at < reply.size(); at += 1000) box.append_text(reply.mid(at, 1000));
    ASSERT_TRUE(wait_until_laid_out(box));
    EXPECT_EQ(box.text(), "bot: " + reply);

    const QTextBlock first = box.document()->firstBlock();
    box.set_text("bot: " + reply + "\nError: cut");
    ASSERT_TRUE(wait_until_laid_out(box));
    EXPECT_EQ(box.document()->firstBlock(), first) << "the text shown was laid out again";
    EXPECT_EQ(box.text(), "bot: " + reply + "\nError: cut");
    EXPECT_EQ(box.verticalScrollBar()->value(), 0);
    box.selectAll();
    EXPECT_EQ(box.copied(), "bot: " + reply + "\nError: cut");
}

// Text added at the end is followed while the view shows the end; once the user scrolls up it stays put,
// and scrolling back to the end follows again.
TEST_F(ResponseBoxTest, FollowsGrowingTextUntilTheUserScrollsUp) {
    Box box;
    box.resize(300, 100);
    box.show();
    box.set_text(QStringLiteral("bot: "));
    QScrollBar* bar = box.verticalScrollBar();
    const auto add_lines = [&](int lines) {
        for (int i = 0; i < lines; ++i) box.append_text(QStringLiteral("line %1\n").arg(i));
        ASSERT_TRUE(wait_until_laid_out(box));
    };
    add_lines(40);
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum()) << "the end is followed";

    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    const int kept = bar->value();
    ASSERT_LT(kept, bar->maximum());
    add_lines(20);
    EXPECT_EQ(bar->value(), kept) << "what the user scrolled to stays";

    bar->setValue(bar->maximum());
    add_lines(20);
    EXPECT_EQ(bar->value(), bar->maximum());
}

// A chat reply's Markdown is shown formatted, with nothing loaded from outside; the text stays as received.
TEST_F(ResponseBoxTest, ShowsMarkdownFormattedAndKeepsTheTextAsReceived) {
    Box box;
    const QString reply = QStringLiteral(
        "bot: Here:\n\n## Tips\n\n- **Lower** the brightness\n- <b>raw</b>\n\n"
        "![secret](file:///etc/passwd)");
    box.set_markdown(reply);
    EXPECT_TRUE(box.shows_markdown());
    EXPECT_EQ(box.text(), reply);
    const QString shown = box.toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("Tips")));
    EXPECT_FALSE(shown.contains(QStringLiteral("##")));
    EXPECT_FALSE(shown.contains(QStringLiteral("**")));
    EXPECT_TRUE(shown.contains(QStringLiteral("<b>raw</b>"))) << "HTML is shown as text, never as markup";
    bool heading = false;
    for (QTextBlock block = box.document()->firstBlock(); block.isValid(); block = block.next())
        heading = heading || block.blockFormat().headingLevel() == 2;
    EXPECT_TRUE(heading);
    EXPECT_TRUE(box.document()
                    ->resource(QTextDocument::ImageResource, QUrl(QStringLiteral("file:///etc/passwd")))
                    .toByteArray()
                    .isEmpty());

    // Plain text replaces it as plain; more added after Markdown is plain too.
    box.set_text(QStringLiteral("Action: mute"));
    EXPECT_FALSE(box.shows_markdown());
    EXPECT_EQ(box.toPlainText(), QStringLiteral("Action: mute"));
    // Too long to format at once: plain, in slices.
    box.set_markdown(QString(ResponseBox::MARKDOWN_CHARACTERS + 1, u'#'));
    EXPECT_FALSE(box.shows_markdown());
}

}  // namespace
