#pragma once
// Generated static sites for whole-site crawls. The crawl engine tells
// addresses apart only by address_key and pages only by their length modulo
// 100,000, so every page of a generated site gets an address with a key of
// its own and a length of its own: then a crawl must list every page.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tovarin::test {

struct GeneratedSite {
  // The addresses a crawl from the start address lists, in listing order
  // (the root page, held without its final "/", first).
  std::vector<std::string> listed;
  // The request target of each page, in the same order ("/" for the root).
  std::vector<std::string> targets;
  std::size_t total_bytes = 0;
};

// The address a crawl starts from: "http://HOST/".
std::string site_start(const std::string& host);

// Receives each page of a generated site: its request target and its body.
using PageSink = std::function<void(const std::string& target, const std::string& body)>;

// A chain: the root page links to page 1, page k to page k + 1, and page
// `pages` to nothing; `pages` + 1 pages with the root. Absolute links.
GeneratedSite write_chain_site(const std::filesystem::path& doc_root, const std::string& host, std::size_t pages);
// The same chain, each page handed to `sink` (a server's script, say).
GeneratedSite make_chain_site(const PageSink& sink, const std::string& host, std::size_t pages);

// A web of pages "/p1" to "/pPAGES" and the root, each linking to about
// `links` others picked at random from `seed`, with every shape a crawl meets
// among them: the same page with a final "/", "/pJ" links that a crawl
// appends to the page's address (pages nobody serves), download addresses
// "/dJ.zip", addresses "/rJ" and "/xJ" that the caller may serve as
// redirections or failures, an ftp address, names that share an address key
// ("/p12" and "/p21"), and page lengths that repeat. Only the root and the
// "/pJ" pages go to `sink`; `listed` is left empty (only a crawl knows it).
GeneratedSite make_web_site(const PageSink& sink, const std::string& host, std::size_t pages, std::size_t links,
                            std::uint32_t seed);

// A plain web: pages named like the tree's (each address with a key of its
// own, each page a length of its own), each linking to 1 to 2 * `links`
// (at most 16) pages picked at random from `seed`. Absolute links only, so
// every client reaches the same pages. `listed` is left empty.
GeneratedSite make_plain_web_site(const PageSink& sink, const std::string& host, std::size_t pages,
                                  std::size_t links, std::uint32_t seed);

// The plain web with root-relative links, for a server that answers every
// address by its last path segment (NginxServer's by_last_segment): pages
// named "p1" to "pPAGES" (letters and digits only; a page whose "/NAME"
// would share an address key with an earlier one gets letters after its
// number, "p21a"), each a length of its own, each linking to 1 to
// 2 * `links` (at most 16) others as href="/NAME". A crawl appends such a
// link to the address of the page holding it, so addresses grow by one
// segment per level ("http://HOST/p3/p17"), and all of them resolve. The
// pages go to `sink` as "/NAME" and the root as "/"; `targets` lists them in
// that form, the root first; `listed` is left empty.
GeneratedSite make_relative_web_site(const PageSink& sink, std::size_t pages, std::size_t links,
                                     std::uint32_t seed);

// A tree of `pages` pages below the root, `fanout` children per page, each
// page also linking back to the root (a duplicate the crawl drops). Absolute
// links; a crawl lists it in pre-order.
GeneratedSite write_tree_site(const std::filesystem::path& doc_root, const std::string& host, std::size_t pages,
                              std::size_t fanout);

// A site that lists about `entries` addresses, most of them downloads: the
// root links to pages that each link up to 1,000 download addresses
// ("/c/NAME.zip", listed but never fetched), every address with a key of its
// own and every page a length of its own. A crawl to depth 2 lists exactly
// `listed`, the root, then each page followed by its downloads; `targets`
// holds only the pages (the root first).
GeneratedSite make_download_site(const PageSink& sink, const std::string& host, std::size_t entries);
GeneratedSite write_download_site(const std::filesystem::path& doc_root, const std::string& host,
                                  std::size_t entries);

}  // namespace tovarin::test
