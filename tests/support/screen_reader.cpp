#include "tests/support/screen_reader.h"

#include <unistd.h>

#include <cstdlib>
#include <csignal>
#include <thread>

namespace tovarin::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrca = "/usr/bin/orca";
constexpr const char* kSpeechDispatcher = "/usr/bin/speech-dispatcher";
constexpr const char* kEspeakModule = "/usr/lib/speech-dispatcher-modules/sd_espeak-ng";
constexpr const char* kMarker = "SPEECH OUTPUT: '";

// "1797170580.151 SPEECH OUTPUT: 'Tovarin 框架.'" -> its time and text; false
// for any other line.
bool parse(const std::string& line, Utterance& out) {
  const std::size_t space = line.find(' ');
  const std::size_t marker = line.find(kMarker);
  if (space == std::string::npos || marker != space + 1) return false;
  const double seconds = std::strtod(line.substr(0, space).c_str(), nullptr);
  out.at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
  std::string text = line.substr(marker + std::char_traits<char>::length(kMarker));
  // The quoted text, then (for keys and some words) Orca's details of it in
  // braces after the closing quote.
  std::size_t close = text.find("' {");
  if (close == std::string::npos) close = text.find("'{");
  if (close == std::string::npos) close = text.rfind('\'');
  if (close != std::string::npos) text.resize(close);
  out.text = std::move(text);
  return true;
}

}  // namespace

bool ScreenReader::installed() {
  for (const char* tool : {kOrca, kSpeechDispatcher, kEspeakModule}) {
    if (access(tool, X_OK) != 0) return false;
  }
  return true;
}

std::vector<std::string> ScreenReader::program_env() const {
  return {"LANG=zh_CN.UTF-8", "LANGUAGE=zh_CN", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
          "HOME=" + (dir_.path() / "home").string(), "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
          "XDG_DATA_HOME=" + (dir_.path() / "data").string(), "XDG_RUNTIME_DIR=" + (dir_.path() / "run").string()};
}

ScreenReader::ScreenReader(const XvfbDisplay& display) : display_(display.name()), log_(dir_.path() / "speech.log") {
  // Speech on a device that plays nothing, in Chinese.
  dir_.write("config/speech-dispatcher/speechd.conf",
             "AddModule \"espeak-ng\" \"sd_espeak-ng\" \"espeak-ng.conf\"\n"
             "DefaultModule espeak-ng\n"
             "AudioOutputMethod \"alsa\"\n"
             "AudioALSADevice \"null\"\n"
             "DefaultLanguage \"zh\"\n");
  // Orca loads this at its start: each line its speech logger writes goes to
  // the log, with the time.
  dir_.write("data/orca/orca-customizations.py",
             "import logging\n"
             "_handler = logging.FileHandler(" +
                 std::string("'") + log_.string() + "'" +
                 ")\n"
                 "_handler.setFormatter(logging.Formatter('%(created).3f %(message)s'))\n"
                 "logging.getLogger('speech').addHandler(_handler)\n");
  dir_.write("home/.keep", "");
  std::filesystem::create_directories(dir_.path() / "run");
  std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);

  std::vector<std::string> env = {"/usr/bin/env", "DISPLAY=" + display_};
  for (const std::string& e : program_env()) env.push_back(e);

  std::vector<std::string> sd = env;
  sd.insert(sd.end(), {kSpeechDispatcher, "--run-single", "--timeout", "0", "--config-dir",
                       (dir_.path() / "config/speech-dispatcher").string()});
  speech_dispatcher_ =
      std::make_unique<ChildProcess>(sd, ChildOptions{.output_file = dir_.path() / "speechd.out", .server = true});

  std::vector<std::string> orca = env;
  orca.insert(orca.end(), {kOrca, "--debug-file=" + (dir_.path() / "orca-debug.log").string()});
  orca_ = std::make_unique<ChildProcess>(orca, ChildOptions{.output_file = dir_.path() / "orca.out", .server = true});

  // Orca says that it is on once it has started listening.
  if (wait_for_speech("", 30s).empty()) {
    error_ = "Orca said nothing within 30 s; it wrote: " + read_file(dir_.path() / "orca.out") +
             "\nspeech-dispatcher wrote: " + read_file(dir_.path() / "speechd.out");
  }
}

ScreenReader::~ScreenReader() {
  if (orca_ != nullptr) orca_->stop(SIGTERM, 5s);
  if (speech_dispatcher_ != nullptr) speech_dispatcher_->stop(SIGTERM, 5s);
  // Orca's own account of every event, kept for a look when asked.
  if (const char* keep = std::getenv("TOVARIN_KEEP_ORCA_LOGS"); keep != nullptr && *keep != '\0') {
    std::error_code ignored;
    std::filesystem::create_directories(keep, ignored);
    for (const char* name : {"orca-debug.log", "speech.log", "orca.out", "speechd.out"}) {
      std::filesystem::copy_file(dir_.path() / name, std::filesystem::path(keep) / name,
                                 std::filesystem::copy_options::overwrite_existing, ignored);
    }
  }
}

std::vector<Utterance> ScreenReader::speech() const {
  std::vector<Utterance> out;
  for (const std::string& line : file_lines(log_)) {
    Utterance u;
    if (parse(line, u)) out.push_back(std::move(u));
  }
  return out;
}

std::vector<Utterance> ScreenReader::speech_since(std::chrono::system_clock::time_point since) const {
  std::vector<Utterance> out;
  for (Utterance& u : speech()) {
    if (u.at >= since) out.push_back(std::move(u));
  }
  return out;
}

std::vector<Utterance> ScreenReader::wait_for_speech(const std::string& part, std::chrono::milliseconds timeout,
                                                     std::chrono::system_clock::time_point since) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<Utterance> said = speech_since(since);
    for (const Utterance& u : said) {
      if (u.text.find(part) != std::string::npos) return said;
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(50ms);
  }
}

std::string ScreenReader::transcript(std::chrono::system_clock::time_point since) const {
  std::string out;
  for (const Utterance& u : speech_since(since)) out += u.text + "\n";
  return out;
}

}  // namespace tovarin::test
