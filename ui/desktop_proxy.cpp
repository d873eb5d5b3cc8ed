#include "ui/desktop_proxy.h"

#include <dlfcn.h>
#include <link.h>

#include <QByteArray>
#include <QList>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QString>
#include <QUrl>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/text.h"

namespace tovarin {
namespace {

using Clock = std::chrono::steady_clock;

// Answers kept at most; all are dropped when the table is full.
constexpr std::size_t kMaxKept = 10000;

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// libproxy's PAC runner (JavaScriptCore, loaded with libproxy's modules when
// Qt makes its factory) starts threads of its own that may still run when
// the factory is freed at the program's exit; unloading the library under
// them crashes the program (libproxy issue 209). Loaded objects of libproxy
// and JavaScriptCore are therefore made permanent: dlopen with
// RTLD_NODELETE on a library already loaded keeps it mapped until the
// process ends. Called on the asking thread after every question Qt
// answered; each library is pinned once.
class LibraryPin {
 public:
  void pin_pac_runner() {
    std::vector<std::string> found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          const char* name = info->dlpi_name;
          if (name != nullptr &&
              (std::strstr(name, "libjavascriptcoregtk") != nullptr || std::strstr(name, "/libproxy/") != nullptr)) {
            static_cast<std::vector<std::string>*>(data)->emplace_back(name);
          }
          return 0;
        },
        &found);
    // Not inside the callback: it holds the loader's lock.
    for (const std::string& name : found) {
      if (pinned_.count(name) != 0) continue;
      if (dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr) pinned_.insert(name);
    }
  }

 private:
  std::set<std::string> pinned_;
};

// The answers, the questions waiting for the asking thread, and the thread.
// Shared by the thread, which keeps it while it runs (it may outlive its
// owner when a question never returns).
struct Decisions {
  struct Kept {
    std::string proxy;
    Clock::time_point at;
  };
  struct Question {
    std::string key;
    std::string address;
  };

  Decisions(ProxyAsker ask, std::chrono::milliseconds lifetime, std::chrono::milliseconds wait)
      : ask(std::move(ask)), lifetime(lifetime), wait(wait) {}

  const ProxyAsker ask;
  const std::chrono::milliseconds lifetime;
  const std::chrono::milliseconds wait;

  std::mutex mutex;
  std::condition_variable work;      // to the asking thread
  std::condition_variable answered;  // to the fetches waiting
  std::unordered_map<std::string, Kept> kept;
  std::deque<Question> questions;
  // Keys asked or being asked; a key leaves when its answer (or none) is in.
  std::set<std::string> open;
  bool asking = false;
  Clock::time_point asking_since{};
  bool stopping = false;
};

void run_asking_thread(const std::shared_ptr<Decisions>& state) {
  LibraryPin pin;
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->work.wait(lock, [&] { return state->stopping || !state->questions.empty(); });
    if (state->stopping) return;
    const Decisions::Question question = std::move(state->questions.front());
    state->questions.pop_front();
    state->asking = true;
    state->asking_since = Clock::now();
    lock.unlock();
    std::optional<std::string> proxy;
    try {
      proxy = state->ask(question.address);
    } catch (...) {
      proxy.reset();
    }
    pin.pin_pac_runner();
    lock.lock();
    state->asking = false;
    if (proxy) {
      if (state->kept.size() >= kMaxKept) state->kept.clear();
      state->kept[question.key] = Decisions::Kept{std::move(*proxy), Clock::now()};
    }
    state->open.erase(question.key);
    state->answered.notify_all();
  }
}

// Owns the asking thread: started at the first question, ended with the
// last copy of the decision.
class DecisionOwner {
 public:
  explicit DecisionOwner(std::shared_ptr<Decisions> state) : state_(std::move(state)) {}
  DecisionOwner(const DecisionOwner&) = delete;
  DecisionOwner& operator=(const DecisionOwner&) = delete;

  ~DecisionOwner() {
    bool stuck = false;
    {
      const std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      stuck = state_->asking && Clock::now() - state_->asking_since > state_->wait;
    }
    state_->work.notify_all();
    if (!thread_.joinable()) return;
    // A question libproxy never answers would hold this for ever: the
    // thread, which keeps the state, is left to end with the process.
    if (stuck) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  std::optional<std::string> decide(const ProxyQuery& query) {
    std::string key(query.scheme);
    key.append("://").append(ascii_lower(query.host)).append(":").append(std::to_string(query.port));
    std::unique_lock lock(state_->mutex);
    const Clock::time_point now = Clock::now();
    if (const auto found = state_->kept.find(key);
        found != state_->kept.end() && now - found->second.at < state_->lifetime) {
      return found->second.proxy;
    }
    // The thread is held by a question that has not come back in time:
    // later ones are not queued behind it.
    if (state_->asking && now - state_->asking_since > state_->wait) return std::nullopt;
    if (state_->open.insert(key).second) {
      std::string address(query.scheme);
      address.append("://").append(query.host);
      if (query.port != default_port(query.scheme)) address.append(":").append(std::to_string(query.port));
      address.append("/");
      state_->questions.push_back(Decisions::Question{key, std::move(address)});
      if (!thread_.joinable()) thread_ = std::thread([state = state_] { run_asking_thread(state); });
      state_->work.notify_one();
    }
    if (!state_->answered.wait_until(lock, now + state_->wait, [&] { return state_->open.count(key) == 0; })) {
      return std::nullopt;
    }
    const auto found = state_->kept.find(key);
    if (found == state_->kept.end()) return std::nullopt;
    return found->second.proxy;
  }

 private:
  std::shared_ptr<Decisions> state_;
  std::thread thread_;  // guarded by state_->mutex
};

// A user name or password inside a proxy address: everything but unreserved
// characters percent-encoded (libcurl decodes them).
std::string userinfo_part(const QString& text) { return QUrl::toPercentEncoding(text).toStdString(); }

}  // namespace

ProxyDecision cached_proxy_decision(ProxyAsker ask, std::chrono::milliseconds lifetime,
                                    std::chrono::milliseconds wait) {
  auto owner = std::make_shared<DecisionOwner>(std::make_shared<Decisions>(std::move(ask), lifetime, wait));
  return [owner](const ProxyQuery& query) { return owner->decide(query); };
}

ProxyDecision desktop_proxy_decision() { return cached_proxy_decision(ask_qt_for_proxy); }

std::optional<std::string> curl_proxy_address(const QNetworkProxy& proxy) {
  std::string scheme;
  switch (proxy.type()) {
    case QNetworkProxy::NoProxy:
      return std::string();
    case QNetworkProxy::HttpProxy:
      scheme = "http://";
      break;
    case QNetworkProxy::Socks5Proxy:
      scheme = (proxy.capabilities() & QNetworkProxy::HostNameLookupCapability) ? "socks5h://" : "socks5://";
      break;
    default:
      return std::nullopt;
  }
  const std::string host = proxy.hostName().toStdString();
  if (host.empty() || proxy.port() == 0) return std::nullopt;
  std::string address = scheme;
  if (!proxy.user().isEmpty() || !proxy.password().isEmpty()) {
    address.append(userinfo_part(proxy.user()));
    if (!proxy.password().isEmpty()) address.append(":").append(userinfo_part(proxy.password()));
    address.append("@");
  }
  // An IPv6 address in brackets.
  if (host.find(':') != std::string::npos && host.front() != '[') {
    address.append("[").append(host).append("]");
  } else {
    address.append(host);
  }
  return address.append(":").append(std::to_string(proxy.port()));
}

std::optional<std::string> ask_qt_for_proxy(const std::string& address) {
  const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(address), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
  // In Qt's order (a PAC script's "PROXY a:b; DIRECT" gives the proxy, then
  // none): the first that libcurl can use. Qt ends the list with "none"
  // when nothing else is usable.
  for (const QNetworkProxy& proxy : proxies) {
    if (std::optional<std::string> usable = curl_proxy_address(proxy)) return usable;
  }
  return std::string();
}

}  // namespace tovarin
