#pragma once
// A real screen reader for a test: Orca, speaking through speech-dispatcher
// (espeak-ng on ALSA's null device, so nothing is heard), on a private X
// display and the session bus the test runs on (dbus-run-session). What Orca
// says is read from its own speech log: a customization in its data folder
// writes each "SPEECH OUTPUT" line of its speech logger to a file, with the
// time it was said.
//
//   test::XvfbDisplay display(800, 600);
//   test::ScreenReader orca(display);     // waits until Orca has spoken
//   ASSERT_TRUE(orca.ok()) << orca.error();
//   ... start the program on the display, press keys ...
//   EXPECT_TRUE(orca.wait_for_speech("抓取完成", 10s));
//
// Everything it starts is stopped with the object. With
// TOVARIN_KEEP_ORCA_LOGS set to a folder, Orca's debug log and speech log
// are copied there at the end, for a look at what Orca did with each event.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_display.h"

namespace tovarin::test {

// One thing Orca said, and when (system clock).
struct Utterance {
  std::chrono::system_clock::time_point at;
  std::string text;
};

class ScreenReader {
 public:
  // Starts speech-dispatcher and Orca on `display`, in Chinese (zh_CN.UTF-8),
  // and waits (bounded) for Orca's first words. `display` must outlive this.
  explicit ScreenReader(const XvfbDisplay& display);
  ~ScreenReader();
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  // Whether Orca came up and speaks; why not.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Everything said so far, in order.
  std::vector<Utterance> speech() const;
  // Everything said since `since`.
  std::vector<Utterance> speech_since(std::chrono::system_clock::time_point since) const;
  // Waits until something said since `since` contains `part`, at most
  // `timeout`; what was said, or nothing.
  std::vector<Utterance> wait_for_speech(const std::string& part, std::chrono::milliseconds timeout,
                                         std::chrono::system_clock::time_point since = {}) const;
  // The whole speech since `since`, a line per utterance, for a failure's
  // message or a note.
  std::string transcript(std::chrono::system_clock::time_point since = {}) const;

  // The environment a program needs to be read by this Orca.
  std::vector<std::string> program_env() const;

  // Whether Orca, speech-dispatcher and espeak-ng's module are installed.
  static bool installed();

 private:
  TempDir dir_;
  std::string display_;
  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> speech_dispatcher_;
  std::unique_ptr<ChildProcess> orca_;
  std::string error_;
};

}  // namespace tovarin::test
