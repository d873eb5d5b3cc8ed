#include "tests/support/generated_site.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/crawl_engine.h"
#include "tests/support/temp_dir.h"

namespace tovarin::test {

namespace {

// Page lengths start here, above the longest page without padding, and grow
// by one per page, so that lengths differ modulo 100,000 for sites below
// about 99,000 pages.
constexpr std::size_t kBaseLength = 1024;

// Gives out page names whose addresses have keys no earlier page has: the
// stem and the number of the page, then, when its key is taken, the first
// filler of letters ("a" to "z", then "aa", ...) that gives a free key.
class NameMaker {
 public:
  // Names of pages at "http://HOST/c/NAME.EXT", none with the root page's key.
  explicit NameMaker(const std::string& host) : NameMaker("http://" + host + "/c/", "") {
    mark("http://" + host);  // the root page, as the crawl holds it
  }
  // Names "STEM..." whose addresses PREFIX + NAME + EXT have keys of their own.
  NameMaker(std::string prefix, std::string stem)
      : prefix_(std::move(prefix)), stem_(std::move(stem)), used_(kTableSlots + 1, false) {}

  std::string next(std::size_t number, const std::string& ext = ".html") {
    const std::string base = stem_ + std::to_string(number);
    // The sums behind the keys add up, so (for addresses far below 131,072
    // bytes) the key of the address with a filler follows from the key of
    // the address without it and the filler's own. Many numbers share a sum
    // (their digits in another order), so each sum remembers where its last
    // search stopped: the fillers before that all lead to taken keys.
    const std::int32_t fixed = address_key(address_of(base, ext)) - 1;
    const std::vector<Filler>& fillers = all_fillers();
    std::size_t& next_filler = next_filler_[fixed];
    for (; next_filler < fillers.size(); ++next_filler) {
      const auto key = static_cast<std::size_t>((fixed + fillers[next_filler].added) % kTableSlots + 1);
      if (!used_[key]) {
        used_[key] = true;
        return base + fillers[next_filler++].letters;
      }
    }
    throw std::runtime_error("no free address key for page " + base);
  }

  std::string address_of(const std::string& name, const std::string& ext = ".html") const {
    return prefix_ + name + ext;
  }

 private:
  bool mark(const std::string& address) {
    const std::int32_t key = address_key(address);
    if (key < 1 || key > kTableSlots || used_[static_cast<std::size_t>(key)]) return false;
    used_[static_cast<std::size_t>(key)] = true;
    return true;
  }

  // Characters put after a number, and what they add to its key: none first,
  // then, shortest first, one filler of letters and digits for every amount
  // a filler can add, so that every key can be reached from any number.
  struct Filler {
    std::string letters;
    std::int32_t added = 0;
  };
  static const std::vector<Filler>& all_fillers() {
    static const std::vector<Filler> fillers = [] {
      static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
      std::vector<Filler> list = {{"", 0}};
      std::vector<bool> seen(kTableSlots, false);
      seen[0] = true;
      // Breadth first: each round extends the fillers of the round before by
      // one character.
      for (std::size_t from = 0; from < list.size();) {
        const std::size_t to = list.size();
        for (std::size_t i = from; i < to; ++i) {
          for (char c : kChars) {
            std::string letters = list[i].letters + c;
            const std::int32_t added = (list[i].added + address_key(std::string(1, c)) - 1) % kTableSlots;
            if (seen[static_cast<std::size_t>(added)]) continue;
            seen[static_cast<std::size_t>(added)] = true;
            list.push_back({std::move(letters), added});
          }
        }
        from = to;
      }
      return list;
    }();
    return fillers;
  }

  std::string prefix_;
  std::string stem_;
  std::vector<bool> used_;
  std::map<std::int32_t, std::size_t> next_filler_;  // by the key of a number's address without filler
};

struct Page {
  std::string name;  // empty for the root
  std::vector<std::size_t> links;
};

// How a site's pages are addressed: the value of a link to a page, the
// request target that serves it, and the address a crawl lists it under.
struct PageNaming {
  std::function<std::string(const Page&)> link;
  std::function<std::string(const Page&)> target;
  std::function<std::string(const Page&)> listed;
};

// Pages at "http://HOST/c/NAME.html", linked by their whole address.
PageNaming absolute_naming(const NameMaker& names, const std::string& host) {
  return {
      [&names, host](const Page& page) {
        return page.name.empty() ? "http://" + host + "/" : names.address_of(page.name);
      },
      [](const Page& page) { return page.name.empty() ? std::string("/") : "/c/" + page.name + ".html"; },
      [&names, host](const Page& page) {
        return page.name.empty() ? "http://" + host : names.address_of(page.name);
      },
  };
}

GeneratedSite make_pages(const PageSink& sink, const PageNaming& naming, std::vector<Page>& pages,
                         const std::vector<std::size_t>& order) {
  GeneratedSite site;
  const std::string padding_unit = "tovarin crawl test page ";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Page& page = pages[i];
    std::string body = "<html><head><title>page " + std::to_string(i) + "</title></head><body>\n";
    for (std::size_t link : page.links) {
      body += "<a href=\"" + naming.link(pages[link]) + "\">" + std::to_string(link) + "</a>\n";
    }
    const std::string tail = "</body></html>\n";
    const std::size_t length = kBaseLength + i;
    if (body.size() + tail.size() + 5 > length) throw std::runtime_error("generated page too long");
    body += "<p>";
    for (std::size_t need = length - body.size() - tail.size() - 4; need > 0;) {
      const std::size_t n = std::min(need, padding_unit.size());
      body.append(padding_unit, 0, n);
      need -= n;
    }
    body += "</p>";
    body += tail;
    sink(naming.target(page), body);
    site.total_bytes += body.size();
  }
  for (std::size_t index : order) {
    site.listed.push_back(naming.listed(pages[index]));
    site.targets.push_back(naming.target(pages[index]));
  }
  return site;
}

// Links each page of a plain web to 1 to 2 * `links` (at most 16) pages
// other than the root, picked at random from `seed`.
void pick_plain_links(std::vector<Page>& all, std::size_t links, std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto pick = [&](std::size_t below) { return std::uniform_int_distribution<std::size_t>(0, below - 1)(random); };
  const std::size_t pages = all.size() - 1;
  for (Page& page : all) {
    const std::size_t count = 1 + pick(2 * std::min<std::size_t>(links, 8));
    for (std::size_t i = 0; i < count; ++i) page.links.push_back(1 + pick(pages));
  }
}

// Writes each page into `doc_root`, the root page as index.html.
PageSink file_sink(const std::filesystem::path& doc_root) {
  return [doc_root](const std::string& target, const std::string& body) {
    write_file(target == "/" ? doc_root / "index.html" : doc_root / target.substr(1), body);
  };
}

}  // namespace

std::string site_start(const std::string& host) { return "http://" + host + "/"; }

GeneratedSite write_chain_site(const std::filesystem::path& doc_root, const std::string& host, std::size_t pages) {
  return make_chain_site(file_sink(doc_root), host, pages);
}

GeneratedSite make_chain_site(const PageSink& sink, const std::string& host, std::size_t pages) {
  NameMaker names(host);
  std::vector<Page> all(pages + 1);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i <= pages; ++i) {
    if (i > 0) all[i].name = names.next(i);
    if (i < pages) all[i].links.push_back(i + 1);
    order.push_back(i);
  }
  return make_pages(sink, absolute_naming(names, host), all, order);
}

GeneratedSite write_tree_site(const std::filesystem::path& doc_root, const std::string& host, std::size_t pages,
                              std::size_t fanout) {
  NameMaker names(host);
  std::vector<Page> all(pages + 1);
  for (std::size_t i = 1; i <= pages; ++i) {
    all[i].name = names.next(i);
    all[(i - 1) / fanout].links.push_back(i);
  }
  for (std::size_t i = 1; i <= pages; ++i) all[i].links.push_back(0);
  // Pre-order, iteratively: the order of a depth-first crawl.
  std::vector<std::size_t> order;
  std::vector<std::size_t> stack = {0};
  while (!stack.empty()) {
    const std::size_t index = stack.back();
    stack.pop_back();
    order.push_back(index);
    const auto& links = all[index].links;
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
      if (*it != 0) stack.push_back(*it);
    }
  }
  return make_pages(file_sink(doc_root), absolute_naming(names, host), all, order);
}

GeneratedSite make_plain_web_site(const PageSink& sink, const std::string& host, std::size_t pages,
                                  std::size_t links, std::uint32_t seed) {
  NameMaker names(host);
  std::vector<Page> all(pages + 1);
  for (std::size_t i = 1; i <= pages; ++i) all[i].name = names.next(i);
  pick_plain_links(all, links, seed);
  const PageNaming naming = absolute_naming(names, host);
  GeneratedSite site = make_pages(sink, naming, all, {});
  for (const Page& page : all) site.targets.push_back(naming.target(page));
  return site;
}

GeneratedSite make_relative_web_site(const PageSink& sink, std::size_t pages, std::size_t links,
                                     std::uint32_t seed) {
  // A crawl appends "/NAME" to the address of the page it found the link
  // on, so a page's address key is its parent's plus that of "/NAME": names
  // whose "/NAME" keys differ give the links of one page keys of their own.
  NameMaker names("/", "p");
  std::vector<Page> all(pages + 1);
  for (std::size_t i = 1; i <= pages; ++i) all[i].name = names.next(i, "");
  pick_plain_links(all, links, seed);
  const auto target = [](const Page& page) { return "/" + page.name; };
  const PageNaming naming{target, target, {}};
  GeneratedSite site = make_pages(sink, naming, all, {});
  for (const Page& page : all) site.targets.push_back(naming.target(page));
  return site;
}

GeneratedSite make_web_site(const PageSink& sink, const std::string& host, std::size_t pages, std::size_t links,
                            std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto pick = [&](std::size_t below) { return std::uniform_int_distribution<std::size_t>(0, below - 1)(random); };
  const std::string origin = "http://" + host;
  GeneratedSite site;
  for (std::size_t page = 0; page <= pages; ++page) {
    const std::string target = page == 0 ? "/" : "/p" + std::to_string(page);
    std::string body = "<html><body>\n";
    const std::size_t count = 1 + pick(2 * links);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string other = std::to_string(1 + pick(pages));
      std::string value;
      switch (pick(16)) {
        case 0: value = origin + "/p" + other + "/"; break;
        case 1: value = "/p" + other; break;
        case 2: value = origin + "/d" + other + ".zip"; break;
        case 3: value = origin + "/r" + other; break;
        case 4: value = origin + "/x" + other; break;
        case 5: value = "ftp://" + host + "/p" + other; break;
        default: value = origin + "/p" + other; break;
      }
      body += "<a href=\"" + value + "\">" + other + "</a>\n";
    }
    // Lengths drawn from a range narrow enough that a few repeat.
    body += std::string(pick(8 * pages + 1), ' ') + "</body></html>\n";
    site.total_bytes += body.size();
    site.targets.push_back(target);
    sink(target, body);
  }
  return site;
}

GeneratedSite make_download_site(const PageSink& sink, const std::string& host, std::size_t entries) {
  constexpr std::size_t kLinksPerPage = 1000;
  NameMaker names(host);
  const std::size_t pages = std::max<std::size_t>(1, (entries + kLinksPerPage - 1) / (kLinksPerPage + 1));
  const std::size_t downloads = entries > 1 + pages ? entries - 1 - pages : 0;
  GeneratedSite site;
  site.listed.push_back("http://" + host);
  site.targets.push_back("/");
  std::vector<std::string> bodies;
  std::string root = "<html><body>\n";
  for (std::size_t p = 1, d = 0; p <= pages; ++p) {
    const std::string name = names.next(p);
    root += "<a href=\"" + names.address_of(name) + "\">" + std::to_string(p) + "</a>\n";
    site.listed.push_back(names.address_of(name));
    site.targets.push_back("/c/" + name + ".html");
    std::string body = "<html><body>\n";
    for (std::size_t k = 0; k < kLinksPerPage && d < downloads; ++k, ++d) {
      const std::string download = names.address_of(names.next(pages + 1 + d, ".zip"), ".zip");
      body += "<a href=\"" + download + "\">file</a>\n";
      site.listed.push_back(download);
    }
    bodies.push_back(body);
  }
  bodies.insert(bodies.begin(), root);
  // Lengths of their own: each page padded to one byte more than the one
  // before, above the longest.
  std::size_t longest = 0;
  for (const std::string& body : bodies) longest = std::max(longest, body.size());
  const std::string tail = "</body></html>\n";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::string& body = bodies[i];
    body.append(longest + i - body.size(), ' ');
    body += tail;
    sink(site.targets[i], body);
    site.total_bytes += body.size();
  }
  return site;
}

GeneratedSite write_download_site(const std::filesystem::path& doc_root, const std::string& host,
                                  std::size_t entries) {
  return make_download_site(file_sink(doc_root), host, entries);
}

}  // namespace tovarin::test
