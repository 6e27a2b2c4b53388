// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QTextEdit>
#include <QTimer>
#include <utility>
#include <vector>

class QMimeData;

// The response box: read-only text that no reply, however long, can stall. Text is laid out in slices
// between events, so the window answers input and closes at once whatever it shows. Laying out a run of
// characters without a place to break costs time that grows with the square of its length, and laying out
// a paragraph costs time in proportion to it each time it grows: a long run is shown with zero-width
// spaces as places to break, and a long paragraph as display blocks of a few thousand characters. Both are
// for the display only: text() and a copied selection give the text as it was received.
//
// A QTextEdit rather than a plain-text box, so that it can show a chat reply's Markdown formatted.
//
// Text added at the end is followed, the view kept on its last line, while the user has not scrolled
// away from the end.
class ResponseBox : public QTextEdit {
    Q_OBJECT

public:
    // The longest Markdown formatted; longer replies are shown as plain text, in slices.
    static constexpr qsizetype MARKDOWN_CHARACTERS = 64 * 1024;
    // Characters laid out per turn of the event loop.
    static constexpr qsizetype SLICE_CHARACTERS = 8192;
    // A run of this many characters without a place to break gets one.
    static constexpr int RUN_CHARACTERS = 64;
    // A paragraph longer than this goes on in a new display block at its next place to break.
    static constexpr int BLOCK_CHARACTERS = 2048;

    explicit ResponseBox(QWidget* parent = nullptr);

    // At least `lines` lines of text high, with the frame.
    void set_height_in_lines(int lines);

    // Replaces the whole text; the view shows it from its first line. A text that continues the one shown
    // is only laid out from where that one ends.
    void set_text(const QString& text);
    // Adds `text` at the end; the view follows it while it showed the end.
    void append_text(const QString& text);
    // Replaces the whole text with `markdown` shown formatted (no HTML, no images or other resources);
    // text() still gives it as received. A text too long to lay out at once is shown as plain text.
    void set_markdown(const QString& markdown) { set_markdown(markdown, markdown); }
    // The same for a text shown through Markdown written for it: text() gives `text`, and `text` is what
    // is shown plain when the Markdown is too long.
    void set_markdown(const QString& text, const QString& markdown);
    // Whether the text shown is formatted Markdown.
    bool shows_markdown() const { return markdown_; }
    // The text as received, all of it, laid out or not yet.
    const QString& text() const { return received_; }
    // Whether some of the text still waits to be laid out.
    bool laying_out() const { return shown_ < received_.size(); }

signals:
    // Everything received so far is laid out.
    void laid_out();

protected:
    QMimeData* createMimeDataFromSelection() const override;
    // Nothing outside the text is loaded for it: an image in a reply stays a name.
    QVariant loadResource(int type, const QUrl& name) override;

private:
    void clear_display();
    void lay_out_slice();
    // The text to insert for received_[from, to), with the characters the display adds.
    QString display_text(qsizetype from, qsizetype to);
    // The position in the received text of `position` in the document.
    qsizetype received_position(qsizetype position) const;

    QString received_;
    qsizetype shown_ = 0;      // characters of received_ in the document
    qsizetype displayed_ = 0;  // characters in the document
    // Where the document and the received text stop keeping step: from each (document position, received
    // position) on, the two advance together, up to the next pair.
    std::vector<std::pair<qsizetype, qsizetype>> anchors_;
    int run_ = 0;            // characters since the last place to break
    int block_ = 0;          // characters in the current display block
    bool after_cr_ = false;  // a carriage return ended the last slice: a line feed after it adds nothing
    bool markdown_ = false;
    // The view showed the end when text was last added, and the user has not scrolled away since.
    bool follow_ = true;
    bool following_ = false;  // text being laid out was added at the end while following
    bool scrolling_ = false;  // the box itself moves the view
    QTimer slicer_;

    void scroll_to(int value);
};
