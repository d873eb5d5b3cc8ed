/*
 * Turns what became of a crawl's start address into one Chinese sentence for the window.
 * start_failure_reason answers from the outcome alone where the outcome says enough, and only for
 * a duplicate content or an empty page falls through to the fetch, trying its error first, then
 * its status, then a plain empty page.
 */
#include "ui/start_visit.h"

#include "ui/qt_text.h"

namespace tovarin {
namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

}  // namespace

QString fetch_error_reason(FetchError error) {
  switch (error) {
    case FetchError::none: return {};
    case FetchError::bad_address: return u("这个网址无法抓取");
    case FetchError::dns: return u("无法解析主机名");
    case FetchError::refused: return u("连接被拒绝或无法到达服务器");
    case FetchError::timeout: return u("服务器没有及时回答");
    case FetchError::stalled: return u("服务器长时间没有发来数据");
    case FetchError::tls: return u("证书不受信任或不属于这个主机，安全连接没有建立");
    case FetchError::too_many_redirections: return u("重定向次数太多");
    case FetchError::bad_redirection: return u("重定向到了无法抓取的网址");
    case FetchError::proxy: return u("代理服务器出错");
    case FetchError::cut_short: return u("抓取被中断");
    case FetchError::too_big: return u("页面太大");
    case FetchError::out_of_memory: return u("内存不足");
    case FetchError::connection: return u("连接中断");
    case FetchError::bad_response: return u("服务器的回答不是 HTTP");
    case FetchError::setup: return u("无法准备抓取");
    case FetchError::other: return u("抓取失败");
  }
  // Reached only when `error` holds a value outside the enumerators, so that the caller still gets
  // a reason.
  return u("抓取失败");
}

QString start_failure_reason(const StartVisit& start, std::int32_t depth_limit) {
  const QString address = to_qt(start.address);
  switch (start.outcome) {
    case VisitOutcome::listed:
    case VisitOutcome::download:
    case VisitOutcome::stopped:
      return {};
    case VisitOutcome::not_http:
      if (start.address.empty()) return u("没有输入网址。");
      return u("“%1”不是 http 网址。").arg(address);
    case VisitOutcome::beyond_depth:
      return u("递归层数 %1 小于 0。").arg(depth_limit);
    case VisitOutcome::duplicate_address:
      // The start is the first visit: only an address too long to be
      // visited at all is taken for one visited before.
      return u("网址太长。");
    case VisitOutcome::duplicate_content:
    case VisitOutcome::empty:
      break;
  }
  // A fetch error outranks any status: a timeout gives "无法抓取 <address>：服务器没有及时回答。" whatever status
  // was recorded.
  if (start.fetch.error != FetchError::none) {
    return u("无法抓取 %1：%2。").arg(address, fetch_error_reason(start.fetch.error));
  }
  // A status of 0 means none was recorded, for instance when the start was never fetched, and
  // gives the last sentence without a number.
  if (start.fetch.status != 0) {
    return u("%1 的页面是空的（HTTP 状态 %2）。").arg(address).arg(start.fetch.status);
  }
  return u("%1 的页面是空的。").arg(address);
}

}  // namespace tovarin
