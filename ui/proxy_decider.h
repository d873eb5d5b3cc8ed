#pragma once
// A proxy decision for fetches on any thread, with bounded waits: the
// answers of a slow asker (ask_qt_for_proxy, ui/desktop_proxy.h, asks the
// desktop's settings) kept per scheme, host and port for a lifetime, the
// questions asked one at a time on a thread of the decision's own, so that
// no fetch thread ever runs the asker. Free of Qt.
//
// A question can take as long as the asker takes, which may have no bound:
// libproxy's download of a PAC script waits for as long as the PAC server
// keeps the connection open without answering. So no fetch waits for the decision
// unboundedly:
// - One address waits at most kDecisionWait; then it goes direct, as
//   browsers do when they cannot have the PAC script, and for
//   kDecisionUnavailableFor after that (and for as long as the question in
//   progress is older than kDecisionWait) every address whose answer is not
//   kept goes direct at once, without waiting: the rest of a crawl does not
//   pay the wait once per host.
// - A wait ends at once, with no decision, when the crawl it fetches for is
//   interrupted or ends (the interrupt flag its ProxyQuery carries).
// - A question whose fetches have all stopped waiting for it before it was
//   asked is not asked.
// And nothing waits for the asking thread without a bound: ending a decision
// (ProxyDecider::end) waits at most the time it is given, and leaves a thread
// still inside a question to end on its own.
//
//   ProxyDecider proxy(ask_qt_for_proxy);     // before the window's crawl
//   WindowCrawl crawl(FetchOptions{.proxy_decision = proxy.decision()});
//   ... the event loop ...
//   if (!proxy.end(bound)) ... the thread is still inside Qt: see end()

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/fetch_options.h"

namespace tovarin {

// How long an answer is kept.
inline constexpr std::chrono::milliseconds kDecisionLifetime{5000};
// How long one address waits for an answer not kept yet, before it goes
// direct.
inline constexpr std::chrono::milliseconds kDecisionWait{5000};
// How long, after an address went direct for want of an answer, every address
// whose answer is not kept goes direct at once.
inline constexpr std::chrono::milliseconds kDecisionUnavailableFor{60000};

// A way of asking for the proxy of an address "SCHEME://HOST[:PORT]/" (the
// port when it is not the scheme's default): the proxy in libcurl's form,
// empty for direct, std::nullopt for no answer. It runs on the decision's
// thread only, one question at a time, and may take any time.
using ProxyAsker = std::function<std::optional<std::string>(const std::string& address)>;

// A decider's answers, questions and thread (proxy_decider.cpp).
struct ProxyDecisionState;

// Owns one decision: its kept answers and the thread that asks, started at
// the first question. Made, ended and destroyed on one thread; its
// decision() may be called from any number of threads at once, also after
// the decider has gone (it then answers std::nullopt at once).
class ProxyDecider {
 public:
  explicit ProxyDecider(ProxyAsker ask, std::chrono::milliseconds lifetime = kDecisionLifetime,
                        std::chrono::milliseconds wait = kDecisionWait,
                        std::chrono::milliseconds unavailable_for = kDecisionUnavailableFor);
  // end(0) unless ended before.
  ~ProxyDecider();
  ProxyDecider(const ProxyDecider&) = delete;
  ProxyDecider& operator=(const ProxyDecider&) = delete;

  // The decision, for FetchOptions::proxy_decision: the answer kept for the
  // query's scheme, host and port, else the asker's answer when it comes
  // within the wait; "" (direct) when it does not come in time, or while the
  // decision is unavailable (see above); std::nullopt when the asker has no
  // answer, when the wait is interrupted, once the decider has ended, and
  // when the question cannot be queued (no memory, no thread). Never throws.
  ProxyDecision decision() const;

  // Ends the decision: questions not asked yet are dropped, every wait ends
  // at once (with no decision), and later ones answer std::nullopt at once.
  // An idle asking thread is joined; one inside a question is given up to
  // `bound` to come back and is then joined, or else left to end on its
  // own, keeping what it uses (the decider's state and the asker) alive,
  // and asking nothing more. Returns true when the thread has ended (or never
  // started), false when it was left inside a question.
  //
  // A thread left inside a question is inside the asker: see what the
  // asker says of that (ask_qt_for_proxy: inside Qt and libproxy, so the
  // process must end with _exit).
  bool end(std::chrono::milliseconds bound);

 private:
  std::shared_ptr<ProxyDecisionState> state_;
};

// A decision whose decider lives as long as its last copy and ends, without
// waiting (end(0)), when that copy goes.
ProxyDecision cached_proxy_decision(ProxyAsker ask, std::chrono::milliseconds lifetime = kDecisionLifetime,
                                    std::chrono::milliseconds wait = kDecisionWait,
                                    std::chrono::milliseconds unavailable_for = kDecisionUnavailableFor);

}  // namespace tovarin
