#include "engine/crawl_walk.h"

#include <limits>
#include <utility>

namespace tovarin {
namespace {

constexpr bool in_table(std::int32_t key) { return key >= 1 && key <= kTableSlots; }

// Replaces the full-width characters of the code page by their ASCII forms,
// leaving every other character as it is.
Text fold_full_width(std::string_view text) {
  Text out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t size = char_size_at(text, pos);
    if (size == 2) {
      const auto lead = static_cast<unsigned char>(text[pos]);
      const auto trail = static_cast<unsigned char>(text[pos + 1]);
      if (lead == 0xA3 && trail >= 0xA1 && trail <= 0xFE) {
        out.push_back(static_cast<char>(trail - 0x80));
      } else if (lead == 0xA1 && trail == 0xA1) {
        out.push_back(' ');
      } else if (lead == 0xA1 && trail == 0xAB) {
        out.push_back('~');
      } else if (lead == 0xA1 && (trail == 0xEE || trail == 0xEF)) {
        out.push_back('*');
      } else {
        out.append(text.substr(pos, 2));
      }
    } else {
      out.push_back(text[pos]);
    }
    pos += size;
  }
  return out;
}

// The depth of the visits to a listed page's link targets: one deeper. Nesting
// is bounded by the number of address keys, far below the range of the
// depth; saturate rather than wrap all the same.
constexpr std::int32_t nested_depth(std::int32_t depth) {
  return depth == std::numeric_limits<std::int32_t>::max() ? depth : depth + 1;
}

// Whether slot `key` of `table` is marked; a key outside the table, or a
// released table, counts as marked.
bool marked(const std::vector<std::int32_t>& table, std::int32_t key) {
  return !in_table(key) || table.size() != static_cast<std::size_t>(kTableSlots) ||
         table[static_cast<std::size_t>(key - 1)] == 1;
}

}  // namespace

std::int32_t address_key(std::string_view address) {
  std::uint32_t sum = 0;
  for (char c : address) {
    const auto v = static_cast<std::int32_t>(static_cast<signed char>(c));
    sum += static_cast<std::uint32_t>(v * v);
  }
  const auto s = static_cast<std::int32_t>(sum);
  return s % kTableSlots + 1;
}

std::int32_t content_key(std::string_view page_text) { return content_key_of_size(page_text.size()); }

std::int32_t content_key_of_size(std::size_t text_size) {
  return static_cast<std::int32_t>(text_size % static_cast<std::size_t>(kTableSlots)) + 1;
}

std::int32_t depth_value(std::string_view depth_text) {
  const Text folded = fold_full_width(depth_text);
  const LeadingNumber number = leading_number(folded);
  std::uint32_t value = 0;
  for (char digit : number.digits) value = value * 10u + static_cast<std::uint32_t>(digit - '0');
  if (number.negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

bool is_download_address(std::string_view address, const std::vector<Text>& types) {
  for (const Text& type : types) {
    if (find_ignoring_case(address, type) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<Text> builtin_download_types() {
  std::vector<Text> types;
  std::string_view rest = kDownloadTypesText;
  for (;;) {
    const std::size_t cut = rest.find("\r\n");
    types.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  return types;
}

CrawlWalk::CrawlWalk() : address_seen_(kTableSlots, 0), content_seen_(kTableSlots, 0) {}

void CrawlWalk::begin(Text start_address, std::int32_t depth_limit, std::vector<Text> download_types,
                      Text attribute) {
  address_seen_.assign(static_cast<std::size_t>(kTableSlots), 0);
  content_seen_.assign(static_cast<std::size_t>(kTableSlots), 0);
  depth_limit_ = depth_limit;
  download_types_ = std::move(download_types);
  attribute_ = std::move(attribute);
  open_pages_.clear();
  phase_ = Phase::between_visits;
  start_pending_ = true;
  address_ = std::move(start_address);
  depth_ = 0;
  follows_ = false;
}

CrawlWalk::Step CrawlWalk::next() {
  for (;;) {
    switch (phase_) {
      case Phase::finished:
        return Step::finished;

      case Phase::fetching:
        // The fetched page has been settled; its links, if it had any to
        // follow, are on the stack.
        phase_ = Phase::between_visits;
        continue;

      case Phase::visit_counted: {
        phase_ = Phase::between_visits;
        if (depth_ > depth_limit_) {  // signed: a visit at the limit goes on
          visit_end_ = VisitEnd::beyond_depth;
          return Step::visit_ended;
        }
        switch (address_step()) {
          case AddressOutcome::visit_ends:
            return Step::visit_ended;
          case AddressOutcome::download:
            return Step::download;
          case AddressOutcome::fetch:
            follows_ = nested_depth(depth_) <= depth_limit_;
            phase_ = Phase::fetching;
            return Step::fetch;
        }
        continue;
      }

      case Phase::between_visits: {
        if (start_pending_) {
          start_pending_ = false;  // address_ holds the start address
          depth_ = 0;
          phase_ = Phase::visit_counted;
          return Step::visit;
        }
        while (!open_pages_.empty() && open_pages_.back().next == open_pages_.back().links.size()) {
          open_pages_.pop_back();
        }
        if (open_pages_.empty()) {
          phase_ = Phase::finished;
          return Step::finished;
        }
        Frame& top = open_pages_.back();
        if (!top.links.keeps_values()) {
          // The targets of a page at the depth limit all end at the depth
          // test: each is a counted visit, and its address is never needed.
          ++top.next;
          address_.clear();
          depth_ = nested_depth(top.depth);
          phase_ = Phase::visit_counted;
          return Step::visit;
        }
        address_ = top.links.target(top.next++, top.address);
        depth_ = nested_depth(top.depth);
        phase_ = Phase::visit_counted;
        return Step::visit;
      }
    }
  }
}

CrawlWalk::AddressOutcome CrawlWalk::address_step() {
  // Only addresses whose first four bytes are "http" in any case.
  if (ascii_lower(std::string_view(address_).substr(0, 4)) != "http") {
    visit_end_ = VisitEnd::not_http;
    return AddressOutcome::visit_ends;
  }

  // One trailing slash goes.
  if (address_.back() == '/') address_.pop_back();

  // Duplicate addresses. An address so long that its key falls outside the
  // table (131,072 bytes or more) is treated as already seen.
  const std::int32_t k = address_key(address_);
  if (marked(address_seen_, k)) {
    visit_end_ = VisitEnd::duplicate_address;
    return AddressOutcome::visit_ends;
  }
  address_seen_[static_cast<std::size_t>(k - 1)] = 1;

  // Download addresses are listed, never fetched.
  return is_download_address(address_, download_types_) ? AddressOutcome::download : AddressOutcome::fetch;
}

const Text& CrawlWalk::parent() const {
  static const Text none;
  // Only the start address is visited at depth 0; every other visit is a
  // target of the page on top of the stack until the next visit step.
  return depth_ == 0 || open_pages_.empty() ? none : open_pages_.back().address;
}

bool CrawlWalk::admit_page(std::size_t text_size) {
  const std::int32_t j = content_key_of_size(text_size);
  if (marked(content_seen_, j) || text_size == 0) return false;
  content_seen_[static_cast<std::size_t>(j - 1)] = 1;
  return true;
}

void CrawlWalk::follow_links(LinkValues links) {
  if (phase_ != Phase::fetching || links.empty()) return;
  open_pages_.push_back({std::move(address_), std::move(links), 0, depth_});
  address_.clear();
}

void CrawlWalk::release() {
  std::vector<std::int32_t>().swap(address_seen_);
  std::vector<std::int32_t>().swap(content_seen_);
  std::vector<Text>().swap(download_types_);
  std::vector<Frame>().swap(open_pages_);
  phase_ = Phase::finished;
}

bool CrawlWalk::TEST_address_seen(std::int32_t key) const {
  return in_table(key) && !address_seen_.empty() && address_seen_[static_cast<std::size_t>(key - 1)] != 0;
}

bool CrawlWalk::TEST_content_seen(std::int32_t key) const {
  return in_table(key) && !content_seen_.empty() && content_seen_[static_cast<std::size_t>(key - 1)] != 0;
}

}  // namespace tovarin
