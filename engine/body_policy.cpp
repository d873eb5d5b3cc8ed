#include "engine/body_policy.h"

#include <algorithm>
#include <new>

#include "engine/fetch_limits.h"
#include "engine/text.h"

namespace tovarin {
namespace {

// The read size for an announced length (0: none usable).
std::size_t read_size_for(std::size_t announced) {
  if (announced == 0) return kUnknownLengthChunk;
  return announced >= kLargestChunk ? kLargestChunk : announced + 1;
}

// The first reservation of a body: the announced length when there is one
// (bounded by the body bound, so a huge announcement costs no more than the
// bound, and only address space until bytes arrive), else one chunk.
std::size_t first_reservation(std::optional<std::string_view> content_length, std::size_t max_body) {
  if (!content_length) return std::min(kUnknownLengthChunk, max_body);
  const std::size_t announced = announced_length(content_length, std::max(max_body, kLargestChunk));
  // Below one chunk, the read size (one byte more, so that the end of the
  // connection is seen in the same read); from there the whole length.
  const std::size_t chunk = read_size_for(announced);
  return std::min(chunk < kLargestChunk ? chunk : announced, max_body);
}

}  // namespace

BodyGrowth append_to_body(Bytes& body, std::string_view data, std::size_t max_body,
                          std::optional<std::string_view> content_length, bool& reserved) {
  const std::size_t room = max_body - std::min(max_body, body.size());
  const std::size_t take = std::min(data.size(), room);
  try {
    if (!reserved) {
      // One reservation where the length is announced.
      body.reserve(std::max(first_reservation(content_length, max_body), take));
      reserved = true;
    } else if (body.size() + take > body.capacity()) {
      // More than announced, or nothing announced: at least double.
      body.reserve(std::min(std::max(body.size() + take, body.capacity() * 2), std::max(max_body, body.size() + take)));
    }
    body.append(data.data(), take);
  } catch (const std::bad_alloc&) {
    return BodyGrowth::out_of_memory;
  }
  return take < data.size() ? BodyGrowth::capped : BodyGrowth::whole;
}

std::size_t announced_length(std::optional<std::string_view> content_length, std::size_t cap) {
  if (!content_length || content_length->size() > kMaxContentLengthText) return 0;
  const LeadingNumber number = leading_number(*content_length);
  if (number.negative) return 0;
  // Saturates: every value from `cap` on gives `cap`.
  std::size_t value = 0;
  for (char digit : number.digits) value = std::min(value * 10 + static_cast<std::size_t>(digit - '0'), cap);
  return value;
}

std::size_t read_chunk_size(std::optional<std::string_view> content_length) {
  return read_size_for(announced_length(content_length, kLargestChunk));
}

}  // namespace tovarin
