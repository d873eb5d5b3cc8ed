/*
 * Copies the clipboard's text into the desktop's clipboard manager over a separate X connection.
 * The connection interns its atoms and checks that a manager owns CLIPBOARD_MANAGER. It then
 * creates a hidden window, gets a server timestamp through a property change, and takes CLIPBOARD
 * with that timestamp. Next it asks the manager to convert SAVE_TARGETS into the `reply` property.
 * One loop then answers the manager's selection requests through Handover and waits for the
 * manager's SelectionNotify until the shared deadline.
 */
#include "app/clipboard_handover.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QString>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace tovarin {
namespace {

using Clock = std::chrono::steady_clock;

// Closes the connection on every return path; the server then destroys the window and drops its
// selection ownership.
struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// Frees replies and events alike, since xcb hands both out as malloc'd memory.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply>;

// The atoms of the conversation.
struct Atoms {
  xcb_atom_t clipboard = XCB_NONE;
  xcb_atom_t manager = XCB_NONE;       // CLIPBOARD_MANAGER
  xcb_atom_t save_targets = XCB_NONE;  // SAVE_TARGETS
  xcb_atom_t targets = XCB_NONE;       // TARGETS
  xcb_atom_t multiple = XCB_NONE;      // MULTIPLE
  xcb_atom_t timestamp = XCB_NONE;     // TIMESTAMP
  xcb_atom_t utf8 = XCB_NONE;          // UTF8_STRING
  xcb_atom_t text_plain = XCB_NONE;    // text/plain;charset=utf-8
  xcb_atom_t atom_pair = XCB_NONE;     // ATOM_PAIR
  xcb_atom_t reply = XCB_NONE;         // where the manager's answer goes
};

// Sends all ten requests before waiting on any reply, so the names cost one batch rather than ten
// round trips. A failed reply returns false, and the atoms set before it keep their values.
bool intern(xcb_connection_t* connection, Atoms& atoms) {
  const std::array<std::pair<std::string_view, xcb_atom_t*>, 10> names = {{
      {"CLIPBOARD", &atoms.clipboard},
      {"CLIPBOARD_MANAGER", &atoms.manager},
      {"SAVE_TARGETS", &atoms.save_targets},
      {"TARGETS", &atoms.targets},
      {"MULTIPLE", &atoms.multiple},
      {"TIMESTAMP", &atoms.timestamp},
      {"UTF8_STRING", &atoms.utf8},
      {"text/plain;charset=utf-8", &atoms.text_plain},
      {"ATOM_PAIR", &atoms.atom_pair},
      {"TOVARIN_CLIPBOARD_SAVED", &atoms.reply},
  }};
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const auto& [name, atom] : names) {
    // A zero only_if_exists creates the atom if the server lacks it, so a valid reply always
    // carries an atom.
    cookies.push_back(xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const ReplyPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr));
    if (!reply) return false;
    *names[i].second = reply->atom;
  }
  return true;
}

// Returns XCB_NONE both when nobody owns the selection and when the request fails.
xcb_window_t selection_owner(xcb_connection_t* connection, xcb_atom_t selection) {
  const ReplyPtr<xcb_get_selection_owner_reply_t> reply(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
  return reply ? reply->owner : XCB_NONE;
}

// The handover's side of the conversation: the clipboard's owner, answering
// for `text`.
class Handover {
 public:
  Handover(xcb_connection_t* connection, const Atoms& atoms, xcb_window_t window, xcb_timestamp_t time,
           QByteArray text)
      : connection_(connection), atoms_(atoms), window_(window), time_(time), text_(std::move(text)) {}

  // Answers one request for the clipboard.
  void answer(const xcb_selection_request_event_t& request) {
    // An old client may name no property: the target then serves as one.
    const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
    bool converted = false;
    // A request for another selection, or one naming a window that no longer owns CLIPBOARD, is
    // refused with property None.
    if (request.selection == atoms_.clipboard && request.owner == window_) {
      converted = request.target == atoms_.multiple ? convert_multiple(request.requestor, property)
                                                    : convert(request.requestor, request.target, property);
    }
    // The notify goes out even on refusal, so the requestor is never left waiting for an answer.
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = converted ? property : XCB_NONE;
    xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(connection_);
  }

 private:
  // Writes `target` of the clipboard to `property` of `requestor`; false
  // for a target it does not have.
  bool convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
    // Lists every target that convert and answer accept, MULTIPLE included.
    if (target == atoms_.targets) {
      const std::array<xcb_atom_t, 5> offered = {atoms_.targets, atoms_.multiple, atoms_.timestamp, atoms_.utf8,
                                                 atoms_.text_plain};
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(offered.size()), offered.data());
      return true;
    }
    if (target == atoms_.timestamp) {
      // Reports the time the selection was taken with, which is the server time obtained before
      // the takeover.
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &time_);
      return true;
    }
    if (target == atoms_.utf8 || target == atoms_.text_plain) {
      // Format 8 with the byte count of the UTF-8 text; both text targets carry the same bytes
      // under their own type.
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, target, 8,
                          static_cast<std::uint32_t>(text_.size()), text_.constData());
      return true;
    }
    return false;
  }

  // MULTIPLE: the requestor's property holds pairs of a target and a
  // property; each is converted, and a pair whose target is not had gets
  // None for its property.
  bool convert_multiple(xcb_window_t requestor, xcb_atom_t property) {
    const ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
        nullptr));
    // Reads at most 1024 32-bit units; any other format is refused as a whole.
    if (!reply || reply->format != 32) return false;
    const auto* pairs = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    // The value length counts atoms, so three pairs give six atoms.
    std::vector<xcb_atom_t> answered(pairs, pairs + xcb_get_property_value_length(reply.get()) / 4);
    // The bound stops before an odd trailing atom; that atom is written back unchanged.
    for (std::size_t i = 0; i + 1 < answered.size(); i += 2) {
      if (!convert(requestor, answered[i], answered[i + 1])) answered[i + 1] = XCB_NONE;
    }
    // Writes the whole list back as ATOM_PAIR, with each failed pair's property set to None.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.atom_pair, 32,
                        static_cast<std::uint32_t>(answered.size()), answered.data());
    return true;
  }

  xcb_connection_t* connection_;
  const Atoms& atoms_;
  xcb_window_t window_;
  xcb_timestamp_t time_;
  QByteArray text_;
};

// The server's time now: a property of `window` changed, and the time of
// the event that tells so (ICCCM wants a real time for a selection).
bool server_time(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, Clock::time_point until,
                 xcb_timestamp_t& time) {
  // A zero-length append changes nothing but still makes the server send PropertyNotify, which
  // carries its time. The PROPERTY_CHANGE mask set at window creation is what delivers it.
  xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, property, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(connection);
  pollfd in{xcb_get_file_descriptor(connection), POLLIN, 0};
  while (Clock::now() < until) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      const std::unique_ptr<xcb_generic_event_t, FreeReply> owned(event);
      // The mask clears the high bit that marks an event sent by another client.
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        time = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
        return true;
      }
    }
    if (xcb_connection_has_error(connection)) return false;
    // Waits only for the time left, clamped at zero. Events other than PropertyNotify read here
    // are dropped.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    poll(&in, 1, static_cast<int>(std::max<long long>(left, 0)));
  }
  return false;
}

}  // namespace

bool hand_clipboard_to_manager(std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
  QClipboard* const clipboard = QGuiApplication::clipboard();
  // Nothing is handed over unless this program is the current owner, since the text comes from
  // Qt's clipboard.
  if (clipboard == nullptr || !clipboard->ownsClipboard()) return false;
  const QString text = clipboard->text();
  if (text.isEmpty()) return false;

  // The display Qt shows the window on.
  const Connection connection(xcb_connect(nullptr, nullptr));
  xcb_connection_t* const c = connection.get();
  // xcb_connect always returns an object, and a failed connect is only visible through its error
  // state.
  if (xcb_connection_has_error(c)) return false;
  Atoms atoms;
  // Without a manager, the function returns before creating any window.
  if (!intern(c, atoms) || selection_owner(c, atoms.manager) == XCB_NONE) return false;
  const xcb_screen_t* const screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (screen == nullptr) return false;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // The 1x1 input-only window is never mapped; it only serves as the selection owner and as the
  // target of the properties.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  xcb_timestamp_t time = XCB_CURRENT_TIME;
  // The takeover needs a real server time; the deadline also bounds this wait.
  if (!server_time(c, window, atoms.reply, until, time)) return false;

  // The clipboard taken over with the same text, then the manager asked to
  // save it.
  xcb_set_selection_owner(c, window, atoms.clipboard, time);
  // Setting the owner has no reply, so asking for the owner confirms the takeover. It fails if the
  // time was too old or another client took the selection.
  if (selection_owner(c, atoms.clipboard) != window) return false;
  // The handover answers with the clipboard's text as UTF-8 bytes and refers to `atoms`, which
  // outlives it.
  Handover handover(c, atoms, window, time, text.toUtf8());
  // The manager writes its result into `reply` on this window and announces it with a
  // SelectionNotify.
  xcb_convert_selection(c, window, atoms.manager, atoms.save_targets, atoms.reply, time);
  xcb_flush(c);

  pollfd in{xcb_get_file_descriptor(c), POLLIN, 0};
  while (Clock::now() < until) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const std::unique_ptr<xcb_generic_event_t, FreeReply> owned(event);
      switch (event->response_type & 0x7f) {
        case XCB_SELECTION_REQUEST:
          // The manager fetches TARGETS and the text here, between receiving the SAVE_TARGETS
          // request and sending its notify.
          handover.answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
          break;
        case XCB_SELECTION_NOTIFY: {
          const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
          // The manager's answer: it has the text, or it could not take it.
          if (notify->requestor == window && notify->selection == atoms.manager) return notify->property != XCB_NONE;
          break;
        }
        default:
          break;
      }
    }
    if (xcb_connection_has_error(c)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // The return value of poll is not checked; the outer loop tests the deadline again after each
    // wake.
    poll(&in, 1, static_cast<int>(std::max<long long>(left, 0)));
  }
  // Reaching the deadline without an answer gives false.
  return false;
}

}  // namespace tovarin
