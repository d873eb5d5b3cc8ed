// The report's own failures: a write that fails is told by its errno, and
// by EIO when the stream failed without setting errno, never by the errno
// of whatever failed before; and a write that glibc's fwrite reports as
// whole on an unbuffered stream is found by the stream's error flag.

#include "tools/tovarin-crawl/visit_report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "engine/page_result.h"
#include "engine/text.h"

namespace tovarin::crawl_tool {
namespace {

// A stream whose every write fails and leaves errno as it was.
ssize_t failing_write(void*, const char*, std::size_t) { return -1; }

TEST(VisitReport, AWriteThatFailsWithoutErrnoIsToldAsEio) {
  struct Case {
    const char* name;
    int buffering;  // _IOFBF: the failure shows at the flush; _IONBF: at the write
  };
  for (const Case& c : {Case{"buffered", _IOFBF}, Case{"unbuffered", _IONBF}}) {
    SCOPED_TRACE(c.name);
    std::FILE* out = ::fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, failing_write, nullptr, nullptr});
    ASSERT_NE(out, nullptr);
    std::setvbuf(out, nullptr, c.buffering, 4096);
    VisitReport report(out);
    const Text address = "http://a.test";
    const Text parent;
    const FetchDetails details;
    // Something before failed, and left its errno behind.
    errno = EXDEV;
    report.on_visit(Visit{address, parent, 0, VisitOutcome::listed, &details, 5});
    errno = EXDEV;
    EXPECT_EQ(report.flush(), EIO);
    std::fclose(out);
  }
}

}  // namespace
}  // namespace tovarin::crawl_tool
