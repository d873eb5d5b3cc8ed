// The real tovarin window read from outside, as a screen reader reads it:
// over the desktop's accessibility bus (AT-SPI), through libatspi, on a
// private session bus (the test runs under dbus-run-session, which starts
// at-spi2-core's bus launcher and registry on demand) and a private Xvfb
// display. The tree's roles, names and relations; which control the focus is
// told on while a crawl lists entries; and the events of a crawl of a
// loopback site: rows and counters told at a bounded pace, no counter name
// told twice in a row, the final figures and the end told.

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback_addresses.h"
#include "tests/support/privileged_ports.h"
#include "tests/support/program_window.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_display.h"

namespace tovarin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An owned GObject reference.
struct Unref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;

std::string take_string(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}
std::string name_of(AtspiAccessible* a) { return take_string(atspi_accessible_get_name(a, nullptr)); }
std::string role_of(AtspiAccessible* a) { return take_string(atspi_accessible_get_role_name(a, nullptr)); }
std::string description_of(AtspiAccessible* a) {
  return take_string(atspi_accessible_get_description(a, nullptr));
}
int child_count(AtspiAccessible* a) { return atspi_accessible_get_child_count(a, nullptr); }
Accessible child(AtspiAccessible* a, int i) { return Accessible(atspi_accessible_get_child_at_index(a, i, nullptr)); }

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  const bool has = set != nullptr && atspi_state_set_contains(set, state);
  if (set != nullptr) g_object_unref(set);
  return has;
}

// The names of what `a` is labelled by.
std::vector<std::string> labelled_by(AtspiAccessible* a) {
  std::vector<std::string> names;
  GArray* relations = atspi_accessible_get_relation_set(a, nullptr);
  if (relations == nullptr) return names;
  for (guint i = 0; i < relations->len; ++i) {
    AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
    if (atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY) {
      for (gint t = 0; t < atspi_relation_get_n_targets(relation); ++t) {
        Accessible target(atspi_relation_get_target(relation, t));
        names.push_back(name_of(target.get()));
      }
    }
    g_object_unref(relation);
  }
  g_array_free(relations, TRUE);
  return names;
}

// Passes of pump_until over what the bus has delivered, counted.
int pump_pass = 0;

// Handles what the bus has delivered until `done` holds or `timeout` passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    ++pump_pass;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// An event as it arrived: its type, its source's role and name, and what it
// carries.
struct Heard {
  std::string type;
  std::string role;
  std::string name;
  std::string text;  // a string the event carries (a new name or description)
  int detail1 = 0;   // for a change of state, 1 when it was set
  std::shared_ptr<AtspiAccessible> source;
  int pass = 0;  // the pass of pump_until that handled it
};

class Listener {
 public:
  explicit Listener(const std::vector<const char*>& types) : types_(types) {
    listener_ = atspi_event_listener_new(&heard, this, nullptr);
    for (const char* type : types_) atspi_event_listener_register(listener_, type, nullptr);
  }
  ~Listener() {
    // Each type as registered: libatspi would go on calling a listener
    // left registered under any of them.
    for (const char* type : types_) atspi_event_listener_deregister(listener_, type, nullptr);
    g_object_unref(listener_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::vector<Heard> heard_;

 private:
  static void heard(AtspiEvent* event, void* self) {
    Heard h{event->type != nullptr ? event->type : "", {}, {}, {}, event->detail1, nullptr, pump_pass};
    if (event->source != nullptr) {
      h.role = role_of(event->source);
      h.name = name_of(event->source);
      h.source.reset(static_cast<AtspiAccessible*>(g_object_ref(event->source)), Unref());
    }
    // Qt sends no new value with a change: it is read from the source, as a
    // screen reader does when it hears the change.
    if (event->source != nullptr && h.type == "object:property-change:accessible-name") h.text = h.name;
    if (event->source != nullptr && h.type == "object:property-change:accessible-description") {
      h.text = description_of(event->source);
    }
    static_cast<Listener*>(self)->heard_.push_back(std::move(h));
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }
  std::vector<const char*> types_;
  AtspiEventListener* listener_ = nullptr;
};

// The program on its display, its frame found on the bus.
class AtspiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus (dbus-run-session)";
    if (!test::ProgramWindow::tools_present()) GTEST_SKIP() << "Xvfb, xdotool or ImageMagick missing";
    ASSERT_GE(atspi_init(), 0);
  }

  // Starts the program and finds its frame (bounded).
  void start(const std::vector<const char*>& listen_to = {}) {
    // Listening before the program starts: Qt raises only the events some
    // client has asked for, and reads the list when it starts.
    if (!listen_to.empty()) listener_ = std::make_unique<Listener>(listen_to);
    display_ = std::make_unique<test::XvfbDisplay>(800, 600);
    window_ = std::make_unique<test::ProgramWindow>(
        TOVARIN_BINARY, *display_, std::vector<std::string>{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "LANG=C.UTF-8"});
    ASSERT_TRUE(window_->ok()) << window_->error();
    ASSERT_TRUE(pump_until([&] { return find_frame(); }, 20s)) << "no frame \"Tovarin\" on the bus";
  }

  bool find_frame() {
    Accessible desktop(atspi_get_desktop(0));
    for (int i = 0; i < child_count(desktop.get()); ++i) {
      Accessible app = child(desktop.get(), i);
      for (int j = 0; app && j < child_count(app.get()); ++j) {
        Accessible top = child(app.get(), j);
        if (top && name_of(top.get()) == "Tovarin") {
          frame_ = std::move(top);
          app_ = std::move(app);
          return true;
        }
      }
    }
    return false;
  }

  // A window of the program other than the frame, by its role and name;
  // null when there is none.
  Accessible top_level(const std::string& role, const std::string& name) {
    for (int i = 0; i < child_count(app_.get()); ++i) {
      Accessible c = child(app_.get(), i);
      if (c && role_of(c.get()) == role && name_of(c.get()) == name) return c;
    }
    return nullptr;
  }
  // The program's windows as "role name" lines, for a failure's message.
  std::string top_levels() {
    std::string out;
    for (int i = 0; i < child_count(app_.get()); ++i) {
      Accessible c = child(app_.get(), i);
      if (c) out += role_of(c.get()) + " " + name_of(c.get()) + "\n";
    }
    return out;
  }

  // Presses `key` (xdotool's name), `times` over, on the program's display.
  void press(const std::string& key, int times = 1) {
    std::vector<std::string> args = {"key", "--delay", "50"};
    for (int i = 0; i < times; ++i) args.push_back(key);
    window_->xdotool(args);
  }

  // The frame's child with this role and name.
  Accessible control(const std::string& role, const std::string& name) {
    for (int i = 0; i < child_count(frame_.get()); ++i) {
      Accessible c = child(frame_.get(), i);
      if (c && role_of(c.get()) == role && name_of(c.get()) == name) return c;
    }
    return nullptr;
  }

  void TearDown() override {
    if (window_ != nullptr) {
      const test::ChildResult result = window_->close();
      EXPECT_EQ(result.exit_code, 0) << result.how_it_ended() << result.err;
    }
    frame_.reset();
    app_.reset();
    listener_.reset();
    window_.reset();
    display_.reset();
  }

  std::unique_ptr<test::XvfbDisplay> display_;
  std::unique_ptr<test::ProgramWindow> window_;
  std::unique_ptr<Listener> listener_;
  Accessible app_;
  Accessible frame_;
};

// JSON Lines with every time left out: the fetch's seconds, and the
// milliseconds the HTTP client's messages may name.
std::string without_times(const std::string& lines) {
  static const std::regex seconds(R"re("seconds":[0-9]+\.[0-9]{6})re");
  static const std::regex milliseconds(R"re([0-9]+ ms)re");
  return std::regex_replace(std::regex_replace(lines, seconds, "\"seconds\":S"), milliseconds, "N ms");
}

// Whether the description of the frame tells the end of a crawl.
bool end_told(AtspiAccessible* frame) { return description_of(frame).rfind("抓取完成", 0) == 0; }

TEST_F(AtspiTest, TreeReadsAsTheWindowShowsWithCaptionsLabellingTheirControls) {
  start();
  EXPECT_EQ(role_of(frame_.get()), "frame");
  struct Expected {
    const char* role;
    const char* name;
    std::vector<std::string> labelled_by;
  };
  const std::vector<Expected> table = {
      {"label", "网址", {}},
      {"text", "网址", {"网址"}},
      {"push button", "Get", {}},
      {"label", "递归层数", {}},
      {"text", "递归层数", {"递归层数"}},
      {"list", "抓取结果", {}},
      {"label", "有效：", {}},
      {"label", "有效：0", {"有效："}},
      {"label", "总共：", {}},
      {"label", "总共：0", {"总共："}},
      // Where the window's messages for a screen reader appear.
      {"notification", "", {}},
  };
  ASSERT_EQ(child_count(frame_.get()), static_cast<int>(table.size()));
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    Accessible c = child(frame_.get(), static_cast<int>(i));
    ASSERT_TRUE(c);
    EXPECT_EQ(role_of(c.get()), table[i].role);
    EXPECT_EQ(name_of(c.get()), table[i].name);
    EXPECT_EQ(labelled_by(c.get()), table[i].labelled_by);
  }
  // The address box has the focus when the window comes up.
  window_->xdotool({"windowfocus", "--sync", window_->window_id()});
  Accessible address = control("text", "网址");
  ASSERT_TRUE(address);
  EXPECT_TRUE(pump_until([&] { return has_state(address.get(), ATSPI_STATE_FOCUSED); }, 5s));
}

TEST_F(AtspiTest, CrawlIsToldAtABoundedPaceWithoutTakingTheFocusAndItsEndIsTold) {
  // A start page linking to 60 pages, each answered after 30 ms: a crawl of
  // a few ticks, whose counters change and entries come faster than a
  // listener could follow one by one.
  test::ScriptedServer server;
  std::string start_page;
  for (int i = 0; i < 60; ++i) {
    // Names of letters only, the shape links must have, and no two of the
    // same length: the crawl's address keys tell such addresses apart.
    const std::string target = "/p" + std::string(static_cast<std::size_t>(i) + 1, 'a');
    const std::string body = "page " + target;
    server.add_fault(target, {.bytes = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                              .delay = 30ms});
    start_page += "<a href=\"" + target + "\">" + target + "</a>\n";
  }
  server.add_page("/", start_page);

  start({"object:children-changed", "object:property-change:accessible-name",
         "object:property-change:accessible-description", "object:state-changed:focused", "object:state-changed:selected", "focus:"});
  Accessible address = control("text", "网址");
  Accessible get = control("push button", "Get");
  ASSERT_TRUE(address && get);
  window_->type_address(server.url("/"));
  ASSERT_TRUE(pump_until([&] { return has_state(address.get(), ATSPI_STATE_FOCUSED); }, 5s));
  listener_->heard_.clear();

  // Pressed through its accessible action, as a screen reader's user may:
  // the keyboard focus stays in the address box.
  AtspiAction* action = atspi_accessible_get_action_iface(get.get());
  ASSERT_NE(action, nullptr);
  const auto started = Clock::now();
  ASSERT_TRUE(atspi_action_do_action(action, 0, nullptr));
  g_object_unref(action);
  const auto ended_heard = [&] {
    for (const Heard& h : listener_->heard_) {
      if (h.type == "object:property-change:accessible-description" && h.role == "frame" &&
          h.text.rfind("抓取完成", 0) == 0) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(pump_until(ended_heard, 60s)) << "the end of the crawl was not told";
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Late events, if any, arrive meanwhile.
  pump_until([] { return false; }, 700ms);

  // What is read now: the entries listed, the final figures.
  Accessible list = control("list", "抓取结果");
  ASSERT_TRUE(list);
  const int listed = child_count(list.get());
  EXPECT_EQ(listed, 61);
  std::string valid_now, total_now;
  for (int i = 0; i < child_count(frame_.get()); ++i) {
    const std::string name = name_of(child(frame_.get(), i).get());
    if (name.rfind("有效：", 0) == 0 && name != "有效：") valid_now = name;
    if (name.rfind("总共：", 0) == 0 && name != "总共：") total_now = name;
  }
  EXPECT_EQ(valid_now, "有效：" + std::to_string(listed));
  EXPECT_EQ(description_of(frame_.get()), "抓取完成：有效 " + std::to_string(listed) + "，总共 " +
                                              total_now.substr(std::string("总共：").size()));

  // At most four ticks a second, each telling each thing once, and the end.
  const auto bound = static_cast<std::size_t>(seconds * 4) + 2;
  std::size_t rows_added = 0, selections = 0;
  // Each name as read when its change was handled, with the pass that
  // handled it.
  std::vector<std::pair<std::string, int>> valid_names, total_names;
  for (const Heard& h : listener_->heard_) {
    if (h.type == "object:children-changed:add" && h.role == "list") ++rows_added;
    if (h.type == "object:state-changed:selected" && h.role == "list item") ++selections;
    if (h.type == "object:property-change:accessible-name" && h.text.rfind("有效：", 0) == 0) {
      valid_names.emplace_back(h.text, h.pass);
    }
    if (h.type == "object:property-change:accessible-name" && h.text.rfind("总共：", 0) == 0) {
      total_names.emplace_back(h.text, h.pass);
    }
    // Nothing but the address box is told as focused.
    if (h.type == "focus:" || (h.type == "object:state-changed:focused" && h.detail1 == 1)) {
      EXPECT_NE(h.role, "list item") << h.type << " " << h.name;
    }
  }
  EXPECT_GE(rows_added, 1u);
  EXPECT_LE(rows_added, bound);
  // The newest entry is selected at every pump, but the list has no focus:
  // that is not told.
  EXPECT_EQ(selections, 0u);
  for (const auto* names : {&valid_names, &total_names}) {
    ASSERT_FALSE(names->empty());
    EXPECT_LE(names->size(), bound);
    // Qt's change events carry no value: the name is read when the event is
    // handled. Two changes handled in one pass came while this client was
    // behind, and both may read the later name; otherwise a name read twice
    // in a row was told twice.
    for (std::size_t i = 1; i < names->size(); ++i) {
      if ((*names)[i].second != (*names)[i - 1].second) {
        EXPECT_NE((*names)[i].first, (*names)[i - 1].first);
      }
    }
  }
  EXPECT_EQ(valid_names.back().first, valid_now);
  EXPECT_EQ(total_names.back().first, total_now);
  EXPECT_TRUE(has_state(address.get(), ATSPI_STATE_FOCUSED));
  for (int i = 0; i < child_count(list.get()); ++i) {
    Accessible row = child(list.get(), i);
    EXPECT_FALSE(row && has_state(row.get(), ATSPI_STATE_FOCUSED)) << i;
  }
  RecordProperty("seconds", std::to_string(seconds));
  std::printf("crawl of %.2f s: %zu children-changed, %zu + %zu counter names, %zu selections\n", seconds,
              rows_added, valid_names.size(), total_names.size(), selections);
}

TEST_F(AtspiTest, KeyboardAloneStartsACrawlAndReachesTheQuestionBoxAndTheMenu) {
  test::ScriptedServer server;
  server.add_page("/", R"(<a href="/pa">a</a> <a href="/paa">b</a>)");
  // Pages of different lengths: the crawl takes pages alike in that for
  // the same page.
  server.add_page("/pa", "page a");
  server.add_page("/paa", "page bb");
  start();
  window_->type_address(server.url("/"));
  Accessible get = control("push button", "Get");
  Accessible list = control("list", "抓取结果");
  ASSERT_TRUE(get && list);

  // Tab on to Get, Return presses it.
  press("Tab");
  ASSERT_TRUE(pump_until([&] { return has_state(get.get(), ATSPI_STATE_FOCUSED); }, 5s));
  press("Return");
  ASSERT_TRUE(pump_until([&] { return end_told(frame_.get()); }, 30s)) << "no crawl ran";
  EXPECT_TRUE(pump_until([&] { return child_count(list.get()) == 3; }, 5s)) << child_count(list.get());
  // Get has the focus back once the crawl is done.
  EXPECT_TRUE(pump_until([&] { return has_state(get.get(), ATSPI_STATE_FOCUSED); }, 5s));

  // On to the list (past the depth box): the selected, newest entry is the
  // focused one.
  press("Tab", 2);
  Accessible newest;
  ASSERT_TRUE(pump_until(
      [&] {
        newest = child(list.get(), 2);
        return newest && has_state(newest.get(), ATSPI_STATE_FOCUSED);
      },
      5s));
  EXPECT_EQ(name_of(newest.get()), server.url("/paa"));

  // Return asks what a double-click asks; Esc answers Cancel.
  press("Return");
  Accessible box;
  ASSERT_TRUE(pump_until([&] { return (box = top_level("alert", "信息：")) != nullptr; }, 10s)) << top_levels();
  bool question_read = false;
  for (int i = 0; i < child_count(box.get()); ++i) {
    question_read = question_read || name_of(child(box.get(), i).get()) == "是：打开网址，否：复制网址";
  }
  EXPECT_TRUE(question_read);
  press("Escape");
  EXPECT_TRUE(pump_until([&] { return top_level("alert", "信息：") == nullptr; }, 10s)) << top_levels();

  // Shift+F10 opens the context menu, a popup that is no child of the
  // program's: a screen reader finds it as the focus moves into it (Down).
  // Its items read their names alone, the copy keys being 复制's shortcut.
  Listener focus({"object:state-changed:focused"});
  press("shift+F10");
  press("Down");
  Accessible menu;
  ASSERT_TRUE(pump_until(
      [&] {
        for (const Heard& h : focus.heard_) {
          if (h.role == "menu item" && h.detail1 == 1) {
            menu.reset(atspi_accessible_get_parent(h.source.get(), nullptr));
            return menu != nullptr;
          }
        }
        return false;
      },
      10s))
      << "no item of the menu took the focus";
  EXPECT_EQ(role_of(menu.get()), "popup menu");
  std::vector<std::string> items;
  for (int i = 0; i < child_count(menu.get()); ++i) {
    Accessible item = child(menu.get(), i);
    if (item && role_of(item.get()) == "menu item") items.push_back(name_of(item.get()));
    if (item && name_of(item.get()) == "复制") {
      AtspiAction* action = atspi_accessible_get_action_iface(item.get());
      ASSERT_NE(action, nullptr);
      const std::string keys = take_string(atspi_action_get_key_binding(action, 0, nullptr));
      g_object_unref(action);
      EXPECT_NE(keys.find("Ctrl+C"), std::string::npos) << keys;
    }
  }
  EXPECT_EQ(items, (std::vector<std::string>{"复制", "复制全部", "保存列表…", "查看报告…"}));
  press("Escape");
  // The focus is back in the list.
  EXPECT_TRUE(pump_until([&] { return has_state(newest.get(), ATSPI_STATE_FOCUSED); }, 10s));
}

// The report of a crawl from the list's menu, with the keyboard alone, on a
// site with a 404 page, a refused link, a host that does not resolve, a
// redirection and a download (port 80 of addresses of its own: links carry
// no port). The report is a frame of its own whose table reads a row as its
// address, outcome and status (or error), whose columns are named, whose
// filter and save button are named and act; a row asks the list's question;
// the files saved through Qt's dialog are CSV and JSON Lines, the latter
// line for line tovarin-crawl's report of the same site. The entry listed
// from the 404 page tells its status.
TEST_F(AtspiTest, ReportFromTheMenuReadsItsRowsColumnsFilterAndSavesItsFiles) {
  TOVARIN_SKIP_WITHOUT_PRIVILEGED_PORTS();
  const std::string h = std::string("http://") + test::kAtspiReportSiteHost;
  const std::string refused = std::string("http://") + test::kAtspiReportRefusedHost;
  test::ScriptedServer server(test::kAtspiReportSiteHost, 80);
  server.add_page("/", "<a href=\"" + h + "/pa\">a</a> <a href=\"" + h + "/missing\">gone</a> <a href=\"" + refused +
                           "/\">refused</a> <a href=\"http://nosuchhost.invalid/\">no such name</a> <a href=\"" + h +
                           "/moved\">moved</a> <a href=\"" + h + "/files/setup.exe\">x</a>");
  server.add_page("/pa", "page a");
  server.add_raw("/missing", test::ScriptedServer::response(404, "no page here"));
  server.add_redirect("/moved", h + "/there");
  server.add_page("/there", "the page moved here");
  start();
  window_->type_address(h + "/");
  Accessible list = control("list", "抓取结果");
  ASSERT_TRUE(list);
  press("Tab");
  press("Return");
  ASSERT_TRUE(pump_until([&] { return end_told(frame_.get()); }, 30s)) << "no crawl ran";
  // The start page, /pa, /missing, /moved and the download.
  ASSERT_TRUE(pump_until([&] { return child_count(list.get()) == 5; }, 5s)) << child_count(list.get());
  Accessible broken = child(list.get(), 2);
  ASSERT_TRUE(broken);
  EXPECT_EQ(name_of(broken.get()), h + "/missing");
  EXPECT_NE(description_of(broken.get()).find("HTTP 状态 404"), std::string::npos) << description_of(broken.get());
  EXPECT_EQ(description_of(child(list.get(), 1).get()), "");

  // The menu from the keyboard; its last item, 查看报告…, one up from the
  // first.
  press("Tab", 2);
  press("shift+F10");
  press("Up");
  press("Return");
  Accessible report;
  ASSERT_TRUE(pump_until([&] { return (report = top_level("frame", "抓取报告")) != nullptr; }, 10s)) << top_levels();
  Accessible table, filter, save;
  for (int i = 0; i < child_count(report.get()); ++i) {
    Accessible c = child(report.get(), i);
    if (!c) continue;
    const std::string seen = role_of(c.get()) + " " + name_of(c.get());
    if (seen == "table 抓取报告") table = std::move(c);
    else if (seen == "check box 只显示问题") filter = std::move(c);
    else if (seen == "push button 保存报告…") save = std::move(c);
  }
  ASSERT_TRUE(table && filter && save);
  AtspiTable* rows = atspi_accessible_get_table_iface(table.get());
  ASSERT_NE(rows, nullptr);
  const std::unique_ptr<AtspiTable, Unref> rows_held(rows);
  EXPECT_EQ(take_string(atspi_table_get_column_description(rows, 0, nullptr)), "地址");
  EXPECT_EQ(take_string(atspi_table_get_column_description(rows, 1, nullptr)), "来自");
  EXPECT_EQ(take_string(atspi_table_get_column_description(rows, 3, nullptr)), "结果");
  // One row per visit, each read as its address, outcome and status or
  // error, with the page that linked to it.
  struct Row {
    std::string reads, parent;
  };
  const std::vector<Row> expected = {
      {h + "，已列出，状态 200", ""},
      {h + "/pa，已列出，状态 200", h},
      {h + "/missing，已列出，状态 404", h},
      {refused + "，空页，连接被拒绝或无法到达服务器", h},
      {"http://nosuchhost.invalid，空页，无法解析主机名", h},
      {h + "/moved，已列出，状态 200", h},
      {h + "/files/setup.exe，下载", h},
  };
  ASSERT_EQ(atspi_table_get_n_rows(rows, nullptr), static_cast<int>(expected.size()));
  const auto cell_name = [&](int row, int column) {
    const Accessible cell(atspi_table_get_accessible_at(rows, row, column, nullptr));
    return cell ? name_of(cell.get()) : std::string("(none)");
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cell_name(static_cast<int>(i), 0), expected[i].reads);
    EXPECT_EQ(cell_name(static_cast<int>(i), 1), expected[i].parent);
  }

  // Return on a row asks the list's question; Esc answers Cancel.
  press("Down");
  press("Return");
  ASSERT_TRUE(pump_until([&] { return top_level("alert", "信息：") != nullptr; }, 10s)) << top_levels();
  press("Escape");
  ASSERT_TRUE(pump_until([&] { return top_level("alert", "信息：") == nullptr; }, 10s)) << top_levels();

  // 只显示问题 keeps the 404 page, the refused link and the unknown host.
  AtspiAction* toggle = atspi_accessible_get_action_iface(filter.get());
  ASSERT_NE(toggle, nullptr);
  atspi_action_do_action(toggle, 0, nullptr);
  EXPECT_TRUE(pump_until([&] { return atspi_table_get_n_rows(rows, nullptr) == 3; }, 5s))
      << atspi_table_get_n_rows(rows, nullptr);
  EXPECT_TRUE(has_state(filter.get(), ATSPI_STATE_CHECKED));
  EXPECT_EQ(cell_name(0, 0), h + "/missing，已列出，状态 404");
  atspi_action_do_action(toggle, 0, nullptr);
  g_object_unref(toggle);
  EXPECT_TRUE(pump_until([&] { return atspi_table_get_n_rows(rows, nullptr) == 7; }, 5s));

  // 保存报告… from the keyboard, twice: the name typed into Qt's dialog,
  // its suffix choosing the format.
  test::TempDir dir;
  const auto save_as = [&](const std::filesystem::path& path) {
    press("space");
    ASSERT_TRUE(pump_until([&] { return top_levels().find(" 保存报告\n") != std::string::npos; }, 10s))
        << top_levels();
    press("ctrl+a");
    window_->xdotool({"type", "--delay", "20", path.string()});
    press("Return");
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(path); }, 10s)) << path;
    ASSERT_TRUE(pump_until([&] { return top_levels().find(" 保存报告\n") == std::string::npos; }, 10s))
        << top_levels();
  };
  // From the table on to the filter and the button.
  press("Tab", 2);
  ASSERT_TRUE(pump_until([&] { return has_state(save.get(), ATSPI_STATE_FOCUSED); }, 5s));
  const std::filesystem::path jsonl = dir.path() / "report.jsonl";
  const std::filesystem::path csv = dir.path() / "report.csv";
  save_as(jsonl);
  save_as(csv);

  const std::filesystem::path terminal_report = dir.path() / "terminal.jsonl";
  const test::ChildResult terminal =
      test::run_child({TOVARIN_CRAWL_BINARY, "--report", terminal_report.string(), h + "/", "2"}, 60s);
  ASSERT_EQ(terminal.exit_code, 0) << terminal.err;
  EXPECT_EQ(without_times(test::read_file(jsonl)), without_times(test::read_file(terminal_report)));
  const std::string table_file = test::read_file(csv);
  ASSERT_GE(table_file.size(), 3u);
  EXPECT_EQ(table_file.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(table_file.find(h + "/missing," + h + ",1,已列出,404,"), std::string::npos) << table_file;
  EXPECT_EQ(std::count(table_file.begin(), table_file.end(), '\n'), static_cast<std::ptrdiff_t>(expected.size()) + 1);
}

}  // namespace
}  // namespace tovarin
