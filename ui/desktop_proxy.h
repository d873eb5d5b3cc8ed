#pragma once
// The desktop's proxy settings for the window's fetches, followed as other Qt
// programs follow them: Qt's system proxy query
// (QNetworkProxyFactory::systemProxyForQuery), which on Debian asks libproxy:
// GNOME's settings (org.gnome.system.proxy: none, manual, automatic with a
// PAC address), KDE's (kioslaverc, the same), and the environment where the
// desktop sets nothing.
//
// Fetch threads ask; Qt is asked only on one long-lived thread of the
// decision's own, so no fetch thread ever holds (or, ending, frees) any Qt or
// libproxy state. Answers are kept per scheme, host and port for a few
// seconds: a crawl of thousands of pages on one site asks Qt about once
// every kDecisionLifetime, and a change of the settings takes effect within
// that time.
//
//   PageFetcher fetcher(FetchOptions{.proxy_decision = desktop_proxy_decision()});

#include <QNetworkProxy>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "engine/fetch_options.h"

namespace tovarin {

// How long an answer is kept.
inline constexpr std::chrono::milliseconds kDecisionLifetime{5000};
// How long a fetch waits for an answer not kept yet. libproxy's own download
// of a PAC script has no time-out of its own (an unreachable PAC server
// holds it until TCP gives up); a fetch waits as long as for a connection
// to a server, then ends with the empty body.
inline constexpr std::chrono::milliseconds kDecisionWait{std::chrono::seconds(kConnectTimeoutSeconds)};

// The desktop's proxy decision for FetchOptions::proxy_decision: safe to call
// from any number of threads at once. The thread that asks Qt starts at the
// first question and ends when the last copy of the decision goes (after
// the question it is asking, if any; one that libproxy never answers is
// left behind).
ProxyDecision desktop_proxy_decision();

// The same decision around any way of asking (tests): `ask` gets the query
// as an address "SCHEME://HOST[:PORT]/" (the port when it is not the
// scheme's default) and answers the proxy in libcurl's form, empty for
// direct, std::nullopt for no answer. It runs on the decision's thread only.
using ProxyAsker = std::function<std::optional<std::string>(const std::string& address)>;
ProxyDecision cached_proxy_decision(ProxyAsker ask, std::chrono::milliseconds lifetime = kDecisionLifetime,
                                    std::chrono::milliseconds wait = kDecisionWait);

// Qt's system proxy for an address: its first entry in libcurl's form.
// Must not be called on a thread that ends before the program (see above).
std::optional<std::string> ask_qt_for_proxy(const std::string& address);

// A proxy of Qt as libcurl takes it: "" for none, "http://[USER:PASSWORD@]
// HOST:PORT" for an HTTP proxy, "socks5h://..." for SOCKS 5 (the proxy
// resolves the name, as Qt's own SOCKS 5 connections do); std::nullopt for a
// kind that cannot carry every fetch (a caching proxy of Qt's, which
// cannot tunnel https) or an entry without host or port.
std::optional<std::string> curl_proxy_address(const QNetworkProxy& proxy);

}  // namespace tovarin
