// What every HTML page of the program shares: its style, the hatches and
// colours of the classes, its head and foot, and the one escape of text
// into it. A page built from these opens offline and parses as XML.
#pragma once

#include <string>
#include <string_view>

#include "model/verdict.h"

/// `text` safe inside HTML text and quoted attribute values: what
/// visible_text shows escaped written visibly, & < > " ' escaped (html_text).
std::string html_escape(std::string_view text);

/// How a class fills a shape: its colour, or the hatch of a violation
/// class (url(#...), defined once at the page's start).
std::string html_class_fill(RaceClass race_class);

/// A small square in the class's fill, for legends and labels.
std::string html_class_swatch(RaceClass race_class);

/// A legend of every class: its swatch and name, a violation class marked hatched.
std::string html_class_legend_items();

/// The page up to its first heading: doctype, head (its <title> `title`,
/// the shared style, then `extra_style`), the body's start and the
/// classes' hatches. The title is escaped here.
std::string html_page_start(std::string_view title, std::string_view extra_style = {});

/// The footer naming the program's version, and the page's end.
std::string html_page_end();
