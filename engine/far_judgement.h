#pragma once
// Whether round trips, rather than the server, decide a crawl's fetches: a
// far server that answers quickly once asked. On such a server a crawl may
// run more fetches at once (TransferCounts::far): the server hardly feels
// them, and the crawl waits less.
//
// The crawl shows it in its own fetches: those on a new connection take
// kFarCost times as long as those on a kept connection, or longer (a
// handshake's round trips are a good part of a fetch), over at least
// kFarSamples fetches of each kind that brought a body, the crawl's first
// fetch aside (it also pays what the program sets up once: the client
// session, the first name look-up). A near server that takes its time, or a
// far one that takes longer still, shows no such difference.
//
// Not thread-safe: its owner guards it (ParallelPageSource, under its mutex).

namespace tovarin {

class FarJudgement {
 public:
  // Over http a fetch on a new connection costs two round trips against one
  // on a kept connection, over https three against one; 1.3 leaves room for
  // the server's own time.
  static constexpr double kFarCost = 1.3;
  static constexpr int kFarSamples = 3;

  // A new crawl: nothing timed yet, not far.
  void restart() { *this = FarJudgement(); }

  // Counts a fetch that brought a body in `seconds`, on a kept connection
  // (`reused`) or a new one. True when this fetch showed the server far;
  // once far, a crawl stays far.
  bool time_fetch(bool reused, double seconds);

  bool far() const { return far_; }

 private:
  struct FetchTimes {
    int count = 0;
    double seconds = 0;
  };
  FetchTimes fresh_;
  FetchTimes kept_;
  bool first_timed_ = false;
  bool far_ = false;
};

}  // namespace tovarin
