// The report's JSON: strings escaped as JSON requires and always valid
// UTF-8 whatever bytes an address or a message holds, and a visit's line
// with every field.

#include <gtest/gtest.h>

#include <string>

#include "engine/visit_json.h"

namespace tovarin {
namespace {

TEST(VisitJson, StringsAreEscapedAndInvalidUtf8IsReplaced) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"http://a.test/x?y=1&z=2", R"("http://a.test/x?y=1&z=2")"},
      {"say \"hi\" \\ there/", R"("say \"hi\" \\ there/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      // Valid sequences of two, three and four bytes pass as they are.
      {"\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      // Each byte of an invalid sequence becomes one replacement.
      {"a\x80z", R"("a\ufffdz")"},                                 // a lone continuation byte
      {"\xE4\xB8", R"("\ufffd\ufffd")"},                           // cut short at the end
      {"\xE4\xB8x", R"("\ufffd\ufffdx")"},                         // cut short before ASCII
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                           // overlong "/"
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},                 // overlong, three bytes
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},                 // a surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},       // past U+10FFFF
      {"\xF5\xFF", R"("\ufffd\ufffd")"},                           // never in UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.text;
}

TEST(VisitJson, LinesOfVisitsThatFetchedAndThatDidNot) {
  FetchDetails failed;
  failed.status = 302;
  failed.error = FetchError::too_many_redirections;
  failed.message = "more than 1 \"redirection\"\n";
  // GBK addresses: a Chinese character, and a byte that is not GBK.
  failed.redirections = {"http://a.test/\xD6\xD0", "http://a.test/\xFF"};
  failed.seconds = 0.25;
  const Text address = "http://a.test/\xD6\xD0/";
  const Text parent = "http://a.test";
  EXPECT_EQ(visit_line(Visit{address, parent, 3, VisitOutcome::empty, &failed, 0}),
            "{\"address\":\"http://a.test/中\",\"parent\":\"http://a.test\",\"depth\":3,\"outcome\":\"empty\","
            "\"status\":302,\"error\":{\"word\":\"too_many_redirections\",\"message\":\"more than 1 "
            "\\\"redirection\\\"\\n\"},\"redirections\":[\"http://a.test/中\",\"http://a.test/\xEF\xBF\xBD\"],"
            "\"bytes\":0,\"seconds\":0.250000}\n");

  FetchDetails fine;
  fine.status = 200;
  fine.seconds = 0.0000004;
  const Text none;
  EXPECT_EQ(visit_line(Visit{parent, none, 0, VisitOutcome::listed, &fine, 1234}),
            "{\"address\":\"http://a.test\",\"parent\":null,\"depth\":0,\"outcome\":\"listed\",\"status\":200,"
            "\"error\":null,\"redirections\":[],\"bytes\":1234,\"seconds\":0.000000}\n");

  const Text not_http = "./x\x01";
  EXPECT_EQ(visit_line(Visit{not_http, parent, 1, VisitOutcome::not_http, nullptr, 0}),
            "{\"address\":\"./x\\u0001\",\"parent\":\"http://a.test\",\"depth\":1,\"outcome\":\"not_http\","
            "\"status\":null,\"error\":null,\"redirections\":[],\"bytes\":null,\"seconds\":null}\n");
}

}  // namespace
}  // namespace tovarin
