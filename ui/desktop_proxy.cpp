#include "ui/desktop_proxy.h"

#include <dlfcn.h>
#include <link.h>

#include <QByteArray>
#include <QList>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QString>
#include <QUrl>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace tovarin {
namespace {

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

// A user name or password inside a proxy address: everything but unreserved
// characters percent-encoded (libcurl decodes them).
std::string userinfo_part(const QString& text) { return QUrl::toPercentEncoding(text).toStdString(); }

}  // namespace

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
  // Each asking thread pins what its questions loaded.
  thread_local LibraryPin pin;
  pin.pin_pac_runner();
  // In Qt's order (a PAC script's "PROXY a:b; DIRECT" gives the proxy, then
  // none): the first that libcurl can use. Qt ends the list with "none"
  // when nothing else is usable.
  for (const QNetworkProxy& proxy : proxies) {
    if (std::optional<std::string> usable = curl_proxy_address(proxy)) return usable;
  }
  return std::string();
}

}  // namespace tovarin
