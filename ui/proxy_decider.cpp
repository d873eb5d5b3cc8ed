#include "ui/proxy_decider.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/mutex.h"
#include "engine/text.h"
#include "engine/thread_annotations.h"

namespace tovarin {
namespace {

using Clock = std::chrono::steady_clock;

// Answers kept at most; all are dropped when the table is full.
constexpr std::size_t kMaxKept = 10000;

// How often a fetch waiting for an answer looks at its crawl's interrupt
// flag: nothing wakes the wait when the flag is set.
constexpr std::chrono::milliseconds kInterruptCheck{10};

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

// Shared by the decider, every copy of its decision and the asking thread,
// which keeps it while it runs: a thread left inside a question outlives the
// decider, and finds here that it must ask nothing more.
struct ProxyDecisionState : std::enable_shared_from_this<ProxyDecisionState> {
  struct Kept {
    std::string proxy;
    Clock::time_point at;
  };
  // Made under the state's mutex; `key` and `address` are never changed
  // after, and the rest is read and written only under the state's mutex
  // (which the analysis cannot name from here).
  struct Question {
    std::string key;
    std::string address;
    int waiting = 0;       // fetches waiting for its answer
    bool started = false;  // taken by the asking thread
    bool done = false;
    std::optional<std::string> answer;
  };

  ProxyDecisionState(ProxyAsker ask, std::chrono::milliseconds lifetime, std::chrono::milliseconds wait,
                     std::chrono::milliseconds unavailable_for)
      : ask(std::move(ask)), lifetime(lifetime), wait(wait), unavailable_for(unavailable_for) {}

  std::optional<std::string> decide(const ProxyQuery& query) EXCLUDES(mutex);
  // Takes back a question nobody waits for before it is asked.
  void withdraw(const std::shared_ptr<Question>& question) REQUIRES(mutex);
  void ask_questions() EXCLUDES(mutex);
  // Whether the asking thread has something to do: a question, or leaving.
  bool asking_thread_woken() const REQUIRES(mutex) { return ended || !questions.empty(); }

  const ProxyAsker ask;
  const std::chrono::milliseconds lifetime;
  const std::chrono::milliseconds wait;
  const std::chrono::milliseconds unavailable_for;

  Mutex mutex;
  CondVar work;      // to the asking thread
  CondVar answered;  // to the fetches waiting, and to end()
  std::unordered_map<std::string, Kept> kept GUARDED_BY(mutex);
  // Questions not asked yet, in the order they came.
  std::deque<std::shared_ptr<Question>> questions GUARDED_BY(mutex);
  // Every question not answered yet, queued or being asked, by key.
  std::unordered_map<std::string, std::shared_ptr<Question>> open GUARDED_BY(mutex);
  bool asking GUARDED_BY(mutex) = false;
  Clock::time_point asking_since GUARDED_BY(mutex) = {};
  // Until then, addresses whose answer is not kept go direct at once.
  Clock::time_point unavailable_until GUARDED_BY(mutex) = {};
  bool ended GUARDED_BY(mutex) = false;        // end() has been called
  bool thread_left GUARDED_BY(mutex) = false;  // the asking thread has returned
  std::thread thread GUARDED_BY(mutex);        // started at the first question; end() takes it
};

std::optional<std::string> ProxyDecisionState::decide(const ProxyQuery& query) {
  const std::atomic<bool>* interrupt = query.interrupt;
  std::string key(query.scheme);
  key.append("://").append(ascii_lower(query.host)).append(":").append(std::to_string(query.port));
  MutexLock lock(mutex);
  if (ended || (interrupt != nullptr && interrupt->load())) return std::nullopt;
  Clock::time_point now = Clock::now();
  if (const auto found = kept.find(key); found != kept.end() && now - found->second.at < lifetime) {
    return found->second.proxy;
  }
  // A question out for longer than any fetch waits: those queued behind it
  // would only wait their whole wait and go direct.
  const bool held = asking && now - asking_since >= wait;
  if (held) unavailable_until = std::max(unavailable_until, now + unavailable_for);
  if (held || now < unavailable_until) return std::string();

  std::shared_ptr<Question> question;
  if (const auto found = open.find(key); found != open.end()) {
    question = found->second;
  } else {
    std::string address(query.scheme);
    address.append("://").append(query.host);
    if (query.port != default_port(query.scheme)) address.append(":").append(std::to_string(query.port));
    address.append("/");
    question = std::make_shared<Question>();
    question->key = key;
    question->address = std::move(address);
    open.emplace(key, question);
    try {
      questions.push_back(question);
      if (!thread.joinable()) {
        thread = std::thread([self = shared_from_this()] { self->ask_questions(); });
      }
    } catch (...) {
      withdraw(question);
      throw;
    }
    work.notify_one();
  }

  ++question->waiting;
  const Clock::time_point deadline = now + wait;
  enum class Outcome { answered, late, interrupted, ended } outcome;
  for (;;) {
    if (question->done) {
      outcome = Outcome::answered;
      break;
    }
    if (ended) {
      outcome = Outcome::ended;
      break;
    }
    if (interrupt != nullptr && interrupt->load()) {
      outcome = Outcome::interrupted;
      break;
    }
    now = Clock::now();
    if (now >= deadline) {
      outcome = Outcome::late;
      break;
    }
    answered.wait_until(mutex, interrupt != nullptr ? std::min(deadline, now + kInterruptCheck) : deadline);
  }
  --question->waiting;
  switch (outcome) {
    case Outcome::answered:
      return question->answer;
    case Outcome::late:
      // Direct, and so is every address not kept for a while.
      unavailable_until = std::max(unavailable_until, Clock::now() + unavailable_for);
      if (question->waiting == 0 && !question->started) withdraw(question);
      return std::string();
    case Outcome::interrupted:
    case Outcome::ended:
      if (question->waiting == 0 && !question->started) withdraw(question);
      return std::nullopt;
  }
  return std::nullopt;
}

void ProxyDecisionState::withdraw(const std::shared_ptr<Question>& question) {
  std::erase(questions, question);
  if (const auto found = open.find(question->key); found != open.end() && found->second == question) {
    open.erase(found);
  }
}

void ProxyDecisionState::ask_questions() {
  MutexLock lock(mutex);
  for (;;) {
    // Woken by a question or by end().
    while (!asking_thread_woken()) work.wait(mutex);
    if (ended) break;
    const std::shared_ptr<Question> question = std::move(questions.front());
    questions.pop_front();
    question->started = true;
    asking = true;
    asking_since = Clock::now();
    lock.unlock();
    std::optional<std::string> proxy;
    try {
      proxy = ask(question->address);
    } catch (...) {
    }
    lock.lock();
    asking = false;
    if (proxy) {
      try {
        if (kept.size() >= kMaxKept) kept.clear();
        kept[question->key] = Kept{*proxy, Clock::now()};
      } catch (...) {
        // Not kept: asked again next time.
      }
    }
    question->answer = std::move(proxy);
    question->done = true;
    if (const auto found = open.find(question->key); found != open.end() && found->second == question) {
      open.erase(found);
    }
    answered.notify_all();
  }
  thread_left = true;
  answered.notify_all();
}

ProxyDecider::ProxyDecider(ProxyAsker ask, std::chrono::milliseconds lifetime, std::chrono::milliseconds wait,
                           std::chrono::milliseconds unavailable_for)
    : state_(std::make_shared<ProxyDecisionState>(std::move(ask), lifetime, wait, unavailable_for)) {}

ProxyDecider::~ProxyDecider() { end(std::chrono::milliseconds(0)); }

ProxyDecision ProxyDecider::decision() const {
  return [state = state_](const ProxyQuery& query) -> std::optional<std::string> {
    try {
      return state->decide(query);
    } catch (...) {
      return std::nullopt;
    }
  };
}

bool ProxyDecider::end(std::chrono::milliseconds bound) {
  ProxyDecisionState& state = *state_;
  MutexLock lock(state.mutex);
  state.ended = true;
  state.questions.clear();
  state.work.notify_all();
  state.answered.notify_all();
  // A thread inside a question gets `bound` to come back.
  if (state.asking && state.thread.joinable()) {
    const Clock::time_point deadline = Clock::now() + bound;
    while (!state.thread_left && Clock::now() < deadline) state.answered.wait_until(state.mutex, deadline);
  }
  // One not inside a question leaves as soon as it has the lock.
  const bool leaving = !state.asking;
  std::thread thread = std::move(state.thread);
  lock.unlock();
  if (thread.joinable()) {
    if (leaving) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  return leaving;
}

ProxyDecision cached_proxy_decision(ProxyAsker ask, std::chrono::milliseconds lifetime,
                                    std::chrono::milliseconds wait, std::chrono::milliseconds unavailable_for) {
  auto decider = std::make_shared<ProxyDecider>(std::move(ask), lifetime, wait, unavailable_for);
  return [decider, decide = decider->decision()](const ProxyQuery& query) { return decide(query); };
}

}  // namespace tovarin
