// is_download_address over arbitrary addresses, against the built-in types
// and against a type taken from the input, compared with a plain search.
//
// Input: address, 0x00, an extra type.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/crawl_engine.h"
#include "engine/page_fetch.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using tovarin::Text;

// Lowers ASCII letters only; every other byte, including those of multibyte characters, passes
// unchanged, so the match ignores case for A to Z alone.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Tries each position where the type would still fit, skips positions that char_starts does not
// mark as the start of a character, and compares byte by byte ignoring ASCII case.
bool reference_contains(const Text& address, const Text& type) {
  const std::vector<bool> starts = tovarin::fuzz::char_starts(address);
  for (std::size_t at = 0; at + type.size() <= address.size(); ++at) {
    if (!starts[at]) continue;
    bool same = true;
    for (std::size_t i = 0; i < type.size() && same; ++i) same = lower(address[at + i]) == lower(type[i]);
    if (same) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process, from an engine whose fetcher is never used, so every input is checked
  // against the same list of types.
  static const std::vector<Text> builtin = [] {
    tovarin::PageFetcher unused;
    tovarin::CrawlEngine engine(unused);
    engine.load_download_types();
    return engine.download_types();
  }();
  const std::vector<std::string> in = tovarin::fuzz::pieces(data, size, 2);
  const Text& address = in[0];

  bool expected = false;
  // The address counts as a download when any built-in type is found in it.
  for (const Text& type : builtin) expected = expected || reference_contains(address, type);
  if (tovarin::is_download_address(address, builtin) != expected) {
    std::fprintf(stderr, "built-in types: is_download_address differs from the plain search\n");
    std::abort();
  }
  // An empty extra type is not checked.
  if (!in[1].empty()) {
    const std::vector<Text> one{in[1]};
    if (tovarin::is_download_address(address, one) != reference_contains(address, in[1])) {
      std::fprintf(stderr, "input type: is_download_address differs from the plain search\n");
      std::abort();
    }
  }
  return 0;
}
