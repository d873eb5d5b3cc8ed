#pragma once
// How a page's body is read and held: the read size and the first
// reservation an announced Content-Length names, and the body's growth
// within its bound (FetchOptions::max_body_bytes). libcurl hands the bytes;
// this decides how they are kept.

#include <cstddef>
#include <optional>
#include <string_view>

#include "engine/text.h"

namespace tovarin {

// The read size for a Content-Length header value (absent when the
// response has none): 10,240 when absent, longer than 32 bytes or not a
// positive number; the value + 1 below 102,400; else 102,400. A body's first
// reservation is this size, or the whole announced length from 102,400 on.
std::size_t read_chunk_size(std::optional<std::string_view> content_length);

// The body length a Content-Length value announces, saturating at `cap`; 0
// when the value is absent, longer than 32 bytes, negative or not a number.
std::size_t announced_length(std::optional<std::string_view> content_length, std::size_t cap);

// What became of the bytes offered to a body.
enum class BodyGrowth {
  whole,          // every byte was kept
  capped,         // the body reached `max_body`: the bytes up to it were kept
  out_of_memory,  // the body could not grow: none of them was kept
};

// Appends `data` to `body`, which holds at most `max_body` bytes. The first
// call for a body (`reserved` false; set here) reserves at once what the
// response's Content-Length announces (one chunk when it announces nothing),
// so that the body, and the page text it becomes, live in one buffer; a
// body that grows past that at least doubles, within the bound, so that a
// long body is not copied over and over.
BodyGrowth append_to_body(Bytes& body, std::string_view data, std::size_t max_body,
                          std::optional<std::string_view> content_length, bool& reserved);

}  // namespace tovarin
