#pragma once
// Link extraction: the ordered addresses a page's `attribute="..."`
// assignments point at, found with a fixed regular expression. An attribute
// of plain letters, digits, "_" and "-" (the crawl's "href") is matched by a
// reader of that fixed shape, in time linear in the page and for values of
// any length; any other attribute goes into the expression as it is and the
// expression is matched with PCRE2.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/text.h"

namespace tovarin {

// The pattern with "####" standing for the attribute name.
inline constexpr std::string_view link_pattern_template =
    R"(####=["\'](http:\/\/|\.\/|\/)?\w+(\.\w+)*(\/\w+(\.\w+)?)*(\/|\?\w*=\w*(&\w*=\w*)*)?["\'])";

// The values of a page's links, in page order, held compactly. A target is
// made from its value only when it is visited: a page of many short links at
// a long address would otherwise hold the address once for every link. A
// LinkValues that does not keep its values only counts them: the crawl needs
// no more of a page whose targets all lie beyond the depth limit.
class LinkValues {
 public:
  LinkValues() = default;
  explicit LinkValues(bool keep_values) : keep_values_(keep_values) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool keeps_values() const { return keep_values_; }
  // Value i (i < size()); empty when the values are not kept.
  std::string_view value(std::size_t i) const;
  // The target of value i on the page at `page_address`.
  Text target(std::size_t i, const Text& page_address) const;
  // Appends a value; false (and nothing appended) once the values would
  // pass 4 GiB, which no page below that size reaches.
  bool push_back(std::string_view value);

 private:
  bool keep_values_ = true;
  std::size_t count_ = 0;
  std::string bytes_;
  std::vector<std::uint32_t> ends_;
};

// The target of a link value on the page at `page_address`: a value that
// begins with "/" is appended to the address, nothing of which is cut away;
// any other value is the target as it stands.
Text link_target(std::string_view value, const Text& page_address);

// The link values of `page_text` (see link_targets), for the crawl to make
// the targets one by one. The page is read where it lies; only the values
// are copied, and only counted when `keep_values` is false.
LinkValues link_values(std::string_view page_text, const Text& attribute, bool keep_values = true);

// One target per match of the link pattern in `page_text`, in page order,
// empty and repeated targets included. A value starting with "/" is appended
// to `page_address`; any other value is taken as it is. Matches start only
// where a character starts: a lead byte directly before the attribute name
// hides that link. Every match gives its target, however long its value; only
// with an attribute that is not plain letters, digits, "_" and "-" can the
// matching engine give up (its match limit), which ends the page quietly with
// the targets found so far.
std::vector<Text> link_targets(std::string_view page_text, const Text& page_address, const Text& attribute);

// The characters after the first occurrence of `left` that is followed by an
// occurrence of `right` with no line feed in between, up to the nearest such
// `right`; empty when there is none.
Text text_between(std::string_view text, std::string_view left, std::string_view right);

}  // namespace tovarin
