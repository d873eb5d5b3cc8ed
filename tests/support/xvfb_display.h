#pragma once
// A private X display for a test or a benchmark: an Xvfb server that picks a
// free display number itself and reports it, stopped with the object.
//
//   tovarin::test::XvfbDisplay display;
//   ... DISPLAY=display.name() ...

#include <string>

#include "tests/support/child_process.h"

namespace tovarin::test {

class XvfbDisplay {
 public:
  // Starts /usr/bin/Xvfb with one screen of `width` x `height` at 24 bits,
  // listening on no TCP port, and waits (bounded) for its display number.
  // Throws std::runtime_error, with what Xvfb said, when none comes.
  explicit XvfbDisplay(int width = 1024, int height = 768);
  // Stops the server (SIGTERM, then SIGKILL if it lingers).
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // The display's name, ":N".
  const std::string& name() const { return name_; }

 private:
  ChildProcess server_;
  std::string name_;
};

}  // namespace tovarin::test
