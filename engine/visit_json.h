#pragma once
// One visit of a crawl as a line of JSON (JSON Lines): the report of
// tovarin-crawl --report and the window's saved report are made of these
// lines, written by this one function. The fields, in this order:
//
//   address       the visit's address, one trailing "/" dropped (string)
//   parent        the address of the page whose link led here (string; null
//                 for the start address)
//   depth         the visit's depth (number; 0 for the start address)
//   outcome       listed, download, beyond_depth, not_http,
//                 duplicate_address, duplicate_content, empty, stopped
//   status        the HTTP status of the fetch's final response (number;
//                 null when none arrived or nothing was fetched)
//   error         null, or {"word": ..., "message": ...}: why the fetch gave
//                 nothing or broke off, as a stable word and the HTTP
//                 client's message
//   redirections  the addresses the fetch was redirected to, in order (array
//                 of strings; empty when none or nothing was fetched)
//   bytes         the body's length as fetched (number; null when nothing
//                 was fetched)
//   seconds       the fetch's time (number; null when nothing was fetched)
//
// Addresses are GBK in the program and UTF-8 here, converted as the listing
// is; every string is valid UTF-8 and escaped as JSON requires.

#include <string>
#include <string_view>

#include "engine/visit_observer.h"

namespace tovarin {

// `text` as a JSON string, quotes included: '"' and '\' escaped, control
// characters as \n, \t, ... or \u00XX, and each byte that does not belong
// to a valid UTF-8 sequence as \ufffd. The rest is copied as it is.
std::string json_string(std::string_view text);
// The same appended to `out`.
void append_json_string(std::string& out, std::string_view text);

// The visit's JSON object on one line, ending in a line feed.
std::string visit_line(const Visit& visit);
// The same appended to `out`.
void append_visit_line(std::string& out, const Visit& visit);

}  // namespace tovarin
