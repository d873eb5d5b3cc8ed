#pragma once
// The desktop's proxy settings for the window's fetches, followed as other Qt
// programs follow them: Qt's system proxy query
// (QNetworkProxyFactory::systemProxyForQuery), which on Debian asks libproxy:
// GNOME's settings (org.gnome.system.proxy: none, manual, automatic with a
// PAC address), KDE's (kioslaverc, the same), and the environment where the
// desktop sets nothing.
//
// Fetch threads ask; Qt is asked only on one thread of the decision's own, so
// no fetch thread ever holds (or, ending, frees) any Qt or libproxy state.
// Answers are kept per scheme, host and port for kDecisionLifetime: a crawl
// of thousands of pages on one site asks Qt about once every
// kDecisionLifetime, and a change of the settings takes effect within that
// time.
//
// The decision's waits and thread are ProxyDecider's (ui/proxy_decider.h):
//
//   ProxyDecider proxy(ask_qt_for_proxy);     // before the window's crawl
//   WindowCrawl crawl(FetchOptions{.proxy_decision = proxy.decision()});
//   ... the event loop ...
//   if (!proxy.end(bound)) ... the thread is still inside Qt: see ask_qt_for_proxy

#include <QNetworkProxy>
#include <optional>
#include <string>

#include "engine/fetch_options.h"
#include "ui/proxy_decider.h"

namespace tovarin {

// cached_proxy_decision(ask_qt_for_proxy): the desktop's settings.
ProxyDecision desktop_proxy_decision();

// Qt's system proxy for an address: its first entry in libcurl's form.
// Must not be called on a thread that ends before the program (see above).
// A thread left inside it (ProxyDecider::end) is inside Qt and libproxy,
// which Qt's own clean-up at the process's exit waits for without a bound:
// the program must not destroy the application object, nor run the
// process's exit clean-up, but end the process (_exit).
std::optional<std::string> ask_qt_for_proxy(const std::string& address);

// A proxy of Qt as libcurl takes it: "" for none, "http://[USER:PASSWORD@]
// HOST:PORT" for an HTTP proxy, "socks5h://..." for SOCKS 5 (the proxy
// resolves the name, as Qt's own SOCKS 5 connections do); std::nullopt for a
// kind that cannot carry every fetch (a caching proxy of Qt's, which
// cannot tunnel https) or an entry without host or port.
std::optional<std::string> curl_proxy_address(const QNetworkProxy& proxy);

}  // namespace tovarin
