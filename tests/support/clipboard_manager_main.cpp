// A clipboard manager for tests, as a desktop runs one: it owns the
// selection CLIPBOARD_MANAGER, and when a program that ends asks it to save
// the clipboard (a conversion of CLIPBOARD_MANAGER to SAVE_TARGETS), it asks
// the clipboard's owner for its text (UTF8_STRING), prints
// "saved: TEXT\n" on standard output, takes the clipboard over with that
// text and tells the program it has it. "ready\n" on standard output says
// that it owns CLIPBOARD_MANAGER. It runs on $DISPLAY until it is ended
// (SIGTERM) or 120 s have passed.

#include <poll.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Deleter for xcb replies and events, which the library allocates with malloc, so each is freed
// once as its unique_ptr goes.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};

// Blocks for the reply; with only_if_exists 0 the atom is created if needed, and XCB_NONE comes
// back when the request fails.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  const std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : XCB_NONE;
}

// Answers a selection request by sending a SelectionNotify to its requestor, with the request's
// time, selection and target; property XCB_NONE refuses the conversion. The flush sends it at
// once.
void notify(xcb_connection_t* c, const xcb_selection_request_event_t& request, xcb_atom_t property) {
  xcb_selection_notify_event_t event{};
  event.response_type = XCB_SELECTION_NOTIFY;
  event.time = request.time;
  event.requestor = request.requestor;
  event.selection = request.selection;
  event.target = request.target;
  event.property = property;
  xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(c);
}

}  // namespace

int main() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "clipboard manager: no display\n");
    return 1;
  }
  const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
  const xcb_atom_t manager = intern(c, "CLIPBOARD_MANAGER");
  const xcb_atom_t save_targets = intern(c, "SAVE_TARGETS");
  const xcb_atom_t targets = intern(c, "TARGETS");
  const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
  const xcb_atom_t saved_property = intern(c, "TEST_CLIPBOARD_MANAGER_SAVED");
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  // A 1×1 input-only window, never mapped, serves only as the selection owner and as the requestor
  // for converting CLIPBOARD.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(c, window, manager, XCB_CURRENT_TIME);
  // Ownership is read back rather than assumed; a different owner means CLIPBOARD_MANAGER was not
  // had, and the process exits with 1.
  const std::unique_ptr<xcb_get_selection_owner_reply_t, FreeReply> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager), nullptr));
  if (!owner || owner->owner != window) {
    std::fprintf(stderr, "clipboard manager: another one runs\n");
    return 1;
  }
  // Printed only once ownership is confirmed, so a test waiting for it may then start a program
  // that asks for a save.
  std::printf("ready\n");
  std::fflush(stdout);

  xcb_selection_request_event_t saving{};  // the request being served, while `is_saving`
  bool is_saving = false;
  std::string saved;
  // Set after a successful save, and cleared on SelectionClear when another client takes a
  // selection from this window.
  bool owns_clipboard = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The 100 ms poll below lets the loop check the time limit even when no events come.
  pollfd in{xcb_get_file_descriptor(c), POLLIN, 0};
  while (std::chrono::steady_clock::now() < until && !xcb_connection_has_error(c)) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const std::unique_ptr<xcb_generic_event_t, FreeReply> owned(event);
      // The top bit marks events sent by a client through SendEvent; masking it handles those like
      // the server's own.
      const int type = event->response_type & 0x7f;
      if (type == XCB_SELECTION_REQUEST) {
        const auto& request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
        // Only one save runs at a time; a second SAVE_TARGETS request during a save falls to the
        // refusal below.
        if (request.selection == manager && request.target == save_targets && !is_saving) {
          // Ask the clipboard's owner for its text; answer once it comes.
          saving = request;
          is_saving = true;
          // Asks CLIPBOARD's owner to write its UTF8_STRING into saved_property on this window;
          // the answer arrives as a SelectionNotify.
          xcb_convert_selection(c, window, clipboard, utf8, saved_property, request.time);
          xcb_flush(c);
        } else if (request.selection == clipboard && owns_clipboard &&
                   (request.target == utf8 || request.target == targets)) {
          // The text goes out in 8-bit format; TARGETS lists the two offered atoms in 32-bit
          // format.
          if (request.target == utf8) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, utf8, 8,
                                static_cast<std::uint32_t>(saved.size()), saved.data());
          } else {
            const std::array<xcb_atom_t, 2> offered = {targets, utf8};
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(offered.size()), offered.data());
          }
          notify(c, request, request.property);
        } else {
          // Any other request, including one for CLIPBOARD while not owning it, is refused.
          notify(c, request, XCB_NONE);
        }
      } else if (type == XCB_SELECTION_NOTIFY) {
        const auto& answer = *reinterpret_cast<xcb_selection_notify_event_t*>(event);
        // A notify for another conversion, or one arriving with no save pending, is ignored and
        // leaves is_saving as it was.
        if (!is_saving || answer.requestor != window || answer.selection != clipboard) continue;
        bool ok = false;
        if (answer.property != XCB_NONE) {
          // delete=1 removes the property once read; the length is in 32-bit units, so up to 4 MiB
          // of text is read.
          const std::unique_ptr<xcb_get_property_reply_t, FreeReply> value(xcb_get_property_reply(
              c, xcb_get_property(c, 1, window, saved_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr));
          if (value) {
            saved.assign(static_cast<const char*>(xcb_get_property_value(value.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(value.get())));
            ok = true;
            std::printf("saved: %s\n", saved.c_str());
            std::fflush(stdout);
            // Taking CLIPBOARD over keeps the text available after the program that asked ends.
            xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
            owns_clipboard = true;
          }
        }
        // The saving program hears on its own request: its property on success, XCB_NONE when the
        // owner refused or the property could not be read.
        notify(c, saving, ok ? saving.property : XCB_NONE);
        is_saving = false;
      } else if (type == XCB_SELECTION_CLEAR) {
        owns_clipboard = false;
      }
    }
    // Reached on the time limit or a broken connection; SIGTERM, with no handler installed, ends
    // the process before this.
    poll(&in, 1, 100);
  }
  xcb_disconnect(c);
  return 0;
}
