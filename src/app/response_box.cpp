// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/response_box.h"

#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

namespace {

constexpr QChar ZERO_WIDTH_SPACE(0x200B);

// A place where a line may break: the white space that breaks lines, and the zero-width space.
bool is_break(QChar c) {
    if (c == u' ' || c == u'\t' || c == ZERO_WIDTH_SPACE) return true;
    // No-break spaces join what they stand between.
    return c.category() == QChar::Separator_Space && c != QChar(0x00A0) && c != QChar(0x2007) &&
           c != QChar(0x202F);
}

// The characters the document takes as the end of a paragraph.
bool ends_paragraph(QChar c) {
    return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == QChar(0xFDD0) ||
           c == QChar(0xFDD1);
}

}  // namespace

ResponseBox::ResponseBox(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setUndoRedoEnabled(false);
    setTabChangesFocus(true);  // Tab moves on to the next control instead of typing a tab
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Zero: after every event waiting, so that input and paints go between two slices.
    slicer_.setInterval(0);
    slicer_.setSingleShot(true);
    connect(&slicer_, &QTimer::timeout, this, &ResponseBox::lay_out_slice);
    // Where the user scrolls decides whether added text is followed: back to the end follows again.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!scrolling_) follow_ = value >= verticalScrollBar()->maximum();
    });
}

void ResponseBox::scroll_to(int value) {
    scrolling_ = true;
    verticalScrollBar()->setValue(value);
    scrolling_ = false;
}

void ResponseBox::set_height_in_lines(int lines) {
    const int frame = 2 * frameWidth();
    const int margins = static_cast<int>(2 * document()->documentMargin());
    setMinimumHeight(fontMetrics().lineSpacing() * lines + frame + margins);
}

void ResponseBox::set_text(const QString& text) {
    if (!markdown_ && !received_.isEmpty() && text.size() >= received_.size() && text.startsWith(received_)) {
        append_text(text.sliced(received_.size()));
        following_ = false;
    } else {
        clear_display();
        received_ = text;
        lay_out_slice();
    }
    follow_ = true;
    scroll_to(0);
}

void ResponseBox::set_markdown(const QString& text, const QString& markdown) {
    if (markdown.size() > MARKDOWN_CHARACTERS) {
        set_text(text);
        return;
    }
    const bool at_end = follow_ && verticalScrollBar()->value() > 0;
    clear_display();
    received_ = text;
    document()->setMarkdown(markdown, QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                                      QTextDocument::MarkdownNoHTML));
    markdown_ = true;
    shown_ = received_.size();
    moveCursor(QTextCursor::Start);
    // A reply followed as it came stays at its end once formatted.
    scroll_to(at_end ? verticalScrollBar()->maximum() : 0);
    emit laid_out();
}

void ResponseBox::append_text(const QString& text) {
    if (text.isEmpty()) return;
    if (markdown_) {
        // Formatted text is whole; what follows it is plain.
        const QString formatted = received_;
        clear_display();
        received_ = formatted;
    }
    following_ = follow_;
    received_ += text;
    // A slice already waiting takes this text along.
    if (!slicer_.isActive()) lay_out_slice();
}

void ResponseBox::clear_display() {
    slicer_.stop();
    clear();
    markdown_ = false;
    following_ = false;
    received_.clear();
    shown_ = 0;
    displayed_ = 0;
    anchors_.clear();
    run_ = 0;
    block_ = 0;
    after_cr_ = false;
}

void ResponseBox::lay_out_slice() {
    qsizetype end = std::min(received_.size(), shown_ + SLICE_CHARACTERS);
    // A surrogate pair stays whole.
    if (end < received_.size() && received_.at(end - 1).isHighSurrogate()) ++end;
    if (end > shown_) {
        const QString display = display_text(shown_, end);
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(display);
        // Text inserted into an empty box pushes the box's own cursor to its end: reading starts at the top.
        if (displayed_ == 0) moveCursor(QTextCursor::Start);
        displayed_ += display.size();
        shown_ = end;
        if (following_) scroll_to(verticalScrollBar()->maximum());
    }
    if (laying_out()) {
        slicer_.start();
    } else {
        emit laid_out();
    }
}

QString ResponseBox::display_text(qsizetype from, qsizetype to) {
    QString display;
    display.reserve((to - from) + (to - from) / RUN_CHARACTERS + 8);
    // The document gains a character that the received text does not have, or the other way round.
    const auto anchor = [this, &display](qsizetype received) {
        anchors_.emplace_back(displayed_ + display.size(), received);
    };
    for (qsizetype i = from; i < to; ++i) {
        const QChar c = received_.at(i);
        if (after_cr_ && c == u'\n') {
            // CR LF is one paragraph end, already shown.
            after_cr_ = false;
            anchor(i + 1);
            continue;
        }
        after_cr_ = c == u'\r';
        if (ends_paragraph(c)) {
            display += QChar::ParagraphSeparator;
            run_ = 0;
            block_ = 0;
            continue;
        }
        display += c;
        ++block_;
        if (c.isHighSurrogate()) continue;
        if (is_break(c)) {
            run_ = 0;
        } else if (++run_ < RUN_CHARACTERS) {
            continue;
        }
        // A place to break: a long paragraph goes on in a new display block, a long run gets a space.
        const bool new_block = block_ >= BLOCK_CHARACTERS;
        if (!new_block && run_ == 0) continue;
        display += new_block ? QChar::ParagraphSeparator : ZERO_WIDTH_SPACE;
        anchor(i + 1);
        run_ = 0;
        if (new_block) block_ = 0;
    }
    return display;
}

qsizetype ResponseBox::received_position(qsizetype position) const {
    const auto after = std::upper_bound(anchors_.begin(), anchors_.end(), position,
                                        [](qsizetype p, const auto& anchor) { return p < anchor.first; });
    if (after == anchors_.begin()) return position;
    const auto& [document_at, received_at] = *std::prev(after);
    return received_at + (position - document_at);
}

// Not null: a null answer would have the document read a local file itself.
QVariant ResponseBox::loadResource(int, const QUrl&) { return QByteArray(); }

QMimeData* ResponseBox::createMimeDataFromSelection() const {
    // Formatted text copies as it is shown.
    if (markdown_) return QTextEdit::createMimeDataFromSelection();
    const QTextCursor selection = textCursor();
    const qsizetype from = received_position(selection.selectionStart());
    const qsizetype to = received_position(selection.selectionEnd());
    auto* data = new QMimeData;
    data->setText(received_.sliced(from, std::max<qsizetype>(0, to - from)));
    return data;
}
