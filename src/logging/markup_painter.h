// Draws a log text's tag mark-up (markup.h) into a cell: DrawMarkup. Also resolves the
// mark-up's colours, desktop colours included, through a palette.
//
// Thread: window thread only (it paints).
#pragma once

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPalette>
#include <QRect>
#include <string_view>

#include "logging/markup_colour.h"

namespace zem {

QColor ResolveLogColour(const LogColour& colour, const QPalette& palette);

// Draws text into rect with painter, starting from font and black: the first line one pixel
// below the top, each "BR" one line ("Ag" in font) lower at the left edge, only lines that end
// above the bottom drawn, and always with a transparent background. Returns the extent of the
// last line in pixels (drawn or not).
int DrawMarkup(const QRect& rect, QPainter& painter, const QFont& font, const QPalette& palette,
               std::string_view text);

}  // namespace zem
