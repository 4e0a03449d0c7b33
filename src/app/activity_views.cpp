// What passes through the core and what the client did: the live, recent and DNS tables with
// their filter, the selection kept by connection id and the close of one connection; the status
// line with the client's activity list; the log table with its filter and clear; and the wipe
// of every private view at lock.
#include <algorithm>
#include <cstddef>
#include <utility>

#include "app/app_ui.h"
#include "base/text.h"

namespace app {

namespace {

using Row = std::vector<std::string>;

// renderConnections relies on this cell order: it drops cell 0 for the live preview and overwrites
// cells 4 and 5, the byte counts, for ended connections.
Row connectionCells(const engine::ConnectionRow& c) {
  return {clockValue(c.start),   c.source, c.destination, c.chain, displayBytes(c.download),
          displayBytes(c.upload)};
}

// Whether `text` holds `needle` (lower case) when its ASCII letters are lower-cased.
bool containsFolded(std::string_view text, std::string_view needle) noexcept {
  if (needle.size() > text.size()) return false;
  // Tries each start position that leaves room for the whole needle. For "dns" in "My DNS", i runs
  // from 0 to 3 and the match is found at 3.
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && base::toLowerAscii(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

}  // namespace

// The filter must already be lower case, as filterOf returns it, because only the texts are folded
// here. A match has to lie within one text; it can't span two columns.
bool includesText(std::string_view filter, std::initializer_list<std::string_view> texts) {
  if (filter.empty()) return true;
  for (std::string_view text : texts) {
    if (containsFolded(text, filter)) return true;
  }
  return false;
}

// "  TCP " becomes "tcp", and a filter of nothing but spaces becomes empty, so includesText lets
// every row through.
std::string filterOf(std::string_view typed) {
  return base::toLowerAscii(base::trimSpace(typed));
}

// ---- connections ----------------------------------------------------------------------------

void appUI::renderConnections() {
  dashboardUI& d = dashboard;
  if (d.connectionFilter == nullptr || d.liveConnections == nullptr) return;
  const std::string filter = filterOf(d.connectionFilter->text());

  // The table index is only meaningful against the old liveMatches, so the selected id has to be
  // read before that list is cleared and rebuilt.
  std::string selectedId;
  const int current = d.liveConnections->currentIndex();
  if (current >= 0 && std::size_t(current) < d.liveMatches.size()) {
    selectedId = d.liveMatches[std::size_t(current)].id;
  }
  d.liveMatches.clear();
  int position = -1;

  const engine::EngineSnapshot& s = d.snapshot;
  std::vector<Row> liveRows, recentRows, dnsRows, previewLive, previewRecent, previewDNS;
  for (const engine::ConnectionRow& c : s.connections) {
    Row row = connectionCells(c);
    // Taken before the filter, so the dashboard preview ignores what is typed on the connections
    // page, and before the row is moved into liveRows below.
    if (previewLive.size() < previewLimit) previewLive.emplace_back(row.begin() + 1, row.end());
    if (includesText(filter, {c.source, c.destination, c.chain, c.network, c.rule})) {
      // The size before push_back is the index this row is about to get. If the selected
      // connection has ended or is filtered out, position stays -1.
      if (!selectedId.empty() && c.id == selectedId) position = int(d.liveMatches.size());
      d.liveMatches.push_back(c);
      liveRows.push_back(std::move(row));
    }
  }
  for (const engine::ConnectionRow& c : s.recent) {
    Row row = connectionCells(c);
    row[4] = "—";
    row[5] = "—";
    if (previewRecent.size() < previewLimit)
      previewRecent.emplace_back(row.begin(), row.begin() + 4);
    if (includesText(filter, {c.source, c.destination, c.chain, c.network, c.rule})) {
      recentRows.push_back(std::move(row));
    }
  }
  for (const engine::DnsRow& q : s.dns) {
    Row row{clockValue(q.at), q.name, q.queryType, q.result};
    if (previewDNS.size() < previewLimit) previewDNS.push_back(row);
    if (includesText(filter, {q.name, q.queryType, q.result})) dnsRows.push_back(std::move(row));
  }
  // Counted before the moves below, which leave these vectors without their rows.
  const std::vector<int> filtered{int(liveRows.size()), int(recentRows.size()),
                                  int(dnsRows.size())};

  d.dashboardTraffic.replace(std::move(previewLive));
  d.dashboardRecent.replace(std::move(previewRecent));
  d.dashboardDNS.replace(std::move(previewDNS));
  d.liveRows.replace(std::move(liveRows));
  d.recentRows.replace(std::move(recentRows));
  d.dnsRows.replace(std::move(dnsRows));

  // Set only after the new rows are in place, so that the index refers to them.
  if (position != d.liveConnections->currentIndex()) d.liveConnections->setCurrentIndex(position);

  // The connection tabs count the rows that pass the filter, the preview tabs count everything in
  // the snapshot: with 40 live connections and 3 matches they show 3 and 40.
  d.connectionTabs.setCounts(filtered);
  d.previewTabs.setCounts({int(s.connections.size()), int(s.recent.size()), int(s.dns.size())});

  if (d.hasSnapshot) {
    d.connectionNotice->setText("记录来自本机 VPN 会话。选择连接可立即断开。");
  } else if (!s.recent.empty() || !s.dns.empty()) {
    d.connectionNotice->setText("连接已结束。下方显示本次会话的历史记录。");
  } else {
    d.connectionNotice->setText("VPN 连接后会显示此设备的会话活动。");
  }
  refreshConnectionControls();
}

// Depends on liveMatches and the table's index agreeing, so renderConnections calls it last. It
// also runs when a close starts and ends, as closingConnection blocks a second one.
void appUI::refreshConnectionControls() {
  dashboardUI& d = dashboard;
  if (d.liveConnections == nullptr || d.closeConnection == nullptr) return;
  const int row = d.liveConnections->currentIndex();
  d.closeConnection->setEnabled(unlocked && coreLive() && !d.closingConnection &&
                                d.connectionTabs.current == 0 && row >= 0 &&
                                std::size_t(row) < d.liveMatches.size());
}

void appUI::closeSelectedConnection() {
  dashboardUI& d = dashboard;
  std::shared_ptr<RunningCore> live = connection.live.load();
  const base::Context parent = d.viewContext.ctx;
  if (!unlocked || d.closingConnection || live == nullptr || parent.done()) return;
  const int row = d.liveConnections->currentIndex();
  if (row < 0 || std::size_t(row) >= d.liveMatches.size()) return;

  // A copy, because liveMatches may be rebuilt while the close is still running.
  std::string id = d.liveMatches[std::size_t(row)].id;
  d.closingConnection = true;
  refreshConnectionControls();

  // The flag is cleared before the early return, so the button can recover even when the result is
  // dropped. A result is dropped after a lock, or when the core that was asked is no longer the
  // current one.
  const auto finish = [this](const std::weak_ptr<RunningCore>& used, const base::Error& err) {
    dashboardUI& d = dashboard;
    d.closingConnection = false;
    refreshConnectionControls();
    if (!unlocked || !sameCore(used, connection.live.load())) return;
    if (err) {
      d.connectionNotice->setText("无法断开所选连接，连接可能已经结束。");
    } else {
      d.connectionNotice->setText("所选连接已断开。");
      requestDashboardSnapshot();
    }
  };
  base::Clock* clock = &this->clock();
  // Taken before live is moved into the task, since the error path below still needs to identify
  // the core.
  std::weak_ptr<RunningCore> weak = live;
  base::Error err = work.go([this, parent, clock, id, core = std::move(live), finish]() mutable {
    auto limited = base::Context::withTimeout(parent, *clock, closeTimeout);
    base::Error closed = core->closeConnection(limited.ctx, id);
    limited.cancel();
    std::weak_ptr<RunningCore> used = core;
    // The strong reference ends with the work; the posted result carries only a weak one and so
    // can't prolong the core's life.
    core.reset();
    window->post([finish, used = std::move(used), closed] { finish(used, closed); });
  });
  // If the work could not be started, finish is called directly; otherwise closingConnection would
  // stay set and block later closes.
  if (err) finish(weak, err);
}

// ---- activity and logs ----------------------------------------------------------------------

void appUI::setStatus(std::string_view text) {
  // Repeating the current text adds no second activity entry.
  if (status == nullptr || status->text() == text) return;
  status->setText(std::string(text));
  dashboardUI& d = dashboard;
  d.activity.push_back(uiActivity{wallNow(), std::string(activityKind), std::string(text)});
  while (d.activity.size() > activityLimit) d.activity.pop_front();
  if (unlocked) renderLogs();
}

void appUI::renderLogs() {
  dashboardUI& d = dashboard;
  if (d.logFilter == nullptr) return;
  const std::string filter = filterOf(d.logFilter->text());

  // The views point into d.activity and the snapshot's logs, which must not change until the rows
  // have copied the text.
  struct Entry {
    engine::WallTime at;
    std::string_view kind;
    std::string_view message;
    std::size_t order;  // position in the merge: equal times keep it (a stable sort)
  };
  std::vector<Entry> merged;
  merged.reserve(d.activity.size() + d.snapshot.logs.size());
  for (const uiActivity& a : d.activity) merged.push_back({a.at, a.kind, a.message, merged.size()});
  for (const engine::EngineLog& l : d.snapshot.logs)
    merged.push_back({l.at, l.type, l.message, merged.size()});
  // A stable order by hand: std::stable_sort's temporary buffer is deprecated in libstdc++ 12,
  // which clang (the fuzz build) reports.
  std::sort(merged.begin(), merged.end(), [](const Entry& a, const Entry& b) {
    // Newest first. At equal times the client's own activity comes before the core's logs, because
    // it was merged first.
    return a.at != b.at ? a.at > b.at : a.order < b.order;
  });

  std::vector<Row> rows;
  for (const Entry& e : merged) {
    // The limit counts rows that passed the filter, so a narrow filter can reach further back than
    // the newest logRowLimit entries.
    if (rows.size() >= logRowLimit) break;
    if (e.at <= d.clearedLogsAt) continue;
    if (!includesText(filter, {e.kind, e.message})) continue;
    rows.push_back({clockValue(e.at), std::string(e.kind), std::string(e.message)});
  }
  d.logRows.replace(std::move(rows));
}

void appUI::clearLogView() {
  dashboardUI& d = dashboard;
  // The core's logs stay in the snapshot and are hidden by time, while the client's own entries
  // are really removed.
  d.clearedLogsAt = wallNow();
  d.activity.clear();
  renderLogs();
  d.logsNotice->setText("已清空当前视图，后续运行事件会继续显示。");
}

void appUI::clearDashboardPrivateView() {
  dashboardUI& d = dashboard;
  d.currentEngine.reset();
  d.hasSnapshot = false;
  d.snapshot = {};
  ++d.probeGeneration;
  d.measuring = false;
  d.testing = false;
  d.lineDelays.clear();

  // Hides log entries from before the wipe even if a later snapshot contains them again.
  d.clearedLogsAt = wallNow();
  d.liveMatches.clear();
  d.activity.clear();

  // The typed filters are private too, and the render calls below read them.
  d.connectionFilter->setText("");
  d.logFilter->setText("");

  // Redrawing comes last: the tables are rebuilt from the emptied state, which is what removes the
  // old rows from them.
  showGroups({});
  renderConnections();
  renderLogs();
  clearProbeResults();
  renderDashboardTotals(this->clock().now());
}

}  // namespace app
