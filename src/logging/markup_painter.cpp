/*
 * Paints mark-up text by giving it, with a starting style, to ParseMarkup and drawing each
 * returned piece in its own font and colour from left to right. A line break moves back to the
 * left edge one line lower. Colours that name a desktop role are looked up in the caller's palette
 * through PaletteRole, so a drawn log follows the current theme.
 */
#include "logging/markup_painter.h"

#include <QFontMetrics>

#include "logging/markup.h"

namespace zem {
namespace {

// Maps each desktop colour role to a palette role; every role not listed, the text roles included,
// falls back to WindowText.
QPalette::ColorRole PaletteRole(SystemColourRole role) {
  switch (role) {
    case SystemColourRole::kWindow:
    case SystemColourRole::kInfoBk:
      return QPalette::Base;
    case SystemColourRole::kBtnFace:
    case SystemColourRole::kMenu:
    case SystemColourRole::kMenuBar:
    case SystemColourRole::kAppWorkSpace:
      return QPalette::Button;
    case SystemColourRole::kBtnText:
    case SystemColourRole::kMenuText:
      return QPalette::ButtonText;
    case SystemColourRole::kHighlight:
    case SystemColourRole::kMenuHighlight:
    case SystemColourRole::kHotLight:
      return QPalette::Highlight;
    case SystemColourRole::kHighlightText:
      return QPalette::HighlightedText;
    case SystemColourRole::kGrayText:
    case SystemColourRole::kBtnShadow:
      return QPalette::Mid;
    case SystemColourRole::kBtnHighlight:
    case SystemColourRole::k3DLight:
      return QPalette::Light;
    case SystemColourRole::k3DDkShadow:
      return QPalette::Shadow;
    default:
      return QPalette::WindowText;
  }
}

// The piece's style replaces the base font's bold, italic, underline and family, but replaces its
// size only when above zero, so a size of 0 keeps the base font's size.
QFont FontOf(const MarkupStyle& style, const QFont& base) {
  QFont font = base;
  font.setBold(style.bold);
  font.setItalic(style.italic);
  font.setUnderline(style.underline);
  if (style.size > 0) font.setPointSize(style.size);
  font.setFamily(QString::fromStdString(style.family));
  return font;
}

}  // namespace

QColor ResolveLogColour(const LogColour& colour, const QPalette& palette) {
  if (colour.system) return palette.color(PaletteRole(*colour.system));
  return QColor(colour.Red(), colour.Green(), colour.Blue());
}

int DrawMarkup(const QRect& rect, QPainter& painter, const QFont& font, const QPalette& palette,
               std::string_view text) {
  MarkupStyle start;
  start.bold = font.bold();
  start.italic = font.italic();
  start.underline = font.underline();
  start.size = QFontInfo(font).pointSize();
  start.family = font.family().toStdString();
  start.colour = kBlackLogColour;
  start.background = LogColour::Rgb(0xFF, 0xFF, 0xFF);

  // One fixed step per line, taken from the base font, whatever sizes the pieces on that line use.
  const int line_height = QFontMetrics(font).boundingRect("Ag").height();
  int x = rect.left();
  int y = rect.top() + 1;
  painter.save();
  painter.setBackgroundMode(Qt::TransparentMode);
  for (const MarkupPiece& piece : ParseMarkup(text, start)) {
    if (piece.kind == MarkupPiece::Kind::kLineBreak) {
      x = rect.left();
      y += line_height;
      continue;
    }
    const QFont piece_font = FontOf(piece.style, font);
    const QFontMetrics metrics(piece_font);
    const QString run = QString::fromStdString(piece.text);
    // Pieces below the last line that fits still advance x, so the returned width counts them too.
    if (y + line_height < rect.bottom()) {
      painter.setFont(piece_font);
      painter.setPen(ResolveLogColour(piece.style.colour, palette));
      painter.drawText(QPoint(x, y + metrics.ascent()), run);
    }
    x += metrics.horizontalAdvance(run);
  }
  painter.restore();
  return x - rect.left();
}

}  // namespace zem
